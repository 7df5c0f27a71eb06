// The staff of a tenant as the workbench sees and edits them: the list each caller may see, creation (blank,
// seeded from the open gallery or copied from another agent), edits, deletion, the raw resource bindings and the
// agent's skill branches. Each operation checks the caller's rights, works in the given session and commits what it
// keeps; a refusal (http::HttpError) commits nothing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/agent_records.h"
#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

// ---- read builders -----------------------------------------------------------------------------------------

AgentResourceBindingRead binding_read(const db::AgentResourceBinding& binding);
// With a used mark, a copy of the metadata gets used_by_current_user and chat_used_by_current_user = the mark.
AgentProfileRead agent_read(const db::AgentProfile& agent, const std::vector<db::AgentResourceBinding>& bindings,
                            std::optional<bool> used_mark = std::nullopt);
// Each agent's bindings that the agent summary shows, oldest first (agents without any are absent).
std::map<std::string, std::vector<db::AgentResourceBinding>> bindings_by_agent(db::Session& session,
                                                                               std::string_view tenant_id);
// The agent summary of one agent (the same filter, for one agent only).
std::vector<db::AgentResourceBinding> summary_bindings_of(db::Session& session, const db::AgentProfile& agent);
// Agents the user marked used or chatted with in the tenant.
std::set<std::string> used_agent_ids_for_user(db::Session& session, std::string_view tenant_id, const db::User& user);

// ---- routes ------------------------------------------------------------------------------------------------

std::vector<AgentProfileRead> list_agents(db::Session& session, const db::User& user, std::string_view tenant_id);
AgentProfileRead create_agent(db::Session& session, const db::User& user, const AgentProfileCreateRequest& request);
AgentProfileRead read_agent(db::Session& session, const db::User& user, std::string_view tenant_id,
                            std::string_view agent_id);
AgentProfileRead update_agent(db::Session& session, const db::User& user, std::string_view agent_id,
                              const AgentProfileUpdateRequest& request);
void delete_agent(db::Session& session, const db::User& user, std::string_view tenant_id, std::string_view agent_id);

// Every binding of the agent, tombstones included, by resource type, then creation time.
std::vector<AgentResourceBindingRead> agent_resources(db::Session& session, const db::User& user,
                                                      std::string_view tenant_id, std::string_view agent_id);
// Replaces the agent's bindings with the listed ones. Besides the manage right, a caller who is not an
// administrator may only list resources the agent already holds or that the caller may see (the open gallery, or
// a binding of an agent visible to the caller); anything else is refused with 403 "Cannot access this staff".
std::vector<AgentResourceBindingRead> replace_agent_resources(db::Session& session, const db::User& user,
                                                              std::string_view agent_id,
                                                              const AgentResourcesUpdateRequest& request);

// The skills the agent sees (inactive included), as skill-branch reads. Commits the branches the view makes.
Json agent_skill_branches(db::Session& session, const db::User& user, std::string_view tenant_id,
                          std::string_view agent_id);
Json sync_agent_skill_from_overall(db::Session& session, const db::User& user, std::string_view tenant_id,
                                   std::string_view agent_id, std::string_view skill_id);
Json promote_agent_skill_to_overall(db::Session& session, const db::User& user, std::string_view tenant_id,
                                    std::string_view agent_id, std::string_view skill_id);
Json rollback_agent_skill(db::Session& session, const db::User& user, std::string_view agent_id,
                          std::string_view skill_id, const AgentSkillRollbackRequest& request);
Json agent_skill_versions(db::Session& session, const db::User& user, std::string_view tenant_id,
                          std::string_view agent_id, std::string_view skill_id);

}  // namespace quorvia::agents
