// A scriptable HTTP endpoint on a free loopback port for tests of outbound calls: each (method, path) answers
// with a handler of the test, every request is recorded as it arrived, and an unscripted path answers 404.
//
//   testing::HttpStub stub;
//   stub.on("GET", "/items", [](const http::Request& r) { return http::Response::json({{"q", r.raw_query}}); });
//   ... call stub.url("/items?q=1") ...
//   EXPECT_EQ(stub.last().headers.get("X-Key"), "v");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/http/message.h"
#include "app/http/router.h"
#include "app/testing/test_server.h"

namespace quorvia::testing {

class HttpStub {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Replaces the handler of this method and path (the path without its query).
  void on(const std::string& method, const std::string& path, Handler handler);

  int port() const;
  std::string origin() const;                      // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // origin() + path

  std::vector<http::Request> requests() const;
  // The latest request; std::logic_error when none arrived.
  http::Request last() const;
  void clear();

 private:
  http::Response dispatch(const http::Request& request);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<http::Request> requests_;
  http::Router router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace quorvia::testing
