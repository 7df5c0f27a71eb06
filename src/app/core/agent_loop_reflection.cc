// A reflection retry needs a concrete next action: a router decision that restarts or continues a skill, derived
// here from the reviewer's verdict, or a tool call built from what the session already knows (reflection_retry.h).
#include <algorithm>
#include <utility>

#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/skill_graph_walk.h"

namespace quorvia::core {

namespace {

// Turns a reviewer's verdict into a router decision for a retry, or into nothing when the verdict
// gives no usable skill. The target is first checked for being filled, then against the skills
// completed this turn, then against the offered list, and no field is set until it has passed. The
// step then comes from the verdict, the session or the skill itself. Ids are trimmed, so a missing
// field and a blank one count the same.
std::string trimmed_field(const std::optional<std::string>& value) { return text::trim(value.value_or("")); }

}  // namespace

std::optional<RouterDecision> AgentLoop::_router_decision_from_reflection(
    const ReflectionDecision& reflection, const db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
    const RouterDecision* previous_decision, const std::vector<std::string>& completed_skill_ids_this_turn) {
  const std::string target = trimmed_field(reflection.target_skill_id);
  if (target.empty()) return std::nullopt;
  const std::string active = trimmed_field(chat_session.active_skill_id);
  const bool completed = std::find(completed_skill_ids_this_turn.begin(), completed_skill_ids_this_turn.end(),
                                   target) != completed_skill_ids_this_turn.end();
  // A finished skill may go on only while it is still the active one. With a completed, target a
  // is refused and recorded when b is active, but continues when a is active.
  if (completed && target != active) {
    events_.record(chat_session.tenant_id, chat_session.id, "reflection_retry_skipped_completed_task",
                   Json{{"reason", reflection.reason ? Json(*reflection.reason) : Json(nullptr)},
                        {"target_skill_id", target},
                        {"active_skill_id", active.empty() ? Json(nullptr) : Json(active)}});
    return std::nullopt;
  }
  const auto skill = std::find_if(skills.begin(), skills.end(),
                                  [&](const db::Skill& candidate) { return candidate.skill_id == target; });
  if (skill == skills.end()) return std::nullopt;

  RouterDecision decision;
  const bool continuing = target == active;
  decision.decision = std::string(continuing ? kDecisionContinueActive : kDecisionStartNewTask);
  decision.target_skill_id = target;
  // The reviewer's step wins. The session's step belongs to the active skill, so it is used only
  // when that skill continues; a switch to another skill starts at that skill's first step.
  if (std::string step = trimmed_field(reflection.target_step_id); !step.empty()) {
    decision.target_step_id = std::move(step);
  } else if (continuing && !trimmed_field(chat_session.active_step_id).empty()) {
    decision.target_step_id = chat_session.active_step_id;
  } else {
    decision.target_step_id = first_step_id(*skill);
  }
  decision.confidence = 0.7;
  if (previous_decision != nullptr) decision.user_intent = previous_decision->user_intent;
  const std::string reason = trimmed_field(reflection.reason);
  decision.reason = "反思重试：" + (reason.empty() ? std::string("当前技能或工具可能不匹配用户诉求") : reason);
  return decision;
}

}  // namespace quorvia::core
