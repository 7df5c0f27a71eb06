/*
 * Checks the skill runtime by turning compact JSON into a session and a router decision, running
 * one or more runtime calls, and comparing the session left behind with an expected JSON view.
 * Most tests go through apply_decision, which changes both the session and the decision in place,
 * so table rows build fresh ones. The others call completion, suspension, restoring, enqueueing or
 * the static helpers directly. Sessions start with stale leftovers and an old update time, so a
 * test can tell a field that was cleared or stamped from one that was never touched.
 */
#include "app/core/skill_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;

// A full day back, so a strict "greater than" check on updated_at cannot fail because two clock
// readings fall on the same tick. It is read once, which also lets the no-op suspension test
// demand exact equality.
const Timestamp kLongAgo = utc_now() - 24h;

// Reads the decision through the record reader rather than setting fields by hand, so a misspelt
// value shows up as a validation issue in the failure message. EXPECT is used because ASSERT needs
// a function returning void; after a failed read the test therefore runs on with whatever was
// filled in.
RouterDecision make_decision(const Json& input) {
  RouterDecision decision;
  std::vector<rec::ValidationIssue> issues;
  EXPECT_TRUE(rec::from_json(input, decision, issues)) << rec::issues_message(issues);
  return decision;
}

// A missing key and an explicit null both give nullopt, while an empty string stays a present
// value. Tables can thus leave out a field or write nullptr with the same effect.
std::optional<std::string> opt_text(const Json& state, const char* key) {
  if (!state.contains(key) || state[key].is_null()) return std::nullopt;
  return state[key].get<std::string>();
}

// A session from a compact description: skill, step, slots, tasks, awaiting, summary, question, status.
db::ChatSession make_session(const Json& state) {
  // Keys left out get the state of an idle session: slots {}, tasks [], awaiting null and status
  // "active". The values for slots, tasks and awaiting are taken as given, whatever their JSON
  // type, which lets tests plant malformed stored data.
  db::ChatSession session;
  session.tenant_id = "tenant_a";
  session.active_skill_id = opt_text(state, "skill");
  session.active_step_id = opt_text(state, "step");
  session.slots_json = state.value("slots", Json::object());
  session.pending_tasks_json = state.value("tasks", Json::array());
  session.awaiting_input_json = state.value("awaiting", Json());
  session.summary = opt_text(state, "summary");
  session.last_agent_question = opt_text(state, "question");
  session.status = state.value("status", std::string("active"));
  // These two fields are not part of the compact form. They are filled with leftovers so that a
  // test can see them emptied by a state change, or still present when a call returned early.
  session.skill_stack_json = Json::array({"old_skill"});
  session.resume_after_answer_json = Json::object({{"old", true}});
  session.updated_at = kLongAgo;
  return session;
}

// The frame as a test names it: the keys that carry its meaning (timestamps and other bookkeeping left out).
Json frame_view(const Json& frame) {
  // An entry that is not an object is passed through, so junk still sitting in the task list
  // appears in the comparison instead of vanishing from it. Null values are dropped below, which
  // makes a frame that writes a key as null look the same as one that lacks it.
  if (!frame.is_object()) return frame;
  Json view = Json::object();
  for (const char* key : {"task_id", "status", "skill_id", "step_id", "slots", "summary", "last_agent_question"}) {
    if (frame.contains(key) && !frame[key].is_null()) view[key] = frame[key];
  }
  return view;
}

// The session's skill state in the same compact form as make_session takes.
Json session_view(const db::ChatSession& session) {
  // Expected and actual values are both built here, or written with the keys in this order,
  // because tests compare the dumped text. An absent optional becomes null, so "cleared" is
  // spelled nullptr in the tables, and an empty string would still show as a difference.
  Json view = Json::object();
  view["skill"] = session.active_skill_id ? Json(*session.active_skill_id) : Json();
  view["step"] = session.active_step_id ? Json(*session.active_step_id) : Json();
  view["slots"] = session.slots_json;
  // Frames are reduced to their meaningful keys; otherwise generated timestamps would make every
  // comparison of a stored frame fail.
  Json tasks = Json::array();
  for (const Json& frame : session.pending_tasks_json) tasks.push_back(frame_view(frame));
  view["tasks"] = tasks;
  view["awaiting"] = session.awaiting_input_json;
  view["summary"] = session.summary ? Json(*session.summary) : Json();
  view["question"] = session.last_agent_question ? Json(*session.last_agent_question) : Json();
  view["status"] = session.status;
  return view;
}

// A stored frame as older and newer code leave them (slots under both keys).
Json stored_frame(const std::string& task_id, const std::string& skill, const std::string& step, const Json& slots,
                  const Json& extra = Json::object()) {
  // Both names of each pair get the same value, so the frame reads alike whichever key is taken
  // first. Entries of `extra` are written last and can therefore override a standard key as well
  // as add one.
  Json frame = {{"task_id", task_id}, {"status", "pending"},    {"skill_id", skill}, {"target_skill_id", skill},
                {"step_id", step},    {"target_step_id", step}, {"slots", slots},    {"slot_hints", slots}};
  for (const auto& [key, value] : extra.items()) frame[key] = value;
  return frame;
}

// One row of the decision table. `after` lists only what is meant to change, so a short row still
// asserts that everything else stayed as it was.
struct DecisionCase {
  const char* name;
  Json before;
  Json decision;
  Json after;  // session_view of the session afterwards, with the keys given (the rest as in `before`)
};

// Starts from the view of the untouched session and overwrites whole keys. For the handoff_human
// row only status becomes "handoff", so skill, slots, tasks and the rest must equal `before`.
// Values are replaced and not merged: a row that adds one slot has to list the slots that remain
// too.
Json expected_view(const DecisionCase& c) {
  Json view = session_view(make_session(c.before));
  for (const auto& [key, value] : c.after.items()) view[key] = value;
  return view;
}

// Walks the decision kinds against one running skill with one stored task, plus a few starts from
// an idle session. Rows that replace the running refund show no new frame for it in `tasks`:
// apply_decision does not save the skill it replaces, so a caller who wants it back must suspend
// it first.
TEST(SkillRuntimeApplyDecisionTest, DecisionValuesMoveTheSessionAsDescribed) {
  // Same skill as the running one but another order, A2 against A0. The two are therefore not
  // equivalent, and completing the active skill must leave this frame stored.
  const Json refund_a2 = stored_frame("task_a2", "refund", "collect", {{"order_id", "A2"}},
                                      {{"summary", "退款 A2"}, {"last_agent_question", "退款原因？"}});
  // Expected task lists need the reduced form, since session_view reduces the actual frames the
  // same way; the full frame would differ by its duplicate keys.
  const Json refund_a2_view = frame_view(refund_a2);
  // The active task id lives in the awaiting input and has no stored frame of its own. That is why
  // completing "task_active" by name finds nothing to remove and the skill runs on, while
  // complete_task without a name ends the skill.
  const Json running = {{"skill", "refund"},
                        {"step", "collect"},
                        {"slots", {{"order_id", "A0"}}},
                        {"awaiting", {{"task_id", "task_active"}, {"question_summary", "订单号"}}},
                        {"summary", "s"},
                        {"question", "q"},
                        {"tasks", Json::array({refund_a2})}};
  // Hints merge into the running slots: order A0 becomes A1 and user_message is dropped.
  // Activating a frame replaces slots instead, then lays the hints over the frame's own: A2
  // becomes A3 and the reason is added. In both activating and starting, only the task id inside
  // the awaiting input is rewritten or removed; question_summary survives. An id that is not
  // stored ("task_gone") makes the decision's targets count, whereas a stored id wins over them,
  // as in the last row, where refund starts although invoice was the target.
  const std::vector<DecisionCase> cases = {
      {"answer_only adds hints to the slots and keeps skill and step",
       running,
       {{"decision", "answer_only"}, {"slot_hints", {{"order_id", "A1"}, {"user_message", "退款 A1"}}}},
       {{"slots", {{"order_id", "A1"}}}}},
      {"clarify merges hints too",
       running,
       {{"decision", "clarify"}, {"slot_hints", {{"reason", "坏了"}}}},
       {{"slots", {{"order_id", "A0"}, {"reason", "坏了"}}}}},
      {"clarify naming a stored task leaves that frame untouched",
       running,
       {{"decision", "clarify"}, {"selected_task_id", "task_a2"}, {"slot_hints", {{"reason", "坏了"}}}},
       {{"slots", {{"order_id", "A0"}, {"reason", "坏了"}}}, {"tasks", Json::array({refund_a2_view})}}},
      {"update_pending naming a stored task does not activate it",
       running,
       {{"decision", "update_pending"}, {"selected_task_id", "task_a2"}},
       Json::object()},
      {"handoff_human sets the status and nothing else",
       running,
       {{"decision", "handoff_human"}},
       {{"status", "handoff"}}},
      {"complete_task of a stored task drops it and keeps the slots and the skill",
       running,
       {{"decision", "complete_task"}, {"selected_task_id", "task_a2"}, {"slot_hints", {{"order_id", "A9"}}}},
       {{"tasks", Json::array()}}},
      {"complete_task naming the active task removes nothing and the skill runs on",
       running,
       {{"decision", "complete_task"}, {"selected_task_id", "task_active"}},
       Json::object()},
      {"complete_task without a selected task completes the active skill",
       running,
       {{"decision", "complete_task"}, {"slot_hints", {{"order_id", "A9"}}}},
       {{"skill", nullptr}, {"step", nullptr}, {"slots", Json::object()}, {"awaiting", nullptr}}},
      {"switch_to_pending activates the stored frame and its task id",
       running,
       {{"decision", "switch_to_pending"}, {"selected_task_id", "task_a2"}},
       {{"skill", "refund"},
        {"step", "collect"},
        {"slots", {{"order_id", "A2"}}},
        {"summary", "退款 A2"},
        {"question", "退款原因？"},
        {"awaiting", {{"task_id", "task_a2"}, {"question_summary", "订单号"}}},
        {"tasks", Json::array()}}},
      {"switch_to_pending merges the decision's hints into the held frame",
       running,
       {{"decision", "switch_to_pending"},
        {"selected_task_id", "task_a2"},
        {"slot_hints", {{"order_id", "A3"}, {"reason", "坏了"}}}},
       {{"skill", "refund"},
        {"step", "collect"},
        {"slots", {{"order_id", "A3"}, {"reason", "坏了"}}},
        {"summary", "退款 A2"},
        {"question", "退款原因？"},
        {"awaiting", {{"task_id", "task_a2"}, {"question_summary", "订单号"}}},
        {"tasks", Json::array()}}},
      {"switch_to_pending to an unknown task falls back to the targets and clears the task id",
       running,
       {{"decision", "switch_to_pending"},
        {"selected_task_id", "task_gone"},
        {"target_skill_id", "invoice"},
        {"slot_hints", {{"title", "公司"}}}},
       {{"skill", "invoice"},
        {"step", nullptr},
        {"slots", {{"title", "公司"}}},
        {"awaiting", {{"question_summary", "订单号"}}}}},
      {"continue_active never replaces the running skill, it only moves the step",
       running,
       {{"decision", "continue_active"}, {"target_skill_id", "invoice"}, {"target_step_id", "confirm"}},
       {{"step", "confirm"}}},
      {"continue_active starts the target when nothing runs",
       {{"awaiting", {{"task_id", "task_old"}}}},
       {{"decision", "continue_active"},
        {"target_skill_id", "invoice"},
        {"target_step_id", "ask"},
        {"slot_hints", {{"title", "公司"}}}},
       {{"skill", "invoice"}, {"step", "ask"}, {"slots", {{"title", "公司"}}}, {"awaiting", nullptr}}},
      {"start_new_task replaces the running skill and its slots",
       running,
       {{"decision", "start_new_task"},
        {"target_skill_id", "invoice"},
        {"target_step_id", "ask"},
        {"slot_hints", {{"title", "公司"}}}},
       {{"skill", "invoice"},
        {"step", "ask"},
        {"slots", {{"title", "公司"}}},
        {"awaiting", {{"question_summary", "订单号"}}}}},
      {"a running decision without any target changes no skill",
       running,
       {{"decision", "start_new_task"}, {"slot_hints", {{"reason", "坏了"}}}},
       {{"slots", {{"order_id", "A0"}, {"reason", "坏了"}}}}},
      {"start_new_task can take a stored task by its id",
       {{"tasks", Json::array({refund_a2})}},
       {{"decision", "start_new_task"}, {"selected_task_id", "task_a2"}, {"target_skill_id", "invoice"}},
       {{"skill", "refund"},
        {"step", "collect"},
        {"slots", {{"order_id", "A2"}}},
        {"summary", "退款 A2"},
        {"question", "退款原因？"},
        {"awaiting", {{"task_id", "task_a2"}}},
        {"tasks", Json::array()}}},
  };
  // One runtime serves all rows because it holds no state. The session and the decision are
  // rebuilt for each row, since apply_decision modifies both and a leftover would leak into the
  // next row.
  SkillRuntime runtime;
  for (const DecisionCase& c : cases) {
    db::ChatSession session = make_session(c.before);
    RouterDecision decision = make_decision(c.decision);
    runtime.apply_decision(session, decision);
    EXPECT_EQ(session_view(session).dump(), expected_view(c).dump()) << c.name;
    // The leftovers from make_session must be gone after every decision kind, including those that
    // change neither skill nor slots, and the update time must have moved as well.
    EXPECT_EQ(session.skill_stack_json, Json::array()) << c.name;
    EXPECT_TRUE(session.resume_after_answer_json.is_null()) << c.name;
    EXPECT_GT(session.updated_at, kLongAgo) << c.name;
  }
}

// Two separate rules remove frames here. "task_resumed" goes by its id, although its empty slots
// make it equivalent to nothing; "task_dup" goes by equivalence, since " a1 " trims and
// lower-cases to the same order as A1. The bare string is dropped as malformed. The frame for
// order A2 and the exchange frame for A1 each differ in one part of the comparison and must stay,
// in their stored order.
TEST(SkillRuntimeApplyDecisionTest, CompletingAResumedTaskRemovesItsDuplicatesOnly) {
  db::ChatSession session = make_session(
      {{"skill", "refund"},
       {"step", "collect"},
       {"slots", {{"order_id", "A1"}}},
       {"awaiting", {{"task_id", "task_resumed"}}},
       {"tasks", Json::array({stored_frame("task_resumed", "refund", "collect", Json::object()),
                              stored_frame("task_dup", "refund", "start", {{"order_id", " a1 "}}), "not a frame",
                              stored_frame("task_other_order", "refund", "start", {{"order_id", "A2"}}),
                              stored_frame("task_other_skill", "exchange", "start", {{"order_id", "A1"}})})}});
  // No task is named, which selects completion of the active skill. The id to remove is then taken
  // from the awaiting input, so it has to be read before that input is cleared.
  RouterDecision decision = make_decision({{"decision", "complete_task"}});
  SkillRuntime().apply_decision(session, decision);

  Json ids = Json::array();
  for (const Json& frame : session.pending_tasks_json) ids.push_back(frame["task_id"]);
  EXPECT_EQ(ids, Json::array({"task_other_order", "task_other_skill"}));
  EXPECT_FALSE(session.active_skill_id.has_value());
  EXPECT_TRUE(session.awaiting_input_json.is_null());
}

// Calls completion directly, without a decision around it. Summary and last question outlive it,
// unlike suspension, which moves both into the frame and clears them on the session. The
// bookkeeping leftovers and the update time are handled here too, so callers need no
// apply_decision for that.
TEST(SkillRuntimeApplyDecisionTest, CompleteCurrentSkillKeepsSummaryAndClearsTheRest) {
  db::ChatSession session = make_session({{"skill", "refund"},
                                          {"step", "collect"},
                                          {"slots", {{"order_id", "A1"}}},
                                          {"awaiting", {{"task_id", "t1"}, {"question_summary", "原因"}}},
                                          {"summary", "退款中"},
                                          {"question", "原因？"}});
  SkillRuntime().complete_current_skill(session);
  EXPECT_EQ(session_view(session).dump(), Json({{"skill", nullptr},
                                                {"step", nullptr},
                                                {"slots", Json::object()},
                                                {"tasks", Json::array()},
                                                {"awaiting", nullptr},
                                                {"summary", "退款中"},
                                                {"question", "原因？"},
                                                {"status", "active"}})
                                              .dump());
  EXPECT_EQ(session.skill_stack_json, Json::array());
  EXPECT_TRUE(session.resume_after_answer_json.is_null());
  EXPECT_GT(session.updated_at, kLongAgo);
}

// Message slots can arrive by five routes: the session's slots, stored frames, the decision's own
// hints, its new tasks and its task updates. Each route carries one under a different name, and "
// rewritten_message " has blanks around it to show that slot names are trimmed before they are
// matched.
TEST(SkillRuntimeApplyDecisionTest, MessageSlotsAreCleanedEverywhereAndStoredFramesNormalised) {
  db::ChatSession session = make_session(
      {{"skill", "refund"},
       {"slots", {{"order_id", "A1"}, {"current_message", "stale"}}},
       {"tasks", Json::array({42,
                              {{"task_id", "t_union"},
                               {"slots", {{"order_id", "B1"}}},
                               {"slot_hints", {{"order_id", "old"}, {"reason", "r"}, {"user_message", "x"}}}},
                              {{"task_id", "t_empty"}, {"slots", Json::object()}, {"slot_hints", "odd"}},
                              {{"task_id", "t_upd"}, {"slots", {{"a", 1}}}}})}});
  RouterDecision decision = make_decision(
      {{"decision", "answer_only"},
       {"slot_hints", {{"city", "北京"}, {" rewritten_message ", "x"}}},
       {"pending_tasks",
        Json::array({{{"task_id", "t_new"}, {"slot_hints", {{"normalized_message", "x"}, {"b", 2}}}}})},
       {"task_updates", Json::array({{{"task_id", "t_upd"}, {"slot_hints", {{"source_message", "x"}}}}})}});
  SkillRuntime().apply_decision(session, decision);

  // The decision itself must be cleaned, not just what was copied from it, because the caller
  // still holds it after the call and would otherwise pass the message text on.
  EXPECT_EQ(decision.slot_hints, Json({{"city", "北京"}}));
  EXPECT_EQ(decision.pending_tasks[0].slot_hints, Json({{"b", 2}}));
  EXPECT_EQ(decision.task_updates[0].slot_hints, Json::object());
  EXPECT_EQ(session.slots_json, Json({{"order_id", "A1"}, {"city", "北京"}}));

  // The number 42 is dropped, so every later frame moves up by one: t_union is at 0, t_empty at 1,
  // t_upd at 2, and the new task is appended at 3.
  const Json& frames = session.pending_tasks_json;
  ASSERT_EQ(frames.size(), 4u);
  // Stored slots and hints are united with slots winning: order_id stays B1 and not "old", reason
  // comes from the hints, and user_message is removed. The result is written back under both keys.
  EXPECT_EQ(frames[0]["slots"], Json({{"order_id", "B1"}, {"reason", "r"}}));
  EXPECT_EQ(frames[0]["slot_hints"], frames[0]["slots"]);
  // When nothing usable is left in either place, here {} and a string, both keys are erased
  // instead of being stored empty.
  EXPECT_FALSE(frames[1].contains("slots"));
  EXPECT_FALSE(frames[1].contains("slot_hints"));
  // An update whose hints are only message slots leaves the frame's slots alone.
  EXPECT_EQ(frames[2]["slots"], Json({{"a", 1}}));
  EXPECT_EQ(frames[3]["task_id"], "t_new");
  EXPECT_EQ(frames[3]["slots"], Json({{"b", 2}}));
}

// A new awaiting input replaces the old one whole: all six keys are written, with null or [] for
// what was not given, and nothing of the old question survives. The one exception is the active
// task id, which fills a missing task_id so that the running task can still be identified next
// turn.
TEST(SkillRuntimeApplyDecisionTest, AwaitingInputIsReplacedAndCarriesTheActiveTaskId) {
  struct Case {
    const char* name;
    Json awaiting_before;
    Json awaiting_in;
    Json awaiting_after;
  };
  const std::vector<Case> cases = {
      {"the active task id is written into an awaiting input without one",
       {{"task_id", "task_active"}, {"question_summary", "旧问题"}},
       {{"step_id", "collect"}, {"expected_fields", {"order_id"}}, {"question_summary", "订单号？"}},
       {{"task_id", "task_active"},
        {"skill_id", nullptr},
        {"step_id", "collect"},
        {"expected_fields", {"order_id"}},
        {"question_summary", "订单号？"},
        {"turn_id", nullptr}}},
      {"an awaiting input with its own task id keeps it",
       {{"task_id", "task_active"}},
       {{"task_id", "task_mine"}, {"turn_id", "turn_1"}},
       {{"task_id", "task_mine"},
        {"skill_id", nullptr},
        {"step_id", nullptr},
        {"expected_fields", Json::array()},
        {"question_summary", nullptr},
        {"turn_id", "turn_1"}}},
      {"without an active task id the task id stays empty",
       nullptr,
       {{"skill_id", "refund"}},
       {{"task_id", nullptr},
        {"skill_id", "refund"},
        {"step_id", nullptr},
        {"expected_fields", Json::array()},
        {"question_summary", nullptr},
        {"turn_id", nullptr}}},
  };
  for (const Case& c : cases) {
    db::ChatSession session = make_session({{"skill", "refund"}, {"awaiting", c.awaiting_before}});
    // The skill is already running and no target is given, so the decision changes neither skill
    // nor task. The active task id is thus still the one from `awaiting_before` when the new input
    // is written.
    RouterDecision decision = make_decision({{"decision", "continue_active"}, {"awaiting_input", c.awaiting_in}});
    SkillRuntime().apply_decision(session, decision);
    EXPECT_EQ(session.awaiting_input_json.dump(), c.awaiting_after.dump()) << c.name;
  }
}

// ---- stored frames: new tasks, updates, equivalence --------------------------------------------------------

TEST(SkillRuntimeFramesTest, FramesEquivalence) {
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equivalent;
  };
  // Only identity keys present on both sides count. With order A1 shared and sku_id or product_id
  // on one side only, the frames match; with A1 shared but S1 against S2, they do not. Empty and
  // null values drop out first, so a frame holding nothing else is not equivalent even to an
  // identical copy. This keeps tasks without an identifying slot from being merged or removed by
  // mistake.
  const std::vector<Case> cases = {
      {"blanks and case of identity values do not matter",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", " a1 "}}}},
       true},
      {"the second key of each pair is read when the first is missing",
       {{"target_skill_id", "refund"}, {"slot_hints", {{"order_id", "A1"}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", "a1"}}}},
       true},
      {"numbers compare as text",
       {{"skill_id", "refund"}, {"slots", {{"sku_id", 1001}}}},
       {{"skill_id", "refund"}, {"slots", {{"sku_id", "1001"}}}},
       true},
      {"two frames without a skill are of the same skill",
       {{"slots", {{"document_id", "D"}}}},
       {{"slots", {{"document_id", "d"}}}},
       true},
      {"one shared key that agrees is enough",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}, {"sku_id", "S1"}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}, {"product_id", "P"}}}},
       true},
      {"frames without identity slots are never equivalent",
       {{"skill_id", "refund"}, {"slots", {{"reason", "坏了"}}}},
       {{"skill_id", "refund"}, {"slots", {{"reason", "坏了"}}}},
       false},
      {"identity keys that do not overlap",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}},
       {{"skill_id", "refund"}, {"slots", {{"sku_id", "A1"}}}},
       false},
      {"a shared key that differs",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}, {"sku_id", "S1"}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}, {"sku_id", "S2"}}}},
       false},
      {"different skills",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}},
       {{"skill_id", "exchange"}, {"slots", {{"order_id", "A1"}}}},
       false},
      {"a skill against none",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}},
       {{"slots", {{"order_id", "A1"}}}},
       false},
      {"empty and null identity values count as absent",
       {{"skill_id", "refund"}, {"slots", {{"order_id", ""}, {"sku_id", nullptr}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", ""}, {"sku_id", nullptr}}}},
       false},
      {"slots win over slot_hints when they are an object",
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}, {"slot_hints", {{"order_id", "A2"}}}},
       {{"skill_id", "refund"}, {"slots", {{"order_id", "A1"}}}},
       true},
      {"not objects", Json::array({1}), {{"slots", {{"order_id", "A1"}}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SkillRuntime::frames_equivalent(c.a, c.b), c.equivalent) << c.name;
    // Callers may pass the stored and the new frame in either position, so each pair is also
    // checked swapped. The uneven rows, such as a skill against none, would catch a version that
    // looks at one side's keys only.
    EXPECT_EQ(SkillRuntime::frames_equivalent(c.b, c.a), c.equivalent) << c.name << " (swapped)";
  }
}

// Follows one task list through three create_pending decisions: a first insert, a merge into that
// frame, and a mix of ignored and appended tasks. The steps build on each other, so their order
// matters.
TEST(SkillRuntimeFramesTest, PendingTasksBecomeFramesAndEquivalentOnesMerge) {
  db::ChatSession session = make_session(Json::object());
  RouterDecision first = make_decision({{"decision", "create_pending"},
                                        {"pending_tasks", Json::array({{{"task_id", "task_first"},
                                                                        {"target_skill_id", "refund"},
                                                                        {"target_step_id", "collect"},
                                                                        {"user_intent", "退款 A1"},
                                                                        {"reason", "先记下"},
                                                                        {"source_message", "我要退款"},
                                                                        {"confidence", 0.8},
                                                                        {"slot_hints", {{"order_id", "A1"}}}}})}});
  SkillRuntime runtime;
  runtime.apply_decision(session, first);
  ASSERT_EQ(session.pending_tasks_json.size(), 1u);
  // A copy and not a reference, because the next decision changes this frame in place and the
  // creation time is compared with the earlier value below.
  const Json stored = session.pending_tasks_json[0];
  // A new frame carries every key, with null for what the task did not give. One target or intent
  // value is spread over both names of its pair: target_skill_id "refund" also becomes skill_id,
  // and user_intent also becomes intent_summary.
  const Json expected_head = {{"task_id", "task_first"},
                              {"status", "pending"},
                              {"skill_id", "refund"},
                              {"target_skill_id", "refund"},
                              {"step_id", "collect"},
                              {"target_step_id", "collect"},
                              {"slots", {{"order_id", "A1"}}},
                              {"slot_hints", {{"order_id", "A1"}}},
                              {"intent_summary", "退款 A1"},
                              {"user_intent", "退款 A1"},
                              {"source_turn_id", nullptr},
                              {"source_message", "我要退款"},
                              {"parent_task_id", nullptr},
                              {"resume_policy", nullptr},
                              {"reason", "先记下"},
                              {"confidence", 0.8}};
  // The two times depend on the clock and are removed before the exact comparison. The creation
  // time is checked on its own, for being text that the project's parser accepts.
  Json head = stored;
  head.erase("created_at");
  head.erase("updated_at");
  EXPECT_EQ(head.dump(), expected_head.dump());
  EXPECT_TRUE(timefmt::parse(stored["created_at"].get<std::string>()).has_value());

  // The same order in other spelling, without an id: merged into the first frame.
  RouterDecision second = make_decision(
      {{"decision", "create_pending"},
       {"pending_tasks", Json::array({{{"target_skill_id", "refund"},
                                       {"user_intent", "退款 a1，换成原路退回"},
                                       {"reason", ""},
                                       {"slot_hints", {{"order_id", " a1 "}, {"refund_type", "原路"}}}}})}});
  runtime.apply_decision(session, second);
  ASSERT_EQ(session.pending_tasks_json.size(), 1u);
  const Json& merged = session.pending_tasks_json[0];
  EXPECT_EQ(merged["task_id"], "task_first");
  // Merging keeps the identity of the stored frame: its id and creation time stay, although the
  // incoming task had no id and a later time.
  EXPECT_EQ(merged["created_at"], stored["created_at"]);
  // Normalising serves the comparison only. The incoming " a1 " matches A1 but is then stored as
  // it came, blanks included. refund_type is an identity field too, yet it does not block the
  // match, because the stored frame had no value for it.
  EXPECT_EQ(merged["slots"], Json({{"order_id", " a1 "}, {"refund_type", "原路"}}));
  EXPECT_EQ(merged["slot_hints"], merged["slots"]);
  EXPECT_EQ(merged["user_intent"], "退款 a1，换成原路退回");
  EXPECT_EQ(merged["reason"], "先记下");            // an empty incoming value keeps the stored one
  EXPECT_EQ(merged["source_message"], "我要退款");  // so does a null one
  EXPECT_EQ(merged["step_id"], "collect");

  // A task whose id is stored is ignored; one of another order is appended; one with a fresh id gets "task_".
  RouterDecision third =
      make_decision({{"decision", "create_pending"},
                     {"pending_tasks",
                      Json::array({{{"task_id", "task_first"}, {"target_skill_id", "refund"}, {"user_intent", "改掉"}},
                                   {{"target_skill_id", "refund"}, {"slot_hints", {{"order_id", "A2"}}}},
                                   {{"target_skill_id", "refund"}, {"slot_hints", {{"reason", "无标识"}}}},
                                   {{"target_skill_id", "refund"}, {"slot_hints", {{"reason", "无标识"}}}}})}});
  runtime.apply_decision(session, third);
  // One stored frame plus three of the four tasks gives four. The task reusing "task_first"
  // changes nothing, so its new intent must not show up. The two tasks with only a reason have the
  // same content but no identity slot, so they stay separate.
  const Json& frames = session.pending_tasks_json;
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["user_intent"], "退款 a1，换成原路退回");
  for (std::size_t i = 1; i < 4; ++i) {
    // rfind with position 0 is a starts-with test: it can match only at the beginning and then
    // returns 0. Frame 0 is skipped because its id was supplied and not generated.
    EXPECT_EQ(frames[i]["task_id"].get<std::string>().rfind("task_", 0), 0u) << i;
  }
  // Ids must differ even for tasks of equal content created in one call, since selecting, updating
  // and completing a stored task all go by id.
  EXPECT_NE(frames[2]["task_id"], frames[3]["task_id"]);
}

// Updates address frames by id alone. Removal has three spellings, the remove flag and the
// statuses "cancelled" and "completed"; any other status, such as "waiting", is stored on the
// frame.
TEST(SkillRuntimeFramesTest, TaskUpdatesPatchReplaceSlotsRemoveAndIgnoreUnknownIds) {
  // The id t2 appears twice on purpose: one removal must drop both frames, so of five stored
  // frames only t1 is left.
  const Json before = {
      {"tasks", Json::array({stored_frame("t1", "refund", "collect", {{"order_id", "A1"}, {"reason", "r"}}),
                             stored_frame("t2", "refund", "collect", {{"order_id", "A2"}}),
                             stored_frame("t3", "refund", "collect", {{"order_id", "A3"}}),
                             stored_frame("t4", "refund", "collect", {{"order_id", "A4"}}),
                             stored_frame("t2", "refund", "collect", {{"order_id", "A2b"}})})}};
  db::ChatSession session = make_session(before);
  RouterDecision decision = make_decision(
      {{"decision", "update_pending"},
       {"task_updates", Json::array({{{"task_id", "t1"},
                                      {"status", "waiting"},
                                      {"target_skill_id", "exchange"},
                                      {"target_step_id", "confirm"},
                                      {"user_intent", "换货"},
                                      {"slot_hints", {{"sku_id", "S9"}}}},
                                     {{"task_id", "t2"}, {"remove", true}},
                                     {{"task_id", "t3"}, {"status", "cancelled"}},
                                     {{"task_id", "t4"}, {"status", "completed"}},
                                     {{"task_id", "t_unknown"}, {"status", "waiting"}, {"slot_hints", {{"x", 1}}}}})}});
  SkillRuntime().apply_decision(session, decision);

  // A size of one also shows that the update for "t_unknown" created no frame.
  ASSERT_EQ(session.pending_tasks_json.size(), 1u);
  const Json& frame = session.pending_tasks_json[0];
  EXPECT_EQ(frame["task_id"], "t1");
  EXPECT_EQ(frame["status"], "waiting");
  EXPECT_EQ(frame["skill_id"], "exchange");
  EXPECT_EQ(frame["target_skill_id"], "exchange");
  EXPECT_EQ(frame["step_id"], "confirm");
  EXPECT_EQ(frame["target_step_id"], "confirm");
  EXPECT_EQ(frame["intent_summary"], "换货");
  EXPECT_EQ(frame["user_intent"], "换货");
  // An explicit update is taken as the full new slot set, so order A1 and the old reason slot
  // disappear. Equivalent new tasks, by contrast, merge their slots into the stored ones.
  EXPECT_EQ(frame["slots"], Json({{"sku_id", "S9"}}));  // replaced whole, not merged
  EXPECT_EQ(frame["slot_hints"], Json({{"sku_id", "S9"}}));
  EXPECT_FALSE(frame.contains("reason"));  // not given, not written
  EXPECT_TRUE(frame.contains("updated_at"));
}

// The id check looks at the id only: the second "t1" is refused although its skill differs, and
// the stored refund frame is not altered. A blank id counts as no id, so such a frame is stored
// and cannot collide. "running" is overwritten with "pending", and the bare string is ignored,
// which leaves 1 + 2 frames.
TEST(SkillRuntimeFramesTest, EnqueueStoresAPendingCopyUnlessTheIdIsStored) {
  db::ChatSession session = make_session({{"tasks", Json::array({stored_frame("t1", "refund", "a", Json::object())})}});
  SkillRuntime runtime;
  runtime.enqueue_task_frame(session, {{"task_id", "t1"}, {"skill_id", "other"}});
  runtime.enqueue_task_frame(session, {{"task_id", "t2"}, {"status", "running"}});
  runtime.enqueue_task_frame(session, {{"task_id", "  "}, {"skill_id", "blank id"}});
  runtime.enqueue_task_frame(session, "not a frame");
  const Json& frames = session.pending_tasks_json;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["skill_id"], "refund");
  EXPECT_EQ(frames[1]["status"], "pending");
  EXPECT_EQ(frames[2]["skill_id"], "blank id");
}

// ---- suspension and restoring ------------------------------------------------------------------------------

TEST(SkillRuntimeSuspendTest, WithoutAnActiveSkillNothingHappens) {
  // With no active skill the call must return before it changes anything. The waiting human
  // handoff stays, the malformed task entry is not tidied away, the update time is exactly the old
  // one and the bookkeeping leftover is still there, even though `enqueue` is true.
  db::ChatSession session =
      make_session({{"summary", "s"}, {"awaiting", {{"type", "human_handoff"}}}, {"tasks", Json::array({1})}});
  const Json before = session_view(session);
  EXPECT_FALSE(SkillRuntime().suspend_current_skill(session, true).has_value());
  EXPECT_EQ(session_view(session).dump(), before.dump());
  EXPECT_EQ(session.updated_at, kLongAgo);
  EXPECT_FALSE(session.resume_after_answer_json.is_null());
}

// The frame has to hold all that restoring needs, since the session keeps none of it. Its id is
// the active task id from the awaiting input, and that input is also copied whole. Message slots
// are stripped on the way, so only order_id reaches the frame.
TEST(SkillRuntimeSuspendTest, SuspendedFrameHoldsTheSessionAndTheSessionIsCleared) {
  db::ChatSession session = make_session({{"skill", "refund"},
                                          {"step", "collect"},
                                          {"slots", {{"order_id", "A1"}, {"user_message", "x"}}},
                                          {"awaiting", {{"task_id", "task_a"}, {"question_summary", "原因"}}},
                                          {"summary", "退款中"},
                                          {"question", "原因？"}});
  const std::optional<Json> frame = SkillRuntime().suspend_current_skill(session, true);
  ASSERT_TRUE(frame.has_value());
  Json head = *frame;
  head.erase("created_at");
  head.erase("updated_at");
  EXPECT_EQ(head.dump(), Json({{"task_id", "task_a"},
                               {"status", "pending"},
                               {"skill_id", "refund"},
                               {"target_skill_id", "refund"},
                               {"step_id", "collect"},
                               {"target_step_id", "collect"},
                               {"slots", {{"order_id", "A1"}}},
                               {"slot_hints", {{"order_id", "A1"}}},
                               {"intent_summary", nullptr},
                               {"user_intent", nullptr},
                               {"source_turn_id", nullptr},
                               {"source_message", nullptr},
                               {"parent_task_id", nullptr},
                               {"resume_policy", "resume_after_turn_tasks"},
                               {"summary", "退款中"},
                               {"last_agent_question", "原因？"},
                               {"awaiting_input", {{"task_id", "task_a"}, {"question_summary", "原因"}}}})
                             .dump());
  // Summary and question are cleared here as well, so the next skill does not start with the
  // previous one's text. The single stored task must agree with the returned frame, which shows
  // that `enqueue` stores the frame and still hands it back.
  EXPECT_EQ(session_view(session).dump(), Json({{"skill", nullptr},
                                                {"step", nullptr},
                                                {"slots", Json::object()},
                                                {"tasks", Json::array({frame_view(*frame)})},
                                                {"awaiting", nullptr},
                                                {"summary", nullptr},
                                                {"question", nullptr},
                                                {"status", "active"}})
                                              .dump());
  EXPECT_TRUE(session.resume_after_answer_json.is_null());
}

// Restoring must undo suspension for nested slots, a missing step, numeric values and awaiting
// inputs with and without a task id. In the third state the input holds only question_summary and
// comes back without a task_id: restoring gives back the input as saved, whereas switch_to_pending
// writes the frame's id into it.
TEST(SkillRuntimeSuspendTest, SuspendThenRestoreGivesBackTheSameSkillState) {
  const std::vector<Json> states = {
      {{"skill", "refund"},
       {"step", "collect"},
       {"slots", {{"order_id", "A1"}, {"nested", {{"k", Json::array({1, 2})}}}}},
       {"awaiting", {{"task_id", "task_a"}, {"expected_fields", {"reason"}}}},
       {"summary", "退款中"},
       {"question", "原因？"}},
      {{"skill", "invoice"}, {"step", "ask"}},  // no awaiting input: it comes back as {}
      {{"skill", "invoice"}, {"awaiting", {{"question_summary", "抬头"}}}, {"question", "抬头？"}},
      {{"skill", "refund"}, {"step", "end"}, {"slots", {{"sku_id", 7}}}, {"awaiting", Json::object()}},
  };
  SkillRuntime runtime;
  for (const Json& state : states) {
    db::ChatSession session = make_session(state);
    Json expected = session_view(session);
    if (expected["awaiting"].is_null()) expected["awaiting"] = Json::object();
    // Without `enqueue` the returned frame is the only copy of the suspended skill. The caller
    // must hold on to it, as the empty task list checked below confirms.
    const std::optional<Json> frame = runtime.suspend_current_skill(session);
    ASSERT_TRUE(frame.has_value()) << state.dump();
    EXPECT_TRUE(session.pending_tasks_json.empty()) << state.dump();
    runtime.restore_task_frame(session, *frame);
    EXPECT_EQ(session_view(session).dump(), expected.dump()) << state.dump();
  }
}

// Plays a turn with a main task and a follow-up. The main skill is held by the caller and not
// stored, so the follow-up's decision cannot select, merge or remove it. The follow-up is then
// suspended into the list before the main skill is restored; in the other order, suspension would
// take the main skill out instead.
TEST(SkillRuntimeSuspendTest, FollowUpTasksOfATurnRunBetweenSuspendAndRestore) {
  db::ChatSession session = make_session({{"skill", "refund"},
                                          {"step", "collect"},
                                          {"slots", {{"order_id", "A1"}}},
                                          {"awaiting", {{"task_id", "task_primary"}}},
                                          {"summary", "退款中"}});
  const Json primary_view = session_view(session);
  SkillRuntime runtime;
  const std::optional<Json> primary = runtime.suspend_current_skill(session);
  ASSERT_TRUE(primary.has_value());

  RouterDecision follow_up = make_decision({{"decision", "start_new_task"},
                                            {"target_skill_id", "invoice"},
                                            {"target_step_id", "ask"},
                                            {"slot_hints", {{"title", "公司"}}}});
  runtime.apply_decision(session, follow_up);
  EXPECT_EQ(session.active_skill_id, "invoice");
  ASSERT_TRUE(runtime.suspend_current_skill(session, true).has_value());
  runtime.restore_task_frame(session, *primary);

  // The main skill must come back exactly as it was; the only difference allowed in the session is
  // the one stored follow-up frame.
  Json expected = primary_view;
  ASSERT_EQ(session.pending_tasks_json.size(), 1u);
  expected["tasks"] = Json::array({frame_view(session.pending_tasks_json[0])});
  EXPECT_EQ(session_view(session).dump(), expected.dump());
  EXPECT_EQ(session.pending_tasks_json[0]["skill_id"], "invoice");
  EXPECT_EQ(session.pending_tasks_json[0]["slots"], Json({{"title", "公司"}}));
  EXPECT_EQ(session.pending_tasks_json[0]["status"], "pending");
  // The stored follow-up resumes later under its own id.
  const std::string follow_up_id = session.pending_tasks_json[0]["task_id"].get<std::string>();
  RouterDecision resume = make_decision({{"decision", "switch_to_pending"}, {"selected_task_id", follow_up_id}});
  runtime.apply_decision(session, resume);
  EXPECT_EQ(session.active_skill_id, "invoice");
  EXPECT_EQ(SkillRuntime::active_task_id(session), follow_up_id);
  // The list is empty because the resumed frame was taken out and the refund skill it replaced was
  // not stored.
  EXPECT_TRUE(session.pending_tasks_json.empty());
}

// The id is always returned as text, so the number 12 reads as "12". An empty string, a null, and
// an awaiting input that is not an object, even the plain text "task_a", all read as no id.
TEST(SkillRuntimeSuspendTest, ActiveTaskIdReadsOddAwaitingInputs) {
  struct Case {
    Json awaiting;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{{"task_id", "task_a"}}, "task_a"},    {{{"task_id", 12}}, "12"}, {{{"task_id", ""}}, std::nullopt},
      {{{"task_id", nullptr}}, std::nullopt}, {"task_a", std::nullopt},  {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    db::ChatSession session = make_session({{"awaiting", c.awaiting}});
    EXPECT_EQ(SkillRuntime::active_task_id(session), c.id) << c.awaiting.dump();
  }
}

// Stored JSON of the wrong shape must neither stop a turn nor survive it: a task list that is a
// string becomes [], and slots that are a string become {}. The selected task is then simply not
// found.
TEST(SkillRuntimeApplyDecisionTest, OddStoredDataNeverThrows) {
  SkillRuntime runtime;
  db::ChatSession session = make_session({{"skill", "refund"}, {"slots", "not an object"}, {"awaiting", "odd"}});
  session.pending_tasks_json = Json("not a list");
  RouterDecision decision = make_decision({{"decision", "switch_to_pending"}, {"selected_task_id", "t1"}});
  EXPECT_NO_THROW(runtime.apply_decision(session, decision));
  EXPECT_EQ(session.pending_tasks_json, Json::array());
  EXPECT_EQ(session.slots_json, Json::object());

  // The second round uses a frame that can be found but has wrong value types. The numeric skill 5
  // is activated as the text "5", and the awaiting input, which was the string "odd", becomes an
  // object holding just the task id.
  session.pending_tasks_json = Json::array({{{"task_id", "t1"}, {"skill_id", 5}, {"slots", Json::array()}}});
  RouterDecision again = make_decision({{"decision", "switch_to_pending"}, {"selected_task_id", "t1"}});
  EXPECT_NO_THROW(runtime.apply_decision(session, again));
  EXPECT_EQ(session.active_skill_id, "5");
  EXPECT_EQ(session.awaiting_input_json, Json({{"task_id", "t1"}}));
  // A frame that is not an object has to be tolerated, and completion must then cope with whatever
  // state these calls left behind.
  EXPECT_NO_THROW(runtime.restore_task_frame(session, Json::array()));
  EXPECT_NO_THROW(runtime.complete_current_skill(session));
}

}  // namespace
}  // namespace quorvia::core
