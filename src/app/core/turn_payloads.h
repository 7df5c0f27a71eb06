// The payloads a turn puts into its events, its stream and its stages' inputs, built from their arguments alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/core/router_decision.h"
#include "app/core/step_result.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/session/session_schema.h"
#include "app/tools/tool_executor.h"

namespace quorvia::core {

// A copy of the payload with user_message_id and turn_id set to the turn id unless present; unchanged without an
// id.
Json turn_payload(const Json& payload, std::optional<std::string_view> user_message_id);
// The user message's metadata: client_turn_id, interaction_mode "scheduled_task", model_config_id and
// attachments, each only when it applies.
Json user_message_metadata(const session::ChatTurnRequest& request);
// {runtimeDecision, fromSkillId, fromStepId, toSkillId, toStepId}: the decision value and the active skill and
// step before and after the skill runtime applied it.
Json runtime_stream_context(const Json& decision, const std::optional<std::string>& before_skill,
                            const std::optional<std::string>& before_step, const db::ChatSession& chat_session);
// The data of the stream event "skill_state" for the skills offered this turn; a null runtime context adds none.
Json skill_state_payload(const db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
                         const Json& runtime_context = nullptr,
                         std::optional<std::string_view> user_message_id = std::nullopt);
// The knowledge result object of one search (the empty one for an empty response).
Json knowledge_result_object(const KnowledgeQuery& query, std::string_view source_message,
                             const knowledge::KnowledgeSearchResponse& response);
// The payload of "tool_loop_decision": {mode, iteration} and, with a call, the call and its tool name.
Json tool_loop_decision_payload(int iteration, std::string_view mode, const std::optional<tools::ToolCall>& tool_call);
// The task context of a reply: the task (the user intent, else the skill name, else the default name), the
// current step, the skill card, the slots and the step and tool results.
Json task_response_context(const db::ChatSession& chat_session, const db::Skill* active_skill,
                           const RouterDecision& router_decision, const StepAgentResult& step_result,
                           const std::optional<tools::ToolResult>& tool_result);

}  // namespace quorvia::core
