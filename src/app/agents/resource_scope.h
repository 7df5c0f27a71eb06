// Which skills, general skills, knowledge bases and tools each agent of a tenant sees, through its resource
// bindings: the overall agent's bindings are the tenant's open gallery, a staff agent sees what its own bindings
// give it. Also resolves the model configuration of an agent's role and seeds a new staff agent's skills.
//
// Every operation works in the caller's session and never commits; some read views write rows (missing skill
// branches, knowledge version rows), which persist when the caller commits. Refusals are http::HttpError.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"

namespace quorvia::agents {

// Resource types of a binding; resource_id is the resource row's primary key (a skill's row id, not skill_id).
inline constexpr std::string_view kResourceSkill = "skill";
inline constexpr std::string_view kResourceGeneralSkill = "general_skill";
inline constexpr std::string_view kResourceKnowledgeBase = "knowledge_base";
inline constexpr std::string_view kResourceTool = "tool";
inline constexpr std::array<std::string_view, 4> kResourceTypes = {kResourceSkill, kResourceGeneralSkill,
                                                                   kResourceKnowledgeBase, kResourceTool};

// Binding statuses: inactive bindings are listed but not used in chat turns; a deleted one is a tombstone.
inline constexpr std::string_view kBindingActive = "active";
inline constexpr std::string_view kBindingInactive = "inactive";
inline constexpr std::string_view kBindingDeleted = "deleted";

inline constexpr std::string_view kOpenGalleryScope = "open_gallery";
inline constexpr std::string_view kAgentPrivateScope = "agent_private";

inline constexpr std::array<std::string_view, 5> kDefaultAgentRoles = {"default", "router", "step", "response",
                                                                       "general_skill"};

inline constexpr std::array<std::string_view, 4> kStandardCreatorMetadataKeys = {
    "creator_name", "created_by", "created_by_display_name", "created_by_username"};
inline constexpr std::array<std::string_view, 5> kCreatorSourceMetadataKeys = {
    "gallery_published_by", "owner_display_name", "owner_username", "created_by_user_id", "owner_user_id"};
// Keys that a metadata rewrite never drops once they hold a creator value.
inline constexpr std::array<std::string_view, 9> kCreatorMetadataKeys = {
    "creator_name",       "created_by",     "created_by_display_name", "created_by_username", "gallery_published_by",
    "owner_display_name", "owner_username", "created_by_user_id",      "owner_user_id"};

// ---- Metadata (pure: each returns a new object and leaves its inputs alone) ----

// A value that is not an object counts as an empty object.
Json metadata_object(const Json& value);
// A copy of `base` with every entry of `overlay` written over it (both read through metadata_object).
Json overlay_metadata(const Json& base, const Json& overlay);
// Private: "scope" or "visibility" is "agent_private", or "created_from_agent" / "created_from_upload" is exactly
// the boolean true.
bool is_private_metadata(const Json& metadata);
// A creator key's value counts only when it is text with a non-blank character.
bool is_creator_value(const Json& value);
bool is_creator_key(std::string_view key);

// `extra` plus the user's creator keys (trimmed, only creator values); without a user, a copy of `extra`.
Json user_creator_metadata(const db::User* user, const Json& extra = Json::object());
// `replacement` with every creator key that holds a creator value in `existing` set back to that value.
Json metadata_preserving_creator(const Json& existing, const Json& replacement);
Json open_gallery_metadata(const Json& extra = Json::object());
Json agent_private_metadata(std::string_view agent_id, const Json& extra = Json::object());
// The creator entries of the agent's own metadata; empty for no agent.
Json agent_creator_metadata(const db::AgentProfile* agent);
// agent_private_metadata of the agent over (its creator entries overlaid by `extra`).
Json agent_private_metadata_for(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                const Json& extra = Json::object());

// ---- Agents ----

// The first live (not archived) overall agent of the tenant, by created_at then id.
std::optional<db::AgentProfile> get_overall_agent(db::Session& session, std::string_view tenant_id);
// The tenant's agent with that id unless archived; none for an empty id.
std::optional<db::AgentProfile> get_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id);
bool is_overall_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id);
// Guard before a tenant-wide resource is deleted for good: passes for an empty id (the caller checks the
// administrator right) and for the overall agent; anything else is HTTP 403.
void require_overall_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id);

// ---- Resource rows ----

// The parts of a resource row that scope rules read; built implicitly from each of the four row types.
// Skills and tools carry no metadata of their own (metadata is null then). Holds references into the row.
struct ResourceRef {
  ResourceRef(std::string_view resource_id, std::string_view resource_tenant_id, const Json* resource_metadata)
      : id(resource_id), tenant_id(resource_tenant_id), metadata(resource_metadata) {}
  ResourceRef(const db::Skill& row) : id(row.id), tenant_id(row.tenant_id) {}
  ResourceRef(const db::Tool& row) : id(row.id), tenant_id(row.tenant_id) {}
  ResourceRef(const db::GeneralSkill& row) : id(row.id), tenant_id(row.tenant_id), metadata(&row.metadata_json) {}
  ResourceRef(const db::KnowledgeBase& row) : id(row.id), tenant_id(row.tenant_id), metadata(&row.metadata_json) {}

  std::string_view id;
  std::string_view tenant_id;
  const Json* metadata = nullptr;
};

// Markings change the row in place (the caller queues the update); rows without metadata are left alone.
template <class R>
void mark_resource_open_gallery(R& resource, const Json& metadata = Json::object()) {
  if constexpr (requires { resource.metadata_json; }) {
    resource.metadata_json = open_gallery_metadata(overlay_metadata(resource.metadata_json, metadata));
  }
}
template <class R>
void mark_resource_private_for_agent(R& resource, std::string_view agent_id, const Json& metadata = Json::object()) {
  if constexpr (requires { resource.metadata_json; }) {
    resource.metadata_json = agent_private_metadata(agent_id, overlay_metadata(resource.metadata_json, metadata));
  }
}

// ---- Bindings ----

// The binding of (tenant, agent, type, resource id) as the session sees it now, or none.
std::optional<db::AgentResourceBinding> find_binding(db::Session& session, std::string_view tenant_id,
                                                     std::string_view agent_id, std::string_view resource_type,
                                                     std::string_view resource_id);
// The one upsert of a binding. A tombstone is never revived: asked for another status it stays "deleted" and
// only takes the given metadata when its own is empty. Otherwise the status is set and given metadata is merged
// over the stored one, keeping the stored creator values. A new binding gets the status and the metadata ({}).
db::AgentResourceBinding ensure_binding(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                        std::string_view resource_type, std::string_view resource_id,
                                        std::string_view status = kBindingActive,
                                        const std::optional<Json>& metadata = std::nullopt);
// Publishes to the gallery (the overall agent's binding, open-gallery metadata); none without an overall agent.
std::optional<db::AgentResourceBinding> ensure_open_gallery_binding(db::Session& session, std::string_view tenant_id,
                                                                    std::string_view resource_type,
                                                                    std::string_view resource_id,
                                                                    std::string_view status = kBindingActive,
                                                                    const Json& metadata = Json::object());
// Takes a resource out of the gallery (a tombstone on the overall agent, made when missing); false without an
// overall agent, in which case nothing is written.
bool hide_open_gallery_binding(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                               std::string_view resource_id);
// The agent's binding with metadata private to it (its creator values first, `metadata` over them).
db::AgentResourceBinding ensure_private_resource_binding(db::Session& session, std::string_view tenant_id,
                                                         std::string_view agent_id, std::string_view resource_type,
                                                         std::string_view resource_id,
                                                         std::string_view status = kBindingActive,
                                                         const Json& metadata = Json::object());
// Deletes the bindings of the resource on every agent of the tenant; returns how many.
int purge_resource_bindings(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                            std::string_view resource_id);
// Resource id -> copy of the binding metadata, over the non-tombstone bindings of that type of the agent (the
// overall agent when the id is empty, unknown or archived); empty when neither exists.
std::map<std::string, Json, std::less<>> resource_binding_metadata(db::Session& session, std::string_view tenant_id,
                                                                   std::string_view agent_id,
                                                                   std::string_view resource_type);

// ---- Visibility ----

// Rule G: the overall agent holds a non-tombstone binding of the resource whose metadata is not private.
bool is_open_gallery_resource(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                              const ResourceRef& resource);
// Rule B: a non-tombstone binding of a resource of the tenant gives it when the binding's or the resource's own
// metadata is private; otherwise the gallery decides.
bool is_bound_resource_visible_for_agent(db::Session& session, std::string_view tenant_id,
                                         std::string_view resource_type, const ResourceRef& resource,
                                         const db::AgentResourceBinding& binding);

// A skill as an agent sees it: the trunk row, or a transient projection of the agent's branch that keeps the
// trunk row's id. agent_branch_meta is never stored; null when not set.
struct ScopedSkill {
  db::Skill skill;
  Json agent_branch_meta;
};

// Without a branch, the skill as it is; with one, the projection (head version, branch content, status
// "published" only for an active branch under no or an active binding status, else "archived").
ScopedSkill project_skill_with_branch(const db::Skill& skill, const db::AgentSkillBranch* branch,
                                      const std::optional<std::string>& binding_status = std::nullopt);
// Newest updated_at first. Gallery view for an empty, unknown or archived agent or the overall agent.
std::vector<ScopedSkill> visible_skill_rows(db::Session& session, std::string_view tenant_id,
                                            std::string_view agent_id = {}, bool include_inactive = true);
// The skills offered to the router stage: visible_skill_rows with status "published".
std::vector<ScopedSkill> visible_published_skills(db::Session& session, std::string_view tenant_id,
                                                  std::string_view agent_id = {});
// One skill (by business skill id) as the agent sees it, or none.
std::optional<ScopedSkill> visible_skill(db::Session& session, std::string_view tenant_id, std::string_view skill_id,
                                         std::string_view agent_id = {});
// Sorted by bucket, then name. An agent id that names no live agent gives the empty list (no gallery fallback).
std::vector<db::Tool> visible_tool_rows(db::Session& session, std::string_view tenant_id,
                                        std::string_view agent_id = {}, bool include_inactive = true);

// Knowledge base id -> the version row the agent reads, in the order the rows were read.
using KnowledgeVersionMap = std::vector<std::pair<std::string, db::KnowledgeBaseVersion>>;
KnowledgeVersionMap visible_knowledge_base_versions(db::Session& session, std::string_view tenant_id,
                                                    std::string_view agent_id = {}, bool include_inactive = false);
// The entry of one base in that map, reading only that base's rows (its branches, binding and version); none when the
// scope does not see the base.
std::optional<db::KnowledgeBaseVersion> visible_knowledge_base_version(db::Session& session, std::string_view tenant_id,
                                                                       std::string_view agent_id,
                                                                       std::string_view knowledge_base_id,
                                                                       bool include_inactive = false);
std::vector<std::string> visible_knowledge_base_ids(db::Session& session, std::string_view tenant_id,
                                                    std::string_view agent_id = {}, bool include_inactive = false);
std::vector<std::string> visible_knowledge_base_version_ids(db::Session& session, std::string_view tenant_id,
                                                            std::string_view agent_id = {},
                                                            bool include_inactive = false);

// ---- Models and new agents ----

// The agent's enabled binding for the role, else for "default", else the tenant's first enabled default
// configuration; bindings naming a missing, disabled or other-tenant configuration are skipped.
std::optional<db::ModelConfig> model_for_agent(db::Session& session, std::string_view tenant_id,
                                               std::string_view agent_id = {}, std::string_view role = "default");
// Gives a new staff agent the gallery's published skills (with branches) and published general skills, bound
// active with the agent's private metadata. Tools and knowledge bases are not copied.
void copy_overall_scope_to_agent(db::Session& session, std::string_view tenant_id, const db::AgentProfile& agent);

}  // namespace quorvia::agents
