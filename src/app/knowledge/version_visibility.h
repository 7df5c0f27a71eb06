// Which versions of a knowledge base a scope may read. A scope reads one version of each visible base (the
// gallery: the base's current version; a staff agent: its branch head, see agents::visible_knowledge_base_versions),
// and may open other versions of that base only as far as this one rule allows:
//   - always the version the scope reads itself;
//   - a live staff agent with a branch of the base (whatever the branch's status): the branch's base and head
//     versions and every version whose metadata "owner_agent_id" is the agent;
//   - otherwise (the gallery: no agent, an unknown or archived agent, the overall agent; or a staff agent without a
//     branch of the base): every version whose metadata "scope" is not "agent_private".
// So a gallery viewer never opens a staff member's private upload versions, and a staff member never opens another
// member's. The version list of a base, single-row reads of other versions and document lists over all versions
// all go through here.
//
// Same conventions as agents/resource_scope.h: the caller's session, nothing committed; reading the scope's own
// version may create its missing row (as the visibility services do), which persists when the caller commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/models/knowledge.h"
#include "app/db/session.h"

namespace quorvia::knowledge {

// The part of a scope that decides readability for one base. Built by version_scope_for_base().
struct KnowledgeVersionScope {
  // The live staff agent's id, empty in the gallery scope.
  std::string staff_agent_id;
  // The staff agent's branch of the base (any status); none in the gallery scope or without a branch.
  std::optional<db::AgentKnowledgeBranch> branch;
  // The id of the version row the scope reads of this base; empty when the base is not visible in the scope.
  std::string visible_version_id;
};

// The scope of (tenant, agent id) for one base. `include_inactive` chooses the visible version set the same way as
// agents::visible_knowledge_base_versions (listing and reading routes pass true).
KnowledgeVersionScope version_scope_for_base(db::Session& session, std::string_view tenant_id,
                                             std::string_view knowledge_base_id, std::string_view agent_id,
                                             bool include_inactive = true);

// The rule itself, pure: may a scope read this version row of the scope's base?
bool is_version_readable(const KnowledgeVersionScope& scope, const db::KnowledgeBaseVersion& version);

// Every version row of the base that the scope may read, most recently updated first (then id). Empty when the
// base has no row. `scope` returns the scope used, for callers that mark the branch's head and base.
std::vector<db::KnowledgeBaseVersion> readable_knowledge_base_versions(db::Session& session, std::string_view tenant_id,
                                                                       std::string_view knowledge_base_id,
                                                                       std::string_view agent_id,
                                                                       KnowledgeVersionScope* scope = nullptr);

// The ids of readable_knowledge_base_versions, for filtering rows by their knowledge_base_version_id.
std::vector<std::string> readable_knowledge_base_version_ids(db::Session& session, std::string_view tenant_id,
                                                             std::string_view knowledge_base_id,
                                                             std::string_view agent_id);

// One version row (by id) of the tenant: readable by the scope of `agent_id`. False for a missing row, a row of
// another tenant, or a base the scope does not see at all.
bool is_knowledge_version_readable(db::Session& session, std::string_view tenant_id, std::string_view version_id,
                                   std::string_view agent_id);

}  // namespace quorvia::knowledge
