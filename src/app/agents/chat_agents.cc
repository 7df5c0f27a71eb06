/*
 * Lists the agents a user can pick for a chat and records that the user has started to use one.
 * The listing loads the tenant's active agents except the overall one, sorts them and filters them
 * by ownership, gallery flag, earlier use and administrator rights. Marking writes an AgentUsage
 * row, and that row is what lets a shared agent pass the filter in later listings.
 */
#include "app/agents/chat_agents.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "app/agents/agent_access.h"
#include "app/agents/agent_service.h"
#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/models/agents.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::agents {

namespace {

// The order of the tests decides. An owner passes first, whatever the flags say; a gallery agent
// then depends on use alone, even for an administrator; only agents outside the gallery fall
// through to the administrator test.
bool chat_agent_selectable_to_user(const db::AgentProfile& agent, const db::User& user,
                                   const std::set<std::string>& used) {
  if (security::agent_owned_by_user(agent, user)) return true;
  if (json::is_true(agent.metadata_json, "published_to_gallery")) return used.contains(agent.id);
  return security::is_admin_user(user);
}

std::optional<db::AgentUsage> usage_of(db::Session& s, const db::AgentProfile& agent, const db::User& user) {
  return s.query<db::AgentUsage>()
      .where("tenant_id", agent.tenant_id)
      .where("user_id", user.id)
      .where("agent_id", agent.id)
      .first();
}

// Keeps one mark per tenant, user and agent: a repeated use only renews updated_at. This commits
// the session, along with whatever else is pending in it.
void mark_used(db::Session& s, const db::AgentProfile& agent, const db::User& user) {
  db::AgentUsage mark;
  if (std::optional<db::AgentUsage> existing = usage_of(s, agent, user)) {
    mark = *existing;
    mark.updated_at = utc_now();
    s.update(mark, {"updated_at"});
  } else {
    mark.tenant_id = agent.tenant_id;
    mark.user_id = user.id;
    mark.agent_id = agent.id;
    s.insert(mark);
  }
  try {
    s.commit();
  } catch (const db::IntegrityError& e) {
    // The same mark made at the same moment by another request: that one stands.
    if (!e.is_unique() || !usage_of(s, agent, user)) throw;
  }
}

}  // namespace

std::vector<AgentProfileRead> chat_agents(db::Session& session, const db::User& user, std::string_view tenant_id) {
  ensure_request_tenant(tenant_id, user);
  security::ensure_tenant(session, tenant_id);
  std::vector<db::AgentProfile> agents = session.query<db::AgentProfile>()
                                             .where("tenant_id", tenant_id)
                                             .where("status", "active")
                                             .where("is_overall", false)
                                             .all();
  // Newest update first. The operands are swapped to sort downwards, and the larger id comes first
  // when times are equal.
  std::stable_sort(agents.begin(), agents.end(), [](const db::AgentProfile& a, const db::AgentProfile& b) {
    return std::tie(b.updated_at, b.id) < std::tie(a.updated_at, a.id);
  });
  const std::set<std::string> used = used_agent_ids_for_user(session, tenant_id, user);
  std::map<std::string, std::vector<db::AgentResourceBinding>> summary = bindings_by_agent(session, tenant_id);
  std::vector<AgentProfileRead> out;
  for (const db::AgentProfile& agent : agents) {
    // Tested before ownership, so the flag hides an agent from its owner too.
    if (json::is_true(agent.metadata_json, "hidden_from_tavrin")) continue;
    if (!chat_agent_selectable_to_user(agent, user, used)) continue;
    out.push_back(agent_read(agent, summary[agent.id], used.contains(agent.id)));
  }
  return out;
}

AgentProfileRead mark_agent_used(db::Session& session, const db::User& user, std::string_view tenant_id,
                                 std::string_view agent_id) {
  ensure_request_tenant(tenant_id, user);
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  // Tests visibility and not chat_agent_selectable_to_user, which refuses a shared agent until it
  // has been used and would make a first use impossible.
  if (agent.is_overall || agent.status != "active" || !agent_visible_to_user(agent, user)) {
    throw http::HttpError(403, "Cannot access this agent");
  }
  mark_used(session, agent, user);
  return agent_read(agent, summary_bindings_of(session, agent), true);
}

}  // namespace quorvia::agents
