// The tools and MCP-servers routes over real HTTP: registering the demo servers, discovery, sync and a tool test,
// masked secrets in reads, staff copies of gallery tools, the three deletes, probes and the main refusals.
#include "app/api/tools.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/http/router.h"
#include "app/testing/api_test_support.h"
#include "app/testing/http_stub.h"
#include "app/testing/mcp_fakes.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace tools_test {

using testing::HttpResult;
using testing::TestClient;

// Shared by the seeded agents, the request bodies and the direct database reads. Query strings in
// the tests spell the same value out as tenant_id=tenant_a, so changing this constant alone would
// make the two disagree.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kOverall = "agent_tenant_a_overall";
// This id and the next share their first eight characters, "agent_3f", which become the suffix of
// a private copy's name. The staff copy test relies on that clash to reach the "-2" name, so keep
// the common prefix if the ids change.
constexpr const char* kMine = "agent_3f00000000000001";   // owned by the member
constexpr const char* kOther = "agent_3f00000000000002";  // another member's, not shared

// Fixture that runs the tool and MCP-server routes against a real server, with a local HTTP stub
// standing in for the remote endpoints. Its helpers either send requests as a seeded user or read
// the database directly, so a test can compare what a route answers with what it stored.
class ToolsApiTest : public testing::ApiTest {
 protected:
  // The order matters: the stub handlers and the committed rows come first, then the settings that
  // need the stub's origin, then the routes built from those settings, and the server starts last.
  ToolsApiTest() : ApiTest("tools-api-secret") {
    // Sends back the headers and body it received, so a test can see what the executor really put
    // on the wire. Names are lowercased to let assertions look up "x-api-key" whatever casing the
    // client used.
    stub_.on("POST", "/echo", [](const http::Request& r) {
      Json headers = Json::object();
      for (const auto& [name, value] : r.headers) headers[text::ascii_lower(name)] = value;
      return http::Response::json({{"headers", headers}, {"body", r.body}});
    });
    stub_.on("GET", "/gone", [](const http::Request&) { return http::Response::text("not here", 404); });
    // The body is longer than the 2000 characters a probe preview keeps, so truncation is visible.
    stub_.on("GET", "/long", [](const http::Request&) { return http::Response::text(std::string(5000, 'x')); });
    // The fields give schema inference an array, a null and a boolean to work on. "internal" tells
    // whether the caller attached the internal token header, without echoing its value.
    stub_.on("GET", "/api/mock/item", [](const http::Request& r) {
      return http::Response::json(
          {{"a", Json::array({1})}, {"b", nullptr}, {"internal", r.headers.has("X-Varnak-Internal-Token")}});
    });

    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    // The only user outside kTenant; the refusal table uses it for the tenant mismatch cases.
    s.insert(user_row("user_bob", "tenant_b", "member"));
    s.insert(agent(kOverall, true, ""));
    s.insert(agent(kMine, false, "user_member"));
    s.insert(agent(kOther, false, "someone_else"));
    s.commit();

    config::Settings settings;
    // Tools are created with relative URLs such as "/echo", which reach the stub through this
    // base.
    settings.tool_base_url = stub_.origin() + "/";
    settings.tool_timeout_seconds = 10;
    // A one-entry environment for placeholders: "Bearer ${secret.API_KEY}" is sent as "Bearer
    // k-123". The lookup below captures the map by value because it is called during requests,
    // long after this constructor has returned.
    std::map<std::string, std::string> env = {{"API_KEY", "k-123"}};
    tools::ToolExecutorOptions options(settings, secrets_,
                                       [env](const std::string& name) -> std::optional<std::string> {
                                         auto it = env.find(name);
                                         // An unset name is reported as nullopt, which keeps it
                                         // distinct from a variable set to an empty string.
                                         if (it == env.end()) return std::nullopt;
                                         return it->second;
                                       });
    register_tool_routes(app_, options);
    register_mcp_server_routes(app_, options);
    start_server();
  }

  // Builds an unsaved row in kTenant. With an empty owner the metadata is left alone, so the
  // overall agent has no owner_user_id at all rather than an empty one.
  static db::AgentProfile agent(const char* id, bool overall, const std::string& owner) {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    a.is_overall = overall;
    if (!owner.empty()) a.metadata_json = {{"owner_user_id", owner}};
    return a;
  }

  // Smallest body the tests use to create an HTTP tool; extra carries whatever a case needs on
  // top, such as headers, auth or a bucket.
  static Json http_tool(const std::string& name, const std::string& url, Json extra = Json::object()) {
    return testing::with_fields({{"tenant_id", kTenant}, {"name", name}, {"url", url}}, extra);
  }

  // Without an agent_id the query parameter is left out entirely, which addresses the gallery
  // scope; with one, the tool is created for that staff agent and other permission rules apply.
  HttpResult create_tool(const char* who, const Json& body, const std::string& agent_id = "") {
    return as(who).post("/api/enterprise/tools" + (agent_id.empty() ? "" : "?agent_id=" + agent_id), body);
  }

  // Reads the row in a fresh session, bypassing the routes, so secrets come back unmasked and
  // hidden tools are still found. Empty means that no such row exists in kTenant.
  std::optional<db::Tool> tool_named(const std::string& name) {
    db::Session s = database_.db.session();
    return s.query<db::Tool>().where("tenant_id", kTenant).where("name", name).first();
  }

  std::string binding_status(const std::string& agent_id, const std::string& tool_id) {
    db::Session s = database_.db.session();
    auto b = agents::find_binding(s, kTenant, agent_id, "tool", tool_id);
    return b ? b->status : "<none>";
  }

  testing::HttpStub stub_;
};

// Folds a response into one comparable string: a success is just "200", a refusal is the status
// and its detail, as in "404 Tool not found". When the JSON has no "detail" key, the raw body
// takes its place and shows up in the failure message.
std::string outcome(const HttpResult& r) {
  if (r.status == 200) return "200";
  return std::to_string(r.status) + " " + r.json().value("detail", r.body);
}

// Takes both servers through the same sequence of discover, sync, test, discover and sync again.
// The order is the point of the test, because the imported flags and the imported and updated
// lists depend on what the earlier calls stored.
TEST_F(ToolsApiTest, DemoServersAreRegisteredDiscoveredSyncedAndTested) {
  TestClient admin = as("user_admin");
  const std::string script = testing::demo_stdio_server_script().string();
  HttpResult builtin =
      admin.post("/api/enterprise/mcp-servers",
                 {{"tenant_id", kTenant}, {"name", "builtin_demo"}, {"connection", {{"transport", "builtin"}}}});
  ASSERT_EQ(builtin.status, 200) << builtin.body;
  // The request named no bucket, so this is the default given to MCP servers.
  EXPECT_EQ(builtin.json()["bucket"], "MCP 工具");
  HttpResult stdio =
      admin.post("/api/enterprise/mcp-servers",
                 {{"tenant_id", kTenant},
                  {"name", "stdio_demo"},
                  {"connection", {{"transport", "stdio"}, {"command", testing::kSystemPython}, {"args", {script}}}}});
  ASSERT_EQ(stdio.status, 200) << stdio.body;

  // The responses are copied into the list, so builtin can still be used after the loop. The
  // expected names are in discovery order, since they are compared as a sequence.
  for (const auto& [server, expected_tools] : std::vector<std::pair<HttpResult, std::vector<std::string>>>{
           {builtin, {"echo", "sum", "product_lookup"}}, {stdio, {"product_lookup"}}}) {
    const std::string id = server.json()["id"];
    const std::string name = server.json()["name"];
    HttpResult discovered = admin.post("/api/enterprise/mcp-servers/" + id + "/discover", {{"tenant_id", kTenant}});
    ASSERT_EQ(discovered.json()["success"], true) << discovered.body;
    std::vector<std::string> names;
    // A named copy keeps the array alive for the whole loop.
    const Json discovered_tools = discovered.json()["tools"];
    for (const Json& t : discovered_tools) {
      names.push_back(t["name"]);
      // Nothing has been synced yet, and discovery alone must not import a tool.
      EXPECT_EQ(t["imported"], false);
    }
    EXPECT_EQ(names, expected_tools) << name;

    HttpResult synced = admin.post("/api/enterprise/mcp-servers/" + id + "/sync", {{"tenant_id", kTenant}});
    ASSERT_EQ(synced.json()["success"], true) << synced.body;
    EXPECT_EQ(synced.json()["imported"].size(), expected_tools.size());
    // Imported tools are named after the server and the remote tool, here
    // "builtin_demo.product_lookup" or "stdio_demo.product_lookup". The prefix lets both servers
    // offer a product_lookup without a name conflict in the tenant.
    std::optional<db::Tool> lookup = tool_named(name + ".product_lookup");
    ASSERT_TRUE(lookup) << name;
    EXPECT_EQ(lookup->url, "mcp://" + name + "/product_lookup");
    EXPECT_EQ(lookup->config_json, (Json{{"tool", "product_lookup"}}));
    // The sync named no agent, and its tools end up bound to the overall agent.
    EXPECT_EQ(binding_status(kOverall, lookup->id), "active");

    // The padding around the product id is deliberate: " A1 " must still find the product priced
    // at 129.0, over both transports.
    HttpResult tested = admin.post("/api/enterprise/tools/" + lookup->id + "/test",
                                   {{"tenant_id", kTenant}, {"arguments", {{"product_id", " A1 "}}}});
    ASSERT_EQ(tested.status, 200);
    const Json result = tested.json();
    EXPECT_EQ(result["success"], true) << tested.body;
    EXPECT_EQ(result["data"]["price"], 129.0);
    EXPECT_EQ(result["data"]["currency"], "CNY");

    // Saved discovery now marks the imported tools; a second sync updates instead of importing.
    Json marked = admin.post("/api/enterprise/mcp-servers/" + id + "/discover", {{"tenant_id", kTenant}}).json();
    for (const Json& t : marked["tools"]) EXPECT_EQ(t["imported"], true) << t.dump();
    Json again = admin.post("/api/enterprise/mcp-servers/" + id + "/sync", {{"tenant_id", kTenant}}).json();
    EXPECT_TRUE(again["imported"].empty());
    EXPECT_EQ(again["updated"].size(), expected_tools.size());
    Json read = admin.get("/api/enterprise/mcp-servers/" + id + "?tenant_id=tenant_a").json();
    EXPECT_EQ(read["tool_count"], expected_tools.size());
    EXPECT_FALSE(read["last_synced_at"].is_null());
  }

  // A selection touches only the tools it names.
  const std::string builtin_id = builtin.json()["id"];
  // All three builtin tools are stored by now, so a sync that ignored tool_names would list three
  // names here instead of one.
  Json only_echo = admin
                       .post("/api/enterprise/mcp-servers/" + builtin_id + "/sync",
                             {{"tenant_id", kTenant}, {"tool_names", {"echo"}}})
                       .json();
  EXPECT_EQ(only_echo["updated"], Json::array({"echo"}));

  // Discovery without a saved server needs a connection in the body. Leaving it out is reported as
  // a result with success false and an error code, which is why the test reads the JSON and not
  // the status.
  Json missing = admin.post("/api/enterprise/mcp-servers/discover", {{"tenant_id", kTenant}}).json();
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["error"]["code"], "MISSING_CONNECTION");
  // The command cannot be started, so this covers a failure to launch rather than an error
  // answered by a running server.
  Json adhoc =
      admin
          .post("/api/enterprise/mcp-servers/discover",
                {{"tenant_id", kTenant}, {"connection", {{"transport", "stdio"}, {"command", "/no/such/program"}}}})
          .json();
  EXPECT_EQ(adhoc["success"], false);
  EXPECT_EQ(adhoc["error"]["code"], "MCP_DISCOVER_UNEXPECTED") << adhoc.dump();

  // Deleting the server removes its tools and their bindings.
  EXPECT_EQ(admin.del("/api/enterprise/mcp-servers/" + builtin_id + "?tenant_id=tenant_a").json()["status"], "deleted");
  EXPECT_FALSE(tool_named("builtin_demo.echo"));
  // The other server's tool survives, which shows that the delete is limited to the tools of the
  // server it names.
  EXPECT_TRUE(tool_named("stdio_demo.product_lookup"));
}

// A client that edits a tool sends back the masks it was shown. The test checks that those masks
// are never stored as the new secret values, first for tool headers and auth, then for the
// environment of an MCP server.
TEST_F(ToolsApiTest, ReadsMaskSecretsAndAnUnchangedReadKeepsThem) {
  TestClient admin = as("user_admin");
  HttpResult created = create_tool(
      "user_admin",
      http_tool("secret_tool", "/echo",
                {{"headers", {{"X-Api-Key", "sk-verysecretvalue1234"}, {"X-Tpl", "Bearer ${secret.API_KEY}"}}},
                 {"auth", {{"type", "bearer"}, {"token", "tok-abcdefghijkl"}}}}));
  ASSERT_EQ(created.status, 200) << created.body;
  Json read = created.json();
  // A mask is the first three characters, "-****" and the last four, so "sk-verysecretvalue1234"
  // becomes "sk-" + "-****" + "1234". The placeholder is returned in full because it names a
  // secret without containing one.
  EXPECT_EQ(read["headers"], (Json{{"X-Api-Key", "sk--****1234"}, {"X-Tpl", "Bearer ${secret.API_KEY}"}}));
  EXPECT_EQ(read["auth"]["token"], "tok-****ijkl");
  // Searches the raw text, so a leak through any other field of the response would fail as well.
  EXPECT_EQ(created.body.find("verysecret"), std::string::npos);

  // The read sent back as it is (with a changed description) keeps the stored secrets.
  Json update = read;
  update["description"] = "changed";
  HttpResult updated = admin.put("/api/enterprise/tools/" + read["id"].get<std::string>(), update);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["description"], "changed");
  // Looks at the row itself, because a response could only show masks and those would look the
  // same for a lost secret.
  std::optional<db::Tool> stored = tool_named("secret_tool");
  EXPECT_EQ(stored->headers_json["X-Api-Key"], "sk-verysecretvalue1234");
  EXPECT_EQ(stored->auth_json["token"], "tok-abcdefghijkl");
  // The test call reaches the stub's /echo, so "data" holds the headers actually sent: the stored
  // key, the placeholder resolved from the fixture's environment, and the bearer token turned into
  // an Authorization header.
  Json sent = admin.post("/api/enterprise/tools/" + stored->id + "/test", {{"tenant_id", kTenant}}).json();
  EXPECT_EQ(sent["data"]["headers"]["x-api-key"], "sk-verysecretvalue1234");
  EXPECT_EQ(sent["data"]["headers"]["x-tpl"], "Bearer k-123");
  EXPECT_EQ(sent["data"]["headers"]["authorization"], "Bearer tok-abcdefghijkl");

  // MCP headers and environment values likewise.
  HttpResult server = admin.post(
      "/api/enterprise/mcp-servers",
      {{"tenant_id", kTenant},
       {"name", "remote"},
       {"connection", {{"transport", "stdio"}, {"command", "/bin/true"}, {"env", {{"TOKEN", "supersecretvalue"}}}}}});
  ASSERT_EQ(server.status, 200) << server.body;
  Json server_read = server.json();
  EXPECT_EQ(server_read["connection"]["env"]["TOKEN"], "sup-****alue");
  // The PUT path has no tenant_id, so the body supplies it.
  server_read["tenant_id"] = kTenant;
  ASSERT_EQ(admin.put("/api/enterprise/mcp-servers/" + server_read["id"].get<std::string>(), server_read).status, 200);
  // Opened after the PUT, so it reads what that request committed.
  db::Session s = database_.db.session();
  EXPECT_EQ(s.find<db::MCPServer>(server_read["id"].get<std::string>())->env_json["TOKEN"], "supersecretvalue");
}

// Editing a gallery tool through a staff agent must not change it for everyone else. The edit
// creates a tool for that agent alone and swaps the agent's binding from the original to the copy.
TEST_F(ToolsApiTest, StaffEditOfAGalleryToolMakesAPrivateCopy) {
  TestClient admin = as("user_admin");
  const std::string gallery_id = create_tool("user_admin", http_tool("weather", "/echo")).json()["id"];
  {
    db::Session s = database_.db.session();
    // Both agents need an active binding first, since an agent-scoped request is refused for a
    // tool the agent cannot see. The commit makes the bindings visible to the server's own
    // sessions.
    agents::ensure_binding(s, kTenant, kMine, "tool", gallery_id, "active");
    agents::ensure_binding(s, kTenant, kOther, "tool", gallery_id, "active");
    s.commit();
  }
  // The name sent here is not used for the copy; the server derives one from the gallery tool and
  // the agent.
  Json edit = http_tool("ignored-name", "/echo", {{"description", "mine"}});
  HttpResult first = admin.put("/api/enterprise/tools/" + gallery_id + "?agent_id=" + kMine, edit);
  ASSERT_EQ(first.status, 200) << first.body;
  // "weather", a dash and the first eight characters of the agent id.
  EXPECT_EQ(first.json()["name"], "weather-agent_3f");
  EXPECT_EQ(first.json()["metadata"]["scope"], "agent_private");
  HttpResult second = admin.put("/api/enterprise/tools/" + gallery_id + "?agent_id=" + kOther, edit);
  // kOther has the same eight-character prefix, so "weather-agent_3f" is already taken and a
  // counter is appended.
  EXPECT_EQ(second.json()["name"], "weather-agent_3f-2");
  // The old binding is kept as "deleted" rather than removed, while the copy gets an active one.
  // Without this swap the agent would list both tools.
  EXPECT_EQ(binding_status(kMine, gallery_id), "deleted");
  EXPECT_EQ(binding_status(kMine, first.json()["id"]), "active");
  EXPECT_FALSE(tool_named("weather")->description.has_value());  // the gallery tool is unchanged

  // The copy is no gallery tool: renaming it is refused, as in the gallery scope.
  const std::string copy_id = first.json()["id"];
  // The same kind of request that made a copy above now edits the tool in place, so a different
  // name is an error instead of being ignored.
  EXPECT_EQ(outcome(admin.put("/api/enterprise/tools/" + copy_id + "?agent_id=" + kMine, http_tool("other", "/echo"))),
            "400 Tool name cannot be modified");
  EXPECT_EQ(outcome(admin.put("/api/enterprise/tools/" + gallery_id, http_tool("renamed", "/echo"))),
            "400 Tool name cannot be modified");

  // The staff list shows the copy; the gallery list the original.
  Json mine = as("user_member").get("/api/enterprise/tools?tenant_id=tenant_a&agent_id=" + std::string(kMine)).json();
  // Exactly one entry: the gallery tool is no longer visible through this agent once its binding
  // is "deleted".
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "weather-agent_3f");
}

// Runs the three forms of delete from weakest to strongest on one tool. Each step depends on the
// previous one having left the tool's row in place.
TEST_F(ToolsApiTest, DeletesHideFromStaffUnpublishOrRemoveForGood) {
  TestClient admin = as("user_admin");
  const std::string id = create_tool("user_admin", http_tool("shared", "/echo")).json()["id"];
  {
    db::Session s = database_.db.session();
    // Only kMine is bound; kOther stays without a binding for the check further down.
    agents::ensure_private_resource_binding(s, kTenant, kMine, "tool", id);
    s.commit();
  }
  EXPECT_EQ(admin.del("/api/enterprise/tools/" + id + "?tenant_id=tenant_a&agent_id=" + kMine).json()["status"],
            "hidden");
  EXPECT_EQ(binding_status(kMine, id), "deleted");
  // A second delete finds no visible binding. kOther, which never had one, gets the same answer,
  // so the reply does not tell the two cases apart.
  EXPECT_EQ(outcome(admin.del("/api/enterprise/tools/" + id + "?tenant_id=tenant_a&agent_id=" + kMine)),
            "404 Tool not visible to this agent");
  EXPECT_EQ(outcome(admin.del("/api/enterprise/tools/" + id + "?tenant_id=tenant_a&agent_id=" + kOther)),
            "404 Tool not visible to this agent");

  EXPECT_EQ(admin.del("/api/enterprise/tools/" + id + "?tenant_id=tenant_a&unpublish=true").json()["status"], "hidden");
  // The gallery list is empty after the unpublish, yet the row remains and still holds its name,
  // as the 409 that follows shows.
  EXPECT_TRUE(admin.get("/api/enterprise/tools?tenant_id=tenant_a").json().empty());
  EXPECT_EQ(outcome(create_tool("user_admin", http_tool("shared", "/echo"))),
            "409 Tool name already exists for this tenant");

  EXPECT_EQ(admin.del("/api/enterprise/tools/" + id + "?tenant_id=tenant_a").json()["status"], "deleted");
  EXPECT_EQ(binding_status(kMine, id), "<none>");
  EXPECT_EQ(outcome(create_tool("user_admin", http_tool("shared", "/echo"))), "200");
}

// Bucket names are trimmed before they are stored or grouped, so " 订单 " and "订单" are one bucket,
// and a blank name falls into "未分桶".
TEST_F(ToolsApiTest, ListsFilterByBucketAndGroupBuckets) {
  create_tool("user_admin", http_tool("a", "/echo", {{"bucket", " 订单 "}}));
  create_tool("user_admin", http_tool("b", "/echo", {{"bucket", "订单"}, {"enabled", false}}));
  create_tool("user_admin", http_tool("c", "/echo", {{"bucket", "  "}}));
  TestClient admin = as("user_admin");
  // "__all__" turns the filter off, so the disabled tool b is counted too.
  EXPECT_EQ(admin.get("/api/enterprise/tools?tenant_id=tenant_a&bucket=__all__").json().size(), 3u);
  Json unbucketed = admin.get("/api/enterprise/tools?tenant_id=tenant_a&bucket=" + http::url_encode("未分桶")).json();
  ASSERT_EQ(unbucketed.size(), 1u);
  EXPECT_EQ(unbucketed[0]["name"], "c");
  Json buckets = admin.get("/api/enterprise/tools/buckets?tenant_id=tenant_a").json();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0]["bucket"], "订单");
  // Tools a and b together: a is enabled, b was created disabled, which gives 2 = 1 + 1.
  EXPECT_EQ(buckets[0]["total"], 2);
  EXPECT_EQ(buckets[0]["enabled_count"], 1);
  EXPECT_EQ(buckets[0]["disabled_count"], 1);
  EXPECT_EQ(buckets[1]["bucket"], "未分桶");
}

// A probe describes the remote call in its JSON body, so a remote 404 or a failed connection
// appears as success false with an error code. The assertions therefore read the body's
// status_code, not the status of the probe response itself.
TEST_F(ToolsApiTest, ProbesReportTheRemoteOutcomeInTheBody) {
  TestClient admin = as("user_admin");
  auto probe = [&](const std::string& method, const std::string& url) {
    return admin
        .post("/api/enterprise/tools/probe", {{"tenant_id", kTenant}, {"name", "p"}, {"method", method}, {"url", url}})
        .json();
  };
  Json gone = probe("GET", "/gone");
  EXPECT_EQ(gone["success"], false);
  EXPECT_EQ(gone["status_code"], 404);
  EXPECT_EQ(gone["error"], (Json{{"code", "HTTP_ERROR"}, {"message", "工具探测返回异常状态码：404"}}));
  EXPECT_EQ(gone["data_preview"], "not here");
  // A failed probe infers no schema, even though it still returns a preview of the error text.
  EXPECT_EQ(gone["inferred_output_schema"], Json::object());
  // The stub sent 5000 characters; the preview is cut to 2000.
  EXPECT_EQ(probe("GET", "/long")["data_preview"].get<std::string>().size(), 2000u);
  Json item = probe("GET", "/api/mock/item");
  EXPECT_EQ(item["success"], true);
  // Shows that the probe attached the internal token header when calling this path.
  EXPECT_EQ(item["data_preview"]["internal"], true);
  // Derived from the stub's sample: [1] gives an array of integers, the null keeps its own type,
  // and every key present in the sample is listed as required.
  EXPECT_EQ(item["inferred_output_schema"], (Json{{"type", "object"},
                                                  {"properties",
                                                   {{"a", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                                                    {"b", {{"type", "null"}}},
                                                    {"internal", {{"type", "boolean"}}}}},
                                                  {"required", {"a", "b", "internal"}}}));
  // No server is expected on this port, so the connection fails before any HTTP status exists.
  // That is why the code differs from HTTP_ERROR and status_code is null.
  Json refused = probe("GET", "http://127.0.0.1:1/x");
  EXPECT_EQ(refused["error"]["code"], "PROBE_ERROR");
  EXPECT_TRUE(refused["status_code"].is_null());

  // Calls the builtin server directly from the config in the body, with no saved MCP server
  // involved; 1 + 2.5 gives 3.5, so integers and fractions can be mixed.
  Json mcp = admin
                 .post("/api/enterprise/tools/probe",
                       {{"tenant_id", kTenant},
                        {"name", "p"},
                        {"tool_type", "mcp"},
                        {"url", "mcp://x"},
                        {"mcp_config", {{"transport", "builtin"}, {"server", "builtin.demo"}, {"tool", "sum"}}},
                        {"sample_arguments", {{"numbers", {1, 2.5}}}}})
                 .json();
  EXPECT_EQ(mcp["success"], true);
  EXPECT_EQ(mcp["data_preview"]["total"], 3.5);
  // The config names no server and no tool. The refusal is again reported inside the body, with
  // 400 as its status_code.
  Json mcp_bad = admin
                     .post("/api/enterprise/tools/probe", {{"tenant_id", kTenant},
                                                           {"name", "p"},
                                                           {"tool_type", "mcp"},
                                                           {"url", "mcp://x"},
                                                           {"mcp_config", {{"transport", "builtin"}}}})
                     .json();
  EXPECT_EQ(mcp_bad["status_code"], 400);
  EXPECT_EQ(mcp_bad["error"]["code"], "MCP_ERROR");
}

TEST_F(ToolsApiTest, RefusalsOfTheRoutes) {
  // Must exist before the table runs: several cases address it by id or collide with its name. Its
  // header holds a placeholder for the case where a member tests such a tool.
  const std::string gallery_id =
      create_tool("user_admin", http_tool("gallery_tool", "/echo", {{"headers", {{"X-K", "${secret.API_KEY}"}}}}))
          .json()["id"];
  // Extra fields that put a secret reference in a header. On a staff agent they are refused for a
  // member and accepted for an administrator, even when the member owns the agent.
  const Json placeholder = {{"headers", {{"X-K", "Bearer ${secret.API_KEY}"}}}};
  // One request and the outcome() string it must give. The body is ignored for GET and DELETE.
  struct Case {
    const char* who;
    std::string method, path;
    Json body;
    std::string want;
  };
  const std::string tools = "/api/enterprise/tools";
  const std::string servers = "/api/enterprise/mcp-servers";
  // The cases share one database and run in order: server "s" must be created before its duplicate
  // can give 409. They also pin which check comes first. For example, user_bob posting the taken
  // name "gallery_tool" gets the tenant mismatch and not the 409, so another tenant's names are
  // not revealed.
  const std::vector<Case> cases = {
      {"user_member", "POST", tools, http_tool("m1", "/echo"), "403 Only administrator can manage tenant settings"},
      {"user_member", "POST", tools + "?agent_id=" + kMine, http_tool("m2", "/echo", placeholder),
       "403 Only administrator can manage tenant settings"},
      {"user_member", "POST", tools + "?agent_id=" + kMine, http_tool("m3", "/echo"), "200"},
      {"user_member", "POST", tools + "?agent_id=" + kOther, http_tool("m4", "/echo"),
       "403 Only the creator or administrator can manage this staff"},
      {"user_member", "POST", tools + "?agent_id=" + kOverall, http_tool("m5", "/echo"),
       "403 Only administrator can manage overall agent"},
      {"user_admin", "POST", tools + "?agent_id=" + kMine, http_tool("a1", "/echo", placeholder), "200"},
      {"user_admin", "POST", tools, http_tool("gallery_tool", "/echo"), "409 Tool name already exists for this tenant"},
      {"user_bob", "POST", tools, http_tool("gallery_tool", "/echo"), "403 Tenant mismatch"},
      {"user_bob", "GET", tools + "?tenant_id=tenant_a", nullptr, "403 Tenant mismatch"},
      {"user_member", "GET", tools + "?tenant_id=tenant_a&agent_id=" + kOther, nullptr, "403 Cannot access this staff"},
      {"user_member", "GET", tools + "?tenant_id=tenant_a&agent_id=agent_nobody", nullptr, "404 Agent not found"},
      {"user_admin", "GET", tools + "/tool_nope?tenant_id=tenant_a", nullptr, "404 Tool not found"},
      {"user_admin", "GET", tools + "?tenant_id=tenant_zz", nullptr, "403 Tenant mismatch"},
      {"user_admin", "GET", tools + "/" + gallery_id + "?tenant_id=tenant_a&agent_id=" + kMine, nullptr,
       "404 Tool not visible to this agent"},
      {"user_member", "PUT", tools + "/" + gallery_id, http_tool("gallery_tool", "/echo"),
       "403 Only administrator can manage tenant settings"},
      {"user_admin", "DELETE", tools + "/" + gallery_id + "?tenant_id=tenant_a&agent_id=agent_nobody", nullptr,
       "404 Agent not found"},
      // A member may still test a gallery tool whose headers hold placeholders.
      {"user_member", "POST", tools + "/" + gallery_id + "/test", {{"tenant_id", kTenant}}, "200"},
      {"user_member",
       "POST",
       tools + "/probe",
       {{"tenant_id", kTenant}, {"name", "p"}, {"url", "/echo"}, {"headers", placeholder["headers"]}},
       "403 Only administrator can manage tenant settings"},
      {"user_member",
       "POST",
       tools + "/probe",
       {{"tenant_id", kTenant}, {"name", "p"}, {"url", "x"}, {"tool_type", "mcp"}},
       "403 Only administrator can manage tenant settings"},
      {"user_member", "GET", servers + "?tenant_id=tenant_a", nullptr,
       "403 Only administrator can manage tenant settings"},
      {"user_member",
       "POST",
       servers,
       {{"tenant_id", kTenant}, {"name", "s"}},
       "403 Only administrator can manage tenant settings"},
      {"user_admin", "POST", servers, {{"tenant_id", kTenant}, {"name", "s"}}, "200"},
      {"user_admin",
       "POST",
       servers,
       {{"tenant_id", kTenant}, {"name", "s"}},
       "409 MCP server name already exists for this tenant"},
      {"user_bob", "POST", servers, {{"tenant_id", kTenant}, {"name", "s2"}}, "403 Tenant mismatch"},
      {"user_admin", "GET", servers + "/mcpsrv_nope?tenant_id=tenant_a", nullptr, "404 MCP server not found"},
      {"user_admin", "DELETE", servers + "/mcpsrv_nope?tenant_id=tenant_a&agent_id=" + kMine, nullptr,
       "403 Only the overall agent can delete global resources"},
      {"user_admin", "POST", servers + "/mcpsrv_nope/sync", {{"tenant_id", kTenant}}, "404 MCP server not found"},
  };
  for (const Case& c : cases) {
    TestClient client = as(c.who);
    HttpResult r;
    if (c.method == "GET") r = client.get(c.path);
    if (c.method == "POST") r = client.post(c.path, c.body);
    if (c.method == "PUT") r = client.put(c.path, c.body);
    if (c.method == "DELETE") r = client.del(c.path);
    // Reports user, method and path on failure, since every case fails on this same line.
    EXPECT_EQ(outcome(r), c.want) << c.who << " " << c.method << " " << c.path;
  }
  // A refused create stored nothing.
  EXPECT_FALSE(tool_named("m1"));
  // m2 aimed at the member's own agent and was refused only for its placeholder, so this covers a
  // later check than m1 does.
  EXPECT_FALSE(tool_named("m2"));
}

}  // namespace tools_test
}  // namespace quorvia::api
