// The Linux stand-ins for AppKit and Win32: they do nothing on screen and record every request, so the window
// shells' logic runs (and is checked) where neither system exists. The Dock stand-in runs a real main-thread loop
// of queued tasks; the taskbar stand-in dispatches a scripted list of messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_launcher/shell_platform.h"

namespace quorvia::desktop_launcher {

class RecordingDockPlatform final : public DockPlatform {
 public:
  struct ShownAlert {
    Alert alert;
    bool on_main_thread = false;
  };

  void set_activation_policy(ActivationPolicy policy) override;
  bool set_application_icon(const std::filesystem::path& icon) override;
  void activate_ignoring_other_apps() override;
  void register_url_event_handler(std::uint32_t event_class, std::uint32_t event_id) override;
  void install_status_item(const StatusItem& item) override;
  void set_status_menu_item_title(std::size_t index, const std::string& title) override;
  // Calls did_finish_launching, then runs queued tasks until terminate() is accepted.
  void run(DockShell& delegate) override;
  void terminate() override;
  void run_on_main(std::function<void()> task) override;
  std::size_t run_modal_alert(const Alert& alert) override;

  // Script and inspection (any thread).
  bool icon_loads = true;
  bool fail_scheduling = false;            // run_on_main throws
  std::deque<std::size_t> button_presses;  // the buttons later alerts are answered with (default: the last one)
  // Runs queued tasks on the calling thread (outside run()) until `done` holds or the time-out passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Waits, without running tasks, until `done` holds (for a loop that run() drives on another thread).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::vector<ActivationPolicy> policies() const;
  std::vector<std::string> calls() const;  // every request in order, e.g. "activate", "icon:/x.png"
  std::vector<StatusItem> status_items() const;
  std::vector<ShownAlert> alerts() const;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> url_handlers() const;
  bool terminated() const;

 private:
  void record(std::string call);
  bool run_one(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id main_thread_;
  DockShell* delegate_ = nullptr;
  bool terminated_ = false;
  std::vector<ActivationPolicy> policies_;
  std::vector<std::string> calls_;
  std::vector<StatusItem> status_items_;
  std::vector<ShownAlert> alerts_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> url_handlers_;
};

class RecordingTaskbarPlatform final : public TaskbarPlatform {
 public:
  struct Message {
    WindowHandle window;
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
  };

  void set_app_user_model_id(const std::string& id) override;
  WindowsIcons extract_own_icons() override;
  unsigned long register_window_class(const WindowClass& window_class, WindowProcedure procedure) override;
  WindowHandle create_window(const WindowOptions& options, unsigned long& error) override;
  std::intptr_t send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;
  void show_window(WindowHandle window, int command) override;
  void update_window(WindowHandle window) override;
  // Dispatches the scripted messages (to the window's handle) in order until a quit message is posted; an
  // exhausted script ends the loop too.
  void run_message_loop() override;
  // Closing destroys the window (WM_DESTROY is dispatched); every other message is answered 0.
  std::intptr_t default_window_procedure(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                         std::intptr_t lparam) override;
  void post_quit_message(int code) override;
  void destroy_icon(IconHandle icon) override;

  // Script.
  WindowsIcons icons{.large = 101, .small = 102};
  unsigned long class_error = 0;
  unsigned long window_error = 0;  // non-zero: create_window fails with it
  WindowHandle window_handle = 4242;
  std::vector<Message> script;  // window 0 means the created window

  // Record.
  std::vector<std::string> calls;
  std::vector<WindowClass> classes;
  std::vector<WindowOptions> windows;
  std::vector<Message> sent;
  std::vector<std::pair<WindowHandle, int>> shows;
  std::vector<Message> defaulted;  // messages handed to the default procedure
  std::vector<IconHandle> destroyed_icons;
  std::optional<int> quit_code;

 private:
  WindowProcedure procedure_;
};

}  // namespace quorvia::desktop_launcher
