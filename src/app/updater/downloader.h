// The download job: one per process, in memory. It takes the cached manifest through the preflight checks,
// downloads the installer image to a partial file, verifies its SHA-256, mounts it and copies the bundle into
// staging/ on the install volume, and then waits in "awaiting_restart" for the apply step. What must survive a
// restart (failure counts, poison marks, the last download error) goes to the state file; the job lock and the
// state file's lock are never held together.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/json.h"
#include "app/updater/context.h"

namespace quorvia::updater {

inline constexpr int kMaxConsecutiveFailures = 3;
inline constexpr std::size_t kChunkBytes = 1048576;
inline constexpr std::uintmax_t kPreflightMarginBytes = 104857600;
inline constexpr const char* kJobThreadName = "quorvia-update-job";

struct UpdateJobState {
  std::string id;
  std::optional<std::string> version;
  std::string phase = "preflight";
  double progress_percent = 0.0;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  bool poisoned = false;
  std::string staged_app_path;
};

struct PreflightResult {
  bool ok = true;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

class ApplyGateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current job, or a new one run on its own thread when there is none or it ended "failed" or "blocked".
UpdateJobState start_update(const UpdaterContext& ctx, const Json& manifest);
std::optional<UpdateJobState> get_job_status();
// The apply gate: "awaiting_restart" with a staged bundle becomes "applying" in one step; else ApplyGateError.
UpdateJobState begin_apply();
// Back from "applying" to "awaiting_restart" with the reason and message; the staged bundle stays.
void abort_apply(const std::string& reason, const std::string& message);

PreflightResult run_preflight(const UpdaterContext& ctx, const Json& entry);

// Removes partial files and leftover mount folders, keeps the newest version folder. Never throws.
void cleanup_orphaned_updates(const UpdaterContext& ctx);

// Waits until no job thread runs (tests); true when none does.
bool wait_update_job_idle(std::chrono::milliseconds timeout);
// Forgets the current job (tests; only while no job thread runs).
void reset_update_job();

}  // namespace quorvia::updater
