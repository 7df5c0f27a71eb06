/*
 * Runs the bearer token check end to end against a temporary database, with the current time
 * passed in so that expiry is exact. Most cases go through authenticate(), which runs the check
 * once with a plain session and once through the row cache, and fails if the two outcomes differ.
 * Outcomes are compared as text: "ok", or the HTTP status followed by its detail. The fixture's
 * cache lives for a whole test, so rows kept by one check are there for the next, which the commit
 * test relies on.
 */
#include "app/security/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/encoding.h"
#include "app/security/security_test_util.h"
#include "app/security/user_cache.h"
#include "app/testing/http_outcome.h"
#include "app/testing/python.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::security {
namespace {

using test_util::make_user;
using testing::http_outcome;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Signs an arbitrary body the way tokens are signed, for payloads our own code would never write.
std::string sign_body(std::string_view raw_body, const std::string& secret) {
  // The signature covers the encoded text of the body, not the raw bytes, so the body has to be
  // encoded first.
  const std::string body = enc::base64url_encode(raw_body, false);
  return body + "." + enc::base64url_encode(enc::hmac_sha256(secret, body), false);
}

class AuthTest : public ::testing::Test {
 protected:
  // user_b belongs to tenant_b, so a token that names user_b together with tenant_a points at an
  // existing row of the wrong tenant.
  void SetUp() override {
    db::Session s = database_.db.session();
    s.insert(db::Tenant{.id = "tenant_a", .name = "A"});
    s.insert(alice_);
    s.insert(make_user("user_b", "tenant_b", "bob"));
    s.commit();
  }

  // The outcome of the check on a session of its own, which the check through the kept rows must agree with.
  std::string authenticate(const std::optional<std::string>& header, std::int64_t now = kNow) {
    db::Session s = database_.db.session();
    const std::string plain = http_outcome([&] {
      db::User u = get_current_user(s, header, ctx_, now);
      EXPECT_EQ(u.id, alice_.id);
    });
    // Every plain check is repeated through the cache, so each case in this fixture covers both
    // overloads and also warms users_ and adds to sessions_opened_.
    EXPECT_EQ(authenticate_kept(header, now), plain);
    return plain;
  }

  // The check as a request makes it: rows through the cache, the session opened only when one is read.
  std::string authenticate_kept(const std::optional<std::string>& header, std::int64_t now = kNow) {
    // Empty at the start of each call, so a session opened for one check is never carried into the
    // next; only users_ keeps rows between calls.
    std::optional<db::Session> session;
    const auto open = [&]() -> db::Session& {
      // Counts the requests for a session. A check answered from a kept row makes none and leaves
      // the counter as it was.
      ++sessions_opened_;
      if (!session) session.emplace(database_.db.session());
      return *session;
    };
    return http_outcome([&] {
      const db::User u = get_current_user(open, users_, header, ctx_, now);
      EXPECT_EQ(u.id, alice_.id);
      // Reached only when the check succeeds; after a refusal last_role_ still holds the role of
      // the previous success.
      last_role_ = u.role;
    });
  }

  // Commits through a session of its own, so the cached row is not touched directly and the cache
  // has to notice the change by itself.
  void set_role(const std::string& role) {
    db::Session s = database_.db.session();
    db::User u = s.find<db::User>(alice_.id).value();
    u.role = role;
    s.update(u, {"role"});
    s.commit();
  }

  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  testing::TempDir data_dir_;
  // Members are built in declaration order: this needs data_dir_ above it, just as users_ needs
  // database_.
  SecretContext ctx_{"configured-secret", data_dir_.path()};
  db::User alice_ = make_user("user_a", "tenant_a", "alice");
  UserRowCache users_{database_.file};
  int sessions_opened_ = 0;
  std::string last_role_;
};

TEST_F(AuthTest, TokenRoundTrip) {
  const std::string token = create_access_token(alice_, ctx_, kNow);
  const std::size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // An HMAC-SHA256 is 32 bytes: ten groups of three give 40 characters and the two left over give
  // 3, so 43 without padding.
  EXPECT_EQ(token.size() - dot - 1, 43u);
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(authenticate("Bearer " + token), "ok");
  EXPECT_EQ(authenticate("bearer " + token), "ok");
  EXPECT_EQ(authenticate("BEARER " + token), "ok");

  const Json payload = decode_access_token(token, ctx_, kNow);
  // The text is compared whole, so the order of the keys is fixed too. The exp is 1767225600 +
  // 1209600 (14 days) = 1768435200.
  EXPECT_EQ(json::dump_compact(payload),
            R"({"tenant_id":"tenant_a","user_id":"user_a","username":"alice","exp":1768435200})");
  // A configured secret is used as it is, so signing must not create the install secret file.
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / "install-secret"));
}

TEST_F(AuthTest, ChineseUsernameIsWrittenRawInTheBody) {
  const db::User zh = make_user("user_zh", "tenant_a", "王小明");
  const std::string token = create_access_token(zh, ctx_, 100);
  const std::string body = token.substr(0, token.find('.'));
  EXPECT_EQ(enc::base64url_decode(body).value(),
            "{\"tenant_id\":\"tenant_a\",\"user_id\":\"user_zh\",\"username\":\"王小明\",\"exp\":1209700}");
}

// The cases follow the stages of the check: header form, the dot, signature, payload, expiry, then
// the user row. Bodies made with sign_body carry a valid signature, so they get past that stage
// and show the refusal of a later one. An exp of the wrong type is a bad payload, while a missing
// exp counts as expired.
TEST_F(AuthTest, RefusalsInStepOrder) {
  const std::string token = create_access_token(alice_, ctx_, kNow);
  const std::string body = token.substr(0, token.find('.'));
  // Same folder and same moment as the good token, so the signing secret is the only difference.
  const std::string foreign = create_access_token(alice_, SecretContext("other-secret", data_dir_.path()), kNow);
  const std::string secret = "configured-secret";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "401 Not authenticated"},
      {"", "401 Not authenticated"},
      {"Basic " + token, "401 Not authenticated"},
      {"Bearer", "401 Not authenticated"},
      {"Bearer ", "401 Not authenticated"},
      {"Token " + token, "401 Not authenticated"},
      {"Bearer no-dot-here", "401 Invalid token"},
      {"Bearer " + foreign, "401 Invalid token signature"},
      {"Bearer " + body + ".", "401 Invalid token signature"},
      {"Bearer " + token + "x", "401 Invalid token signature"},
      {"Bearer " + sign_body("not json", secret), "401 Invalid token payload"},
      {"Bearer " + sign_body("\xff\xfe{}", secret), "401 Invalid token payload"},
      {"Bearer " + sign_body("[1,2]", secret), "401 Invalid token payload"},
      {"Bearer " + sign_body(R"({"user_id":"user_a","tenant_id":"tenant_a","exp":"soon"})", secret),
       "401 Invalid token payload"},
      {"Bearer " + sign_body(R"({"user_id":"user_a","tenant_id":"tenant_a"})", secret), "401 Token expired"},
      {"Bearer " + sign_body(R"({"user_id":"ghost","tenant_id":"tenant_a","exp":9999999999})", secret),
       "401 Invalid user token"},
      {"Bearer " + sign_body(R"({"user_id":"user_b","tenant_id":"tenant_a","exp":9999999999})", secret),
       "401 Invalid user token"},
      {"Bearer " + sign_body(R"({"tenant_id":"tenant_a","exp":9999999999})", secret), "401 Invalid user token"},
      // The username is not compared.
      {"Bearer " + sign_body(R"({"user_id":"user_a","tenant_id":"tenant_a","username":"x","exp":9999999999})", secret),
       "ok"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(authenticate(header), want) << header.value_or("<none>");
}

// The limit is inclusive: a token is still accepted in the very second of its exp and refused one
// second later.
TEST_F(AuthTest, ValidThroughTheSecondOfExp) {
  const std::string token = "Bearer " + create_access_token(alice_, ctx_, kNow);
  const std::int64_t exp = kNow + kTokenTtlSeconds;
  EXPECT_EQ(authenticate(token, exp - 1), "ok");
  EXPECT_EQ(authenticate(token, exp), "ok");
  EXPECT_EQ(authenticate(token, exp + 1), "401 Token expired");
}

// The token's signature and exp stay valid here; the refusal comes from looking up the user row on
// each check.
TEST_F(AuthTest, DeletedUserVoidsToken) {
  const std::string token = "Bearer " + create_access_token(alice_, ctx_, kNow);
  {
    db::Session s = database_.db.session();
    s.remove(alice_);
    s.commit();
  }
  EXPECT_EQ(authenticate(token), "401 Invalid user token");
}

// Follows one row through three commits: from this process, from another process, and a deletion.
// After each one the next check must show the new state, while a check with no commit in between
// must not ask for a session.
TEST_F(AuthTest, AKeptRowServesOnlyUntilTheNextCommit) {
  const std::string token = "Bearer " + create_access_token(alice_, ctx_, kNow);
  EXPECT_EQ(authenticate_kept(token), "ok");
  EXPECT_EQ(sessions_opened_, 1);
  EXPECT_EQ(authenticate_kept(token), "ok");
  EXPECT_EQ(sessions_opened_, 1) << "an unchanged database needs no read";
  EXPECT_EQ(last_role_, "member");

  set_role("admin");  // another connection of this process
  EXPECT_EQ(authenticate_kept(token), "ok");
  EXPECT_EQ(last_role_, "admin");
  // One more than before: the commit forced a single new read.
  EXPECT_EQ(sessions_opened_, 2);

  // Another process, with a connection of its own on the file.
  testing::run_python({"-c",
                       "import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1])\n"
                       "c.execute(\"UPDATE users SET role = 'member' WHERE id = 'user_a'\")\n"
                       "c.commit()\n",
                       database_.file.string()});
  EXPECT_EQ(authenticate_kept(token), "ok");
  EXPECT_EQ(last_role_, "member");

  {
    db::Session s = database_.db.session();
    s.remove(alice_);
    s.commit();
  }
  EXPECT_EQ(authenticate_kept(token), "401 Invalid user token");
}

// With an empty path the cache has no file by which to tell that nothing changed, so it must call
// the loader each time: three finds, three loads.
TEST_F(AuthTest, WithoutAWalIndexEveryCheckReadsTheRow) {
  const std::string token = "Bearer " + create_access_token(alice_, ctx_, kNow);
  UserRowCache in_memory{std::filesystem::path()};
  int loads = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in_memory
                  .find(alice_.id,
                        [&] {
                          ++loads;
                          return std::optional<db::User>(alice_);
                        })
                  ->id,
              alice_.id);
  }
  EXPECT_EQ(loads, 3);
}

// With the built-in default configured, the signature must match one computed from the install
// secret stored in the data folder.
TEST_F(AuthTest, DefaultSettingSignsWithInstallSecret) {
  const SecretContext by_default(std::string(config::kDefaultAppSecret), data_dir_.path());
  const std::string token = create_access_token(alice_, by_default, kNow);
  // Read after signing, so this returns the value the file already holds instead of creating
  // another.
  const std::string secret = get_or_create_install_secret(data_dir_.path());
  EXPECT_EQ(token.substr(token.find('.') + 1),
            enc::base64url_encode(enc::hmac_sha256(secret, token.substr(0, token.find('.'))), false));
  // The publicly known built-in value itself never signs.
  const std::string public_key_token =
      sign_body(R"({"user_id":"user_a","tenant_id":"tenant_a","exp":9999999999})", config::kDefaultAppSecret);
  EXPECT_EQ(http_outcome([&] { decode_access_token(public_key_token, by_default, kNow); }),
            "401 Invalid token signature");
}

// A missing user is refused with 401 before tenants are compared; a user of another tenant gets
// 403.
TEST(TenantCheckTest, EnsureCurrentUserTenant) {
  const db::User u = make_user("user_a", "tenant_a", "alice");
  EXPECT_EQ(http_outcome([&] { ensure_current_user_tenant("tenant_a", nullptr); }), "401 Not authenticated");
  EXPECT_EQ(http_outcome([&] { ensure_current_user_tenant("tenant_b", u); }), "403 Tenant mismatch");
  EXPECT_EQ(http_outcome([&] { ensure_current_user_tenant("tenant_a", u); }), "ok");
  EXPECT_EQ(require_current_tenant("tenant_a", u).id, "user_a");
  // An empty tenant id is a mismatch like any other, not a wildcard.
  EXPECT_EQ(http_outcome([&] { require_current_tenant("", u); }), "403 Tenant mismatch");
}

}  // namespace
}  // namespace quorvia::security
