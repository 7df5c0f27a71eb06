// A connection of the HTTP server from its accept to its close: deadlines, reading requests and their bodies,
// answering them, and the streams written from a worker.
#include "app/http/connection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/allocator.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;     // body bytes taken from the socket per read
constexpr std::size_t kLargeBody = 1024 * 1024;   // a body announced up to this size is read straight into place
constexpr std::size_t kDrainBytes = 1024 * 1024;  // read and dropped after a refusal at most

std::string error_body(std::string_view detail) { return json::dump_compact(Json{{"detail", std::string(detail)}}); }

// Handlers set their own fields; the framing fields are the server's (a passed-through upstream answer may carry
// ones that no longer hold).
bool is_framing_field(std::string_view name) {
  return text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "transfer-encoding") ||
         text::iequals_ascii(name, "connection") || text::iequals_ascii(name, "keep-alive");
}

// The transfer codings of a request, in order, lower case.
std::vector<std::string> transfer_codings(std::string_view field) {
  std::vector<std::string> out;
  for (std::string coding : text::split_trimmed(text::ascii_lower(field))) {
    // Parameters are cut off, so "gzip;q=1" is kept as "gzip"; an element left empty is dropped.
    const std::size_t semi = coding.find(';');
    if (semi != std::string::npos) coding = text::trim(coding.substr(0, semi));
    if (!coding.empty()) out.push_back(coding);
  }
  return out;
}

// The path of an origin-form or absolute-form request target, and its query.
void split_target(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t rest = target.find_first_of("/?", target.find("//") + 2);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
  }
  const std::size_t q = target.find('?');
  path = q == 0 || target.empty() ? "/" : url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) query = std::string(target.substr(q + 1));
}

}  // namespace

// The body of a streaming route, read piece by piece on the handler's thread.
class Connection::StreamedBody : public BodyReader {
 public:
  // The route's limit is the body parser's; an empty body is complete from the start.
  explicit StreamedBody(std::shared_ptr<Connection> connection, bool empty = false)
      : c_(std::move(connection)), complete_(empty) {}
  // The last reference may go on a worker, while the parser is used on the loop, so the reset is
  // posted there. The captured pointer keeps the connection alive until it has run.
  ~StreamedBody() override {
    // The parser belongs to the connection's next request once this one is answered.
    net::post(c_->socket_.get_executor(), [c = c_] { c->body_parser_.reset(); });
  }

  // Blocks the handler's thread until the loop delivers at least one byte or the body ends, so an
  // empty result means the end. The clamp lets a request for 0 bytes still make progress.
  std::string read(std::size_t max_bytes) override {
    if (complete_) return "";
    std::string out;
    max_bytes = std::clamp<std::size_t>(max_bytes, 1, kReadPiece);
    while (out.empty() && !complete_) {
      struct Piece {
        std::string bytes;
        bool last = false;
      };
      // Shared rather than on the stack: run_on_loop() may give up once the loops have stopped,
      // and a late completion must still have somewhere to write.
      auto piece = std::make_shared<Piece>();
      const error_code ec = c_->run_on_loop([piece, max_bytes](const std::shared_ptr<Connection>& c, auto finish) {
        if (!c->body_parser_) return finish(net::error::operation_aborted);
        auto& parser = *c->body_parser_;
        c->piece_.resize(max_bytes);
        parser.get().body().data = c->piece_.data();
        parser.get().body().size = c->piece_.size();
        parser.get().body().more = true;
        c->arm(std::chrono::seconds(c->server_.options.read_timeout_seconds));
        bhttp::async_read_some(c->socket_, c->buffer_, parser, [c, piece, finish](error_code e, std::size_t) {
          c->disarm();
          // The piece is full and the body may go on; that is the normal end of a read, not a
          // failure.
          if (e == bhttp::error::need_buffer) e = {};
          if (!e && c->body_parser_) {
            auto& p = *c->body_parser_;
            // The parser lowers `size` to the space left unused: with 4096 bytes offered and size
            // at 1000 afterwards, the piece holds 3096.
            piece->bytes.assign(c->piece_.data(), c->piece_.size() - p.get().body().size);
            piece->last = p.is_done();
          }
          finish(e);
        });
      });
      if (ec == bhttp::error::body_limit) throw HttpError(413, "Request Entity Too Large");
      // A client that left and a read deadline that closed the socket both end here, as an
      // exception on the handler's thread.
      if (ec) throw HttpError(400, "Bad Request");
      out = std::move(piece->bytes);
      complete_ = piece->last;
    }
    return out;
  }
  bool complete() const override { return complete_; }

 private:
  std::shared_ptr<Connection> c_;
  bool complete_ = false;
};

// Passes a stream's bytes to the loop one chunk at a time. write() waits until its chunk is
// written or has failed, which slows the handler to the client's pace. It holds a plain reference,
// so it must not outlive the stream() call that made it.
class Connection::Writer : public StreamWriter {
 public:
  explicit Writer(Connection& connection) : c_(connection) {}
  bool write(std::string_view bytes) override {
    if (!is_open()) {
      open_ = false;
      return false;
    }
    // A chunk of length zero is the end marker of the chunked encoding and would cut the stream
    // short.
    if (bytes.empty()) return true;
    // Copied because the socket write may still be using the bytes after run_on_loop() has given
    // up and the caller's view is gone.
    auto data = std::make_shared<std::string>(bytes);
    const error_code ec = c_.run_on_loop([data](const std::shared_ptr<Connection>& c, auto done) {
      c->arm(std::chrono::seconds(c->server_.options.write_timeout_seconds));
      net::async_write(c->socket_, bhttp::make_chunk(net::buffer(*data)),
                       [c, data, done](const error_code& ec, std::size_t) {
                         c->disarm();
                         done(ec);
                       });
    });
    // A failed write is final: open_ is not set back, so later calls return false without going to
    // the loop.
    if (ec) open_ = false;
    return open_;
  }
  bool is_open() const override { return open_ && !c_.peer_gone_.load() && !c_.server_.stopping.load(); }

 private:
  Connection& c_;
  bool open_ = true;
};

// ---- the connection's life ----

Connection::Connection(Server::Impl& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), blocks_(server.block_cache) {
  error_code ec;
  // Fails when the peer has already gone; the address fields then keep their initial values and
  // the connection carries on.
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_addr_ = peer.address().to_string();
    remote_port_ = peer.port();
  }
}

// The registry holds weak pointers keyed by address, so it does not keep a connection alive; the
// entry must go before the address can be reused.
Connection::~Connection() {
  std::lock_guard<std::mutex> lock(server_.connections_mutex);
  server_.connections.erase(this);
}

// Registration happens here and not in the constructor because weak_from_this() yields nothing
// until a shared_ptr owns the object.
void Connection::start() {
  {
    std::lock_guard<std::mutex> lock(server_.connections_mutex);
    server_.connections.emplace(this, weak_from_this());
  }
  wait_for_request();
}

void Connection::close_if_idle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    // A stream is cut even though its handler is running, since it could go on without end; an
    // ordinary request in its handler is left to be answered.
    if (!self->in_handler_ || self->streaming_) self->close();
  });
}

// Closing the socket makes pending reads and writes complete with an error, which drops the
// references their callbacks hold. Errors are ignored, so a repeated call does no harm to the
// state.
void Connection::close() {
  disarm();
  timer_.cancel();  // its wait holds the connection
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// ---- deadlines ----

void Connection::arm(std::chrono::seconds after) {
  // A wait that already ends before the new deadline is left alone and checks again when it wakes.
  // With a wait due at 10 s and a new deadline at 30 s, the timer wakes at 10, finds nothing due
  // and waits on until 30. Only an earlier deadline restarts it.
  deadline_ = Clock::now() + after;
  if (!timer_waiting_ || timer_.expiry() > deadline_) wait_for_deadline();
}

// Leaves the timer running; the maximum time point stands for "no deadline" and is recognised when
// the wait ends.
void Connection::disarm() { deadline_ = Clock::time_point::max(); }

void Connection::wait_for_deadline() {
  timer_.expires_at(deadline_);  // a wait in progress ends as aborted
  timer_waiting_ = true;
  // The completion of a replaced wait can run after the new one has begun. The generation tells
  // them apart, so the old one does not clear timer_waiting_ for its successor.
  timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](const error_code& ec) {
    if (generation != self->timer_generation_) return;  // a later wait took over
    self->timer_waiting_ = false;
    // Disarmed meanwhile: no new wait is started, and the next arm() sees timer_waiting_ false and
    // begins one.
    if (ec || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= self->deadline_) return self->close();
    self->wait_for_deadline();
  });
}

// Ends the sending side but keeps reading for a while. Closing a socket with unread input can make
// TCP send a reset, and the client may then lose the answer. Two seconds and kDrainBytes bound the
// effort.
void Connection::linger_close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(std::chrono::seconds(2));
  drain(kDrainBytes);
}

void Connection::drain(std::size_t left) {
  piece_.resize(kReadPiece);
  socket_.async_read_some(net::buffer(piece_), [self = shared_from_this(), left](const error_code& ec, std::size_t n) {
    // `left` is what may still be dropped: from 100000, a read of 65536 leaves 34464, and a read
    // of at least that many closes.
    if (ec || n >= left) return self->close();
    self->drain(left - n);
  });
}

// ---- reading a request ----

void Connection::wait_for_request() {
  if (server_.stopping.load()) return close();
  // Bytes of a pipelined request may have arrived with the previous one; waiting on the socket for
  // them could hang until the deadline.
  if (buffer_.size() > 0) return read_header();
  // The first request must begin within the header timeout; later ones get the keep-alive time, as
  // the connection is then merely idle.
  arm(std::chrono::seconds(served_ == 0 ? server_.options.header_timeout_seconds
                                        : server_.options.keep_alive_timeout_seconds));
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->read_header();
  });
}

void Connection::read_header() {
  // The limits and the parser belong to one request: a route's limit must not carry over to the
  // next, and a Beast parser reads a single message.
  streamed_limit_.reset();
  body_limit_ = server_.options.payload_max_length;
  header_parser_.emplace();
  header_parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
  header_parser_->body_limit(boost::none);  // the route decides (checked once the header is read)
  arm(std::chrono::seconds(server_.options.header_timeout_seconds));
  bhttp::async_read_header(socket_, buffer_, *header_parser_,
                           [self = shared_from_this()](const error_code& ec, std::size_t) {
                             self->disarm();
                             self->on_header(ec);
                           });
}

void Connection::on_header(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
  // The client has left, or the deadline closed the socket, so no answer is attempted. Other parse
  // errors below still get a 400.
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
    return close();
  }
  if (ec) return refuse(400, "Bad Request");

  const auto& head = header_parser_->get();
  keep_alive_ = head.keep_alive();
  head_only_ = head.method() == bhttp::verb::head;
  request_ = Request{};
  request_.method = std::string(head.method_string());
  std::string path;
  split_target(std::string_view(head.target().data(), head.target().size()), path, request_.raw_query);
  request_.path = std::move(path);
  request_.query_params = parse_query(request_.raw_query);
  for (const auto& field : head) {
    request_.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request_.remote_addr = remote_addr_;
  request_.remote_port = remote_port_;

  if (auto te = request_.headers.get("transfer-encoding")) {
    const std::vector<std::string> codings = transfer_codings(*te);
    // Without "chunked" as the last coding the body's end cannot be found. So "chunked, gzip" gets
    // 400, "gzip, chunked" gets 501 because gzip is not undone here, and "chunked" alone passes.
    if (codings.empty() || codings.back() != "chunked") return refuse(400, "Bad Request");
    if (codings.size() > 1) return refuse(501, "Not Implemented");
  }
  const Router::RouteTraits traits = server_.router.route_traits(request_.method, request_.path);
  if (const std::optional<BodyLimit>& route = traits.body_limit) {
    body_limit_ = route->max_bytes;
    if (route->streamed) streamed_limit_ = route->max_bytes;
  }
  non_blocking_ = traits.non_blocking;
  body_pieces_ = traits.body_pieces;
  // Refuses an announced body before any of it is read. A chunked body has no length here and is
  // held to the same limit by the parser in start_body().
  if (header_parser_->content_length() && *header_parser_->content_length() > body_limit_) {
    return refuse(413, "Request Entity Too Large");
  }
  hold_ = std::make_shared<BudgetHold>(server_.budget);
  if (header_parser_->is_done()) {
    // A streaming route gets a reader even without a body, complete from the start, so its handler
    // need not test for null.
    if (streamed_limit_) request_.body_reader = std::make_shared<StreamedBody>(shared_from_this(), true);
    return dispatch();
  }

  // A buffered body with a known length reserves all of it before reading starts. Chunked bodies
  // grow the hold block by block in read_body(), and streamed ones reserve nothing here.
  if (!streamed_limit_ && header_parser_->content_length() && !hold_->grow_to(*header_parser_->content_length())) {
    return refuse(503, "Server busy");
  }
  auto expect = request_.headers.get("expect");
  if (expect && text::iequals_ascii(text::trim(*expect), "100-continue")) {
    // The write does not copy its buffer, so the completion owns the text. The 413 and 503 checks
    // come first, which spares the client from sending a body that would be refused.
    auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    arm(std::chrono::seconds(server_.options.read_timeout_seconds));
    net::async_write(socket_, net::buffer(*interim),
                     [self = shared_from_this(), interim](const error_code& ec, std::size_t) {
                       self->disarm();
                       if (ec) return self->close();
                       self->start_body();
                     });
    return;
  }
  start_body();
}

void Connection::start_body() {
  // Takes over the header parser's state, so parsing continues at the body. The move must come
  // before the reset; body bytes read along with the header are still in buffer_.
  body_parser_.emplace(std::move(*header_parser_));
  header_parser_.reset();
  body_parser_->body_limit(body_limit_);
  // Dispatched with the body still on the socket; the handler pulls it through the reader.
  if (streamed_limit_) {
    request_.body_reader = std::make_shared<StreamedBody>(shared_from_this());
    return dispatch();
  }
  const auto length = body_parser_->content_length();
  // An announced 300 KiB goes straight into request_.body. A 5 MiB body, or a chunked one whose
  // length is unknown, is collected in blocks_.
  body_in_place_ = length && *length <= kLargeBody;
  if (body_in_place_) request_.body.resize(static_cast<std::size_t>(*length));
  body_read_ = 0;
  read_body();
}

void Connection::read_body() {
  auto& space = body_parser_->get().body();
  if (body_in_place_) {
    space.data = request_.body.data() + body_read_;
    space.size = request_.body.size() - body_read_;
  } else {
    if (blocks_.room() == 0) {
      // Capped by the announced length or the limit, so the last block does not reserve more than
      // the body can still fill. The budget is asked before the block is added.
      const std::size_t most = body_parser_->content_length().value_or(body_limit_);
      if (!hold_->grow_to(std::min(blocks_.mapped() + BodyBlocks::kBlock, most)) || !blocks_.add_block()) {
        return refuse(503, "Server busy");
      }
    }
    space.data = blocks_.free_space();
    space.size = blocks_.room();
  }
  space.more = true;
  // The parser overwrites space.size with what is left, so on_body() needs the offered size to
  // work out what arrived.
  space_offered_ = space.size;
  arm(std::chrono::seconds(server_.options.read_timeout_seconds));
  bhttp::async_read_some(socket_, buffer_, *body_parser_,
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                           self->disarm();
                           self->on_body(ec);
                         });
}

void Connection::on_body(error_code ec) {
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec == bhttp::error::body_limit) return refuse(413, "Request Entity Too Large");
  // The client ended its side in the middle of the body but may still be reading, so it gets an
  // answer.
  if (ec == bhttp::error::partial_message || ec == net::error::eof) return refuse(400, "Bad Request");
  if (ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
    return close();
  }
  if (ec) return refuse(400, "Bad Request");
  // With 65536 bytes offered and 60000 left, 5536 arrived. They are committed before the next
  // read, which must start behind them.
  const std::size_t got = space_offered_ - body_parser_->get().body().size;
  body_read_ += got;
  if (!body_in_place_) blocks_.commit(got);
  if (!body_parser_->is_done()) return read_body();
  body_parser_.reset();
  if (body_in_place_) request_.body.resize(body_read_);
  dispatch();
}

// ---- answering ----

void Connection::dispatch() {
  header_parser_.reset();
  if (server_.stopping.load()) return close();  // no new work once the server stops
  // Counted before answering, so keep_open() includes this request: with a maximum of 100, the
  // hundredth answer closes the connection.
  ++served_;
  in_handler_ = true;
  // A short request to a route that never blocks is answered here: a hand-off to a worker and back would cost
  // more than the answer. When a step before its handler needs the database after all (a bearer user whose row
  // is not kept), the request goes to a worker as it came.
  if (non_blocking_ && blocks_.empty() && request_.body.size() < kReadPiece && !streamed_limit_ &&
      !is_multipart_form(request_.headers.get("content-type").value_or(""))) {
    if (std::optional<Response> out = server_.router.handle_without_blocking(request_)) {
      hold_.reset();
      return answer(std::move(*out), false);
    }
  }
  // Joining a large body and parsing multipart forms take time in proportion to the body: on the worker.
  std::shared_ptr<BodyBlocks> blocks;
  if (!blocks_.empty()) blocks = std::make_shared<BodyBlocks>(std::move(blocks_));
  server_.pool.submit([self = shared_from_this(), request = std::move(request_), blocks,
                       streamed = streamed_limit_.has_value(), pieces = body_pieces_,
                       hold = std::move(hold_)]() mutable {
    const std::optional<std::string> type = request.headers.get("content-type");
    const bool multipart = type && is_multipart_form(*type);
    // Measured first, because the steps below move or clear the body.
    const bool large = (blocks ? blocks->size() : request.body.size()) >= kLargeBody;
    // Only a route that asked for pieces gets the blocks unjoined; multipart parsing works on one
    // continuous string.
    if (blocks && pieces && !multipart) {
      request.body_pieces = std::move(blocks);
    } else if (blocks) {
      request.body = blocks->join();
      blocks.reset();
    }
    // A route that streams its body reads its own parts (read_multipart_stream): nothing is buffered to parse.
    if (multipart && !streamed) {
      std::vector<FormPart> parts;
      if (!parse_multipart(request.body, *type, parts)) {
        // refuse() touches the socket and the parsers, so it must run on the loop and not on this
        // worker.
        return net::post(self->socket_.get_executor(), [self] { self->refuse(400, "Bad Request"); });
      }
      request.form = std::move(parts);
      request.body = {};
    }
    self->handle(std::move(request));
    // Held until the handler has returned, since the body may be in use until then.
    hold.reset();
    // What a large body and its parsed forms took goes back to the system, not only to the allocator: by the
    // release thread, which serves the asks of many such bodies with one walk of the arenas (a walk holds each
    // arena's lock for milliseconds, and the I/O threads allocate from the same arenas).
    if (large) allocator::request_release();
  });
}

bool Connection::keep_open() const {
  return keep_alive_ && served_ < server_.options.keep_alive_max_count && !server_.stopping.load();
}

template <class Message>
void Connection::set_fields(Message& message, const Response& out, bool keep) {
  for (const auto& [name, value] : out.headers) {
    // insert, unlike set, keeps repeated names, so several Set-Cookie fields all go out.
    if (!is_framing_field(name)) message.insert(name, value);
  }
  if (!out.content_type.empty()) message.set(bhttp::field::content_type, out.content_type);
  // Depends on the version, which callers set beforehand: for HTTP/1.1, false writes "Connection:
  // close" and true needs no field.
  message.keep_alive(keep);
}

void Connection::handle(Request request) {
  // Copied before the request is moved away, so that what the handler left unread can be checked
  // afterwards.
  const std::shared_ptr<BodyReader> reader = request.body_reader;
  Response out = server_.router.handle(std::move(request));
  // A body left unread cannot be skipped to find the next request.
  const bool unread = reader && !reader->complete();
  if (out.is_stream()) return stream(std::move(out));
  net::post(socket_.get_executor(), [self = shared_from_this(), out = std::move(out), unread]() mutable {
    self->answer(std::move(out), unread);
  });
}

void Connection::answer(Response out, bool unread) {
  if (out.is_stream()) {
    // A stream waits on the loop for every write: it runs on a worker.
    return server_.pool.submit(
        [self = shared_from_this(), out = std::move(out)]() mutable { self->stream(std::move(out)); });
  }
  // The rest of the body would be taken for the next request, so the connection ends, lingering so
  // that the answer can arrive.
  if (unread) {
    keep_alive_ = false;
    request_unread_ = true;
  }
  send(std::move(out));
}

void Connection::send(Response out) {
  const bool keep = keep_open();
  if (out.is_file()) {
    auto message = std::make_shared<bhttp::response<bhttp::file_body>>();
    beast::error_code ec;
    const std::string name = out.file->string();
    // Opened before anything is sent, while a failure can still become a 500.
    message->body().open(name.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      Response failed = Response::json(Json{{"detail", "Internal Server Error"}}, 500);
      return send(std::move(failed));
    }
    message->version(11);
    message->result(static_cast<unsigned>(out.status));
    set_fields(*message, out, keep);
    // Sets Content-Length from the body, so it must follow the filling of the body.
    message->prepare_payload();
    if (head_only_) return send_head(message->base(), message->body().size(), keep);
    return write_message(message, keep);
  }
  auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
  message->version(11);
  message->result(static_cast<unsigned>(out.status));
  set_fields(*message, out, keep);
  message->body() = std::move(out.body);
  message->prepare_payload();
  if (head_only_) return send_head(message->base(), message->body().size(), keep);
  write_message(message, keep);
}

void Connection::send_head(const bhttp::response_header<>& base, std::uint64_t length, bool keep) {
  // A HEAD answer carries the length the GET body would have, but no body. The length is set by
  // hand because preparing an empty body would derive 0.
  auto message = std::make_shared<bhttp::response<bhttp::empty_body>>(base);
  message->content_length(length);
  write_message(message, keep);
}

template <class Message>
void Connection::write_message(const std::shared_ptr<Message>& message, bool keep) {
  arm(std::chrono::seconds(server_.options.write_timeout_seconds));
  // The write refers to the message until it completes, so the callback owns it. On success this
  // either starts the next request or closes, which makes it the end of each ordinary answer.
  bhttp::async_write(socket_, *message, [self = shared_from_this(), message, keep](const error_code& ec, std::size_t) {
    self->disarm();
    self->in_handler_ = false;
    if (ec) return self->close();
    if (!keep) return self->request_unread_ ? self->linger_close() : self->close();
    self->wait_for_request();
  });
}

// Answers a request that never reaches its handler. What it held is given back before the write.
// request_unread_ makes the close linger, and in_handler_ keeps close_if_idle() from cutting the
// answer off.
void Connection::refuse(int status, std::string_view detail) {
  request_unread_ = true;
  header_parser_.reset();
  body_parser_.reset();
  blocks_.release();
  request_.body = {};
  hold_.reset();
  keep_alive_ = false;
  in_handler_ = true;
  auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
  message->version(11);
  message->result(static_cast<unsigned>(status));
  message->set(bhttp::field::content_type, "application/json");
  message->keep_alive(false);
  message->body() = error_body(detail);
  message->prepare_payload();
  write_message(message, false);
}

// ---- streams (on the worker thread) ----

error_code Connection::run_on_loop(LoopOp op) {
  // Shared between the waiting thread and the completion, because either may be the last to need
  // it. The caller must not be on the connection's loop: the posted operation could then never run
  // while it waits.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
  };
  auto wait = std::make_shared<Wait>();
  net::post(socket_.get_executor(), [self = shared_from_this(), wait, op = std::move(op)] {
    op(self, [wait](error_code ec) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->ec = ec;
      wait->done = true;
      wait->cv.notify_all();
    });
  });
  std::unique_lock<std::mutex> lock(wait->mutex);
  // A stopped loop never runs the completion, so the wait looks up every 100 ms instead of
  // sleeping for good.
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; })) {
    if (server_.loops_stopped.load()) return net::error::operation_aborted;
  }
  return wait->ec;
}

// Occupies its worker for the whole stream: header, chunks, last chunk, close, each waiting for
// the loop before the next begins.
void Connection::stream(Response out) {
  auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
  head->version(11);
  head->result(static_cast<unsigned>(out.status));
  set_fields(*head, out, false);
  if (head->find(bhttp::field::content_type) == head->end())
    head->set(bhttp::field::content_type, "application/octet-stream");
  keep_alive_ = false;  // a stream ends its connection: the client reads until the last chunk anyway
  // Only the header goes out; out.stream is not called.
  if (head_only_) {
    net::post(socket_.get_executor(), [self = shared_from_this(), head] { self->write_message(head, false); });
    return;
  }
  head->chunked(true);
  streaming_ = true;
  // Serializer and head are both held by the completion, since the asynchronous write uses them
  // after this function may have given up waiting.
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
  error_code ec = run_on_loop([head, serializer](const std::shared_ptr<Connection>& c, auto done) {
    c->arm(std::chrono::seconds(c->server_.options.write_timeout_seconds));
    bhttp::async_write_header(c->socket_, *serializer, [c, head, serializer, done](const error_code& ec, std::size_t) {
      c->disarm();
      if (!ec) c->watch_peer();
      done(ec);
    });
  });
  if (!ec) {
    Writer writer(*this);
    try {
      out.stream(writer);
    } catch (...) {
      logging::runtime_log().error("Exception in streaming response type=" + logging::current_exception_type_name());
      // The status line is already sent, so no error answer is possible. Leaving out the last
      // chunk lets the client see that the stream is incomplete.
      ec = net::error::operation_aborted;
    }
    out.stream = nullptr;  // the request context goes before the connection is given back
    if (!ec && writer.is_open()) {
      ec = run_on_loop([](const std::shared_ptr<Connection>& c, auto done) {
        c->arm(std::chrono::seconds(c->server_.options.write_timeout_seconds));
        net::async_write(c->socket_, bhttp::make_chunk_last(), [c, done](const error_code& ec, std::size_t) {
          c->disarm();
          done(ec);
        });
      });
    }
  }
  // Runs after success and failure alike; the flag and the socket are changed on the loop.
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->in_handler_ = false;
    self->close();
  });
}

// Keeps a read pending during a stream, so a client that leaves is noticed even while the handler
// has nothing to write. Bytes that arrive are dropped. close() ends the read with an error, which
// releases the connection.
void Connection::watch_peer() {
  watch_buffer_.resize(1024);
  socket_.async_read_some(net::buffer(watch_buffer_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) {
      self->peer_gone_ = true;
      return;
    }
    self->watch_peer();
  });
}

}  // namespace quorvia::http
