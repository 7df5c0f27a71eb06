/*
 * Runs the HTTP client against servers on the loopback address and checks what goes onto the wire,
 * what comes back, and which error is thrown when no complete answer does. A test starts its
 * upstream, points a Request at the port it was given, and goes through send, stream or a Stream
 * object. An httplib server plays the ordinary peer; bare sockets are used where exact request
 * bytes, a refused connection or an unanswered connect are wanted. Several timing checks pair a
 * server pause longer than the client's limit with an upper bound shorter than that pause.
 */
#include "app/common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"

namespace quorvia::http_client {
namespace {

using namespace std::chrono_literals;

// An httplib server on a free loopback port, listening on its own thread for the life of the object.
class Upstream {
 public:
  Upstream() = default;
  ~Upstream() {
    // Makes listen_after_bind return; without it the join below would wait for good.
    server.stop();
    // Not joinable when start() was never called.
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    // Bound on the caller's thread, so the port is known before the server thread exists and url()
    // is right once start() returns. The wait below holds the caller until the server runs.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Public so that a test can register its handlers before start().
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A one-shot upstream on a raw socket: keeps the exact bytes of the request head it receives and answers 204.
// Its port is free again (and refuses connections) once the object is gone.
class RawUpstream {
 public:
  RawUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawUpstream() {
    // Joined before the close because the thread accepts on fd_. Once serve_once has been called,
    // a connection has to come, or this waits in accept.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void serve_once() {
    ::listen(fd_, 1);
    // The socket already listens at this point, so a client may connect as soon as serve_once
    // returns, even if the thread has not reached accept yet.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may come in several pieces. Searching all of head_ rather than the newest piece
      // also finds an end mark split between two of them.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      // The array's closing NUL is not part of the reply, hence the size less 1 in the send.
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      ::send(c, reply, sizeof reply - 1, 0);
      ::close(c);
    });
  }
  // The request head, after the exchange has ended.
  std::string head() {
    // The join also makes the thread's writes to head_ visible here, so no lock is needed.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// The real request headers an httplib handler saw (without its own REMOTE_/LOCAL_ entries), as a JSON object.
Json headers_of(const httplib::Request& req) {
  Json out = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
    // Lower-case names let a test compare without regard to the case sent. A header that came
    // twice keeps only the last value met.
    out[text::ascii_lower(name)] = value;
  }
  return out;
}

TEST(HttpClientTest, SendsOnlyTheCallersHeadersAndBody) {
  Upstream up;
  // The handler sends what it saw back as JSON, so the checks are made on the test's own thread.
  up.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    Json out = {
        {"method", req.method}, {"body", req.body}, {"headers", headers_of(req)}, {"q", req.get_param_value("q")}};
    res.set_content(json::dump_compact(out), "application/json");
  });
  up.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json::dump_compact(Json{{"headers", headers_of(req)}}), "application/json");
  });
  up.start();

  Request post;
  post.method = "POST";
  post.url = up.url("/echo?q=a%20b");
  post.headers = {{"X-Custom", "1"}, {"Content-Type", "text/plain"}};
  post.body = std::string(5000, 'x');  // large enough that curl would ask for 100-continue on its own
  Response r = send(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  Json got = json::parse(r.body);
  EXPECT_EQ(got["method"], "POST");
  // The server decoded "%20" once, so the query went out as written; a client escaping it again
  // would have sent "a%2520b" and got "a%20b" here.
  EXPECT_EQ(got["q"], "a b");
  EXPECT_EQ(got["body"].get<std::string>().size(), 5000u);
  // The whole object is compared, not single entries, so a header added by curl itself, such as
  // Accept or Expect, would fail the test.
  Json expected_headers = {{"content-length", "5000"},
                           {"content-type", "text/plain"},
                           {"host", "127.0.0.1:" + std::to_string(up.port())},
                           {"x-custom", "1"}};
  EXPECT_EQ(got["headers"], expected_headers);
}

TEST(HttpClientTest, AGetCarriesExactlyHostAndTheCallersHeaders) {
  RawUpstream raw;
  raw.serve_once();
  Request get;
  get.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/p?q=1";
  get.headers = {{"X-Empty", ""}, {"X-One", "1"}};
  EXPECT_EQ(send(get).status, 204);
  // Compared byte for byte, order included. X-Empty must arrive with nothing after its colon: curl
  // takes a plain "Name:" entry as a request to leave that header out, so an empty value needs its
  // own handling.
  EXPECT_EQ(raw.head(), "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                            "\r\nX-Empty:\r\nX-One: 1\r\n\r\n");
}

TEST(HttpClientTest, ErrorStatusesAreAnswersAndRedirectsAreFollowedOnlyWhenAsked) {
  Upstream up;
  up.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  up.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
  up.server.Get("/target",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  up.start();

  Request missing;
  missing.url = up.url("/missing");
  Response r = send(missing);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");

  Request moved;
  moved.url = up.url("/moved");
  r = send(moved);
  EXPECT_EQ(r.status, 302);
  // The Location value is handed over as the server wrote it, a bare path not resolved against the
  // request's URL.
  EXPECT_EQ(r.header("Location").value_or(""), "/target");

  moved.follow_redirects = true;
  r = send(moved);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
}

TEST(HttpClientTest, FailuresWithoutAnAnswerHaveTheirKind) {
  Upstream up;
  up.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10000, 'b'), "text/plain");
  });
  up.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the 2400 ms bound below, so a client that sat out the whole answer would miss
    // the bound as well as the expected kind.
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  up.start();

  // Returns the kind of the error thrown. A send that succeeds gives kOther, which none of the
  // expectations below accept, so a missing error fails them too.
  auto kind_of = [](const Request& request) {
    try {
      send(request);
    } catch (const HttpClientError& e) {
      return e.kind();
    }
    return ErrorKind::kOther;
  };

  // A port nobody listens on: bind one, note it, release it.
  int closed_port = 0;
  {
    // serve_once is not called, so the port is bound but never listens, and the destructor has no
    // thread to wait for.
    RawUpstream probe;
    closed_port = probe.port();
  }
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(kind_of(refused), ErrorKind::kConnect);

  Request big;
  big.url = up.url("/big");
  // The answer is 10000 bytes, a hundred times this limit.
  big.max_body_bytes = 100;
  EXPECT_EQ(kind_of(big), ErrorKind::kTooLarge);

  Request stall;
  stall.url = up.url("/stall");
  stall.idle_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of(stall), ErrorKind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);

  Request ftp;
  ftp.url = "ftp://127.0.0.1/";
  EXPECT_EQ(kind_of(ftp), ErrorKind::kBadUrl);

  Request bad_header;
  bad_header.url = up.url("/big");
  // The line break inside the value would begin a second header line. Only the exception's type is
  // checked here, not its kind.
  bad_header.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  EXPECT_THROW(send(bad_header), HttpClientError);
}

// The upstream writes one chunk, then waits until the test lets it write the second.
struct TwoChunkUpstream {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex. Once set it stays set, so later requests get both chunks without waiting.
  bool release = false;

  void install(httplib::Server& server) {
    server.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Head", "early");
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes written so far: 0 on the first call, 5 after "first".
        // Returning in between lets the first chunk go out on its own.
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a let_go() that came before the wait and guards against spurious
        // wake-ups. The 10 s cap ends the wait even when no one calls let_go().
        cv.wait_for(lock, 10s, [&] { return release; });
        sink.write("second", 6);
        // Marks the end of the body; without it the provider would be called again.
        sink.done();
        return true;
      });
    });
  }
  void let_go() {
    // Setting the flag under the lock keeps it from falling between the waiter's check and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
};

TEST(HttpClientTest, StreamHandsOverTheHeadAndEachChunkAsItArrives) {
  Upstream up;
  TwoChunkUpstream chunks;
  chunks.install(up.server);
  up.start();

  Request request;
  request.url = up.url("/stream");
  request.idle_timeout = 5s;
  Stream s(request);
  EXPECT_EQ(s.head().status, 200);
  EXPECT_EQ(s.head().header("x-head").value_or(""), "early");
  EXPECT_EQ(s.read(), "first");  // the second chunk has not been written yet
  chunks.let_go();
  std::string rest;
  // An empty string from read() means the body has ended. The rest is gathered in a loop because
  // one written chunk need not arrive in one read.
  for (std::string c = s.read(); !c.empty(); c = s.read()) rest += c;
  EXPECT_EQ(rest, "second");
}

// Each of the three ways to stop is tried while the server holds back its second chunk, so
// let_go() may only come at the very end.
TEST(HttpClientTest, ConsumersStopEarlyByCallbackCancelOrStopFlag) {
  Upstream up;
  TwoChunkUpstream chunks;
  chunks.install(up.server);
  up.start();
  Request request;
  request.url = up.url("/stream");

  // Callback returning false: no error, and the second chunk is never awaited.
  std::vector<std::string> seen;
  const auto start = std::chrono::steady_clock::now();
  stream(
      request, [](const ResponseHead& head) { return head.status == 200; },
      [&](std::string_view chunk) {
        seen.emplace_back(chunk);
        return false;
      });
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  // Half of the 10 s for which the server would hold the second chunk, so passing shows that the
  // client did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // cancel() from another thread ends a waiting read at once.
  Stream s(request);
  EXPECT_EQ(s.read(), "first");
  auto canceller = std::async(std::launch::async, [&] {
    // Gives the main thread time to enter the read that is to be interrupted.
    std::this_thread::sleep_for(100ms);
    s.cancel();
  });
  try {
    s.read();
    ADD_FAILURE() << "read after cancel returned";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kCancelled);
  }
  canceller.get();

  // A stop flag set while waiting.
  std::atomic<bool> stop{false};
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  seen.clear();
  // Unlike a callback that returns false, which ends the call quietly, the stop flag ends it with
  // an exception. The chunk received before that has still been delivered.
  EXPECT_THROW(stream(
                   request, [](const ResponseHead&) { return true; },
                   [&](std::string_view chunk) {
                     seen.emplace_back(chunk);
                     return true;
                   },
                   &stop),
               HttpClientError);
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  stopper.get();
  // Wakes handlers still in wait_for, which could otherwise hold up the server's shutdown until
  // their 10 s are over.
  chunks.let_go();
}

TEST(HttpClientTest, CompressedBodiesArriveAsRawBytes) {
  // Bytes that are not valid gzip: any decoding attempt would fail or change them.
  const std::string raw = std::string("\x1f\x8b\x08\x00\x00\x03", 6) + "raw" + std::string("\xff\x00", 2) + "bytes";
  Upstream up;
  up.server.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(raw, "application/octet-stream");
  });
  up.start();
  Request request;
  request.url = up.url("/gz");
  request.headers = {{"Accept-Encoding", "gzip"}};
  Response r = send(request);
  // The header stays as sent along with the untouched body, so the caller can tell that decoding
  // is left to it.
  EXPECT_EQ(r.header("content-encoding").value_or(""), "gzip");
  EXPECT_EQ(r.body, raw);
}

// A listening socket that never accepts and whose accept queue is already full: a further connect gets no
// answer to its SYN, so curl's connect time-out runs out (on loopback, without leaving the machine).
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 0);
    // Several connects, so that the queue of a listener with backlog 0 is surely full. They are
    // non-blocking because those finding no room would otherwise hang the constructor.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Kept open until the destructor, for as long as the queue has to stay full.
      fillers_.push_back(c);
    }
    // Time for the handshakes to finish and take their places in the queue.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClientTest, TheIdleLimitCountsFromTheLastByteAndHoldsToItsSetting) {
  Upstream up;
  // A head and one piece, then silence; or a piece every 300 ms for two seconds.
  up.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("a", 1);
        return true;
      }
      // Far beyond both the 1 s idle limit and the 1500 ms bound checked below.
      std::this_thread::sleep_for(5s);
      sink.done();
      return true;
    });
  });
  up.server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // One byte is written per call, so the offset equals the number of pieces sent: calls at 0
      // to 6 write seven, the call at 7 ends the body. At 300 ms each that takes about 2.1 s.
      if (offset >= 7) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(300ms);
      sink.write("d", 1);
      return true;
    });
  });
  up.start();

  Request stall;
  stall.url = up.url("/stall");
  stall.idle_timeout = 1s;
  Stream stalled(stall);
  EXPECT_EQ(stalled.read(), "a");
  const auto start = std::chrono::steady_clock::now();
  try {
    stalled.read();
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit is not cut short. It leaves 50 ms of slack because the
  // clock here starts a little after the last byte arrived.
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 1500ms);

  // A slow but steady answer is never idle, whatever its average speed.
  Request drip;
  drip.url = up.url("/drip");
  drip.idle_timeout = 1s;
  // About 2.1 s in total, twice the idle limit, yet no gap is much longer than 300 ms, so the
  // limit is never reached.
  EXPECT_EQ(send(drip).body, "ddddddd");

  // The reader's own deadline ends the steady answer too.
  Stream bounded(drip);
  // Pieces come about every 300 ms, so the deadline falls between two of them, and well before the
  // body would end.
  bounded.set_deadline(std::chrono::steady_clock::now() + 500ms);
  const auto bounded_start = std::chrono::steady_clock::now();
  try {
    // Left by the exception; an empty read would mean that the body ran to its end in spite of the
    // deadline, and leads to the failure below.
    while (!bounded.read().empty()) {
    }
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - bounded_start, 900ms);
}

TEST(HttpClientTest, TellsAConnectTimeOutFromAReadTimeOut) {
  FullBacklog backlog;
  Request connect;
  connect.url = "http://127.0.0.1:" + std::to_string(backlog.port()) + "/";
  // Far below the idle limit of 5 s, so it is the one to run out. Both limits report kTimeout, and
  // connect_timed_out() tells which it was.
  connect.connect_timeout = 300ms;
  connect.idle_timeout = 5s;
  try {
    send(connect);
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
    EXPECT_TRUE(e.connect_timed_out());
  }

  Upstream up;
  up.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // The connection is accepted at once and only the answer is late, so the 1 s idle limit ends
    // the wait with a connection already made.
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  up.start();
  Request stall;
  stall.url = up.url("/stall");
  stall.idle_timeout = 1s;
  try {
    send(stall);
    ADD_FAILURE() << "no error";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
    EXPECT_FALSE(e.connect_timed_out());
    EXPECT_FALSE(e.before_connected());
  }
}

}  // namespace
}  // namespace quorvia::http_client
