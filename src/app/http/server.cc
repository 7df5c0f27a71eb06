#include "app/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>  // before Asio: its headers use std::exchange without including it
#include <vector>

#include "app/common/allocator.h"
#include "app/common/text.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

// Counts the body bytes held in memory by all connections together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What one request holds of the budget, given back when the request is done with.
class BudgetHold {
 public:
  explicit BudgetHold(BodyBudget& budget) : budget_(&budget) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() {
    if (held_ > 0) budget_->give_back(held_);
  }
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_->take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

// Body blocks given back lately, kept for the next bodies. A fresh block costs a page fault for each of its
// pages as the body is written into it and an unmapping when it is given back, each a change of the process's
// page tables that stalls the thread and interrupts the others; a flood of large bodies (refused at their cap,
// or taken whole) would pay that for every block of every body on the I/O threads. A few blocks are kept, and
// all go back to the system once none was asked for during an idle spell (drop_if_idle, from the server's
// watch), so the memory of a burst does not stay.
class BlockCache {
 public:
  static constexpr std::size_t kBlock = 1024 * 1024;
  static constexpr std::size_t kMostKept = 16;
  static constexpr std::chrono::milliseconds kIdleDrop{1000};

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (char* block : kept_) ::munmap(block, kBlock);
  }

  // A block of kBlock bytes; nullptr when the system has no memory for one.
  char* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_asked_ = Clock::now();
      if (!kept_.empty()) {
        char* block = kept_.back();
        kept_.pop_back();
        return block;
      }
    }
    void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
  }

  void give_back(char* block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_.size() < kMostKept) {
        kept_.push_back(block);
        return;
      }
    }
    ::munmap(block, kBlock);
  }

  // Unmaps the kept blocks when none was asked for since `idle` ago.
  void drop_if_idle(Clock::time_point now, std::chrono::milliseconds idle = kIdleDrop) {
    std::vector<char*> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_.empty() || now - last_asked_ < idle) return;
      dropped.swap(kept_);
    }
    for (char* block : dropped) ::munmap(block, kBlock);
  }

 private:
  std::mutex mutex_;
  std::vector<char*> kept_;
  Clock::time_point last_asked_{};
};

// The bytes of a large or chunked body while it arrives, in blocks of the server's BlockCache taken one at a
// time: no block is ever copied to grow the body (an I/O thread handles one read of a connection at a time, never
// a copy of a whole body), and the memory of a body refused half-way, as a flood's is, goes back to the cache or
// the system rather than to the allocator's free lists. The body is joined into one text on the worker that
// handles it, or, for a route that reads a large member where it lies, handed over as the blocks themselves,
// each given back once read.
class BodyBlocks : public json::PieceSource {
 public:
  static constexpr std::size_t kBlock = BlockCache::kBlock;

  explicit BodyBlocks(BlockCache& cache) : cache_(&cache) {}
  BodyBlocks(BodyBlocks&& other) noexcept
      : cache_(other.cache_), blocks_(std::exchange(other.blocks_, {})), used_(std::exchange(other.used_, 0)) {}
  BodyBlocks& operator=(BodyBlocks&&) = delete;
  BodyBlocks(const BodyBlocks&) = delete;
  BodyBlocks& operator=(const BodyBlocks&) = delete;
  ~BodyBlocks() override { release(); }

  std::size_t count() const override { return blocks_.size(); }
  std::string_view piece(std::size_t i) const override {
    if (blocks_[i] == nullptr) return {};
    return {blocks_[i], std::min(kBlock, used_ - i * kBlock)};
  }
  void release_before(std::size_t i) override {
    for (std::size_t j = 0; j < i && j < blocks_.size(); ++j) {
      if (blocks_[j] != nullptr) cache_->give_back(std::exchange(blocks_[j], nullptr));
    }
  }
  std::size_t held_bytes() const override {
    return kBlock * static_cast<std::size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                                           [](const char* block) { return block != nullptr; }));
  }
  std::size_t size() const { return used_; }

  bool empty() const { return blocks_.empty(); }
  std::size_t mapped() const { return blocks_.size() * kBlock; }
  // Room left in the last block (0: a block must be added first).
  std::size_t room() const { return mapped() - used_; }
  char* free_space() { return blocks_.back() + (used_ - (blocks_.size() - 1) * kBlock); }
  bool add_block() {
    char* block = cache_->take();
    if (block == nullptr) return false;
    blocks_.push_back(block);
    return true;
  }
  void commit(std::size_t bytes) { used_ += bytes; }

  // The whole body as one text; each block is given back once copied.
  std::string join() {
    std::string out;
    out.reserve(used_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i], std::min(kBlock, used_ - i * kBlock));
      cache_->give_back(blocks_[i]);
    }
    blocks_.clear();
    used_ = 0;
    return out;
  }

  // Gives every block back: the body is dropped.
  void release() {
    for (char* block : blocks_) {
      if (block != nullptr) cache_->give_back(block);
    }
    blocks_.clear();
    used_ = 0;
  }

 private:
  BlockCache* cache_;
  std::vector<char*> blocks_;
  std::size_t used_ = 0;
};

// Workers for the blocking handlers: started as the load needs them, up to a limit. A worker that runs out of
// jobs looks for the next one for a moment before it sleeps (a few at a time), so that under load a job rarely
// needs a sleeping thread woken; one that sleeps through an idle spell ends, so that after a burst the threads
// it needed give back their stacks and what the allocator caches for each of them.
//
// Starting a thread takes a millisecond or more on a loaded machine, so no thread is ever started under the
// pool's lock, and the submitting thread (an I/O thread) starts one only when no worker is on its way: each new
// worker first starts up to kStartedByEach more while jobs still wait for a taker, so a burst's workers start in
// a tree of starting workers, in parallel, and the I/O threads go on reading requests meanwhile.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
      : max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}
  ~WorkerPool() { shutdown(); }

  void submit(std::function<void()> job) {
    bool wake = false;
    std::size_t start = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_release);
      ++pending_;
      // A sleeper is told of every job that no looking worker will take, even when one told before has not
      // woken yet: under load the first of them to wake takes the job sooner. A worker is started for a job
      // that neither a looking worker nor a told sleeper counts for.
      if (jobs_.size() > spinning_ && sleeping_ > 0) wake = true;
      if (jobs_.size() > takers()) {
        if (sleeping_ > woken_) {
          ++woken_;
        } else if (coming_ == 0) {
          start = reserve_starts(1);  // else a worker on its way starts the next ones
        }
      }
    }
    if (wake) wake_.notify_one();
    start_workers(start);
  }

  // Jobs queued or running.
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

  // Runs the jobs still queued, then ends every worker, including the ones still being started, and waits.
  void shutdown() {
    std::vector<std::thread> threads;
    std::thread retired;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      closing_ = true;  // no worker retires or starts another from now on: the ones left are all in threads_
      placed_.wait(lock, [this] { return unplaced_ == 0; });
      threads = std::move(threads_);
      threads_.clear();
      retired = std::move(retired_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
    if (retired.joinable()) retired.join();
  }

 private:
  static constexpr std::chrono::microseconds kLookBeforeSleep{50};
  // A few looking workers catch the next jobs of a busy moment; more would only burn the cores the I/O threads
  // and the running handlers need.
  static constexpr std::size_t kMostLooking = 8;
  // Workers a new worker starts before its first job, at most: the tree of a burst of n workers is about
  // log2(n) starts deep, and no worker puts off its own job by more than two starts.
  static constexpr std::size_t kStartedByEach = 2;

  // Workers that will take a queued job without being told: looking, woken, or on their way.
  std::size_t takers() const { return spinning_ + woken_ + coming_; }

  // Under the lock: counts up to `most` workers about to be started (within the limit) and returns how many.
  std::size_t reserve_starts(std::size_t most) {
    if (closing_) return 0;
    const std::size_t total = threads_.size() + unplaced_;
    const std::size_t room = total < max_threads_ ? max_threads_ - total : 0;
    const std::size_t n = std::min(most, room);
    coming_ += n;
    unplaced_ += n;
    return n;
  }

  // Outside the lock: starts the reserved workers and places each in threads_.
  void start_workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::thread thread;
      try {
        thread = logging::start_thread("http-worker", [this] { work(); });
      } catch (...) {
        logging::runtime_log().error("Cannot start an HTTP worker type=" + logging::current_exception_type_name());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread.joinable()) {
          threads_.push_back(std::move(thread));
        } else {
          --coming_;  // never came: the queued jobs wait for the workers there are
        }
        --unplaced_;
      }
      placed_.notify_all();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    --coming_;
    // Jobs that no other worker will take: started for, before this worker takes one itself.
    const std::size_t others = takers();
    const std::size_t waiting = jobs_.size() > others ? jobs_.size() - others : 0;
    if (waiting > 1) {
      const std::size_t start = reserve_starts(std::min(waiting - 1, kStartedByEach));
      lock.unlock();
      start_workers(start);
      lock.lock();
    }
    for (;;) {
      if (jobs_.empty() && !closing_) {
        if (spinning_ < kMostLooking) {
          ++spinning_;
          lock.unlock();
          const auto until = Clock::now() + kLookBeforeSleep;
          for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
            if (i % 64 == 0 && Clock::now() >= until) break;  // the clock costs more than a look
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          }
          lock.lock();
          --spinning_;
        }
        if (jobs_.empty() && !closing_) {
          if (!sleep(lock)) {
            retire(lock);
            return;
          }
        }
      }
      if (jobs_.empty()) return;  // closing, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      try {
        job();
      } catch (...) {
        logging::runtime_log().error("Exception in HTTP worker type=" + logging::current_exception_type_name());
      }
      job = nullptr;  // what the job holds goes before it counts as done
      lock.lock();
      --pending_;
    }
  }

  // Under the lock: waits for a job or the closing; false when the idle spell ended first. Every wake counts off
  // one told sleeper, also one that finds its job taken by a looking worker and sleeps on: a count of sleepers
  // told that stayed too high would leave a queued job to a sleeper that never comes.
  bool sleep(std::unique_lock<std::mutex>& lock) {
    const auto until = Clock::now() + idle_exit_;
    ++sleeping_;
    bool job_or_closing = true;
    while (!closing_ && jobs_.empty()) {
      const bool timed_out = wake_.wait_until(lock, until) == std::cv_status::timeout;
      if (woken_ > 0) --woken_;
      if (timed_out) {
        job_or_closing = closing_ || !jobs_.empty();
        break;
      }
    }
    --sleeping_;
    return job_or_closing;
  }

  // The calling worker leaves the pool (under the lock, not closing). Its thread waits to be joined by the next
  // worker that retires, or by shutdown(); it joins the one that retired before it, which has ended or is ending.
  void retire(std::unique_lock<std::mutex>& lock) {
    auto self = threads_.end();
    // A worker's thread is placed in threads_ by the one that started it, just after the start.
    placed_.wait(lock, [&] {
      self = std::find_if(threads_.begin(), threads_.end(),
                          [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      return self != threads_.end();
    });
    std::thread previous = std::exchange(retired_, std::move(*self));
    threads_.erase(self);
    lock.unlock();
    if (previous.joinable()) previous.join();
  }

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable placed_;  // a started worker's thread is in threads_
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock by looking workers
  std::vector<std::thread> threads_;    // the workers in the pool
  std::thread retired_;                 // the last worker that left it, not joined yet
  std::size_t spinning_ = 0;
  std::size_t sleeping_ = 0;
  std::size_t woken_ = 0;     // sleeping workers told to wake that have not woken yet
  std::size_t coming_ = 0;    // workers started or being started that have not looked at the jobs yet
  std::size_t unplaced_ = 0;  // workers being started whose thread is not in threads_ yet
  std::size_t pending_ = 0;
  bool closing_ = false;
};

class Connection;

std::size_t io_thread_count(const ServerOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

}  // namespace

// Each I/O thread runs a loop of its own, and each connection belongs to one loop for its life: a request on a
// kept-alive connection is read, answered and waited for again by one thread, with no hand-off between threads
// (one shared loop wakes a second thread for every readiness it reports). Connections are dealt to the loops in
// turn as they are accepted. The thread that runs the server accepts them, on a loop of its own: a new
// connection never waits for a busy connection loop to get to its accept.
struct Server::Impl {
  Impl(const Router& r, const ServerOptions& o)
      : router(r), options(o), pool(o.threads, o.worker_idle_exit), budget(o.body_memory_budget), acceptor(io) {
    for (std::size_t i = 0; i < io_thread_count(o); ++i) loops.push_back(std::make_unique<net::io_context>(1));
  }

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
  std::vector<net::io_context*> all_loops() {
    std::vector<net::io_context*> out{&io};
    for (auto& loop : loops) out.push_back(loop.get());
    return out;
  }
  void stop_loops();
  void accept_next();
  void begin_stop();
  std::vector<std::shared_ptr<Connection>> live_connections();
  void close_idle_connections();
};

namespace {

// One client connection. Every socket operation runs on the connection's loop, one thread; a worker thread that
// writes a stream (or reads a streamed body) hands its operation to the loop and waits for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), blocks_(server.block_cache) {
    error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
  }

  ~Connection() {
    std::lock_guard<std::mutex> lock(server_.connections_mutex);
    server_.connections.erase(this);
  }

  void start() {
    {
      std::lock_guard<std::mutex> lock(server_.connections_mutex);
      server_.connections.emplace(this, weak_from_this());
    }
    wait_for_request();
  }

  // From any thread: closes the connection unless a handler is still making its answer (that one ends by
  // itself); a stream's writer sees it closed.
  void close_if_idle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->in_handler_ || self->streaming_) self->close();
    });
  }

  void close() {
    disarm();
    timer_.cancel();  // its wait holds the connection
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
  using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

  // ---- deadlines ----

  // One deadline at a time. The timer is moved only when a deadline comes earlier than its wait: most deadlines
  // are later ones (the next request, the next read), and the wait that ends early looks at the deadline then
  // and waits on. So a kept-alive request costs no timer cancellations and no timer re-arming of the loop.
  void arm(std::chrono::seconds after) {
    deadline_ = Clock::now() + after;
    if (!timer_waiting_ || timer_.expiry() > deadline_) wait_for_deadline();
  }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void wait_for_deadline() {
    timer_.expires_at(deadline_);  // a wait in progress ends as aborted
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](const error_code& ec) {
      if (generation != self->timer_generation_) return;  // a later wait took over
      self->timer_waiting_ = false;
      if (ec || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) return self->close();
      self->wait_for_deadline();
    });
  }

  // After an answer that left request bytes unread: the sending half closes, and what the client still sends is
  // read and dropped for a moment, so that closing does not reset the connection before the client has read
  // the answer.
  void linger_close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::seconds(2));
    drain(kDrainBytes);
  }
  void drain(std::size_t left) {
    piece_.resize(kReadPiece);
    socket_.async_read_some(net::buffer(piece_),
                            [self = shared_from_this(), left](const error_code& ec, std::size_t n) {
                              if (ec || n >= left) return self->close();
                              self->drain(left - n);
                            });
  }

  // ---- reading a request ----

  // Idle until the next request's first byte (keep-alive time-out on a kept-alive connection), then its header
  // within the header time-out, whatever pace the client sends it at.
  void wait_for_request() {
    if (server_.stopping.load()) return close();
    if (buffer_.size() > 0) return read_header();
    arm(std::chrono::seconds(served_ == 0 ? server_.options.header_timeout_seconds
                                          : server_.options.keep_alive_timeout_seconds));
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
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

  void on_header(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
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
    if (header_parser_->content_length() && *header_parser_->content_length() > body_limit_) {
      return refuse(413, "Request Entity Too Large");
    }
    hold_ = std::make_shared<BudgetHold>(server_.budget);
    if (header_parser_->is_done()) {
      if (streamed_limit_) request_.body_reader = std::make_shared<StreamedBody>(shared_from_this(), true);
      return dispatch();
    }

    if (!streamed_limit_ && header_parser_->content_length() && !hold_->grow_to(*header_parser_->content_length())) {
      return refuse(503, "Server busy");
    }
    auto expect = request_.headers.get("expect");
    if (expect && text::iequals_ascii(text::trim(*expect), "100-continue")) {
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

  void start_body() {
    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(body_limit_);
    if (streamed_limit_) {
      request_.body_reader = std::make_shared<StreamedBody>(shared_from_this());
      return dispatch();
    }
    const auto length = body_parser_->content_length();
    body_in_place_ = length && *length <= kLargeBody;
    if (body_in_place_) request_.body.resize(static_cast<std::size_t>(*length));
    body_read_ = 0;
    read_body();
  }

  // The parser writes the body straight into its place: the request's text for a small announced body, else the
  // last block, a new one mapped when it is full. The budget grows by whole blocks, to the body cap at most.
  void read_body() {
    auto& space = body_parser_->get().body();
    if (body_in_place_) {
      space.data = request_.body.data() + body_read_;
      space.size = request_.body.size() - body_read_;
    } else {
      if (blocks_.room() == 0) {
        const std::size_t most = body_parser_->content_length().value_or(body_limit_);
        if (!hold_->grow_to(std::min(blocks_.mapped() + BodyBlocks::kBlock, most)) || !blocks_.add_block()) {
          return refuse(503, "Server busy");
        }
      }
      space.data = blocks_.free_space();
      space.size = blocks_.room();
    }
    space.more = true;
    space_offered_ = space.size;
    arm(std::chrono::seconds(server_.options.read_timeout_seconds));
    bhttp::async_read_some(socket_, buffer_, *body_parser_,
                           [self = shared_from_this()](const error_code& ec, std::size_t) {
                             self->disarm();
                             self->on_body(ec);
                           });
  }

  void on_body(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit) return refuse(413, "Request Entity Too Large");
    if (ec == bhttp::error::partial_message || ec == net::error::eof) return refuse(400, "Bad Request");
    if (ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor) {
      return close();
    }
    if (ec) return refuse(400, "Bad Request");
    const std::size_t got = space_offered_ - body_parser_->get().body().size;
    body_read_ += got;
    if (!body_in_place_) blocks_.commit(got);
    if (!body_parser_->is_done()) return read_body();
    body_parser_.reset();
    if (body_in_place_) request_.body.resize(body_read_);
    dispatch();
  }

  // ---- answering ----

  void dispatch() {
    header_parser_.reset();
    if (server_.stopping.load()) return close();  // no new work once the server stops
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
      const bool large = (blocks ? blocks->size() : request.body.size()) >= kLargeBody;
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
          return net::post(self->socket_.get_executor(), [self] { self->refuse(400, "Bad Request"); });
        }
        request.form = std::move(parts);
        request.body = {};
      }
      self->handle(std::move(request));
      hold.reset();
      // What a large body and its parsed forms took goes back to the system, not only to the allocator: by the
      // release thread, which serves the asks of many such bodies with one walk of the arenas (a walk holds each
      // arena's lock for milliseconds, and the I/O threads allocate from the same arenas).
      if (large) allocator::request_release();
    });
  }

  bool keep_open() const {
    return keep_alive_ && served_ < server_.options.keep_alive_max_count && !server_.stopping.load();
  }

  template <class Message>
  void set_fields(Message& message, const Response& out, bool keep) {
    for (const auto& [name, value] : out.headers) {
      if (!is_framing_field(name)) message.insert(name, value);
    }
    if (!out.content_type.empty()) message.set(bhttp::field::content_type, out.content_type);
    message.keep_alive(keep);
  }

  // On a worker thread.
  void handle(Request request) {
    const std::shared_ptr<BodyReader> reader = request.body_reader;
    Response out = server_.router.handle(std::move(request));
    // A body left unread cannot be skipped to find the next request.
    const bool unread = reader && !reader->complete();
    if (out.is_stream()) return stream(std::move(out));
    net::post(socket_.get_executor(), [self = shared_from_this(), out = std::move(out), unread]() mutable {
      self->answer(std::move(out), unread);
    });
  }

  // On the loop.
  void answer(Response out, bool unread) {
    if (out.is_stream()) {
      // A stream waits on the loop for every write: it runs on a worker.
      return server_.pool.submit(
          [self = shared_from_this(), out = std::move(out)]() mutable { self->stream(std::move(out)); });
    }
    if (unread) {
      keep_alive_ = false;
      request_unread_ = true;
    }
    send(std::move(out));
  }

  // The body of a streaming route, read piece by piece on the handler's thread.
  class StreamedBody : public BodyReader {
   public:
    // The route's limit is the body parser's; an empty body is complete from the start.
    explicit StreamedBody(std::shared_ptr<Connection> connection, bool empty = false)
        : c_(std::move(connection)), complete_(empty) {}
    ~StreamedBody() override {
      // The parser belongs to the connection's next request once this one is answered.
      net::post(c_->socket_.get_executor(), [c = c_] { c->body_parser_.reset(); });
    }

    std::string read(std::size_t max_bytes) override {
      if (complete_) return "";
      std::string out;
      max_bytes = std::clamp<std::size_t>(max_bytes, 1, kReadPiece);
      while (out.empty() && !complete_) {
        struct Piece {
          std::string bytes;
          bool last = false;
        };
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
            if (e == bhttp::error::need_buffer) e = {};
            if (!e && c->body_parser_) {
              auto& p = *c->body_parser_;
              piece->bytes.assign(c->piece_.data(), c->piece_.size() - p.get().body().size);
              piece->last = p.is_done();
            }
            finish(e);
          });
        });
        if (ec == bhttp::error::body_limit) throw HttpError(413, "Request Entity Too Large");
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

  void send(Response out) {
    const bool keep = keep_open();
    if (out.is_file()) {
      auto message = std::make_shared<bhttp::response<bhttp::file_body>>();
      beast::error_code ec;
      const std::string name = out.file->string();
      message->body().open(name.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        Response failed = Response::json(Json{{"detail", "Internal Server Error"}}, 500);
        return send(std::move(failed));
      }
      message->version(11);
      message->result(static_cast<unsigned>(out.status));
      set_fields(*message, out, keep);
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

  void send_head(const bhttp::response_header<>& base, std::uint64_t length, bool keep) {
    auto message = std::make_shared<bhttp::response<bhttp::empty_body>>(base);
    message->content_length(length);
    write_message(message, keep);
  }

  template <class Message>
  void write_message(const std::shared_ptr<Message>& message, bool keep) {
    arm(std::chrono::seconds(server_.options.write_timeout_seconds));
    bhttp::async_write(socket_, *message,
                       [self = shared_from_this(), message, keep](const error_code& ec, std::size_t) {
                         self->disarm();
                         self->in_handler_ = false;
                         if (ec) return self->close();
                         if (!keep) return self->request_unread_ ? self->linger_close() : self->close();
                         self->wait_for_request();
                       });
  }

  // A framing or limit refusal: the rest of the request cannot be read, so the connection ends after it.
  void refuse(int status, std::string_view detail) {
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

  // Starts `op` on the loop with a completion it must call, and waits for that completion. The operation
  // and its completion hold only the connection and what they own, never the waiting caller's state: past the
  // stop's grace the loop may be stopped and the caller gone before they run.
  using LoopOp = std::function<void(const std::shared_ptr<Connection>&, std::function<void(error_code)>)>;
  error_code run_on_loop(LoopOp op) {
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
    while (!wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; })) {
      if (server_.loops_stopped.load()) return net::error::operation_aborted;
    }
    return wait->ec;
  }

  class Writer : public StreamWriter {
   public:
    explicit Writer(Connection& connection) : c_(connection) {}
    bool write(std::string_view bytes) override {
      if (!is_open()) {
        open_ = false;
        return false;
      }
      if (bytes.empty()) return true;
      auto data = std::make_shared<std::string>(bytes);
      const error_code ec = c_.run_on_loop([data](const std::shared_ptr<Connection>& c, auto done) {
        c->arm(std::chrono::seconds(c->server_.options.write_timeout_seconds));
        net::async_write(c->socket_, bhttp::make_chunk(net::buffer(*data)),
                         [c, data, done](const error_code& ec, std::size_t) {
                           c->disarm();
                           done(ec);
                         });
      });
      if (ec) open_ = false;
      return open_;
    }
    bool is_open() const override { return open_ && !c_.peer_gone_.load() && !c_.server_.stopping.load(); }

   private:
    Connection& c_;
    bool open_ = true;
  };

  void stream(Response out) {
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(out.status));
    set_fields(*head, out, false);
    if (head->find(bhttp::field::content_type) == head->end())
      head->set(bhttp::field::content_type, "application/octet-stream");
    keep_alive_ = false;  // a stream ends its connection: the client reads until the last chunk anyway
    if (head_only_) {
      net::post(socket_.get_executor(), [self = shared_from_this(), head] { self->write_message(head, false); });
      return;
    }
    head->chunked(true);
    streaming_ = true;
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    error_code ec = run_on_loop([head, serializer](const std::shared_ptr<Connection>& c, auto done) {
      c->arm(std::chrono::seconds(c->server_.options.write_timeout_seconds));
      bhttp::async_write_header(c->socket_, *serializer,
                                [c, head, serializer, done](const error_code& ec, std::size_t) {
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
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->in_handler_ = false;
      self->close();
    });
  }

  // While a stream is written, a read notices a client that went away (nothing else is read: the connection
  // ends with the stream).
  void watch_peer() {
    watch_buffer_.resize(1024);
    socket_.async_read_some(net::buffer(watch_buffer_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) {
        self->peer_gone_ = true;
        return;
      }
      self->watch_peer();
    });
  }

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

}  // namespace

net::io_context& Server::Impl::loop_for_next_connection() {
  return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

void Server::Impl::stop_loops() {
  loops_stopped = true;
  io.stop();
  for (auto& loop : loops) loop->stop();
}

void Server::Impl::accept_next() {
  acceptor.async_accept(loop_for_next_connection(), [this](const error_code& ec, tcp::socket socket) {
    if (ec) {
      if (!accepting.load()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto retry = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      retry->async_wait([this, retry](const error_code&) {
        if (accepting.load()) accept_next();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // headers and body of one answer leave at once
    const auto loop = socket.get_executor();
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
    loop->restart();
    loop->poll();
  }
  impl.loops_stopped = false;
  shut_down();
  return true;
}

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
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace quorvia::http
