// A general skill answering a whole turn, with the scripted model and a scripted runner: the agent outputs of a run,
// the blocking answer, the streamed answer (statuses, relayed trace stored once, results recorded after, the run's
// own reply when the reply stage gives nothing, a stop while the worker is held, a model failure in the worker), a
// failing selector, and a router that plans nothing handing the turn over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/common/json.h"
#include "app/core/agent_loop.h"
#include "app/core/cancellation.h"
#include "app/core/turn_preparation.h"
#include "app/db/query.h"
#include "app/testing/recording_knowledge_search.h"
#include "app/testing/scripted_general_skill_runner.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::ScriptedGeneralSkillRun;

// Builds the selector's answer as JSON; tests dump it to text and queue it as a model reply. With
// use_knowledge set, the turn also runs a knowledge search before answering.
Json choose(const std::string& slug, bool use_knowledge = false) {
  return Json{{"use_general_skill", true},
              {"selected_slug", slug},
              {"use_knowledge", use_knowledge},
              {"confidence", 0.9},
              {"reason", "查天气的技能"}};
}

// The stdout text claims success in every response built here, whatever the structured result
// says. The "false success" case below therefore also shows that the verdict is not read from
// stdout. With the defaults, the run has no success field, no stderr and no trace.
general_skills::GeneralSkillRunResponse run_response(std::string reply, Json structured = Json::object(),
                                                     std::string stderr_text = "", std::vector<Json> trace = {}) {
  general_skills::GeneralSkillRunResponse r;
  r.skill_slug = "weather";
  r.reply = std::move(reply);
  r.structured_result = std::move(structured);
  r.stderr_text = std::move(stderr_text);
  r.stdout_text = "{\"success\": true}";
  r.execution_trace = std::move(trace);
  return r;
}

Json item(const std::string& phase) { return Json{{"phase", phase}, {"message", phase}}; }

// Runs whole turns against a scripted model and a scripted runner. The order in which a test
// queues model replies matters, because the selector, the router and the reply stage draw from the
// same queue. The constructor adds the "weather" skill, the slug that choose() is given in these
// tests.
class GeneralSkillTurnTest : public ::testing::Test {
 protected:
  GeneralSkillTurnTest() : runner_(std::make_shared<testing::ScriptedGeneralSkillRunner>()) {
    skill_ = fx_.scope.add_general_skill("weather");
  }

  // The loop works on the caller's session, so the session has to be declared before the loop and
  // outlive it. Zero pacing removes the delay between streamed pieces, and the 20 ms poll lets a
  // waiting turn notice a stop quickly.
  std::unique_ptr<AgentLoop> loop(db::Session& s) {
    auto out = std::make_unique<AgentLoop>(s, fx_.context());
    out->set_stream_pacing(std::chrono::microseconds(0));
    out->set_general_skill_runner(runner_);
    out->set_general_skill_poll(20ms);
    out->set_knowledge_search(search_.as_search());
    return out;
  }

  // Collects the events of one streamed turn. An event is saved before the extra callback sees it,
  // so a callback that cancels the turn cannot lose the event that triggered it. The handler
  // returns true each time, which leaves cancellation as the way a test stops a turn.
  std::vector<StreamEvent> stream(const session::ChatTurnRequest& request,
                                  std::function<void(const StreamEvent&)> also = nullptr) {
    std::vector<StreamEvent> events;
    db::Session s = fx_.scope.session();
    loop(s)->handle_turn_stream(request, [&](const StreamEvent& event) {
      events.push_back(event);
      if (also) also(event);
      return true;
    });
    return events;
  }

  // Returns the payloads of one event type as recorded for the session, to compare what was stored
  // with what was streamed.
  std::vector<Json> stored(const std::string& session_id, const std::string& type) {
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(session_id)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  // Folds a run of neighbouring stream_delta events into one, so expectations do not depend on how
  // many pieces the reply was cut into: delta, delta, stream_end becomes stream_delta, stream_end.
  // Other events are kept even when repeated, which is how three trace items in a row stay
  // visible.
  static std::vector<std::string> kinds(const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) {
      if (out.empty() || e.event != "stream_delta" || out.back() != "stream_delta") out.push_back(e.event);
    }
    return out;
  }
  static std::vector<Json> statuses(const std::vector<StreamEvent>& events) {
    std::vector<Json> out;
    for (const StreamEvent& e : events) {
      if (e.event == "status") out.push_back(e.data["phase"]);
    }
    return out;
  }

  testing::TurnFixture fx_;
  // Shared with each loop that loop() builds, so a test can still read runs() after the temporary
  // loop is gone.
  std::shared_ptr<testing::ScriptedGeneralSkillRunner> runner_;
  testing::RecordingKnowledgeSearch search_;
  db::GeneralSkill skill_;
};

TEST(GeneralSkillOutputs, StderrFailsTheRunAndANullSuccessIsNoSuccess) {
  struct Case {
    const char* name;
    Json structured;
    std::string stderr_text;
    bool success;
    std::string message;
  };
  // The structured result and stderr decide together. A missing success field counts as success,
  // while an explicit null does not. Any stderr text beyond whitespace fails the run even when the
  // structured result says true. The error message is the stderr text unchanged, newline included,
  // or the run's reply when stderr is empty.
  const std::vector<Case> cases = {
      {"absent success", Json::object(), "", true, ""},
      {"stderr warning", Json{{"success", true}}, "DeprecationWarning: x\n", false, "DeprecationWarning: x\n"},
      {"blank stderr", Json{{"success", true}}, " \n", true, ""},
      {"null success", Json{{"success", nullptr}}, "", false, "答复"},
      {"false success", Json{{"success", false}}, "", false, "答复"},
  };
  for (const Case& c : cases) {
    const AgentLoop::GeneralSkillOutputs out =
        AgentLoop::_general_skill_agent_outputs(run_response("答复", c.structured, c.stderr_text));
    EXPECT_EQ(out.tool_result.tool_name, "general_skill.weather") << c.name;
    EXPECT_EQ(out.tool_result.success, c.success) << c.name;
    EXPECT_EQ(out.step_result.is_step_completed, c.success) << c.name;
    EXPECT_EQ(out.step_result.reply, "答复") << c.name;
    // On success the reply travels in the tool result's data and there is no error. On failure the
    // data is null and the error carries the text, yet the step result keeps the reply in both
    // cases.
    if (c.success) {
      EXPECT_EQ(out.tool_result.data["reply"], "答复") << c.name;
      EXPECT_FALSE(out.tool_result.error.has_value()) << c.name;
    } else {
      EXPECT_TRUE(out.tool_result.data.is_null()) << c.name;
      ASSERT_TRUE(out.tool_result.error.has_value()) << c.name;
      EXPECT_EQ(out.tool_result.error->code, "GENERAL_SKILL_FAILED") << c.name;
      EXPECT_EQ(out.tool_result.error->message, c.message) << c.name;
    }
  }
}

TEST(GeneralSkillDeferral, OnlyADecisionThatPlansNothingAndAnswersOrAsksBack) {
  // The baseline that defers. Each later decision copies it and changes one thing, so a false
  // result can be put down to that single field.
  RouterDecision answer;
  answer.decision = "answer_only";
  EXPECT_TRUE(scene_router_deferred_to_general(answer));
  RouterDecision clarify = answer;
  clarify.decision = "clarify";
  EXPECT_TRUE(scene_router_deferred_to_general(clarify));
  RouterDecision start = answer;
  start.decision = "start_new_task";
  EXPECT_FALSE(scene_router_deferred_to_general(start));
  RouterDecision selected = answer;
  selected.selected_task_id = "t1";
  EXPECT_FALSE(scene_router_deferred_to_general(selected));
  RouterDecision framed = answer;
  // A frame with nothing filled in is enough to block the deferral; what counts is that the list
  // is not empty.
  framed.task_frames.push_back(PendingTask{});
  EXPECT_FALSE(scene_router_deferred_to_general(framed));
  RouterDecision updating = answer;
  TaskUpdate update;
  update.task_id = "t1";
  updating.task_updates.push_back(update);
  EXPECT_FALSE(scene_router_deferred_to_general(updating));
}

TEST_F(GeneralSkillTurnTest, ABlockingTurnWithoutSkillsIsAnsweredByTheChosenGeneralSkill) {
  // One scripted reply is enough here. Without scene skills the router makes no model call, so the
  // selector takes this one, and a failed run is explained without the model.
  fx_.model.push(FakeReply::text(choose("weather").dump()));
  // Structured success together with stderr text makes the two verdicts differ: the run reports
  // success, but the turn treats it as failed. The trace sits in the result alone, as nothing is
  // scripted for relaying.
  runner_->push(ScriptedGeneralSkillRun::answer(
      run_response("今天晴", Json{{"success", true}}, "warning: slow", {item("planning"), item("code_finished")})));
  db::Session s = fx_.scope.session();
  const session::ChatTurnResponse response = loop(s)->handle_turn(fx_.request("今天天气"));

  // The reply stage explains the failed run without a model call.
  EXPECT_NE(response.reply.find("（GENERAL_SKILL_FAILED）"), std::string::npos) << response.reply;
  EXPECT_NE(response.reply.find("warning: slow"), std::string::npos) << response.reply;
  // Stops the test here if the runner was not called, because the next lines index the first run.
  ASSERT_EQ(runner_->runs().size(), 1u);
  EXPECT_EQ(runner_->runs()[0].query, "今天天气");
  EXPECT_FALSE(runner_->runs()[0].had_trace_sink) << "the blocking answer runs without a sink";
  ASSERT_TRUE(response.tool_result.has_value());
  EXPECT_FALSE(response.tool_result->success);
  EXPECT_EQ(response.tool_result->error->code, "GENERAL_SKILL_FAILED");
  EXPECT_EQ(response.tool_result->error->message, "warning: slow");
  EXPECT_EQ((*response.step_result)["is_step_completed"], false);
  // The blocking response carries an answer_only decision although no router call was made; the
  // streamed turn in the next test has null in this place.
  EXPECT_EQ((*response.router_decision)["decision"], "answer_only");

  const std::vector<std::string> types = testing::without_memory_job_rows(fx_.event_types(response.session_id));
  const std::vector<std::string> expected = {"user_message_received",  "general_skill_intent_checked",
                                             "general_skill_selected", "general_skill_trace",
                                             "general_skill_trace",    "general_skill_run_finished"};
  // Guards the iterator arithmetic on the next line, which would run past the end of a shorter
  // list. Just the beginning of the list is compared, since more events follow the run.
  ASSERT_GE(types.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + expected.size()), expected);
  const Json intent = stored(response.session_id, "general_skill_selected").at(0);
  EXPECT_EQ(intent["skill_slug"], "weather");
  EXPECT_EQ(intent["scene_router_decision"]["decision"], "answer_only");
  const Json finished = stored(response.session_id, "general_skill_run_finished").at(0);
  EXPECT_EQ(finished["success"], true) << "the run itself reported success";
  EXPECT_EQ(finished["stderr_preview"], "warning: slow");
  // The saved assistant message has to be the very text the caller received.
  EXPECT_EQ(fx_.messages(response.session_id).back().content, response.reply);
  EXPECT_EQ(types.back(), "async_job_enqueued");
}

TEST_F(GeneralSkillTurnTest, AStreamedAnswerRelaysTheTraceOnceAndRepliesWithoutARouterDecision) {
  // Queue order matters: the selector takes the JSON, then the reply stage streams the two pieces.
  fx_.model.push(FakeReply::text(choose("weather").dump()));
  fx_.model.push(FakeReply::stream_text({"今天", "晴。"}));
  const std::vector<Json> relayed = {item("planning"), item("running_code"), item("code_finished")};
  // The same three items are given as the run's result trace and as the relayed trace. This is the
  // setup in which an item could be stored twice, once when relayed and once from the result.
  runner_->push(ScriptedGeneralSkillRun::answer(run_response("今天晴", Json{{"success", true}}, "", relayed), relayed));
  const std::vector<StreamEvent> events = stream(fx_.request("今天天气"));

  // The first trace event is the intent check, sent before the run starts; the other three follow
  // the "running" status. The two reply pieces show up as a single stream_delta because kinds()
  // folds them.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{
                               "session_created", "user_message_received", "status", "status", "general_skill_trace",
                               "status", "general_skill_state", "status", "general_skill_trace", "general_skill_trace",
                               "general_skill_trace", "status", "stream_delta", "stream_end", "complete"}));
  EXPECT_EQ(statuses(events), (std::vector<Json>{"routing", "general_skill_intent", "general_skill_routing",
                                                 "general_skill_running", "responding"}));
  const StreamEvent& complete = events.back();
  // The full stop comes from the reply stage's pieces. The run's own reply lacks it, so this shows
  // which of the two texts became the answer.
  EXPECT_EQ(complete.data["reply"], "今天晴。");
  EXPECT_TRUE(complete.data["router_decision"].is_null());
  EXPECT_EQ(complete.data["tool_result"]["success"], true);
  EXPECT_TRUE(runner_->runs().at(0).had_trace_sink);

  const std::string session_id = complete.data["session_id"];
  const std::vector<Json> traces = stored(session_id, "general_skill_trace");
  // One intent item plus three relayed ones gives 4; storing the result's copy as well would give
  // 7.
  ASSERT_EQ(traces.size(), 4u) << "the intent item and the three relayed ones, each once";
  EXPECT_EQ(traces[0]["phase"], "intent_checked");
  EXPECT_EQ(traces[0]["message"], "判断意图");
  EXPECT_EQ(traces[3]["phase"], "code_finished");
  EXPECT_EQ(stored(session_id, "general_skill_run_finished").size(), 1u);
  EXPECT_TRUE(stored(session_id, "general_skill_state").empty()) << "never stored";
  std::vector<Json> stored_statuses;
  for (const Json& p : stored(session_id, "stream_status")) stored_statuses.push_back(p["phase"]);
  // The statuses are stored in the same order as they were streamed, so the stored events can
  // reproduce the progress display.
  EXPECT_EQ(stored_statuses, statuses(events));
  EXPECT_EQ(stored(session_id, "router_decision_created").size(), 0u);
}

TEST_F(GeneralSkillTurnTest, TraceItemsOnlyInTheResultAreRecordedAfterTheRun) {
  fx_.model.push(FakeReply::text(choose("weather").dump()));
  fx_.model.push(FakeReply::stream_text({"今天是晴天，", "气温二十五度。"}));
  // No relayed items are scripted, so the two trace items can reach the store only through the
  // finished run's result.
  runner_->push(ScriptedGeneralSkillRun::answer(
      run_response("今天是晴天，气温二十五度。", Json::object(), "", {item("planning"), item("reply_created")})));
  const std::vector<StreamEvent> events = stream(fx_.request("今天天气"));

  EXPECT_EQ(events.back().data["reply"], "今天是晴天，气温二十五度。");
  const std::vector<Json> traces = stored(events.back().data["session_id"], "general_skill_trace");
  // The intent item comes first, followed by the two items from the result in their own order.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[1]["phase"], "planning");
  // item() sets no slug, so recording must have added it to the payload.
  EXPECT_EQ(traces[1]["skill_slug"], "weather");
  EXPECT_EQ(traces[2]["phase"], "reply_created");
}

TEST_F(GeneralSkillTurnTest, AStopWhileTheWorkerIsHeldStoresTheCancelledReplyAndNeverItsResult) {
  fx_.model.push(FakeReply::text(choose("weather").dump()));
  // The gate keeps the run from finishing until release(), so the order of stop and result is
  // fixed by the test and not by timing.
  auto gate = std::make_shared<testing::RunGate>();
  runner_->push(ScriptedGeneralSkillRun::answer(run_response("晚到的结果"), {item("planning")}).held_by(gate));
  std::string session_id;
  std::vector<StreamEvent> events;
  // The turn needs its own thread because it blocks until it is stopped, while this thread watches
  // the gate.
  std::thread turn([&] {
    events = stream(fx_.request("今天天气"), [&](const StreamEvent& event) {
      // The intent item is a general_skill_trace event too, but its phase is intent_checked.
      // Waiting for "planning" means the stop arrives once the worker has really started.
      if (event.event == "general_skill_trace" && event.data["phase"] == "planning") {
        cancel_chat_turn(event.data["sessionId"].get<std::string>(), event.data["turn_id"].get<std::string>());
      }
    });
  });
  ASSERT_TRUE(gate->wait_held(5s));
  turn.join();  // ends at its next poll while the run is still held
  // Reading events is free of races from here on, because the thread that filled the vector has
  // been joined.
  ASSERT_FALSE(events.empty());
  session_id = events.front().data["sessionId"];
  std::vector<db::Message> messages = fx_.messages(session_id);
  // The user's message and the cancelled reply; the worker has not delivered anything yet.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
  const std::vector<std::string> seen = kinds(events);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stream_end"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete"), 0);

  // Lets the abandoned run finish after its turn has ended, which is the moment a late result
  // could be written.
  gate->release();
  ASSERT_TRUE(gate->wait_done(5s));
  // Gives a late write time to happen before its absence is checked. Without the pause the checks
  // could pass simply by being early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stored(session_id, "general_skill_run_finished").empty());
  messages = fx_.messages(session_id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
}

TEST_F(GeneralSkillTurnTest, AModelFailureInTheWorkerEndsTheTurnAsAModelFailure) {
  fx_.model.push(FakeReply::text(choose("weather").dump()));
  runner_->push(ScriptedGeneralSkillRun::failing("provider down", /*model_failure=*/true));
  const std::vector<StreamEvent> events = stream(fx_.request("今天天气"));
  // The error is searched for because it is not the last event: stream_end closes the stream after
  // it, and no complete event takes that last place.
  const auto failed =
      std::find_if(events.begin(), events.end(), [](const StreamEvent& e) { return e.event == "error_occurred"; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->data["code"], "LLM_ERROR");
  EXPECT_EQ(events.back().event, "stream_end");
  const std::string session_id = events.front().data["sessionId"];
  // rfind with start position 0 tests for a prefix: it gives 0 when the message begins with this
  // text and npos otherwise.
  EXPECT_EQ(fx_.messages(session_id).back().content.rfind("模型调用失败（LLM_ERROR）", 0), 0u);
}

TEST_F(GeneralSkillTurnTest, AFailingSelectorLeavesThePlainChatAndSearchesNothing) {
  // The first model call is the selector's and fails. The answer then comes from the fallback, so
  // the test does not fix how many calls the plain chat makes.
  fx_.model.push(FakeReply::error(500, Json{{"error", {{"message", "boom"}}}}));
  fx_.model.set_fallback(FakeReply::text("普通回答"));
  db::Session s = fx_.scope.session();
  const session::ChatTurnResponse response = loop(s)->handle_turn(fx_.request("今天天气"));
  EXPECT_EQ(response.reply, "普通回答");
  EXPECT_TRUE(runner_->runs().empty());
  EXPECT_TRUE(search_.requests.empty());
  EXPECT_FALSE(response.tool_result.has_value());
}

TEST_F(GeneralSkillTurnTest, ARouterThatPlansNothingHandsTheTurnToTheChosenGeneralSkill) {
  // A scene skill has to exist for the router to ask the model at all. The card is as small as it
  // can be, with one node that is both start and end.
  fx_.add_scene_skill("refund", Json{{"skill_id", "refund"},
                                     {"name", "退款"},
                                     {"start_node_id", "a"},
                                     {"nodes", Json::array({Json{{"node_id", "a"}, {"name", "开始"}}})},
                                     {"edges", Json::array()},
                                     {"terminal_node_ids", {"a"}}});
  // Three replies in the order they are used: the router's, the selector's, then the reply
  // stage's. A missing or swapped one would feed JSON to the wrong stage.
  fx_.model.push(FakeReply::text(Json{{"decision", "answer_only"}, {"user_intent", "问天气"}}.dump()));
  fx_.model.push(FakeReply::text(choose("weather", /*use_knowledge=*/true).dump()));
  fx_.model.push(FakeReply::stream_text({"晴"}));
  runner_->push(ScriptedGeneralSkillRun::answer(run_response("晴")));
  const std::vector<StreamEvent> events = stream(fx_.request("今天天气"));

  const StreamEvent& complete = events.back();
  ASSERT_EQ(complete.event, "complete");
  EXPECT_EQ(complete.data["router_decision"]["decision"], "answer_only");
  EXPECT_EQ(complete.data["router_decision"]["user_intent"], "问天气");
  EXPECT_TRUE(complete.data["session_state"]["active_skill_id"].is_null()) << "the decision was not applied";
  // Exactly one search, so handing over from the router to the general skill does not search a
  // second time.
  EXPECT_EQ(search_.requests.size(), 1u) << "the selection asked for knowledge";
  const std::string session_id = complete.data["session_id"];
  EXPECT_EQ(stored(session_id, "router_decision_created").size(), 1u);
  // The router's decision is kept beside the selection, which lets a reader of the events see why
  // the general skill took the turn.
  EXPECT_EQ(stored(session_id, "general_skill_selected").at(0)["scene_router_decision"]["decision"], "answer_only");
  EXPECT_EQ(stored(session_id, "knowledge_query_finished").size(), 1u) << "the selection asked for knowledge";
}

}  // namespace
}  // namespace quorvia::core
