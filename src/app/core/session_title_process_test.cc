// The title summariser in the real program: the executable that the tests start is built like the one a developer
// runs, so a new conversation's first streamed turn asks the model for a title beside the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/common/json.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/launcher_run.h"
#include "app/testing/served_quorvia.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;

bool asks_for_a_title(const testing::RecordedRequest& request) {
  const Json& messages = json::member(request.body, "messages");
  if (!messages.is_array() || messages.empty()) return false;
  return json::value_text(json::member(messages[0], "content")).find("会话标题编辑器") != std::string::npos;
}

TEST(SessionTitleProcess, TheProgramSummarisesTheTitleOfANewConversation) {
  // Every model call waits until the title has been asked for, so the turn cannot title the session first.
  testing::FakeModelServer model;
  model.set_fallback(testing::FakeReply::text("{}").after_gate("go"));
  testing::TempDir dir("quorvia-title-process");
  testing::ServedQuorvia server(dir, testing::private_port_block(1),
                                {{"DEMO_MODEL_BASE_URL", model.base_url()},
                                 {"DEMO_MODEL_NAME", "title-model"},
                                 {"DEMO_MODEL_API_KEY", "sk-title-process"}});
  ASSERT_TRUE(server.up()) << server.log();
  const int port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
  testing::TestClient client(port);
  const testing::HttpResult login = client.post(
      "/api/auth/login", Json{{"tenant_id", "tenant_demo"}, {"username", "user_demo"}, {"password", "vrmq"}});
  ASSERT_EQ(login.status, 200) << login.body;
  client.bearer(login.json()["token"].get<std::string>());

  const Json body{
      {"tenant_id", "tenant_demo"}, {"agent_id", "agent_tenant_demo_overall"}, {"message", "我的退款到哪了"}};
  std::thread turn(
      [&] { client.stream("POST", "/api/chat/stream", body.dump(), [](std::string_view) { return true; }); });
  const bool asked = testing::eventually(
      [&] {
        for (const testing::RecordedRequest& request : model.requests()) {
          if (asks_for_a_title(request)) return true;
        }
        return false;
      },
      30s, 20ms);
  model.open_gate("go");
  turn.join();
  server.stop();
  EXPECT_TRUE(asked) << server.log();
}

}  // namespace
}  // namespace quorvia::core
