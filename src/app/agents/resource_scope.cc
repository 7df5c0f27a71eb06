/*
 * Decides which resources an agent can see and in which version, and keeps the bindings and
 * metadata those decisions rest on. The overall agent's bindings make up the open gallery; a staff
 * agent sees a resource through its own binding, backed either by private metadata or by the
 * gallery. The listing functions first load the agent and then take the gallery or the staff path,
 * where skills and knowledge bases are shown at the state of the agent's branch. A removed binding
 * can stay as a row with deleted status, so code that reads bindings has to test the status.
 * Several of the reading functions call ensure functions for branches or versions, so they can
 * write to the session.
 */
#include "app/agents/resource_scope.h"

#include <algorithm>

#include "app/agents/branches.h"
#include "app/agents/session_rows.h"
#include "app/common/text.h"
#include "app/http/errors.h"

namespace quorvia::agents {

using detail::current_first;
using detail::current_rows;

namespace {

constexpr std::string_view kStatusDeleted = "deleted";
constexpr std::string_view kStatusArchived = "archived";
constexpr std::string_view kStatusPublished = "published";

// The trimmed value when it is a creator value; none otherwise.
std::optional<std::string> creator_text(std::string_view value) {
  std::string trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// No agent counts as the gallery too, so an empty, unknown or archived agent id leads there. When
// this returns false the optional is set, and callers dereference it on that ground.
bool is_gallery_view(const std::optional<db::AgentProfile>& agent) { return !agent || agent->is_overall; }

}  // namespace

// ---- Metadata ----

Json metadata_object(const Json& value) { return value.is_object() ? value : Json::object(); }

Json overlay_metadata(const Json& base, const Json& overlay) { return json::overlay(base, overlay); }

// One marker is enough: the scope, the visibility or one of the two creation flags. Metadata that
// is not an object counts as not private.
bool is_private_metadata(const Json& metadata) {
  if (!metadata.is_object()) return false;
  if (json::get_string(metadata, "scope") == kAgentPrivateScope) return true;
  if (json::get_string(metadata, "visibility") == kAgentPrivateScope) return true;
  return json::is_true(metadata, "created_from_agent") || json::is_true(metadata, "created_from_upload");
}

// The type test has to come first, because reading a non-string as text would throw.
bool is_creator_value(const Json& value) { return value.is_string() && !text::is_blank(value.get<std::string>()); }

bool is_creator_key(std::string_view key) {
  return std::find(kCreatorMetadataKeys.begin(), kCreatorMetadataKeys.end(), key) != kCreatorMetadataKeys.end();
}

// Adds the user's identity to extra, replacing entries of the same keys; without a user, extra
// comes back as it is. For username "ann" and a blank display name, the display entries become
// "ann" as well.
Json user_creator_metadata(const db::User* user, const Json& extra) {
  Json out = metadata_object(extra);
  if (user == nullptr) return out;
  std::string display = user->display_name ? text::trim(*user->display_name) : "";
  if (display.empty()) display = user->username;
  auto put = [&](std::string_view key, std::string_view value) {
    // A blank value is not written, so an entry that extra already had for that key stays.
    if (auto v = creator_text(value)) out[std::string(key)] = *v;
  };
  put("owner_user_id", user->id);
  put("created_by_user_id", user->id);
  put("owner_username", user->username);
  put("created_by_username", user->username);
  put("created_by", user->username);
  put("creator_name", user->username);
  put("owner_display_name", display);
  put("created_by_display_name", display);
  return out;
}

// Takes the replacement but lets stored creator entries win. With "created_by" stored as "ann", a
// replacement with "created_by" "bob" and "note" "x" gives "ann" and "x". A stored blank or
// non-string value does not win, and keys outside the creator list come from the replacement
// alone.
Json metadata_preserving_creator(const Json& existing, const Json& replacement) {
  Json out = metadata_object(replacement);
  const Json stored = metadata_object(existing);
  for (std::string_view key : kCreatorMetadataKeys) {
    auto it = stored.find(key);
    if (it != stored.end() && is_creator_value(*it)) out[std::string(key)] = *it;
  }
  return out;
}

Json open_gallery_metadata(const Json& extra) {
  Json out = metadata_object(extra);
  out["scope"] = kOpenGalleryScope;
  out["visibility"] = kOpenGalleryScope;
  // Setting the scope is not enough: is_private_metadata also reacts to the two creation flags, so
  // leaving them would keep the resource out of the gallery.
  out.erase("owner_agent_id");
  out.erase("created_from_agent");
  out.erase("created_from_upload");
  return out;
}

// The four keys are set after extra is copied, so extra can't change them. Its other entries are
// kept.
Json agent_private_metadata(std::string_view agent_id, const Json& extra) {
  Json out = metadata_object(extra);
  out["scope"] = kAgentPrivateScope;
  out["visibility"] = kAgentPrivateScope;
  out["owner_agent_id"] = agent_id;
  out["created_from_agent"] = true;
  return out;
}

Json agent_creator_metadata(const db::AgentProfile* agent) {
  Json out = Json::object();
  if (agent == nullptr) return out;
  // A named copy is needed, because items() refers to the object it iterates and a temporary would
  // be gone during the loop.
  const Json metadata = metadata_object(agent->metadata_json);
  for (const auto& [key, value] : metadata.items()) {
    if (is_creator_key(key) && is_creator_value(value)) out[key] = value;
  }
  return out;
}

// The agent's creator entries form the base, extra is laid over them, and the private keys go on
// last. If the agent is not found the result is still private, just without its creator entries.
Json agent_private_metadata_for(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                const Json& extra) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  Json base = agent_creator_metadata(agent ? &*agent : nullptr);
  return agent_private_metadata(agent_id, overlay_metadata(base, extra));
}

// ---- Agents ----

std::optional<db::AgentProfile> get_overall_agent(db::Session& session, std::string_view tenant_id) {
  auto rows = current_rows(session, session.query<db::AgentProfile>()
                                        .where("tenant_id", tenant_id)
                                        .where("is_overall", true)
                                        .order_by("created_at")
                                        .order_by("id"));
  for (db::AgentProfile& agent : rows) {
    // The conditions are tested again on the rows as current_rows returns them, so a row that no
    // longer matches there is passed over. Of several overall agents the oldest that is not
    // archived is used.
    if (agent.tenant_id == tenant_id && agent.is_overall && agent.status != kStatusArchived) return agent;
  }
  return std::nullopt;
}

// Gives none for an empty id, another tenant's agent and an archived agent, so callers need no
// separate test for these cases.
std::optional<db::AgentProfile> get_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id) {
  if (agent_id.empty()) return std::nullopt;
  std::optional<db::AgentProfile> agent = session.find<db::AgentProfile>(agent_id);
  if (!agent || agent->tenant_id != tenant_id || agent->status == kStatusArchived) return std::nullopt;
  return agent;
}

bool is_overall_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  return agent && agent->is_overall;
}

void require_overall_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id) {
  // An empty id passes: the check applies when a request names an agent. An id that can't be found
  // is refused like a staff agent.
  if (agent_id.empty() || is_overall_agent(session, tenant_id, agent_id)) return;
  throw http::HttpError(403, "Only the overall agent can delete global resources");
}

// ---- Bindings ----

std::optional<db::AgentResourceBinding> find_binding(db::Session& session, std::string_view tenant_id,
                                                     std::string_view agent_id, std::string_view resource_type,
                                                     std::string_view resource_id) {
  // The status is not part of the query, so a deleted binding is returned as well and callers have
  // to look at its status. If there are duplicates, the oldest is used consistently.
  return current_first(session, session.query<db::AgentResourceBinding>()
                                    .where("tenant_id", tenant_id)
                                    .where("agent_id", agent_id)
                                    .where("resource_type", resource_type)
                                    .where("resource_id", resource_id)
                                    .order_by("created_at")
                                    .order_by("id"));
}

// Returns the binding for this agent and resource, created or updated as needed. The status of the
// result can differ from the one asked for, since a deleted binding stays deleted; callers that
// need a live binding have to check it.
db::AgentResourceBinding ensure_binding(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                        std::string_view resource_type, std::string_view resource_id,
                                        std::string_view status, const std::optional<Json>& metadata) {
  std::optional<db::AgentResourceBinding> found =
      session.find_or_lock([&] { return find_binding(session, tenant_id, agent_id, resource_type, resource_id); });
  if (!found) {
    db::AgentResourceBinding binding;
    binding.tenant_id = std::string(tenant_id);
    binding.agent_id = std::string(agent_id);
    binding.resource_type = std::string(resource_type);
    binding.resource_id = std::string(resource_id);
    binding.status = std::string(status);
    binding.metadata_json = metadata ? *metadata : Json::object();
    session.insert(binding);
    // Later lookups in this session query by key, so the new row must be visible to queries.
    session.flush();
    return binding;
  }
  db::AgentResourceBinding binding = std::move(*found);
  // A removal is meant to outlast later ensure calls. With a deleted row and status "active" asked
  // for, the row stays deleted; if its metadata is empty it takes the given metadata, otherwise
  // nothing is written. Asking for the deleted status itself goes on to the normal update below.
  if (binding.status == kBindingDeleted && status != kBindingDeleted) {
    // A tombstone is never revived here; it only takes metadata it never had.
    if (metadata && metadata_object(binding.metadata_json).empty()) {
      binding.metadata_json = *metadata;
      binding.updated_at = utc_now();
      session.update(binding);
    }
    return binding;
  }
  // From here the row is live or is being deleted, so the given status is set as it is. Without
  // metadata the stored metadata stays.
  binding.status = std::string(status);
  if (metadata) {
    // The new metadata is first laid over the stored one, then stored creator entries are put
    // back. A later caller can thus change the scope of a binding but not who is recorded as its
    // creator.
    binding.metadata_json =
        metadata_preserving_creator(binding.metadata_json, overlay_metadata(binding.metadata_json, *metadata));
  }
  binding.updated_at = utc_now();
  session.update(binding);
  return binding;
}

std::optional<db::AgentResourceBinding> ensure_open_gallery_binding(db::Session& session, std::string_view tenant_id,
                                                                    std::string_view resource_type,
                                                                    std::string_view resource_id,
                                                                    std::string_view status, const Json& metadata) {
  // Without an overall agent the tenant has no gallery; nothing is written and the caller gets
  // none.
  std::optional<db::AgentProfile> overall = get_overall_agent(session, tenant_id);
  if (!overall) return std::nullopt;
  return ensure_binding(session, tenant_id, overall->id, resource_type, resource_id, status,
                        open_gallery_metadata(metadata));
}

// Marks the gallery binding deleted rather than removing the row. If none existed, a deleted one
// is inserted, so a later ensure_open_gallery_binding does not bring the resource back into the
// gallery. Returns false when the tenant has no overall agent.
bool hide_open_gallery_binding(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                               std::string_view resource_id) {
  std::optional<db::AgentProfile> overall = get_overall_agent(session, tenant_id);
  if (!overall) return false;
  ensure_binding(session, tenant_id, overall->id, resource_type, resource_id, kBindingDeleted, open_gallery_metadata());
  return true;
}

db::AgentResourceBinding ensure_private_resource_binding(db::Session& session, std::string_view tenant_id,
                                                         std::string_view agent_id, std::string_view resource_type,
                                                         std::string_view resource_id, std::string_view status,
                                                         const Json& metadata) {
  return ensure_binding(session, tenant_id, agent_id, resource_type, resource_id, status,
                        agent_private_metadata_for(session, tenant_id, agent_id, metadata));
}

// Removes the rows themselves, for the agents of the whole tenant and whatever their status, so
// the deleted markers go too and a later ensure_binding starts fresh. Returns the number of rows
// removed.
int purge_resource_bindings(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                            std::string_view resource_id) {
  auto rows = current_rows(session, session.query<db::AgentResourceBinding>()
                                        .where("tenant_id", tenant_id)
                                        .where("resource_type", resource_type)
                                        .where("resource_id", resource_id));
  for (const db::AgentResourceBinding& binding : rows) session.remove(binding);
  return static_cast<int>(rows.size());
}

namespace {

// Includes deleted bindings; the callers skip them in their loops.
std::vector<db::AgentResourceBinding> agent_bindings(db::Session& session, std::string_view tenant_id,
                                                     std::string_view agent_id, std::string_view resource_type) {
  return current_rows(session, session.query<db::AgentResourceBinding>()
                                   .where("tenant_id", tenant_id)
                                   .where("agent_id", agent_id)
                                   .where("resource_type", resource_type)
                                   .order_by("created_at")
                                   .order_by("id"));
}

}  // namespace

std::map<std::string, Json, std::less<>> resource_binding_metadata(db::Session& session, std::string_view tenant_id,
                                                                   std::string_view agent_id,
                                                                   std::string_view resource_type) {
  std::map<std::string, Json, std::less<>> out;
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  // An agent that can't be found falls back to the overall agent, which matches the gallery view
  // those callers show.
  if (!agent) agent = get_overall_agent(session, tenant_id);
  if (!agent) return out;
  for (db::AgentResourceBinding& binding : agent_bindings(session, tenant_id, agent->id, resource_type)) {
    if (binding.status == kBindingDeleted) continue;
    // emplace keeps the first entry for a resource, so of several live bindings the oldest gives
    // the metadata.
    out.emplace(binding.resource_id, metadata_object(binding.metadata_json));
  }
  return out;
}

// ---- Visibility ----

bool is_open_gallery_resource(db::Session& session, std::string_view tenant_id, std::string_view resource_type,
                              const ResourceRef& resource) {
  // An empty id could not be matched to a binding, and a resource of another tenant can't be in
  // this tenant's gallery; both are refused before a query is made.
  if (resource.id.empty() || resource.tenant_id != tenant_id) return false;
  std::optional<db::AgentProfile> overall = get_overall_agent(session, tenant_id);
  if (!overall) return false;
  std::optional<db::AgentResourceBinding> binding =
      find_binding(session, tenant_id, overall->id, resource_type, resource.id);
  if (!binding) return false;
  // The binding of the overall agent decides. It has to be neither deleted nor private, but it
  // need not be active, so callers that want usable resources test the resource's own status as
  // well.
  return binding->status != kBindingDeleted && !is_private_metadata(binding->metadata_json);
}

// Private metadata, on the binding or on the resource, makes the binding sufficient by itself.
// Otherwise the agent sees the resource as long as it is in the open gallery: hiding it there
// hides it here too, though the binding is untouched. Inactive bindings pass, so callers filter on
// that status.
bool is_bound_resource_visible_for_agent(db::Session& session, std::string_view tenant_id,
                                         std::string_view resource_type, const ResourceRef& resource,
                                         const db::AgentResourceBinding& binding) {
  if (binding.status == kBindingDeleted) return false;
  if (resource.tenant_id != tenant_id) return false;
  if (is_private_metadata(binding.metadata_json)) return true;
  if (resource.metadata != nullptr && is_private_metadata(*resource.metadata)) return true;
  return is_open_gallery_resource(session, tenant_id, resource_type, resource);
}

// Builds the skill as the agent sees it, with the branch's version, content and status in place of
// the skill's own. It changes a copy, which must not be saved as the skill row. Without a branch
// the skill is returned as it stands, with null branch data.
ScopedSkill project_skill_with_branch(const db::Skill& skill, const db::AgentSkillBranch* branch,
                                      const std::optional<std::string>& binding_status) {
  if (branch == nullptr) return ScopedSkill{skill, Json()};
  ScopedSkill out{skill, Json()};
  db::Skill& s = out.skill;
  const Json content = metadata_object(branch->content_json);
  s.version = branch->head_version;
  // An empty text means the branch does not set the field, so the skill's own name stays; the
  // domain and the description follow the same rule.
  std::string name = json::value_text(content.value("name", Json()));
  if (!name.empty()) s.name = name;
  std::string domain = json::value_text(content.value("business_domain", Json()));
  if (!domain.empty()) s.business_domain = domain;
  std::string description = json::value_text(content.value("description", Json()));
  if (!description.empty()) s.description = description;
  s.content_json = branch->content_json;
  // Keeps the version inside the content equal to the branch head. The test is needed because
  // setting a key on JSON text, a number or an array throws.
  if (s.content_json.is_object()) s.content_json["version"] = branch->head_version;
  // An absent binding status is not held against the skill. The result is either published or
  // archived and ignores the skill's own status: an active branch with an inactive binding gives
  // archived.
  bool usable = branch->status == kBindingActive && (!binding_status || *binding_status == kBindingActive);
  s.status = usable ? std::string(kStatusPublished) : std::string(kStatusArchived);
  s.updated_at = branch->updated_at;
  out.agent_branch_meta = Json{{"agent_id", branch->agent_id},
                               {"base_version", branch->base_version},
                               {"head_version", branch->head_version},
                               {"sync_state", branch->sync_state},
                               {"status", branch->status},
                               {"binding_status", binding_status ? Json(*binding_status) : Json()},
                               {"metadata", branch->metadata_json}};
  return out;
}

namespace {

// The stable sort keeps the incoming order for rows with equal times, so the list does not change
// from call to call.
void sort_newest_first(std::vector<ScopedSkill>& skills) {
  std::stable_sort(skills.begin(), skills.end(),
                   [](const ScopedSkill& a, const ScopedSkill& b) { return a.skill.updated_at > b.skill.updated_at; });
}

std::vector<ScopedSkill> gallery_skill_rows(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                            bool include_inactive) {
  auto meta = resource_binding_metadata(session, tenant_id, agent_id, kResourceSkill);
  auto rows = current_rows(
      session, session.query<db::Skill>().where("tenant_id", tenant_id).order_by_desc("updated_at").order_by("id"));
  std::vector<ScopedSkill> out;
  for (db::Skill& skill : rows) {
    // With include_inactive everything but deleted skills is wanted, so archived ones and those
    // not yet published appear too.
    bool wanted = include_inactive ? skill.status != kStatusDeleted : skill.status == kStatusPublished;
    if (!wanted || !is_open_gallery_resource(session, tenant_id, kResourceSkill, skill)) continue;
    // The metadata is fetched before the skill is moved into the result, since the lookup needs
    // the skill's id.
    auto it = meta.find(skill.id);
    Json metadata = it != meta.end() ? it->second : Json::object();
    out.push_back(ScopedSkill{std::move(skill), Json{{"metadata", std::move(metadata)}}});
  }
  sort_newest_first(out);
  return out;
}

// Walks the agent's bindings rather than the skills, so a skill without a binding is not
// considered. Binding status, tenant and visibility are tested before the branch is ensured, which
// avoids making branches for skills the agent can't see.
std::vector<ScopedSkill> staff_skill_rows(db::Session& session, std::string_view tenant_id,
                                          const db::AgentProfile& agent, bool include_inactive) {
  std::vector<ScopedSkill> out;
  for (db::AgentResourceBinding& binding : agent_bindings(session, tenant_id, agent.id, kResourceSkill)) {
    if (binding.status == kBindingDeleted) continue;
    if (!include_inactive && binding.status != kBindingActive) continue;
    std::optional<db::Skill> skill = session.find<db::Skill>(binding.resource_id);
    if (!skill || skill->tenant_id != tenant_id) continue;
    if (!is_bound_resource_visible_for_agent(session, tenant_id, kResourceSkill, *skill, binding)) continue;
    // A skill bound without a branch gets one here, so listing skills can add rows to the session.
    db::AgentSkillBranch branch = ensure_agent_skill_branch(session, tenant_id, agent.id, *skill);
    if (!include_inactive && branch.status != kBindingActive) continue;
    // With include_inactive, a skill whose branch or binding is not active reaches this line and
    // is shown as archived.
    out.push_back(project_skill_with_branch(*skill, &branch, binding.status));
  }
  sort_newest_first(out);
  return out;
}

}  // namespace

// Lists the skills for an agent, newest first. An agent id that can't be found gives the gallery
// list, not an empty one; visible_tool_rows differs in this.
std::vector<ScopedSkill> visible_skill_rows(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                            bool include_inactive) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  if (is_gallery_view(agent)) return gallery_skill_rows(session, tenant_id, agent_id, include_inactive);
  return staff_skill_rows(session, tenant_id, *agent, include_inactive);
}

std::vector<ScopedSkill> visible_published_skills(db::Session& session, std::string_view tenant_id,
                                                  std::string_view agent_id) {
  std::vector<ScopedSkill> out;
  // All rows are asked for and then filtered by the status they are shown with. For a staff agent
  // that is published when branch and binding are both active, whatever the skill's own status
  // says.
  for (ScopedSkill& row : visible_skill_rows(session, tenant_id, agent_id, true)) {
    if (row.skill.status == kStatusPublished) out.push_back(std::move(row));
  }
  return out;
}

// Finds one skill by its skill_id, not by its row id, and applies the rules of the lists to it. An
// agent's inactive binding or branch gives none here, as there is no include_inactive.
std::optional<ScopedSkill> visible_skill(db::Session& session, std::string_view tenant_id, std::string_view skill_id,
                                         std::string_view agent_id) {
  std::optional<db::Skill> skill =
      current_first(session, session.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", skill_id));
  if (!skill || skill->status == kStatusDeleted) return std::nullopt;
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  if (is_gallery_view(agent)) {
    // The gallery view refuses archived skills but lets other states through, so a skill that is
    // not published yet can be opened here although visible_published_skills leaves it out.
    if (skill->status == kStatusArchived) return std::nullopt;
    if (!is_open_gallery_resource(session, tenant_id, kResourceSkill, *skill)) return std::nullopt;
    auto meta = resource_binding_metadata(session, tenant_id, agent_id, kResourceSkill);
    auto it = meta.find(skill->id);
    Json metadata = it != meta.end() ? it->second : Json::object();
    return ScopedSkill{std::move(*skill), Json{{"metadata", std::move(metadata)}}};
  }
  std::optional<db::AgentResourceBinding> binding =
      find_binding(session, tenant_id, agent->id, kResourceSkill, skill->id);
  if (!binding || binding->status != kBindingActive) return std::nullopt;
  if (!is_bound_resource_visible_for_agent(session, tenant_id, kResourceSkill, *skill, *binding)) return std::nullopt;
  db::AgentSkillBranch branch = ensure_agent_skill_branch(session, tenant_id, agent->id, *skill);
  if (branch.status != kBindingActive) return std::nullopt;
  // The binding is known to be active at this point, so its status is not passed; the branch data
  // shows it as null.
  return project_skill_with_branch(*skill, &branch);
}

std::vector<db::Tool> visible_tool_rows(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                        bool include_inactive) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  // A given agent id that can't be found gives an empty list, so tools of the gallery are not
  // offered in its place. An empty id still means the gallery.
  if (!agent_id.empty() && !agent) return {};
  std::vector<db::Tool> out;
  if (is_gallery_view(agent)) {
    for (db::Tool& tool : current_rows(session, session.query<db::Tool>().where("tenant_id", tenant_id))) {
      if (!include_inactive && !tool.enabled) continue;
      if (is_open_gallery_resource(session, tenant_id, kResourceTool, tool)) out.push_back(std::move(tool));
    }
  } else {
    for (db::AgentResourceBinding& binding : agent_bindings(session, tenant_id, agent->id, kResourceTool)) {
      if (binding.status == kBindingDeleted) continue;
      if (!include_inactive && binding.status != kBindingActive) continue;
      std::optional<db::Tool> tool = session.find<db::Tool>(binding.resource_id);
      if (!tool || tool->tenant_id != tenant_id) continue;
      if (!is_bound_resource_visible_for_agent(session, tenant_id, kResourceTool, *tool, binding)) continue;
      // Tools have no branch, so the tool's own enabled flag counts for staff agents in addition
      // to the binding.
      if (!include_inactive && !tool->enabled) continue;
      out.push_back(std::move(*tool));
    }
  }
  // Groups the tools by bucket and orders them by name within it; both paths above deliver them in
  // other orders.
  std::stable_sort(out.begin(), out.end(), [](const db::Tool& a, const db::Tool& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.name < b.name;
  });
  return out;
}

namespace {

// The gallery scope sees the base (its current version).
bool gallery_sees_knowledge_base(db::Session& session, std::string_view tenant_id, const db::KnowledgeBase& kb,
                                 bool include_inactive) {
  const bool wanted = include_inactive ? kb.status != kStatusDeleted : kb.status == kBindingActive;
  return wanted && is_open_gallery_resource(session, tenant_id, kResourceKnowledgeBase, kb);
}

// The base of one of a staff agent's branches, when the agent sees it through that branch (at the branch's head).
std::optional<db::KnowledgeBase> base_seen_through_branch(db::Session& session, std::string_view tenant_id,
                                                          const db::AgentProfile& agent,
                                                          const db::AgentKnowledgeBranch& branch,
                                                          bool include_inactive) {
  // Branch, base and binding each have to be active. include_inactive loosens all three, but a
  // deleted one still hides the base.
  const bool wanted = include_inactive ? branch.status != kBindingDeleted : branch.status == kBindingActive;
  if (!wanted) return std::nullopt;
  std::optional<db::KnowledgeBase> kb = session.find<db::KnowledgeBase>(branch.knowledge_base_id);
  if (!kb || kb->tenant_id != tenant_id || kb->status == kStatusDeleted) return std::nullopt;
  if (!include_inactive && kb->status != kBindingActive) return std::nullopt;
  // A branch alone does not give access; the agent also needs a binding that makes the base
  // visible.
  std::optional<db::AgentResourceBinding> binding =
      find_binding(session, tenant_id, agent.id, kResourceKnowledgeBase, kb->id);
  if (!binding || !is_bound_resource_visible_for_agent(session, tenant_id, kResourceKnowledgeBase, *kb, *binding)) {
    return std::nullopt;
  }
  if (!include_inactive && binding->status != kBindingActive) return std::nullopt;
  return kb;
}

// Returns the query instead of its rows, so that a caller can add a condition, as
// visible_knowledge_base_version does for a single base.
db::Query<db::AgentKnowledgeBranch> branches_of(db::Session& session, std::string_view tenant_id,
                                                const db::AgentProfile& agent) {
  return session.query<db::AgentKnowledgeBranch>()
      .where("tenant_id", tenant_id)
      .where("agent_id", agent.id)
      .order_by("created_at")
      .order_by("id");
}

}  // namespace

// Pairs the visible bases with the version to read. The gallery gets a base's current version and
// a staff agent the version at its branch head, so a newer version of the base does not reach the
// agent until its branch moves.
KnowledgeVersionMap visible_knowledge_base_versions(db::Session& session, std::string_view tenant_id,
                                                    std::string_view agent_id, bool include_inactive) {
  KnowledgeVersionMap out;
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  if (is_gallery_view(agent)) {
    auto rows = current_rows(
        session,
        session.query<db::KnowledgeBase>().where("tenant_id", tenant_id).order_by("created_at").order_by("id"));
    for (db::KnowledgeBase& kb : rows) {
      if (!gallery_sees_knowledge_base(session, tenant_id, kb, include_inactive)) continue;
      db::KnowledgeBaseVersion version = ensure_knowledge_base_version(session, kb);
      out.emplace_back(kb.id, std::move(version));
    }
    return out;
  }
  // Entries follow the creation order of the branches. Results are appended, so two branches of
  // one base would give two entries.
  for (db::AgentKnowledgeBranch& branch : current_rows(session, branches_of(session, tenant_id, *agent))) {
    std::optional<db::KnowledgeBase> kb =
        base_seen_through_branch(session, tenant_id, *agent, branch, include_inactive);
    if (!kb) continue;
    db::KnowledgeBaseVersion version = ensure_knowledge_base_version(session, *kb, branch.head_version);
    out.emplace_back(kb->id, std::move(version));
  }
  return out;
}

// Answers for one base what the full list would, without making versions for the others. A base
// that exists but is not visible gives none, just like an unknown one.
std::optional<db::KnowledgeBaseVersion> visible_knowledge_base_version(db::Session& session, std::string_view tenant_id,
                                                                       std::string_view agent_id,
                                                                       std::string_view knowledge_base_id,
                                                                       bool include_inactive) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  if (is_gallery_view(agent)) {
    std::optional<db::KnowledgeBase> kb = session.find<db::KnowledgeBase>(knowledge_base_id);
    if (!kb || kb->tenant_id != tenant_id || !gallery_sees_knowledge_base(session, tenant_id, *kb, include_inactive)) {
      return std::nullopt;
    }
    return ensure_knowledge_base_version(session, *kb);
  }
  // The first branch of the base that shows it, as the full map lists the base at its first entry.
  for (db::AgentKnowledgeBranch& branch :
       current_rows(session, branches_of(session, tenant_id, *agent).where("knowledge_base_id", knowledge_base_id))) {
    std::optional<db::KnowledgeBase> kb =
        base_seen_through_branch(session, tenant_id, *agent, branch, include_inactive);
    if (kb) return ensure_knowledge_base_version(session, *kb, branch.head_version);
  }
  return std::nullopt;
}

// Goes through the full version list, so ids come in its order and match
// visible_knowledge_base_version_ids position by position. Versions are ensured on the way even
// though just the base ids are returned.
std::vector<std::string> visible_knowledge_base_ids(db::Session& session, std::string_view tenant_id,
                                                    std::string_view agent_id, bool include_inactive) {
  std::vector<std::string> out;
  for (auto& [kb_id, version] : visible_knowledge_base_versions(session, tenant_id, agent_id, include_inactive)) {
    out.push_back(kb_id);
  }
  return out;
}

std::vector<std::string> visible_knowledge_base_version_ids(db::Session& session, std::string_view tenant_id,
                                                            std::string_view agent_id, bool include_inactive) {
  std::vector<std::string> out;
  for (auto& [kb_id, version] : visible_knowledge_base_versions(session, tenant_id, agent_id, include_inactive)) {
    out.push_back(version.id);
  }
  return out;
}

// ---- Models and new agents ----

std::optional<db::ModelConfig> model_for_agent(db::Session& session, std::string_view tenant_id,
                                               std::string_view agent_id, std::string_view role) {
  // Looks for a configuration in three steps: the agent's binding for the role, its "default"
  // binding, then the tenant's default. An agent that can't be found goes straight to the tenant's
  // default.
  if (std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id)) {
    std::vector<std::string_view> roles = {role};
    // Asking for "default" itself would otherwise run the same lookup twice.
    if (role != "default") roles.push_back("default");
    for (std::string_view r : roles) {
      std::optional<db::AgentModelBinding> binding = current_first(session, session.query<db::AgentModelBinding>()
                                                                                .where("tenant_id", tenant_id)
                                                                                .where("agent_id", agent->id)
                                                                                .where("role", r)
                                                                                .order_by("created_at")
                                                                                .order_by("id"));
      if (!binding) continue;
      std::optional<db::ModelConfig> config = session.find<db::ModelConfig>(binding->model_config_id);
      // A binding to a missing, disabled or foreign configuration does not end the search. If the
      // role's configuration is disabled, the "default" binding is tried next and the tenant's
      // default after it.
      if (config && config->tenant_id == tenant_id && config->enabled) return config;
    }
  }
  auto defaults = current_rows(session, session.query<db::ModelConfig>()
                                            .where("tenant_id", tenant_id)
                                            .where("is_default", true)
                                            .order_by("created_at")
                                            .order_by("id"));
  for (db::ModelConfig& config : defaults) {
    // The flag is tested again on the row as current_rows returns it, and a disabled default is
    // skipped in favour of the next oldest. If none is left the caller gets none and has to handle
    // it.
    if (config.is_default && config.enabled) return config;
  }
  return std::nullopt;
}

// Gives an agent the published skills and general skills of the open gallery; knowledge bases and
// tools are not bound here. The bindings share one metadata object, marked private to the agent
// and carrying its creator entries.
void copy_overall_scope_to_agent(db::Session& session, std::string_view tenant_id, const db::AgentProfile& agent) {
  const Json metadata = agent_private_metadata(agent.id, agent_creator_metadata(&agent));
  auto skills = current_rows(
      session, session.query<db::Skill>().where("tenant_id", tenant_id).order_by("created_at").order_by("id"));
  for (const db::Skill& skill : skills) {
    // The status test is first because it needs no query, while the gallery check looks up the
    // overall agent and its binding for each skill.
    if (skill.status != kStatusPublished) continue;
    if (!is_open_gallery_resource(session, tenant_id, kResourceSkill, skill)) continue;
    // Going through ensure_binding means a repeated call does not add a second row, and a skill
    // already removed from the agent stays removed.
    ensure_binding(session, tenant_id, agent.id, kResourceSkill, skill.id, kBindingActive, metadata);
    // The branch is made right away, so the agent's line of the skill starts at creation and not
    // at the first listing. General skills below have no branch step.
    ensure_agent_skill_branch(session, tenant_id, agent.id, skill);
  }
  auto general_skills = current_rows(
      session, session.query<db::GeneralSkill>().where("tenant_id", tenant_id).order_by("created_at").order_by("id"));
  for (const db::GeneralSkill& general_skill : general_skills) {
    if (general_skill.status != kStatusPublished) continue;
    if (!is_open_gallery_resource(session, tenant_id, kResourceGeneralSkill, general_skill)) continue;
    ensure_binding(session, tenant_id, agent.id, kResourceGeneralSkill, general_skill.id, kBindingActive, metadata);
  }
}

}  // namespace quorvia::agents
