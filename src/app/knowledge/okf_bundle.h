// OKF bundles: the ZIP archive in which the pages of one knowledge-base version travel between installations
// (an index page, a log page, then one Markdown file per page), reading such an archive or a single Markdown
// page back into pages, and the buckets and chunks that make imported pages searchable.
//
// Bundles come from outside: they are read through the capped ZIP reader (absolute and ".." names refuse the
// whole archive; at most 10,000 entries, 16 MiB per page and 256 MiB inflated in all), and every refusal is an
// OkfBundleError whose text the caller shows after its own prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/zip_reader.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/knowledge/okf_page.h"

namespace quorvia::knowledge {

inline constexpr std::string_view kOkfUnsupportedFile = "OKF 导入仅支持 .zip 或 .md 文件。";
inline constexpr std::size_t kOkfChunkChars = 900;
inline constexpr std::size_t kOkfBucketContentChars = 6000;
inline constexpr std::size_t kOkfLogPageEntries = 20;

// The caps on a bundle read from outside.
zip::ZipLimits okf_bundle_limits();

class OkfBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of the log page; an empty date counts as today, an empty message as "Update".
struct OkfLogEntry {
  std::string date;
  std::string message;
};

// The index page: a front matter of okf_version, the base's name and description, then one "# <type>" section per
// page type in code-point order, listing that type's pages in concept-id order.
std::string build_index_markdown(const db::KnowledgeBase& kb, const std::vector<db::KnowledgeConcept>& concepts);

// The log page: entries grouped by day, latest day first. Without entries, the first 20 pages each give one
// entry on the day of their last update. `today` (YYYY-MM-DD) dates entries without a date; empty: today in UTC.
std::string build_log_markdown(const std::vector<OkfLogEntry>& log_entries,
                               const std::vector<db::KnowledgeConcept>& concepts, std::string_view today = "");

// The bundle's bytes (deflate): "index.md", "log.md", then "<concept id>.md" per page in the order given. Entry
// names are the stored ids normalised again; a page whose id normalises to nothing, or repeats an earlier one, is
// left out of the archive and of both generated pages, so no bundle of ours holds an absolute or ".." name.
std::string export_okf_bundle(const db::KnowledgeBase& kb, const std::vector<db::KnowledgeConcept>& concepts,
                              const std::vector<OkfLogEntry>& log_entries = {});

// The pages of a ".zip" bundle (entries in sorted name order; folders, non-".md" entries and every "index.md" and
// "log.md" skipped) or of one ".md"/".markdown" file (its id is the file name without extension). Texts are
// decoded as UTF-8 (byte-order mark dropped), else GB18030, else Latin-1. Throws OkfBundleError.
std::vector<ParsedOkfDocument> parse_okf_bundle(std::string_view filename, std::string content,
                                                const zip::ZipLimits& limits = okf_bundle_limits());

// The text cut at blank lines into trimmed paragraphs packed into chunks of at most `limit` characters joined by
// blank lines; a longer paragraph is cut into slices of `limit` characters.
std::vector<std::string> okf_chunk_split(std::string_view text, std::size_t limit = kOkfChunkChars);

// Replaces the document's OKF page buckets (and their chunks) with one bucket per stored page with a body, each
// cut into evidence chunks; the document becomes "ready" with its bucket and chunk counts; commits. Returns the
// document as stored.
db::KnowledgeDocument create_concept_evidence_rows(db::Session& session, const std::string& tenant_id,
                                                   const std::string& knowledge_base_id,
                                                   const std::optional<std::string>& knowledge_base_version_id,
                                                   db::KnowledgeDocument document,
                                                   const std::vector<db::KnowledgeConcept>& concepts);

}  // namespace quorvia::knowledge
