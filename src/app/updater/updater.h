// The self-updater's start-up and shut-down operations, in the order the start-up hook calls them: the finaliser
// of an update applied before this start, the clean-up after interrupted downloads, and the one background
// release check 5 s after start (never in a development build or headless).
#pragma once

#include <chrono>
#include <string_view>

#include "app/updater/context.h"

namespace quorvia::updater {

inline constexpr const char* kCheckThreadName = "quorvia-updater-check";
inline constexpr int kBackgroundCheckDelaySeconds = 5;

// Records the outcome of an update applied before this start. Never throws.
void finalize_after_restart(const UpdaterContext& ctx);

// Removes what interrupted downloads left behind. Never throws.
void cleanup_orphaned_updates(const UpdaterContext& ctx);

// True for "1", "on", "yes" or "true" (trimmed, any case).
bool headless_flag(std::string_view value);

// Starts the one background release check unless the version is "dev", the context is headless, or the check
// thread is alive; returns at once. The thread waits the context's check_delay (5 s) on its stop signal first.
void start_background_check(const UpdaterContext& ctx);

// Sets the check thread's stop event and returns at once; a check under way runs on.
void stop_background_check();

// Waits up to `timeout` for the check thread to end (after a stop); returns whether it has.
bool wait_background_check_ended(std::chrono::milliseconds timeout);

// Whether the check thread is running (for tests).
bool background_check_alive();

}  // namespace quorvia::updater
