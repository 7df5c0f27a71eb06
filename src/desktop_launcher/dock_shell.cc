/*
 * Drives the Dock and menu-bar shell through a DockPlatform: run() enters the event loop, and the
 * platform calls back into the shell for launch, links, Dock clicks and menus. Menu items carry
 * action names, which perform() turns into method calls. Update requests go to detached threads
 * that hand their result back with run_on_main, where the alert is shown. While run() is active, a
 * process-wide pointer guarded by a mutex lets another thread ask the shell to terminate.
 */
#include "desktop_launcher/dock_shell.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/runtime_logging/crash_hooks.h"
#include "app/version.h"
#include "desktop_launcher/launcher.h"
#include "desktop_launcher/update_requests.h"

namespace quorvia::desktop_launcher {

namespace {

constexpr const char* kOkButton = "好";
constexpr const char* kOpenTitle = "打开 Quorvia";
constexpr const char* kHideDockTitle = "隐藏 Dock 图标";
constexpr const char* kShowDockTitle = "显示 Dock 图标";

// The running shell, read by request_quit; set and cleared by DockShell::run under the lock.
std::mutex& running_mutex() {
  // Allocated and never destroyed, so a thread that still runs during static destruction can lock
  // it.
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}
DockShell*& running_shell() {
  static DockShell* shell = nullptr;
  return shell;
}

// Publishes the shell for the length of a scope, also when the event loop leaves by an exception.
// The destructor takes the same lock as terminate_running_dock_shell, so the pointer cannot be
// cleared while a quit request is using it.
class RunningRegistration {
 public:
  explicit RunningRegistration(DockShell& shell) {
    std::lock_guard<std::mutex> lock(running_mutex());
    running_shell() = &shell;
  }
  ~RunningRegistration() {
    std::lock_guard<std::mutex> lock(running_mutex());
    running_shell() = nullptr;
  }
  RunningRegistration(const RunningRegistration&) = delete;
  RunningRegistration& operator=(const RunningRegistration&) = delete;
};

// The thread is detached: the caller neither waits for the body nor learns how it ended.
void start_background(const char* name, std::function<void()> body) {
  runtime_logging::start_thread(name, std::move(body)).detach();
}

MenuItem info(std::string title) { return MenuItem{.title = std::move(title), .enabled = false, .action = ""}; }
MenuItem command(std::string title, std::string action) {
  return MenuItem{.title = std::move(title), .action = std::move(action)};
}
MenuItem separator() { return MenuItem{.title = "", .action = "", .separator = true}; }

}  // namespace

// Shifts one byte in at a time, so the first character ends up highest. A shorter code is padded
// with blanks ("AB" gives 0x41422020), and characters after the fourth are ignored.
std::uint32_t four_char_code(std::string_view code) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned char byte = i < code.size() ? static_cast<unsigned char>(code[i]) : ' ';
    value = (value << 8) | byte;
  }
  return value;
}

// Copies the link up to the "?", then each pair up to and including its first "=", then the
// fragment. Separators are kept, so "a=1=2&&b=3" becomes "a=&&b=".
std::string without_query_values(std::string_view link) {
  const std::size_t question = link.find('?');
  if (question == std::string_view::npos) return std::string(link);
  const std::size_t hash = link.find('#', question);
  const std::string_view query = link.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
  std::string out(link.substr(0, question + 1));
  std::size_t start = 0;
  // The "<=" admits one more round with an empty pair after a trailing "&"; substr at exactly
  // size() is valid and empty.
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t equals = pair.find('=');
    out.append(pair.substr(0, equals == std::string_view::npos ? pair.size() : equals + 1));
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(link.substr(hash));
  return out;
}

std::optional<std::filesystem::path> resource_path(const std::filesystem::path& relative,
                                                   const paths::Platform& platform) {
  std::vector<std::filesystem::path> bases;
  if (platform.frozen) {
    const std::filesystem::path exe_dir = platform.executable.parent_path();
    bases.push_back(exe_dir);
    // For Quorvia.app/Contents/MacOS/quorvia this adds Quorvia.app/Contents/Resources.
    if (platform.os == paths::Os::kMacOS) bases.push_back(exe_dir.parent_path() / "Resources");
  }
  bases.push_back(paths::resource_dir(platform));
  for (const std::filesystem::path& base : bases) {
    // With an error code, exists() reports a failed lookup as false instead of throwing, and the
    // next base is tried.
    std::error_code ec;
    if (std::filesystem::exists(base / relative, ec)) return base / relative;
  }
  return std::nullopt;
}

// The platform is held by reference and must outlive the shell.
DockShell::DockShell(DockPlatform& platform, int port, std::string url, ShellServices services,
                     std::optional<std::filesystem::path> icon)
    : platform_(platform), port_(port), url_(std::move(url)), services_(std::move(services)), icon_(std::move(icon)) {}

int DockShell::run() {
  platform_.set_activation_policy(ActivationPolicy::kRegular);
  // Has to come before the event loop, because did_finish_launching reads icon_loaded_ to choose
  // between icon and title.
  if (icon_) icon_loaded_ = platform_.set_application_icon(*icon_);
  // From here until run() returns, a quit request can find this shell.
  RunningRegistration registration(*this);
  platform_.activate_ignoring_other_apps();
  platform_.run(*this);
  return 0;
}

void DockShell::did_finish_launching() {
  dock_visible_ = true;
  platform_.register_url_event_handler(four_char_code("GURL"), four_char_code("GURL"));
  StatusItem item;
  if (icon_loaded_) {
    item.icon = icon_;
  } else {
    item.title = kAppName;
  }
  item.tooltip = kAppName;
  item.menu = control_menu();
  platform_.install_status_item(item);
  // A second launch callback installs the status item again but does not start another server or
  // browser opener.
  if (!server_started_) {
    server_started_ = true;
    start_background("quorvia-server", services_.serve);
    start_background("browser-opener", [open = services_.open_browser_when_ready, url = url_] { open(url); });
  }
  services_.say("Quorvia 启动中，就绪后将打开：" + url_ + "/");
}

// The link is logged but not passed on: the browser gets the plain service URL. The opener that
// waits for the server is used, as a link can arrive while the server is still starting.
void DockShell::handle_url_event(const std::string& link) {
  services_.say("收到 Quorvia URL Scheme 唤起：" +
                (link.empty() ? std::string("<empty>") : without_query_values(link)));
  start_background("browser-opener", [open = services_.open_browser_when_ready, url = url_] { open(url); });
}

bool DockShell::should_handle_reopen(bool /*has_visible_windows*/) {
  services_.open_browser(url_ + "/");
  return true;
}

// Built anew on each request, so the toggle title follows dock_visible_; a copy stays readable
// through last_dock_menu().
Menu DockShell::dock_menu() {
  last_dock_menu_ = control_menu();
  return *last_dock_menu_;
}

std::string DockShell::toggle_title() const { return dock_visible_ ? kHideDockTitle : kShowDockTitle; }

// Positions matter: toggle_dock_icon retitles by kDockToggleIndex, and separators count. Three
// info rows take 0 to 2, the separator 3, then open 4, restart 5, update 6, check 7 and the toggle
// 8. An item inserted above the toggle needs a new index, and a changed action name needs the same
// change in perform().
Menu DockShell::control_menu() const {
  return Menu{kAppName,
              {info("状态：运行中"), info(std::string("版本：") + kAppVersion), info("端口：" + std::to_string(port_)),
               separator(), command(kOpenTitle, "openTavrin:"), command("重启服务", "restartTavrin:"),
               command("重启并更新", "applyUpdateAndRestart:"), command("检查更新…", "checkForUpdate:"),
               command(toggle_title(), "toggleDockIcon:"), separator(), command("关于 Quorvia", "showAbout:"),
               command("退出 Quorvia", "quitTavrin:")}};
}

void DockShell::perform(std::string_view action) {
  if (action == "openTavrin:") open_app();
  if (action == "restartTavrin:") restart();
  if (action == "applyUpdateAndRestart:") apply_update_and_restart();
  if (action == "checkForUpdate:") check_for_update();
  if (action == "toggleDockIcon:") toggle_dock_icon();
  if (action == "showAbout:") show_about();
  if (action == "quitTavrin:") quit();
}

void DockShell::open_app() { services_.open_browser(url_ + "/"); }

void DockShell::restart() { services_.restart(); }

void DockShell::apply_update_and_restart() {
  start_background("update-apply", [this, url = url_] {
    const std::string message = apply_update_message(url);
    platform_.run_on_main([this, message] { show_plain_alert(message); });
  });
}

void DockShell::check_for_update() {
  start_background("update-check", [this, url = url_] {
    const UpdateCheckOutcome outcome = check_update_outcome(url);
    // The outcome is captured by value, so the alert does not depend on the worker's local
    // variable.
    platform_.run_on_main([this, outcome] {
      if (outcome.update_available) {
        show_update_alert(outcome.message);
      } else {
        show_plain_alert(outcome.message);
      }
    });
  });
}

void DockShell::toggle_dock_icon() {
  if (dock_visible_) {
    platform_.set_activation_policy(ActivationPolicy::kAccessory);
    dock_visible_ = false;
  } else {
    platform_.set_activation_policy(ActivationPolicy::kRegular);
    platform_.activate_ignoring_other_apps();
    dock_visible_ = true;
  }
  // Must follow the change of dock_visible_, which toggle_title() reads. The Dock menu needs no
  // such update because dock_menu() rebuilds it.
  platform_.set_status_menu_item_title(kDockToggleIndex, toggle_title());
}

void DockShell::show_about() {
  platform_.run_modal_alert(Alert{.message_text = kAppName,
                                  .informative_text = std::string("版本：") + kAppVersion + "\n本地服务：" + url_,
                                  .buttons = {kOkButton}});
}

void DockShell::quit() { platform_.terminate(); }

void DockShell::schedule_terminate() {
  platform_.run_on_main([this] { platform_.terminate(); });
}

void DockShell::show_plain_alert(const std::string& message) {
  platform_.run_modal_alert(Alert{.message_text = kAppName, .informative_text = message, .buttons = {kOkButton}});
}

void DockShell::show_update_alert(const std::string& message) {
  // The result is the index of the pressed button, so 0 is the open button, the first in the list.
  if (platform_.run_modal_alert(
          Alert{.message_text = kAppName, .informative_text = message, .buttons = {kOpenTitle, kOkButton}}) == 0) {
    services_.open_browser(url_ + "/");
  }
}

bool terminate_running_dock_shell() {
  // Held across the scheduling as well, so run() cannot drop its registration in between. If
  // scheduling throws, the guard releases the lock and the exception goes on to the caller.
  std::lock_guard<std::mutex> lock(running_mutex());
  DockShell* shell = running_shell();
  if (shell == nullptr) return false;
  shell->schedule_terminate();
  return true;
}

}  // namespace quorvia::desktop_launcher
