// Document ingest as a user waits for it: the upload posted over real HTTP to the knowledge routes served in
// process, then the job read polled until it has succeeded. One 20 MB Markdown file (MB/s, target at least 15) and
// small files of about 2 KB one after another (p50 and p99 of the wait, target at most 25 ms), without a model.
// Then the job read itself (what the waiting client polls) once the tenant holds 200 more bases. Then the copies of
// one 30 MB upload (HTML of line breaks and little text, whose reading costs the server next to nothing): the
// process's peak resident memory over what it held before (target at most 2x the upload), and /api/health asked
// every 5 ms meanwhile (p99 target under 50 ms). The server runs in this process under the server's allocator
// policy, as the launcher sets it; the client's side adds nothing to the figure: the body is built before the
// baseline is taken and sent from that buffer through a plain socket, with no copy.
// Prints figures only; never fails a build. Run the "copies" part in a fresh process for its figure: earlier parts
// grow the heap it is measured against.
//
// With an argument, "big", "small", "reads" or "copies", only that part runs, for profiling; a second one sets the
// poll interval in ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/knowledge.h"
#include "app/api/knowledge_bases.h"
#include "app/common/allocator.h"
#include "app/common/encoding.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/runtime_logging/logger.h"
#include "app/security/auth.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"
#include "bench_support.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "tenant_bench";
constexpr int kSmallFiles = 200;
constexpr int kMoreBases = 200;
constexpr int kJobReads = 200;
// How often the waiting client looks at its job, as a workbench's progress poll would (but much tighter, so that
// the figure is the server's and not the poll's).
std::chrono::milliseconds kPollInterval{2};

std::string markdown(std::size_t target_bytes, int salt) {
  static const char* const kTopics[] = {"退款", "发货", "发票", "会员", "积分", "售后", "保修", "价格"};
  std::string out = "# 业务手册 " + std::to_string(salt) + "\n\n";
  for (int i = 0; out.size() < target_bytes; ++i) {
    const std::string topic = kTopics[(salt * 7 + i) % 8];
    out += "## " + topic + "规则 " + std::to_string(i) + "\n\n";
    for (int p = 0; p < 3; ++p) {
      out += topic + "申请需在三个工作日内完成审核，逾期自动关闭。Order " + std::to_string(i * 3 + p) +
             " must be reviewed by the finance team before the refund is paid out to the customer account.\n\n";
    }
  }
  return out;
}

struct Outcome {
  double ms = 0;
  double upload_ms = 0;           // until the upload was answered
  double run_ms = 0;              // from the job's start to its finish, as the job row tells
  double queued_ms = 0;           // from the job's creation to its start
  int reads = 0;                  // job reads until it ended
  std::string status;             // the job's last status, or the failing answer
  std::string knowledge_base_id;  // the job's base
  std::string job_id;
};

Outcome failed(std::string status) {
  Outcome outcome;
  outcome.status = std::move(status);
  return outcome;
}

// Posts the upload into the base (a new one when none is named) and polls the job until it ends.
Outcome upload_and_wait(const testing::TestClient& client, const std::string& base, const std::string& filename,
                        const std::string& text) {
  Json body{{"tenant_id", kTenant}, {"filename", filename}, {"content_base64", enc::base64_encode(text)}};
  if (!base.empty()) body["knowledge_base_id"] = base;
  const std::string raw = body.dump();
  const Clock::time_point start = Clock::now();
  const testing::HttpResult posted =
      client.send("POST", "/api/enterprise/knowledge/documents", raw, "application/json");
  const double upload_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (posted.status != 200) {
    return failed("upload " + std::to_string(posted.status) + ": " + posted.body.substr(0, 200));
  }
  const std::string path = "/api/enterprise/knowledge/jobs/" + posted.json()["id"].get<std::string>() +
                           testing::query_string({{"tenant_id", kTenant}});
  Json job = posted.json();
  int reads = 0;
  while (job["status"] == "queued" || job["status"] == "running") {
    std::this_thread::sleep_for(kPollInterval);
    const testing::HttpResult read = client.get(path);
    if (read.status != 200) return failed("read " + std::to_string(read.status) + ": " + read.body.substr(0, 200));
    job = read.json();
    ++reads;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto at = [&job](const char* key) { return timefmt::parse(json::get_string(job, key)).value_or(Timestamp{}); };
  const double run_ms = std::chrono::duration<double, std::milli>(at("finished_at") - at("started_at")).count();
  const double queued_ms = std::chrono::duration<double, std::milli>(at("started_at") - at("created_at")).count();
  return {ms,
          upload_ms,
          run_ms,
          queued_ms,
          reads,
          json::get_string(job, "status"),
          json::get_string(job, "knowledge_base_id"),
          json::get_string(job, "id")};
}

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Sets the process's peak resident memory back to what it holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// 30 MB of HTML that is line breaks with a sentence now and then.
std::string line_breaks(std::size_t target_bytes) {
  std::string out = "<html><body>";
  out.reserve(target_bytes + 256);
  for (int i = 0; out.size() < target_bytes; ++i) {
    for (int j = 0; j < 2000; ++j) out += "<br>";
    out += "<p>退款申请需在三个工作日内完成审核 " + std::to_string(i) + "</p>";
  }
  out += "</body></html>";
  return out;
}

struct RawAnswer {
  int status = -1;
  std::string body;
};

// Posts `body` from the caller's buffer over a plain loopback socket (no copy of it on the client's side) and reads
// the answer, which the server closes after (Connection: close).
RawAnswer raw_post(int port, const std::string& path, const std::string& token, const std::string& body) {
  RawAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bool sent = true;
  for (const std::string_view part : {std::string_view(head), std::string_view(body)}) {
    for (std::size_t at = 0; sent && at < part.size();) {
      const ssize_t n = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) at += static_cast<std::size_t>(n);
    }
  }
  std::string answer;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(answer.c_str() + 9);
  const std::size_t end = answer.find("\r\n\r\n");
  if (end != std::string::npos) out.body = answer.substr(end + 4);
  return out;
}

void upload_copies(const testing::TestClient& client, int port, const std::string& token, const std::string& base) {
  const std::string html = line_breaks(30u << 20);
  const std::string raw = json::dump_compact(Json{{"tenant_id", kTenant},
                                                  {"knowledge_base_id", base},
                                                  {"filename", "breaks.html"},
                                                  {"content_base64", enc::base64_encode(html)}});
  const double upload_mb = html.size() / 1048576.0;
  std::atomic<bool> done = false;
  std::vector<double> health;
  std::thread prober([&] {
    const testing::TestClient own = client;
    while (!done) {
      const Clock::time_point start = Clock::now();
      const testing::HttpResult r = own.get("/api/health");
      if (r.status == 200) health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The same body posted to a route that reads it and answers at once: what the transport alone (the client's
  // sending and the server's reading) raises the peak by.
  allocator::release_free_memory();
  reset_peak();
  const long sink_before_kib = status_kib("VmRSS");
  const RawAnswer sunk = raw_post(port, "/bench/sink", token, raw);
  const double sink_mb = (status_kib("VmHWM") - sink_before_kib) / 1024.0;
  allocator::release_free_memory();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the server's kept body blocks go back when idle
  reset_peak();
  const long before_kib = status_kib("VmRSS");
  const Clock::time_point start = Clock::now();
  const RawAnswer posted = raw_post(port, "/api/enterprise/knowledge/documents", token, raw);
  const long answered_kib = status_kib("VmHWM");
  std::string status = "upload " + std::to_string(posted.status);
  if (posted.status == 200) {
    Json job = json::parse(posted.body);
    const std::string path = "/api/enterprise/knowledge/jobs/" + job["id"].get<std::string>() +
                             testing::query_string({{"tenant_id", kTenant}});
    while (job["status"] == "queued" || job["status"] == "running") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      job = client.get(path).json();
    }
    status = json::get_string(job, "status");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kib = status_kib("VmHWM");
  done = true;
  prober.join();
  const double raised_mb = (peak_kib - before_kib) / 1024.0;
  std::printf("%-28s %.1f MB in %.2f s (%s): peak memory +%.1f MB = %.2fx the upload (target <= 2x)\n",
              "one 30 MB <br> HTML upload", upload_mb, seconds, status.c_str(), raised_mb, raised_mb / upload_mb);
  std::printf("  of it by the upload's answer (the body read, the file written; the job may have begun): +%.1f MB\n",
              (answered_kib - before_kib) / 1024.0);
  std::printf("  /api/health meanwhile: %zu asks, p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 50 ms)\n",
              health.size(), bench::percentile(health, 0.5), bench::percentile(health, 0.99),
              health.empty() ? 0.0 : *std::max_element(health.begin(), health.end()));
  std::printf("  the same body taken whole by a route that answers at once (%d): peak +%.1f MB = %.2fx\n", sunk.status,
              sink_mb, sink_mb / upload_mb);
  std::printf(
      "  (the server's side only: the body was built before each baseline and sent from that buffer through a"
      " plain socket)\n");
}

}  // namespace

int main(int argc, char** argv) {
  allocator::apply_server_policy();  // first, as the launcher does: it must hold before any thread allocates
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2) kPollInterval = std::chrono::milliseconds(std::atoi(argv[2]));
  runtime_logging::set_stderr_logging_for_tests(false);
  testing::TempDatabase database(testing::DbSchema::kInitialized);
  testing::TempDir data_dir("quorvia-bench");
  security::SecretContext secrets("bench-secret", data_dir.path());
  {
    db::Session s = database.db.session();
    bench::add_tenant_and_user(s, kTenant, "admin");
    db::AgentProfile overall;
    overall.id = "agent_bench_overall";
    overall.tenant_id = kTenant;
    overall.name = "overall";
    overall.is_overall = true;
    s.insert(overall);
    s.commit();
  }
  http::Router app = bench::bearer_router(database.db, secrets);
  api::register_knowledge_routes(app,
                                 api::KnowledgeApiOptions{config::Settings{}, secrets, database.db,
                                                          std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources"});
  api::register_knowledge_base_routes(app);
  app.get("/api/health", http::RouteOptions().non_blocking(),
          [](http::RequestContext&) { return Json{{"status", "ok"}, {"app", "Quorvia"}}; });
  app.post("/bench/sink", http::RouteOptions().max_body(http::kFileCarryingBodyLimit),
           [](http::RequestContext& ctx) { return Json{{"bytes", ctx.body_bytes().size()}}; });
  testing::TestServer server(app);
  testing::TestClient client = server.client();
  const std::string token = bench::bench_user_token(database.db, secrets);
  client.bearer(token);

  std::printf("knowledge ingest through the API, upload to \"succeeded\" (targets >= 15 MB/s, 2 KB <= 25 ms)\n");
  // A first upload makes the base that the measured ones go into, as a user's uploads into a chosen base do.
  const Outcome first = upload_and_wait(client, "", "first.md", markdown(512, 0));
  if (first.status != "succeeded") std::printf("first upload: %s\n", first.status.c_str());
  const std::string base = first.knowledge_base_id;
  if (only.empty() || only == "big") {
    const std::string big = markdown(20u << 20, 0);
    const Outcome o = upload_and_wait(client, base, "big.md", big);
    std::printf("%-28s %8.2f MB in %7.2f s = %7.2f MB/s (%s)\n", "one 20 MB Markdown", big.size() / 1048576.0,
                o.ms / 1000, big.size() / 1048576.0 / (o.ms / 1000), o.status.c_str());
    std::printf("  the upload's answer %.2f s, queued %.2f s, the job's run %.2f s\n", o.upload_ms / 1000,
                o.queued_ms / 1000, o.run_ms / 1000);
  }
  if (only.empty() || only == "small") {
    std::vector<double> times, uploads, runs, queued, reads;
    int failed = 0;
    for (int i = 0; i < kSmallFiles; ++i) {
      const Outcome o = upload_and_wait(client, base, "doc_" + std::to_string(i) + ".md", markdown(2048, i));
      if (o.status != "succeeded") {
        if (failed++ == 0) std::printf("small file %d: %s\n", i, o.status.c_str());
        continue;
      }
      times.push_back(o.ms);
      uploads.push_back(o.upload_ms);
      runs.push_back(o.run_ms);
      queued.push_back(o.queued_ms);
      reads.push_back(o.reads);
    }
    std::printf("%d files of ~2 KB one by one: p50 %.1f ms, p99 %.1f ms%s\n", kSmallFiles,
                bench::percentile(times, 0.5), bench::percentile(times, 0.99), failed ? " (some failed)" : "");
    std::printf("  the upload's answer p50 %.1f ms, queued p50 %.1f ms, the job's run p50 %.1f ms, %.0f job reads\n",
                bench::percentile(uploads, 0.5), bench::percentile(queued, 0.5), bench::percentile(runs, 0.5),
                bench::percentile(reads, 0.5));
  }
  if (only.empty() || only == "reads") {
    for (int i = 0; i < kMoreBases; ++i) {
      const testing::HttpResult made = client.post("/api/enterprise/knowledge-bases",
                                                   Json{{"tenant_id", kTenant}, {"name", "base " + std::to_string(i)}});
      if (made.status != 200) {
        std::printf("making a base: %d %s\n", made.status, made.body.substr(0, 200).c_str());
        break;
      }
    }
    const std::string path =
        "/api/enterprise/knowledge/jobs/" + first.job_id + testing::query_string({{"tenant_id", kTenant}});
    std::vector<double> times;
    for (int i = 0; i < kJobReads; ++i) {
      const Clock::time_point start = Clock::now();
      const testing::HttpResult read = client.get(path);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (read.status != 200) {
        std::printf("job read: %d %s\n", read.status, read.body.substr(0, 200).c_str());
        break;
      }
    }
    std::printf("%-28s p50 %.2f ms, p99 %.2f ms (%d bases in the tenant)\n", "the job read",
                bench::percentile(times, 0.5), bench::percentile(times, 0.99), kMoreBases + 1);
  }
  if (only.empty() || only == "copies") upload_copies(client, server.port(), token, base);
  return 0;
}
