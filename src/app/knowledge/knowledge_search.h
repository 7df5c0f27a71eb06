// The knowledge search: one query narrowed in stages (concept pages, documents, buckets of the chosen documents, the
// sections behind the chosen buckets, evidence chunks) into an evidence pack, every step recorded in a trace. The
// document and bucket routes are the model's when a model configuration is given, else lexical; pages, chunks and
// evidence are always scored lexically. Model failures never raise: a failed route is traced and selects nothing.
// Database failures do raise.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/security/install_secret.h"

namespace quorvia::knowledge {

class SectionIndex;  // knowledge_buckets.h

inline constexpr std::string_view kDocumentRoutePromptFile = "knowledge_document_route_prompt.md";
inline constexpr std::string_view kBucketRoutePromptFile = "knowledge_search_prompt.md";
inline constexpr std::string_view kDocumentRouteOperation = "knowledge.document_route";
inline constexpr std::string_view kBucketRouteOperation = "knowledge.bucket_route";
inline constexpr std::string_view kKnowledgeSpan = "knowledge_span";

// The search's bounds: the candidate windows, the routes' limits and the chunks ranked per search.
inline constexpr std::size_t kConceptWindow = 120;
inline constexpr std::size_t kConceptBodyChars = 2400;
inline constexpr std::size_t kDocumentWindow = 40;
inline constexpr std::size_t kDocumentRouteLimit = 5;
inline constexpr std::size_t kBucketWindow = 80;
inline constexpr std::size_t kMaxQueryTerms = 96;
inline constexpr double kMinLexicalScore = 2.0;

// Query terms: runs of at least 2 ASCII letters, digits, "_", "." and "-" (the concept tokeniser also ":" and
// "/"), or of at least 2 CJK ideographs; lower-cased; a CJK run of 3 or more followed by its 4-, 3- and 2-character
// pieces (each size only when shorter than the run); repeats dropped; the first 96.
std::vector<std::string> search_terms(std::string_view query);
std::vector<std::string> concept_terms(std::string_view query);

// The lexical score of a text: 5.0 when the whole lower-cased query occurs in it, plus per term min(8.0,
// non-overlapping count x weight) with weight 2.0, 2.5 for a CJK term of 3 characters, 3.0 for one of 4 and 3.4
// for any term of 5 or more. `lowered_query` and `terms` are lower-cased already.
double lexical_score(std::string_view text, std::string_view lowered_query, const std::vector<std::string>& terms);

// A service object over one database session (the caller's, on the caller's thread).
class KnowledgeService {
 public:
  // The references must outlive the service.
  KnowledgeService(db::Session& session, const config::Settings& settings, const security::SecretContext& secrets,
                   std::filesystem::path resource_dir);

  KnowledgeSearchResponse search(const KnowledgeSearchRequest& request,
                                 const std::optional<db::ModelConfig>& model_config);

  // ---- Ingest steps (knowledge_ingest_steps.cc). `check` is the job's cancellation check (it throws); the model
  // is the tenant's default one (none: structure buckets only, no suggestions). Each step commits.

  //
  // The bucket and chunk steps build their rows outside any write transaction and write them in batches, each in
  // a short commit of its own (which the session's commit guard checks), so other writers and a cancel get through
  // while a large document is written; `section_index` is the document's, built once.

  using CancellationCheck = std::function<void()>;
  // Plans, deduplicates and writes the document's buckets (replacing any it had), in proposal order.
  std::vector<db::KnowledgeBucket> build_buckets(const db::KnowledgeDocument& document, std::string_view text,
                                                 const SectionIndex& section_index,
                                                 const DocumentCard& document_card,
                                                 const std::optional<db::ModelConfig>& model,
                                                 const CancellationCheck& check);
  // Writes the evidence chunks of every bucket and completes the buckets' metadata; the number of chunks.
  std::int64_t build_chunks(const db::KnowledgeDocument& document, std::vector<db::KnowledgeBucket>& buckets,
                            const SectionIndex& section_index, const CancellationCheck& check);
  // Asks the model for suggestions drawn from the buckets and writes them; nothing without a model.
  void discover_from_document(const db::KnowledgeDocument& document, const std::vector<db::KnowledgeBucket>& buckets,
                              const std::optional<db::ModelConfig>& model, const CancellationCheck& check);

  // Carries out a suggestion for `caller` and returns its result ({status, tool_id | skill_id}). Landing on an
  // existing tool or skill needs a gallery administrator (403). Throws DiscoveryConfirmError when the payload
  // cannot be carried out; the suggestion then stays as it was.
  Json confirm_discovery(const db::KnowledgeDiscoverySuggestion& suggestion, const db::User& caller);
  void reject_discovery(const db::KnowledgeDiscoverySuggestion& suggestion);

  // ---- Ingest jobs (knowledge_ingest.cc) ----

  // Stores a queued job holding the file, stamped with this process's ingest instance. The returned row holds the
  // file too; a payload given as an rvalue gives its file up to it instead of being copied.
  db::KnowledgeIngestJob create_ingest_job(IngestPayload&& payload);
  db::KnowledgeIngestJob create_ingest_job(const IngestPayload& payload);
  // The job after handling a cancel request; none when the tenant has no job of that id.
  std::optional<db::KnowledgeIngestJob> cancel_ingest_job(std::string_view job_id, std::string_view tenant_id);
  // The same for a job row the caller already read in the tenant (looked at again under the write lock).
  std::optional<db::KnowledgeIngestJob> cancel_ingest_job(const db::KnowledgeIngestJob& seen);
  // Stale cancel requests (no update for `grace`) finalised as cancelled; the finalised jobs.
  std::vector<db::KnowledgeIngestJob> finalize_stale_cancel_requested_jobs(
      std::string_view tenant_id, std::chrono::seconds grace = std::chrono::seconds(15));
  std::optional<db::KnowledgeIngestJob> finalize_stale_cancel_requested_job(
      const db::KnowledgeIngestJob& job, std::chrono::seconds grace = std::chrono::seconds(15));
  // Unfinished jobs whose worker process is gone (its instance lock is free, or the job names none) finalised:
  // "cancel_requested" as cancelled, others as failed with their document's partial rows removed. All tenants
  // when `tenant_id` is empty. The finalised jobs.
  std::vector<db::KnowledgeIngestJob> finalize_orphaned_ingest_jobs(std::string_view tenant_id = {});
  std::optional<db::KnowledgeIngestJob> finalize_orphaned_ingest_job(const db::KnowledgeIngestJob& job);

 private:
  db::Session& session_;
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::knowledge
