#include "app/knowledge/knowledge_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/durability.h"
#include "app/db/json_members.h"
#include "app/knowledge/compact_text.h"
#include "app/knowledge/concept_store.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/knowledge/knowledge_search.h"
#include "app/knowledge/okf_page.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/text_extraction.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::knowledge {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kJobsTable = db::KnowledgeIngestJob::kTable;
// The merge patch that takes the stored file out of a job's metadata.
constexpr std::string_view kDropStoredFile = R"({"content_base64":null})";
// Below this size a document's metadata is copied into the session's queue instead of being written in place.
constexpr std::size_t kQueuedRowBytes = 64 * 1024;

// The pipeline names its stages by the keys of kIngestStages only.
const IngestStage& find_stage(std::string_view key) {
  for (const IngestStage& stage : kIngestStages) {
    if (stage.key == key) return stage;
  }
  throw std::logic_error("unknown ingest stage " + std::string(key));
}

bool is_unfinished(std::string_view status) {
  return status == "queued" || status == "running" || status == "cancel_requested";
}

std::string with_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The note of the stage details on PDF pages left out for their weight; "" when none was.
std::string skipped_pages_note(const std::vector<std::size_t>& pages) {
  if (pages.empty()) return "";
  std::string list;
  for (std::size_t page : pages) list += (list.empty() ? "" : "、") + std::to_string(page);
  return "（第 " + list + " 页文本过长，已跳过）";
}

// Instance and job ids come from our own new_id(); anything else read from a row is never joined into a path.
bool is_safe_name(std::string_view instance) {
  if (instance.empty() || instance.size() > 80) return false;
  for (char c : instance) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::optional<Timestamp> stored_time(const db::Value& value) {
  std::optional<std::string> text = db::as_text(value);
  if (!text) return std::nullopt;
  return timefmt::parse(*text);
}

bool is_stale(const db::Value& updated_at, const db::Value& created_at, std::chrono::seconds grace) {
  std::optional<Timestamp> at = stored_time(updated_at);
  if (!at) at = stored_time(created_at);
  if (!at) return true;
  return utc_now() - *at >= grace;
}

// ---- The uploaded file of a job ----

// An undecodable upload keeps this in the row's `content_base64` instead of a file: it is no base64, so the worker
// fails the job as it fails any stored text that cannot be decoded.
constexpr std::string_view kUndecodableUpload = "=";
// Files of the jobs folder that no job row names are swept at start-up once they are this old (a file is written
// just before its row).
constexpr std::chrono::hours kUnclaimedUploadAge{1};

stdfs::path upload_folder(const stdfs::path& data_dir) { return data_dir / "knowledge" / "jobs"; }

std::optional<stdfs::path> upload_file(const stdfs::path& data_dir, std::string_view job_id) {
  if (!is_safe_name(job_id)) return std::nullopt;
  return upload_folder(data_dir) / (std::string(job_id) + ".upload");
}

void remove_upload_file(const stdfs::path& data_dir, std::string_view job_id) {
  if (std::optional<stdfs::path> path = upload_file(data_dir, job_id)) {
    std::error_code ignored;
    stdfs::remove(*path, ignored);
  }
}

// Decodes the upload as it is read (from the request body's blocks where it was received, each given back once
// decoded) and writes the bytes once, owner-only (0600 in a 0700 folder), to the job's file, a piece at a time:
// no whole decoded copy is ever held. `base64` is used up. False, with no file left, when the text is no strict
// base64. Throws std::system_error when the file cannot be written (none is left then).
bool store_upload_file(const stdfs::path& data_dir, std::string_view job_id, json::BulkText& base64) {
  const std::optional<stdfs::path> path = upload_file(data_dir, job_id);
  if (!path) throw std::invalid_argument("unsafe ingest job id");
  const stdfs::path folder = path->parent_path();
  fs::ensure_dir(folder);
  if (::chmod(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "chmod jobs folder");
  fs::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open upload file");
  bool written = true;
  int write_errno = 0;
  const bool valid = json::decode_base64_strict(base64, [&](std::string_view bytes) {
    if (!written) return;
    written = fs::write_fully(fd.get(), bytes) == bytes.size();
    if (!written) write_errno = errno;
  });
  const bool closed = fd.close_checked() == 0;
  if (!valid || !written || !closed) {
    std::error_code ignored;
    stdfs::remove(*path, ignored);
    if (written && closed) return false;
    throw std::system_error(written ? errno : write_errno, std::generic_category(), "write upload file");
  }
  return true;
}

// The job's uploaded bytes as stored: nullopt when the file is gone.
std::optional<std::string> read_upload_file(const stdfs::path& data_dir, std::string_view job_id) {
  const std::optional<stdfs::path> path = upload_file(data_dir, job_id);
  if (!path) return std::nullopt;
  return fs::read_file(*path);
}

// Every column of a job row for a SELECT, with the stored file cut out of the metadata by SQL, so the large text is
// neither parsed nor copied into the row.
std::string job_columns_without_file() {
  std::string sql;
  for (const db::ColumnMeta& column : db::table_meta<db::KnowledgeIngestJob>().columns) {
    if (!sql.empty()) sql += ", ";
    sql += column.name == "metadata_json"
               ? "json_merge_top(metadata_json, '" + std::string(kDropStoredFile) + "') AS metadata_json"
               : column.name;
  }
  return sql;
}

db::KnowledgeIngestJob job_of_row(const db::Row& row) {
  db::KnowledgeIngestJob job;
  for (const db::ColumnMeta& column : db::table_meta<db::KnowledgeIngestJob>().columns) {
    column.set(&job, db::get(row, column.name));
  }
  return job;
}

// The stored file of a job's metadata text that begins with it (as create_ingest_job writes it) and holds no
// escape, taken out of the text where it lies: the text becomes the file, with no copy of tens of megabytes. False
// (the text unchanged) for any other text. The caller has checked that the text is one JSON object.
bool take_leading_file(std::string& text, std::optional<std::string>& file) {
  constexpr std::string_view kLead = R"({"content_base64":")";
  if (!text.starts_with(kLead)) return false;
  const std::size_t end = text.find('"', kLead.size());
  if (end == std::string::npos || text.find('\\', kLead.size()) < end) return false;
  text.resize(end);
  text.erase(0, kLead.size());
  file = std::move(text);
  return true;
}

// The metadata text is read once and its top-level members only scanned, so the large text is neither parsed nor
// copied into the row.
std::optional<StoredJob> load_job_and_file(db::Session& s, const std::string& job_id) {
  const db::TableMeta& meta = db::table_meta<db::KnowledgeIngestJob>();
  std::vector<db::Row> rows = s.rows(meta.select_by_key_sql, {job_id});
  if (rows.empty()) return std::nullopt;
  db::Row& row = rows.front();
  StoredJob out;
  if (auto it = row.find("metadata_json"); it != row.end()) {
    if (auto* text = std::get_if<std::string>(&it->second)) {
      std::optional<std::string> rest = db::merge_top_members(*text, kDropStoredFile);
      if (rest && take_leading_file(*text, out.content_base64)) {
        *text = std::move(*rest);
      } else {
        // An unreadable text reads as the row would (null metadata, no file).
        try {
          out.content_base64 = db::top_member_string(*text, "content_base64");
        } catch (const std::invalid_argument&) {
        }
        if (rest) *text = std::move(*rest);
      }
    }
  }
  out.job = job_of_row(row);
  return out;
}

// Deletes the document and every suggestion, concept page, chunk and bucket of it, inside the open transaction.
void delete_document_rows(db::Session& s, const std::string& tenant_id, const std::string& document_id) {
  const std::string tables[] = {std::string(db::KnowledgeDiscoverySuggestion::kTable),
                                std::string(db::KnowledgeConcept::kTable), std::string(db::KnowledgeChunk::kTable),
                                std::string(db::KnowledgeBucket::kTable)};
  for (const std::string& table : tables) {
    s.execute("DELETE FROM " + table + " WHERE +tenant_id = ? AND document_id = ?", {tenant_id, document_id});
  }
  s.execute("DELETE FROM " + std::string(db::KnowledgeDocument::kTable) + " WHERE tenant_id = ? AND id = ?",
            {tenant_id, document_id});
}

// Writes the job's end in the open write transaction and commits, then removes the job's uploaded file: the stored
// file dropped from its metadata (rows of older versions held it there), the
// stage label and detail, the `extra` keys, the step table below the progress, `status` as status and stage, and
// the finish time. A failure keeps `detail` as its error; a cancellation clears the error.
void finish_job(db::Session& s, const stdfs::path& data_dir, db::KnowledgeIngestJob& job, std::string_view status,
                std::string_view label, std::string_view detail, Timestamp now, const Json& extra = Json::object()) {
  Json metadata = job.metadata_json.is_object() ? job.metadata_json : Json::object();
  metadata.erase("content_base64");
  metadata["stage_label"] = label;
  metadata["stage_detail"] = detail;
  for (const auto& [key, value] : extra.items()) metadata[key] = value;
  metadata["ingest_steps"] = ingest_steps(job.stage, job.progress, status);
  job.metadata_json = std::move(metadata);
  job.status = std::string(status);
  job.stage = std::string(status);
  job.error = status == "failed" ? std::optional<std::string>(std::string(detail)) : std::nullopt;
  job.finished_at = now;
  job.updated_at = now;
  s.update(job);
  s.commit();
  remove_upload_file(data_dir, job.id);
}

// Finalises the job as cancelled: its document and the document's rows removed, the file dropped. Runs in one
// write transaction (opened here unless the caller holds one). None when the job is gone.
std::optional<db::KnowledgeIngestJob> finalize_cancelled(db::Session& s, const stdfs::path& data_dir,
                                                         const std::string& job_id, std::string_view detail) {
  s.flush();
  std::optional<db::KnowledgeIngestJob> job = s.find<db::KnowledgeIngestJob>(job_id);
  if (!job) {
    s.rollback();
    remove_upload_file(data_dir, job_id);
    return std::nullopt;
  }
  std::optional<std::string> removed;
  if (job->document_id && !job->document_id->empty()) {
    if (s.find<db::KnowledgeDocument>(*job->document_id)) removed = job->document_id;
    delete_document_rows(s, job->tenant_id, *job->document_id);
  }
  const Timestamp now = utc_now();
  Json extra{{"cancelled_at", timefmt::to_iso(now)}};
  if (removed) extra["cancelled_document_id"] = *removed;
  job->document_id.reset();
  finish_job(s, data_dir, *job, "cancelled", kIngestCancelledLabel, detail, now, extra);
  return job;
}

// Finalises an orphaned job: a pending cancel as cancelled, anything else as failed with the interruption text,
// its document removed with all its rows unless the document was already ready.
std::optional<db::KnowledgeIngestJob> finalize_interrupted(db::Session& s, const stdfs::path& data_dir,
                                                           const std::string& job_id) {
  s.flush();
  std::optional<db::KnowledgeIngestJob> job = s.find<db::KnowledgeIngestJob>(job_id);
  if (!job || !is_unfinished(job->status)) {
    s.rollback();
    return std::nullopt;
  }
  if (job->status == "cancel_requested") return finalize_cancelled(s, data_dir, job_id, kIngestCancelledText);
  if (job->document_id && !job->document_id->empty()) {
    std::optional<db::KnowledgeDocument> doc = s.find<db::KnowledgeDocument>(*job->document_id);
    if (!doc || doc->status != "ready") {
      delete_document_rows(s, job->tenant_id, *job->document_id);
      job->document_id.reset();
    }
  }
  finish_job(s, data_dir, *job, "failed", "failed", kIngestInterruptedText, utc_now());
  return job;
}

// Finalises a cancel request left without update for `grace` (looked at again under the write lock) as
// cancelled; none when the job is gone, no longer asked to stop or fresh.
std::optional<db::KnowledgeIngestJob> finalize_stale_cancel_request(db::Session& s, const stdfs::path& data_dir,
                                                                    const std::string& job_id,
                                                                    std::chrono::seconds grace) {
  s.flush();
  std::optional<db::KnowledgeIngestJob> current = s.find<db::KnowledgeIngestJob>(job_id);
  if (!current || current->status != "cancel_requested" ||
      !is_stale(db::to_value(current->updated_at), db::to_value(current->created_at), grace)) {
    s.rollback();
    return std::nullopt;
  }
  return finalize_cancelled(s, data_dir, job_id, kIngestCancelledText);
}

// Removes the files of the jobs folder whose job has ended, and those that no row names once they are old enough
// (a file is written just before its row, maybe by another process on the same folder).
void remove_unclaimed_upload_files(db::Session& s, const stdfs::path& data_dir) {
  std::error_code error;
  stdfs::directory_iterator it(upload_folder(data_dir), error);
  if (error) return;
  const auto now = stdfs::file_time_type::clock::now();
  for (const stdfs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".upload")) continue;
    const std::string job_id = name.substr(0, name.size() - std::string_view(".upload").size());
    if (!is_safe_name(job_id)) continue;
    const std::vector<db::Row> rows =
        s.rows("SELECT status FROM " + std::string(kJobsTable) + " WHERE id = ?", {job_id});
    if (!rows.empty()) {
      if (is_unfinished(db::as_text(db::get(rows.front(), "status")).value_or(""))) continue;
    } else {
      std::error_code age_error;
      const auto written = stdfs::last_write_time(entry.path(), age_error);
      if (age_error || now - written < kUnclaimedUploadAge) continue;
    }
    remove_upload_file(data_dir, job_id);
  }
}

// ---- The process's ingest instances, one per data folder ----

struct InstanceEntry {
  std::string id;
  std::optional<fs::FileLock> lock;
};

std::mutex& instances_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, InstanceEntry>& instances() {
  static auto* table = new std::map<std::string, InstanceEntry>();  // lives until the process ends
  return *table;
}

// ---- The pipeline ----

// The pipeline commits each stage on its own so that progress and a cancel request are seen at once, which is a
// dozen commits for a small file. In WAL mode a commit without its own fsync is still atomic and survives a crash
// of the process (only a power loss can drop the last ones, and a job left unfinished is finalised at the next
// start), so its connection syncs at checkpoints and at the job's end only. Its page cache holds a large file's
// rows. Checkpoints run on the database's checkpoint thread (db::detail::Checkpointer), never on the pipeline's.
// The cache size is put back here; the pool puts back the sync level of every connection.
class PipelineConnection {
 public:
  explicit PipelineConnection(db::Session& session) : session_(session) {
    cache_size_ = pragma_value("cache_size");
    db::set_durability(session_, db::Durability::kNormal);
    session_.execute("PRAGMA cache_size = " + std::to_string(kCacheKib));
  }
  ~PipelineConnection() {
    try {
      // Settings change outside a transaction only; the session would drop this one next anyway.
      if (session_.in_write_transaction()) session_.rollback();
      if (cache_size_) session_.execute("PRAGMA cache_size = " + std::to_string(*cache_size_));
    } catch (...) {
      // A connection that could not be put back is still usable; the next settings win.
    }
  }
  PipelineConnection(const PipelineConnection&) = delete;
  PipelineConnection& operator=(const PipelineConnection&) = delete;

 private:
  static constexpr std::int64_t kCacheKib = -65536;  // negative: KiB, so 64 MiB

  std::optional<std::int64_t> pragma_value(std::string_view name) {
    const std::vector<db::Row> rows = session_.rows("PRAGMA " + std::string(name));
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return db::as_int(rows.front().begin()->second);
  }

  db::Session& session_;
  std::optional<std::int64_t> cache_size_;
};

struct StageChange {
  std::optional<std::string> status;
  bool started = false;
  bool finished = false;
  bool drop_stored_file = false;  // the file leaves the row in the same commit
};

class IngestRun {
 public:
  IngestRun(const IngestContext& context, db::Session& session, StoredJob stored)
      : context_(context),
        s_(session),
        job_(std::move(stored.job)),
        stored_file_(std::move(stored.content_base64)),
        service_(s_, context_.settings, context_.secrets, context_.resource_dir),
        progress_(job_.progress),
        status_(job_.status) {}

  void run() {
    guard_commits_by_ingest_job(s_, job_.id, [this] {
      if (context_.commit_hook) context_.commit_hook(phase_, s_);
    });
    try {
      pipeline();
      s_.set_commit_guard({});
    } catch (const IngestStopped& stopped) {
      end_guarded_work();
      sync_fully();
      if (!stopped.job_gone()) finalize_cancelled(s_, data_dir(), job_.id, kIngestCancelledText);
    } catch (const std::exception& error) {
      end_guarded_work();
      sync_fully();
      fail(error.what());
    }
    // However it ended (a job gone, or finalised by another request, included), the upload is no longer needed.
    remove_upload_file(data_dir(), job_.id);
  }

 private:
  const stdfs::path& data_dir() const { return context_.secrets.data_dir; }

  void end_guarded_work() {
    s_.rollback();
    s_.set_commit_guard({});
  }

  // The pipeline's own checks between its commits read the job row at most every 10 ms: a large document is cut
  // into tens of thousands of sections, each checked before it is cut. A stop is still found within that time,
  // and never after a commit, which the commit guard checks.
  void check() {
    const auto now = std::chrono::steady_clock::now();
    if (checked_at_ && now - *checked_at_ < kCheckInterval) return;
    check_ingest_job(s_, job_.id);
    checked_at_ = now;
  }

  // The connection commits its progress without syncing (see PipelineConnection); the job's end syncs the log, and
  // with it every commit before, so no power loss takes the rows of a finished job. It cannot change inside a
  // write transaction, and none is open where a job ends.
  void sync_fully() {
    if (!s_.in_write_transaction()) db::set_durability(s_, db::Durability::kFull);
  }

  // One stage change in its own commit, which the commit guard checks (a job asked to stop ends here). Metadata
  // keys are set in place by the row's own text (json_merge_top), so the stored file is never read back or parsed
  // and a concurrent cancel request's keys survive; a stopping status is never overwritten. `document_id`, when
  // given, is written with the stage.
  void stage(std::string_view key, const std::string& detail, const std::optional<Json>& stats = std::nullopt,
             const StageChange& change = {}, const std::optional<std::string>& document_id = std::nullopt) {
    phase_ = std::string(key);
    const IngestStage& row = find_stage(key);
    progress_ = row.progress;
    if (change.status) status_ = *change.status;
    const Timestamp now = utc_now();
    // The patch's compact text, written as json::dump_compact writes the same object (members in this order).
    std::string patch = "{\"stage_label\":";
    patch += json::dump_compact(Json(row.label));
    patch += ",\"stage_detail\":";
    patch += json::dump_compact(Json(detail));
    patch += ",\"ingest_steps\":";
    patch += ingest_steps_text(key, progress_, status_);
    if (stats) {
      patch += ",\"stage_stats\":";
      patch += json::dump_compact(*stats);
    }
    if (change.drop_stored_file) patch += ",\"content_base64\":null";
    patch += '}';
    std::string sql = "UPDATE " + std::string(kJobsTable) +
                      " SET stage = ?, progress = ?, status = CASE WHEN status IN ('cancel_requested', 'cancelled')"
                      " THEN status ELSE ? END, ";
    db::Params params{std::string(key), progress_, status_};
    if (change.drop_stored_file) {
      // The row that holds the upload is still as the worker loaded it unless its update time has moved (every
      // writer of a job row sets it): then the new metadata is the loaded one (without the file) merged with the
      // patch, and SQLite neither reads the stored file back nor copies it to merge it away.
      std::optional<std::string> merged =
          db::merge_top_members(json::dump_compact(job_.metadata_json), patch, db::PatchCheck::kBuilt);
      if (merged) {
        sql +=
            "metadata_json = CASE WHEN updated_at = ? AND status = ? THEN ? "
            "ELSE json_merge_top_built(metadata_json, ?) END";
        params.emplace_back(job_.updated_at);
        params.emplace_back(job_.status);
        params.emplace_back(std::move(*merged));
      } else {
        sql += "metadata_json = json_merge_top_built(metadata_json, ?)";
      }
    } else {
      sql += "metadata_json = json_merge_top_built(metadata_json, ?)";
    }
    sql += ", updated_at = ?";
    params.emplace_back(std::move(patch));
    params.emplace_back(now);
    if (document_id) {
      sql += ", document_id = ?";
      params.emplace_back(*document_id);
    }
    if (change.started) {
      sql += ", started_at = ?";
      params.emplace_back(now);
    }
    if (change.finished) {
      sql += ", finished_at = ?";
      params.emplace_back(now);
    }
    sql += " WHERE id = ?";
    params.emplace_back(job_.id);
    if (change.finished) sync_fully();
    // Queued rather than run under a lock taken here: while another writer holds the lock, it may write this commit
    // in its own transaction (and run the guard there).
    s_.queue_execute(std::move(sql), std::move(params));
    s_.commit();
  }

  void pipeline() {
    // A row of an older version holds the file, which the worker loaded with it, and no job is ever run again from
    // its row: the file leaves the row with this first update, so that every later one rewrites a small row.
    stage("parsing", "正在识别文件格式并抽取正文", std::nullopt,
          StageChange{.status = "running", .started = true, .drop_stored_file = true});

    // The upload's file is read once; a row of an older version holds the file as base64 text instead, decoded
    // where it lies. A text file's bytes become its text there.
    std::string bytes;
    if (stored_file_) {
      bytes = std::move(*stored_file_);
      stored_file_.reset();
      if (!enc::base64_decode_strict_in_place(bytes)) {
        throw std::runtime_error("Invalid base64-encoded string: the stored file cannot be decoded");
      }
    } else if (std::optional<std::string> file = read_upload_file(data_dir(), job_.id)) {
      // No job runs twice, so the worker's bytes are the only copy needed from here on.
      bytes = std::move(*file);
      remove_upload_file(data_dir(), job_.id);
    } else {
      throw std::runtime_error(std::string(kIngestUploadMissingText));
    }
    ExtractedText extracted = extract_text_in_place(job_.filename, std::move(bytes));

    const std::string skipped_note = skipped_pages_note(extracted.skipped_pages);
    stage("normalizing", "已抽取 " + extracted.file_type + " 文本" + skipped_note + "，正在清理空行和段落");
    normalize_text_in_place(extracted.text);
    const std::string text = std::move(extracted.text);
    if (text.empty()) throw std::runtime_error(std::string(kIngestEmptyText));

    const std::int64_t char_count = static_cast<std::int64_t>(text::length(text));
    stage("documenting", "已获得 " + with_thousands(char_count) + " 字符，正在识别章节导航树",
          Json{{"char_count", char_count}, {"file_type", extracted.file_type}});
    const std::vector<SectionNode> nodes = build_section_nodes(text);
    check();
    std::string title = text::trim(json::get_string(job_.metadata_json, "title"));
    if (title.empty()) title = file_stem(job_.filename);
    const DocumentCard card = build_document_card(title, job_.filename, extracted.file_type, text, nodes);

    // The document row, its id in the job and the bucketing stage are one commit. The row's metadata text is
    // written straight from the nodes; the document kept here holds its metadata without the section tree.
    db::KnowledgeDocument document = document_row(title, extracted.file_type, nodes, card, extracted.skipped_pages);
    phase_ = "document";
    insert_document(document, nodes);
    const std::int64_t section_count = static_cast<std::int64_t>(nodes.size());
    stage("bucketing", "正在按目录结构、章节语义和任务用途规划 OKF Wiki 页面", Json{{"section_count", section_count}},
          {}, document.id);
    const std::optional<db::ModelConfig> model = agents::model_for_agent(s_, job_.tenant_id);
    const auto checker = [this] { check(); };
    phase_ = "buckets";
    const SectionIndex section_index(nodes);
    std::vector<db::KnowledgeBucket> buckets =
        service_.build_buckets(document, text, section_index, card, model, checker);
    const std::int64_t bucket_count = static_cast<std::int64_t>(buckets.size());

    stage("bucket_writing", "已规划 " + std::to_string(bucket_count) + " 个知识主题，正在写入 OKF Wiki 与内部索引",
          Json{{"bucket_count", bucket_count}, {"section_count", section_count}});
    stage("chunking", "正在从 OKF Wiki 与原始资料回填引用来源", Json{{"bucket_count", bucket_count}});
    phase_ = "chunks";
    const std::int64_t chunk_count = service_.build_chunks(document, buckets, section_index, checker);

    const Json section_sources = okf_section_sources(nodes);
    const std::vector<db::KnowledgeConcept> stored =
        store_document_pages(s_, document, [&](const ConceptIdsHeld& held_elsewhere) {
          std::vector<OkfPageItem> pages = build_okf_for_document(document, section_sources, buckets, held_elsewhere);
          check();
          phase_ = "concepts";
          return pages;
        });
    const std::int64_t concept_count = static_cast<std::int64_t>(stored.size());

    complete_ingested_document(document, buckets, chunk_count, stored);
    write_completed_document(document);
    const Json counts{{"concept_count", concept_count}, {"bucket_count", bucket_count}, {"chunk_count", chunk_count}};
    stage("summarizing", "已生成 " + std::to_string(chunk_count) + " 个引用来源，正在刷新 PageIndex 与来源摘要",
          counts);
    stage("discovering", "正在从 OKF Wiki 和引用来源发现可确认的 SOP/工具建议",
          Json{{"bucket_count", bucket_count}, {"chunk_count", chunk_count}});
    phase_ = "discoveries";
    service_.discover_from_document(document, buckets, model, checker);

    stage("done",
          "完成入库：" + std::to_string(concept_count) + " 个 Wiki 页面，" + std::to_string(bucket_count) +
              " 个内部索引，" + std::to_string(chunk_count) + " 个引用来源" + skipped_note,
          counts, StageChange{.status = "succeeded", .finished = true});
  }

  // The ready document's counts, status and the metadata keys its completion added, merged into the stored row;
  // committed with the next stage update. While the row is as inserted (its update time unmoved: every writer of a
  // document row sets it), the merge is made here from the text the insert wrote, so SQLite does not read the large
  // text back and copy it once more to merge it.
  void write_completed_document(const db::KnowledgeDocument& document) {
    Json patch_value = Json::object();
    for (const char* key : kCompletionKeys) patch_value[key] = document.metadata_json.at(key);
    std::string patch = json::dump_compact(patch_value);
    std::optional<std::string> merged;
    if (std::string* inserted = inserted_metadata()) merged = completed_metadata(std::move(*inserted), patch);
    db::Params().swap(inserted_row_);
    std::string sql = "UPDATE " + std::string(db::KnowledgeDocument::kTable) +
                      " SET bucket_count = ?, chunk_count = ?, status = ?, updated_at = ?, metadata_json = ";
    db::Params params{document.bucket_count, document.chunk_count, document.status, document.updated_at};
    if (merged) {
      sql += "CASE WHEN updated_at = ? THEN ? ELSE json_merge_top_built(metadata_json, ?) END";
      params.emplace_back(inserted_updated_at_);
      params.emplace_back(std::move(*merged));
    } else {
      sql += "json_merge_top_built(metadata_json, ?)";
    }
    sql += " WHERE id = ?";
    params.emplace_back(std::move(patch));
    params.emplace_back(document.id);
    s_.queue_execute(std::move(sql), std::move(params));
  }

  // `skipped_pages`: the PDF pages left out of the text, kept in the metadata so that the document tells it.
  db::KnowledgeDocument document_row(const std::string& title, const std::string& file_type,
                                     const std::vector<SectionNode>& nodes, const DocumentCard& card,
                                     const std::vector<std::size_t>& skipped_pages) {
    db::KnowledgeDocument doc;
    doc.tenant_id = job_.tenant_id;
    doc.knowledge_base_id = job_.knowledge_base_id;
    doc.knowledge_base_version_id = job_.knowledge_base_version_id;
    doc.filename = job_.filename;
    doc.file_type = file_type;
    doc.title = title;
    doc.status = "processing";
    const Json& caller = json::member(job_.metadata_json, "metadata");
    if (skipped_pages.empty()) {
      doc.metadata_json = document_structure_outline(caller, nodes, card);
    } else {
      Json metadata = caller.is_object() ? caller : Json::object();
      metadata["skipped_pages"] = skipped_pages;
      doc.metadata_json = document_structure_outline(metadata, nodes, card);
    }
    return doc;
  }

  // Writes the new document (inside the write transaction, opened here) with its full metadata text, which is kept
  // for the document's completion.
  void insert_document(const db::KnowledgeDocument& document, const std::vector<SectionNode>& nodes) {
    std::vector<db::Value> row = stored_values(document);
    row[stored_column<db::KnowledgeDocument>("metadata_json")] = document_structure_text(document.metadata_json, nodes);
    inserted_updated_at_ = document.updated_at;
    outline_holds_completion_keys_ = false;
    for (const char* key : kCompletionKeys) outline_holds_completion_keys_ |= document.metadata_json.contains(key);
    // The statement binds the values where they lie; they stay here afterwards.
    inserted_row_.clear();
    inserted_row_.reserve(row.size());
    for (db::Value& value : row) inserted_row_.emplace_back(std::move(value));
    const std::string& sql = db::table_meta<db::KnowledgeDocument>().insert_sql;
    // A small document's row is queued as a copy, so that its commit may be written by a writer that holds the
    // lock meanwhile; a large one is written at once.
    if (const std::string* text = inserted_metadata(); text != nullptr && text->size() < kQueuedRowBytes) {
      s_.queue_execute(sql, inserted_row_);
      return;
    }
    s_.flush();
    s_.execute(sql, inserted_row_);
  }

  // What json_merge_top(inserted, patch) gives. The inserted text is a compact object whose members are those of
  // the outline: when the patch's keys are new to it, they are appended as written, in the patch's order, and the
  // large text is copied once instead of being scanned member by member.
  // The large text is completed where it lies (its room was reserved for this when it was written).
  std::optional<std::string> completed_metadata(std::string&& inserted, const std::string& patch) const {
    if (outline_holds_completion_keys_ || inserted.size() < 2 || inserted.back() != '}' || patch.size() <= 2 ||
        patch.front() != '{') {
      return db::merge_top_members(inserted, patch);
    }
    inserted.back() = ',';
    inserted.append(patch, 1, std::string::npos);
    return std::move(inserted);
  }

  // The metadata text the document was inserted with, in the kept row (which is this run's own, so its text may
  // be taken); none once the document is completed.
  std::string* inserted_metadata() {
    const std::size_t column = stored_column<db::KnowledgeDocument>("metadata_json");
    if (inserted_row_.size() <= column) return nullptr;
    return const_cast<std::string*>(std::get_if<std::string>(&inserted_row_[column].value()));
  }

  // Any failure but a cancellation: the document and the job end "failed" with the text; progress stays.
  void fail(const std::string& message) {
    s_.flush();
    std::optional<db::KnowledgeIngestJob> job = s_.find<db::KnowledgeIngestJob>(job_.id);
    if (!job || is_terminal_job_status(job->status)) {
      s_.rollback();
      return;
    }
    const Timestamp now = utc_now();
    if (job->document_id && !job->document_id->empty()) {
      if (std::optional<db::KnowledgeDocument> doc = s_.find<db::KnowledgeDocument>(*job->document_id)) {
        doc->status = "failed";
        doc->error = message;
        doc->updated_at = now;
        s_.update(*doc, {"status", "error", "updated_at"});
      }
    }
    finish_job(s_, data_dir(), *job, "failed", "failed", message, now);
  }

  const IngestContext& context_;
  db::Session& s_;
  db::KnowledgeIngestJob job_;
  std::optional<std::string> stored_file_;
  KnowledgeService service_;
  double progress_;
  std::string status_;
  std::string phase_ = "queued";
  // The metadata keys that the document's completion adds.
  static constexpr const char* kCompletionKeys[] = {"chunk_stats", "bucket_quality", "okf"};
  db::Params inserted_row_;  // the document's row as inserted, until it is completed
  Timestamp inserted_updated_at_{};
  bool outline_holds_completion_keys_ = false;  // the caller's metadata named one of them
  static constexpr std::chrono::milliseconds kCheckInterval{10};
  std::optional<std::chrono::steady_clock::time_point> checked_at_;  // the last check that found the job running
};

}  // namespace

namespace {

// The status of one row of the stage table for a job at `stage` and `progress` in `status`.
std::string_view step_state(const IngestStage& row, std::string_view stage, double progress, std::string_view status) {
  const bool stopped = stage == "failed" || status == "failed" || status == "cancelled";
  if (!stopped && row.key == stage) return row.key == "done" ? "done" : "running";
  return row.progress < progress ? "done" : "pending";
}

}  // namespace

Json ingest_steps(std::string_view stage, double progress, std::string_view status) {
  Json steps = Json::array();
  for (const IngestStage& row : kIngestStages) {
    steps.push_back(Json{{"key", row.key},
                         {"label", row.label},
                         {"progress", row.progress},
                         {"status", step_state(row, stage, progress, status)}});
  }
  return steps;
}

std::string ingest_steps_text(std::string_view stage, double progress, std::string_view status) {
  // Each row's compact text up to its status value, written once by the same dump as the JSON value's.
  static const std::array<std::string, kIngestStages.size()> kRowHeads = [] {
    std::array<std::string, kIngestStages.size()> heads;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      const IngestStage& row = kIngestStages[i];
      heads[i] =
          json::dump_compact(Json{{"key", row.key}, {"label", row.label}, {"progress", row.progress}, {"status", ""}});
      heads[i].resize(heads[i].size() - 2);  // without the empty status' closing quote and the object's end
    }
    return heads;
  }();
  std::string out = "[";
  for (std::size_t i = 0; i < kIngestStages.size(); ++i) {
    if (i > 0) out += ',';
    out += kRowHeads[i];
    out += step_state(kIngestStages[i], stage, progress, status);  // a plain ASCII word
    out += "\"}";
  }
  out += ']';
  return out;
}

void check_ingest_job(db::Session& session, std::string_view job_id) {
  std::vector<db::Row> rows =
      session.rows("SELECT status FROM " + std::string(kJobsTable) + " WHERE id = ?", {std::string(job_id)});
  if (rows.empty()) throw IngestStopped(true);
  const std::string status = db::as_text(db::get(rows.front(), "status")).value_or("");
  if (status == "cancel_requested" || status == "cancelled") throw IngestStopped(false);
}

void guard_commits_by_ingest_job(db::Session& session, std::string job_id, std::function<void()> also) {
  session.set_commit_guard([job_id = std::move(job_id), also = std::move(also)](db::Session& s) {
    check_ingest_job(s, job_id);
    if (also) also();
  });
}

std::filesystem::path ingest_instance_lock_path(const std::filesystem::path& data_dir, std::string_view instance) {
  return data_dir / "knowledge" / ("ingest-" + std::string(instance) + ".lock");
}

std::string ingest_instance_id(const std::filesystem::path& data_dir) {
  const std::string key = data_dir.lexically_normal().string();
  std::lock_guard guard(instances_lock());
  auto& table = instances();
  if (auto it = table.find(key); it != table.end()) return it->second.id;
  InstanceEntry entry{new_id("ingestinst"), std::nullopt};
  try {
    stdfs::create_directories(data_dir / "knowledge");
    entry.lock = fs::FileLock::try_acquire(ingest_instance_lock_path(data_dir, entry.id));
  } catch (const std::exception& e) {
    logging::runtime_log().warning(std::string("Ingest instance lock not taken: ") + e.what());
  }
  const std::string id = entry.id;
  table.emplace(key, std::move(entry));
  return id;
}

std::vector<db::KnowledgeIngestJob> ingest_jobs_without_file(db::Session& session, std::string_view condition,
                                                             const db::Params& params) {
  std::vector<db::KnowledgeIngestJob> out;
  for (const db::Row& row : session.rows("SELECT " + job_columns_without_file() + " FROM " + std::string(kJobsTable) +
                                             " WHERE " + std::string(condition),
                                         params)) {
    out.push_back(job_of_row(row));
  }
  return out;
}

namespace {

// Runs the pipeline on the stored job, or on the row read back by id when none is given.
void run_job(const IngestContext& context, const std::string& job_id, std::optional<StoredJob> stored) {
  try {
    db::Database database = context.database;
    db::Session session = database.session();
    const PipelineConnection tuned(session);
    if (!stored) stored = load_job_and_file(session, job_id);
    if (!stored) return;
    IngestRun(context, session, std::move(*stored)).run();
  } catch (...) {
    logging::runtime_log().error("Knowledge ingest job " + job_id +
                                 " could not be finalised type=" + logging::current_exception_type_name());
  }
}

}  // namespace

void run_ingest_job(const IngestContext& context, const std::string& job_id) { run_job(context, job_id, std::nullopt); }

void run_ingest_job(const IngestContext& context, StoredJob stored) {
  const std::string job_id = stored.job.id;
  run_job(context, job_id, std::move(stored));
}

void enqueue_ingest_job(const IngestContext& context, db::KnowledgeIngestJob& job) {
  auto stored = std::make_shared<StoredJob>();
  if (auto file = job.metadata_json.find("content_base64"); file != job.metadata_json.end()) {
    if (file->is_string()) stored->content_base64 = std::move(file->get_ref<std::string&>());
    job.metadata_json.erase(file);
  }
  stored->job = job;
  Json metadata{{"tenant_id", job.tenant_id}, {"filename", job.filename}};
  async_jobs::enqueue_async_job(
      std::string(kIngestJobName), [context, stored] { run_ingest_job(context, std::move(*stored)); },
      std::move(metadata));
}

// ---- KnowledgeService: ingest jobs ----

db::KnowledgeIngestJob KnowledgeService::create_ingest_job(const IngestPayload& payload) {
  return create_ingest_job(IngestPayload(payload));
}

db::KnowledgeIngestJob KnowledgeService::create_ingest_job(IngestPayload&& payload) {
  db::KnowledgeIngestJob job;
  job.tenant_id = payload.tenant_id;
  job.knowledge_base_id = payload.knowledge_base_id;
  job.knowledge_base_version_id = payload.knowledge_base_version_id && !payload.knowledge_base_version_id->empty()
                                      ? *payload.knowledge_base_version_id
                                      : default_version_id(payload.knowledge_base_id);
  job.filename = payload.filename;
  job.status = "queued";
  job.stage = "queued";
  job.progress = 0.0;
  job.metadata_json = Json::object();
  // The upload is decoded into the job's file before the row exists, so a worker never finds a row without it.
  // The row holds no file; one that is no base64 leaves the row a marker that the worker fails as undecodable.
  if (!store_upload_file(secrets_.data_dir, job.id, payload.content_base64)) {
    job.metadata_json["content_base64"] = kUndecodableUpload;
  }
  job.metadata_json["title"] = json::text_or_null(payload.title);
  job.metadata_json["metadata"] =
      payload.metadata && payload.metadata->is_object() ? std::move(*payload.metadata) : Json::object();
  job.metadata_json[kWorkerInstanceKey] = ingest_instance_id(secrets_.data_dir);
  try {
    // Queued, so that its commit may be written by a writer that holds the lock meanwhile (it still returns once
    // on the disk).
    session_.insert(job);
    session_.commit();
  } catch (...) {
    remove_upload_file(secrets_.data_dir, job.id);
    throw;
  }
  return job;
}

std::optional<db::KnowledgeIngestJob> KnowledgeService::cancel_ingest_job(std::string_view job_id,
                                                                          std::string_view tenant_id) {
  std::optional<db::KnowledgeIngestJob> seen = session_.find<db::KnowledgeIngestJob>(job_id);
  if (!seen || seen->tenant_id != tenant_id) return std::nullopt;
  return cancel_ingest_job(*seen);
}

std::optional<db::KnowledgeIngestJob> KnowledgeService::cancel_ingest_job(const db::KnowledgeIngestJob& seen) {
  if (is_terminal_job_status(seen.status)) return seen;
  const std::string& job_id = seen.id;
  session_.flush();
  std::optional<db::KnowledgeIngestJob> job = session_.find<db::KnowledgeIngestJob>(job_id);
  if (!job || is_terminal_job_status(job->status)) {
    session_.rollback();
    return job;
  }
  if (job->status == "queued" || job->status == "cancel_requested") {
    return finalize_cancelled(session_, secrets_.data_dir, job->id, kIngestCancelledText);
  }
  const Timestamp now = utc_now();
  const Json patch{{"stage_label", kIngestCancellingLabel},
                   {"stage_detail", kIngestCancellingDetail},
                   {"cancel_requested_at", timefmt::to_iso(now)},
                   {"ingest_steps", ingest_steps(job->stage, job->progress, "cancel_requested")}};
  session_.execute("UPDATE " + std::string(kJobsTable) +
                       " SET status = 'cancel_requested', error = NULL, updated_at = ?,"
                       " metadata_json = json_merge_top(metadata_json, ?) WHERE id = ?",
                   {now, json::dump_compact(patch), job->id});
  session_.commit();
  return session_.find<db::KnowledgeIngestJob>(job_id);
}

std::vector<db::KnowledgeIngestJob> KnowledgeService::finalize_stale_cancel_requested_jobs(std::string_view tenant_id,
                                                                                           std::chrono::seconds grace) {
  std::vector<db::KnowledgeIngestJob> out;
  const std::vector<db::Row> rows =
      session_.rows("SELECT id, updated_at, created_at FROM " + std::string(kJobsTable) +
                        " WHERE tenant_id = ? AND status = 'cancel_requested' ORDER BY created_at, id",
                    {std::string(tenant_id)});
  for (const db::Row& row : rows) {
    if (!is_stale(db::get(row, "updated_at"), db::get(row, "created_at"), grace)) continue;
    const std::string id = db::as_text(db::get(row, "id")).value_or("");
    if (auto done = finalize_stale_cancel_request(session_, secrets_.data_dir, id, grace)) {
      out.push_back(std::move(*done));
    }
  }
  return out;
}

std::optional<db::KnowledgeIngestJob> KnowledgeService::finalize_stale_cancel_requested_job(
    const db::KnowledgeIngestJob& job, std::chrono::seconds grace) {
  if (job.status != "cancel_requested") return std::nullopt;
  return finalize_stale_cancel_request(session_, secrets_.data_dir, job.id, grace);
}

std::vector<db::KnowledgeIngestJob> KnowledgeService::finalize_orphaned_ingest_jobs(std::string_view tenant_id) {
  const std::string ours = ingest_instance_id(secrets_.data_dir);
  std::string sql = "SELECT id, json_extract(metadata_json, '$.worker_instance') AS instance FROM " +
                    std::string(kJobsTable) + " WHERE status IN ('queued', 'running', 'cancel_requested')";
  db::Params params;
  if (!tenant_id.empty()) {
    sql += " AND tenant_id = ?";
    params.emplace_back(std::string(tenant_id));
  }
  sql += " ORDER BY created_at, id";
  std::map<std::string, std::vector<std::string>> by_instance;
  for (const db::Row& row : session_.rows(sql, params)) {
    const db::Value& instance = db::get(row, "instance");
    std::string name = db::is_null(instance) ? "" : db::as_text(instance).value_or("");
    if (name == ours) continue;
    by_instance[name].push_back(db::as_text(db::get(row, "id")).value_or(""));
  }
  std::vector<db::KnowledgeIngestJob> out;
  for (const auto& [instance, job_ids] : by_instance) {
    std::optional<fs::FileLock> lock;
    stdfs::path lock_path;
    if (is_safe_name(instance)) {
      lock_path = ingest_instance_lock_path(secrets_.data_dir, instance);
      try {
        stdfs::create_directories(lock_path.parent_path());
        lock = fs::FileLock::try_acquire(lock_path);
      } catch (const std::exception& e) {
        logging::runtime_log().warning(std::string("Ingest instance lock unreadable: ") + e.what());
        continue;
      }
      if (!lock) continue;  // its process is alive
    }
    for (const std::string& id : job_ids) {
      if (auto done = finalize_interrupted(session_, secrets_.data_dir, id)) out.push_back(std::move(*done));
    }
    if (lock) {
      std::error_code ignored;
      stdfs::remove(lock_path, ignored);
    }
  }
  if (tenant_id.empty()) remove_unclaimed_upload_files(session_, secrets_.data_dir);
  return out;
}

std::optional<db::KnowledgeIngestJob> KnowledgeService::finalize_orphaned_ingest_job(
    const db::KnowledgeIngestJob& job) {
  if (!is_unfinished(job.status)) return std::nullopt;
  if (json::get_string(job.metadata_json, kWorkerInstanceKey) == ingest_instance_id(secrets_.data_dir)) {
    return std::nullopt;
  }
  for (db::KnowledgeIngestJob& done : finalize_orphaned_ingest_jobs(job.tenant_id)) {
    if (done.id == job.id) return std::move(done);
  }
  return std::nullopt;
}

}  // namespace quorvia::knowledge
