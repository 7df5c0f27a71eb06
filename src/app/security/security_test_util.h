// Test support for the security tests: user records built in one line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/db/models/accounts.h"
#include "app/security/auth.h"

namespace quorvia::security::test_util {

// A user record with a placeholder password hash; nothing is stored.
inline db::User make_user(std::string id, std::string tenant_id, std::string username,
                          std::string_view role = kMemberRole) {
  db::User u;
  u.id = std::move(id);
  u.tenant_id = std::move(tenant_id);
  u.username = std::move(username);
  u.role = std::string(role);
  u.password_hash = "x";
  return u;
}

}  // namespace quorvia::security::test_util
