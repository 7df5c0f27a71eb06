// Knowledge bases with their versions and agent branches, documents, buckets, chunks, concepts,
// discovery suggestions and ingest jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// A knowledge base of a tenant.
struct KnowledgeBase {
  static constexpr std::string_view kTable = "knowledge_bases";
  static constexpr std::string_view kIdPrefix = "kb";
  // Runs whenever an object is built without an explicit id, so a new row has its key before it is
  // stored and child rows can refer to it straight away. An object default-built to receive a
  // stored row also gets a fresh id first, and loading has to overwrite it.
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string name;
  std::optional<std::string> description;
  std::string status = "active";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  // A second clock call, separate from the one for created_at, so the two can differ slightly on a
  // new object and comparing them is no reliable test for an unedited row. Nothing in this struct
  // moves the value later.
  Timestamp updated_at = utc_now();

  // Describes the table once for whatever visitor is passed in: each column call pairs a name with
  // a pointer to the member, from which the visitor can take the C++ type, optional or not. A new
  // field needs a line here as well as a member, since a visitor learns of fields through these
  // calls. Names and members are paired by hand, so keep both in step on a rename.
  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeBase::id, primary_key);
    v.column("tenant_id", &KnowledgeBase::tenant_id, indexed);
    v.column("name", &KnowledgeBase::name);
    v.column("description", &KnowledgeBase::description);
    v.column("status", &KnowledgeBase::status, indexed);
    v.column("metadata_json", &KnowledgeBase::metadata_json);
    v.column("created_at", &KnowledgeBase::created_at);
    v.column("updated_at", &KnowledgeBase::updated_at);
    // The name is unique per tenant, not overall: tenants t1 and t2 can each have a base called
    // Support, while a second Support under t1 breaks the constraint. A rename is bound by it just
    // as an insert is.
    v.unique("uq_knowledge_base_tenant_name", {"tenant_id", "name"});
  }
};

// A version of a knowledge base.
struct KnowledgeBaseVersion {
  static constexpr std::string_view kTable = "knowledge_base_versions";
  static constexpr std::string_view kIdPrefix = "kbver";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  // Refers to the base by plain string. No foreign key is declared in columns, so code that
  // deletes a base can't rely on this description to remove its versions.
  std::string knowledge_base_id;
  // Versions are text and compare as text: 1.10.0 sorts before 1.9.0 because the character 1 comes
  // before 9. Code that needs the latest version has to compare the numeric parts or go by time.
  std::string version = "1.0.0";
  std::string name;
  std::optional<std::string> description;
  std::string status = "active";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeBaseVersion::id, primary_key);
    v.column("tenant_id", &KnowledgeBaseVersion::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeBaseVersion::knowledge_base_id, indexed);
    v.column("version", &KnowledgeBaseVersion::version, indexed);
    v.column("name", &KnowledgeBaseVersion::name);
    v.column("description", &KnowledgeBaseVersion::description);
    v.column("status", &KnowledgeBaseVersion::status, indexed);
    v.column("metadata_json", &KnowledgeBaseVersion::metadata_json);
    v.column("created_at", &KnowledgeBaseVersion::created_at);
    v.column("updated_at", &KnowledgeBaseVersion::updated_at);
    // A version text can recur across bases but not within one. A base can have 1.0.0 and 1.1.0
    // side by side; adding a second version without changing the default 1.0.0 fails on this key.
    v.unique("uq_knowledge_base_version", {"tenant_id", "knowledge_base_id", "version"});
  }
};

// A staff member's branch of a gallery knowledge base.
struct AgentKnowledgeBranch {
  static constexpr std::string_view kTable = "agent_knowledge_branches";
  static constexpr std::string_view kIdPrefix = "agentkb";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  std::string knowledge_base_id;
  // Holds version text like KnowledgeBaseVersion::version, not the id of a version row, so finding
  // that row takes tenant_id, knowledge_base_id and this text together, the three columns that are
  // unique there.
  std::string base_version = "1.0.0";
  std::string head_version = "1.0.0";
  std::string status = "active";
  std::string sync_state = "synced";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentKnowledgeBranch::id, primary_key);
    v.column("tenant_id", &AgentKnowledgeBranch::tenant_id, indexed);
    v.column("agent_id", &AgentKnowledgeBranch::agent_id, indexed);
    v.column("knowledge_base_id", &AgentKnowledgeBranch::knowledge_base_id, indexed);
    v.column("base_version", &AgentKnowledgeBranch::base_version);
    v.column("head_version", &AgentKnowledgeBranch::head_version);
    v.column("status", &AgentKnowledgeBranch::status, indexed);
    v.column("sync_state", &AgentKnowledgeBranch::sync_state, indexed);
    v.column("metadata_json", &AgentKnowledgeBranch::metadata_json);
    v.column("created_at", &AgentKnowledgeBranch::created_at);
    v.column("updated_at", &AgentKnowledgeBranch::updated_at);
    // One branch per agent and base, whatever its status: a branch that is no longer active still
    // occupies the slot, so it has to be reused or removed before the same agent can branch the
    // base again.
    v.unique("uq_agent_knowledge_branch", {"tenant_id", "agent_id", "knowledge_base_id"});
  }
};

// An uploaded document of a knowledge base.
struct KnowledgeDocument {
  static constexpr std::string_view kTable = "knowledge_documents";
  static constexpr std::string_view kIdPrefix = "kdoc";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string knowledge_base_id;
  // Optional, so a document can belong to a base without being tied to a version. Handle the empty
  // case separately when matching, as an SQL null doesn't equal any value.
  std::optional<std::string> knowledge_base_version_id;
  std::string filename;
  std::string file_type;
  std::optional<std::string> title;
  std::string status = "processing";
  // This and chunk_count are stored totals, not computed from the bucket and chunk rows. They read
  // 0 until written, and code that adds or removes such rows has to update them too.
  std::int64_t bucket_count = 0;
  std::int64_t chunk_count = 0;
  Json metadata_json = Json::object();
  std::optional<std::string> error;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeDocument::id, primary_key);
    v.column("tenant_id", &KnowledgeDocument::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeDocument::knowledge_base_id, indexed);
    v.column("knowledge_base_version_id", &KnowledgeDocument::knowledge_base_version_id, indexed);
    v.column("filename", &KnowledgeDocument::filename);
    v.column("file_type", &KnowledgeDocument::file_type, indexed);
    v.column("title", &KnowledgeDocument::title);
    v.column("status", &KnowledgeDocument::status, indexed);
    v.column("bucket_count", &KnowledgeDocument::bucket_count);
    v.column("chunk_count", &KnowledgeDocument::chunk_count);
    v.column("metadata_json", &KnowledgeDocument::metadata_json);
    v.column("error", &KnowledgeDocument::error);
    v.column("created_at", &KnowledgeDocument::created_at);
    v.column("updated_at", &KnowledgeDocument::updated_at, indexed);  // the search's newest-first window
    // The same window within one version of a base.
    v.index("ix_knowledge_documents_version_updated", {"knowledge_base_version_id", "updated_at"});
  }
};

// A section group of a document.
struct KnowledgeBucket {
  static constexpr std::string_view kTable = "knowledge_buckets";
  static constexpr std::string_view kIdPrefix = "kbucket";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string knowledge_base_id;
  std::string document_id;
  // Separate from the generated id, which is what a chunk's bucket_id refers to. No unique rule
  // covers this key, so a lookup by it alone can return buckets of several documents.
  std::string bucket_key;
  std::optional<std::string> knowledge_base_version_id;
  std::string title;
  std::string summary;
  std::int64_t token_estimate = 0;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeBucket::id, primary_key);
    v.column("tenant_id", &KnowledgeBucket::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeBucket::knowledge_base_id, indexed);
    v.column("document_id", &KnowledgeBucket::document_id, indexed);
    v.column("bucket_key", &KnowledgeBucket::bucket_key, indexed);
    v.column("knowledge_base_version_id", &KnowledgeBucket::knowledge_base_version_id, indexed);
    v.column("title", &KnowledgeBucket::title);
    v.column("summary", &KnowledgeBucket::summary);
    v.column("token_estimate", &KnowledgeBucket::token_estimate);
    v.column("metadata_json", &KnowledgeBucket::metadata_json);
    v.column("created_at", &KnowledgeBucket::created_at);
    v.column("updated_at", &KnowledgeBucket::updated_at);
  }
};

// An evidence chunk of a bucket.
struct KnowledgeChunk {
  static constexpr std::string_view kTable = "knowledge_chunks";
  static constexpr std::string_view kIdPrefix = "kchunk";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  // The chunk repeats the tenant, base, document and version ids that its bucket also holds, so it
  // can be filtered by them without a join. The copies aren't tied together here, so moving a
  // bucket means updating its chunks as well.
  std::string knowledge_base_id;
  std::string document_id;
  std::string bucket_id;
  std::optional<std::string> knowledge_base_version_id;
  std::int64_t chunk_index;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> source_ref;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeChunk::id, primary_key);
    v.column("tenant_id", &KnowledgeChunk::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeChunk::knowledge_base_id, indexed);
    v.column("document_id", &KnowledgeChunk::document_id, indexed);
    v.column("bucket_id", &KnowledgeChunk::bucket_id, indexed);
    v.column("knowledge_base_version_id", &KnowledgeChunk::knowledge_base_version_id, indexed);
    v.column("chunk_index", &KnowledgeChunk::chunk_index, indexed);
    v.column("content", &KnowledgeChunk::content);
    v.column("summary", &KnowledgeChunk::summary);
    v.column("source_ref", &KnowledgeChunk::source_ref);
    v.column("metadata_json", &KnowledgeChunk::metadata_json);
    v.column("created_at", &KnowledgeChunk::created_at);
    v.column("updated_at", &KnowledgeChunk::updated_at);
  }
};

// A knowledge page (concept) of a knowledge-base version.
struct KnowledgeConcept {
  static constexpr std::string_view kTable = "knowledge_concepts";
  static constexpr std::string_view kIdPrefix = "kconcept";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string knowledge_base_id;
  std::optional<std::string> knowledge_base_version_id;
  std::optional<std::string> document_id;
  std::string concept_id;
  std::string concept_type;
  std::string title;
  std::optional<std::string> description;
  std::string content_md;
  Json frontmatter_json = Json::object();
  Json links_json = Json::array();
  Json citations_json = Json::array();
  Json source_refs_json = Json::array();
  std::string status = "active";
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeConcept::id, primary_key);
    v.column("tenant_id", &KnowledgeConcept::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeConcept::knowledge_base_id, indexed);
    v.column("knowledge_base_version_id", &KnowledgeConcept::knowledge_base_version_id, indexed);
    v.column("document_id", &KnowledgeConcept::document_id, indexed);
    v.column("concept_id", &KnowledgeConcept::concept_id, indexed);
    v.column("concept_type", &KnowledgeConcept::concept_type, indexed);
    v.column("title", &KnowledgeConcept::title);
    v.column("description", &KnowledgeConcept::description);
    v.column("content_md", &KnowledgeConcept::content_md);
    v.column("frontmatter_json", &KnowledgeConcept::frontmatter_json);
    v.column("links_json", &KnowledgeConcept::links_json);
    v.column("citations_json", &KnowledgeConcept::citations_json);
    v.column("source_refs_json", &KnowledgeConcept::source_refs_json);
    v.column("status", &KnowledgeConcept::status, indexed);
    v.column("created_at", &KnowledgeConcept::created_at);
    v.column("updated_at", &KnowledgeConcept::updated_at, indexed);  // the search's newest-first window
    // Entries are grouped by version and ordered by time within it, so the newest pages of one
    // version can be read off the end of its group without sorting. With times 10, 20 and 30 in a
    // version, a limit of 2 reads 30 and then 20. The column order matters: with updated_at first,
    // rows of other versions would lie in between.
    v.index("ix_knowledge_concepts_version_updated", {"knowledge_base_version_id", "updated_at"});
    // The concept_id is unique within a version, unlike the row id, which is unique in the table.
    // A page called refund can exist in two versions as two rows, but saving it again in the same
    // version has to update the existing row.
    v.unique("uq_knowledge_concept_version_path", {"tenant_id", "knowledge_base_version_id", "concept_id"});
  }
};

// A suggestion found while ingesting a document (a skill or tool to create, or a warning).
struct KnowledgeDiscoverySuggestion {
  static constexpr std::string_view kTable = "knowledge_discovery_suggestions";
  static constexpr std::string_view kIdPrefix = "kdisc";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string knowledge_base_id;
  std::optional<std::string> knowledge_base_version_id;
  std::string document_id;
  std::optional<std::string> bucket_id;
  std::string suggestion_type;
  std::string title;
  std::string status = "pending";
  Json payload_json = Json::object();
  Json source_refs_json = Json::array();
  std::optional<std::string> reason;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  // The id is the sole key declared here. Two rows with the same title and document are both
  // accepted, so a writer that wants one row per finding has to look for it first.
  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeDiscoverySuggestion::id, primary_key);
    v.column("tenant_id", &KnowledgeDiscoverySuggestion::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeDiscoverySuggestion::knowledge_base_id, indexed);
    v.column("knowledge_base_version_id", &KnowledgeDiscoverySuggestion::knowledge_base_version_id, indexed);
    v.column("document_id", &KnowledgeDiscoverySuggestion::document_id, indexed);
    v.column("bucket_id", &KnowledgeDiscoverySuggestion::bucket_id, indexed);
    v.column("suggestion_type", &KnowledgeDiscoverySuggestion::suggestion_type, indexed);
    v.column("title", &KnowledgeDiscoverySuggestion::title);
    v.column("status", &KnowledgeDiscoverySuggestion::status, indexed);
    v.column("payload_json", &KnowledgeDiscoverySuggestion::payload_json);
    v.column("source_refs_json", &KnowledgeDiscoverySuggestion::source_refs_json);
    v.column("reason", &KnowledgeDiscoverySuggestion::reason);
    v.column("created_at", &KnowledgeDiscoverySuggestion::created_at);
    v.column("updated_at", &KnowledgeDiscoverySuggestion::updated_at);
  }
};

// The durable record of one document ingestion.
struct KnowledgeIngestJob {
  static constexpr std::string_view kTable = "knowledge_ingest_jobs";
  static constexpr std::string_view kIdPrefix = "kjob";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string knowledge_base_id;
  std::optional<std::string> knowledge_base_version_id;
  // Optional, so a job can be stored before its document row exists, and filename still says what
  // was to be ingested. Code that follows a job to its document has to handle the empty case.
  std::optional<std::string> document_id;
  std::string filename;
  std::string status = "queued";
  std::string stage = "queued";
  // No scale is fixed here, so writer and reader have to agree whether half done is 0.5 or 50.
  double progress = 0.0;
  std::optional<std::string> error;
  Json metadata_json = Json::object();
  std::optional<Timestamp> started_at;
  // Empty until written, so it can't be mistaken for a real time. A duration can be computed only
  // when this and started_at are both set.
  std::optional<Timestamp> finished_at;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &KnowledgeIngestJob::id, primary_key);
    v.column("tenant_id", &KnowledgeIngestJob::tenant_id, indexed);
    v.column("knowledge_base_id", &KnowledgeIngestJob::knowledge_base_id, indexed);
    v.column("knowledge_base_version_id", &KnowledgeIngestJob::knowledge_base_version_id, indexed);
    v.column("document_id", &KnowledgeIngestJob::document_id, indexed);
    v.column("filename", &KnowledgeIngestJob::filename);
    v.column("status", &KnowledgeIngestJob::status, indexed);
    v.column("stage", &KnowledgeIngestJob::stage);
    v.column("progress", &KnowledgeIngestJob::progress);
    v.column("error", &KnowledgeIngestJob::error);
    v.column("metadata_json", &KnowledgeIngestJob::metadata_json);
    v.column("started_at", &KnowledgeIngestJob::started_at);
    v.column("finished_at", &KnowledgeIngestJob::finished_at);
    v.column("created_at", &KnowledgeIngestJob::created_at);
    v.column("updated_at", &KnowledgeIngestJob::updated_at);
  }
};

}  // namespace quorvia::db
