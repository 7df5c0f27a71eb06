// The HTTP server of the process: cpp-httplib with a large worker pool, a deep listen backlog and time-outs that
// suit long streams, every request dispatched into one Router. The router's start-up hooks run before the port
// is bound, so the port refuses connections until the application is ready.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "app/http/router.h"

namespace quorvia::http {

struct ServerOptions {
  std::size_t threads = 128;  // one connection holds one worker for its whole life (streams, keep-alive)
  int keep_alive_timeout_seconds = 2;
  std::size_t keep_alive_max_count = 10000;  // requests per connection; the library default of 5 forces reconnects
  int read_timeout_seconds = 30;
  int write_timeout_seconds = 600;  // a slow reader of a long stream is not cut off early
  std::size_t payload_max_length = 64 * 1024 * 1024;
  int listen_backlog = 512;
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

  // From any thread, also from a signal handler: sets a flag and closes the listening socket; run() returns once
  // the running requests ended (streams see their writer closed).
  void stop();

  bool is_running() const;                   // accepting connections
  int port() const { return port_.load(); }  // the bound port, 0 before binding

 private:
  struct Impl;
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
