// What the follow-up runner reads off the task frames: the router's own for this message, or the session's stored
// pending tasks. Each reads its arguments alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/core/router_decision.h"
#include "app/db/models/conversations.h"

namespace quorvia::core {

// The router's task frames less the first when it is the primary task (it targets the decision's own skill).
std::vector<PendingTask> turn_followup_task_frames(const RouterDecision& router_decision);
std::optional<std::string> next_pending_task_id(const db::ChatSession& chat_session);
std::optional<Json> find_task_frame(const db::ChatSession& chat_session, std::string_view task_id);
std::optional<RouterDecision> router_decision_from_task_frame(const db::ChatSession& chat_session,
                                                              std::string_view task_id, std::string_view order_reason);
RouterDecision router_decision_from_turn_task_frame(const PendingTask& frame);

}  // namespace quorvia::core
