/*
 * Extends the loopback names with the configured host, leaving out the wildcard bind address,
 * which is no name a client would send, and duplicates.
 */
#include "app/security/host_guard.h"

#include <algorithm>

#include "app/common/text.h"
#include "app/config/settings.h"

namespace quorvia::security {

std::vector<std::string> allowed_host_names(std::string_view configured_host) {
  std::vector<std::string> names = config::loopback_host_names();
  const std::string host = text::trim(configured_host);
  if (!host.empty() && host != "0.0.0.0" && std::find(names.begin(), names.end(), host) == names.end()) {
    names.push_back(host);
  }
  return names;
}

}  // namespace quorvia::security
