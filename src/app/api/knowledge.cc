/*
 * Serves the HTTP requests about a tenant's knowledge: uploads and their ingest jobs, documents,
 * buckets, chunks, search and discovery suggestions. Reads first check that the caller may view
 * the agent scope, then narrow the rows to the knowledge-base versions visible in it; edits
 * instead check the caller against the base that owns the row. An upload settles on a base and a
 * version, commits them, and hands the file to a queued ingest run. Edits of documents, buckets
 * and chunks are committed first and then rebuild the concept pages derived from the document. The
 * route object holds nothing but its options, and each request brings its own database session.
 */
#include "app/api/knowledge.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/api/knowledge_okf_import.h"
#include "app/api/scope_queries.h"
#include "app/application_config.h"
#include "app/common/document_text.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/models/model_configs.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/knowledge/concept_store.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/knowledge_ingest.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/knowledge/knowledge_search.h"
#include "app/knowledge/okf_page.h"
#include "app/knowledge/text_extraction.h"
#include "app/knowledge/version_visibility.h"
#include "app/paths/paths.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

using knowledge::KnowledgeService;

// The last resort of new_base_name, used when both the title and the file name are blank.
constexpr std::string_view kUnnamedBase = "未命名知识库";
// Bounds how often an upload that creates a base looks for a free name again after losing one to a
// concurrent upload.
constexpr int kNameAttempts = 50;

// ---- Query records ----

struct JobListQuery {
  // A scope is a tenant plus an optional agent; a missing or blank agent id stands for the open
  // gallery.
  std::string tenant_id;
  std::optional<std::string> agent_id;
  // May hold several statuses separated by commas; list_jobs splits and trims them.
  std::optional<std::string> status;
  std::int64_t limit = 8;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("status", status);
    // The default of 8 applies when the query gives no limit; the accepted range is 1 to 50.
    v("limit", limit, rec::range(1, 50));
  }
};

struct DocumentListQuery {
  std::string tenant_id;
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> agent_id;
  // When false, a base contributes the one version its scope shows; when true, each version of
  // that base readable in the scope.
  bool include_all_versions = false;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id);
    v("agent_id", agent_id);
    v("include_all_versions", include_all_versions);
  }
};

struct DiscoveryListQuery {
  std::string tenant_id;
  std::optional<std::string> knowledge_base_id;
  // Compared as one whole value, unlike the comma-separated status of the job list.
  std::optional<std::string> status;
  std::optional<std::string> agent_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("knowledge_base_id", knowledge_base_id);
    v("status", status);
    v("agent_id", agent_id);
  }
};

// ---- Small helpers ----

std::string stripped(const std::optional<std::string>& value) { return value ? text::trim(*value) : std::string(); }

// The base a list is narrowed to: none when the query names none, or an empty one.
std::optional<std::string> only_base_of(const std::optional<std::string>& knowledge_base_id) {
  return knowledge_base_id && !knowledge_base_id->empty() ? knowledge_base_id : std::nullopt;
}

// Names the scope in refusal messages; an id of nothing but spaces reads as the gallery too.
std::string scope_name(const std::optional<std::string>& agent_id) {
  const std::string id = stripped(agent_id);
  return id.empty() ? "open-gallery" : id;
}

// Widens plain strings to bindable parameters, which is the form where_in is given.
std::vector<db::Param> params_of(const std::vector<std::string>& values) {
  return std::vector<db::Param>(values.begin(), values.end());
}

// Runs a read that may create missing version rows and commits them. A first read racing another one (a unique
// clash at commit) takes the winner's row on a second look.
template <class Read>
auto with_rows_made_on_demand(db::Session& session, const Read& read) {
  // Allows two attempts in total. The commit sits inside the retried step because a clash may show
  // up only there, so the read must be repeatable, and any edit already pending on the session is
  // committed along with it.
  return http::retry_unique_clash(session, 2, {}, [&](int) {
    auto result = read();
    session.commit();
    return result;
  });
}

// The scope's visible versions.
agents::KnowledgeVersionMap visible_versions(db::Session& session, std::string_view tenant_id,
                                             const std::optional<std::string>& agent_id, bool include_inactive) {
  // The agent id is trimmed here, so a blank one and a missing one ask for the same scope.
  // Listings pass include_inactive as true, while search passes false.
  return with_rows_made_on_demand(session, [&] {
    return agents::visible_knowledge_base_versions(session, tenant_id, stripped(agent_id), include_inactive);
  });
}

// Takes the version id of each visible base, or of the one base named by only_base. If that base
// is not in the map the result is empty, which callers must handle before they build an IN list.
std::vector<std::string> version_ids_of(const agents::KnowledgeVersionMap& versions,
                                        const std::optional<std::string>& only_base = std::nullopt) {
  std::vector<std::string> ids;
  for (const auto& [kb_id, version] : versions) {
    if (only_base && kb_id != *only_base) continue;
    ids.push_back(version.id);
  }
  return ids;
}

// Tells whether the scope shows the base at all, so a list narrowed to a hidden base can end early
// with an empty answer.
bool has_base(const agents::KnowledgeVersionMap& versions, std::string_view kb_id) {
  return std::any_of(versions.begin(), versions.end(), [&](const auto& entry) { return entry.first == kb_id; });
}

Json job_json(const db::KnowledgeIngestJob& job) { return rec::to_json(knowledge::ingest_job_read(job)); }

// ---- Tolerant reads of bucket and chunk rows ----

std::string safe_text(const db::Value& value, std::string_view fallback = "") {
  // Null takes the fallback, but an empty string stays empty, so callers wanting a default for
  // empty text must test for it themselves.
  if (db::is_null(value)) return std::string(fallback);
  if (const auto* text = std::get_if<std::string>(&value)) {
    // UTF-8 has to be tried before GB18030: many valid UTF-8 byte sequences also decode as
    // GB18030, but to the wrong characters. Bytes that fit neither encoding are sanitized, so a
    // damaged row still yields text that can go into JSON.
    if (std::optional<std::string> utf8 = doctext::decode_utf8(*text)) return *utf8;
    if (std::optional<std::string> gb = doctext::decode_gb18030(*text)) return *gb;
    return text::sanitize_utf8(*text);
  }
  // Values of other types, such as numbers, come out in their text form.
  return db::as_text(value).value_or(std::string(fallback));
}

// Yields an object whatever is stored: null, broken JSON, JSON nested past the depth limit, and
// valid JSON of another kind such as [1, 2] all become {}. Callers can therefore look up members
// without checking first.
Json safe_json_object(const db::Value& value) {
  const std::string text = safe_text(value);
  std::optional<Json> parsed = json::try_parse(text, json::kStoredMaxDepth);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A value that can't be read as an integer counts as 0 rather than failing the whole list.
std::int64_t safe_int(const db::Value& value) { return db::as_int(value).value_or(0); }

// A time that can't be parsed is passed on as the stored text, so one odd row doesn't break the
// answer. A null column comes out as an empty string, not as JSON null.
Json safe_time(const db::Value& value) {
  const std::string text = safe_text(value);
  if (std::optional<Timestamp> parsed = timefmt::parse(text)) return timefmt::to_iso(*parsed);
  return text;
}

// Null and empty text both become JSON null; text made of spaces is kept as it is.
Json optional_text(const db::Value& value) {
  std::string text = safe_text(value);
  return text.empty() ? Json() : Json(text);
}

// A bucket is ready when it has at least one chunk and a summary that isn't blank. With 5 chunks
// and a summary of spaces it is still incomplete.
std::string bucket_status(std::int64_t chunk_count, std::string_view summary) {
  return chunk_count > 0 && !text::is_blank(summary) ? "ready" : "incomplete";
}

// Counts the chunks of all the document's buckets in one grouped query instead of one query per
// bucket. A bucket without chunks has no entry in the map, so a failed lookup means zero.
std::map<std::string, std::int64_t> chunk_counts_of_document(db::Session& session, std::string_view tenant_id,
                                                             std::string_view document_id) {
  std::map<std::string, std::int64_t> counts;
  // In SQLite the unary plus keeps the tenant term from steering the choice of index, leaving
  // document_id to do that; the rows matched are the same.
  for (const db::Row& row :
       session.rows("SELECT bucket_id, COUNT(*) AS n FROM " + std::string(db::KnowledgeChunk::kTable) +
                        " WHERE +tenant_id = ? AND document_id = ? GROUP BY bucket_id",
                    {std::string(tenant_id), std::string(document_id)})) {
    counts[db::as_text(db::get(row, "bucket_id")).value_or("")] = safe_int(db::get(row, "n"));
  }
  return counts;
}

// Lists a document's buckets through raw SQL instead of the model classes, so rows with text in
// another encoding or damaged metadata are still shown.
Json tolerant_bucket_reads(db::Session& session, std::string_view tenant_id, std::string_view document_id) {
  const std::map<std::string, std::int64_t> counts = chunk_counts_of_document(session, tenant_id, document_id);
  Json out = Json::array();
  // The casts to BLOB fetch the stored bytes untouched, which leaves the decoding to safe_text.
  // Rows with the same created_at are ordered by rowid, so the list keeps a steady order.
  const std::string sql =
      "SELECT id, tenant_id, knowledge_base_id, document_id, CAST(bucket_key AS BLOB) AS bucket_key,"
      " CAST(title AS BLOB) AS title, CAST(summary AS BLOB) AS summary, token_estimate,"
      " CAST(metadata_json AS BLOB) AS metadata_json, created_at, updated_at FROM " +
      std::string(db::KnowledgeBucket::kTable) + " WHERE +tenant_id = ? AND document_id = ? ORDER BY created_at, rowid";
  for (const db::Row& row : session.rows(sql, {std::string(tenant_id), std::string(document_id)})) {
    const std::string id = safe_text(db::get(row, "id"));
    const Json metadata = safe_json_object(db::get(row, "metadata_json"));
    const std::string summary = safe_text(db::get(row, "summary"));
    auto counted = counts.find(id);
    const std::int64_t counted_chunks = counted != counts.end() ? counted->second : 0;
    // The shown count falls back on metadata when no chunk rows exist, but the status further down
    // uses the counted rows alone. With no rows and a stored chunk_count of 4, the answer says 4
    // chunks and "incomplete".
    std::int64_t chunk_count = counted_chunks;
    if (chunk_count == 0) {
      const Json& stored = json::member(metadata, "chunk_count");
      const Json& representative = json::member(metadata, "representative_chunk_ids");
      // A stored count of zero is passed over, so the list of representative chunks still gets its
      // turn: 0 stored and two ids listed gives 2.
      if (stored.is_number() && stored.get<double>() != 0) {
        chunk_count = stored.get<std::int64_t>();
      } else if (representative.is_array()) {
        // For buckets written by sync_bucket_content_from_chunks this list holds at most three
        // ids, so its length is a lower bound and not a true total.
        chunk_count = static_cast<std::int64_t>(representative.size());
      }
    }
    std::string title = safe_text(db::get(row, "title"));
    // Catches null and empty titles alike, since safe_text turns both into an empty string.
    if (title.empty()) title = "未命名片段";
    out.push_back(Json{{"id", id},
                       {"tenant_id", safe_text(db::get(row, "tenant_id"))},
                       {"knowledge_base_id", safe_text(db::get(row, "knowledge_base_id"))},
                       {"document_id", safe_text(db::get(row, "document_id"))},
                       {"bucket_key", safe_text(db::get(row, "bucket_key"))},
                       {"title", title},
                       {"summary", summary},
                       {"token_estimate", safe_int(db::get(row, "token_estimate"))},
                       {"chunk_count", chunk_count},
                       {"status", bucket_status(counted_chunks, summary)},
                       {"metadata", metadata},
                       {"created_at", safe_time(db::get(row, "created_at"))},
                       {"updated_at", safe_time(db::get(row, "updated_at"))}});
  }
  return out;
}

// Reads the chunks of one bucket in the same tolerant way as the bucket list. The caller must
// already have checked that the bucket is visible, because only tenant and bucket are compared
// here.
Json tolerant_chunk_reads(db::Session& session, std::string_view tenant_id, std::string_view bucket_id) {
  Json out = Json::array();
  // Chunks sharing a chunk_index are ordered by rowid, which keeps the reading order steady.
  const std::string sql =
      "SELECT id, tenant_id, knowledge_base_id, document_id, bucket_id, chunk_index, CAST(content AS BLOB) AS content,"
      " CAST(summary AS BLOB) AS summary, CAST(source_ref AS BLOB) AS source_ref,"
      " CAST(metadata_json AS BLOB) AS metadata_json, created_at, updated_at FROM " +
      std::string(db::KnowledgeChunk::kTable) + " WHERE +tenant_id = ? AND bucket_id = ? ORDER BY chunk_index, rowid";
  for (const db::Row& row : session.rows(sql, {std::string(tenant_id), std::string(bucket_id)})) {
    out.push_back(Json{{"id", safe_text(db::get(row, "id"))},
                       {"tenant_id", safe_text(db::get(row, "tenant_id"))},
                       {"knowledge_base_id", safe_text(db::get(row, "knowledge_base_id"))},
                       {"document_id", safe_text(db::get(row, "document_id"))},
                       {"bucket_id", safe_text(db::get(row, "bucket_id"))},
                       {"chunk_index", safe_int(db::get(row, "chunk_index"))},
                       {"content", safe_text(db::get(row, "content"))},
                       {"summary", optional_text(db::get(row, "summary"))},
                       {"source_ref", optional_text(db::get(row, "source_ref"))},
                       {"metadata", safe_json_object(db::get(row, "metadata_json"))},
                       {"created_at", safe_time(db::get(row, "created_at"))},
                       {"updated_at", safe_time(db::get(row, "updated_at"))}});
  }
  return out;
}

Json bucket_read_with_stats(db::Session& session, const db::KnowledgeBucket& bucket) {
  // Counts the rows afresh, and the count and status derived from it replace whatever bucket_read
  // filled in. Unlike the tolerant list, there is no fallback to the count kept in metadata.
  const std::int64_t counted =
      session.query<db::KnowledgeChunk>().where("tenant_id", bucket.tenant_id).where("bucket_id", bucket.id).count();
  knowledge::KnowledgeBucketRead read = knowledge::bucket_read(bucket);
  read.chunk_count = counted;
  read.status = bucket_status(counted, bucket.summary);
  return rec::to_json(read);
}

// ---- Rows of the tenant ----

template <class T>
T row_of_tenant(db::Session& session, std::string_view id, std::string_view tenant_id, std::string_view missing) {
  std::optional<T> row = session.find<T>(id);
  // A row of another tenant gets the same 404 as a missing one, so the answer doesn't reveal that
  // the id exists elsewhere.
  if (!row || row->tenant_id != tenant_id) throw http::HttpError(404, std::string(missing));
  return *std::move(row);
}

// A job of the tenant as the job views show it (see knowledge::ingest_jobs_without_file), or 404.
db::KnowledgeIngestJob job_of_tenant(db::Session& session, const std::string& job_id, std::string_view tenant_id) {
  std::vector<db::KnowledgeIngestJob> found = knowledge::ingest_jobs_without_file(session, "id = ?", {job_id});
  // The emptiness test must come first, since front() on an empty vector is undefined. A job of
  // another tenant is reported as not found.
  if (found.empty() || found.front().tenant_id != tenant_id) {
    throw http::HttpError(404, "Knowledge ingest job not found");
  }
  return std::move(found.front());
}

// "?, ?, ?" for n values bound in an IN list.
std::string placeholders(std::size_t n) {
  // Gives an empty string for n = 0, which would leave "IN ()" in the statement, so list_jobs
  // makes sure its lists have entries before calling it.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// ---- New base names ----

std::string new_base_name(const UploadTarget& target) {
  // Each source is trimmed and passed over if nothing remains, so a title of spaces gives way to
  // the file name's stem. A title of " Guide " gives "Guide".
  std::string name = stripped(target.title);
  if (name.empty()) name = text::trim(knowledge::file_stem(target.filename));
  if (name.empty()) name = text::trim(target.filename);
  if (name.empty()) name = std::string(kUnnamedBase);
  return name;
}

std::string first_free_name(db::Session& session, std::string_view tenant_id, const std::string& name) {
  // Holds the names of all the tenant's bases, whatever their status, so an archived base still
  // keeps its name taken.
  std::set<std::string> taken;
  for (const db::Row& row :
       session.rows("SELECT name FROM " + std::string(db::KnowledgeBase::kTable) + " WHERE tenant_id = ?",
                    {std::string(tenant_id)})) {
    taken.insert(db::as_text(db::get(row, "name")).value_or(""));
  }
  if (taken.count(name) == 0) return name;
  // Numbering starts at 2 and takes the first gap: with "Guide" and "Guide 3" taken, the result is
  // "Guide 2"; with "Guide" and "Guide 2" taken, it is "Guide 3". The loop ends because the set is
  // finite. The name is free only as of this read, so the caller retries when the insert clashes.
  for (int n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (taken.count(candidate) == 0) return candidate;
  }
}

// ---- Route bodies ----

class KnowledgeRoutes {
 public:
  // The options are kept by value, and the handlers are const, so one object can serve all the
  // routes without carrying anything from one request to the next.
  explicit KnowledgeRoutes(KnowledgeApiOptions options) : options_(std::move(options)) {}

  // Builds a service tied to the given request's session; it is made anew for each use.
  KnowledgeService service(db::Session& session) const {
    return KnowledgeService(session, options_.settings, options_.secrets, options_.resource_dir);
  }

  // Hands over the database itself rather than a request's session, because a queued run isn't
  // bound to the request that started it.
  knowledge::IngestContext ingest_context() const {
    return knowledge::IngestContext{options_.database, options_.settings, options_.secrets, options_.resource_dir, {}};
  }

  // Stale cancel requests and orphans of the tenant, before a job is shown.
  void finalize_tenant_jobs(db::Session& s, std::string_view tenant_id) const {
    KnowledgeService svc = service(s);
    svc.finalize_stale_cancel_requested_jobs(tenant_id);
    svc.finalize_orphaned_ingest_jobs(tenant_id);
  }

  // The tenant comes from the body but the agent from the query string. Whether the caller may
  // upload is decided inside resolve_upload_knowledge_base, before that function writes anything.
  Json upload(http::RequestContext& ctx, knowledge::KnowledgeDocumentUploadRequest& body) const {
    db::Session& s = ctx.session();
    const std::optional<std::string> agent_id = ctx.query("agent_id");
    security::ensure_tenant(s, body.tenant_id);
    // The metadata sent by the client is combined with the details of the signed-in user; the
    // result goes to the version, the job and, if one is made, the new base.
    const Json creator = agents::user_creator_metadata(&ctx.user(), agents::metadata_object(body.metadata));
    UploadTarget target{.tenant_id = body.tenant_id,
                        .agent_id = agent_id,
                        .knowledge_base_id = body.knowledge_base_id,
                        .title = body.title,
                        .filename = body.filename,
                        .creator_metadata = creator,
                        .new_base_metadata = {}};
    // Starts as a copy, so the two marks added below stay on a newly created base and don't leak
    // into the metadata of the version or the job.
    target.new_base_metadata = creator;
    target.new_base_metadata["created_from_document_upload"] = true;
    target.new_base_metadata["source_filename"] = body.filename;
    const db::KnowledgeBase base = resolve_upload_knowledge_base(s, target, ctx.user());
    const db::KnowledgeBaseVersion version =
        agents::knowledge_version_for_upload(s, body.tenant_id, base.id, stripped(agent_id), creator);
    // Base and version are made durable before a job refers to their ids, since the queued run
    // must find them from outside this session. If creating the job then fails, a newly made base
    // remains.
    s.commit();

    knowledge::IngestPayload payload;
    payload.tenant_id = body.tenant_id;
    payload.knowledge_base_id = base.id;
    payload.filename = body.filename;
    // Moved because the encoded file can be large; body.content_base64 must not be read after
    // this.
    payload.content_base64 = std::move(body.content_base64);
    payload.knowledge_base_version_id = version.id;
    payload.title = body.title;
    payload.metadata = creator;
    // The payload is consumed here as well, so from now on the job carries what the run needs.
    db::KnowledgeIngestJob job = service(s).create_ingest_job(std::move(payload));
    knowledge::enqueue_ingest_job(ingest_context(), job);  // the file goes with the queued run, never into the answer
    return job_json(job);
  }

  Json list_jobs(http::RequestContext& ctx) const {
    const JobListQuery& q = ctx.query_record<JobListQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    finalize_tenant_jobs(s, q.tenant_id);
    // Inactive versions are included, so jobs of a version that is no longer active stay in the
    // list.
    const std::vector<std::string> versions = version_ids_of(visible_versions(s, q.tenant_id, q.agent_id, true));
    Json out = Json::array();
    // Without visible versions there is nothing to list, and returning here also avoids an empty
    // IN list below.
    if (versions.empty()) return out;
    // The question marks are matched by position, so params must grow in the same order as this
    // text: tenant, versions, statuses, then the limit.
    std::string condition = "+tenant_id = ? AND knowledge_base_version_id IN (" + placeholders(versions.size()) + ")";
    db::Params params{q.tenant_id};
    params.insert(params.end(), versions.begin(), versions.end());
    std::vector<std::string> statuses;
    if (q.status) {
      // Blank items are dropped: "a, ,b" filters on a and b, while "," leaves no items and so
      // applies no filter.
      for (const std::string& item : text::split(*q.status, ",")) {
        if (std::string t = text::trim(item); !t.empty()) statuses.push_back(t);
      }
    }
    if (!statuses.empty()) {
      condition += " AND status IN (" + placeholders(statuses.size()) + ")";
      params.insert(params.end(), statuses.begin(), statuses.end());
    }
    // Ordering and limit travel inside the condition text, so they have to come after the last
    // filter. The id settles the order of jobs created at the same time.
    condition += " ORDER BY created_at DESC, id DESC LIMIT ?";
    params.emplace_back(q.limit);
    for (const db::KnowledgeIngestJob& job : knowledge::ingest_jobs_without_file(s, condition, params)) {
      out.push_back(job_json(job));
    }
    return out;
  }

  Json read_job(http::RequestContext& ctx) const {
    const ScopeQuery& q = ctx.query_record<ScopeQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    // The job is loaded by tenant first, because its version is needed for the visibility check
    // that follows. A job without a version is refused there with a 404.
    db::KnowledgeIngestJob job = job_of_tenant(s, ctx.path_param("job_id"), q.tenant_id);
    ensure_knowledge_version_visible(s, q.tenant_id, job.knowledge_base_version_id, q.agent_id);
    KnowledgeService svc = service(s);
    // Each call returns the changed job or nothing. The second works on the result of the first,
    // and the answer shows the final state. Just this one job is settled, not all of the tenant's.
    if (auto done = svc.finalize_stale_cancel_requested_job(job)) job = *std::move(done);
    if (auto done = svc.finalize_orphaned_ingest_job(job)) job = *std::move(done);
    return job_json(job);
  }

  Json cancel_job(http::RequestContext& ctx) const {
    const TenantOnlyQuery& q = ctx.query_record<TenantOnlyQuery>();
    db::Session& s = ctx.session();
    security::ensure_current_user_tenant(q.tenant_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    const db::KnowledgeIngestJob job = job_of_tenant(s, ctx.path_param("job_id"), q.tenant_id);
    // Cancelling needs rights over the job's base; being able to view the scope isn't enough.
    ensure_open_gallery_knowledge_admin(s, q.tenant_id, job.knowledge_base_id, ctx.user());
    std::optional<db::KnowledgeIngestJob> handled = service(s).cancel_ingest_job(job);
    // The job was found above, yet the service may still return none, and that is answered like an
    // unknown id.
    if (!handled) throw http::HttpError(404, "Knowledge ingest job not found");
    return job_json(*handled);
  }

  Json list_documents(http::RequestContext& ctx) const {
    const DocumentListQuery& q = ctx.query_record<DocumentListQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    const agents::KnowledgeVersionMap visible = visible_versions(s, q.tenant_id, q.agent_id, true);
    Json out = Json::array();
    const std::optional<std::string> only_base = only_base_of(q.knowledge_base_id);
    // A base that the scope doesn't show gives an empty list rather than an error.
    if (visible.empty() || (only_base && !has_base(visible, *only_base))) return out;
    std::vector<std::string> versions;
    if (q.include_all_versions) {
      for (const auto& [kb_id, version] : visible) {
        if (only_base && kb_id != *only_base) continue;
        // Asks base by base, so the result is the union of the readable versions of the visible
        // bases, or of the one base requested.
        for (std::string& id :
             knowledge::readable_knowledge_base_version_ids(s, q.tenant_id, kb_id, stripped(q.agent_id))) {
          versions.push_back(std::move(id));
        }
      }
      // Keeps any rows that the version reads above added to the session.
      s.commit();
    } else {
      versions = version_ids_of(visible, only_base);
    }
    if (versions.empty()) return out;
    // Newest first, with the id deciding between documents created at the same moment.
    for (const db::KnowledgeDocument& doc : s.query<db::KnowledgeDocument>()
                                                .where("tenant_id", q.tenant_id)
                                                .where_in("knowledge_base_version_id", params_of(versions))
                                                .order_by_desc("created_at")
                                                .order_by_desc("id")
                                                .all()) {
      out.push_back(rec::to_json(knowledge::document_read(doc)));
    }
    return out;
  }

  // The shared gate for reading a document and for listing its buckets. Scope rights and tenant
  // are checked before the row is loaded, and the version last, because its id comes from the row.
  db::KnowledgeDocument visible_document(http::RequestContext& ctx) const {
    const ScopeQuery& q = ctx.query_record<ScopeQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    db::KnowledgeDocument doc = row_of_tenant<db::KnowledgeDocument>(s, ctx.path_param("document_id"), q.tenant_id,
                                                                     "Knowledge document not found");
    ensure_knowledge_version_visible(s, q.tenant_id, doc.knowledge_base_version_id, q.agent_id);
    return doc;
  }

  Json read_document(http::RequestContext& ctx) const {
    return rec::to_json(knowledge::document_read(visible_document(ctx)));
  }

  Json update_document(http::RequestContext& ctx, knowledge::KnowledgeDocumentUpdateRequest& body) const {
    db::Session& s = ctx.session();
    security::ensure_tenant(s, body.tenant_id);
    db::KnowledgeDocument doc = row_of_tenant<db::KnowledgeDocument>(s, ctx.path_param("document_id"), body.tenant_id,
                                                                     "Knowledge document not found");
    ensure_open_gallery_knowledge_admin(s, body.tenant_id, doc.knowledge_base_id, ctx.user());
    // New metadata replaces the old while the stored creator details are carried over. Without new
    // metadata this is a copy of the stored object, ready to take a changed title.
    Json metadata =
        body.metadata ? agents::metadata_preserving_creator(doc.metadata_json, agents::metadata_object(*body.metadata))
                      : agents::metadata_object(doc.metadata_json);
    if (body.title) {
      std::string title = text::trim(*body.title);
      // A blank title isn't refused: it resets the title to the file name.
      if (title.empty()) title = doc.filename;
      doc.title = title;
      // The title is kept a second time in the document card, and both must change together. A
      // card that is missing or isn't an object is replaced by an empty one so that the title can
      // be set in it.
      if (!json::member(metadata, "document_card").is_object()) metadata["document_card"] = Json::object();
      metadata["document_card"]["title"] = title;
    }
    if (body.status) doc.status = *body.status;
    // A change of status alone leaves the stored metadata as it was.
    if (body.metadata || body.title) doc.metadata_json = std::move(metadata);
    doc.updated_at = utc_now();
    s.update(doc);
    s.commit();
    // Runs after the commit, so the edit survives even if rebuilding the pages fails.
    refresh_document_okf_concepts(s, doc);
    return rec::to_json(knowledge::document_read(doc));
  }

  Json list_buckets(http::RequestContext& ctx) const {
    const db::KnowledgeDocument doc = visible_document(ctx);
    // Uses the tenant and id of the loaded row, which has already passed the visibility check.
    return tolerant_bucket_reads(ctx.session(), doc.tenant_id, doc.id);
  }

  Json update_bucket(http::RequestContext& ctx, knowledge::KnowledgeBucketUpdateRequest& body) const {
    db::Session& s = ctx.session();
    security::ensure_tenant(s, body.tenant_id);
    db::KnowledgeBucket bucket = row_of_tenant<db::KnowledgeBucket>(s, ctx.path_param("bucket_id"), body.tenant_id,
                                                                    "Knowledge bucket not found");
    ensure_open_gallery_knowledge_admin(s, body.tenant_id, bucket.knowledge_base_id, ctx.user());
    if (body.title) {
      // A blank title is ignored and the old one stays, unlike a document's, which falls back to
      // the file name.
      if (std::string title = text::trim(*body.title); !title.empty()) bucket.title = title;
    }
    // An empty summary is accepted, and it turns the bucket's status to "incomplete" in the
    // answer.
    if (body.summary) bucket.summary = *body.summary;
    if (body.metadata) {
      bucket.metadata_json =
          agents::metadata_preserving_creator(bucket.metadata_json, agents::metadata_object(*body.metadata));
    }
    bucket.updated_at = utc_now();
    s.update(bucket);
    s.commit();
    // The pages are built from the stored buckets, so the saved edit must be in place before they
    // are rebuilt.
    refresh_pages_of(s, bucket.tenant_id, bucket.document_id);
    return bucket_read_with_stats(s, bucket);
  }

  Json list_chunks(http::RequestContext& ctx) const {
    const ScopeQuery& q = ctx.query_record<ScopeQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    const db::KnowledgeBucket bucket =
        row_of_tenant<db::KnowledgeBucket>(s, ctx.path_param("bucket_id"), q.tenant_id, "Knowledge bucket not found");
    // A chunk list is guarded by the version of its bucket; the chunks' own version isn't
    // consulted.
    ensure_knowledge_version_visible(s, q.tenant_id, bucket.knowledge_base_version_id, q.agent_id);
    return tolerant_chunk_reads(s, q.tenant_id, bucket.id);
  }

  Json update_chunk(http::RequestContext& ctx, knowledge::KnowledgeChunkUpdateRequest& body) const {
    db::Session& s = ctx.session();
    security::ensure_tenant(s, body.tenant_id);
    db::KnowledgeChunk chunk =
        row_of_tenant<db::KnowledgeChunk>(s, ctx.path_param("chunk_id"), body.tenant_id, "Knowledge chunk not found");
    ensure_open_gallery_knowledge_admin(s, body.tenant_id, chunk.knowledge_base_id, ctx.user());
    // Empty content is accepted; the chunk then adds nothing to the bucket's text but still counts
    // as one of its chunks.
    if (body.content) chunk.content = *body.content;
    if (body.summary) chunk.summary = *body.summary;
    if (body.metadata) {
      chunk.metadata_json =
          agents::metadata_preserving_creator(chunk.metadata_json, agents::metadata_object(*body.metadata));
    }
    chunk.updated_at = utc_now();
    s.update(chunk);
    std::optional<db::KnowledgeBucket> bucket = s.find<db::KnowledgeBucket>(chunk.bucket_id);
    // The chunk and the bucket text derived from it are saved by the one commit below, so neither
    // can be stored without the other. A bucket that is missing or belongs to another tenant is
    // left alone, and the chunk edit still goes through.
    if (bucket && bucket->tenant_id == chunk.tenant_id) sync_bucket_content_from_chunks(s, *bucket);
    s.commit();
    // The page refresh waits for the commit and starts from the bucket's document, since the pages
    // are made per document.
    if (bucket && bucket->tenant_id == chunk.tenant_id) refresh_pages_of(s, bucket->tenant_id, bucket->document_id);
    return rec::to_json(knowledge::chunk_read(chunk));
  }

  Json search(http::RequestContext& ctx, knowledge::KnowledgeSearchRequest& body) const {
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, body.tenant_id, body.agent_id, ctx.user());
    security::ensure_tenant(s, body.tenant_id);
    std::optional<db::ModelConfig> model;
    if (body.model_config_id && !body.model_config_id->empty()) {
      model = s.find<db::ModelConfig>(*body.model_config_id);
      // A model named in the request must exist, belong to the tenant and be enabled; failing any
      // of these gives the same 404, with no fallback to the default model.
      if (!model || model->tenant_id != body.tenant_id || !model->enabled) {
        throw http::HttpError(404, "Model config not found");
      }
    } else {
      // Called with the tenant alone, so the body's agent doesn't affect this default. The result
      // may be empty, and the search then runs without a model.
      model = agents::model_for_agent(s, body.tenant_id);
    }
    // Inactive versions are left out, so a search covers less than the listings show.
    const std::vector<std::string> visible = version_ids_of(visible_versions(s, body.tenant_id, body.agent_id, false));
    std::vector<std::string> kept;
    if (body.knowledge_base_version_ids.empty()) {
      kept = visible;
    } else {
      // Requested ids that aren't visible are dropped without an error. With a, b visible and b, c
      // requested, just b is searched.
      for (const std::string& id : body.knowledge_base_version_ids) {
        if (std::find(visible.begin(), visible.end(), id) != visible.end()) kept.push_back(id);
      }
    }
    // Reached when the scope shows nothing or when no requested version is visible. The answer has
    // no hits but carries a trace entry giving the reason, and the search service isn't called.
    if (kept.empty()) {
      knowledge::KnowledgeSearchResponse empty;
      const Json trace{{"phase", "no_visible_knowledge"}, {"message", "当前范围没有可见知识"}};
      empty.trace = {trace};
      empty.route_trace = {trace};
      return rec::to_json(empty);
    }
    // Overwrites the client's list, so the service receives ids that have passed the visibility
    // filter.
    body.knowledge_base_version_ids = kept;
    return rec::to_json(service(s).search(body, model));
  }

  Json list_discoveries(http::RequestContext& ctx) const {
    const DiscoveryListQuery& q = ctx.query_record<DiscoveryListQuery>();
    db::Session& s = ctx.session();
    security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
    security::ensure_tenant(s, q.tenant_id);
    const agents::KnowledgeVersionMap visible = visible_versions(s, q.tenant_id, q.agent_id, true);
    Json out = Json::array();
    const std::optional<std::string> only_base = only_base_of(q.knowledge_base_id);
    // As with documents, naming a base outside the scope yields an empty list.
    if (only_base && !has_base(visible, *only_base)) return out;
    const std::vector<std::string> versions = version_ids_of(visible, only_base);
    if (versions.empty()) return out;
    db::Query<db::KnowledgeDiscoverySuggestion> query = s.query<db::KnowledgeDiscoverySuggestion>()
                                                            .where("tenant_id", q.tenant_id)
                                                            .where_in("knowledge_base_version_id", params_of(versions));
    // Left out when the query has no status; an empty status that is given still filters.
    if (q.status) query.where("status", *q.status);
    for (const auto& row : query.order_by_desc("created_at").order_by_desc("id").all()) {
      out.push_back(rec::to_json(knowledge::discovery_read(row)));
    }
    return out;
  }

  // The common gate for confirming and rejecting: the suggestion must belong to the tenant, and
  // the caller needs rights over its base. No agent scope is involved.
  db::KnowledgeDiscoverySuggestion guarded_suggestion(http::RequestContext& ctx) const {
    const TenantOnlyQuery& q = ctx.query_record<TenantOnlyQuery>();
    db::Session& s = ctx.session();
    security::ensure_tenant(s, q.tenant_id);
    db::KnowledgeDiscoverySuggestion row = row_of_tenant<db::KnowledgeDiscoverySuggestion>(
        s, ctx.path_param("suggestion_id"), q.tenant_id, "Knowledge discovery not found");
    ensure_open_gallery_knowledge_admin(s, q.tenant_id, row.knowledge_base_id, ctx.user());
    return row;
  }

  Json confirm(http::RequestContext& ctx) const {
    const db::KnowledgeDiscoverySuggestion row = guarded_suggestion(ctx);
    db::Session& s = ctx.session();
    try {
      Json result = service(s).confirm_discovery(row, ctx.user());
      return Json{{"status", "confirmed"}, {"result", std::move(result)}};
    } catch (const knowledge::DiscoveryConfirmError& e) {
      // Drops what the failed confirmation left uncommitted before the error is reported. Other
      // exceptions aren't caught here and pass on unchanged.
      s.rollback();
      throw http::HttpError(500, e.what());
    }
  }

  Json reject(http::RequestContext& ctx) const {
    const db::KnowledgeDiscoverySuggestion row = guarded_suggestion(ctx);
    service(ctx.session()).reject_discovery(row);
    return Json{{"status", "rejected"}};
  }

 private:
  // Finds the document behind an edited bucket and rebuilds its pages. A missing document, or one
  // of another tenant, is skipped quietly because the edit itself is already saved.
  static void refresh_pages_of(db::Session& s, std::string_view tenant_id, const std::string& document_id) {
    std::optional<db::KnowledgeDocument> doc = s.find<db::KnowledgeDocument>(document_id);
    if (doc && doc->tenant_id == tenant_id) refresh_document_okf_concepts(s, *doc);
  }

  // The bucket's text rebuilt from its chunks (queued on the caller's session, which already holds the edit).
  static void sync_bucket_content_from_chunks(db::Session& s, db::KnowledgeBucket& bucket) {
    // Sends the caller's queued chunk edit to the database first; without this the query below
    // could read the old content.
    s.flush();
    std::vector<db::KnowledgeChunk> chunks = s.query<db::KnowledgeChunk>()
                                                 .where("tenant_id", bucket.tenant_id)
                                                 .where("bucket_id", bucket.id)
                                                 .order_by("chunk_index")
                                                 .order_by("id")
                                                 .all();
    std::vector<std::string> parts;
    Json representative = Json::array();
    for (const db::KnowledgeChunk& chunk : chunks) {
      // Blank chunks are kept out of the text, so no empty paragraphs appear, but they still count
      // and may be among the representative ones.
      if (!text::is_blank(chunk.content)) parts.push_back(chunk.content);
      // Keeps the ids of the first three chunks in reading order.
      if (representative.size() < 3) representative.push_back(chunk.id);
    }
    const std::string joined = text::trim(text::join(parts, "\n\n"));
    Json metadata = agents::metadata_object(bucket.metadata_json);
    // The stored text is cut at the section limit, while the token estimate below is taken from
    // the full text.
    metadata["content"] = text::head(joined, knowledge::kBucketSectionChars);
    // This is the figure tolerant_bucket_reads falls back on when it finds no chunk rows.
    metadata["chunk_count"] = chunks.size();
    metadata["representative_chunk_ids"] = std::move(representative);
    bucket.metadata_json = std::move(metadata);
    if (!joined.empty()) {
      // Estimates one token per two characters, rounded down, with a floor of 1: 501 characters
      // give 250, and a single character gives 1 instead of 0. If no text is left, the earlier
      // estimate stays.
      bucket.token_estimate = std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(joined) / 2));
    }
    bucket.updated_at = utc_now();
    // The update joins the caller's transaction, and the caller must commit it.
    s.update(bucket);
  }

  KnowledgeApiOptions options_;
};

}  // namespace

// Gathers the parts of the application's configuration that the routes need; the resource
// directory comes from the paths module instead.
KnowledgeApiOptions KnowledgeApiOptions::from_application(const ApplicationConfig& config) {
  return KnowledgeApiOptions{config.settings, config.secrets, config.database, paths::resource_dir()};
}

void ensure_open_gallery_knowledge_admin(db::Session& session, std::string_view tenant_id,
                                         std::string_view knowledge_base_id, const db::User& caller) {
  // Decides by the base's metadata: an owning agent means the caller must manage that agent's
  // scope, otherwise the gallery's rule applies. An owner that is empty or not a string counts as
  // no owner. It returns quietly on success and relies on the called checks to refuse.
  std::optional<db::KnowledgeBase> base = session.find<db::KnowledgeBase>(knowledge_base_id);
  if (base) {
    const Json& owner = json::member(base->metadata_json, "owner_agent_id");
    if (owner.is_string() && !owner.get<std::string>().empty()) {
      security::ensure_agent_scope_manager(session, tenant_id, owner.get<std::string>(), caller);
      return;
    }
  }
  // A gallery base, another tenant's and a missing one alike need the gallery's administrator.
  security::ensure_open_gallery_admin(tenant_id, caller);
}

// Either accepts the base named by the upload or creates one that belongs to the caller's scope.
// Rights over the scope are checked first in both cases, and the commit is left to the caller.
db::KnowledgeBase resolve_upload_knowledge_base(db::Session& session, const UploadTarget& target,
                                                const db::User& caller) {
  const std::optional<db::AgentProfile> agent =
      security::ensure_agent_scope_manager(session, target.tenant_id, target.agent_id, caller);
  // No agent, or the overall agent, means the gallery. When this is false the agent is set, which
  // the dereference near the end relies on.
  const bool gallery = !agent || agent->is_overall;
  if (target.knowledge_base_id && !target.knowledge_base_id->empty()) {
    std::optional<db::KnowledgeBase> base = session.find<db::KnowledgeBase>(*target.knowledge_base_id);
    // Missing, foreign and archived bases get the same 404, so an archived base takes no new
    // uploads.
    if (!base || base->tenant_id != target.tenant_id || base->status == "archived") {
      throw http::HttpError(404, "Knowledge base not found");
    }
    // In the gallery scope the named base may still belong to an agent, so its own owner decides
    // who may add to it.
    if (gallery) ensure_open_gallery_knowledge_admin(session, target.tenant_id, base->id, caller);
    return *base;
  }
  // Creating a gallery base has no owner to ask, so the gallery's administrator is required before
  // any row is written.
  if (gallery) security::ensure_open_gallery_admin(target.tenant_id, caller);
  const std::string name = new_base_name(target);
  // A concurrent upload that took the name between our look and our write makes us look again.
  db::KnowledgeBase base = http::retry_unique_clash(session, kNameAttempts, {}, [&](int) {
    db::KnowledgeBase fresh;
    fresh.tenant_id = target.tenant_id;
    fresh.name = first_free_name(session, target.tenant_id, name);
    fresh.description = "由文档 " + target.filename + " 创建";
    fresh.status = "active";
    fresh.metadata_json = agents::metadata_object(target.new_base_metadata);
    session.insert(fresh);
    // Forces the insert out now, so a name clash is raised inside the retried step and not at the
    // caller's later commit.
    session.flush();
    return fresh;
  });
  if (gallery) {
    // The mark is set on the object in memory, so the update that follows is needed to store it.
    // The binding refers to base.id and therefore needs the inserted row.
    agents::mark_resource_open_gallery(base, target.creator_metadata);
    session.update(base);
    agents::ensure_open_gallery_binding(session, target.tenant_id, agents::kResourceKnowledgeBase, base.id,
                                        agents::kBindingActive, target.creator_metadata);
  } else {
    agents::ensure_agent_private_knowledge_branch(session, target.tenant_id, agent->id, base, target.creator_metadata);
    // Stores any change the branch setup made to the base object.
    session.update(base);
  }
  // Pushes the writes out without committing; upload commits once it has also chosen the version.
  session.flush();
  return base;
}

void ensure_knowledge_version_visible(db::Session& session, std::string_view tenant_id,
                                      const std::optional<std::string>& version_id,
                                      const std::optional<std::string>& agent_id) {
  // A row without a version can't be placed in any scope, so it is refused, and the message tells
  // the user how to repair it.
  if (!version_id || version_id->empty()) {
    throw http::HttpError(
        404, "Knowledge resource has no version binding; re-ingest the document or restore its knowledge-base version");
  }
  std::optional<db::KnowledgeBaseVersion> version = session.find<db::KnowledgeBaseVersion>(*version_id);
  if (!version || version->tenant_id != tenant_id) {
    throw http::HttpError(
        404, "Knowledge-base version " + *version_id + " does not exist in tenant " + std::string(tenant_id));
  }
  // Prepared before the scope is worked out, and used for both reasons to refuse below. It names
  // the scope so that the user can see where the base was looked for.
  const std::string refusal = "Knowledge-base version " + *version_id + " belongs to resource " +
                              version->knowledge_base_id + ", which is not visible in scope " + scope_name(agent_id);
  // Only the row's own base is looked at: the scope's other bases play no part in the answer.
  const knowledge::KnowledgeVersionScope scope = with_rows_made_on_demand(session, [&] {
    return knowledge::version_scope_for_base(session, tenant_id, version->knowledge_base_id, stripped(agent_id));
  });
  // Two separate conditions: the scope must show some version of the base, and this particular
  // version must be readable in it. The version need not be the one currently shown.
  if (scope.visible_version_id.empty() || !knowledge::is_version_readable(scope, *version)) {
    throw http::HttpError(404, refusal);
  }
}

// Rebuilds the concept pages of one document from its section tree and buckets: the old generated
// pages are deleted, then the new ones are written. Call it after the document or its buckets have
// been stored, since the buckets are read from the database.
void refresh_document_okf_concepts(db::Session& session, const db::KnowledgeDocument& document) {
  // The pages of an imported bundle are the bundle's own: none is replaced.
  if (knowledge::is_okf_import(document)) return;
  const Json& stored_tree = json::member(document.metadata_json, "section_tree");
  // A missing or malformed tree is treated as empty, and the pages then rest on the buckets alone.
  const Json tree = stored_tree.is_array() ? stored_tree : Json::array();
  const std::vector<db::KnowledgeBucket> buckets =
      session.query<db::KnowledgeBucket>()
          .where("tenant_id", document.tenant_id)
          .where("knowledge_base_id", document.knowledge_base_id)
          .where("knowledge_base_version_id", document.knowledge_base_version_id)
          .where("document_id", document.id)
          .order_by("created_at")
          .order_by("id")
          .all();
  // With neither sections nor buckets there is nothing to build from, so the existing pages are
  // kept rather than deleted without a replacement.
  if (tree.empty() && buckets.empty()) return;
  // Queued changes must reach the database before the raw DELETE, which is sent as plain SQL.
  session.flush();
  // Removes just the two generated kinds of page, so other concepts tied to the document stay. The
  // version is compared with IS because it may be null, and "= NULL" would match no row.
  session.execute("DELETE FROM " + std::string(db::KnowledgeConcept::kTable) +
                      " WHERE +tenant_id = ? AND knowledge_base_id = ? AND knowledge_base_version_id IS ? AND"
                      " document_id = ? AND concept_type IN ('Source Document', 'Source Section')",
                  {document.tenant_id, document.knowledge_base_id, document.knowledge_base_version_id, document.id});
  // The builder is also given the concept ids that other holders in the same tenant and version
  // already use, so it can take them into account when it names these pages.
  const std::vector<knowledge::OkfPageItem> pages = knowledge::build_okf_for_document(
      document, tree, buckets,
      knowledge::concept_ids_held_elsewhere(session, document.tenant_id, document.knowledge_base_version_id,
                                            document.id));
  knowledge::upsert_concepts(session, document.tenant_id, document.knowledge_base_id,
                             document.knowledge_base_version_id, pages);
}

void register_knowledge_routes(http::Router& app, const KnowledgeApiOptions& options) {
  // Each handler below captures this shared pointer, which keeps the route object alive after this
  // function has returned.
  auto routes = std::make_shared<KnowledgeRoutes>(options);
  // The path prefix and the need to be signed in are set once here for the routes added to this
  // router.
  http::Router router("/api/enterprise/knowledge", http::RouteOptions().auth());
  // An upload carries the file as base64 text inside its JSON body, which is why it gets the
  // larger body limit.
  router.post<knowledge::KnowledgeDocumentUploadRequest>(
      "/documents", http::RouteOptions().query_as<AgentOnlyQuery>().max_body(http::kFileCarryingBodyLimit),
      [routes](http::RequestContext& ctx, knowledge::KnowledgeDocumentUploadRequest& body) {
        return routes->upload(ctx, body);
      });
  register_okf_import_route(router);
  router.get("/jobs", http::RouteOptions().query_as<JobListQuery>(),
             [routes](http::RequestContext& ctx) { return routes->list_jobs(ctx); });
  router.get("/jobs/{job_id}", http::RouteOptions().query_as<ScopeQuery>(),
             [routes](http::RequestContext& ctx) { return routes->read_job(ctx); });
  router.post("/jobs/{job_id}/cancel", http::RouteOptions().query_as<TenantOnlyQuery>(),
              [routes](http::RequestContext& ctx) { return routes->cancel_job(ctx); });
  router.get("/documents", http::RouteOptions().query_as<DocumentListQuery>(),
             [routes](http::RequestContext& ctx) { return routes->list_documents(ctx); });
  router.get("/documents/{document_id}", http::RouteOptions().query_as<ScopeQuery>(),
             [routes](http::RequestContext& ctx) { return routes->read_document(ctx); });
  // Updates take the tenant from the request body, so no query record is declared for them.
  router.put<knowledge::KnowledgeDocumentUpdateRequest>(
      "/documents/{document_id}", {},
      [routes](http::RequestContext& ctx, knowledge::KnowledgeDocumentUpdateRequest& body) {
        return routes->update_document(ctx, body);
      });
  router.get("/documents/{document_id}/buckets", http::RouteOptions().query_as<ScopeQuery>(),
             [routes](http::RequestContext& ctx) { return routes->list_buckets(ctx); });
  router.put<knowledge::KnowledgeBucketUpdateRequest>(
      "/buckets/{bucket_id}", {}, [routes](http::RequestContext& ctx, knowledge::KnowledgeBucketUpdateRequest& body) {
        return routes->update_bucket(ctx, body);
      });
  router.get("/buckets/{bucket_id}/chunks", http::RouteOptions().query_as<ScopeQuery>(),
             [routes](http::RequestContext& ctx) { return routes->list_chunks(ctx); });
  router.put<knowledge::KnowledgeChunkUpdateRequest>(
      "/chunks/{chunk_id}", {}, [routes](http::RequestContext& ctx, knowledge::KnowledgeChunkUpdateRequest& body) {
        return routes->update_chunk(ctx, body);
      });
  // A search is a POST because its criteria, including the list of versions, travel in the body.
  router.post<knowledge::KnowledgeSearchRequest>(
      "/search", {}, [routes](http::RequestContext& ctx, knowledge::KnowledgeSearchRequest& body) {
        return routes->search(ctx, body);
      });
  router.get("/discoveries", http::RouteOptions().query_as<DiscoveryListQuery>(),
             [routes](http::RequestContext& ctx) { return routes->list_discoveries(ctx); });
  // Confirming and rejecting have no body; the tenant comes from the query and the suggestion from
  // the path.
  router.post("/discoveries/{suggestion_id}/confirm", http::RouteOptions().query_as<TenantOnlyQuery>(),
              [routes](http::RequestContext& ctx) { return routes->confirm(ctx); });
  router.post("/discoveries/{suggestion_id}/reject", http::RouteOptions().query_as<TenantOnlyQuery>(),
              [routes](http::RequestContext& ctx) { return routes->reject(ctx); });
  app.include(router);
}

}  // namespace quorvia::api
