// The ingest pipeline without a model: one 20 MB Markdown file and 1,000 small ones, each run as a job from its
// stored base64 text to a ready document with buckets, chunks and concept pages, in MB/s of text (target at least
// 20 MB/s); then the search without model routing over the 1,000 small documents, p50 and p99; then a document of
// 50,000 headings (7,143 parts of seven sections) while another writer commits every 20 ms: its ingest time and the
// writer's slowest commit (targets: under 10 s, under 1 s); then what the document reader's child process costs a
// small document (HTML of 2 KB) beside reading it in this process, the mean with the median and 90th percentile of
// the child's (target: under 5 ms more).
//
// The 1,000 small files run three times, each into a knowledge base of its own: first one after another on one
// thread (create the job, run it, the next); then as the upload route runs them, each job created and handed to
// the process's job queue, whose 4 workers run them side by side, timed from the first creation until every job
// has ended: once created one after another by one thread (one client's uploads: each creation waits for its own
// sync), once by 4 threads at once (four clients: creations share syncs). The search runs over the first base,
// before the other two are written.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "app/knowledge/text_extraction.h"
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

// ---- The stored format's floor ----
// What SQLite alone costs to store one large document as the pipeline leaves it: the rows that the ingest wrote are
// read into memory, then written into a fresh database file with the same schema (every table and index), in the
// pipeline's order and one commit per step, by bare SQLite calls (prepared statements, large texts bound where they
// lie; numbers go in as text and the columns' affinity stores them as numbers, as the pipeline's rows are). No JSON,
// no text work, no checks: what is left is SQLite and the memory and files it touches.

using Row = std::vector<std::string>;  // column texts (NULL as "\x01null")

constexpr const char* kNull = "\x01null";

double step_seconds(std::chrono::steady_clock::time_point& at) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - at).count();
  at = now;
  return s;
}

void exec_or_die(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::printf("floor: %s: %s\n", sql.substr(0, 60).c_str(), error != nullptr ? error : "?");
    sqlite3_free(error);
    std::exit(1);
  }
}

std::vector<Row> read_rows(sqlite3* db, const std::string& sql) {
  std::vector<Row> out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back(kNull);
      } else {
        const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row.emplace_back(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Inserts `rows` into `table` (columns in their stored order), 64 rows to a statement as the pipeline writes them.
void write_rows(sqlite3* db, const std::string& table, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  const std::size_t width = rows.front().size();
  std::string group = "(";
  for (std::size_t i = 0; i < width; ++i) group += i == 0 ? "?" : ", ?";
  group += ")";
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t batch = 64;
    while (batch > rows.size() - first) batch /= 2;
    std::string sql = "INSERT INTO " + table + " VALUES " + group;
    for (std::size_t i = 1; i < batch; ++i) sql += ", " + group;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    int index = 1;
    for (std::size_t r = first; r < first + batch; ++r) {
      for (const std::string& value : rows[r]) {
        if (value == kNull) {
          sqlite3_bind_null(stmt, index++);
        } else {
          sqlite3_bind_text64(stmt, index++, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      }
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::printf("floor: insert into %s: %s\n", table.c_str(), sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_finalize(stmt);
    first += batch;
  }
}

void run_with_text(sqlite3* db, const std::string& sql, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  sqlite3_bind_text64(stmt, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    std::printf("floor: %s: %s\n", sql.substr(0, 60).c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(stmt);
}

// `page_size` 0 keeps SQLite's default (the server's files have it).
void stored_format_floor(const std::filesystem::path& source_file, const std::filesystem::path& dir,
                         const std::string& markdown_text, int page_size) {
  sqlite3* src = nullptr;
  sqlite3_open_v2(source_file.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  const std::vector<Row> schema =
      read_rows(src,
                "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'"
                " ORDER BY type = 'index', rowid");
  const std::vector<Row> documents = read_rows(src, "SELECT * FROM knowledge_documents");
  const std::vector<Row> buckets = read_rows(src, "SELECT * FROM knowledge_buckets");
  const std::vector<Row> chunks = read_rows(src, "SELECT * FROM knowledge_chunks ORDER BY rowid");
  const std::vector<Row> concepts = read_rows(src, "SELECT * FROM knowledge_concepts ORDER BY rowid");
  sqlite3_close(src);
  if (documents.size() != 1) {
    std::printf("floor: expected one document, found %zu\n", documents.size());
    return;
  }
  std::size_t doc_bytes = 0, chunk_bytes = 0, other_bytes = 0;
  for (const std::string& v : documents.front()) doc_bytes += v.size();
  for (const Row& row : chunks) {
    for (const std::string& v : row) chunk_bytes += v.size();
  }
  for (const std::vector<Row>* rows : {&buckets, &concepts}) {
    for (const Row& row : *rows) {
      for (const std::string& v : row) other_bytes += v.size();
    }
  }
  // The job row as the upload stores it: the file as base64 text at the head of its metadata.
  const std::string job_metadata = "{\"content_base64\":\"" + enc::base64_encode(markdown_text) +
                                   "\",\"title\":null,\"metadata\":{},\"worker_instance\":\"x\"}";

  const std::filesystem::path file = dir / "floor.db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (page_size != 0) exec_or_die(db, "PRAGMA page_size = " + std::to_string(page_size));
  exec_or_die(db, "PRAGMA journal_mode = WAL");
  exec_or_die(db, "PRAGMA cache_size = -65536");
  // As in the server, the log is copied into the file apart from the commits (there on a thread of its own).
  exec_or_die(db, "PRAGMA wal_autocheckpoint = 0");
  for (const Row& row : schema) exec_or_die(db, row.front());
  exec_or_die(db, "PRAGMA wal_checkpoint(TRUNCATE)");

  std::printf(
      "stored-format floor (bare SQLite, the rows of the ingest: document %.1f MB, %zu chunks %.1f MB,"
      " buckets and pages %.1f MB, job file %.1f MB)\n",
      doc_bytes / 1048576.0, chunks.size(), chunk_bytes / 1048576.0, other_bytes / 1048576.0,
      job_metadata.size() / 1048576.0);
  const auto start = std::chrono::steady_clock::now();
  auto at = start;
  exec_or_die(db, "PRAGMA synchronous = FULL");
  exec_or_die(db, "BEGIN IMMEDIATE");
  run_with_text(db,
                "INSERT INTO knowledge_ingest_jobs (id, tenant_id, knowledge_base_id, filename, status, stage,"
                " progress, metadata_json, created_at, updated_at) VALUES ('job', 't', 'kb', 'big.md', 'queued',"
                " 'queued', 0, ?, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000')",
                job_metadata);
  exec_or_die(db, "COMMIT");
  const double job_insert = step_seconds(at);
  exec_or_die(db, "PRAGMA synchronous = NORMAL");
  exec_or_die(db, "BEGIN IMMEDIATE");
  run_with_text(db, "UPDATE knowledge_ingest_jobs SET status = 'running', metadata_json = ? WHERE id = 'job'",
                "{\"title\":null,\"metadata\":{},\"worker_instance\":\"x\",\"stage_label\":\"parsing\"}");
  exec_or_die(db, "COMMIT");
  const double job_parsing = step_seconds(at);
  exec_or_die(db, "BEGIN IMMEDIATE");
  write_rows(db, "knowledge_documents", documents);
  exec_or_die(db, "COMMIT");
  const double doc_insert = step_seconds(at);
  exec_or_die(db, "BEGIN IMMEDIATE");
  write_rows(db, "knowledge_buckets", buckets);
  write_rows(db, "knowledge_chunks", chunks);
  exec_or_die(db, "COMMIT");
  const double chunk_insert = step_seconds(at);
  exec_or_die(db, "BEGIN IMMEDIATE");
  write_rows(db, "knowledge_concepts", concepts);
  exec_or_die(db, "COMMIT");
  const double concept_insert = step_seconds(at);
  // The ready update: a few columns before the metadata change, and the metadata grows by the completion keys.
  std::string ready = documents.front()[10] + " ";
  const auto update_ready = [&] {
    exec_or_die(db, "BEGIN IMMEDIATE");
    run_with_text(db,
                  "UPDATE knowledge_documents SET status = 'ready', bucket_count = 1, chunk_count = 37872,"
                  " metadata_json = ? WHERE id = '" +
                      documents.front()[0] + "'",
                  ready);
    exec_or_die(db, "COMMIT");
    return step_seconds(at);
  };
  const double doc_ready = update_ready();
  // The same update when the record keeps its size (what SQLite can overwrite in place, writing only the pages whose
  // bytes changed): the metadata's trailing blank becomes a line break.
  ready.back() = '\n';
  const double doc_same_size = update_ready();
  exec_or_die(db, "PRAGMA synchronous = FULL");
  exec_or_die(db, "UPDATE knowledge_ingest_jobs SET status = 'succeeded' WHERE id = 'job'");
  const double job_done = step_seconds(at);
  const double total = std::chrono::duration<double>(at - start).count();
  exec_or_die(db, "PRAGMA wal_checkpoint(PASSIVE)");
  const double checkpoint = step_seconds(at);
  std::printf(
      "  job insert (synced) %.3f s, file out of the job %.3f s, document insert %.3f s, buckets and chunks"
      " %.3f s,\n  pages %.3f s, ready update %.3f s (the same update keeping the record's size: %.3f s), job"
      " end (synced) %.3f s: %.3f s in all\n  without the same-size update; then copying the log into the"
      " file %.3f s\n",
      job_insert, job_parsing, doc_insert, chunk_insert, concept_insert, doc_ready, doc_same_size, job_done,
      total - doc_same_size, checkpoint);
  sqlite3_close(db);

  // Memory alone: the bytes those rows hold, copied once into memory never touched before.
  const std::size_t bytes = doc_bytes + chunk_bytes + other_bytes + job_metadata.size();
  at = std::chrono::steady_clock::now();
  {
    std::string copy;
    copy.reserve(bytes);
    for (const Row& row : documents) {
      for (const std::string& v : row) copy += v;
    }
    for (const std::vector<Row>* rows : {&buckets, &chunks, &concepts}) {
      for (const Row& row : *rows) {
        for (const std::string& v : row) copy += v;
      }
    }
    copy += job_metadata;
    std::printf("  one copy of those %.1f MB into fresh memory: %.3f s\n", copy.size() / 1048576.0, step_seconds(at));
  }
}

}  // namespace

// With an argument, "big", "small" (both runs of the small files), "serial" or "queued" (one of them), only that
// part runs (and no search), for profiling; "create" only creates the 1,000 small jobs from one thread, without
// running them (what the queue line of one uploader cannot go below); "big-upload" runs the large one with its file
// handed to the run as the upload route hands it over; "big-floor" runs the large one, then writes its rows again
// by bare SQLite into a fresh file (the stored format's floor). After "big", "big-upload" or "big-floor" a number
// sets the large document's size in MB (20 when none), so that an instruction-counting profiler can run it in
// minutes; a third argument sets the page size of the bench's database files (SQLite's default, the server's,
// when none).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::size_t big_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const int page_size = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-ingest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (page_size != 0) {
    // The file made with that page size before the schema is written (SQLite fixes it with the first table).
    sqlite3* made = nullptr;
    sqlite3_open_v2((dir / "bench.db").c_str(), &made, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec_or_die(made, "PRAGMA page_size = " + std::to_string(page_size));
    exec_or_die(made, "PRAGMA journal_mode = WAL");
    sqlite3_close(made);
  }
  db::Database database("sqlite:///" + (dir / "bench.db").string());
  migration::init_db(database);
  if (page_size != 0) {
    sqlite3* made = nullptr;
    sqlite3_open_v2((dir / "bench.db").c_str(), &made, SQLITE_OPEN_READONLY, nullptr);
    std::printf("database page size %s\n", read_rows(made, "PRAGMA page_size").front().front().c_str());
    sqlite3_close(made);
  }
  const knowledge::IngestContext context{
      database, config::Settings{}, security::SecretContext("ingest-bench-secret", dir), dir, {}};

  std::printf("knowledge ingest without a model (target >= 20 MB/s of text)\n");
  if (only.empty() || only == "big" || only == "big-upload" || only == "big-floor") {
    // "big-upload" runs the same document as an upload runs it: the worker holds the file, the job row is not read
    // back for it. A run of its own, as a second large document in the same process finds its memory warm.
    const bool handed_over = only == "big-upload";
    const std::string big = markdown(big_mb << 20, 0);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ingest(context, "kb_big", "big.md", big, handed_over);
    const double s = seconds_since(start);
    const std::string label = "one " + std::to_string(big_mb) + " MB Markdown" + (handed_over ? ", handed" : "");
    std::printf("%-28s %8.2f MB in %7.2f s = %7.2f MB/s%s\n", label.c_str(), big.size() / 1048576.0, s,
                big.size() / 1048576.0 / s, ok ? "" : " (failed)");
    if (only == "big-floor" && ok) stored_format_floor(dir / "bench.db", dir, big, page_size);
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
  if (only.empty() || only == "headings") {
    std::string text;
    for (int part = 0; part < 7143; ++part) {
      text += "# 第" + std::to_string(part) + "部分\n";
      for (int k = 0; k < 6; ++k) text += "## 节" + std::to_string(part) + "." + std::to_string(k) + "\n内容\n";
    }
    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::thread writer([&] {
      db::Session s = database.session();
      while (!done) {
        const auto start = std::chrono::steady_clock::now();
        s.execute("INSERT OR REPLACE INTO tenants (id, name, created_at, updated_at) VALUES ('tenant_writer', 'w', ?, ?)",
                  {std::string("2026-01-01 00:00:00"), std::string("2026-01-01 00:00:00")});
        s.commit();
        waits.push_back(seconds_since(start) * 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ingest(context, "kb_headings", "headings.md", text);
    const double s = seconds_since(start);
    done = true;
    writer.join();
    std::printf("%-28s %8.2f MB in %7.2f s%s; concurrent writes %zu, p99 %.1f ms, max %.1f ms\n",
                "50,000 headings", text.size() / 1048576.0, s, ok ? "" : " (failed)", waits.size(),
                bench::percentile(waits, 0.99), *std::max_element(waits.begin(), waits.end()));
  }
  if (only.empty() || only == "reader") {
    std::string html = "<html><body>";
    for (int i = 0; html.size() < 2048; ++i) html += "<p>" + section(i).substr(0, 120) + "</p>";
    html += "</body></html>";
    constexpr int kRuns = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) knowledge::extract_text_in_process("a.html", std::string(html));
    const double here = seconds_since(start) * 1000.0 / kRuns;
    std::vector<double> times;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
      const auto one = std::chrono::steady_clock::now();
      knowledge::extract_text("a.html", html);
      times.push_back(seconds_since(one) * 1000.0);
    }
    const double child = seconds_since(start) * 1000.0 / kRuns;
    std::printf("%-28s %8.2f ms in the child, %.2f ms here: %.2f ms a document more (p50 %.2f, p90 %.2f ms)\n",
                "small HTML, reader child", child, here, child - here, bench::percentile(times, 0.5),
                bench::percentile(times, 0.9));
  }
  async_jobs::join_async_jobs();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
