// Follow-up tasks and reflection rounds against the scripted model: which frames follow the primary task, the
// runner's rounds (task ids, loop limit, a handoff, a suspended task), a scheduled run working through the stored
// tasks, and the reflection rounds (switched off, one, clamped to five, a tool retry, a skill completed earlier in
// the turn, a failing review).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/core/agent_loop.h"
#include "app/core/task_frames.h"
#include "app/db/models/accounts.h"
#include "app/db/query.h"
#include "app/testing/http_stub.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// One step that may answer or hand over, and ends the skill.
Json one_step_card(const std::string& id) {
  // The id goes into both names, so "a" gives a skill called 技能a with a step called 步骤a. The step
  // id is s1 whatever the skill, and frame() and activate() depend on that.
  return Json{{"skill_id", id},
              {"name", "技能" + id},
              {"start_node_id", "s1"},
              {"nodes", Json::array({Json{{"node_id", "s1"},
                                          {"name", "步骤" + id},
                                          {"allowed_actions", {"answer_user", "handoff_human", "call_tool"}}}})},
              {"edges", Json::array()},
              {"terminal_node_ids", {"s1"}}};
}

// Aims at s1, the single step that one_step_card gives a skill. The id is optional because the
// runner also has to cope with frames that have none; both std::nullopt and an empty string are
// passed further down.
PendingTask frame(std::optional<std::string> task_id, const std::string& skill) {
  PendingTask task;
  task.task_id = std::move(task_id);
  task.target_skill_id = skill;
  task.target_step_id = "s1";
  task.user_intent = "做" + skill;
  return task;
}

// A step result that finishes s1. As s1 is terminal, this also completes the skill, and the runner
// can move on to the next frame.
std::string completes(const std::string& reply) {
  return Json{{"action", "reply"}, {"reply", reply}, {"is_step_completed", true}}.dump();
}
// Leaves is_step_completed out, so the step stays open and the skill remains active: the runner
// treats such a task as continued, not completed.
std::string asks(const std::string& reply) { return Json{{"action", "ask_user"}, {"reply", reply}}.dump(); }
std::string hands_over(const std::string& reply) {
  return Json{{"action", "handoff"}, {"reply", reply}, {"handoff", true}}.dump();
}

// Drives the runner and the reflection rounds directly on loop_, without a router call or a whole
// turn. Tests that need a whole turn build a second AgentLoop on a session of their own and share
// just the chat row, the scripted model and the stored events.
class FollowUpTest : public ::testing::Test {
 protected:
  // The order matters: the skills must be added before they are listed into skills_, and the chat
  // must be committed before a test opens another session on it.
  FollowUpTest() : session_(fx_.scope.session()), loop_(session_, fx_.context()) {
    for (const char* id : {"a", "b", "c"}) fx_.add_scene_skill(id, one_step_card(id));
    chat_.tenant_id = fx_.scope.tenant_id;
    chat_.user_id = fx_.scope.member.id;
    chat_.agent_id = fx_.scope.overall.id;
    session_.insert(chat_);
    session_.commit();
    // Gives the events recorded by loop_ a known turn id, which the first runner test compares.
    loop_.events().bind_turn("msg_turn1");
    skills_ = loop_._list_published_skills(fx_.scope.tenant_id, fx_.scope.overall.id);
    // Answers a model call beyond the scripted ones with a 500, so a surplus call shows up as an
    // error and not as a plausible reply. Tests that count requests rely on the script being
    // exact.
    fx_.model.set_fallback(FakeReply::error(500, Json{{"error", {{"message", "unscripted"}}}}));
  }

  // Writes the tenant's limits through a separate, committed session. The row may or may not exist
  // yet, so it is looked up by tenant id first and then updated or inserted.
  void set_limits(int reflection_rounds, int max_actions = 6) {
    db::Session s = fx_.scope.session();
    db::UIConfig config;
    config.tenant_id = fx_.scope.tenant_id;
    config.reflection_max_rounds = reflection_rounds;
    config.agent_loop_max_actions = max_actions;
    if (s.find<db::UIConfig>(fx_.scope.tenant_id)) {
      // Names the two columns, so the rest of an existing row is not overwritten by the defaults
      // in `config`.
      s.update(config, {"reflection_max_rounds", "agent_loop_max_actions"});
    } else {
      s.insert(config);
    }
    s.commit();
  }

  // Hands the frames over explicitly, as the router's follow-up frames of this turn. completed_
  // goes in as well and is added to by the runner: after a run in which b finishes, it holds "b".
  std::optional<AgentLoop::QueuedTaskContinuation> run_frames(const std::vector<PendingTask>& frames,
                                                              session::ChatTurnRequest request = {}) {
    // A default-constructed request has no tenant; that is the sign that the caller passed none.
    if (request.tenant_id.empty()) request = fx_.request("先做这些");
    return loop_._try_continue_pending_after_completion(request, chat_, fx_.model_config, skills_, {}, Json::array(),
                                                        nullptr, "", completed_, &frames);
  }

  // Returns the chat's payloads of one event type. They pile up over a test, so a count taken
  // after a second run includes the first run's events.
  std::vector<Json> payloads(const std::string& type) {
    // Events that loop_ recorded may still sit in session_'s open transaction; committing makes
    // them readable from outside it.
    session_.commit();
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(chat_.id)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  // The state after skill a has completed its step, ready to be reviewed. It relies on the
  // constructor having published "a", as the search result is used without a check.
  AgentLoop::StageState reviewable_state() {
    AgentLoop::StageState state;
    state.active_skill =
        *std::find_if(skills_.begin(), skills_.end(), [](const db::Skill& skill) { return skill.skill_id == "a"; });
    state.router_decision.decision = "continue_active";
    state.router_decision.target_skill_id = "a";
    state.step_result.reply = "已完成";
    state.step_result.is_step_completed = true;
    return state;
  }

  // Takes the number of rounds as an argument, so the stored limits and set_limits play no part
  // here. The state is taken by value, which lets a test compare what comes back with a fresh
  // reviewable_state().
  AgentLoop::StageState reflect(AgentLoop::StageState state, int rounds, StreamItems* stream,
                                const std::vector<db::Tool>& tools = {}) {
    return loop_._run_reflection_rounds(fx_.request("查订单A1"), chat_, skills_, tools, fx_.model_config,
                                        std::move(state), rounds, nullptr, stream, completed_, Json::array());
  }

  // Makes the stored chat agree with reviewable_state(), which names a as the active skill.
  void activate(const std::string& skill) {
    chat_.active_skill_id = skill;
    chat_.active_step_id = "s1";
    session_.update(chat_, {"active_skill_id", "active_step_id"});
    session_.commit();
  }

  // Declaration order is construction order: session_ comes from fx_, and loop_ is built on both.
  // Destruction runs the other way, so loop_ goes before the session it uses.
  testing::TurnFixture fx_;
  db::Session session_;
  AgentLoop loop_;
  db::ChatSession chat_;
  std::vector<db::Skill> skills_;
  // Skills finished so far in the turn. The runner adds to it, and the reflection rounds consult
  // it before they restart a skill.
  std::vector<std::string> completed_;
};

// With target "a" the first frame is the primary task itself and is dropped, leaving tb and tc.
// With target "x" it matches nothing, so all three are follow-ups.
TEST(FollowUpFrames, TheFirstFrameIsThePrimaryTaskOnlyWhenItTargetsTheDecisionsSkill) {
  RouterDecision decision;
  decision.task_frames = {frame("ta", "a"), frame("tb", "b"), frame("tc", "c")};
  auto ids = [](const std::vector<PendingTask>& frames) {
    std::vector<std::string> out;
    // Dereferencing is fine here because the three frames were built with ids.
    for (const PendingTask& f : frames) out.push_back(*f.task_id);
    return out;
  };
  decision.target_skill_id = "a";
  EXPECT_EQ(ids(turn_followup_task_frames(decision)), (std::vector<std::string>{"tb", "tc"}));
  decision.target_skill_id = "x";
  EXPECT_EQ(ids(turn_followup_task_frames(decision)), (std::vector<std::string>{"ta", "tb", "tc"}));
  decision.task_frames.clear();
  EXPECT_TRUE(turn_followup_task_frames(decision).empty());
}

// Round 1 completes B, so round 2 starts C. C asks a question and no frame is left, so the runner
// stops with C as the active skill and joins the two replies with a blank line.
TEST_F(FollowUpTest, FramesRunOnePerRoundAndTheLastContinuedTaskEndsTheRunner) {
  // Without reflection each frame costs one model call, so two scripted replies cover the two
  // rounds.
  set_limits(0);
  fx_.model.push(FakeReply::text(completes("B 已完成")));
  fx_.model.push(FakeReply::text(asks("C 需要订单号")));
  const std::optional<AgentLoop::QueuedTaskContinuation> out = run_frames({frame("tb", "b"), frame("tc", "c")});

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reply, "B 已完成\n\nC 需要订单号");
  EXPECT_EQ(out->task_results.size(), 2u);
  ASSERT_TRUE(out->active_skill.has_value());
  EXPECT_EQ(out->active_skill->skill_id, "c");
  EXPECT_EQ(out->router_decision.decision, "start_new_task");
  EXPECT_EQ(out->router_decision.reason, "按 Router 本轮 task_frames 顺序继续执行。");
  const std::vector<Json> advanced = payloads("router_execution_order_advanced");
  // One event per started frame, with queue_round counted from 1.
  ASSERT_EQ(advanced.size(), 2u);
  EXPECT_EQ(advanced[0]["task_id"], "tb");
  EXPECT_EQ(advanced[0]["queue_round"], 1);
  EXPECT_EQ(advanced[0]["turn_id"], "msg_turn1");
  EXPECT_EQ(advanced[1]["queue_round"], 2);
  const std::vector<Json> waiting = payloads("pending_tasks_waiting");
  // Sent while frames remain: after round 1 C is still waiting, after round 2 nothing is.
  ASSERT_EQ(waiting.size(), 1u) << "after B completed";
  EXPECT_EQ(waiting[0]["round"], 1);
  // C asked for an order number and is still open, so it must not be listed as completed.
  EXPECT_EQ(completed_, (std::vector<std::string>{"b"}));
  EXPECT_EQ(chat_.active_skill_id, "c");
}

// A missing id and an empty one are treated alike: the frame is called turn_task_ plus its round,
// giving turn_task_1 and turn_task_2 here.
TEST_F(FollowUpTest, AFrameWithoutIdIsNamedByItsRoundAndTheLoopLimitBoundsTheRounds) {
  // Two actions for three frames, so tc has an id and a valid skill but no round left to run in.
  set_limits(0, 2);
  fx_.model.push(FakeReply::text(completes("A")));
  fx_.model.push(FakeReply::text(completes("B")));
  const std::optional<AgentLoop::QueuedTaskContinuation> out =
      run_frames({frame(std::nullopt, "a"), frame("", "b"), frame("tc", "c")});

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reply, "A\n\nB");
  std::vector<Json> ids;
  for (const Json& p : payloads("router_execution_order_advanced")) ids.push_back(p["task_id"]);
  EXPECT_EQ(ids, (std::vector<Json>{"turn_task_1", "turn_task_2"}));
  // Two checks that C was not started: no skill_started event leads to it, and the model was
  // called just for A and B.
  for (const Json& started : payloads("skill_started")) EXPECT_NE(started["to_skill_id"], "c");
  EXPECT_EQ(fx_.model.request_count(), 2u);
}

// B hands over in round 1, which ends the runner although C is still queued: one result, one
// advance event, and no second model call, for which no reply is scripted.
TEST_F(FollowUpTest, AHandoffStopsTheRunnerAndAContinuedTaskIsSuspendedBeforeTheNext) {
  set_limits(0);
  fx_.model.push(FakeReply::text(hands_over("转人工处理")));
  const std::optional<AgentLoop::QueuedTaskContinuation> handed = run_frames({frame("tb", "b"), frame("tc", "c")});
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->reply, "转人工处理");
  EXPECT_EQ(handed->task_results.size(), 1u);
  EXPECT_EQ(payloads("router_execution_order_advanced").size(), 1u);
  // Read from chat_ itself, so the runner has to change the caller's object and not just the
  // stored row.
  EXPECT_EQ(chat_.status, "handoff");
  EXPECT_EQ(payloads("human_handoff_requested").size(), 1u);
}

// B asks while C is still queued. B is therefore set aside as a pending task, C runs in the same
// turn, and the user sees both replies in order.
TEST_F(FollowUpTest, AContinuedTaskWithFramesLeftWaitsInThePendingTasks) {
  set_limits(0);
  fx_.model.push(FakeReply::text(asks("B 需要补充信息")));
  fx_.model.push(FakeReply::text(completes("C 已完成")));
  const std::optional<AgentLoop::QueuedTaskContinuation> out = run_frames({frame("tb", "b"), frame("tc", "c")});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reply, "B 需要补充信息\n\nC 已完成");
  // Read back through another session, so the check covers what was stored and not the in-memory
  // chat_.
  db::Session s = fx_.scope.session();
  const db::ChatSession stored = *s.find<db::ChatSession>(chat_.id);
  ASSERT_TRUE(stored.pending_tasks_json.is_array());
  const auto waiting = std::find_if(stored.pending_tasks_json.begin(), stored.pending_tasks_json.end(),
                                    [](const Json& f) { return f.value("skill_id", "") == "b"; });
  ASSERT_NE(waiting, stored.pending_tasks_json.end()) << stored.pending_tasks_json.dump();
  EXPECT_EQ((*waiting)["status"], "pending");
  // Tells a task set aside for the turn's other frames apart from one that is pending for another
  // reason.
  EXPECT_EQ((*waiting)["resume_policy"], "resume_after_turn_tasks");
}

// Numbers are taken as they are and numeric strings are parsed with surrounding blanks ignored, so
// " 0.25 " gives 0.25. Words, empty strings, null and arrays give 0.0, and the decision is still
// made.
TEST_F(FollowUpTest, AStoredFramesConfidenceIsReadLeniently) {
  const std::vector<std::pair<Json, double>> cases = {{0.8, 0.8}, {"0.8", 0.8},   {" 0.25 ", 0.25},    {"high", 0.0},
                                                      {"", 0.0},  {nullptr, 0.0}, {Json::array(), 0.0}};
  for (const auto& [confidence, expected] : cases) {
    SCOPED_TRACE(confidence.dump());
    chat_.pending_tasks_json =
        Json::array({Json{{"task_id", "tb"}, {"skill_id", "b"}, {"status", "pending"}, {"confidence", confidence}}});
    session_.update(chat_, {"pending_tasks_json"});
    session_.commit();
    // Reading the row back sends the value through the stored JSON column, as it would arrive in a
    // later turn.
    const db::ChatSession stored = *fx_.scope.session().find<db::ChatSession>(chat_.id);
    const std::optional<RouterDecision> decision = router_decision_from_task_frame(stored, "tb", "顺序");
    ASSERT_TRUE(decision.has_value());
    EXPECT_DOUBLE_EQ(decision->confidence, expected);
  }
}

// The turn first handles the router's choice, a, and then picks up tb from the stored pending
// tasks without a further user message.
TEST_F(FollowUpTest, AScheduledRunRepliesForTheStoredTaskAfterThePrimary) {
  set_limits(0);
  chat_.pending_tasks_json =
      Json::array({Json{{"task_id", "tb"}, {"skill_id", "b"}, {"step_id", "s1"}, {"status", "pending"}}});
  session_.update(chat_, {"pending_tasks_json"});
  session_.commit();
  // The script is used up in order: the router's decision, A's step, A's written reply, then B's
  // step. A's step text does not reach the user because the written reply "A" replaces it; B's
  // step reply is joined on as it is.
  fx_.model.push(FakeReply::text(Json{
      {"decision", "start_new_task"},
      {"target_skill_id", "a"},
      {"target_step_id", "s1"},
      {"confidence", 0.9},
      {"user_intent", "做a"}}.dump()));
  fx_.model.push(FakeReply::text(completes("A 的步骤答复")));
  fx_.model.push(FakeReply::text("A"));
  fx_.model.push(FakeReply::text(completes("B")));
  session::ChatTurnRequest request = fx_.request("定时执行", chat_.id);
  // This mode is what makes the turn work through the stored tasks after the primary one.
  request.interaction_mode = "scheduled_task";
  db::Session s = fx_.scope.session();
  AgentLoop turn(s, fx_.context());
  const session::ChatTurnResponse response = turn.handle_turn(request);

  EXPECT_EQ(response.reply, "A\n\nB");
  EXPECT_EQ(fx_.messages(chat_.id).back().content, "A\n\nB");
  // The response reports the last decision taken, the switch to tb, and not the router's
  // start_new_task.
  EXPECT_EQ((*response.router_decision)["decision"], "switch_to_pending");
  std::vector<std::string> types = testing::without_memory_job_rows(fx_.event_types(chat_.id));
  EXPECT_EQ(std::count(types.begin(), types.end(), "router_execution_order_advanced"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "pending_tasks_waiting"), 1);
}

// The router returns both frames. The first targets the chosen skill a and counts as the primary,
// so one follow-up, tb, remains for the runner.
TEST_F(FollowUpTest, AStreamedTurnRunsItsFollowUpFrameWithTheRunnersFramesStoredLikeThePrimarys) {
  PendingTask first = frame("ta", "a");
  PendingTask second = frame("tb", "b");
  fx_.model.push(FakeReply::text(Json{{"decision", "start_new_task"},
                                      {"target_skill_id", "a"},
                                      {"target_step_id", "s1"},
                                      {"confidence", 0.9},
                                      {"user_intent", "做a"},
                                      {"task_frames", Json::array({rec::to_json(first), rec::to_json(second)})}}
                                     .dump()));
  // The limits are not set here, so reflection stays on and each step is followed by a review. The
  // model is called for the router, A's step and review, B's step and review, and one streamed
  // reply that covers both tasks.
  const std::string pass = Json{{"action", "pass"}, {"needs_retry", false}}.dump();
  fx_.model.push(FakeReply::text(completes("A")));
  fx_.model.push(FakeReply::text(pass));
  fx_.model.push(FakeReply::text(completes("B")));
  fx_.model.push(FakeReply::text(pass));
  fx_.model.push(FakeReply::stream_text({"A 和 B 都已完成。"}));
  std::vector<StreamEvent> events;
  db::Session s = fx_.scope.session();
  AgentLoop turn(s, fx_.context());
  // Removes the delay between streamed pieces, so the test does not wait.
  turn.set_stream_pacing(std::chrono::microseconds(0));
  turn.handle_turn_stream(fx_.request("先做a再做b", chat_.id), [&](const StreamEvent& event) {
    events.push_back(event);
    return true;
  });

  ASSERT_EQ(events.back().event, "complete") << events.back().data.dump();
  EXPECT_EQ(events.back().data["reply"], "A 和 B 都已完成。");
  std::vector<std::string> statuses;
  for (const StreamEvent& e : events) {
    if (e.event == "status")
      statuses.push_back(e.data["phase"].get<std::string>() + ":" + e.data["text"].get<std::string>());
  }
  // The follow-up repeats the primary's stepping and reflecting stages, while the responding stage
  // comes once, after both tasks.
  EXPECT_EQ(statuses, (std::vector<std::string>{"routing:正在判断用户意图", "stepping:正在思考", "reflecting:正在反思",
                                                "routing:正在继续后续任务", "stepping:正在思考", "reflecting:正在反思",
                                                "responding:正在生成回复"}));
  const auto follow_up = std::find_if(events.begin(), events.end(), [](const StreamEvent& e) {
    return e.event == "status" && e.data["text"] == "正在继续后续任务";
  });
  ASSERT_NE(follow_up, events.end());
  EXPECT_EQ(follow_up->data["queue_round"], 1);
  // B's decision must come directly after the status that announces it. The last event is
  // "complete", so a found status has a successor.
  EXPECT_EQ((follow_up + 1)->event, "router_decision");
  EXPECT_EQ((follow_up + 1)->data["target_skill_id"], "b");

  const std::string turn_id = events.back().data["turn_id"];
  const std::vector<Json> decisions = payloads("reflection_decision");
  ASSERT_EQ(decisions.size(), 2u) << "the primary's and the follow-up's";
  // The runner's events must belong to the same turn as the primary's, or the turn's stored
  // history would fall apart.
  for (const Json& d : decisions) EXPECT_EQ(d["turn_id"], turn_id);
  EXPECT_EQ(payloads("router_execution_order_advanced").size(), 1u);
  // Statuses are stored as well as streamed; the follow-up's must not be written twice.
  std::size_t follow_up_statuses = 0;
  for (const Json& st : payloads("stream_status")) follow_up_statuses += st["text"] == "正在继续后续任务" ? 1 : 0;
  EXPECT_EQ(follow_up_statuses, 1u);
}

// The three parts share one chat and one model, so the counts add up: 0, then 1, then 11 model
// requests, and 1, then 6 created decisions.
TEST_F(FollowUpTest, ReflectionRoundsOffOneAndClampedToFive) {
  activate("a");
  // Switched off: the notice, and no model call.
  AgentLoop::StageState state = reviewable_state();
  // Even a fresh tool result does not bring on a review when the rounds are set to zero.
  state.tool_result = tools::ToolResult::ok("lookup", Json{{"ok", true}});
  StreamItems items;
  reflect(state, 0, &items);
  EXPECT_EQ(fx_.model.request_count(), 0u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "reflection_decision");
  EXPECT_EQ(items[0].second["skip_reason"], "reflection_disabled");
  EXPECT_EQ(items[0].second["reason"], "企业端反思轮数配置为 0，已跳过反思。");
  EXPECT_EQ(payloads("reflection_skipped").size(), 1u);

  // One round that passes.
  items.clear();
  fx_.model.push(FakeReply::text(Json{{"action", "pass"}, {"needs_retry", false}, {"reason", "结果可用"}}.dump()));
  reflect(reviewable_state(), 1, &items);
  EXPECT_EQ(fx_.model.request_count(), 1u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second["reason"], "结果可用");
  EXPECT_EQ(payloads("reflection_decision_created").size(), 1u);

  // Nine asked, five run: each round retries the active skill, whose new pass is reviewed again.
  items.clear();
  // A round uses two replies, the review that asks for a retry and the retried step. Five rounds
  // make ten calls, and the passing review before them makes eleven.
  for (int i = 0; i < 5; ++i) {
    fx_.model.push(FakeReply::text(
        Json{{"action", "revise_step"}, {"needs_retry", true}, {"reason", "再试一次"}, {"target_skill_id", "a"}}
            .dump()));
    fx_.model.push(FakeReply::text(completes("第" + std::to_string(i + 1) + "次")));
  }
  const AgentLoop::StageState after = reflect(reviewable_state(), 9, &items);
  EXPECT_EQ(fx_.model.request_count(), 11u);
  EXPECT_EQ(payloads("reflection_decision_created").size(), 6u);
  const std::vector<Json> retries = payloads("reflection_retry_started");
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(retries[0]["mode"], "skill");
  EXPECT_EQ(retries[0]["reason"], "反思重试：再试一次");
  // The result of the fifth retry is returned without another review, since the rounds are used
  // up.
  EXPECT_EQ(after.step_result.reply, "第5次");
  EXPECT_EQ(after.router_decision.decision, "continue_active");
  std::vector<Json> rounds;
  for (const auto& [kind, payload] : items) {
    if (kind == "status" && payload["phase"] == "reflecting") rounds.push_back(payload["reflection_round"]);
  }
  // The first round adds no status to these items, so the list starts at 2.
  EXPECT_EQ(rounds, (std::vector<Json>{2, 3, 4, 5}));
}

// The review names a tool but no arguments. The required order_id is filled from the chat's slots,
// which the stub sees as the query order_id=A1.
TEST_F(FollowUpTest, AToolRetryOfTheCurrentSkillRunsTheToolWithItsSlots) {
  testing::HttpStub stub;
  // Atomic because the stub may call the handler on a thread other than the test's.
  std::atomic<int> hits = 0;
  stub.on("GET", "/orders", [&](const http::Request&) {
    ++hits;
    return http::Response::json(Json{{"status", "已发货"}});
  });
  db::Tool tool = fx_.scope.add_tool("lookup_order");
  tool.url = stub.url("/orders");
  tool.input_schema =
      Json{{"type", "object"}, {"properties", {{"order_id", {{"type", "string"}}}}}, {"required", {"order_id"}}};
  {
    // Saved before _list_enabled_tools reads the tools, so the copies given to reflect() carry the
    // stub's address and the schema.
    db::Session s = fx_.scope.session();
    s.update(tool, {"url", "input_schema"});
    s.commit();
  }
  activate("a");
  chat_.slots_json = Json{{"order_id", "A1"}};
  session_.update(chat_, {"slots_json"});
  session_.commit();
  fx_.model.push(FakeReply::text(Json{
      {"action", "retry_tool"}, {"needs_retry", true}, {"reason", "重新查询"}, {"target_tool_name", "lookup_order"}}
                                     .dump()));
  // After the tool has run, the step is asked again, and this reply replaces the 已完成 of the
  // reviewed state.
  fx_.model.push(FakeReply::text(Json{{"action", "reply"}, {"reply", "订单已发货"}}.dump()));
  const std::vector<db::Tool> tools = loop_._list_enabled_tools(fx_.scope.tenant_id, fx_.scope.overall.id);
  StreamItems items;
  const AgentLoop::StageState after = reflect(reviewable_state(), 1, &items, tools);

  EXPECT_EQ(hits, 1);
  EXPECT_EQ(stub.last().raw_query, "order_id=A1");
  const std::vector<Json> retries = payloads("reflection_retry_started");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["mode"], "tool");
  EXPECT_EQ(retries[0]["target_tool_name"], "lookup_order");
  ASSERT_TRUE(after.tool_result.has_value());
  EXPECT_TRUE(after.tool_result->success);
  EXPECT_EQ(after.step_result.reply, "订单已发货");
}

// The review wants to move to b, but b is in completed_. The restart is refused, no tool is named
// as an alternative, and the rounds end after one model call although three were allowed.
TEST_F(FollowUpTest, ASkillCompletedEarlierIsNotRestartedAndAFailingReviewIsAbsorbed) {
  activate("a");
  completed_ = {"b"};
  fx_.model.push(FakeReply::text(
      Json{{"action", "revise_step"}, {"needs_retry", true}, {"reason", "换技能"}, {"target_skill_id", "b"}}.dump()));
  StreamItems items;
  const AgentLoop::StageState after = reflect(reviewable_state(), 3, &items);
  const std::vector<Json> skipped = payloads("reflection_retry_skipped_completed_task");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["target_skill_id"], "b");
  EXPECT_EQ(skipped[0]["active_skill_id"], "a");
  EXPECT_EQ(payloads("reflection_retry_skipped").size(), 1u) << "no tool to fall back on";
  EXPECT_EQ(after.active_skill->skill_id, "a");
  EXPECT_EQ(fx_.model.request_count(), 1u) << "no retry, so no second round";

  items.clear();
  // The second part makes the review call itself fail. The error is recorded and turned into a
  // decision that asks for no retry, so the turn can go on.
  fx_.model.push(FakeReply::error(500, Json{{"error", {{"message", "review down"}}}}));
  const AgentLoop::StageState kept = reflect(reviewable_state(), 1, &items);
  const std::vector<Json> errors = payloads("reflection_error");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "reflection_decision");
  EXPECT_EQ(items[0].second["needs_retry"], false);
  EXPECT_TRUE(items[0].second["reason"].get<std::string>().starts_with("反思失败：")) << items[0].second.dump();
  // The reviewed reply must come back unchanged when the review fails.
  EXPECT_EQ(kept.step_result.reply, "已完成");
}

}  // namespace
}  // namespace quorvia::core
