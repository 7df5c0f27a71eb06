// The account, persona and UI-configuration routes over real HTTP, on a temporary database with two tenants.
#include "app/api/auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/api/persona.h"
#include "app/api/ui_config.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/passwords.h"
#include "app/seed/seed.h"
#include "app/testing/api_test_support.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace auth_test {

using testing::HttpResult;
using testing::TestClient;

// Drives the account, persona and UI-configuration routes through a running test server, and in
// two tests calls the operations directly where HTTP could not show what is being checked. The
// fixture seeds four accounts in two tenants, registers the routes with known keys and starts the
// server, so a test begins with requests. Most rules sit in tables of request, expected status and
// a check on the answer; the longest table is one continuous story in which later rows rely on
// what earlier rows wrote. Seeded accounts share one password and one hash, so they differ only in
// name, tenant, role and creation day.
constexpr const char* kPassword = "secret-pass";

// The same secret has to reach the fixture's base class, the routes and fixture_hash(): the salt
// of a password hash is derived from app_secret, so a hash made under another secret would not
// verify at login.
config::Settings test_settings() {
  config::Settings s;
  s.app_secret = "accounts-test-secret";
  return s;
}

// PBKDF2 is slow on purpose: the fixture's accounts share one hash.
const std::string& fixture_hash() {
  // A function-local static is computed on the first call and kept for the whole process, so later
  // fixtures reuse it instead of hashing again.
  static const std::string hash = security::hash_password(kPassword, test_settings());
  return hash;
}

// Dereferences the parse result unchecked, so it is meant for well-formed literals such as
// "2020-01-01T00:00:00" only.
Timestamp at(const char* iso) { return *timefmt::parse(iso); }

// Who sends a request: nobody signed in, user_admin or user_member, both of tenant_a. client()
// turns the value into a connection.
enum class Caller { kNone, kAdmin, kMember };

// googletest builds a new fixture object for each TEST_F, so accounts created or deleted in one
// test are not seen by the next. Within one test the rows are shared by the server and by sessions
// opened on database_.
class AccountsApiTest : public testing::ApiTest {
 protected:
  AccountsApiTest() : ApiTest(test_settings().app_secret) {
    db::Session s = database_.db.session();
    add_tenants(s);
    // Creation times lie one day apart, which gives the list route a definite order to be checked
    // against. The second administrator exists to be refused deletion and then demoted; bob lives
    // in tenant_b, to probe the border between tenants.
    s.insert(account("user_admin", "tenant_a", "admin", "admin", "2020-01-01T00:00:00"));
    s.insert(account("user_member", "tenant_a", "member", "member", "2020-01-02T00:00:00"));
    s.insert(account("user_admin2", "tenant_a", "second_admin", "admin", "2020-01-03T00:00:00"));
    s.insert(account("user_bob", "tenant_b", "bob", "member", "2020-01-04T00:00:00"));
    // Committed before the server starts, because requests are served on other sessions, which see
    // committed rows.
    s.commit();

    // The third member of AccountKeys is left out and so keeps its default, the real password
    // check. Passing keys at all keeps the routes from looking up the production settings at each
    // request.
    register_auth_routes(app_, AccountKeys{test_settings(), secrets_});
    register_persona_routes(app_);
    register_ui_config_routes(app_);
    register_chat_ui_config_routes(app_);
    start_server();
  }

  // Builds a row without inserting it. Both timestamps get the same value, so a later update shows
  // up as an updated_at that differs from the seeded one.
  static db::User account(const char* id, const char* tenant_id, const char* username, const char* role,
                          const char* created) {
    db::User u = user_row(id, tenant_id, role, username);
    u.display_name = username;
    u.password_hash = fixture_hash();
    u.created_at = u.updated_at = at(created);
    return u;
  }

  // Each call returns a new client, so a token set on one does not carry over to another. kNone
  // falls through to a client without a bearer token.
  TestClient client(Caller who) {
    if (who == Caller::kAdmin) return as("user_admin");
    if (who == Caller::kMember) return as("user_member");
    return server_->client();
  }

  // Sent without a token, since login is public. This member hides the free function of the same
  // name, which is why a test that wants the operation itself writes api::login.
  HttpResult login(const Json& body) { return server_->client().post("/api/auth/login", body); }
};

// Appends whole pieces, so a multi-byte character stays intact: repeat("汉", 80) is 80 characters
// but 240 bytes in UTF-8. An n of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The table also fixes the order of the checks: an unknown tenant answers 404 even with an empty
// name and password, so the tenant is looked up before blanks are refused. A wrong password, an
// unknown name and a name of another tenant all get the same 401 text.
TEST_F(AccountsApiTest, LoginAnswersTokenAndUserOrOneRefusalForBadCredentials) {
  struct LoginCase {
    Json body;
    int status;
    std::string detail;  // expected detail of a refusal
  };
  // The user name is trimmed, including the ideographic space U+3000, while the password is taken
  // as typed: one leading blank is enough to turn a 200 into a 401.
  const std::vector<LoginCase> cases = {
      {{{"tenant_id", "tenant_a"}, {"username", " \tadmin\u3000 "}, {"password", kPassword}}, 200, ""},
      {{{"tenant_id", "tenant_a"}, {"username", "admin"}, {"password", std::string(" ") + kPassword}},
       401,
       "Invalid username or password"},
      {{{"tenant_id", "tenant_a"}, {"username", "nobody"}, {"password", kPassword}},
       401,
       "Invalid username or password"},
      {{{"tenant_id", "tenant_a"}, {"username", "bob"}, {"password", kPassword}}, 401, "Invalid username or password"},
      {{{"tenant_id", "tenant_x"}, {"username", ""}, {"password", ""}}, 404, "Tenant not found: tenant_x"},
      {{{"tenant_id", "tenant_a"}, {"username", "   "}, {"password", kPassword}},
       400,
       "Username and password are required"},
      {{{"tenant_id", "tenant_a"}, {"username", "admin"}, {"password", ""}}, 400, "Username and password are required"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const HttpResult r = login(c.body);
    // Ends the test on a wrong status, before the body is read as a shape it may not have.
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json()["detail"], c.detail);
      continue;
    }
    const Json answer = r.json();
    EXPECT_EQ(answer["user"]["id"], "user_admin");
    // Uses the returned token on a new client, so the test proves that the token identifies
    // user_admin rather than merely that some string came back.
    TestClient with_token = server_->client();
    with_token.bearer(answer["token"].get<std::string>());
    EXPECT_EQ(with_token.get("/api/auth/me").json()["id"], "user_admin");
  }

  // An absent password is a validation error, 422 with the path of the field, whereas an empty one
  // passes validation and is refused by the operation with 400.
  const HttpResult missing = login({{"tenant_id", "tenant_a"}, {"username", "admin"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json()["detail"][0]["loc"], Json::array({"body", "password"}));
}

TEST_F(AccountsApiTest, AnUnknownNameCostsTheSamePasswordCheckAsAWrongPassword) {
  // Every refusal runs one password check at the installation's cost, so the time of an answer does not tell
  // which names exist; an unknown name is checked against a stand-in hash of the same form.
  std::vector<std::pair<std::string, std::string>> checks;  // password, stored hash
  AccountKeys keys{test_settings(), secrets_};
  // Wraps the real check and records its arguments. They are copied into strings because a
  // string_view does not own its text, which need not outlive the login call.
  keys.verify_password = [&](std::string_view password, std::string_view stored, const config::Settings& settings) {
    checks.emplace_back(password, stored);
    return security::verify_password(password, stored, settings);
  };
  db::Session s = database_.db.session();
  // Returns the status a route would give: 200 when login returns, the error's own status when it
  // throws. It calls the operation directly because the routes registered by the fixture hold keys
  // without the recording check.
  const auto attempt = [&](const char* username, const char* password) {
    // Clearing first makes checks.size() the count for this attempt alone.
    checks.clear();
    try {
      api::login(s, LoginRequest{.tenant_id = "tenant_a", .username = username, .password = password}, keys, 1000);
      return 200;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.detail(), "Invalid username or password");
      return e.status();
    }
  };
  EXPECT_EQ(attempt("member", kPassword), 200);
  // Has to be an ASSERT: with no recorded check, checks[0] on the next line would read past the
  // end.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].second, fixture_hash());

  EXPECT_EQ(attempt("member", "wrong"), 401);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], (std::pair<std::string, std::string>("wrong", fixture_hash())));

  for (const char* unknown : {"nobody", "bob"}) {  // bob exists, in another tenant
    EXPECT_EQ(attempt(unknown, kPassword), 401) << unknown;
    ASSERT_EQ(checks.size(), 1u) << unknown;
    EXPECT_EQ(checks[0].first, kPassword);
    // A reference into checks, valid until the next attempt clears the vector.
    const std::string& stand_in = checks[0].second;
    // The substitute must not equal a real account's hash, yet must match it in length, algorithm
    // name and salt, so that the verification does comparable work.
    EXPECT_NE(stand_in, fixture_hash());
    EXPECT_EQ(stand_in.size(), fixture_hash().size());
    EXPECT_TRUE(stand_in.starts_with("pbkdf2_sha256$" + security::password_salt(test_settings().app_secret) + "$"));
  }
}

// Sends the same text, " pad me ", through both routes. Creation hashes all eight characters; the
// update hashes the six of "pad me". Login never trims, so after each step exactly one of the two
// spellings is accepted.
TEST_F(AccountsApiTest, PasswordsKeepOuterBlanksAtCreationButAreTrimmedByUpdates) {
  TestClient admin = client(Caller::kAdmin);
  const HttpResult created =
      admin.post("/api/auth/users", {{"tenant_id", "tenant_a"}, {"username", "pad"}, {"password", " pad me "}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["id"];
  // A full login over HTTP, so it sees the password as committed by the preceding request.
  auto status_with = [&](const char* password) {
    return login({{"tenant_id", "tenant_a"}, {"username", "pad"}, {"password", password}}).status;
  };
  EXPECT_EQ(status_with("pad me"), 401);
  EXPECT_EQ(status_with(" pad me "), 200);

  ASSERT_EQ(admin.put("/api/auth/users/" + id, {{"tenant_id", "tenant_a"}, {"password", " pad me "}}).status, 200);
  EXPECT_EQ(status_with("pad me"), 200);
  EXPECT_EQ(status_with(" pad me "), 401);

  // A password of blanks only leaves the password as it was.
  ASSERT_EQ(admin.put("/api/auth/users/" + id, {{"tenant_id", "tenant_a"}, {"password", "   "}}).status, 200);
  // Blanks trim to nothing, which counts as no new password: the update answers 200 and the
  // earlier "pad me" still logs in.
  EXPECT_EQ(status_with("pad me"), 200);
}

TEST_F(AccountsApiTest, MeAnswersTheCallerAndTheTokenIsCheckedBeforeValidation) {
  const Json me = client(Caller::kMember).get("/api/auth/me").json();
  // Compares the whole serialized answer, so an additional field, for instance a password hash,
  // fails the test just as a missing one does.
  EXPECT_EQ(me.dump(), Json({{"id", "user_member"},
                             {"tenant_id", "tenant_a"},
                             {"username", "member"},
                             {"display_name", "member"},
                             {"role", "member"},
                             {"created_at", "2020-01-02T00:00:00"},
                             {"updated_at", "2020-01-02T00:00:00"}})
                           .dump());

  TestClient anonymous = client(Caller::kNone);
  // Several of these requests are invalid as well, with an empty body or no tenant_id. Answering
  // 401 instead of 422 shows that the token is examined first.
  for (const HttpResult& r : {anonymous.get("/api/auth/me"), anonymous.post("/api/auth/users", Json::object()),
                              anonymous.get("/api/auth/users"), anonymous.get("/api/enterprise/persona"),
                              anonymous.put("/api/enterprise/ui-config", Json::object())}) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["detail"], "Not authenticated");
  }

  // The same request without tenant_id, now with a valid token, gets as far as validation and is
  // told which query parameter is absent.
  const HttpResult no_tenant = client(Caller::kAdmin).get("/api/auth/users");
  EXPECT_EQ(no_tenant.status, 422);
  EXPECT_EQ(no_tenant.json()["detail"][0]["loc"], Json::array({"query", "tenant_id"}));
}

// Each case runs after the ones above it, against the same database.
TEST_F(AccountsApiTest, AccountPersonaAndUIConfigRules) {
  // One request and its expected outcome. The check runs after the status has matched and must be
  // set in each row, since calling an empty std::function throws. The body is sent for POST and
  // PUT only; GET and DELETE rows pass nullptr.
  struct Case {
    std::string name;
    Caller as;
    std::string method;
    std::string path;
    Json body;
    int status;
    std::function<void(const Json&)> check;
  };
  // Captures the text by value because the returned lambda is stored in the table and outlives
  // this call's parameter. The helpers below do the same with their arguments.
  auto detail = [](std::string text) { return [text](const Json& answer) { EXPECT_EQ(answer["detail"], text); }; };
  auto field = [](std::string key, Json value) {
    return [key, value](const Json& answer) { EXPECT_EQ(answer[key], value) << key; };
  };
  // Looks at the first validation error only, so a row using it should break a single field.
  auto error_at = [](std::string key) {
    return [key](const Json& answer) { EXPECT_EQ(answer["detail"][0]["loc"], Json::array({"body", key})); };
  };
  const std::string han100 = repeat("汉", 100);
  // What a write of show_tool_trace=false alone must leave behind. The row before that write
  // stores 5 rounds and 20 actions; finding 1 and 6 afterwards proves that omitted fields return
  // to their defaults instead of keeping the stored values.
  const Json ui_defaults_but_tool = {{"tenant_id", "tenant_a"},    {"show_thinking_trace", true},
                                     {"show_skill_trace", true},   {"show_tool_trace", false},
                                     {"reflection_max_rounds", 1}, {"agent_loop_max_actions", 6}};
  // Checks only the keys listed in expected; further keys in the answer are ignored.
  auto ui_matches = [](Json expected) {
    return [expected](const Json& answer) {
      for (const auto& [key, value] : expected.items()) EXPECT_EQ(answer[key], value) << key;
    };
  };
  // Reads the persona a second time and compares updated_at: an equal value shows that the first
  // read created the row and the second left it alone.
  auto persona_stable = [this](const Json& first) {
    EXPECT_EQ(first["system_prompt"], seed::kDefaultPersonaPrompt);
    const Json second = client(Caller::kMember).get("/api/enterprise/persona?tenant_id=tenant_a").json();
    EXPECT_EQ(second["updated_at"], first["updated_at"]);
  };
  // Confirms the deletion in three ways: the answer, a login that now fails like that of an
  // unknown name, and a lookup in a new session. Its row has to stay last in the table, because
  // earlier rows send requests as this member.
  auto member_gone = [this](const Json& answer) {
    EXPECT_EQ(answer, Json({{"ok", true}}));
    EXPECT_EQ(login({{"tenant_id", "tenant_a"}, {"username", "member"}, {"password", kPassword}}).status, 401);
    db::Session s = database_.db.session();
    EXPECT_FALSE(s.find<db::User>("user_member"));
  };

  // Keep the order when adding rows. For example, user_admin2 is refused deletion while still an
  // administrator, and only a later row demotes it; accounts created at the top reappear in the
  // list row.
  const std::vector<Case> cases = {
      {"create: blanks-only display name is stored empty",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "  carol "}, {"password", "pw"}, {"display_name", " \u3000 "}},
       200,
       [](const Json& a) {
         EXPECT_EQ(a["username"], "carol");
         // Blanks trim to an empty name, which creation stores as it is. Only an absent or null
         // display name falls back to the user name, as the row for dave shows.
         EXPECT_EQ(a["display_name"], "");
         EXPECT_EQ(a["role"], "member");
       }},
      {"create: display name trimmed, then cut to 80 characters",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"},
        {"username", "han"},
        {"password", "pw"},
        {"display_name", "  " + han100},
        {"role", "admin"}},
       200,
       [&](const Json& a) {
         // The input is two blanks and 100 characters. Trimming first leaves 100, cut to 80;
         // cutting first would have kept the two blanks and only 78 characters.
         EXPECT_EQ(a["display_name"], repeat("汉", 80));
         EXPECT_EQ(a["role"], "admin");
       }},
      {"create: no display name takes the user name",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "dave"}, {"password", "pw"}, {"display_name", nullptr}},
       200,
       field("display_name", "dave")},
      {"create: unknown role",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "erin"}, {"password", "pw"}, {"role", "owner"}},
       422,
       error_at("role")},
      {"create: by a member",
       Caller::kMember,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "erin"}, {"password", "pw"}},
       403,
       detail("Only administrator can create accounts")},
      {"create: for another tenant",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_b"}, {"username", "erin"}, {"password", "pw"}},
       403,
       detail("Cannot create accounts for another tenant")},
      {"create: blank user name",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "  "}, {"password", "pw"}},
       400,
       detail("Username and password are required")},
      {"create: existing name after trimming",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", " member "}, {"password", "pw"}},
       409,
       detail("Account already exists")},
      {"create: same name in another tenant's list does not clash",
       Caller::kAdmin,
       "POST",
       "/api/auth/users",
       {{"tenant_id", "tenant_a"}, {"username", "bob"}, {"password", "pw"}},
       200,
       field("tenant_id", "tenant_a")},
      {"update: blanks-only display name stores the user name",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_member",
       {{"tenant_id", "tenant_a"}, {"display_name", "   "}},
       200,
       [](const Json& a) {
         // Unlike creation, an update replaces a name of blanks with the user name.
         EXPECT_EQ(a["display_name"], "member");
         EXPECT_NE(a["updated_at"], "2020-01-02T00:00:00");
       }},
      {"update: display name cut to 80",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_member",
       {{"tenant_id", "tenant_a"}, {"display_name", han100}},
       200,
       field("display_name", repeat("汉", 80))},
      {"update: own role change",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_admin",
       {{"tenant_id", "tenant_a"}, {"role", "member"}},
       400,
       detail("Cannot change your own account role")},
      {"update: own role unchanged",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_admin",
       {{"tenant_id", "tenant_a"}, {"role", "admin"}},
       200,
       field("role", "admin")},
      {"delete: another administrator", Caller::kAdmin, "DELETE", "/api/auth/users/user_admin2?tenant_id=tenant_a",
       nullptr, 400, detail("Administrator account cannot be deleted")},
      {"update: another account's role",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_admin2",
       {{"tenant_id", "tenant_a"}, {"role", "member"}},
       200,
       field("role", "member")},
      {"update: unknown account",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_nobody",
       {{"tenant_id", "tenant_a"}},
       404,
       detail("Account not found")},
      {"update: another tenant's account under the own tenant id",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_bob",
       {{"tenant_id", "tenant_a"}, {"display_name", "x"}},
       404,
       detail("Account not found")},
      {"update: by a member",
       Caller::kMember,
       "PUT",
       "/api/auth/users/user_member",
       {{"tenant_id", "tenant_a"}},
       403,
       detail("Only administrator can manage accounts")},
      {"update: another tenant",
       Caller::kAdmin,
       "PUT",
       "/api/auth/users/user_bob",
       {{"tenant_id", "tenant_b"}},
       403,
       detail("Cannot manage accounts for another tenant")},
      {"list: by a member", Caller::kMember, "GET", "/api/auth/users?tenant_id=tenant_a", nullptr, 403,
       detail("Only administrator can manage accounts")},
      {"list: newest created_at first, own tenant only", Caller::kAdmin, "GET", "/api/auth/users?tenant_id=tenant_a",
       nullptr, 200,
       [](const Json& a) {
         std::vector<std::string> names;
         for (const Json& u : a) names.push_back(u["username"]);
         // The four accounts created above come first, latest first, followed by the seeded ones
         // from January 3 back to January 1. The bob here is the one created in tenant_a; the
         // refused erin must not appear.
         EXPECT_EQ(names, (std::vector<std::string>{"bob", "dave", "han", "carol", "second_admin", "member", "admin"}));
       }},
      {"delete: another tenant's member with that tenant's id", Caller::kAdmin, "DELETE",
       "/api/auth/users/user_bob?tenant_id=tenant_b", nullptr, 403,
       detail("Cannot manage accounts for another tenant")},
      {"delete: own account", Caller::kAdmin, "DELETE", "/api/auth/users/user_admin?tenant_id=tenant_a", nullptr, 400,
       detail("Administrator account cannot be deleted")},
      {"delete: unknown account", Caller::kAdmin, "DELETE", "/api/auth/users/user_nobody?tenant_id=tenant_a", nullptr,
       404, detail("Account not found")},
      {"delete: by a member", Caller::kMember, "DELETE", "/api/auth/users/user_admin2?tenant_id=tenant_a", nullptr, 403,
       detail("Only administrator can manage accounts")},
      {"ui-config: chat read of another tenant", Caller::kMember, "GET", "/api/chat/ui-config?tenant_id=tenant_b",
       nullptr, 403, detail("Tenant mismatch")},
      {"ui-config: first read creates the defaults", Caller::kMember, "GET", "/api/chat/ui-config?tenant_id=tenant_a",
       nullptr, 200,
       ui_matches({{"tenant_id", "tenant_a"},
                   {"show_thinking_trace", true},
                   {"show_skill_trace", true},
                   {"show_tool_trace", true},
                   {"reflection_max_rounds", 1},
                   {"agent_loop_max_actions", 6}})},
      {"ui-config: write by a member",
       Caller::kMember,
       "PUT",
       "/api/enterprise/ui-config",
       {{"tenant_id", "tenant_a"}},
       403,
       detail("Only administrator can manage tenant settings")},
      {"ui-config: write of other values",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/ui-config",
       {{"tenant_id", "tenant_a"},
        {"show_thinking_trace", false},
        {"show_skill_trace", false},
        {"show_tool_trace", true},
        {"reflection_max_rounds", 5},
        {"agent_loop_max_actions", 20}},
       200,
       field("agent_loop_max_actions", 20)},
      {"ui-config: a partial write resets the rest to defaults",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/ui-config",
       {{"tenant_id", "tenant_a"}, {"show_tool_trace", false}},
       200,
       ui_matches(ui_defaults_but_tool)},
      {"ui-config: the workbench read sees the write", Caller::kMember, "GET",
       "/api/enterprise/ui-config?tenant_id=tenant_a", nullptr, 200, ui_matches(ui_defaults_but_tool)},
      {"ui-config: reflection rounds above 5",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/ui-config",
       {{"tenant_id", "tenant_a"}, {"reflection_max_rounds", 6}},
       422,
       error_at("reflection_max_rounds")},
      {"ui-config: no actions",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/ui-config",
       {{"tenant_id", "tenant_a"}, {"agent_loop_max_actions", 0}},
       422,
       error_at("agent_loop_max_actions")},
      {"persona: read of another tenant", Caller::kMember, "GET", "/api/enterprise/persona?tenant_id=tenant_b", nullptr,
       403, detail("Tenant mismatch")},
      {"persona: first read creates the row once", Caller::kMember, "GET", "/api/enterprise/persona?tenant_id=tenant_a",
       nullptr, 200, persona_stable},
      {"persona: write by a member",
       Caller::kMember,
       "PUT",
       "/api/enterprise/persona",
       {{"tenant_id", "tenant_a"}, {"system_prompt", "x"}},
       403,
       detail("Only administrator can manage tenant settings")},
      {"persona: write of another tenant",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/persona",
       {{"tenant_id", "tenant_b"}, {"system_prompt", "x"}},
       403,
       detail("Tenant mismatch")},
      {"persona: prompt stored as given",
       Caller::kAdmin,
       "PUT",
       "/api/enterprise/persona",
       {{"tenant_id", "tenant_a"}, {"system_prompt", "  你好 \n"}},
       200,
       field("system_prompt", "  你好 \n")},
      {"persona: the read sees the write", Caller::kMember, "GET", "/api/enterprise/persona?tenant_id=tenant_a",
       nullptr, 200, field("system_prompt", "  你好 \n")},
      {"delete: a member", Caller::kAdmin, "DELETE", "/api/auth/users/user_member?tenant_id=tenant_a", nullptr, 200,
       member_gone},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient caller = client(c.as);
    HttpResult r;
    // The method names are compared exactly, so a row with any other spelling would send no
    // request.
    if (c.method == "GET") r = caller.get(c.path);
    if (c.method == "POST") r = caller.post(c.path, c.body);
    if (c.method == "PUT") r = caller.put(c.path, c.body);
    if (c.method == "DELETE") r = caller.del(c.path);
    // Stops at the first wrong status, since the rows below may depend on what this one should
    // have written.
    ASSERT_EQ(r.status, c.status) << r.body;
    c.check(r.json());
  }
}

TEST_F(AccountsApiTest, AUniqueClashThatPassesTheNameCheckAnswersTheCheck409AtCommit) {
  // The name check reads committed rows only; a row of the same name queued in the creator's session stands for
  // one that a concurrent creation committed after the check.
  db::Session creator = database_.db.session();
  // Queued but not committed, so the name check misses it and the clash surfaces when
  // create_account commits both rows together.
  creator.insert(account("user_twin", "tenant_a", "twin", "member", "2020-02-01T00:00:00"));
  // Copies the row out of the session, so the caller passed to create_account does not depend on
  // the session's state once the commit fails.
  const db::User admin = *creator.find<db::User>("user_admin");
  UserCreateRequest request;
  request.tenant_id = "tenant_a";
  request.username = "twin";
  request.password = "pw";
  try {
    create_account(creator, admin, request, test_settings());
    // Without this line, a create_account that returned normally would let the test pass the try
    // block unnoticed.
    ADD_FAILURE() << "expected the 409";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), "Account already exists");
  }
  // Zero, not one: the failed commit must drop the queued row along with the new one, and the
  // session must still answer queries afterwards.
  EXPECT_EQ(creator.query<db::User>().where("username", "twin").count(), 0);
}

}  // namespace auth_test
}  // namespace quorvia::api
