#include "app/main.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/api/sessions.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/stop_signal.h"
#include "app/general_skills/package.h"
#include "app/scheduled_tasks/worker.h"
#include "app/skills/skill_file_text.h"
#include "app/testing/application_fixture.h"
#include "app/testing/test_server.h"

namespace quorvia {
namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  testing::ApplicationFixture fixture;
  http::Router app = build_application(fixture.app_config());
  testing::TestServer server{app};
};

TEST_F(ApplicationTest, HealthAnswersWithoutToken) {
  testing::HttpResult r = server.client().get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","app":"Quorvia"})");
}

TEST_F(ApplicationTest, OnlyTrustedHostNamesReachAnyRoute) {
  struct Case {
    std::string host;
    int status;
  };
  const std::string port = std::to_string(server.port());
  for (const Case& c : std::vector<Case>{{"evil.com", 400},
                                         {"evil.com:" + port, 400},
                                         {"127.0.0.1:" + port, 200},
                                         {"localhost:" + port, 200},
                                         {"[::1]:" + port, 200},
                                         {"LOCALHOST", 200}}) {
    testing::TestClient client = server.client();
    client.header("Host", c.host);
    EXPECT_EQ(client.get("/api/health").status, c.status) << c.host;
  }
  testing::TestClient evil = server.client();
  evil.header("Host", "evil.com");
  testing::HttpResult r = evil.get("/api/version");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid host header");
}

TEST_F(ApplicationTest, CorsPreflightFromAnAllowedOrigin) {
  const httplib::Headers preflight = {{"Origin", "http://localhost:5173"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "authorization,content-type"}};
  testing::HttpResult ok = server.client().send("OPTIONS", "/api/auth/login", "", "", preflight);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "true");

  const httplib::Headers foreign = {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}};
  EXPECT_EQ(server.client().send("OPTIONS", "/api/auth/login", "", "", foreign).status, 400);
}

TEST_F(ApplicationTest, SeededAdministratorLogsInAndReadsTenantSettings) {
  testing::HttpResult login = server.client().post(
      "/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", "admin"}, {"password", "plokt"}});
  ASSERT_EQ(login.status, 200) << login.body;
  testing::TestClient client = server.client();
  client.bearer(login.json()["token"].get<std::string>());
  EXPECT_EQ(client.get("/api/auth/me").json()["role"], "admin");
  EXPECT_EQ(client.get("/api/enterprise/ui-config?tenant_id=tenant_demo").status, 200);
  EXPECT_EQ(client.get("/api/chat/ui-config?tenant_id=tenant_demo").status, 200);
  EXPECT_EQ(client.get("/api/enterprise/persona?tenant_id=tenant_demo").status, 200);
  EXPECT_EQ(server.client().get("/api/enterprise/persona?tenant_id=tenant_demo").status, 401);
}

// The caller's rights come from the user row on every request, also while the row is kept between requests and
// /api/auth/me is answered without a worker: a role change shows from the next request, a deleted account's token
// stops at once.
TEST_F(ApplicationTest, RoleChangesAndDeletionsApplyFromTheNextRequest) {
  auto token_of = [&](const char* username, const char* password) {
    testing::HttpResult login = server.client().post(
        "/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", username}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.body;
    return login.json().value("token", std::string());
  };
  testing::TestClient admin = server.client();
  admin.bearer(token_of("admin", "plokt"));
  testing::HttpResult created = admin.post(
      "/api/auth/users", {{"tenant_id", "tenant_demo"}, {"username", "rights"}, {"password", "rights-pass"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["id"];
  testing::TestClient member = server.client();
  member.bearer(token_of("rights", "rights-pass"));

  for (const char* role : {"admin", "member", "admin"}) {
    SCOPED_TRACE(role);
    EXPECT_NE(member.get("/api/auth/me").json()["role"], role);
    ASSERT_EQ(admin.put("/api/auth/users/" + id, {{"tenant_id", "tenant_demo"}, {"role", role}}).status, 200);
    EXPECT_EQ(member.get("/api/auth/me").json()["role"], role);
    EXPECT_EQ(member.get("/api/auth/me").json()["role"], role);
  }
  ASSERT_EQ(admin.put("/api/auth/users/" + id, {{"tenant_id", "tenant_demo"}, {"role", "member"}}).status, 200);
  EXPECT_EQ(member.get("/api/auth/me").json()["role"], "member");
  ASSERT_EQ(admin.del("/api/auth/users/" + id + "?tenant_id=tenant_demo").status, 200);
  const testing::HttpResult gone = member.get("/api/auth/me");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.json()["detail"], "Invalid user token");
}

TEST_F(ApplicationTest, UpdateRoutesAreThereWithoutARelease) {
  testing::HttpResult check = server.client().send("POST", "/api/update/check");
  EXPECT_EQ(check.status, 200);
  Json status = check.json();
  EXPECT_EQ(status["available"], false);
  EXPECT_TRUE(status["version"].is_null());
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["stale"], false);

  testing::HttpResult apply = server.client().send("POST", "/api/update/apply");
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(apply.json()["detail"], "目前沒有已下載完成、等待重啟的更新。請先「檢查更新」並完成下載。");
}

// The first answer to `request`, sent whole on a fresh loopback connection (the body may be left unsent: the
// server answers a body it refuses by its announced length alone).
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// JSON bodies are held whole up to 8 MiB; the routes that carry files as base64 (or stream them) take their
// largest allowed bodies, so that their own checks still answer those. Bodies of tens of MiB through the sanitizer
// build would cost minutes: the caps the routes declare are read, and the server's handling of a route's own cap
// is tested with the server (ServerLimits). The bodies of a few MiB are sent.
TEST_F(ApplicationTest, FileCarryingRoutesTakeTheirLargestBodiesAndTheOthersHoldEightMebibytes) {
  constexpr std::size_t kDefaultCap = 8u << 20;
  const auto base64_size = [](std::uint64_t bytes) { return static_cast<std::size_t>(4 * ((bytes + 2) / 3)); };
  struct Case {
    const char* name;
    std::string path;
    std::size_t largest;  // the largest body the route's own checks must see
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"document upload", "/api/enterprise/knowledge/documents", 64u << 20, false},
      {"OKF bundle import", "/api/enterprise/knowledge/okf/import", 64u << 20, false},
      {"general-skill files", "/api/enterprise/general-skills/import", 64u << 20, false},
      {"general-skill package", "/api/enterprise/general-skills/import-package",
       base64_size(general_skills::kMaxClawhubPackageBytes + 1), false},
      {"skill source file", "/api/enterprise/skills/files/extract", base64_size(skills::kMaxSkillFileBytes + 1), false},
      {"chat attachment", "/api/chat/attachments", api::kMaxChatAttachmentBytes + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<http::BodyLimit> cap = app.body_limit("POST", c.path);
    ASSERT_TRUE(cap.has_value());
    EXPECT_GE(cap->max_bytes, c.largest);
    EXPECT_EQ(cap->streamed, c.streamed);
  }
  EXPECT_FALSE(app.body_limit("POST", "/api/auth/login").has_value());
  EXPECT_FALSE(app.body_limit("POST", "/api/enterprise/agents").has_value());

  testing::HttpResult login = server.client().post(
      "/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", "admin"}, {"password", "plokt"}});
  ASSERT_EQ(login.status, 200) << login.body;
  testing::TestClient admin = server.client();
  admin.bearer(login.json()["token"].get<std::string>());

  // A source file one byte over its limit: the extraction's own 413, not the server's.
  const testing::HttpResult file =
      admin.post("/api/enterprise/skills/files/extract",
                 {{"filename", "big.md"},
                  {"content_base64", enc::base64_encode(std::string(skills::kMaxSkillFileBytes + 1, 'a'))}});
  EXPECT_EQ(file.status, 413);
  EXPECT_EQ(file.json()["detail"], "File is too large");

  // Other routes: a body of exactly 8 MiB reaches the route (here its JSON check), one byte more is the server's.
  std::string at_cap = R"({"tenant_id":")";
  at_cap.resize(kDefaultCap, 'x');
  const testing::HttpResult whole = server.client().send("POST", "/api/auth/login", at_cap, "application/json");
  EXPECT_EQ(whole.status, 422) << whole.body.substr(0, 200);
  const std::string over = raw_exchange(server.port(),
                                        "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(kDefaultCap + 1) + "\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413")) << over;
}

TEST(ApplicationStartupTest, AFailingDatabaseStopsTheStart) {
  testing::ApplicationFixture fixture;
  ApplicationConfig config = fixture.app_config();
  config.database = db::Database("sqlite:///" + (fixture.data_dir / "missing-folder" / "x.db").string());
  http::Router app = build_application(config);
  EXPECT_ANY_THROW(app.run_startup_hooks());
}

// A database with one page overwritten by noise reaches its user as it was found: the application's start and the
// stand-alone worker's refuse it before anything writes to it, naming the file and saying it was not changed.
TEST(ApplicationStartupTest, ADamagedDatabaseIsRefusedAndLeftAsItWas) {
  testing::ApplicationFixture fixture;
  const std::filesystem::path file = fixture.data_dir / "damaged.db";
  const auto config_on = [&](const db::Database& database) {
    ApplicationConfig config = fixture.app_config();
    config.database = database;
    return config;
  };
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    const ApplicationConfig config = config_on(db::Database("sqlite:///" + file.string()));
    migration::prepare_database(config.database, config.settings, config.secrets);
    db::Database database = config.database;
    db::Session s = database.session();
    page = *db::as_int(
        db::get(s.rows("SELECT rootpage FROM sqlite_master WHERE name = 'persona_configs'").at(0), "rootpage"));
    page_size = *db::as_int(db::get(s.rows("PRAGMA page_size").at(0), "page_size"));
  }  // every connection closed: the log is copied into the file and removed
  ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((page - 1) * page_size);
    std::string noise(static_cast<std::size_t>(page_size), '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  const std::string damaged = fs::read_file(file).value_or("");
  const auto expect_refused = [&](const std::function<void()>& start, const char* who) {
    try {
      start();
      ADD_FAILURE() << who << " took a damaged database";
    } catch (const db::DatabaseRefused& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file.string()), std::string::npos) << who << ": " << what;
      EXPECT_NE(what.find("not changed"), std::string::npos) << who << ": " << what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << who << " met the damage only after it began: " << e.what();
    }
    EXPECT_TRUE(fs::read_file(file).value_or("") == damaged) << who << " changed the damaged file";
  };
  expect_refused(
      [&] {
        http::Router app = build_application(config_on(db::Database("sqlite:///" + file.string())));
        app.run_startup_hooks();
      },
      "the application's start");
  expect_refused(
      [&] {
        StopSignal stop;
        scheduled_tasks::run_worker(worker_options(config_on(db::Database("sqlite:///" + file.string()))), stop, true);
      },
      "the stand-alone worker's start");
}

}  // namespace
}  // namespace quorvia
