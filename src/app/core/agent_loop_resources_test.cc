// What a turn may use, on a small scope tenant: the model configuration and its refusals, the tenant's loop
// limits, who counts as a staff member (an inactive or foreign agent speaks for the gallery), general skills as
// capabilities and as pseudo tools, the capability choice against a scripted model, the pruning of skill state
// that lost its skill, and the identity prompt of a staff member.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/llm/projection.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/scope_fixture.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// Binding metadata that marks a resource as one agent's own. The tests pass it to `fx_.bind` next
// to the same agent's id, so `owner_agent_id` and the bound agent have to agree.
Json private_metadata(const std::string& agent_id) {
  return Json{{"scope", "agent_private"},
              {"visibility", "agent_private"},
              {"owner_agent_id", agent_id},
              {"created_from_agent", true}};
}

// Keeps the order of the rows, so comparing the result with a literal vector checks the sort order
// and any duplicates as well as the membership.
std::vector<std::string> slugs(const std::vector<db::GeneralSkill>& rows) {
  std::vector<std::string> out;
  for (const db::GeneralSkill& row : rows) out.push_back(row.slug);
  return out;
}

// Reads `skill_id`, the key that sessions and decisions refer to, and not the row's `id`, which is
// what a binding takes.
std::vector<std::string> skill_ids(const std::vector<db::Skill>& rows) {
  std::vector<std::string> out;
  for (const db::Skill& row : rows) out.push_back(row.skill_id);
  return out;
}

std::vector<std::string> tool_names(const std::vector<db::Tool>& rows) {
  std::vector<std::string> out;
  for (const db::Tool& row : rows) out.push_back(row.name);
  return out;
}

// Gives each test its own scope tenant, scripted model server and temporary directories, since
// gtest builds a new fixture object per test. A test first commits rows through `fx_`, then opens
// a session, builds an `AgentLoop` on it with `context()` and calls the loop's methods directly.
// Model replies have to be pushed to `model_` before the call that consumes them.
class AgentLoopResourcesTest : public ::testing::Test {
 protected:
  // The default member initializers have run before this body, so `resources_` already exists. The
  // prompt texts are short stand-alone phrases; no test here compares against them.
  AgentLoopResourcesTest() {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "统一协议");
    resources_.write_file("app/llm/prompts/general_skill_selector_prompt.md", "选择通用技能");
  }

  // Uses the same secret and data directory as `fake_model_config`. If the two drifted apart, the
  // loop could not decrypt the API key and the capability tests would end in the failure branch
  // instead of reaching the scripted model.
  AgentLoopContext context() {
    return AgentLoopContext{.settings = settings_,
                            .secrets = security::SecretContext(kSecret, data_dir_.path()),
                            .database = fx_.database(),
                            .resource_dir = resources_.path()};
  }

  // A configuration of the tenant that talks to the scripted model.
  db::ModelConfig fake_model_config() const {
    // The configuration is returned without being committed: the capability tests hand it to the
    // loop as an argument, so no lookup by id is involved.
    db::ModelConfig config;
    config.tenant_id = fx_.tenant_id;
    config.name = "fake";
    config.model = "fake-model";
    config.base_url = model_.base_url();
    config.api_key_encrypted =
        security::encrypt_secret("sk-test-key", security::SecretContext(kSecret, data_dir_.path()));
    return config;
  }

  // A general skill created at a fixed time, so that the order by creation is the test's to choose; its id sorts
  // the other way round, so that no order by id or binding passes for the order by creation.
  db::GeneralSkill general_skill(const std::string& slug, const std::string& status, int minute,
                                 std::optional<std::string> description = std::nullopt) {
    db::GeneralSkill row;
    // Minute 20 gives `genskill_80_earlier` and minute 30 gives `genskill_70_later`, so an order
    // by id would put the later skill first. The reversal relies on two-digit numbers, that is on
    // minutes from 1 to 90: minute 91 would give 9, which sorts after 10 as text.
    row.id = "genskill_" + std::to_string(100 - minute) + "_" + slug;
    row.tenant_id = fx_.tenant_id;
    row.slug = slug;
    row.name = "技能 " + slug;
    row.description = std::move(description);
    row.skill_markdown = "# " + slug;
    row.status = status;
    // Starting an hour back keeps every row in the past for minutes below 60. The clock is read
    // anew for each row, but the milliseconds between two calls are negligible against a gap of
    // whole minutes.
    row.created_at = utc_now() - std::chrono::hours(1) + std::chrono::minutes(minute);
    return fx_.commit_row(row);
  }

  // A general skill private to the staff member, bound to it.
  db::GeneralSkill private_general_skill(const db::AgentProfile& agent, const std::string& slug,
                                         const std::string& status, int minute,
                                         std::optional<std::string> description = std::nullopt) {
    // The binding below is active whatever `status` says, so a draft made here is properly bound
    // and only its own status can keep it out of the offer.
    db::GeneralSkill row = general_skill(slug, status, minute, std::move(description));
    fx_.bind(agent.id, "general_skill", row.id, "active", private_metadata(agent.id));
    return row;
  }

  // Belongs to tenant `t2` while the tests ask on behalf of `fx_.tenant_id`, so the id exists in
  // the database but must not resolve for the asking tenant.
  db::AgentProfile foreign_agent() {
    db::AgentProfile agent;
    agent.tenant_id = "t2";
    agent.name = "外租户员工";
    return fx_.commit_row(agent);
  }

  // One secret serves both encryption in `fake_model_config` and decryption through `context()`.
  static constexpr const char* kSecret = "resources-test-secret";
  testing::ScopeFixture fx_;
  testing::TempDir data_dir_{"quorvia-resources-data"};
  testing::TempDir resources_{"quorvia-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
};

// Pins the order in which a model is found: the explicit choice, the agent's binding for the role,
// the agent's `default` binding, the tenant's default, and finally none. A bad explicit choice
// stops the search with an error instead of moving on to the next source.
TEST_F(AgentLoopResourcesTest, RequestModelRefusesForeignMissingAndDisabledChoicesAndFallsBackToTheRoleBinding) {
  const db::ModelConfig tenant_default = fx_.add_model("tenant_default", /*is_default=*/true);
  const db::ModelConfig staff_default = fx_.add_model("staff_default");
  const db::ModelConfig staff_router = fx_.add_model("staff_router");
  const db::ModelConfig disabled = fx_.add_model("disabled", false, /*enabled=*/false);
  // Enabled and valid in its own tenant `t2`, so the tenant is the one reason left to refuse it.
  const db::ModelConfig foreign = fx_.add_model("foreign", false, true, "t2");
  fx_.bind_model(fx_.staff_a.id, "default", staff_default.id);
  fx_.bind_model(fx_.staff_a.id, "router", staff_router.id);
  // Bound to `staff_default` on purpose: if the bindings of an inactive agent counted, the lookup
  // would return that model and not the tenant's default.
  const db::AgentProfile inactive = fx_.add_agent("staff_off", "inactive");
  fx_.bind_model(inactive.id, "default", staff_default.id);

  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  // Builds otherwise identical requests, so that the configuration id is the only part of the
  // request that varies between cases.
  auto request = [&](std::optional<std::string> model_config_id) {
    session::ChatTurnRequest r;
    r.tenant_id = fx_.tenant_id;
    r.message = "你好";
    r.model_config_id = std::move(model_config_id);
    return r;
  };

  struct Refusal {
    const char* name;
    std::string model_config_id;
    std::string code;
    std::string message;
  };
  // A foreign id and a missing id must give the same code and message, so the reply does not tell
  // a caller that the id exists in another tenant. A disabled configuration of the own tenant gets
  // a code of its own.
  const std::vector<Refusal> refusals = {
      {"another tenant's configuration", foreign.id, "invalid_model_config", "选中的模型配置不存在。"},
      {"a missing configuration", "model_missing", "invalid_model_config", "选中的模型配置不存在。"},
      {"a disabled configuration", disabled.id, "disabled_model_config", "选中的模型配置已停用。"},
  };
  for (const Refusal& c : refusals) {
    // Only the precondition error is caught. Any other exception leaves the loop and fails the
    // test, while a missing error is recorded and the remaining cases still run.
    try {
      // The staff member's working default must not rescue a bad choice.
      loop._get_request_model(request(c.model_config_id), fx_.staff_a.id);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AgentLoopPreconditionError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }

  struct Choice {
    const char* name;
    std::optional<std::string> model_config_id;
    std::optional<std::string> agent_id;
    std::string role;
    std::string expected;
  };
  // In the first row `staff_b` gets a model that is bound to `staff_a`, which shows that an
  // explicit choice needs no binding. `staff_b` has no bindings at all, so the last row can only
  // end at the tenant's default. The role `step` has no binding of its own and therefore takes the
  // `default` one of `staff_a`.
  const std::vector<Choice> choices = {
      {"chosen configuration", staff_router.id, fx_.staff_b.id, "default", staff_router.id},
      {"role binding", std::nullopt, fx_.staff_a.id, "router", staff_router.id},
      {"default binding for a role without one", std::nullopt, fx_.staff_a.id, "step", staff_default.id},
      {"no staff member", std::nullopt, std::nullopt, "default", tenant_default.id},
      {"an inactive staff member's bindings do not count", std::nullopt, inactive.id, "default", tenant_default.id},
      {"an empty chosen id is no choice", std::string(), fx_.staff_b.id, "default", tenant_default.id},
  };
  for (const Choice& c : choices) {
    std::optional<db::ModelConfig> config = loop._get_request_model(request(c.model_config_id), c.agent_id, c.role);
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config->id, c.expected) << c.name;
  }

  // This comes after the table because several of its rows need the default enabled. A disabled
  // default is treated differently from a disabled choice: nobody asked for it by id, so the
  // result is empty and nothing is thrown.
  db::ModelConfig off = *s.find<db::ModelConfig>(tenant_default.id);
  off.enabled = false;
  s.update(off, {"enabled"});
  s.commit();
  EXPECT_FALSE(loop._get_request_model(request(std::nullopt), fx_.staff_b.id)) << "no default: none, not an error";
}

// Without a row the limits are 6 actions and 1 reflection round. Stored values are clamped when
// read, to 1 to 20 actions and 0 to 5 rounds, so an out-of-range row still yields a usable limit.
TEST_F(AgentLoopResourcesTest, LoopLimitsDefaultWithoutARowAndAreClamped) {
  {
    db::Session s = fx_.session();
    AgentLoop loop(s, context());
    EXPECT_EQ(loop._get_agent_loop_max_actions(fx_.tenant_id), 6);
    EXPECT_EQ(loop._get_reflection_max_rounds(fx_.tenant_id), 1);
  }
  struct Case {
    std::int64_t actions, rounds;
    int expected_actions, expected_rounds;
  };
  // 0 actions rise to 1 and 9 rounds drop to 5; 99 actions drop to 20 and -1 rounds rise to 0. The
  // pair 7 and 3 passes unchanged, and so do the lower bounds 1 and 0, which checks that the
  // bounds themselves are allowed.
  const std::vector<Case> cases = {{0, 9, 1, 5}, {99, -1, 20, 0}, {7, 3, 7, 3}, {1, 0, 1, 0}};
  for (const Case& c : cases) {
    db::Session s = fx_.session();
    db::UIConfig row;
    row.tenant_id = fx_.tenant_id;
    row.agent_loop_max_actions = c.actions;
    row.reflection_max_rounds = c.rounds;
    // The row is keyed by tenant and survives from one case to the next, so the first pass inserts
    // it and the later ones update it. Inserting every time would collide on the key.
    if (s.find<db::UIConfig>(fx_.tenant_id)) {
      s.update(row);
    } else {
      s.insert(row);
    }
    s.commit();
    AgentLoop loop(s, context());
    EXPECT_EQ(loop._get_agent_loop_max_actions(fx_.tenant_id), c.expected_actions) << c.actions;
    EXPECT_EQ(loop._get_reflection_max_rounds(fx_.tenant_id), c.expected_rounds) << c.rounds;
  }
}

// Private resources are given to an active and to an inactive agent beside the gallery ones. The
// five unusable ids must then see exactly the gallery, and the active agent exactly its own, so a
// leak in either direction changes one of the compared lists.
TEST_F(AgentLoopResourcesTest, InactiveForeignOrUnknownAgentSpeaksForTheGallery) {
  const db::AgentProfile inactive = fx_.add_agent("staff_off", "inactive");
  const db::AgentProfile foreign = foreign_agent();
  fx_.add_general_skill("gallery_gs");
  fx_.add_skill("gallery_skill");
  fx_.add_tool("gallery_tool");
  const db::KnowledgeBase gallery_kb = fx_.add_knowledge_base("公共知识");
  for (const db::AgentProfile* agent : std::vector<const db::AgentProfile*>{&fx_.staff_a, &inactive}) {
    private_general_skill(*agent, "own_gs_" + agent->name, "published", 1);
    // Kept out of the gallery, otherwise it would appear in the gallery lists below and the
    // private and public views could not be told apart.
    db::Skill own = fx_.add_skill("own_skill_" + agent->name, "published", /*in_gallery=*/false);
    fx_.bind(agent->id, "skill", own.id, "active", private_metadata(agent->id));
  }
  fx_.commit_row(db::PersonaConfig{fx_.tenant_id, "租户人设"});

  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  struct Case {
    const char* name;
    std::optional<std::string> agent_id;
  };
  // Each way of not being a usable agent must behave like passing no id at all: the lookups fall
  // back to the gallery rather than fail or return nothing.
  const std::vector<Case> cases = {{"inactive staff member", inactive.id},
                                   {"agent of another tenant", foreign.id},
                                   {"unknown agent", std::string("agent_missing")},
                                   {"empty agent id", std::string()},
                                   {"no agent id", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_FALSE(loop._get_agent_profile(fx_.tenant_id, c.agent_id)) << c.name;
    EXPECT_EQ(slugs(loop._list_published_general_skills(fx_.tenant_id, c.agent_id)),
              std::vector<std::string>{"gallery_gs"})
        << c.name;
    EXPECT_EQ(skill_ids(loop._list_published_skills(fx_.tenant_id, c.agent_id)),
              std::vector<std::string>{"gallery_skill"})
        << c.name;
    EXPECT_EQ(tool_names(loop._list_enabled_tools(fx_.tenant_id, c.agent_id)), std::vector<std::string>{"gallery_tool"})
        << c.name;
    EXPECT_EQ(loop._get_persona_prompt(fx_.tenant_id, c.agent_id), "租户人设") << c.name;
    EXPECT_FALSE(loop._agent_requires_resource_filter(fx_.tenant_id, c.agent_id)) << c.name;
    EXPECT_EQ(loop._agent_visible_knowledge_base_ids(fx_.tenant_id, c.agent_id),
              std::vector<std::string>{gallery_kb.id})
        << c.name;
    EXPECT_EQ(loop._agent_visible_knowledge_base_version_ids(fx_.tenant_id, c.agent_id).size(), 1u) << c.name;
    EXPECT_TRUE(loop._get_active_skill(fx_.tenant_id, "gallery_skill", c.agent_id)) << c.name;
    // The inactive agent still has an active binding to this skill, yet even a lookup under its
    // own id must not find it.
    EXPECT_FALSE(loop._get_active_skill(fx_.tenant_id, "own_skill_staff_off", c.agent_id)) << c.name;
  }

  // The active staff member sees its own resources, is filtered to its own knowledge (none here) and speaks with
  // its identity.
  const std::string staff = fx_.staff_a.id;
  EXPECT_EQ(slugs(loop._list_published_general_skills(fx_.tenant_id, staff)),
            std::vector<std::string>{"own_gs_staff_a"});
  EXPECT_EQ(skill_ids(loop._list_published_skills(fx_.tenant_id, staff)),
            std::vector<std::string>{"own_skill_staff_a"});
  // A required filter together with an empty list means that no knowledge is visible. Code that
  // took the empty list for "no restriction" would open the gallery's knowledge base to this
  // agent.
  EXPECT_TRUE(loop._agent_requires_resource_filter(fx_.tenant_id, staff));
  EXPECT_TRUE(loop._agent_visible_knowledge_base_ids(fx_.tenant_id, staff).empty());
  EXPECT_EQ(loop._get_persona_prompt(fx_.tenant_id, staff), AgentLoop::_agent_identity_prompt(fx_.staff_a));
  // A blank id finds nothing, and the next lookup shows that surrounding spaces are trimmed before
  // the comparison.
  EXPECT_FALSE(loop._get_active_skill(fx_.tenant_id, "  ", staff));
  std::optional<db::Skill> own = loop._get_active_skill(fx_.tenant_id, " own_skill_staff_a ", staff);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->skill_id, "own_skill_staff_a");
  EXPECT_EQ(own->status, "published") << "seen through the staff member's branch";
}

// The overall agent takes its own persona if it has one, then the tenant's persona row, then none.
// Unlike a staff member it gets no identity prompt, and its persona text comes back verbatim, line
// break included.
TEST_F(AgentLoopResourcesTest, PersonaOfTheOverallAgentAndOfATenantWithoutAPersonaRow) {
  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  EXPECT_EQ(loop._get_persona_prompt(fx_.tenant_id, fx_.overall.id), std::nullopt);
  EXPECT_FALSE(s.find<db::PersonaConfig>(fx_.tenant_id)) << "reading the persona creates no row";

  // Committed after the same loop has already answered "none", so the next call also shows that
  // the earlier answer was not remembered.
  fx_.commit_row(db::PersonaConfig{fx_.tenant_id, "租户人设"});
  EXPECT_EQ(loop._get_persona_prompt(fx_.tenant_id, fx_.overall.id), "租户人设");
  EXPECT_FALSE(loop._agent_requires_resource_filter(fx_.tenant_id, fx_.overall.id));

  db::AgentProfile overall = fx_.overall;
  overall.persona_prompt = "整体人设\n第二行";
  s.update(overall, {"persona_prompt"});
  s.commit();
  EXPECT_EQ(loop._get_persona_prompt(fx_.tenant_id, fx_.overall.id), "整体人设\n第二行");
}

// Follows published and draft skills along both routes by which a general skill reaches a turn: as
// a pseudo tool appended to the scene's tools, and as a capability offered to the model.
TEST_F(AgentLoopResourcesTest, BoundGeneralSkillsInDraftAreNeitherCapabilityNorPseudoTool) {
  // Bound in the opposite order of creation: the offer follows creation.
  private_general_skill(fx_.staff_a, "later", "published", 30, "");
  private_general_skill(fx_.staff_a, "drafted", "draft", 10, "草稿技能");
  private_general_skill(fx_.staff_a, "earlier", "published", 20, "查询天气");
  const db::Tool scene_tool = fx_.add_tool("scene_tool");

  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  EXPECT_EQ(slugs(loop._list_published_general_skills(fx_.tenant_id, fx_.staff_a.id)),
            (std::vector<std::string>{"earlier", "later"}));

  // The tools passed in keep their place at the front. The pseudo tools follow, named
  // `general_skill.` plus the slug.
  std::vector<db::Tool> tools = loop._tools_with_general_skills(fx_.tenant_id, {scene_tool}, fx_.staff_a.id);
  ASSERT_EQ(tool_names(tools),
            (std::vector<std::string>{"scene_tool", "general_skill.earlier", "general_skill.later"}));
  const Json schema = Json::parse(R"({"type": "object", "properties": {"query": {"type": "string",
      "description": "传给通用技能的自然语言任务或问题。"}}, "required": ["query"]})");
  const std::string rule =
      "。仅当当前子任务与该名称、描述和能力边界直接匹配时才能调用；不得把它作为场景工具、已有工具结果、知识查询或追问用"
      "户的兜底替代。";
  struct Expected {
    std::string display_name, description;
  };
  // `earlier` is described by its description. `later` was created with an empty one, so its name
  // takes that place; this way the text never has a gap before the rule.
  const std::vector<Expected> expected = {{"技能 earlier", "通用技能：查询天气" + rule},
                                          {"技能 later", "通用技能：技能 later" + rule}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index 0 holds `scene_tool`, so expectation `i` belongs to tool `i + 1`.
    const db::Tool& pseudo = tools[i + 1];
    EXPECT_TRUE(pseudo.enabled);
    EXPECT_EQ(pseudo.display_name, expected[i].display_name);
    EXPECT_EQ(pseudo.description, expected[i].description);
    EXPECT_EQ(pseudo.input_schema, schema);
    EXPECT_EQ(pseudo.allowed_skills_json, Json::array());
    // Pseudo tools exist in memory for the turn only. The pending count below rules out the other
    // slip, a row queued in the session that a later commit would write.
    EXPECT_FALSE(s.find<db::Tool>(pseudo.id)) << "never stored";
  }
  EXPECT_EQ(s.pending_count(), 0u);

  // The capability offer sent to the model holds the published skills only.
  model_.push(FakeReply::text(R"({"use_general_skill": true, "selected_slug": "earlier", "confidence": 0.9})"));
  AgentLoop::GeneralCapability chosen = loop._select_general_capability("天气", fake_model_config(), fx_.staff_a.id);
  ASSERT_TRUE(chosen.general_skill);
  EXPECT_EQ(chosen.general_skill->slug, "earlier");
  EXPECT_EQ(chosen.selection.selected_slug, "earlier");
  // Looks at what was really sent, in the last message of the latest request. The slug `later`
  // must be there although the model did not choose it, which shows that the whole offer went out
  // and that the absence of `drafted` is no accident of an empty prompt.
  const std::string sent = llm::text_of_content(model_.requests().back().body["messages"].back()["content"]);
  EXPECT_NE(sent.find("later"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("drafted"), std::string::npos) << sent;
}

// The model's answer is checked against the offer instead of being believed: a slug outside it
// selects nothing. A failed selection must not throw either, but return an empty choice that
// carries the error text as its reason.
TEST_F(AgentLoopResourcesTest, CapabilitySelectionKeepsToTheOfferAndTurnsModelFailuresIntoAReason) {
  private_general_skill(fx_.staff_a, "weather", "published", 1, "查询天气");
  private_general_skill(fx_.staff_a, "drafted", "draft", 2);
  // Published, but in the gallery only. `staff_a` sees its own skills and not the gallery's, so
  // this slug is outside its offer.
  fx_.add_general_skill("gallery_only");

  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  struct Case {
    const char* name;
    std::string answer;
    Json expected_selection;
  };
  // Refusing a slug clears `use_general_skill` and `selected_slug` but leaves the rest of the
  // answer alone: the draft case keeps its knowledge query, the confidence 0.8 and the reason. The
  // second answer leaves those fields out, which gives false, null and 0.0.
  const std::vector<Case> cases = {
      {"a draft skill", R"({"use_general_skill": true, "selected_slug": "drafted", "use_knowledge": true,
                           "knowledge_query": "天气", "confidence": 0.8, "reason": "匹配"})",
       Json::parse(R"({"use_general_skill": false, "selected_slug": null, "use_knowledge": true,
                       "knowledge_query": "天气", "confidence": 0.8, "reason": "匹配"})")},
      {"another staff member's view", R"({"use_general_skill": true, "selected_slug": "gallery_only"})",
       Json::parse(R"({"use_general_skill": false, "selected_slug": null, "use_knowledge": false,
                       "knowledge_query": null, "confidence": 0.0, "reason": null})")},
      {"no general skill wanted", R"({"use_general_skill": false, "use_knowledge": true, "confidence": 0.4})",
       Json::parse(R"({"use_general_skill": false, "selected_slug": null, "use_knowledge": true,
                       "knowledge_query": null, "confidence": 0.4, "reason": null})")},
  };
  for (const Case& c : cases) {
    model_.push(FakeReply::text(c.answer));
    AgentLoop::GeneralCapability result =
        loop._select_general_capability("明天天气", fake_model_config(), fx_.staff_a.id);
    EXPECT_FALSE(result.general_skill) << c.name;
    EXPECT_EQ(rec::to_json(result.selection), c.expected_selection) << c.name;
  }

  // Valid JSON but a list where an object is needed, so the failure comes from the shape of the
  // answer and not from the parser or the connection.
  model_.push(FakeReply::text("[1, 2]"));
  AgentLoop::GeneralCapability failed =
      loop._select_general_capability("明天天气", fake_model_config(), fx_.staff_a.id);
  EXPECT_FALSE(failed.general_skill);
  const std::string reason = failed.selection.reason.value_or("");
  EXPECT_TRUE(reason.starts_with("Capability selection failed: ")) << reason;
  EXPECT_GT(reason.size(), std::string("Capability selection failed: ").size()) << "the error's text follows";
  Json rest = rec::to_json(failed.selection);
  // The error's wording is not fixed by the test, so it is taken out before the remaining fields
  // are compared with their defaults.
  rest.erase("reason");
  EXPECT_EQ(rest, Json::parse(R"({"use_general_skill": false, "selected_slug": null, "use_knowledge": false,
                                  "knowledge_query": null, "confidence": 0.0})"));
}

// Adds one skill that is offered and one that is not. Tests store a session that refers to them,
// prune it with `_drop_unavailable_skill_state`, commit, and read the result back through a new
// session.
class SkillStatePruneTest : public AgentLoopResourcesTest {
 protected:
  SkillStatePruneTest() {
    fx_.add_skill("s_keep");
    fx_.add_skill("s_old", "draft");  // was published when the session started it
  }

  // The returned row is the copy a turn would hold. By default it is in the middle of `s_old`,
  // with a step and a filled slot, so that pruning has dependent state to clear along with the
  // skill.
  db::ChatSession add_session(const Json& pending_tasks, const Json& awaiting, const std::string& active = "s_old") {
    db::ChatSession chat;
    chat.tenant_id = fx_.tenant_id;
    chat.title = "报销";
    chat.active_skill_id = active;
    chat.active_step_id = "collect";
    chat.slots_json = {{"amount", 12}};
    chat.pending_tasks_json = pending_tasks;
    chat.awaiting_input_json = awaiting;
    // An hour in the past, so that any fresh timestamp is clearly greater and the check does not
    // hang on the clock's resolution.
    chat.updated_at = utc_now() - std::chrono::hours(1);
    return fx_.commit_row(chat);
  }

  std::vector<db::AgentEvent> pruned_events(db::Session& s, const std::string& session_id) {
    return s.query<db::AgentEvent>().where("session_id", session_id).where("event_type", "skill_state_pruned").all();
  }
};

// Clearing the active skill has to take its step, its slots and the awaiting input with it, as
// they mean nothing without the skill. Pending tasks are judged one by one.
TEST_F(SkillStatePruneTest, UnpublishedActiveSkillIsClearedAndOnlyTasksOfOfferedSkillsStay) {
  // A task's skill is `target_skill_id`, and `skill_id` counts only if that is empty; spaces are
  // trimmed. So `task_keep_by_skill_id` stays through " s_keep ", while `task_old` goes because
  // its target `s_old` wins over the offered `s_keep`. `task_without_skill` names no skill that
  // could be unavailable and stays.
  const Json pending = Json::parse(R"([
    {"task_id": "task_keep", "target_skill_id": "s_keep"},
    {"task_id": "task_keep_by_skill_id", "target_skill_id": "", "skill_id": " s_keep "},
    {"task_id": "task_gone", "skill_id": "s_gone"},
    {"task_id": "task_old", "target_skill_id": "s_old", "skill_id": "s_keep"},
    {"task_id": "task_without_skill"}
  ])");
  db::ChatSession chat = add_session(pending, Json{{"skill_id", "s_old"}, {"slot", "amount"}});

  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  const std::vector<db::Skill> offered = loop._list_published_skills(fx_.tenant_id);
  ASSERT_EQ(skill_ids(offered), std::vector<std::string>{"s_keep"});

  // Another writer changes a column the pruning does not touch while the turn holds its copy.
  {
    db::Session other = fx_.session();
    db::ChatSession row = *other.find<db::ChatSession>(chat.id);
    row.title = "并发标题";
    other.update(row, {"title"});
    other.commit();
  }
  // Taken before the call because pruning changes the caller's `chat` object in place as well as
  // the stored row.
  const Timestamp before = chat.updated_at;
  EXPECT_TRUE(loop._drop_unavailable_skill_state(fx_.tenant_id, chat, offered));
  s.commit();

  // Read through a new session, so the checks see the committed row and not the turn's own copy.
  db::ChatSession stored = *fx_.session().find<db::ChatSession>(chat.id);
  EXPECT_FALSE(stored.active_skill_id);
  EXPECT_FALSE(stored.active_step_id);
  EXPECT_EQ(stored.slots_json, Json::object());
  EXPECT_TRUE(stored.awaiting_input_json.is_null());
  std::vector<std::string> kept;
  for (const Json& task : stored.pending_tasks_json) kept.push_back(task["task_id"].get<std::string>());
  EXPECT_EQ(kept, (std::vector<std::string>{"task_keep", "task_keep_by_skill_id", "task_without_skill"}));
  EXPECT_GT(stored.updated_at, before);
  EXPECT_EQ(stored.title, "并发标题") << "the pruning writes its own columns only";

  std::vector<db::AgentEvent> events = pruned_events(s, chat.id);
  ASSERT_EQ(events.size(), 1u);
  // `s_old` was the active skill, the awaited one and the target of a task, yet it is listed once,
  // and the ids come sorted. `s_keep` is absent although the dropped `task_old` also mentioned it.
  EXPECT_EQ(events[0].payload_json["removed_skill_ids"], Json::array({"s_gone", "s_old"}));

  // Nothing left to prune: no write, no event.
  EXPECT_FALSE(loop._drop_unavailable_skill_state(fx_.tenant_id, stored, offered));
  EXPECT_EQ(s.pending_count(), 0u);
}

// Two columns are emptied whatever they hold, even when they name an offered skill:
// `skill_stack_json` and `resume_after_answer_json`. That alone counts as a change, so the call
// returns true and records an event.
TEST_F(SkillStatePruneTest, LegacyFieldsAreAlwaysClearedAndOtherShapesAreLeftAlone) {
  // An offered active skill, a pending-task column that is no list and an awaiting input of no skill stay.
  db::ChatSession chat = add_session(Json{{"task_id", "not a list"}}, Json{{"slot", "amount"}}, "s_keep");
  chat.skill_stack_json = Json::array({Json{{"skill_id", "s_keep"}}});
  chat.resume_after_answer_json = Json{{"skill_id", "s_keep"}};
  {
    // `add_session` does not fill the two columns, so they are written here in a separate
    // transaction before the loop's session opens.
    db::Session w = fx_.session();
    w.update(chat);
    w.commit();
  }
  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  EXPECT_TRUE(loop._drop_unavailable_skill_state(fx_.tenant_id, chat, loop._list_published_skills(fx_.tenant_id)));
  s.commit();

  db::ChatSession stored = *fx_.session().find<db::ChatSession>(chat.id);
  EXPECT_EQ(stored.skill_stack_json, Json::array());
  EXPECT_TRUE(stored.resume_after_answer_json.is_null());
  EXPECT_EQ(stored.active_skill_id, "s_keep");
  EXPECT_EQ(stored.active_step_id, "collect");
  // A value that is no list cannot be filtered task by task, so it has to come back exactly as
  // stored instead of being replaced or raising an error.
  EXPECT_EQ(stored.pending_tasks_json, Json::parse(R"({"task_id": "not a list"})"));
  EXPECT_EQ(stored.awaiting_input_json, Json::parse(R"({"slot": "amount"})"));
  std::vector<db::AgentEvent> events = pruned_events(s, chat.id);
  ASSERT_EQ(events.size(), 1u);
  // The event is written although no skill was lost, so readers of it have to accept an empty
  // list.
  EXPECT_EQ(events[0].payload_json["removed_skill_ids"], Json::array());
}

// After pruning, a decision may still name the skill that was just removed. Recording it as a
// runtime event would announce the start of something the turn cannot run.
TEST_F(SkillStatePruneTest, NoRuntimeEventForADecisionStartingASkillThatIsNotOffered) {
  db::ChatSession chat = add_session(Json::array(), nullptr);
  db::Session s = fx_.session();
  AgentLoop loop(s, context());
  const std::vector<db::Skill> offered = loop._list_published_skills(fx_.tenant_id);
  const bool pruned = loop._drop_unavailable_skill_state(fx_.tenant_id, chat, offered);
  ASSERT_TRUE(pruned);
  // Precondition of the table: the pruning has cleared the caller's object, so `&chat` stands for
  // a session without an active skill.
  ASSERT_FALSE(chat.active_skill_id);

  // A changed copy in memory, never stored; the check reads the session object it is given.
  db::ChatSession still_active = chat;
  still_active.active_skill_id = "s_keep";
  struct Case {
    const char* name;
    Json decision;
    const db::ChatSession* session;
    bool state_pruned;
    bool expected;
  };
  // The event is held back only if three things meet: state was pruned, no skill is active, and
  // the decision names a target outside the offer. The first row has all three, with " s_old "
  // trimmed before the comparison. Each other row breaks one of them and must be recorded: an
  // offered target, no target, nothing pruned, a skill still active.
  const std::vector<Case> cases = {
      {"start of a skill that is not offered", Json{{"decision", "start_new_task"}, {"target_skill_id", " s_old "}},
       &chat, true, false},
      {"start of an offered skill", Json{{"decision", "start_new_task"}, {"target_skill_id", "s_keep"}}, &chat, true,
       true},
      {"no target", Json{{"decision", "answer_user"}, {"target_skill_id", nullptr}}, &chat, true, true},
      {"nothing pruned", Json{{"target_skill_id", "s_old"}}, &chat, false, true},
      {"a skill still active", Json{{"target_skill_id", "s_old"}}, &still_active, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loop._should_record_runtime_event_after_prune(c.decision, *c.session, offered, c.state_pruned),
              c.expected)
        << c.name;
  }
}

// Needs no fixture, as the prompt is built by a static function from the profile alone.
TEST(AgentIdentityPromptTest, LabelsFilledProfileFieldsOnOneLineEachAndSkipsObjects) {
  const std::string opening =
      "你正在扮演一个企业数字员工。请始终以该员工的身份、岗位和职责口径回复用户，不要自称其他员工。";
  db::AgentProfile full;
  full.name = "小王\n";
  full.description = "负责\n  报销审核";
  full.persona_prompt = "  多用敬语。\n先确认金额。  ";
  // `role_name` is blank, so `position` supplies the post and `job_title` is not used. The object
  // under `department` yields no line, a list is joined with "、" without its blank entries, and a
  // plain string such as `work_modes` is accepted where others have lists. Unknown keys are
  // ignored.
  full.metadata_json = Json::parse(R"({
    "role_name": "  ", "position": "会计\n主管", "job_title": "出纳",
    "role": "财务", "title": "组长", "department": {"name": "财务部"}, "team": ["一组"],
    "work_styles": ["严谨", " ", "细致"], "expertise_tags": ["报销", "发票"], "work_modes": "远程",
    "unrelated": "不出现"
  })");
  // In labelled fields each run of whitespace, line breaks included, becomes one space, which
  // keeps a field on its line. The persona text is trimmed at its ends only and keeps its inner
  // line break.
  const std::string full_expected = opening +
                                    "\n员工名称：小王"
                                    "\n员工描述：负责 报销审核"
                                    "\n岗位：会计 主管"
                                    "\n角色：财务"
                                    "\n职务：组长"
                                    "\n团队：一组"
                                    "\n工作风格：严谨、细致"
                                    "\n擅长领域：报销、发票"
                                    "\n工作方式：远程"
                                    "\n"
                                    "\n员工角色补充要求："
                                    "\n多用敬语。\n先确认金额。";
  EXPECT_EQ(AgentLoop::_agent_identity_prompt(full), full_expected);

  db::AgentProfile bare;
  bare.name = "小李";
  bare.description = " ";
  // An object in `role_name` is passed over like a blank, so `job_title` supplies the post. The
  // empty list and the null give no line, whereas the number 3 and the value true are printed as
  // text. With no persona set, the closing section is left out together with its heading.
  bare.metadata_json = Json::parse(R"({"role_name": {"zh": "会计"}, "job_title": "出纳", "work_styles": [],
                                       "team": null, "title": 3, "department": true})");
  EXPECT_EQ(AgentLoop::_agent_identity_prompt(bare), opening + "\n员工名称：小李\n岗位：出纳\n职务：3\n部门：true");
}

}  // namespace
}  // namespace quorvia::core
