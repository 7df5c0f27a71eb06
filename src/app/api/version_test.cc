#include "app/api/version.h"

#include <gtest/gtest.h>

#include "app/http/router.h"
#include "app/testing/test_server.h"
#include "app/version.h"

namespace quorvia::api {
namespace {

TEST(VersionApiTest, AnswersTheBuildVersionWithoutAToken) {
  http::Router app;
  // Any token check would refuse: the version route must not ask for one.
  app.set_authenticator([](db::Session&, const std::optional<std::string>&) -> db::User {
    throw http::HttpError(401, "Not authenticated");
  });
  register_version_routes(app);
  testing::TestServer server(app);
  const testing::HttpResult r = server.client().get("/api/version");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"version":")") + kAppVersion + "\"}");
}

}  // namespace
}  // namespace quorvia::api
