/*
 * Tests the MCP client first through its pure functions, by tables of inputs and results, and then
 * against live peers: scripts run as child processes for stdio, and a fake HTTP server for
 * streamable HTTP and server-sent events. Protocol failures are compared by message text through
 * client_error, while failures that must keep their own type are caught separately. Where a wait
 * could hang, the elapsed time is checked against a bound that leaves room for a slow machine.
 */
#include "app/tools/mcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/common/http_client.h"
#include "app/common/process.h"
#include "app/db/models/tools.h"
#include "app/http/server.h"
#include "app/testing/mcp_fakes.h"
#include "app/testing/temp_dir.h"
#include "app/tools/mcp_session.h"

namespace quorvia::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeMcpHttpServer;

// Measured on the steady clock, so a change of the system time during a test cannot falsify the
// bounds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The text of the MCPClientError that `call` throws ("" and a test failure when it throws none).
template <class F>
std::string client_error(F&& call) {
  // Only MCPClientError is caught. Any other exception escapes and fails the test, so a use of
  // this helper also checks the type.
  try {
    call();
  } catch (const MCPClientError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no MCPClientError";
  return "";
}

// The reply repeats the request's id, which is how the client matches the two. The message must
// therefore be a request: a notification has no id to copy.
std::string rpc_reply(const Json& message, const Json& result) {
  return json::dump_compact(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
}

TEST(McpClient, ChoosesTheTransport) {
  // Several rows hold two competing hints, to fix which one wins: a command beats a url, an
  // explicit transport beats a command, and the demo server's name beats a command too. An unknown
  // transport passes through unchanged and is refused only when an operation tries to use it, as
  // checked below.
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "builtin"},
      {{{"command", "srv"}, {"url", "http://x"}}, "stdio"},
      {{{"transport", " STREAMABLE_HTTP "}}, "http"},
      {{{"transport", "SSE"}, {"command", "srv"}}, "sse"},
      {{{"server_id", "builtin.demo"}, {"command", "srv"}}, "builtin"},
      {{{"endpoint", "http://x"}}, "http"},
      {{{"transport", "websocket"}}, "websocket"},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(normalize_transport(config), expected) << config;
  EXPECT_EQ(client_error([] {
              execute_mcp_tool({{"transport", "websocket"}}, Json::object(), 1, "t");
            }),
            "不支持的 MCP transport：websocket");
  EXPECT_EQ(client_error([] { list_mcp_tools({{"transport", "websocket"}}); }), "不支持的 MCP transport：websocket");
  // The tool name is checked before anything is opened, also for the demo server.
  EXPECT_EQ(client_error([] {
              execute_mcp_tool({{"server", "builtin.demo"}, {"tool", " "}}, Json::object());
            }),
            "MCP 调用缺少 tool 名称。");
}

TEST(McpClient, FlatConfigurationOfASavedServer) {
  db::MCPServer row;
  row.transport = "stdio";
  row.command = "/usr/bin/python3";
  row.args_json = Json::array({"a.py"});
  // With neither environment nor directory set on the row, the two keys are absent rather than
  // empty; whole-object equality would show them otherwise.
  EXPECT_EQ(mcp_server_config(row),
            (Json{{"transport", "stdio"}, {"command", "/usr/bin/python3"}, {"args", {"a.py"}}}));
  row.env_json = {{"K", "v"}};
  row.cwd = "/tmp";
  EXPECT_EQ(mcp_server_config(row)["env"], (Json{{"K", "v"}}));
  EXPECT_EQ(mcp_server_config(row)["cwd"], "/tmp");

  db::MCPServer http;
  http.transport = "";
  // An empty transport becomes "streamable_http", and the missing address is written as "", so
  // "url" is there for this kind in any case.
  EXPECT_EQ(mcp_server_config(http), (Json{{"transport", "streamable_http"}, {"url", ""}}));
  http.transport = "sse";
  http.url = "http://h/sse";
  http.headers_json = {{"X-Key", "${secret.K}"}};
  // The ${secret.K} placeholder is copied as it stands; building the configuration does not
  // resolve it.
  EXPECT_EQ(mcp_server_config(http),
            (Json{{"transport", "sse"}, {"url", "http://h/sse"}, {"headers", {{"X-Key", "${secret.K}"}}}}));
  db::MCPServer builtin;
  builtin.transport = "builtin";
  EXPECT_EQ(mcp_server_config(builtin), (Json{{"transport", "builtin"}, {"server", "builtin.demo"}}));
}

TEST(McpClient, ExtractsToolResults) {
  auto text = [](const char* t) { return Json{{"type", "text"}, {"text", t}}; };
  // The first three rows separate the handling of text: JSON inside blanks is parsed, other text
  // keeps its blanks, and blank text becomes "". An item of another type stays whole beside the
  // parsed 1, and a result whose content is not an array comes back untouched.
  const std::pair<Json, Json> cases[] = {
      {Json{{"content", {text(" {\"a\": 1} ")}}}, Json{{"a", 1}}},
      {Json{{"content", {text("  plain words  ")}}}, "  plain words  "},
      {Json{{"content", {text("   ")}}}, ""},
      {Json{{"content", {text("1"), Json{{"type", "image"}, {"data", "x"}}}}},
       Json::array({1, Json{{"type", "image"}, {"data", "x"}}})},
      {Json{{"content", Json::array()}}, Json::array()},
      {Json{{"content", "not a list"}, {"x", 1}}, Json{{"content", "not a list"}, {"x", 1}}},
      {Json("bare"), Json("bare")},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(extract_tool_result(result), expected) << result;

  // With no text to quote, the client falls back to a message of its own.
  EXPECT_EQ(client_error([] {
              extract_tool_result({{"isError", true}, {"content", Json::array()}});
            }),
            "MCP tool returned isError=true。");
  EXPECT_EQ(client_error([&] {
              extract_tool_result({{"isError", true}, {"content", {text("bad"), text(""), text("worse")}}});
            }),
            "bad\nworse");
}

TEST(McpClient, ResolvesEndpointReferencesAndComparesOrigins) {
  // The base has both a file-like last segment and a query, so each reference shows what is kept.
  // "messages" replaces "sse" and drops the query, "../up" also climbs out of /mcp, and "?s=2"
  // keeps the path but replaces the query.
  const std::string base = "http://127.0.0.1:9/mcp/sse?x=1";
  EXPECT_EQ(mcp::resolve_reference(base, "/messages?sessionId=a"), "http://127.0.0.1:9/messages?sessionId=a");
  EXPECT_EQ(mcp::resolve_reference(base, "messages"), "http://127.0.0.1:9/mcp/messages");
  EXPECT_EQ(mcp::resolve_reference(base, "../up"), "http://127.0.0.1:9/up");
  EXPECT_EQ(mcp::resolve_reference(base, "?s=2"), "http://127.0.0.1:9/mcp/sse?s=2");
  EXPECT_EQ(mcp::resolve_reference(base, "//evil.test/m"), "http://evil.test/m");
  // Host names compare without regard to case, and a missing port means the scheme's default, here
  // 443 for https. Scheme, host and port must all agree, as the next two checks show.
  EXPECT_TRUE(mcp::same_origin("https://H.example/a", "https://h.example:443/b"));
  EXPECT_FALSE(mcp::same_origin("http://h:80/a", "http://h:81/a"));
  EXPECT_FALSE(mcp::same_origin("http://h/a", "https://h/a"));
  // Read as the HTTP client reads them: one slash after the scheme still names a host.
  EXPECT_EQ(mcp::resolve_reference(base, "http:/evil.test/m"), "http://evil.test/m");
  EXPECT_FALSE(mcp::same_origin(mcp::resolve_reference(base, "HTTP:/evil.test/m"), base));
  EXPECT_TRUE(mcp::same_origin("http:/127.0.0.1:9/m", base));
  EXPECT_TRUE(mcp::same_origin("http://127.1:9/m", base));
  // What stands before the @ is user information, so the host here is evil.test although the
  // address begins like the base.
  EXPECT_FALSE(mcp::same_origin("http://127.0.0.1:9@evil.test:9/m", base));
}

// ---- stdio ------------------------------------------------------------------------------------------------

TEST(McpStdio, DemoScriptListsAndAnswersProductLookup) {
  const Json config{{"transport", "stdio"},
                    {"command", testing::kSystemPython},
                    {"args", {testing::demo_stdio_server_script().string()}}};
  // Each operation in this test starts a child process of its own, because the client keeps no
  // session between calls.
  const Json tools = list_mcp_tools(config, 10);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "product_lookup");
  EXPECT_EQ(tools[0]["input_schema"]["required"], Json::array({"product_id"}));
  const Json answer = execute_mcp_tool(config, {{"product_id", " A1 "}}, 10, "product_lookup");
  EXPECT_EQ(answer, (Json{{"found", true},
                          {"product_id", "A1"},
                          {"display_name", "A1 标准商品"},
                          {"price", 129.0},
                          {"currency", "CNY"}}));
  EXPECT_EQ(execute_mcp_tool(config, {{"product_id", "A2"}}, 10, "product_lookup"),
            (Json{{"found", false}, {"query", "a2"}}));
}

class McpStdioHostile : public ::testing::Test {
 protected:
  // The directory must be declared before the script: members are initialised in this order, and
  // the script is written into it. The test framework builds a new fixture for each test, so no
  // test sees another's files.
  testing::TempDir dir_{"quorvia-mcp"};
  std::filesystem::path script_ = testing::write_hostile_mcp_server(dir_);
};

TEST_F(McpStdioHostile, SkipsLogsNotificationsAndServerRequestsWithTheSameId) {
  // Before each reply the server sends a non-JSON line, a notification, a request of its own carrying the
  // pending id, and a JSON array: none of them is the reply.
  const Json answer = execute_mcp_tool(testing::hostile_stdio_config(script_, "noisy"), {{"q", "ü"}}, 5, "t");
  // The arguments come back as the answer, so equality shows that the right reply was chosen among
  // the noise and that a letter outside ASCII survives the way there and back.
  EXPECT_EQ(answer, (Json{{"q", "ü"}}));
  const Json tools = list_mcp_tools(testing::hostile_stdio_config(script_, "noisy"), 5);
  ASSERT_EQ(tools.size(), 1u);  // the item that is not an object is dropped
  // The server gave no description and no output schema; both keys are still there, as "" and {}.
  EXPECT_EQ(tools[0], (Json{{"name", "t"},
                            {"description", ""},
                            {"input_schema", {{"type", "object"}}},
                            {"output_schema", Json::object()}}));
}

TEST_F(McpStdioHostile, ReplyFollowedByAnotherLineInOneBurstIsAnsweredAtOnce) {
  const auto start = Clock::now();
  // A reader that waits for more output although a complete line is already buffered would hang
  // here until the deadline.
  EXPECT_EQ(execute_mcp_tool(testing::hostile_stdio_config(script_, "burst"), {{"a", 1}}, 10, "t"), (Json{{"a", 1}}));
  // Far below the 10 s deadline: the reply is not held back waiting for more output (closing takes < 1 s).
  EXPECT_LT(seconds_since(start), 4.0);
}

TEST_F(McpStdioHostile, EarlyExitGivesTheStderrHead) {
  // The message joins the client's own sentence with what the server wrote to stderr, so the user
  // learns why the program ended.
  EXPECT_EQ(client_error([&] {
              execute_mcp_tool(testing::hostile_stdio_config(script_, "early_exit", {"disk full"}), {}, 5, "t");
            }),
            "MCP stdio server 提前退出。boom: disk full");
}

TEST_F(McpStdioHostile, SilentServerTimesOutOnTheInitialisation) {
  for (const char* mode : {"silent", "ignore_term"}) {
    const auto start = Clock::now();
    // The id 1 belongs to the initialize request: the handshake has to be answered first, so the
    // tool call was never sent.
    EXPECT_EQ(client_error([&] { execute_mcp_tool(testing::hostile_stdio_config(script_, mode), {}, 0.5, "t"); }),
              "MCP stdio 等待响应超时：id=1")
        << mode;
    // 0.5 s deadline, then at most 1 s of grace before the kill.
    EXPECT_LT(seconds_since(start), 3.0) << mode;
  }
}

TEST_F(McpStdioHostile, ALineTooLongEndsTheCallAsSuch) {
  const auto start = Clock::now();
  // The id 2 shows that the handshake succeeded and that the tool call's own reply was the line
  // that grew too long.
  EXPECT_EQ(client_error([&] { execute_mcp_tool(testing::hostile_stdio_config(script_, "huge_line"), {}, 20, "t"); }),
            "MCP stdio 响应过长：id=2");
  // Told at the line's limit, not at the deadline; closing the silent server takes at most its grace.
  EXPECT_LT(seconds_since(start), 10.0);
}

TEST_F(McpStdioHostile, AStopOfTheCallingTurnEndsTheWaitForAnAnswer) {
  // The flag is declared before the scope and the thread because both refer to it; it is destroyed
  // last and so outlives them.
  std::atomic<bool> stop{false};
  http_client::StopScope scope(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto start = Clock::now();
  // The stop keeps its own exception type instead of turning into an MCPClientError, so a caller
  // can tell a cancelled turn from a failed server.
  EXPECT_THROW(execute_mcp_tool(testing::hostile_stdio_config(script_, "silent"), {}, 20, "t"),
               http_client::TransferStopped);
  // A thread must be joined before it is destroyed, or the program terminates. EXPECT_THROW
  // records a failure without leaving the test, so this line is reached in that case too.
  stopper.join();
  // The stop plus one check step and the server's closing, far from the 20 s deadline.
  EXPECT_LT(seconds_since(start), 2.5);
}

TEST_F(McpStdioHostile, StderrFloodDoesNotBlock) {
  const auto start = Clock::now();
  // A pipe holds only a limited amount. If stderr were not drained while the client waits, the
  // server would block on writing and never get to its reply.
  EXPECT_EQ(execute_mcp_tool(testing::hostile_stdio_config(script_, "stderr_flood"), {{"k", 2}}, 10, "t"),
            (Json{{"k", 2}}));
  EXPECT_LT(seconds_since(start), 8.0);
}

TEST_F(McpStdioHostile, NoGrandchildSurvivesTheCall) {
  const std::string pid_file = (dir_ / "grandchild.pid").string();
  // The script receives the path of the pid file as an extra argument, which lets the test find a
  // process that the client itself did not start.
  EXPECT_EQ(execute_mcp_tool(testing::hostile_stdio_config(script_, "grandchild", {pid_file}), {{"x", 1}}, 10, "t"),
            (Json{{"x", 1}}));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // Stops the test when the file was missing or unreadable: the pid would stay 0, and the check
  // below would say nothing about the grandchild.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::process_gone(grandchild));
}

TEST_F(McpStdioHostile, CommandAsOneTextIsOneProgramPath) {
  // A program whose path has a blank in it: never split into program and arguments.
  const std::filesystem::path folder = dir_ / "with blank";
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / "server wrapper";
  {
    // The inner block closes the file before the program is run. Until then its text may still sit
    // in the buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream out(program);
    // The wrapper hands its arguments on with "$@", so "noisy" still reaches the script as its
    // mode.
    out << "#!/bin/sh\nexec /usr/bin/python3 \"" << script_.string() << "\" \"$@\"\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Only the outer blanks of the command are removed; the one inside the path stays. No transport
  // is named, so the command alone selects stdio.
  const Json config{{"command", " " + program.string() + " "}, {"args", {"noisy"}}};
  EXPECT_EQ(execute_mcp_tool(config, {{"ok", true}}, 10, "t"), (Json{{"ok", true}}));
}

TEST_F(McpStdioHostile, ConfigurationAndStartFailures) {
  // A missing command and a blank one get the same message. The third case has a command that
  // exists, so only the form of its args, a text instead of an array, can be what is refused.
  EXPECT_EQ(client_error([] {
              execute_mcp_tool({{"transport", "stdio"}}, {}, 1, "t");
            }),
            "stdio MCP 连接缺少 command。");
  EXPECT_EQ(client_error([] {
              execute_mcp_tool({{"transport", "stdio"}, {"command", "  "}}, {}, 1, "t");
            }),
            "stdio MCP 连接缺少 command。");
  EXPECT_EQ(client_error([] {
              execute_mcp_tool({{"command", "/bin/true"}, {"args", "-x"}}, {}, 1, "t");
            }),
            "stdio MCP 连接的 args 必须是数组。");
  // A program that cannot start is not a protocol failure: it passes as its own error.
  EXPECT_THROW(execute_mcp_tool({{"command", {"/no/such/server"}}}, {}, 1, "t"), process::SpawnError);
}

// ---- streamable HTTP ----------------------------------------------------------------------------------------

TEST(McpHttp, SessionIdTravelsAndEventStreamAnswersUseTheLastJsonDataLine) {
  FakeMcpHttpServer server;
  // Answers by method, as a real server would: the handshake hands out a session id, the
  // notification gets a bare 202, and the tool call is answered as an event stream.
  server.on_http = [](const Json& message) {
    FakeMcpHttpServer::HttpAnswer a;
    const std::string method = json::get_string(message, "method");
    if (method == "initialize") {
      a.body = rpc_reply(message, {{"protocolVersion", "2024-11-05"}});
      // Spelled with other capitals than the header the client sends back, because HTTP header
      // names are matched without regard to case.
      a.headers = {{"MCP-Session-Id", "sess-1"}};
    } else if (method == "notifications/initialized") {
      a.status = 202;
    } else {
      a.content_type = "text/event-stream";
      // A broken data line follows the valid reply, so taking simply the last data line would
      // fail; the last one that parses counts.
      a.body = "event: message\ndata: " + rpc_reply(message, {{"content", {{{"type", "text"}, {"text", "ok"}}}}}) +
               "\n\ndata: {not json\n\n";
    }
    return a;
  };
  // The blanks around the address must be trimmed before use, and "accept" is written in lower
  // case to meet the client's default under another spelling.
  const Json config{{"transport", "streamable_http"},
                    {"url", " " + server.url("/mcp") + " "},
                    {"headers", {{"accept", "application/json"}, {"X-Key", "${secret.K}"}}}};
  EXPECT_EQ(execute_mcp_tool(config, {{"a", 1}}, 5, "echo"), "ok");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The first request cannot carry the session id, since the server assigns it only in the answer;
  // the two that follow must.
  EXPECT_FALSE(seen[0].headers.count("Mcp-Session-Id"));
  for (int i : {1, 2}) EXPECT_EQ(seen[i].headers.find("Mcp-Session-Id")->second, "sess-1") << i;
  for (const auto& s : seen) {
    // Exactly one header: adding the configured "accept" beside the default "Accept" would give
    // two.
    EXPECT_EQ(s.headers.count("Accept"), 1u);
    EXPECT_EQ(s.headers.find("Accept")->second, "application/json");  // the configured header replaces the default
    EXPECT_EQ(s.headers.find("X-Key")->second, "${secret.K}");        // placeholders are not resolved here
  }
  EXPECT_EQ(json::parse(seen[0].body), (Json{{"jsonrpc", "2.0"},
                                             {"id", 1},
                                             {"method", "initialize"},
                                             {"params",
                                              {{"protocolVersion", "2024-11-05"},
                                               {"capabilities", Json::object()},
                                               {"clientInfo", {{"name", "Quorvia"}, {"version", "0.1.0"}}}}}}));
  // Unlike the other two messages this one has no id, which is what makes it a notification.
  EXPECT_EQ(json::parse(seen[1].body),
            (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}));
  EXPECT_EQ(json::parse(seen[2].body)["params"], (Json{{"name", "echo"}, {"arguments", {{"a", 1}}}}));
}

TEST(McpHttp, FailuresOfTheExchange) {
  FakeMcpHttpServer server;
  FakeMcpHttpServer::HttpAnswer answer;
  // The handler reads the answer by reference, so the loop can change it between cases while one
  // server keeps running. Every request gets the same answer, so each case already fails on the
  // handshake.
  server.on_http = [&](const Json&) { return answer; };
  const Json config{{"url", server.url("/mcp")}};
  struct Case {
    int status;
    const char* content_type;
    std::string body;
    std::string message_prefix;
  };
  // The rows go from the outside in: first the status, then whether the body is JSON, then whether
  // it is an object, then the event stream's data, and last an error inside a well-formed reply.
  // Without a message in that error, the whole error object becomes the text.
  const Case cases[] = {
      {500, "application/json", "{}", "HTTP MCP 返回异常状态码：500"},
      {200, "application/json", "<html>", "HTTP MCP 响应解析失败："},
      {200, "application/json", "[1]", "HTTP MCP 返回内容不是 JSON-RPC object。"},
      {200, "text/event-stream", "data: nope\n\n", "SSE 响应中未找到有效的 JSON-RPC data 行。"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"denied"}})", "denied"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", R"({"code": -32000})"},
  };
  for (const Case& c : cases) {
    answer.status = c.status;
    answer.content_type = c.content_type;
    answer.body = c.body;
    const std::string message = client_error([&] { list_mcp_tools(config, 2); });
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // A full comparison would tie the test to the JSON parser's own wording after the colon.
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
  }
  EXPECT_EQ(client_error([] { list_mcp_tools({{"transport", "http"}}, 1); }), "HTTP MCP 连接缺少 url/endpoint。");
  // A refused connection is a failure of the exchange with its own text.
  const int closed_port = http::find_free_port();
  // Only a non-empty text is asked for, since the wording of a refused connection is not fixed
  // here.
  EXPECT_FALSE(client_error([&] {
                 list_mcp_tools({{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp"}}, 1);
               }).empty());
}

// ---- HTTP with server-sent events ---------------------------------------------------------------------------

Json sse_config(const FakeMcpHttpServer& server) {
  return Json{{"transport", "sse"}, {"url", server.url("/sse")}, {"headers", {{"Authorization", "Bearer k"}}}};
}

TEST(McpSse, EndpointPathReceivesThePostsAndRepliesComeOverTheStream) {
  FakeMcpHttpServer server;
  server.sse_endpoint = "/messages?sessionId=abc";
  server.on_sse_post = [](const Json& message) -> std::vector<std::string> {
    // The initialized notification carries no id, so there is nothing to answer, and rpc_reply
    // needs one.
    if (!message.contains("id")) return {};
    // Three distractions come before each reply: a comment, a message without an id, and an event
    // of another type that does carry the pending id. The last shows that a matching id alone is
    // not enough; the event type counts as well.
    std::vector<std::string> events = {
        ": a comment\n\n",
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
        "event: other\ndata: " + rpc_reply(message, "wrong type") + "\n\n",
    };
    Json result = json::get_string(message, "method") == "tools/list"
                      ? Json{{"tools", {{{"name", " remote "}, {"input_schema", {{"type", "object"}}}}}}}
                      : Json{{"content", {{{"type", "text"}, {"text", "[1,2]"}}}}};
    // The reply's data spread over two data lines (split between two members, where a line feed is a blank).
    std::string reply = rpc_reply(message, result);
    const std::size_t half = reply.find(',') + 1;
    events.push_back("data: " + reply.substr(0, half) + "\ndata: " + reply.substr(half) + "\n\n");
    return events;
  };
  // The single text item "[1,2]" is unwrapped and parsed, so the caller gets an array and not a
  // text.
  EXPECT_EQ(execute_mcp_tool(sse_config(server), {{"z", 0}}, 5, "t"), Json::array({1, 2}));
  const Json tools = list_mcp_tools(sse_config(server), 5);
  ASSERT_EQ(tools.size(), 1u);
  // The tool's name is trimmed, and its schema is found although the server wrote the key in snake
  // case.
  EXPECT_EQ(tools[0]["name"], "remote");
  EXPECT_EQ(tools[0]["input_schema"], (Json{{"type", "object"}}));

  int posts = 0;
  for (const auto& s : server.seen()) {
    // The configured headers must go with the stream's GET as well as with every POST.
    EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer k");
    if (s.method == "GET") {
      EXPECT_EQ(s.headers.find("Accept")->second, "text/event-stream");
      continue;
    }
    ++posts;
    EXPECT_EQ(s.path, "/messages?sessionId=abc");
  }
  EXPECT_EQ(posts, 6);  // initialize, initialized, the request; twice
}

TEST(McpSse, SilentServerFailsAfterTheTimeOut) {
  FakeMcpHttpServer server;  // no endpoint event at all
  // Two different waits are limited in turn: first the one for the endpoint event, then, once an
  // endpoint is known, the one for the reply to the handshake, which has id 1.
  auto start = Clock::now();
  EXPECT_EQ(client_error([&] { list_mcp_tools(sse_config(server), 0.5); }), "SSE MCP 未返回 endpoint 事件。");
  EXPECT_LT(seconds_since(start), 3.0);

  server.sse_endpoint = "/messages";  // an endpoint, but no replies
  start = Clock::now();
  EXPECT_EQ(client_error([&] { list_mcp_tools(sse_config(server), 0.5); }), "SSE MCP 等待响应超时：id=1");
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST(McpSse, EndpointOnAnotherOriginIsRefusedBeforeAnyPost) {
  FakeMcpHttpServer server;
  FakeMcpHttpServer elsewhere;
  // The endpoint is a full address on a second server, not a path, so following it would send the
  // messages and the configured headers elsewhere.
  server.sse_endpoint = elsewhere.url("/other/messages");
  EXPECT_EQ(client_error([&] { list_mcp_tools(sse_config(server), 2); }),
            "SSE MCP endpoint 事件指向其他来源，已拒绝。");
  // The message alone could also come after a request had gone out; the empty record shows that
  // the other server was never contacted.
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(McpSse, OpeningFailures) {
  EXPECT_EQ(client_error([] { list_mcp_tools({{"transport", "sse"}}, 1); }), "SSE MCP 连接缺少 url/endpoint。");
  FakeMcpHttpServer server;
  // A stream that answers with an error status is not a protocol failure.
  Json config = sse_config(server);
  // Everything else in the configuration stays valid, so the missing path is the only reason left
  // for the failure.
  config["url"] = server.url("/missing");
  try {
    list_mcp_tools(config, 2);
    ADD_FAILURE();
  } catch (const MCPClientError&) {
    ADD_FAILURE() << "an opening failure passes as its own error";
  } catch (const std::exception& e) {
    // Looks only for the status code in the text, so the rest of the wording may change.
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvia::tools
