/*
 * Supplies the servers that MCP client tests talk to, and the helpers that wait on them. The stdio
 * side writes a Python script to disk and builds the configuration that runs it. The HTTP fake
 * runs its listener on its own thread: handlers log each request, ask the test's callbacks for an
 * answer, and for SSE pass events through a queue that the stream's content provider drains. One
 * mutex guards the request log and the queues, but not the callbacks, so tests set those before
 * the client connects.
 */
#include "app/testing/mcp_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/common/fs.h"
#include "app/http/server.h"

namespace quorvia::testing {

namespace {

// Answers one JSON message per input line and skips those without an id, since notifications
// expect no reply. A mode that matches no branch simply behaves well. The tools/list result
// carries a bare string beside the real tool, so a client has to cope with a non-object entry. In
// noisy mode the junk is followed by the real reply, while burst and huge_line sleep before
// reaching the final send.
constexpr const char* kHostileServer = R"PY(
import json, os, signal, subprocess, sys, time

mode = sys.argv[1]
extra = sys.argv[2:]

def send(obj_or_text):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, ensure_ascii=False)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

if mode == "ignore_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "grandchild":
    child = subprocess.Popen(["sleep", "300"])
    with open(extra[0], "w") as f:
        f.write(str(child.pid))

for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if mode in ("silent", "ignore_term"):
        continue
    if mode == "early_exit":
        sys.stderr.write("boom: " + (extra[0] if extra else "") + "\n")
        sys.stderr.flush()
        sys.exit(3)
    if mode == "stderr_flood":
        sys.stderr.write("x" * (1024 * 1024))
        sys.stderr.flush()
    if message["method"] == "tools/call":
        result = {"content": [{"type": "text", "text": json.dumps(message["params"]["arguments"])}]}
    elif message["method"] == "tools/list":
        result = {"tools": [{"name": "t", "inputSchema": {"type": "object"}}, "not an object"]}
    else:
        result = {"protocolVersion": "2024-11-05", "capabilities": {}}
    reply = {"jsonrpc": "2.0", "id": message["id"], "result": result}
    if mode == "noisy":
        send("starting up, not JSON")
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        send({"jsonrpc": "2.0", "id": message["id"], "method": "roots/list", "params": {}})
        send([1, 2])
    if mode == "huge_line" and message["method"] == "tools/call":
        # 70 MB on one line, written in pieces, then it stays alive and silent.
        for _ in range(70):
            sys.stdout.write("x" * (1024 * 1024))
        sys.stdout.write("\n")
        sys.stdout.flush()
        time.sleep(300)
    if mode == "burst" and message["method"] == "tools/call":
        sys.stdout.write(json.dumps(reply) + "\n" + json.dumps({"jsonrpc": "2.0", "method": "later"}) + "\n")
        sys.stdout.flush()
        time.sleep(300)
    send(reply)
)PY";

}  // namespace

std::filesystem::path write_hostile_mcp_server(const TempDir& dir) {
  return dir.write_file("hostile_mcp_server.py", kHostileServer);
}

// The script path comes first, so Python sees the mode as argv[1] and the extras from argv[2]:
// mode early_exit with extra "x" puts "boom: x" on stderr.
Json hostile_stdio_config(const std::filesystem::path& script, const std::string& mode,
                          const std::vector<std::string>& extra) {
  Json args = Json::array({script.string(), mode});
  for (const std::string& e : extra) args.push_back(e);
  return Json{{"transport", "stdio"}, {"command", kSystemPython}, {"args", args}};
}

std::filesystem::path demo_stdio_server_script() {
  return std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources" / "mock_servers" / "mcp_stdio_server.py";
}

namespace {
bool gone_now(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or brackets, so the search runs from the end: in "42 (a) b) Z 1" the last bracket is
  // followed by a space and then Z. Empty content means that the process vanished between open and
  // read.
  const std::size_t close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}
}  // namespace

bool process_gone(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The state is checked before the deadline, so even a zero wait gets one look.
  while (!gone_now(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, because a socket is not reliably reusable after a failed
    // connect.
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---- FakeMcpHttpServer -------------------------------------------------------------------------------------

FakeMcpHttpServer::FakeMcpHttpServer() {
  // An open SSE stream occupies a worker for as long as it lasts, so the pool needs spare threads
  // to serve the POSTs that feed it.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // A body that is not JSON reaches the callback as a null value instead of being refused here.
    const Json message = json::try_parse(req.body).value_or(Json());
    if (!on_http) {
      res.status = 500;
      return;
    }
    const HttpAnswer answer = on_http(message);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  });
  server_.Get("/sse", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Each stream has its own queue, so a stream the client already left cannot take the events of the next.
    auto queue = std::make_shared<std::deque<std::string>>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outbox_ = queue;
    }
    // This has to follow the assignment of outbox_, because push_events writes to whichever queue
    // is current.
    if (!sse_endpoint.empty()) push_events({"event: endpoint\ndata: " + sse_endpoint + "\n\n"});
    res.set_chunked_content_provider("text/event-stream", [this, queue](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 50 ms limit lets an idle stream return regularly, so that a client that has left is
      // noticed through is_writable, and a stop is seen even if its notification was missed.
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue->empty() || stopping_.load(); });
      if (stopping_.load()) return false;
      while (!queue->empty()) {
        const std::string event = std::move(queue->front());
        queue->pop_front();
        if (!sink.write(event.data(), event.size())) return false;
      }
      return sink.is_writable();
    });
  });
  auto on_message = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const Json message = json::try_parse(req.body).value_or(Json());
    // The events are queued before the 202 is sent, so the client may read the reply on its stream
    // before its POST completes.
    if (on_sse_post) push_events(on_sse_post(message));
    res.status = 202;
    res.set_content("Accepted", "text/plain");
  };
  server_.Post("/messages", on_message);
  server_.Post("/other/messages", on_message);
  // Binding happens here and not on the thread, so url() has its real port as soon as the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeMcpHttpServer::~FakeMcpHttpServer() {
  // The flag is raised before the stop so that stream providers return false and release their
  // workers, which lets the listening thread finish and be joined.
  stopping_.store(true);
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMcpHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeMcpHttpServer::record(const httplib::Request& req) {
  std::string path = req.path;
  if (!req.params.empty()) {
    std::string query;
    // The query is rebuilt from decoded parameters, so it can differ from the text sent: "a=%20"
    // is logged as "a= ".
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    path += "?" + query;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(Seen{.method = req.method, .path = path, .headers = req.headers, .body = req.body});
}

void FakeMcpHttpServer::push_events(const std::vector<std::string>& events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events pushed before any stream was opened are dropped, not kept for the first one.
    if (!outbox_) return;
    for (const std::string& e : events) outbox_->push_back(e);
  }
  cv_.notify_all();
}

std::vector<FakeMcpHttpServer::Seen> FakeMcpHttpServer::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// ---- EverythingServer --------------------------------------------------------------------------------------

std::filesystem::path EverythingServer::entry_script() {
  return std::filesystem::path(QUORVIA_SOURCE_DIR) /
         "tests/mcp_everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

Json EverythingServer::stdio_config(const Json& env) {
  Json config{{"transport", "stdio"}, {"command", "node"}, {"args", Json::array({entry_script().string(), "stdio"})}};
  if (!env.empty()) config["env"] = env;
  return config;
}

EverythingServer::EverythingServer(const std::string& transport, process::Environment env) {
  port_ = http::find_free_port();
  process::SpawnOptions options;
  options.argv = {"node", entry_script().string(), transport};
  options.env = process::base_child_environment();
  for (auto& [k, v] : env) options.env[k] = v;
  // PORT is set after the caller's variables, so they cannot move the server away from the port
  // that is polled below.
  options.env["PORT"] = std::to_string(port_);
  child_.emplace(process::Child::spawn(options));
  ready_ = wait_for_port(port_, std::chrono::seconds(20));
}

std::string EverythingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quorvia::testing
