// The ingest pipeline without a model: one 20 MB Markdown file and 1,000 small ones, each run as a job from its
// stored base64 text to a ready document with buckets, chunks and concept pages, in MB/s of text (target at least
// 20 MB/s); then the search without model routing over the 1,000 small documents, p50 and p99.
//
// The 1,000 small files run three times, each into a knowledge base of its own: first one after another on one
// thread (create the job, run it, the next); then as the upload route runs them, each job created and handed to
// the process's job queue, whose 4 workers run them side by side, timed from the first creation until every job
// has ended: once created one after another by one thread (one client's uploads: each creation waits for its own
// sync), once by 4 threads at once (four clients: creations share syncs). The search runs over the first base,
// before the other two are written.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/async_jobs/async_jobs.h"
#include "app/common/encoding.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/knowledge/knowledge_ingest.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/knowledge/knowledge_search.h"
#include "app/migration/migration.h"
#include "app/security/install_secret.h"
#include "bench_support.h"

namespace {

using namespace quorvia;

constexpr const char* kTenant = "tenant_bench";

const std::vector<std::string> kTopics = {"退款", "发货", "发票", "会员", "积分", "售后", "保修", "价格",
                                          "库存", "物流", "优惠", "合同", "审批", "报销", "考勤", "培训"};

std::string section(int i) {
  const std::string& t = kTopics[static_cast<std::size_t>(i) % kTopics.size()];
  std::string out = "## " + t + "规则 " + std::to_string(i) + "\n\n";
  for (int p = 0; p < 3; ++p) {
    out += t + "申请需在三个工作日内完成审核，逾期自动关闭。Order " + std::to_string(i * 3 + p) +
           " must be reviewed by the finance team before the refund is paid out to the customer account.\n\n";
  }
  return out;
}

std::string markdown(std::size_t target_bytes, int salt) {
  std::string out = "# 业务手册 " + std::to_string(salt) + "\n\n";
  for (int i = 0; out.size() < target_bytes; ++i) out += section(salt * 7 + i);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

db::KnowledgeIngestJob create_job(const knowledge::IngestContext& context, db::Session& s, const std::string& base,
                                  const std::string& filename, const std::string& text) {
  knowledge::IngestPayload payload;
  payload.tenant_id = kTenant;
  payload.knowledge_base_id = base;
  payload.filename = filename;
  payload.content_base64 = enc::base64_encode(text);
  return knowledge::KnowledgeService(s, context.settings, context.secrets, context.resource_dir)
      .create_ingest_job(std::move(payload));
}

// Runs one job to its end, from its stored row or (`handed_over`) from the file held as the upload route hands it
// to the queued run; false when it did not succeed.
bool ingest(const knowledge::IngestContext& context, const std::string& base, const std::string& filename,
            const std::string& text, bool handed_over = false) {
  db::Database database = context.database;
  db::Session s = database.session();
  const db::KnowledgeIngestJob job = create_job(context, s, base, filename, text);
  if (handed_over) {
    knowledge::StoredJob stored;
    stored.job = job;
    if (auto file = stored.job.metadata_json.find("content_base64"); file != stored.job.metadata_json.end()) {
      if (file->is_string()) stored.content_base64 = std::move(file->get_ref<std::string&>());
      stored.job.metadata_json.erase(file);
    }
    knowledge::run_ingest_job(context, std::move(stored));
  } else {
    knowledge::run_ingest_job(context, job.id);
  }
  const std::optional<db::KnowledgeIngestJob> done = s.find<db::KnowledgeIngestJob>(job.id);
  if (!done || done->status != "succeeded") {
    std::printf("job %s ended %s: %s\n", filename.c_str(), done ? done->status.c_str() : "missing",
                done && done->error ? done->error->c_str() : "");
    return false;
  }
  return true;
}

// Creates `count` jobs in `base` and queues each as the upload route does, from `uploaders` threads at once (each
// creates its share one after another, as one client's uploads come); returns once every job has ended, with the
// number that did not succeed. The wait looks at the queue's records in memory: a query of the job rows, which
// still hold their files, would take a share of the time it measures.
int ingest_queued(const knowledge::IngestContext& context, const std::string& base, int count, int uploaders,
                  std::size_t& bytes) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(static_cast<std::size_t>(uploaders), 0);
  for (int u = 0; u < uploaders; ++u) {
    threads.emplace_back([&context, &base, &sizes, count, uploaders, u] {
      db::Database database = context.database;
      db::Session s = database.session();
      for (int i = u; i < count; i += uploaders) {
        const std::string text = markdown(2048, i);
        sizes[static_cast<std::size_t>(u)] += text.size();
        db::KnowledgeIngestJob job = create_job(context, s, base, "doc_" + std::to_string(i) + ".md", text);
        knowledge::enqueue_ingest_job(context, job);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t size : sizes) bytes += size;
  async_jobs::AsyncJobQueue& queue = async_jobs::get_async_job_queue();
  for (;;) {
    const std::vector<async_jobs::AsyncJobPtr> jobs = queue.list_recent(queue.size());
    if (std::all_of(jobs.begin(), jobs.end(), [](const async_jobs::AsyncJobPtr& job) { return job->finished(); })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  db::Database database = context.database;
  db::Session s = database.session();
  int failed = 0;
  for (const db::Row& row :
       s.rows("SELECT filename, status, error FROM knowledge_ingest_jobs WHERE knowledge_base_id = ?"
              " AND status != 'succeeded'",
              {base})) {
    if (++failed <= 5) {
      std::printf("job %s ended %s: %s\n", db::as_text(db::get(row, "filename")).value_or("").c_str(),
                  db::as_text(db::get(row, "status")).value_or("").c_str(),
                  db::as_text(db::get(row, "error")).value_or("").c_str());
    }
  }
  return failed;
}

}  // namespace

// With an argument, "big", "small" (both runs of the small files), "serial" or "queued" (one of them), only that
// part runs (and no search), for profiling; "create" only creates the 1,000 small jobs from one thread, without
// running them (what the queue line of one uploader cannot go below); "big-upload" runs the large one with its file
// handed to the run as the upload route hands it over.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-ingest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  db::Database database("sqlite:///" + (dir / "bench.db").string());
  db::init_db(database);
  const knowledge::IngestContext context{
      database, config::Settings{}, security::SecretContext("ingest-bench-secret", dir), dir, {}};

  std::printf("knowledge ingest without a model (target >= 20 MB/s of text)\n");
  if (only.empty() || only == "big" || only == "big-upload") {
    // "big-upload" runs the same document as an upload runs it: the worker holds the file, the job row is not read
    // back for it. A run of its own, as a second large document in the same process finds its memory warm.
    const bool handed_over = only == "big-upload";
    const std::string big = markdown(20u << 20, 0);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ingest(context, "kb_big", "big.md", big, handed_over);
    const double s = seconds_since(start);
    std::printf("%-28s %8.2f MB in %7.2f s = %7.2f MB/s%s\n",
                handed_over ? "one 20 MB Markdown, handed" : "one 20 MB Markdown", big.size() / 1048576.0, s,
                big.size() / 1048576.0 / s, ok ? "" : " (failed)");
  }
  if (only.empty() || only == "small" || only == "serial") {
    std::size_t bytes = 0;
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      const std::string text = markdown(2048, i);
      bytes += text.size();
      ok = ingest(context, "kb_small", "doc_" + std::to_string(i) + ".md", text) && ok;
    }
    const double s = seconds_since(start);
    std::printf("%-28s %8.2f MB in %7.2f s = %7.2f MB/s%s\n", "1,000 small Markdown files", bytes / 1048576.0, s,
                bytes / 1048576.0 / s, ok ? "" : " (some failed)");
  }
  if (only.empty()) {
    db::Session s = database.session();
    knowledge::KnowledgeService service(s, context.settings, context.secrets, dir);
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      knowledge::KnowledgeSearchRequest request;
      request.tenant_id = kTenant;
      request.query = kTopics[static_cast<std::size_t>(i) % kTopics.size()] + "申请需要多久审核";
      request.knowledge_base_version_ids = {knowledge::default_version_id("kb_small")};
      const auto start = std::chrono::steady_clock::now();
      service.search(request, std::nullopt);
      times.push_back(seconds_since(start) * 1000.0);
    }
    std::printf("search over the 1,000 small documents: p50 %.2f ms, p99 %.2f ms\n", bench::percentile(times, 0.50),
                bench::percentile(times, 0.99));
  }
  if (only == "create") {
    // The floor of the queue lines: one uploader's creations alone, each returning once its commit is on the disk.
    db::Session s = database.session();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
      create_job(context, s, "kb_create", "doc_" + std::to_string(i) + ".md", markdown(2048, i));
    std::printf("%-28s %8d in %7.2f s\n", "1,000 creations, 1 up", 1000, seconds_since(start));
  }
  if (only.empty() || only == "small" || only == "queued") {
    for (const int uploaders : {1, 4}) {
      std::size_t bytes = 0;
      const std::string base = "kb_queued_" + std::to_string(uploaders);
      const auto start = std::chrono::steady_clock::now();
      const int failed = ingest_queued(context, base, 1000, uploaders, bytes);
      const double s = seconds_since(start);
      const std::string label = "1,000 small, queue, " + std::to_string(uploaders) + " up";
      std::printf("%-28s %8.2f MB in %7.2f s = %7.2f MB/s%s\n", label.c_str(), bytes / 1048576.0, s,
                  bytes / 1048576.0 / s, failed == 0 ? "" : " (some failed)");
    }
  }
  async_jobs::join_async_jobs();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
