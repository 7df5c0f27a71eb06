/*
 * Runs a server on a background thread and talks to it with a client that opens a new connection
 * for each request. The TestServer constructor blocks until the server reports running, and only
 * then reads the port that client() and base_url() pass on. Client failures come back as data in
 * HttpResult, with status -1 and an error text, while a server that fails to start throws in the
 * test's own thread.
 */
#include "app/testing/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "app/http/message.h"

namespace quorvia::testing {

std::string HttpResult::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool HttpResult::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

Json HttpResult::json() const {
  std::optional<Json> parsed = quorvia::json::try_parse(body);
  // The status and body go into the message so that a failing test shows what the server really
  // answered.
  if (!parsed) throw std::invalid_argument("answer is not JSON (status " + std::to_string(status) + "): " + body);
  return *parsed;
}

TestClient::TestClient(int port, std::string host) : host_(std::move(host)), port_(port) {}

TestClient& TestClient::bearer(std::string token) { return header("Authorization", "Bearer " + token); }

TestClient& TestClient::header(std::string name, std::string value) {
  // httplib::Headers is a multimap, so emplace alone would send the old value beside the new one.
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
  return *this;
}

httplib::Headers TestClient::request_headers(const httplib::Headers& extra) const {
  httplib::Headers out = headers_;
  // All overridden names are erased before any value is added, so extra may repeat a name. With X:
  // 1 and X: 2 in extra, a client-wide X goes and both values are sent; erasing and adding in one
  // loop would lose the 1.
  for (const auto& [name, value] : extra) {
    out.erase(name);
  }
  for (const auto& [name, value] : extra) out.emplace(name, value);
  return out;
}

namespace {

HttpResult from_result(const httplib::Result& result) {
  HttpResult out;
  if (!result) {
    out.error = httplib::to_string(result.error());
    return out;
  }
  out.status = result->status;
  out.headers = result->headers;
  out.body = result->body;
  return out;
}

}  // namespace

// The connection timeout is 5 s; reads and writes use timeout_seconds_. content_type is added
// beside the merged headers and replaces none, so leave it empty when Content-Type is already set
// through header() or extra.
HttpResult TestClient::send(const std::string& method, const std::string& path_and_query, const std::string& body,
                            const std::string& content_type, const httplib::Headers& extra) const {
  httplib::Client client(host_, port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(timeout_seconds_, 0);
  client.set_write_timeout(timeout_seconds_, 0);
  httplib::Request req;
  req.method = method;
  req.path = path_and_query;
  req.headers = request_headers(extra);
  if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  req.body = body;
  return from_result(client.send(req));
}

HttpResult TestClient::get(const std::string& path_and_query) const { return send("GET", path_and_query); }

HttpResult TestClient::post(const std::string& path_and_query, const Json& body) const {
  return send("POST", path_and_query, quorvia::json::dump_compact(body), "application/json");
}

HttpResult TestClient::put(const std::string& path_and_query, const Json& body) const {
  return send("PUT", path_and_query, quorvia::json::dump_compact(body), "application/json");
}

HttpResult TestClient::patch(const std::string& path_and_query, const Json& body) const {
  return send("PATCH", path_and_query, quorvia::json::dump_compact(body), "application/json");
}

HttpResult TestClient::del(const std::string& path_and_query) const { return send("DELETE", path_and_query); }

HttpResult TestClient::del(const std::string& path_and_query, const Json& body) const {
  return send("DELETE", path_and_query, quorvia::json::dump_compact(body), "application/json");
}

HttpResult TestClient::stream(const std::string& method, const std::string& path_and_query, const std::string& body,
                              const std::function<bool(std::string_view chunk)>& on_chunk,
                              const std::string& content_type) const {
  httplib::Client client(host_, port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(timeout_seconds_, 0);
  HttpResult out;
  httplib::Request req;
  req.method = method;
  req.path = path_and_query;
  req.headers = request_headers({});
  if (!body.empty() && !content_type.empty()) req.headers.emplace("Content-Type", content_type);
  req.body = body;
  // Status and headers are saved as soon as the head arrives, so they survive a read that on_chunk
  // ends early.
  req.response_handler = [&out](const httplib::Response& head) {
    out.status = head.status;
    out.headers = head.headers;
    return true;
  };
  req.content_receiver = [&out, &on_chunk](const char* data, size_t length, uint64_t, uint64_t) {
    // The piece is stored before on_chunk decides, so the one it stops at is kept: with "ab" then
    // "cd" and false on the second, body is "abcd".
    out.body.append(data, length);
    return on_chunk(std::string_view(data, length));
  };
  httplib::Result result = client.send(req);
  // Stopping from on_chunk makes httplib report a failed request. A status already received means
  // the server did answer, so error is filled only when no head came; a connection lost in
  // mid-body therefore leaves it empty too.
  if (!result && out.status < 0) out.error = httplib::to_string(result.error());
  return out;
}

TestServer::TestServer(const http::Router& router, http::ServerOptions options, std::string host, int port)
    : host_(std::move(host)), server_(std::make_unique<http::Server>(router, options)) {
  // An exception leaving a thread's function would terminate the whole test program, so it is kept
  // in failure_. finished_ is set after that, which lets the waiting constructor give up at once
  // and not sit out its 30 s.
  thread_ = std::thread([this, port] {
    try {
      if (!server_->run(host_, port)) throw std::runtime_error("test server could not bind");
    } catch (...) {
      failure_ = std::current_exception();
    }
    finished_ = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running() && !finished_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!server_->is_running()) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // terminates the process, so the thread is stopped and joined here. The join also makes
    // failure_ readable without a race.
    server_->stop();
    thread_.join();
    ADD_FAILURE() << "test server did not start";
    if (failure_) std::rethrow_exception(failure_);
    throw std::runtime_error("test server did not start");
  }
  // With port 0 the real number is known only once the server has bound.
  port_ = server_->port();
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // After the first stop the thread is no longer joinable, so a later call, such as the
  // destructor's, returns here.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::string query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? "?" : "&";
    out += http::url_encode(name) + "=" + http::url_encode(value);
  }
  return out;
}

}  // namespace quorvia::testing
