/*
 * Answers HTTP requests from scripts kept per method and path. push and always store a reply in
 * scripts_ and then register a handler with stub_; a request runs that handler, which calls answer
 * to pick the reply under mutex_. Recorded requests come from stub_, not from the scripts. The
 * free functions build tokens and answers and take form bodies apart.
 */
#include "app/testing/provider_fakes.h"

#include <thread>

#include "app/common/encoding.h"
#include "app/llm/codex_oauth.h"

namespace quorvia::testing {

CannedReply CannedReply::json(const Json& body, int status) {
  CannedReply r;
  r.status = status;
  r.body = json::dump_compact(body);
  return r;
}

CannedReply CannedReply::text(std::string body, int status, std::string content_type) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

CannedReply CannedReply::sse(const std::vector<Json>& events, bool done) {
  CannedReply r;
  r.content_type = "text/event-stream";
  // The blank line ends an event: {"a":1} is sent as data: {"a":1} followed by two line ends.
  for (const Json& e : events) r.body += "data: " + json::dump_compact(e) + "\n\n";
  if (done) r.body += "data: [DONE]\n\n";
  return r;
}

void ScriptedService::install(const std::string& method, const std::string& path) {
  // Method and path are captured by value because the handler outlives this call. It holds no
  // reply, so registering the path again leaves the scripts as they are.
  stub_.on(method, path, [this, method, path](const http::Request&) { return answer(method, path); });
}

void ScriptedService::push(const std::string& method, const std::string& path, CannedReply reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reply is stored before the path is registered, so a first request cannot find an empty
    // script.
    scripts_[{method, path}].queue.push_back(std::move(reply));
  }
  install(method, path);
}

void ScriptedService::always(const std::string& method, const std::string& path, CannedReply reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier standing reply and leaves queued ones in place.
    scripts_[{method, path}].standing = std::move(reply);
  }
  install(method, path);
}

std::vector<http::Request> ScriptedService::requests(const std::string& path) const {
  std::vector<http::Request> out;
  for (http::Request& r : stub_.requests()) {
    if (path.empty() || r.path == path) out.push_back(std::move(r));
  }
  return out;
}

http::Response ScriptedService::answer(const std::string& method, const std::string& path) {
  CannedReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Script& script = scripts_[{method, path}];
    // With a 400 pushed and a 200 standing, the first request gets 400 and later ones 200.
    if (!script.queue.empty()) {
      reply = std::move(script.queue.front());
      script.queue.pop_front();
    } else if (script.standing) {
      reply = *script.standing;
    } else {
      return http::Response::text("script exhausted", 500);
    }
  }
  // The lock is already released, so a slow reply holds up neither push nor other answers.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  return http::Response::bytes(reply.body, reply.content_type, reply.status);
}

std::string unsigned_jwt(const Json& claims) {
  return enc::base64url_encode(R"({"alg":"none"})", false) + "." +
         enc::base64url_encode(json::dump_compact(claims), false) + ".sig";
}

std::string chatgpt_id_token(const std::string& account_id) {
  return unsigned_jwt(Json{{"sub", "user-1"}, {llm::codex::kAccountClaim, Json{{"chatgpt_account_id", account_id}}}});
}

std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  return http::parse_query(body);
}

// The first field of that name wins; a missing field reads the same as an empty one.
std::string form_field(const std::string& body, const std::string& name) {
  for (const auto& [key, value] : form_fields(body)) {
    if (key == name) return value;
  }
  return "";
}

Json responses_answer(const std::string& text) {
  return Json{
      {"id", "resp_1"},
      {"output", Json::array({Json{{"type", "message"},
                                   {"role", "assistant"},
                                   {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}}})}};
}

}  // namespace quorvia::testing
