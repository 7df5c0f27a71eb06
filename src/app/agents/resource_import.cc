/*
 * Hands resources from one agent to another, either by identifiers named in a request or as a
 * whole scope for a new agent. The request path runs import_once inside a retry loop: it checks
 * both agents and the user's rights, resolves the identifiers, and for each either records a
 * reason in "missing" or writes the target's binding and branch, then commits once. The scope path
 * writes bindings, branches and model bindings into the session without committing, and expects a
 * target that has none of them yet. In both paths new bindings and branches are flushed at once,
 * because later steps look them up by query.
 */
#include "app/agents/resource_import.h"

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/agent_access.h"
#include "app/agents/branches.h"
#include "app/agents/resource_rows.h"
#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/permissions.h"

namespace quorvia::agents {

namespace {

// These texts are stored as change summaries of version rows. The last two are prefixes to which
// the source agent's id is appended, so a copy from agent "a1" reads "复制自 a1".
constexpr std::string_view kSummaryImportedFromGallery = "导入自整体智能体";
constexpr std::string_view kSummaryImportedFrom = "导入自 ";
constexpr std::string_view kSummaryCopiedFrom = "复制自 ";

// Inserted rows are flushed so that later queries of the same attempt (a resource named twice) find them.
template <class T>
void insert_now(db::Session& s, const T& row) {
  s.insert(row);
  s.flush();
}

// Trims each identifier, drops blank ones and keeps the first of equal ones in request order: "
// a", "b", "", "a " becomes "a", "b". Equality is by exact text, so a row id and a slug of the
// same resource both stay in the list.
std::vector<std::string> clean_identifiers(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : raw) {
    std::string trimmed = text::trim(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// The version row of the branch head, overwritten from the branch when it exists (its summary stays).
void ensure_copied_skill_branch_version(db::Session& s, const db::AgentSkillBranch& branch,
                                        std::string_view change_summary) {
  std::optional<db::AgentSkillBranchVersion> row =
      find_branch_version(s, branch.tenant_id, branch.agent_id, branch.skill_id, branch.head_version);
  if (!row) {
    // No row exists for this head yet, so one is made from the branch. This is the one path on
    // which change_summary is used.
    ensure_branch_version(s, branch, change_summary);
    return;
  }
  // The target may already hold a version with the same number but other content from its own
  // line. Overwriting it keeps the version row and the branch head in agreement.
  row->content_json = branch.content_json;
  row->status = branch.status;
  row->sync_state = branch.sync_state;
  row->updated_at = utc_now();
  s.update(*row);
}

// The source branch's line (versions, content, state and metadata) taken over by the target's branch.
void take_branch_state(db::AgentSkillBranch& branch, const db::AgentSkillBranch& from) {
  // Tenant, agent and skill ids are left alone, so this works on a stored row as well as on a new
  // one. The caller has to fill those ids for a new row.
  branch.base_version = from.base_version;
  branch.head_version = from.head_version;
  branch.content_json = from.content_json;
  branch.status = from.status;
  branch.sync_state = from.sync_state;
  branch.metadata_json = from.metadata_json;
}

// A knowledge branch carries no content of its own to take over; it refers to the base's versions
// by number.
void take_branch_state(db::AgentKnowledgeBranch& branch, const db::AgentKnowledgeBranch& from) {
  branch.base_version = from.base_version;
  branch.head_version = from.head_version;
  branch.status = from.status;
  branch.sync_state = from.sync_state;
  branch.metadata_json = from.metadata_json;
}

// Gives the target the source's branch of the skill, replacing the state of a branch the target
// already has. Changes the target made in its own branch row are overwritten: a target at head 5
// ends at head 3 when the source is at 3.
void copy_or_update_skill_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                                 const db::AgentProfile& target, const db::Skill& skill) {
  // The overall agent is treated as having no branch, without a query. A staff source that has no
  // branch row takes the same way, so in both cases the target follows the gallery's skill.
  std::optional<db::AgentSkillBranch> from =
      source.is_overall ? std::nullopt : find_skill_branch(s, tenant_id, source.id, skill.skill_id);
  if (!from) {
    const db::AgentSkillBranch learned = sync_branch_from_overall(s, tenant_id, target.id, skill);
    ensure_copied_skill_branch_version(s, learned, kSummaryImportedFromGallery);
    return;
  }
  std::optional<db::AgentSkillBranch> existing = find_skill_branch(s, tenant_id, target.id, from->skill_id);
  db::AgentSkillBranch branch;
  if (existing) {
    // Starting from the stored row keeps its identity and the fields that take_branch_state does
    // not touch, so the update below hits the same row.
    branch = *existing;
  } else {
    branch.tenant_id = std::string(tenant_id);
    branch.agent_id = target.id;
    branch.skill_id = from->skill_id;
    branch.source_skill_id = from->source_skill_id;
  }
  take_branch_state(branch, *from);
  branch.updated_at = utc_now();
  if (existing) {
    s.update(branch);
  } else {
    insert_now(s, branch);
  }
  // This has to follow take_branch_state, because the version row is looked up by the branch's new
  // head_version.
  ensure_copied_skill_branch_version(s, branch, std::string(kSummaryImportedFrom) + source.id);
}

// Works like the skill variant, but without a source branch it builds the state here from the
// base's current version, and it writes no version row per agent.
void copy_or_update_knowledge_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                                     const db::AgentProfile& target, const db::KnowledgeBase& kb) {
  std::optional<db::AgentKnowledgeBranch> from =
      source.is_overall ? std::nullopt : find_knowledge_branch(s, tenant_id, source.id, kb.id);
  std::optional<db::AgentKnowledgeBranch> existing = find_knowledge_branch(s, tenant_id, target.id, kb.id);
  db::AgentKnowledgeBranch branch;
  if (existing) {
    branch = *existing;
  } else {
    branch.tenant_id = std::string(tenant_id);
    branch.agent_id = target.id;
    branch.knowledge_base_id = kb.id;
  }
  if (from) {
    take_branch_state(branch, *from);
  } else {
    const db::KnowledgeBaseVersion current = ensure_knowledge_base_version(s, kb);
    // Base and head start at the same version, which together with the synced state marks a branch
    // that has not moved away from the base.
    branch.base_version = current.version;
    branch.head_version = current.version;
    branch.status = "active";
    branch.sync_state = std::string(kSyncSynced);
    branch.metadata_json = Json::object();
  }
  branch.updated_at = utc_now();
  if (existing) {
    s.update(branch);
  } else {
    insert_now(s, branch);
  }
}

// Creates or overwrites the target's binding for one resource and then brings its branch along.
// General skills and tools have no branch, so for them the binding is the whole import.
void upsert_imported_resource_binding(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                                      const db::AgentProfile& target, const ResourceRow& res,
                                      const std::optional<db::AgentResourceBinding>& source_binding) {
  // Without a source binding, which is the case for an overall source, the new binding starts
  // active. With one, its status is taken over; import_once has by then refused bindings that are
  // not active.
  const std::string status = source_binding ? source_binding->status : std::string(kBindingActive);
  // Keys of the source's metadata, such as its creator entries, carry over, while scope,
  // visibility and owner_agent_id are rewritten for the target. That marks the binding private, so
  // the target keeps seeing the resource even if it leaves the open gallery.
  const Json metadata = agent_private_metadata(
      target.id, source_binding ? metadata_object(source_binding->metadata_json) : Json::object());
  // The lookup also returns deleted bindings. An explicit import therefore brings a removed
  // resource back, whereas ensure_binding leaves such a row deleted.
  if (std::optional<db::AgentResourceBinding> existing = find_binding(s, tenant_id, target.id, res.type, res.id())) {
    existing->status = status;
    existing->metadata_json = metadata;
    existing->updated_at = utc_now();
    s.update(*existing);
  } else {
    db::AgentResourceBinding b;
    b.tenant_id = std::string(tenant_id);
    b.agent_id = target.id;
    b.resource_type = res.type;
    b.resource_id = res.id();
    b.status = status;
    b.metadata_json = metadata;
    insert_now(s, b);
  }
  if (res.skill) copy_or_update_skill_branch(s, tenant_id, source, target, *res.skill);
  if (res.knowledge_base) copy_or_update_knowledge_branch(s, tenant_id, source, target, *res.knowledge_base);
}

// Into the overall agent the source's branches are promoted; the promotions make the gallery bindings.
void import_resource_to_overall(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                                const ResourceRow& res) {
  if (source.is_overall) return;
  if (res.skill) {
    if (std::optional<db::AgentSkillBranch> branch = find_skill_branch(s, tenant_id, source.id, res.skill->skill_id)) {
      promote_branch_to_overall(s, tenant_id, *branch);
    }
  } else if (res.knowledge_base) {
    promote_knowledge_branch_to_overall(s, tenant_id, source.id, res.knowledge_base->id);
  }
}

// Returns the reason code for a resource the source may not hand on, or none when it may. For the
// overall agent the gallery state decides; for a staff agent its own binding and branch decide,
// and the resource's own status is not asked.
std::optional<std::string> blocked_learning_reason(db::Session& s, std::string_view tenant_id,
                                                   const db::AgentProfile& source, const ResourceRow& res,
                                                   const std::optional<db::AgentResourceBinding>& binding) {
  if (source.is_overall) {
    if (!is_open_gallery_resource(s, tenant_id, res.type, res.ref()) || !res.enabled_in_gallery()) {
      return "disabled_in_open_gallery";
    }
    return std::nullopt;
  }
  // The missing-binding test comes first because the status is read through the optional.
  if (!binding || binding->status != kBindingActive) return "inactive_in_source_agent";
  if (res.skill) {
    std::optional<db::AgentSkillBranch> branch = find_skill_branch(s, tenant_id, source.id, res.skill->skill_id);
    // A missing branch does not block the import; the copy step then falls back to the gallery's
    // skill. A branch that exists must be active.
    if (branch && branch->status != "active") return "inactive_in_source_agent";
  }
  if (res.knowledge_base) {
    std::optional<db::AgentKnowledgeBranch> branch =
        find_knowledge_branch(s, tenant_id, source.id, res.knowledge_base->id);
    if (branch && branch->status != "active") return "inactive_in_source_agent";
  }
  return std::nullopt;
}

// Runs one attempt from checks to commit. Bad agents, missing rights or an empty selection throw
// and refuse the whole request, while a problem with a single resource adds an entry to "missing"
// and the loop goes on. Rollback after a throw is left to import_agent_resources.
Json import_once(db::Session& s, const db::User& user, std::string_view agent_id,
                 const AgentResourceImportRequest& request) {
  const std::string& tenant_id = request.tenant_id;
  const db::AgentProfile target = lookup_agent(s, tenant_id, agent_id);
  const db::AgentProfile source = lookup_agent(s, tenant_id, request.source_agent_id);
  ensure_can_import_to_agent(target, user);
  ensure_can_copy_from_agent(source, user);
  if (source.id == target.id) throw http::HttpError(400, "Source and target agent cannot be the same");
  const std::vector<std::string> identifiers = clean_identifiers(request.resource_ids);
  if (identifiers.empty()) throw http::HttpError(400, "No resources selected");
  const bool admin = security::is_admin_user(user);
  // The whole import reads and writes inside the write transaction: a concurrent import of the same resources
  // has committed (and is found) or waits, so no binding or branch is inserted twice.
  s.flush();

  Json imported = Json::array();
  Json missing = Json::array();
  auto miss = [&](const std::string& id, const char* reason) {
    missing.push_back(Json{{"resource_id", id}, {"reason", reason}});
  };
  for (const std::string& identifier : identifiers) {
    // An identifier may be a row id or a natural key, so two different identifiers can lead to the
    // same resource. The second pass then finds the flushed rows of the first and updates them
    // instead of inserting again.
    std::optional<ResourceRow> res = resolve_resource(s, tenant_id, request.resource_type, identifier);
    if (!res) {
      miss(identifier, "resource_not_found");
      continue;
    }
    std::optional<db::AgentResourceBinding> source_binding;
    // For an overall source the binding stays empty, and the checks below read that as the gallery
    // case.
    if (!source.is_overall) {
      source_binding = find_binding(s, tenant_id, source.id, res->type, res->id());
      if (!source_binding) {
        miss(identifier, "not_visible_in_source_agent");
        continue;
      }
    }
    if (std::optional<std::string> reason = blocked_learning_reason(s, tenant_id, source, *res, source_binding)) {
      miss(identifier, reason->c_str());
      continue;
    }
    // A member takes from a staff member only what that binding really gives it.
    if (!admin && source_binding &&
        !is_bound_resource_visible_for_agent(s, tenant_id, res->type, res->ref(), *source_binding)) {
      miss(identifier, "not_visible_in_source_agent");
      continue;
    }
    if (target.is_overall) {
      import_resource_to_overall(s, tenant_id, source, *res);
    } else {
      upsert_imported_resource_binding(s, tenant_id, source, target, *res, source_binding);
    }
    imported.push_back(Json{{"resource_type", res->type},
                            {"resource_id", res->id()},
                            {"display_id", res->display_id()},
                            {"name", res->name()}});
  }
  // One commit covers the whole loop, so a failure part way stores none of the resources. It also
  // runs when every identifier was missed; the answer still says "imported", and "missing" tells
  // what was left out.
  s.commit();
  return Json{{"status", "imported"},
              {"target_agent_id", target.id},
              {"source_agent_id", source.id},
              {"imported", std::move(imported)},
              {"missing", std::move(missing)}};
}

// Unlike copy_or_update_skill_branch this inserts without looking for an existing branch, so the
// target must not have one for this skill.
void copy_skill_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                       const db::AgentProfile& target, const db::Skill& skill) {
  std::optional<db::AgentSkillBranch> from = find_skill_branch(s, tenant_id, source.id, skill.skill_id);
  if (!from) {
    ensure_agent_skill_branch(s, tenant_id, target.id, skill);
    return;
  }
  db::AgentSkillBranch branch;
  branch.tenant_id = std::string(tenant_id);
  branch.agent_id = target.id;
  branch.skill_id = from->skill_id;
  branch.source_skill_id = from->source_skill_id;
  take_branch_state(branch, *from);
  insert_now(s, branch);
  ensure_copied_skill_branch_version(s, branch, std::string(kSummaryCopiedFrom) + source.id);
}

void copy_knowledge_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& source,
                           const db::AgentProfile& target, const db::KnowledgeBase& kb) {
  std::optional<db::AgentKnowledgeBranch> from = find_knowledge_branch(s, tenant_id, source.id, kb.id);
  // Staff agents see knowledge bases through their branches, so a source without a branch did not
  // see this base either, and nothing is made for the target.
  if (!from) return;
  db::AgentKnowledgeBranch branch;
  branch.tenant_id = std::string(tenant_id);
  branch.agent_id = target.id;
  branch.knowledge_base_id = kb.id;
  take_branch_state(branch, *from);
  insert_now(s, branch);
}

}  // namespace

// A policy with fewer than one attempt still gets one. With the defaults, a busy first attempt is
// followed by a 500 ms pause and a second one, and a busy second attempt ends in the 503. Three
// attempts would pause 500 ms and then 1000 ms.
Json import_agent_resources(db::Session& session, const db::User& user, std::string_view agent_id,
                            const AgentResourceImportRequest& request, const ImportRetryPolicy& policy) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  // The loop has no end condition of its own; it is left by the return or by one of the throws.
  for (int attempt = 1;; ++attempt) {
    try {
      return import_once(session, user, agent_id, request);
    } catch (const http::HttpError&) {
      session.rollback();
      throw;
    } catch (const db::DatabaseError& e) {
      // Rolling back before the pause gives up the transaction while waiting and discards rows of
      // the failed attempt, so the next one starts from stored data.
      session.rollback();
      if (!e.is_busy()) throw;
      if (attempt >= attempts) throw http::HttpError(503, "Resource import is temporarily busy");
      std::this_thread::sleep_for(policy.delay * attempt);
    }
  }
}

void copy_agent_scope_from_source(db::Session& session, std::string_view tenant_id, const db::AgentProfile& source,
                                  const db::AgentProfile& target) {
  if (source.is_overall) {
    copy_overall_scope_to_agent(session, tenant_id, target);
  } else {
    // Inactive and deleted bindings of the source are left behind. Creation order with the id as
    // tie-break makes the order of the copies repeatable.
    for (const db::AgentResourceBinding& b : session.query<db::AgentResourceBinding>()
                                                 .where("tenant_id", tenant_id)
                                                 .where("agent_id", source.id)
                                                 .where("status", kBindingActive)
                                                 .order_by("created_at")
                                                 .order_by("id")
                                                 .all()) {
      db::AgentResourceBinding copy;
      copy.tenant_id = std::string(tenant_id);
      copy.agent_id = target.id;
      copy.resource_type = b.resource_type;
      copy.resource_id = b.resource_id;
      copy.status = std::string(kBindingActive);
      // The metadata goes over unchanged, so a binding that was not private still depends on the
      // open gallery for its visibility.
      copy.metadata_json = b.metadata_json;
      insert_now(session, copy);
      std::optional<ResourceRow> res = find_resource(session, tenant_id, b.resource_type, b.resource_id);
      // A binding whose resource can't be found is copied all the same; just the branch step is
      // skipped.
      if (!res) continue;
      if (res->skill) copy_skill_branch(session, tenant_id, source, target, *res->skill);
      if (res->knowledge_base) copy_knowledge_branch(session, tenant_id, source, target, *res->knowledge_base);
    }
  }
  // Model bindings are copied for overall and staff sources alike, as the branches above handle
  // resources only.
  copy_agent_models_from_source(session, tenant_id, source, target);
}

void copy_agent_models_from_source(db::Session& session, std::string_view tenant_id, const db::AgentProfile& source,
                                   const db::AgentProfile& target) {
  for (const db::AgentModelBinding& m : session.query<db::AgentModelBinding>()
                                            .where("tenant_id", tenant_id)
                                            .where("agent_id", source.id)
                                            .order_by("created_at")
                                            .order_by("id")
                                            .all()) {
    // The copy points to the same model configuration, so a later change to that configuration
    // reaches both agents. Existing bindings of the target are not looked up, so a second call
    // would add the roles again.
    db::AgentModelBinding copy;
    copy.tenant_id = std::string(tenant_id);
    copy.agent_id = target.id;
    copy.role = m.role;
    copy.model_config_id = m.model_config_id;
    session.insert(copy);
  }
}

}  // namespace quorvia::agents
