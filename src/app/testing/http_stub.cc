/*
 * Routes each listed method on any path to dispatch(), which records the request and then looks up
 * the test's handler. mutex_ guards the handlers and the record, as the server and the test use
 * both.
 */
#include "app/testing/http_stub.h"

#include <stdexcept>

namespace quorvia::testing {

HttpStub::HttpStub() {
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  auto handler = [this](http::RequestContext& ctx) { return dispatch(ctx.request()); };
  router_.route(methods, "/", {}, handler);
  router_.route(methods, "/{rest:path}", {}, handler);
  server_ = std::make_unique<TestServer>(router_);
}

// The server stops while the handlers and the record still exist, since dispatch() uses them.
HttpStub::~HttpStub() { server_->stop(); }

void HttpStub::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

int HttpStub::port() const { return server_->port(); }

std::string HttpStub::origin() const { return server_->base_url(); }

std::string HttpStub::url(const std::string& path) const { return origin() + path; }

std::vector<http::Request> HttpStub::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

http::Request HttpStub::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty()) throw std::logic_error("the stub received no request");
  return requests_.back();
}

void HttpStub::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

http::Response HttpStub::dispatch(const http::Request& request) {
  // The handler is copied under the lock and called after its release, so it may sleep or call
  // on() and requests() on this stub without a deadlock, and it finds its own request already
  // recorded.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    auto it = handlers_.find({request.method, request.path});
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return http::Response::text("no such stub path", 404);
  return handler(request);
}

}  // namespace quorvia::testing
