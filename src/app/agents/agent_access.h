// Who may see, manage, copy from and import into a staff member. Every refusal is an http::HttpError thrown from
// inside the check; agents are looked up within the tenant, so a row of another tenant counts as missing.
#pragma once

#include <string_view>

#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

// The caller's tenant must be `tenant_id`: 403 "Tenant mismatch".
void ensure_request_tenant(std::string_view tenant_id, const db::User& user);

// The tenant must exist (404 "Tenant not found: {id}"), then the agent of that id in that tenant, whatever its
// status (404 "Agent not found").
db::AgentProfile lookup_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id);

// Hidden agents are seen by nobody; otherwise administrators, the overall agent, owners and shared agents.
bool agent_visible_to_user(const db::AgentProfile& agent, const db::User& user);

// Tenant check against the agent's tenant, then visibility: 403 "Cannot access this agent".
void ensure_can_access_agent(const db::AgentProfile& agent, const db::User& user);
// Administrators, and owners of a staff member; visibility is not consulted.
void ensure_can_manage_agent(const db::AgentProfile& agent, const db::User& user);
// The overall agent or a visible agent: 403 "Cannot copy resources from this agent".
void ensure_can_copy_from_agent(const db::AgentProfile& agent, const db::User& user);
// Into the overall agent: the gallery-admin rule; into a staff member: the manage rule.
void ensure_can_import_to_agent(const db::AgentProfile& agent, const db::User& user);
// Tenant check, then 403 "Only administrator can update the open gallery" for a non-administrator.
void ensure_admin_user(std::string_view tenant_id, const db::User& user);

}  // namespace quorvia::agents
