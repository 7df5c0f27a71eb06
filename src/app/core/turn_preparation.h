// How a turn readies the router's decision before a stage runs: the fields a skill expects, the slots the
// memories fill, and whether the step agent runs or a general skill may answer. Each reads its arguments alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/core/router_decision.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"

namespace quorvia::core {

// The skill card's required_info and every node's expected_user_info, as text, blank ones skipped, each once.
std::vector<std::string> skill_expected_fields(const db::Skill& skill);
// The first 40 characters of the first "profile" memory keyed "preferred_name" with a non-blank content.
std::string profile_name_from_memory(const Json& memory_context);
// {user_name: the preferred name} for a skill that collects user_name while it is still empty; {} otherwise.
Json slot_hydration_patch(const db::Skill* skill, const Json& slots, const Json& memory_context);
// Fills the decision's slot hints (and its tasks') from the memories and drops awaited fields that are already
// filled; answers the report of what it did ({} when nothing).
Json hydrate_router_decision_from_context(RouterDecision& decision, const db::ChatSession& chat_session,
                                          const std::vector<db::Skill>& skills, const Json& memory_context);
bool should_run_step_agent(const RouterDecision& decision, const db::Skill* active_skill);
// True for a decision that plans nothing (no selected task, frames, pending, created tasks or updates) and only
// answers or asks back: a general skill may then answer the whole turn.
bool scene_router_deferred_to_general(const RouterDecision& decision);

}  // namespace quorvia::core
