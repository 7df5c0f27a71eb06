/*
 * Runs the demo server's tools by two routes, directly through execute_builtin_mcp and through the
 * MCP client, and expects the same JSON from both. A direct call carries the tool name inside its
 * configuration, while a client call passes it as an argument and the client writes it in. Totals
 * are also compared as dumped text, which shows whether a number stayed whole or became a
 * fraction.
 */
#include "app/tools/mcp_builtin.h"

#include <gtest/gtest.h>

#include "app/tools/mcp_client.h"

namespace quorvia::tools {
namespace {

const Json kDemo = Json{{"server", "builtin.demo"}};

TEST(McpBuiltin, ToolAnswers) {
  struct Case {
    const char* tool;
    Json arguments;
    Json expected;
  };
  // Besides plain answers, the rows fix three conversions. The length in echo counts characters,
  // not bytes: two Chinese characters, a blank and three letters give 6, though they take 10 bytes
  // in UTF-8. A product is found despite outer blanks (" A1 ") or lower case ("a3"), and a miss
  // reports the query in lower case ("a2").
  const Case cases[] = {
      {"sum", {{"numbers", {1, 2.5}}}, {{"numbers", {1, 2.5}}, {"total", 3.5}, {"count", 2}}},
      {"sum", {{"numbers", Json::array()}}, {{"numbers", Json::array()}, {"total", 0}, {"count", 0}}},
      {"sum", {{"numbers", {1, 2}}}, {{"numbers", {1, 2}}, {"total", 3}, {"count", 2}}},
      {"product_lookup",
       {{"product_id", " A1 "}},
       {{"found", true}, {"product_id", "A1"}, {"display_name", "A1 标准商品"}, {"price", 129.0}, {"currency", "CNY"}}},
      {"product_lookup",
       {{"product_name", "a3"}},
       {{"found", true}, {"product_id", "A3"}, {"display_name", "A3 高阶商品"}, {"price", 239.0}, {"currency", "CNY"}}},
      {"product_lookup", {{"product_id", "A2"}}, {{"found", false}, {"query", "a2"}}},
      {"echo", Json::object(), {{"text", ""}, {"length", 0}}},
      {"echo", {{"text", "你好 mcp"}}, {{"text", "你好 mcp"}, {"length", 6}}},
  };
  for (const Case& c : cases) {
    Json config = kDemo;
    config["tool"] = c.tool;
    EXPECT_EQ(execute_builtin_mcp(config, c.arguments), c.expected) << c.tool << " " << c.arguments;
    // Through the client the answer is the same (no session, no result extraction).
    EXPECT_EQ(execute_mcp_tool(kDemo, c.arguments, 1, c.tool), c.expected) << c.tool;
  }
  // A whole total stays an integer in JSON, a fractional one does not.
  EXPECT_EQ(json::dump_compact(execute_mcp_tool(kDemo, {{"numbers", {1, 2}}}, 1, "sum")["total"]), "3");
}

TEST(McpBuiltin, SumNeverWrapsAndStaysWholeWhileTheTotalFits) {
  struct Case {
    const char* numbers;  // as the arguments arrive, in JSON
    const char* total;
  };
  // The rows walk along the edges of the 64-bit types. 9223372036854775807 + 1 no longer fits
  // signed but fits unsigned, so it stays whole; 18446744073709551615 + 1 fits neither and becomes
  // a floating-point number. A total may also come back into range: 18446744073709551615 less
  // 9223372036854775808 twice is exactly -1.
  const Case cases[] = {
      {"[9223372036854775807, 1]", "9223372036854775808"},
      {"[18446744073709551615, -1]", "18446744073709551614"},
      {"[18446744073709551615, 1]", "1.8446744073709552e+19"},
      {"[-9223372036854775808, -1]", "-9.223372036854776e+18"},
      {"[9223372036854775807, 9223372036854775807, -9223372036854775807]", "9223372036854775807"},
      {"[18446744073709551615, -9223372036854775808, -9223372036854775808]", "-1"},
      {"[-5, 3]", "-2"},
      {"[9223372036854775807, 0.5]", "9.223372036854776e+18"},
  };
  Json config = kDemo;
  config["tool"] = "sum";
  for (const Case& c : cases) {
    const Json answer = execute_builtin_mcp(config, Json{{"numbers", json::parse(c.numbers)}});
    EXPECT_EQ(json::dump_compact(answer["total"]), c.total) << c.numbers;
  }
}

TEST(McpBuiltin, Refusals) {
  struct Case {
    Json config;
    Json arguments;
    const char* message;
  };
  // A boolean does not count as a number, and text such as "1,2" is not split into numbers. When
  // no server is named, the message shows <empty> in its place.
  const Case cases[] = {
      {{{"server", "builtin.demo"}, {"tool", "sum"}}, {{"numbers", {1, true}}}, "sum 工具需要 numbers 数字数组。"},
      {{{"server", "builtin.demo"}, {"tool", "sum"}}, {{"numbers", "1,2"}}, "sum 工具需要 numbers 数字数组。"},
      {{{"server", "builtin.demo"}, {"tool", "nope"}}, Json::object(), "不支持的内置 MCP tool：nope"},
      {{{"server", "builtin.other"}, {"tool", "echo"}}, Json::object(), "不支持的内置 MCP server：builtin.other"},
      {{{"tool", "echo"}}, Json::object(), "不支持的内置 MCP server：<empty>"},
  };
  for (const Case& c : cases) {
    try {
      execute_builtin_mcp(c.config, c.arguments);
      ADD_FAILURE() << c.config;
    } catch (const BuiltinMCPError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(McpBuiltin, ListingWithOrWithoutServerName) {
  // Listing accepts a missing server name because a configuration without transport, command or
  // address falls back to the demo server.
  for (const Json& config : {kDemo, Json::object(), Json{{"server_id", "builtin.demo"}}}) {
    const Json tools = list_mcp_tools(config);
    ASSERT_EQ(tools.size(), 3u) << config;
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[1]["name"], "sum");
    EXPECT_EQ(tools[2]["name"], "product_lookup");
    EXPECT_EQ(tools[2]["description"], "查询 demo 商品价格数据。");
    EXPECT_EQ(tools[2]["input_schema"]["required"], Json::array({"product_id"}));
    EXPECT_EQ(tools[2]["output_schema"]["properties"]["price"]["type"], "number");
    EXPECT_EQ(tools[0]["output_schema"]["properties"]["length"]["type"], "integer");
  }
  // BuiltinMCPError derives from invalid_argument and MCPClientError from runtime_error, so this
  // passes only because the client translates the refusal.
  EXPECT_THROW(list_mcp_tools(Json{{"transport", "builtin"}, {"server", "x"}}), MCPClientError);
  // An empty configuration is the demo server, but a call still needs the server's name.
  try {
    execute_mcp_tool(Json::object(), Json::object(), 1, "echo");
    ADD_FAILURE();
  } catch (const MCPClientError& e) {
    EXPECT_STREQ(e.what(), "不支持的内置 MCP server：<empty>");
  }
}

}  // namespace
}  // namespace quorvia::tools
