// The demo seed on a temporary database: what a fresh pass creates, the completed skill graphs, and what later
// passes keep or bring back (accounts, skills, tools, MCP servers, gallery bindings, the weather skill, the
// default model), with the resource folder and its sources given by each test.
#include "app/seed/seed.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/security/encryption.h"
#include "app/security/passwords.h"
#include "app/seed/seed_content.h"
#include "app/skills/flow_rules.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::seed {
namespace seed_test {

// Writes a file below the folder, making its parent folders first.
std::filesystem::path put(const testing::TempDir& dir, const std::filesystem::path& name, std::string_view content) {
  // Folders that already exist are accepted, so a test can put several files into the same folder
  // or overwrite an earlier file.
  std::filesystem::create_directories((dir / name).parent_path());
  // The returned path lets a call be passed straight on, as in seed_tool_names(put(...)).
  return dir.write_file(name, content);
}

// Googletest builds a new object of this class for each test, so every test starts with its own
// empty database, resource folder and default settings. A test changes settings, environment or
// files first, then calls seed(), then reads the rows through a new session. Changes made to
// settings stay in force for later passes of the same test.
class SeedTest : public ::testing::Test {
 protected:
  // Sets only what differs from a default environment: frozen stays false and bundled_python stays
  // empty, so the system interpreter is chosen unless a test changes both.
  SeedTest() {
    // The folder starts empty, so the gallery fixture and the weather sources are absent until a
    // test writes them; the expected counts of a plain pass depend on that.
    environment.resource_dir = resources.path();
    // With a context of its own the seed does not fall back to the installation's secret, and the
    // model test can decrypt the stored key with the same context.
    environment.secrets = security::SecretContext("seed-test-secret", resources.path());
  }

  // Runs one pass in a session that ends on return. What a test reads afterwards through another
  // session is therefore what the pass committed, not something still pending.
  void seed() {
    db::Session s = database.db.session();
    seed_demo_data(s, settings, environment);
  }

  // The result is empty when there is no such row. Tests that dereference it directly rely on an
  // earlier pass having created the skill. The key is the card's skill_id, not the row's id, which
  // changes when a deleted skill is seeded again.
  std::optional<db::Skill> skill(db::Session& s, const std::string& skill_id) {
    return s.query<db::Skill>().where("tenant_id", std::string(kDemoTenantId)).where("skill_id", skill_id).first();
  }
  // For tools of an MCP server the name is the full one, such as builtin_demo.echo, not the leaf.
  std::optional<db::Tool> tool(db::Session& s, const std::string& name) {
    return s.query<db::Tool>().where("tenant_id", std::string(kDemoTenantId)).where("name", name).first();
  }
  // Looks at the binding held by the tenant's overall agent, since that is where the seed binds
  // gallery resources. The id is the database id of the row, not its skill_id or tool name.
  std::optional<db::AgentResourceBinding> gallery_binding(db::Session& s, std::string_view type,
                                                          const std::string& id) {
    return agents::find_binding(s, kDemoTenantId, overall_agent_id(kDemoTenantId), type, id);
  }
  // Searches by slug alone; that is enough here because the tests have a single tenant.
  std::optional<db::GeneralSkill> weather(db::Session& s) {
    return s.query<db::GeneralSkill>().where("slug", std::string("weather-zh")).first();
  }
  // Must match the place where SeedEnvironment looks below resource_dir, or files put here would
  // simply not be found.
  std::filesystem::path seed_fixtures() const { return resources / "app" / "db" / "seed_fixtures"; }

  // Has the tables but no rows, so whatever the first pass is expected to find has to be inserted
  // by the test itself.
  testing::TempDatabase database{testing::DbSchema::kInitialized};
  testing::TempDir resources{"quorvia-seed-res"};
  config::Settings settings;
  SeedEnvironment environment;
};

// Checks the fixed ids as well as the values, because other code and later passes find these rows
// by id.
TEST_F(SeedTest, CreatesTheDemoTenantAccountsPersonaAndOverallAgent) {
  seed();
  db::Session s = database.db.session();
  EXPECT_EQ(s.find<db::Tenant>("tenant_demo")->name, "Demo Enterprise");
  // The system_prompt is a string, so this compares the text and not the pointers.
  EXPECT_EQ(s.find<db::PersonaConfig>("tenant_demo")->system_prompt, kDefaultPersonaPrompt);

  std::optional<db::User> user = s.find<db::User>("user_demo");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "user_demo");
  EXPECT_EQ(user->display_name, "Demo User");
  EXPECT_EQ(user->role, "member");
  // Only a hash is stored, so the password is checked by verifying it; the expected one is the
  // default that Settings carries.
  EXPECT_TRUE(security::verify_password("vrmq", user->password_hash, settings));

  std::optional<db::User> admin = s.find<db::User>("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->display_name, "Administrator");
  EXPECT_EQ(admin->role, "admin");
  EXPECT_TRUE(security::verify_password("plokt", admin->password_hash, settings));

  // The id is what overall_agent_id builds: "agent_", then tenant_demo, then "_overall". It is
  // spelt out here so that a change to the scheme is noticed.
  std::optional<db::AgentProfile> overall = s.find<db::AgentProfile>("agent_tenant_demo_overall");
  ASSERT_TRUE(overall);
  EXPECT_EQ(overall->name, "整体智能体");
  EXPECT_EQ(overall->description, "全局资源池");
  EXPECT_TRUE(overall->is_overall);
  EXPECT_EQ(overall->status, "active");
  // The whole object is compared, so an additional key would fail as well as a missing one. Note
  // that creator_name holds the username, while the two display_name keys hold the readable name.
  EXPECT_EQ(overall->metadata_json, Json({{"owner_user_id", "admin"},
                                          {"owner_username", "admin"},
                                          {"owner_display_name", "Administrator"},
                                          {"created_by_user_id", "admin"},
                                          {"created_by_username", "admin"},
                                          {"created_by", "admin"},
                                          {"created_by_display_name", "Administrator"},
                                          {"creator_name", "admin"}}));
}

// Separates the fields the seed owns from those users own: of the changes made between the two
// passes, only the admin's role is reverted.
TEST_F(SeedTest, ASecondPassKeepsWhatUsersChangedButRestoresTheAdminRole) {
  seed();
  // A stamp far in the past makes the second pass's write visible even when both passes fall
  // within the same clock tick.
  const Timestamp long_ago = *timefmt::parse("2020-01-01 00:00:00");
  {
    db::Session s = database.db.session();
    db::User admin = *s.find<db::User>("admin");
    admin.role = "member";
    admin.updated_at = long_ago;
    s.update(admin);
    db::User user = *s.find<db::User>("user_demo");
    user.display_name = "Renamed";
    s.update(user);
    db::PersonaConfig persona = *s.find<db::PersonaConfig>("tenant_demo");
    persona.system_prompt = "custom";
    s.update(persona);
    db::AgentProfile overall = *s.find<db::AgentProfile>("agent_tenant_demo_overall");
    overall.status = "archived";
    s.update(overall);
    // Without the commit the edits would be lost with the session, and the second pass would meet
    // unedited rows.
    s.commit();
  }
  // New passwords in the settings must not reach accounts that already exist, otherwise each start
  // would reset a password the user had changed.
  settings.demo_user_password = "changed";
  settings.demo_admin_password = "changed";
  seed();

  db::Session s = database.db.session();
  // The three counts show that the existing rows were found again and not inserted twice.
  EXPECT_EQ(s.query<db::Tenant>().count(), 1);
  EXPECT_EQ(s.query<db::User>().count(), 2);
  EXPECT_EQ(s.query<db::AgentProfile>().count(), 1);
  db::User admin = *s.find<db::User>("admin");
  EXPECT_EQ(admin.role, "admin");
  // The restored role is a real change to the row, so its updated_at has to move too.
  EXPECT_GT(admin.updated_at, long_ago);
  // The hash still matches the password of the first pass, although the settings now say something
  // else.
  EXPECT_TRUE(security::verify_password("plokt", admin.password_hash, settings));
  db::User user = *s.find<db::User>("user_demo");
  EXPECT_EQ(user.display_name, "Renamed");
  EXPECT_TRUE(security::verify_password("vrmq", user.password_hash, settings));
  EXPECT_EQ(s.find<db::PersonaConfig>("tenant_demo")->system_prompt, "custom");
  EXPECT_EQ(s.find<db::AgentProfile>("agent_tenant_demo_overall")->status, "archived");
}

// An account row may have an id other than the one the seed would give it; tenant and username
// decide whether it exists.
TEST_F(SeedTest, AccountsAreFoundByTenantAndUsernameWhateverTheirId) {
  {
    db::Session s = database.db.session();
    db::User admin;
    admin.id = "user_0123456789abcdef";
    admin.tenant_id = "tenant_demo";
    admin.username = "admin";
    admin.role = "member";
    // Not a usable hash; this test never verifies the password, and the seed is not expected to
    // replace it.
    admin.password_hash = "x";
    s.insert(admin);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  // No second admin appears under the seed's own id; the role is raised on the existing row
  // instead.
  EXPECT_FALSE(s.find<db::User>("admin"));
  EXPECT_EQ(s.find<db::User>("user_0123456789abcdef")->role, "admin");
  // The two users are the row inserted above and the demo user that the pass added.
  EXPECT_EQ(s.query<db::User>().count(), 2);
}

TEST_F(SeedTest, AFreshDatabaseGetsEveryDemoResource) {
  // The slash at the end is deliberate: the tool paths begin with one, and the joined URL checked
  // below must contain only one.
  settings.tool_base_url = "http://127.0.0.1:5173/";
  seed();
  db::Session s = database.db.session();
  EXPECT_EQ(s.query<db::Tenant>().count(), 1);
  EXPECT_EQ(s.query<db::PersonaConfig>().count(), 1);
  EXPECT_EQ(s.query<db::User>().count(), 2);
  EXPECT_EQ(s.query<db::AgentProfile>().count(), 1);
  EXPECT_EQ(s.query<db::Skill>().where("status", std::string("published")).count(), 5);
  // Seven is the five HTTP tools plus one tool for each of the two MCP servers.
  EXPECT_EQ(s.query<db::Tool>().where("origin", std::string("demo_seed")).count(), 7);
  EXPECT_EQ(s.query<db::Tool>().where("tool_type", std::string("http")).count(), 5);
  EXPECT_EQ(s.query<db::MCPServer>().count(), 2);
  // No weather source exists in the empty resource folder, and that is not an error.
  EXPECT_EQ(s.query<db::GeneralSkill>().count(), 0);
  EXPECT_EQ(s.query<db::ModelConfig>().count(), 0);
  // Ten active bindings are five skills and five HTTP tools. The two MCP tools get none, which the
  // next count and the echo check below confirm.
  EXPECT_EQ(s.query<db::AgentResourceBinding>().where("status", std::string("active")).count(), 10);
  EXPECT_EQ(s.query<db::AgentResourceBinding>().where("resource_type", std::string("tool")).count(), 5);

  db::Tool query = *tool(s, "order.query");
  EXPECT_EQ(query.url, "http://127.0.0.1:5173/api/mock/order/query");
  EXPECT_EQ(query.display_name, "订单查询");
  EXPECT_EQ(query.bucket, "订单工具");
  EXPECT_EQ(query.method, "POST");
  // The order counts in a JSON array: the skills stand as the content document lists them.
  EXPECT_EQ(query.allowed_skills_json, Json({"after_sales_refund", "after_sales_exchange"}));
  EXPECT_EQ(query.input_schema["required"], Json({"order_id"}));
  EXPECT_EQ(query.input_schema["properties"]["order_id"]["description"], "订单号");
  EXPECT_EQ(tool(s, "product.purchase")->input_schema["properties"]["quantity"]["maximum"], 99);

  db::Tool echo = *tool(s, "builtin_demo.echo");
  db::MCPServer builtin = *s.query<db::MCPServer>().where("name", std::string("builtin_demo")).first();
  EXPECT_EQ(echo.tool_type, "mcp");
  // The URL of an MCP tool is made from the server's name and the tool's leaf name, while its full
  // name joins the same two with a dot.
  EXPECT_EQ(echo.url, "mcp://builtin_demo/echo");
  EXPECT_EQ(echo.config_json, Json({{"tool", "echo"}}));
  // The server's id is generated, so it is read from the row; the tool has to point at that row.
  EXPECT_EQ(echo.mcp_server_id, builtin.id);
  EXPECT_EQ(echo.bucket, "MCP 工具");
  EXPECT_FALSE(gallery_binding(s, agents::kResourceTool, echo.id));
  EXPECT_EQ(builtin.transport, "builtin");
  EXPECT_TRUE(builtin.last_synced_at.has_value());
  db::MCPServer stdio = *s.query<db::MCPServer>().where("name", std::string("stdio_demo")).first();
  EXPECT_EQ(stdio.command, "/usr/bin/python3");
  // The script path is derived from resource_dir and stored although no such file exists in this
  // test's folder, so the pass does not require the script to be present.
  EXPECT_EQ(stdio.args_json, Json({(resources / "mock_servers" / "mcp_stdio_server.py").string()}));

  db::Skill refund = *skill(s, "after_sales_refund");
  EXPECT_EQ(refund.name, "售后退款流程");
  EXPECT_EQ(refund.business_domain, "after_sales");
  const Json binding_meta = gallery_binding(s, agents::kResourceSkill, refund.id)->metadata_json;
  EXPECT_EQ(binding_meta["scope"], "open_gallery");
  EXPECT_EQ(binding_meta["owner_user_id"], "admin");
  // Proves that the placeholder in the compiled-in text was replaced on the way to the database.
  EXPECT_EQ(refund.content_json["response_rules"].back(), std::string(skills::kAdaptiveFlowResponseRule));
  EXPECT_EQ(refund.content_json["interruption_policy"]["chitchat"], "简短回应后，引导用户继续退款流程。");
  EXPECT_EQ(skill(s, "skill_price_compare_001")->content_json["interruption_policy"]["related_question"],
            "可以临时回答，回答后回到当前比价流程。");
}

// Covers the four cards that are written without edges. A card with n steps must get n - 1 edges:
// the refund flow has 5 steps and 4 edges, the exchange flow 2 steps and 1 edge.
TEST_F(SeedTest, ShopSkillsBecomeChainsInNodeOrder) {
  struct Case {
    const char* skill_id;
    std::size_t steps;
    const char* start;
    const char* terminal;
  };
  // Each start is the card's first node and each terminal its last, so reordering nodes in the
  // content changes this table.
  const std::vector<Case> cases = {
      {"after_sales_refund", 5, "identify_refund_intent", "collect_refund_reason"},
      {"after_sales_exchange", 2, "identify_exchange_intent", "collect_exchange_order_info"},
      {"skill_purchase_001", 4, "collect_user_name", "create_order"},
      {"skill_price_compare_001", 3, "collect_products", "reply_compare_result"},
  };
  seed();
  db::Session s = database.db.session();
  for (const Case& c : cases) {
    const Json content = skill(s, c.skill_id)->content_json;
    // These two sizes are asserted rather than expected, because the loop below indexes both
    // arrays.
    ASSERT_EQ(content["nodes"].size(), c.steps) << c.skill_id;
    ASSERT_EQ(content["edges"].size(), c.steps - 1) << c.skill_id;
    EXPECT_EQ(content["start_node_id"], c.start) << c.skill_id;
    EXPECT_EQ(content["terminal_node_ids"], Json::array({c.terminal})) << c.skill_id;
    // Written as i + 1 < steps because the body reads node i + 1 and the last node has no edge of
    // its own.
    for (std::size_t i = 0; i + 1 < c.steps; ++i) {
      // Edge i leads from node i to node i + 1 with priority i. For the refund flow, edge 0 goes
      // from identify_refund_intent to collect_order_info with priority 0, and edge 3 has priority
      // 3.
      EXPECT_EQ(content["edges"][i], Json({{"source_node_id", content["nodes"][i]["node_id"]},
                                           {"next_node_id", content["nodes"][i + 1]["node_id"]},
                                           {"condition", ""},
                                           {"priority", i},
                                           {"label", ""}}))
          << c.skill_id << " edge " << i;
    }
  }
  // A card without nodes still gets all four keys, with empty values, so readers need not test
  // whether they are present.
  EXPECT_EQ(skill_content_graph(Json::object()), Json({{"nodes", Json::array()},
                                                       {"edges", Json::array()},
                                                       {"start_node_id", ""},
                                                       {"terminal_node_ids", Json::array()}}));
}

// Completion fills only what is absent, so a card that brings its own graph must come out with its
// branches. A chain over its 7 nodes would have 6 edges; the card has 10.
TEST_F(SeedTest, GraphDemoKeepsItsOwnBranches) {
  seed();
  db::Session s = database.db.session();
  const Json content = skill(s, "skill_graph_visual_demo")->content_json;
  EXPECT_EQ(content["start_node_id"], "intake_request");
  // Two terminal steps are listed, whereas a chained card gets just its last node.
  EXPECT_EQ(content["terminal_node_ids"], Json({"reply_result", "handoff_manual"}));
  std::vector<std::string> types;
  for (const Json& node : content["nodes"]) types.push_back(node["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"collect_info", "decision", "tool_call", "knowledge_query", "decision",
                                             "response", "handoff"}));
  // Keys that only this card's nodes use have to survive storage; here that is the retry policy,
  // followed by the knowledge scope and the optional mark.
  EXPECT_EQ(content["nodes"][2]["retry_policy"], Json({{"max_attempts", 2}, {"on_failure", "reflect"}}));
  EXPECT_EQ(content["nodes"][3]["knowledge_scope"], Json({{"bucket_hint", "demo_policy"}}));
  EXPECT_EQ(content["nodes"][4]["optional"], true);
  // This is the one card whose policy is written without a description, and a first pass must not
  // add one.
  EXPECT_FALSE(content["slot_filling_policy"].contains("description"));
  // Listed in the card's own order, since edges are compared by position. Priorities restart at 0
  // for each source node: the four edges leaving classify_path have 0 to 3.
  const std::vector<std::tuple<const char*, const char*, const char*, int, const char*>> edges = {
      {"intake_request", "classify_path", "request_type 已识别", 0, "进入分支判断"},
      {"classify_path", "query_product_price", "需要外部商品数据", 0, "工具路径"},
      {"classify_path", "read_policy_knowledge", "需要知识依据", 1, "知识路径"},
      {"classify_path", "confirm_action", "信息充分但需要确认", 2, "确认路径"},
      {"classify_path", "handoff_manual", "用户要求人工或无法判断", 3, "人工路径"},
      {"query_product_price", "confirm_action", "工具结果可用", 0, "核验后确认"},
      {"query_product_price", "handoff_manual", "工具失败且反思后仍无法处理", 1, "工具失败"},
      {"read_policy_knowledge", "reply_result", "知识依据足够", 0, "依据充分"},
      {"confirm_action", "reply_result", "用户确认或可跳过确认", 0, "完成确认"},
      {"confirm_action", "handoff_manual", "用户拒绝或需要人工", 1, "确认失败"},
  };
  // Stops here on a different count, so the loop cannot read past the stored edges.
  ASSERT_EQ(content["edges"].size(), edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& [from, to, condition, priority, label] = edges[i];
    EXPECT_EQ(content["edges"][i], Json({{"source_node_id", from},
                                         {"next_node_id", to},
                                         {"condition", condition},
                                         {"priority", priority},
                                         {"label", label}}))
        << i;
  }
}

// The first pass stores target_info as the card lists it; the upkeep of the second pass stores it
// sorted. From the third pass on there must be nothing left to change, or each start would rewrite
// the skills.
TEST_F(SeedTest, TheSecondPassSortsTargetInfoOnceThenLeavesSkillsAlone) {
  seed();
  std::map<std::string, Timestamp> first, second, third;
  // Opens a session for each snapshot and closes it again, so the following pass does not run
  // beside an open reader.
  const auto stamps = [&](std::map<std::string, Timestamp>& out) {
    db::Session s = database.db.session();
    for (const db::Skill& row : s.query<db::Skill>().all()) out[row.skill_id] = row.updated_at;
  };
  stamps(first);
  seed();
  stamps(second);
  seed();
  stamps(third);
  for (const auto& [id, at] : first) {
    // The comparison card already lists product_name_1 before product_name_2, so sorting changes
    // nothing and its stamp must stay. The other four lists are out of order and must each be
    // written once.
    EXPECT_EQ(second[id] != at, id != "skill_price_compare_001") << id;
    // Equal stamps mean that the third pass did not write the row at all.
    EXPECT_EQ(third[id], second[id]) << id;
  }
  db::Session s = database.db.session();
  // The card lists user_name, product_id, quantity, purchase_confirmed; sorted by text, product_id
  // comes before purchase_confirmed because "pro" precedes "pur".
  EXPECT_EQ(skill(s, "skill_purchase_001")->content_json["slot_filling_policy"]["target_info"],
            Json({"product_id", "purchase_confirmed", "quantity", "user_name"}));
}

// Edits one card in both kinds of places: wording, name, status and added entries belong to the
// user, while allowed actions, edges and required info are brought back by the seed.
TEST_F(SeedTest, SkillUpgradeKeepsUserEditsOutsideTheSeedOwnedKeys) {
  seed();
  {
    db::Session s = database.db.session();
    db::Skill refund = *skill(s, "after_sales_refund");
    // A reference into the row, so the edits below are part of what s.update writes.
    Json& content = refund.content_json;
    content["nodes"][1]["instruction"] = "my own words";
    // Node 1 is collect_order_info. Its instruction above is kept, but its allowed_actions return
    // to the card's own list.
    content["nodes"][1]["allowed_actions"] = Json({"handoff_human"});
    content["nodes"].push_back({{"node_id", "extra_step"}, {"name", "extra"}});
    // A node without a node_id cannot be matched or addressed, and the next pass drops it.
    content["nodes"].push_back({{"name", "no id"}});
    content["edges"].push_back({{"source_node_id", "collect_refund_reason"}, {"next_node_id", "extra_step"}});
    content["response_rules"] = Json({"my rule"});
    content["slot_filling_policy"]["my_key"] = 1;
    // One entry of the user's own and one blank, to show that the first is merged with the seed's
    // fields and the second is discarded.
    content["slot_filling_policy"]["target_info"] = Json({"zz_mine", " "});
    content["required_info"] = Json::array();
    refund.name = "renamed";
    refund.status = "archived";
    s.update(refund);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  db::Skill refund = *skill(s, "after_sales_refund");
  const Json& content = refund.content_json;
  EXPECT_EQ(refund.name, "renamed");
  EXPECT_EQ(refund.status, "archived");
  // The card has 5 nodes and two were added; the one with an id stays, the one without goes, which
  // leaves 6.
  ASSERT_EQ(content["nodes"].size(), 6u);
  EXPECT_EQ(content["nodes"][1]["instruction"], "my own words");
  EXPECT_EQ(content["nodes"][1]["allowed_actions"], Json({"ask_user", "continue_flow"}));
  EXPECT_EQ(content["nodes"][5]["node_id"], "extra_step");
  // The edge to extra_step is gone and the four chain edges remain, so an added step is kept
  // without being linked.
  EXPECT_EQ(content["edges"].size(), 4u);
  EXPECT_EQ(content["required_info"], Json({"order_id", "refund_reason"}));
  EXPECT_EQ(content["response_rules"][0], "my rule");
  // The user's single rule stays in front and the card's five are added after it, which makes six.
  EXPECT_EQ(content["response_rules"].size(), 6u);
  EXPECT_EQ(content["slot_filling_policy"]["my_key"], 1);
  // Four fields from the card plus zz_mine, without the blank one, sorted by text.
  EXPECT_EQ(content["slot_filling_policy"]["target_info"],
            Json({"order_confirmed", "order_id", "refund_reason", "refund_type", "zz_mine"}));
  // The user's archiving is respected, and the gallery binding follows it by turning inactive
  // rather than being removed.
  EXPECT_EQ(gallery_binding(s, agents::kResourceSkill, refund.id)->status, "inactive");
}

// Covers an installation whose backend moved to another port: stored URLs of the demo backend have
// to follow, and URLs a user entered must not.
TEST_F(SeedTest, ToolUpkeepRepointsLoopbackUrlsAndRestoresTheSeedsSkills) {
  settings.tool_base_url = "http://127.0.0.1:5173";
  seed();
  struct Case {
    const char* tool;
    std::string stored;
    std::string after;
  };
  // The first two URLs are loopback addresses with the tool's own path, so they move to port 5180,
  // and localhost becomes the new base. The third has another host, and the fourth a path that is
  // not the tool's, so both stay as stored.
  const std::vector<Case> cases = {
      {"order.query", "http://127.0.0.1:5173/api/mock/order/query", "http://127.0.0.1:5180/api/mock/order/query"},
      {"order.add", "http://localhost:5173/api/mock/order/add", "http://127.0.0.1:5180/api/mock/order/add"},
      {"order.archive_query", "http://shop.example.com/api/mock/order/archive-query",
       "http://shop.example.com/api/mock/order/archive-query"},
      {"product.purchase", "http://127.0.0.1:5173/api/mock/other", "http://127.0.0.1:5173/api/mock/other"},
  };
  {
    db::Session s = database.db.session();
    for (const Case& c : cases) {
      db::Tool t = *tool(s, c.tool);
      t.url = c.stored;
      // Cleared for all four tools, including the two whose URL is left alone, to show that the
      // origin mark is restored independently of the URL.
      t.origin = std::nullopt;
      t.display_name = "edited";
      // Mixes a skill of the user's, one of the seed's and an empty entry, to exercise merging,
      // duplicates and blanks at once.
      if (t.name == "order.query") t.allowed_skills_json = Json({"mine", "after_sales_refund", ""});
      s.update(t);
    }
    db::Tool stdio_tool = *tool(s, "stdio_demo.product_lookup");
    // Points at a server that does not exist; the pass has to link the tool to the current row
    // again.
    stdio_tool.mcp_server_id = "gone";
    s.update(stdio_tool);
    db::Tool price = *tool(s, "product.price_query");  // as an earlier release seeded it
    price.output_schema = Json({{"type", "object"}, {"properties", {{"variant", {{"type", "string"}}}}}});
    s.update(price);
    db::MCPServer stdio = *s.query<db::MCPServer>().where("name", std::string("stdio_demo")).first();
    stdio.enabled = false;
    stdio.display_name = "edited";
    s.update(stdio);
    db::User admin = *s.find<db::User>("admin");
    admin.role = "member";
    s.update(admin);
    s.commit();
  }
  // The trailing slash again must not lead to a double slash in the rewritten URLs.
  settings.tool_base_url = "http://127.0.0.1:5180/";
  seed();
  db::Session s = database.db.session();
  for (const Case& c : cases) {
    db::Tool t = *tool(s, c.tool);
    EXPECT_EQ(t.url, c.after) << c.tool;
    EXPECT_EQ(t.origin, "demo_seed") << c.tool;
    // A tool's display name belongs to the user and is kept, unlike the display name of an MCP
    // server checked below.
    EXPECT_EQ(t.display_name, "edited") << c.tool;
  }
  // The seed's two skills come first in their own order, then the user's; after_sales_refund is
  // not repeated and the empty entry is gone.
  EXPECT_EQ(tool(s, "order.query")->allowed_skills_json, Json({"after_sales_refund", "after_sales_exchange", "mine"}));
  // An output schema that differs from the present content is left as stored.
  EXPECT_EQ(tool(s, "product.price_query")->output_schema["properties"], Json({{"variant", {{"type", "string"}}}}));
  db::MCPServer stdio = *s.query<db::MCPServer>().where("name", std::string("stdio_demo")).first();
  // For the demo MCP servers the seed owns both the enabled flag and the display name, so
  // disabling one lasts only until the next pass.
  EXPECT_TRUE(stdio.enabled);
  EXPECT_EQ(stdio.display_name, "Stdio Demo MCP");
  EXPECT_EQ(tool(s, "stdio_demo.product_lookup")->mcp_server_id, stdio.id);
  EXPECT_EQ(s.find<db::User>("admin")->role, "admin");
  // Seven tools and two servers as before: repaired rows were updated in place, not added again.
  EXPECT_EQ(s.query<db::Tool>().count(), 7);
  EXPECT_EQ(s.query<db::MCPServer>().count(), 2);
}

// Three changes are made to three resources: one is hidden from the gallery, one is deleted, one
// is disabled. The pass treats each differently.
TEST_F(SeedTest, GalleryBindingsFollowTheResourceButHiddenOnesStayHidden) {
  seed();
  std::string hidden_id, deleted_id, disabled_id;
  {
    db::Session s = database.db.session();
    hidden_id = skill(s, "after_sales_exchange")->id;
    // Hiding marks the binding as deleted but leaves the skill itself alone. The mark records the
    // user's choice, so the pass must not activate it again.
    ASSERT_TRUE(agents::hide_open_gallery_binding(s, kDemoTenantId, agents::kResourceSkill, hidden_id));
    db::Skill gone = *skill(s, "skill_purchase_001");
    deleted_id = gone.id;
    // Removes the row entirely, so the next pass no longer finds it by its skill_id and creates it
    // anew.
    s.remove(gone);
    db::Tool disabled = *tool(s, "order.add");
    disabled_id = disabled.id;
    disabled.enabled = false;
    s.update(disabled);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  EXPECT_EQ(gallery_binding(s, agents::kResourceSkill, hidden_id)->status, "deleted");
  db::Skill back = *skill(s, "skill_purchase_001");
  // The recreated skill has a new id, so its binding has to be looked up under that id and not the
  // old one.
  EXPECT_NE(back.id, deleted_id);
  EXPECT_EQ(back.status, "published");
  EXPECT_EQ(gallery_binding(s, agents::kResourceSkill, back.id)->status, "active");
  // A disabled tool keeps its binding, but an inactive one.
  EXPECT_EQ(gallery_binding(s, agents::kResourceTool, disabled_id)->status, "inactive");
}

// The metadata decides whose agent it is: empty, flagged as the default employee or created by
// admin counts as the seed's, while another owner protects it.
TEST_F(SeedTest, TheOldDefaultStaffMemberIsArchivedOnlyWhenItIsTheSeeds) {
  struct Case {
    const char* what;
    Json metadata;
    bool archived;
  };
  const std::vector<Case> cases = {
      {"empty", Json::object(), true},
      {"default flag", {{"is_default_employee", true}}, true},
      {"made by admin", {{"created_by", "admin"}}, true},
      {"someone else's", {{"owner_user_id", "user_x"}}, false},
  };
  // The cases share one database, so each must undo what the pass did to the agent in the case
  // before.
  for (const Case& c : cases) {
    {
      db::Session s = database.db.session();
      // Built new for each case, so writing it also clears the status and metadata left by the
      // previous pass.
      db::AgentProfile agent;
      agent.id = "agent_tenant_demo_default";
      agent.tenant_id = kDemoTenantId;
      agent.name = "默认员工";
      agent.metadata_json = c.metadata;
      // The first case inserts the row and the later ones overwrite it, since the id is fixed.
      if (s.find<db::AgentProfile>(agent.id)) {
        s.update(agent);
      } else {
        s.insert(agent);
      }
      s.commit();
    }
    seed();
    db::Session s = database.db.session();
    db::AgentProfile agent = *s.find<db::AgentProfile>("agent_tenant_demo_default");
    // Compares two truth values, so the fourth case also proves that the agent was not archived.
    EXPECT_EQ(agent.status == "archived", c.archived) << c.what;
    EXPECT_EQ(json::is_true(agent.metadata_json, "archived_by_seed"), c.archived) << c.what;
    if (c.archived) {
      EXPECT_EQ(agent.metadata_json["hidden_from_tavrin"], true) << c.what;
      // Archiving also fills in the creator, even in the first case, where the metadata was empty.
      EXPECT_EQ(agent.metadata_json["creator_name"], "admin") << c.what;
    }
  }
}

// A model needs base URL, name and key together, and plain http is accepted only for a loopback
// host, so that the key is not sent unencrypted over a network.
TEST_F(SeedTest, DefaultModelOnlyFromACompleteAndSafeSetting) {
  struct Case {
    const char* what;
    std::string base_url, name, key;
    bool created;
    std::string log_part;
  };
  // The values of the last case carry spaces on both sides, to show which of them are trimmed.
  // Each log_part is a fragment of the expected message, because the text after it varies.
  const std::vector<Case> cases = {
      {"none set", "", "", "", false, "未設定 DEMO_MODEL_*"},
      {"partial", "https://models.example.com/v1", "m", "", false, "拒絕 seed 預設模型:"},
      {"remote plain http", "http://models.example.com/v1", "m", "sk-secret-remote", false, "拒絕 seed 預設模型:"},
      {"loopback http", " http://127.0.0.1:9/v1 ", " demo-model ", " sk-secret-local ", true, "已建立預設模型設定:"},
  };
  for (const Case& c : cases) {
    // A new database for each case keeps the count below at 0 or 1; the fixture's database stays
    // untouched until the loop is over.
    testing::TempDatabase fresh{testing::DbSchema::kInitialized};
    settings.demo_model_base_url = c.base_url;
    settings.demo_model_name = c.name;
    settings.demo_model_api_key = c.key;
    ::testing::internal::CaptureStderr();
    {
      db::Session s = fresh.db.session();
      // Called directly instead of through seed(), which would write to the fixture's database.
      seed_demo_data(s, settings, environment);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A refusal is reported in the log and does not throw, so the rest of the pass still goes
    // through.
    EXPECT_NE(log.find(c.log_part), std::string::npos) << c.what << ": " << log;
    // Both cases with a key use this prefix, so the check fails if either key appears in the
    // output, whether the model was refused or created.
    EXPECT_EQ(log.find("sk-secret"), std::string::npos) << c.what;
    db::Session s = fresh.db.session();
    EXPECT_EQ(s.query<db::ModelConfig>().count(), c.created ? 1 : 0) << c.what;
    if (!c.created) continue;
    db::ModelConfig model = *s.query<db::ModelConfig>().first();
    EXPECT_EQ(model.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(model.model, "demo-model");
    // The row's name keeps the spaces of the setting, while the base URL, the model and the key
    // are stored trimmed.
    EXPECT_EQ(model.name, " demo-model ");
    EXPECT_TRUE(model.is_default);
    EXPECT_EQ(model.max_output_tokens, 8192);
    // Decrypting needs the same context the pass encrypted with, which is the one the fixture set.
    EXPECT_EQ(security::decrypt_secret(model.api_key_encrypted, *environment.secrets), "sk-secret-local");
  }
  // Once a default exists nothing more is made; without the mark a later pass makes another.
  {
    // The settings still hold the last case's values, so this pass creates the first model in the
    // fixture's database and the next one must add none.
    db::Session s = database.db.session();
    seed_demo_data(s, settings, environment);
  }
  seed();
  {
    db::Session s = database.db.session();
    EXPECT_EQ(s.query<db::ModelConfig>().count(), 1);
    db::ModelConfig model = *s.query<db::ModelConfig>().first();
    // The seed looks for a model marked as default, not for one with its own name; removing the
    // mark is enough to make it create another.
    model.is_default = false;
    s.update(model);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  EXPECT_EQ(s.query<db::ModelConfig>().count(), 2);
}

// Goes through the three states of the source in one database: no file, a file with only white
// space, and a file with text. Only the last creates a row.
TEST_F(SeedTest, WeatherSkillFromALoneFile) {
  seed();
  {
    db::Session s = database.db.session();
    EXPECT_FALSE(weather(s));
  }
  put(resources, "app/db/seed_fixtures/weather-zh.md", "  \n  ");
  seed();
  {
    db::Session s = database.db.session();
    EXPECT_FALSE(weather(s));
  }
  // Replaces the blank file; the skill can therefore appear at a later start, once its text is
  // there.
  put(resources, "app/db/seed_fixtures/weather-zh.md", "\n# 天气\n查询天气\n");
  seed();
  db::Session s = database.db.session();
  db::GeneralSkill row = *weather(s);
  EXPECT_EQ(row.name, "中国城市天气");
  EXPECT_EQ(row.description, "中国城市天气查询工具");
  // White space around the whole text is removed, while the line break inside it stays.
  EXPECT_EQ(row.skill_markdown, "# 天气\n查询天气");
  EXPECT_EQ(row.skill_files_json, Json::array());
  EXPECT_EQ(row.status, "published");
  // The lone file gets the python runtime; the package in the next test gets bash.
  EXPECT_EQ(row.runtime_config_json, Json({{"runtime", "python"}, {"timeout_seconds", 12}}));
  EXPECT_EQ(row.permissions_json, Json({{"network", true}, {"python", true}}));
  EXPECT_EQ(row.metadata_json["owner_username"], "admin");
  EXPECT_EQ(gallery_binding(s, agents::kResourceGeneralSkill, row.id)->status, "active");
}

// Unlike a demo skill, the weather skill does not keep an archived status: a later pass publishes
// it again.
TEST_F(SeedTest, WeatherPackageSkipsDotFilesAndUndecodableFilesAndIsPublishedAgain) {
  // Present beside the package to show that the package takes precedence.
  put(resources, "app/db/seed_fixtures/weather-zh.md", "# lone\n");
  put(resources, "app/db/seed_fixtures/weather-zh/SKILL.md", "# 天气技能\n");
  put(resources, "app/db/seed_fixtures/weather-zh/scripts/weather.sh", "curl https://wttr.in/\n");
  put(resources, "app/db/seed_fixtures/weather-zh/.hidden", "x");
  // The length is given because the data ends in a zero byte, at which a plain literal would stop.
  // The byte 0xff never occurs in UTF-8, so the file cannot be decoded and is left out.
  put(resources, "app/db/seed_fixtures/weather-zh/data.bin", std::string("\xff\xfe\x00", 3));
  seed();
  {
    db::Session s = database.db.session();
    db::GeneralSkill row = *weather(s);
    // Trimmed here, whereas the file entry below keeps its line break.
    EXPECT_EQ(row.skill_markdown, "# 天气技能");
    // Sizes count bytes, not characters: the markdown has 2 ASCII characters, 4 Chinese ones of 3
    // bytes and a line break, 2 + 12 + 1 = 15. The script is pure ASCII, so its 22 characters are
    // 22 bytes. The dot file and the binary file do not appear.
    EXPECT_EQ(
        row.skill_files_json,
        Json::array({{{"path", "SKILL.md"}, {"content", "# 天气技能\n"}, {"size", 15}, {"mime_type", "text/markdown"}},
                     {{"path", "scripts/weather.sh"},
                      {"content", "curl https://wttr.in/\n"},
                      {"size", 22},
                      {"mime_type", "text/plain"}}}));
    EXPECT_EQ(row.metadata_json["source"], "weather-zh");
    EXPECT_EQ(row.runtime_config_json["runtime"], "bash");
    row.status = "archived";
    // An emptied runtime configuration is filled again by the next pass, as the check after it
    // shows.
    row.runtime_config_json = Json::object();
    s.update(row);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  db::GeneralSkill row = *weather(s);
  EXPECT_EQ(row.status, "published");
  EXPECT_EQ(row.runtime_config_json, Json({{"runtime", "bash"}, {"timeout_seconds", 12}}));
  EXPECT_EQ(s.query<db::GeneralSkill>().count(), 1);
}

// The bundled interpreter needs both conditions, an installed application and an existing file.
// The test adds them one after the other and expects the system's python3 until both hold.
TEST_F(SeedTest, StdioServerUsesTheBundledRuntimeOnlyWhenInstalledAndPresent) {
  environment.bundled_python = resources / "runtime" / "bin" / "python3";
  EXPECT_EQ(environment.stdio_mcp_python(), "/usr/bin/python3");
  environment.frozen = true;
  EXPECT_EQ(environment.stdio_mcp_python(), "/usr/bin/python3");
  // An empty file is enough, because the choice looks at whether it exists and nothing is run.
  put(resources, "runtime/bin/python3", "");
  EXPECT_EQ(environment.stdio_mcp_python(), environment.bundled_python);
  // The same choice must reach the stored server row, not just the function's result.
  seed();
  db::Session s = database.db.session();
  EXPECT_EQ(s.query<db::MCPServer>().where("name", std::string("stdio_demo")).first()->command,
            environment.bundled_python.string());
}

// All rows are written before a single commit at the end, so an error on the way must leave the
// database as it was.
TEST_F(SeedTest, AFailingPassStoresNothing) {
  // A folder in the place of the fixture file exists but cannot be read as a file, which provokes
  // the failure; a missing file would be tolerated.
  std::filesystem::create_directories(seed_fixtures() / "tavrin_admin_gallery_seed.json");
  {
    db::Session s = database.db.session();
    // Only the kind of error is fixed, not its text, since it may come from reading the file or
    // from parsing.
    EXPECT_THROW(seed_demo_data(s, settings, environment), std::exception);
  }
  db::Session s = database.db.session();
  // Read in a new session after the failed one has closed, so rows that were merely pending there
  // would not be counted.
  EXPECT_EQ(s.query<db::Tenant>().count(), 0);
  EXPECT_EQ(s.query<db::Skill>().count(), 0);
  EXPECT_EQ(s.query<db::Tool>().count(), 0);
}

// First checks how one fixture is read, then how its names are combined with the compiled-in ones.
TEST_F(SeedTest, SeedToolNamesAddTheFixturesToTheSevenDemoTools) {
  const std::filesystem::path fixture =
      put(resources, "fixture.json",
          R"({"tools": [{"name": " hr.lookup "}, {"name": ""}, {"id": "x"}, 5, {"name": "fin.pay"}]})");
  // Of the five entries two remain: " hr.lookup " is trimmed, the empty name is dropped, and the
  // entry without a name and the bare number are passed over without an error.
  EXPECT_EQ(seed_tool_names(fixture), (std::set<std::string>{"hr.lookup", "fin.pay"}));
  EXPECT_TRUE(seed_tool_names(resources / "missing.json").empty());
  EXPECT_TRUE(seed_tool_names(put(resources, "bad.json", "{nope")).empty());
  // Takes no path, so it reads the fixture in the running program's own folder and not in this
  // test's.
  const std::set<std::string> names = demo_seed_tool_names();
  for (const char* name : {"order.query", "order.archive_query", "product.purchase", "order.add", "product.price_query",
                           "builtin_demo.echo", "stdio_demo.product_lookup"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Holds whether or not that folder has a fixture: with none the set is empty and the loop does
  // nothing.
  for (const std::string& name : seed_tool_names()) EXPECT_TRUE(names.contains(name)) << name;
  // The sizes add up only as long as the fixture repeats none of the seven names; a shared name
  // would make the union smaller.
  EXPECT_EQ(names.size(), 7 + seed_tool_names().size());
  std::set<std::string> content_names;
  for (const Json& t : demo_seed_content()["tools"]) content_names.insert(t["name"]);
  // Collected into a set, so five also means that no HTTP tool name occurs twice in the content.
  EXPECT_EQ(content_names.size(), 5u);
}

}  // namespace seed_test
}  // namespace quorvia::seed
