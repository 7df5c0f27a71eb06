// The demo as a user meets it: the real executable on a fresh data folder, the administrator's view of the seeded
// staff and tools, a demo tool answering through the server's own backend, and a restart on another port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/db/database.h"
#include "app/db/query.h"
#include "app/db/session.h"
#include "app/testing/launcher_run.h"
#include "app/testing/served_quorvia.h"
#include "app/testing/temp_dir.h"

namespace quorvia::seed {
namespace {

using namespace std::chrono_literals;

// The seeded demo served by the real program, with a look-up of the administrator's view of its tools.
class DemoServer : public testing::ServedQuorvia {
 public:
  using ServedQuorvia::ServedQuorvia;

  // Needs login_admin() first. Returns the first tool with the name, or a null value when there is
  // none, which callers catch with is_object() before they read fields.
  Json tool_named(const std::string& name) {
    const http_client::Response tools = call("GET", "/api/enterprise/tools?tenant_id=tenant_demo");
    EXPECT_EQ(tools.status, 200) << tools.body;
    for (const Json& tool : json::parse(tools.body)) {
      if (tool.value("name", "") == name) return tool;
    }
    return Json();
  }
};

// The table name is joined into the SQL text, so it must come from a fixed list as it does here. A
// count that cannot be read as a number gives -1, which no real count equals.
int count_rows(db::Session& s, const std::string& table) {
  return static_cast<int>(db::as_int(db::get(s.rows("SELECT COUNT(*) AS n FROM " + table).at(0), "n")).value_or(-1));
}

TEST(DemoProcess, TheSeededDemoAnswersAndARestartOnAnotherPortKeepsItsRows) {
  testing::TempDir dir("quorvia-demo-process");
  // Two neighbouring ports are reserved at once: the first start uses the first, the restart uses
  // first + 1.
  const int first = testing::private_port_block(2);
  const char* tables[] = {"agent_profiles",          "skills",         "skill_versions", "tools", "mcp_servers",
                          "agent_resource_bindings", "general_skills", "users"};
  std::map<std::string, int> counts;
  {
    // The inner scope ends this server's life before the database file is opened directly and
    // before the second server starts on the same folder.
    DemoServer server(dir, first);
    ASSERT_TRUE(server.up()) << server.log();
    server.login_admin();

    const http_client::Response agents = server.call("GET", "/api/enterprise/agents?tenant_id=tenant_demo");
    ASSERT_EQ(agents.status, 200) << agents.body;
    for (const char* name : {"整体智能体", "人事", "法务", "行政", "财务", "IT"}) {
      // Only the opening quote is part of the search text, so the name has to begin a JSON string;
      // "IT" inside a longer word does not count.
      EXPECT_NE(agents.body.find(std::string("\"") + name), std::string::npos) << name;
    }

    const Json order_query = server.tool_named("order.query");
    ASSERT_TRUE(order_query.is_object());
    // rfind with position 0 tests for a prefix: the tool's URL must start with this server's own
    // address.
    EXPECT_EQ(order_query.value("url", "").rfind(server.origin(), 0), 0u) << order_query.dump();
    const http_client::Response tested =
        server.call("POST", "/api/enterprise/tools/" + order_query["id"].get<std::string>() + "/test",
                    R"({"tenant_id": "tenant_demo", "arguments": {"order_id": "order-1001"}})");
    ASSERT_EQ(tested.status, 200) << tested.body;
    const Json result = json::parse(tested.body);
    EXPECT_EQ(result["tool_name"], "order.query");
    EXPECT_EQ(result["success"], true);
    // The whole object is compared as text, so an additional or missing field fails as well as a
    // wrong value.
    EXPECT_EQ(result["data"].dump(), Json({{"order_id", "ORDER-1001"},
                                           {"found", true},
                                           {"source", "primary_order_center"},
                                           {"status", "signed"},
                                           {"signed_days", 3},
                                           {"refundable", true}})
                                         .dump());
    server.stop();
  }
  {
    db::Database database("sqlite:///" + (dir / "quorvia.db").string());
    db::Session s = database.session();
    for (const char* table : tables) counts[table] = count_rows(s, table);
    // Guards the comparison at the end, which two empty tables would pass too.
    EXPECT_GT(counts["tools"], 0);
  }

  // The same folder on another port: the stored tool rows must stay, while their URLs have to
  // follow the new address.
  DemoServer again(dir, first + 1);
  ASSERT_TRUE(again.up()) << again.log();
  again.login_admin();
  const Json moved = again.tool_named("order.query");
  ASSERT_TRUE(moved.is_object());
  EXPECT_EQ(moved.value("url", "").rfind(again.origin(), 0), 0u) << moved.dump();
  // Running the tool proves that the moved URL is reachable, which the prefix check alone would
  // not.
  const http_client::Response tested =
      again.call("POST", "/api/enterprise/tools/" + moved["id"].get<std::string>() + "/test",
                 R"({"tenant_id": "tenant_demo", "arguments": {"order_id": "order-1001"}})");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(json::parse(tested.body)["success"], true) << tested.body;
  again.stop();

  db::Database database("sqlite:///" + (dir / "quorvia.db").string());
  db::Session s = database.session();
  // Equal counts show that seeding a second time neither added duplicates nor lost rows.
  for (const char* table : tables) EXPECT_EQ(count_rows(s, table), counts[table]) << table;
}

}  // namespace
}  // namespace quorvia::seed
