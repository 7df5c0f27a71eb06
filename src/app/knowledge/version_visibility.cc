/*
 * Decides which version rows of one knowledge base an agent of a tenant may read. The functions
 * that take a session first resolve agent and base into a KnowledgeVersionScope and then hand
 * candidate rows to is_version_readable, which works on the scope and the row alone. Scope and row
 * have to concern the same base, since the rule compares ids and version names and does not check
 * the base itself.
 */
#include "app/knowledge/version_visibility.h"

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/agents/session_rows.h"

namespace quorvia::knowledge {

KnowledgeVersionScope version_scope_for_base(db::Session& session, std::string_view tenant_id,
                                             std::string_view knowledge_base_id, std::string_view agent_id,
                                             bool include_inactive) {
  KnowledgeVersionScope scope;
  std::optional<db::AgentProfile> agent = agents::get_agent(session, tenant_id, agent_id);
  // An id that get_agent does not resolve and the overall agent both leave the staff fields unset,
  // so the rule falls through to its test of the metadata scope.
  if (agent && !agent->is_overall) {
    scope.staff_agent_id = agent->id;
    scope.branch = agents::find_knowledge_branch(session, tenant_id, agent->id, knowledge_base_id);
  }
  // An unresolved agent is looked up as the empty id, not as the id passed in, while the overall
  // agent still passes its own id.
  if (std::optional<db::KnowledgeBaseVersion> visible = agents::visible_knowledge_base_version(
          session, tenant_id, agent ? agent->id : "", knowledge_base_id, include_inactive)) {
    scope.visible_version_id = visible->id;
  }
  return scope;
}

bool is_version_readable(const KnowledgeVersionScope& scope, const db::KnowledgeBaseVersion& version) {
  // The empty check keeps a scope without a visible version from matching by id.
  if (!scope.visible_version_id.empty() && version.id == scope.visible_version_id) return true;
  // With a branch the answer given here is final: for base version 1 and head version 3, a row of
  // version 2 passes only if the agent owns it, even when its metadata does not mark it private.
  if (!scope.staff_agent_id.empty() && scope.branch) {
    return version.version == scope.branch->base_version || version.version == scope.branch->head_version ||
           json::get_string(version.metadata_json, "owner_agent_id") == scope.staff_agent_id;
  }
  return json::get_string(version.metadata_json, "scope") != agents::kAgentPrivateScope;
}

std::vector<db::KnowledgeBaseVersion> readable_knowledge_base_versions(db::Session& session, std::string_view tenant_id,
                                                                       std::string_view knowledge_base_id,
                                                                       std::string_view agent_id,
                                                                       KnowledgeVersionScope* scope_out) {
  // Resolved before the query, because the lookup may create the visible version's row, which the
  // query can then find.
  KnowledgeVersionScope scope = version_scope_for_base(session, tenant_id, knowledge_base_id, agent_id);
  std::vector<db::KnowledgeBaseVersion> out;
  for (db::KnowledgeBaseVersion& row :
       agents::detail::current_rows(session, session.query<db::KnowledgeBaseVersion>()
                                                 .where("tenant_id", tenant_id)
                                                 .where("knowledge_base_id", knowledge_base_id)
                                                 .order_by_desc("updated_at")
                                                 .order_by_desc("id"))) {
    if (is_version_readable(scope, row)) out.push_back(std::move(row));
  }
  if (scope_out != nullptr) *scope_out = std::move(scope);
  return out;
}

std::vector<std::string> readable_knowledge_base_version_ids(db::Session& session, std::string_view tenant_id,
                                                             std::string_view knowledge_base_id,
                                                             std::string_view agent_id) {
  std::vector<std::string> out;
  for (db::KnowledgeBaseVersion& row :
       readable_knowledge_base_versions(session, tenant_id, knowledge_base_id, agent_id)) {
    out.push_back(std::move(row.id));
  }
  return out;
}

bool is_knowledge_version_readable(db::Session& session, std::string_view tenant_id, std::string_view version_id,
                                   std::string_view agent_id) {
  std::optional<db::KnowledgeBaseVersion> version = session.find<db::KnowledgeBaseVersion>(version_id);
  if (!version || version->tenant_id != tenant_id) return false;
  KnowledgeVersionScope scope = version_scope_for_base(session, tenant_id, version->knowledge_base_id, agent_id);
  // Without this test the gallery rule would accept a row not marked private although the scope
  // sees no version of its base.
  if (scope.visible_version_id.empty()) return false;
  return is_version_readable(scope, *version);
}

}  // namespace quorvia::knowledge
