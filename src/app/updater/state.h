// The update state file, update-state.json in the user-data folder: what the updater carries across restarts.
// Loading never fails (a damaged file gives defaults); every failure-count and download-error change is a
// read-modify-write under one process-wide lock, so a count or a clearing is never lost to a concurrent writer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/updater/context.h"

namespace quorvia::updater {

struct UpdateState {
  std::optional<std::string> last_checked_at;
  std::optional<Json> last_manifest;  // an object, exactly as received
  std::optional<std::string> dismissed_version;
  std::map<std::string, long long> download_failures;
  std::vector<std::string> poisoned_versions;
  std::optional<std::string> last_applied_version;
  std::optional<std::string> last_applied_at;
  std::optional<std::string> last_apply_error;
  std::optional<std::string> last_applied_from_version;
  std::optional<std::string> last_download_error;
  std::optional<std::string> last_download_error_at;

  Json to_json() const;  // the eleven keys in file order
};

// A time as the file writes it: ISO 8601 UTC, fraction of six digits left out when zero, offset "+00:00".
std::string state_time(Timestamp t);

UpdateState load_state(const UpdaterContext& ctx);
// Replaces the file atomically (mode 0644, the folder created when missing); throws on failure.
void save_state(const UpdaterContext& ctx, const UpdateState& state);

// Counts one failure of `version`; poisons it at `max_failures`. Answers whether the count reached the limit.
bool record_download_failure(const UpdaterContext& ctx, const std::string& version, int max_failures);
bool is_poisoned(const UpdaterContext& ctx, const std::optional<std::string>& version);
// Without a version: every count and poison mark; with one: that version's. Saves only when something changed.
void clear_download_failures(const UpdaterContext& ctx, const std::optional<std::string>& version = std::nullopt);
void record_download_error(const UpdaterContext& ctx, const std::string& message);
void clear_download_error(const UpdaterContext& ctx);

// Any other read-modify-write of the file (check, dismissal, finaliser) runs `change` under the same lock, so it
// cannot undo a concurrent count or clearing.
void update_state(const UpdaterContext& ctx, const std::function<void(UpdateState&)>& change);

}  // namespace quorvia::updater
