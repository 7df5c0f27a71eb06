/*
 * Plays the store's server side for tests: the HTTP handlers on stub_ and the methods a test calls
 * directly work on the same sets of codes and tokens. In a login, authorize() records a code with
 * its challenge, token() trades that code for a token pair, and entitlements() accepts the access
 * token; redeem() instead turns a pairing code into a device token, which entitlements() accepts
 * too. mutex_ guards this state and is not recursive, so a handler that calls a locking method
 * such as issue_code() must not hold it.
 */
#include "app/testing/fake_store.h"

#include <thread>

#include "app/common/encoding.h"
#include "app/common/ids.h"
#include "app/common/oauth_pkce.h"
#include "app/common/url.h"

namespace quorvia::testing {

namespace {

// When a field is repeated, the last pair returned by parse_query wins.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  for (auto& [k, v] : http::parse_query(body)) fields[k] = v;
  return fields;
}

// The first match wins, and a missing parameter reads the same as an empty one.
std::string query_value(const http::Request& request, const std::string& name) {
  for (const auto& [k, v] : request.query_params) {
    if (k == name) return v;
  }
  return "";
}

http::Response oauth_error(const char* error, int status = 400) {
  return http::Response::json(Json{{"error", error}}, status);
}

// The prefix must stand at the very start and in this exact case; "Bearer abc" gives "abc", while
// "Basic abc" gives nullopt.
std::optional<std::string> bearer(const http::Request& request) {
  const std::optional<std::string> header = request.headers.get("authorization");
  if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
  return header->substr(7);
}

}  // namespace

FakeStore::FakeStore() { reset(); }

// Pairing codes, the device limit, pending codes and serial_ are left alone. A handler that a test
// scripted for a path other than the five below also survives, because clear() forgets requests,
// not handlers.
void FakeStore::reset() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    expires_in_ = 3600;
    send_refresh_token_ = true;
    token_delay_ = std::chrono::milliseconds(0);
  }
  stub_.clear();
  stub_.on("GET", "/api/auth/oauth2/authorize", [this](const http::Request& r) { return authorize(r); });
  stub_.on("POST", "/api/auth/oauth2/token", [this](const http::Request& r) { return token(r); });
  stub_.on("POST", "/api/auth/oauth2/revoke", [this](const http::Request& r) { return revoke(r); });
  stub_.on("POST", "/api/pairing/redeem", [this](const http::Request& r) { return redeem(r); });
  stub_.on("GET", "/api/entitlements", [this](const http::Request& r) { return entitlements(r); });
}

int FakeStore::count(const std::string& method, const std::string& path) const {
  int n = 0;
  for (const http::Request& r : stub_.requests()) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

void FakeStore::add_pairing_code(const std::string& code) {
  std::lock_guard<std::mutex> hold(mutex_);
  pairing_codes_.insert(code);
}

// The limit stays for the life of the fake: neither reset() nor a redeem that replaces devices
// lifts it.
void FakeStore::set_device_limit_reached(Json devices) {
  std::lock_guard<std::mutex> hold(mutex_);
  device_limit_ = std::move(devices);
}

std::string FakeStore::issue_code(const std::string& code_challenge, const std::string& redirect_uri) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The counter keeps values distinct and in issue order, shared by codes and tokens: on a new
  // fake, one login gives "code-1-…", then "sat-2-…" and "srt-3-…".
  const std::string code = "code-" + std::to_string(++serial_) + "-" + enc::hex_encode(random_bytes(8));
  codes_[code] = PendingCode{.challenge = code_challenge, .redirect_uri = redirect_uri};
  issued_.push_back(code);
  return code;
}

std::pair<std::string, std::string> FakeStore::issue_tokens() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The pair is read out of the answer below, so the answer must contain a refresh token even when
  // the test switched them off. The test's setting is put back before the lock is released.
  const bool send = send_refresh_token_;
  send_refresh_token_ = true;
  Json answer = token_answer_locked();
  send_refresh_token_ = send;
  return {answer["access_token"].get<std::string>(), answer["refresh_token"].get<std::string>()};
}

// This changes the number that later answers report. No clock runs here, so a token issued with 1
// second is still accepted until it is revoked or expire_access_tokens() is called.
void FakeStore::set_expires_in(int seconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  expires_in_ = seconds;
}

void FakeStore::set_send_refresh_token(bool send) {
  std::lock_guard<std::mutex> hold(mutex_);
  send_refresh_token_ = send;
}

void FakeStore::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(mutex_);
  token_delay_ = delay;
}

// Refresh and device tokens stay valid, so a client that meets the 401 can still get a new access
// token through the refresh grant.
void FakeStore::expire_access_tokens() {
  std::lock_guard<std::mutex> hold(mutex_);
  access_tokens_.clear();
}

bool FakeStore::refresh_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return refresh_tokens_.count(token) > 0;
}

bool FakeStore::access_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return access_tokens_.count(token) > 0;
}

std::vector<std::string> FakeStore::revoked_tokens() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return revoked_;
}

std::vector<std::string> FakeStore::secrets_issued() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return issued_;
}

// The caller must hold mutex_. Each token goes into its set of valid tokens and into issued_,
// which keeps it after it stops being valid.
Json FakeStore::token_answer_locked() {
  const std::string access = "sat-" + std::to_string(++serial_) + "-" + enc::hex_encode(random_bytes(12));
  access_tokens_.insert(access);
  issued_.push_back(access);
  Json answer{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in_}};
  if (send_refresh_token_) {
    const std::string refresh = "srt-" + std::to_string(++serial_) + "-" + enc::hex_encode(random_bytes(12));
    refresh_tokens_.insert(refresh);
    issued_.push_back(refresh);
    answer["refresh_token"] = refresh;
  }
  answer["scope"] = oauth::kScope;
  return answer;
}

// Approves at once: the browser is sent back to the redirect URI with the code, the state and an iss parameter.
http::Response FakeStore::authorize(const http::Request& request) {
  if (query_value(request, "client_id") != oauth::kClientId || query_value(request, "response_type") != "code" ||
      query_value(request, "code_challenge_method") != "S256") {
    return http::Response::text("bad authorisation request", 400);
  }
  const std::string redirect_uri = query_value(request, "redirect_uri");
  const std::string code = issue_code(query_value(request, "code_challenge"), redirect_uri);
  // The redirect URI must have no query of its own, as the parameters are always joined with "?".
  return http::Response::redirect(
      redirect_uri + "?" +
          url::form_encode({{"code", code}, {"state", query_value(request, "state")}, {"iss", origin()}}),
      302);
}

http::Response FakeStore::token(const http::Request& request) {
  std::chrono::milliseconds delay;
  {
    // The delay is copied so that the sleep happens without the lock; sleeping under it would make
    // overlapping token requests wait in turn and block the test's own calls.
    std::lock_guard<std::mutex> hold(mutex_);
    delay = token_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::map<std::string, std::string> fields = form_fields(request.body);
  std::lock_guard<std::mutex> hold(mutex_);
  // A public client has no secret, so the mere presence of client_secret is refused. Reading with
  // [] turns a missing field into an empty string, which then fails the checks below like a wrong
  // value.
  if (fields["client_id"] != oauth::kClientId || fields.count("client_secret") > 0)
    return oauth_error("invalid_client", 401);
  const std::string grant = fields["grant_type"];
  if (grant == "authorization_code") {
    auto it = codes_.find(fields["code"]);
    if (it == codes_.end()) return oauth_error("invalid_grant");
    // Copied, because the erase that follows invalidates the iterator while the checks still need
    // the challenge and the redirect URI.
    const PendingCode pending = it->second;
    codes_.erase(it);  // a code is good for one exchange, right or wrong
    if (pending.redirect_uri != fields["redirect_uri"]) return oauth_error("invalid_grant");
    if (oauth::pkce_challenge(fields["code_verifier"]) != pending.challenge) return oauth_error("invalid_grant");
    return http::Response::json(token_answer_locked());
  }
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(fields["refresh_token"]);
    if (it == refresh_tokens_.end()) return oauth_error("invalid_grant");
    refresh_tokens_.erase(it);  // rotation: the old refresh token is dead at once
    // The answer is always built with a refresh token. When rotation is switched off, the new one
    // is then made invalid and removed from the answer, and the client's old one is put back, all
    // under one lock so that no other request sees the state in between.
    const bool send = send_refresh_token_;
    send_refresh_token_ = true;
    Json answer = token_answer_locked();
    send_refresh_token_ = send;
    if (!send) {
      // The store kept the refresh token instead of rotating it.
      refresh_tokens_.erase(answer["refresh_token"].get<std::string>());
      refresh_tokens_.insert(fields["refresh_token"]);
      answer.erase("refresh_token");
    }
    return http::Response::json(answer);
  }
  return oauth_error("unsupported_grant_type");
}

http::Response FakeStore::revoke(const http::Request& request) {
  std::map<std::string, std::string> fields = form_fields(request.body);
  std::lock_guard<std::mutex> hold(mutex_);
  if (fields["client_id"] != oauth::kClientId) return oauth_error("invalid_client", 401);
  // The token's kind is not asked for, so both sets are tried. An unknown token gets the same
  // answer and is still recorded in revoked_; device tokens are not affected.
  refresh_tokens_.erase(fields["token"]);
  access_tokens_.erase(fields["token"]);
  revoked_.push_back(fields["token"]);
  return http::Response::json(Json::object());
}

http::Response FakeStore::redeem(const http::Request& request) {
  const std::optional<Json> body = json::try_parse(request.body);
  if (!body || !body->is_object()) return http::Response::json(Json{{"error", "bad request"}}, 400);
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string code = json::get_string(*body, "code");
  if (pairing_codes_.count(code) == 0) return http::Response::json(Json{{"error", "配對碼無效或已過期"}}, 404);
  const bool replace = json::is_true(*body, "replaceExisting");
  // This check comes before the code is used up, so after a 409 the client can send the same code
  // again with replaceExisting.
  if (device_limit_ && !replace) {
    return http::Response::json(Json{{"error", "裝置數已達上限"}, {"devices", *device_limit_}}, 409);
  }
  pairing_codes_.erase(code);
  const std::string token = "sdt-" + std::to_string(++serial_) + "-" + enc::hex_encode(random_bytes(12));
  device_tokens_.insert(token);
  issued_.push_back(token);
  Json answer{
      {"deviceToken", token}, {"deviceId", "dev_" + std::to_string(serial_)}, {"owned", Json::array({"pack_a"})}};
  answer["replacedDevices"] = replace && device_limit_ ? *device_limit_ : Json::array();
  return http::Response::json(answer);
}

http::Response FakeStore::entitlements(const http::Request& request) {
  const std::optional<std::string> token = bearer(request);
  std::lock_guard<std::mutex> hold(mutex_);
  // Either kind of token opens the list: access tokens from a login or device tokens from pairing.
  if (!token || (access_tokens_.count(*token) == 0 && device_tokens_.count(*token) == 0)) {
    return http::Response::json(Json{{"error", "unauthorized"}, {"needsLogin", true}}, 401);
  }
  return http::Response::json(Json{{"items", Json::array({Json{{"packId", "pack_a"}, {"title", "示範卡帶"}}})}});
}

}  // namespace quorvia::testing
