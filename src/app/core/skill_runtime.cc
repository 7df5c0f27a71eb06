/*
 * Turns a router decision into changes on a chat session, which runs one skill in its own fields
 * and keeps the other tasks as JSON frames in pending_tasks_json. apply_decision works in a fixed
 * order: clean the stored frames, update and extend them, take the selected one out, activate or
 * complete, then write the awaited input and slot hints. Completing, suspending and restoring use
 * the same frame helpers. The active task's id is kept under task_id in awaiting_input_json, so
 * code that replaces or clears that object must first read the id if it is still needed.
 */
#include "app/core/skill_runtime.h"

#include <utility>

#include "app/common/ids.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/session/slot_policy.h"

namespace quorvia::core {
namespace {

Json without_message_slots(const Json& slots) { return session::strip_router_generated_message_slots(slots); }

std::string now_iso() { return timefmt::to_iso(utc_now()); }

// The value under `key` as text; absent, null and non-objects read as none.
std::optional<std::string> text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // An empty string comes back as an empty string, not as none; first_text and non_empty are there
  // for callers to whom both mean the same.
  return json::value_text(*it);
}

// Reader of a dual-key value: the first key unless it is absent or empty, then the second.
std::optional<std::string> first_text(const Json& obj, std::string_view first, std::string_view second) {
  if (auto v = text_at(obj, first); v && !v->empty()) return v;
  if (auto v = text_at(obj, second); v && !v->empty()) return v;
  return std::nullopt;
}

// Frames written here carry both spellings with the same value; reading either one also covers a
// frame that holds just one of them.
std::optional<std::string> frame_skill(const Json& frame) { return first_text(frame, "skill_id", "target_skill_id"); }
std::optional<std::string> frame_step(const Json& frame) { return first_text(frame, "step_id", "target_step_id"); }
std::optional<std::string> frame_task_id(const Json& frame) { return text_at(frame, "task_id"); }

// A frame's slot values: `slots` when it is an object, else `slot_hints` when that is one, else {}.
Json frame_slots(const Json& frame) {
  if (!frame.is_object()) return Json::object();
  // An empty object still counts as an object, so empty `slots` win over filled `slot_hints`.
  if (auto it = frame.find("slots"); it != frame.end() && it->is_object()) return *it;
  if (auto it = frame.find("slot_hints"); it != frame.end() && it->is_object()) return *it;
  return Json::object();
}

using json::overlay;

// Writes both slot keys, or removes both when there is nothing to hold.
void set_frame_slots(Json& frame, const Json& slots) {
  // The frame must be an object, as erasing by key throws on other JSON types.
  if (slots.empty()) {
    frame.erase("slots");
    frame.erase("slot_hints");
    return;
  }
  frame["slots"] = slots;
  frame["slot_hints"] = slots;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Shared by apply_decision and select_frame. If the two disagreed, a frame could be taken out of
// the list and then not be activated.
bool is_running_decision(std::string_view decision) {
  return decision == kDecisionStartNewTask || decision == kDecisionContinueActive ||
         decision == kDecisionSwitchToPending;
}

// The stored frames as a list; anything else stored there reads as an empty list from now on.
Json& stored_frames(db::ChatSession& session) {
  if (!session.pending_tasks_json.is_array()) session.pending_tasks_json = Json::array();
  return session.pending_tasks_json;
}

bool has_task_id(const Json& frame, std::string_view task_id) {
  auto id = frame_task_id(frame);
  return id && *id == task_id;
}

// Removes every object frame that `drop` matches, and every entry that is not an object.
template <class Pred>
void remove_frames(db::ChatSession& session, Pred drop) {
  Json kept = Json::array();
  for (auto& frame : stored_frames(session)) {
    // The predicate sees the frame before it is moved; the old array with its emptied entries is
    // replaced right after the loop.
    if (frame.is_object() && !drop(frame)) kept.push_back(std::move(frame));
  }
  session.pending_tasks_json = std::move(kept);
}

// Clearing awaiting_input_json also loses the active task id, so callers take the id or a snapshot
// beforehand. The summary and the last question are not touched here.
void clear_skill_state(db::ChatSession& session) {
  session.active_skill_id.reset();
  session.active_step_id.reset();
  session.slots_json = Json::object();
  session.awaiting_input_json = nullptr;
  session.resume_after_answer_json = nullptr;
}

}  // namespace

// ---- public operations -------------------------------------------------------------------------------------

db::ChatSession& SkillRuntime::apply_decision(db::ChatSession& session, RouterDecision& decision) {
  // 1. Router-written message slots never reach a stored slot.
  decision.slot_hints = without_message_slots(decision.slot_hints);
  // The decision itself is changed, so the later steps and the caller see the cleaned hints.
  for (auto* tasks : {&decision.pending_tasks, &decision.task_frames, &decision.created_tasks}) {
    for (PendingTask& task : *tasks) task.slot_hints = without_message_slots(task.slot_hints);
  }
  for (TaskUpdate& update : decision.task_updates) update.slot_hints = without_message_slots(update.slot_hints);
  session.slots_json = without_message_slots(session.slots_json);

  // From here on each stored frame is an object whose two slot keys are either equal or both
  // absent, which the following steps build on.
  clean_stored_frames(session);              // 2.
  session.skill_stack_json = Json::array();  // 3.
  // Updates run before the new tasks are added, so an update in a decision cannot reach a task
  // queued by that same decision.
  apply_task_updates(session, decision);     // 4.
  append_pending_tasks(session, decision);
  session.resume_after_answer_json = nullptr;                  // 5.
  // Selecting after both lets a decision queue or change a task and pick it by id in one go; a
  // task that an update has just removed is no longer found.
  std::optional<Json> held = select_frame(session, decision);  // 6.

  // 7.
  const std::string& value = decision.decision;
  if (value == kDecisionHandoffHuman) {
    // A handoff changes the status only; the active skill, its step and the queue remain as they
    // are.
    session.status = "handoff";
  } else if (is_running_decision(value)) {
    activate_target(session, decision, held);
  } else if (value == kDecisionCompleteTask) {
    // With an id the completion concerns the queued task alone and the active skill's fields are
    // not cleared. Without one it ends the active skill.
    if (auto selected = non_empty(decision.selected_task_id)) {
      // The held frame is already out of the list; its duplicates under the same id go with it.
      remove_frames(session, [&](const Json& frame) { return has_task_id(frame, *selected); });
    } else {
      complete_current_skill(session);
    }
  }

  // Runs after activation so that the new awaited input can take over the task id which activation
  // has just set.
  if (decision.awaiting_input) apply_awaiting_input(session, *decision.awaiting_input);  // 8.

  // 9. "complete_task" hints describe the finished task, not the slots of whatever runs on.
  if (!decision.slot_hints.empty() && value != kDecisionCompleteTask) {
    session.slots_json = without_message_slots(overlay(session.slots_json, decision.slot_hints));
  }

  session.updated_at = utc_now();  // 10.
  return session;
}

// The task id and the snapshot are read first, because clear_skill_state wipes what both are made
// of. The snapshot is not stored; it only serves to find queued frames that describe the same task
// under another id.
db::ChatSession& SkillRuntime::complete_current_skill(db::ChatSession& session) {
  const std::optional<std::string> task_id = active_task_id(session);
  const Json snapshot = snapshot_active_skill(session, kTaskStatusCompleted, nullptr);
  remove_frames(session, [&](const Json& frame) {
    if (task_id && has_task_id(frame, *task_id)) return true;
    // The snapshot is null when no skill was active, and then only the task id can match.
    return !snapshot.is_null() && frames_equivalent(frame, snapshot);
  });
  clear_skill_state(session);
  session.skill_stack_json = Json::array();
  session.updated_at = utc_now();
  return session;
}

// Returns the frame even when it is not queued, so a caller passing enqueue as false holds the
// only copy. Without an active skill it returns none and leaves the session unchanged.
std::optional<Json> SkillRuntime::suspend_current_skill(db::ChatSession& session, bool enqueue) {
  Json frame = snapshot_active_skill(session, kTaskStatusPending, Json(std::string(kResumeAfterTurnTasks)));
  if (frame.is_null()) return std::nullopt;
  // The snapshot does not include the awaited input, so it is added here, before clear_skill_state
  // resets it.
  frame["awaiting_input"] = session.awaiting_input_json.is_object() ? session.awaiting_input_json : Json::object();
  if (enqueue) enqueue_task_frame(session, frame);
  clear_skill_state(session);
  session.summary.reset();
  session.last_agent_question.reset();
  session.updated_at = utc_now();
  return frame;
}

// Overwrites the active skill without saving it and does not take the frame out of the queue. A
// caller that wants to keep the running skill has to suspend it first.
db::ChatSession& SkillRuntime::restore_task_frame(db::ChatSession& session, const Json& frame) {
  if (!frame.is_object()) return session;
  activate_frame(session, frame);
  // The frame's own copy wins over the task id just set, so the session waits exactly as it did at suspension.
  if (auto it = frame.find("awaiting_input"); it != frame.end() && it->is_object()) {
    session.awaiting_input_json = *it;
  }
  session.updated_at = utc_now();
  return session;
}

void SkillRuntime::enqueue_task_frame(db::ChatSession& session, const Json& frame) {
  if (!frame.is_object()) return;
  Json& frames = stored_frames(session);
  if (auto id = frame_task_id(frame); id && !text::is_blank(*id)) {
    // A frame whose id is already queued is ignored and the stored one stays unchanged. A frame
    // with a missing or blank id skips this check and is appended.
    for (const Json& stored : frames) {
      if (has_task_id(stored, *id)) return;
    }
  }
  Json copy = frame;
  // Whatever status the frame had, it is queued as pending; the caller's frame is not modified.
  copy["status"] = std::string(kTaskStatusPending);
  frames.push_back(std::move(copy));
}

std::optional<std::string> SkillRuntime::active_task_id(const db::ChatSession& session) {
  return non_empty(text_at(session.awaiting_input_json, "task_id"));
}

// Same skill, at least one identity field in common, and no common field that differs. With fields
// x and y, {x:1, y:2} matches {x:1}, but {x:1} does not match {y:2} because they share nothing.
// Task ids play no part.
bool SkillRuntime::frames_equivalent(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  if (frame_skill(a) != frame_skill(b)) return false;  // two frames without a skill compare equal here
  const Json ids_a = identity_values(a);
  const Json ids_b = identity_values(b);
  // Without identity values nothing shows that two tasks are the same, so two frames of one skill
  // stay separate.
  if (ids_a.empty() || ids_b.empty()) return false;
  bool shared = false;
  for (const auto& [key, value] : ids_a.items()) {
    auto it = ids_b.find(key);
    if (it == ids_b.end()) continue;
    if (*it != value) return false;
    shared = true;
  }
  return shared;
}

// ---- frames ------------------------------------------------------------------------------------------------

Json SkillRuntime::snapshot_active_skill(const db::ChatSession& session, std::string_view status,
                                         const Json& resume_policy) {
  // Null tells the callers that no skill is active; both test for it before using the frame.
  if (!non_empty(session.active_skill_id)) return nullptr;
  const std::string now = now_iso();
  const Json slots = without_message_slots(session.slots_json);
  Json frame = Json::object();
  // Keeps the id the task already has, so a suspended task can still be addressed by it; a new id
  // is made only for a task that had none.
  frame["task_id"] = active_task_id(session).value_or(new_id("task"));
  frame["status"] = std::string(status);
  frame["skill_id"] = *session.active_skill_id;
  frame["target_skill_id"] = *session.active_skill_id;
  frame["step_id"] = json::text_or_null(session.active_step_id);
  frame["target_step_id"] = json::text_or_null(session.active_step_id);
  frame["slots"] = slots;
  frame["slot_hints"] = slots;
  frame["intent_summary"] = nullptr;
  frame["user_intent"] = nullptr;
  frame["source_turn_id"] = nullptr;
  frame["source_message"] = nullptr;
  frame["parent_task_id"] = nullptr;
  frame["resume_policy"] = resume_policy;
  frame["summary"] = json::text_or_null(session.summary);
  frame["last_agent_question"] = json::text_or_null(session.last_agent_question);
  frame["created_at"] = now;
  frame["updated_at"] = now;
  return frame;
}

// Builds a frame of nearly the same shape as a snapshot, plus reason and confidence. What the task
// does not state is written as null, and merge_frames skips nulls, so such gaps do not erase
// stored values.
Json SkillRuntime::frame_from_task(const PendingTask& task) {
  const std::string now = now_iso();
  const Json slots = without_message_slots(task.slot_hints);
  Json frame = Json::object();
  // An id of blanks only is replaced by a new one; any other id is kept as given, untrimmed.
  const std::optional<std::string> own_id =
      task.task_id && !text::is_blank(*task.task_id) ? task.task_id : std::nullopt;
  frame["task_id"] = own_id.value_or(new_id("task"));
  frame["status"] = task.status.empty() ? std::string(kTaskStatusPending) : task.status;
  frame["skill_id"] = json::text_or_null(task.target_skill_id);
  frame["target_skill_id"] = json::text_or_null(task.target_skill_id);
  frame["step_id"] = json::text_or_null(task.target_step_id);
  frame["target_step_id"] = json::text_or_null(task.target_step_id);
  frame["slots"] = slots;
  frame["slot_hints"] = slots;
  frame["intent_summary"] = json::text_or_null(task.user_intent);
  frame["user_intent"] = json::text_or_null(task.user_intent);
  frame["source_turn_id"] = nullptr;
  frame["source_message"] = json::text_or_null(task.source_message);
  frame["parent_task_id"] = nullptr;
  frame["resume_policy"] = nullptr;
  frame["reason"] = json::text_or_null(task.reason);
  frame["confidence"] = task.confidence;
  frame["created_at"] = now;
  frame["updated_at"] = now;
  return frame;
}

void SkillRuntime::clean_stored_frames(db::ChatSession& session) {
  // The predicate drops nothing, but remove_frames discards entries that are not objects, which
  // the key access below depends on.
  remove_frames(session, [](const Json&) { return false; });
  for (Json& frame : session.pending_tasks_json) {
    Json hints = frame.contains("slot_hints") ? frame["slot_hints"] : Json::object();
    Json slots = frame.contains("slots") ? frame["slots"] : Json::object();
    // Both keys end up with the same combined and filtered object, so it no longer matters which
    // one a reader picks.
    set_frame_slots(frame, without_message_slots(overlay(hints, slots)));
  }
}

// Updates apply in the order given, to each stored frame with the id, and only the fields an
// update carries are changed. An id that is not stored has no effect, and neither has an update
// that follows the removal of its task.
void SkillRuntime::apply_task_updates(db::ChatSession& session, const RouterDecision& decision) {
  for (const TaskUpdate& update : decision.task_updates) {
    const std::string status = update.status.value_or("");
    // Finished and cancelled tasks leave the list instead of staying in it with a final status;
    // the rest of such an update is ignored.
    if (update.remove || status == "removed" || status == "cancelled" || status == "completed") {
      remove_frames(session, [&](const Json& frame) { return has_task_id(frame, update.task_id); });
      continue;
    }
    const Json hints = without_message_slots(update.slot_hints);
    for (Json& frame : stored_frames(session)) {
      if (!has_task_id(frame, update.task_id)) continue;
      if (update.status) frame["status"] = *update.status;
      if (update.target_skill_id) {
        frame["skill_id"] = *update.target_skill_id;
        frame["target_skill_id"] = *update.target_skill_id;
      }
      if (update.target_step_id) {
        frame["step_id"] = *update.target_step_id;
        frame["target_step_id"] = *update.target_step_id;
      }
      if (update.user_intent) {
        frame["intent_summary"] = *update.user_intent;
        frame["user_intent"] = *update.user_intent;
      }
      if (update.reason) frame["reason"] = *update.reason;
      if (update.source_message) frame["source_message"] = *update.source_message;
      frame["updated_at"] = now_iso();
      // An update states the task's slots as they are now: no merge with what was stored.
      if (!hints.empty()) set_frame_slots(frame, hints);
    }
  }
}

// Each task ends in one of three ways: dropped if its id is already stored, merged into the first
// equivalent frame, or appended. As the list grows within the loop, two equivalent tasks in one
// decision also become one frame.
void SkillRuntime::append_pending_tasks(db::ChatSession& session, const RouterDecision& decision) {
  for (const PendingTask& task : decision.pending_tasks) {
    Json incoming = frame_from_task(task);
    Json& frames = stored_frames(session);
    const std::string id = frame_task_id(incoming).value_or("");
    bool known = false;
    // A known id wins over everything else: the incoming values are discarded, since changes to a
    // stored task come in through task_updates.
    for (const Json& stored : frames) known = known || has_task_id(stored, id);
    if (known) continue;
    bool merged = false;
    for (Json& stored : frames) {
      if (frames_equivalent(stored, incoming)) {
        // The merged frame stays in its place in the queue and keeps its stored task id, so
        // references to that id still work.
        stored = merge_frames(stored, incoming);
        merged = true;
        break;
      }
    }
    if (!merged) frames.push_back(std::move(incoming));
  }
}

Json SkillRuntime::merge_frames(const Json& existing, const Json& incoming) {
  Json out = existing.is_object() ? existing : Json::object();
  // Taken before the loop changes anything; the loop skips both slot keys, and set_frame_slots
  // writes the combined result at the end.
  const Json slots = without_message_slots(overlay(frame_slots(out), frame_slots(incoming)));
  if (incoming.is_object()) {
    for (const auto& [key, value] : incoming.items()) {
      if (key == "slots" || key == "slot_hints" || key == "task_id" || key == "created_at") continue;
      // Only null and empty text count as "not stated". Other values replace the stored ones, even
      // a confidence of 0 or an empty object.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      out[key] = value;
    }
    for (const char* key : {"task_id", "created_at"}) {
      // The stored id and creation time identify the older task, so the incoming ones only fill a
      // gap.
      auto it = out.find(key);
      if ((it == out.end() || it->is_null()) && incoming.contains(key)) out[key] = incoming[key];
    }
  }
  set_frame_slots(out, slots);
  out["updated_at"] = now_iso();
  return out;
}

// ---- selection and activation ------------------------------------------------------------------------------

std::optional<Json> SkillRuntime::select_frame(db::ChatSession& session, const RouterDecision& decision) {
  const auto selected = non_empty(decision.selected_task_id);
  if (!selected) return std::nullopt;
  // A decision that neither runs nor completes a task leaves the named frame where and as it is.
  if (!is_running_decision(decision.decision) && decision.decision != kDecisionCompleteTask) return std::nullopt;
  Json& frames = stored_frames(session);
  for (auto it = frames.begin(); it != frames.end(); ++it) {
    if (!has_task_id(*it, *selected)) continue;
    Json held = std::move(*it);
    // The frame has to be moved out before the erase. Erasing invalidates the iterator, which is
    // fine only because the function returns without stepping the loop again.
    frames.erase(it);
    // The hints go into the held frame because activation replaces the session's slots with the
    // frame's. Without hints the frame keeps its slots and its updated_at.
    if (!decision.slot_hints.empty()) {
      Json slots = overlay(held.contains("slot_hints") ? held["slot_hints"] : Json::object(),
                           held.contains("slots") ? held["slots"] : Json::object());
      slots = without_message_slots(overlay(slots, decision.slot_hints));
      held["slots"] = slots;
      held["slot_hints"] = slots;
      held["updated_at"] = now_iso();
    }
    return held;
  }
  return std::nullopt;
}

void SkillRuntime::activate_target(db::ChatSession& session, const RouterDecision& decision,
                                   const std::optional<Json>& held) {
  // A held frame takes precedence: its own skill and step are used and the decision's targets are
  // ignored.
  if (held) {
    activate_frame(session, *held);
    return;
  }
  const auto target_skill = non_empty(decision.target_skill_id);
  // A target step alone changes nothing, since no skill is named that it could belong to.
  if (!target_skill) return;
  const auto target_step = non_empty(decision.target_step_id);
  // Reached when no stored frame was selected: the skill starts with the hints as its only slots,
  // and a missing target step leaves it without a step.
  if (decision.decision == kDecisionSwitchToPending) {
    session.active_skill_id = target_skill;
    session.active_step_id = target_step;
    session.slots_json = decision.slot_hints;
    set_active_task_id(session, std::nullopt);
    return;
  }
  // "continue_active" only starts a skill when none runs; it never replaces one.
  if (!non_empty(session.active_skill_id) || decision.decision == kDecisionStartNewTask) {
    session.active_skill_id = target_skill;
    session.slots_json = decision.slot_hints;
    // The old task's id must not carry over, or the new skill would be taken for that task when it
    // is suspended or completed.
    set_active_task_id(session, std::nullopt);
  }
  // For "continue_active" with a running skill this is the only effect. If A runs and the decision
  // names skill B with step s2, A stays active with its slots and moves to s2.
  if (target_step) session.active_step_id = target_step;
}

// Replaces skill, step, slots, summary and last question together; what the frame lacks becomes
// none or empty, so these values do not leak in from the previous task.
void SkillRuntime::activate_frame(db::ChatSession& session, const Json& frame) {
  session.active_skill_id = frame_skill(frame);
  session.active_step_id = frame_step(frame);
  session.slots_json = without_message_slots(frame_slots(frame));
  session.summary = text_at(frame, "summary");
  session.last_agent_question = text_at(frame, "last_agent_question");
  if (auto it = frame.find("awaiting_input"); it != frame.end() && it->is_object()) {
    session.awaiting_input_json = *it;
  }
  // Must come last: the id is written into awaiting_input_json, which the lines above may just
  // have replaced.
  set_active_task_id(session, frame_task_id(frame));
}

// With an id, the awaited input becomes an object if it was none. Without one, only the key is
// removed, and an object left empty turns to null: {"task_id":"t1"} becomes null, while
// {"task_id":"t1","x":1} becomes {"x":1}.
void SkillRuntime::set_active_task_id(db::ChatSession& session, const std::optional<std::string>& task_id) {
  Json& awaiting = session.awaiting_input_json;
  if (task_id && !task_id->empty()) {
    if (!awaiting.is_object()) awaiting = Json::object();
    awaiting["task_id"] = *task_id;
    return;
  }
  if (!awaiting.is_object()) return;
  awaiting.erase("task_id");
  if (awaiting.empty()) awaiting = nullptr;
}

void SkillRuntime::apply_awaiting_input(db::ChatSession& session, const AwaitingInput& awaiting) {
  // Read before the assignment below overwrites the object that holds it. An id named by the new
  // awaited input wins; otherwise the current one is put back.
  const std::optional<std::string> current = active_task_id(session);
  session.awaiting_input_json = rec::to_json(awaiting);
  if (!non_empty(awaiting.task_id) && current) session.awaiting_input_json["task_id"] = *current;
}

// ---- equivalence -------------------------------------------------------------------------------------------

Json SkillRuntime::identity_values(const Json& frame) {
  const Json slots = without_message_slots(frame_slots(frame));
  Json ids = Json::object();
  for (std::string_view name : kTaskIdentityFields) {
    auto it = slots.find(name);
    if (it == slots.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    // Compared trimmed and in lower case, so " AB12 " and "ab12" identify the same task.
    ids[std::string(name)] = text::to_lower(text::trim(json::value_text(*it)));
  }
  return ids;
}

}  // namespace quorvia::core
