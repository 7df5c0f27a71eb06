/*
 * Connects a tenant to a model provider and stores the outcome as a model configuration. Anthropic
 * trades a pasted browser code for a token and then an API key, OpenAI checks a pasted key against
 * its model list, and ChatGPT polls a device code for tokens. Logins begun but not finished live
 * in this process's memory, keyed by tenant and user, one map and lock per provider, so a start
 * has to precede its complete or poll and both must reach the same process. Failures travel as
 * ProviderLoginError until the routes turn them into a 400.
 */
#include "app/api/provider_logins.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <typeinfo>

#include "app/api/model_configs.h"
#include "app/application_config.h"
#include "app/common/http_client.h"
#include "app/common/oauth_pkce.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// handlers on several threads can call this.
const logging::Logger& login_log() {
  static const logging::Logger logger("tavrin.provider_login");
  return logger;
}

// Compared with the start of the lower-cased id. A model family whose ids begin otherwise is
// dropped from the OpenAI list until its prefix is added here.
const std::vector<std::string> kChatModelPrefixes = {"gpt-", "o1", "o3", "o4", "chatgpt-"};
// Searched anywhere in the lower-cased id and stronger than a prefix: gpt-4o-realtime-preview
// begins like a chat model but is dropped for realtime. Entries have to be lower case to match.
const std::vector<std::string> kNonChatMarkers = {"embedding", "tts",   "whisper", "audio",     "transcribe",
                                                  "realtime",  "image", "dall-e",  "moderation"};

// Gives nullptr for a value that is no object as well as for a missing key, so a malformed answer
// needs no separate check. The pointer points into obj and is valid only as long as obj is.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Text that doesn't parse and JSON that is no object both become an empty object, so callers
// handle a broken answer just like one that lacks the wanted field.
Json answer_object(const std::string& body) {
  std::optional<Json> parsed = json::try_parse(body);
  return parsed && parsed->is_object() ? *std::move(parsed) : Json::object();
}

// The host of a URL, for log lines (never its path or query).
std::string host_of(std::string_view target) {
  const std::optional<url::Address> address = url::parse_address(target);
  return address ? address->host_port() : std::string();
}

// Fixed words for each kind, so a log line built from them carries nothing of the exception's own
// message, which might quote a URL. kOther and any value not listed share the general name at the
// end.
std::string kind_name(http_client::ErrorKind kind) {
  switch (kind) {
    case http_client::ErrorKind::kConnect:
      return "ConnectError";
    case http_client::ErrorKind::kResolve:
      return "ResolveError";
    case http_client::ErrorKind::kTimeout:
      return "TimeoutError";
    case http_client::ErrorKind::kTls:
      return "TlsError";
    case http_client::ErrorKind::kCancelled:
      return "CancelledError";
    case http_client::ErrorKind::kTooLarge:
      return "TooLargeError";
    case http_client::ErrorKind::kBadUrl:
      return "BadUrlError";
    case http_client::ErrorKind::kOther:
      break;
  }
  return "HttpClientError";
}

http_client::Request provider_request(std::string method, std::string target, http_client::Headers headers,
                                      std::string body = "") {
  http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  // The limit is kept in seconds and may have a fraction; multiplying before the cast keeps it to
  // the millisecond, so 2.5 would become 2500 and not 2000.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(kProviderLoginHttpTimeoutSeconds * 1000));
  r.connect_timeout = timeout;
  r.total_timeout = timeout;
  // Caps an answer at 4,194,304 bytes, so a provider can't make the process hold a body of any
  // length.
  r.max_body_bytes = 4 * 1024 * 1024;
  return r;
}

// The `id` of every element of the answer's `data` that has one, in the provider's order.
std::vector<std::string> model_ids(const Json& answer) {
  std::vector<std::string> ids;
  const Json* data = member(answer, "data");
  // A missing or malformed list gives the same result as an empty one; the callers decide whether
  // that is an error.
  if (data == nullptr || !data->is_array()) return ids;
  for (const Json& item : *data) {
    std::string id = json::get_string(item, "id");
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Overwrites the characters while the size still covers them, since clear() alone only has to
// reset the length. It reaches this one string; each copy of a secret needs its own call.
void blank(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// Counts from an arbitrary point, so only differences between two readings mean anything. Being
// monotonic, it keeps login ages right when the system's wall clock is changed.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The caller must already hold anthropic_lock, as this takes no lock itself. An owner without a
// login is fine and changes nothing, so callers needn't look first.
void PendingProviderLogins::clear(std::map<LoginOwner, Anthropic>& logins, const LoginOwner& owner) {
  auto it = logins.find(owner);
  if (it == logins.end()) return;
  blank(it->second.code_verifier);
  blank(it->second.state);
  logins.erase(it);
}

// The same contract under chatgpt_lock, with the device code as the secret to blank.
void PendingProviderLogins::clear(std::map<LoginOwner, ChatGpt>& logins, const LoginOwner& owner) {
  auto it = logins.find(owner);
  if (it == logins.end()) return;
  blank(it->second.device_code);
  logins.erase(it);
}

// ---- Anthropic ------------------------------------------------------------------------------------------------

AnthropicConsoleLogin::AnthropicConsoleLogin(llm::AnthropicEndpoints endpoints, PendingProviderLogins& pending,
                                             LoginOwner owner, MonotonicClock clock)
    : endpoints_(std::move(endpoints)), pending_(pending), owner_(std::move(owner)), clock_(std::move(clock)) {}

// Starting again while a login is pending returns the same URL, so a second click doesn't
// invalidate the page already open in the browser. A new state and verifier would make the code
// from that page useless.
std::string AnthropicConsoleLogin::start_login() {
  std::lock_guard<std::mutex> lock(pending_.anthropic_lock);
  const double now = clock_();
  // An age of exactly the time limit still counts as pending. complete_login refuses only above
  // the limit, so a URL handed out here isn't already expired by its rule at that moment.
  if (auto it = pending_.anthropic.find(owner_);
      it != pending_.anthropic.end() && now - it->second.created_at <= kAnthropicLoginTtlSeconds) {
    return it->second.authorize_url;
  }
  // An expired login is blanked before the new one takes its place; for an owner without one this
  // does nothing.
  PendingProviderLogins::clear(pending_.anthropic, owner_);
  // Only the challenge derived from the verifier goes into the URL. The verifier stays in memory
  // until the exchange, where it proves that both steps belong to the same client.
  const oauth::PkceCodes pkce = oauth::generate_pkce();
  PendingProviderLogins::Anthropic login;
  login.state = oauth::generate_state();
  login.code_verifier = pkce.code_verifier;
  login.created_at = now;
  login.authorize_url = endpoints_.authorize_url() + "?" +
                        url::form_encode({{"code", "true"},
                                          {"client_id", kAnthropicClientId},
                                          {"response_type", "code"},
                                          {"redirect_uri", endpoints_.redirect_uri()},
                                          {"scope", kAnthropicScopes},
                                          {"code_challenge", pkce.code_challenge},
                                          {"code_challenge_method", "S256"},
                                          {"state", login.state}});
  // Copied before the login is moved into the map, which would leave the local URL unspecified.
  std::string out = login.authorize_url;
  pending_.anthropic[owner_] = std::move(login);
  return out;
}

// Splits the pasted text, matches it with the owner's pending login, then makes three requests in
// a row: code for token, token for API key, and key for model list. Bad text and a wrong state
// throw before the pending login is used up; a failure in the exchange or later needs a new
// start_login.
MintedCredential AnthropicConsoleLogin::complete_login(const std::string& pasted) {
  const std::string text = text::trim(pasted);
  if (text.empty()) throw ProviderLoginError("沒有貼上授權碼。", "empty_code");
  // Splits at the first #, so " abc#xyz " gives code abc and state xyz. Without a #, or with
  // nothing on one side of it, at least one part is empty and the text is refused as malformed.
  const std::size_t hash = text.find('#');
  const std::string code = hash == std::string::npos ? "" : text::trim(text.substr(0, hash));
  const std::string state = hash == std::string::npos ? "" : text::trim(text.substr(hash + 1));
  if (code.empty() || state.empty()) {
    throw ProviderLoginError("授權碼格式不正確,請完整複製 Claude 顯示的內容(含 # 後的部分)。", "malformed_code");
  }
  std::string verifier;
  {
    // Held only while the pending login is checked and taken. The requests below run unlocked, so
    // a slow provider doesn't hold up the logins of other users.
    std::lock_guard<std::mutex> lock(pending_.anthropic_lock);
    auto it = pending_.anthropic.find(owner_);
    if (it == pending_.anthropic.end() || clock_() - it->second.created_at > kAnthropicLoginTtlSeconds) {
      PendingProviderLogins::clear(pending_.anthropic, owner_);
      throw ProviderLoginError("登入流程不存在或已逾時,請重新按登入。", "no_pending");
    }
    // A wrong state leaves the login pending, so the right code can still be pasted.
    if (!oauth::states_equal(state, it->second.state)) {
      throw ProviderLoginError("授權碼與本次登入不符,請重新登入。", "state_mismatch");
    }
    // Has to be copied before the clear on the next line, which blanks the stored verifier.
    verifier = it->second.code_verifier;
    PendingProviderLogins::clear(pending_.anthropic, owner_);  // one exchange per login, whatever it gives
  }
  // The verifier is blanked once the token is there, and the token once the key is; neither is
  // stored with the configuration.
  std::string access_token = exchange_code(code, state, verifier);
  blank(verifier);
  std::string key = mint_key(access_token);
  blank(access_token);
  MintedCredential out;
  out.provider_label = kAnthropicProviderLabel;
  // Needs the key, so it runs before the key is moved into the result.
  out.available_models = fetch_models(key);
  out.raw_key = std::move(key);
  out.base_url = endpoints_.inference_base_url();
  // Takes the first id containing sonnet, in the provider's order. Given claude-opus-x and
  // claude-sonnet-x it picks the second; with no match the first id is used, and the default stays
  // empty when no models could be listed.
  for (const std::string& id : out.available_models) {
    if (text::to_lower(id).find("sonnet") != std::string::npos) {
      out.default_model = id;
      break;
    }
  }
  if (out.default_model.empty() && !out.available_models.empty()) out.default_model = out.available_models.front();
  return out;
}

// Tries the token addresses in order until one gives a 200 or a refusal that another address
// wouldn't change.
std::string AnthropicConsoleLogin::exchange_code(const std::string& code, const std::string& state,
                                                 const std::string& verifier) const {
  const Json body{
      {"grant_type", "authorization_code"},        {"client_id", kAnthropicClientId}, {"code", code}, {"state", state},
      {"redirect_uri", endpoints_.redirect_uri()}, {"code_verifier", verifier}};
  // Stays empty only if no address answered at all. If the first gives 404 and the second can't be
  // reached, the error still reports 404.
  std::optional<int> last_status;
  for (const std::string& target : endpoints_.token_urls()) {
    http_client::Response response;
    try {
      response = http_client::send(provider_request(
          "POST", target, {{"Content-Type", "application/json"}, {"User-Agent", kAnthropicTokenUserAgent}},
          json::dump_compact(body)));
    } catch (const http_client::HttpClientError& e) {
      login_log().warning("token 交換連線失敗(" + host_of(target) + "):" + kind_name(e.kind()));
      // No answer says nothing about the code, so the next address gets its turn.
      continue;
    }
    last_status = response.status;
    if (response.status == 200) {
      // A 200 answer that is no JSON mapping carries no token either.
      std::string token = json::get_string(answer_object(response.body), "access_token");
      // A 200 without a token ends the search, as this server has already accepted the request and
      // the code is meant for a single use.
      if (token.empty()) throw ProviderLoginError("授權伺服器未回傳 access_token。", "no_access_token");
      return token;
    }
    // A client error such as 400 means the code itself was refused, so the loop stops. A 404 only
    // says that the endpoint isn't at this address, so like a 500 it moves on to the next one.
    if (response.status >= 400 && response.status <= 499 && response.status != 404) break;
    login_log().warning("token 端點 " + host_of(target) + " 回 " + std::to_string(response.status) + ",嘗試下一個");
  }
  const std::string status = last_status ? std::to_string(*last_status) : "無回應";
  throw ProviderLoginError("授權碼交換失敗(HTTP " + status + ")。授權碼可能已過期,請重新登入。",
                           "token_exchange_failed");
}

// Uses the short-lived token to create a lasting API key. There is one address and no second
// attempt, so any failure ends the login.
std::string AnthropicConsoleLogin::mint_key(const std::string& access_token) const {
  http_client::Response response;
  try {
    response = http_client::send(provider_request("POST", endpoints_.mint_url(),
                                                  {{"Authorization", "Bearer " + access_token},
                                                   {"Content-Type", "application/json"},
                                                   {"User-Agent", kAnthropicTokenUserAgent}},
                                                  "{}"));
  } catch (const http_client::HttpClientError& e) {
    throw ProviderLoginError(std::string("鑄 API key 連線失敗:") + e.what(), "mint_request_failed");
  }
  // Only 200 counts as success; even another 2xx status is reported as a failure.
  if (response.status != 200) {
    throw ProviderLoginError(
        "鑄 API key 失敗(HTTP " + std::to_string(response.status) + ")。帳號可能沒有建立 API key 的權限。",
        "mint_failed");
  }
  std::string key = json::get_string(answer_object(response.body), "raw_key");
  if (key.empty()) throw ProviderLoginError("鑄 key 回應缺少 raw_key。", "mint_no_raw_key");
  return key;
}

// Never turns an HTTP failure into an error for the caller. The key has been created by then and
// would be lost, so a failed listing gives an empty list and the login still succeeds.
std::vector<std::string> AnthropicConsoleLogin::fetch_models(const std::string& key) const {
  try {
    const http_client::Response response = http_client::send(provider_request(
        "GET", endpoints_.models_url(),
        {{"x-api-key", key}, {"anthropic-version", kAnthropicVersion}, {"Accept", "application/json"}}));
    if (response.status != 200) {
      login_log().debug("fetch_models 失敗(不阻斷):HTTP " + std::to_string(response.status));
      return {};
    }
    return model_ids(answer_object(response.body));
  } catch (const http_client::HttpClientError& e) {
    login_log().debug("fetch_models 失敗(不阻斷):" + kind_name(e.kind()));
    return {};
  }
}

// ---- OpenAI ----------------------------------------------------------------------------------------------------

std::vector<std::string> openai_chat_models(const std::vector<std::string>& ids) {
  // Keeps the provider's order and spelling; lower case is used for the comparison only. Thus
  // gpt-4o stays, gpt-4o-audio-preview falls to the audio marker, and text-embedding-3-small has
  // no chat prefix to begin with.
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    const std::string lower = text::to_lower(id);
    const bool marked = std::any_of(kNonChatMarkers.begin(), kNonChatMarkers.end(),
                                    [&](const std::string& m) { return lower.find(m) != std::string::npos; });
    const bool chat = std::any_of(kChatModelPrefixes.begin(), kChatModelPrefixes.end(),
                                  [&](const std::string& p) { return lower.starts_with(p); });
    if (chat && !marked) out.push_back(id);
  }
  return out;
}

// Nothing is minted here: the user's own key is kept, and the model list request doubles as the
// test that it works. No pending state is involved, so it is a single step.
MintedCredential OpenAiKeyConnect::connect(const std::string& api_key) const {
  // Pasted text often brings a newline or blanks along, which must not end up in the Authorization
  // header or in the stored key.
  const std::string key = text::trim(api_key);
  if (key.empty()) throw ProviderLoginError("沒有貼上 API key。", "empty_key");
  http_client::Response response;
  try {
    response = http_client::send(provider_request(
        "GET", endpoints_.models_url(), {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}}));
  } catch (const http_client::HttpClientError& e) {
    login_log().info("OpenAI /v1/models 連線失敗:" + kind_name(e.kind()));
    throw ProviderLoginError("連線 OpenAI 失敗,請檢查網路後再試。", "models_request_failed");
  }
  // Only 401 blames the key. Other statuses, such as 429 or 500, say nothing sure about it, so the
  // user is told to try later.
  if (response.status == 401) {
    throw ProviderLoginError("API key 無效或已過期,請確認是從 " + endpoints_.key_console_host + " 複製的正確 key。",
                             "invalid_key");
  }
  if (response.status != 200) {
    throw ProviderLoginError("驗證 API key 失敗(HTTP " + std::to_string(response.status) + "),請稍後再試。",
                             "validate_failed");
  }
  // Parses directly instead of through answer_object, so an unreadable body is reported as a bad
  // answer and not as a key without chat models.
  std::optional<Json> answer = json::try_parse(response.body);
  if (!answer) throw ProviderLoginError("OpenAI 回應格式無法解析。", "bad_response");
  MintedCredential out;
  out.available_models = openai_chat_models(model_ids(*answer));
  // Unlike the Anthropic login, an empty list is an error here, so a stored OpenAI configuration
  // always has a default model. It also makes the front() below valid.
  if (out.available_models.empty()) {
    throw ProviderLoginError("此 key 目前沒有可用的對話模型(GPT 系列),無法建立設定。", "no_chat_models");
  }
  out.provider_label = kOpenaiProviderLabel;
  out.raw_key = key;
  out.base_url = endpoints_.inference_base_url();
  out.default_model = out.available_models.front();
  // The first id containing the preferred name wins; when none does, the first chat model set
  // above stays.
  for (const std::string& id : out.available_models) {
    if (text::to_lower(id).find(kOpenaiPreferredDefault) != std::string::npos) {
      out.default_model = id;
      break;
    }
  }
  return out;
}

// ---- ChatGPT ---------------------------------------------------------------------------------------------------

ChatGptDeviceLogin::ChatGptDeviceLogin(llm::ChatgptEndpoints endpoints, PendingProviderLogins& pending,
                                       LoginOwner owner, MonotonicClock clock)
    : endpoints_(std::move(endpoints)), pending_(pending), owner_(std::move(owner)), clock_(std::move(clock)) {}

// Each start asks the provider for a new device code and replaces the owner's earlier login,
// unlike the Anthropic start, which returns the pending one.
llm::codex::DeviceAuthorization ChatGptDeviceLogin::start_login() {
  llm::codex::DeviceAuthorization device;
  try {
    device = llm::codex::request_device_code(endpoints_);
  } catch (const llm::codex::CodexOAuthError& e) {
    throw ProviderLoginError(e.what(), e.code());
  }
  // Locked only after the provider has answered, so the request doesn't block others. A failed
  // request has thrown by then and leaves an earlier login in place.
  std::lock_guard<std::mutex> lock(pending_.chatgpt_lock);
  PendingProviderLogins::clear(pending_.chatgpt, owner_);
  // Age is counted on the local clock from the moment the answer is stored, so expires_in is
  // compared without relying on the provider's time.
  pending_.chatgpt[owner_] = PendingProviderLogins::ChatGpt{.device_code = device.device_code,
                                                            .interval = device.interval,
                                                            .expires_in = device.expires_in,
                                                            .created_at = clock_()};
  return device;
}

// Asks the provider once per call. An empty result means that the user hasn't confirmed yet: the
// login stays pending and the client is to poll again. Tokens or a provider error end it.
std::optional<ChatGptLoginResult> ChatGptDeviceLogin::poll_login() {
  std::string device_code;
  {
    // Only the code is copied under the lock; the poll request below runs without it.
    std::lock_guard<std::mutex> lock(pending_.chatgpt_lock);
    auto it = pending_.chatgpt.find(owner_);
    if (it == pending_.chatgpt.end()) throw ProviderLoginError("登入流程不存在,請重新開始。", "no_pending");
    // With an expires_in of 900, an age of 900 seconds is still polled and anything above it is
    // refused and cleared.
    if (clock_() - it->second.created_at > it->second.expires_in) {
      PendingProviderLogins::clear(pending_.chatgpt, owner_);
      throw ProviderLoginError("登入已逾時,請重新開始。", "device_expired");
    }
    device_code = it->second.device_code;
  }
  // Clears the owner's pending login unless a new start replaced it meanwhile.
  auto clear_this_login = [&] {
    std::lock_guard<std::mutex> lock(pending_.chatgpt_lock);
    auto it = pending_.chatgpt.find(owner_);
    if (it != pending_.chatgpt.end() && it->second.device_code == device_code) {
      PendingProviderLogins::clear(pending_.chatgpt, owner_);
    }
  };
  std::optional<llm::codex::TokenBundle> tokens;
  try {
    tokens = llm::codex::poll_device_token(endpoints_, device_code);
  } catch (const llm::codex::CodexOAuthError& e) {
    // An error from the provider is final for this device code, so further polls find no login and
    // ask for a new start.
    clear_this_login();
    blank(device_code);
    throw ProviderLoginError(e.what(), e.code());
  }
  if (!tokens) return std::nullopt;
  clear_this_login();
  blank(device_code);
  ChatGptLoginResult out;
  out.provider_label = llm::codex::kProviderLabel;
  out.default_model = llm::codex::kDefaultModel;
  // The models come from a fixed list, not from the account, so the list doesn't prove that this
  // account may use each of them.
  out.available_models.assign(llm::codex::kKnownModels.begin(), llm::codex::kKnownModels.end());
  out.access_token = std::move(tokens->access_token);
  out.refresh_token = std::move(tokens->refresh_token);
  out.id_token = std::move(tokens->id_token);
  out.account_id = std::move(tokens->account_id);
  out.access_expires_at = tokens->access_expires_at;
  return out;
}

// ---- routes ------------------------------------------------------------------------------------------------------

namespace {

// Holds the options and the pending logins for all handlers of one registration. They share a
// single instance, since a start in one handler has to be found by the complete or poll in
// another.
struct LoginState {
  explicit LoginState(ProviderLoginOptions o) : options(std::move(o)) {}
  ProviderLoginOptions options;
  PendingProviderLogins pending;
};

// Both ids form the key, so two administrators of a tenant can log in at the same time, and one
// user's logins for two tenants stay apart.
LoginOwner owner_of(const std::string& tenant_id, const db::User& caller) {
  return LoginOwner{.tenant_id = tenant_id, .user_id = caller.id};
}

// Runs a login step; its failure is logged by code (never by message) and answered 400 with the message.
template <class F>
auto login_step(const char* log_text, F&& step) -> decltype(step()) {
  // Only ProviderLoginError is translated. Its text is written for the user and goes into the
  // answer, while the log gets the code alone; other exceptions pass through unchanged.
  try {
    return step();
  } catch (const ProviderLoginError& e) {
    login_log().info(std::string(log_text) + e.code());
    throw http::HttpError(400, e.what());
  }
}

// Stores a minted key as a chat-completions configuration; it becomes the default only when the tenant has none.
db::ModelConfig store_minted(db::Session& session, const std::string& tenant_id, const MintedCredential& minted,
                             const security::SecretContext& secrets) {
  db::ModelConfig row;
  row.tenant_id = tenant_id;
  row.name = minted.provider_label;
  // Both callers store their keys this way, Anthropic included; base_url is what tells them apart.
  row.provider = "openai_compatible";
  row.base_url = minted.base_url;
  // The key is encrypted before it enters the row, so its plain text never reaches the database.
  row.api_key_encrypted = security::encrypt_secret(minted.raw_key, secrets);
  row.model = minted.default_model;
  row.enabled = true;
  session.flush();  // the default rule reads what it then writes
  const bool has_default =
      session.query<db::ModelConfig>().where("tenant_id", tenant_id).where("is_default", true).exists();
  // A tenant that already has a default keeps it and the new row is stored beside it, so
  // connecting a provider doesn't switch the model in use.
  row.is_default = !has_default;
  if (row.is_default) clear_defaults(session, tenant_id);
  session.insert(row);
  session.commit();
  return row;
}

// What a failed browser opening says, without the URL it was given.
std::string opening_failure(const std::exception& e, const std::string& target) {
  // The error may quote the address it was given, which contains the state of the pending login.
  // The address is replaced by a marker before the text is logged.
  return text::replace_all(e.what(), target, "<url>");
}

}  // namespace

ProviderLoginOptions ProviderLoginOptions::from_application(const ApplicationConfig& config) {
  return ProviderLoginOptions{config.secrets, config.providers, config.opener, steady_seconds};
}

void register_provider_login_routes(http::Router& router, ProviderLoginOptions options) {
  // Each handler captures a copy of this pointer, so the state lives on after this function
  // returns, for as long as a handler does.
  auto state = std::make_shared<LoginState>(std::move(options));
  http::Router r("/api/enterprise/model-login", http::RouteOptions().auth());

  r.post<LoginStartRequest>("/anthropic/start", {}, [state](http::RequestContext& ctx, LoginStartRequest& body) {
    // The tenant id comes from the request body, so this check has to come before it is used as
    // part of the login's key.
    security::ensure_tenant_admin(body.tenant_id, ctx.user());
    AnthropicConsoleLogin login(state->options.endpoints.anthropic, state->pending,
                                owner_of(body.tenant_id, ctx.user()), state->options.clock);
    LoginStartResponse out;
    out.authorize_url = login_step("Anthropic 登入失敗:", [&] { return login.start_login(); });
    const browser::Opener& opener = state->options.opener;
    // A missing headless callback counts as not headless, and without an open callback nothing is
    // tried. The URL is in the answer either way, so the client can offer it as a link.
    if (!(opener.headless && opener.headless()) && opener.open) {
      try {
        opener.open(out.authorize_url);
        out.browser_opened = true;
      } catch (const std::exception& e) {
        // Failing to open a browser is not an error of the login; it is logged and the request
        // still succeeds.
        login_log().warning("開瀏覽器失敗,改由前端手動連結:" + opening_failure(e, out.authorize_url));
      }
    }
    return rec::to_json(out);
  });

  r.post<LoginCompleteRequest>(
      "/anthropic/complete", {}, [state](http::RequestContext& ctx, LoginCompleteRequest& body) {
        security::ensure_tenant_admin(body.tenant_id, ctx.user());
        // Checked before the login is completed, because completing it uses up the pending login
        // and creates a key at the provider, which would be wasted on a tenant that doesn't exist.
        security::ensure_tenant(ctx.session(), body.tenant_id);
        AnthropicConsoleLogin login(state->options.endpoints.anthropic, state->pending,
                                    owner_of(body.tenant_id, ctx.user()), state->options.clock);
        const MintedCredential minted =
            login_step("Anthropic 登入失敗:", [&] { return login.complete_login(body.pasted); });
        const db::ModelConfig row = store_minted(ctx.session(), body.tenant_id, minted, state->options.secrets);
        // The answer names the stored configuration and its models but leaves out the raw key,
        // which the client never gets to see.
        return rec::to_json(LoginCompleteResponse{.model_config_id = row.id,
                                                  .provider_label = minted.provider_label,
                                                  .default_model = minted.default_model,
                                                  .available_models = minted.available_models});
      });

  r.post<OpenAiConnectRequest>("/openai/connect", {}, [state](http::RequestContext& ctx, OpenAiConnectRequest& body) {
    security::ensure_tenant_admin(body.tenant_id, ctx.user());
    // As above, the tenant is checked before the provider is asked, since the result is stored
    // under it.
    security::ensure_tenant(ctx.session(), body.tenant_id);
    const OpenAiKeyConnect connect(state->options.endpoints.openai);
    const MintedCredential minted = login_step("OpenAI 連接失敗:", [&] { return connect.connect(body.api_key); });
    const db::ModelConfig row = store_minted(ctx.session(), body.tenant_id, minted, state->options.secrets);
    return rec::to_json(OpenAiConnectResponse{
        .model_config_id = row.id, .default_model = minted.default_model, .available_models = minted.available_models});
  });

  r.post<LoginStartRequest>("/chatgpt/start", {}, [state](http::RequestContext& ctx, LoginStartRequest& body) {
    security::ensure_tenant_admin(body.tenant_id, ctx.user());
    ChatGptDeviceLogin login(state->options.endpoints.chatgpt, state->pending, owner_of(body.tenant_id, ctx.user()),
                             state->options.clock);
    const llm::codex::DeviceAuthorization device =
        login_step("ChatGPT 登入開始失敗:", [&] { return login.start_login(); });
    // The device code is left out of the answer. The client gets what the user has to enter and
    // how often to poll, and the server finds the code again by tenant and user.
    return rec::to_json(ChatGptStartResponse{.user_code = device.user_code,
                                             .verification_uri = device.verification_uri,
                                             .verification_uri_complete = device.verification_uri_complete,
                                             .interval = device.interval,
                                             .expires_in = device.expires_in});
  });

  r.post<LoginStartRequest>("/chatgpt/poll", {}, [state](http::RequestContext& ctx, LoginStartRequest& body) {
    security::ensure_tenant_admin(body.tenant_id, ctx.user());
    security::ensure_tenant(ctx.session(), body.tenant_id);
    ChatGptDeviceLogin login(state->options.endpoints.chatgpt, state->pending, owner_of(body.tenant_id, ctx.user()),
                             state->options.clock);
    // A successful poll clears the pending login, so everything from here on works with tokens
    // that can't be fetched a second time.
    std::optional<ChatGptLoginResult> result = login_step("ChatGPT 登入輪詢失敗:", [&] { return login.poll_login(); });
    // Still waiting: the response keeps its default fields and nothing is written to the database.
    if (!result) return rec::to_json(ChatGptPollResponse{});

    const security::SecretContext& secrets = state->options.secrets;
    db::Session& session = ctx.session();
    db::ModelConfig row;
    row.tenant_id = body.tenant_id;
    row.name = llm::codex::kProviderLabel;
    row.provider = "chatgpt_responses";
    row.base_url = state->options.endpoints.chatgpt.inference_base_url();
    // This provider works with the saved tokens instead of an API key, so the key column gets an
    // encrypted placeholder.
    row.api_key_encrypted = security::encrypt_secret(kChatgptKeyPlaceholder, secrets);
    row.model = llm::codex::kDefaultModel;
    row.is_default = false;  // also for a tenant's first configuration
    row.enabled = true;
    // The row is committed first because the credentials are saved under its id.
    session.insert(row);
    session.commit();

    llm::codex::CodexCredentials creds;
    creds.access_token = std::move(result->access_token);
    creds.refresh_token = std::move(result->refresh_token);
    // The account id is copied while the tokens are moved, as only the tokens are secrets.
    creds.account_id = result->account_id;
    creds.access_expires_at = result->access_expires_at;
    creds.id_token = std::move(result->id_token);
    creds.last_refresh = llm::codex::epoch_seconds();
    try {
      llm::codex::save_codex_credentials(secrets, row.id, creds);
    } catch (const std::exception&) {
      // The credentials are stored outside this transaction, so a failed save can't be rolled back
      // together with the row. Removing the row by hand avoids a configuration that has no login
      // behind it; the user has to start over, as the device code is spent.
      session.remove(row);
      session.commit();
      login_log().warning("Codex 憑證落地失敗,已回滾 ModelConfig");
      throw http::HttpError(500, "登入成功但憑證儲存失敗,請重試。");
    }
    ChatGptPollResponse out;
    out.status = "authorized";
    out.model_config_id = row.id;
    out.default_model = result->default_model;
    out.available_models = result->available_models;
    return rec::to_json(out);
  });

  router.include(r);
}

}  // namespace quorvia::api
