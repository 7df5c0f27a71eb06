/*
 * Carries out the staff API: listing, creating, editing and deleting agents, replacing their
 * resource bindings, and syncing, promoting and rolling back skill branches. Routes on one
 * existing agent load it with lookup_agent, apply an access check, change rows through the
 * caller's session and commit. Answers about agents pass their bindings through summary_keeps,
 * while agent_resources returns the stored bindings unfiltered. Nothing is kept in memory between
 * calls, so rules that concurrent requests could break are tested again after a flush or left to a
 * unique constraint, whose violation becomes a 409.
 */
#include "app/agents/agent_service.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "app/agents/agent_access.h"
#include "app/agents/branches.h"
#include "app/agents/resource_import.h"
#include "app/agents/resource_rows.h"
#include "app/agents/resource_scope.h"
#include "app/agents/session_rows.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::agents {

namespace {

// Used by the check before the write and by the constraint clash, so a caller gets the same 409
// text whichever of them catches the duplicate.
constexpr const char* kAgentNameTaken = "Agent name already exists";
// Shared in the same way by the early test in create_agent and the later one in
// ensure_single_overall.
constexpr const char* kOverallExists = "Overall agent already exists";
// A concurrent creation or rename that stored the same name first.
constexpr http::UniqueConflict kAgentNameClash = {.constraint = "uq_agent_profile_tenant_name",
                                                  .detail = kAgentNameTaken};

// The creator keys an edit of an agent's metadata keeps (gallery_published_by belongs to resources, not agents).
constexpr std::array<std::string_view, 8> kAgentCreatorKeys = {
    "owner_user_id",       "owner_username", "owner_display_name",      "created_by_user_id",
    "created_by_username", "created_by",     "created_by_display_name", "creator_name"};

// Turns a stored empty string into null for the answer; the row itself keeps the empty string.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Returns the agents of every status and in no set order; list_agents sorts them itself.
std::vector<db::AgentProfile> tenant_agents(db::Session& s, std::string_view tenant_id) {
  return s.query<db::AgentProfile>().where("tenant_id", tenant_id).all();
}

// Trims the name, then refuses an empty one with 400 and one held by another agent of the tenant
// with 409. own_id lets an agent keep its name: renaming "Support" to " Support " finds only its
// own row and passes. Creation passes an empty own_id. Two requests can both pass this check,
// which is why the callers also translate the constraint clash.
std::string checked_name(db::Session& s, std::string_view tenant_id, const std::string& raw, std::string_view own_id) {
  std::string name = text::trim(raw);
  if (name.empty()) throw http::HttpError(400, "Agent name cannot be empty");
  for (const db::AgentProfile& other :
       s.query<db::AgentProfile>().where("tenant_id", tenant_id).where("name", name).all()) {
    if (other.id != own_id) throw http::HttpError(409, kAgentNameTaken);
  }
  return name;
}

// A knowledge base made for an upload (or the default one) that still holds nothing is left out of summaries.
bool is_empty_default_knowledge_base(db::Session& s, const db::KnowledgeBase& kb) {
  const Json meta = metadata_object(kb.metadata_json);
  const bool from_upload = json::is_truthy(meta, "created_from_document_upload");
  const bool has_source = json::is_truthy(meta, "source_document_id");
  // Only two kinds of knowledge base can count as empty: one made for an upload that has no source
  // document yet, and one with the default name. Any other is kept in summaries even when it holds
  // nothing.
  if (!((from_upload && !has_source) || kb.name == "默认知识库")) return false;
  // Generic over the row type, so one lambda asks all three tables. The chain below stops at the
  // first table that has a row.
  auto any = [&](auto q) { return q.where("tenant_id", kb.tenant_id).where("knowledge_base_id", kb.id).exists(); };
  return !(any(s.query<db::KnowledgeDocument>()) || any(s.query<db::KnowledgeBucket>()) ||
           any(s.query<db::KnowledgeChunk>()));
}

// Decides whether a binding shows in an agent's summary. The steps run from general to specific:
// the binding and its resource must exist, the agent must be entitled to the resource, the agent's
// own branch must allow it, and an active binding also needs a resource that is switched on.
bool summary_keeps(db::Session& s, const db::AgentProfile& agent, const db::AgentResourceBinding& b) {
  if (b.status == kBindingDeleted) return false;
  // A binding can outlive its resource; such a binding is dropped from the summary, not reported
  // as an error.
  std::optional<ResourceRow> res = find_resource(s, agent.tenant_id, b.resource_type, b.resource_id);
  if (!res) return false;
  if (res->knowledge_base && is_empty_default_knowledge_base(s, *res->knowledge_base)) return false;
  // The overall agent is judged by the open gallery, a staff member by what its own binding gives
  // it.
  if (agent.is_overall) {
    if (!is_open_gallery_resource(s, agent.tenant_id, b.resource_type, res->ref())) return false;
  } else if (!is_bound_resource_visible_for_agent(s, agent.tenant_id, b.resource_type, res->ref(), b)) {
    return false;
  }
  const bool active = b.status == kBindingActive;
  if (!agent.is_overall && res->skill) {
    std::optional<db::AgentSkillBranch> branch = find_skill_branch(s, agent.tenant_id, agent.id, res->skill->skill_id);
    if (branch && branch->status == kBindingDeleted) return false;
    // The branch status wins over the skill's own status. With a branch set to "active", the
    // binding passes here whatever the skill's status is; without a branch, the skill itself must
    // be "active" or "published".
    const std::string& effective = branch ? branch->status : res->skill->status;
    if (active && effective != "active" && effective != "published") return false;
  }
  if (!agent.is_overall && res->knowledge_base) {
    std::optional<db::AgentKnowledgeBranch> branch =
        find_knowledge_branch(s, agent.tenant_id, agent.id, res->knowledge_base->id);
    // Stricter than for skills: a knowledge base without a branch is left out, with no fallback to
    // the status of the base itself.
    if (!branch || branch->status == kBindingDeleted) return false;
    if (active && branch->status != "active") return false;
  }
  // A binding that is switched off stays in the summary without the tests of whether its resource
  // is enabled, so it can still be shown as inactive.
  if (!active) return true;
  // For a staff member the status was settled above. For the overall agent only "published"
  // counts, so a skill whose status is "active" is left out there.
  if (res->skill) return !agent.is_overall || res->skill->status == "published";
  return res->enabled_in_gallery();
}

// Whether a caller who is not an administrator may see the resource: it is in the open gallery, or an agent the
// caller may see holds a binding that gives it the resource.
bool caller_may_see_resource(db::Session& s, const db::User& user, const ResourceRow& res) {
  const std::string& tenant = user.tenant_id;
  // Tried first because it can answer without going through the bindings.
  if (is_open_gallery_resource(s, tenant, res.type, res.ref())) return true;
  for (const db::AgentResourceBinding& b : s.query<db::AgentResourceBinding>()
                                               .where("tenant_id", tenant)
                                               .where("resource_type", res.type)
                                               .where("resource_id", res.id())
                                               .all()) {
    if (b.status == kBindingDeleted) continue;
    std::optional<db::AgentProfile> holder = s.find<db::AgentProfile>(b.agent_id);
    // A binding of the overall agent gives no access by itself; for its resources only the gallery
    // test above counts.
    if (!holder || holder->tenant_id != tenant || holder->is_overall) continue;
    if (!agent_visible_to_user(*holder, user)) continue;
    if (is_bound_resource_visible_for_agent(s, tenant, res.type, res.ref(), b)) return true;
  }
  return false;
}

// Builds the answer for one skill as an agent sees it: the skill's fields, followed by the facts
// about its branch taken from agent_branch_meta.
Json skill_branch_read(const ScopedSkill& scoped) {
  const db::Skill& skill = scoped.skill;
  const Json meta = metadata_object(scoped.agent_branch_meta);
  // The agent_id key tells whether the metadata describes a branch. Without it all five branch
  // fields are null, even if a key such as "status" happens to be present.
  const bool projected = meta.contains("agent_id");
  auto branch_value = [&](const char* key) -> Json {
    if (!projected) return nullptr;
    auto it = meta.find(key);
    return it == meta.end() ? Json(nullptr) : *it;
  };
  Json out = Json::object();
  out["id"] = skill.id;
  out["tenant_id"] = skill.tenant_id;
  out["skill_id"] = skill.skill_id;
  out["version"] = skill.version;
  out["name"] = skill.name;
  out["business_domain"] = skill.business_domain ? Json(*skill.business_domain) : Json(nullptr);
  out["description"] = skill.description ? Json(*skill.description) : Json(nullptr);
  out["content"] = skill.content_json;
  out["status"] = skill.status;
  out["agent_id"] = branch_value("agent_id");
  out["branch_status"] = branch_value("status");
  out["branch_sync_state"] = branch_value("sync_state");
  out["branch_base_version"] = branch_value("base_version");
  out["branch_head_version"] = branch_value("head_version");
  // This is the metadata nested inside the branch metadata, not the outer object that holds the
  // branch facts; it starts from an empty object when there is none.
  out["metadata"] = metadata_object(meta.contains("metadata") ? meta["metadata"] : Json::object());
  out["created_at"] = timefmt::to_iso(skill.created_at);
  out["updated_at"] = timefmt::to_iso(skill.updated_at);
  return out;
}

// change_summary is the only optional value here and is written as null when absent, so the key is
// present in every answer.
Json branch_version_read(const db::AgentSkillBranchVersion& v) {
  return Json{{"id", v.id},
              {"tenant_id", v.tenant_id},
              {"agent_id", v.agent_id},
              {"skill_id", v.skill_id},
              {"version", v.version},
              {"base_version", v.base_version},
              {"sync_state", v.sync_state},
              {"status", v.status},
              {"content", v.content_json},
              {"change_summary", v.change_summary ? Json(*v.change_summary) : Json(nullptr)},
              {"created_at", timefmt::to_iso(v.created_at)},
              {"updated_at", timefmt::to_iso(v.updated_at)}};
}

// One overall agent per tenant. No unique key holds that, so it is checked again inside the write transaction,
// where a concurrent creation has either committed (and is counted) or waits for this one.
void ensure_single_overall(db::Session& s, std::string_view tenant_id) {
  // Sends the pending insert to the database, so the count below includes the new row.
  s.flush();
  // The new agent counts as one, so a count of 1 is the normal case and 2 means another overall
  // agent exists.
  if (s.query<db::AgentProfile>().where("tenant_id", tenant_id).where("is_overall", true).count() > 1) {
    // Drops the row just inserted, so the session does not carry it into a later commit.
    s.rollback();
    throw http::HttpError(409, kOverallExists);
  }
}

}  // namespace

// ---- read builders -----------------------------------------------------------------------------------------

AgentResourceBindingRead binding_read(const db::AgentResourceBinding& b) {
  // Designated initializers must follow the order in which the record declares its members, so
  // moving a member there means moving its line here.
  return AgentResourceBindingRead{.id = b.id,
                                  .tenant_id = b.tenant_id,
                                  .agent_id = b.agent_id,
                                  .resource_type = b.resource_type,
                                  .resource_id = b.resource_id,
                                  .status = b.status,
                                  .metadata = metadata_object(b.metadata_json),
                                  .created_at = timefmt::to_iso(b.created_at),
                                  .updated_at = timefmt::to_iso(b.updated_at)};
}

// used_mark has three states: no value leaves the marks out, while true or false writes them.
// list_agents passes a value; the routes that answer with one agent do not.
AgentProfileRead agent_read(const db::AgentProfile& agent, const std::vector<db::AgentResourceBinding>& bindings,
                            std::optional<bool> used_mark) {
  AgentProfileRead out;
  out.id = agent.id;
  out.tenant_id = agent.tenant_id;
  out.name = agent.name;
  out.description = non_empty(agent.description);
  out.persona_prompt = non_empty(agent.persona_prompt);
  out.is_overall = agent.is_overall;
  out.status = agent.status;
  out.metadata = metadata_object(agent.metadata_json);
  if (used_mark) {
    // Written to the answer's own metadata, never to the agent row, since the mark depends on who
    // is asking.
    out.metadata["used_by_current_user"] = *used_mark;
    out.metadata["chat_used_by_current_user"] = *used_mark;
  }
  for (const db::AgentResourceBinding& b : bindings) out.resources.push_back(binding_read(b));
  out.created_at = timefmt::to_iso(agent.created_at);
  out.updated_at = timefmt::to_iso(agent.updated_at);
  return out;
}

// Groups the summary bindings of a whole tenant by agent id. An agent with no binding left after
// the filter has no entry in the result.
std::map<std::string, std::vector<db::AgentResourceBinding>> bindings_by_agent(db::Session& session,
                                                                               std::string_view tenant_id) {
  std::map<std::string, db::AgentProfile> agents;
  // Loading the agents once lets each binding be judged without a query for its agent. The map's
  // pair builds its key before its value, so the id is copied before the agent is moved from.
  for (db::AgentProfile& a : tenant_agents(session, tenant_id)) agents.emplace(a.id, std::move(a));
  std::map<std::string, std::vector<db::AgentResourceBinding>> out;
  for (db::AgentResourceBinding& b : detail::current_rows(session, session.query<db::AgentResourceBinding>()
                                                                       .where("tenant_id", tenant_id)
                                                                       .order_by("created_at")
                                                                       .order_by("id"))) {
    auto agent = agents.find(b.agent_id);
    // The agent is not among the tenant's agents, so there is nothing to judge the binding
    // against.
    if (agent == agents.end()) continue;
    if (summary_keeps(session, agent->second, b)) out[b.agent_id].push_back(std::move(b));
  }
  return out;
}

// Applies the same filter and order as bindings_by_agent to a single agent, without loading the
// bindings of the others.
std::vector<db::AgentResourceBinding> summary_bindings_of(db::Session& session, const db::AgentProfile& agent) {
  std::vector<db::AgentResourceBinding> out;
  for (db::AgentResourceBinding& b : detail::current_rows(session, session.query<db::AgentResourceBinding>()
                                                                       .where("tenant_id", agent.tenant_id)
                                                                       .where("agent_id", agent.id)
                                                                       .order_by("created_at")
                                                                       .order_by("id"))) {
    if (summary_keeps(session, agent, b)) out.push_back(std::move(b));
  }
  return out;
}

// Joins two sources: the usage rows and the user's chat sessions. An agent found in both appears
// once, because the result is a set.
std::set<std::string> used_agent_ids_for_user(db::Session& session, std::string_view tenant_id, const db::User& user) {
  std::set<std::string> used;
  for (const db::AgentUsage& u :
       session.query<db::AgentUsage>().where("tenant_id", tenant_id).where("user_id", user.id).all()) {
    if (!u.agent_id.empty()) used.insert(u.agent_id);
  }
  for (const db::ChatSession& cs :
       session.query<db::ChatSession>().where("tenant_id", tenant_id).where("user_id", user.id).all()) {
    // A chat session need not name an agent; a missing or empty id is passed over.
    if (cs.agent_id && !cs.agent_id->empty()) used.insert(*cs.agent_id);
  }
  return used;
}

// ---- routes ------------------------------------------------------------------------------------------------

std::vector<AgentProfileRead> list_agents(db::Session& session, const db::User& user, std::string_view tenant_id) {
  // The tenant's existence comes first, so an unknown tenant gives 404 before the caller's own
  // tenant is compared.
  security::ensure_tenant(session, tenant_id);
  ensure_request_tenant(tenant_id, user);
  std::vector<db::AgentProfile> agents = tenant_agents(session, tenant_id);
  // Puts the overall agent first, then the most recently updated. The swapped arguments in the tie
  // make the order descending: an agent updated at 10:05 comes before one updated at 10:00, and
  // equal times fall back to the larger id.
  std::stable_sort(agents.begin(), agents.end(), [](const db::AgentProfile& a, const db::AgentProfile& b) {
    if (a.is_overall != b.is_overall) return a.is_overall;
    return std::tie(b.updated_at, b.id) < std::tie(a.updated_at, a.id);
  });
  std::map<std::string, std::vector<db::AgentResourceBinding>> summary = bindings_by_agent(session, tenant_id);
  const std::set<std::string> used = used_agent_ids_for_user(session, tenant_id, user);
  std::vector<AgentProfileRead> out;
  for (const db::AgentProfile& agent : agents) {
    if (!agent_visible_to_user(agent, user)) continue;
    // The index operator adds an empty list for an agent without summary bindings, so the map
    // cannot be const here.
    out.push_back(agent_read(agent, summary[agent.id], used.contains(agent.id)));
  }
  return out;
}

// Creates an agent in one transaction together with whatever it copies. Permission, name and the
// single-overall rule are checked before any write, and the two rules that a concurrent request
// could break are checked again during it.
AgentProfileRead create_agent(db::Session& session, const db::User& user, const AgentProfileCreateRequest& request) {
  const std::string& tenant_id = request.tenant_id;
  security::ensure_tenant(session, tenant_id);
  ensure_request_tenant(tenant_id, user);
  if (request.is_overall && !security::is_admin_user(user)) {
    throw http::HttpError(403, "Only administrator can create overall agent");
  }
  // A missing name becomes an empty one and ends in the same 400 as a blank name.
  const std::string name = checked_name(session, tenant_id, request.name.value_or(""), "");
  // Gives an early answer in the common case; ensure_single_overall repeats the test after the
  // insert.
  if (request.is_overall && get_overall_agent(session, tenant_id)) throw http::HttpError(409, kOverallExists);

  db::AgentProfile agent;
  agent.tenant_id = tenant_id;
  agent.name = name;
  agent.description = request.description;
  agent.persona_prompt = request.persona_prompt;
  agent.is_overall = request.is_overall;
  agent.status = "active";
  agent.metadata_json = user_creator_metadata(&user, metadata_object(request.metadata));
  // An empty persona counts as missing, so both forms take the source's persona in copy mode.
  const bool persona_empty = !request.persona_prompt || request.persona_prompt->empty();

  // Copying the scope flushes the new row, so a name taken since the check clashes there or at the commit.
  http::with_conflicts({kAgentNameClash}, [&] {
    if (!agent.is_overall && request.source_mode == "copy") {
      const std::string source_id = request.copy_from_agent_id.value_or("");
      if (!source_id.empty()) {
        // The source must belong to the same tenant and be open to the caller. Both checks throw
        // before the insert, so a refusal leaves nothing behind.
        const db::AgentProfile source = lookup_agent(session, tenant_id, source_id);
        ensure_can_copy_from_agent(source, user);
        // Set before the insert, so the stored row already has the persona and needs no second
        // write.
        if (persona_empty) agent.persona_prompt = source.persona_prompt;
        // The agent is inserted before its scope is copied, since the copied rows belong to it.
        session.insert(agent);
        copy_agent_scope_from_source(session, tenant_id, source, agent);
      } else {
        // A tenant may have no overall agent. The persona then stays as requested and no models
        // are copied.
        std::optional<db::AgentProfile> overall = get_overall_agent(session, tenant_id);
        if (persona_empty && overall) agent.persona_prompt = overall->persona_prompt;
        session.insert(agent);
        copy_overall_scope_to_agent(session, tenant_id, agent);
        if (overall) copy_agent_models_from_source(session, tenant_id, *overall, agent);
      }
    } else {
      session.insert(agent);
      if (agent.is_overall) ensure_single_overall(session, tenant_id);
    }
    // Inside the wrapper, so a name clash that shows only at the commit becomes a 409 as well.
    session.commit();
  });
  // The bindings are read back after the commit, so the answer includes those copied from the
  // source.
  return agent_read(agent, summary_bindings_of(session, agent));
}

AgentProfileRead read_agent(db::Session& session, const db::User& user, std::string_view tenant_id,
                            std::string_view agent_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  return agent_read(agent, summary_bindings_of(session, agent));
}

// Changes only the fields that the request carries, then stamps and stores the row once.
// Everything is checked before the update, so a refused name leaves the stored agent as it was.
AgentProfileRead update_agent(db::Session& session, const db::User& user, std::string_view agent_id,
                              const AgentProfileUpdateRequest& request) {
  db::AgentProfile agent = lookup_agent(session, request.tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  // Passing the agent's own id lets a request send the current name back without a conflict.
  if (request.name) agent.name = checked_name(session, agent.tenant_id, *request.name, agent.id);
  if (request.description) agent.description = request.description;
  if (request.persona_prompt) agent.persona_prompt = request.persona_prompt;
  if (request.status) agent.status = *request.status;
  // Null is treated like an absent field; clearing the metadata takes an empty object.
  if (request.metadata && !request.metadata->is_null()) {
    const Json stored = metadata_object(agent.metadata_json);
    Json next = metadata_object(*request.metadata);
    // The new object replaces the old one, except that stored creator values win. With
    // owner_user_id "u1" and color "red" stored, a request holding only owner_user_id "u2" leaves
    // owner_user_id "u1" and no color, provided is_creator_value accepts "u1".
    for (std::string_view key : kAgentCreatorKeys) {
      auto it = stored.find(key);
      if (it != stored.end() && is_creator_value(*it)) next[std::string(key)] = *it;
    }
    agent.metadata_json = std::move(next);
  }
  // Also moves the agent up in list_agents, which sorts by this time.
  agent.updated_at = utc_now();
  session.update(agent);
  http::commit_or_conflict(session, kAgentNameClash);
  return agent_read(agent, summary_bindings_of(session, agent));
}

void delete_agent(db::Session& session, const db::User& user, std::string_view tenant_id, std::string_view agent_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  // Only administrators reach this 400; the manage check above has already refused everyone else
  // with 403.
  if (agent.is_overall) throw http::HttpError(400, "Overall agent cannot be deleted");
  // The bindings go in the same transaction as the agent, so no reader sees them without it.
  for (const db::AgentResourceBinding& b : session.query<db::AgentResourceBinding>()
                                               .where("tenant_id", agent.tenant_id)
                                               .where("agent_id", agent.id)
                                               .all()) {
    session.remove(b);
  }
  session.remove(agent);
  session.commit();
}

// Lists every stored binding of the agent, including those whose status or missing resource keeps
// them out of the summary.
std::vector<AgentResourceBindingRead> agent_resources(db::Session& session, const db::User& user,
                                                      std::string_view tenant_id, std::string_view agent_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  std::vector<AgentResourceBindingRead> out;
  for (const db::AgentResourceBinding& b : session.query<db::AgentResourceBinding>()
                                               .where("tenant_id", agent.tenant_id)
                                               .where("agent_id", agent.id)
                                               .order_by("resource_type")
                                               .order_by("created_at")
                                               .order_by("id")
                                               .all()) {
    out.push_back(binding_read(b));
  }
  return out;
}

// Makes the agent's bindings match the request. If it holds tool t1 and skill s1 and the request
// lists tools t1 and t2, then t1 is updated, t2 is inserted and s1 is removed. An error on any
// item throws before the commit.
std::vector<AgentResourceBindingRead> replace_agent_resources(db::Session& session, const db::User& user,
                                                              std::string_view agent_id,
                                                              const AgentResourcesUpdateRequest& request) {
  const db::AgentProfile agent = lookup_agent(session, request.tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  if (agent.is_overall) throw http::HttpError(400, "Overall agent uses the global resource pool");

  // The list is read inside the write transaction: a concurrent replacement has committed or waits, so no
  // binding is inserted twice.
  session.flush();
  using Key = std::pair<std::string, std::string>;
  // Keyed by type and id together, since an id is only looked up within its type.
  std::map<Key, db::AgentResourceBinding> existing;
  for (db::AgentResourceBinding& b : session.query<db::AgentResourceBinding>()
                                         .where("tenant_id", agent.tenant_id)
                                         .where("agent_id", agent.id)
                                         .all()) {
    // The key is copied out before the binding is moved into the map.
    Key key{b.resource_type, b.resource_id};
    existing.emplace(std::move(key), std::move(b));
  }
  const bool admin = security::is_admin_user(user);
  std::set<Key> listed;
  for (const AgentResourceBindingInput& item : request.resources) {
    // Applies to bindings already held as well: if a resource no longer exists, sending its
    // binding back gives 404, and leaving it out removes it.
    std::optional<ResourceRow> res = find_resource(session, agent.tenant_id, item.resource_type, item.resource_id);
    if (!res) {
      throw http::HttpError(404, "Resource not found: " + item.resource_type + ":" + item.resource_id);
    }
    Key key{item.resource_type, item.resource_id};
    auto it = existing.find(key);
    // What the agent already holds may be sent back as read; anything new must be visible to the caller.
    if (it == existing.end() && !admin && !listed.contains(key) && !caller_may_see_resource(session, user, *res)) {
      throw http::HttpError(403, "Cannot access this staff");
    }
    listed.insert(key);
    if (it != existing.end()) {
      // The row keeps its id and created_at; status, metadata and update time come from this call.
      it->second.status = item.status;
      it->second.metadata_json = metadata_object(item.metadata);
      it->second.updated_at = utc_now();
      session.update(it->second);
    } else {
      db::AgentResourceBinding b;
      b.tenant_id = agent.tenant_id;
      b.agent_id = agent.id;
      b.resource_type = item.resource_type;
      b.resource_id = item.resource_id;
      b.status = item.status;
      b.metadata_json = metadata_object(item.metadata);
      session.insert(b);
      // Recording the new binding makes a repeated item in the same request update it, not insert
      // it twice. The last of the repeated items decides the status and metadata.
      existing.emplace(key, std::move(b));
    }
  }
  // Runs after the loop, when the listed set is complete; anything held but not listed is removed.
  for (const auto& [key, b] : existing) {
    if (!listed.contains(key)) session.remove(b);
  }
  session.commit();
  // Reads the result through the normal route, so the answer has the same order and form as a
  // plain read.
  return agent_resources(session, user, request.tenant_id, agent_id);
}

// Lists the skills an agent sees, each with the state of its branch. Although it is a read, it can
// write, so it needs a session that may commit.
Json agent_skill_branches(db::Session& session, const db::User& user, std::string_view tenant_id,
                          std::string_view agent_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  Json out = Json::array();
  for (const ScopedSkill& scoped : visible_skill_rows(session, tenant_id, agent.id, true)) {
    out.push_back(skill_branch_read(scoped));
  }
  // The view makes the branches a staff member has not had yet; they are kept, so the next read and every write
  // see the same branch and its first version.
  session.commit();
  return out;
}

// Brings the gallery version of a skill into the agent's branch. The overall agent is refused
// because it has no branch of its own to update.
Json sync_agent_skill_from_overall(db::Session& session, const db::User& user, std::string_view tenant_id,
                                   std::string_view agent_id, std::string_view skill_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  if (agent.is_overall) throw http::HttpError(400, "Overall agent is already the trunk");
  // Looked up by skill_id within the tenant, not by the id of the row.
  std::optional<db::Skill> skill = detail::current_first(
      session, session.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", skill_id));
  if (!skill) throw http::HttpError(404, "Skill not found");
  // A skill that exists but is not published gives 400, which sets it apart from the 404 for an
  // unknown one.
  if (skill->status != "published") throw http::HttpError(400, "Disabled SOP cannot be learned from the open gallery");
  const db::AgentSkillBranch branch = sync_branch_from_overall(session, tenant_id, agent.id, *skill);
  session.commit();
  // Reports the head version of the branch after the sync, not the version of the skill.
  return Json{{"status", "synced"}, {"skill_id", std::string(skill_id)}, {"head_version", branch.head_version}};
}

// Goes the other way from the sync: the agent's branch is carried into the overall skill, which is
// why it takes an administrator and not just the owner.
Json promote_agent_skill_to_overall(db::Session& session, const db::User& user, std::string_view tenant_id,
                                    std::string_view agent_id, std::string_view skill_id) {
  // Comes before the lookup, so a caller who is not an administrator gets 403 whether or not the
  // agent exists.
  ensure_admin_user(tenant_id, user);
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  if (agent.is_overall) throw http::HttpError(400, "Overall agent does not have a branch to promote");
  std::optional<db::AgentSkillBranch> branch = find_skill_branch(session, tenant_id, agent.id, skill_id);
  if (!branch) throw http::HttpError(404, "Branch not found");
  const db::Skill skill = promote_branch_to_overall(session, tenant_id, *branch);
  session.commit();
  // The version is that of the overall skill after the promotion; the sync and rollback answers
  // give the branch's head version instead.
  return Json{{"status", "promoted"}, {"skill_id", std::string(skill_id)}, {"version", skill.version}};
}

// Returns a staff member's branch to the version named in the request. Unlike promotion, this
// touches the agent's own branch, so the manage rule is enough.
Json rollback_agent_skill(db::Session& session, const db::User& user, std::string_view agent_id,
                          std::string_view skill_id, const AgentSkillRollbackRequest& request) {
  const db::AgentProfile agent = lookup_agent(session, request.tenant_id, agent_id);
  ensure_can_manage_agent(agent, user);
  if (agent.is_overall) throw http::HttpError(400, "Use the global skill rollback endpoint for overall agent");
  const db::AgentSkillBranch branch = rollback_branch(session, request.tenant_id, agent.id, skill_id, request.version);
  session.commit();
  // Taken from the branch that rollback_branch returns, not from the requested version, so the
  // caller learns the actual head.
  return Json{{"status", "rolled_back"}, {"skill_id", std::string(skill_id)}, {"head_version", branch.head_version}};
}

// Needs only read access, and does not refuse the overall agent as the sync, promote and rollback
// calls do. The versions keep the order in which branch_versions returns them.
Json agent_skill_versions(db::Session& session, const db::User& user, std::string_view tenant_id,
                          std::string_view agent_id, std::string_view skill_id) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  Json out = Json::array();
  for (const db::AgentSkillBranchVersion& v : branch_versions(session, tenant_id, agent.id, skill_id)) {
    out.push_back(branch_version_read(v));
  }
  return out;
}

}  // namespace quorvia::agents
