// The desktop launcher: makes sure one instance serves the user. It hands over to an instance that already answers
// on the loopback interface, or picks a free port, prepares the environment the settings are read from, builds the
// HTTP application and runs it in one of three shells (macOS Dock, Windows taskbar, or a plain process that opens
// the browser or stays headless). Behaviour is set by environment variables only.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/router.h"
#include "app/paths/paths.h"

namespace quorvia::desktop_launcher {

inline constexpr const char* kAppName = "Quorvia";
inline constexpr const char* kAppId = "ai.quorvia.desktop";
inline constexpr int kDefaultPortRangeStart = 5173;
inline constexpr int kDefaultPortRangeEnd = 5199;
inline constexpr const char* kDefaultHost = "127.0.0.1";

// Where the launcher reads its switches and writes the server's variables: the process environment in production,
// a map in tests.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;  // setenv, overwriting
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override { vars_[name] = value; }
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

// A start that cannot go on (a port variable that is not a whole number, no free port); what() is the user's text.
class LauncherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variable as a whole number: unset or empty gives `fallback`; other text that is not a decimal whole number
// (blanks around it allowed) throws LauncherError "{name} 必须是整数，当前值：'{value}'".
long long env_int(const Environment& env, const std::string& name, long long fallback);

// True when the variable, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool env_flag(const Environment& env, const std::string& name);
bool headless(const Environment& env);  // TAVRIN_HEADLESS

// VARNAK_HOST, default 127.0.0.1.
std::string configured_host(const Environment& env);

// The range VARNAK_PORT_RANGE_START..VARNAK_PORT_RANGE_END (swapped when reversed), with VARNAK_PORT first and
// taken out of the rest when it is set and not empty. Built afresh on each call.
std::vector<int> port_candidates(const Environment& env);

// "http://{host}:{port}", no trailing slash.
std::string origin_of(const std::string& host, int port);

struct ServerConfig {
  std::string host;
  int port = 0;
  std::shared_ptr<const http::Router> app;  // set by preload_server_app
};

// Host from VARNAK_HOST, port from find_available_port.
ServerConfig build_server_config(const Environment& env);

// Sets the server's environment; must run before the settings are first read (they are read once per process):
// TOOL_BASE_URL (only when absent), CORS_ORIGINS (the origin appended unless one comma-separated entry equals it)
// and, for an installed application, VARNAK_DOTENV (.env in the user-data folder, only when absent). An installed
// application whose settings were already loaded (config::settings_loaded(), or `settings_loaded` as given) stops
// with std::logic_error before setting anything: the server would run without these values.
void apply_runtime_env(const ServerConfig& cfg, Environment& env, const paths::Platform& platform);
void apply_runtime_env(const ServerConfig& cfg, Environment& env, const paths::Platform& platform,
                       bool settings_loaded);

// Builds the composed HTTP application with the environment just set and stores it in cfg.
void preload_server_app(ServerConfig& cfg);

bool use_macos_dock_app(const Environment& env, const paths::Platform& platform);
bool use_windows_taskbar_app(const Environment& env, const paths::Platform& platform);

// The launcher's console output: INFO on tavrin.runtime, then standard output (flushed); print failures ignored.
void say(std::string_view message);

// What the first start-up steps work with; production fills it from the process.
struct LaunchContext {
  Environment& env;
  paths::Platform platform;
  std::filesystem::path lock_dir;  // where the macOS instance lock lies: the system's temporary folder
  std::function<void(const std::string&)> say;
  std::function<void(const std::string& target)> open_browser;
};

// Start-up steps 2 and 3: when an instance already answers, or (Dock shell only) another process holds the
// instance lock, tells the user, opens the browser where there is an instance and returns the exit status 0;
// nullopt when this process goes on starting. Throws LauncherError for a bad port variable.
std::optional<int> hand_over_to_running_instance(const LaunchContext& ctx);

// Asks the running program to quit, from any thread, returning at once: the Dock shell terminates through its
// main thread; every other shell gets SIGTERM. The second form sends the signal through `send_sigterm` (tests).
void request_quit();
void request_quit(const std::function<void()>& send_sigterm);

// The whole launcher; the exit status of the process.
int launcher_main(int argc, char** argv);

}  // namespace quorvia::desktop_launcher
