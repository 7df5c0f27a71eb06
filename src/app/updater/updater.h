// The self-updater's start-up and shut-down operations. Stand-in: there is no release feed client yet, so the
// finaliser and the clean-up find nothing to do and the background check only waits its 5 s before ending.
#pragma once

#include <chrono>
#include <string_view>

namespace quorvia::updater {

inline constexpr const char* kCheckThreadName = "quorvia-updater-check";
inline constexpr int kBackgroundCheckDelaySeconds = 5;

// Records the outcome of an update applied before this start. Never throws.
void finalize_after_restart();

// Removes what interrupted downloads left behind. Never throws.
void cleanup_orphaned_updates();

// True for "1", "on", "yes" or "true" (trimmed, any case).
bool headless_flag(std::string_view value);

// Starts the one background release check unless the build version is "dev", TAVRIN_HEADLESS is set, or the
// check thread is alive; returns at once.
void start_background_check();
// The same with the version and the headless switch given.
void start_background_check(std::string_view app_version, bool headless);

// Sets the check thread's stop event and returns at once.
void stop_background_check();

// Waits up to `timeout` for the check thread to end (after a stop); returns whether it has.
bool wait_background_check_ended(std::chrono::milliseconds timeout);

// Whether the check thread is running (for tests).
bool background_check_alive();

}  // namespace quorvia::updater
