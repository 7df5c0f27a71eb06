// The ingest job pipeline: an uploaded file becomes a searchable document stage by stage (text and section tree,
// document row, buckets, evidence chunks, concept pages, suggestions) on a worker of the shared job queue, in a
// database session of its own. Every stage writes its progress, label, detail and counters into the job row, each
// in its own commit.
//
// The upload's base64 text is decoded once, where it lies, into the job's file <data>/knowledge/jobs/<job>.upload
// (0600 in a 0700 folder), which the worker reads; the row holds no file. The file is removed when the job ends in
// any way: by its worker, by a cancel, by the finalisation of a stale cancel request or of an orphan, and at
// start-up when its job has ended or no row names it. Rows written by older versions carry the file as base64
// text in the metadata's `content_base64`; the worker still reads them.
//
// Stopping is cooperative through the job row only. The pipeline's session carries a commit guard
// (guard_commits_by_ingest_job): every write transaction re-reads the job's status before COMMIT, and a job asked
// to stop, cancelled or gone rolls the transaction back and ends the pipeline. So a request thread that finalises a
// cancellation (deleting the partial document) can never be followed by a worker commit of that document's rows.
//
// Each running application holds, for its life, an exclusive lock on <data>/knowledge/ingest-<instance>.lock and
// stamps the jobs it creates with that instance (`worker_instance`). An unfinished job whose instance lock is free
// (its process died in whatever way) or that names none is an orphan; the start-up hook and the job routes
// finalise orphans.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"

namespace quorvia::knowledge {

inline constexpr std::string_view kIngestJobName = "knowledge_ingest";
inline constexpr std::string_view kIngestCancelledText = "入库任务已取消";
inline constexpr std::string_view kIngestInterruptedText = "入库任务因服务中断未完成，请重新上传。";
inline constexpr std::string_view kIngestEmptyText = "文档没有可用文本内容。";
inline constexpr std::string_view kIngestUploadMissingText = "上传的文件已不存在，请重新上传。";
inline constexpr std::string_view kIngestCancellingLabel = "取消中";
inline constexpr std::string_view kIngestCancellingDetail = "已收到取消请求，正在停止当前入库阶段";
inline constexpr std::string_view kIngestCancelledLabel = "已取消";
inline constexpr std::string_view kWorkerInstanceKey = "worker_instance";

struct IngestStage {
  std::string_view key;
  std::string_view label;
  double progress;
};

// In pipeline order; `progress` is written when the stage begins.
inline constexpr std::array<IngestStage, 10> kIngestStages = {{
    {"queued", "排队中", 0.0},
    {"parsing", "解析原始资料", 0.08},
    {"normalizing", "规范化 Source", 0.16},
    {"documenting", "写入 Source Document", 0.24},
    {"bucketing", "规划 Wiki 页面", 0.36},
    {"bucket_writing", "写入 OKF Wiki", 0.48},
    {"chunking", "生成引用来源", 0.62},
    {"summarizing", "刷新 PageIndex", 0.74},
    {"discovering", "发现 SOP/工具", 0.88},
    {"done", "完成入库", 1.0},
}};

// The stage table with a status per row ("pending", "running", "done") for a job at `stage` and `progress` in
// `status`.
Json ingest_steps(std::string_view stage, double progress, std::string_view status);
// The same list as the compact text that json::dump_compact(ingest_steps(...)) gives, without building the value:
// the pipeline writes it with every stage update.
std::string ingest_steps_text(std::string_view stage, double progress, std::string_view status);

// Thrown by a cancellation check or a guarded commit: the job was asked to stop or cancelled, or is gone.
class IngestStopped : public std::runtime_error {
 public:
  explicit IngestStopped(bool job_gone) : std::runtime_error(std::string(kIngestCancelledText)), job_gone_(job_gone) {}
  bool job_gone() const { return job_gone_; }

 private:
  bool job_gone_;
};

// Re-reads the job's status (inside the session's write transaction when one is open); throws IngestStopped for
// "cancel_requested", "cancelled" or a missing row.
void check_ingest_job(db::Session& session, std::string_view job_id);
// Makes every later commit of `session` run check_ingest_job before COMMIT (see the top of this header); `also`,
// when set, runs after the check (test builds use it to fail a chosen commit). Clear with
// session.set_commit_guard({}).
void guard_commits_by_ingest_job(db::Session& session, std::string job_id, std::function<void()> also = {});

// This process's ingest instance for a data folder: made and locked on first use, held until the process ends.
std::string ingest_instance_id(const std::filesystem::path& data_dir);
// The lock file of an instance: <data>/knowledge/ingest-<instance>.lock.
std::filesystem::path ingest_instance_lock_path(const std::filesystem::path& data_dir, std::string_view instance);

// What a worker needs to run a job. Built once per upload from the application's context.
struct IngestContext {
  db::Database database;
  config::Settings settings;
  security::SecretContext secrets;
  std::filesystem::path resource_dir;
  // Test builds: runs inside the guard of every commit with the pipeline's current phase ("document", "buckets",
  // "chunks", "concepts", "discoveries", or a stage key) and the pipeline's session; throwing fails that commit.
  std::function<void(std::string_view phase, db::Session& session)> commit_hook;
};

// Job rows as the job views show them, read from committed data: `content_base64` is cut out of the metadata by
// SQL, so a stored file is neither parsed nor copied. `condition` is the SQL after WHERE (ordering and limit
// included), binding `params`.
std::vector<db::KnowledgeIngestJob> ingest_jobs_without_file(db::Session& session, std::string_view condition,
                                                             const db::Params& params);

// A job as the pipeline starts it: the row without its stored file, and the base64 text that a row of an older
// version stored in place of the job's file (none for a job of this version: the worker reads the file).
struct StoredJob {
  db::KnowledgeIngestJob job;
  std::optional<std::string> content_base64;
};

// The body of a queued job: opens its own session, runs the pipeline and writes every outcome to the job row.
// Never throws.
void run_ingest_job(const IngestContext& context, const std::string& job_id);
// The same for a job whose row and file the caller already holds as they were stored (the upload that just wrote
// them), so the worker does not read the whole file back. The row's status is still read before the pipeline's
// first commit: a job cancelled or removed meanwhile ends as it would when read back.
void run_ingest_job(const IngestContext& context, StoredJob stored);

// Queues run_ingest_job on the shared job queue under "knowledge_ingest" with the metadata {tenant_id, filename},
// for a job just stored by create_ingest_job: the queued run holds the row only (its worker reads the job's file),
// and `job` is left as the job views show it.
void enqueue_ingest_job(const IngestContext& context, db::KnowledgeIngestJob& job);

}  // namespace quorvia::knowledge
