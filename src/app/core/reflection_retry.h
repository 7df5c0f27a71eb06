// What a reflection retry derives from the reviewer's verdict and the session alone: whether a review is due, the
// tool call it asks for and the arguments the slots give that call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/core/reflection.h"
#include "app/db/models/conversations.h"
#include "app/db/models/tools.h"
#include "app/tools/tool_executor.h"

namespace quorvia::core {

// Whether the results call for a review (ReflectionAgent::action_needs_reflection).
inline bool should_try_reflection(const Json& router_decision, const Json& step_result,
                                  const std::optional<tools::ToolResult>& tool_result) {
  return ReflectionAgent::action_needs_reflection(router_decision, step_result, tool_result);
}
// A call of the named enabled tool: a general skill gets the user's message as its query; another tool its
// arguments from the session's slots, none while a required field has no value or when the same call is
// already in the session's tool-call history, and none when the tool is kept to other skills than the active one.
std::optional<tools::ToolCall> tool_call_from_reflection(const ReflectionDecision& reflection,
                                                         const db::ChatSession& chat_session,
                                                         const std::vector<db::Tool>& tools,
                                                         std::optional<std::string_view> user_message);
// The tool's input fields (properties, then required names not among them) that hold a slot value; {} when the
// session's tool-call history already holds this tool with exactly these arguments.
Json build_tool_arguments_from_slots(const db::Tool& tool, const Json& slots);
// True for a retry that names a tool and either no skill or the session's active skill.
bool reflection_tool_retry_targets_current_skill(const ReflectionDecision& reflection,
                                                 const db::ChatSession& chat_session);

}  // namespace quorvia::core
