// The Host names the web application trusts, against DNS rebinding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::security {

// The four loopback names, then `configured_host` (trimmed) when it is non-empty, not one of them and not
// "0.0.0.0".
std::vector<std::string> allowed_host_names(std::string_view configured_host);

}  // namespace quorvia::security
