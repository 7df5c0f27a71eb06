// The router's result and the task records it carries. The whole agent runtime shares them: the skill runtime
// applies a decision to the session, the turn engine reads it to pick the later stages. They read model answers
// leniently (numeric texts for numbers, unknown keys ignored) and write their keys in declaration order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"

namespace quorvia::core {

inline constexpr std::string_view kDecisionContinueActive = "continue_active";
inline constexpr std::string_view kDecisionSwitchToPending = "switch_to_pending";
inline constexpr std::string_view kDecisionCreatePending = "create_pending";
inline constexpr std::string_view kDecisionUpdatePending = "update_pending";
inline constexpr std::string_view kDecisionCompleteTask = "complete_task";
inline constexpr std::string_view kDecisionStartNewTask = "start_new_task";
inline constexpr std::string_view kDecisionAnswerOnly = "answer_only";
inline constexpr std::string_view kDecisionHandoffHuman = "handoff_human";
inline constexpr std::string_view kDecisionClarify = "clarify";

// The nine decision values, in their declared order.
inline constexpr std::array<std::string_view, 9> kRouterDecisionValues = {
    kDecisionContinueActive, kDecisionSwitchToPending, kDecisionCreatePending,
    kDecisionUpdatePending,  kDecisionCompleteTask,    kDecisionStartNewTask,
    kDecisionAnswerOnly,     kDecisionHandoffHuman,    kDecisionClarify,
};

// The literal choice of a decision field.
rec::OneOf router_decision_values();

// One task of a turn or one task stored for later.
struct PendingTask {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::optional<std::string> task_id;
  std::string status = "pending";
  std::string decision = std::string(kDecisionStartNewTask);
  std::optional<std::string> target_skill_id;
  std::optional<std::string> target_step_id;
  double confidence = 0.0;
  std::optional<std::string> user_intent;
  std::optional<std::string> reason;
  std::optional<std::string> source_message;
  Json slot_hints = Json::object();

  template <class V>
  void fields(V& v) {
    v("task_id", task_id);
    v("status", status);
    v("decision", decision, router_decision_values());
    v("target_skill_id", target_skill_id);
    v("target_step_id", target_step_id);
    v("confidence", confidence);
    v("user_intent", user_intent);
    v("reason", reason);
    v("source_message", source_message);
    v("slot_hints", slot_hints, rec::check(rec::json_object));
  }
};

// A change to a stored pending task; `remove` drops it.
struct TaskUpdate {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> target_skill_id;
  std::optional<std::string> target_step_id;
  std::optional<std::string> user_intent;
  std::optional<std::string> reason;
  std::optional<std::string> source_message;
  Json slot_hints = Json::object();
  bool remove = false;

  template <class V>
  void fields(V& v) {
    v("task_id", task_id, rec::required);
    v("status", status);
    v("target_skill_id", target_skill_id);
    v("target_step_id", target_step_id);
    v("user_intent", user_intent);
    v("reason", reason);
    v("source_message", source_message);
    v("slot_hints", slot_hints, rec::check(rec::json_object));
    v("remove", remove);
  }
};

// What the assistant waits for after a turn.
struct AwaitingInput {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::optional<std::string> task_id;
  std::optional<std::string> skill_id;
  std::optional<std::string> step_id;
  std::vector<std::string> expected_fields;
  std::optional<std::string> question_summary;
  std::optional<std::string> turn_id;

  template <class V>
  void fields(V& v) {
    v("task_id", task_id);
    v("skill_id", skill_id);
    v("step_id", step_id);
    v("expected_fields", expected_fields);
    v("question_summary", question_summary);
    v("turn_id", turn_id);
  }
};

struct RouterDecision {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string decision;
  std::optional<std::string> selected_task_id;
  std::optional<std::string> target_skill_id;
  std::optional<std::string> target_step_id;
  double confidence = 0.0;  // not range-checked
  std::optional<std::string> user_intent;
  std::optional<std::string> general_intent;
  std::optional<std::string> reason;
  std::optional<std::string> source_message;
  std::optional<std::string> clarification_question;
  Json slot_hints = Json::object();
  std::vector<PendingTask> task_frames;  // in running order: the first runs now
  std::vector<PendingTask> pending_tasks;
  std::vector<TaskUpdate> task_updates;
  std::vector<PendingTask> created_tasks;  // older form of task_frames; empty after normalisation
  std::optional<AwaitingInput> awaiting_input;

  template <class V>
  void fields(V& v) {
    v("decision", decision, rec::required, router_decision_values());
    v("selected_task_id", selected_task_id);
    v("target_skill_id", target_skill_id);
    v("target_step_id", target_step_id);
    v("confidence", confidence);
    v("user_intent", user_intent);
    v("general_intent", general_intent);
    v("reason", reason);
    v("source_message", source_message);
    v("clarification_question", clarification_question);
    v("slot_hints", slot_hints, rec::check(rec::json_object));
    v("task_frames", task_frames);
    v("pending_tasks", pending_tasks);
    v("task_updates", task_updates);
    v("created_tasks", created_tasks);
    v("awaiting_input", awaiting_input);
  }
};

}  // namespace quorvia::core
