// What the pieces of the HTTP server share: the names they give Asio's and Beast's types, and the state of a
// running server (its loops, its connections, its workers and the memory of the bodies it reads).
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>  // before Asio: its headers use std::exchange without including it
#include <vector>

#include "app/http/body_blocks.h"
#include "app/http/body_budget.h"
#include "app/http/router.h"
#include "app/http/server.h"
#include "app/http/worker_pool.h"

namespace quorvia::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Connection;

// Each I/O thread runs a loop of its own, and each connection belongs to one loop for its life: a request on a
// kept-alive connection is read, answered and waited for again by one thread, with no hand-off between threads
// (one shared loop wakes a second thread for every readiness it reports). Connections are dealt to the loops in
// turn as they are accepted. The thread that runs the server accepts them, on a loop of its own: a new
// connection never waits for a busy connection loop to get to its accept.
struct Server::Impl {
  Impl(const Router& r, const ServerOptions& o);

  const Router& router;
  const ServerOptions options;
  // Before the loops: connections that the loops' handlers still hold unregister themselves as they go.
  std::mutex connections_mutex;
  std::map<Connection*, std::weak_ptr<Connection>> connections;
  BlockCache block_cache;  // before the loops too: the bodies that their connections hold give their blocks back
  net::io_context io{1};   // the listening socket's loop and the stop watch's
  std::vector<std::unique_ptr<net::io_context>> loops;  // the connections' loops, one for each I/O thread
  std::atomic<std::size_t> next_loop{0};
  std::atomic<bool> loops_stopped{false};
  WorkerPool pool;
  BodyBudget budget;
  tcp::acceptor acceptor;
  std::atomic<bool> accepting{false};
  std::atomic<bool> stopping{false};

  net::io_context& loop_for_next_connection();
  std::vector<net::io_context*> all_loops();
  void stop_loops();
  void accept_next();
  void begin_stop();
  std::vector<std::shared_ptr<Connection>> live_connections();
  void close_idle_connections();
};

}  // namespace quorvia::http
