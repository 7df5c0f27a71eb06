// Roles and rights on the tenant and on staff scopes. Every refusal is an HttpError thrown from inside the
// check. Agent rows are looked up within the tenant: a row of another tenant counts as missing (404).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/security/auth.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::security {

bool is_admin_user(const db::User& user);

// The agent's metadata owner_user_id is the user's id.
bool agent_owned_by_user(const db::AgentProfile& agent, const db::User& user);

// Tenant check, then the administrator role: 403 "Only administrator can manage tenant settings".
void ensure_tenant_admin(std::string_view tenant_id, const db::User& user);
// The dependency form on the query parameter tenant_id; returns the user.
db::User require_tenant_admin(std::string_view tenant_id, const db::User& user);
// Write guard of the open gallery (writes aimed at no staff member or at the overall agent).
void ensure_open_gallery_admin(std::string_view tenant_id, const db::User& user);

// Tenant check; without agent_id the user passes. Otherwise the agent must exist in the tenant (404 "Agent not
// found"), and the user passes as administrator, for the overall agent, as owner, or when the agent's metadata
// published_to_gallery is the boolean true; else 403 "Cannot access this staff". Returns the user.
db::User require_agent_scope_viewer(db::Session& session, std::string_view tenant_id,
                                    const std::optional<std::string>& agent_id, const db::User& user);

// Tenant check; nullopt without agent_id. Otherwise the agent (404 "Agent not found" when missing in the
// tenant) for an administrator or its owner; 403 "Only administrator can manage overall agent" for the overall
// agent, 403 "Only the creator or administrator can manage this staff" otherwise.
std::optional<db::AgentProfile> ensure_agent_scope_manager(db::Session& session, std::string_view tenant_id,
                                                           const std::optional<std::string>& agent_id,
                                                           const db::User& user);

}  // namespace quorvia::security
