/*
 * Signs users in and lets a tenant's administrators create, list, change and delete its accounts
 * over HTTP. The route handlers hold no rules themselves: they take the session, the signed-in
 * user and the parsed input from the request context and pass them to plain functions that can
 * also be called without a router. Those functions check the caller before they touch any account,
 * report refusals by throwing HttpError, and commit their own writes. Account rows leave only as
 * UserRead values.
 */
#include "app/api/auth.h"

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/session.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/passwords.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

constexpr const char* kCredentialsRequired = "Username and password are required";
// Used both by the lookup before the insert and by the conflict at commit, so a client sees the
// same text either way.
constexpr const char* kAccountExists = "Account already exists";

// Trimmed, cut to its first 80 characters.
std::string clean_display_name(std::string_view name) { return text::head(text::trim(name), kDisplayNameMaxChars); }

// The administrator check of the list, update and delete routes: role first, then the tenant.
void ensure_account_manager(const db::User& caller, std::string_view tenant_id) {
  if (!security::is_admin_user(caller)) throw http::HttpError(403, "Only administrator can manage accounts");
  // Once this passes, tenant_id equals the caller's own tenant, and the queries that follow can
  // filter by it.
  if (caller.tenant_id != tenant_id) throw http::HttpError(403, "Cannot manage accounts for another tenant");
}

// Matches the username exactly as given, so callers trim it first, as create_account does before
// storing it.
std::optional<db::User> find_account(db::Session& session, std::string_view tenant_id, std::string_view username) {
  return session.query<db::User>()
      .where("tenant_id", std::string(tenant_id))
      .where("username", std::string(username))
      .first();
}

// The account with this id in this tenant; an account of another tenant counts as missing.
db::User require_account(db::Session& session, std::string_view tenant_id, std::string_view user_id) {
  std::optional<db::User> user = session.find<db::User>(user_id);
  if (!user || user->tenant_id != tenant_id) throw http::HttpError(404, "Account not found");
  // Moves the row out of the optional. The caller owns a detached value, and changes to it reach
  // the database only through session.update.
  return *std::move(user);
}

}  // namespace

// The one place that picks which account fields clients see; password_hash is left out on purpose.
// A field added here shows up in the login, create, list, update and "/me" answers alike.
UserRead user_read(const db::User& user) {
  UserRead out;
  out.id = user.id;
  out.tenant_id = user.tenant_id;
  out.username = user.username;
  out.display_name = user.display_name;
  out.role = user.role;
  out.created_at = timefmt::to_iso(user.created_at);
  out.updated_at = timefmt::to_iso(user.updated_at);
  return out;
}

AccountKeys production_account_keys() {
  return AccountKeys{config::get_settings(), security::production_secret_context()};
}

LoginResponse login(db::Session& session, const LoginRequest& request, const AccountKeys& keys,
                    std::int64_t now_unix_seconds) {
  security::ensure_tenant(session, request.tenant_id);
  const std::string username = text::trim(request.username);
  if (username.empty() || request.password.empty()) throw http::HttpError(400, kCredentialsRequired);
  std::optional<db::User> user = find_account(session, request.tenant_id, username);
  // One text and one password check for an unknown name and a wrong password, so neither the answer nor its time
  // tells which names exist.
  const std::string& stored = user ? user->password_hash : security::dummy_password_hash(keys.settings);
  // Computed before the test of user: inside that condition, after !user, the call would be
  // skipped for an unknown name.
  const bool verified = keys.verify_password(request.password, stored, keys.settings);
  if (!user || !verified) throw http::HttpError(401, "Invalid username or password");
  LoginResponse out;
  // The time comes in as an argument, so login reads no clock of its own.
  out.token = security::create_access_token(*user, keys.secrets, now_unix_seconds);
  out.user = user_read(*user);
  return out;
}

UserRead create_account(db::Session& session, const db::User& caller, const UserCreateRequest& request,
                        const config::Settings& settings) {
  // The same two checks as ensure_account_manager, in the same order, but with texts that speak of
  // creating accounts.
  if (!security::is_admin_user(caller)) throw http::HttpError(403, "Only administrator can create accounts");
  if (caller.tenant_id != request.tenant_id) throw http::HttpError(403, "Cannot create accounts for another tenant");
  const std::string username = text::trim(request.username);
  if (username.empty() || request.password.empty()) throw http::HttpError(400, kCredentialsRequired);
  if (find_account(session, request.tenant_id, username)) throw http::HttpError(409, kAccountExists);

  db::User user;
  user.tenant_id = request.tenant_id;
  user.username = username;
  // An absent and an empty display name both fall back to the username, so "ana" is shown as
  // "ana". A long username is shortened only in display_name; the username itself is stored whole.
  const bool has_display_name = request.display_name && !request.display_name->empty();
  user.display_name = clean_display_name(has_display_name ? *request.display_name : username);
  user.role = request.role;
  user.password_hash = security::hash_password(request.password, settings);
  session.insert(user);
  // A concurrent creation of the same name may have won since the check above.
  http::commit_or_conflict(session, {"uq_user_tenant_username", kAccountExists});
  // Reads the same object that was inserted; id, created_at and updated_at are not set in this
  // function.
  return user_read(user);
}

std::vector<UserRead> list_accounts(db::Session& session, const db::User& caller, std::string_view tenant_id) {
  ensure_account_manager(caller, tenant_id);
  std::vector<UserRead> out;
  for (const db::User& user :
       session.query<db::User>().where("tenant_id", std::string(tenant_id)).order_by_desc("created_at").all()) {
    out.push_back(user_read(user));
  }
  return out;
}

// Edits a local copy and writes it once at the end, so an error thrown on the way leaves the
// stored row as it was. Absent fields keep their values, and request.tenant_id only locates the
// account.
UserRead update_account(db::Session& session, const db::User& caller, std::string_view user_id,
                        const UserUpdateRequest& request, const config::Settings& settings) {
  ensure_account_manager(caller, request.tenant_id);
  db::User user = require_account(session, request.tenant_id, user_id);

  if (request.display_name) {
    std::string name = clean_display_name(*request.display_name);
    // A name of spaces trims to nothing and resets the display name to the username.
    user.display_name = name.empty() ? user.username : std::move(name);
  }
  if (request.password) {
    const std::string password = text::trim(*request.password);
    // A blank password means no change, so the old hash stays.
    if (!password.empty()) user.password_hash = security::hash_password(password, settings);
  }
  // Sending the current role counts as no change: administrators may resubmit their own account
  // with the same role, but get a 400 for a different one.
  if (request.role && *request.role != user.role) {
    if (user.id == caller.id) throw http::HttpError(400, "Cannot change your own account role");
    user.role = *request.role;
  }
  user.updated_at = utc_now();
  // Names the four fields set above; a new editable field needs its column here too.
  session.update(user, {"display_name", "password_hash", "role", "updated_at"});
  session.commit();
  return user_read(user);
}

void delete_account(db::Session& session, const db::User& caller, std::string_view user_id,
                    std::string_view tenant_id) {
  ensure_account_manager(caller, tenant_id);
  const db::User user = require_account(session, tenant_id, user_id);
  // Another administrator's account can be deleted only after update_account has given it a
  // different role.
  if (user.id == caller.id || security::is_admin_user(user)) {
    throw http::HttpError(400, "Administrator account cannot be deleted");
  }
  // Rows that refer to the user (sessions, memories, ...) stay as they are.
  session.remove(user);
  session.commit();
}

void register_auth_routes(http::Router& router, std::optional<AccountKeys> keys) {
  // Shared, because keys_now is copied into several handlers that outlive this call; each copy
  // keeps the keys alive.
  auto fixed = keys ? std::make_shared<const AccountKeys>(*std::move(keys)) : nullptr;
  // Without fixed keys, the settings and secrets are fetched anew on each call, not once at
  // registration.
  auto keys_now = [fixed]() { return fixed ? *fixed : production_account_keys(); };

  http::Router r("/api/auth");
  const auto signed_in = [] { return http::RouteOptions().auth(); };
  // Requires sign-in and a tenant_id only; the administrator check happens in list_accounts and
  // delete_account.
  const auto admin_query = [] { return http::RouteOptions().auth().query("tenant_id", rec::required); };

  // No auth option, since the caller has no token yet.
  r.post<LoginRequest>("/login", {}, [keys_now](http::RequestContext& ctx, LoginRequest& body) {
    return rec::to_json(login(ctx.session(), body, keys_now(), timefmt::now_unix_seconds()));
  });
  // Only the bearer user: answered on the reading thread while the user's row is kept.
  r.get("/me", signed_in().non_blocking(),
        [](http::RequestContext& ctx) { return rec::to_json(user_read(ctx.user())); });
  r.post<UserCreateRequest>("/users", signed_in(), [keys_now](http::RequestContext& ctx, UserCreateRequest& body) {
    return rec::to_json(create_account(ctx.session(), ctx.user(), body, keys_now().settings));
  });
  r.get("/users", admin_query(), [](http::RequestContext& ctx) {
    // Starts as an array so that an empty result still answers [].
    Json out = Json::array();
    for (const UserRead& user : list_accounts(ctx.session(), ctx.user(), ctx.query_or("tenant_id"))) {
      out.push_back(rec::to_json(user));
    }
    return out;
  });
  r.put<UserUpdateRequest>(
      "/users/{user_id}", signed_in(), [keys_now](http::RequestContext& ctx, UserUpdateRequest& body) {
        return rec::to_json(
            update_account(ctx.session(), ctx.user(), ctx.path_param("user_id"), body, keys_now().settings));
      });
  r.del("/users/{user_id}", admin_query(), [](http::RequestContext& ctx) {
    delete_account(ctx.session(), ctx.user(), ctx.path_param("user_id"), ctx.query_or("tenant_id"));
    return Json{{"ok", true}};
  });
  router.include(r);
}

}  // namespace quorvia::api
