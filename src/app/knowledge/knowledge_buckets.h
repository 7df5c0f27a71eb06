// A document's internal index: buckets (one per top-level part of the section tree, plus the topics a model
// proposes), the evidence chunks cut from the sections behind each bucket, and the discovery suggestions a model
// draws from the buckets. The functions here build rows and proposals without a database; the KnowledgeService steps
// (knowledge_ingest_steps.cc) write them and call the models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/knowledge.h"
#include "app/db/value.h"
#include "app/knowledge/knowledge_schema.h"

namespace quorvia::knowledge {

inline constexpr std::size_t kBucketSectionChars = 6000;
inline constexpr std::size_t kBucketSummaryChars = 420;
inline constexpr std::size_t kBucketModelSections = 60;
inline constexpr std::size_t kBucketModelExcerptChars = 1800;
inline constexpr std::size_t kDiscoveryExcerptChars = 2400;
inline constexpr std::string_view kBucketPromptFile = "knowledge_bucket_prompt.md";
inline constexpr std::string_view kDiscoveryPromptFile = "knowledge_discovery_prompt.md";
inline constexpr std::string_view kIngestBucketOperation = "knowledge.ingest_bucket";
inline constexpr std::string_view kDiscoveryOperation = "knowledge.discovery";

// The sections of one document by id, indexed once: every bucket of the document looks its sections up here, so
// building all of a document's buckets and chunks stays linear in its sections. A caller holding only the nodes
// makes one for its call (the conversion is implicit); the nodes must outlive it.
class SectionIndex {
 public:
  SectionIndex(const std::vector<SectionNode>& nodes);  // NOLINT(google-explicit-constructor)

  const std::vector<SectionNode>& nodes() const { return *nodes_; }
  // The first node of the id; null when none has it.
  const SectionNode* find(std::string_view section_id) const;
  // The nodes named by `section_ids`, in that order, unknown ids skipped.
  std::vector<const SectionNode*> existing(const std::vector<std::string>& section_ids) const;

 private:
  const std::vector<SectionNode>* nodes_;
  std::unordered_map<std::string_view, const SectionNode*> by_id_;
};

// A suggestion whose payload cannot be carried out; what() is the reason (the route's 500 detail).
class DiscoveryConfirmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A planned bucket before it is written.
struct BucketProposal {
  std::string bucket_key;
  std::string title;
  std::string summary;
  std::string content;
  std::vector<std::string> section_ids;
  std::vector<std::string> section_paths;
  std::string bucket_type;
  std::string concept_type;
  std::vector<std::string> applicable_query_types;
};

// A JSON value as trimmed text when it is a string; "" otherwise (model answers and suggestion payloads).
std::string text_of(const Json& value);

// The ASCII letter and digit runs of the title joined by "_" and lower-cased; without any, "bucket_" and a number
// below 100000 from the title's SHA-1 (the same in every process); "_" runs collapsed, edge "_" removed, at most 64
// characters; the fallback when empty.
std::string safe_key(std::string_view title, std::string_view fallback);

// One proposal per group of section nodes sharing the first segment of their path, in order of appearance.
std::vector<BucketProposal> structure_bucket_proposals(const std::vector<SectionNode>& nodes);

// The bucket model's input: {"sections": [{section_id, path, title, summary, excerpt}]} of the first 60 nodes.
Json bucket_model_input(const std::vector<SectionNode>& nodes);
// The proposals of a bucket model answer {"buckets": [...]}; anything else gives none.
std::vector<BucketProposal> model_bucket_proposals(const Json& answer, const SectionIndex& nodes);

// Structure proposals first, then model proposals; a proposal is dropped when its sorted section ids (its key when it
// names no section) were taken by an earlier one. A model proposal whose trimmed key was taken is dropped too; a
// structure proposal takes the first free key_2, key_3, ... instead (cut so that it stays within 64 characters), so
// that no top-level part of the document is left out.
std::vector<BucketProposal> drop_repeated_proposals(const std::vector<BucketProposal>& structure,
                                                    const std::vector<BucketProposal>& model);
// The same, moving the kept proposals out of the lists.
std::vector<BucketProposal> drop_repeated_proposals(std::vector<BucketProposal>&& structure,
                                                    std::vector<BucketProposal>&& model);

// The bucket row of the proposal at position `index` (from 0) for the document; `document_text` is the whole
// normalised text (the text of a proposal without content or existing sections). Not stored.
db::KnowledgeBucket bucket_row(const BucketProposal& proposal, std::size_t index, const db::KnowledgeDocument& document,
                               std::string_view document_text, const DocumentCard& card, const SectionIndex& nodes);

// What every evidence chunk of one section (or of a bucket's fallback text) carries as its metadata.
struct EvidenceChunkMetadata {
  std::string node_type = "evidence_chunk";
  std::string section_id;
  std::string section_path;
  std::string section_title;
  std::string bucket_title;
  Json source_span = Json::object();  // the section's, or an empty object
  std::string context_window;

  template <class V>
  void fields(V& v) {
    v("node_type", node_type);
    v("section_id", section_id);
    v("section_path", section_path);
    v("section_title", section_title);
    v("bucket_title", bucket_title);
    v("source_span", source_span);
    v("context_window", context_window);
  }
};

// Receives each chunk without its metadata, the metadata of its section, and whether it is the section's first.
using EvidenceChunkSink =
    std::function<void(db::KnowledgeChunk&& chunk, const EvidenceChunkMetadata& metadata, bool first_of_section)>;

// Cuts the evidence chunks of one bucket (at most 900 characters each) and hands them to `add` in order, then
// completes the bucket's metadata with `representative_chunk_ids` and `chunk_count`. `check` runs before each
// section (a cancellation check that throws; cutting a section into chunks reads nothing). Stores nothing.
void each_evidence_chunk(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket, const SectionIndex& nodes, const std::function<void()>& check,
                         const EvidenceChunkSink& add);
// Receives the rows of one section's chunks as stored values (stored_values of each chunk, its metadata_json the
// compact text of the section's metadata), row after row; it may take them.
using EvidenceRowsSink = std::function<void(std::vector<db::Value>& values)>;

// The same chunks as rows of stored values, a section at a time in order, as an insert writes them. A large
// bucket's rows are made on a few threads (parallel_work), ahead of handing them on. Stores nothing.
void each_evidence_chunk_rows(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket,
                              const SectionIndex& nodes, const std::function<void()>& check,
                              const EvidenceRowsSink& add);
// The same chunks as rows, each with its section's metadata. Not stored.
std::vector<db::KnowledgeChunk> evidence_chunks(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket,
                                                const SectionIndex& nodes,
                                                const std::function<void()>& check = {});

// The discovery model's input: the document's id, file name, title and type, and every bucket with an excerpt.
Json discovery_model_input(const db::KnowledgeDocument& document, const std::vector<db::KnowledgeBucket>& buckets);
// The suggestion rows of a discovery answer {"discoveries": [...]}: types other than exactly "tool", "skill" and
// "warning" are dropped. `check` runs before each one. Not stored.
std::vector<db::KnowledgeDiscoverySuggestion> discovery_rows(const Json& answer, const db::KnowledgeDocument& document,
                                                             const std::function<void()>& check = {});

// The metadata of a new ingested document: the caller's keys, then `char_count`, `document_card`, `section_tree`
// and `section_stats`. `nodes` and `card` are the section tree and card of the document's text
// (build_section_nodes, build_document_card): the counts come from them.
Json document_structure_metadata(const Json& caller_metadata, const std::vector<SectionNode>& nodes,
                                 const DocumentCard& card);
// The same metadata with null in place of `section_tree`, and its stored text with the tree written from `nodes`:
// document_structure_text(document_structure_outline(m, nodes, card), nodes) is
// json::dump_compact(document_structure_metadata(m, nodes, card)), without the tree's JSON value ever being built.
Json document_structure_outline(const Json& caller_metadata, const std::vector<SectionNode>& nodes,
                                const DocumentCard& card);
std::string document_structure_text(const Json& outline, const std::vector<SectionNode>& nodes);
// The document made ready: counts, status "ready", metadata completed by `chunk_stats`, `bucket_quality` and `okf`
// (over the stored pages), a new `updated_at`.
void complete_ingested_document(db::KnowledgeDocument& document, const std::vector<db::KnowledgeBucket>& buckets,
                                std::int64_t chunk_count, const std::vector<db::KnowledgeConcept>& pages);

}  // namespace quorvia::knowledge
