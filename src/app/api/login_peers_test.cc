// The store login and the ChatGPT device login end to end: the whole application, real authorisation servers
// (oidc-provider) on loopback, and a real browser that signs in and approves on the servers' own pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/http/message.h"
#include "app/llm/codex_oauth.h"
#include "app/main.h"
#include "app/store/client.h"
#include "app/store/credentials.h"
#include "app/testing/application_fixture.h"
#include "app/testing/auth_peer.h"
#include "app/testing/browser_harness.h"
#include "app/testing/provider_fakes.h"
#include "app/testing/stderr_capture.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace {

using testing::AuthPeer;
using testing::HttpResult;
using namespace std::chrono_literals;

// GTEST_SKIP() returns only from the function it stands in, so this is a macro: inside a helper
// function it would leave the helper and the test would run on without its peers.
#define REQUIRE_PEERS()      \
  QUORVIA_REQUIRE_BROWSER(); \
  if (!testing::auth_peer_available()) GTEST_SKIP() << "oidc-provider cannot be installed"

// Every call signs in anew and hands back its own client, so threads that call this share no
// client or token. The status check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
testing::TestClient demo_admin(const testing::TestServer& server) {
  testing::TestClient client = server.client();
  const HttpResult login =
      client.post("/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", "admin"}, {"password", "plokt"}});
  EXPECT_EQ(login.status, 200) << login.body;
  client.bearer(login.json()["token"].get<std::string>());
  return client;
}

// The first parameter of that name wins, and a missing one gives "": for "/cb?code=a&state=b" and
// "state" the result is "b". A caller that needs the value must check for empty itself, as
// expect_no_secret_in does.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t q = url.find('?');
  for (const auto& [k, v] : http::parse_query(q == std::string::npos ? "" : url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

// The mask drops the file type bits, so a regular file's 0100600 compares as 0600. A file that
// cannot be read with stat gives 0, which fails a comparison with 0600 just as a wrong mode does.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// An empty secret must fail here, because it means the test never got hold of the value. Searching
// for it would also mislead, since find("") matches at position 0 of every log.
void expect_no_secret_in(const std::string& log, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log: " << secret;
  }
}

// Signs in and approves on oidc-provider's pages: whatever page comes (user code, confirmation, sign-in,
// consent), it is filled and its main button pressed, until a page whose heading `done` names is reached.
constexpr const char* kSignInAndApprove = R"JS(
  const headings = [];
  for (let step = 0; step < 8; step++) {
    const heading = (await page.$eval('h1', (e) => e.textContent).catch(() => '')) || '';
    headings.push(heading.trim());
    if (heading.includes(args.done)) {
      return {headings, url: page.url(), callback: typeof callback === 'undefined' ? '' : callback};
    }
    // The confirmation page carries the code again in a hidden field: only a field shown is filled.
    const codeField = 'input[name=user_code]:not([type=hidden])';
    if (await page.$(codeField)) await page.fill(codeField, args.user_code);
    if (await page.$('input[name=login]')) {
      await page.fill('input[name=login]', 'alice');
      await page.fill('input[name=password]', 'peer-password');
    }
    await Promise.all([page.waitForNavigation(), page.click('button:not([name=abort])')]);
  }
  throw new Error('no end page after ' + JSON.stringify(headings));
)JS";

// One login feeds the whole test: the tokens it stores are read back, aged by hand, refreshed and
// at last revoked, so the steps depend on their order.
TEST(LoginPeers, StoreBrowserLoginRefreshesOnceForConcurrentCallsAndUnpairRevokes) {
  REQUIRE_PEERS();
  AuthPeer::Options peer_options;
  peer_options.token_delay = 300ms;  // two refreshes would overlap at the peer
  AuthPeer peer(AuthPeer::Role::kStore, peer_options);
  ASSERT_TRUE(peer.ready()) << peer.output();
  testing::ApplicationFixture fixture;
  testing::FakeXdgOpen xdg;
  // The capture is set up before the application is built, so that what is logged during start-up
  // is searched at the end as well.
  testing::StderrCapture capture(fixture.data_dir / "stderr.log");
  ApplicationConfig config = fixture.app_config();
  config.store_url = peer.origin();
  config.opener = xdg.opener();
  http::Router app = build_application(config);
  testing::TestServer server{app};
  testing::TestClient client = demo_admin(server);

  testing::BrowserRunOptions browser;
  // The application's opener and the script meet here: the address the login opens lands in this
  // inbox, and nextUrl() in the script waits for it.
  browser.url_inbox = xdg.inbox();
  browser.timeout = 60s;
  // The script runs beside the test because it must already be waiting when the login starts. Its
  // request listener is added before the first goto, so the callback request cannot slip past, and
  // the variable it fills is the one kSignInAndApprove returns as callback. The user code is empty
  // because this login shows no field for one.
  auto run = testing::start_browser_script(std::string(R"JS(
    let callback = '';
    page.on('request', (r) => { if (r.url().includes('/api/store/oauth/callback')) callback = r.url(); });
    await page.goto(await nextUrl());
  )JS") + kSignInAndApprove,
                                           Json{{"done", "登入完成"}, {"user_code", ""}}, browser);
  const HttpResult start = client.post("/api/store/login/start", Json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json()["started"], true) << start.body;
  EXPECT_EQ(client.get("/api/store/login/status").json()["state"], "pending");
  // Blocks until the script has reached the end page or failed. The "done" state is checked only
  // after this, as the sign-in happens in the browser and not in the start request.
  const testing::BrowserRunResult result = run.get();
  ASSERT_TRUE(result.ok()) << result.describe();
  // The browser ends on the done route and not on the callback, so the code and state are no
  // longer in its address.
  EXPECT_TRUE(result.output["url"].get<std::string>().ends_with("/api/store/oauth/done")) << result.describe();
  EXPECT_EQ(client.get("/api/store/login/status").json()["state"], "done");

  // The credentials: owner-only, keys in their order, nothing in clear.
  const store::CredentialsFile file(fixture.data_dir.path(), config.secrets);
  // The file object uses the application's own data directory and secrets, so it decrypts what the
  // server has just written. The plain tokens it returns are what the raw text is searched for
  // below.
  const std::optional<store::DeviceCredentials> first = file.load();
  ASSERT_TRUE(first && first->is_oauth());
  EXPECT_EQ(file_mode(file.path()), 0600u);
  const std::string stored = fs::read_file(file.path()).value_or("");
  std::vector<std::string> keys;
  const Json stored_json = Json::parse(stored);  // items() only refers to it: it must outlive the loop
  for (const auto& [key, value] : stored_json.items()) keys.push_back(key);
  // Comparing whole vectors checks the order and the number of keys, so an added, renamed or moved
  // key fails too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "store_url", "paired_at", "access_expires_at", "refresh_expires_at",
                                      "last_refresh", "token_encrypted", "refresh_token_encrypted"}));
  EXPECT_EQ(stored.find(first->token), std::string::npos);
  EXPECT_EQ(stored.find(*first->refresh_token), std::string::npos);

  const HttpResult owned = client.get("/api/store/entitlements");
  ASSERT_EQ(owned.status, 200) << owned.body;
  EXPECT_EQ(owned.json()["entitlements"][0]["packId"], "pack-peer-1");
  // One code exchange for the whole login: the entitlements call must use the stored token and not
  // trigger another.
  EXPECT_EQ(peer.token_requests("authorization_code"), 1);

  // Expiry within the refresh threshold: two calls at once, one refresh at the peer.
  store::DeviceCredentials near_expiry = *first;
  // The token stays valid for 100 seconds, so a refresh now comes from the threshold and not from
  // a refusal by the store. The change is saved to the file under the running server, which has to
  // take it from there.
  near_expiry.access_expires_at = store::epoch_seconds_now() + 100;
  file.save(near_expiry);
  // The sign-in is part of the call, so each thread has its own client. The delay at the peer
  // holds the first refresh open long enough for the other call to arrive during it.
  auto call = [&] { return demo_admin(server).get("/api/store/entitlements").status; };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
  // The count is what proves that the calls shared a refresh. As refresh tokens rotate, a second
  // request would have presented one that was already spent.
  EXPECT_EQ(peer.token_requests("refresh_token"), 1);
  const std::optional<store::DeviceCredentials> second = file.load();
  ASSERT_TRUE(second && second->is_oauth());
  EXPECT_NE(second->token, first->token);
  EXPECT_NE(*second->refresh_token, *first->refresh_token);  // rotated

  const HttpResult unpaired = client.post("/api/store/unpair", Json::object());
  EXPECT_EQ(unpaired.json(), (Json{{"unpaired", true}, {"revokedOnServer", true}})) << unpaired.body;
  // The answer above is only the application's word for the revocation, so the peer is asked
  // directly. It has to be the second refresh token: the first was rotated away and would be
  // refused even without an unpair.
  const store::StoreResponse refused = store::StoreClient(peer.origin()).refresh_access_token(*second->refresh_token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.payload["error"], "invalid_grant");

  // A callback the script did not see becomes an empty string, its code and state become empty
  // too, and the check below fails on them instead of passing with nothing to search for.
  const std::string callback = result.output.value("callback", std::string());
  expect_no_secret_in(capture.text(), {first->token, *first->refresh_token, second->token, *second->refresh_token,
                                       query_value(callback, "code"), query_value(callback, "state")});
}

TEST(LoginPeers, ChatgptDeviceLoginInTheBrowserAnswersThroughTheBackendAndRefreshesOnce) {
  REQUIRE_PEERS();
  AuthPeer::Options peer_options;
  peer_options.token_delay = 300ms;
  // This value is followed all the way: from the peer's sign-in into the stored credentials, and
  // from there into the ChatGPT-Account-ID header of the model call.
  peer_options.account_id = "acct-peer-77";
  AuthPeer peer(AuthPeer::Role::kChatgpt, peer_options);
  ASSERT_TRUE(peer.ready()) << peer.output();
  testing::ScriptedService backend;
  backend.always("POST", "/backend-api/codex/responses",
                 testing::CannedReply::json(testing::responses_answer("連線成功")));
  testing::ApplicationFixture fixture;
  testing::StderrCapture capture(fixture.data_dir / "stderr.log");
  ApplicationConfig config = fixture.app_config();
  // Sign-in goes to the peer and model calls go to the scripted backend, so refreshes are counted
  // on one and model requests on the other.
  config.providers.chatgpt = llm::ChatgptEndpoints{peer.origin(), backend.origin()};
  http::Router app = build_application(config);
  testing::TestServer server{app};
  testing::TestClient client = demo_admin(server);
  const std::string login = "/api/enterprise/model-login/chatgpt";
  const Json tenant{{"tenant_id", "tenant_demo"}};

  const HttpResult started = client.post(login + "/start", tenant);
  ASSERT_EQ(started.status, 200) << started.body;
  // Nobody has approved yet, so this poll must report pending and leave the login open for the
  // later ones.
  EXPECT_EQ(client.post(login + "/poll", tenant).json()["status"], "pending");

  testing::BrowserRunOptions browser;
  browser.timeout = 60s;
  // This run can block, unlike the store login: the address and code are already known from the
  // start answer, and nothing has to be asked of the server until the approval is done.
  const testing::BrowserRunResult result =
      testing::run_browser_script(std::string("await page.goto(args.uri);\n") + kSignInAndApprove,
                                  Json{{"uri", started.json()["verification_uri"]},
                                       {"user_code", started.json()["user_code"]},
                                       {"done", "Sign-in Success"}},
                                  browser);
  ASSERT_TRUE(result.ok()) << result.describe();

  // The peer answers "slow_down" to polls closer than its interval: still pending, so poll again.
  HttpResult polled;
  // At most 15 polls with 500 ms between them, about 7.5 seconds of waiting. The status is tested
  // first so that an error answer ends the loop without its body being read, and the assertions
  // below then report it, as they do a login still pending.
  for (int i = 0; i < 15; ++i) {
    polled = client.post(login + "/poll", tenant);
    if (polled.status != 200 || polled.json()["status"] != "pending") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(polled.status, 200) << polled.body;
  ASSERT_EQ(polled.json()["status"], "authorized") << polled.body;
  // This id ties the rest together: it selects the database row, names the credentials file and
  // forms the test route.
  const std::string id = polled.json()["model_config_id"];

  {
    // The block ends this session before further requests go to the server.
    db::Session s = fixture.database.db.session();
    const std::vector<db::ModelConfig> rows = s.query<db::ModelConfig>().where("id", id).all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "ChatGPT(訂閱登入 · 實驗性)");
    EXPECT_EQ(rows[0].provider, "chatgpt_responses");
    EXPECT_EQ(rows[0].base_url, backend.origin() + "/backend-api/codex");
    // A new login must not take over as the default model.
    EXPECT_FALSE(rows[0].is_default);
  }
  EXPECT_EQ(file_mode(fixture.data_dir / llm::codex::codex_credentials_file_name(id)), 0600u);
  const auto first = llm::codex::load_codex_credentials(config.secrets, id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "acct-peer-77");

  const std::string test_route = "/api/enterprise/model-configs/" + id + "/test?tenant_id=tenant_demo";
  const HttpResult tested = client.post(test_route, Json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["success"], true) << tested.body;
  EXPECT_EQ(tested.json()["output"], "連線成功");
  // at(0) throws if the backend got nothing, which fails the test. The request is the first one
  // there because the login itself makes no model call.
  const http::Request sent = backend.requests("/backend-api/codex/responses").at(0);
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer " + first->access_token);
  EXPECT_EQ(sent.headers.get("ChatGPT-Account-ID"), "acct-peer-77");
  EXPECT_EQ(sent.headers.get("originator"), "codex_cli_rs");
  EXPECT_EQ(sent.headers.get("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(sent.headers.get("Accept"), "text/event-stream");
  // Only the prefix is compared, and a missing header becomes "" and fails.
  EXPECT_TRUE(sent.headers.get("session_id").value_or("").starts_with("sess_"));
  std::vector<std::string> members;
  const Json sent_json = Json::parse(sent.body);
  for (const auto& [key, value] : sent_json.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "instructions", "input", "tools", "tool_choice",
                                               "parallel_tool_calls", "store", "stream", "include"}));

  // Expiry within the skew: two requests at once, one refresh at the peer, both with the new token.
  llm::codex::CodexCredentials near_expiry = *first;
  // As with the store token, 60 seconds remain, so the refresh is due to the skew and not to an
  // expired token.
  near_expiry.access_expires_at = llm::codex::epoch_seconds() + 60;
  llm::codex::save_codex_credentials(config.secrets, id, near_expiry);
  // An answer without "success" counts as false, so an error body fails the expectation instead of
  // throwing.
  auto call = [&] { return demo_admin(server).post(test_route, Json::object()).json().value("success", false); };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(peer.token_requests("refresh_token"), 1);
  const auto second = llm::codex::load_codex_credentials(config.secrets, id);
  ASSERT_TRUE(second);
  EXPECT_NE(second->access_token, first->access_token);
  const std::vector<http::Request> all = backend.requests("/backend-api/codex/responses");
  // One request from the single test call and two from the concurrent calls. Which of the two came
  // first does not matter, as both must carry the refreshed token.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].headers.get("Authorization"), "Bearer " + second->access_token);
  EXPECT_EQ(all[2].headers.get("Authorization"), "Bearer " + second->access_token);

  expect_no_secret_in(capture.text(), {first->access_token, first->refresh_token, first->id_token.value_or("x"),
                                       second->access_token, second->refresh_token});
}

}  // namespace
}  // namespace quorvia::api
