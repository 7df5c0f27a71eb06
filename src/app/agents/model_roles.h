// The model configurations a staff member uses per role: the stored bindings, the effective resolution of each
// role (the agent's binding, its "default" binding, the tenant's default), setting and clearing bindings.
#pragma once

#include <string_view>

#include "app/agents/agent_records.h"
#include "app/common/json.h"
#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

AgentModelsRead agent_models(db::Session& session, const db::User& user, std::string_view tenant_id,
                             std::string_view agent_id);
// Every listed configuration must be of the tenant (404 "Model config not found", nothing stored); a role listed
// twice takes its later item.
Json set_agent_models(db::Session& session, const db::User& user, std::string_view agent_id,
                      const AgentModelsUpdateRequest& request);
// 404 "Model binding not found" when the agent has no binding for the role.
Json clear_agent_model(db::Session& session, const db::User& user, std::string_view tenant_id,
                       std::string_view agent_id, std::string_view role);

}  // namespace quorvia::agents
