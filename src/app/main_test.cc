#include "app/main.h"

#include <gtest/gtest.h>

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

TEST(ApplicationStartupTest, AFailingDatabaseStopsTheStart) {
  testing::ApplicationFixture fixture;
  ApplicationConfig config = fixture.app_config();
  config.database = db::Database("sqlite:///" + (fixture.data_dir / "missing-folder" / "x.db").string());
  http::Router app = build_application(config);
  EXPECT_ANY_THROW(app.run_startup_hooks());
}

}  // namespace
}  // namespace quorvia
