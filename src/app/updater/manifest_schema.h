// Checks of the release feed's manifest. Each answers nullopt when the value passes, else one problem text for the
// log. The caching rules tolerate absent keys (a paused manifest, the older flat form); the download rules demand
// a valid version and refuse a paused release. Folder and file names are only ever made from values that passed.
#pragma once

#include <optional>
#include <string>

#include "app/common/json.h"

namespace quorvia::updater {

inline constexpr const char* kPlatformKey = "mac-arm64";
inline constexpr std::size_t kMaxVersionLength = 64;

std::optional<std::string> validate_version(const Json& value);
std::optional<std::string> validate_platform_entry(const Json& entry);
std::optional<std::string> validate_manifest(const Json& manifest, bool for_download = false);

}  // namespace quorvia::updater
