// The decisions that move a session along its skill's card or close the skill.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/next_step.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/skill_runtime.h"
#include "app/core/slot_value.h"
#include "app/core/step_agent.h"

namespace quorvia::core {

namespace {

// Treats an empty id like a missing one, so callers have a single "no skill" or "no step" case to
// handle.
std::optional<std::string> id_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

using json::text_or_null;

// Null and an empty array count as unset. Anything else, such as ["legacy"] or even an empty
// object, counts as set and gets cleaned up.
bool legacy_stack_set(const Json& stack) { return !stack.is_null() && !(stack.is_array() && stack.empty()); }

}  // namespace

// Returns true only when the session moved. Each refusal leaves the session and the step result
// unchanged and records no event.
bool AgentLoop::_advance_after_successful_tool(std::string_view tenant_id, db::ChatSession& chat_session,
                                               const db::Skill* active_skill, StepAgentResult& step_result,
                                               const std::optional<tools::ToolResult>& tool_result) {
  const std::optional<std::string> skill_id = id_or_none(chat_session.active_skill_id);
  if (active_skill == nullptr || !skill_id || !step_result.tool_call) return false;
  if (step_result.tool_call->name.starts_with(kGeneralSkillToolPrefix)) return false;
  const std::string from_step = chat_session.active_step_id.value_or("");
  // A step result that names a different step has already chosen its way, so the graph must not
  // overrule it. Naming the current step is no such choice and lets the move go on.
  if (const std::optional<std::string> named = named_next_step(step_result); named && *named != from_step) {
    return false;
  }
  if (!tool_result || !tool_result->success) return false;

  const std::optional<std::string> next =
      next_step_after_successful_tool(*active_skill, from_step, chat_session.slots_json);
  if (!next) return false;
  // The session and the step result must agree on the new step, because later code may read either
  // of them.
  chat_session.active_step_id = *next;
  step_result.next_step_id = *next;
  _write_session_columns(chat_session, {"active_step_id"});
  events_.record(std::string(tenant_id), chat_session.id, "skill_step_changed",
                 Json{{"from_skill_id", *skill_id},
                      {"to_skill_id", *skill_id},
                      {"from_step_id", from_step.empty() ? Json(nullptr) : Json(from_step)},
                      {"to_step_id", *next},
                      {"reason", "tool_completed"}});
  return true;
}

void AgentLoop::_complete_active_skill(std::string_view tenant_id, db::ChatSession& chat_session,
                                       const db::Skill* skill, std::string_view reason) {
  // Both ids are copied first because completing the skill changes the session; the event below
  // needs the old values.
  const std::optional<std::string> before_skill = id_or_none(chat_session.active_skill_id);
  const std::optional<std::string> before_step = id_or_none(chat_session.active_step_id);
  SkillRuntime().complete_current_skill(chat_session);
  // Just the named columns are written, so a session field that completion starts to change has to
  // be added here as well.
  _write_session_columns(
      chat_session, {"active_skill_id", "active_step_id", "slots_json", "pending_tasks_json", "awaiting_input_json",
                     "skill_stack_json", "resume_after_answer_json", "updated_at"});
  // Falls back from the session's old skill id to the given card, then to null.
  Json skill_id = before_skill ? Json(*before_skill) : (skill != nullptr ? Json(skill->skill_id) : Json(nullptr));
  // The resumed ids are read after completion, so they name whatever skill is active now, or null
  // if none is.
  events_.record(std::string(tenant_id), chat_session.id, "skill_completed",
                 Json{{"skill_id", std::move(skill_id)},
                      {"step_id", text_or_null(before_step)},
                      {"reason", reason},
                      {"resumed_skill_id", text_or_null(id_or_none(chat_session.active_skill_id))},
                      {"resumed_step_id", text_or_null(id_or_none(chat_session.active_step_id))}});
}

void AgentLoop::_finish_stale_completed_skill(std::string_view tenant_id, db::ChatSession& chat_session,
                                              const std::vector<db::Skill>& skills) {
  // Runs before the check for an active skill, so a session without one is cleaned as well. The
  // write is skipped when there is nothing to clear.
  if (legacy_stack_set(chat_session.skill_stack_json) || !chat_session.resume_after_answer_json.is_null()) {
    chat_session.skill_stack_json = Json::array();
    chat_session.resume_after_answer_json = nullptr;
    chat_session.updated_at = utc_now();
    _write_session_columns(chat_session, {"skill_stack_json", "resume_after_answer_json", "updated_at"});
  }
  const std::string active = chat_session.active_skill_id.value_or("");
  if (active.empty()) return;
  const auto skill = std::find_if(skills.begin(), skills.end(),
                                  [&](const db::Skill& candidate) { return candidate.skill_id == active; });
  // A skill missing from this turn's list cannot be judged and stays open, as does one whose
  // terminal step still lacks information.
  if (skill == skills.end() || !is_terminal_skill_state(*skill, chat_session)) return;
  _complete_active_skill(tenant_id, chat_session, &*skill, "stale_terminal_state");
}

}  // namespace quorvia::core
