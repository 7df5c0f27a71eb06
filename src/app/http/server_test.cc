// The server as a client on a raw socket sees it: framing, limits while bodies are read, slow and silent clients,
// kept-alive connections.
#include "app/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/http/router.h"
#include "app/testing/eventually.h"
#include "app/testing/temp_database.h"
#include "app/testing/test_server.h"

namespace quorvia::http {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TestServer;

// A loopback connection that sends raw bytes and reads what comes back.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the peer no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done` holds for what was read, the peer closes, or the time is up.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + within;
    while (!done(received_) && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // One whole answer with a Content-Length body (or none).
  std::string read_answer(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return read_until([](const std::string& s) { return answer_complete(s, 1); }, within);
  }
  // Waits for the peer to close; true when it did within the time.
  bool wait_closed(std::chrono::milliseconds within) {
    read_until([](const std::string&) { return false; }, within);
    return closed_;
  }
  bool closed() const { return closed_; }

  // Whether `s` holds `count` answers with their Content-Length bodies.
  static bool answer_complete(const std::string& s, int count) {
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t head_end = s.find("\r\n\r\n", pos);
      if (head_end == std::string::npos) return false;
      std::size_t length = 0;
      const std::string head = s.substr(pos, head_end - pos);
      const std::size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      if (s.size() < head_end + 4 + length) return false;
      pos = head_end + 4 + length;
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// An application that echoes what it got.
Router echo_app() {
  Router app;
  app.get("/api/health", {}, [](RequestContext&) { return Json{{"status", "ok"}}; });
  app.route({"POST", "PUT", "PATCH", "DELETE"}, "/echo", {}, [](RequestContext& ctx) {
    return Json{{"method", ctx.method()}, {"size", ctx.body_bytes().size()}, {"body", ctx.body_bytes().substr(0, 64)}};
  });
  return app;
}

ServerOptions small_limits() {
  ServerOptions o;
  o.payload_max_length = 1024 * 1024;
  o.body_memory_budget = 3 * 1024 * 1024 / 2;
  o.header_timeout_seconds = 1;
  o.read_timeout_seconds = 1;
  o.keep_alive_timeout_seconds = 1;
  return o;
}

TEST(ServerFraming, EachMalformedOrBodilessRequestIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::string request;
    bool close_write;  // the client says it sends no more
    int status;
  };
  const std::vector<Case> cases = {
      {"post without length or coding has an empty body", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", false, 200},
      {"bodiless put", "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n", false, 200},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", false, 400},
      {"length past 64 bits", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
       400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 400},
      {"huge chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
       false, 413},
      {"chunk size past 64 bits",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false, 400},
      {"missing final chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
       400},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       501},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 400},
      {"multipart without its closing delimiter",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 50\r\n\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
       false, 400},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", false, 400},
  };
  Router app = echo_app();
  ServerOptions options = small_limits();
  options.header_timeout_seconds = 20;  // far above the bound below, so that a busy machine cannot blur the two
  options.read_timeout_seconds = 20;
  TestServer server(app, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto start = Clock::now();
    client.send(c.request);
    if (c.close_write) client.shutdown_write();
    const std::string answer = client.read_answer(std::chrono::seconds(25));
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the body or header time-out
    if (c.status == 200) {
      EXPECT_NE(body_of(answer).find(R"("size":0)"), std::string::npos) << answer;
    }
  }
}

TEST(ServerFraming, ChunkedAndPipelinedRequestsAndHead) {
  Router app = echo_app();
  TestServer server(app);
  RawClient client(server.port());
  // A chunked body, then a second request in the same packet, then a HEAD.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "HEAD /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string all = client.read_until([](const std::string& s) {
    return RawClient::answer_complete(s, 2) && s.find("HTTP/1.1", s.rfind("abc")) != std::string::npos &&
           s.ends_with("\r\n\r\n");
  });
  EXPECT_NE(all.find(R"("body":"hello world")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("method":"PUT","size":3,"body":"abc")"), std::string::npos) << all;
  const std::size_t head = all.find("HTTP/1.1", all.find(R"("body":"abc")"));
  ASSERT_NE(head, std::string::npos) << all;
  const std::string head_answer = all.substr(head);
  EXPECT_EQ(status_of(head_answer), 200);
  EXPECT_NE(head_answer.find("Content-Length: 15"), std::string::npos) << head_answer;  // {"status":"ok"}
  EXPECT_TRUE(head_answer.ends_with("\r\n\r\n")) << head_answer;
}

TEST(ServerFraming, ExpectContinueGetsTheInterimAnswer) {
  Router app = echo_app();
  TestServer server(app);
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = client.read_until([](const std::string& s) { return s.ends_with("\r\n\r\n"); });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abcd");
  const std::string answer = client.read_until([](const std::string& s) { return s.find("}") != std::string::npos; });
  EXPECT_NE(answer.find(R"("size":4)"), std::string::npos) << answer;
}

TEST(ServerLimits, BodyCapHoldsWhileAChunkedBodyIsRead) {
  Router app = echo_app();
  TestServer server(app, small_limits());

  // Announced too large: refused before any body byte.
  {
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), 413) << answer;
  }
  // Chunked: the answer comes as soon as the cap is passed, while the client still sends.
  {
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    std::size_t sent = 0;
    bool refused = false;
    for (int i = 0; i < 1024 && !refused; ++i) {  // up to 64 MiB
      if (!client.send(chunk)) break;
      sent += 0x10000;
      const std::string so_far =
          client.read_until([](const std::string& s) { return !s.empty(); }, std::chrono::milliseconds(1));
      refused = !so_far.empty();
    }
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), 413) << answer;
    EXPECT_LT(sent, std::size_t{8} * 1024 * 1024);  // the server stopped taking bytes well before 64 MiB
  }
  // Within the cap, chunked bodies pass whole.
  {
    RawClient client(server.port());
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 15; ++i) request += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    request += "0\r\n\r\n";
    client.send(request);
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"("size":983040)"), std::string::npos);
  }
}

TEST(ServerLimits, ARouteWithACapOfItsOwnTakesLargerBodiesWhole) {
  Router app = echo_app();
  app.post("/large", RouteOptions().max_body(1300000), [](RequestContext& ctx) {
    return Json{{"size", ctx.body_bytes().size()}};
  });
  TestServer server(app, small_limits());  // every other route: 1 MiB at most

  RawClient within(server.port());
  within.send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 1200000\r\n\r\n" + std::string(1200000, 'a'));
  const std::string answer = within.read_answer();
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
  EXPECT_EQ(body_of(answer), R"({"size":1200000})");

  RawClient announced(server.port());
  announced.send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 1300001\r\n\r\n");
  EXPECT_EQ(status_of(announced.read_answer()), 413);

  RawClient chunked(server.port());
  chunked.send("POST /large HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 21; ++i) {
    if (!chunked.send("10000\r\n" + std::string(0x10000, 'z') + "\r\n")) break;
  }
  EXPECT_EQ(status_of(chunked.read_answer()), 413);

  RawClient other(server.port());
  other.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1200000\r\n\r\n");
  EXPECT_EQ(status_of(other.read_answer()), 413) << "the other routes keep the server's cap";
}

// The blocks of a body refused half-way, or of one taken whole, are used again for later bodies: each later body
// arrives exactly as sent, none shows a byte of an earlier one, whatever its length against the blocks'.
TEST(ServerLimits, BodiesReadIntoUsedBlocksArriveAsSent) {
  Router app;
  app.post("/count", RouteOptions().max_body(4 * 1024 * 1024), [](RequestContext& ctx) {
    const std::string_view body = ctx.body_bytes();
    const auto own = std::count(body.begin(), body.end(), body.empty() ? '\0' : body.front());
    return Json{{"size", body.size()}, {"own", own}};
  });
  TestServer server(app);

  const auto chunked = [](char fill, std::size_t size) {
    std::string request = "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min<std::size_t>(0x10000, size - sent);
      char head[16];
      std::snprintf(head, sizeof head, "%zx\r\n", n);
      request += head + std::string(n, fill) + "\r\n";
      sent += n;
    }
    return request + "0\r\n\r\n";
  };
  {
    RawClient refused(server.port());  // past the cap: its four blocks full of 'r' go back
    refused.send(chunked('r', 4 * 1024 * 1024 + 0x10000));
    EXPECT_EQ(status_of(refused.read_answer()), 413);
  }
  const struct {
    char fill;
    std::size_t size;
  } bodies[] = {{'a', 3 * 1024 * 1024 + 17}, {'b', 1024 * 1024 + 1}, {'c', 2 * 1024 * 1024}, {'d', 300000}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(std::string(1, body.fill));
    RawClient client(server.port());
    client.send(chunked(body.fill, body.size));
    const std::string answer = client.read_answer();
    EXPECT_EQ(body_of(answer), Json({{"size", body.size}, {"own", body.size}}).dump());
  }
}

TEST(ServerLimits, BodiesTogetherStayWithinTheMemoryBudget) {
  Router app = echo_app();
  TestServer server(app, small_limits());  // one body up to 1 MiB, all bodies up to 1.5 MiB
  RawClient first(server.port());
  first.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first body is being read
  RawClient second(server.port());
  second.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(status_of(second.read_answer()), 503);
  first.send(std::string(500000, 'a'));
  const std::string answer = first.read_answer();
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_NE(answer.find(R"("size":1000000)"), std::string::npos);
  // The first body's share is given back: another one fits now.
  RawClient third(server.port());
  third.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'c'));
  EXPECT_EQ(status_of(third.read_answer()), 200);
}

TEST(ServerLimits, SlowAndSilentClientsAreClosedAndShutNoOneOut) {
  Router app = echo_app();
  ServerOptions options = small_limits();
  options.threads = 8;
  TestServer server(app, options);

  // 200 connections that trickle header bytes, and a few that send half a body and stall.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("G");
  }
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server.port()));
    stalled.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  for (int i = 0; i < 3; ++i) {
    testing::HttpResult r = server.client().get("/api/health");
    EXPECT_EQ(r.status, 200);
    for (auto& c : slow) c->send("E");
  }
  // Past the header time-out (1 s) and the body time-out (1 s), every one of them is closed.
  for (auto& c : slow) EXPECT_TRUE(c->wait_closed(std::chrono::seconds(5)));
  for (auto& c : stalled) EXPECT_TRUE(c->wait_closed(std::chrono::seconds(5)));
  // A connection that never says anything is closed too.
  RawClient silent(server.port());
  EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(server.client().get("/api/health").status, 200);
}

TEST(ServerStreamedBody, ARouteReadsItsBodyAsItArrives) {
  Router app = echo_app();
  app.post("/upload", RouteOptions().stream_body(4 * 1024 * 1024), [](RequestContext& ctx) {
    std::size_t total = 0;
    std::size_t pieces = 0;
    for (std::string piece = ctx.body_reader().read(); !piece.empty(); piece = ctx.body_reader().read()) {
      total += piece.size();
      ++pieces;
    }
    return Json{{"total", total}, {"pieces_seen", pieces > 1}};
  });
  app.post("/ignore", RouteOptions().stream_body(4 * 1024 * 1024), [](RequestContext&) { return Json{{"ok", 1}}; });
  TestServer server(app, small_limits());  // buffered bodies: 1 MiB at most

  // 3 MiB in chunks to the streaming route, then a second request on the same connection.
  RawClient client(server.port());
  std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 48; ++i) request += "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  request += "0\r\n\r\n";
  client.send(request);
  std::string answer = client.read_answer();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), R"({"total":3145728,"pieces_seen":true})");
  client.send("POST /upload HTTP/1.1\r\nHost: x\r\n\r\n");
  answer = client.read_until([](const std::string& s) { return RawClient::answer_complete(s, 2); });
  EXPECT_NE(answer.find(R"({"total":0,"pieces_seen":false})"), std::string::npos) << answer;

  // Past the route's own limit: 413 from the reader.
  RawClient big(server.port());
  big.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 80; ++i) {
    if (!big.send("10000\r\n" + std::string(0x10000, 'z') + "\r\n")) break;
  }
  EXPECT_EQ(status_of(big.read_answer()), 413);

  // A handler that leaves the body unread answers, and the connection ends after the answer.
  RawClient lazy(server.port());
  lazy.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  EXPECT_EQ(status_of(lazy.read_answer()), 200);
  EXPECT_TRUE(lazy.wait_closed(std::chrono::seconds(3)));
}

// A server with a single handler worker and a /hold route that keeps it: start() returns with the worker held,
// release() lets it go and checks the held request's answer.
class OneHeldWorker {
 public:
  ~OneHeldWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;  // a test that stopped early still lets the server end
    }
    released_cv_.notify_all();
  }
  void add_route(Router& app) {
    app.get("/hold", {}, [this](RequestContext&) {
      holding_ = true;
      std::unique_lock<std::mutex> lock(mutex_);
      released_cv_.wait(lock, [&] { return released_; });
      return Json{{"held", true}};
    });
  }
  void start(const Router& app) {
    ServerOptions options;
    options.threads = 1;
    server_.emplace(app, options);
    held_.emplace(server_->port());
    held_->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testing::eventually([&] { return holding_.load(); }));
  }
  int port() const { return server_->port(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    EXPECT_EQ(body_of(held_->read_answer()), R"({"held":true})");
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<bool> holding_{false};
  std::optional<TestServer> server_;
  std::optional<RawClient> held_;
};

// A route that never blocks is answered by the thread that read it, middleware included, while every worker is
// held; a stream it returns still goes to a worker. A large body (joined on the worker) and a multipart body with
// its parts checked there reach such a route too, or its refusal.
TEST(ServerDispatch, NonBlockingRoutesAnswerWhileEveryWorkerIsHeld) {
  OneHeldWorker worker;
  Router app;
  app.use([](RequestContext&, const Next& next) { return next().with_header("x-seen", "1"); });
  app.route({"GET", "POST"}, "/fast", RouteOptions().non_blocking(), [](RequestContext& ctx) {
    return Json{{"size", ctx.body_bytes().size()}, {"parts", ctx.form().size()}};
  });
  app.get("/stream", RouteOptions().non_blocking(), [](RequestContext&) {
    return Response::streaming([](StreamWriter& w) { w.write("first,") && w.write("second"); }, "text/plain");
  });
  worker.add_route(app);
  worker.start(app);

  RawClient fast(worker.port());
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = fast.read_answer();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), R"({"size":0,"parts":0})");
  EXPECT_NE(answer.find("x-seen: 1"), std::string::npos) << answer;

  // Both need the one worker: they are answered once it is free.
  RawClient streamed(worker.port());
  streamed.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient large(worker.port());
  large.send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'b'));
  worker.release();
  const std::string stream = streamed.read_until([](const std::string& s) { return s.ends_with("0\r\n\r\n"); });
  EXPECT_EQ(status_of(stream), 200) << stream;
  EXPECT_NE(stream.find("first,"), std::string::npos);
  EXPECT_NE(stream.find("second"), std::string::npos);
  EXPECT_EQ(body_of(large.read_answer()), R"({"size":3000000,"parts":0})");

  const std::string form_body = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--b--\r\n";
  RawClient form(worker.port());
  form.send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
            std::to_string(form_body.size()) + "\r\n\r\n" + form_body);
  EXPECT_EQ(body_of(form.read_answer()), R"({"size":0,"parts":1})");
  RawClient broken(worker.port());
  broken.send(
      "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n--b\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(broken.read_answer()), 400);
  EXPECT_TRUE(broken.wait_closed(std::chrono::seconds(3)));
}

// A non-blocking route that needs the bearer user is answered by the reading thread while the authenticator knows
// the user without the database; an authenticator that must open the session sends the whole request to a
// worker, where it runs once, from the start. Its handler never gets a session.
TEST(ServerDispatch, ANonBlockingRouteWithAUserWaitsForAWorkerOnlyWhenTheUserMustBeRead) {
  testing::TempDatabase tdb;
  OneHeldWorker worker;
  std::atomic<int> rows_read{0};
  std::atomic<int> handled{0};
  Router app;
  app.set_database(tdb.db);
  app.use([](RequestContext&, const Next& next) { return next().with_header("x-seen", "1"); });
  app.set_authenticator([&](const std::function<db::Session&()>& session, const std::optional<std::string>& h) {
    if (!h) throw HttpError(401, "Not authenticated");
    if (*h == "Bearer stored") {
      session();
      ++rows_read;
    }
    db::User u;
    u.id = h->substr(7);
    return u;
  });
  app.get("/me", RouteOptions().auth().non_blocking(), [&](RequestContext& ctx) {
    ++handled;
    return Json{{"user", ctx.user().id}};
  });
  app.get("/breaks-its-promise", RouteOptions().non_blocking(), [](RequestContext& ctx) {
    ctx.session();
    return Json{{"reached", true}};
  });
  worker.add_route(app);
  worker.start(app);

  struct Case {
    const char* request;
    int status;
    const char* body;
  };
  const Case while_held[] = {
      {"GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer kept\r\n\r\n", 200, R"({"user":"kept"})"},
      {"GET /me HTTP/1.1\r\nHost: x\r\n\r\n", 401, R"({"detail":"Not authenticated"})"},
      {"GET /breaks-its-promise HTTP/1.1\r\nHost: x\r\n\r\n", 500, R"({"detail":"Internal Server Error"})"},
  };
  for (const Case& c : while_held) {
    RawClient client(worker.port());
    client.send(c.request);
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << c.request << answer;
    EXPECT_EQ(body_of(answer), c.body) << c.request;
    EXPECT_NE(answer.find("x-seen: 1"), std::string::npos) << answer;
  }

  RawClient stored(worker.port());
  stored.send("GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer stored\r\n\r\n");
  EXPECT_EQ(stored.read_answer(std::chrono::milliseconds(300)), "") << "needs the one worker, which is held";
  worker.release();
  const std::string answer = stored.read_answer();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), R"({"user":"stored"})");
  EXPECT_NE(answer.find("x-seen: 1"), std::string::npos) << answer;
  EXPECT_EQ(rows_read.load(), 1);
  EXPECT_EQ(handled.load(), 2) << "the handler ran once for each answered request";
}

// The handler workers of this process that are alive now.
int live_http_workers() {
  int n = 0;
  for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "http-worker" ? 1 : 0;
  }
  return n;
}

// Workers are started as requests need them and end once they have had nothing to do for their idle spell; the
// next busy moment starts them again.
TEST(ServerWorkers, IdleWorkersEndAndTheNextBusyMomentStartsThemAgain) {
  constexpr int kTogether = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int workers_seen = 0;
  Router app;
  app.get("/together", {}, [&](RequestContext&) {
    std::unique_lock<std::mutex> lock(mutex);
    if (++inside == kTogether) workers_seen = live_http_workers();
    changed.notify_all();
    changed.wait(lock, [&] { return inside >= kTogether; });  // each of them holds a worker of its own
    return Json{{"ok", true}};
  });
  ServerOptions options;
  options.threads = 8;
  options.worker_idle_exit = std::chrono::milliseconds(200);
  TestServer server(app, options);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lock(mutex);
      inside = 0;
      workers_seen = 0;
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kTogether; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.port()));
      clients.back()->send("GET /together HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (const auto& client : clients) EXPECT_EQ(status_of(client->read_answer()), 200);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_GE(workers_seen, kTogether);
    }
    EXPECT_TRUE(testing::eventually([] { return live_http_workers() == 0; })) << live_http_workers() << " left";
  }
}

// A handler that holds its worker until `target` requests are inside together (or the wait gives up), and
// answers whether they were.
struct Together {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int target = 0;

  void reset(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    inside = 0;
    target = n;
  }
  Json wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    const bool all = changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= target; });
    return Json{{"together", all}};
  }
};

// Sends `n` requests to /together at once, each on a connection of its own, and counts the answers saying all
// were inside together.
int burst_together(int port, int n) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send("GET /together HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int together = 0;
  for (const auto& client : clients) {
    const std::string answer = client->read_answer(std::chrono::seconds(15));
    together += status_of(answer) == 200 && body_of(answer) == R"({"together":true})" ? 1 : 0;
  }
  return together;
}

// A burst whose every request holds its worker gets a worker for each of them at once: with none running, with
// fewer asleep than the burst needs (a sleeper told to wake counts for one job only, also while it has not woken
// yet), and with the burst's own workers asleep. Workers of a burst are started by workers on their way, so the
// count of those must hold as well.
TEST(ServerWorkers, ABurstGetsAWorkerForEachRequestAtOnce) {
  Together together;
  Router app;
  app.get("/together", {}, [&](RequestContext&) { return together.wait(); });
  ServerOptions options;
  options.threads = 40;
  options.worker_idle_exit = std::chrono::seconds(60);  // the workers of each step sleep into the next
  TestServer server(app, options);

  const struct {
    const char* case_name;
    int burst;
  } steps[] = {{"one, from none", 1}, {"a burst, one asleep", 32}, {"the same burst, all asleep", 32}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.case_name);
    together.reset(step.burst);
    EXPECT_EQ(burst_together(server.port(), step.burst), step.burst);
  }
}

// A stop in the middle of a burst, while workers are still being started, waits for them and ends cleanly.
TEST(ServerWorkers, AStopWhileWorkersStartEndsCleanly) {
  Router app;
  app.get("/slow", {}, [](RequestContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Json{{"ok", true}};
  });
  ServerOptions options;
  options.threads = 64;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TestServer server(app, options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 48; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.port()));
      clients.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    server.stop();
    for (const auto& client : clients) {
      const std::string answer = client->read_answer();
      EXPECT_TRUE(status_of(answer) == 200 || client->closed()) << answer;
    }
  }
}

// Connections are dealt to the I/O threads' loops in turn: every loop serves its kept-alive connections, answers
// made on the reading thread and answers handed back by a worker alike, each request waiting for the one before it
// on its connection only; a stop with idle connections open on every loop ends the server.
TEST(ServerKeepAlive, ConnectionsOnEveryIoLoopAreServedAndClosedAtTheStop) {
  Router app = echo_app();
  app.get("/fast", RouteOptions().non_blocking(), [](RequestContext&) { return Json{{"fast", true}}; });
  ServerOptions options;
  options.io_threads = 3;
  TestServer server(app, options);
  constexpr int kConnections = 7;  // every loop twice and one more
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& client : clients) {
      client->send(
          "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    }
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i) + ", round " + std::to_string(round));
      const int answers = 2 * (round + 1);
      const std::string all =
          clients[i]->read_until([answers](const std::string& s) { return RawClient::answer_complete(s, answers); });
      EXPECT_TRUE(RawClient::answer_complete(all, answers)) << all;
      EXPECT_FALSE(clients[i]->closed());
    }
  }
  server.stop();
  for (auto& client : clients) EXPECT_TRUE(client->wait_closed(std::chrono::seconds(3)));
}

TEST(ServerKeepAlive, ManyRequestsOnOneConnectionDoNotWaitForAcks) {
  Router app = echo_app();
  TestServer server(app);
  RawClient client(server.port());
  const auto start = Clock::now();
  std::string all;
  for (int i = 0; i < 50; ++i) {
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    all = client.read_until([i](const std::string& s) { return RawClient::answer_complete(s, i + 1); });
  }
  EXPECT_TRUE(RawClient::answer_complete(all, 50));
  EXPECT_FALSE(client.closed());
  // With Nagle's delay on the server's side every answer after the first waits ~40 ms for the client's ACK.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(ServerKeepAlive, IdleConnectionIsClosedAfterItsTimeOut) {
  Router app = echo_app();
  TestServer server(app, small_limits());
  RawClient client(server.port());
  client.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(client.read_answer()), 200);
  EXPECT_TRUE(client.wait_closed(std::chrono::seconds(4)));
}

}  // namespace
}  // namespace quorvia::http
