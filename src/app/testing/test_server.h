// An application's Router served on a free loopback port in a background thread, and a small HTTP client, so
// tests drive the application over real HTTP.
//
//   http::Router app = build_app(...);            // app.set_database(temp_db.db) for a test database
//   testing::TestServer server(app);               // start-up hooks ran, the port answers
//   testing::TestClient client = server.client();  // or TestClient(server.port())
//   auto r = client.bearer(token).post("/api/auth/users", {{"tenant_id", "t1"}, {"username", "bob"}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json()["username"], "bob");
//   // leaving scope stops the server; the shut-down hooks have run when the destructor returns
#pragma once

#include <httplib.h>

#include <atomic>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/http/router.h"
#include "app/http/server.h"

namespace quorvia::testing {

struct HttpResult {
  int status = -1;    // -1: no answer (see error)
  std::string error;  // the client's failure, empty when an answer came
  httplib::Headers headers;
  std::string body;

  // The first value of a header ("" when absent), names in any case.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The body as JSON; std::invalid_argument when it is not JSON.
  Json json() const;
};

class TestClient {
 public:
  explicit TestClient(int port, std::string host = "127.0.0.1");

  // Sends "Authorization: Bearer <token>" on every later request of this client.
  TestClient& bearer(std::string token);
  // Adds a header to every later request (a second call with the same name replaces it).
  TestClient& header(std::string name, std::string value);

  HttpResult get(const std::string& path_and_query) const;
  HttpResult post(const std::string& path_and_query, const Json& body) const;
  HttpResult put(const std::string& path_and_query, const Json& body) const;
  HttpResult patch(const std::string& path_and_query, const Json& body) const;
  HttpResult del(const std::string& path_and_query) const;
  HttpResult del(const std::string& path_and_query, const Json& body) const;
  // Any method with a raw body (content_type empty: none sent) and extra headers for this request only.
  HttpResult send(const std::string& method, const std::string& path_and_query, const std::string& body = "",
                  const std::string& content_type = "", const httplib::Headers& extra = {}) const;

  // Reads the answer as it arrives: on_chunk gets each piece of the body and returns false to stop reading
  // (the connection is then closed). The result carries status and headers; its body holds what was read.
  HttpResult stream(const std::string& method, const std::string& path_and_query, const std::string& body,
                    const std::function<bool(std::string_view chunk)>& on_chunk,
                    const std::string& content_type = "application/json") const;

  int port() const { return port_; }
  const std::string& host() const { return host_; }

 private:
  httplib::Headers request_headers(const httplib::Headers& extra) const;

  std::string host_;
  int port_;
  httplib::Headers headers_;
  int timeout_seconds_ = 60;
};

class TestServer {
 public:
  // Serves `router` (which must outlive the server) on host:port (0: a free port the system picks) and returns
  // once the port accepts connections. Start-up hooks have run by then; a failing start-up or bind fails the
  // running test and throws.
  explicit TestServer(const http::Router& router, http::ServerOptions options = {}, std::string host = "127.0.0.1",
                      int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  TestClient client() const { return TestClient(port_, host_); }
  http::Server& server() { return *server_; }

  // Stops and joins the server thread (the shut-down hooks have run when it returns). Idempotent.
  void stop();

 private:
  std::string host_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::exception_ptr failure_;  // what run() threw, set by the server thread
  std::atomic<bool> finished_{false};
};

// "?a=1&b=x%20y" from decoded pairs (empty list: "").
std::string query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> params);

}  // namespace quorvia::testing
