/*
 * Serves a Router over TCP: the thread inside run() accepts sockets on a loop of its own and hands
 * each to one of several connection loops, each with its own thread. stop() only raises a flag,
 * which a timer on the accepting loop polls; from then on the shutdown goes in order: stop
 * accepting, let handlers finish, give answers a short grace, stop the loops, join the threads.
 * What is left is then closed on run()'s thread alone, and the shut-down hooks come last.
 */
#include "app/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/http/connection.h"
#include "app/http/server_internal.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {

namespace {

std::size_t io_thread_count(const ServerOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  // hardware_concurrency() may return 0 when the count is unknown, and the lower bound turns that
  // into 1. 6 cores give 3 loops, 16 give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

}  // namespace

Server::Impl::Impl(const Router& r, const ServerOptions& o)
    : router(r), options(o), pool(o.threads, o.worker_idle_exit), budget(o.body_memory_budget), acceptor(io) {
  for (std::size_t i = 0; i < io_thread_count(o); ++i) loops.push_back(std::make_unique<net::io_context>(1));
}

net::io_context& Server::Impl::loop_for_next_connection() {
  // With 3 loops, connections go to 0, 1, 2, 0 and so on. Relaxed order is enough because only the
  // count matters, and io_thread_count() returns at least 1, so the modulo has a divisor.
  return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

std::vector<net::io_context*> Server::Impl::all_loops() {
  std::vector<net::io_context*> out{&io};
  for (auto& loop : loops) out.push_back(loop.get());
  return out;
}

void Server::Impl::stop_loops() {
  loops_stopped = true;
  io.stop();
  for (auto& loop : loops) loop->stop();
}

void Server::Impl::accept_next() {
  acceptor.async_accept(loop_for_next_connection(), [this](const error_code& ec, tcp::socket socket) {
    if (ec) {
      // begin_stop() lowers accepting before the acceptor is closed, so the accept aborted by that
      // close ends the chain here instead of retrying.
      if (!accepting.load()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto retry = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      // The handler's copy of the pointer keeps the timer alive until it fires; destroying the
      // timer would cancel the wait.
      retry->async_wait([this, retry](const error_code&) {
        if (accepting.load()) accept_next();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // headers and body of one answer leave at once
    const auto loop = socket.get_executor();
    // The accept completes on the accepting loop, so the socket is posted to its own loop and the
    // Connection is built and started there.
    net::post(loop, [this, socket = std::move(socket)]() mutable {
      std::make_shared<Connection>(*this, std::move(socket))->start();
    });
    accept_next();
  });
}

void Server::Impl::begin_stop() {
  stopping = true;
  accepting = false;
  net::post(io, [this] {
    error_code ignored;
    acceptor.close(ignored);
  });
  close_idle_connections();
}

// Hands out strong references, so callers act on connections after the mutex is released; entries
// already expired are skipped.
std::vector<std::shared_ptr<Connection>> Server::Impl::live_connections() {
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard<std::mutex> lock(connections_mutex);
  for (auto& [raw, weak] : connections) {
    if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  return live;
}

void Server::Impl::close_idle_connections() {
  for (auto& c : live_connections()) c->close_if_idle();
}

Server::Server(const Router& router, ServerOptions options)
    : router_(router), options_(options), impl_(std::make_unique<Impl>(router_, options_)) {}

Server::~Server() {
  stop();
  std::lock_guard<std::mutex> wait_for_run(run_mutex_);
}

bool Server::run(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(run_mutex_);
  Impl& impl = *impl_;
  in_run_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{in_run_};

  // An exception here leaves before shut_down exists, so the shut-down hooks do not run in that
  // case.
  router_.run_startup_hooks();

  auto shut_down = [this] {
    try {
      router_.run_shutdown_hooks();
    } catch (...) {
      logging::runtime_log().error("Exception in shut-down hook type=" + logging::current_exception_type_name());
    }
  };
  if (stop_requested_.load()) {
    shut_down();
    return true;
  }

  error_code ec;
  // make_address() parses numeric addresses only and looks up no names, hence the mapping of
  // localhost.
  const net::ip::address address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (!ec) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    impl.acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only (never SO_REUSEPORT), so that a second server can never share the port.
    if (!ec) impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(options_.listen_backlog, ec);
  }
  if (ec) {
    error_code ignored;
    impl.acceptor.close(ignored);
    logging::runtime_log().error("Could not bind " + host + ":" + std::to_string(port));
    shut_down();
    return false;
  }
  // Asks the socket, since port 0 lets the system choose. Stored before accepting is raised, so a
  // caller that sees is_running() can read port().
  port_ = impl.acceptor.local_endpoint().port();
  impl.accepting = true;
  impl.accept_next();

  // stop() only raises a flag (safe anywhere); this timer turns it into the stop of the server, then waits for
  // the running handlers and, briefly, for the answers being written.
  net::steady_timer watch(impl.io);
  Clock::time_point stop_began{};
  std::function<void(const error_code&)> check = [&](const error_code&) {
    if (stop_requested_.load() && !impl.stopping.load()) {
      impl.begin_stop();
      stop_began = Clock::now();
    }
    impl.block_cache.drop_if_idle(Clock::now());
    if (impl.stopping.load()) {
      // Handlers are waited for without a limit. The 2 seconds count from the start of the stop,
      // so if handlers take 3, connections still open get no further grace.
      if (impl.pool.pending() == 0) {
        bool no_connections = false;
        {
          std::lock_guard<std::mutex> guard(impl.connections_mutex);
          no_connections = impl.connections.empty();
        }
        if (no_connections || Clock::now() - stop_began > std::chrono::seconds(2)) {
          impl.stop_loops();
          return;
        }
      }
      // Connections that finished their answer meanwhile are closed as they go idle.
      impl.close_idle_connections();
    }
    watch.expires_after(std::chrono::milliseconds(10));
    watch.async_wait(check);
  };
  watch.expires_after(std::chrono::milliseconds(10));
  watch.async_wait(check);

  std::vector<std::thread> extra;
  for (auto& loop : impl.loops) {
    // A loop with no connection yet waits for one instead of returning.
    extra.push_back(logging::start_thread("http-io", [&loop] {
      auto busy = net::make_work_guard(*loop);
      loop->run();
    }));
  }
  // Blocks until check calls stop_loops(); the timer it keeps re-arming means this loop does not
  // run out of work before that.
  impl.io.run();
  for (std::thread& t : extra) t.join();
  impl.pool.shutdown();
  // The loop has stopped, so this thread alone touches the sockets now: connections left (answers cut off by
  // the stop's grace) are closed, and their aborted handlers run once to let go of them.
  std::vector<std::shared_ptr<Connection>> left = impl.live_connections();
  for (auto& c : left) c->close();
  left.clear();
  error_code ignored;
  impl.acceptor.close(ignored);
  for (net::io_context* loop : impl.all_loops()) {
    // A stopped loop runs nothing until restart(); poll() then runs the handlers that are ready
    // without waiting for more.
    loop->restart();
    loop->poll();
  }
  impl.loops_stopped = false;
  shut_down();
  return true;
}

// Nothing here lowers the flag again, so a later run() goes through its hooks and returns true
// without binding.
void Server::stop() { stop_requested_.store(true); }

bool Server::is_running() const { return impl_->accepting.load() && !impl_->stopping.load(); }

int find_free_port(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // sin_port is in network byte order: port 8080 (0x1F90) would read as 36895 on a little-endian
    // machine without ntohs(). If a call fails, port stays 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace quorvia::http
