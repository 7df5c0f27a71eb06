/*
 * Runs one window's life from registration to cleanup on the calling thread, with the server and
 * the browser opener on detached threads. Messages come back through the procedure registered with
 * the class: a restore request opens the browser, destruction ends the loop, and the rest go to
 * the platform's default handling. The server starts only once the window exists, so a setup
 * failure leaves nothing running.
 */
#include "desktop_launcher/taskbar_shell.h"

#include <utility>

#include "app/runtime_logging/crash_hooks.h"
#include "desktop_launcher/launcher.h"

namespace quorvia::desktop_launcher {

TaskbarShell::TaskbarShell(TaskbarPlatform& platform, std::string url, ShellServices services)
    : platform_(platform), url_(std::move(url)), services_(std::move(services)) {}

int TaskbarShell::run() {
  platform_.set_app_user_model_id(kAppId);
  const WindowsIcons icons = platform_.extract_own_icons();

  const unsigned long class_error = platform_.register_window_class(
      WindowClass{
          .name = kWindowClassName, .icon = icons.large, .cursor = IDC_ARROW, .background_brush = COLOR_WINDOW + 1},
      [this](WindowHandle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
        // The callback holds a bare pointer to this shell, so the shell must outlive message
        // dispatch.
        return window_procedure(window, message, wparam, lparam);
      });
  // Code 1410 means the name is already registered, and the window can still be created from that
  // class.
  if (class_error != 0 && class_error != ERROR_CLASS_ALREADY_EXISTS) {
    throw WindowsShellError("RegisterClassW", class_error);
  }

  unsigned long window_error = 0;
  const WindowHandle window = platform_.create_window(WindowOptions{.ex_style = WS_EX_APPWINDOW,
                                                                    .style = WS_OVERLAPPEDWINDOW,
                                                                    .title = kAppName,
                                                                    .width = kWindowWidth,
                                                                    .height = kWindowHeight},
                                                      window_error);
  if (window == 0) throw WindowsShellError("CreateWindowExW", window_error);

  // WPARAM picks the icon slot and LPARAM carries the handle; a zero handle is skipped.
  if (icons.large != 0) platform_.send_message(window, WM_SETICON, ICON_BIG, static_cast<std::intptr_t>(icons.large));
  if (icons.small != 0) {
    platform_.send_message(window, WM_SETICON, ICON_SMALL, static_cast<std::intptr_t>(icons.small));
  }
  services_.say("Windows shell ready: hwnd=" + std::to_string(window) + ", large_icon=" + std::to_string(icons.large) +
                ", small_icon=" + std::to_string(icons.small));

  runtime_logging::start_thread("quorvia-server", services_.serve).detach();
  // The lambda owns copies of the callback and the URL because the detached thread may outlive
  // this shell.
  runtime_logging::start_thread("browser-opener", [open = services_.open_browser_when_ready, url = url_] {
    open(url);
  }).detach();

  platform_.show_window(window, SW_SHOWMINIMIZED);
  platform_.update_window(window);
  platform_.run_message_loop();
  // Icons are released only after the loop, as the window uses them until then.
  for (IconHandle icon : {icons.large, icons.small}) {
    if (icon != 0) platform_.destroy_icon(icon);
  }
  return 0;
}

std::intptr_t TaskbarShell::window_procedure(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                             std::intptr_t lparam) {
  // Windows uses the low four bits of a system command internally, so 0xF122 & 0xFFF0 gives
  // 0xF120, SC_RESTORE. Returning 0 without the default procedure keeps the window minimised.
  if (message == WM_SYSCOMMAND && (wparam & SC_COMMAND_MASK) == SC_RESTORE) {
    services_.say("Taskbar activated; opening Quorvia in the system default browser.");
    services_.open_browser(url_ + "/");
    platform_.show_window(window, SW_SHOWMINNOACTIVE);
    return 0;
  }
  if (message == WM_DESTROY) {
    platform_.post_quit_message(0);
    return 0;
  }
  return platform_.default_window_procedure(window, message, wparam, lparam);
}

}  // namespace quorvia::desktop_launcher
