// The MCP client against the reference server from npm (tests/mcp_everything), over all three transports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/testing/mcp_fakes.h"
#include "app/tools/mcp_client.h"

namespace quorvia::tools {
namespace {

using testing::EverythingServer;

bool has_tool(const Json& tools, const std::string& name) {
  for (const Json& t : tools) {
    if (t["name"] == name) return true;
  }
  return false;
}

class McpEverything : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(EverythingServer::entry_script())) {
      GTEST_SKIP() << "run scripts/install-test-npm first (make test does)";
    }
  }

  static void lists_and_echoes(const Json& config) {
    const Json tools = list_mcp_tools(config, 15);
    EXPECT_TRUE(has_tool(tools, "echo")) << tools;
    EXPECT_TRUE(has_tool(tools, "get-env")) << tools;
    EXPECT_EQ(execute_mcp_tool(config, {{"message", "hi"}}, 15, "echo"), "Echo: hi");
  }
};

TEST_F(McpEverything, Stdio) { lists_and_echoes(EverythingServer::stdio_config()); }

TEST_F(McpEverything, StreamableHttp) {
  EverythingServer server("streamableHttp");
  ASSERT_TRUE(server.ready());
  lists_and_echoes({{"transport", "streamable_http"}, {"url", server.url("/mcp")}});
}

TEST_F(McpEverything, Sse) {
  EverythingServer server("sse");
  ASSERT_TRUE(server.ready());
  lists_and_echoes({{"transport", "sse"}, {"url", server.url("/sse")}});
}

// The server's secrets never reach a stdio server: only the basic variables and the row's own env do. This test
// case runs as a process of its own, and the variables are removed again at its end.
TEST_F(McpEverything, StdioServerSeesNoSecretsOfThisProcess) {
  const char* planted[] = {"APP_SECRET", "DEMO_MODEL_API_KEY", "QUORVIA_MCP_TEST_TOKEN"};
  for (const char* name : planted) ::setenv(name, "planted-secret-value", 1);
  Json answer;
  try {
    answer = execute_mcp_tool(EverythingServer::stdio_config({{"ROW_VARIABLE", "row-value"}}), Json::object(), 15,
                              "get-env");
  } catch (...) {
    for (const char* name : planted) ::unsetenv(name);
    throw;
  }
  for (const char* name : planted) ::unsetenv(name);
  const std::string text = answer.is_string() ? answer.get<std::string>() : json::dump_compact(answer);
  EXPECT_NE(text.find("ROW_VARIABLE"), std::string::npos) << text;
  EXPECT_NE(text.find("row-value"), std::string::npos);
  EXPECT_EQ(text.find("planted-secret-value"), std::string::npos) << text;
  for (const char* name : planted) EXPECT_EQ(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace quorvia::tools
