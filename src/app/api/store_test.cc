/*
 * Drives the store routes over HTTP, with a fake store in the place of the remote one. The fixture
 * registers the three route groups on a test server and swaps the browser for a function that
 * records URLs, and the login clock for a number that tests can move. A login test starts the
 * login as a user, lets the fake store approve the recorded URL, and then sends the resulting
 * callback as a client without a login. Outcomes are checked in the answers, in the credentials
 * file, in the requests the fake store received and in the log. The last test builds the whole
 * application instead of the fixture's routes.
 */
#include "app/api/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/oauth_pkce.h"
#include "app/http/router.h"
#include "app/main.h"
#include "app/security/encryption.h"
#include "app/store/credentials.h"
#include "app/testing/api_test_support.h"
#include "app/testing/application_fixture.h"
#include "app/testing/fake_store.h"

namespace quorvia::api {
namespace {

// Gives the first value of that name, decoded, or "" if it is absent, so a comparison with "" also
// serves as a test for presence.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t q = url.find('?');
  for (const auto& [k, v] : http::parse_query(q == std::string::npos ? "" : url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

// The server handles requests while the test waits for the answer, so what the handlers and the
// test both touch is atomic or behind the mutex. The members are built before the constructor body
// runs, which is why its callbacks can use them.
class StoreApiTest : public testing::ApiTest {
 protected:
  StoreApiTest() : ApiTest("store-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_a", "tenant_a", "member"));
    s.commit();
    StoreApiOptions options{store_.origin() + "/", secrets_};
    options.store_base_url = store_.origin();
    options.opener = browser::Opener{[this] { return headless_.load(); },
                                     [this](const std::string& url) {
                                       // The message repeats the URL, as a real opener's could,
                                       // which gives the server's warning something to redact.
                                       if (opener_fails_) throw std::runtime_error("xdg-open missing for " + url);
                                       std::lock_guard<std::mutex> hold(mutex_);
                                       opened_.push_back(url);
                                     }};
    // Only the pending login runs on this clock, so a test can let a login expire without waiting.
    // epoch_clock stays empty, and token expiry therefore follows the system clock.
    options.logins = std::make_shared<store::StoreLogins>([this] { return now_.load(); });
    // Bounds the wait for a store that does not answer.
    options.timeout = std::chrono::seconds(2);
    register_store_routes(app_, options);
    register_store_login_routes(app_, options);
    register_store_callback_routes(app_, options);
    start_server();
  }

  // Sends requests with a login, as the front end does.
  testing::TestClient user() { return as("user_a"); }
  // Sends requests without a login, like the browser on its way back from the store.
  testing::TestClient browser() const { return testing::TestClient(server_->port()); }
  // Opens the same folder with the same secret as the server, so a test can read what a handler
  // saved or plant a link of its own.
  store::CredentialsFile credentials() const { return store::CredentialsFile(data_dir_.path(), secrets_); }
  // Returns a copy made under the lock, so the caller can index it while the server runs.
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> hold(mutex_);
    return opened_;
  }

  // What the browser does with the opened page: the fake store approves and sends it back to the callback.
  std::string approve_in_store(const std::string& authorize_url) {
    http_client::Request request;
    request.url = authorize_url;
    const http_client::Response answer = http_client::send(request);
    EXPECT_EQ(answer.status, 302);
    const std::string location = answer.header("Location").value_or("");
    // The store must send the browser back to this very server, port included, or the callback
    // could not be delivered.
    const std::string prefix = "http://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
    // The test client takes a path on its own port, so scheme, host and port are cut off.
    return location.substr(prefix.size());
  }

  // Leaves the login pending: the store has approved it, but the returned callback has not been
  // visited yet. The URL taken is that of the latest start.
  std::string start_and_approve() {
    const testing::HttpResult start = user().post("/api/store/login/start", Json::object());
    EXPECT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(start.json()["started"], true);
    return approve_in_store(opened().back());
  }

  testing::FakeStore store_;
  std::atomic<bool> headless_{false};
  std::atomic<bool> opener_fails_{false};
  // In seconds. With a lifetime of 600, a login started at 1000 is still good at 1300 and gone at
  // 1601.
  std::atomic<double> now_{1000};
  // Guards opened_, which the opener fills during a request.
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(StoreApiTest, PairingByCodeThenEntitlementsThenUnpairing) {
  store_.add_pairing_code("AB-12CD");
  // The first attempt runs into the store's device limit. Its 409 and the list of devices must
  // reach the front end unchanged, so that the user can choose to replace one.
  store_.set_device_limit_reached(Json::array({Json{{"id", "dev_old"}, {"label", "舊電腦"}}}));
  const testing::HttpResult limited = user().post("/api/store/pair", {{"code", "  ab-12cd "}, {"label", "筆電"}});
  EXPECT_EQ(limited.status, 409);
  EXPECT_EQ(limited.json()["devices"][0]["id"], "dev_old");
  // The spaces are gone and the letters are upper case. replace_existing was false and is left out
  // of the store's request altogether.
  EXPECT_EQ(json::parse(store_.stub().last().body), (Json{{"code", "AB-12CD"}, {"label", "筆電"}}));

  const testing::HttpResult paired =
      user().post("/api/store/pair", {{"code", "ab-12cd"}, {"label", ""}, {"replace_existing", true}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  // An empty label is left out as well, while replace_existing now goes out under the store's own
  // name for it.
  EXPECT_EQ(json::parse(store_.stub().last().body), (Json{{"code", "AB-12CD"}, {"replaceExisting", true}}));
  const Json answer = paired.json();
  EXPECT_EQ(answer["paired"], true);
  EXPECT_TRUE(answer["deviceId"].is_string());
  EXPECT_EQ(answer["replacedDevices"][0]["id"], "dev_old");
  EXPECT_EQ(answer["owned"], Json::array({"pack_a"}));

  const Json status = user().get("/api/store/status").json();
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["device_id"], answer["deviceId"]);
  EXPECT_EQ(status["store_url"], store_.origin());
  const std::string paired_at = status["paired_at"].get<std::string>();
  // The last six characters of the timestamp are its offset, which must be spelled "+00:00" and
  // not "Z".
  EXPECT_EQ(paired_at.substr(paired_at.size() - 6), "+00:00");

  const testing::HttpResult entitlements = user().get("/api/store/entitlements");
  EXPECT_EQ(entitlements.status, 200);
  EXPECT_EQ(entitlements.json()["items"][0]["packId"], "pack_a");
  // The server attaches the device token itself; the front end's request did not contain it.
  EXPECT_EQ(store_.stub().last().headers.get("authorization")->rfind("Bearer sdt-", 0), 0u);

  // A link made by code has no refresh token, so there is nothing to revoke: null, and the count
  // below confirms that the store was not asked.
  EXPECT_EQ(user().post("/api/store/unpair", Json::object()).json(),
            (Json{{"unpaired", true}, {"revokedOnServer", nullptr}}));
  EXPECT_EQ(store_.count("POST", "/api/auth/oauth2/revoke"), 0);
  // Unpairing twice is no error; the second call merely reports that it removed nothing.
  EXPECT_EQ(user().post("/api/store/unpair", Json::object()).json(),
            (Json{{"unpaired", false}, {"revokedOnServer", nullptr}}));
  EXPECT_EQ(user().get("/api/store/status").json()["paired"], false);
}

TEST_F(StoreApiTest, PairingRefusalsAndStoreFailures) {
  // One body on the wrong side of each limit: a code of 0 and of 33 characters where 1 to 32 are
  // allowed, no code, and a label of 65 where 64 is the most.
  for (const Json& body : {Json{{"code", ""}}, Json{{"code", std::string(33, 'A')}}, Json::object(),
                           Json{{"code", "A"}, {"label", std::string(65, 'x')}}}) {
    EXPECT_EQ(user().post("/api/store/pair", body).status, 422) << body.dump();
  }
  // Validation comes before the handler, so none of these bodies reached the store.
  EXPECT_TRUE(store_.requests().empty());
  EXPECT_EQ(user().post("/api/store/pair", {{"code", "NOPE"}}).status, 404);  // the store's own refusal

  // The store answers 200 but leaves out the token.
  store_.stub().on("POST", "/api/pairing/redeem", [](const http::Request&) {
    return http::Response::json(Json{{"deviceId", "d"}});
  });
  const testing::HttpResult missing = user().post("/api/store/pair", {{"code", "X"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json(), (Json{{"error", "商店回應格式不符(缺少裝置權杖),請聯絡支援"}}));
  EXPECT_EQ(user().get("/api/store/status").json()["paired"], false);

  // The credentials cannot be written: 500, nothing linked.
  store_.stub().on("POST", "/api/pairing/redeem", [](const http::Request&) {
    return http::Response::json(Json{{"deviceToken", "sdt-x"}});
  });
  // A directory in the place of the file makes the write fail.
  std::filesystem::create_directory(credentials().path());
  EXPECT_EQ(user().post("/api/store/pair", {{"code", "X"}}).status, 500);
  // Cleared away before the next check, so that "paired": false shows that no credentials were
  // left behind and not merely that a directory is in the way.
  std::filesystem::remove(credentials().path());
  EXPECT_EQ(user().get("/api/store/status").json()["paired"], false);

  EXPECT_EQ(user().get("/api/store/status").status, 200);
  // The same route without a login: this 401 is the server's own.
  EXPECT_EQ(browser().get("/api/store/status").status, 401);
}

TEST_F(StoreApiTest, UnlinkedOrUnreadableCredentialsAnswerNotPaired) {
  const Json not_paired{{"error", "尚未配對裝置"}, {"paired", false}};
  // No file exists yet. The account answers this itself, which the empty request list further down
  // confirms.
  testing::HttpResult answer = user().get("/api/store/entitlements");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.json(), not_paired);

  // Same folder, different secret: the file is well formed, but its token cannot be decrypted by
  // the server. That must count as not linked and not as an error.
  const security::SecretContext other{"other-secret", data_dir_.path()};
  data_dir_.write_file(store::kCredentialsFileName,
                       Json{{"token_encrypted", security::encrypt_secret("t", other)}, {"device_id", "d"}}.dump());
  EXPECT_EQ(user().get("/api/store/status").json()["paired"], false);
  answer = user().get("/api/store/entitlements");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.json(), not_paired);
  // Neither the missing nor the unreadable credentials led to a request to the store.
  EXPECT_TRUE(store_.requests().empty());

  // A device token the store refuses: its 401 (with needsLogin) means the same to the front end.
  store::DeviceCredentials device;
  device.token = "sdt-revoked";
  credentials().save(device);
  answer = user().get("/api/store/entitlements");
  EXPECT_EQ(answer.status, 409);
  // Only the 401 with needsLogin is translated; another status, here 418, must come through with
  // its body.
  store_.stub().on("GET", "/api/entitlements", [](const http::Request&) {
    return http::Response::json(Json{{"error", "teapot"}}, 418);
  });
  answer = user().get("/api/store/entitlements");
  EXPECT_EQ(answer.status, 418);
  EXPECT_EQ(answer.json(), (Json{{"error", "teapot"}}));
}

TEST_F(StoreApiTest, BrowserLoginEndsLinkedAndUnpairRevokesAtTheStore) {
  const testing::HttpResult first = user().post("/api/store/login/start", Json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string code = first.json()["verification_code"].get<std::string>();
  // The whole body is compared, so an extra field, such as the authorize URL, would fail here.
  EXPECT_EQ(first.json(), (Json{{"started", true}, {"verification_code", code}, {"expires_in", 600}}));
  ASSERT_EQ(opened().size(), 1u);
  const std::string authorize = opened()[0];
  EXPECT_EQ(authorize.rfind(store_.origin() + "/api/auth/oauth2/authorize?client_id=quorvia-desktop&", 0), 0u);
  // The port is that of the test server because the redirect is built from the Host field of the
  // start request.
  EXPECT_EQ(query_value(authorize, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/store/oauth/callback");
  // The verification code follows from the state, so the code shown by the app belongs to this
  // login alone. The state itself must not appear in the answer, which the next line checks.
  EXPECT_EQ(oauth::verification_code_from_state(query_value(authorize, "state")), code);
  EXPECT_EQ(first.body.find(query_value(authorize, "state")), std::string::npos);
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "pending"}, {"verification_code", code}}));

  // A second press opens the same page with the same code.
  now_ = 1300;
  // 300 of the 600 seconds have passed, so the running login is reused and not replaced.
  EXPECT_EQ(user().post("/api/store/login/start", Json::object()).json()["verification_code"], code);
  ASSERT_EQ(opened().size(), 2u);
  EXPECT_EQ(opened()[1], authorize);

  const std::string callback = approve_in_store(authorize);
  // The fake store adds a parameter that the callback does not read; the login must succeed all
  // the same.
  EXPECT_NE(query_value(callback, "iss"), "");
  const testing::HttpResult back = browser().get(callback);
  EXPECT_EQ(back.status, 302);
  // The browser ends on an address without code or state.
  EXPECT_EQ(back.header("Location"), "/api/store/oauth/done");
  EXPECT_EQ(back.header("Cache-Control"), "no-store");
  const testing::HttpResult done = browser().get("/api/store/oauth/done");
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("<h1 style=\"font-size:22px;font-weight:650;margin:0 0 12px;\">登入完成</h1>"),
            std::string::npos);
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "done"}}));

  // The exchange carried the verifier whose challenge went to the authorize page.
  const http::Request exchange = store_.stub().requests().back();
  std::map<std::string, std::string> form;
  for (auto& [k, v] : http::parse_query(exchange.body)) form[k] = v;
  EXPECT_EQ(form["grant_type"], "authorization_code");
  // Hashing the verifier must give the challenge sent earlier; this is how PKCE ties the exchange
  // to the login that began it.
  EXPECT_EQ(oauth::pkce_challenge(form["code_verifier"]), query_value(authorize, "code_challenge"));

  // Loaded before the unpairing below, because the refresh token is needed afterwards to check
  // that the store revoked it.
  const std::optional<store::DeviceCredentials> linked = credentials().load();
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->is_oauth());
  // Only pairing by code yields a device id.
  EXPECT_FALSE(linked->device_id);
  struct stat st {};
  ASSERT_EQ(::stat(credentials().path().c_str(), &st), 0);
  // The mask removes the file type bits; what is left must allow the owner to read and write and
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token must not stand in the file in plain text.
  EXPECT_EQ(fs::read_file(credentials().path())->find(linked->token), std::string::npos);
  EXPECT_EQ(user().get("/api/store/entitlements").status, 200);
  EXPECT_EQ(user().get("/api/store/status").json()["paired"], true);

  // Linked: no new login; the pairing code is the other way.
  EXPECT_EQ(user().post("/api/store/login/start", Json::object()).json(),
            (Json{{"started", false}, {"fallback", "already_paired"}, {"reason", "already_paired"}}));

  // A browser login has a refresh token, so this time the store is asked and the answer is true
  // instead of null.
  EXPECT_EQ(user().post("/api/store/unpair", Json::object()).json(),
            (Json{{"unpaired", true}, {"revokedOnServer", true}}));
  EXPECT_EQ(store_.revoked_tokens(), std::vector<std::string>{*linked->refresh_token});
  EXPECT_FALSE(store_.refresh_token_valid(*linked->refresh_token));
  EXPECT_FALSE(credentials().load());
}

TEST_F(StoreApiTest, UnpairingWithTheStoreUnreachableStillDeletes) {
  // Replaces the fake store's own revocation with a failure.
  store_.stub().on("POST", "/api/auth/oauth2/revoke", [](const http::Request&) {
    return http::Response::json(Json{{"error", "down"}}, 503);
  });
  // Tokens come straight from the fake store and are saved by hand, so the test needs no browser
  // login.
  auto [access, refresh] = store_.issue_tokens();
  store::DeviceCredentials c;
  c.token = access;
  c.refresh_token = refresh;
  credentials().save(c);
  // false, not null: revocation was tried and failed, and the local file went all the same.
  EXPECT_EQ(user().post("/api/store/unpair", Json::object()).json(),
            (Json{{"unpaired", true}, {"revokedOnServer", false}}));
  EXPECT_EQ(store_.stub().last().body, "client_id=quorvia-desktop&token=" + refresh + "&token_type_hint=refresh_token");
  EXPECT_FALSE(credentials().load());
}

TEST_F(StoreApiTest, StartFallsBackToThePairingCode) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    const char* reason;
  };
  // The two literal addresses fail for want of a port, example.com because it is not loopback.
  // "localhost" is refused even with the right port, so a start needs a literal loopback address.
  for (const Case& c : {Case{"localhost:" + port, "not_loopback"}, Case{"127.0.0.1", "not_loopback"},
                        Case{"[::1]", "not_loopback"}, Case{"example.com:" + port, "not_loopback"}}) {
    EXPECT_EQ(user().header("Host", c.host).post("/api/store/login/start", Json::object()).json(),
              (Json{{"started", false}, {"fallback", "manual"}, {"reason", c.reason}}))
        << c.host;
  }
  EXPECT_TRUE(opened().empty());

  // The port comes from the Host field and not from the socket: 5173 ends up in the redirect
  // although the server listens elsewhere.
  const testing::HttpResult v6 = user().header("Host", "[::1]:5173").post("/api/store/login/start", Json::object());
  EXPECT_EQ(v6.json()["started"], true);
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(query_value(opened()[0], "redirect_uri"), "http://[::1]:5173/api/store/oauth/callback");
  // Ends the IPv6 login, so that the starts below do not reuse it.
  EXPECT_EQ(user().post("/api/store/login/cancel", Json::object()).json(), (Json{{"cancelled", true}}));
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "idle"}}));

  headless_ = true;
  EXPECT_EQ(user().post("/api/store/login/start", Json::object()).json(),
            (Json{{"started", false}, {"fallback", "manual"}, {"reason", "no_browser"}}));
  // The start had already recorded a login when it found no browser; idle shows that the record
  // was cleared again.
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "idle"}}));
  headless_ = false;
  opener_fails_ = true;
  EXPECT_EQ(user().post("/api/store/login/start", Json::object()).json()["reason"], "no_browser");
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "idle"}}));
  // Still only the IPv6 page: neither the headless nor the failing start opened one.
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(browser().post("/api/store/login/start", Json::object()).status, 401);
  // Building the authorize URL needs no request, and the test's opener only records it, so the
  // store has heard nothing.
  EXPECT_TRUE(store_.requests().empty());
}

// Each row changes the approved callback or the store's behaviour and names the page, the login
// result and the number of token requests that must follow. In no row may credentials be saved.
TEST_F(StoreApiTest, CallbackOutcomes) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& callback)> query;  // from the approved callback's path
    std::function<void()> script;                                   // the store's behaviour for the exchange
    int status;
    const char* title;
    std::optional<std::string> reason;  // none: the login stays pending
    // Token requests the store must have seen: 0 when the callback is turned away before the
    // exchange, 1 when the exchange itself fails.
    int exchanges;
  };
  // Replaces a parameter in place or appends it if it is missing; the value "\x01" removes it. The
  // approved callback has no "error", so the denied row gets one appended beside its valid code,
  // and the error must win.
  const auto replace_param = [](const std::string& callback, const std::string& name, const std::string& value) {
    std::string path = callback.substr(0, callback.find('?'));
    url::QueryParams params;
    bool found = false;
    for (auto& [k, v] : http::parse_query(callback.substr(callback.find('?') + 1))) {
      if (k == name) {
        found = true;
        if (value != "\x01") params.emplace_back(k, value);
      } else {
        params.emplace_back(k, v);
      }
    }
    if (!found && value != "\x01") params.emplace_back(name, value);
    return path + "?" + url::form_encode(params);
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"wrong state", [&](const std::string& c) { return replace_param(c, "state", "forged"); }, nothing, 400,
       "這個連結已失效", std::nullopt, 0},
      {"no state", [&](const std::string& c) { return replace_param(c, "state", "\x01"); }, nothing, 400,
       "這個連結已失效", std::nullopt, 0},
      {"non-ascii state", [&](const std::string& c) { return replace_param(c, "state", "狀態"); }, nothing, 400,
       "這個連結已失效", std::nullopt, 0},
      {"denied", [&](const std::string& c) { return replace_param(c, "error", "access_denied"); }, nothing, 200,
       "已取消授權", "access_denied", 0},
      {"no code", [&](const std::string& c) { return replace_param(c, "code", "\x01"); }, nothing, 400, "授權沒有完成",
       "missing_code", 0},
      {"bad code", [&](const std::string& c) { return replace_param(c, "code", "forged"); }, nothing, 400,
       "授權沒有完成", "exchange_failed", 1},
      {"no access token", [](const std::string& c) { return c; },
       [this] {
         store_.stub().on("POST", "/api/auth/oauth2/token", [](const http::Request&) {
           return http::Response::json(Json{{"refresh_token", "r"}});
         });
       },
       502, "授權沒有完成", "bad_response", 1},
      {"no refresh token", [](const std::string& c) { return c; }, [this] { store_.set_send_refresh_token(false); },
       502, "授權沒有完成", "missing_refresh_token", 1},
      {"exchange unreachable", [](const std::string& c) { return c; },
       [this] {
         // The page answers 400 here and does not repeat the store's 502; the body, which is not
         // JSON, must do no harm either.
         store_.stub().on("POST", "/api/auth/oauth2/token", [](const http::Request&) {
           return http::Response::bytes("<html>bad gateway</html>", "text/html", 502);
         });
       },
       400, "授權沒有完成", "exchange_failed", 1},
  };
  // The order matters. Cancel ends the login of the row before, and reset() removes its script.
  // The approval then runs against a normal store, the row's script comes after it, and clear()
  // empties the request record so that only the callback's requests are counted.
  for (const Case& c : cases) {
    user().post("/api/store/login/cancel", Json::object());
    store_.reset();
    const std::string callback = start_and_approve();
    c.script();
    store_.stub().clear();
    const testing::HttpResult page = browser().get(c.query(callback));
    EXPECT_EQ(page.status, c.status) << c.name;
    EXPECT_NE(page.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.name;
    EXPECT_EQ(page.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(store_.count("POST", "/api/auth/oauth2/token"), c.exchanges) << c.name;
    const Json status = user().get("/api/store/login/status").json();
    if (c.reason) {
      EXPECT_EQ(status, (Json{{"state", "failed"}, {"reason", *c.reason}})) << c.name;
      // The first result is final: the right callback now finds no login.
      EXPECT_EQ(browser().get(callback).status, 400) << c.name;
    } else {
      // A wrong state must leave the real login running, so the user can still finish it.
      EXPECT_EQ(status["state"], "pending") << c.name;
    }
    EXPECT_FALSE(credentials().load()) << c.name;
  }
}

TEST_F(StoreApiTest, LateOrRacingCallbacksAndAFailedSave) {
  // 601 s after the start the right state no longer counts, and the store hears nothing of it.
  std::string callback = start_and_approve();
  now_ = 1000 + 601;
  store_.stub().clear();
  // The lifetime is 600 seconds, so one second too many turns the right state into an unknown one.
  EXPECT_EQ(browser().get(callback).status, 400);
  EXPECT_TRUE(store_.requests().empty());
  EXPECT_EQ(user().get("/api/store/login/status").json(), (Json{{"state", "idle"}}));

  // A cancelled login: its callback finds nothing.
  callback = start_and_approve();
  user().post("/api/store/login/cancel", Json::object());
  EXPECT_EQ(browser().get(callback).status, 400);

  // The credentials cannot be written: 500, and the login stays pending.
  callback = start_and_approve();
  std::filesystem::create_directory(credentials().path());
  // The save throws before finish() is reached, so no result is recorded and the login is still
  // pending.
  EXPECT_EQ(browser().get(callback).status, 500);
  EXPECT_EQ(user().get("/api/store/login/status").json()["state"], "pending");
  // The directory has to go, or later saves and loads would meet it too.
  std::filesystem::remove(credentials().path());

  // A start after a finished login makes a new one with a new code.
  user().post("/api/store/login/cancel", Json::object());
  callback = start_and_approve();
  const std::string code = user().get("/api/store/login/status").json()["verification_code"].get<std::string>();
  // The callback still holds its valid code; the appended error decides, and the login ends with a
  // result.
  EXPECT_EQ(browser().get(callback + "&error=access_denied").status, 200);
  // A login that has a result is not reused, although its 600 seconds are not over.
  EXPECT_EQ(user().post("/api/store/login/start", Json::object()).json()["started"], true);
  EXPECT_NE(user().get("/api/store/login/status").json()["verification_code"], code);
}

TEST_F(StoreApiTest, ResultPagesAreSelfContained) {
  // One page of success and one of failure, since both come from the same builder.
  for (const std::string& path :
       {std::string("/api/store/oauth/done"), std::string("/api/store/oauth/callback?state=x")}) {
    const testing::HttpResult page = browser().get(path);
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
    for (const char* part :
         {"<html lang=\"zh-Hant\">", "<meta charset=\"utf-8\">",
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
          "<meta name=\"referrer\" content=\"no-referrer\">", "PingFang TC", "#faf9f6", "#141a17", "#6d7a75"}) {
      EXPECT_NE(page.body.find(part), std::string::npos) << path << " " << part;
    }
    // Ways in which a page could reach outside itself. "//" also catches addresses written without
    // a scheme.
    for (const char* outside : {"http:", "https:", "//", "src=", "<link", "url(", "@import", "<script"}) {
      EXPECT_EQ(page.body.find(outside), std::string::npos) << path << " " << outside;
    }
  }
  const testing::HttpResult done = browser().get("/api/store/oauth/done");
  EXPECT_NE(done.body.find("<p style=\"color:#6d7a75;margin:0;line-height:1.6;\">可以關閉這個分頁,回到桌面 App。</p>"),
            std::string::npos);
}

// What the server writes to its log over a whole login, a refresh, a forced refresh and an unpairing names none of
// the tokens, codes, states or verifiers of the flow.
TEST_F(StoreApiTest, LogLinesHoldNoSecretOfTheFlow) {
  ::testing::internal::CaptureStderr();
  const std::string callback = start_and_approve();
  const std::string state = query_value(callback, "state");
  // A forged callback first (logged with its URL), then the real one with parameters of its own, which are ignored.
  const std::string planted = "&token=planted-token&code_verifier=planted-verifier";
  // The cut keeps the path and whatever stands before the state. The planted values then go
  // through the warning that logs the callback URL.
  EXPECT_EQ(
      browser().get(callback.substr(0, callback.find("state=")) + "state=forged&code=planted-code" + planted).status,
      400);
  EXPECT_EQ(browser().get(callback + planted).status, 302);
  store_.expire_access_tokens();
  EXPECT_EQ(user().get("/api/store/entitlements").status, 200);  // forced refresh
  store::DeviceCredentials c = *credentials().load();
  // Ten seconds before expiry the account already tries to renew the token. The stub below refuses
  // with a page that is not JSON, which counts as a passing failure, so the old token is kept and
  // still works.
  c.access_expires_at = store::epoch_seconds_now() + 10;
  credentials().save(c);
  store_.stub().on("POST", "/api/auth/oauth2/token",
                   [](const http::Request&) { return http::Response::bytes("<html>401</html>", "text/html", 401); });
  EXPECT_EQ(user().get("/api/store/entitlements").status, 200);  // offline refresh, old token used
  store_.stub().on("POST", "/api/auth/oauth2/revoke", [](const http::Request&) {
    return http::Response::json(Json{{"error", "x"}}, 500);
  });
  // Must come before the two starts below: a linked installation is refused before it gets as far
  // as the opener.
  user().post("/api/store/unpair", Json::object());
  headless_ = true;
  user().post("/api/store/login/start", Json::object());
  headless_ = false;
  opener_fails_ = true;
  user().post("/api/store/login/start", Json::object());
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Gathers what must not be logged: what the store issued, this login's state, the planted
  // values, and the secrets found in the forms the server sent.
  std::vector<std::string> secrets = store_.secrets_issued();
  secrets.insert(secrets.end(), {state, "planted-token", "planted-verifier", "planted-code"});
  for (const http::Request& r : store_.requests()) {
    for (auto& [k, v] : http::parse_query(r.body)) {
      if (k == "code_verifier" || k == "refresh_token" || k == "token" || k == "code") secrets.push_back(v);
    }
  }
  // Keeps the loop below from passing merely because little was collected.
  EXPECT_GT(secrets.size(), 8u);
  for (const std::string& secret : secrets) {
    // An empty string is found in every text, so it would fail the search below for the wrong
    // reason.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // These lines must be present: they show that the log was really captured and that the steps
  // which could have leaked something did write to it.
  EXPECT_NE(log.find("callback 的 state 不符"), std::string::npos) << log;
  EXPECT_NE(log.find("%3Credacted%3E"), std::string::npos);
  EXPECT_NE(log.find("續期暫時失敗,保留憑證(status=401)"), std::string::npos);
  EXPECT_NE(log.find("伺服器端撤銷失敗(仍會刪除本機憑證):status=500"), std::string::npos);
  EXPECT_NE(log.find("開啟瀏覽器失敗:"), std::string::npos);
}

TEST(StoreApplication, TheApplicationServesTheStoreRoutersWithTheCallbackOpen) {
  testing::ApplicationFixture fixture;
  ApplicationConfig config = fixture.app_config();
  config.store_url = "http://store.example/";
  std::vector<std::string> opened;
  config.opener = browser::Opener{[] { return false; }, [&opened](const std::string& url) { opened.push_back(url); }};
  const StoreApiOptions options = StoreApiOptions::from_application(config);
  // The trailing slash is dropped, so paths can be appended directly.
  EXPECT_EQ(options.store_base_url, "http://store.example");
  // The same object and not merely an equal one: start and callback must meet in one record for
  // the data folder.
  EXPECT_EQ(options.logins, installation_logins(fixture.data_dir.path()));
  http::Router app = build_application(config);
  testing::TestServer server{app};
  testing::TestClient client = server.client();
  EXPECT_EQ(client.get("/api/store/status").status, 401);
  EXPECT_EQ(client.post("/api/store/login/start", Json::object()).status, 401);
  // 400 and not 401: the request got past authentication and was turned away by the state check.
  EXPECT_EQ(client.get("/api/store/oauth/callback?state=x&code=y").status, 400);
  EXPECT_EQ(client.get("/api/store/oauth/done").status, 200);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace quorvia::api
