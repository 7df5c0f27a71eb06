// The workbench trace list (GET /api/enterprise/traces) over a caller with 200 sessions of 500 rows each, through
// the application's router in-process: p50 and p99 over sequential requests (target p50 under 100 ms). Prints
// figures only; never fails a build.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/traces.h"
#include "app/common/time.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/http/router.h"
#include "app/migration/migration.h"
#include "app/security/auth.h"
#include "app/security/install_secret.h"
#include "bench_support.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

// With the counts below the seed writes 200 x 500 = 100,000 event rows and 200 x 20 = 4,000
// message rows, all under this one tenant.
constexpr const char* kTenant = "tenant_bench";
constexpr int kSessions = 200;
constexpr int kRowsPerSession = 500;
constexpr int kMessagesPerSession = 20;
constexpr int kRequests = 40;

// Fills the database with one transaction per session: 1 session row, 500 events and 20 messages,
// so 521 rows a commit. Each session row is inserted before the rows that carry its id.
void seed(db::Database& database) {
  db::Session s = database.session();
  bench::add_tenant_and_user(s, kTenant, "member");
  s.commit();
  // Starting a day back keeps all the seeded times in the past; the latest one is 199 seconds
  // after the start.
  const Timestamp start = utc_now() - std::chrono::hours(24);
  const char* types[] = {"stream_status", "router_decision_created", "tool_call_finished", "stream_delta",
                         "llm_call_finished"};
  for (int i = 0; i < kSessions; ++i) {
    db::ChatSession chat;
    chat.tenant_id = kTenant;
    chat.user_id = "user_bench";
    // Sessions sit one second apart, so their updated_at values are distinct and session 199 is
    // the newest.
    chat.updated_at = start + std::chrono::seconds(i);
    s.insert(chat);
    for (int r = 0; r < kRowsPerSession; ++r) {
      db::AgentEvent e;
      e.tenant_id = kTenant;
      e.session_id = chat.id;
      // The five types take turns: rows 0 and 5 are both stream_status, and a session ends up with
      // 100 rows of each type.
      e.event_type = types[r % 5];
      e.payload_json = Json{{"turn_id", "u"}, {"n", r}, {"text", "正在判断用户意图"}};
      e.created_at = start + std::chrono::milliseconds(r);
      s.insert(e);
    }
    for (int m = 0; m < kMessagesPerSession; ++m) {
      db::Message message;
      message.tenant_id = kTenant;
      message.session_id = chat.id;
      message.role = m % 2 == 0 ? "user" : "assistant";
      message.content = "消息内容 " + std::to_string(m);
      message.created_at = start + std::chrono::milliseconds(m);
      s.insert(message);
    }
    s.commit();
  }
}

}  // namespace

int main() {
  // Line buffering makes each printed line appear at once, even when standard output is a pipe or
  // a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process id in the directory name keeps two runs at the same time from sharing a database
  // file.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-traces-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int code = 0;
  {
    // The inner block ends before the directory is removed, so the router, the secrets and the
    // database are destroyed while their files still exist.
    db::Database database("sqlite:///" + (dir / "bench.db").string());
    migration::init_db(database);
    security::SecretContext secrets("bench-secret", dir);
    const auto seeded = Clock::now();
    seed(database);
    std::printf("seeded %d sessions x %d rows in %.1f s\n", kSessions, kRowsPerSession,
                std::chrono::duration<double>(Clock::now() - seeded).count());

    http::Router app = bench::bearer_router(database, secrets);
    api::register_trace_routes(app);
    const std::vector<double> times = bench::time_gets(app, database, secrets, "user_bench", "/api/enterprise/traces",
                                                       std::string("tenant_id=") + kTenant, kRequests);
    const double p50 = bench::percentile(times, 0.5);
    std::printf("GET /api/enterprise/traces over %d sessions: p50 %.1f ms, p99 %.1f ms (target p50 < 100 ms: %s)\n",
                kSessions, p50, bench::percentile(times, 0.99), p50 < 100 ? "met" : "missed");
  }
  // The error_code overload reports a failed removal here instead of throwing, so leftover files
  // cannot change the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return code;
}
