// Guided ways to a working model configuration, under /api/enterprise/model-login: the Anthropic account login
// (authorisation code with PKCE, the code pasted back, a long-lived key minted with the one-off token), the OpenAI
// key connect (the key checked against the model list) and the ChatGPT device login (tokens kept in the login's
// credentials file). A pending login belongs to the tenant and user that started it; nobody else sees or replaces
// it. Failures carry a code and a Traditional Chinese message that never holds a code, verifier, token or key.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/common/browser.h"
#include "app/common/record.h"
#include "app/llm/codex_oauth.h"
#include "app/llm/provider_endpoints.h"
#include "app/security/install_secret.h"

namespace quorvia {
struct ApplicationConfig;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

inline constexpr const char* kAnthropicClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
inline constexpr const char* kAnthropicScopes = "org:create_api_key user:profile";
inline constexpr const char* kAnthropicTokenUserAgent = "axios/1.7.9";
inline constexpr const char* kAnthropicVersion = "2023-06-01";
inline constexpr const char* kAnthropicProviderLabel = "Claude(登入帳號)";
inline constexpr int kAnthropicLoginTtlSeconds = 600;
inline constexpr const char* kOpenaiProviderLabel = "OpenAI(API key)";
inline constexpr const char* kOpenaiPreferredDefault = "gpt-4o";
inline constexpr double kProviderLoginHttpTimeoutSeconds = 15.0;
inline constexpr const char* kChatgptKeyPlaceholder = "__chatgpt_oauth__";

class ProviderLoginError : public std::runtime_error {
 public:
  explicit ProviderLoginError(const std::string& message, std::string code = "provider_login_error")
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// What an Anthropic login or an OpenAI key connect yields; OAuth tokens never appear in it.
struct MintedCredential {
  std::string provider_label;
  std::string raw_key;
  std::string base_url;
  std::string default_model;  // may be empty
  std::vector<std::string> available_models;
};

struct ChatGptLoginResult {
  std::string provider_label;
  std::string default_model;
  std::vector<std::string> available_models;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> account_id;
  std::optional<double> access_expires_at;
};

// Seconds on a monotonic clock; tests move it.
using MonotonicClock = std::function<double()>;
double steady_seconds();

// Whose pending login it is.
struct LoginOwner {
  std::string tenant_id;
  std::string user_id;
  bool operator<(const LoginOwner& o) const { return std::tie(tenant_id, user_id) < std::tie(o.tenant_id, o.user_id); }
};

// The pending logins of one application, each provider's behind its own lock.
class PendingProviderLogins {
 public:
  struct Anthropic {
    std::string state;
    std::string code_verifier;
    std::string authorize_url;
    double created_at = 0;
  };
  struct ChatGpt {
    std::string device_code;
    int interval = 5;
    int expires_in = 900;
    double created_at = 0;
  };

  std::mutex anthropic_lock;
  std::map<LoginOwner, Anthropic> anthropic;
  std::mutex chatgpt_lock;
  std::map<LoginOwner, ChatGpt> chatgpt;

  // Blank the secret members first, then forget the record (the caller holds the provider's lock).
  static void clear(std::map<LoginOwner, Anthropic>& logins, const LoginOwner& owner);
  static void clear(std::map<LoginOwner, ChatGpt>& logins, const LoginOwner& owner);
};

class AnthropicConsoleLogin {
 public:
  AnthropicConsoleLogin(llm::AnthropicEndpoints endpoints, PendingProviderLogins& pending, LoginOwner owner,
                        MonotonicClock clock = steady_seconds);
  // The authorisation URL; an unexpired pending login of the owner is reused as it stands.
  std::string start_login();
  MintedCredential complete_login(const std::string& pasted);

 private:
  std::string exchange_code(const std::string& code, const std::string& state, const std::string& verifier) const;
  std::string mint_key(const std::string& access_token) const;
  std::vector<std::string> fetch_models(const std::string& key) const;

  llm::AnthropicEndpoints endpoints_;
  PendingProviderLogins& pending_;
  LoginOwner owner_;
  MonotonicClock clock_;
};

class OpenAiKeyConnect {
 public:
  explicit OpenAiKeyConnect(llm::OpenAiEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  MintedCredential connect(const std::string& api_key) const;

 private:
  llm::OpenAiEndpoints endpoints_;
};

class ChatGptDeviceLogin {
 public:
  ChatGptDeviceLogin(llm::ChatgptEndpoints endpoints, PendingProviderLogins& pending, LoginOwner owner,
                     MonotonicClock clock = steady_seconds);
  llm::codex::DeviceAuthorization start_login();
  // nullopt while the user has not confirmed yet.
  std::optional<ChatGptLoginResult> poll_login();

 private:
  llm::ChatgptEndpoints endpoints_;
  PendingProviderLogins& pending_;
  LoginOwner owner_;
  MonotonicClock clock_;
};

// Which of the ids are chat models, in the provider's order.
std::vector<std::string> openai_chat_models(const std::vector<std::string>& ids);

// ---- routes ------------------------------------------------------------------------------------------------------

struct LoginStartRequest {
  std::string tenant_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
  }
};

struct LoginStartResponse {
  bool started = true;
  std::string authorize_url;
  int expires_in = kAnthropicLoginTtlSeconds;
  bool browser_opened = false;
  template <class V>
  void fields(V& v) {
    v("started", started);
    v("authorize_url", authorize_url);
    v("expires_in", expires_in);
    v("browser_opened", browser_opened);
  }
};

struct LoginCompleteRequest {
  std::string tenant_id;
  std::string pasted;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("pasted", pasted);
  }
};

struct LoginCompleteResponse {
  std::string model_config_id;
  std::string provider_label;
  std::string default_model;
  std::vector<std::string> available_models;
  template <class V>
  void fields(V& v) {
    v("model_config_id", model_config_id);
    v("provider_label", provider_label);
    v("default_model", default_model);
    v("available_models", available_models);
  }
};

struct OpenAiConnectRequest {
  std::string tenant_id;
  std::string api_key;  // never printed or logged
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("api_key", api_key);
  }
};

struct OpenAiConnectResponse {
  std::string model_config_id;
  std::string default_model;
  std::vector<std::string> available_models;
  template <class V>
  void fields(V& v) {
    v("model_config_id", model_config_id);
    v("default_model", default_model);
    v("available_models", available_models);
  }
};

struct ChatGptStartResponse {
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  int interval = 5;
  int expires_in = 900;
  template <class V>
  void fields(V& v) {
    v("user_code", user_code);
    v("verification_uri", verification_uri);
    v("verification_uri_complete", verification_uri_complete);
    v("interval", interval);
    v("expires_in", expires_in);
  }
};

struct ChatGptPollResponse {
  std::string status = "pending";
  std::optional<std::string> model_config_id;
  std::optional<std::string> default_model;
  std::vector<std::string> available_models;
  template <class V>
  void fields(V& v) {
    v("status", status);
    v("model_config_id", model_config_id);
    v("default_model", default_model);
    v("available_models", available_models);
  }
};

struct ProviderLoginOptions {
  security::SecretContext secrets;  // stored keys and the ChatGPT credentials file
  llm::ProviderEndpoints endpoints;
  browser::Opener opener = browser::Opener::system();
  MonotonicClock clock = steady_seconds;

  // The application's secrets, provider addresses and browser opener.
  static ProviderLoginOptions from_application(const ApplicationConfig& config);
};

void register_provider_login_routes(http::Router& router, ProviderLoginOptions options);

}  // namespace quorvia::api
