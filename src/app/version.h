// The one version text of the build. A packaged build (QUORVIA_FROZEN) carries its release number; a
// development build carries "dev", which the self-updater reads as "no real version" and stays off for.
#pragma once

#include <string_view>

namespace quorvia {

#if defined(QUORVIA_FROZEN) && QUORVIA_FROZEN
inline constexpr const char* kAppVersion = "0.2.4";
#else
inline constexpr const char* kAppVersion = "dev";
#endif

// The version of this build (kAppVersion), for callers that prefer a function.
std::string_view app_version();

// True for the development marker "dev", which stands for no real version.
bool is_dev_version(std::string_view version);

}  // namespace quorvia
