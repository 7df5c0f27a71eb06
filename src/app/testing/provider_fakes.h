// Scripted fakes of the model providers' outside services, for tests of the ChatGPT login and responses path and
// of the Anthropic and OpenAI logins: each path answers from a queue of canned replies (then from its standing
// reply), and every request is recorded with its headers and body.
//
//   testing::ScriptedService auth;
//   auth.push("POST", "/oauth/token", testing::CannedReply::json({{"error", "authorization_pending"}}, 400));
//   auth.always("POST", "/oauth/token", testing::CannedReply::json({{"access_token", "at-1"}}));
//   ... point the client at auth.origin() ...
//   EXPECT_EQ(auth.count("/oauth/token"), 2u);
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/http/message.h"
#include "app/testing/http_stub.h"

namespace quorvia::testing {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer is sent

  static CannedReply json(const Json& body, int status = 200);
  static CannedReply text(std::string body, int status, std::string content_type = "text/plain");
  // An event stream: one "data: <json>" event per element, then "data: [DONE]" when asked.
  static CannedReply sse(const std::vector<Json>& events, bool done = false);

  CannedReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

class ScriptedService {
 public:
  ScriptedService() = default;
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // Queued replies are used once each, in order; then the standing reply; unscripted paths answer 404.
  void push(const std::string& method, const std::string& path, CannedReply reply);
  void always(const std::string& method, const std::string& path, CannedReply reply);

  std::string origin() const { return stub_.origin(); }
  std::string url(const std::string& path) const { return stub_.url(path); }

  // The requests to a path (every request when `path` is empty), in arrival order.
  std::vector<http::Request> requests(const std::string& path = "") const;
  std::size_t count(const std::string& path) const { return requests(path).size(); }

 private:
  struct Script {
    std::deque<CannedReply> queue;
    std::optional<CannedReply> standing;
  };
  void install(const std::string& method, const std::string& path);
  http::Response answer(const std::string& method, const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  HttpStub stub_;
};

// An unsigned JWT-shaped token ("header.payload.signature") whose payload is `claims`.
std::string unsigned_jwt(const Json& claims);
// An id token carrying the ChatGPT account claim with this account id.
std::string chatgpt_id_token(const std::string& account_id);

// The form fields of a form-encoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body);
std::string form_field(const std::string& body, const std::string& name);

// A responses-backend answer whose single message item carries `text`.
Json responses_answer(const std::string& text);

}  // namespace quorvia::testing
