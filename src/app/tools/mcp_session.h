// One MCP session over some transport: opened, initialised, one request, closed. The base class holds the
// protocol (ids, initialisation, the error check); each transport supplies how a message travels.
#pragma once

#include <memory>
#include <string>

#include "app/common/json.h"

namespace quorvia::tools::mcp {

class Session {
 public:
  Session(const Json& config, double timeout_seconds) : config_(config), timeout_seconds_(timeout_seconds) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The raw "result" of one tools/call or tools/list; the session is closed on every way out.
  Json call_tool(const std::string& name, const Json& arguments);
  Json list_tools();

 protected:
  virtual void open() {}
  virtual void close() {}
  // Sends one request message and returns the response object whose "id" is `id` (before the error check).
  virtual Json exchange(const Json& message, long long id) = 0;
  // Sends one notification; nothing is awaited.
  virtual void send_notification(const Json& message) = 0;

  const Json& config() const { return config_; }
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  Json run(const std::string& method, const Json& params);
  void initialize();
  Json request(const std::string& method, const Json& params);
  void notify(const std::string& method, const Json& params);

  Json config_;
  double timeout_seconds_;
  long long next_id_ = 1;
};

std::unique_ptr<Session> make_stdio_session(const Json& config, double timeout_seconds);
std::unique_ptr<Session> make_http_session(const Json& config, double timeout_seconds);
std::unique_ptr<Session> make_sse_session(const Json& config, double timeout_seconds);

// The address of an HTTP transport: "url", else "endpoint", trimmed (empty when neither is a text).
std::string endpoint_of(const Json& config);
// A value written as text: strings as they are, other values in their JSON form.
std::string as_text(const Json& value);
// Resolves a reference (absolute, network-path, absolute-path, relative-path or query-only) against `base` as the
// HTTP client resolves a redirect; the reference as it is when either does not read.
std::string resolve_reference(const std::string& base, const std::string& reference);
// Whether two absolute http(s) URLs share scheme, host and port as the HTTP client reads them (a missing port
// counts as the scheme's default); false when either does not read.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace quorvia::tools::mcp
