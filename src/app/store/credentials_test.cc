#include "app/store/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/common/fs.h"
#include "app/security/encryption.h"
#include "app/testing/fake_store.h"
#include "app/testing/temp_dir.h"

namespace quorvia::store {
namespace {

using testing::FakeStore;

// Gives each test its own fake store, folder and encryption key. account() and file() build new
// objects on each call, so nothing carries over between calls except the file on disk and the
// store's state.
class StoreCredentials : public ::testing::Test {
 protected:
  StoreAccount account() const { return StoreAccount(StoreClient(store.origin()), file()); }
  CredentialsFile file() const { return CredentialsFile(dir.path(), secrets); }

  // OAuth credentials from the fake store's own tokens, expiring `expires_in_s` seconds from now (none: no expiry).
  DeviceCredentials oauth_credentials(std::optional<double> expires_in_s) {
    auto [access, refresh] = store.issue_tokens();
    DeviceCredentials c;
    c.token = access;
    c.refresh_token = refresh;
    c.store_url = store.origin();
    c.paired_at = "2026-01-02T03:04:05+00:00";
    // A whole number held as a double; the file must give it back unchanged, and a refresh must
    // carry it over.
    c.refresh_expires_at = 1999999999;
    if (expires_in_s) c.access_expires_at = epoch_seconds_now() + *expires_in_s;
    return c;
  }

  Json file_json() const { return json::parse(*fs::read_file(file().path())); }

  FakeStore store;
  // Declared before secrets, whose initialiser calls dir.path(); members are initialised in this
  // order.
  testing::TempDir dir{"quorvia-store"};
  security::SecretContext secrets{"store-test-secret", dir.path()};
};

TEST_F(StoreCredentials, FileIsOwnerOnlyWithItsKeysInOrderAndNoTokenInClear) {
  DeviceCredentials c = oauth_credentials(1000);
  c.device_id = "dev_9";
  file().save(c);
  struct stat st {};
  ASSERT_EQ(::stat(file().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *fs::read_file(file().path());
  EXPECT_EQ(text.find(c.token), std::string::npos);
  EXPECT_EQ(text.find(*c.refresh_token), std::string::npos);
  std::vector<std::string> keys;
  // Held in a variable because items() refers to the object it is called on; a temporary from
  // file_json() could be gone during the loop.
  const Json written = file_json();
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "store_url", "paired_at", "access_expires_at", "refresh_expires_at",
                                      "last_refresh", "token_encrypted", "refresh_token_encrypted"}));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  const std::optional<DeviceCredentials> loaded = file().load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, c.token);
  EXPECT_EQ(loaded->refresh_token, c.refresh_token);
  EXPECT_EQ(loaded->device_id, "dev_9");
  EXPECT_EQ(loaded->refresh_expires_at, 1999999999);
  EXPECT_TRUE(loaded->is_oauth());

  // A device pairing has no refresh token: that key is absent, while other unset fields are
  // written as null. The second save replaces the whole file, so nothing of the OAuth set remains.
  DeviceCredentials device;
  device.token = "device-token";
  file().save(device);
  EXPECT_FALSE(file_json().contains("refresh_token_encrypted"));
  EXPECT_TRUE(file_json()["last_refresh"].is_null());
  EXPECT_TRUE(file().clear());
  EXPECT_FALSE(file().clear());
  EXPECT_FALSE(file().load());
}

TEST_F(StoreCredentials, AFourKeyDeviceFileLoadsAndIsNeverRefreshed) {
  // Written by hand instead of through save(), with no expiry and no refresh keys, so load() has
  // to accept missing keys.
  const Json old{{"token_encrypted", security::encrypt_secret("device-token", secrets)},
                 {"device_id", "dev_1"},
                 {"store_url", "https://old.example"},
                 {"paired_at", "2025-05-05T00:00:00+00:00"}};
  dir.write_file(kCredentialsFileName, old.dump());
  auto [credentials, state] = account().ensure_fresh_credentials();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->token, "device-token");
  EXPECT_FALSE(credentials->is_oauth());
  EXPECT_TRUE(state.paired);
  EXPECT_FALSE(state.offline);
  // No expiry is recorded, which would make an OAuth set due; without a refresh token the account
  // stays away from the store.
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(StoreCredentials, UnreadableFilesReadAsNotLinked) {
  // Same folder, different secret: what it encrypts cannot be opened with the fixture's key.
  const security::SecretContext other{"another-secret", dir.path()};
  const std::string good = security::encrypt_secret("t", secrets);
  // The entries fail in load() for different reasons: not JSON, not an object, no token, a token
  // of the wrong type, one encrypted with another key, and one that is not ciphertext.
  const std::vector<std::string> broken = {
      "not json",
      "[]",
      Json{{"device_id", "d"}}.dump(),
      Json{{"token_encrypted", 7}}.dump(),
      Json{{"token_encrypted", security::encrypt_secret("t", other)}}.dump(),
      Json{{"token_encrypted", "garbage"}}.dump(),
  };
  for (const std::string& content : broken) {
    dir.write_file(kCredentialsFileName, content);
    EXPECT_FALSE(file().load()) << content;
    auto [credentials, state] = account().ensure_fresh_credentials();
    EXPECT_FALSE(credentials);
    EXPECT_TRUE(state.needs_login);
    EXPECT_FALSE(state.paired);
  }
  // A refresh token the key cannot open: the credentials load without it.
  dir.write_file(
      kCredentialsFileName,
      Json{{"token_encrypted", good}, {"refresh_token_encrypted", security::encrypt_secret("r", other)}}.dump());
  const std::optional<DeviceCredentials> loaded = file().load();
  ASSERT_TRUE(loaded);
  // The main token opened, so the set loads, but it now behaves like a device pairing and is not
  // refreshed.
  EXPECT_FALSE(loaded->is_oauth());
}

TEST_F(StoreCredentials, TokenPayloadTakesExpiresAtThenExpiresIn) {
  struct Case {
    Json payload;
    std::optional<std::string> token;
    std::optional<double> expires_at;
  };
  // Every case is parsed with now = 1000, so the expires_in of 10 becomes 1010 in the second row.
  const Case cases[] = {
      {{{"access_token", "a"}, {"expires_at", 5000}, {"expires_in", 10}}, "a", 5000},
      {{{"access_token", "a"}, {"expires_in", 10}}, "a", 1010},
      {{{"access_token", "a"}, {"expires_in", "10"}}, "a", std::nullopt},
      {{{"access_token", "a"}}, "a", std::nullopt},
      {{{"access_token", ""}}, std::nullopt, std::nullopt},
      {{{"access_token", 5}}, std::nullopt, std::nullopt},
      {Json::array(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TokenPayload> parsed = parse_token_payload(c.payload, 1000);
    ASSERT_EQ(parsed.has_value(), c.token.has_value()) << c.payload.dump();
    if (parsed) {
      EXPECT_EQ(parsed->access_token, *c.token);
      EXPECT_EQ(parsed->expires_at, c.expires_at) << c.payload.dump();
    }
  }
}

TEST_F(StoreCredentials, RefreshesOnlyNearExpiryOrWithoutExpiry) {
  struct Case {
    std::optional<double> expires_in;
    bool refreshed;
  };
  // The limit is 300 seconds. 299 lies under it; 301 leaves one second for the save and the load
  // before it would drop to the refreshing side; a missing expiry and one already past both
  // refresh.
  for (const Case& c : {Case{299, true}, Case{301, false}, Case{std::nullopt, true}, Case{-50, true}}) {
    const DeviceCredentials before = oauth_credentials(c.expires_in);
    file().save(before);
    store.stub().clear();
    auto [after, state] = account().ensure_fresh_credentials();
    ASSERT_TRUE(after);
    EXPECT_TRUE(state.paired);
    EXPECT_FALSE(state.offline);
    EXPECT_EQ(store.count("POST", "/api/auth/oauth2/token"), c.refreshed ? 1 : 0);
    EXPECT_EQ(after->token != before.token, c.refreshed);
    if (c.refreshed) {
      // Rotated refresh token stored; the old one is dead at the store.
      EXPECT_NE(after->refresh_token, before.refresh_token);
      EXPECT_FALSE(store.refresh_token_valid(*before.refresh_token));
      EXPECT_EQ(file().load()->token, after->token);
      // The fake store grants 3600 seconds; the tolerance of 5 covers the time the test itself
      // takes.
      EXPECT_NEAR(*after->access_expires_at, epoch_seconds_now() + 3600, 5);
      EXPECT_EQ(after->paired_at, before.paired_at);
      EXPECT_EQ(after->refresh_expires_at, before.refresh_expires_at);
      const std::string body = store.stub().last().body;
      EXPECT_EQ(body, "grant_type=refresh_token&client_id=quorvia-desktop&refresh_token=" + *before.refresh_token);
      EXPECT_EQ(store.stub().last().headers.get("accept"), "application/json");
    }
  }
}

TEST_F(StoreCredentials, RefreshFailuresKeepTheCredentialsExceptInvalidGrant) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    bool deleted;
  };
  // Two rows have status 400 and only one deletes the file, so the error name decides, not the
  // status. The 200 rows show that a success without a usable token also counts as offline.
  const Case cases[] = {
      {"html 401", 401, "<html>proxy login</html>", "text/html", false},
      {"503", 503, R"({"error":"down"})", "application/json", false},
      {"invalid_client", 401, R"({"error":"invalid_client"})", "application/json", false},
      {"invalid_request", 400, R"({"error":"invalid_request"})", "application/json", false},
      {"200 without access token", 200, R"({"token_type":"Bearer"})", "application/json", false},
      {"200 not json", 200, "ok", "text/plain", false},
      {"invalid_grant", 400, R"({"error":"invalid_grant"})", "application/json", true},
  };
  for (const Case& c : cases) {
    // The handler reads c by reference, so it may be called only while the cases array lives.
    store.stub().on("POST", "/api/auth/oauth2/token",
                    [&c](const http::Request&) { return http::Response::bytes(c.body, c.content_type, c.status); });
    // Ten seconds left is under the 300-second limit, so each case makes a refresh attempt.
    const DeviceCredentials before = oauth_credentials(10);
    file().save(before);
    auto [after, state] = account().ensure_fresh_credentials();
    if (c.deleted) {
      EXPECT_FALSE(after) << c.name;
      EXPECT_TRUE(state.needs_login) << c.name;
      EXPECT_FALSE(std::filesystem::exists(file().path())) << c.name;
    } else {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->token, before.token) << c.name;
      EXPECT_TRUE(state.paired && state.offline) << c.name;
      EXPECT_EQ(file().load()->token, before.token) << c.name;
    }
  }
}

TEST_F(StoreCredentials, AnswerWithoutRefreshTokenKeepsThePreviousOne) {
  store.set_send_refresh_token(false);
  const DeviceCredentials before = oauth_credentials(std::nullopt);
  file().save(before);
  auto [after, state] = account().ensure_fresh_credentials();
  ASSERT_TRUE(after);
  EXPECT_NE(after->token, before.token);
  EXPECT_EQ(after->refresh_token, before.refresh_token);
  EXPECT_EQ(file().load()->refresh_token, before.refresh_token);
}

TEST_F(StoreCredentials, ConcurrentCallersNearExpiryMakeOneRefresh) {
  file().save(oauth_credentials(100));
  // Keeps the first refresh in flight for 300 ms, so the other threads have time to arrive while
  // it holds the lock.
  store.set_token_delay(std::chrono::milliseconds(300));
  std::atomic<int> entitled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own account object; only the process-wide lock and the shared file
      // join them.
      const StoreAccount a = account();
      if (a.request_with_auth([&a](const std::string& t) { return a.client().fetch_entitlements(t); }).ok()) ++entitled;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(entitled.load(), 3);
  // The threads that waited load the file again, find about 3600 seconds left and skip their own
  // refresh.
  EXPECT_EQ(store.count("POST", "/api/auth/oauth2/token"), 1);
}

TEST_F(StoreCredentials, AuthorisedRequestRetriesOnceAfterA401) {
  // The returned function refers to the account, which must outlive the request.
  const auto fetch = [](const StoreAccount& a) {
    return [&a](const std::string& t) { return a.client().fetch_entitlements(t); };
  };
  {  // No credentials: no store request.
    const StoreAccount a = account();
    const StoreResponse answer = a.request_with_auth(fetch(a));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.payload, (Json{{"error", "尚未登入或授權已失效,請重新登入"}, {"needsLogin", true}}));
    EXPECT_TRUE(store.requests().empty());
  }
  {  // A fresh access token the store no longer takes: one forced refresh, one retry with the new token.
    // 3000 seconds left keeps the early refresh out, so the 401 is what starts the forced one.
    file().save(oauth_credentials(3000));
    store.expire_access_tokens();
    store.stub().clear();
    const StoreAccount a = account();
    EXPECT_EQ(a.request_with_auth(fetch(a)).status, 200);
    EXPECT_EQ(store.count("GET", "/api/entitlements"), 2);
    EXPECT_EQ(store.count("POST", "/api/auth/oauth2/token"), 1);
  }
  {  // The forced refresh is refused as invalid_grant: the file goes, the caller must log in.
    DeviceCredentials c = oauth_credentials(3000);
    // Unknown to the fake store, which answers its refresh with invalid_grant.
    c.refresh_token = "srt-unknown";
    file().save(c);
    store.expire_access_tokens();
    const StoreAccount a = account();
    const StoreResponse answer = a.request_with_auth(fetch(a));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.payload, (Json{{"error", "授權已失效,請重新登入"}, {"needsLogin", true}}));
    EXPECT_FALSE(std::filesystem::exists(file().path()));
  }
  {  // Another caller refreshed meanwhile: its token is used, no refresh of our own.
    file().save(oauth_credentials(3000));
    store.stub().clear();
    const StoreAccount a = account();
    // Issued now but saved only inside the operation, so the first call still goes out with the
    // older token.
    const DeviceCredentials newer = oauth_credentials(3000);
    int calls = 0;
    const StoreResponse answer = a.request_with_auth([&](const std::string& t) {
      // Plays the other caller: the file changes between the first request and the lock, so the
      // account finds a token different from the one it used.
      if (++calls == 1) {
        file().save(newer);
        return StoreResponse{401, Json{{"error", "expired"}}};
      }
      EXPECT_EQ(t, newer.token);
      return a.client().fetch_entitlements(t);
    });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(store.count("POST", "/api/auth/oauth2/token"), 0);
  }
  {  // A device token has nothing to refresh: the 401 is the answer.
    DeviceCredentials device;
    device.token = "sdt-unknown";
    file().save(device);
    store.stub().clear();
    const StoreAccount a = account();
    EXPECT_EQ(a.request_with_auth(fetch(a)).status, 401);
    EXPECT_EQ(store.requests().size(), 1u);
  }
  {  // A forced refresh that fails otherwise returns the first answer; nothing is deleted.
    file().save(oauth_credentials(3000));
    store.expire_access_tokens();
    store.stub().on("POST", "/api/auth/oauth2/token", [](const http::Request&) {
      return http::Response::json(Json{{"error", "busy"}}, 503);
    });
    const StoreAccount a = account();
    const StoreResponse answer = a.request_with_auth(fetch(a));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.payload["needsLogin"], true);  // the store's own answer
    EXPECT_TRUE(std::filesystem::exists(file().path()));
  }
}

TEST_F(StoreCredentials, AFailedSaveLeavesThePreviousFile) {
  DeviceCredentials first;
  first.token = "first";
  file().save(first);
  // Without write permission on the folder no new file can be made or renamed in it, so the save
  // fails and the old file stays.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  DeviceCredentials second;
  second.token = "second";
  if (::geteuid() == 0) {
    // root writes anyway; make the target a folder instead.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    testing::TempDir other{"quorvia-store-bad"};
    other.write_file("blocker", "x");
    // The data folder path is a regular file here, so no credentials file can be created beneath
    // it.
    EXPECT_ANY_THROW(CredentialsFile(other / "blocker", secrets).save(second));
  } else {
    EXPECT_ANY_THROW(file().save(second));
    // Restored so that the folder can be changed and removed again afterwards.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(file().load()->token, "first");
}

TEST(StoreClient, TransportFailuresAndOddAnswersBecomeStoreResponses) {
  testing::HttpStub stub;
  stub.on("GET", "/api/entitlements", [](const http::Request&) { return http::Response::text("<html/>", 502); });
  stub.on("POST", "/api/pairing/redeem", [](const http::Request&) {
    // Twice the client's limit of 1 second, so the client gives up before the answer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return http::Response::json(Json::object());
  });
  const StoreClient client(stub.origin(), std::chrono::seconds(1));
  const StoreResponse odd = client.fetch_entitlements("t");
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(odd.payload, (Json{{"error", "商店回應非 JSON(HTTP 502)"}}));
  EXPECT_EQ(stub.last().headers.get("authorization"), "Bearer t");

  const StoreResponse slow = client.redeem_pairing_code("X", std::nullopt, false);
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.payload, (Json{{"error", "連線商店逾時,請稍後再試"}}));

  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without a timeout; that is a 503, not a 504.
  const StoreResponse closed = StoreClient("http://127.0.0.1:1").fetch_entitlements("t");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.payload, (Json{{"error", "目前無法連線到卡帶商店"}}));

  // Plain http to a remote host gets no request at all.
  const StoreResponse clear = StoreClient("http://store.example").refresh_access_token("r");
  EXPECT_EQ(clear.status, 503);
  // Of these three, only plain http to a remote host is refused; https and loopback http pass.
  EXPECT_TRUE(reject_store_url("http://store.example"));
  EXPECT_FALSE(reject_store_url("https://store.example"));
  EXPECT_FALSE(reject_store_url("http://127.0.0.1:9"));
}

TEST(StoreClient, BaseUrlComesFromTheConfigurationThenTheSetting) {
  // The setting starts empty, so the built-in address is the last resort.
  config::Settings settings;
  EXPECT_EQ(store_base_url("", settings), kDefaultStoreUrl);
  // Blanks and three slashes show the order of cleaning: trimming first exposes the slashes, which
  // are then removed.
  settings.quorvia_store_url = " https://s.example/// ";
  EXPECT_EQ(store_base_url("", settings), "https://s.example");
  EXPECT_EQ(store_base_url("http://127.0.0.1:9/", settings), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace quorvia::store
