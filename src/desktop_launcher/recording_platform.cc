/*
 * Plays the macOS and Windows desktops for the shells: what they ask for is kept in lists, and the
 * answers they get are set beforehand in fields. The Dock half may be used from several threads;
 * mutex_ guards its lists, changed_ wakes the waiting ones, and tasks queued by run_on_main are
 * executed by whichever thread is inside run or pump_until. The taskbar half takes no lock and has
 * no queue: register_window_class keeps the window procedure, and run_message_loop later feeds it
 * the messages in script until a quit code is posted.
 */
#include "desktop_launcher/recording_platform.h"

#include <stdexcept>

#include "desktop_launcher/dock_shell.h"

namespace quorvia::desktop_launcher {

// ----- Dock -----

void RecordingDockPlatform::record(std::string call) {
  // Takes mutex_ itself, so callers must have released it. The notification lets wait_until check
  // its condition again at once.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void RecordingDockPlatform::set_activation_policy(ActivationPolicy policy) {
  {
    // The inner block releases mutex_ before record locks it again; a std::mutex locked twice by
    // one thread would hang. Storing the value first also means that whoever sees the text in
    // calls() finds the policy already there.
    std::lock_guard<std::mutex> lock(mutex_);
    policies_.push_back(policy);
  }
  record(policy == ActivationPolicy::kRegular ? "policy:regular" : "policy:accessory");
}

bool RecordingDockPlatform::set_application_icon(const std::filesystem::path& icon) {
  record("icon:" + icon.string());
  return icon_loads;
}

void RecordingDockPlatform::activate_ignoring_other_apps() { record("activate"); }

void RecordingDockPlatform::register_url_event_handler(std::uint32_t event_class, std::uint32_t event_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_handlers_.emplace_back(event_class, event_id);
  }
  record("url-handler");
}

void RecordingDockPlatform::install_status_item(const StatusItem& item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_items_.push_back(item);
  }
  record("status-item");
}

void RecordingDockPlatform::set_status_menu_item_title(std::size_t index, const std::string& title) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes the item installed last, so status_items() shows current titles, not those at
    // installation. Without an item, or with an index past the menu, nothing changes but the call
    // is still recorded.
    if (!status_items_.empty() && index < status_items_.back().menu.items.size()) {
      status_items_.back().menu.items[index].title = title;
    }
  }
  record("status-title:" + std::to_string(index) + ":" + title);
}

// Must be entered with the lock held and returns with it held. The oldest task is taken off the
// queue first and then run unlocked, so it may record calls or queue more work.
bool RecordingDockPlatform::run_one(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  std::function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  task();
  lock.lock();
  return true;
}

void RecordingDockPlatform::run(DockShell& delegate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    delegate_ = &delegate;
  }
  record("run");
  // Called without the lock, since the delegate may use this platform while it starts.
  delegate.did_finish_launching();
  std::unique_lock<std::mutex> lock(mutex_);
  // Termination is checked between tasks, so those still queued when terminated_ is set are not
  // run.
  while (!terminated_) {
    if (!run_one(lock)) changed_.wait(lock, [&] { return terminated_ || !tasks_.empty(); });
  }
  // From here on terminate no longer consults the delegate, which may not outlive the run.
  delegate_ = nullptr;
}

void RecordingDockPlatform::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("terminate");
  // Without a running delegate the request succeeds at once; a delegate that refuses keeps run
  // going, though the call is recorded either way. The delegate is asked while mutex_ is held, so
  // its answer must not call back into this platform.
  if (delegate_ == nullptr || delegate_->should_terminate_now()) terminated_ = true;
  changed_.notify_all();
}

void RecordingDockPlatform::run_on_main(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Thrown before the task is stored, so a failed scheduling leaves nothing to run later.
  if (fail_scheduling) throw std::runtime_error("main thread unavailable");
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

std::size_t RecordingDockPlatform::run_modal_alert(const Alert& alert) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool on_main = main_thread_ == std::this_thread::get_id();
  alerts_.push_back(ShownAlert{alert, on_main});
  calls_.push_back("alert");
  changed_.notify_all();
  // Unless a press is scripted, the last button is taken: index 2 of three, or 0 when there are
  // none. Scripted presses are used up in order and are not checked against the number of buttons.
  std::size_t pressed = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
  if (!button_presses.empty()) {
    pressed = button_presses.front();
    button_presses.pop_front();
  }
  return pressed;
}

// Makes the calling thread the main thread and runs queued tasks until done() holds. done() is
// called unlocked because it will often read the accessors, which lock mutex_.
bool RecordingDockPlatform::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  main_thread_ = std::this_thread::get_id();
  while (true) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // The deadline counts only while the queue is empty, so running tasks can carry the call past
    // it. The wait ends for a new task or the deadline, not for other recorded calls; at the
    // deadline done() has the last word.
    if (!run_one(lock) && !changed_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      lock.unlock();
      return done();
    }
  }
}

// For threads other than the main one: it runs no tasks, only watches.
bool RecordingDockPlatform::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // The 20 ms limit covers conditions that change without a notification from this class.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return done();
}

// This and the other accessors return copies made under the lock, so a test can look at them while
// a shell goes on recording.
std::vector<ActivationPolicy> RecordingDockPlatform::policies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return policies_;
}
std::vector<std::string> RecordingDockPlatform::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}
std::vector<StatusItem> RecordingDockPlatform::status_items() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_items_;
}
std::vector<RecordingDockPlatform::ShownAlert> RecordingDockPlatform::alerts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alerts_;
}
std::vector<std::pair<std::uint32_t, std::uint32_t>> RecordingDockPlatform::url_handlers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_handlers_;
}
bool RecordingDockPlatform::terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

// ----- Taskbar -----

void RecordingTaskbarPlatform::set_app_user_model_id(const std::string& id) { calls.push_back("app-id:" + id); }

WindowsIcons RecordingTaskbarPlatform::extract_own_icons() {
  calls.push_back("extract-icons");
  return icons;
}

unsigned long RecordingTaskbarPlatform::register_window_class(const WindowClass& window_class,
                                                              WindowProcedure procedure) {
  calls.push_back("register-class");
  classes.push_back(window_class);
  // Kept even when class_error reports a failure.
  procedure_ = std::move(procedure);
  return class_error;
}

WindowHandle RecordingTaskbarPlatform::create_window(const WindowOptions& options, unsigned long& error) {
  calls.push_back("create-window");
  windows.push_back(options);
  error = window_error;
  // A non-zero window_error yields handle 0; on success the caller's error is overwritten with 0.
  return window_error != 0 ? 0 : window_handle;
}

std::intptr_t RecordingTaskbarPlatform::send_message(WindowHandle window, unsigned message, std::uintptr_t wparam,
                                                     std::intptr_t lparam) {
  // Kept in sent alone, so the order in calls shows nothing of these messages.
  sent.push_back(Message{.window = window, .message = message, .wparam = wparam, .lparam = lparam});
  return 0;
}

void RecordingTaskbarPlatform::show_window(WindowHandle window, int command) {
  calls.push_back("show:" + std::to_string(command));
  shows.emplace_back(window, command);
}

void RecordingTaskbarPlatform::update_window(WindowHandle) { calls.push_back("update-window"); }

void RecordingTaskbarPlatform::run_message_loop() {
  calls.push_back("message-loop");
  for (const Message& m : script) {
    // Checked before each message, so whatever follows the one that posted the quit code is
    // dropped.
    if (quit_code) break;
    // Window 0 in the script stands for the window that create_window handed out.
    if (procedure_) procedure_(m.window == 0 ? window_handle : m.window, m.message, m.wparam, m.lparam);
  }
}

std::intptr_t RecordingTaskbarPlatform::default_window_procedure(WindowHandle window, unsigned message,
                                                                 std::uintptr_t wparam, std::intptr_t lparam) {
  defaulted.push_back(Message{.window = window, .message = message, .wparam = wparam, .lparam = lparam});
  constexpr unsigned kClose = 16, kDestroy = 2;
  // As in Windows, default handling of a close destroys the window, so the procedure is entered
  // again with the destroy message before this call returns.
  if (message == kClose && procedure_) procedure_(window, kDestroy, 0, 0);
  return 0;
}

void RecordingTaskbarPlatform::post_quit_message(int code) {
  calls.push_back("post-quit:" + std::to_string(code));
  quit_code = code;
}

void RecordingTaskbarPlatform::destroy_icon(IconHandle icon) { destroyed_icons.push_back(icon); }

}  // namespace quorvia::desktop_launcher
