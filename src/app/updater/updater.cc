#include "app/updater/updater.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/common/stop_signal.h"
#include "app/common/text.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/version.h"

namespace quorvia::updater {
namespace {

// Shared with the detached thread, which keeps its own reference.
std::shared_ptr<StopSignal>& check_state() {
  static auto state = std::make_shared<StopSignal>();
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
  std::shared_ptr<StopSignal> state = check_state();
  if (!state->try_begin()) return;
  try {
    std::thread thread = logging::start_thread(kCheckThreadName, [state] {
      if (!state->wait_for(std::chrono::seconds(kBackgroundCheckDelaySeconds))) {
        try {
          check_once();
        } catch (const std::exception& e) {
          updater_log().warning(std::string("Background update check failed: ") + e.what());
        }
      }
      state->end();
    });
    thread.detach();
  } catch (...) {
    state->end();
    throw;
  }
}

void stop_background_check() { check_state()->stop(); }

bool wait_background_check_ended(std::chrono::milliseconds timeout) { return check_state()->wait_ended(timeout); }

bool background_check_alive() { return check_state()->alive(); }

}  // namespace quorvia::updater
