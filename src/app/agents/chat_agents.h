// The chat view's staff picker: which active staff members a user may chat with, and the mark that the user has
// started to use a shared one (after which it stays in the user's picker).
#pragma once

#include <string_view>
#include <vector>

#include "app/agents/agent_records.h"
#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

// GET /api/chat/agents: own staff always; shared staff once used; other staff for administrators only.
std::vector<AgentProfileRead> chat_agents(db::Session& session, const db::User& user, std::string_view tenant_id);
// POST /api/chat/agents/{agent_id}/use: 403 "Cannot access this agent" for the overall agent, an agent that is not
// active or one the caller may not see; otherwise the usage mark is made or touched and committed.
AgentProfileRead mark_agent_used(db::Session& session, const db::User& user, std::string_view tenant_id,
                                 std::string_view agent_id);

}  // namespace quorvia::agents
