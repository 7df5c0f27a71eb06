/*
 * Sends each request for the store over HTTP and turns the outcome into a StoreResponse. The
 * public methods only choose path and fields; send_json carries JSON bodies and the bearer token,
 * send_form carries the OAuth calls as form data. Both check the base address first, so a refused
 * address ends in a local 503 before a request is built. A client error becomes a local 504 for a
 * timeout and a 503 otherwise, with the text in an {"error": ...} object.
 */
#include "app/store/client.h"

#include <algorithm>

#include "app/common/http_client.h"
#include "app/common/oauth_pkce.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::store {

namespace {

const logging::Logger& store_log() {
  static const logging::Logger logger("tavrin.store");
  return logger;
}

StoreResponse local_error(int status, const char* text) { return StoreResponse{status, Json{{"error", text}}}; }

// The store's status stays; a body that is not JSON is replaced by a local error object under that status.
StoreResponse from_answer(const http_client::Response& answer) {
  // Valid JSON need not be an object: a body holding a bare number or a list passes through as it
  // is, so a caller must test is_object() before it looks up a key.
  if (std::optional<Json> parsed = json::try_parse(answer.body)) return StoreResponse{answer.status, *parsed};
  return StoreResponse{answer.status, Json{{"error", "商店回應非 JSON(HTTP " + std::to_string(answer.status) + ")"}}};
}

http_client::Request base_request(const std::string& method, const std::string& url,
                                  std::chrono::milliseconds timeout) {
  http_client::Request request;
  request.method = method;
  request.url = url;
  request.headers.emplace_back("accept", "application/json");
  request.connect_timeout = timeout;
  // Store answers are small: the whole exchange is held to the same bound, which also covers the wait for the
  // head (the idle check of the client does not reliably fire before the first byte).
  request.idle_timeout = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(timeout));
  // This bound is exact. The idle limit above loses its fraction in the cast: 1500 ms gives 1 s
  // there, and 500 ms would give 0 and is raised to 1 s, while this total still ends the exchange
  // at 500 ms.
  request.total_timeout = timeout;
  return request;
}

}  // namespace

std::string store_base_url(std::string_view configured, const config::Settings& settings) {
  std::string base = text::trim(configured);
  // Each source is trimmed before the test, so a value of blanks counts as empty and falls through
  // to the next one.
  if (base.empty()) base = text::trim(settings.quorvia_store_url);
  if (base.empty()) base = kDefaultStoreUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The settings check alone decides; everything after it only picks the text that fits the refusal.
std::optional<std::string> reject_store_url(const std::string& base_url) {
  if (!config::reject_plaintext_remote_http(base_url)) return std::nullopt;
  const std::string trimmed = text::trim(base_url);
  const std::optional<url::Address> address = url::parse_address(trimmed);
  // An address that does not parse has no scheme field, so the scheme is read from the written
  // text. This lets an unsupported scheme be named before a missing host is reported.
  const std::string scheme = address ? address->scheme : url::written_scheme(trimmed);
  if (scheme != "http" && scheme != "https") return "商店位址的協定 " + scheme + " 不受支援";
  if (!address) return "商店位址缺少主機名稱";
  return "商店位址指向遠端主機 " + address->host_name() +
         " 卻使用明文 http,裝置權杖會以未加密方式傳輸(請改用 https,或指向 127.0.0.1)";
}

StoreClient::StoreClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {}

StoreResponse StoreClient::send_json(const std::string& method, const std::string& path,
                                     const std::optional<Json>& body, const std::optional<std::string>& token) const {
  const std::string url = base_url_ + path;
  // Checked on each call, before the token is put into a request. The log gets the address and the
  // reason, not the token.
  if (std::optional<std::string> reason = reject_store_url(base_url_)) {
    store_log().warning("商店請求失敗:" + method + " " + url + " — " + *reason);
    return local_error(503, kUnreachableText);
  }
  http_client::Request request = base_request(method, url, timeout_);
  if (token) request.headers.emplace_back("authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = json::dump_compact(*body);
  }
  try {
    return from_answer(http_client::send(request));
  } catch (const http_client::HttpClientError& e) {
    if (e.kind() == http_client::ErrorKind::kTimeout) {
      store_log().warning("商店請求逾時:" + method + " " + url);
      return local_error(504, kTimeoutText);
    }
    store_log().warning("商店請求失敗:" + method + " " + url + " — " + e.what());
    return local_error(503, kUnreachableText);
  }
}

StoreResponse StoreClient::send_form(const std::string& path, const url::QueryParams& fields) const {
  if (std::optional<std::string> reason = reject_store_url(base_url_)) {
    store_log().warning("商店 form POST 失敗:" + path + " — " + *reason);
    return local_error(503, kUnreachableText);
  }
  http_client::Request request = base_request("POST", base_url_ + path, timeout_);
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  request.body = url::form_encode(fields);
  try {
    return from_answer(http_client::send(request));
  } catch (const http_client::HttpClientError& e) {
    if (e.kind() == http_client::ErrorKind::kTimeout) {
      store_log().warning("商店 form POST 逾時:" + path);
      return local_error(504, kTimeoutText);
    }
    store_log().warning("商店 form POST 失敗:" + path + " — " + e.what());
    return local_error(503, kUnreachableText);
  }
}

StoreResponse StoreClient::redeem_pairing_code(const std::string& code, const std::optional<std::string>& label,
                                               bool replace_existing) const {
  Json body{{"code", code}};
  if (label && !label->empty()) body["label"] = *label;
  if (replace_existing) body["replaceExisting"] = true;
  return send_json("POST", "/api/pairing/redeem", body, std::nullopt);
}

StoreResponse StoreClient::fetch_entitlements(const std::string& token) const {
  return send_json("GET", "/api/entitlements", std::nullopt, token);
}

// PKCE exchange: the verifier lets the server match this call to the challenge sent with the
// login, and the redirect address must equal the one used there.
StoreResponse StoreClient::exchange_authorization_code(const std::string& code, const std::string& code_verifier,
                                                       const std::string& redirect_uri) const {
  return send_form("/api/auth/oauth2/token", {{"grant_type", "authorization_code"},
                                              {"client_id", oauth::kClientId},
                                              {"code", code},
                                              {"code_verifier", code_verifier},
                                              {"redirect_uri", redirect_uri}});
}

// Returns the raw answer and stores nothing. The caller must hold refresh_lock() and save a
// rotated token, or the next refresh would send a spent one.
StoreResponse StoreClient::refresh_access_token(const std::string& refresh_token) const {
  return send_form(
      "/api/auth/oauth2/token",
      {{"grant_type", "refresh_token"}, {"client_id", oauth::kClientId}, {"refresh_token", refresh_token}});
}

StoreResponse StoreClient::revoke_token(const std::string& token, const std::string& token_type_hint) const {
  return send_form("/api/auth/oauth2/revoke",
                   {{"client_id", oauth::kClientId}, {"token", token}, {"token_type_hint", token_type_hint}});
}

}  // namespace quorvia::store
