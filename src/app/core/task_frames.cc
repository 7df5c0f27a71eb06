// What the follow-up runner reads off the task frames: the router's own for this message, or the session's stored
// pending tasks.
#include "app/core/task_frames.h"

#include <utility>

#include "app/common/json_number.h"
#include "app/common/text.h"
#include "app/core/skill_runtime.h"

namespace quorvia::core {

namespace {

// Stands in for the reason of a frame that brings none of its own.
constexpr std::string_view kFrameOrderReason = "按 Router 本轮 task_frames 顺序继续执行。";

std::string trimmed(const std::optional<std::string>& value) { return text::trim(value.value_or("")); }

// The text of a frame's first present key among two (readers take the first of each pair).
std::string frame_text(const Json& frame, std::string_view first, std::string_view second) {
  // An empty value counts as absent: {"skill_id": "", "target_skill_id": "refund"} gives "refund".
  // Callers that want a single key pass it twice.
  for (std::string_view key : {first, second}) {
    const auto it = frame.find(key);
    if (it == frame.end() || it->is_null()) continue;
    std::string value = json::value_text(*it);
    if (!value.empty()) return value;
  }
  return {};
}

// A frame without a status, or with a null one, counts as pending.
bool frame_is_pending(const Json& frame) {
  const auto it = frame.find("status");
  return it == frame.end() || it->is_null() || json::value_text(*it) == kTaskStatusPending;
}

// Returns a copy, and an empty list when the stored value is not an array, so callers can loop
// without checking.
Json pending_tasks_of(const db::ChatSession& chat_session) {
  return chat_session.pending_tasks_json.is_array() ? chat_session.pending_tasks_json : Json::array();
}

}  // namespace

// The first frame is dropped when it targets the skill the decision itself starts, or that skill
// would run twice. With frames A, B and target A the result is B; with target C both stay. Later
// frames are not compared.
std::vector<PendingTask> turn_followup_task_frames(const RouterDecision& router_decision) {
  const std::vector<PendingTask>& frames = router_decision.task_frames;
  if (frames.empty()) return {};
  if (frames.front().target_skill_id == router_decision.target_skill_id) {
    return std::vector<PendingTask>(frames.begin() + 1, frames.end());
  }
  return frames;
}

// Takes the first usable frame in stored order, passing over those without a skill or a task id.
std::optional<std::string> next_pending_task_id(const db::ChatSession& chat_session) {
  for (const Json& frame : pending_tasks_of(chat_session)) {
    if (!frame.is_object() || !frame_is_pending(frame)) continue;
    if (frame_text(frame, "skill_id", "target_skill_id").empty()) continue;
    std::string task_id = text::trim(frame_text(frame, "task_id", "task_id"));
    if (!task_id.empty()) return task_id;
  }
  return std::nullopt;
}

// Only the stored id is trimmed, so `task_id` must come in trimmed. The status is not looked at.
std::optional<Json> find_task_frame(const db::ChatSession& chat_session, std::string_view task_id) {
  for (const Json& frame : pending_tasks_of(chat_session)) {
    if (frame.is_object() && text::trim(frame_text(frame, "task_id", "task_id")) == task_id) return frame;
  }
  return std::nullopt;
}

// Gives nothing when the task is not stored or names no skill, as there would be nothing to switch
// to.
std::optional<RouterDecision> router_decision_from_task_frame(const db::ChatSession& chat_session,
                                                              std::string_view task_id, std::string_view order_reason) {
  const std::optional<Json> frame = find_task_frame(chat_session, task_id);
  if (!frame) return std::nullopt;
  const std::string skill_id = frame_text(*frame, "skill_id", "target_skill_id");
  if (skill_id.empty()) return std::nullopt;
  RouterDecision decision;
  decision.decision = std::string(kDecisionSwitchToPending);
  decision.selected_task_id = std::string(task_id);
  decision.target_skill_id = skill_id;
  if (std::string step = frame_text(*frame, "step_id", "target_step_id"); !step.empty()) {
    decision.target_step_id = std::move(step);
  }
  // A missing or non-numeric confidence becomes 0.0.
  decision.confidence = json::number_value(json::member(*frame, "confidence")).value_or(0.0);
  if (std::string intent = frame_text(*frame, "intent_summary", "user_intent"); !intent.empty()) {
    decision.user_intent = std::move(intent);
  }
  decision.reason = std::string(order_reason);
  if (std::string source = frame_text(*frame, "source_message", "source_message"); !source.empty()) {
    decision.source_message = std::move(source);
  }
  // Any `slots` object wins over the hints, even an empty one; the hints are used only when
  // `slots` is no object.
  const Json slots = frame->value("slots", Json());
  const Json hints = frame->value("slot_hints", Json());
  decision.slot_hints = slots.is_object() ? slots : (hints.is_object() ? hints : Json::object());
  return decision;
}

RouterDecision router_decision_from_turn_task_frame(const PendingTask& frame) {
  RouterDecision decision;
  decision.decision = std::string(kDecisionStartNewTask);
  decision.target_skill_id = frame.target_skill_id;
  decision.target_step_id = frame.target_step_id;
  decision.confidence = frame.confidence;
  decision.user_intent = frame.user_intent;
  // The dereference is valid because a non-blank trimmed text implies that a reason is present.
  // The reason is passed on untrimmed.
  decision.reason = trimmed(frame.reason).empty() ? std::string(kFrameOrderReason) : *frame.reason;
  decision.source_message = frame.source_message;
  decision.slot_hints = frame.slot_hints.is_object() ? frame.slot_hints : Json::object();
  // Carries only this frame. As its skill equals the decision's target,
  // turn_followup_task_frames() finds no follow-up in the result, and the other frames are not
  // started again from here.
  decision.task_frames = {frame};
  return decision;
}

}  // namespace quorvia::core
