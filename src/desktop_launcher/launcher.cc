#include "desktop_launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "app/async_jobs/async_jobs.h"
#include "app/common/allocator.h"
#include "app/common/browser.h"
#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/stop_signal.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/http/server.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/runtime_logging/runtime_logging.h"
#include "app/single_port_app/single_port_app.h"
#include "app/updater/context.h"
#include "app/updater/updater.h"
#include "desktop_launcher/browser.h"
#include "desktop_launcher/dock_shell.h"
#include "desktop_launcher/instance_lock.h"
#include "desktop_launcher/instance_probe.h"
#include "desktop_launcher/shell_platform.h"
#include "desktop_launcher/taskbar_shell.h"

namespace quorvia::desktop_launcher {

namespace {

// ----- environment -----

std::optional<long long> parse_whole_number(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// ----- serving and signals -----

// The server that a SIGTERM or SIGINT stops gracefully: the plain shell's, which serves on the main thread.
std::mutex& serving_mutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}
http::Server*& graceful_server() {
  static http::Server* server = nullptr;
  return server;
}

class GracefulStopRegistration {
 public:
  explicit GracefulStopRegistration(http::Server& server) {
    std::lock_guard<std::mutex> lock(serving_mutex());
    graceful_server() = &server;
  }
  ~GracefulStopRegistration() {
    std::lock_guard<std::mutex> lock(serving_mutex());
    graceful_server() = nullptr;
  }
  GracefulStopRegistration(const GracefulStopRegistration&) = delete;
  GracefulStopRegistration& operator=(const GracefulStopRegistration&) = delete;
};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGTERM and SIGINT are blocked in every thread and taken here. While the plain shell serves they stop the server
// (its shut-down hooks run, the process exits 0); at any other time they have their default effect.
void start_signal_waiter() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  logging::start_thread("signal-waiter", [set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard<std::mutex> lock(serving_mutex());
        if (graceful_server() != nullptr) {
          graceful_server()->stop();
          continue;
        }
      }
      ::signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(sig);
    }
  }).detach();
}

// Runs the HTTP server on cfg's host and port until it stops. False when the port could not be bound.
bool serve(const ServerConfig& cfg, bool stop_on_signal, bool frozen) {
  if (frozen) logging::runtime_log().info("Server starting host=" + cfg.host + " port=" + std::to_string(cfg.port));
  // The update API quits through the launcher once the swap helper runs.
  updater::set_quit_handler([] { request_quit(); });
  http::Server server(*cfg.app);
  std::optional<GracefulStopRegistration> registration;
  if (stop_on_signal) registration.emplace(server);
  return server.run(cfg.host, cfg.port);
}

// ----- restart -----

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string>& args = *new std::vector<std::string>();
  return args;
}

// Replaces the process image with a fresh run of the same program and arguments. Every descriptor but the
// standard three is closed on exec, so the listening socket and the instance lock end with the old image.
void reexec_self() {
  std::vector<std::string> args = saved_arguments();
  const std::filesystem::path program = paths::current_platform().executable;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
#if defined(__linux__)
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execv(program.c_str(), argv.data());
  logging::runtime_log().error(std::string("重启失败：") + std::strerror(errno));
}

// ----- shells -----

// Native AppKit and Win32 implementations of the shell platforms exist only in the macOS and Windows builds; this
// build has none, so the plain shell serves wherever the window shells would.
std::unique_ptr<DockPlatform> native_dock_platform() { return nullptr; }
std::unique_ptr<TaskbarPlatform> native_taskbar_platform() { return nullptr; }

ProcessEnvironment& process_env() {
  static ProcessEnvironment& env = *new ProcessEnvironment();
  return env;
}

ShellServices window_shell_services(const ServerConfig& cfg, bool frozen) {
  ShellServices services;
  services.serve = [cfg, frozen] { serve(cfg, /*stop_on_signal=*/false, frozen); };
  services.open_browser = [](const std::string& target) { open_browser(target, process_env()); };
  services.open_browser_when_ready = [open = services.open_browser](const std::string& url) {
    open_browser_when_ready(url, open);
  };
  services.say = [](const std::string& message) { say(message); };
  services.restart = [] { reexec_self(); };
  return services;
}

// Stops and joins the browser opener on every way out of the plain shell.
class OpenerThread {
 public:
  OpenerThread() = default;
  void start(const std::string& url) {
    thread_ = logging::start_thread("browser-opener", [this, url] {
      open_browser_when_ready(
          url, [](const std::string& target) { open_browser(target, process_env()); }, BrowserWait{}, &stop_);
    });
  }
  ~OpenerThread() {
    stop_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  StopSignal stop_;
  std::thread thread_;
};

int run_plain_shell(const ServerConfig& cfg, const std::string& url, const Environment& env, bool frozen) {
  bool bound = false;
  {
    OpenerThread opener;
    if (!headless(env)) {
      say("Quorvia 启动中，就绪后将打开：" + url + "/");
      opener.start(url);
    } else {
      say("Quorvia headless 启动中：" + url);
    }
    bound = serve(cfg, /*stop_on_signal=*/true, frozen);
  }
  // A process that ends normally lets the jobs already queued finish.
  async_jobs::join_async_jobs();
  return bound ? 0 : 1;
}

int start_and_serve(Environment& env, const paths::Platform& platform) {
  ServerConfig cfg = build_server_config(env);
  apply_runtime_env(cfg, env, platform);
  const std::string url = origin_of(cfg.host, cfg.port);
  preload_server_app(cfg);
  logging::runtime_log().info("preload done, entering serve path");

  if (use_macos_dock_app(env, platform)) {
    if (std::unique_ptr<DockPlatform> native = native_dock_platform()) {
      return DockShell(*native, cfg.port, url, window_shell_services(cfg, platform.frozen),
                       resource_path("packaging/assets/tavrin.png", platform))
          .run();
    }
  } else if (use_windows_taskbar_app(env, platform)) {
    if (std::unique_ptr<TaskbarPlatform> native = native_taskbar_platform()) {
      return TaskbarShell(*native, url, window_shell_services(cfg, platform.frozen)).run();
    }
  }
  return run_plain_shell(cfg, url, env, platform.frozen);
}

// The start failed: the user reads why on standard error; an installed application also gets the crash line
// (type and frames, never the message) in its runtime log. Call inside the catch block.
void report_start_failure(const std::exception& e, bool frozen) {
  const std::string line = std::string(e.what()) + "\n";
  fs::write_fully(STDERR_FILENO, line);
  if (frozen) {
    logging::Logger("tavrin.crash")
        .critical("Unhandled process exception type=" + logging::current_exception_type_name() + "\n" +
                  logging::format_frames(logging::current_frames()));
  }
}

}  // namespace

// ----- Environment -----

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

long long env_int(const Environment& env, const std::string& name, long long fallback) {
  const std::optional<std::string> value = env.get(name);
  if (!value || value->empty()) return fallback;
  if (std::optional<long long> number = parse_whole_number(text::trim(*value))) return *number;
  throw LauncherError(name + " 必须是整数，当前值：'" + *value + "'");
}

bool env_flag(const Environment& env, const std::string& name) {
  const std::optional<std::string> value = env.get(name);
  return value && browser::flag_is_true(*value);
}

bool headless(const Environment& env) { return env_flag(env, "TAVRIN_HEADLESS"); }

std::string configured_host(const Environment& env) { return env.get("VARNAK_HOST").value_or(kDefaultHost); }

std::vector<int> port_candidates(const Environment& env) {
  long long start = env_int(env, "VARNAK_PORT_RANGE_START", kDefaultPortRangeStart);
  long long end = env_int(env, "VARNAK_PORT_RANGE_END", kDefaultPortRangeEnd);
  if (start > end) std::swap(start, end);
  std::optional<int> preferred;
  if (const std::optional<std::string> value = env.get("VARNAK_PORT"); value && !value->empty()) {
    preferred = static_cast<int>(env_int(env, "VARNAK_PORT", 0));
  }
  std::vector<int> candidates;
  if (preferred) candidates.push_back(*preferred);
  for (long long port = start; port <= end; ++port) {
    if (!preferred || port != *preferred) candidates.push_back(static_cast<int>(port));
  }
  return candidates;
}

std::string origin_of(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port); }

ServerConfig build_server_config(const Environment& env) {
  ServerConfig cfg;
  cfg.host = configured_host(env);
  cfg.port = find_available_port(cfg.host, env);
  return cfg;
}

void apply_runtime_env(const ServerConfig& cfg, Environment& env, const paths::Platform& platform) {
  apply_runtime_env(cfg, env, platform, config::settings_loaded());
}

void apply_runtime_env(const ServerConfig& cfg, Environment& env, const paths::Platform& platform,
                       bool settings_loaded) {
  if (platform.frozen && settings_loaded) {
    throw std::logic_error(
        "apply_runtime_env must run before the settings are first read: they are loaded already and would not "
        "see TOOL_BASE_URL, CORS_ORIGINS or VARNAK_DOTENV");
  }
  const std::string origin = origin_of(cfg.host, cfg.port);
  if (!env.get("TOOL_BASE_URL")) env.set("TOOL_BASE_URL", origin);

  // Entries are compared one by one: an origin that merely contains ours (a longer port) does not count.
  const std::string current = env.get("CORS_ORIGINS").value_or("");
  bool listed = false;
  for (const std::string& entry : text::split_trimmed(current, ',')) listed = listed || entry == origin;
  if (!listed) env.set("CORS_ORIGINS", text::is_blank(current) ? origin : current + "," + origin);

  if (platform.frozen && !env.get("VARNAK_DOTENV")) {
    env.set("VARNAK_DOTENV", (paths::user_data_dir(platform) / ".env").string());
  }
}

void preload_server_app(ServerConfig& cfg) {
  http::Router app = single_port_app::build_single_port_app();
  // Runs after the application's own shut-down hook, so the log shows that the orderly shut-down happened.
  app.on_shutdown([] { logging::runtime_log().info("Application shutdown complete"); });
  cfg.app = std::make_shared<const http::Router>(std::move(app));
}

bool use_macos_dock_app(const Environment& env, const paths::Platform& platform) {
  return !headless(env) && platform.os == paths::Os::kMacOS && platform.frozen;
}

bool use_windows_taskbar_app(const Environment& env, const paths::Platform& platform) {
  return !headless(env) && platform.os == paths::Os::kWindows && platform.frozen;
}

void say(std::string_view message) {
  logging::runtime_log().info(message);
  std::string line(message);
  line += '\n';
  fs::write_fully(STDOUT_FILENO, line);  // unbuffered; a closed or broken standard output is ignored
}

std::optional<int> hand_over_to_running_instance(const LaunchContext& ctx) {
  const std::string host = configured_host(ctx.env);
  if (std::optional<std::string> url = find_existing_app_url(host, ctx.env)) {
    ctx.say("Quorvia 已在运行：" + *url + "/");
    ctx.open_browser(*url + "/");
    return 0;
  }
  const bool dock = use_macos_dock_app(ctx.env, ctx.platform);
  if (dock && !acquire_macos_instance_lock(dock, ctx.lock_dir)) {
    if (std::optional<std::string> url = wait_for_existing_app_url(host, ctx.env)) {
      ctx.say("Quorvia 正在运行：" + *url + "/");
      ctx.open_browser(*url + "/");
    } else {
      ctx.say("Quorvia 已有实例正在启动，当前实例退出。");
    }
    return 0;
  }
  return std::nullopt;
}

void request_quit() {
  request_quit([] { ::kill(::getpid(), SIGTERM); });
}

void request_quit(const std::function<void()>& send_sigterm) {
  try {
    if (terminate_running_dock_shell()) return;
  } catch (const std::exception& e) {
    logging::runtime_log().warning(std::string("Cocoa terminate 失敗,改用 SIGTERM:") + e.what());
  }
  send_sigterm();
}

int launcher_main(int argc, char** argv) {
  allocator::apply_server_policy();  // first: it must hold before any thread allocates
  saved_arguments().assign(argv, argv + argc);
  logging::install_crash_hooks();
  ::signal(SIGPIPE, SIG_IGN);  // a closed peer or console is an error to handle, not a reason to die
  start_signal_waiter();       // before any other thread, so every thread inherits the blocked mask
  http_client::global_init();

  Environment& env = process_env();
  const paths::Platform& platform = paths::current_platform();
  if (platform.frozen) {
    try {
      logging::configure_runtime_logging();
    } catch (...) {
      // The program runs without its log file.
    }
  }
  try {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    const LaunchContext ctx{env, platform, temp, [](const std::string& message) { say(message); },
                            [&env](const std::string& target) { open_browser(target, env); }};
    if (std::optional<int> status = hand_over_to_running_instance(ctx)) return *status;
    return start_and_serve(env, platform);
  } catch (const std::exception& e) {
    report_start_failure(e, platform.frozen);
    return 1;
  }
}

}  // namespace quorvia::desktop_launcher
