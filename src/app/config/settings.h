// The one settings record of the process. Each field comes from the process environment (name matched in any
// case), else from the env file, else from its default. Built once by get_settings() and never changed; tests
// build their own record with load_settings() instead of touching the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvia::config {

inline constexpr const char* kDefaultAppSecret = "swap-this-before-deploys";
// The maker's release feed, used while UPDATE_FEED_URL is not set.
inline constexpr const char* kDefaultUpdateFeedUrl = "https://updates.quorvia.app/feed";

struct Settings {
  std::string app_name = "Skill Agent Loop Service";
  std::string database_url = "sqlite:///./skill_agent_loop.db";
  std::string app_secret = kDefaultAppSecret;
  std::string demo_model_base_url;
  std::string demo_model_name;
  std::string demo_model_api_key;
  double model_api_timeout_seconds = 600.0;
  std::string model_thinking_mode;
  std::string model_thinking_models;
  double tool_timeout_seconds = 20.0;
  // Bounds on what is read from outside: a model answer (a non-streamed body, or the text of one stream), an HTTP
  // tool's body, and the characters of a tool result kept in the turn's rows and the next prompt.
  int model_response_max_bytes = 4194304;
  int tool_response_max_bytes = 1048576;
  int tool_result_stored_max_chars = 65536;
  std::string tool_base_url = "http://localhost:5173";
  std::string quorvia_store_url;
  std::string update_feed_url = kDefaultUpdateFeedUrl;
  std::string cors_origins = "http://localhost:5173,http://127.0.0.1:5173";
  std::string general_skill_runtime_python;
  std::string general_skill_runtime_venv;
  std::string general_skill_runtime_packages = "requests,httpx";
  bool general_skill_runtime_auto_install = true;
  std::string general_skill_pip_index_url;
  int general_skill_pip_timeout_seconds = 180;
  bool general_skill_network_install = false;
  std::string demo_user_password = "vrmq";
  std::string demo_admin_password = "plokt";
  // The ChatGPT authorisation service that model requests refresh their tokens at. Not read from the environment:
  // build_application sets it from ApplicationConfig::providers; empty means the provider's public address.
  std::string chatgpt_auth_base;

  Settings();

  // Derived values, computed on each read.
  std::vector<std::string> cors_origin_list() const;
  std::string normalized_tool_base_url() const;
  std::vector<std::string> general_skill_runtime_package_list() const;
  bool demo_model_configured() const;
  std::optional<std::string> demo_model_seed_refusal() const;
};

// A value that does not convert to its field's type; what() names the field.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(std::string field, const std::string& message)
      : std::runtime_error(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Looks a variable up in an environment; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, with names matched in any case (an exact-case match wins).
EnvLookup process_environment();

// Parses an env file (KEY=VALUE lines, comments, blank lines, optional "export ", quoted values).
// A missing file gives an empty map.
std::map<std::string, std::string> read_env_file(const std::string& path);

// Builds a record from an environment and an env file's pairs. Throws SettingsError.
Settings load_settings(const EnvLookup& environment, const std::map<std::string, std::string>& env_file);

// The env file of the process: the path in VARNAK_DOTENV, else ".env" in the working folder.
std::string env_file_path();

// The cached record of the process, built on the first call from the process environment and env_file_path().
// Throws SettingsError (and keeps nothing cached) while a value does not convert.
const Settings& get_settings();

// True once get_settings() has built the cached record: from then on the process environment no longer matters.
bool settings_loaded();

// The reason a URL must not be used for model traffic, or nullopt when it may: a scheme other than http(s), an
// http(s) address without a host the HTTP client could connect to, or plain http to a host that is not this
// machine. The address is read by the HTTP client's own parser (url::parse_address).
std::optional<std::string> reject_plaintext_remote_http(const std::string& url);

// The four host names that count as the local machine.
const std::vector<std::string>& loopback_host_names();

}  // namespace quorvia::config
