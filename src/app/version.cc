/*
 * Hands out the build's version text and recognises the development marker.
 */
#include "app/version.h"

namespace quorvia {

std::string_view app_version() { return kAppVersion; }

bool is_dev_version(std::string_view version) { return version == "dev"; }

}  // namespace quorvia
