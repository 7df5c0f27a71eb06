// The small piece of AppKit and Win32 that the window shells need, as interfaces of our own. The shells' logic is
// written against them; a native implementation serves each platform, and the recording implementation
// (recording_platform.h) stands in where neither exists, so the logic runs anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::desktop_launcher {

// What a window shell needs of the launcher, so that the shells start nothing themselves.
struct ShellServices {
  std::function<void()> serve;  // runs the HTTP server until it stops (blocks the calling thread)
  std::function<void(const std::string& url)> open_browser_when_ready;
  std::function<void(const std::string& target)> open_browser;
  std::function<void(const std::string& message)> say;
  std::function<void()> restart;  // replaces the process with a fresh run of the same program
};

// ----- macOS -----

enum class ActivationPolicy { kRegular, kAccessory };  // with Dock icon and menu bar / without Dock icon

struct MenuItem {
  std::string title;
  bool enabled = true;
  std::string action;  // the selector name the item sends to the delegate; empty for information lines
  bool separator = false;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// A modal alert: message text, informative text, buttons in order (the first is the default).
struct Alert {
  std::string message_text;
  std::string informative_text;
  std::vector<std::string> buttons;
};

// The status-bar item: square, showing the icon (18 × 18 points, not a template, image only) when there is one,
// else the title.
struct StatusItem {
  std::optional<std::filesystem::path> icon;
  std::string title;
  std::string tooltip;
  Menu menu;
};

class DockShell;

class DockPlatform {
 public:
  virtual ~DockPlatform() = default;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  // False when the image does not load.
  virtual bool set_application_icon(const std::filesystem::path& icon) = 0;
  virtual void activate_ignoring_other_apps() = 0;
  // Apple-event class and id of the URL events to hand to the delegate.
  virtual void register_url_event_handler(std::uint32_t event_class, std::uint32_t event_id) = 0;
  virtual void install_status_item(const StatusItem& item) = 0;
  virtual void set_status_menu_item_title(std::size_t index, const std::string& title) = 0;
  // Runs the application's event loop on the calling (main) thread, calling the delegate's operations, until the
  // application terminates.
  virtual void run(DockShell& delegate) = 0;
  // Asks the application to terminate (the delegate's should_terminate answers); main thread only.
  virtual void terminate() = 0;
  // Schedules `task` on the main thread; throws std::runtime_error when it cannot.
  virtual void run_on_main(std::function<void()> task) = 0;
  // Shows a modal alert (main thread) and returns the index of the button pressed.
  virtual std::size_t run_modal_alert(const Alert& alert) = 0;
};

// ----- Windows -----

using WindowHandle = std::uintptr_t;  // HWND
using IconHandle = std::uintptr_t;    // HICON; 0 is none

struct WindowsIcons {
  IconHandle large = 0;
  IconHandle small = 0;
};

struct WindowClass {
  std::string name;
  IconHandle icon = 0;
  int cursor = 0;            // a system cursor id (IDC_*)
  int background_brush = 0;  // a system colour index + 1
};

struct WindowOptions {
  unsigned long ex_style = 0;
  unsigned long style = 0;
  std::string title;
  int width = 0;
  int height = 0;  // default position, no parent, no menu
};

// A window procedure: (window, message, wparam, lparam) → result.
using WindowProcedure = std::function<std::intptr_t(WindowHandle, unsigned, std::uintptr_t, std::intptr_t)>;

class TaskbarPlatform {
 public:
  virtual ~TaskbarPlatform() = default;
  virtual void set_app_user_model_id(const std::string& id) = 0;
  // The first icon of the program's own executable, large and small (0 where none).
  virtual WindowsIcons extract_own_icons() = 0;
  // 0 on success, else the system error code.
  virtual unsigned long register_window_class(const WindowClass& window_class, WindowProcedure procedure) = 0;
  // The window, or 0 with `error` set.
  virtual WindowHandle create_window(const WindowOptions& options, unsigned long& error) = 0;
  virtual std::intptr_t send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                     std::intptr_t lparam) = 0;
  virtual void show_window(WindowHandle window, int command) = 0;
  virtual void update_window(WindowHandle window) = 0;
  // Gets, translates and dispatches messages while getting one succeeds (until the quit message).
  virtual void run_message_loop() = 0;
  virtual std::intptr_t default_window_procedure(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                                 std::intptr_t lparam) = 0;
  virtual void post_quit_message(int code) = 0;
  virtual void destroy_icon(IconHandle icon) = 0;
};

}  // namespace quorvia::desktop_launcher
