/*
 * Obtains, renews and stores the tokens of a device-code login. A caller starts with
 * request_device_code, then repeats poll_device_token with the returned device code until it
 * yields a bundle; needs_refresh later tells when refresh_access_token is due. Both token calls
 * build their result in token_bundle_from_answer, which also digs the account id out of the
 * tokens. Network and server failures surface as CodexOAuthError, whereas loading credentials
 * turns failures into a missing login or a missing token. Nothing here links a bundle to the
 * credentials file, so the caller copies its fields into CodexCredentials and saves them.
 */
#include "app/llm/codex_oauth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/url.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"

namespace quorvia::llm::codex {
namespace {

const logging::Logger& store_log() {
  // Built on the first call and then shared by later ones, so it does not depend on the
  // initialisation order of other globals.
  static const logging::Logger logger("tavrin.store");
  return logger;
}

// Looks a member up without inserting it. The pointer refers into obj, so obj must outlive it;
// nullptr covers both a missing member and a value that is no object, which lets callers pass
// unchecked JSON.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The member when it is a text (empty otherwise).
// A whole number from a member that holds a number (true and false are no numbers here).
std::optional<double> number_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_boolean() || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// One form-encoded POST to the authorisation service, waiting at most the module's time-out.
http_client::Response post_form(const std::string& target, const url::QueryParams& fields) {
  http_client::Request r;
  r.method = "POST";
  r.url = target;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = url::form_encode(fields);
  // 30.0 seconds become 30000 ms. The same limit serves for connecting and for the whole exchange,
  // so a slow connect uses up time that the answer would otherwise have.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(kHttpTimeoutSeconds * 1000));
  r.connect_timeout = timeout;
  r.total_timeout = timeout;
  // Caps the answer at 1 MiB (1048576 bytes).
  r.max_body_bytes = 1024 * 1024;
  return http_client::send(r);
}

// The answer as a JSON mapping, or an empty mapping when it is none.
Json answer_object(const std::string& body) {
  std::optional<Json> parsed = json::try_parse(body);
  // Broken JSON, an array or a bare value all end as an empty object, so callers need only one
  // check: whether the member they want is there.
  return parsed && parsed->is_object() ? *std::move(parsed) : Json::object();
}

// The claims of a token's payload segment; an empty mapping when it does not decode.
Json token_claims(const std::string& token) {
  const std::size_t first = token.find('.');
  if (first == std::string::npos) return Json::object();
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return Json::object();
  // The payload lies between the first two dots. For "aaa.bbb.ccc" first is 3 and second is 7, so
  // substr(4, 3) gives "bbb".
  std::optional<std::string> decoded = enc::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!decoded) return Json::object();
  return answer_object(*decoded);
}

std::optional<std::string> account_id_of(const std::string& token) {
  // A token without two dots is opaque rather than a JWT and names no account; that is a normal
  // outcome, not an error.
  if (token.empty() || std::count(token.begin(), token.end(), '.') < 2) return std::nullopt;
  const Json claims = token_claims(token);
  // The id nested under the kAccountClaim object wins; the top-level member is only the fallback.
  // An empty id in the nested object also falls through to it.
  if (const Json* claim = member(claims, kAccountClaim); claim != nullptr && claim->is_object()) {
    std::string id = json::get_string(*claim, "chatgpt_account_id");
    if (!id.empty()) return id;
  }
  std::string flat = json::get_string(claims, "chatgpt_account_id");
  if (!flat.empty()) return flat;
  return std::nullopt;
}

std::string status_text(int status) { return std::to_string(status); }

}  // namespace

// Uses the wall clock because access_expires_at is written to disk and must keep its meaning
// across restarts, which a steady clock does not offer.
double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A failed connection and a status other than 200 share the code "device_request_failed" and
// differ only in the message; a 200 answer without the needed members gives
// "device_response_incomplete".
DeviceAuthorization request_device_code(const ChatgptEndpoints& endpoints) {
  http_client::Response response;
  try {
    response = post_form(endpoints.device_auth_url(), {{"client_id", kClientId}, {"scope", kScopes}});
  } catch (const http_client::HttpClientError& e) {
    throw CodexOAuthError(std::string("連線授權伺服器失敗:") + e.what(), "device_request_failed");
  }
  if (response.status != 200) {
    throw CodexOAuthError("取得裝置授權碼失敗(HTTP " + status_text(response.status) + ")。", "device_request_failed");
  }
  // A 200 answer that is no JSON mapping lacks every member, and is reported as such.
  const Json answer = answer_object(response.body);
  DeviceAuthorization out;
  out.device_code = json::get_string(answer, "device_code");
  out.user_code = json::get_string(answer, "user_code");
  out.verification_uri = json::get_string(answer, "verification_uri");
  // Accepts the alternative spelling of the member before the required-field check below, so
  // either name is enough.
  if (out.verification_uri.empty()) out.verification_uri = json::get_string(answer, "verification_url");
  if (out.device_code.empty() || out.user_code.empty() || out.verification_uri.empty()) {
    throw CodexOAuthError("授權回應缺少必要欄位。", "device_response_incomplete");
  }
  if (const Json* complete = member(answer, "verification_uri_complete");
      complete != nullptr && complete->is_string()) {
    out.verification_uri_complete = complete->get<std::string>();
  }
  // Without a numeric member the struct's defaults stay: 5 for interval and 900 for expires_in. A
  // fraction is cut off, so 5.9 becomes 5.
  if (std::optional<double> interval = number_member(answer, "interval")) out.interval = static_cast<int>(*interval);
  if (std::optional<double> expires = number_member(answer, "expires_in")) out.expires_in = static_cast<int>(*expires);
  return out;
}

// Only the access token is mandatory. An absent refresh token stays an empty string, which
// refresh_access_token relies on to notice that it must keep the old one.
TokenBundle token_bundle_from_answer(const Json& answer, double now) {
  TokenBundle out;
  out.access_token = json::get_string(answer, "access_token");
  if (out.access_token.empty()) throw CodexOAuthError("授權伺服器未回傳 access_token。", "no_access_token");
  out.refresh_token = json::get_string(answer, "refresh_token");
  std::string id_token = json::get_string(answer, "id_token");
  if (!id_token.empty()) out.id_token = id_token;
  // The id token is asked first and the access token second; an unset id token is skipped.
  out.account_id = extract_account_id({out.id_token, out.access_token});
  // With now = 1000 and expires_in = 3600 the expiry is 4600. Without a numeric expires_in it
  // stays unset, which needs_refresh treats as due.
  if (std::optional<double> expires_in = number_member(answer, "expires_in")) out.access_expires_at = now + *expires_in;
  return out;
}

// Makes one request per call; the caller spaces the calls and stops on an exception. A 200 answer
// that lacks an access token throws "no_access_token" instead of counting as pending.
std::optional<TokenBundle> poll_device_token(const ChatgptEndpoints& endpoints, const std::string& device_code) {
  http_client::Response response;
  try {
    response = post_form(endpoints.token_url(),
                         {{"grant_type", kDeviceGrant}, {"client_id", kClientId}, {"device_code", device_code}});
  } catch (const http_client::HttpClientError& e) {
    throw CodexOAuthError(std::string("輪詢 token 連線失敗:") + e.what(), "poll_request_failed");
  }
  if (response.status == 200) return token_bundle_from_answer(answer_object(response.body), epoch_seconds());
  // A login still waiting for the user also arrives with a status other than 200, so the error
  // member has to be read before the answer can count as a failure.
  const std::string error = json::get_string(answer_object(response.body), "error");
  if (error == "slow_down" || error == "authorization_pending") return std::nullopt;
  if (error == "access_denied" || error == "expired_token") {
    throw CodexOAuthError("登入已逾時或被拒絕,請重新開始。", "device_expired");
  }
  // Reached when the body is no JSON object or has no error text, leaving only the HTTP status to
  // report.
  if (error.empty()) throw CodexOAuthError("授權失敗(HTTP " + status_text(response.status) + ")。", "poll_failed");
  throw CodexOAuthError("授權失敗(HTTP " + status_text(response.status) + " / " + error + ")。", "poll_failed");
}

TokenBundle refresh_access_token(const ChatgptEndpoints& endpoints, const std::string& refresh_token) {
  if (refresh_token.empty()) throw CodexOAuthError("沒有 refresh token,無法續期。", "no_refresh_token");
  http_client::Response response;
  try {
    response = post_form(endpoints.token_url(), {{"grant_type", "refresh_token"},
                                                 {"client_id", kClientId},
                                                 {"refresh_token", refresh_token},
                                                 {"scope", kScopes}});
  } catch (const http_client::HttpClientError& e) {
    throw CodexOAuthError(std::string("續期連線失敗:") + e.what(), "refresh_request_failed");
  }
  if (response.status != 200) {
    throw CodexOAuthError("續期失敗(HTTP " + status_text(response.status) + ")。可能需要重新登入。", "refresh_failed");
  }
  TokenBundle bundle = token_bundle_from_answer(answer_object(response.body), epoch_seconds());
  // The server may leave out a new refresh token when the old one stays valid. Carrying it over
  // lets a caller save the bundle as it is without losing the means to renew.
  if (bundle.refresh_token.empty()) bundle.refresh_token = refresh_token;
  return bundle;
}

bool needs_refresh(std::optional<double> access_expires_at, double now) {
  // The unset case is tested first, so the dereference is reached only with a value. With an
  // expiry of 4600 and the 120 second margin, the result turns true at 4480.
  return !access_expires_at || now >= *access_expires_at - kRefreshSkewSeconds;
}

bool needs_refresh(std::optional<double> access_expires_at) {
  return needs_refresh(access_expires_at, epoch_seconds());
}

std::optional<std::string> extract_account_id(std::initializer_list<std::optional<std::string>> tokens) {
  for (const std::optional<std::string>& token : tokens) {
    if (!token) continue;
    if (std::optional<std::string> id = account_id_of(*token)) return id;
  }
  return std::nullopt;
}

// ---- credentials file ----------------------------------------------------------------------------------------

std::string codex_credentials_file_name(std::string_view model_config_id) {
  // Dropping dots and slashes keeps the id from adding path parts: "team/a.1" gives
  // "codex-oauth-teama1.json". Bytes outside ASCII are dropped too, and an id with nothing left
  // gives "codex-oauth-.json".
  std::string safe;
  for (char c : model_config_id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) safe += c;
  }
  return "codex-oauth-" + safe + ".json";
}

// Unknown numbers are written as null, while an empty refresh token or an unset id token leaves
// its member out. load_codex_credentials reads null and absence alike as unset.
Json codex_credentials_json(const CodexCredentials& creds, const security::SecretContext& secrets) {
  const auto number_or_null = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
  Json out = Json::object();
  out["access_token_encrypted"] = security::encrypt_secret(creds.access_token, secrets);
  out["account_id"] = json::text_or_null(creds.account_id);
  out["access_expires_at"] = number_or_null(creds.access_expires_at);
  out["last_refresh"] = number_or_null(creds.last_refresh);
  if (!creds.refresh_token.empty()) {
    out["refresh_token_encrypted"] = security::encrypt_secret(creds.refresh_token, secrets);
  }
  if (creds.id_token) out["id_token_encrypted"] = security::encrypt_secret(*creds.id_token, secrets);
  return out;
}

std::optional<CodexCredentials> load_codex_credentials(const security::SecretContext& secrets,
                                                       std::string_view model_config_id) {
  const std::filesystem::path path = secrets.data_dir / codex_credentials_file_name(model_config_id);
  std::error_code ec;
  // The error_code overload does not throw when the path cannot be queried; that case returns
  // false and counts as no file, without a log entry.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  CodexCredentials creds;
  // Declared outside the try block because the optional members are read from it further down.
  Json file;
  try {
    std::optional<std::string> content = fs::read_file(path);
    if (!content) throw std::runtime_error("cannot read " + path.filename().string());
    file = json::parse(*content);
    const Json* access = member(file, "access_token_encrypted");
    // Thrown only to reach the handler below, so a failed read, bad JSON, a missing member and a
    // failed decryption all end in the same warning and an absent login.
    if (access == nullptr || !access->is_string()) throw std::runtime_error("missing access_token_encrypted");
    creds.access_token = security::decrypt_secret(access->get<std::string>(), secrets);
  } catch (const std::exception& e) {
    store_log().warning(std::string("Codex 憑證讀取失敗,視為未登入:") + e.what());
    return std::nullopt;
  }
  if (creds.access_token.empty()) return std::nullopt;
  if (const Json* refresh = member(file, "refresh_token_encrypted"); refresh != nullptr && refresh->is_string()) {
    // Has its own handler because the access token is still usable until it expires; an
    // undecryptable refresh token costs only the renewal, not the login.
    try {
      creds.refresh_token = security::decrypt_secret(refresh->get<std::string>(), secrets);
    } catch (const std::exception& e) {
      store_log().warning(std::string("Codex refresh token 解密失敗,將無法自動續期:") + e.what());
      creds.refresh_token.clear();
    }
  }
  if (const Json* id = member(file, "id_token_encrypted"); id != nullptr && id->is_string()) {
    // Losing the id token is logged at debug level only, since neither renewal nor the expiry
    // check uses it. An empty one stays unset, as in token_bundle_from_answer.
    try {
      std::string id_token = security::decrypt_secret(id->get<std::string>(), secrets);
      if (!id_token.empty()) creds.id_token = std::move(id_token);
    } catch (const std::exception& e) {
      store_log().debug(std::string("Codex id token 解密失敗(非致命):") + e.what());
    }
  }
  if (const Json* account = member(file, "account_id"); account != nullptr && account->is_string()) {
    creds.account_id = account->get<std::string>();
  }
  creds.access_expires_at = number_member(file, "access_expires_at");
  creds.last_refresh = number_member(file, "last_refresh");
  return creds;
}

void save_codex_credentials(const security::SecretContext& secrets, std::string_view model_config_id,
                            const CodexCredentials& creds) {
  // The whole text, encryption included, is ready before the disk is touched, so a failure here
  // leaves an existing file as it was.
  const std::string content = json::dump_pretty(codex_credentials_json(creds, secrets), 2);
  // The folder must exist before the write. Mode 0600 is octal: read and write for the owner,
  // nothing for others.
  fs::ensure_dir(secrets.data_dir);
  fs::write_file_atomic(secrets.data_dir / codex_credentials_file_name(model_config_id), content, 0600);
}

}  // namespace quorvia::llm::codex
