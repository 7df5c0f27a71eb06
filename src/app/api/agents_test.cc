// The staff routes over real HTTP (agents, resources, skill branches, imports, model roles, the chat picker and
// the work record), on a temporary database with a small gallery, an administrator and two members.
#include "app/api/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/api/agent_scope.h"
#include "app/api/chat_agents.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/models/scheduled.h"
#include "app/db/session.h"
#include "app/testing/api_test_support.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace {

using testing::HttpResult;
using testing::TestClient;

// Tenant of the seeded agents and resources and of three of the four callers; the fourth belongs
// to tenant_b.
constexpr const char* kTenant = "tenant_a";
// Marked is_overall in seed. Its bindings form the gallery that copies and imports draw from.
constexpr const char* kOverall = "agent_overall";
constexpr const char* kOtherStaff = "agent_other";  // owned by user_other, not shared

// Dereferences the parse result without a test, so pass only valid ISO texts.
Timestamp at(const char* iso) { return *timefmt::parse(iso); }

// kAdmin, kMember and kOther share tenant_a, and kOther owns kOtherStaff. kForeign is user_bob of
// tenant_b and serves the tenant mismatch cases.
enum class Caller { kAdmin, kMember, kOther, kForeign };

// Google Test builds a new fixture for each TEST_F, so the constructor seeds rows and starts a
// server again for every test. Tests act over HTTP through client and q, and use with_session to
// create states directly in the database, such as tombstones or bindings to a configuration that
// does not exist.
class AgentsApiTest : public testing::ApiTest {
 protected:
  AgentsApiTest() : ApiTest("agents-test-secret") {
    seed();
    register_chat_agent_routes(app_);
    register_agent_scope_routes(app_);
    register_agent_routes(app_);
    // Started last, so the rows and the three groups of routes are in place before the first
    // request.
    start_server();
  }

  // ---- fixture rows ----

  void seed() {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user("user_admin", kTenant, "admin", "admin"));
    s.insert(user("user_member", kTenant, "member", "member"));
    s.insert(user("user_other", kTenant, "other", "member"));
    s.insert(user("user_bob", "tenant_b", "bob", "member"));

    db::AgentProfile overall = agent_row(kOverall, "整体智能体", "user_admin");
    overall.is_overall = true;
    // A copy made without a source has to inherit this text, which lets the tests tell an
    // inherited persona from a missing or own one.
    overall.persona_prompt = "gallery persona";
    s.insert(overall);
    s.insert(agent_row(kOtherStaff, "Other's staff", "user_other"));

    // Three cases for resolving models: an enabled tenant default, an enabled configuration that
    // is not the default, and a disabled one. The overall agent binds its default role to cfg_fast
    // and not to cfg_default, so a copied binding cannot be mistaken for the tenant default.
    s.insert(model_config("cfg_default", "Default model", true, true));
    s.insert(model_config("cfg_fast", "Fast model", false, true));
    s.insert(model_config("cfg_off", "Disabled model", false, false));
    s.insert(model_binding(kOverall, "default", "cfg_fast"));

    db::Skill refund;
    refund.id = "skill_row_refund";
    refund.tenant_id = kTenant;
    refund.skill_id = "refund";
    refund.version = "1.4.2";
    refund.name = "Refund";
    refund.status = "published";
    refund.content_json = Json{{"name", "Refund"}, {"version", "1.4.2"}, {"steps", Json::array()}};
    s.insert(refund);
    // Copies the refund row and changes only its id, skill_id, name and status, so being a draft
    // is the difference that matters when a test expects it to be skipped or refused.
    db::Skill draft = refund;
    draft.id = "skill_row_draft";
    draft.skill_id = "draft_sop";
    draft.name = "Draft";
    draft.status = "draft";
    s.insert(draft);

    db::GeneralSkill weather;
    weather.id = "gs_weather";
    weather.tenant_id = kTenant;
    weather.slug = "weather";
    weather.name = "Weather";
    weather.status = "published";
    s.insert(weather);

    // The three tools separate two conditions: tool_lookup is enabled and in the gallery, tool_off
    // is in the gallery but disabled, and tool_loose is enabled but gets no gallery binding below.
    s.insert(tool("tool_lookup", "lookup_order", true));
    s.insert(tool("tool_off", "disabled_tool", false));
    s.insert(tool("tool_loose", "not_in_gallery", true));

    s.insert(knowledge_base("kb_shared", "Shared manuals", Json::object()));
    s.insert(knowledge_base("kb_default", "默认知识库", Json::object()));
    // The metadata marks this one as private to kOtherStaff, so a member who does not own that
    // agent must not be able to bind it.
    s.insert(knowledge_base("kb_private", "Other's notes", agents::agent_private_metadata(kOtherStaff)));
    // Committed before the bindings are made, since queries read committed or flushed rows and not
    // inserts that are merely queued.
    s.commit();

    // The gallery's contents. The draft skill and the disabled tool are bound on purpose, so tests
    // can check that a gallery binding alone does not make a resource usable; tool_loose and
    // kb_private are absent.
    for (const auto& [type, id] :
         std::vector<std::pair<std::string_view, const char*>>{{agents::kResourceSkill, "skill_row_refund"},
                                                               {agents::kResourceSkill, "skill_row_draft"},
                                                               {agents::kResourceGeneralSkill, "gs_weather"},
                                                               {agents::kResourceTool, "tool_lookup"},
                                                               {agents::kResourceTool, "tool_off"},
                                                               {agents::kResourceKnowledgeBase, "kb_shared"},
                                                               {agents::kResourceKnowledgeBase, "kb_default"}}) {
      agents::ensure_open_gallery_binding(s, kTenant, type, id);
    }
    agents::ensure_private_resource_binding(s, kTenant, kOtherStaff, agents::kResourceKnowledgeBase, "kb_private");
    s.commit();
  }

  static db::User user(const char* id, const char* tenant, const char* name, const char* role) {
    // The display name differs from the login name ("member display" against "member"), so a test
    // can tell which of the two ended up in an agent's metadata.
    db::User u = user_row(id, tenant, role, name);
    u.display_name = std::string(name) + " display";
    return u;
  }

  static db::AgentProfile agent_row(const char* id, const char* name, const char* owner) {
    return staff_row(id, kTenant, name, owner);
  }

  static db::ModelConfig model_config(const char* id, const char* name, bool is_default, bool enabled) {
    db::ModelConfig c;
    c.id = id;
    c.tenant_id = kTenant;
    c.name = name;
    c.model = "m";
    c.is_default = is_default;
    c.enabled = enabled;
    return c;
  }

  static db::AgentModelBinding model_binding(const std::string& agent, const char* role, const char* config) {
    // Only fills a row and does not check that the configuration exists, which lets a test bind a
    // role to the unknown cfg_gone.
    db::AgentModelBinding b;
    b.tenant_id = kTenant;
    b.agent_id = agent;
    b.role = role;
    b.model_config_id = config;
    return b;
  }

  static db::Tool tool(const char* id, const char* name, bool enabled) {
    db::Tool t;
    t.id = id;
    t.tenant_id = kTenant;
    t.name = name;
    // Made different from the name, so that the label of a timeline event shows which of the two
    // was used.
    t.display_name = std::string(name) + " (display)";
    t.method = "GET";
    t.url = "http://127.0.0.1:9/x";
    t.enabled = enabled;
    return t;
  }

  static db::KnowledgeBase knowledge_base(const char* id, const char* name, Json metadata) {
    db::KnowledgeBase kb;
    kb.id = id;
    kb.tenant_id = kTenant;
    kb.name = name;
    kb.metadata_json = std::move(metadata);
    return kb;
  }

  // ---- HTTP ----

  TestClient client(Caller who) {
    // A caller that is none of the three tenant_a users falls through to user_bob.
    const char* id = who == Caller::kAdmin    ? "user_admin"
                     : who == Caller::kMember ? "user_member"
                     : who == Caller::kOther  ? "user_other"
                                              : "user_bob";
    return as(id);
  }

  static std::string q(const std::string& path, const char* tenant = kTenant) {
    // Picks the separator from the path: ".../work-record?timezone=UTC" gets
    // "&tenant_id=tenant_a", a path without a query gets "?tenant_id=tenant_a". Values are not
    // escaped, so callers must pass them encoded.
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "tenant_id=" + tenant;
  }

  // Creates a staff member and returns its id (fails the test otherwise).
  std::string create(Caller who, Json body) {
    // Set on the function's own copy of the body, so callers leave the tenant out. EXPECT does not
    // stop the test on a failure; the empty id returned then avoids reading "id" from an error
    // answer.
    body["tenant_id"] = kTenant;
    const HttpResult r = client(who).post("/api/enterprise/agents", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<std::string>() : std::string();
  }

  Json body_or_fail(const HttpResult& r, int status = 200) {
    // A wrong status is recorded with the body as its message, and the body is still parsed and
    // returned, so the test goes on.
    EXPECT_EQ(r.status, status) << r.body;
    return r.json();
  }

  static std::string detail(const HttpResult& r) {
    // Joins status and message, as in "404 Agent not found", so one comparison covers both. It
    // needs a string under "detail"; the 422 cases compare only the status.
    return std::to_string(r.status) + " " + r.json()["detail"].get<std::string>();
  }

  std::vector<std::string> ids_of(const Json& list, const char* key = "id") {
    std::vector<std::string> out;
    // Keeps the order of the answer, so comparing the result with a vector checks the sort order
    // as well as the members.
    for (const Json& item : list) out.push_back(item[key].get<std::string>());
    return out;
  }

  template <class F>
  void with_session(F&& fn) {
    // Opens a new session per call and commits after fn returns, so the server's sessions can read
    // the changes in the next request. If fn throws, the commit is not reached.
    db::Session s = database_.db.session();
    fn(s);
    s.commit();
  }
};

// ---- agents ------------------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, BlankAndCopiedStaffGetTheirScopeModelsAndPersona) {
  // The blanks around the name must be trimmed, and source_mode "blank" must leave the agent
  // without resources, persona and model bindings.
  const std::string blank = create(Caller::kMember, {{"name", "  Blank one  "}, {"source_mode", "blank"}});
  const Json blank_read = body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + blank)));
  EXPECT_EQ(blank_read["name"], "Blank one");
  EXPECT_TRUE(blank_read["resources"].empty());
  EXPECT_TRUE(blank_read["persona_prompt"].is_null());
  EXPECT_EQ(blank_read["metadata"]["owner_user_id"], "user_member");
  EXPECT_EQ(blank_read["metadata"]["owner_display_name"], "member display");
  EXPECT_EQ(blank_read["metadata"]["creator_name"], "member");
  EXPECT_TRUE(
      body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + blank + "/models")))["bindings"].empty());

  // Copy without a source: the gallery's published skills and general skills, the overall agent's models and
  // persona.
  const std::string copied = create(Caller::kMember, {{"name", "Copied"}});
  const Json resources =
      body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + copied + "/resources")));
  // Of the seven gallery bindings only two are copied: the draft skill, both tools and both
  // knowledge bases stay behind.
  EXPECT_EQ(ids_of(resources, "resource_id"), (std::vector<std::string>{"gs_weather", "skill_row_refund"}));
  for (const Json& b : resources) {
    EXPECT_EQ(b["status"], "active");
    // The copied bindings are private to the new agent and name it as owner, instead of keeping
    // the gallery's metadata.
    EXPECT_EQ(b["metadata"]["scope"], "agent_private");
    EXPECT_EQ(b["metadata"]["owner_agent_id"], copied);
  }
  const Json copied_read = body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + copied)));
  EXPECT_EQ(copied_read["persona_prompt"], "gallery persona");
  const Json models = body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + copied + "/models")));
  // ASSERT, because the next line reads the first element. cfg_fast shows that the binding came
  // from the overall agent.
  ASSERT_EQ(models["bindings"].size(), 1u);
  EXPECT_EQ(models["bindings"][0]["model_config_id"], "cfg_fast");

  // Copy from a staff member: only its active bindings, each skill branch with one version row, all its models.
  with_session([&](db::Session& s) {
    // Two rows that a copy has to treat differently: the inactive tool binding must be left
    // behind, while the model binding must be copied although its configuration is disabled. With
    // the cfg_fast binding from the first copy, that makes two models below.
    agents::ensure_private_resource_binding(s, kTenant, copied, agents::kResourceTool, "tool_lookup", "inactive");
    s.insert(model_binding(copied, "router", "cfg_off"));
  });
  // A persona given in the request has to win over the one of the copied agent, which is "gallery
  // persona" here.
  const std::string second =
      create(Caller::kMember, {{"name", "Second"}, {"copy_from_agent_id", copied}, {"persona_prompt", "own persona"}});
  const Json second_resources =
      body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + second + "/resources")));
  EXPECT_EQ(ids_of(second_resources, "resource_id"), (std::vector<std::string>{"gs_weather", "skill_row_refund"}));
  const Json versions =
      body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + second + "/skills/refund/versions")));
  // The branch history is not carried over: the copy starts with one version row at the version it
  // was copied at, and its summary names the source agent.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["version"], "1.4.2");
  EXPECT_EQ(versions[0]["change_summary"], "复制自 " + copied);
  const Json second_models =
      body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + second + "/models")));
  EXPECT_EQ(second_models["bindings"].size(), 2u);
  EXPECT_EQ(body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents/" + second)))["persona_prompt"],
            "own persona");

  // Refusals at creation.
  with_session([&](db::Session& s) {
    // An archived agent still occupies its name, which the first refusal below relies on. The row
    // is inserted directly, with its status already set.
    db::AgentProfile archived = agent_row("agent_archived", "Archived name", "user_admin");
    archived.status = "archived";
    s.insert(archived);
  });
  // Names are compared after trimming, so " Copied " collides with "Copied". The name made of
  // blanks and U+3000, the ideographic space, counts as empty. A hidden source answers 403 and an
  // unknown one 404.
  const struct {
    Caller who;
    Json body;
    std::string outcome;
  } refusals[] = {
      {Caller::kMember, {{"name", "Archived name"}}, "409 Agent name already exists"},
      {Caller::kMember, {{"name", " Copied "}}, "409 Agent name already exists"},
      {Caller::kMember, {{"name", " \u3000 "}}, "400 Agent name cannot be empty"},
      {Caller::kMember,
       {{"name", "Overall 2"}, {"is_overall", true}},
       "403 Only administrator can create overall agent"},
      {Caller::kMember,
       {{"name", "From hidden"}, {"copy_from_agent_id", kOtherStaff}},
       "403 Cannot copy resources from this agent"},
      {Caller::kMember, {{"name", "From nowhere"}, {"copy_from_agent_id", "agent_none"}}, "404 Agent not found"},
  };
  for (const auto& c : refusals) {
    // The table entries are const, so the tenant is added to a copy.
    Json body = c.body;
    body["tenant_id"] = kTenant;
    EXPECT_EQ(detail(client(c.who).post("/api/enterprise/agents", body)), c.outcome) << c.body.dump();
  }
  // user_bob exists but belongs to tenant_b; naming tenant_a in the body is refused before an
  // agent is created.
  Json foreign = {{"tenant_id", kTenant}, {"name", "x"}};
  EXPECT_EQ(detail(client(Caller::kForeign).post("/api/enterprise/agents", foreign)), "403 Tenant mismatch");
  EXPECT_EQ(
      client(Caller::kMember).post("/api/enterprise/agents", {{"tenant_id", kTenant}, {"source_mode", "fork"}}).status,
      422);
}

// Creates one agent for each reason to be shown or left out (owned, shared, hidden, archived, and
// the seeded one that is neither owned nor shared) and compares the lists of a member and an
// administrator, including their order.
TEST_F(AgentsApiTest, ListShowsEachRoleWhatItMaySee) {
  const std::string mine = create(Caller::kMember, {{"name", "Mine"}, {"source_mode", "blank"}});
  // Owned by user_other, so the member can see it only because of the published_to_gallery flag.
  const std::string shared = create(
      Caller::kOther, {{"name", "Shared"}, {"source_mode", "blank"}, {"metadata", {{"published_to_gallery", true}}}});
  const std::string hidden = create(
      Caller::kAdmin, {{"name", "Hidden"}, {"source_mode", "blank"}, {"metadata", {{"hidden_from_tavrin", true}}}});
  const std::string archived = create(Caller::kAdmin, {{"name", "Archived"}, {"source_mode", "blank"}});
  // Archived through the update route; ASSERT, since the lists below mean nothing if this step
  // failed.
  ASSERT_EQ(client(Caller::kAdmin)
                .put("/api/enterprise/agents/" + archived, {{"tenant_id", kTenant}, {"status", "archived"}})
                .status,
            200);
  with_session([&](db::Session& s) {
    // A conversation of the member with the shared agent is what makes used_by_current_user true
    // for it; no usage mark is set here.
    db::ChatSession cs;
    cs.tenant_id = kTenant;
    cs.user_id = "user_member";
    cs.agent_id = shared;
    s.insert(cs);
  });

  const Json member_list = body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agents")));
  // The overall agent comes first, then the newer agent before the older: shared was created after
  // mine. Hidden, archived and unshared agents of others are missing.
  EXPECT_EQ(ids_of(member_list), (std::vector<std::string>{kOverall, shared, mine}));
  EXPECT_EQ(member_list[1]["metadata"]["used_by_current_user"], true);
  EXPECT_EQ(member_list[2]["metadata"]["chat_used_by_current_user"], false);

  const Json admin_list = body_or_fail(client(Caller::kAdmin).get(q("/api/enterprise/agents")));
  // The administrator also gets the archived agent and the other user's unshared one, but not the
  // hidden agent, although the administrator created it.
  EXPECT_EQ(ids_of(admin_list), (std::vector<std::string>{kOverall, archived, shared, mine, kOtherStaff}));

  const Json scope = body_or_fail(client(Caller::kMember).get(q("/api/enterprise/agent-scope")));
  EXPECT_EQ(scope["tenant_id"], kTenant);
  // The scope view must show the same agents in the same order as the staff list for the same
  // caller.
  EXPECT_EQ(ids_of(scope["agents"]), ids_of(member_list));
  // The overall agent's summary is the gallery without the disabled tool and the empty default knowledge base.
  EXPECT_EQ(ids_of(admin_list[0]["resources"], "resource_id"),
            (std::vector<std::string>{"skill_row_refund", "gs_weather", "tool_lookup", "kb_shared"}));

  // For a caller of another tenant, an existing tenant gives 403 and a tenant that does not exist
  // gives 404, so the tenant's existence is checked first.
  EXPECT_EQ(detail(client(Caller::kForeign).get(q("/api/enterprise/agents"))), "403 Tenant mismatch");
  EXPECT_EQ(detail(client(Caller::kForeign).get(q("/api/enterprise/agents", "tenant_x"))),
            "404 Tenant not found: tenant_x");
  // Reading by id is refused like the listing: an agent that the member's list leaves out cannot
  // be opened by knowing its id.
  EXPECT_EQ(detail(client(Caller::kMember).get(q("/api/enterprise/agents/" + hidden))), "403 Cannot access this agent");
  EXPECT_EQ(detail(client(Caller::kMember).get(q("/api/enterprise/agents/" + std::string(kOtherStaff)))),
            "403 Cannot access this agent");
  EXPECT_EQ(detail(client(Caller::kForeign).get(q("/api/enterprise/agents/" + mine))), "403 Tenant mismatch");
  // With the caller's own tenant the tenant check passes, and the lookup is limited to tenant_b,
  // so an agent of tenant_a is reported as not found.
  EXPECT_EQ(detail(client(Caller::kForeign).get(q("/api/enterprise/agents/" + mine, "tenant_b"))),
            "404 Agent not found");
}

// Follows one shared agent through an edit that withdraws the sharing and then through its
// deletion, checking at each stage who may read and who may manage it.
TEST_F(AgentsApiTest, EditsKeepTheCreatorAndOnlyOwnersOrAdministratorsManage) {
  const std::string shared = create(
      Caller::kOther, {{"name", "Shared"}, {"source_mode", "blank"}, {"metadata", {{"published_to_gallery", true}}}});
  const std::string path = "/api/enterprise/agents/" + shared;
  // Being published lets the member read the agent, but the next request shows that it gives no
  // right to change it.
  EXPECT_EQ(client(Caller::kMember).get(q(path)).status, 200);
  EXPECT_EQ(detail(client(Caller::kMember).put(path, {{"tenant_id", kTenant}, {"description", "x"}})),
            "403 Only the creator or administrator can manage this staff");
  EXPECT_EQ(detail(client(Caller::kMember)
                       .put("/api/enterprise/agents/" + std::string(kOverall),
                            {{"tenant_id", kTenant}, {"description", "x"}})),
            "403 Only administrator can manage overall agent");

  // Sends empty metadata on purpose: it replaces what the owner had set, so published_to_gallery
  // disappears, while the owner and creator entries must survive. The empty description is stored
  // as null and the name is trimmed.
  const Json edited = body_or_fail(
      client(Caller::kOther)
          .put(path,
               {{"tenant_id", kTenant}, {"metadata", Json::object()}, {"description", ""}, {"name", " Renamed "}}));
  EXPECT_EQ(edited["name"], "Renamed");
  EXPECT_TRUE(edited["description"].is_null());
  EXPECT_EQ(edited["metadata"]["owner_user_id"], "user_other");
  EXPECT_EQ(edited["metadata"]["created_by"], "other");
  EXPECT_FALSE(edited["metadata"].contains("published_to_gallery"));
  // The same request answered 200 before the edit; with the flag gone the agent is no longer
  // shared.
  EXPECT_EQ(detail(client(Caller::kMember).get(q(path))), "403 Cannot access this agent");
  // Renaming obeys the same uniqueness rule as creating; this is the name of the seeded overall
  // agent.
  EXPECT_EQ(detail(client(Caller::kOther).put(path, {{"tenant_id", kTenant}, {"name", "整体智能体"}})),
            "409 Agent name already exists");

  with_session([&](db::Session& s) {
    // Gives the agent a binding, as it was created blank; otherwise the check after the deletion
    // would find no bindings in any case.
    agents::ensure_private_resource_binding(s, kTenant, shared, agents::kResourceTool, "tool_lookup");
  });
  EXPECT_EQ(detail(client(Caller::kAdmin).del(q("/api/enterprise/agents/" + std::string(kOverall)))),
            "400 Overall agent cannot be deleted");
  EXPECT_EQ(body_or_fail(client(Caller::kOther).del(q(path))), Json({{"status", "deleted"}}));
  // A new session reads the committed state: the bindings and the agent's row are really gone, not
  // marked as deleted.
  db::Session s = database_.db.session();
  EXPECT_FALSE(s.query<db::AgentResourceBinding>().where("agent_id", shared).exists());
  EXPECT_FALSE(s.find<db::AgentProfile>(shared));
}

// ---- resources -------------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, ResourceListReplacementRoundTripsAndRefusesWhatTheMemberMayNotSee) {
  // Created as a copy of the gallery, so it starts with two bindings. The first replacement below
  // names neither of them, and both must disappear.
  const std::string mine = create(Caller::kMember, {{"name", "Mine"}});
  const std::string path = "/api/enterprise/agents/" + mine + "/resources";
  TestClient member = client(Caller::kMember);

  // Sends the complete list each time, since the route replaces the bindings and does not add to
  // them.
  auto put = [&](TestClient& c, Json items) {
    return c.put(path, {{"tenant_id", kTenant}, {"resources", std::move(items)}});
  };
  Json list = body_or_fail(put(member, Json::array({
                                           {{"resource_type", "tool"}, {"resource_id", "tool_lookup"}},
                                           {{"resource_type", "knowledge_base"},
                                            {"resource_id", "kb_default"},
                                            {"status", "inactive"},
                                            {"metadata", {{"note", "kept"}}}},
                                       })));
  // The answer is in the list's own order and not in that of the request, which named the tool
  // first.
  EXPECT_EQ(ids_of(list, "resource_id"), (std::vector<std::string>{"kb_default", "tool_lookup"}));
  EXPECT_EQ(list[0]["metadata"], Json({{"note", "kept"}}));

  // GET -> PUT of what was read changes nothing, also for a binding that became a tombstone meanwhile.
  with_session([&](db::Session& s) {
    // Written straight to the row to set up a tombstone, a binding that keeps its row with the
    // status "deleted". The dereference relies on the replacement above having created it.
    db::AgentResourceBinding b = *agents::find_binding(s, kTenant, mine, agents::kResourceTool, "tool_lookup");
    b.status = "deleted";
    s.update(b);
  });
  const Json read = body_or_fail(member.get(q(path)));
  Json items = Json::array();
  for (const Json& b : read) {
    // Rebuilds the request from what was read. The tombstone is still listed, and its status is
    // sent as "inactive", so the list has two entries on both sides.
    items.push_back({{"resource_type", b["resource_type"]},
                     {"resource_id", b["resource_id"]},
                     {"status", b["status"] == "deleted" ? "inactive" : b["status"]},
                     {"metadata", b["metadata"]}});
  }
  const Json again = body_or_fail(put(member, items));
  // Equal row ids prove that the bindings were updated in place and not removed and inserted
  // again.
  EXPECT_EQ(ids_of(again), ids_of(read));
  EXPECT_EQ(again[1]["status"], "inactive");  // the tombstone took the listed status
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(again[i]["metadata"], read[i]["metadata"]);

  // The empty default knowledge base stays out of the agent's summary, while the raw list shows its binding.
  const Json agent = body_or_fail(member.get(q("/api/enterprise/agents/" + mine)));
  for (const Json& b : agent["resources"]) EXPECT_NE(b["resource_id"], "kb_default");

  // Another staff member's private knowledge base: refused for the member, allowed for the administrator.
  const Json foreign_kb = Json::array({{{"resource_type", "knowledge_base"}, {"resource_id", "kb_private"}}});
  EXPECT_EQ(detail(put(member, foreign_kb)), "403 Cannot access this staff");
  EXPECT_EQ(body_or_fail(member.get(q(path))).size(), read.size());  // nothing stored
  TestClient admin = client(Caller::kAdmin);
  // The administrator's list replaces the two earlier bindings, so the private knowledge base is
  // the only one left.
  EXPECT_EQ(ids_of(body_or_fail(put(admin, foreign_kb)), "resource_id"), (std::vector<std::string>{"kb_private"}));
  // Once the agent holds it, its owner may send it back.
  EXPECT_EQ(put(member, foreign_kb).status, 200);

  // The message names type and id, which tells the client which entry of a longer list was at
  // fault. An unknown resource type, by contrast, gives 422.
  EXPECT_EQ(detail(put(member, Json::array({{{"resource_type", "tool"}, {"resource_id", "tool_none"}}}))),
            "404 Resource not found: tool:tool_none");
  EXPECT_EQ(put(member, Json::array({{{"resource_type", "prompt"}, {"resource_id", "x"}}})).status, 422);
  EXPECT_EQ(
      detail(admin.put("/api/enterprise/agents/" + std::string(kOverall) + "/resources", {{"tenant_id", kTenant}})),
      "400 Overall agent uses the global resource pool");
  EXPECT_TRUE(body_or_fail(put(member, Json::array())).empty());  // the empty list removes every binding
}

// ---- skill branches --------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, SkillBranchSyncPromoteAndRollbackStepTheVersions) {
  // Copying the gallery gives the agent a branch of the refund skill at 1.4.2, the starting point
  // for the version steps below.
  const std::string mine = create(Caller::kMember, {{"name", "Mine"}});
  const std::string base = "/api/enterprise/agents/" + mine + "/skills";
  TestClient member = client(Caller::kMember);
  TestClient admin = client(Caller::kAdmin);

  const Json skills = body_or_fail(member.get(q(base)));
  // Only the published skill was branched; the gallery's draft is not among the agent's skills.
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["skill_id"], "refund");
  EXPECT_EQ(skills[0]["agent_id"], mine);
  EXPECT_EQ(skills[0]["branch_head_version"], "1.4.2");
  EXPECT_EQ(skills[0]["metadata"]["owner_agent_id"], mine);
  const Json gallery = body_or_fail(admin.get(q("/api/enterprise/agents/" + std::string(kOverall) + "/skills")));
  // The overall agent lists the published skill and the draft. It has no branches of its own,
  // hence the null branch_status.
  EXPECT_EQ(ids_of(gallery, "skill_id").size(), 2u);
  EXPECT_TRUE(gallery[0]["branch_status"].is_null());

  // The member's branch diverges, then the administrator promotes it: 1.4.2 -> 1.5.0.
  with_session([&](db::Session& s) {
    // Changes the branch only; the gallery row still has the name "Refund" and version 1.4.2 until
    // the promotion.
    const db::Skill skill = *s.find<db::Skill>("skill_row_refund");
    agents::update_branch_skill(s, kTenant, mine, skill, Json{{"name", "Refund v2"}, {"steps", Json::array()}});
  });
  // Owning the agent is not enough, because a promotion changes the skill that the whole tenant
  // sees.
  EXPECT_EQ(detail(member.post(q(base + "/refund/promote-to-overall"), Json::object())),
            "403 Only administrator can update the open gallery");
  EXPECT_EQ(body_or_fail(admin.post(q(base + "/refund/promote-to-overall"), Json::object())),
            Json({{"status", "promoted"}, {"skill_id", "refund"}, {"version", "1.5.0"}}));
  {
    // Read in a new session to see what the request committed: both the version and the branch's
    // content must have reached the gallery row.
    db::Session s = database_.db.session();
    const db::Skill skill = *s.find<db::Skill>("skill_row_refund");
    EXPECT_EQ(skill.version, "1.5.0");
    EXPECT_EQ(skill.name, "Refund v2");
  }
  const Json versions = body_or_fail(member.get(q(base + "/refund/versions")));
  // The rewrite recorded 1.5.0 (the gallery step of 1.4.2), which the promotion reached as well.
  EXPECT_EQ(ids_of(versions, "version"), (std::vector<std::string>{"1.5.0", "1.4.2"}));
  // The history is listed newest first, so index 1 is the row made when the branch was created.
  // Its summary differs from that of a copy from a staff member, which names the source.
  EXPECT_EQ(versions[1]["change_summary"], "初始化分支");

  // Back to the first version: diverged from the base 1.5.0; learning from the gallery makes it 1.5.0 again.
  EXPECT_EQ(body_or_fail(member.post(base + "/refund/rollback", {{"tenant_id", kTenant}, {"version", "1.4.2"}})),
            Json({{"status", "rolled_back"}, {"skill_id", "refund"}, {"head_version", "1.4.2"}}));
  // The rollback moved the head to 1.4.2 while the base stays at 1.5.0, and that difference is
  // what the state reports.
  EXPECT_EQ(body_or_fail(member.get(q(base)))[0]["branch_sync_state"], "diverged");
  EXPECT_EQ(body_or_fail(member.post(q(base + "/refund/sync-from-overall"), Json::object())),
            Json({{"status", "synced"}, {"skill_id", "refund"}, {"head_version", "1.5.0"}}));

  // The overall agent holds the trunk, so its sync, promote and rollback routes are refused even
  // for the administrator.
  const std::string overall = "/api/enterprise/agents/" + std::string(kOverall) + "/skills/refund";
  // The requests run while the table is built, in the order of its entries; the loop below only
  // compares the stored answers. The draft is refused for learning as disabled, but for promotion
  // because the agent has no branch of it.
  const struct {
    HttpResult result;
    std::string outcome;
  } refusals[] = {
      {member.post(base + "/refund/rollback", {{"tenant_id", kTenant}, {"version", "9.9.9"}}),
       "404 Branch version not found"},
      {member.post(q(base + "/draft_sop/sync-from-overall"), Json::object()),
       "400 Disabled SOP cannot be learned from the open gallery"},
      {member.post(q(base + "/nothing/sync-from-overall"), Json::object()), "404 Skill not found"},
      {admin.post(q(base + "/draft_sop/promote-to-overall"), Json::object()), "404 Branch not found"},
      {admin.post(q(overall + "/sync-from-overall"), Json::object()), "400 Overall agent is already the trunk"},
      {admin.post(q(overall + "/promote-to-overall"), Json::object()),
       "400 Overall agent does not have a branch to promote"},
      {admin.post(overall + "/rollback", {{"tenant_id", kTenant}, {"version", "1.0.0"}}),
       "400 Use the global skill rollback endpoint for overall agent"},
  };
  for (const auto& c : refusals) EXPECT_EQ(detail(c.result), c.outcome);
  // An unknown skill has no versions, which is an empty list and not a 404.
  EXPECT_TRUE(body_or_fail(member.get(q(base + "/nothing/versions"))).empty());
}

// ---- import ------------------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, ImportListsEveryMissingReasonAndRevivesRemovedBindings) {
  // The source is a copy of the gallery and so holds the refund skill and the weather skill but no
  // tools; the target starts empty, so what it holds later came from an import or from this test.
  const std::string source = create(Caller::kMember, {{"name", "Source"}});
  const std::string target = create(Caller::kMember, {{"name", "Target"}, {"source_mode", "blank"}});
  TestClient member = client(Caller::kMember);
  const std::string path = "/api/enterprise/agents/" + target + "/resources/import";
  // Imports into the target as the member; only the source, the type and the ids vary.
  auto import = [&](const std::string& from, const char* type, Json ids) {
    return member.post(
        path,
        {{"tenant_id", kTenant}, {"source_agent_id", from}, {"resource_type", type}, {"resource_ids", std::move(ids)}});
  };
  // Turns each missing entry into "id=reason", in the order of the answer, so the id and its
  // reason are checked as a pair.
  auto reasons = [](const Json& answer) {
    std::vector<std::string> out;
    for (const Json& m : answer["missing"])
      out.push_back(m["resource_id"].get<std::string>() + "=" + m["reason"].get<std::string>());
    return out;
  };

  // From the gallery: repeats and blanks collapse; disabled and non-gallery tools are refused.
  const Json tools =
      body_or_fail(import(kOverall, "tool", {"lookup_order", " lookup_order ", "", "tool_off", "tool_loose", "nope"}));
  // Six entries were sent: two spellings of lookup_order become one import, the blank one vanishes
  // without a report, and the other three come back as missing. A tool can be named by its name or
  // by its row id.
  EXPECT_EQ(ids_of(tools["imported"], "display_id"), (std::vector<std::string>{"lookup_order"}));
  EXPECT_EQ(tools["imported"][0]["resource_id"], "tool_lookup");
  // tool_off is in the gallery but disabled, and tool_loose is enabled but outside it; both get
  // the same reason, while an id that matches nothing gets another.
  EXPECT_EQ(reasons(tools),
            (std::vector<std::string>{"tool_off=disabled_in_open_gallery", "tool_loose=disabled_in_open_gallery",
                                      "nope=resource_not_found"}));

  // From a staff member: an inactive binding, an inactive skill branch, and a resource it does not hold.
  with_session([&](db::Session& s) {
    // The knowledge base is bound but inactive. For the skill below it is the branch that is made
    // inactive while its binding is left alone, so either of the two must stop an import.
    agents::ensure_private_resource_binding(s, kTenant, source, agents::kResourceKnowledgeBase, "kb_shared",
                                            "inactive");
    db::AgentSkillBranch branch = *s.query<db::AgentSkillBranch>().where("agent_id", source).first();
    branch.status = "inactive";
    s.update(branch);
  });
  // Named by its title here, and the missing entry repeats the text that was sent and not the row
  // id.
  EXPECT_EQ(reasons(body_or_fail(import(source, "knowledge_base", {"Shared manuals"}))),
            (std::vector<std::string>{"Shared manuals=inactive_in_source_agent"}));
  EXPECT_EQ(reasons(body_or_fail(import(source, "skill", {"refund"}))),
            (std::vector<std::string>{"refund=inactive_in_source_agent"}));
  EXPECT_EQ(reasons(body_or_fail(import(source, "tool", {"tool_lookup"}))),
            (std::vector<std::string>{"tool_lookup=not_visible_in_source_agent"}));
  // A plain binding of a resource outside the gallery gives the source nothing: a member cannot take it through
  // that binding, an administrator (who sees every resource) can.
  with_session(
      [&](db::Session& s) { agents::ensure_binding(s, kTenant, source, agents::kResourceTool, "tool_loose"); });
  EXPECT_EQ(reasons(body_or_fail(import(source, "tool", {"not_in_gallery"}))),
            (std::vector<std::string>{"not_in_gallery=not_visible_in_source_agent"}));
  EXPECT_EQ(ids_of(body_or_fail(client(Caller::kAdmin)
                                    .post(path, {{"tenant_id", kTenant},
                                                 {"source_agent_id", source},
                                                 {"resource_type", "tool"},
                                                 {"resource_ids", {"not_in_gallery"}}}))["imported"],
                   "resource_id"),
            (std::vector<std::string>{"tool_loose"}));

  // A binding the target had removed comes back active; a skill named twice lands in one binding and branch.
  with_session([&](db::Session& s) {
    // Undoes the inactive branch from above, without which the skill imports below would be
    // refused. The dereference relies on the source having one branch.
    db::AgentSkillBranch branch = *s.query<db::AgentSkillBranch>().where("agent_id", source).first();
    branch.status = "active";
    s.update(branch);
    // Leaves a tombstone in the target, so the import meets an existing row for the same resource
    // and has to revive it.
    agents::ensure_binding(s, kTenant, target, agents::kResourceGeneralSkill, "gs_weather", "deleted");
  });
  const Json general = body_or_fail(import(source, "general_skill", {"weather"}));
  EXPECT_EQ(ids_of(general["imported"], "resource_id"), (std::vector<std::string>{"gs_weather"}));
  // Both entries mean the same skill, first by skill_id and then by row id. They differ as text,
  // so both are reported as imported, yet they must share one binding.
  const Json twice = body_or_fail(import(source, "skill", {"refund", "skill_row_refund"}));
  EXPECT_EQ(ids_of(twice["imported"], "display_id"), (std::vector<std::string>{"refund", "refund"}));
  // A third import in a request of its own, to check that repeating it later adds no rows either.
  body_or_fail(import(source, "skill", {"refund"}));
  {
    db::Session s = database_.db.session();
    const db::AgentResourceBinding revived =
        *agents::find_binding(s, kTenant, target, agents::kResourceGeneralSkill, "gs_weather");
    EXPECT_EQ(revived.status, "active");
    // Reviving a binding must also give it the metadata of a private one, owned by the target.
    EXPECT_EQ(revived.metadata_json["owner_agent_id"], target);
    EXPECT_EQ(s.query<db::AgentResourceBinding>().where("agent_id", target).where("resource_type", "skill").count(), 1);
    EXPECT_EQ(s.query<db::AgentSkillBranch>().where("agent_id", target).count(), 1);
    // Three imports of the same skill leave one version row, so importing an unchanged branch
    // again does not lengthen its history.
    const std::vector<db::AgentSkillBranchVersion> rows =
        s.query<db::AgentSkillBranchVersion>().where("agent_id", target).all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].change_summary, "导入自 " + source);
  }

  // Refusals before anything is looked at.
  const struct {
    HttpResult result;
    std::string outcome;
  } refusals[] = {
      {import(target, "tool", {"tool_lookup"}), "400 Source and target agent cannot be the same"},
      {import(source, "tool", {" ", ""}), "400 No resources selected"},
      {import(kOtherStaff, "tool", {"tool_lookup"}), "403 Cannot copy resources from this agent"},
      {import("agent_none", "tool", {"tool_lookup"}), "404 Agent not found"},
      {member.post("/api/enterprise/agents/" + std::string(kOverall) + "/resources/import",
                   {{"tenant_id", kTenant},
                    {"source_agent_id", source},
                    {"resource_type", "skill"},
                    {"resource_ids", {"refund"}}}),
       "403 Only administrator can update the open gallery"},
  };
  for (const auto& c : refusals) EXPECT_EQ(detail(c.result), c.outcome);
}

// Holds SQLite's write lock from a second connection and checks both outcomes of the retry:
// refused when the lock outlasts the two attempts, imported when it ends between them. The timing
// rests on a 200 ms lock wait and a 500 ms pause.
TEST_F(AgentsApiTest, ImportAnswers503WhileAnotherConnectionHoldsTheWriteLock) {
  const std::string target = create(Caller::kMember, {{"name", "Target"}, {"source_mode", "blank"}});
  // The server's pooled connections wait 200 ms for a lock instead of 30 s.
  {
    // busy_timeout is a setting of one SQLite connection, so it has to be set on each connection
    // the server may use. Keeping the eight sessions open together prevents one connection from
    // being handed out twice.
    std::vector<db::Session> warm;
    for (int i = 0; i < 8; ++i) warm.push_back(database_.db.session());
    for (db::Session& s : warm) s.execute("PRAGMA busy_timeout = 200");
  }
  // A second Database on the same file has connections of its own, so its lock competes with the
  // server's, and the shorter wait set above does not apply to it.
  db::Database other(database_.db.url());
  const Json body = {{"tenant_id", kTenant},
                     {"source_agent_id", kOverall},
                     {"resource_type", "tool"},
                     {"resource_ids", {"lookup_order"}}};
  const std::string path = "/api/enterprise/agents/" + target + "/resources/import";
  TestClient member = client(Caller::kMember);
  {
    db::Session holder = other.session();
    holder.flush();  // BEGIN IMMEDIATE with nothing queued: holds the write lock
    // steady_clock, since a change of the system time must not affect the measured wait.
    const auto start = std::chrono::steady_clock::now();
    const HttpResult busy = member.post(path, body);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(detail(busy), "503 Resource import is temporarily busy");
    // The bound is the sum 200 + 500 + 200 ms. A single attempt would answer after about 200 ms
    // and fail here.
    EXPECT_GE(waited, std::chrono::milliseconds(900));  // two busy waits and the 0.5 s pause between them
    // Ends the transaction and with it the lock, so the second half of the test starts without
    // one.
    holder.rollback();
  }
  db::Session check = database_.db.session();
  // The refused import must leave no binding behind.
  EXPECT_FALSE(agents::find_binding(check, kTenant, target, agents::kResourceTool, "tool_lookup"));

  // A lock that ends during the pause: the second attempt imports.
  db::Session holder = other.session();
  holder.flush();
  std::thread release([&] {
    // The first attempt gives up after about 200 ms and the pause lasts until about 700 ms, so a
    // release at 400 ms falls inside the pause and the second attempt finds the lock free.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    holder.rollback();
  });
  const HttpResult ok = member.post(path, body);
  // Joined before anything else: the thread uses holder by reference, and destroying a std::thread
  // that is still joinable ends the program.
  release.join();
  EXPECT_EQ(ids_of(body_or_fail(ok)["imported"], "resource_id"), (std::vector<std::string>{"tool_lookup"}));
}

// ---- model roles -----------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, EffectiveModelOfEachRoleFollowsTheChain) {
  // Created blank, so it has no model bindings and each role starts at the end of the chain.
  const std::string mine = create(Caller::kMember, {{"name", "Mine"}, {"source_mode", "blank"}});
  const std::string path = "/api/enterprise/agents/" + mine + "/models";
  TestClient member = client(Caller::kMember);
  // Reads the effective models as "role:source:config", with "-" where no configuration was found.
  // It sends a new request each time, so it reflects the changes made in between.
  auto effective = [&] {
    std::vector<std::string> out;
    const Json read = body_or_fail(member.get(q(path)));
    for (const Json& e : read["effective"]) {
      out.push_back(e["role"].get<std::string>() + ":" + e["source"].get<std::string>() + ":" +
                    (e["model_config_id"].is_null() ? "-" : e["model_config_id"].get<std::string>()));
    }
    return out;
  };
  // The overall agent binds its default role to cfg_fast, yet a blank agent resolves to
  // cfg_default: the chain goes from the agent to the tenant default and not through the gallery.
  EXPECT_EQ(effective(),
            (std::vector<std::string>{"default:tenant_default:cfg_default", "router:tenant_default:cfg_default",
                                      "step:tenant_default:cfg_default", "response:tenant_default:cfg_default",
                                      "general_skill:tenant_default:cfg_default"}));

  // The first entry could be stored, as a disabled configuration may be bound; the second names
  // one that does not exist. Putting the bad entry last shows that the list is not stored halfway.
  EXPECT_EQ(detail(member.put(path, {{"tenant_id", kTenant},
                                     {"bindings",
                                      {{{"role", "router"}, {"model_config_id", "cfg_off"}},
                                       {{"role", "step"}, {"model_config_id", "cfg_gone"}}}}})),
            "404 Model config not found");
  // The whole request was refused for the unknown configuration: nothing stored.
  EXPECT_TRUE(body_or_fail(member.get(q(path)))["bindings"].empty());
  // The role "default" appears twice and the later entry wins, so the agent's default becomes
  // cfg_fast.
  ASSERT_EQ(member
                .put(path, {{"tenant_id", kTenant},
                            {"bindings",
                             {{{"role", "router"}, {"model_config_id", "cfg_off"}},
                              {{"role", "default"}, {"model_config_id", "cfg_default"}},
                              {{"role", "default"}, {"model_config_id", "cfg_fast"}}}}})
                .status,
            200);
  // The router is bound to cfg_off, but a disabled configuration is passed over, so it takes the
  // agent's default. The three unbound roles do the same.
  EXPECT_EQ(effective(),
            (std::vector<std::string>{"default:agent:cfg_fast", "router:agent:cfg_fast", "step:agent:cfg_fast",
                                      "response:agent:cfg_fast", "general_skill:agent:cfg_fast"}));

  // A binding whose configuration was deleted is shown as such and falls through to the tenant default.
  with_session([&](db::Session& s) {
    // Removes the agent's default, which would otherwise catch the roles before the tenant default
    // is reached. The binding to cfg_gone is inserted directly because the route refuses unknown
    // configurations.
    s.remove<db::AgentModelBinding>(
        s.query<db::AgentModelBinding>().where("agent_id", mine).where("role", "default").first()->id);
    s.insert(model_binding(mine, "step", "cfg_gone"));
  });
  const Json read = body_or_fail(member.get(q(path)));
  // Two bindings are left, with the router listed before the step role; index 1 is therefore the
  // one that points to nothing.
  const Json& gone = read["bindings"][1];
  EXPECT_EQ(gone["model_config_name"], "(模型設定已刪除)");
  EXPECT_EQ(gone["model_config_enabled"], false);
  // A disabled configuration still exists, so its binding shows the real name and not the text for
  // a deleted one.
  EXPECT_EQ(read["bindings"][0]["model_config_name"], "Disabled model");
  // The indexes follow the fixed order of roles in the answer: default, router, step, response,
  // general_skill. The step role falls through because its configuration is gone, the router
  // because its own is disabled.
  EXPECT_EQ(effective()[2], "step:tenant_default:cfg_default");
  EXPECT_EQ(effective()[1], "router:tenant_default:cfg_default");

  EXPECT_EQ(body_or_fail(member.del(q(path + "/step"))),
            Json({{"status", "cleared"}, {"agent_id", mine}, {"role", "step"}}));
  // Clearing a role that has no binding any more is an error and not a silent success.
  EXPECT_EQ(detail(member.del(q(path + "/step"))), "404 Model binding not found");
  EXPECT_EQ(
      member.put(path, {{"tenant_id", kTenant}, {"bindings", {{{"role", "judge"}, {"model_config_id", "cfg_fast"}}}}})
          .status,
      422);

  // Without an enabled default configuration every unbound role resolves to nothing.
  with_session([&](db::Session& s) {
    // cfg_fast is still enabled, but it is not marked as the default, so it must not step in for
    // the disabled one.
    db::ModelConfig c = *s.find<db::ModelConfig>("cfg_default");
    c.enabled = false;
    s.update(c);
  });
  EXPECT_EQ(effective()[0], "default:none:-");
}

// ---- chat picker -------------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, PickerShowsASharedStaffMemberOnceItIsMarkedUsed) {
  // Shared but not yet used by the member. The four agents created here cover the cases shared,
  // own, hidden and archived.
  const std::string shared = create(
      Caller::kOther, {{"name", "Shared"}, {"source_mode", "blank"}, {"metadata", {{"published_to_gallery", true}}}});
  const std::string mine = create(Caller::kMember, {{"name", "Mine"}, {"source_mode", "blank"}});
  const std::string hidden = create(
      Caller::kAdmin, {{"name", "Hidden"}, {"source_mode", "blank"}, {"metadata", {{"hidden_from_tavrin", true}}}});
  const std::string archived = create(Caller::kMember, {{"name", "Old"}, {"source_mode", "blank"}});
  ASSERT_EQ(client(Caller::kMember)
                .put("/api/enterprise/agents/" + archived, {{"tenant_id", kTenant}, {"status", "archived"}})
                .status,
            200);
  TestClient member = client(Caller::kMember);
  // Only the member's own active agent is offered. The shared one is visible in the staff list but
  // appears here only after it was marked as used, and the overall agent is left out.
  EXPECT_EQ(ids_of(body_or_fail(member.get(q("/api/chat/agents")))), (std::vector<std::string>{mine}));
  // The administrator sees unshared staff, but a shared one only once used.
  EXPECT_EQ(ids_of(body_or_fail(client(Caller::kAdmin).get(q("/api/chat/agents")))),
            (std::vector<std::string>{mine, kOtherStaff}));

  const std::string use = "/api/chat/agents/" + shared + "/use";
  const Json marked = body_or_fail(member.post(q(use), Json::object()));
  EXPECT_EQ(marked["metadata"]["used_by_current_user"], true);
  // Marks the agent a second time; the count of usage rows below must still be 1.
  body_or_fail(member.post(q(use), Json::object()));
  const Json picker = body_or_fail(member.get(q("/api/chat/agents")));
  EXPECT_EQ(ids_of(picker), (std::vector<std::string>{mine, shared}));
  // Index 1 is the shared agent and index 0 the member's own one, which was never used, so the
  // flags are checked in both directions.
  EXPECT_EQ(picker[1]["metadata"]["chat_used_by_current_user"], true);
  EXPECT_EQ(picker[0]["metadata"]["used_by_current_user"], false);
  db::Session s = database_.db.session();
  EXPECT_EQ(s.query<db::AgentUsage>().where("user_id", "user_member").count(), 1);

  // Seeing or owning an agent is not enough here: the overall agent is in the member's staff list
  // and the archived one belongs to the member, yet neither can be marked as used.
  for (const std::string& refused : {std::string(kOverall), archived, hidden, std::string(kOtherStaff)}) {
    EXPECT_EQ(detail(member.post(q("/api/chat/agents/" + refused + "/use"), Json::object())),
              "403 Cannot access this agent")
        << refused;
  }
  EXPECT_EQ(detail(member.post(q("/api/chat/agents/agent_none/use"), Json::object())), "404 Agent not found");
  // Unlike the staff list, which answers 404 for an unknown tenant, the picker compares the tenant
  // with the caller's own first and answers 403.
  EXPECT_EQ(detail(client(Caller::kForeign).get(q("/api/chat/agents", "tenant_x"))), "403 Tenant mismatch");
}

// ---- work record -------------------------------------------------------------------------------------------

TEST_F(AgentsApiTest, WorkRecordCountsTheCallersRepliesPerLocalDay) {
  // Published, so that the member and the administrator can both open the record of an agent owned
  // by user_other.
  const std::string shared = create(
      Caller::kOther, {{"name", "Shared"}, {"source_mode", "blank"}, {"metadata", {{"published_to_gallery", true}}}});
  with_session([&](db::Session& s) {
    // The member and the administrator each get a conversation with the same agent, so the test
    // can check that replies are counted per caller.
    auto session_of = [&](const char* id, const char* user_id) {
      db::ChatSession cs;
      cs.id = id;
      cs.tenant_id = kTenant;
      cs.user_id = user_id;
      cs.agent_id = shared;
      s.insert(cs);
    };
    session_of("session_member", "user_member");
    session_of("session_admin", "user_admin");
    auto message = [&](const char* id, const char* session, const char* role, const char* when) {
      db::Message m;
      m.id = id;
      m.tenant_id = kTenant;
      m.session_id = session;
      m.role = role;
      m.content = "x";
      m.created_at = at(when);
      s.insert(m);
    };
    // The two replies lie on either side of midnight UTC. In Asia/Shanghai, eight hours ahead,
    // they fall at 07:30 and 08:30 on 2025-03-02, the same day. The next two rows must not be
    // counted for the member: one is a question, the other belongs to the administrator's
    // conversation.
    message("msg_late", "session_member", "assistant", "2025-03-01T23:30:00.250000");
    message("msg_early", "session_member", "assistant", "2025-03-02T00:30:00");
    message("msg_question", "session_member", "user", "2025-03-02T00:29:00");
    message("msg_admin", "session_admin", "assistant", "2025-03-02T01:00:00");
    auto task = [&](const char* id, const char* creator, const char* status) {
      db::ScheduledTask t;
      t.id = id;
      t.tenant_id = kTenant;
      t.agent_id = shared;
      t.created_by_user_id = creator;
      t.title = std::string("task ") + id;
      t.prompt = "p";
      t.status = status;
      // With both times set, each task that is shown gives exactly two events.
      t.last_run_at = at("2025-03-01T08:00:00");
      t.next_run_at = at("2025-03-03T08:00:00");
      s.insert(t);
    };
    // The three tasks separate the filters: the member's own, one of another creator that only the
    // administrator sees, and an archived one that must appear for nobody.
    task("sched_member", "user_member", "active");
    task("sched_other", "user_other", "paused");
    task("sched_archived", "user_member", "archived");
    db::AgentResourceBinding b =
        agents::ensure_private_resource_binding(s, kTenant, shared, agents::kResourceTool, "tool_lookup");
    // Moved to a fixed date before the other rows, so that the assignment is the first event
    // whenever the test runs.
    b.created_at = at("2025-02-01T00:00:00");
    s.update(b);
  });
  const std::string path = "/api/enterprise/agents/" + shared + "/work-record";
  TestClient member = client(Caller::kMember);

  // Sent without a timezone, so the route's default zone applies.
  const Json shanghai = body_or_fail(member.get(q(path)));
  EXPECT_EQ(shanghai["timezone"], "Asia/Shanghai");
  EXPECT_EQ(shanghai["reply_stats"]["total"], 2);
  EXPECT_EQ(shanghai["reply_stats"]["by_day"], Json({{"2025-03-02", 2}}));
  // The request uses the current time, and the replies are dated March 2025, so none of them falls
  // on today.
  EXPECT_EQ(shanghai["reply_stats"]["today"], 0);
  EXPECT_TRUE(shanghai["generated_at"].get<std::string>().ends_with("Z"));
  std::vector<std::string> order = ids_of(shanghai["events"]);
  // One assignment, two runs of the member's task and two replies; ASSERT, because the events are
  // read by index below.
  ASSERT_EQ(order.size(), 5u);
  // The id starts with the binding's own id, which the test does not set, so only the suffix is
  // compared.
  EXPECT_TRUE(order[0].ends_with(":assigned")) << order[0];
  // The order follows the times: 08:00 and 23:30 on 1 March, 00:30 on 2 March and 08:00 on 3
  // March, with tasks and replies mixed.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()),
            (std::vector<std::string>{"sched_member:last_run", "msg_late:reply", "msg_early:reply",
                                      "sched_member:next_run"}));
  const Json& assigned = shanghai["events"][0];
  EXPECT_EQ(assigned["kind"], "tool");
  EXPECT_EQ(assigned["phase"], "assigned");
  // The tool's display name is used as the label and not its name, lookup_order.
  EXPECT_EQ(assigned["label"], "lookup_order (display)");
  EXPECT_EQ(assigned["timestamp"], "2025-02-01T00:00:00Z");
  // The fraction of this reply is kept in full, while the assignment's whole second above is
  // written without one.
  EXPECT_EQ(shanghai["events"][2]["timestamp"], "2025-03-01T23:30:00.250000Z");
  EXPECT_EQ(shanghai["events"][2]["label"], "对话回复");

  const Json utc = body_or_fail(member.get(q(path + "?timezone=UTC")));
  // The same two replies as in the first request now fall on two different days, since only the
  // zone changed.
  EXPECT_EQ(utc["reply_stats"]["by_day"], Json({{"2025-03-01", 1}, {"2025-03-02", 1}}));

  // The administrator sees every task that is not archived, but only the administrator's own replies.
  const Json admin = body_or_fail(client(Caller::kAdmin).get(q(path + "?timezone=UTC")));
  EXPECT_EQ(admin["reply_stats"]["total"], 1);
  // A set, because only the presence of the events matters here. The paused task of user_other is
  // included, the archived one is not.
  std::set<std::string> tasks;
  for (const Json& e : admin["events"]) {
    if (e["kind"] == "task") tasks.insert(e["id"].get<std::string>());
  }
  EXPECT_EQ(tasks, (std::set<std::string>{"sched_member:last_run", "sched_member:next_run", "sched_other:last_run",
                                          "sched_other:next_run"}));

  // "%2F" is an encoded slash. The empty value counts as given, so it is refused and not replaced
  // by the default zone.
  for (const char* zone : {"..%2Fetc", "Mars%2FOlympus", "", "%2Fetc%2Fpasswd"}) {
    EXPECT_EQ(detail(member.get(q(path + "?timezone=" + zone))), "400 Invalid timezone") << zone;
  }
}

}  // namespace
}  // namespace quorvia::api
