// The header that only the system's own tool calls to its internal demo API carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/security/install_secret.h"

namespace quorvia::security {

inline constexpr std::string_view kInternalServiceHeader = "X-Varnak-Internal-Token";
// What the token vouches for: the internal demo API, version 1.
inline constexpr std::string_view kInternalServiceScope = "quorvia-internal-demo-api-v1";

// 64 lower-case hex digits: HMAC-SHA256 of the scope label under the effective secret.
std::string internal_service_token(const SecretContext& ctx);
std::string internal_service_token();

// Throws HttpError 401 "Internal service authentication required" unless the header holds the token.
void require_internal_service(const std::optional<std::string>& header_value, const SecretContext& ctx);
void require_internal_service(const std::optional<std::string>& header_value);

}  // namespace quorvia::security
