#include "app/security/auth.h"

#include <array>
#include <limits>
#include <memory>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/user_cache.h"

namespace quorvia::security {

namespace {

[[noreturn]] void unauthorized(const char* detail) { throw http::HttpError(401, detail); }

std::string sign(std::string_view body, const SecretKey& key) {
  const std::array<unsigned char, 32> mac = key.hmac_sha256(body);
  return enc::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
                               /*pad=*/false);
}

// exp as whole seconds; an absent exp counts 0, anything that is not a number makes the payload invalid.
std::int64_t expiry_of(const Json& payload) {
  auto it = payload.find("exp");
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return std::numeric_limits<std::int64_t>::max();  // beyond int64: far future
  if (it->is_number_float()) {
    const double exp = it->get<double>();
    if (exp >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (exp <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(exp);  // whole seconds, as the token format defines exp
  }
  unauthorized("Invalid token payload");
}

}  // namespace

std::string create_access_token(const db::User& user, const SecretContext& ctx, std::int64_t now_unix_seconds) {
  Json payload = Json::object();
  payload["tenant_id"] = user.tenant_id;
  payload["user_id"] = user.id;
  payload["username"] = user.username;
  payload["exp"] = now_unix_seconds + kTokenTtlSeconds;
  const std::string body = enc::base64url_encode(json::dump_compact(payload), /*pad=*/false);
  return body + "." + sign(body, *effective_secret_key(ctx));
}

std::string create_access_token(const db::User& user) {
  return create_access_token(user, production_secret_context(), timefmt::now_unix_seconds());
}

namespace {

// Steps 2 to 4: the payload object of a token signed with `key`.
Json verified_payload(std::string_view token, const SecretKey& key) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) unauthorized("Invalid token");
  const std::string_view body = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);

  if (!enc::constant_time_equals(sign(body, key), signature)) unauthorized("Invalid token signature");

  std::optional<std::string> decoded = enc::base64url_decode(body);
  std::optional<Json> payload = decoded ? json::try_parse(*decoded) : std::nullopt;
  if (!payload || !payload->is_object()) unauthorized("Invalid token payload");
  return *std::move(payload);
}

// What the user check reads of a verified payload.
struct Claims {
  std::optional<std::string> user_id;  // absent when not a text
  std::optional<std::string> tenant_id;
  std::int64_t exp = 0;
};

std::optional<std::string> text_member(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The claims of the tokens this thread verified last, under the key that verified them (held, so that a key made
// later cannot take its place at the same address). A token seen again under the same key passes steps 2 to 4
// exactly as before, so they are not done again; its expiry is checked on every use.
struct VerifiedToken {
  std::string token;
  std::shared_ptr<const SecretKey> key;
  Claims claims;
};

Claims checked_claims(std::string_view token, const SecretContext& ctx, std::int64_t now_unix_seconds) {
  constexpr std::size_t kKept = 8;
  thread_local std::array<VerifiedToken, kKept> kept;
  thread_local std::size_t next = 0;
  std::shared_ptr<const SecretKey> key = effective_secret_key(ctx);
  const VerifiedToken* found = nullptr;
  for (const VerifiedToken& entry : kept) {
    // Compared in constant time: a kept token is a valid credential, and its bytes must not leak by timing.
    if (entry.key == key && enc::constant_time_equals(entry.token, token)) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) {
    const Json payload = verified_payload(token, *key);
    VerifiedToken& slot = kept[next];
    next = (next + 1) % kKept;
    slot = VerifiedToken{std::string(token), std::move(key),
                         Claims{.user_id = text_member(payload, "user_id"),
                                .tenant_id = text_member(payload, "tenant_id"),
                                .exp = expiry_of(payload)}};
    found = &slot;
  }
  if (found->claims.exp < now_unix_seconds) unauthorized("Token expired");
  return found->claims;
}

}  // namespace

Json decode_access_token(std::string_view token, const SecretContext& ctx, std::int64_t now_unix_seconds) {
  Json payload = verified_payload(token, *effective_secret_key(ctx));
  if (expiry_of(payload) < now_unix_seconds) unauthorized("Token expired");
  return payload;
}

std::optional<std::string> bearer_credentials(const std::optional<std::string>& authorization_header) {
  if (!authorization_header || authorization_header->empty()) return std::nullopt;
  const std::string_view header = *authorization_header;
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::iequals_ascii(header.substr(0, space), "bearer")) return std::nullopt;
  std::string credentials(header.substr(space + 1));
  if (credentials.empty()) return std::nullopt;
  return credentials;
}

namespace {

// Steps 1 to 6 of the token check, the row found by `find_user`.
template <class FindUser>
db::User current_user(const std::optional<std::string>& authorization_header, const SecretContext& ctx,
                      std::int64_t now_unix_seconds, const FindUser& find_user) {
  std::optional<std::string> token = bearer_credentials(authorization_header);
  if (!token) unauthorized("Not authenticated");
  const Claims claims = checked_claims(*token, ctx, now_unix_seconds);
  if (!claims.user_id) unauthorized("Invalid user token");
  std::optional<db::User> user = find_user(*claims.user_id);
  if (!user || !claims.tenant_id || user->tenant_id != *claims.tenant_id) unauthorized("Invalid user token");
  return *std::move(user);
}

}  // namespace

db::User get_current_user(db::Session& session, const std::optional<std::string>& authorization_header,
                          const SecretContext& ctx, std::int64_t now_unix_seconds) {
  return current_user(authorization_header, ctx, now_unix_seconds,
                      [&session](const std::string& id) { return session.find<db::User>(id); });
}

db::User get_current_user(const std::function<db::Session&()>& session, UserRowCache& users,
                          const std::optional<std::string>& authorization_header, const SecretContext& ctx,
                          std::int64_t now_unix_seconds) {
  return current_user(authorization_header, ctx, now_unix_seconds, [&](const std::string& id) {
    return users.find(id, [&] { return session().find<db::User>(id); });
  });
}

db::User get_current_user(db::Session& session, const std::optional<std::string>& authorization_header) {
  return get_current_user(session, authorization_header, production_secret_context(), timefmt::now_unix_seconds());
}

void ensure_current_user_tenant(std::string_view tenant_id, const db::User* current_user) {
  if (current_user == nullptr) throw http::HttpError(401, "Not authenticated");
  if (current_user->tenant_id != tenant_id) throw http::HttpError(403, "Tenant mismatch");
}

void ensure_current_user_tenant(std::string_view tenant_id, const db::User& current_user) {
  ensure_current_user_tenant(tenant_id, &current_user);
}

db::User require_current_tenant(std::string_view tenant_id, const db::User& current_user) {
  ensure_current_user_tenant(tenant_id, current_user);
  return current_user;
}

}  // namespace quorvia::security
