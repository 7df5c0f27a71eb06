// The HTTP server of the process: HTTP/1.1 on Asio, a few I/O threads that hold every connection (idle, slow or
// streaming) without a thread each, and a bounded pool of workers that run the blocking handlers. Every request
// is dispatched into one Router. Outside input is bounded while it is read: header bytes and time, body bytes
// (chunked bodies too, and all bodies in memory together), and stalls. The router's start-up hooks run before
// the port is bound, so the port refuses connections until the application is ready.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "app/http/router.h"

namespace quorvia::http {

struct ServerOptions {
  std::size_t threads = 128;           // workers for handlers (started on demand); streams hold one while they last
  std::size_t io_threads = 0;          // connection loops, a thread each (0: from the core count); run()'s accepts
  int keep_alive_timeout_seconds = 2;  // an idle kept-alive connection is closed after this
  std::size_t keep_alive_max_count = 10000;            // requests per connection
  int header_timeout_seconds = 5;                      // from a request's first byte to its last header line
  int read_timeout_seconds = 30;                       // a body that sends nothing for this long is dropped
  int write_timeout_seconds = 600;                     // a slow reader of a long stream is not cut off early
  std::size_t max_header_bytes = 64 * 1024;            // request line and header fields: 431 above
  std::size_t payload_max_length = 8 * 1024 * 1024;    // one body: 413 above (a route may set its own cap)
  std::size_t body_memory_budget = 256 * 1024 * 1024;  // bodies held in memory at once: 503 above
  int listen_backlog = 512;
  // A handler worker that has had no job for this long ends (the next busy moment starts workers again).
  std::chrono::milliseconds worker_idle_exit{10000};
};

class Server {
 public:
  // The router must outlive the server and not change while it serves.
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();  // stops and waits for run() to return when it runs on another thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start-up hooks (an exception from one passes to the caller and nothing is bound), then binds
  // host:port (0: a free port) and serves until stop(); then runs the shut-down hooks once. Returns false when
  // the address cannot be bound (the shut-down hooks still run). A stop() before the binding skips serving.
  bool run(const std::string& host, int port);

  // From any thread, also from a signal handler: sets a flag; the server then closes its listening socket and
  // idle connections, and run() returns once the running requests ended (streams see their writer closed).
  void stop();

  bool is_running() const;                   // accepting connections
  int port() const { return port_.load(); }  // the bound port, 0 before binding

  struct Impl;  // internal to the server's sources (server_internal.h)

 private:
  const Router& router_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> port_{0};
  std::atomic<bool> in_run_{false};
  std::mutex run_mutex_;  // held for the whole of run(): the destructor waits on it
};

// A port that was free on `host` a moment ago (bound to port 0 and released). For tests that need to know a
// port before the server binds it.
int find_free_port(const std::string& host = "127.0.0.1");

}  // namespace quorvia::http
