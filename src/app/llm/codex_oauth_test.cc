// The ChatGPT OAuth steps against a scripted authorisation service, and the credentials file.
#include "app/llm/codex_oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/security/encryption.h"
#include "app/testing/provider_fakes.h"
#include "app/testing/temp_dir.h"

namespace quorvia::llm::codex {
namespace {

using testing::CannedReply;

// Scripts the authorisation side only: the backend side is port 1 on loopback, so a call that
// strayed there would not reach a scripted reply.
class CodexOAuthTest : public ::testing::Test {
 protected:
  ChatgptEndpoints endpoints() const { return ChatgptEndpoints{auth_.origin(), "http://127.0.0.1:1"}; }
  testing::ScriptedService auth_;
};

// Runs the call and hands back a copy of its CodexOAuthError for inspection. When nothing is
// thrown it records a non-fatal failure and returns a placeholder, so the caller's later
// expectations still run. An exception of another type is not caught and fails the test through
// gtest.
template <class F>
CodexOAuthError oauth_error(F&& call) {
  try {
    call();
  } catch (const CodexOAuthError& e) {
    return e;
  }
  ADD_FAILURE() << "no CodexOAuthError";
  return CodexOAuthError("", "none");
}

// The reply spells the address "verification_url" and leaves out both times, so this pins the
// alternative member name as well as the defaults of 5 and 900 seconds.
TEST_F(CodexOAuthTest, DeviceCodeIsRequestedAsFormAndReadWithDefaults) {
  auth_.push(
      "POST", kDeviceAuthPath,
      CannedReply::json({{"device_code", "dev-1"}, {"user_code", "ABCD-1234"}, {"verification_url", "https://v"}}));
  const DeviceAuthorization d = request_device_code(endpoints());
  EXPECT_EQ(d.device_code, "dev-1");
  EXPECT_EQ(d.user_code, "ABCD-1234");
  EXPECT_EQ(d.verification_uri, "https://v");
  EXPECT_FALSE(d.verification_uri_complete);
  EXPECT_EQ(d.interval, 5);
  EXPECT_EQ(d.expires_in, 900);
  const http::Request r = auth_.requests(kDeviceAuthPath).at(0);
  EXPECT_EQ(r.headers.get("Accept"), "application/json");
  // Fields are compared as an ordered list, so sending scope before client_id would fail here too.
  EXPECT_EQ(testing::form_fields(r.body),
            (std::vector<std::pair<std::string, std::string>>{{"client_id", kClientId}, {"scope", kScopes}}));
}

// An empty user_code counts as a missing one, and a 200 answer that is HTML gives the same code as
// incomplete JSON, not a parse error.
TEST_F(CodexOAuthTest, DeviceCodeFailures) {
  struct Case {
    CannedReply reply;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {CannedReply::json({{"error", "x"}}, 503), "device_request_failed", "取得裝置授權碼失敗(HTTP 503)。"},
      {CannedReply::json({{"device_code", "d"}, {"user_code", ""}, {"verification_uri", "u"}}),
       "device_response_incomplete", "授權回應缺少必要欄位。"},
      {CannedReply::text("<html>ok</html>", 200, "text/html"), "device_response_incomplete", "授權回應缺少必要欄位。"},
  };
  for (const Case& c : cases) {
    auth_.push("POST", kDeviceAuthPath, c.reply);
    const CodexOAuthError e = oauth_error([&] { request_device_code(endpoints()); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // A refused connection shares its code with the HTTP 503 case; the message tells them apart.
  // Just the prefix is compared, which leaves the transport's own wording free.
  const CodexOAuthError down = oauth_error([] { request_device_code(ChatgptEndpoints{"http://127.0.0.1:1", ""}); });
  EXPECT_EQ(down.code(), "device_request_failed");
  EXPECT_TRUE(std::string(down.what()).starts_with("連線授權伺服器失敗:"));
}

// A pending login is an empty result, not an exception, so a polling loop can simply go on.
// "expired_token" and "access_denied" share one code although their statuses differ (400 and 403).
// For other failures the message names the provider's error when the body has one: "HTTP 400 /
// weird" against plain "HTTP 500".
TEST_F(CodexOAuthTest, PollAnswers) {
  struct Case {
    CannedReply reply;
    std::string code;  // empty: still pending
    std::string message;
  };
  const std::vector<Case> cases = {
      {CannedReply::json({{"error", "authorization_pending"}}, 400), "", ""},
      {CannedReply::json({{"error", "slow_down"}}, 400), "", ""},
      {CannedReply::json({{"error", "expired_token"}}, 400), "device_expired", "登入已逾時或被拒絕,請重新開始。"},
      {CannedReply::json({{"error", "access_denied"}}, 403), "device_expired", "登入已逾時或被拒絕,請重新開始。"},
      {CannedReply::json({{"error", "weird"}}, 400), "poll_failed", "授權失敗(HTTP 400 / weird)。"},
      {CannedReply::text("boom", 500), "poll_failed", "授權失敗(HTTP 500)。"},
      {CannedReply::text("not json", 200), "no_access_token", "授權伺服器未回傳 access_token。"},
  };
  for (const Case& c : cases) {
    auth_.push("POST", kTokenPath, c.reply);
    if (c.code.empty()) {
      EXPECT_FALSE(poll_device_token(endpoints(), "dev-1"));
      continue;
    }
    const CodexOAuthError e = oauth_error([&] { poll_device_token(endpoints(), "dev-1"); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // Requests are kept in order of arrival, so entry 0 is the poll of the first case.
  EXPECT_EQ(testing::form_fields(auth_.requests(kTokenPath).at(0).body),
            (std::vector<std::pair<std::string, std::string>>{
                {"grant_type", kDeviceGrant}, {"client_id", kClientId}, {"device_code", "dev-1"}}));
}

TEST_F(CodexOAuthTest, PollTokensCarryAccountAndExpiry) {
  auth_.push("POST", kTokenPath,
             CannedReply::json({{"access_token", "at-1"},
                                {"refresh_token", "rt-1"},
                                {"id_token", testing::chatgpt_id_token("acct-9")},
                                {"expires_in", 3600}}));
  // The expiry is an absolute time, clock plus expires_in, so it is bracketed by readings before
  // and after the call. With 1000.0 before and 1000.2 after, it must lie between 4600.0 and
  // 4600.2.
  const double before = epoch_seconds();
  const std::optional<TokenBundle> b = poll_device_token(endpoints(), "dev-1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->access_token, "at-1");
  EXPECT_EQ(b->refresh_token, "rt-1");
  EXPECT_EQ(b->account_id, "acct-9");
  ASSERT_TRUE(b->access_expires_at);
  EXPECT_GE(*b->access_expires_at, before + 3600);
  EXPECT_LE(*b->access_expires_at, epoch_seconds() + 3600);
}

// The reply carries no refresh token, so the one passed in must come back in the bundle; losing it
// would force a new login. An expires_in of true is not taken as a number of seconds and leaves
// the expiry unset.
TEST_F(CodexOAuthTest, RefreshKeepsTheOldRefreshTokenAndHasNoExpiryWithoutOne) {
  auth_.push("POST", kTokenPath, CannedReply::json({{"access_token", "at-2"}, {"expires_in", true}}));
  const TokenBundle b = refresh_access_token(endpoints(), "rt-old");
  EXPECT_EQ(b.access_token, "at-2");
  EXPECT_EQ(b.refresh_token, "rt-old");
  EXPECT_FALSE(b.access_expires_at);
  // An unknown expiry counts as due, so such a token is refreshed at its next use.
  EXPECT_TRUE(needs_refresh(b.access_expires_at));
  EXPECT_EQ(testing::form_field(auth_.requests(kTokenPath).at(0).body, "scope"), kScopes);
  EXPECT_EQ(testing::form_field(auth_.requests(kTokenPath).at(0).body, "grant_type"), "refresh_token");

  auth_.push("POST", kTokenPath, CannedReply::json({{"error", "invalid_grant"}}, 401));
  EXPECT_EQ(std::string(oauth_error([&] { refresh_access_token(endpoints(), "rt-old"); }).what()),
            "續期失敗(HTTP 401)。可能需要重新登入。");
  // The count is taken before the call, and finding it unchanged afterwards proves that an empty
  // refresh token is turned down without any request being sent.
  const std::size_t sent = auth_.count(kTokenPath);
  EXPECT_EQ(oauth_error([&] { refresh_access_token(endpoints(), ""); }).code(), "no_refresh_token");
  EXPECT_EQ(auth_.count(kTokenPath), sent);
}

// The margin is 120 seconds, inclusive: at 121 seconds before expiry the token is still good, at
// exactly 120 it is due.
TEST(CodexTokens, NeedsRefreshBoundary) {
  EXPECT_FALSE(needs_refresh(1000.0, 1000.0 - 121));
  EXPECT_TRUE(needs_refresh(1000.0, 1000.0 - 120));
  EXPECT_TRUE(needs_refresh(std::nullopt, 0));
}

// Tokens are asked in the order given: one without an account is passed over, and the first that
// names one wins even if a later token names another.
TEST(CodexTokens, AccountIdFromTheFirstTokenThatNamesOne) {
  const std::string no_claim = testing::unsigned_jwt({{"sub", "x"}});
  const std::string flat = testing::unsigned_jwt({{"chatgpt_account_id", "flat-1"}});
  const std::string claim = testing::chatgpt_id_token("nested-1");
  EXPECT_EQ(extract_account_id({no_claim, flat}), "flat-1");
  EXPECT_EQ(extract_account_id({claim, flat}), "nested-1");
  // The first entry has two dot-separated parts, not three, and the answer comes from the token
  // after it.
  EXPECT_EQ(extract_account_id({std::string("a.") + "eyJjaGF0Z3B0X2FjY291bnRfaWQiOiJ4In0", flat}), "flat-1");
  // Undecodable, absent and empty entries give no account and do not throw.
  EXPECT_EQ(extract_account_id({std::string("a.!!!.b"), std::nullopt, std::string("")}), std::nullopt);
  // A claim that is no object falls back to the flat member.
  EXPECT_EQ(extract_account_id({testing::unsigned_jwt({{kAccountClaim, "s"}, {"chatgpt_account_id", "f2"}})}), "f2");
}

class CodexCredentialsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"codex-creds"};
  // Members are initialised in declaration order, so dir_ must stay declared above this one, which
  // takes its path.
  security::SecretContext secrets_{std::string("secret-one"), dir_.path()};
};

// Slash and dot are dropped from the id, so "model_ab/c.d" is stored under "model_abcd" and an id
// cannot add path segments to the file name.
TEST_F(CodexCredentialsTest, FileHoldsMembersInOrderEncryptedAndOwnerOnly) {
  CodexCredentials c{"at-plain", "rt-plain", "acct-1", 1700000000.5, "id-plain", 1699990000.0};
  save_codex_credentials(secrets_, "model_ab/c.d", c);
  const auto path = dir_ / "codex-oauth-model_abcd.json";
  const std::string content = fs::read_file(path).value();
  const Json file = json::parse(content);
  // The expected list is not alphabetical, so this holds only while Json keeps members in
  // insertion order through both saving and parsing.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token_encrypted", "account_id", "access_expires_at", "last_refresh",
                                            "refresh_token_encrypted", "id_token_encrypted"}));
  for (const char* plain : {"at-plain", "rt-plain", "id-plain"}) EXPECT_EQ(content.find(plain), std::string::npos);
  EXPECT_EQ(file["account_id"], "acct-1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::optional<CodexCredentials> back = load_codex_credentials(secrets_, "model_ab/c.d");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "at-plain");
  EXPECT_EQ(back->refresh_token, "rt-plain");
  EXPECT_EQ(back->id_token, "id-plain");
  EXPECT_EQ(back->access_expires_at, 1700000000.5);
  EXPECT_EQ(back->last_refresh, 1699990000.0);
}

// Two of the six possible members go: an empty refresh token and an absent id token are not
// written. An unknown account or expiry stays as an explicit null, which leaves 4.
TEST_F(CodexCredentialsTest, OptionalMembersAreLeftOutAndNullsStay) {
  save_codex_credentials(secrets_, "m1", CodexCredentials{"at", "", std::nullopt, std::nullopt, std::nullopt, {}});
  const Json file = json::parse(fs::read_file(dir_ / "codex-oauth-m1.json").value());
  EXPECT_EQ(file.size(), 4u);
  EXPECT_TRUE(file["account_id"].is_null());
  EXPECT_TRUE(file["access_expires_at"].is_null());
}

// A missing file, a foreign secret and broken JSON all load as an empty optional, so callers have
// one case to handle and no exception.
TEST_F(CodexCredentialsTest, UnreadableFilesLoadAsNotLoggedIn) {
  EXPECT_FALSE(load_codex_credentials(secrets_, "missing"));
  save_codex_credentials(secrets_, "m1", CodexCredentials{"at", "rt", {}, {}, {}, {}});
  // Both contexts share the directory, so the file is found and the secret is the one difference.
  EXPECT_FALSE(load_codex_credentials(security::SecretContext(std::string("secret-two"), dir_.path()), "m1"));
  dir_.write_file("codex-oauth-bad.json", "{not json");
  EXPECT_FALSE(load_codex_credentials(secrets_, "bad"));
  dir_.write_file("codex-oauth-empty.json",
                  Json{{"access_token_encrypted", security::encrypt_secret("", secrets_)}}.dump());
  EXPECT_FALSE(load_codex_credentials(secrets_, "empty"));
}

// The access token alone decides whether the file loads. A refresh token that cannot be decrypted
// becomes empty and an id token becomes absent. The expiry of 5.0 is long past, yet loading does
// not judge it; that is left to needs_refresh.
TEST_F(CodexCredentialsTest, ABrokenRefreshTokenLeavesAUsableAccessToken) {
  const Json file{{"access_token_encrypted", security::encrypt_secret("at", secrets_)},
                  {"account_id", "a"},
                  {"access_expires_at", 5.0},
                  {"last_refresh", nullptr},
                  {"refresh_token_encrypted", "garbage"},
                  {"id_token_encrypted", "garbage"}};
  dir_.write_file("codex-oauth-m2.json", file.dump());
  const std::optional<CodexCredentials> c = load_codex_credentials(secrets_, "m2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_token, "at");
  EXPECT_EQ(c->refresh_token, "");
  EXPECT_FALSE(c->id_token);
  EXPECT_EQ(c->account_id, "a");
}

}  // namespace
}  // namespace quorvia::llm::codex
