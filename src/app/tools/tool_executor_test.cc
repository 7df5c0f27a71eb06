// The executor against a loopback HTTP stub and the in-process demo MCP server: the checks before a call, the
// URL, header, auth and query rules of HTTP tools, and the error codes of both paths.
#include "app/tools/tool_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/db/models/agents.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/security/internal_service.h"
#include "app/testing/http_stub.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::tools {
namespace {

constexpr const char* kTenant = "tenant_t";
constexpr const char* kOverall = "agent_overall_t";
constexpr const char* kStaff = "agent_staff_t";

// Sends the received request back as JSON, so a test can read from the tool result's data exactly
// what the executor put on the wire. Header names are lower-cased to match the spelling in the
// expectations, and a name that arrives twice keeps only its last value.
http::Response echo_request(const http::Request& r) {
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[text::ascii_lower(name)] = value;
  return http::Response::json(
      {{"method", r.method}, {"path", r.path}, {"query", r.raw_query}, {"headers", headers}, {"body", r.body}});
}

// Each test gets its own stub server, database and data directory. The constructor seeds one
// tenant with its agents and tools, and tests then call tools by name through run(), or build an
// executor themselves when they need other bounds or a special session state.
class ToolExecutorTest : public ::testing::Test {
 protected:
  ToolExecutorTest() {
    stub_.on("GET", "/api/mock/orders", echo_request);
    stub_.on("GET", "/search", echo_request);
    stub_.on("POST", "/echo", echo_request);
    stub_.on("DELETE", "/echo", echo_request);
    stub_.on("GET", "/missing", [](const http::Request&) { return http::Response::text("nope", 404); });
    // The target is a working route, so an executor that followed the redirect would report
    // success and not the expected 302. The URL is built when the request comes in.
    stub_.on("GET", "/moved",
             [this](const http::Request&) { return http::Response::redirect(stub_.url("/search"), 302); });
    stub_.on("GET", "/plain", [](const http::Request&) { return http::Response::text("hello, not json"); });
    // 5000 bytes lie above the 1000-byte bound that one test sets and far below the default of
    // 1048576.
    stub_.on("GET", "/big", [](const http::Request&) { return http::Response::text(std::string(5000, 'b')); });
    stub_.on("GET", "/long", [](const http::Request&) {
      return http::Response::json({{"items", std::string(300, 'l')}, {"名", "长"}});
    });
    // The delay must stay longer than the one-second time-out of the failure test, or the call
    // would end in success.
    stub_.on("GET", "/slow", [](const http::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5000));
      return http::Response::json({{"late", true}});
    });

    db::Session s = database_.db.session();
    db::Tenant tenant;
    tenant.id = kTenant;
    tenant.name = kTenant;
    s.insert(tenant);
    db::AgentProfile overall;
    overall.id = kOverall;
    overall.tenant_id = kTenant;
    overall.name = "overall";
    // This flag sets the two agents apart: the overall agent is expected to run gallery_only with
    // no private binding, while the staff agent is refused it.
    overall.is_overall = true;
    s.insert(overall);
    db::AgentProfile staff;
    staff.id = kStaff;
    staff.tenant_id = kTenant;
    staff.name = "staff";
    s.insert(staff);

    db::MCPServer builtin;
    builtin.id = "mcpsrv_builtin";
    builtin.tenant_id = kTenant;
    builtin.name = "demo";
    builtin.transport = "builtin";
    s.insert(builtin);

    const std::string port = std::to_string(stub_.port());
    add(s, http_tool("mock_orders", "GET", "/api/mock/orders"));
    add(s, http_tool("mock_by_name", "GET", "http://localhost:" + port + "/api/mock/orders"));  // another host
    db::Tool secrets = http_tool("secret_headers", "POST", "/echo");
    // One header for each rule: a placeholder after a scheme word, an unset variable, a lower-case
    // name that is no placeholder, a number turned into text, and a stored Authorization that the
    // bearer token below must replace.
    secrets.headers_json = {{"X-Key", "Bearer ${secret.API_KEY}"},
                            {"X-Unset", "Bearer ${secret.NOT_SET}"},
                            {"X-Lower", "${secret.api_key}"},
                            {"X-Number", 7},
                            {"Authorization", "Basic stored"}};
    secrets.auth_json = {{"type", "bearer"}, {"token", "${secret.API_KEY}"}};
    add(s, secrets);
    db::Tool basic = http_tool("basic_auth", "DELETE", "/echo");
    basic.headers_json = {{"Authorization", "Basic stored"}};
    // Only a bearer auth object sets Authorization, so this token goes unused and the stored
    // header is sent as it is.
    basic.auth_json = {{"type", "basic"}, {"token", "ignored"}};
    add(s, basic);
    // The lower-case method must still reach the GET route, and the URL brings its own query for
    // arguments to merge into: page=2 is there to be replaced or kept, x= to show that an empty
    // value survives.
    add(s, http_tool("merge", "get", "/search?page=2&x="));
    add(s, http_tool("missing", "GET", "/missing"));
    add(s, http_tool("moved", "GET", "/moved"));
    add(s, http_tool("plain", "GET", "/plain"));
    add(s, http_tool("big", "GET", "/big"));
    add(s, http_tool("long", "GET", "/long"));
    add(s, http_tool("slow", "GET", "/slow"));
    add(s, http_tool("refused", "GET", "http://127.0.0.1:1/x"));
    add(s, http_tool("double_slash", "GET", "//127.0.0.1/x"));
    db::Tool untyped = http_tool("untyped", "POST", "/echo");
    // Emptied on purpose, to check that a row without a type takes the HTTP path.
    untyped.tool_type = "";
    add(s, untyped);
    db::Tool grpc = http_tool("grpc_tool", "POST", "/echo");
    grpc.tool_type = "grpc";
    add(s, grpc);
    db::Tool disabled = http_tool("disabled_hidden", "GET", "/search");
    disabled.enabled = false;
    s.insert(disabled);  // in no scope at all
    db::Tool skill_bound = http_tool("skill_bound", "GET", "/search");
    skill_bound.allowed_skills_json = {"skill_a"};
    add(s, skill_bound);
    db::Tool gallery_only = http_tool("gallery_only", "GET", "/search");
    // Inserted without add(), so it gets no staff binding and can be reached only through the
    // gallery binding made below.
    s.insert(gallery_only);
    db::Tool staff_inactive = http_tool("staff_inactive", "GET", "/search");
    s.insert(staff_inactive);

    // The blanks around the remote name are deliberate: the call succeeds only if they are trimmed
    // before the server looks the tool up.
    add(s, mcp_tool("mcp_lookup", "mcpsrv_builtin", {{"tool", " product_lookup "}}));
    add(s, mcp_tool("mcp_by_tool_name", "mcpsrv_builtin", {{"tool_name", "echo"}}));
    // Linked to a server but naming no remote tool, so the call gets past the server checks and
    // fails on the missing name.
    add(s, mcp_tool("mcp_no_remote", "mcpsrv_builtin", Json::object()));
    add(s, mcp_tool("mcp_unlinked", std::nullopt, {{"tool", "echo"}}));
    add(s, mcp_tool("mcp_gone", "mcpsrv_deleted", {{"tool", "echo"}}));
    add(s, mcp_tool("mcp_bad_sum", "mcpsrv_builtin", {{"tool", "sum"}}));
    s.commit();

    for (const char* name : {"gallery_only"}) agents::ensure_open_gallery_binding(s, kTenant, "tool", id_of(name));
    for (const std::string& id : staff_tools_) agents::ensure_private_resource_binding(s, kTenant, kStaff, "tool", id);
    agents::ensure_open_gallery_binding(s, kTenant, "tool", id_of("staff_inactive"));
    // The tool is in the gallery and bound to the staff agent, but that binding is inactive. The
    // refusal expected later therefore shows that a binding must be active, not merely present.
    agents::ensure_private_resource_binding(s, kTenant, kStaff, "tool", id_of("staff_inactive"), "inactive");
    // run() opens a session of its own, which sees these bindings only once they are committed.
    s.commit();
  }

  static db::Tool http_tool(std::string name, std::string method, std::string url) {
    db::Tool t;
    // The id must be built before the name is moved from below. Tests rely on the "tool_" prefix
    // through id_of().
    t.id = "tool_" + name;
    t.tenant_id = kTenant;
    t.name = std::move(name);
    t.method = std::move(method);
    t.url = std::move(url);
    return t;
  }

  static db::Tool mcp_tool(std::string name, std::optional<std::string> server_id, Json config) {
    db::Tool t = http_tool(std::move(name), "POST", "mcp://demo/x");
    t.tool_type = "mcp";
    t.mcp_server_id = std::move(server_id);
    t.config_json = std::move(config);
    return t;
  }

  // Tools added here are bound active to the staff agent as well.
  void add(db::Session& s, const db::Tool& tool) {
    s.insert(tool);
    // Only the id is kept here; the constructor binds the collected ids to the staff agent after
    // all tools are inserted.
    staff_tools_.push_back(tool.id);
  }

  static std::string id_of(const std::string& name) { return "tool_" + name; }

  ToolExecutorOptions options(double timeout = 5) {
    config::Settings settings;
    settings.tool_timeout_seconds = timeout;
    // The added slash checks that the options strip it; otherwise "/api/mock/orders" would be
    // requested with a double slash and miss its route.
    settings.tool_base_url = stub_.origin() + "/";
    // Both spellings are set, so a lookup that wrongly accepted ${secret.api_key} would yield
    // "lower" where the test expects the placeholder text unchanged.
    std::map<std::string, std::string> env = {{"API_KEY", "k-123"}, {"api_key", "lower"}};
    // The lookup captures the map by value because the options outlive this function and call it
    // while a tool runs.
    return ToolExecutorOptions(settings, security::SecretContext("executor-test-secret", data_dir_.path()),
                               [env](const std::string& name) -> std::optional<std::string> {
                                 auto it = env.find(name);
                                 if (it == env.end()) return std::nullopt;
                                 return it->second;
                               });
  }

  // Uses a fresh session and executor for each call, so no open transaction or other session state
  // passes from one case to the next. Without a skill or an agent, the matching check is skipped.
  ToolResult run(const std::string& name, Json arguments = Json::object(), std::optional<std::string> skill = {},
                 std::optional<std::string> agent = {}, double timeout = 5) {
    db::Session s = database_.db.session();
    ToolExecutor executor(s, options(timeout));
    return executor.execute(kTenant, ToolCall{name, std::move(arguments)}, skill, agent);
  }

  testing::HttpStub stub_;
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  // The options and the expected token both build their secret context from this directory and the
  // same secret text; the tokens could differ if either were changed on one side only.
  testing::TempDir data_dir_;
  std::vector<std::string> staff_tools_;
};

// Joins code and message so that one comparison covers both. A failed result must carry an error,
// since it is read here without a check.
std::string outcome(const ToolResult& r) { return r.success ? "ok" : r.error->code + " " + r.error->message; }

TEST_F(ToolExecutorTest, ChecksBeforeTheCallComeInOrder) {
  struct Case {
    std::string tool;
    std::optional<std::string> skill, agent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no_such_tool", {}, {}, "NOT_FOUND 工具不存在或未配置。"},
      {"disabled_hidden", {}, kStaff, "DISABLED 工具当前未启用。"},  // disabled wins over not visible
      {"gallery_only", {}, kStaff, "NOT_ALLOWED 当前员工未启用该工具。"},
      {"gallery_only", {}, {}, "ok"},        // no agent id: no agent check
      {"gallery_only", {}, kOverall, "ok"},  // the gallery view
      {"staff_inactive", {}, kStaff, "NOT_ALLOWED 当前员工未启用该工具。"},
      {"mock_orders", {}, "agent_unknown", "NOT_ALLOWED 当前员工未启用该工具。"},
      {"skill_bound", "skill_b", kStaff, "NOT_ALLOWED 当前技能不允许调用该工具。"},
      {"skill_bound", "skill_a", kStaff, "ok"},
      {"mock_orders", "any_skill", kStaff, "ok"},  // an empty allow-list admits every skill
      {"grpc_tool", {}, kStaff, "UNSUPPORTED_TOOL_TYPE 不支持的工具类型：grpc"},
      {"untyped", {}, kStaff, "ok"},  // an empty type runs as HTTP
  };
  for (const Case& c : cases) {
    const ToolResult r = run(c.tool, Json::object(), c.skill, c.agent);
    EXPECT_EQ(outcome(r), c.want) << c.tool << " agent=" << c.agent.value_or("-");
    // The name is the one that was asked for, even when no such tool exists.
    EXPECT_EQ(r.tool_name, c.tool);
    if (!r.success) {
      EXPECT_TRUE(r.data.is_null());
    }
  }
}

TEST_F(ToolExecutorTest, HttpRequestsCarryResolvedHeadersQueryAndBody) {
  const std::string token =
      security::internal_service_token(security::SecretContext("executor-test-secret", data_dir_.path()));
  struct Case {
    std::string tool;
    Json arguments;
    std::map<std::string, std::string> headers;  // expected request headers ("<absent>" for none)
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The base URL's trailing slash gives no double slash; the own origin gets the internal header.
      {"mock_orders", Json::object(), {{"x-varnak-internal-token", token}}, "", ""},
      // The same path on another host name carries none.
      {"mock_by_name", {{"q", "1"}}, {{"x-varnak-internal-token", "<absent>"}}, "q=1", ""},
      {"secret_headers",
       Json::object(),
       {{"x-key", "Bearer k-123"},
        {"x-unset", "Bearer"},  // the variable is unset: the word Bearer (the server trims the blank)
        {"x-lower", "${secret.api_key}"},
        {"x-number", "7"},
        {"authorization", "Bearer k-123"},
        {"content-type", "application/json"},
        {"x-varnak-internal-token", "<absent>"}},
       "",
       "{}"},
      {"basic_auth", {{"id", 5}}, {{"authorization", "Basic stored"}}, "", R"({"id":5})"},
      {"merge", {{"q", "a"}, {"page", nullptr}}, {}, "page=2&x=&q=a", ""},
      {"merge", {{"page", 3}}, {}, "page=3&x=", ""},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(c.tool, c.arguments);
    // Stops the test here because a failed result has null data, with no echoed headers to read
    // below.
    ASSERT_TRUE(r.success) << c.tool << ": " << outcome(r);
    // Only the headers listed in a case are compared; others that the client adds do not matter.
    for (const auto& [name, want] : c.headers) {
      if (want == "<absent>") {
        EXPECT_FALSE(r.data["headers"].contains(name)) << c.tool << " " << name;
      } else {
        EXPECT_EQ(r.data["headers"].value(name, "<absent>"), want) << c.tool << " " << name;
      }
    }
    // For merge, {"q":"a","page":null} gives page=2&x=&q=a, as a null argument leaves the stored
    // value alone, while {"page":3} replaces it in place and gives page=3&x=.
    EXPECT_EQ(r.data["query"], c.query) << c.tool;
    EXPECT_EQ(r.data["body"], c.body) << c.tool;
  }
}

TEST_F(ToolExecutorTest, HttpFailuresBecomeResultsWithTheirCodes) {
  struct Case {
    std::string tool;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"missing", "HTTP_ERROR 工具返回异常状态码：404"},
      {"moved", "HTTP_ERROR 工具返回异常状态码：302"},
      {"slow", "TIMEOUT 工具调用超时。"},
      {"refused", "EXECUTION_ERROR "},
      {"double_slash", "EXECUTION_ERROR "},
  };
  for (const Case& c : cases) {
    // Drops the requests of earlier cases, so the count checked for "moved" covers this call
    // alone.
    stub_.clear();
    const auto started = std::chrono::steady_clock::now();
    const ToolResult r = run(c.tool, Json::object(), {}, {}, /*timeout=*/1);
    // Matches at position 0 only. For the two EXECUTION_ERROR cases the text after the code is
    // left open.
    EXPECT_EQ(outcome(r).rfind(c.want_prefix, 0), 0u) << c.tool << ": " << outcome(r);
    // Well under the stub's 5 s delay, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.tool;
    if (c.tool == "moved") {
      EXPECT_EQ(stub_.requests().size(), 1u);  // the redirect was not followed
    }
  }
  // A body that is not JSON is a success with the text as data.
  const ToolResult plain = run("plain");
  EXPECT_EQ(outcome(plain), "ok");
  EXPECT_EQ(plain.data, "hello, not json");
  // Comparing the whole dump pins the key order, the explicit null error and the absence of
  // result_bytes.
  EXPECT_EQ(rec::to_json(plain).dump(),
            R"({"tool_name":"plain","success":true,"data":"hello, not json","error":null})");
}

TEST_F(ToolExecutorTest, LongAnswersAreRefusedOrCutByTheirBounds) {
  db::Session s = database_.db.session();
  ToolExecutorOptions bounded = options();
  // The two bounds act at different points: the 5000-byte body of "big" exceeds 1000 bytes and
  // fails the call, while "long" stays under that but exceeds 100 characters, so it succeeds with
  // cut data.
  bounded.response_max_bytes = 1000;
  bounded.result_stored_max_chars = 100;
  ToolExecutor executor(s, bounded);

  const ToolResult big = executor.execute(kTenant, ToolCall{"big", Json::object()});
  ASSERT_FALSE(big.success);
  EXPECT_EQ(big.error->code, "RESPONSE_TOO_LARGE");
  EXPECT_TRUE(big.error->message.starts_with("工具返回内容过长（") && big.error->message.ends_with(" 字节）"))
      << big.error->message;

  const ToolResult cut = executor.execute(kTenant, ToolCall{"long", Json::object()});
  ASSERT_TRUE(cut.success);
  // The cut applies to the display form of the parsed JSON, not to the body as received, so the
  // expectation is built with the same function.
  const std::string full = json::dump_display(Json{{"items", std::string(300, 'l')}, {"名", "长"}});
  EXPECT_EQ(cut.data, text::head(full, 100) + "…（结果过长，已截断）");
  // The size covers the whole uncut text and counts bytes, whereas the cut counts characters; the
  // non-ASCII key and value keep the two measures apart.
  EXPECT_EQ(cut.result_bytes, static_cast<std::int64_t>(full.size()));
  EXPECT_EQ(rec::to_json(cut)["result_bytes"], full.size());

  // A result within the bound is left whole, and its record has no size.
  const ToolResult plain = executor.execute(kTenant, ToolCall{"plain", Json::object()});
  EXPECT_EQ(plain.data, "hello, not json");
  EXPECT_FALSE(rec::to_json(plain).contains("result_bytes"));
}

TEST_F(ToolExecutorTest, McpToolsRunOnTheirSavedServer) {
  // The padded id must be found as A1, so blanks in this argument are ignored too.
  const ToolResult found = run("mcp_lookup", {{"product_id", " A1 "}}, {}, kStaff);
  ASSERT_TRUE(found.success) << outcome(found);
  EXPECT_EQ(found.data["found"], true);
  EXPECT_EQ(found.data["price"], 129.0);
  EXPECT_EQ(found.data["currency"], "CNY");
  EXPECT_EQ(run("mcp_by_tool_name", {{"text", "hi"}}).data["length"], 2);

  struct Case {
    std::string tool;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mcp_unlinked", "MCP_ERROR MCP 工具未关联 Server。"},
      {"mcp_gone", "MCP_ERROR MCP 工具关联的 Server 不存在或已删除。"},
      {"mcp_no_remote", "MCP_ERROR MCP 调用缺少 tool 名称。"},
      {"mcp_bad_sum", "MCP_ERROR sum 工具需要 numbers 数字数组。"},
  };
  // All four get the same arguments, but only the sum tool gets as far as reading them: [true] is
  // an array, yet a boolean does not count as a number. The others fail earlier, on the link, the
  // server row or the remote name.
  for (const Case& c : cases) EXPECT_EQ(outcome(run(c.tool, {{"numbers", {true}}})), c.want) << c.tool;
}

// The one case here where execute throws instead of returning a result: calling it during a write
// transaction is a caller's mistake, not a tool failure. The call blocks until the remote side is
// done, and the transaction would stay open all that time.
TEST_F(ToolExecutorTest, RefusesToRunInsideAnOpenWriteTransaction) {
  db::Session s = database_.db.session();
  s.flush();
  ToolExecutor executor(s, options());
  EXPECT_THROW(executor.execute(kTenant, ToolCall{"mock_orders", Json::object()}), std::logic_error);
  // Ends the transaction that flush() opened before the session and the temporary database are
  // destroyed.
  s.rollback();
}

}  // namespace
}  // namespace quorvia::tools
