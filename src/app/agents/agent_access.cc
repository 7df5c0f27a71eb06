/*
 * Decides whether a user may see, change, copy from or import into an agent, and loads agents for
 * the callers that need those decisions. The ensure functions compare tenants first, then weigh
 * the administrator role, the overall flag, ownership and metadata marks, and they return normally
 * only when access is granted. agent_visible_to_user holds the visibility rule that the access and
 * copy checks share. Nothing is written, and no state is kept between calls.
 */
#include "app/agents/agent_access.h"

#include <optional>
#include <string>

#include "app/common/json.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::agents {

void ensure_request_tenant(std::string_view tenant_id, const db::User& user) {
  security::ensure_current_user_tenant(tenant_id, user);
}

db::AgentProfile lookup_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id) {
  security::ensure_tenant(session, tenant_id);
  // The row is found by id alone, so the tenant is compared afterwards; a row of another tenant
  // gives the same 404 as no row.
  std::optional<db::AgentProfile> agent = session.find<db::AgentProfile>(agent_id);
  if (!agent || agent->tenant_id != tenant_id) throw http::HttpError(404, "Agent not found");
  return *std::move(agent);
}

bool agent_visible_to_user(const db::AgentProfile& agent, const db::User& user) {
  // Tested before anything else, so the mark hides an agent even from its owner and from
  // administrators.
  if (json::is_true(agent.metadata_json, "hidden_from_tavrin")) return false;
  if (security::is_admin_user(user) || agent.is_overall) return true;
  return security::agent_owned_by_user(agent, user) || json::is_true(agent.metadata_json, "published_to_gallery");
}

void ensure_can_access_agent(const db::AgentProfile& agent, const db::User& user) {
  ensure_request_tenant(agent.tenant_id, user);
  if (!agent_visible_to_user(agent, user)) throw http::HttpError(403, "Cannot access this agent");
}

void ensure_can_manage_agent(const db::AgentProfile& agent, const db::User& user) {
  ensure_request_tenant(agent.tenant_id, user);
  // Administrators return before the overall test, so that test refuses everybody else, an owner
  // of the overall agent included.
  if (security::is_admin_user(user)) return;
  if (agent.is_overall) throw http::HttpError(403, "Only administrator can manage overall agent");
  if (security::agent_owned_by_user(agent, user)) return;
  throw http::HttpError(403, "Only the creator or administrator can manage this staff");
}

void ensure_can_copy_from_agent(const db::AgentProfile& agent, const db::User& user) {
  ensure_request_tenant(agent.tenant_id, user);
  // The overall flag is tested apart from visibility, so an overall agent marked as hidden can
  // still be copied from.
  if (agent.is_overall || agent_visible_to_user(agent, user)) return;
  throw http::HttpError(403, "Cannot copy resources from this agent");
}

void ensure_can_import_to_agent(const db::AgentProfile& agent, const db::User& user) {
  if (agent.is_overall) {
    // The manage rule would also admit only administrators here; this branch differs in the
    // message of its 403.
    ensure_admin_user(agent.tenant_id, user);
  } else {
    ensure_can_manage_agent(agent, user);
  }
}

void ensure_admin_user(std::string_view tenant_id, const db::User& user) {
  ensure_request_tenant(tenant_id, user);
  if (!security::is_admin_user(user)) throw http::HttpError(403, "Only administrator can update the open gallery");
}

}  // namespace quorvia::agents
