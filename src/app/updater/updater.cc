/*
 * Runs one release check on a detached thread shortly after start. A single StopSignal ties the
 * functions together: start claims it, the thread waits on it and ends it, and the stop, wait and
 * alive functions act on the same object.
 */
#include "app/updater/updater.h"

#include <memory>
#include <string>
#include <thread>

#include "app/common/stop_signal.h"
#include "app/common/text.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/applier.h"
#include "app/updater/checker.h"
#include "app/updater/downloader.h"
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

}  // namespace

bool headless_flag(std::string_view value) {
  const std::string v = text::ascii_lower(text::trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void start_background_check(const UpdaterContext& ctx) {
  if (is_dev_version(ctx.app_version) || ctx.headless) return;
  std::shared_ptr<StopSignal> state = check_state();
  // A successful claim must be matched by end() on each path below, or the check would count as
  // alive for good.
  if (!state->try_begin()) return;
  try {
    // The context is captured by value because the detached thread outlives this call.
    std::thread thread = logging::start_thread(kCheckThreadName, [state, ctx] {
      // A true result means stop was requested during the delay, and the check is skipped.
      if (!state->wait_for(ctx.check_delay)) {
        try {
          check_for_update(ctx, false);
        } catch (const std::exception& e) {
          updater_log().info(std::string("啟動時的背景更新檢查失敗(靜默):") + e.what());
        }
      }
      state->end();
    });
    thread.detach();
  } catch (...) {
    // If the thread could not be started, its body never runs to end the signal.
    state->end();
    throw;
  }
}

void stop_background_check() { check_state()->stop(); }

bool wait_background_check_ended(std::chrono::milliseconds timeout) { return check_state()->wait_ended(timeout); }

bool background_check_alive() { return check_state()->alive(); }

}  // namespace quorvia::updater
