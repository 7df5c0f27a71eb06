/*
 * Reads, sets and clears the models bound to an agent's roles. Reading returns the stored bindings
 * as they are and, separately, the model that model_for_agent resolves for each role, together
 * with where it came from. Reading requires access to the agent, while both changing calls require
 * the right to manage it and commit the session themselves.
 */
#include "app/agents/model_roles.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/agent_access.h"
#include "app/agents/resource_scope.h"
#include "app/common/time.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/http/errors.h"

namespace quorvia::agents {

namespace {

// Stands in for the name when a binding's config cannot be found or belongs to another tenant.
constexpr const char* kDeletedConfigName = "(模型設定已刪除)";

std::vector<db::AgentModelBinding> stored_bindings(db::Session& s, const db::AgentProfile& agent) {
  return s.query<db::AgentModelBinding>()
      .where("tenant_id", agent.tenant_id)
      .where("agent_id", agent.id)
      .order_by("created_at")
      .order_by("id")
      .all();
}

// Returns a pointer into the given vector, or null if the role is not bound. It is valid only
// while that vector is neither changed nor destroyed.
const db::AgentModelBinding* binding_for(const std::vector<db::AgentModelBinding>& bindings, std::string_view role) {
  for (const db::AgentModelBinding& b : bindings) {
    if (b.role == role) return &b;
  }
  return nullptr;
}

AgentEffectiveModelRead effective_model(db::Session& s, const db::AgentProfile& agent,
                                        const std::vector<db::AgentModelBinding>& bindings, std::string_view role) {
  AgentEffectiveModelRead out;
  out.role = std::string(role);
  std::optional<db::ModelConfig> config = model_for_agent(s, agent.tenant_id, agent.id, role);
  if (!config) {
    out.source = "none";
    return out;
  }
  const db::AgentModelBinding* own = binding_for(bindings, role);
  // Null for the default role itself, whose own binding has already been looked up.
  const db::AgentModelBinding* fallback = role != "default" ? binding_for(bindings, "default") : nullptr;
  // The source is worked out afterwards by comparing ids. If a role has no binding and default is
  // bound to c1, a resolved c1 reads as "agent" and a resolved c2 as "tenant_default". A tenant
  // default that happens to be c1 as well is also reported as "agent".
  const bool from_agent =
      (own && own->model_config_id == config->id) || (fallback && fallback->model_config_id == config->id);
  out.source = from_agent ? "agent" : "tenant_default";
  out.model_config_id = config->id;
  out.model_config_name = config->name;
  return out;
}

}  // namespace

AgentModelsRead agent_models(db::Session& session, const db::User& user, std::string_view tenant_id,
                             std::string_view agent_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  const std::vector<db::AgentModelBinding> bindings = stored_bindings(session, agent);

  AgentModelsRead out;
  out.agent_id = agent.id;
  for (const db::AgentModelBinding& b : bindings) {
    std::optional<db::ModelConfig> config = session.find<db::ModelConfig>(b.model_config_id);
    // A config of another tenant is treated as deleted, so its name and state do not reach the
    // reader.
    if (config && config->tenant_id != agent.tenant_id) config.reset();
    out.bindings.push_back(
        AgentModelBindingRead{.role = b.role,
                              .model_config_id = b.model_config_id,
                              .model_config_name = config ? config->name : std::string(kDeletedConfigName),
                              .model_config_enabled = config ? config->enabled : false,
                              .updated_at = timefmt::to_iso(b.updated_at)});
  }
  // The default roles come first and are reported even when unbound. Other bound roles follow in
  // the order of their bindings, without repeats.
  std::vector<std::string> roles(kDefaultAgentRoles.begin(), kDefaultAgentRoles.end());
  for (const db::AgentModelBinding& b : bindings) {
    if (std::find(roles.begin(), roles.end(), b.role) == roles.end()) roles.push_back(b.role);
  }
  for (const std::string& role : roles) out.effective.push_back(effective_model(session, agent, bindings, role));
  return out;
}

Json set_agent_models(db::Session& session, const db::User& user, std::string_view agent_id,
                      const AgentModelsUpdateRequest& request) {
  const db::AgentProfile agent = lookup_agent(session, request.tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  // Checks the whole request before anything is written, so one unknown config or one from another
  // tenant leaves every binding as it was.
  for (const AgentModelBindingInput& item : request.bindings) {
    std::optional<db::ModelConfig> config = session.find<db::ModelConfig>(item.model_config_id);
    if (!config || config->tenant_id != agent.tenant_id) throw http::HttpError(404, "Model config not found");
  }
  // Read inside the write transaction, so a concurrent setting of the same role is updated, not inserted twice.
  session.flush();
  std::vector<db::AgentModelBinding> bindings = stored_bindings(session, agent);
  for (const AgentModelBindingInput& item : request.bindings) {
    // Bindings whose roles are not in the request are left alone. If the request names a role
    // twice, the second item finds the first one's binding and the later model wins.
    auto it = std::find_if(bindings.begin(), bindings.end(),
                           [&](const db::AgentModelBinding& b) { return b.role == item.role; });
    if (it != bindings.end()) {
      it->model_config_id = item.model_config_id;
      it->updated_at = utc_now();
      session.update(*it);
    } else {
      db::AgentModelBinding b;
      b.tenant_id = agent.tenant_id;
      b.agent_id = agent.id;
      b.role = item.role;
      b.model_config_id = item.model_config_id;
      session.insert(b);
      // Added to the local list so that a later item with the same role updates this binding
      // instead of inserting another.
      bindings.push_back(std::move(b));
    }
  }
  session.commit();
  return Json{{"status", "updated"}, {"agent_id", agent.id}};
}

Json clear_agent_model(db::Session& session, const db::User& user, std::string_view tenant_id,
                       std::string_view agent_id, std::string_view role) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  std::optional<db::AgentModelBinding> binding = session.query<db::AgentModelBinding>()
                                                     .where("tenant_id", agent.tenant_id)
                                                     .where("agent_id", agent.id)
                                                     .where("role", role)
                                                     .first();
  // Clearing a role that has no binding of its own is an error, even if a model still resolves for
  // it through a default.
  if (!binding) throw http::HttpError(404, "Model binding not found");
  session.remove(*binding);
  session.commit();
  return Json{{"status", "cleared"}, {"agent_id", agent.id}, {"role", std::string(role)}};
}

}  // namespace quorvia::agents
