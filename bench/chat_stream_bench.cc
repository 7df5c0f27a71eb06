// The streamed chat turn under load, in-process over real HTTP against an instant fake model, with the chat routes
// as the application wires them: the time from the POST to the first relayed delta (p50, p99 over sequential
// turns), then 50 concurrent streams (all must complete, with no "database is locked" and no 5xx), printing turns
// per second, the same for three more rounds of 50 on a warm connection pool, and the process's resident memory.
// For each concurrent round also the time to the turn's first event (session_created, which the turn commits
// before its first model call) and the process's CPU time, which show where a cold first round spends its time.
// The process runs with the server's allocator policy, and the fake model in a child process of its own, so that
// neither its threads nor its allocations are counted as the server's. The whole run is made in five fresh
// processes, since a process has only one cold first round: the first prints every figure, the others their
// concurrent rounds, and the last lines give the median of the five. Prints figures only; never fails a build.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/common/allocator.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/main.h"
#include "app/runtime_logging/logger.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"
#include "bench_support.h"
#include "model_process.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "tenant_bench";
constexpr const char* kAgent = "agent_bench";
constexpr int kSequentialTurns = 60;
constexpr int kConcurrentStreams = 50;
constexpr int kLaterRounds = 3;

std::string resident_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "unknown";
}

struct TurnOutcome {
  int status = -1;
  double first_delta_ms = -1;
  double first_event_ms = -1;
  bool complete = false;
  bool locked = false;
};

TurnOutcome run_turn(const testing::TestClient& client, const Json& body) {
  TurnOutcome outcome;
  const Clock::time_point start = Clock::now();
  std::string seen;
  testing::HttpResult r = client.stream("POST", "/api/chat/stream", body.dump(), [&](std::string_view chunk) {
    if (outcome.first_event_ms < 0 && chunk.find("event: session_created") != std::string_view::npos) {
      outcome.first_event_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (outcome.first_delta_ms < 0 && chunk.find("event: stream_delta") != std::string_view::npos) {
      outcome.first_delta_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return true;
  });
  outcome.status = r.status;
  for (const http::sse::Frame& f : http::sse::parse_frames(r.body)) {
    if (f.event == "complete") outcome.complete = true;
    if (f.data && f.data->find("database is locked") != std::string::npos) outcome.locked = true;
  }
  return outcome;
}

// The process's CPU time so far (user and system), in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fresh process's run: its one cold first round, then its warm rounds.
int run_one_process() {
  allocator::apply_server_policy();  // first, as the launcher does: it must hold before any thread allocates
  runtime_logging::set_stderr_logging_for_tests(false);
  bench::ModelProcess model("这里是基准测试的回复。");  // before any thread: it forks
  testing::TempDatabase database(testing::DbSchema::kInitialized);
  testing::TempDir data_dir("quorvia-bench");
  config::Settings settings;
  security::SecretContext secrets("bench-secret", data_dir.path());

  {
    db::Session s = database.db.session();
    bench::add_tenant_and_user(s, kTenant, "member");
    bench::add_chat_agent(s, kTenant, kAgent, model.base_url(), secrets);
    s.commit();
  }

  http::Router app = bench::bearer_router(database.db, secrets);
  // The chat routes as the application wires them (its relay timings and stream pacing).
  const ApplicationConfig config{settings, secrets, database.db, "127.0.0.1"};
  api::register_chat_routes(app, api::ChatApiOptions::from_application(config));
  testing::TestServer server(app);

  testing::TestClient client = server.client();
  client.bearer(bench::bench_user_token(database.db, secrets));
  const Json body{{"tenant_id", kTenant}, {"agent_id", kAgent}, {"message", "你好"}};

  std::vector<double> first_delta;
  int sequential_failures = 0;
  for (int i = 0; i < kSequentialTurns; ++i) {
    TurnOutcome o = run_turn(client, body);
    if (o.first_delta_ms >= 0) first_delta.push_back(o.first_delta_ms);
    if (!o.complete) ++sequential_failures;
  }
  std::printf("sequential turns: %d, without complete: %d\n", kSequentialTurns, sequential_failures);
  std::printf("POST to first relayed delta: p50 %.1f ms, p99 %.1f ms\n", bench::percentile(first_delta, 0.5),
              bench::percentile(first_delta, 0.99));

  // The first round opens the connections its 50 streams need; later rounds find them in the pool.
  struct Round {
    int complete = 0, locked = 0, server_errors = 0;
    std::vector<double> first, first_event;
    double seconds = 0, cpu = 0;
  };
  auto concurrent_round = [&] {
    std::vector<TurnOutcome> outcomes(kConcurrentStreams);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    const double cpu_start = cpu_seconds();
    for (int i = 0; i < kConcurrentStreams; ++i) {
      threads.emplace_back([&, i] { outcomes[i] = run_turn(client, body); });
    }
    for (std::thread& t : threads) t.join();
    Round round;
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.cpu = cpu_seconds() - cpu_start;
    for (const TurnOutcome& o : outcomes) {
      round.complete += o.complete ? 1 : 0;
      round.locked += o.locked ? 1 : 0;
      round.server_errors += o.status >= 500 || o.status < 0 ? 1 : 0;
      if (o.first_delta_ms >= 0) round.first.push_back(o.first_delta_ms);
      if (o.first_event_ms >= 0) round.first_event.push_back(o.first_event_ms);
    }
    return round;
  };
  const Round first = concurrent_round();
  std::printf("%d concurrent streams: %d complete, %d \"database is locked\", %d 5xx or no answer\n",
              kConcurrentStreams, first.complete, first.locked, first.server_errors);
  std::printf("concurrent first delta: p50 %.1f ms, p99 %.1f ms\n", bench::percentile(first.first, 0.5),
              bench::percentile(first.first, 0.99));
  std::printf("concurrent first event: p50 %.1f ms, p99 %.1f ms; CPU %.2f s\n",
              bench::percentile(first.first_event, 0.5), bench::percentile(first.first_event, 0.99), first.cpu);
  std::printf("turns per second: %.1f\n", kConcurrentStreams / first.seconds);
  Round later;
  for (int r = 0; r < kLaterRounds; ++r) {
    Round round = concurrent_round();
    later.complete += round.complete;
    later.locked += round.locked;
    later.server_errors += round.server_errors;
    later.first.insert(later.first.end(), round.first.begin(), round.first.end());
    later.first_event.insert(later.first_event.end(), round.first_event.begin(), round.first_event.end());
    later.cpu += round.cpu / kLaterRounds;
  }
  std::printf("%d more rounds of %d: %d complete, %d \"database is locked\", %d 5xx or no answer\n", kLaterRounds,
              kConcurrentStreams, later.complete, later.locked, later.server_errors);
  std::printf("concurrent first delta, later rounds: p50 %.1f ms, p99 %.1f ms\n", bench::percentile(later.first, 0.5),
              bench::percentile(later.first, 0.99));
  std::printf("concurrent first event, later rounds: p50 %.1f ms, p99 %.1f ms; CPU %.2f s per round\n",
              bench::percentile(later.first_event, 0.5), bench::percentile(later.first_event, 0.99), later.cpu);
  std::printf("server RSS:%s\n", resident_memory().c_str());
  api::wait_stream_workers_ended(std::chrono::seconds(30));
  return 0;
}

// The first round's and the later rounds' figures of each fresh process.
struct ProcessFigures {
  std::vector<double> first_p50, first_p99, later_p50, later_p99;
};

// Passes a process's lines on (all of them, or only its concurrent rounds') and keeps its figures.
void read_figures(FILE* out, bool print_all, ProcessFigures& figures) {
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    double p50 = 0, p99 = 0;
    if (std::sscanf(line, "concurrent first delta: p50 %lf ms, p99 %lf ms", &p50, &p99) == 2) {
      figures.first_p50.push_back(p50);
      figures.first_p99.push_back(p99);
    } else if (std::sscanf(line, "concurrent first delta, later rounds: p50 %lf ms, p99 %lf ms", &p50, &p99) == 2) {
      figures.later_p50.push_back(p50);
      figures.later_p99.push_back(p99);
    }
    if (print_all || std::strstr(line, "concurrent first delta") != nullptr) std::fputs(line, stdout);
  }
}

std::string spread(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  char text[128];
  std::snprintf(text, sizeof text, "median %.1f ms (%.1f to %.1f)", bench::percentile(values, 0.5), values.front(),
                values.back());
  return text;
}

}  // namespace

// A process has one cold first round, and one round's p50 moves by ±30 ms from process to process on the same
// binary: the figure is the median over several fresh processes.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--one-process") == 0) return run_one_process();
  constexpr int kProcesses = 5;
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return 1;
  const std::string command = "'" + self + "' --one-process";
  ProcessFigures figures;
  for (int i = 0; i < kProcesses; ++i) {
    if (i > 0) std::printf("-- fresh process %d of %d\n", i + 1, kProcesses);
    std::fflush(stdout);
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return 1;
    read_figures(out, i == 0, figures);
    ::pclose(out);
  }
  std::printf("first round over %d fresh processes: p50 %s; p99 %s\n", kProcesses, spread(figures.first_p50).c_str(),
              spread(figures.first_p99).c_str());
  std::printf("later rounds over %d fresh processes: p50 %s; p99 %s\n", kProcesses, spread(figures.later_p50).c_str(),
              spread(figures.later_p99).c_str());
  return 0;
}
