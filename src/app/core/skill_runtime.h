// Skill runtime: the one place that moves a chat session's skill state. It applies router decisions to the active
// skill and the stored task frames, completes the active skill, suspends it into a frame and restores it again.
// Stateless; it changes only the session row in memory (the caller commits) and never throws on odd stored data:
// entries that are not objects are skipped or dropped, missing keys read as absent.
//
// A task frame is one object of `pending_tasks_json`. Several of its values are written under two keys (skill_id and
// target_skill_id, step_id and target_step_id, slots and slot_hints, intent_summary and user_intent) so that frames
// written by older code still read; readers take the first key of a pair and fall back to the second.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/core/router_decision.h"
#include "app/db/models/conversations.h"

namespace quorvia::core {

// Slot names that identify the object of a task: frames of one skill that agree on them are the same task.
inline constexpr std::array<std::string_view, 10> kTaskIdentityFields = {
    "sku_id",      "order_id",     "tool_name",      "product_id",     "document_id",
    "refund_type", "product_name", "product_name_1", "product_name_2", "knowledge_base_id"};

inline constexpr std::string_view kTaskStatusPending = "pending";
inline constexpr std::string_view kTaskStatusCompleted = "completed";
inline constexpr std::string_view kResumeAfterTurnTasks = "resume_after_turn_tasks";

class SkillRuntime {
 public:
  // Applies one router decision to the session; the decision's slot hints (its own, its tasks' and its task
  // updates') are cleaned of router-written message slots in place.
  db::ChatSession& apply_decision(db::ChatSession& session, RouterDecision& decision);

  // Ends the active skill: its frames (by the active task id) and every frame equivalent to it are removed, the
  // active skill, step, slots and awaiting input are cleared; summary and last question stay.
  db::ChatSession& complete_current_skill(db::ChatSession& session);

  // Takes the active skill out into a "pending" frame (with a copy of what the session waits for) and clears the
  // session's skill state; with `enqueue` the frame is also stored. Nothing when no skill is active.
  std::optional<Json> suspend_current_skill(db::ChatSession& session, bool enqueue = false);

  // Makes the frame the active skill again, waiting for exactly what the frame says it waited for.
  db::ChatSession& restore_task_frame(db::ChatSession& session, const Json& frame);

  // Stores a "pending" copy of the frame at the end, unless a stored frame already has its (non-blank) task id.
  void enqueue_task_frame(db::ChatSession& session, const Json& frame);

  // The task id kept in the session's awaiting input (`task_id`, as text), when there is one.
  static std::optional<std::string> active_task_id(const db::ChatSession& session);

  // Same skill (two frames without a skill count as the same), both with identity values, at least one identity
  // key shared and every shared key equal (values trimmed and lower-cased).
  static bool frames_equivalent(const Json& a, const Json& b);

 private:
  static Json snapshot_active_skill(const db::ChatSession& session, std::string_view status, const Json& resume_policy);
  static Json frame_from_task(const PendingTask& task);
  static void clean_stored_frames(db::ChatSession& session);
  static void apply_task_updates(db::ChatSession& session, const RouterDecision& decision);
  static void append_pending_tasks(db::ChatSession& session, const RouterDecision& decision);
  static Json merge_frames(const Json& existing, const Json& incoming);
  static std::optional<Json> select_frame(db::ChatSession& session, const RouterDecision& decision);
  static void activate_target(db::ChatSession& session, const RouterDecision& decision,
                              const std::optional<Json>& held);
  static void activate_frame(db::ChatSession& session, const Json& frame);
  static void set_active_task_id(db::ChatSession& session, const std::optional<std::string>& task_id);
  static void apply_awaiting_input(db::ChatSession& session, const AwaitingInput& awaiting);
  static Json identity_values(const Json& frame);
};

}  // namespace quorvia::core
