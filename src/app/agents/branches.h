// A staff agent's own lines of skills and knowledge bases: skill branches with their version rows, and knowledge
// branches that name the version row whose assets the agent reads. Branches diverge, sync from the gallery, are
// promoted to it and roll back. Same conventions as resource_scope.h: the caller's session, no commits, refusals
// as http::HttpError. A skill card is handled as raw JSON: only its "version" is ever set, and "name",
// "business_domain" and "description" are read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/skills.h"
#include "app/db/session.h"

namespace quorvia::agents {

inline constexpr std::string_view kSummaryBranchCreated = "初始化分支";
inline constexpr std::string_view kSummaryBranchRewrite = "分支改写";
inline constexpr std::string_view kSummaryBranchSynced = "同步整体版本";
inline constexpr std::string_view kSummaryBranchPromoted = "推送到整体";

inline constexpr std::string_view kSyncSynced = "synced";
inline constexpr std::string_view kSyncDiverged = "diverged";

// ---- Lookups ----

// The agent's branch of a skill (by business skill id) or of a knowledge base, and a skill branch's version row,
// as the session sees them now.
std::optional<db::AgentSkillBranch> find_skill_branch(db::Session& session, std::string_view tenant_id,
                                                      std::string_view agent_id, std::string_view skill_id);
std::optional<db::AgentKnowledgeBranch> find_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                              std::string_view agent_id,
                                                              std::string_view knowledge_base_id);
std::optional<db::AgentSkillBranchVersion> find_branch_version(db::Session& session, std::string_view tenant_id,
                                                               std::string_view agent_id, std::string_view skill_id,
                                                               std::string_view version);

// ---- Version texts ----

// Exactly three "."-separated parts, each only decimal digits.
bool is_semver(std::string_view version);
// "1.0.0" -> "1.1.0", "2.9.3" -> "2.10.0", "1.0.0.7" -> "1.1.0"; without three leading digit parts the text
// plus ".1" ("1.0" -> "1.0.1", "1.0.0-rc" -> "1.0.0-rc.1").
std::string next_global_version(std::string_view version);
// A requested three-part version (trimmed) that differs from the current one, else the gallery step of the
// current version cut before its first "-branch.".
std::string next_branch_version(std::string_view current, std::string_view requested);
// next_branch_version of the branch head, stepped on while the branch already has a version row of that text.
std::string next_unique_branch_version(db::Session& session, const db::AgentSkillBranch& branch,
                                       std::string_view requested);
// Every character that is not an ASCII letter or digit becomes "_".
std::string safe_version_id(std::string_view text);
// base + "-branch." + safe agent id + "." + running number (one more than the head's when it has that form).
std::string next_knowledge_branch_version(std::string_view base_version, std::string_view agent_id,
                                          std::string_view head_version);
// The text before the first "-branch." (the whole text when there is none).
std::string strip_branch_suffix(std::string_view version);

// ---- Skill branches ----

// The agent's branch of the skill (by business skill id), created when missing (active for a published skill,
// else inactive; synced; first version row "初始化分支"). An existing branch only gets its metadata refreshed.
db::AgentSkillBranch ensure_agent_skill_branch(db::Session& session, std::string_view tenant_id,
                                               std::string_view agent_id, const db::Skill& skill,
                                               const std::optional<Json>& metadata = std::nullopt);
// Records the branch head as a version row unless one exists (an existing row is never rewritten).
db::AgentSkillBranchVersion ensure_branch_version(db::Session& session, const db::AgentSkillBranch& branch,
                                                  std::string_view change_summary);
// The branch rewritten with `content` under its next unique version; status kept, sync state "diverged".
db::AgentSkillBranch update_branch_skill(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                         const db::Skill& skill, const Json& content,
                                         std::string_view change_summary = kSummaryBranchRewrite);
// The branch reset to the gallery skill; 400 unless the skill is published and in the open gallery.
db::AgentSkillBranch sync_branch_from_overall(db::Session& session, std::string_view tenant_id,
                                              std::string_view agent_id, const db::Skill& skill);
// The trunk skill updated from the branch under its next gallery version (published, bound to the gallery unless
// hidden there); the branch becomes synced at that version. 404 "Skill not found".
db::Skill promote_branch_to_overall(db::Session& session, std::string_view tenant_id,
                                    const db::AgentSkillBranch& branch);
// The branch set back to one of its version rows; 404 "Branch not found" / "Branch version not found".
db::AgentSkillBranch rollback_branch(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                     std::string_view skill_id, std::string_view version);
// The branch's version rows, newest created_at first.
std::vector<db::AgentSkillBranchVersion> branch_versions(db::Session& session, std::string_view tenant_id,
                                                         std::string_view agent_id, std::string_view skill_id);

// ---- Knowledge versions and branches ----

// The metadata's "current_version" when present and not empty, else "1.0.0".
std::string current_knowledge_version(const db::KnowledgeBase& knowledge_base);
// The knowledge base's version row (default: its current version), created and flushed when missing with the
// id "kbver_" + base id + "_" + safe version id. When that id is already held by another version's row (two
// version texts with the same safe form), the new row takes a fresh random id instead.
db::KnowledgeBaseVersion ensure_knowledge_base_version(db::Session& session, const db::KnowledgeBase& knowledge_base,
                                                       std::optional<std::string_view> version = std::nullopt);
// The knowledge base, or 404 "Knowledge base not found" (missing, another tenant's, or archived).
db::KnowledgeBase get_knowledge_base(db::Session& session, std::string_view tenant_id,
                                     std::string_view knowledge_base_id);
// The agent's knowledge branch, created when missing at the knowledge base's current version.
db::AgentKnowledgeBranch ensure_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                 std::string_view agent_id, const db::KnowledgeBase& knowledge_base);
// The version row that new documents of this agent go into: the current version for the gallery view; for a
// staff agent a new branch version holding a full copy of its previous head.
db::KnowledgeBaseVersion knowledge_version_for_upload(db::Session& session, std::string_view tenant_id,
                                                      std::string_view knowledge_base_id,
                                                      std::string_view agent_id = {},
                                                      const std::optional<Json>& metadata = std::nullopt);
// Makes the knowledge base private to the agent (the row is changed in place and queued) and points the agent's
// active, synced branch at its current version.
db::AgentKnowledgeBranch ensure_agent_private_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                               std::string_view agent_id,
                                                               db::KnowledgeBase& knowledge_base,
                                                               const std::optional<Json>& metadata = std::nullopt);
// 400 unless the knowledge base is active and in the open gallery.
db::AgentKnowledgeBranch sync_knowledge_branch_from_overall(db::Session& session, std::string_view tenant_id,
                                                            std::string_view agent_id,
                                                            std::string_view knowledge_base_id);
// The new gallery version row, holding the branch head's assets. Assets that another agent's branch still
// reads are copied instead of moved.
db::KnowledgeBaseVersion promote_knowledge_branch_to_overall(db::Session& session, std::string_view tenant_id,
                                                             std::string_view agent_id,
                                                             std::string_view knowledge_base_id);
// Points the agent's branch at any version (its row made, empty, when missing).
db::AgentKnowledgeBranch rollback_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                   std::string_view agent_id, std::string_view knowledge_base_id,
                                                   std::string_view version);
// Copies the assets of one version row into another of the same knowledge base, with new ids and document and
// bucket ids remapped; into a target that already holds documents only missing concepts are added.
void clone_knowledge_version_assets(db::Session& session, std::string_view tenant_id,
                                    std::string_view knowledge_base_id, std::string_view source_version_id,
                                    std::string_view target_version_id);
// Source references with their "document_id" mapped; entries that are not objects are dropped.
Json remap_source_refs(const Json& refs, const std::map<std::string, std::string, std::less<>>& document_ids);

}  // namespace quorvia::agents
