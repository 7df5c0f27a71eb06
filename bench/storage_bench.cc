// The storage edges a long-lived installation meets, measured on files of its size. Prints figures only; never
// fails a build.
//   1. Opening one conversation (GET .../messages and .../spans of a 10-message session) on a database with no
//      other events, then with a million events of other sessions of the same tenant: target under 5 ms, and
//      within 2x of the empty database.
//   2. The start's check of the file (PRAGMA quick_check) on a database of 1 GB, from the file system's cache, and
//      what the start's own check (Database::check_before_first_write) costs on it.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/chat.h"
#include "app/api/sessions.h"
#include "app/api/traces.h"
#include "app/common/time.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/migration/migration.h"
#include "bench_support.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "tenant_bench";
constexpr const char* kSession = "session_bench_one";
constexpr int kMessages = 10;
constexpr int kRequests = 50;
constexpr std::int64_t kFillerEvents = 1'000'000;

// The session that is opened: 10 messages, and per turn the events a turn writes (a span among them).
void seed_session(db::Database& database) {
  db::Session s = database.session();
  bench::add_tenant_and_user(s, kTenant, "member");
  db::ChatSession chat;
  chat.id = kSession;
  chat.tenant_id = kTenant;
  chat.user_id = "user_bench";
  s.insert(chat);
  const Timestamp start = utc_now() - std::chrono::hours(1);
  for (int m = 0; m < kMessages; ++m) {
    db::Message message;
    message.tenant_id = kTenant;
    message.session_id = kSession;
    message.role = m % 2 == 0 ? "user" : "assistant";
    message.content = "消息内容 " + std::to_string(m);
    message.created_at = start + std::chrono::seconds(m);
    s.insert(message);
    for (const char* type : {m % 2 == 0 ? "user_message_received" : "assistant_message_created", "llm_call_finished",
                             "stream_status", "complete"}) {
      db::AgentEvent e;
      e.tenant_id = kTenant;
      e.session_id = kSession;
      e.event_type = type;
      e.payload_json = Json{{"message_id", message.id}, {"text", "正在判断用户意图"}};
      e.created_at = start + std::chrono::seconds(m);
      s.insert(e);
    }
  }
  s.commit();
}

// `count` events of other sessions of the tenant (20 a session), written by one statement.
void add_filler_events(db::Database& database, std::int64_t count) {
  db::Session s = database.session();
  s.flush();
  s.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO agent_events (id, tenant_id, session_id, event_type, payload_json, created_at) "
      "SELECT printf('evt_%016x', i), ?, printf('session_%08d', i / 20), "
      "CASE i % 4 WHEN 0 THEN 'user_message_received' WHEN 1 THEN 'llm_call_finished' WHEN 2 THEN 'stream_delta' "
      "ELSE 'complete' END, '{\"text\":\"正在判断用户意图\",\"n\":' || i || '}', "
      "strftime('%Y-%m-%d %H:%M:%f000', 'now', '-' || (i % 86400) || ' seconds') FROM n",
      {count, std::string(kTenant)});
  s.commit();
}

struct Figures {
  double messages_ms, spans_ms;
};

Figures time_session(http::Router& app, db::Database& database, const security::SecretContext& secrets) {
  const std::string query = std::string("tenant_id=") + kTenant;
  const std::string base = std::string("/api/chat/sessions/") + kSession;
  const auto p50 = [&](const std::string& path) {
    return bench::percentile(bench::time_gets(app, database, secrets, "user_bench", path, query, kRequests), 0.5);
  };
  return Figures{p50(base + "/messages"), p50(base + "/spans")};
}

void bench_session_opening(const std::filesystem::path& dir) {
  db::Database database("sqlite:///" + (dir / "sessions.db").string());
  migration::init_db(database);
  security::SecretContext secrets("bench-secret", dir);
  seed_session(database);
  http::Router app = bench::bearer_router(database, secrets);
  api::ChatApiOptions options{.database = database, .settings = {}, .secrets = secrets, .resource_dir = dir};
  api::register_session_routes(app, options);
  api::register_trace_routes(app);

  const Figures empty = time_session(app, database, secrets);
  const auto filled = Clock::now();
  add_filler_events(database, kFillerEvents);
  std::printf("added %lld events of other sessions in %.1f s\n", static_cast<long long>(kFillerEvents),
              std::chrono::duration<double>(Clock::now() - filled).count());
  const Figures full = time_session(app, database, secrets);
  const auto line = [](const char* what, double before, double after) {
    const bool met = after < 5.0 && after <= 2 * std::max(before, 0.5);
    std::printf(
        "GET %s of a %d-message session: p50 %.2f ms alone, %.2f ms beside %lld other events "
        "(target < 5 ms and within 2x: %s)\n",
        what, kMessages, before, after, static_cast<long long>(kFillerEvents), met ? "met" : "missed");
  };
  line("messages", empty.messages_ms, full.messages_ms);
  line("spans", empty.spans_ms, full.spans_ms);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void bench_start_check(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "large.db";
  constexpr std::int64_t kTarget = 1024ll * 1024 * 1024;
  {
    db::Database database("sqlite:///" + file.string());
    migration::init_db(database);
    add_filler_events(database, kFillerEvents);
    db::Session s = database.session();
    // Wide rows up to a gigabyte, each in a table with an index as the installation's are.
    s.execute("CREATE TABLE filler (id INTEGER PRIMARY KEY, tag TEXT, body TEXT)");
    s.execute("CREATE INDEX ix_filler_tag ON filler(tag)");
    while (static_cast<std::int64_t>(std::filesystem::file_size(file)) < kTarget) {
      s.flush();
      s.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20000) "
          "INSERT INTO filler (tag, body) SELECT hex(randomblob(8)), hex(randomblob(1500)) FROM n");
      s.commit();
      s.rows("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / (1024 * 1024);
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (int run = 0; run < 2; ++run) {
    const auto start = Clock::now();
    sqlite3_exec(db, "PRAGMA quick_check(1)", nullptr, nullptr, nullptr);
    std::printf("PRAGMA quick_check on a %.0f MB database: %.2f s (run %d, the file in the system's cache)\n", mb,
                seconds_since(start), run + 1);
  }
  sqlite3_close_v2(db);
  db::Database database("sqlite:///" + file.string());
  const auto start = Clock::now();
  database.check_before_first_write();
  std::printf("the start's check of that file (quick_check only below %llu MB, else header and schema): %.3f s\n",
              static_cast<unsigned long long>(db::Database::kQuickCheckMaxBytes / (1024 * 1024)), seconds_since(start));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-storage-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  bench_session_opening(dir);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bench_start_check(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
