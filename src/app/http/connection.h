// One client connection of the HTTP server: it reads requests within their limits, hands them to the router
// (on a worker, or at once for a route that never blocks), and writes the answers and streams.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its headers use std::exchange without including it

#include "app/http/body_blocks.h"
#include "app/http/body_budget.h"
#include "app/http/message.h"
#include "app/http/server.h"
#include "app/http/server_internal.h"

namespace quorvia::http {

// One client connection. Every socket operation runs on the connection's loop, one thread; a worker thread that
// writes a stream (or reads a streamed body) hands its operation to the loop and waits for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket);
  ~Connection();

  void start();

  // From any thread: closes the connection unless a handler is still making its answer (that one ends by
  // itself); a stream's writer sees it closed.
  void close_if_idle();

  void close();

 private:
  using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
  using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

  // ---- deadlines ----

  // One deadline at a time. The timer is moved only when a deadline comes earlier than its wait: most deadlines
  // are later ones (the next request, the next read), and the wait that ends early looks at the deadline then
  // and waits on. So a kept-alive request costs no timer cancellations and no timer re-arming of the loop.
  void arm(std::chrono::seconds after);
  void disarm();
  void wait_for_deadline();

  // After an answer that left request bytes unread: the sending half closes, and what the client still sends is
  // read and dropped for a moment, so that closing does not reset the connection before the client has read
  // the answer.
  void linger_close();
  void drain(std::size_t left);

  // ---- reading a request ----

  // Idle until the next request's first byte (keep-alive time-out on a kept-alive connection), then its header
  // within the header time-out, whatever pace the client sends it at.
  void wait_for_request();

  void read_header();
  void on_header(const error_code& ec);
  void start_body();

  // The parser writes the body straight into its place: the request's text for a small announced body, else the
  // last block, a new one mapped when it is full. The budget grows by whole blocks, to the body cap at most.
  void read_body();

  void on_body(error_code ec);

  // ---- answering ----

  void dispatch();
  bool keep_open() const;

  template <class Message>
  void set_fields(Message& message, const Response& out, bool keep);

  // On a worker thread.
  void handle(Request request);

  // On the loop.
  void answer(Response out, bool unread);

  // The body of a streaming route, read piece by piece on the handler's thread.
  class StreamedBody;

  void send(Response out);
  void send_head(const bhttp::response_header<>& base, std::uint64_t length, bool keep);

  template <class Message>
  void write_message(const std::shared_ptr<Message>& message, bool keep);

  // A framing or limit refusal: the rest of the request cannot be read, so the connection ends after it.
  void refuse(int status, std::string_view detail);

  // ---- streams (on the worker thread) ----

  // Starts `op` on the loop with a completion it must call, and waits for that completion. The operation
  // and its completion hold only the connection and what they own, never the waiting caller's state: past the
  // stop's grace the loop may be stopped and the caller gone before they run.
  using LoopOp = std::function<void(const std::shared_ptr<Connection>&, std::function<void(error_code)>)>;
  error_code run_on_loop(LoopOp op);

  class Writer;

  void stream(Response out);

  // While a stream is written, a read notices a client that went away (nothing else is read: the connection
  // ends with the stream).
  void watch_peer();

  Server::Impl& server_;
  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool timer_waiting_ = false;
  std::uint64_t timer_generation_ = 0;
  std::string remote_addr_;
  int remote_port_ = 0;
  beast::flat_buffer buffer_;
  std::optional<HeaderParser> header_parser_;
  std::optional<BodyParser> body_parser_;
  std::string piece_;
  std::string watch_buffer_;
  Request request_;
  BodyBlocks blocks_;           // the body of the request being read, unless it is read in place
  bool body_in_place_ = false;  // into request_.body, sized as announced
  std::size_t body_read_ = 0;
  std::size_t space_offered_ = 0;  // room given to the parser by the last read
  std::shared_ptr<BudgetHold> hold_;
  std::optional<std::size_t> streamed_limit_;  // set when the route reads its body as a stream
  std::size_t body_limit_ = 0;                 // the request's body cap: its route's own or the server's
  bool request_unread_ = false;                // the answer leaves part of the request unread
  std::size_t served_ = 0;
  bool keep_alive_ = false;
  bool non_blocking_ = false;  // the request's route answers without blocking
  bool body_pieces_ = false;   // the request's route takes a large body as its blocks
  bool head_only_ = false;
  bool in_handler_ = false;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> peer_gone_{false};
};

}  // namespace quorvia::http
