// Whether a newer release exists: the latest-release manifest fetched from the feed, validated, cached in the
// state file, and turned into an offer under four rules (background throttle, no pre-releases, exact-version
// dismissal, staleness). A development build never offers anything and touches nothing.
#pragma once

#include <optional>
#include <string>

#include "app/common/json.h"
#include "app/updater/context.h"

namespace quorvia::updater {

inline constexpr long long kThrottleSeconds = 72000;
inline constexpr int kStaleManifestDays = 30;
inline constexpr const char* kManifestPath = "/api/app/latest";

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;  // normal form
  std::optional<std::string> notes;
  bool dismissed = false;
  bool stale = false;
  std::optional<std::string> error;  // set only by a failed manual check
};

// The offer of a manifest for this build; `dismissed_version` is honoured when given.
UpdateCheckResult offer_from_manifest(const UpdaterContext& ctx, const std::optional<Json>& manifest,
                                      const std::optional<std::string>& dismissed_version);

// Whether a background check is held off by `last_checked_at` (a time in the future never holds it off).
bool is_throttled(const std::optional<std::string>& last_checked_at, Timestamp now);

// From the cached manifest, dismissals honoured; no network, nothing written.
UpdateCheckResult get_status(const UpdaterContext& ctx);

// force: the manual check (no throttle, dismissal ignored, errors reported, failure marks cleared on success).
// Otherwise the background check. Blocks until the feed answered or failed.
UpdateCheckResult check_for_update(const UpdaterContext& ctx, bool force = false);

}  // namespace quorvia::updater
