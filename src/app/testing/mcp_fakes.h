// Fake and real MCP servers for the MCP client's tests: a hostile stdio server (a Python script whose first
// argument picks how it misbehaves), a scriptable HTTP server for the streamable-HTTP and SSE transports, and
// the reference server from npm started on a free port.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/json.h"
#include "app/common/process.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Writes the hostile stdio server into `dir` and returns its path. Modes (argv[1]):
//   noisy        a log line, a notification and a server request with the pending id before every reply
//   burst        the tools/call reply and another line in one write, then it stays silent and alive
//   early_exit   writes "boom: " and argv[2] to stderr and exits before answering
//   silent       reads and never answers
//   stderr_flood writes 1 MiB to stderr before each reply
//   grandchild   starts `sleep 300` (its pid written to argv[2]), then answers normally
//   ignore_term  ignores SIGTERM and never answers
//   huge_line    answers tools/call with one line of 70 MB, then stays silent and alive
// Every reply to tools/call is {"content": [{"type": "text", "text": "<JSON of the arguments>"}]}.
std::filesystem::path write_hostile_mcp_server(const TempDir& dir);

// The flat configuration that runs `script` with `mode` (and further args) under the system python.
Json hostile_stdio_config(const std::filesystem::path& script, const std::string& mode,
                          const std::vector<std::string>& extra = {});

// The repository's stdio demo server script.
std::filesystem::path demo_stdio_server_script();

// True when the process with this pid is gone (or only a zombie) within `within` (a killed process takes a
// moment to die).
bool process_gone(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(2));

// Waits until 127.0.0.1:port accepts a connection; false after `timeout`.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// An HTTP server on a free loopback port that speaks just enough MCP to drive the client: streamable HTTP at
// /mcp and an SSE stream at /sse whose endpoint event and replies the test shapes.
class FakeMcpHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string path;  // with the query
    httplib::Headers headers;
    std::string body;
  };

  FakeMcpHttpServer();
  ~FakeMcpHttpServer();
  FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
  FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Streamable HTTP: the answer to each POST /mcp message (null answer: 202 with an empty body).
  struct HttpAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    httplib::Headers headers;
  };
  std::function<HttpAnswer(const Json& message)> on_http;

  // SSE: the endpoint event's data (nothing sent when empty) and the stream events that answer a POSTed message
  // (each a complete "event: ...\ndata: ...\n\n" block; none: stay silent).
  std::string sse_endpoint;
  std::function<std::vector<std::string>(const Json& message)> on_sse_post;

  std::vector<Seen> seen() const;

 private:
  void record(const httplib::Request& req);
  void push_events(const std::vector<std::string>& events);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::shared_ptr<std::deque<std::string>> outbox_;  // the queue of the latest stream
  std::atomic<bool> stopping_{false};
};

// The npm reference server ("stdio", "sse" or "streamableHttp"). For the HTTP kinds it is started on a free port
// with `env` plus PATH and PORT, and the constructor waits (at most 20 s) until the port answers.
class EverythingServer {
 public:
  static std::filesystem::path entry_script();
  // The flat configuration of its stdio form, with `env` for the row.
  static Json stdio_config(const Json& env = Json::object());

  EverythingServer(const std::string& transport, process::Environment env = {});
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  int port_ = 0;
  bool ready_ = false;
  std::optional<process::Child> child_;
};

}  // namespace quorvia::testing
