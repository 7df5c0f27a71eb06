// The skill graph as the engine reads it, on small cards: the walk order (priorities, cycles, unreachable nodes,
// a very long chain), the satisfaction rule, the state tests behind completion, the move after a successful tool,
// the closing of a stale terminal session, and the retry actions derived from a reflection.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/core/reflection_retry.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/step_agent.h"
#include "app/db/query.h"
#include "app/security/install_secret.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

// The name repeats the id, and without further arguments the node allows no action and expects no
// information, so a test spells out just what it depends on.
Json node(const std::string& id, Json actions = Json::array(), Json expected = Json::array()) {
  return Json{{"node_id", id},
              {"name", id},
              {"allowed_actions", std::move(actions)},
              {"expected_user_info", std::move(expected)}};
}

// Without a priority the key is left out altogether and not stored as null, which is what the
// missing-priority case needs.
Json edge(const std::string& from, const std::string& to, Json priority = nullptr) {
  Json e{{"source_node_id", from}, {"next_node_id", to}};
  if (!priority.is_null()) e["priority"] = std::move(priority);
  return e;
}

// The tenant and skill id are fixed, matching the sessions below that are at "refund". A test that
// needs a second skill has to change the id afterwards.
db::Skill skill_of(Json nodes, Json edges, std::string start = "", Json terminal = Json::array(),
                   Json required = Json::array()) {
  db::Skill skill;
  skill.tenant_id = "t1";
  skill.skill_id = "refund";
  skill.name = "退款";
  skill.status = "published";
  skill.content_json = Json{{"nodes", std::move(nodes)},
                            {"edges", std::move(edges)},
                            {"start_node_id", std::move(start)},
                            {"terminal_node_ids", std::move(terminal)},
                            {"required_info", std::move(required)}};
  return skill;
}

std::vector<std::string> walk_ids(const db::Skill& skill) {
  std::vector<std::string> ids;
  for (const Json& n : ordered_skill_nodes(skill)) ids.push_back(json::get_string(n, "node_id", "<none>"));
  return ids;
}

// The session id is the same each time; a test that stores two sessions has to give the second one
// another id.
db::ChatSession session_at(std::optional<std::string> skill, std::optional<std::string> step,
                           Json slots = Json::object()) {
  db::ChatSession chat;
  chat.id = "session_graph";
  chat.tenant_id = "t1";
  chat.active_skill_id = std::move(skill);
  chat.active_step_id = std::move(step);
  chat.slots_json = std::move(slots);
  return chat;
}

TEST(SkillGraphWalk, OrderFollowsPrioritiesDepthFirstAndListsEveryNodeOnce) {
  struct Case {
    const char* name;
    db::Skill skill;
    std::vector<std::string> order;
    std::optional<std::string> first;
  };
  // Siblings are sorted by priority, with a missing one read as 0 and ties left in stored order:
  // with b=1, c missing and d=0 the walk gives a, c, d, b. Nodes the start cannot reach come at
  // the end in stored order. An edge to an id that no node has, such as "ghost", adds nothing.
  const std::vector<Case> cases = {
      {"priority 1 before 2",
       skill_of(Json::array({node("a"), node("b"), node("c")}), Json::array({edge("a", "b", 2), edge("a", "c", 1)}),
                "a"),
       {"a", "c", "b"},
       "a"},
      {"missing priority is 0, ties keep stored order",
       skill_of(Json::array({node("a"), node("b"), node("c"), node("d")}),
                Json::array({edge("a", "b", 1), edge("a", "c"), edge("a", "d", 0)}), "a"),
       {"a", "c", "d", "b"},
       "a"},
      {"depth first: a grandchild before the second child",
       skill_of(Json::array({node("a"), node("b"), node("c"), node("d")}),
                Json::array({edge("a", "b", 1), edge("a", "c", 2), edge("b", "d"), edge("c", "d")}), "a"),
       {"a", "b", "d", "c"},
       "a"},
      {"a node reached twice is listed where first reached",
       skill_of(Json::array({node("a"), node("b"), node("c")}),
                Json::array({edge("a", "b", 1), edge("a", "c", 2), edge("b", "c")}), "a"),
       {"a", "b", "c"},
       "a"},
      {"a cycle lists each node once",
       skill_of(Json::array({node("a"), node("b"), node("c")}),
                Json::array({edge("a", "b"), edge("b", "a"), edge("b", "c")}), "a"),
       {"a", "b", "c"},
       "a"},
      {"unreachable nodes follow in stored order, an id-less node too",
       skill_of(Json::array({node("x"), node("a"), Json{{"name", "no id"}}, node("b")}), Json::array({edge("a", "b")}),
                "a"),
       {"a", "b", "x", "<none>"},
       "a"},
      {"unknown start: the first stored node",
       skill_of(Json::array({node("s"), node("t")}), Json::array({edge("s", "t"), edge("t", "ghost")}), "nowhere"),
       {"s", "t"},
       "s"},
      {"start id is trimmed",
       skill_of(Json::array({node("s"), node("t")}), Json::array({edge("t", "s")}), " t "),
       {"t", "s"},
       "t"},
      {"no nodes", skill_of(Json::array(), Json::array(), "a"), {}, std::nullopt},
      {"non-object nodes and edges without ends are skipped",
       skill_of(Json::array({"junk", node("a"), node("b")}),
                Json::array({Json{{"source_node_id", "a"}}, edge("", "b"), edge("a", "b")}), "a"),
       {"a", "b"},
       "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk_ids(c.skill), c.order) << c.name;
    // The first step follows the same start rule as the walk: the trimmed start id if such a node
    // exists, else the first stored node, and none for a card without nodes.
    EXPECT_EQ(first_step_id(c.skill), c.first) << c.name;
  }
}

TEST(SkillGraphWalk, ATenThousandStepChainIsWalkedWithoutDeepRecursion) {
  // Walking this chain with one call per node would nest 10000 calls deep and could exhaust the
  // stack.
  constexpr int kSteps = 10000;
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < kSteps; ++i) {
    nodes.push_back(node("n" + std::to_string(i)));
    // The last node gets no edge, so 10000 nodes are joined by 9999 edges.
    if (i + 1 < kSteps) edges.push_back(edge("n" + std::to_string(i), "n" + std::to_string(i + 1)));
  }
  // Stored backwards, so that stored order and walk order differ.
  std::reverse(nodes.begin(), nodes.end());
  const db::Skill skill = skill_of(std::move(nodes), std::move(edges), "n0");
  const std::vector<std::string> ids = walk_ids(skill);
  // Compares the length first, since front(), back() and the index below need a filled list.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSteps));
  EXPECT_EQ(ids.front(), "n0");
  EXPECT_EQ(ids[1], "n1");
  EXPECT_EQ(ids.back(), "n9999");
}

TEST(SkillGraphSteps, StepObjectsNextStepsAndCurrentStep) {
  // The edge to "ghost" has no priority and would sort first as 0, but no node has that id. It
  // must drop out of the next steps without disturbing b and c.
  const db::Skill skill =
      skill_of(Json::array({Json{{"node_id", "a"}, {"type", "collect"}, {"allowed_actions", {"`ask_user`"}}}, node("b"),
                            node("c")}),
               Json::array({edge("a", "c", 2), edge("a", "b", 1), edge("a", "ghost")}), "a");
  // The step repeats the node id under both step_id and node_id. Keys the node lacks are filled
  // in: null for name, instruction and condition, false for optional, and empty containers for the
  // rest, so readers of a step find each key present.
  const Json step = node_as_step(skill.content_json["nodes"][0]);
  EXPECT_EQ(step, (Json{{"step_id", "a"},
                        {"node_id", "a"},
                        {"type", "collect"},
                        {"name", nullptr},
                        {"instruction", nullptr},
                        {"optional", false},
                        {"condition", nullptr},
                        {"expected_user_info", Json::array()},
                        {"allowed_actions", {"`ask_user`"}},
                        {"knowledge_scope", Json::object()},
                        {"retry_policy", Json::object()},
                        {"metadata", Json::object()}}));
  // The step keeps the action as written, backticks included; step_actions() is where they are
  // stripped.
  EXPECT_EQ(step_actions(step), std::vector<std::string>{"ask_user"});

  std::vector<std::string> next;
  // Edges are stored as c (2) before b (1), so the result b, c shows sorting by priority.
  for (const Json& s : next_steps_from_graph(skill, "a")) next.push_back(s["step_id"]);
  EXPECT_EQ(next, (std::vector<std::string>{"b", "c"}));
  // An empty id matches no node in any of these lookups, which is how a session without an active
  // step is handled.
  EXPECT_TRUE(next_steps_from_graph(skill, "").empty());
  EXPECT_EQ(current_skill_step(skill, "b").value()["step_id"], "b");
  EXPECT_FALSE(current_skill_step(skill, "").has_value());
  EXPECT_FALSE(current_skill_step(skill, "ghost").has_value());
  EXPECT_TRUE(skill_has_step(skill, "c"));
  EXPECT_FALSE(skill_has_step(skill, ""));
}

TEST(SkillGraphState, SlotSatisfactionPendingStepsAndSignatures) {
  const Json slots = {{"list", Json::array()}, {"object", Json::object()}, {"zero", 0},     {"no", false},
                      {"empty", ""},           {"null", nullptr},          {"name", "张三"}};
  // A slot counts as filled by having a value and not by being truthy: 0, false and empty
  // containers satisfy it, while an empty string, null and a missing key do not. Field names are
  // trimmed, so " name " finds "name", and a blank field name asks for nothing and is satisfied.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"list", true}, {"object", true}, {"zero", true},  {"no", true},    {" name ", true},
      {"  ", true},   {"empty", false}, {"null", false}, {"gone", false},
  };
  for (const auto& [field, satisfied] : cases) {
    EXPECT_EQ(skill_slot_satisfied(slots, field), satisfied) << field;
  }

  // The list is cleaned while it is read: " b " is trimmed, the blank is dropped, the second "b"
  // is a duplicate and the number 7 becomes text. That leaves b, c, 7.
  const db::ChatSession chat = session_at("refund", "a", Json{{kGraphPendingStepsSlot, {" b ", "", "c", "b", 7}}});
  EXPECT_EQ(graph_pending_steps(chat), (std::vector<std::string>{"b", "c", "7"}));
  // A bare string in place of an array yields no pending steps and is not read as one step.
  EXPECT_TRUE(graph_pending_steps(session_at("refund", "a", Json{{kGraphPendingStepsSlot, "b"}})).empty());

  // Keys are sorted at each level and the text is kept as it is, so equal arguments give equal
  // signatures whatever order they were written in.
  EXPECT_EQ(tool_signature("订单.查询", Json{{"z", 1}, {"a", {{"y", "值"}, {"b", 2}}}}),
            R"({"arguments":{"a":{"b":2,"y":"值"},"z":1},"tool_name":"订单.查询"})");
  // Further keys of a history entry, such as "at", do not enter the signature; otherwise a
  // repeated call would never match its earlier record.
  EXPECT_EQ(tool_history_signature(Json{{"arguments", {{"z", 1}}}, {"tool_name", "t"}, {"at", "x"}}),
            tool_signature("t", Json{{"z", 1}}));
}

// A card for the completion rules: "collect" asks for the order id, "lookup" calls a tool and may answer,
// "done" is terminal and answers.
db::Skill refund_card(Json required = Json::array({"order_id"})) {
  // "plain", "ask_only" and "exit" have no edges, so each of them tests one rule alone. "done" and
  // "exit" are both terminal but differ in their actions: "done" may answer, "exit" may only ask.
  // With the default required list, the order id is the one thing the skill needs.
  return skill_of(Json::array({node("collect", {"ask_user"}, {"order_id"}),
                               Json{{"node_id", "lookup"},
                                    {"type", "tool_call"},
                                    {"allowed_actions", {"call_tool:order.query", "answer_user"}},
                                    {"expected_user_info", {"order_id"}}},
                               node("plain", {"answer_user"}), node("ask_only", {"ask_user"}),
                               node("done", {"answer_user"}, {"order_id"}), node("exit", {"ask_user"})}),
                  Json::array({edge("collect", "lookup"), edge("lookup", "done")}), "collect",
                  Json::array({"done", "exit"}), std::move(required));
}

TEST(SkillGraphCompletion, TheRulesApplyInOrder) {
  // A finished step with a plain reply. The variants copy it and change one field; "open" is built
  // afresh so that its step stays not completed.
  StepAgentResult completed;
  completed.is_step_completed = true;
  completed.action = "reply";
  StepAgentResult ask = completed;
  ask.action = "ask_user";
  StepAgentResult with_next = completed;
  with_next.next_step_id = "done";
  StepAgentResult calling = completed;
  calling.tool_call = tools::ToolCall{"order.query", Json::object()};
  StepAgentResult open;
  open.action = "reply";
  const tools::ToolResult ok = tools::ToolResult::ok("order.query", Json::object());
  const tools::ToolResult failed =
      tools::ToolResult::failure_with_data("order.query", Json::object(), tools::ToolError{"X", "failed"});
  const Json filled = {{"order_id", "A1"}};

  const db::Skill card = refund_card();
  // The filled slots never hold a phone, so this card always lacks required information. It
  // separates rules that look at the step's fields from rules that look at the whole skill's.
  const db::Skill card_needs_more = refund_card(Json::array({"order_id", "phone"}));
  struct Case {
    const char* name;
    const db::Skill* skill;
    std::string step;
    Json slots;
    const StepAgentResult* result;
    std::optional<tools::ToolResult> tool;
    bool complete;
  };
  // The number in each name is the rule that decides, and the first rule that applies wins. At
  // "lookup" with order_id filled and phone missing, the successful tool closes the skill under
  // rule 3, before the required-info test is reached. At "done" a named next step does not keep
  // the skill open under rule 5, while at "plain" the same result does under rule 8.
  const std::vector<Case> cases = {
      {"1: no skill", nullptr, "done", filled, &completed, std::nullopt, false},
      {"1: no step result", &card, "done", filled, nullptr, std::nullopt, false},
      {"1: not completed", &card, "done", filled, &open, std::nullopt, false},
      {"2: a failed tool", &card, "lookup", filled, &completed, failed, false},
      {"3: tool done at a step that may answer, before the required-info test", &card_needs_more, "lookup", filled,
       &calling, ok, true},
      {"3: tool done but the step still lacks its field", &card, "lookup", Json::object(), &calling, ok, false},
      {"4: pending graph steps", &card, "done", Json{{"order_id", "A1"}, {kGraphPendingStepsSlot, {"lookup"}}},
       &completed, std::nullopt, false},
      {"5: answer-ready", &card, "done", filled, &with_next, std::nullopt, true},
      {"6: terminal though asking", &card, "exit", filled, &ask, std::nullopt, true},
      {"6: terminal but skill info missing, next step named", &card_needs_more, "exit", filled, &with_next,
       std::nullopt, false},
      {"7: ask_user keeps the skill open", &card, "ask_only", filled, &ask, std::nullopt, false},
      {"7: a step that needs a tool, none ran", &card, "lookup", Json::object(), &completed, std::nullopt, false},
      {"7: a plain reply closes", &card, "plain", filled, &completed, std::nullopt, true},
      {"8: a next step is named", &card, "plain", filled, &with_next, std::nullopt, false},
      {"8: a tool call without a result", &card, "plain", filled, &calling, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const db::ChatSession chat = session_at("refund", c.step, c.slots);
    EXPECT_EQ(should_complete_skill(c.skill, chat, c.result, c.tool), c.complete) << c.name;
  }
}

TEST(SkillGraphState, TerminalAnswerReadyAndUnfinishedWork) {
  const db::Skill card = refund_card();
  const Json filled = {{"order_id", "A1"}};
  EXPECT_TRUE(is_terminal_skill_position(card, "done", filled));
  // The node is terminal, but a blank order_id does not satisfy its expected field, so the
  // position is not finished.
  EXPECT_FALSE(is_terminal_skill_position(card, "done", Json{{"order_id", ""}}));
  EXPECT_FALSE(is_terminal_skill_position(card, "lookup", filled));  // not a terminal node
  EXPECT_FALSE(is_terminal_skill_position(card, "", filled));
  // An action outside the closing set keeps a terminal node from being a finished position.
  const db::Skill odd =
      skill_of(Json::array({node("end", {"query_knowledge"})}), Json::array(), "end", Json::array({"end"}));
  // The node is listed as terminal and expects nothing, so its action alone makes the difference.
  EXPECT_FALSE(is_terminal_skill_position(odd, "end", Json::object()));
  EXPECT_TRUE(is_answer_ready_skill_state(card, session_at("refund", "done", filled)));
  // "exit" is terminal but has no answering action, so it is not ready to answer even with its
  // information complete.
  EXPECT_FALSE(is_answer_ready_skill_state(card, session_at("refund", "exit", filled)));
  // The slots are empty here, so the need for a tool follows from the step's actions and not from
  // what has been collected.
  EXPECT_TRUE(current_step_requires_tool_execution(card, session_at("refund", "lookup")));
  EXPECT_FALSE(current_step_requires_tool_execution(card, session_at("refund", "plain")));

  // Names "done", the step at which the case below places its session, so the step result asks to
  // stay where it is.
  StepAgentResult stay;
  stay.next_step_id = "done";
  struct Case {
    const char* name;
    db::ChatSession chat;
    const StepAgentResult* result;
    bool unfinished;
  };
  // "done" without a step result has no outgoing edge and counts as finished. The same step with a
  // result that names it again, or with pending graph steps, still has work. A session that is at
  // another skill, or at no step, has none for this card.
  const std::vector<Case> cases = {
      {"another skill is active", session_at("other", "collect"), nullptr, false},
      {"graph pending steps", session_at("refund", "done", Json{{kGraphPendingStepsSlot, {"x"}}}), nullptr, true},
      {"next step equals the active step", session_at("refund", "done"), &stay, true},
      {"no active step", session_at("refund", std::nullopt), nullptr, false},
      {"a step with outgoing edges", session_at("refund", "collect"), nullptr, true},
      {"a step without outgoing edges", session_at("refund", "done"), nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graph_flow_has_unfinished_work(&card, c.chat, c.result), c.unfinished) << c.name;
  }
  EXPECT_FALSE(graph_flow_has_unfinished_work(nullptr, session_at("refund", "collect")));
}

// Gives the loop tests a real database and temporary directories, so that stored rows can be
// checked as well as the objects in memory.
class SkillGraphLoopTest : public ::testing::Test {
 protected:
  AgentLoopContext context() const {
    return AgentLoopContext{.settings = settings_,
                            .secrets = security::SecretContext(settings_, data_dir_.path()),
                            .database = database_.db,
                            .resource_dir = resources_.path()};
  }

  // Reads through a session of its own, so a test commits the loop's session before calling this.
  std::vector<db::AgentEvent> events_of(const std::string& type) {
    db::Session s = database_.db.session();
    return s.query<db::AgentEvent>().where("event_type", type).all();
  }

  // Inserts and commits the session, then hands it back, so the test goes on with an object that
  // has a matching row for the loop to update.
  db::ChatSession stored(db::ChatSession chat) {
    db::Session s = database_.db.session();
    s.insert(chat);
    s.commit();
    return chat;
  }

  config::Settings settings_;
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  testing::TempDir data_dir_{"quorvia-graph-data"};
  testing::TempDir resources_{"quorvia-graph-resources"};
};

TEST_F(SkillGraphLoopTest, ASuccessfulToolMovesToTheNextStepThatStillHasWork) {
  // From "collect" the first next step asks for a field that is still missing.
  const db::Skill card =
      skill_of(Json::array({node("collect", {"call_tool:order.query"}), node("confirm", {"ask_user"}, {"phone"}),
                            node("later", {"answer_user"})}),
               Json::array({edge("collect", "confirm", 1), edge("collect", "later", 2)}), "collect");
  const tools::ToolResult ok = tools::ToolResult::ok("order.query", Json::object());
  db::ChatSession chat = stored(session_at("refund", "collect"));

  db::Session s = database_.db.session();
  AgentLoop loop(s, context());
  // A general skill's call is not a step of the card, so even a successful one must not move the
  // session.
  StepAgentResult general;
  general.tool_call = tools::ToolCall{"general_skill.weather", Json::object()};
  EXPECT_FALSE(loop._advance_after_successful_tool("t1", chat, &card, general, ok));
  StepAgentResult elsewhere;
  elsewhere.tool_call = tools::ToolCall{"order.query", Json::object()};
  // Differs from the active step "collect", so the step result's own choice stands and the graph
  // does not move the session.
  elsewhere.next_step_id = "later";
  EXPECT_FALSE(loop._advance_after_successful_tool("t1", chat, &card, elsewhere, ok));
  StepAgentResult real;
  real.tool_call = tools::ToolCall{"order.query", Json::object()};
  // A failed result and then a missing one are both refused. The same step result is reused for
  // the successful call, which works because refusals leave it unchanged.
  EXPECT_FALSE(loop._advance_after_successful_tool(
      "t1", chat, &card, real, tools::ToolResult::failure_with_data("order.query", Json::object(), {})));
  EXPECT_FALSE(loop._advance_after_successful_tool("t1", chat, &card, real, std::nullopt));
  // After four refusals the session is still where it began.
  EXPECT_EQ(chat.active_step_id, "collect");

  // "confirm" has priority 1 and still lacks the phone, so it has work left and is chosen before
  // "later".
  ASSERT_TRUE(loop._advance_after_successful_tool("t1", chat, &card, real, ok));
  EXPECT_EQ(chat.active_step_id, "confirm");
  // The step result is updated along with the session, so code that reads it afterwards sees the
  // same next step.
  EXPECT_EQ(real.next_step_id, "confirm");
  s.commit();

  const std::vector<db::AgentEvent> changed = events_of("skill_step_changed");
  // One event for five calls: the refused ones recorded nothing.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload_json, (Json{{"from_skill_id", "refund"},
                                           {"to_skill_id", "refund"},
                                           {"from_step_id", "collect"},
                                           {"to_step_id", "confirm"},
                                           {"reason", "tool_completed"}}));
  // A fresh session reads the stored row, which shows that the move was written and not just made
  // in memory.
  db::Session check = database_.db.session();
  EXPECT_EQ(check.find<db::ChatSession>(chat.id)->active_step_id, "confirm");
}

TEST_F(SkillGraphLoopTest, AStaleTerminalSessionIsClosedBeforeItsNextTurn) {
  const db::Skill card = refund_card();
  // At a terminal step with its order id filled, which is what makes the session stale.
  db::ChatSession chat = session_at("refund", "done", Json{{"order_id", "A1"}});
  chat.skill_stack_json = Json::array({"legacy"});
  chat.awaiting_input_json = Json{{"task_id", "task_1"}};
  // The first task is both the awaited one and a task of the skill being closed; the second
  // belongs to another skill and has to survive.
  chat.pending_tasks_json = Json::array(
      {Json{{"task_id", "task_1"}, {"skill_id", "refund"}}, Json{{"task_id", "task_2"}, {"skill_id", "other"}}});
  chat = stored(chat);

  db::Session s = database_.db.session();
  AgentLoop loop(s, context());
  // A skill that is not offered this turn is left as it is.
  loop._finish_stale_completed_skill("t1", chat, {});
  EXPECT_EQ(chat.active_skill_id, "refund");
  // The old stack is cleared even though the skill was not found, because that cleanup comes
  // before the lookup.
  EXPECT_EQ(chat.skill_stack_json, Json::array());

  // With the card offered, the terminal state can be recognised and the skill is closed.
  loop._finish_stale_completed_skill("t1", chat, {card});
  s.commit();
  EXPECT_FALSE(chat.active_skill_id.has_value());
  const std::vector<db::AgentEvent> completed = events_of("skill_completed");
  // The earlier call without the card left no completion event, so there is exactly one.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload_json, (Json{{"skill_id", "refund"},
                                             {"step_id", "done"},
                                             {"reason", "stale_terminal_state"},
                                             {"resumed_skill_id", nullptr},
                                             {"resumed_step_id", nullptr}}));
  db::Session check = database_.db.session();
  const db::ChatSession row = *check.find<db::ChatSession>(chat.id);
  EXPECT_FALSE(row.active_skill_id.has_value());
  // The collected slots go with the skill, so a later skill does not start with this order id.
  EXPECT_EQ(row.slots_json, Json::object());
  EXPECT_EQ(row.skill_stack_json, Json::array());
  // Checks the size before indexing. Of the two tasks just the other skill's is left.
  ASSERT_EQ(row.pending_tasks_json.size(), 1u);
  EXPECT_EQ(row.pending_tasks_json[0]["task_id"], "task_2");

  // A session at a terminal step that still lacks a field stays open.
  db::ChatSession open = stored([&] {
    db::ChatSession c = session_at("refund", "done", Json{{"order_id", ""}});
    // The first session's row already uses the default id.
    c.id = "session_open";
    return c;
  }());
  // The blank order_id fails the expected field of "done", so the step is terminal but not
  // finished.
  loop._finish_stale_completed_skill("t1", open, {card});
  EXPECT_EQ(open.active_skill_id, "refund");
}

TEST_F(SkillGraphLoopTest, ARouterDecisionFromAReflection) {
  const db::Skill refund = refund_card();
  // The start id is empty, so the first stored node, "pick", is the first step.
  db::Skill exchange = skill_of(Json::array({node("pick"), node("ship")}), Json::array({edge("pick", "ship")}), "");
  exchange.skill_id = "exchange";
  const std::vector<db::Skill> skills = {refund, exchange};
  const db::ChatSession chat = stored(session_at("refund", "lookup"));
  // Supplies the user intent that the new decisions take over; its own reason and step do not show
  // up in them.
  RouterDecision previous;
  previous.decision = "continue_active";
  previous.user_intent = "退货";

  db::Session s = database_.db.session();
  AgentLoop loop(s, context());
  // Leaves the reason unset unless a case gives one, so the default wording is what the loop below
  // checks.
  auto reflect = [](std::optional<std::string> skill, std::optional<std::string> step,
                    std::optional<std::string> reason = std::nullopt) {
    ReflectionDecision r;
    r.action = "retry";
    r.needs_retry = true;
    r.target_skill_id = std::move(skill);
    r.target_step_id = std::move(step);
    r.reason = std::move(reason);
    return r;
  };
  struct Case {
    const char* name;
    ReflectionDecision reflection;
    std::vector<std::string> completed;
    std::optional<std::string> decision;
    std::optional<std::string> step;
  };
  // The target skill id is trimmed before use, and a blank one counts as none. A completed skill
  // is refused unless it is the active one again: "exchange" is skipped, while "refund" continues
  // at "lookup". A named step wins over the active step, and a switch to another skill begins at
  // its first step.
  const std::vector<Case> cases = {
      {"no target skill", reflect(std::nullopt, "pick"), {}, std::nullopt, std::nullopt},
      {"a blank target skill", reflect(" ", std::nullopt), {}, std::nullopt, std::nullopt},
      {"not offered", reflect("ghost", std::nullopt), {}, std::nullopt, std::nullopt},
      {"completed earlier and not active", reflect("exchange", std::nullopt), {"exchange"}, std::nullopt, std::nullopt},
      {"completed earlier but active again", reflect("refund", std::nullopt), {"refund"}, "continue_active", "lookup"},
      {"the active skill without a step: the active step",
       reflect(" refund ", std::nullopt),
       {},
       "continue_active",
       "lookup"},
      {"the active skill at a named step", reflect("refund", "done"), {}, "continue_active", "done"},
      {"another skill: its first step", reflect("exchange", std::nullopt), {}, "start_new_task", "pick"},
  };
  for (const Case& c : cases) {
    const std::optional<RouterDecision> decision =
        loop._router_decision_from_reflection(c.reflection, chat, skills, &previous, c.completed);
    // Whether there is a decision has to match before its fields are read; cases that expect none
    // end at the next line.
    ASSERT_EQ(decision.has_value(), c.decision.has_value()) << c.name;
    if (!decision) continue;
    EXPECT_EQ(decision->decision, *c.decision) << c.name;
    EXPECT_EQ(decision->target_step_id, c.step) << c.name;
    EXPECT_EQ(decision->target_skill_id, text::trim(*c.reflection.target_skill_id)) << c.name;
    // The confidence is the same for a continued and a newly started skill, as the reflection
    // supplies no value of its own.
    EXPECT_DOUBLE_EQ(decision->confidence, 0.7) << c.name;
    EXPECT_EQ(decision->user_intent, "退货") << c.name;
    EXPECT_EQ(decision->reason, "反思重试：当前技能或工具可能不匹配用户诉求") << c.name;
  }
  // A given reason replaces the default wording after the prefix. The previous decision may be
  // null, in which case there is no intent to take over.
  EXPECT_EQ(loop._router_decision_from_reflection(reflect("refund", std::nullopt, "订单号不对"), chat, skills, nullptr)
                ->reason,
            "反思重试：订单号不对");
  s.commit();
  const std::vector<db::AgentEvent> skipped = events_of("reflection_retry_skipped_completed_task");
  // Of the cases without a decision, just the completed "exchange" is recorded. A missing, blank
  // or unknown target leaves no such event.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].payload_json,
            (Json{{"reason", nullptr}, {"target_skill_id", "exchange"}, {"active_skill_id", "refund"}}));
}

// An empty allow-list means that the tool is open to any skill. The tool type keeps its default,
// so a general skill has to set it afterwards.
db::Tool tool_of(const std::string& name, Json schema, Json allowed = Json::array(), bool enabled = true) {
  db::Tool tool;
  tool.tenant_id = "t1";
  tool.name = name;
  tool.input_schema = std::move(schema);
  tool.allowed_skills_json = std::move(allowed);
  tool.enabled = enabled;
  return tool;
}

TEST(ReflectionToolCall, ArgumentsComeFromTheSlotsAndAKnownCallIsNotRepeated) {
  // "phone" is required but not listed under properties, so the argument builder has to look at
  // both lists to find it.
  const Json schema = {{"type", "object"},
                       {"properties", {{"order_id", {{"type", "string"}}}, {"note", {{"type", "string"}}}}},
                       {"required", {"order_id", "phone"}}};
  const db::Tool query = tool_of("order.query", schema);
  // The blank note is left out, and "extra" is ignored because the schema does not mention it. The
  // slot order plays no part.
  EXPECT_EQ(
      build_tool_arguments_from_slots(query, Json{{"phone", "138"}, {"note", ""}, {"order_id", "A1"}, {"extra", 1}}),
      (Json{{"order_id", "A1"}, {"phone", "138"}}));
  // The arguments are written in the other order than the schema's, so a match depends on the
  // signature and not on the layout.
  const Json history =
      Json::array({Json{{"tool_name", "order.query"}, {"arguments", {{"phone", "138"}, {"order_id", "A1"}}}}});
  // An empty object here means that these arguments were already used for this tool.
  EXPECT_EQ(build_tool_arguments_from_slots(
                query, Json{{"order_id", "A1"}, {"phone", "138"}, {kToolCallHistorySlot, history}}),
            Json::object());

  db::Tool pseudo = tool_of("general_skill.weather", Json{{"properties", {{"query", Json::object()}}}});
  pseudo.tool_type = "general_skill";
  // The disabled entry comes first under the same name as an enabled one, so the search has to
  // pass over it. "order.cancel" is kept to the "exchange" skill, while the sessions in the table
  // are at "refund".
  const std::vector<db::Tool> tools = {
      tool_of("order.query", schema, Json::array(), /*enabled=*/false), query,
      tool_of("order.cancel", Json{{"properties", {{"order_id", Json::object()}}}}, Json::array({"exchange"})),
      tool_of("ping", Json::object()), pseudo};
  auto reflect = [](std::optional<std::string> tool) {
    ReflectionDecision r;
    r.needs_retry = true;
    r.target_tool_name = std::move(tool);
    return r;
  };
  // Serves as the slots and also as the expected arguments, since it holds exactly the two fields
  // that "order.query" needs.
  const Json filled = {{"order_id", "A1"}, {"phone", "138"}};
  // "ping" takes no arguments, so an empty object is a proper call for it. Whether it was already
  // made has to come from this history and cannot be told from the empty arguments.
  const Json ping_history = Json::array({Json{{"tool_name", "ping"}, {"arguments", Json::object()}}});
  struct Case {
    const char* name;
    std::optional<std::string> tool;
    Json slots;
    std::optional<std::string> message;
    std::optional<Json> arguments;  // none: no call
  };
  // A call needs a known, enabled tool that the active skill may use, a value for each required
  // field, and arguments not used before. With order_id alone the phone is missing and no call is
  // made. A general skill takes its query from the trimmed message and not from the slots, so a
  // blank message gives no call.
  const std::vector<Case> cases = {
      {"no tool named", std::nullopt, filled, "查订单", std::nullopt},
      {"an unknown tool", "order.refund", filled, "查订单", std::nullopt},
      {"the first enabled tool of the name", "order.query", filled, "查订单", filled},
      {"a required field without a value", "order.query", Json{{"order_id", "A1"}}, "查订单", std::nullopt},
      {"already called with these arguments", "order.query",
       Json{{"order_id", "A1"}, {"phone", "138"}, {kToolCallHistorySlot, history}}, "查订单", std::nullopt},
      {"kept to another skill", "order.cancel", filled, "查订单", std::nullopt},
      {"a tool without fields", "ping", filled, "查订单", Json::object()},
      {"a tool without fields already called", "ping", Json{{kToolCallHistorySlot, ping_history}}, "查订单",
       std::nullopt},
      {"a general skill takes the message", "general_skill.weather", filled, "  北京天气  ",
       Json{{"query", "北京天气"}}},
      {"a general skill without a message", "general_skill.weather", filled, "  ", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<tools::ToolCall> call =
        tool_call_from_reflection(reflect(c.tool), session_at("refund", "lookup", c.slots), tools, c.message);
    // An empty expectation means that no call may be built; the fields are compared only when
    // there is one.
    ASSERT_EQ(call.has_value(), c.arguments.has_value()) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->name, *c.tool) << c.name;
    EXPECT_EQ(call->arguments, *c.arguments) << c.name;
  }
  // Without an active skill the allow-list does not stand in the way.
  EXPECT_TRUE(
      tool_call_from_reflection(reflect("order.cancel"), session_at(std::nullopt, std::nullopt, filled), tools, "取消")
          .has_value());
}

}  // namespace
}  // namespace quorvia::core
