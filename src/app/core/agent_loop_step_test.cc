// Step results applied to a session (slot updates, moves along the card, parallel branches in the pending queue,
// merges, conditions, steps the card lacks), the slot-validation retry against the scripted model, and the
// bounds of the graph's auto-progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/core/agent_loop.h"
#include "app/core/skill_graph_walk.h"
#include "app/db/models/accounts.h"
#include "app/db/query.h"
#include "app/testing/http_stub.h"
#include "app/testing/recording_knowledge_search.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// By default the step expects nothing from the user, so it triggers no retry and does not hold up
// auto-progress.
Json node(const std::string& id, Json expected = Json::array()) {
  return Json{{"node_id", id}, {"name", id}, {"expected_user_info", std::move(expected)}};
}

// Without a condition the key is left out altogether, which exercises the missing-key case of
// _edge_condition rather than a stored null.
Json edge(const std::string& from, const std::string& to, int priority = 0, Json condition = nullptr) {
  Json e{{"source_node_id", from}, {"next_node_id", to}, {"priority", priority}};
  if (!condition.is_null()) e["condition"] = std::move(condition);
  return e;
}

// Puts a real loop and database session around one chat that stands on step "A" of skill "flow".
// Tests change chat_ directly and then check it, the queue in its slots, and the recorded events.
class StepPassTest : public ::testing::Test {
 protected:
  StepPassTest() : session_(fx_.scope.session()), loop_(session_, fx_.context()) {
    chat_.tenant_id = fx_.scope.tenant_id;
    chat_.user_id = fx_.scope.member.id;
    chat_.agent_id = fx_.scope.overall.id;
    chat_.active_skill_id = "flow";
    chat_.active_step_id = "A";
    // The row must exist before the loop runs, as applying a result updates its columns.
    session_.insert(chat_);
    session_.commit();
  }

  // Builds the card in memory without storing it. That is enough while its id matches the
  // session's skill, because the loop then uses the card it is given; tests that need a lookup
  // store one with add_scene_skill.
  db::Skill card(Json nodes, Json edges) {
    db::Skill skill;
    skill.tenant_id = fx_.scope.tenant_id;
    skill.skill_id = "flow";
    skill.name = "流程";
    skill.content_json = Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}, {"start_node_id", "A"}};
    return skill;
  }

  // Returns the result after the loop has changed it, so a test can see whether next_step_id was
  // kept, cleared or rewritten.
  StepAgentResult apply(const db::Skill& skill, std::optional<std::string> next, bool completed = false,
                        Json slot_updates = Json::object()) {
    StepAgentResult result;
    result.next_step_id = std::move(next);
    result.is_step_completed = completed;
    result.slot_updates = std::move(slot_updates);
    loop_._apply_step_result(chat_.tenant_id, chat_, result, &skill);
    return result;
  }

  std::vector<std::string> queue() const { return graph_pending_steps(chat_); }

  // Commits first, so that events written through session_ are there to be read. Events pile up
  // over a test, hence the use of back() for the latest and of counts taken beforehand.
  std::vector<Json> payloads(const std::string& type) {
    session_.commit();
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(chat_.id)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  // The order matters: members are built in declaration order, and session_ needs fx_ while loop_
  // needs both.
  testing::TurnFixture fx_;
  db::Session session_;
  AgentLoop loop_;
  db::ChatSession chat_;
};

// Walks a split from A into B, C and D that joins again at E, covering the ways a result can meet
// the queue: opening it, draining it, joining its back and merging with a waiting step.
TEST_F(StepPassTest, ParallelBranchesAreQueuedDrainedAndMerged) {
  const db::Skill skill = card(Json::array({node("A"), node("B"), node("C"), node("D"), node("E")}),
                               Json::array({edge("A", "B", 1), edge("A", "C", 2), edge("A", "D", 3), edge("B", "E"),
                                            edge("C", "E"), edge("D", "E")}));
  // C is chosen although B has the lower priority number, so the queue must hold the other two
  // targets and not C.
  apply(skill, "C");
  EXPECT_EQ(chat_.active_step_id, "C");
  EXPECT_EQ(queue(), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(payloads("graph_pending_steps_updated").back(), (Json{{"pending_step_ids", {"B", "D"}}}));

  // No step is named, so completing C takes B from the front of {B, D}.
  apply(skill, std::nullopt, /*completed=*/true);
  EXPECT_EQ(chat_.active_step_id, "B");
  EXPECT_EQ(queue(), (std::vector<std::string>{"D"}));
  EXPECT_EQ(payloads("skill_step_changed").back()["reason"], "graph_pending_step");

  // B leads to E while D is still waiting. E is put behind D, D becomes active, and the returned
  // result says D although E was asked for.
  StepAgentResult at_b = apply(skill, "E");
  EXPECT_EQ(chat_.active_step_id, "D");
  EXPECT_EQ(at_b.next_step_id, "D");
  EXPECT_EQ(queue(), (std::vector<std::string>{"E"}));
  EXPECT_EQ(payloads("skill_step_changed").back()["reason"], "graph_sibling_step");

  // E is now waiting itself, so naming it from D is the merge: it leaves the queue and is entered
  // once, though three edges lead to it.
  apply(skill, "E");
  EXPECT_EQ(chat_.active_step_id, "E");
  EXPECT_FALSE(chat_.slots_json.contains(kGraphPendingStepsSlot));
  EXPECT_EQ(payloads("skill_step_changed").back()["reason"], "graph_merge_step");
  session_.commit();
  // Reads through a second session to show that the move reached the database and not just chat_.
  db::Session check = fx_.scope.session();
  EXPECT_EQ(check.find<db::ChatSession>(chat_.id)->active_step_id, "E");
}

// Siblings are chosen by normalised condition, so "Yes" and "  yes " belong together and "no"
// stays out.
TEST_F(StepPassTest, ConditionsGroupBranchesAndUnknownStepsAreIgnored) {
  const db::Skill skill =
      card(Json::array({node("A"), node("B"), node("C"), node("D"), node("X")}),
           Json::array({edge("A", "B", 0, "Yes"), edge("A", "C", 1, "  yes "), edge("A", "D", 2, "no")}));
  // Naming a step moves the session even though the step is not marked completed, and the slot
  // update is merged in the same call.
  apply(skill, "B", false, Json{{"phone", "138"}});
  EXPECT_EQ(chat_.active_step_id, "B");
  EXPECT_EQ(queue(), (std::vector<std::string>{"C"}));
  EXPECT_EQ(chat_.slots_json["phone"], "138");
  EXPECT_EQ(payloads("slot_updated").size(), 1u);

  // A step the card lacks moves nothing, even when the step is completed and branches wait.
  StepAgentResult ignored = apply(skill, "Y", /*completed=*/true);
  EXPECT_EQ(chat_.active_step_id, "B");
  EXPECT_FALSE(ignored.next_step_id.has_value());
  EXPECT_EQ(queue(), (std::vector<std::string>{"C"}));
  EXPECT_EQ(payloads("step_agent_result_repaired").back()["invalid_next_step_id"], "Y");

  // A padded name of a real step moves there.
  chat_.slots_json.erase(std::string(kGraphPendingStepsSlot));
  // The queue was emptied just above. With C still waiting, X would have been placed behind it and
  // C activated instead.
  apply(skill, "  X ");
  EXPECT_EQ(chat_.active_step_id, "X");
}

// Covers a result made with one card while the session is on another; the step is then checked
// against the stored card of the session's skill.
TEST_F(StepPassTest, AResultForAnotherSkillMovesOnlyToAStepOfTheSessionsSkill) {
  fx_.add_scene_skill("flow", Json{{"skill_id", "flow"},
                                   {"name", "流程"},
                                   {"start_node_id", "A"},
                                   {"nodes", Json::array({node("A"), node("B")})}});
  db::Skill other = card(Json::array({node("A"), node("Q")}), Json::array());
  // The different id is what makes the card count as foreign, since the other fields play no part
  // in the match.
  other.skill_id = "other";
  // Q exists on the card passed in but not on the stored "flow", so the move is refused.
  StepAgentResult ignored = apply(other, "Q");
  EXPECT_EQ(chat_.active_step_id, "A");
  EXPECT_FALSE(ignored.next_step_id.has_value());
  EXPECT_EQ(payloads("step_agent_result_repaired").back()["mode"], "invalid_next_step_ignored");
  apply(other, " B ");
  EXPECT_EQ(chat_.active_step_id, "B");
}

// The queue can outlive an edit of the card. Z is skipped and removed, B is activated, and the
// stored queue ends up empty rather than still holding Z.
TEST_F(StepPassTest, AStepGoneFromTheCardIsDroppedFromTheQueue) {
  const db::Skill skill = card(Json::array({node("A"), node("B")}), Json::array());
  chat_.slots_json = Json{{kGraphPendingStepsSlot, {"Z", "B"}}};
  apply(skill, std::nullopt, /*completed=*/true);
  EXPECT_EQ(chat_.active_step_id, "B");
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(payloads("graph_pending_steps_updated").back(), (Json{{"pending_step_ids", Json::array()}}));
}

// Blank ids must behave like no id at all: they are not reported as invalid and do not block the
// waiting branch.
TEST_F(StepPassTest, ABlankNextStepNamesNoStep) {
  const db::Skill skill = card(Json::array({node("A"), node("B"), node("C")}), Json::array());
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(std::string("next_step_id \"") + blank + "\"");
    // Step and queue are put back for each round because the previous one moved to B and emptied
    // the queue.
    chat_.active_step_id = "C";
    chat_.slots_json = Json{{kGraphPendingStepsSlot, {"B"}}};
    // Counted before the call, as events from the earlier round are still there; an equal count
    // afterwards proves that no repair was recorded.
    const std::size_t repaired = payloads("step_agent_result_repaired").size();
    // A completed step with a blank id activates the waiting branch, as one that names nothing does.
    const StepAgentResult result = apply(skill, blank, /*completed=*/true);
    EXPECT_EQ(chat_.active_step_id, "B");
    EXPECT_EQ(result.next_step_id, "B");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(payloads("step_agent_result_repaired").size(), repaired);
    EXPECT_EQ(payloads("skill_step_changed").back()["reason"], "graph_pending_step");
  }
  // Not completed: nothing moves, and the record keeps the id as given.
  chat_.active_step_id = "C";
  // Nothing waits and nothing is completed, so no branch rewrites the id and the empty string
  // comes back untouched.
  const StepAgentResult kept = apply(skill, "");
  EXPECT_EQ(chat_.active_step_id, "C");
  EXPECT_EQ(kept.next_step_id, "");
}

// Step A expects "phone", which no scripted reply supplies, so the field is missing in every run.
// What varies is the decision and the replies, and the number of model requests shows whether a
// retry took place.
TEST_F(StepPassTest, TheSlotValidationRetryIsKeptOnlyWhenItHelps) {
  const db::Skill skill = card(Json::array({node("A", {"phone"})}), Json::array());
  RouterDecision continuing;
  continuing.decision = "continue_active";
  continuing.target_skill_id = "flow";
  const session::ChatTurnRequest request = fx_.request("继续");
  // Each call uses one scripted reply, or two when the retry fires.
  auto run = [&](const RouterDecision& decision) {
    return loop_._run_step_agent_with_context_repair(request, chat_, &skill, {}, fx_.model_config, decision,
                                                     Json::array(), nullptr);
  };
  const Json ask = {{"action", "ask_user"}, {"reply", "请提供手机号"}};

  // The same reply again and no progress: the first result stands.
  fx_.model.push(FakeReply::text(ask.dump()));
  // Differs from the first reply by spaces alone, which trimming removes, so the retry is thrown
  // away.
  fx_.model.push(FakeReply::text(Json{{"action", "ask_user"}, {"reply", " 请提供手机号 "}}.dump()));
  StepAgentResult kept = run(continuing);
  EXPECT_EQ(kept.reply, "请提供手机号");
  // An assertion, not an expectation, because the next line indexes the second request.
  ASSERT_EQ(fx_.model.request_count(), 2u);
  EXPECT_NE(fx_.model.requests()[1].raw_body.find("slot_validation"), std::string::npos);
  EXPECT_TRUE(payloads("step_agent_result_repaired").empty());

  // A new reply: the retry is applied and returned.
  fx_.model.push(FakeReply::text(ask.dump()));
  // Here both reasons to keep a retry apply: a new reply and a slot update. "phone" is still
  // missing afterwards, and no third request is scripted, as the check is not repeated.
  fx_.model.push(FakeReply::text(
      Json{{"action", "ask_user"}, {"reply", "请问您的手机号是？"}, {"slot_updates", {{"x", 1}}}}.dump()));
  StepAgentResult repaired = run(continuing);
  EXPECT_EQ(repaired.reply, "请问您的手机号是？");
  EXPECT_EQ(chat_.slots_json["x"], 1);
  const std::vector<Json> repairs = payloads("step_agent_result_repaired");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["mode"], "slot_validation");
  EXPECT_EQ(repairs[0]["missing_expected_user_info"], Json::array({"phone"}));

  // No retry under answer_only, after a tool call, or for a decision aiming at another skill.
  const std::size_t before = fx_.model.request_count();
  RouterDecision answer_only = continuing;
  answer_only.decision = "answer_only";
  fx_.model.push(FakeReply::text(ask.dump()));
  run(answer_only);
  // The open tool call alone prevents the retry, since the decision is the same one that led to a
  // retry above.
  fx_.model.push(FakeReply::text(
      Json{{"action", "call_tool"}, {"tool_call", {{"name", "t"}, {"arguments", Json::object()}}}}.dump()));
  run(continuing);
  RouterDecision elsewhere = continuing;
  elsewhere.target_skill_id = "other";
  fx_.model.push(FakeReply::text(ask.dump()));
  run(elsewhere);
  RouterDecision resumed = continuing;
  resumed.decision = "switch_to_pending";
  fx_.model.push(FakeReply::text(ask.dump()));
  run(resumed);
  // Four runs with one request each; a single unwanted retry would make it five.
  EXPECT_EQ(fx_.model.request_count(), before + 4);
}

// The chain goes from A through S0 to S29, longer than any number of passes expected here, so it
// is the limit and not the end of the graph that stops the loop.
TEST_F(StepPassTest, AutoProgressIsBoundedByTheTenantsLimit) {
  // A chain of steps that each complete at once: every pass moves one step on.
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < 30; ++i) {
    nodes.push_back(node("S" + std::to_string(i)));
    if (i > 0) edges.push_back(edge("S" + std::to_string(i - 1), "S" + std::to_string(i)));
  }
  nodes.push_back(node("A"));
  edges.push_back(edge("A", "S0"));
  const db::Skill skill = fx_.add_scene_skill(
      "flow", Json{{"skill_id", "flow"}, {"name", "流程"}, {"start_node_id", "A"}, {"nodes", nodes}, {"edges", edges}});
  // Inserts or updates the tenant's row in a session of its own and commits, so the loop under
  // test can read the new limit.
  auto set_limit = [&](int limit) {
    db::Session s = fx_.scope.session();
    std::optional<db::UIConfig> row = s.query<db::UIConfig>().where("tenant_id", fx_.scope.tenant_id).first();
    db::UIConfig config = row.value_or(db::UIConfig{});
    config.tenant_id = fx_.scope.tenant_id;
    config.agent_loop_max_actions = limit;
    if (row) {
      s.update(config, {"agent_loop_max_actions"});
    } else {
      s.insert(config);
    }
    s.commit();
  };
  // Anything past the bound would get this answer, which moves nothing, and would still be counted.
  fx_.model.set_fallback(FakeReply::text(Json{{"action", "reply"}, {"is_step_completed", true}}.dump()));
  // Describes a turn whose last step has just been completed, the condition for a first pass. It
  // is passed by value, so the same state serves several calls.
  AgentLoop::StageState state;
  state.active_skill = skill;
  state.router_decision.decision = "continue_active";
  state.step_result.is_step_completed = true;
  state.step_result.next_step_id = "S0";
  const session::ChatTurnRequest request = fx_.request("继续");

  // Pairs of configured limit and expected passes: 0 is raised to 1, 50 is held at 20, and 3 is
  // used as given.
  for (const auto& [limit, iterations] : std::vector<std::pair<int, int>>{{0, 1}, {50, 20}, {3, 3}}) {
    set_limit(limit);
    chat_.active_step_id = "S0";
    session_.update(chat_, {"active_step_id"});
    session_.commit();
    loop_._note_session_read(chat_);  // the turn reads the row as the test left it
    // The session starts on S0, so pass i moves to S followed by i. With limit 3 the replies name
    // S1, S2 and S3, and the session ends on S3.
    for (int i = 1; i <= iterations; ++i) {
      fx_.model.push(FakeReply::text(
          Json{{"action", "advance"}, {"is_step_completed", true}, {"next_step_id", "S" + std::to_string(i)}}.dump()));
    }
    const std::size_t before = fx_.model.request_count();
    loop_._auto_progress_skill_graph(request, chat_, {}, fx_.model_config, state, Json::array(), nullptr);
    EXPECT_EQ(fx_.model.request_count() - before, static_cast<std::size_t>(iterations)) << "limit " << limit;
    EXPECT_EQ(chat_.active_step_id, "S" + std::to_string(iterations)) << "limit " << limit;
  }

  // A result that still carries a tool call ends auto-progress before any pass.
  AgentLoop::StageState calling = state;
  // Everything else would permit a pass, so the unchanged request count is due to the tool call.
  calling.step_result.tool_call = tools::ToolCall{"t", Json::object()};
  const std::size_t before = fx_.model.request_count();
  loop_._auto_progress_skill_graph(request, chat_, {}, fx_.model_config, calling, Json::array(), nullptr);
  EXPECT_EQ(fx_.model.request_count(), before);

  // A pass that moves nothing ends it after that pass.
  chat_.active_step_id = "S10";
  session_.update(chat_, {"active_step_id"});
  session_.commit();
  loop_._note_session_read(chat_);
  // The fallback reply completes the step but names no next one. With an empty queue, step and
  // queue are the same after the pass, and the loop stops although the limit of 3 is not used up.
  AgentLoop::StageState at_end = state;
  at_end.step_result.next_step_id = "S10";
  const std::size_t start = fx_.model.request_count();
  loop_._auto_progress_skill_graph(request, chat_, {}, fx_.model_config, at_end, Json::array(), nullptr);
  EXPECT_EQ(fx_.model.request_count() - start, 1u);
}

// Takes one pass through the agent, the knowledge cycle and the tool cycle, with a local HTTP
// server and a recording search in place of the real services.
TEST_F(StepPassTest, AnAutoProgressIterationRunsItsKnowledgeAndToolCycles) {
  testing::HttpStub stub;
  int hits = 0;
  stub.on("GET", "/lookup", [&](const http::Request&) {
    ++hits;
    return http::Response::json(Json{{"ok", true}});
  });
  db::Tool lookup = fx_.scope.add_tool("lookup");
  lookup.url = stub.url("/lookup");
  {
    // Saved to the row as well, so the stored tool and the copy passed to the loop point at the
    // same stub address.
    db::Session s = fx_.scope.session();
    s.update(lookup, {"url"});
    s.commit();
  }
  testing::RecordingKnowledgeSearch search;
  loop_.set_knowledge_search(search.as_search());
  Json nodes = Json::array({node("A"), node("B"), node("C")});
  // Step B must permit tool calls for "lookup" to be offered, while C permits just an answer.
  nodes[1]["allowed_actions"] = Json::array({"call_tool"});
  nodes[2]["allowed_actions"] = Json::array({"answer_user"});
  const db::Skill skill = fx_.add_scene_skill("flow", Json{{"skill_id", "flow"},
                                                           {"name", "流程"},
                                                           {"start_node_id", "A"},
                                                           {"nodes", nodes},
                                                           {"edges", Json::array({edge("A", "B"), edge("B", "C")})}});
  chat_.active_step_id = "B";
  session_.update(chat_, {"active_step_id"});
  session_.commit();
  // The pass asks for knowledge, the knowledge continuation for the tool, the tool continuation replies.
  fx_.model.push(FakeReply::text(Json{{"action", "query_knowledge"}, {"knowledge_query", {{"query", "规则"}}}}.dump()));
  fx_.model.push(FakeReply::text(
      Json{{"action", "call_tool"}, {"tool_call", {{"name", "lookup"}, {"arguments", Json::object()}}}}.dump()));
  fx_.model.push(FakeReply::text(Json{{"action", "reply"}, {"reply", "已处理"}}.dump()));
  AgentLoop::StageState state;
  state.active_skill = skill;
  state.router_decision.decision = "continue_active";
  state.step_result.is_step_completed = true;
  state.step_result.next_step_id = "B";
  StreamItems stream;
  // No skill list is passed, so the reflection rounds are skipped and three requests account for
  // the whole pass.
  const AgentLoop::StageState out = loop_._auto_progress_skill_graph(
      fx_.request("继续"), chat_, {lookup}, fx_.model_config, state, Json::array(), nullptr, &stream);
  EXPECT_EQ(fx_.model.request_count(), 3u);
  EXPECT_EQ(search.requests.size(), 1u);
  EXPECT_EQ(hits, 1);
  ASSERT_TRUE(out.tool_result.has_value());
  EXPECT_TRUE(out.tool_result->success);
  EXPECT_EQ(out.step_result.reply, "已处理");
  EXPECT_EQ(out.step_result.knowledge_results.size(), 1u);
  // None of the three replies names a next step, so the move to C comes from the cycles following
  // the edge out of B.
  EXPECT_EQ(chat_.active_step_id, "C");
  std::vector<std::string> kinds;
  for (const auto& item : stream) kinds.push_back(item.first);
  // The order is part of what a client sees. The first status is the auto-progress notice,
  // confirmed by its text below, and the results of both cycles come before the completion item.
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "status", "knowledge_result", "status", "tool_result", "status",
                                             "agent_loop_completed"}));
  EXPECT_EQ(stream[0].second["text"], "继续推进 SOP 分支");
}

}  // namespace
}  // namespace quorvia::core
