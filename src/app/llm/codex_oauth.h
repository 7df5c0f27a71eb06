// The ChatGPT subscription login at the provider's authorisation service (device-code start, token poll, refresh,
// the account id inside the tokens) and the local store of one login's tokens: one owner-only file per model
// configuration in the user-data folder, every token in it encrypted. Nothing here logs a token or puts one into
// a failure text.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/common/json.h"
#include "app/llm/provider_endpoints.h"
#include "app/security/install_secret.h"

namespace quorvia::llm::codex {

inline constexpr const char* kClientId = "app_EMoamEEZ73f0CkXaXp3hrann";
inline constexpr const char* kScopes = "openid profile email offline_access";
inline constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* kDeviceAuthPath = "/api/accounts/deviceauth/usercode";
inline constexpr const char* kTokenPath = "/oauth/token";
inline constexpr const char* kBackendPath = "/backend-api/codex";
inline constexpr const char* kResponsesPath = "/responses";
inline constexpr const char* kDefaultModel = "gpt-5-codex";
inline constexpr std::array<const char*, 3> kKnownModels = {"gpt-5-codex", "gpt-5-codex-mini", "gpt-5"};
inline constexpr const char* kAccountClaim = "https://api.openai.com/auth";
inline constexpr double kHttpTimeoutSeconds = 30.0;
inline constexpr double kRefreshSkewSeconds = 120.0;
inline constexpr const char* kProviderLabel = "ChatGPT(訂閱登入 · 實驗性)";
inline constexpr const char* kInferenceBaseUrl = "https://chatgpt.com/backend-api/codex";

using ChatgptEndpoints = llm::ChatgptEndpoints;

struct DeviceAuthorization {
  std::string device_code;  // kept by the server, never shown to the user
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  int interval = 5;
  int expires_in = 900;
};

struct TokenBundle {
  std::string access_token;
  std::string refresh_token;  // may be empty
  std::optional<std::string> id_token;
  std::optional<std::string> account_id;
  std::optional<double> access_expires_at;  // seconds since the epoch
};

// A failed OAuth step: a Traditional Chinese message that never holds a code or token, and a machine code.
class CodexOAuthError : public std::runtime_error {
 public:
  explicit CodexOAuthError(const std::string& message, std::string code = "codex_oauth_error")
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Seconds since the epoch, with a fraction.
double epoch_seconds();

DeviceAuthorization request_device_code(const ChatgptEndpoints& endpoints);
// The tokens once the user confirmed; nullopt while the login is still pending. Does not wait.
std::optional<TokenBundle> poll_device_token(const ChatgptEndpoints& endpoints, const std::string& device_code);
// An empty refresh token fails ("no_refresh_token") without a request. A refresh answer without a refresh token
// keeps the one given.
TokenBundle refresh_access_token(const ChatgptEndpoints& endpoints, const std::string& refresh_token);

// The bundle of a 200 token answer; `now` dates the expiry.
TokenBundle token_bundle_from_answer(const Json& answer, double now);

// True when the expiry is unknown or now >= expiry - kRefreshSkewSeconds.
bool needs_refresh(std::optional<double> access_expires_at, double now);
bool needs_refresh(std::optional<double> access_expires_at);

// The account id of the first token (in the order given) whose payload names one; signatures are not checked.
std::optional<std::string> extract_account_id(std::initializer_list<std::optional<std::string>> tokens);

// ---- credentials file ----------------------------------------------------------------------------------------

// One login's tokens; plain only in memory.
struct CodexCredentials {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> account_id;
  std::optional<double> access_expires_at;
  std::optional<std::string> id_token;
  std::optional<double> last_refresh;
};

// "codex-oauth-{id}.json", the id kept to letters, digits, "_" and "-".
std::string codex_credentials_file_name(std::string_view model_config_id);

// The file's JSON (members in their fixed order, tokens encrypted).
Json codex_credentials_json(const CodexCredentials& creds, const security::SecretContext& secrets);

// nullopt for no file, an unreadable one or an access token that does not open; never throws.
std::optional<CodexCredentials> load_codex_credentials(const security::SecretContext& secrets,
                                                       std::string_view model_config_id);
// Atomic owner-only write in the user-data folder; throws std::system_error (or another file-system failure).
void save_codex_credentials(const security::SecretContext& secrets, std::string_view model_config_id,
                            const CodexCredentials& creds);

}  // namespace quorvia::llm::codex
