/*
 * Turns rows of the knowledge tables into the records shown to callers, and answers two small
 * questions about job statuses and version ids. Each *_read function takes a const row, builds a
 * new record column by column and sends the JSON columns through a helper that settles their
 * shape. Beyond that copying, a bucket's chunk count is worked out from its metadata and an ingest
 * job's metadata loses the file content. The functions share no state and need no order of calls.
 * A new column reaches callers once it is in the record, in its `fields` list and in the copy
 * here.
 */
#include "app/knowledge/knowledge_schema.h"

#include <algorithm>

namespace quorvia::knowledge {
namespace {


// Keeps the order and drops whatever is not an object: [{"a":1}, 5, null] gives one item, and a
// null column gives an empty list. concept_read depends on this, because its record checks these
// lists with rec::json_objects.
std::vector<Json> objects_of(const Json& value) {
  std::vector<Json> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Unlike objects_of, this keeps items of every kind, so [5, {}] gives both. The array test has to
// come first, since a JSON object can be iterated too and would otherwise yield its values as a
// list.
std::vector<Json> items_of(const Json& value) {
  std::vector<Json> out;
  if (!value.is_array()) return out;
  out.assign(value.begin(), value.end());
  return out;
}

// Booleans are numbers to some writers; a count is never one.
std::int64_t nonzero_count(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  // The cast cuts off the fraction: 2.9 becomes 2, and 0.5 becomes 0, which bucket_read then
  // treats as no count.
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

}  // namespace

// Compares the whole text, case included. "cancel_requested" is not terminal, and neither is an
// unknown or empty status.
bool is_terminal_job_status(std::string_view status) {
  return std::find(kIngestJobTerminalStatuses.begin(), kIngestJobTerminalStatuses.end(), status) !=
         kIngestJobTerminalStatuses.end();
}

// For example, base id "abc" gives "kbver_abc_1_0_0". The same id gives the same result each time,
// so it can be worked out again without a lookup.
std::string default_version_id(std::string_view knowledge_base_id) {
  return "kbver_" + std::string(knowledge_base_id) + "_1_0_0";
}

KnowledgeBucketRead bucket_read(const db::KnowledgeBucket& row) {
  KnowledgeBucketRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.document_id = row.document_id;
  out.bucket_key = row.bucket_key;
  out.title = row.title;
  out.summary = row.summary;
  out.token_estimate = row.token_estimate;
  out.metadata = json::object_or_empty(row.metadata_json);
  std::int64_t count = 0;
  if (auto it = out.metadata.find("chunk_count"); it != out.metadata.end()) count = nonzero_count(*it);
  // Zero stands for a missing key, a value that is not a number, and a stored 0 alike. With
  // `chunk_count` 0 and three representative ids the result is 3; if the ids are not an array it
  // stays 0.
  if (count == 0) {
    if (auto it = out.metadata.find("representative_chunk_ids"); it != out.metadata.end() && it->is_array()) {
      count = static_cast<std::int64_t>(it->size());
    }
  }
  out.chunk_count = count;
  out.status = "ready";
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

KnowledgeChunkRead chunk_read(const db::KnowledgeChunk& row) {
  KnowledgeChunkRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.document_id = row.document_id;
  out.bucket_id = row.bucket_id;
  out.chunk_index = row.chunk_index;
  out.content = row.content;
  out.summary = row.summary;
  out.source_ref = row.source_ref;
  out.metadata = json::object_or_empty(row.metadata_json);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

KnowledgeDocumentRead document_read(const db::KnowledgeDocument& row) {
  KnowledgeDocumentRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.knowledge_base_version_id = row.knowledge_base_version_id;
  out.filename = row.filename;
  out.file_type = row.file_type;
  out.title = row.title;
  out.status = row.status;
  out.bucket_count = row.bucket_count;
  out.chunk_count = row.chunk_count;
  out.metadata = json::object_or_empty(row.metadata_json);
  out.error = row.error;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

KnowledgeConceptRead concept_read(const db::KnowledgeConcept& row) {
  KnowledgeConceptRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.knowledge_base_version_id = row.knowledge_base_version_id;
  out.document_id = row.document_id;
  out.concept_id = row.concept_id;
  out.concept_type = row.concept_type;
  out.title = row.title;
  out.description = row.description;
  out.content_md = row.content_md;
  out.frontmatter = json::object_or_empty(row.frontmatter_json);
  // Entries that are not objects are dropped from these three lists, so a list may be shorter than
  // the one stored.
  out.links = objects_of(row.links_json);
  out.citations = objects_of(row.citations_json);
  out.source_refs = objects_of(row.source_refs_json);
  out.status = row.status;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

KnowledgeDiscoveryRead discovery_read(const db::KnowledgeDiscoverySuggestion& row) {
  KnowledgeDiscoveryRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.document_id = row.document_id;
  out.bucket_id = row.bucket_id;
  out.suggestion_type = row.suggestion_type;
  out.title = row.title;
  out.status = row.status;
  out.payload = json::object_or_empty(row.payload_json);
  // Source references of a suggestion may be of any JSON kind, so nothing is filtered here, in
  // contrast to concept_read.
  out.source_refs = items_of(row.source_refs_json);
  out.reason = row.reason;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

KnowledgeIngestJobRead ingest_job_read(const db::KnowledgeIngestJob& row) {
  KnowledgeIngestJobRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.knowledge_base_id = row.knowledge_base_id;
  out.document_id = row.document_id;
  out.filename = row.filename;
  out.status = row.status;
  out.stage = row.stage;
  out.progress = row.progress;
  out.error = row.error;
  out.metadata = json::object_or_empty(row.metadata_json);
  // Erases from the record's own copy; the row is const and keeps the content. A key that is
  // absent makes this a no-op.
  out.metadata.erase("content_base64");
  out.created_at = row.created_at;
  out.started_at = row.started_at;
  out.finished_at = row.finished_at;
  out.updated_at = row.updated_at;
  return out;
}

}  // namespace quorvia::knowledge
