/*
 * Decides who may view or manage tenant settings and agents, by throwing on refusal and returning
 * normally otherwise. The public checks that take a tenant id compare it with the user's tenant
 * first, then look up the agent if one is named, and weigh role and ownership last. That order
 * fixes which error a caller sees when several would apply.
 */
#include "app/security/permissions.h"

#include "app/db/session.h"
#include "app/http/errors.h"

namespace quorvia::security {

namespace {

// An empty id is treated like an absent one, so neither reaches the database lookup.
bool has_agent_id(const std::optional<std::string>& agent_id) { return agent_id && !agent_id->empty(); }

db::AgentProfile require_agent_in_tenant(db::Session& session, std::string_view tenant_id,
                                         const std::string& agent_id) {
  std::optional<db::AgentProfile> agent = session.find<db::AgentProfile>(agent_id);
  // A row of another tenant gives the same answer as no row, so the reply does not reveal that the
  // id exists elsewhere.
  if (!agent || agent->tenant_id != tenant_id) throw http::HttpError(404, "Agent not found");
  return *std::move(agent);
}

}  // namespace

bool is_admin_user(const db::User& user) { return user.role == kAdminRole; }

bool agent_owned_by_user(const db::AgentProfile& agent, const db::User& user) {
  // Metadata may be null or another JSON kind; such an agent has no owner.
  if (!agent.metadata_json.is_object()) return false;
  auto it = agent.metadata_json.find("owner_user_id");
  return it != agent.metadata_json.end() && it->is_string() && it->get<std::string>() == user.id;
}

void ensure_tenant_admin(std::string_view tenant_id, const db::User& user) {
  // Runs before the role check, so an administrator of another tenant is refused for the tenant
  // mismatch.
  ensure_current_user_tenant(tenant_id, user);
  if (!is_admin_user(user)) throw http::HttpError(403, "Only administrator can manage tenant settings");
}

db::User require_tenant_admin(std::string_view tenant_id, const db::User& user) {
  ensure_tenant_admin(tenant_id, user);
  return user;
}

void ensure_open_gallery_admin(std::string_view tenant_id, const db::User& user) {
  ensure_tenant_admin(tenant_id, user);
}

db::User require_agent_scope_viewer(db::Session& session, std::string_view tenant_id,
                                    const std::optional<std::string>& agent_id, const db::User& user) {
  ensure_current_user_tenant(tenant_id, user);
  if (!has_agent_id(agent_id)) return user;
  const db::AgentProfile agent = require_agent_in_tenant(session, tenant_id, *agent_id);
  if (is_admin_user(user) || agent.is_overall || agent_owned_by_user(agent, user) ||
      json::is_true(agent.metadata_json, "published_to_gallery")) {
    return user;
  }
  throw http::HttpError(403, "Cannot access this staff");
}

std::optional<db::AgentProfile> ensure_agent_scope_manager(db::Session& session, std::string_view tenant_id,
                                                           const std::optional<std::string>& agent_id,
                                                           const db::User& user) {
  ensure_current_user_tenant(tenant_id, user);
  if (!has_agent_id(agent_id)) return std::nullopt;
  db::AgentProfile agent = require_agent_in_tenant(session, tenant_id, *agent_id);
  if (is_admin_user(user)) return agent;
  // Must precede the ownership test: otherwise a member named as owner in the overall agent's
  // metadata could manage it.
  if (agent.is_overall) throw http::HttpError(403, "Only administrator can manage overall agent");
  if (agent_owned_by_user(agent, user)) return agent;
  throw http::HttpError(403, "Only the creator or administrator can manage this staff");
}

}  // namespace quorvia::security
