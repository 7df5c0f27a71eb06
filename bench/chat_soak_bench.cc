// Memory over a long run of streamed chat turns: batches of concurrent turns, each in a new session, in-process over
// real HTTP against an instant fake model, with the chat routes and the allocator policy as the application sets them.
// The fake model runs in a child process of its own, as a model provider would: its threads, connections and records
// are not the server's memory. Each batch ends once its turns, their session titles and their memory captures have
// ended, so that a sample holds what the turns left behind, not the work still in flight (a backlog of queued captures
// that grew or shrank between samples made the growth figure differ by up to 2 KB per turn between runs of one binary).
// After every few batches it prints the process's resident memory as the batch ends and once the allocator has handed
// its free memory back (what the server's release thread does within a second of a burst), with the bytes the allocator
// has handed out, and at the end how much the resident memory grows per turn over the last 1,000 turns and over each
// 1,000 turns that end at a multiple of 500 (targets: 80 MB after 3,500 turns, under 0.5 KB per turn over turns 2,500
// to 3,500; `make bench` runs 7,000 to show whether the growth slows down as caches with a bound fill). Then where the
// resident memory lies (arenas, stacks, files) and the threads by name, how long the last memory jobs ran, the memory
// once the jobs still queued ran and once the server stayed quiet for its workers' idle spell, the model calls per
// turn, and what one queued memory-capture job holds. Prints figures only; never fails a build.
//   chat_soak_bench [batches (70)] [concurrent turns per batch (50)]
//   SQLITE_MEMSTATUS=1: also SQLite's share of the bytes handed out (SQLite then counts them under a lock).
//   SOAK_MALLOC_INFO=path: the allocator's malloc_info() report at the end of the turns, into that file.
//   SOAK_IDLE_SECONDS=n: after every batch the server stays idle n seconds (its release thread running as the
//   server's does), and the idle memory is printed: resident, handed out, held free, where it lies; then the idle
//   figures' rise from the fresh server and from one batch to the next (`make bench` runs three bursts of 150
//   with 60 s: target within 15 MB of the fresh idle figure, and no rise from one burst to the next).
//   SOAK_MALLOPT="arena_max=2,mmap_threshold=65536": allocator settings over the server's policy (also
//   trim_threshold, top_pad, mxfast), to compare candidates on one binary.
//   SOAK_EXIT_AFTER_TURNS=1: ends the process as the turns end, without freeing anything (for heaptrack: its
//   "leaked" memory is then what was live at that moment; two runs of different lengths compared with
//   heaptrack_print --diff show what grows with the turns).
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/application_config.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/allocator.h"
#include "app/common/time.h"
#include "app/core/session_title.h"
#include "app/core/step_result.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/http/router.h"
#include "app/http/server.h"
#include "app/http/sse.h"
#include "app/memory/jobs.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/crash_hooks.h"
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

void wait_jobs_finished(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (unfinished_jobs() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Where the resident memory lies, from /proc/self/smaps: the main arena ([heap]), the other arenas (mappings
// that start on glibc's 64 MB arena alignment), thread stacks (the 8 MB mappings of the default stack size),
// other anonymous mappings (large blocks mapped on their own), and file-backed pages (code, libraries, SQLite's
// shared WAL index).
struct ResidentParts {
  long main_arena_kb = 0, other_arenas_kb = 0, stacks_kb = 0, other_anon_kb = 0, file_kb = 0;
};

ResidentParts resident_parts() {
  constexpr std::uint64_t kArenaAlign = 64ull << 20;
  constexpr std::uint64_t kStack = 8ull << 20;
  ResidentParts parts;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  long* current = nullptr;
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (current != nullptr) *current += std::stol(line.substr(4));
      continue;
    }
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos || line.find(':') < dash || !std::isxdigit(static_cast<unsigned char>(line[0]))) {
      continue;
    }
    std::istringstream head(line);
    std::string range, perms, offset, dev, inode, path;
    head >> range >> perms >> offset >> dev >> inode;
    std::getline(head >> std::ws, path);
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (!path.empty() && path[0] == '/') {
      current = &parts.file_kb;
    } else if (path == "[heap]") {
      current = &parts.main_arena_kb;
    } else if (begin % kArenaAlign == 0) {
      current = &parts.other_arenas_kb;
    } else if (end - begin <= kStack && end - begin >= kStack - (64 << 10)) {
      current = &parts.stacks_kb;
    } else {
      current = &parts.other_anon_kb;
    }
  }
  return parts;
}

// The process's threads by name, as "name x count, ...".
std::string thread_names() {
  std::map<std::string, int> names;
  for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, count] : names) {
    out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  }
  return out;
}

void print_resident_parts(const char* when) {
  const ResidentParts p = resident_parts();
  std::printf(
      "%s: main arena %.1f MB, other arenas %.1f MB, thread stacks %.1f MB, other anonymous %.1f MB, "
      "file-backed %.1f MB; threads: %s\n",
      when, p.main_arena_kb / 1024.0, p.other_arenas_kb / 1024.0, p.stacks_kb / 1024.0, p.other_anon_kb / 1024.0,
      p.file_kb / 1024.0, thread_names().c_str());
}

// How long the finished jobs of the queue's table ran, as "p50 / p99 ms".
std::string job_run_times() {
  std::vector<double> ms;
  for (const async_jobs::AsyncJobPtr& job : async_jobs::get_async_job_queue().list_recent(1000000)) {
    const async_jobs::AsyncJobRecord r = job->snapshot();
    if (!r.started_at || !r.finished_at) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(*r.finished_at - *r.started_at).count());
  }
  char out[96];
  std::snprintf(out, sizeof out, "%.1f / %.1f ms over the last %zu", bench::percentile(ms, 0.5),
                bench::percentile(ms, 0.99), ms.size());
  return out;
}

// The bytes one memory-capture job holds while it waits in the queue: a thousand captures of a turn like the
// soak's queued on a queue of their own behind a job that waits.
std::size_t bytes_per_queued_capture(const std::shared_ptr<const memory::MemoryJobContext>& context) {
  constexpr int kJobs = 1000;
  async_jobs::AsyncJobQueue queue(1, 500);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  queue.enqueue("gate", [gate] { gate.wait(); });
  session::ChatTurnRequest request;
  request.tenant_id = kTenant;
  request.agent_id = kAgent;
  request.user_id = "user_bench";
  request.message = "你好";
  const Json step_result = core::StepAgentResult{}.to_json();
  allocator::release_free_memory();
  const std::size_t before = allocator::bytes_in_use();
  for (int i = 0; i < kJobs; ++i) {
    memory::enqueue_memory_capture(context, request, "session_0123456789abcdef", step_result, std::nullopt,
                                   "model_0123456789abcdef", "message_0123456789abcdef", &queue);
  }
  const std::size_t after = allocator::bytes_in_use();
  open.set_value();
  queue.shutdown();
  queue.join();
  return after > before ? (after - before) / kJobs : 0;
}

// The resident memory's growth per turn over the `window` batches that end with batch `end` (1-based), in KB: the
// slope of a least-squares line through their samples and the one before them, so one noisy sample does not make
// a trend.
double growth_per_turn(const std::vector<long>& rss_after, int end, int window, int concurrent) {
  double sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
  const int n = window + 1;
  for (int i = end - n; i < end; ++i) {
    const double x = static_cast<double>(i + 1) * concurrent;  // turns after this sample's batch
    const double y = static_cast<double>(rss_after[i]);
    sum_x += x;
    sum_y += y;
    sum_xx += x * x;
    sum_xy += x * y;
  }
  return (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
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

// The idle figures of the process now: resident, resident without file-backed pages (code and libraries, which the
// system's page cache may drop and fetch again whatever the process does: on a busy machine they alone move the
// resident figure by several MB from one sample to the next), handed out, and held free by the allocator, in KB.
struct IdleFigures {
  long resident_kb, anonymous_kb;
  std::size_t in_use_kb, free_kb;
};

IdleFigures idle_figures(const char* when) {
  const long resident = bench::resident_memory_kb();
  const IdleFigures f{resident, resident - resident_parts().file_kb, allocator::bytes_in_use() / 1024,
                      allocator::free_bytes_held() / 1024};
  std::printf("%s: idle RSS %.1f MB, %.1f MB handed out, %.1f MB held free\n", when, f.resident_kb / 1024.0,
              f.in_use_kb / 1024.0, f.free_kb / 1024.0);
  print_resident_parts("  where it lies");
  return f;
}

// SOAK_MALLOPT's settings, each printed as it is set.
void apply_mallopt_overrides() {
  const char* text = std::getenv("SOAK_MALLOPT");
  if (text == nullptr) return;
  static const std::map<std::string, int> kParams = {{"arena_max", M_ARENA_MAX},
                                                     {"mmap_threshold", M_MMAP_THRESHOLD},
                                                     {"trim_threshold", M_TRIM_THRESHOLD},
                                                     {"top_pad", M_TOP_PAD},
                                                     {"mxfast", M_MXFAST}};
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::size_t eq = item.find('=');
    const auto param = kParams.find(item.substr(0, eq));
    if (eq == std::string::npos || param == kParams.end()) continue;
    const int value = std::atoi(item.c_str() + eq + 1);
    ::mallopt(param->second, value);
    std::printf("mallopt %s = %d\n", param->first.c_str(), value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  allocator::apply_server_policy();
  apply_mallopt_overrides();
  // SQLITE_MEMSTATUS=1: SQLite counts its own memory (the server turns that off: it costs a global lock).
  const bool sqlite_counts = std::getenv("SQLITE_MEMSTATUS") != nullptr;
  if (sqlite_counts) {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    sqlite3_initialize();
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: a run takes minutes
  const int batches = argument(argc, argv, 1, 70);
  const int concurrent = argument(argc, argv, 2, 50);
  runtime_logging::set_stderr_logging_for_tests(false);
  bench::ModelProcess model("这里是长时间运行的回复。");  // first: it forks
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

  // As the server's start-up sets it: the quiet spell's look closes the idle connections a burst left, puts fresh
  // ones in place of the warm ones and copies the job history together.
  allocator::start_periodic_release(&runtime_logging::start_thread, allocator::kReleasePeriod,
                                    allocator::kReleaseSlackBytes, [db = database.db]() mutable {
                                      // Once a burst's surplus connections go, so do the scattered records of its jobs:
                                      // on a thread that ends after them, taking the last blocks they free with it.
                                      if (!db.idle_surplus_due()) return;
                                      allocator::run_on_passing_thread(&runtime_logging::start_thread, "mem-renew", [&] {
                                        if (db.close_idle_surplus() > 0)
                                          async_jobs::get_async_job_queue().compact_history();
                                      });
                                    });
  if (!sqlite_counts) std::printf("(SQLITE_MEMSTATUS=1 in the environment shows SQLite's share)\n");
  std::printf("soak: %d batches of %d concurrent streamed turns, each in a new session\n", batches, concurrent);
  std::printf("RSS before the first turn: %ld KB\n", bench::resident_memory_kb());
  const char* idle_seconds_text = std::getenv("SOAK_IDLE_SECONDS");
  const int idle_seconds = idle_seconds_text != nullptr ? std::atoi(idle_seconds_text) : 0;
  std::vector<IdleFigures> idle;
  if (idle_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    idle.push_back(idle_figures("fresh server"));
  }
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
    // Each sample once the batch's own work has ended (its titles and memory captures too), so that what it counts
    // is what the turns left behind, not how far the queue happened to lag at that moment.
    core::wait_session_title_summaries_ended(std::chrono::seconds(30));
    wait_jobs_finished(std::chrono::seconds(30));
    failed += static_cast<int>(std::count(completed.begin(), completed.end(), 0));
    if (idle_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const std::string when = std::to_string(idle_seconds) + " s after burst " + std::to_string(batch);
      idle.push_back(idle_figures(when.c_str()));
    }
    const long right_after = bench::resident_memory_kb();
    // What the server's release thread hands back within a second of a burst, without waiting for its timer.
    allocator::release_free_memory();
    rss_after.push_back(bench::resident_memory_kb());
    if (batch % kPrintEvery == 0 || batch == batches) {
      const std::string sqlite_share =
          sqlite_counts ? ", " + std::to_string(sqlite3_memory_used() / 1024) + " KB of them SQLite's" : "";
      std::printf("after %5d turns: RSS %ld KB, %ld KB once free memory is handed back (%zu KB handed out%s)\n",
                  batch * concurrent, right_after, rss_after.back(), allocator::bytes_in_use() / 1024,
                  sqlite_share.c_str());
    }
  }
  if (idle.size() > 1) {
    const long fresh = idle.front().resident_kb;
    long worst_rise = 0;
    for (std::size_t i = 2; i < idle.size(); ++i)
      worst_rise = std::max(worst_rise, idle[i].resident_kb - idle[i - 1].resident_kb);
    const long over = idle.back().resident_kb - fresh;
    std::printf(
        "idle RSS %d s after the last burst: %.1f MB over the fresh server's (target within 15 MB: %s); "
        "largest rise from one burst to the next: %.1f MB (target none: %s)\n",
        idle_seconds, over / 1024.0, over <= 15 * 1024 ? "met" : "missed", worst_rise / 1024.0,
        worst_rise <= 1024 ? "met" : "missed");
    std::string anonymous;
    for (const IdleFigures& f : idle) {
      char part[32];
      std::snprintf(part, sizeof part, "%s%.1f", anonymous.empty() ? "" : " / ", f.anonymous_kb / 1024.0);
      anonymous += part;
    }
    std::printf("resident without file-backed pages, fresh and after each burst: %s MB\n", anonymous.c_str());
  }
  if (std::getenv("SOAK_EXIT_AFTER_TURNS") != nullptr) {
    // For a heap profiler: what is allocated at the end of the turns is what it reports as not freed.
    std::fflush(stdout);
    std::_Exit(0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int turns = batches * concurrent;
  std::printf("turns: %d in %.1f s, without complete: %d\n", turns, seconds, failed);

  const int window_batches = std::max(1, kWindowTurns / concurrent);
  if (batches > window_batches) {
    std::printf("growth over the last %d turns: %.2f KB per turn (%ld KB -> %ld KB)\n", window_batches * concurrent,
                growth_per_turn(rss_after, batches, window_batches, concurrent),
                rss_after[batches - window_batches - 1], rss_after.back());
    // The curve: whether what still grows slows down, as caches with a bound fill, or keeps its pace.
    std::string curve;
    const int step = std::max(1, window_batches / 2);
    for (int end_batch = window_batches + step; end_batch <= batches; end_batch += step) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%d-%d: %.2f", curve.empty() ? "" : ", ",
                    (end_batch - window_batches) * concurrent, end_batch * concurrent,
                    growth_per_turn(rss_after, end_batch, window_batches, concurrent));
      curve += part;
    }
    if (!curve.empty()) {
      std::printf("growth per turn over %d turns, by where they end (KB): %s\n", window_batches * concurrent,
                  curve.c_str());
    }
  } else {
    std::printf("growth over the last %d turns: too few batches to tell\n", kWindowTurns);
  }
  print_resident_parts("where it lies");
  std::printf("memory jobs ran: %s\n", job_run_times().c_str());
  if (const char* path = std::getenv("SOAK_MALLOC_INFO")) {
    if (FILE* f = std::fopen(path, "w")) {
      malloc_info(0, f);
      std::fclose(f);
    }
  }
  std::printf("RSS after %d turns: %.1f MB (%zu KB handed out), with %zu jobs of the turns still queued or running\n",
              turns, rss_after.back() / 1024.0, allocator::bytes_in_use() / 1024, unfinished_jobs());
  wait_jobs_finished(std::chrono::minutes(2));
  allocator::release_free_memory();
  std::printf("RSS once those jobs ran: %.1f MB (%zu KB handed out; %zu jobs left)\n",
              bench::resident_memory_kb() / 1024.0, allocator::bytes_in_use() / 1024, unfinished_jobs());
  print_resident_parts("where it lies");
  // A server that stays quiet after the burst: its idle handler workers end, and the release thread hands back
  // what they leave free.
  const auto quiet = http::ServerOptions{}.worker_idle_exit + 2 * allocator::kReleasePeriod;
  std::this_thread::sleep_for(quiet);
  allocator::release_free_memory();
  std::printf("RSS after %lld s without turns: %.1f MB (%zu KB handed out)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()),
              bench::resident_memory_kb() / 1024.0, allocator::bytes_in_use() / 1024);
  print_resident_parts("where it lies");
  std::printf("model calls: %.1f per turn\n", static_cast<double>(model.stop()) / turns);
  {
    // On a database of its own: the jobs, which find no session there, leave their error rows outside the soak's.
    testing::TempDatabase scratch(testing::DbSchema::kInitialized);
    std::printf("a queued memory-capture job holds %zu bytes\n",
                bytes_per_queued_capture(std::make_shared<const memory::MemoryJobContext>(
                    memory::MemoryJobContext{settings, secrets, scratch.db, paths::resource_dir()})));
  }
  allocator::stop_periodic_release();
  return 0;
}
