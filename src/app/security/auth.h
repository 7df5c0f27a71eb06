// Bearer tokens and the current user. A token is base64url(compact JSON {tenant_id, user_id, username, exp})
// "." base64url(HMAC-SHA256 of that text under the effective secret), both unpadded. It carries no role: rights
// are read from the user row on every request, so deleting a user voids their tokens at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/security/install_secret.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::security {

inline constexpr std::string_view kAdminRole = "admin";
inline constexpr std::string_view kMemberRole = "member";
inline constexpr std::array<std::string_view, 2> kUserRoles = {kAdminRole, kMemberRole};

inline constexpr std::int64_t kTokenTtlSeconds = 1209600;  // 14 days; no refresh, no revocation list

std::string create_access_token(const db::User& user, const SecretContext& ctx, std::int64_t now_unix_seconds);
std::string create_access_token(const db::User& user);

// Steps 2 to 5 of the token check: the verified, unexpired payload object, or HttpError 401 with "Invalid token",
// "Invalid token signature", "Invalid token payload" or "Token expired". A token is valid through the second
// of its exp.
Json decode_access_token(std::string_view token, const SecretContext& ctx, std::int64_t now_unix_seconds);

// The credentials of an "Authorization" header with the Bearer scheme (matched in any case), or nullopt for a
// missing header, another scheme or empty credentials.
std::optional<std::string> bearer_credentials(const std::optional<std::string>& authorization_header);

// The caller of every authenticated route, loaded with the request's session. 401 "Not authenticated" without
// Bearer credentials, the token texts above, and "Invalid user token" when the user is gone or belongs to
// another tenant than the token's.
db::User get_current_user(db::Session& session, const std::optional<std::string>& authorization_header,
                          const SecretContext& ctx, std::int64_t now_unix_seconds);
db::User get_current_user(db::Session& session, const std::optional<std::string>& authorization_header);

class UserRowCache;

// The same check for a request: the user row comes through `users` (a kept row while nothing was committed since
// it was read), and `session` is called, to open the request's session, only when the row must be read.
db::User get_current_user(const std::function<db::Session&()>& session, UserRowCache& users,
                          const std::optional<std::string>& authorization_header, const SecretContext& ctx,
                          std::int64_t now_unix_seconds);

// 401 "Not authenticated" without a user; 403 "Tenant mismatch" when tenant_id is not the user's tenant.
void ensure_current_user_tenant(std::string_view tenant_id, const db::User* current_user);
void ensure_current_user_tenant(std::string_view tenant_id, const db::User& current_user);

// The dependency on the (required) query parameter tenant_id: the check above, then the user.
db::User require_current_tenant(std::string_view tenant_id, const db::User& current_user);

}  // namespace quorvia::security
