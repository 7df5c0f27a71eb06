// What the knowledge subsystem stores in the JSON columns of its tables (section nodes, document cards), its
// vocabularies, and the records exchanged with the knowledge APIs and the agent loop. Read records show a JSON
// column under its name without "_json"; the *_read functions turn rows into them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"
#include "app/db/models/knowledge.h"

namespace quorvia::knowledge {

// ---- vocabularies --------------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> kDocumentStatuses = {"processing", "ready", "failed", "archived"};
// "queued", "running" and "cancel_requested" are the three that are not terminal. A job whose
// cancellation has been asked for therefore still counts as unfinished.
inline constexpr std::array<std::string_view, 6> kIngestJobStatuses = {"queued",    "running",   "cancel_requested",
                                                                       "cancelled", "succeeded", "failed"};
// is_terminal_job_status searches this array, so a new end state belongs here as well as in
// kIngestJobStatuses. Raise the array size together with the list: a size that is too large still
// compiles and leaves an empty entry, which would make an empty status terminal.
inline constexpr std::array<std::string_view, 3> kIngestJobTerminalStatuses = {"cancelled", "succeeded", "failed"};
// "deleted" is a status a concept can have, but KnowledgeConceptUpdateRequest does not list it
// among the values a caller may set.
inline constexpr std::array<std::string_view, 3> kConceptStatuses = {"active", "archived", "deleted"};
// These words contain capitals and spaces, so code that compares them needs the exact text;
// "business rule" in lower case is a different string.
inline constexpr std::array<std::string_view, 6> kConceptTypes = {
    "Topic", "Playbook", "Business Rule", "Query Analysis", "Source Section", "Source Document"};
// KnowledgeDiscoveryRead spells out the same three words in its own rule instead of reading this
// array, so a change has to be made in both places.
inline constexpr std::array<std::string_view, 3> kSuggestionTypes = {"tool", "skill", "warning"};
inline constexpr std::array<std::string_view, 3> kSuggestionStatuses = {"pending", "confirmed", "rejected"};
// KnowledgeSearchRequest repeats these words as literals in its rule for `mode`; keep the two
// lists equal.
inline constexpr std::array<std::string_view, 3> kSearchModes = {"chat", "skill_discovery", "debug"};

// A word outside the vocabulary gives false, so a loop that waits for a terminal status would go
// on waiting for it.
bool is_terminal_job_status(std::string_view status);

// The version a document goes into when the caller names none: "kbver_" + base id + "_1_0_0".
std::string default_version_id(std::string_view knowledge_base_id);

// ---- stored shapes -------------------------------------------------------------------------------------------

// First and last paragraph block of a section, 0-based, inclusive.
struct SourceSpan {
  // As both ends are inclusive, the length is end - start + 1: a span from 3 to 5 covers three
  // paragraphs. The default 0 to 0 means the first paragraph alone, not an empty span.
  std::int64_t start_paragraph = 0;
  std::int64_t end_paragraph = 0;
  // `fields` is the one place where a record names its members for a visitor, here and in the
  // other records. The visitor receives the JSON name and a reference to the member, so it can
  // read the value or fill it in. A member that is not listed is invisible to visitors, and
  // changing a name string changes the JSON key.
  template <class V>
  void fields(V& v) {
    v("start_paragraph", start_paragraph);
    v("end_paragraph", end_paragraph);
  }
};

// One node of a document's `section_tree`.
struct SectionNode {
  // To point at a section from outside its document, keep the document id next to this one; the
  // first section of two documents has the same "sec_1".
  std::string section_id;  // "sec_" + 1-based position; unique within its document only
  std::string node_type = "section";
  std::int64_t level = 1;
  std::string title;
  // Optional, so that a node without a parent is told apart from one whose parent id is an empty
  // string.
  std::optional<std::string> parent_id;
  std::string path;
  std::int64_t section_order = 0;
  std::string summary;
  std::string content;
  SourceSpan source_span;
  std::vector<std::string> anchor_entities;

  template <class V>
  void fields(V& v) {
    // The only member of the node marked required. The others start from the defaults above, such
    // as "section" for `node_type` and 1 for `level`.
    v("section_id", section_id, rec::required);
    v("node_type", node_type);
    v("level", level);
    v("title", title);
    v("parent_id", parent_id);
    v("path", path);
    v("section_order", section_order);
    v("summary", summary);
    v("content", content);
    v("source_span", source_span);
    v("anchor_entities", anchor_entities);
  }
};

// A short form of SectionNode: the five members have the same names and types there, but the
// section's content, parent and span are left out, so an outline can be carried around without the
// text.
struct OutlineItem {
  std::string section_id;
  std::string title;
  std::string path;
  std::int64_t level = 1;
  std::string summary;
  template <class V>
  void fields(V& v) {
    v("section_id", section_id);
    v("title", title);
    v("path", path);
    v("level", level);
    v("summary", summary);
  }
};

// The `document_card` of a document's metadata.
struct DocumentCard {
  std::string title;
  std::string filename;
  std::string file_type;
  std::string summary;
  // A flat list. OutlineItem has no parent id, so the nesting has to be taken from `level` or
  // `path`.
  std::vector<OutlineItem> outline;
  std::vector<std::string> applicable_scenarios;
  std::vector<std::string> key_entities;
  // Both counts are plain stored numbers. Nothing here ties `section_count` to the length of
  // `outline`, so code that changes one has to look after the other.
  std::int64_t char_count = 0;
  std::int64_t section_count = 0;

  template <class V>
  void fields(V& v) {
    v("title", title);
    v("filename", filename);
    v("file_type", file_type);
    v("summary", summary);
    v("outline", outline);
    v("applicable_scenarios", applicable_scenarios);
    v("key_entities", key_entities);
    v("char_count", char_count);
    v("section_count", section_count);
  }
};

// ---- records -------------------------------------------------------------------------------------------------

struct KnowledgeBaseCreateRequest {
  std::string tenant_id;
  std::string name;
  std::optional<std::string> description;
  // Starts as an empty object and not as null, so a request that never sets it still meets the
  // object rule in `fields`.
  Json metadata = Json::object();
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name, rec::required);
    v("description", description);
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

// In the update requests an optional member keeps "not given" apart from a given value: an unset
// `name` is not the same as an empty one. The record carries no knowledge base id, so the code
// that applies it has to get the id separately.
struct KnowledgeBaseUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<Json> metadata;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name);
    v("description", description);
    v("status", status, rec::one_of({"active", "archived"}));
    // Null is allowed here besides an object, in contrast to the create request. Code that applies
    // the update has to handle an unset value, a null and an object.
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

// All three members are required, and the base itself is not among them, so its id has to reach
// the rollback by another way.
struct KnowledgeBaseRollbackRequest {
  std::string tenant_id;
  std::string agent_id;
  std::string version;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id, rec::required);
    v("version", version, rec::required);
  }
};

// None of the *_read functions at the end of this header builds this record. Its three counts
// start at 0 and stay there until the code that fills the record sets them, so a forgotten count
// looks like an empty base.
struct KnowledgeBaseRead {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> version;
  // The version and the three branch members are optional and not marked required, so a reader
  // must be ready for a base that has none of them.
  std::optional<std::string> branch_sync_state;
  std::optional<std::string> branch_base_version;
  std::optional<std::string> branch_head_version;
  Json metadata = Json::object();
  std::int64_t document_count = 0;
  std::int64_t bucket_count = 0;
  std::int64_t chunk_count = 0;
  // The braces give the time a defined starting value. That value is only a placeholder, which is
  // why `fields` marks both times as required.
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("name", name, rec::required);
    v("description", description);
    v("status", status, rec::required);
    v("version", version);
    v("branch_sync_state", branch_sync_state);
    v("branch_base_version", branch_base_version);
    v("branch_head_version", branch_head_version);
    v("metadata", metadata, rec::check(rec::json_object));
    v("document_count", document_count);
    v("bucket_count", bucket_count);
    v("chunk_count", chunk_count);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

struct KnowledgeDocumentUploadRequest {
  std::string tenant_id;
  // Optional here but required in IngestPayload, so the base has to be settled before the upload
  // is handed on.
  std::optional<std::string> knowledge_base_id;
  std::string filename;
  // The same type is used in IngestPayload, so the encoded file can pass from one record to the
  // other without a conversion.
  json::BulkText content_base64;
  std::optional<std::string> title;
  Json metadata = Json::object();
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id);
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
    v("title", title);
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

struct KnowledgeIngestJobRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  // Optional because a job can be shown while no document is attached to it; the file name, in
  // contrast, is required.
  std::optional<std::string> document_id;
  std::string filename;
  std::string status;
  std::string stage;
  double progress = 0.0;
  std::optional<std::string> error;
  Json metadata = Json::object();
  Timestamp created_at{};
  // `started_at` and `finished_at` may be unset, as for a job still waiting in the queue. Test
  // them before working out a duration.
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("document_id", document_id);
    v("filename", filename, rec::required);
    v("status", status, rec::required);
    v("stage", stage, rec::required);
    // Progress is a fraction: half done is 0.5, and 50 would be outside the range.
    v("progress", progress, rec::range(0, 1));
    v("error", error);
    v("metadata", metadata, rec::check(rec::json_object));
    v("created_at", created_at, rec::required);
    v("started_at", started_at);
    v("finished_at", finished_at);
    v("updated_at", updated_at, rec::required);
  }
};

struct KnowledgeDocumentRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  std::optional<std::string> knowledge_base_version_id;
  std::string filename;
  std::string file_type;
  std::optional<std::string> title;
  std::string status;
  // document_read copies both counts from columns of the row, whereas a bucket's chunk count comes
  // from its metadata.
  std::int64_t bucket_count = 0;
  std::int64_t chunk_count = 0;
  Json metadata = Json::object();
  std::optional<std::string> error;
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("knowledge_base_version_id", knowledge_base_version_id);
    v("filename", filename, rec::required);
    v("file_type", file_type, rec::required);
    v("title", title);
    v("status", status, rec::required);
    v("bucket_count", bucket_count);
    v("chunk_count", chunk_count);
    v("metadata", metadata, rec::check(rec::json_object));
    v("error", error);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

struct KnowledgeDocumentUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<Json> metadata;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("title", title);
    // The same four words as kDocumentStatuses, in another order and written out again. A status
    // added there is not accepted here until it is added to this rule too.
    v("status", status, rec::one_of({"ready", "processing", "failed", "archived"}));
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

struct KnowledgeBucketRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  std::string document_id;
  std::string bucket_key;
  std::string title;
  std::string summary;
  std::int64_t token_estimate = 0;
  // Worked out by bucket_read and not a column of its own, so it can change when only the metadata
  // changes.
  std::int64_t chunk_count = 0;
  std::string status = "ready";
  Json metadata = Json::object();
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("document_id", document_id, rec::required);
    v("bucket_key", bucket_key, rec::required);
    v("title", title, rec::required);
    v("summary", summary, rec::required);
    v("token_estimate", token_estimate);
    v("chunk_count", chunk_count);
    v("status", status);
    v("metadata", metadata, rec::check(rec::json_object));
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// New metadata can alter the chunk count shown for the bucket. If it drops `chunk_count` but has
// two `representative_chunk_ids`, the next read reports 2. Status has no member here, since
// bucket_read sets it to a fixed word.
struct KnowledgeBucketUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<Json> metadata;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("title", title);
    v("summary", summary);
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

struct KnowledgeChunkRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  std::string document_id;
  std::string bucket_id;
  std::int64_t chunk_index = 0;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> source_ref;
  Json metadata = Json::object();
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("document_id", document_id, rec::required);
    v("bucket_id", bucket_id, rec::required);
    // Required in spite of its default, since 0 is also an ordinary index and could not be told
    // from a forgotten one.
    v("chunk_index", chunk_index, rec::required);
    v("content", content, rec::required);
    v("summary", summary);
    v("source_ref", source_ref);
    v("metadata", metadata, rec::check(rec::json_object));
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// Text and metadata can be changed, but there is no member for the index, bucket or document, so a
// chunk cannot be moved with this request.
struct KnowledgeChunkUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> content;
  std::optional<std::string> summary;
  std::optional<Json> metadata;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("content", content);
    v("summary", summary);
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

struct KnowledgeConceptRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  std::optional<std::string> knowledge_base_version_id;
  std::optional<std::string> document_id;
  // Separate from `id`: concept_read fills the two from different columns and both are required,
  // so one must not be used in place of the other.
  std::string concept_id;
  std::string concept_type;
  std::string title;
  std::optional<std::string> description;
  std::string content_md;
  Json frontmatter = Json::object();
  std::vector<Json> links;
  std::vector<Json> citations;
  std::vector<Json> source_refs;
  std::string status;
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("knowledge_base_version_id", knowledge_base_version_id);
    v("document_id", document_id);
    v("concept_id", concept_id, rec::required);
    v("concept_type", concept_type, rec::required);
    v("title", title, rec::required);
    v("description", description);
    v("content_md", content_md, rec::required);
    v("frontmatter", frontmatter, rec::check(rec::json_object));
    // The rule for these three lists accepts objects only. concept_read meets it by filtering the
    // stored arrays; other code that fills the record has to do the same.
    v("links", links, rec::check(rec::json_objects));
    v("citations", citations, rec::check(rec::json_objects));
    v("source_refs", source_refs, rec::check(rec::json_objects));
    v("status", status, rec::required);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// Not a partial update like the other update requests: the whole `content_md` is required.
// `status` is a plain string with a default, so a request that leaves it out looks the same as one
// that says "active".
struct KnowledgeConceptUpdateRequest {
  std::string tenant_id;
  std::string content_md;
  std::optional<std::string> document_id;
  std::string status = "active";
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("content_md", content_md, rec::required);
    v("document_id", document_id);
    v("status", status, rec::one_of({"active", "archived"}));
  }
};

struct KnowledgeOkfImportRequest {
  std::string tenant_id;
  // Optional, as in the upload request, while the file name and its content are required.
  std::optional<std::string> knowledge_base_id;
  std::string filename;
  json::BulkText content_base64;
  std::optional<std::string> agent_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id);
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
    v("agent_id", agent_id);
  }
};

struct KnowledgeSearchRequest {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::string query;
  std::optional<std::string> model_config_id;
  std::string mode = "chat";
  // The three id lists start empty, so a list left out and an empty list sent on purpose cannot be
  // told apart.
  std::vector<std::string> knowledge_base_ids;
  std::vector<std::string> knowledge_base_version_ids;
  std::vector<std::string> document_ids;
  std::int64_t max_bucket_rounds = 2;  // accepted, not used
  std::int64_t budget_tokens = 4000;   // accepted, not used
  std::int64_t max_buckets = 4;
  std::int64_t max_chunks = 8;
  std::int64_t max_depth = 2;
  bool need_evidence_pack = true;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("query", query, rec::required);
    v("model_config_id", model_config_id);
    v("mode", mode, rec::one_of({"chat", "skill_discovery", "debug"}));
    v("knowledge_base_ids", knowledge_base_ids);
    v("knowledge_base_version_ids", knowledge_base_version_ids);
    v("document_ids", document_ids);
    v("max_bucket_rounds", max_bucket_rounds);
    v("budget_tokens", budget_tokens);
    v("max_buckets", max_buckets);
    v("max_chunks", max_chunks);
    v("max_depth", max_depth);
    v("need_evidence_pack", need_evidence_pack);
  }
};

// The item shapes of the Json lists belong to the search.
struct KnowledgeSearchResponse {
  // The first two lists hold full read records and so follow the rules in those records' `fields`;
  // the remaining lists are free JSON without a check here.
  std::vector<KnowledgeBucketRead> selected_buckets;
  std::vector<KnowledgeChunkRead> chunks;
  std::vector<Json> trace;
  std::vector<Json> route_trace;
  std::vector<Json> selected_documents;
  std::vector<Json> selected_concepts;
  std::vector<Json> expanded_sections;
  std::vector<Json> okf_citations;
  std::vector<Json> evidence_pack;
  template <class V>
  void fields(V& v) {
    // No list is marked required. A search that finds nothing can leave the record as it was
    // built, with empty lists instead of nulls.
    v("selected_buckets", selected_buckets);
    v("chunks", chunks);
    v("trace", trace);
    v("route_trace", route_trace);
    v("selected_documents", selected_documents);
    v("selected_concepts", selected_concepts);
    v("expanded_sections", expanded_sections);
    v("okf_citations", okf_citations);
    v("evidence_pack", evidence_pack);
  }
};

struct KnowledgeDiscoveryRead {
  std::string id;
  std::string tenant_id;
  std::string knowledge_base_id;
  std::string document_id;
  // A suggestion belongs to a document in any case, but may come without a bucket.
  std::optional<std::string> bucket_id;
  std::string suggestion_type;
  std::string title;
  std::string status;
  Json payload = Json::object();
  std::vector<Json> source_refs;
  std::optional<std::string> reason;
  Timestamp created_at{};
  Timestamp updated_at{};
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("document_id", document_id, rec::required);
    v("bucket_id", bucket_id);
    v("suggestion_type", suggestion_type, rec::one_of({"skill", "tool", "warning"}));
    v("title", title, rec::required);
    v("status", status, rec::required);
    v("payload", payload, rec::check(rec::json_object));
    // No object check, unlike the concept's `source_refs`, because discovery_read lets items of
    // every kind through. Adding one would clash with stored lists that hold plain strings.
    v("source_refs", source_refs);
    v("reason", reason);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// Handed from the upload route to the ingest pipeline.
struct IngestPayload {
  std::string tenant_id;
  std::string knowledge_base_id;
  std::string filename;
  json::BulkText content_base64;
  std::optional<std::string> knowledge_base_version_id;
  std::optional<std::string> title;
  // Optional here, while the upload request holds a plain object, so code that reads the payload
  // has to allow for an unset value and for null.
  std::optional<Json> metadata;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id, rec::required);
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
    v("knowledge_base_version_id", knowledge_base_version_id);
    v("title", title);
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

// ---- rows to records -----------------------------------------------------------------------------------------

// `chunk_count` is the metadata's `chunk_count` when that is a non-zero number, else the number of
// `representative_chunk_ids`, else 0; `status` is always "ready".
KnowledgeBucketRead bucket_read(const db::KnowledgeBucket& row);
// `bucket_id` and `chunk_index` come straight from the row, so ordering the chunks of a bucket is
// left to the caller.
KnowledgeChunkRead chunk_read(const db::KnowledgeChunk& row);
KnowledgeDocumentRead document_read(const db::KnowledgeDocument& row);
// `links`, `citations` and `source_refs` come out as lists of objects: a column that is not an
// array gives an empty list, and other items are skipped without an error.
KnowledgeConceptRead concept_read(const db::KnowledgeConcept& row);
// A `source_refs` column that is not an array gives an empty list; an array is passed on whole, in
// its stored order.
KnowledgeDiscoveryRead discovery_read(const db::KnowledgeDiscoverySuggestion& row);
// The uploaded file is never shown: `content_base64` is left out of the metadata even while the job runs.
KnowledgeIngestJobRead ingest_job_read(const db::KnowledgeIngestJob& row);

}  // namespace quorvia::knowledge
