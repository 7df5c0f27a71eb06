// Memory over a long run of streamed chat turns: batches of concurrent turns, each in a new session, in-process over
// real HTTP against an instant fake model, with the chat routes and the allocator policy as the application sets
// them. The fake model runs in a child process of its own, as a model provider would: its threads, connections
// and records are not the server's memory. After every few batches it prints the process's resident memory as the
// batch ends and once the allocator has handed its free memory back (what the server's release thread does within
// a second of a burst), with the bytes the allocator has handed out, and at the end how much the resident memory
// grows per turn over the last 1,000 turns (targets: 80 MB after 3,500 turns, under 0.5 KB per turn). Prints
// figures only; never fails a build.
//   chat_soak_bench [batches (70)] [concurrent turns per batch (50)]
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/application_config.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/allocator.h"
#include "app/common/time.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"
#include "bench_support.h"

namespace {

using namespace quorvia;

constexpr const char* kTenant = "tenant_soak";
constexpr const char* kAgent = "agent_soak";
constexpr int kWindowTurns = 1000;  // the growth figure covers the last this many turns
constexpr int kPrintEvery = 5;      // batches between two printed lines

// Jobs of the process's queue not finished yet (each turn queues its memory capture there).
std::size_t unfinished_jobs() {
  std::size_t n = 0;
  for (const async_jobs::AsyncJobPtr& job : async_jobs::get_async_job_queue().list_recent(1000000)) {
    n += job->finished() ? 0 : 1;
  }
  return n;
}

int argument(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  const int value = std::atoi(argv[index]);
  return value > 0 ? value : fallback;
}

// One streamed turn without a session id, so the turn opens a new session; true when it relayed "complete".
bool streamed_turn_completes(const testing::TestClient& client, const std::string& body) {
  testing::HttpResult r = client.stream("POST", "/api/chat/stream", body, [](std::string_view) { return true; });
  if (r.status != 200) return false;
  for (const http::sse::Frame& f : http::sse::parse_frames(r.body)) {
    if (f.event == "complete") return true;
  }
  return false;
}

// The instant fake model in a child process, forked before this process starts a thread. It serves until the
// parent's end of its pipe closes, forgetting the requests it recorded once a second.
class ModelProcess {
 public:
  ModelProcess() {
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      serve(port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    if (::read(port_pipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) std::abort();
    ::close(port_pipe[0]);
  }
  ~ModelProcess() {
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  [[noreturn]] static void serve(int port_fd, int stop_fd) {
    {
      testing::FakeModelServer model;
      model.set_fallback(testing::FakeReply::stream_text({"你好，", "这里是长时间运行的回复。"}));
      const int port = model.port();
      if (::write(port_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
      ::close(port_fd);
      pollfd stop{stop_fd, POLLIN, 0};
      while (::poll(&stop, 1, 1000) == 0) model.clear_requests();
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  allocator::apply_server_policy();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: a run takes minutes
  const int batches = argument(argc, argv, 1, 70);
  const int concurrent = argument(argc, argv, 2, 50);
  runtime_logging::set_stderr_logging_for_tests(false);
  const ModelProcess model;  // first: it forks
  testing::TempDatabase database(testing::DbSchema::kInitialized);
  testing::TempDir data_dir("quorvia-soak");
  security::SecretContext secrets("soak-secret", data_dir.path());

  {
    db::Session s = database.db.session();
    bench::add_tenant_and_user(s, kTenant, "member");
    bench::add_chat_agent(s, kTenant, kAgent, model.base_url(), secrets);
    s.commit();
  }

  http::Router app = bench::bearer_router(database.db, secrets);
  const config::Settings settings;
  const ApplicationConfig config{settings, secrets, database.db, "127.0.0.1"};
  api::register_chat_routes(app, api::ChatApiOptions::from_application(config));
  testing::TestServer server(app);
  testing::TestClient client = server.client();
  client.bearer(bench::bench_user_token(database.db, secrets));
  const std::string body = Json{{"tenant_id", kTenant}, {"agent_id", kAgent}, {"message", "你好"}}.dump();

  allocator::start_periodic_release(&runtime_logging::start_thread);
  std::printf("soak: %d batches of %d concurrent streamed turns, each in a new session\n", batches, concurrent);
  std::printf("RSS before the first turn: %ld KB\n", bench::resident_memory_kb());
  std::vector<long> rss_after;  // after each batch, once its turns' workers have ended
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 1; batch <= batches; ++batch) {
    std::vector<char> completed(concurrent, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrent; ++i) {
      threads.emplace_back([&, i] { completed[i] = streamed_turn_completes(client, body) ? 1 : 0; });
    }
    for (std::thread& t : threads) t.join();
    api::wait_stream_workers_ended(std::chrono::seconds(30));
    failed += static_cast<int>(std::count(completed.begin(), completed.end(), 0));
    const long right_after = bench::resident_memory_kb();
    // What the server's release thread hands back within a second of a burst, without waiting for its timer.
    allocator::release_free_memory();
    rss_after.push_back(bench::resident_memory_kb());
    if (batch % kPrintEvery == 0 || batch == batches) {
      std::printf("after %5d turns: RSS %ld KB, %ld KB once free memory is handed back (%zu KB handed out)\n",
                  batch * concurrent, right_after, rss_after.back(), allocator::bytes_in_use() / 1024);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int turns = batches * concurrent;
  std::printf("turns: %d in %.1f s, without complete: %d\n", turns, seconds, failed);

  // The slope of a least-squares line through the samples of the window: one noisy sample does not make a trend.
  const int window_batches = std::max(1, kWindowTurns / concurrent);
  if (batches > window_batches) {
    double sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
    const int n = window_batches + 1;
    for (int i = batches - n; i < batches; ++i) {
      const double x = static_cast<double>(i + 1) * concurrent;  // turns after this sample's batch
      const double y = static_cast<double>(rss_after[i]);
      sum_x += x;
      sum_y += y;
      sum_xx += x * x;
      sum_xy += x * y;
    }
    const double slope = (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
    std::printf("growth over the last %d turns: %.2f KB per turn (%ld KB -> %ld KB)\n", window_batches * concurrent,
                slope, rss_after[batches - n], rss_after.back());
  } else {
    std::printf("growth over the last %d turns: too few batches to tell\n", kWindowTurns);
  }
  std::printf("RSS after %d turns: %.1f MB, with %zu jobs of the turns still queued or running\n", turns,
              rss_after.back() / 1024.0, unfinished_jobs());
  const auto drain_until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (unfinished_jobs() > 0 && std::chrono::steady_clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  allocator::release_free_memory();
  std::printf("RSS once those jobs ran: %.1f MB (%zu left)\n", bench::resident_memory_kb() / 1024.0, unfinished_jobs());
  allocator::stop_periodic_release();
  return 0;
}
