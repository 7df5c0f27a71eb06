// The Windows taskbar shell: a minimised window whose taskbar button opens the browser on the local server and
// never restores the window; closing the window ends the program. The server runs on a background thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "desktop_launcher/shell_platform.h"

namespace quorvia::desktop_launcher {

// Win32's published values.
inline constexpr unsigned WM_DESTROY = 2;
inline constexpr unsigned WM_CLOSE = 16;
inline constexpr unsigned WM_SETICON = 128;
inline constexpr unsigned WM_SYSCOMMAND = 274;
inline constexpr std::uintptr_t SC_RESTORE = 61728;
inline constexpr std::uintptr_t SC_COMMAND_MASK = 65520;
inline constexpr std::uintptr_t ICON_SMALL = 0;
inline constexpr std::uintptr_t ICON_BIG = 1;
inline constexpr unsigned long WS_OVERLAPPEDWINDOW = 13565952;
inline constexpr unsigned long WS_EX_APPWINDOW = 262144;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int IDC_ARROW = 32512;
inline constexpr unsigned long ERROR_CLASS_ALREADY_EXISTS = 1410;

inline constexpr const char* kWindowClassName = "QuorviaDesktopWindow";
inline constexpr int kWindowWidth = 430;
inline constexpr int kWindowHeight = 190;

// Registering the window class or creating the window failed; the server has not started.
class WindowsShellError : public std::runtime_error {
 public:
  WindowsShellError(const std::string& what, unsigned long code)
      : std::runtime_error(what + " failed: error " + std::to_string(code)), code_(code) {}
  unsigned long code() const { return code_; }

 private:
  unsigned long code_;
};

class TaskbarShell {
 public:
  TaskbarShell(TaskbarPlatform& platform, std::string url, ShellServices services);

  // Identity, icons, class and window, the server threads, the minimised window and its message loop; 0 when the
  // loop ends. Throws WindowsShellError.
  int run();

  std::intptr_t window_procedure(WindowHandle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

 private:
  TaskbarPlatform& platform_;
  std::string url_;
  ShellServices services_;
};

}  // namespace quorvia::desktop_launcher
