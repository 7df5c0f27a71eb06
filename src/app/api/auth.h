// Login and the tenant's accounts under /api/auth: login is public, every other route needs a bearer user, and
// only an administrator of the tenant creates, lists, edits or deletes accounts. Refusals are HttpErrors
// thrown before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/security/install_secret.h"
#include "app/security/passwords.h"

namespace quorvia::db {
class Session;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct LoginRequest {
  std::string tenant_id;
  std::string username;
  std::string password;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("username", username, rec::required);
    v("password", password, rec::required);
  }
};

struct UserRead {
  std::string id;
  std::string tenant_id;
  std::string username;
  std::optional<std::string> display_name;
  std::string role;
  std::optional<std::string> created_at;  // ISO 8601 without zone
  std::optional<std::string> updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("username", username, rec::required);
    v("display_name", display_name);
    v("role", role, rec::required, rec::one_of({"admin", "member"}));
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct LoginResponse {
  std::string token;
  UserRead user;

  template <class V>
  void fields(V& v) {
    v("token", token, rec::required);
    v("user", user, rec::required);
  }
};

struct UserCreateRequest {
  std::string tenant_id;
  std::string username;
  std::string password;
  std::optional<std::string> display_name;
  std::string role = "member";

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("username", username, rec::required);
    v("password", password, rec::required);
    v("display_name", display_name);
    v("role", role, rec::one_of({"admin", "member"}));
  }
};

struct UserUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> display_name;
  std::optional<std::string> password;
  std::optional<std::string> role;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("display_name", display_name);
    v("password", password);
    v("role", role, rec::one_of({"admin", "member"}));
  }
};

inline constexpr std::size_t kDisplayNameMaxChars = 80;

UserRead user_read(const db::User& user);

// The keys of the account routes: the settings whose app_secret salts password hashes, and the secret context
// that signs bearer tokens.
struct AccountKeys {
  config::Settings settings;
  security::SecretContext secrets;
  // The password check of a login (replaced only by tests that watch it).
  std::function<bool(std::string_view password, std::string_view stored_hash, const config::Settings&)>
      verify_password = [](std::string_view password, std::string_view stored_hash, const config::Settings& s) {
        return security::verify_password(password, stored_hash, s);
      };
};

// Production keys: get_settings() and the user-data folder.
AccountKeys production_account_keys();

// The operations behind the routes, on the caller's session. Each commits what it changes.
LoginResponse login(db::Session& session, const LoginRequest& request, const AccountKeys& keys,
                    std::int64_t now_unix_seconds);
UserRead create_account(db::Session& session, const db::User& caller, const UserCreateRequest& request,
                        const config::Settings& settings);
std::vector<UserRead> list_accounts(db::Session& session, const db::User& caller, std::string_view tenant_id);
UserRead update_account(db::Session& session, const db::User& caller, std::string_view user_id,
                        const UserUpdateRequest& request, const config::Settings& settings);
void delete_account(db::Session& session, const db::User& caller, std::string_view user_id, std::string_view tenant_id);

// POST /api/auth/login, GET /api/auth/me, POST/GET /api/auth/users, PUT/DELETE /api/auth/users/{user_id}.
// Without keys, production_account_keys() is looked up at each request.
void register_auth_routes(http::Router& router, std::optional<AccountKeys> keys = std::nullopt);

}  // namespace quorvia::api
