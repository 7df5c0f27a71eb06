// What the engine knows of a scene skill from its card and the session's slots alone, without asking the model:
// the order of the steps, the step the session is at, where to go after a tool, whether the flow still has work
// and whether the skill is finished. A skill is the row's card (`content_json`); a null skill means none. Nothing
// here changes the session. A step's allowed actions are step_actions (step_agent.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/core/step_result.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"
#include "app/tools/tool_executor.h"

namespace quorvia::core {

// The card's node objects in stored order (non-objects skipped).
std::vector<Json> skill_nodes(const db::Skill& skill);
// Edges with a source and a target, grouped by source node id, each group by priority ascending (missing or zero
// is 0; equal priorities keep stored order).
std::map<std::string, std::vector<Json>, std::less<>> graph_outgoing_edges(const db::Skill& skill);
// The nodes in walk order: depth first from the start node, each target in priority order, each node once;
// every node the walk does not reach follows in stored order. Cards can be cyclic or deep: the walk keeps its
// own stack.
std::vector<Json> ordered_skill_nodes(const db::Skill& skill);
// A node as the engine presents it: step_id and node_id, type, name, instruction, optional, condition,
// expected_user_info, allowed_actions, knowledge_scope, retry_policy, metadata.
Json node_as_step(const Json& node);
bool skill_has_step(const db::Skill& skill, std::string_view step_id);
std::optional<std::string> first_step_id(const db::Skill& skill);
std::vector<Json> next_steps_from_graph(const db::Skill& skill, std::string_view active_step_id);
std::optional<Json> current_skill_step(const db::Skill& skill, std::string_view active_step_id);
// The step ids queued in the internal slot, trimmed, non-empty, first occurrences in order.
std::vector<std::string> graph_pending_steps(const db::ChatSession& chat_session);
// The {tool_name, arguments} objects of the internal tool-call history slot.
std::vector<Json> tool_call_history(const Json& slots);
// Equal texts mean the same call: {tool_name, arguments} with keys sorted at every level.
std::string tool_signature(std::string_view tool_name, const Json& arguments);
std::string tool_history_signature(const Json& item);
// A field is satisfied when its name is blank or its slot holds anything but null or the empty text (an empty
// list or object is a value).
bool skill_slot_satisfied(const Json& slots, std::string_view field);
bool actions_allow_final_reply(const std::vector<std::string>& actions);
// The state tests read the session's active step; each is false when that step is not found.
bool current_step_expected_info_satisfied(const db::Skill& skill, const db::ChatSession& chat_session);
bool current_step_can_finish_after_tool(const db::Skill& skill, const db::ChatSession& chat_session);
bool current_step_requires_tool_execution(const db::Skill& skill, const db::ChatSession& chat_session);
bool is_terminal_skill_position(const db::Skill& skill, std::string_view step_id, const Json& slots);
bool is_terminal_skill_state(const db::Skill& skill, const db::ChatSession& chat_session);
bool is_answer_ready_skill_state(const db::Skill& skill, const db::ChatSession& chat_session);
bool graph_flow_has_unfinished_work(const db::Skill* skill, const db::ChatSession& chat_session,
                                    const StepAgentResult* step_result = nullptr);
// The first next step that will ask for a missing field, may answer, or calls a tool.
std::optional<std::string> next_step_after_successful_tool(const db::Skill& skill, std::string_view active_step_id,
                                                           const Json& slots);
// Whether the active skill is finished after the turn's reply.
bool should_complete_skill(const db::Skill* skill, const db::ChatSession& chat_session,
                           const StepAgentResult* step_result, const std::optional<tools::ToolResult>& tool_result);

}  // namespace quorvia::core
