// The macOS Dock and menu-bar shell (the application delegate): the status item and Dock menu with their
// commands, URL events, Dock clicks and the Dock-icon toggle. The event loop owns the main thread; the server and
// every request that may wait run on background threads, and alerts and menu changes happen on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths/paths.h"
#include "desktop_launcher/shell_platform.h"

namespace quorvia::desktop_launcher {

// The four Mac Roman bytes of a code such as "GURL" packed big-endian.
std::uint32_t four_char_code(std::string_view code);

// The link with every query value removed ("a=1&b" → "a=&b"), so that codes and tokens never reach a log.
std::string without_query_values(std::string_view link);

// The first existing of: for an installed application the executable's folder and, on macOS, "Resources" beside
// it; last the resource folder of a development run. nullopt when none holds `relative`.
std::optional<std::filesystem::path> resource_path(const std::filesystem::path& relative,
                                                   const paths::Platform& platform);

class DockShell {
 public:
  static constexpr std::size_t kDockToggleIndex = 8;  // of the control menu's items

  DockShell(DockPlatform& platform, int port, std::string url, ShellServices services,
            std::optional<std::filesystem::path> icon);
  DockShell(const DockShell&) = delete;
  DockShell& operator=(const DockShell&) = delete;

  // Regular policy and icon, then the event loop, while request_quit can reach this shell; 0 when it ends.
  int run();

  // Delegate operations, called by the platform on the main thread.
  void did_finish_launching();
  void handle_url_event(const std::string& link);
  bool should_handle_reopen(bool has_visible_windows);
  bool should_terminate_now() const { return true; }
  Menu dock_menu();

  // The menu actions by selector name ("openTavrin:", ...); unknown names do nothing.
  void perform(std::string_view action);
  void open_app();
  void restart();
  void apply_update_and_restart();
  void check_for_update();
  void toggle_dock_icon();
  void show_about();
  void quit();

  // From any thread: the application's terminate, scheduled on the main thread. Throws when it cannot be.
  void schedule_terminate();

  Menu control_menu() const;
  bool dock_visible() const { return dock_visible_; }
  const std::optional<Menu>& last_dock_menu() const { return last_dock_menu_; }

 private:
  std::string toggle_title() const;
  void show_plain_alert(const std::string& message);
  void show_update_alert(const std::string& message);

  DockPlatform& platform_;
  int port_;
  std::string url_;
  ShellServices services_;
  std::optional<std::filesystem::path> icon_;
  bool icon_loaded_ = false;
  bool dock_visible_ = true;
  bool server_started_ = false;
  std::optional<Menu> last_dock_menu_;
};

// The Dock shell that runs in this process, if any, asked to terminate. False when none runs; throws when the
// terminate cannot be scheduled.
bool terminate_running_dock_shell();

}  // namespace quorvia::desktop_launcher
