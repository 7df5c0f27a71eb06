// OKF pages: the Markdown text of one concept with a front matter of "key: <JSON value>" lines between two "---"
// lines, the path-like concept ids that address pages within a knowledge-base version, the links and citations of a
// page body, and the pages generated for an ingested document (its source page, one per section, one per bucket).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/knowledge.h"
#include "app/knowledge/knowledge_schema.h"

namespace quorvia::knowledge {

inline constexpr std::string_view kOkfVersion = "0.1";
inline constexpr std::size_t kConceptSegmentMaxChars = 80;
inline constexpr std::size_t kOkfSectionPageLimit = 80;
inline constexpr std::size_t kOkfOutlineLimit = 40;
inline constexpr std::size_t kOkfBucketListLimit = 30;
// The most nodes a front matter's YAML may give once its aliases are copied out; past it the front matter is read
// line by line, as a text that is not YAML.
inline constexpr std::size_t kOkfFrontmatterNodeLimit = 10000;

// "varnak://knowledge/documents/<id>" and "varnak://knowledge/buckets/<id>".
std::string document_resource_uri(std::string_view document_id);
std::string bucket_resource_uri(std::string_view bucket_id);

// "---", one "key: <JSON in the display style>" line per member in the map's order, "---", an empty line, the
// trimmed body; all trimmed and ended by one line break.
std::string render_okf_markdown(const Json& frontmatter, std::string_view body);

struct ParsedOkfDocument {
  std::string concept_id;  // normalised
  Json frontmatter = Json::object();
  std::string body;
  std::string content_md;  // rendered again from frontmatter and body
};

// Reads a page. The front matter is read as YAML when it forms a map: plain scalars are typed by the YAML 1.2 core
// schema (null, booleans, integers, finite floats), quoted ones and everything else stay text, so an unquoted date
// stays text. A front matter whose aliases copy out to more than kOkfFrontmatterNodeLimit nodes (or deeper than
// 64 levels) counts as no YAML. Otherwise it is read line by line ("key: value", the value by the scalar rule). A
// missing or empty `type` becomes "Topic", a missing or empty `title` the title-cased last segment of the concept id.
// Rendering a parsed rendered page gives the same text again.
ParsedOkfDocument parse_okf_markdown(std::string_view concept_id, std::string_view content_md);

// The page body: the text without its front matter, trimmed.
std::string okf_page_body(std::string_view content_md);

// Segments joined by "/"; backslashes count as "/", a final ".md" is dropped, blank parts are left out.
std::string normalize_concept_id(std::string_view value);
// Lower-cased a-z, 0-9, CJK ideographs and "-" (runs of anything else become one "-"), at most 80 characters.
std::string safe_path_segment(std::string_view value, std::string_view fallback = "concept");
// The title a page without one shows: the last segment with "-" as blanks, each run of letters capitalised.
std::string title_from_concept_id(std::string_view concept_id);

// Every Markdown link of a body with a non-empty target: [{label, target}].
Json extract_links(std::string_view markdown);
// The links of the citations section ("# Citations", else "# 引用"): [{index, label, target}].
Json extract_citations(std::string_view markdown);

// White-space runs made one blank and trimmed; longer than `limit` gives the first `limit` characters, right-trimmed,
// followed by "...".
std::string okf_short_summary(std::string_view text, std::size_t limit);

// One page to store (input of upsert_concepts, output of build_okf_for_document).
struct OkfPageItem {
  std::string concept_id;
  std::string content_md;
  std::optional<std::string> concept_type;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> document_id;
  std::optional<Json> source_refs;  // a list of objects
  std::optional<std::string> status;
  // The front matter that content_md was rendered from (build_okf_for_document sets it). upsert_concepts takes it
  // instead of reading the YAML again when content_md still begins with exactly its rendering and every member is
  // text that YAML reads back as itself; any other item's content_md is parsed. The stored page is the same.
  std::optional<Json> frontmatter = std::nullopt;
};

// What parse_okf_markdown gives for the item's text, read without YAML when the item carries the front matter
// that text was rendered from (see OkfPageItem::frontmatter); parse_okf_markdown otherwise.
ParsedOkfDocument parse_okf_page_item(std::string_view concept_id, const OkfPageItem& item);

// A document made by an OKF import (`file_type` "okf", or `okf_import` in its metadata): its pages are the imported
// ones, and none is ever generated for it.
bool is_okf_import(const db::KnowledgeDocument& document);

// What build_okf_for_document reads of a document's section nodes, as the `section_nodes` it takes: each node's
// `section_id`, `title` and `path`, and the `summary` and `content` of those that get a page. The pages built from
// it are those built from the whole section tree.
Json okf_section_sources(const std::vector<SectionNode>& nodes);

// The pages of one ingested document: the source-document page, a page for each of the first 80 section nodes,
// then one per bucket (none for an OKF import). `held_elsewhere` holds the concept ids that pages of other documents
// already hold in the version: a generated id found there (or already given to an earlier page of this document) takes
// the first free suffix "-2", "-3", ... on its last segment, and every link between the generated pages follows the id
// it got.
std::vector<OkfPageItem> build_okf_for_document(const db::KnowledgeDocument& document, const Json& section_nodes,
                                                const std::vector<db::KnowledgeBucket>& buckets,
                                                const std::set<std::string>& held_elsewhere = {});
// The same pages, asking `held_elsewhere` which of some ids are held: once about all the ids the document would
// take, and only when some are held, about each suffixed id taken instead. A version holding many pages is then
// looked up in one query instead of being read whole.
using ConceptIdsHeld = std::function<std::set<std::string>(const std::vector<std::string>& concept_ids)>;
std::vector<OkfPageItem> build_okf_for_document(const db::KnowledgeDocument& document, const Json& section_nodes,
                                                const std::vector<db::KnowledgeBucket>& buckets,
                                                const ConceptIdsHeld& held_elsewhere);

}  // namespace quorvia::knowledge
