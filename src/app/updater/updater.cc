#include "app/updater/updater.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/common/text.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/version.h"

namespace quorvia::updater {
namespace {

struct CheckState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool alive = false;
};

// Shared with the detached thread, which keeps its own reference.
std::shared_ptr<CheckState>& check_state() {
  static auto state = std::make_shared<CheckState>();
  return state;
}

const logging::Logger& updater_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

// The release check after the start-up delay; there is no feed client yet.
void check_once() {}

}  // namespace

void finalize_after_restart() {}

void cleanup_orphaned_updates() {}

bool headless_flag(std::string_view value) {
  const std::string v = text::ascii_lower(text::trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void start_background_check() {
  const char* headless = std::getenv("TAVRIN_HEADLESS");
  start_background_check(APP_VERSION, headless != nullptr && headless_flag(headless));
}

void start_background_check(std::string_view app_version, bool headless) {
  if (is_dev_version(app_version) || headless) return;
  std::shared_ptr<CheckState> state = check_state();
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->alive) return;
  state->stop = false;
  state->alive = true;
  try {
    std::thread thread = logging::start_thread(kCheckThreadName, [state] {
      std::unique_lock<std::mutex> guard(state->mutex);
      const bool stopped =
          state->wake.wait_for(guard, std::chrono::seconds(kBackgroundCheckDelaySeconds), [&] { return state->stop; });
      guard.unlock();
      if (!stopped) {
        try {
          check_once();
        } catch (const std::exception& e) {
          updater_log().warning(std::string("Background update check failed: ") + e.what());
        }
      }
      guard.lock();
      state->alive = false;
    });
    thread.detach();
  } catch (...) {
    state->alive = false;
    throw;
  }
}

void stop_background_check() {
  std::shared_ptr<CheckState> state = check_state();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stop = true;
  }
  state->wake.notify_all();
}

bool background_check_alive() {
  std::shared_ptr<CheckState> state = check_state();
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->alive;
}

}  // namespace quorvia::updater
