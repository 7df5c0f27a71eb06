// JSON bodies that nest deeper than the parse limit, or hold numbers beyond the double range, over real HTTP
// against the whole application: a 422 like any other invalid JSON body, and the server keeps serving.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/main.h"
#include "app/testing/shapes.h"
#include "app/testing/application_fixture.h"
#include "app/testing/test_server.h"

namespace quorvia {
namespace {

using testing::HttpResult;

using testing::kNestedArrays;
using testing::kNestedObjects;
using testing::nest;

// The whole detail list is compared, so a second issue or another wording fails the test too. The
// offset counts bytes from the start of the body: a body wrong at its first byte would give
// ["body", 0].
Json json_invalid_at(std::size_t offset) {
  return Json::array(
      {{{"loc", Json::array({"body", offset})}, {"msg", "JSON decode error"}, {"type", "json_invalid"}}});
}

// Each test gets its own application and server. The members depend on each other in declaration
// order: the app needs the fixture's configuration and the server needs the app, so they must not
// be reordered.
class JsonBodyTest : public ::testing::Test {
 protected:
  // The login runs over HTTP, which works here because the server member is already built. The
  // check is an EXPECT because ASSERT macros return from their function and do not compile in a
  // constructor.
  JsonBodyTest() {
    const HttpResult login = server.client().post(
        "/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", "admin"}, {"password", "plokt"}});
    EXPECT_EQ(login.status, 200) << login.body;
    token = login.json().value("token", "");
  }

  HttpResult post_raw(const std::string& path, const std::string& body, const std::string& content_type) {
    testing::TestClient client = server.client();
    // The login goes out without a token, so that case shows what an anonymous client gets.
    if (path != "/api/auth/login") client.bearer(token);
    return client.send("POST", path, body, content_type);
  }

  testing::ApplicationFixture fixture;
  http::Router app = build_application(fixture.app_config());
  testing::TestServer server{app};
  std::string token;
};

TEST_F(JsonBodyTest, NestingBeyondTheLimitIsA422AtItsBracketAndTheServerLives) {
  struct Route {
    const char* name;
    std::string path, content_type;
    // Text before and after the nested value, and the levels the text before opens.
    std::string before, after;
    // Counted so that a case's level number is the depth of the whole body: the agent text opens
    // the outer object and "metadata", so 201 levels ask nest() for 199.
    std::size_t before_levels;
  };
  const std::vector<Route> routes = {
      {"agent metadata", "/api/enterprise/agents", "application/json",
       R"({"tenant_id":"tenant_demo","name":"NAME","metadata":{"x":)", "}}", 2},
      // A plain form post any page can send: no token, no preflight.
      {"text/plain login", "/api/auth/login", "text/plain", R"({"zzz":)",
       R"(,"tenant_id":"tenant_demo","username":"admin","password":"plokt"})", 1},
  };
  // Gives every agent body a name of its own ("deep 1", "deep 2"), so that no case repeats the
  // name of an earlier one.
  int made = 0;
  for (const Route& route : routes) {
    for (const testing::NestShape& shape : {kNestedArrays, kNestedObjects}) {
      for (std::size_t levels :
           {std::size_t{199}, std::size_t{200}, std::size_t{201}, std::size_t{5000}, std::size_t{1000000}}) {
        SCOPED_TRACE(std::string(route.name) + ", " + shape.name + ", " + std::to_string(levels) + " levels");
        std::string before = route.before;
        if (const std::size_t at = before.find("NAME"); at != std::string::npos) {
          before.replace(at, 4, "deep " + std::to_string(++made));
        }
        const std::string body = before + nest(shape, levels - route.before_levels) + route.after;
        const HttpResult r = post_raw(route.path, body, route.content_type);
        // The expected outcome follows json::kMaxDepth, while the level list above is fixed. If
        // the limit changes, the list needs values on both sides of it again.
        if (levels <= json::kMaxDepth) {
          EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        } else {
          ASSERT_EQ(r.status, 422) << r.error;
          // The first opening past the limit is the one reported. Were the limit 200, the agent
          // text's 2 levels would leave room for 198 openings, so the offset is the text's length
          // plus 198 times the length of one opening.
          const std::size_t bracket = before.size() + (json::kMaxDepth - route.before_levels) * shape.open.size();
          EXPECT_EQ(r.json()["detail"], json_invalid_at(bracket));
        }
        // Asked after each body, so a server brought down by one stops the test at the case that
        // did it.
        ASSERT_EQ(server.client().get("/api/health").status, 200);
      }
    }
  }
}

TEST_F(JsonBodyTest, NumbersBeyondTheDoubleRangeAreA422AtTheNumber) {
  const std::string model_config = R"({"tenant_id":"tenant_demo","name":"m","model":"x",)";
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/enterprise/model-configs", model_config + R"("temperature":1e999})"},
           {"/api/enterprise/model-configs", model_config + R"("max_output_tokens":-1e999})"},
           {"/api/enterprise/agents", R"({"tenant_id":"tenant_demo","name":"n","metadata":{"x":1e999}})"},
       }) {
    SCOPED_TRACE(body);
    const HttpResult r = post_raw(path, body, "application/json");
    ASSERT_EQ(r.status, 422) << r.body;
    // The offset is that of the number's first character, sign included: the comparison is 1 for
    // -1e999, which moves the offset back onto the minus, and 0 otherwise.
    const std::size_t number = body.find("1e999") - (body[body.find("1e999") - 1] == '-');
    EXPECT_EQ(r.json()["detail"], json_invalid_at(number));
  }
  // A whole number beyond the member's range is a value issue at the field.
  for (const char* tokens : {"1e300", "-1e300", "18446744073709551616"}) {
    SCOPED_TRACE(tokens);
    // These tokens fit a double (1e300 is below its maximum of about 1.8e308, and the last is
    // 2^64), so parsing succeeds and the issue names the field, not an offset.
    const HttpResult r = post_raw("/api/enterprise/model-configs",
                                  model_config + R"("max_output_tokens":)" + tokens + "}", "application/json");
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json()["detail"],
              Json::array({{{"loc", Json::array({"body", "max_output_tokens"})},
                            {"msg", "Unable to parse input string as an integer, exceeded maximum size"},
                            {"type", "int_parsing_size"}}}));
  }
  EXPECT_EQ(server.client().get("/api/health").status, 200);
}

}  // namespace
}  // namespace quorvia
