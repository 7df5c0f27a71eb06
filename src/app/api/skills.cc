/*
 * Serves the tenant-scoped HTTP endpoints for skills, from listing and editing to version history,
 * rollback and text extraction from files. Writes first settle the caller's rights and then split:
 * a staff agent's call works on that agent's own branch and binding, while the other path changes
 * the shared skills row or its gallery binding and needs gallery admin rights. Stored content is
 * parsed into a validated card on its way out. Changes to content also adjust the allow-lists kept
 * on the tool rows, and do so before the commit, so both land together. Creating, updating or
 * changing the status of a shared row commits first and writes the version snapshot afterwards in
 * a separate commit. Answers are built last, from statistics read after the write.
 */
#include "app/api/skills.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/api/scope_queries.h"
#include "app/api/skills_internal.h"
#include "app/application_config.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/db/errors.h"
#include "app/db/models/agents.h"
#include "app/db/models/feedback.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"
#include "app/skills/skill_file_text.h"
#include "app/skills/skill_schema.h"
#include "app/skills/skill_stats.h"
#include "app/skills/step_ids.h"

namespace quorvia::api {
namespace {

using skills::SkillCard;
using skills::SkillRead;
using skills::SkillVersionRead;

constexpr const char* kSkillIdTaken = "Skill ID already exists for this tenant";
// Carries the same text as the early lookup in create_skill, so a caller that loses a race between
// that lookup and the insert reads the same message.
constexpr http::UniqueConflict kSkillIdClash = {.constraint = "uq_skill_tenant_skill_id", .detail = kSkillIdTaken};
// The one constraint whose clash update_staff_branch treats as a lost race and retries; other
// integrity errors are rethrown.
constexpr std::string_view kBranchVersionConstraint = "uq_agent_skill_branch_version";
constexpr std::string_view kSnapshotConstraint = "uq_skill_version";
constexpr std::string_view kBranchRewriteSummary = "技能分支改写";
// Counts tries, not retries: update_staff_branch numbers them 0 to 4, and a clash on attempt 4 is
// rethrown because 4 + 1 reaches this limit.
constexpr int kWriteAttempts = 5;
// The base64 text of a file one byte over the largest allowed, and 1 MiB for the name and the JSON around it: such
// a file still gets the extraction's own 413 "File is too large".
constexpr std::size_t kFileExtractBodyLimit = 4 * ((skills::kMaxSkillFileBytes + 1 + 2) / 3) + 1024 * 1024;

// The function-local static is built on the first call, so it does not depend on the order in
// which globals of different files are initialised.
const runtime_logging::Logger& skills_log() {
  static const runtime_logging::Logger logger("tavrin.skills");
  return logger;
}

// The scope lookups take a plain string, so an absent agent_id is passed to them as an empty one.
std::string agent_text(const std::optional<std::string>& agent_id) { return agent_id.value_or(""); }

// A missing profile and the overall agent both give false and so follow the gallery path. A true
// result also proves that the optional holds a value, which is why callers then use agent->id
// without a further test.
bool is_staff(const std::optional<db::AgentProfile>& agent) { return agent && !agent->is_overall; }

// ---- stored content ----

// Card keys a stored content may carry; older rows carry others, which are dropped before validation.
const std::set<std::string, std::less<>>& card_keys() {
  // Built from a blank card's JSON, so a member added to the card is accepted here without a
  // second list to maintain. This relies on the blank card writing out its keys: one left out
  // there would be dropped by card_members.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    const Json blank = skills::skill_card_to_json(SkillCard{});
    for (const auto& item : blank.items()) out.insert(item.key());
    return out;
  }();
  return keys;
}

// The card keys of a stored content object; anything else gives an empty object.
Json card_members(const Json& content) {
  Json known = Json::object();
  if (!content.is_object()) return known;
  for (const auto& item : content.items()) {
    // Unknown keys are dropped and missing ones are not filled in: an object with name and an
    // unknown key old comes back with name alone.
    if (card_keys().contains(item.key())) known[item.key()] = item.value();
  }
  return known;
}

// A stored content held to the rules of a request's card member, so a refusal reads as request validation's.
struct StoredContent {
  SkillCard content;

  template <class V>
  void fields(V& v) {
    v("content", content, rec::required, rec::check(skills::validate_graph));
  }
};

}  // namespace

// Gives nullopt both for content that is not an object and for content that fails validation, and
// leaves the response to the caller: list_skills skips such a row, while stored_card_or_500 turns
// it into an error.
std::optional<SkillCard> stored_skill_card(const Json& content) {
  if (!content.is_object()) return std::nullopt;
  SkillCard card;
  // The validator returns something truthy on failure and fills card otherwise, so card may be
  // used only past this line.
  if (skills::validate_skill_card(card_members(content), card)) return std::nullopt;
  // Step ids are made unique in the returned copy; the stored row keeps its own until content is
  // next written.
  return skills::skill_card_with_unique_step_ids(card).card;
}

namespace {

SkillCard stored_card_or_500(const Json& content) {
  std::optional<SkillCard> card = stored_skill_card(content);
  // Bad stored content is not the caller's mistake, so a read answers 500 here, unlike
  // rollback_content, which refuses with a validation error.
  if (!card) throw http::HttpError(500, "Stored skill content is invalid");
  return std::move(*card);
}

// ---- statistics ----

struct ReadStats {
  skills::SkillStats stats;
  // Keyed by skill id. A skill may have no entry, and skill_read then leaves its recent fields at
  // their defaults.
  std::map<std::string, skills::RecentSkillStats, std::less<>> recent;
};

// With a skill id, only that skill's entries: a view of one skill reads nothing of the others.
ReadStats read_stats(db::Session& s, std::string_view tenant_id, std::optional<std::string_view> skill_id) {
  ReadStats out{skills::skill_stats(s, tenant_id, skill_id), {}};
  // The recent figures are worked out from out.stats, so the line above has to fill that first.
  out.recent = skills::recent_skill_stats(s, tenant_id, out.stats, skill_id);
  return out;
}

std::optional<std::string> meta_text(const Json& meta, const char* key) {
  // The order of the tests matters: meta[key] on a const value cannot create a missing key, so the
  // object and key tests must come before it. A number or null under the key counts as absent and
  // is not converted to text.
  if (!meta.is_object() || !meta.contains(key) || !meta[key].is_string()) return std::nullopt;
  return meta[key].get<std::string>();
}

// The counts of one version, as a skill view and a snapshot view show them.
template <class Read>
void take_version_stats(Read& r, const skills::SkillStatsEntry& one) {
  // Read is SkillRead or SkillVersionRead here, so a field assigned in this template has to exist
  // in both.
  r.call_count = one.call_count;
  r.positive_feedback_count = one.positive_feedback_count;
  r.negative_feedback_count = one.negative_feedback_count;
  r.positive_rate = one.positive_rate;
  r.negative_rate = one.negative_rate;
}

// Fills three sets of figures: for the row's version, for the skill as a whole and for its recent
// versions. The card comes in already validated, which lets list_skills deal with bad content
// itself instead of meeting an exception here.
SkillRead skill_read(const agents::ScopedSkill& view, SkillCard card, const ReadStats& stats) {
  const db::Skill& row = view.skill;
  SkillRead r;
  r.id = row.id;
  r.tenant_id = row.tenant_id;
  r.skill_id = row.skill_id;
  r.version = row.version;
  r.name = row.name;
  r.business_domain = row.business_domain;
  r.description = row.description;
  r.content = std::move(card);
  r.status = row.status;
  take_version_stats(r, stats.stats.version(row.skill_id, row.version));
  // Looked up by skill id alone, where the figures above are also keyed by version.
  const skills::SkillStatsEntry total = stats.stats.skill(row.skill_id);
  r.total_call_count = total.call_count;
  r.total_positive_feedback_count = total.positive_feedback_count;
  r.total_negative_feedback_count = total.negative_feedback_count;
  r.total_positive_rate = total.positive_rate;
  r.total_negative_rate = total.negative_rate;
  if (auto it = stats.recent.find(row.skill_id); it != stats.recent.end()) {
    r.recent_versions = it->second.recent_versions;
    r.recent_call_count = it->second.entry.call_count;
    r.recent_positive_feedback_count = it->second.entry.positive_feedback_count;
    r.recent_negative_feedback_count = it->second.entry.negative_feedback_count;
    r.recent_positive_rate = it->second.entry.positive_rate;
    r.recent_negative_rate = it->second.entry.negative_rate;
  }
  const Json& meta = view.agent_branch_meta;
  // Branch fields are filled only when the metadata names an agent. A view made by row_view
  // carries null metadata, so its agent and branch fields stay unset.
  if (meta.is_object() && meta.contains("agent_id")) {
    r.agent_id = meta_text(meta, "agent_id");
    r.branch_status = meta_text(meta, "status");
    r.branch_sync_state = meta_text(meta, "sync_state");
    r.branch_base_version = meta_text(meta, "base_version");
    r.branch_head_version = meta_text(meta, "head_version");
  }
  // Tested apart from agent_id, so metadata is shown on views that belong to no agent as well.
  if (meta.is_object() && meta.contains("metadata")) r.metadata = agents::metadata_object(meta["metadata"]);
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

// Invalid stored content throws here. Write handlers reach this after their commit, so such an
// error does not undo what they saved.
Json read_json(const agents::ScopedSkill& view, const ReadStats& stats) {
  return rec::to_json(skill_read(view, stored_card_or_500(view.skill.content_json), stats));
}

// Takes the plain SkillStats rather than ReadStats because a version view shows no recent figures,
// and its callers can then leave out that read.
SkillVersionRead snapshot_read(const db::SkillVersion& v, const skills::SkillStats& stats) {
  SkillVersionRead r;
  r.id = v.id;
  r.tenant_id = v.tenant_id;
  r.skill_id = v.skill_id;
  r.version = v.version;
  r.name = v.name;
  r.business_domain = v.business_domain;
  r.description = v.description;
  r.content = stored_card_or_500(v.content_json);
  r.status = v.status;
  take_version_stats(r, stats.version(v.skill_id, v.version));
  r.created_at = v.created_at;
  r.updated_at = v.updated_at;
  return r;
}

// Name, domain and description are read out of the stored content, where snapshot_read takes them
// from columns. No statistics are passed in, so the count and rate fields keep their defaults.
SkillVersionRead branch_version_read(const db::AgentSkillBranchVersion& v) {
  SkillVersionRead r;
  const Json content = agents::metadata_object(v.content_json);
  r.id = v.id;
  r.tenant_id = v.tenant_id;
  r.skill_id = v.skill_id;
  r.version = v.version;
  r.name = json::value_text(content.value("name", Json()));
  // An empty text leaves the optional domain unset, so the view tells no domain from a domain that
  // is an empty string.
  if (std::string domain = json::value_text(content.value("business_domain", Json())); !domain.empty()) {
    r.business_domain = domain;
  }
  r.description = json::value_text(content.value("description", Json()));
  // Starts from the stored value rather than the local content object, since stored_card_or_500
  // does its own object test and key filtering.
  r.content = stored_card_or_500(v.content_json);
  r.status = v.status;
  r.agent_id = v.agent_id;
  r.branch_sync_state = v.sync_state;
  r.branch_base_version = v.base_version;
  r.created_at = v.created_at;
  r.updated_at = v.updated_at;
  return r;
}

// ---- lookups ----

db::Skill get_skill(db::Session& s, std::string_view tenant_id, std::string_view skill_id) {
  // The tenant is checked before the row is looked up. The lookup needs both ids, so a skill of
  // another tenant under the same skill id still ends in the 404. The returned row is a copy: a
  // change to it is stored only through s.update.
  security::ensure_tenant(s, tenant_id);
  std::optional<db::Skill> row = s.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", skill_id).first();
  if (!row) throw http::HttpError(404, "Skill not found");
  return *row;
}

// A miss is an ordinary result here: upsert_skill_version then inserts, list_skill_versions makes
// the snapshot, and get_skill_version turns it into a 404.
std::optional<db::SkillVersion> find_snapshot(db::Session& s, std::string_view tenant_id, std::string_view skill_id,
                                              std::string_view version) {
  return s.query<db::SkillVersion>()
      .where("tenant_id", tenant_id)
      .where("skill_id", skill_id)
      .where("version", version)
      .first();
}

db::SkillVersion get_skill_version(db::Session& s, std::string_view tenant_id, std::string_view skill_id,
                                   std::string_view version) {
  security::ensure_tenant(s, tenant_id);
  std::optional<db::SkillVersion> snapshot = find_snapshot(s, tenant_id, skill_id, version);
  if (!snapshot) throw http::HttpError(404, "Skill version not found");
  return *snapshot;
}

agents::ScopedSkill visible_skill_for_scope(db::Session& s, std::string_view tenant_id, std::string_view skill_id,
                                            std::string_view agent_id) {
  // Searches the rows visible in the scope instead of querying by id, so a skill that exists
  // outside the scope gives the same 404 as one that does not exist. The loop variable is a
  // non-const reference so that the match can be moved out of the temporary list.
  for (agents::ScopedSkill& row : agents::visible_skill_rows(s, tenant_id, agent_id, true)) {
    if (row.skill.skill_id == skill_id) return std::move(row);
  }
  throw http::HttpError(404, "Skill not found");
}

// ---- snapshots ----

// The snapshot of the row's version, made or overwritten, in a commit of its own. A concurrent writer that made
// it first is overwritten instead.
void upsert_skill_version(db::Session& s, const db::Skill& row) {
  // The lookup sits inside the retried function. When another writer inserts the same version
  // first, the next attempt finds that row and takes the update path instead of clashing again.
  http::retry_unique_clash(s, kWriteAttempts, {.constraint = kSnapshotConstraint}, [&](int) {
    std::optional<db::SkillVersion> found = find_snapshot(s, row.tenant_id, row.skill_id, row.version);
    // Starting from the found row keeps the fields not assigned below, such as its id and
    // created_at; a new snapshot starts from a default row.
    db::SkillVersion snapshot = found.value_or(db::SkillVersion{});
    snapshot.tenant_id = row.tenant_id;
    snapshot.skill_id = row.skill_id;
    snapshot.version = row.version;
    snapshot.name = row.name;
    snapshot.business_domain = row.business_domain;
    snapshot.description = row.description;
    snapshot.content_json = row.content_json;
    snapshot.status = row.status;
    snapshot.updated_at = utc_now();
    if (found) {
      s.update(snapshot);
    } else {
      s.insert(snapshot);
    }
    s.commit();
  });
}

// ---- the skills row from a card ----

void take_card_identity(db::Skill& row, const SkillCard& card) {
  // Leaves skill_id, status and updated_at alone, so callers set those themselves. The columns
  // repeat values that are also inside content_json, and assigning both here from one card keeps
  // them in step.
  row.version = card.version;
  row.name = card.name;
  row.business_domain = card.business_domain;
  row.description = card.description;
  row.content_json = skills::skill_card_to_json(card);
}

// An inactive binding still counts as live; only a missing or deleted one does not. An archived
// skill can therefore still be edited or published again by the same staff agent.
bool binding_live(const std::optional<db::AgentResourceBinding>& binding) {
  return binding && binding->status != agents::kBindingDeleted;
}

// Publish and archive on a staff path: the skill must be in the gallery or bound to the staff member.
void ensure_visible_to_staff(db::Session& s, std::string_view tenant_id, const db::AgentProfile& agent,
                             const db::Skill& row) {
  // Either condition is enough. A private skill that is not in the gallery passes on its binding,
  // even when archiving has set that binding to inactive.
  if (agents::is_open_gallery_resource(s, tenant_id, agents::kResourceSkill, row)) return;
  if (binding_live(agents::find_binding(s, tenant_id, agent.id, agents::kResourceSkill, row.id))) return;
  throw http::HttpError(404, "Skill not visible to this agent");
}

// Only stages the change. The caller commits, so that the branch and its binding change together.
void save_branch(db::Session& s, db::AgentSkillBranch& branch, std::string_view status) {
  branch.status = std::string(status);
  branch.updated_at = utc_now();
  s.update(branch);
}

// binding_status is nullopt when the caller has not looked up the binding, as after a rollback.
Json branch_view(const db::Skill& row, const db::AgentSkillBranch& branch,
                 const std::optional<std::string>& binding_status, const ReadStats& stats) {
  return read_json(agents::project_skill_with_branch(row, &branch, binding_status), stats);
}

// The null metadata is what makes skill_read leave the agent and branch fields unset.
Json row_view(const db::Skill& row, const ReadStats& stats) {
  return read_json(agents::ScopedSkill{row, Json()}, stats);
}

// ---- status changes ----

// The staff member's branch of the row (made when missing), once the row is visible to them.
db::AgentSkillBranch visible_staff_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& agent,
                                          const db::Skill& row) {
  // Has to run first: the next call may create a branch, and an agent must not gain one for a
  // skill it cannot see.
  ensure_visible_to_staff(s, tenant_id, agent, row);
  return agents::ensure_agent_skill_branch(s, tenant_id, agent.id, row);
}

// Sets the branch and the staff member's binding of the row to `state` in one commit and answers the branch view.
// `after_save` (a publish syncs the allow-lists there) runs once the branch is saved.
Json commit_branch_state(db::Session& s, std::string_view tenant_id, const db::AgentProfile& agent,
                         const db::Skill& row, db::AgentSkillBranch& branch, std::string_view state,
                         const std::function<void()>& after_save = {}) {
  save_branch(s, branch, state);
  // Runs between the save and the commit. The allow-list sync reads the skill's stored branches,
  // so it has to see the new status, and its own writes belong in the same commit. An empty
  // std::function tests false, and calling one would throw.
  if (after_save) after_save();
  agents::ensure_binding(s, tenant_id, agent.id, agents::kResourceSkill, row.id, state);
  s.commit();
  return branch_view(row, branch, std::string(state), read_stats(s, tenant_id, row.skill_id));
}

// Sets the row's status and its gallery binding's `binding_state` in one commit, snapshots the row and answers its
// view. `after_save` (a publish syncs the allow-lists there) runs once the row is saved.
Json commit_gallery_status(db::Session& s, std::string_view tenant_id, db::Skill& row, std::string_view status,
                           std::string_view binding_state, const std::function<void()>& after_save = {}) {
  row.status = std::string(status);
  row.updated_at = utc_now();
  s.update(row);
  // The row is already staged with its new status here, and the allow-list changes made by the
  // callback join the same commit as the row and its binding.
  if (after_save) after_save();
  agents::ensure_open_gallery_binding(s, tenant_id, agents::kResourceSkill, row.id, binding_state);
  s.commit();
  // The snapshot stores the status too, so it is refreshed even though the version is unchanged.
  // It comes after the commit because upsert_skill_version commits on its own and may try several
  // times.
  upsert_skill_version(s, row);
  return row_view(row, read_stats(s, tenant_id, row.skill_id));
}

// ---- routes ----

Json list_skills(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  security::ensure_tenant(s, q.tenant_id);
  std::vector<agents::ScopedSkill> rows = agents::visible_skill_rows(s, q.tenant_id, agent_text(q.agent_id), true);
  // Read once for the whole tenant and shared by the rows below, instead of querying for each
  // skill.
  const ReadStats stats = read_stats(s, q.tenant_id, std::nullopt);
  Json out = Json::array();
  for (const agents::ScopedSkill& row : rows) {
    std::optional<SkillCard> card = stored_skill_card(row.skill.content_json);
    // One unreadable row is logged and left out so that it cannot fail the whole list; asking for
    // that skill alone answers 500.
    if (!card) {
      skills_log().warning("Skipped skill with invalid stored content: " + row.skill.skill_id);
      continue;
    }
    out.push_back(rec::to_json(skill_read(row, std::move(*card), stats)));
  }
  return out;
}

Json create_skill(http::RequestContext& ctx, skills::SkillCreateRequest& body) {
  const std::optional<std::string> agent_id = ctx.query_record<AgentOnlyQuery>().agent_id;
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(body.tenant_id, user);
  db::Session& s = ctx.session();
  security::ensure_tenant(s, body.tenant_id);
  // Rights come before the id and tool checks, so a member learns nothing of scopes they cannot write to.
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, body.tenant_id, agent_id, user);
  const bool staff = is_staff(agent);
  // Covers both a call without an agent profile and one for the overall agent, since each of them
  // writes to the shared gallery.
  if (!staff) security::ensure_open_gallery_admin(body.tenant_id, user);
  // Answers the usual duplicate before anything is written. Two requests can still both pass this
  // lookup, and with_conflicts below handles the one whose insert then clashes.
  if (s.query<db::Skill>().where("tenant_id", body.tenant_id).where("skill_id", body.content.skill_id).first()) {
    throw http::HttpError(409, kSkillIdTaken);
  }
  // Step ids are repaired before the content is used, so the tool check, the stored row and the
  // allow-lists work from the same card.
  const SkillCard card = skills::skill_card_with_unique_step_ids(body.content).card;
  const Json content = skills::skill_card_to_json(card);
  // Content in another status may name tools that have not been created yet; publish_skill makes
  // this check later.
  if (body.status == "published") ensure_tools_exist(s, body.tenant_id, content);

  db::Skill row;
  row.tenant_id = body.tenant_id;
  row.skill_id = card.skill_id;
  take_card_identity(row, card);
  row.status = body.status;
  // Every status but published gives an inactive binding, so a skill created as draft starts
  // inactive.
  const std::string binding_status(body.status == "published" ? agents::kBindingActive : agents::kBindingInactive);
  const Json creator = agents::user_creator_metadata(&user);
  std::optional<db::AgentSkillBranch> branch;
  // The commit is inside the lambda as well, so a clash on the skill id is translated whether it
  // appears at the insert or at the commit.
  http::with_conflicts({kSkillIdClash}, [&] {
    s.insert(row);
    // Follows the insert because the sync flushes the session and then reads the skill's stored
    // rows.
    sync_skill_tool_bindings(s, body.tenant_id, row.skill_id, &content);
    if (staff) {
      agents::ensure_private_resource_binding(s, body.tenant_id, agent->id, agents::kResourceSkill, row.id,
                                              binding_status, creator);
      // The branch is set on this path only, and its presence later selects the branch view for
      // the answer.
      branch = agents::ensure_agent_skill_branch(s, body.tenant_id, agent->id, row, creator);
    } else {
      agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceSkill, row.id, binding_status, creator);
    }
    s.commit();
  });
  upsert_skill_version(s, row);
  const ReadStats stats = read_stats(s, body.tenant_id, row.skill_id);
  if (branch) return branch_view(row, *branch, binding_status, stats);
  return row_view(row, stats);
}

Json get_skill_route(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  // Goes through the visible rows rather than get_skill, so the answer is the skill as this
  // agent's scope shows it.
  agents::ScopedSkill row = visible_skill_for_scope(s, q.tenant_id, ctx.path_param("skill_id"), agent_text(q.agent_id));
  return read_json(row, read_stats(s, q.tenant_id, row.skill.skill_id));
}

// A staff update, retried when a concurrent update of the same branch took the version it chose.
Json update_staff_branch(db::Session& s, std::string_view tenant_id, const db::AgentProfile& agent,
                         const std::string& skill_id, const Json& content) {
  // The loop has no end condition of its own and leaves by return or throw. The row, binding and
  // branch are read again on each pass, because after a rollback the earlier copies may be out of
  // date.
  for (int attempt = 0;; ++attempt) {
    const db::Skill row = get_skill(s, tenant_id, skill_id);
    std::optional<db::AgentResourceBinding> binding =
        agents::find_binding(s, tenant_id, agent.id, agents::kResourceSkill, row.id);
    // Stricter than publish and archive: being in the gallery is not enough here, the agent needs
    // a live binding of its own.
    if (!binding_live(binding)) throw http::HttpError(404, "Skill not visible to this agent");
    std::optional<db::AgentSkillBranch> existing = agents::find_skill_branch(s, tenant_id, agent.id, skill_id);
    // An existing branch decides by its own status; without one the shared row's status stands in.
    // For example, an inactive branch of a published skill is not live, so its edit may name tools
    // that do not exist yet.
    const bool branch_live = existing ? existing->status == agents::kBindingActive : row.status == "published";
    if (branch_live && binding->status == agents::kBindingActive) ensure_tools_exist(s, tenant_id, content);
    try {
      db::AgentSkillBranch branch =
          agents::update_branch_skill(s, tenant_id, agent.id, row, content, kBranchRewriteSummary);
      sync_skill_tool_bindings(s, tenant_id, skill_id, &content);
      // Inside the write transaction now: a concurrent update that committed the same version first left its own
      // row under that version, which this update must not share; take the next free version instead.
      std::optional<db::AgentSkillBranchVersion> taken =
          agents::find_branch_version(s, tenant_id, agent.id, skill_id, branch.head_version);
      // Equal content under the chosen version is this update's own row or an identical one, so it
      // can stand. Different content means another update took the version first, and the rollback
      // drops the staged work before a new version is chosen.
      if (taken && taken->content_json != branch.content_json && attempt + 1 < kWriteAttempts) {
        s.rollback();
        continue;
      }
      s.commit();
      return branch_view(row, branch, binding->status, read_stats(s, tenant_id, skill_id));
    } catch (const db::IntegrityError& e) {
      s.rollback();
      // Three cases are rethrown unchanged: an integrity error that is not a unique clash, a clash
      // on another constraint, and a clash on the last attempt. Anything else goes round the loop
      // again.
      if (!e.is_unique() || e.constraint() != kBranchVersionConstraint || attempt + 1 >= kWriteAttempts) throw;
    }
  }
}

Json update_skill(http::RequestContext& ctx, skills::SkillUpdateRequest& body) {
  const std::optional<std::string> agent_id = ctx.query_record<AgentOnlyQuery>().agent_id;
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(body.tenant_id, user);
  const std::string& skill_id = ctx.path_param("skill_id");
  // Snapshots, branches and feedback are stored under the skill id, so a changed id would cut them
  // off from the row. The mismatch is refused before the database is read.
  if (body.content.skill_id != skill_id) throw http::HttpError(400, "SOP skill_id cannot be modified");
  db::Session& s = ctx.session();
  db::Skill row = get_skill(s, body.tenant_id, skill_id);
  const SkillCard card = skills::skill_card_with_unique_step_ids(body.content).card;
  const Json content = skills::skill_card_to_json(card);
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, body.tenant_id, agent_id, user);
  // body.status is not handed on, so on this path the request supplies content only.
  if (is_staff(agent)) return update_staff_branch(s, body.tenant_id, *agent, skill_id, content);

  security::ensure_open_gallery_admin(body.tenant_id, user);
  // The status that will hold after the save decides. A published row with no status in the
  // request is checked, while the same row being set to draft in this request is not.
  if (body.status.value_or(row.status) == "published") ensure_tools_exist(s, body.tenant_id, content);
  take_card_identity(row, card);
  if (body.status) row.status = *body.status;
  row.updated_at = utc_now();
  s.update(row);
  sync_skill_tool_bindings(s, body.tenant_id, skill_id, &content);
  s.commit();
  // Keyed by version: saving 1.0.0 twice overwrites one snapshot, and a later save as 1.1.0 adds a
  // second beside it.
  upsert_skill_version(s, row);
  return row_view(row, read_stats(s, body.tenant_id, skill_id));
}

Json publish_skill(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(q.tenant_id, user);
  db::Session& s = ctx.session();
  db::Skill row = get_skill(s, q.tenant_id, ctx.path_param("skill_id"));
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  if (is_staff(agent)) {
    db::AgentSkillBranch branch = visible_staff_branch(s, q.tenant_id, *agent, row);
    // Checks the branch's own content, which may differ from the shared row's, and does so before
    // the status is changed.
    ensure_tools_exist(s, q.tenant_id, branch.content_json);
    // The lambda captures by reference, which holds because commit_branch_state runs it before
    // returning and does not keep it.
    return commit_branch_state(s, q.tenant_id, *agent, row, branch, agents::kBindingActive,
                               [&] { sync_skill_tool_bindings(s, q.tenant_id, row.skill_id, &branch.content_json); });
  }
  security::ensure_open_gallery_admin(q.tenant_id, user);
  ensure_tools_exist(s, q.tenant_id, row.content_json);
  return commit_gallery_status(s, q.tenant_id, row, "published", agents::kBindingActive,
                               [&] { sync_skill_tool_bindings(s, q.tenant_id, row.skill_id, &row.content_json); });
}

Json archive_skill(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(q.tenant_id, user);
  db::Session& s = ctx.session();
  db::Skill row = get_skill(s, q.tenant_id, ctx.path_param("skill_id"));
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  if (is_staff(agent)) {
    db::AgentSkillBranch branch = visible_staff_branch(s, q.tenant_id, *agent, row);
    // No sync callback is passed. live_skill_tool_names counts branches that are not deleted,
    // active or not, so archiving changes nothing in the allow-lists; the same goes for the
    // gallery row below.
    return commit_branch_state(s, q.tenant_id, *agent, row, branch, agents::kBindingInactive);
  }
  security::ensure_open_gallery_admin(q.tenant_id, user);
  return commit_gallery_status(s, q.tenant_id, row, "archived", agents::kBindingInactive);
}

Json draft_skill(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(q.tenant_id, user);
  db::Session& s = ctx.session();
  db::Skill row = get_skill(s, q.tenant_id, ctx.path_param("skill_id"));
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  // Draft is a status of the shared row. The handlers here give a staff branch only the active,
  // inactive and deleted states.
  if (is_staff(agent)) throw http::HttpError(403, "Only overall SOPs can be moved to draft");
  security::ensure_open_gallery_admin(q.tenant_id, user);
  return commit_gallery_status(s, q.tenant_id, row, "draft", agents::kBindingInactive);
}

// The row, its snapshots and ratings, and every staff branch, branch version and binding of it, so a skill made
// again under the same id starts clean.
void hard_delete_skill(db::Session& s, std::string_view tenant_id, const db::Skill& row) {
  // Pending session writes are sent first, so the plain SQL below also acts on rows staged earlier
  // in this transaction.
  s.flush();
  const db::Params by_skill = {tenant_id, row.skill_id};
  // In SQLite the unary plus keeps a term from being used for an index lookup while still
  // filtering by it. The planner is thus steered to an index on skill_id, if there is one, rather
  // than one on the tenant.
  s.execute("DELETE FROM skill_feedback WHERE +tenant_id = ? AND skill_id = ?", by_skill);
  s.execute("DELETE FROM skill_versions WHERE +tenant_id = ? AND skill_id = ?", by_skill);
  s.execute("DELETE FROM agent_skill_branch_versions WHERE +tenant_id = ? AND skill_id = ?", by_skill);
  s.execute("DELETE FROM agent_skill_branches WHERE +tenant_id = ? AND skill_id = ?", by_skill);
  // Bindings refer to the row's id, not its skill_id, and the resource_type condition keeps the
  // delete away from other kinds of resource in the same table.
  s.execute("DELETE FROM agent_resource_bindings WHERE +tenant_id = ? AND resource_type = ? AND resource_id = ?",
            {tenant_id, agents::kResourceSkill, row.id});
  s.execute("DELETE FROM skills WHERE id = ?", {row.id});
}

Json delete_skill(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(q.tenant_id, user);
  db::Session& s = ctx.session();
  db::Skill row = get_skill(s, q.tenant_id, ctx.path_param("skill_id"));
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  if (is_staff(agent)) {
    // A staff delete hides the skill from this agent only. The binding is marked deleted rather
    // than removed, which makes binding_live false, and the shared row stays for everyone else.
    agents::ensure_binding(s, q.tenant_id, agent->id, agents::kResourceSkill, row.id, agents::kBindingDeleted);
    db::AgentSkillBranch branch = agents::ensure_agent_skill_branch(s, q.tenant_id, agent->id, row);
    save_branch(s, branch, agents::kBindingDeleted);
    // Must follow save_branch: with no content passed, the tool names come from what is stored,
    // and the branch now marked deleted no longer adds its own. Tools that the shared row or
    // another live branch calls stay listed.
    sync_skill_tool_bindings(s, q.tenant_id, row.skill_id);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  // Reached with a profile that is not staff, meaning the overall agent. It takes the skill out of
  // the gallery but keeps the row, its versions and the staff branches.
  if (agent) {
    if (!agents::is_open_gallery_resource(s, q.tenant_id, agents::kResourceSkill, row)) {
      throw http::HttpError(404, "Skill not visible in open gallery");
    }
    security::ensure_open_gallery_admin(q.tenant_id, user);
    agents::hide_open_gallery_binding(s, q.tenant_id, agents::kResourceSkill, row.id);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  // With no agent profile the delete is permanent, and the row goes together with everything
  // stored under it.
  security::ensure_open_gallery_admin(q.tenant_id, user);
  hard_delete_skill(s, q.tenant_id, row);
  // Part of the same transaction as the deletes, so no commit leaves tools listing a skill that is
  // gone. The row is a local copy and can still be read after its deletion.
  purge_skill_tool_bindings(s, q.tenant_id, row.skill_id);
  s.commit();
  return Json{{"status", "deleted"}};
}

Json list_skill_versions(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  const std::string& skill_id = ctx.path_param("skill_id");
  const std::string agent_id = agent_text(q.agent_id);
  // Serves as the access check for both paths, as it throws a 404 when the skill is not visible,
  // and also supplies the row used further down.
  agents::ScopedSkill visible = visible_skill_for_scope(s, q.tenant_id, skill_id, agent_id);
  std::optional<db::AgentProfile> agent = agents::get_agent(s, q.tenant_id, agent_id);
  Json out = Json::array();
  if (is_staff(agent)) {
    for (const db::AgentSkillBranchVersion& v : agents::branch_versions(s, q.tenant_id, agent->id, skill_id)) {
      out.push_back(rec::to_json(branch_version_read(v)));
    }
    return out;
  }
  const db::Skill& row = visible.skill;
  // A row can exist without a snapshot of its current version. One is made here so that the
  // history includes the version in use.
  if (!find_snapshot(s, q.tenant_id, skill_id, row.version)) {
    s.rollback();  // the read's own view rows are never kept
    upsert_skill_version(s, row);
  }
  const skills::SkillStats stats = skills::skill_stats(s, q.tenant_id, skill_id);
  // Newest first by creation time. Overwriting a snapshot changes its updated_at but not its
  // created_at, so an edited version keeps its place.
  for (const db::SkillVersion& v : s.query<db::SkillVersion>()
                                       .where("tenant_id", q.tenant_id)
                                       .where("skill_id", skill_id)
                                       .order_by_desc("created_at")
                                       .all()) {
    out.push_back(rec::to_json(snapshot_read(v, stats)));
  }
  return out;
}

Json get_skill_version_route(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  const std::string& skill_id = ctx.path_param("skill_id");
  const std::string& version = ctx.path_param("version");
  const std::string agent_id = agent_text(q.agent_id);
  // Called only for its 404; the result is not needed.
  visible_skill_for_scope(s, q.tenant_id, skill_id, agent_id);
  std::optional<db::AgentProfile> agent = agents::get_agent(s, q.tenant_id, agent_id);
  if (is_staff(agent)) {
    // A staff agent sees the versions of its own branch. A miss ends in the 404 below and does not
    // fall back to the shared snapshots, which may hold different content under the same version.
    for (const db::AgentSkillBranchVersion& v : agents::branch_versions(s, q.tenant_id, agent->id, skill_id)) {
      if (v.version == version) return rec::to_json(branch_version_read(v));
    }
    throw http::HttpError(404, "Skill version not found");
  }
  const db::SkillVersion snapshot = get_skill_version(s, q.tenant_id, skill_id, version);
  return rec::to_json(snapshot_read(snapshot, skills::skill_stats(s, q.tenant_id, skill_id)));
}

Json delete_skill_version(http::RequestContext& ctx) {
  // The dereference relies on the route declaring tenant_id as required; if that were relaxed, a
  // request without it would reach an empty optional.
  const std::string tenant_id = *ctx.query("tenant_id");
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(tenant_id, user);
  db::Session& s = ctx.session();
  const std::string& version = ctx.path_param("version");
  db::Skill row = get_skill(s, tenant_id, ctx.path_param("skill_id"));
  security::ensure_open_gallery_admin(tenant_id, user);
  // Tested before the snapshot is looked up, so the version in use is refused with 409 whether or
  // not a snapshot of it is stored.
  if (version == row.version) throw http::HttpError(409, "Cannot delete the active skill version");
  const db::SkillVersion snapshot = get_skill_version(s, tenant_id, row.skill_id, version);
  s.remove(snapshot);
  s.commit();
  return Json{{"status", "deleted"}};
}

// The snapshot's content as the row's new content: its identity set from the snapshot and step ids repaired.
// Content that is no valid card is refused with 422, as a request's card would be, before anything is written.
Json rollback_content(const db::SkillVersion& snapshot) {
  Json content = card_members(snapshot.content_json);
  content["version"] = snapshot.version;
  content["name"] = snapshot.name;
  // An absent domain is written as null instead of being skipped, so a domain left inside the old
  // content does not survive. A missing description is treated differently: the one in the content
  // stays.
  content["business_domain"] = snapshot.business_domain ? Json(*snapshot.business_domain) : Json();
  if (snapshot.description) content["description"] = *snapshot.description;
  const StoredContent valid = rec::from_json_or_throw<StoredContent>(Json{{"content", std::move(content)}});
  return skills::skill_card_to_json(skills::skill_card_with_unique_step_ids(valid.content).card);
}

Json rollback_skill_version(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  const db::User& user = ctx.user();
  db::Session& s = ctx.session();
  const std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  const std::string& skill_id = ctx.path_param("skill_id");
  const std::string& version = ctx.path_param("version");
  if (is_staff(agent)) {
    // The staff path rolls back the agent's own branch and leaves the shared row untouched.
    db::AgentSkillBranch branch = agents::rollback_branch(s, q.tenant_id, agent->id, skill_id, version);
    sync_skill_tool_bindings(s, q.tenant_id, skill_id, &branch.content_json);
    s.commit();
    const db::Skill row = get_skill(s, q.tenant_id, skill_id);
    // The binding was not read on this path, so no binding status is passed to the view.
    return branch_view(row, branch, std::nullopt, read_stats(s, q.tenant_id, skill_id));
  }
  security::ensure_open_gallery_admin(q.tenant_id, user);
  db::Skill row = get_skill(s, q.tenant_id, skill_id);
  const db::SkillVersion snapshot = get_skill_version(s, q.tenant_id, skill_id, version);
  // Worked out before the row is touched, so refused content leaves the row as it was.
  const Json content = rollback_content(snapshot);
  // The version number itself goes back: a row at 1.2.0 rolled back to 1.0.0 is at 1.0.0 again,
  // and a stored 1.2.0 snapshot remains in the history. The status is kept, and no new snapshot is
  // written because one of this version was just read.
  row.version = snapshot.version;
  row.name = snapshot.name;
  row.business_domain = snapshot.business_domain;
  row.description = snapshot.description;
  row.content_json = content;
  row.updated_at = utc_now();
  s.update(row);
  sync_skill_tool_bindings(s, q.tenant_id, skill_id, &content);
  s.commit();
  return row_view(row, read_stats(s, q.tenant_id, row.skill_id));
}

Json extract_skill_file(http::RequestContext&, skills::SkillFileExtractRequest& body) {
  skills::SkillFileExtractResponse out{.filename = body.filename,
                                       .text = skills::extract_skill_file_text(body.filename, body.content_base64)};
  return rec::to_json(out);
}

// ---- allow-lists ----

std::vector<std::string> normalised_list(const Json& list) {
  std::vector<std::string> out;
  // Anything but an array reads as an empty list, which apply_skill_tool_bindings takes as open to
  // every skill. Blank entries are dropped while order and duplicates are kept, so a blank
  // followed by a, a gives a, a.
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    std::string value = json::value_text(entry);
    if (!text::is_blank(value)) out.push_back(std::move(value));
  }
  return out;
}

// The distinct tool names a content calls, sorted.
std::set<std::string> tool_name_set(const Json& content) {
  std::vector<std::string> names = skills::explicit_tool_names(content);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

// Tool name -> the skill ids whose row or live branch calls it, in the order met.
std::map<std::string, std::vector<std::string>, std::less<>> tool_callers(db::Session& s, std::string_view tenant_id) {
  // Shared rows are added before staff branches, each in rowid order, so the result is the same
  // from run to run. A skill whose row and branch both call a tool is listed once for it.
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  auto add = [&](const std::string& skill_id, const Json& content) {
    if (text::is_blank(skill_id)) return;
    for (const std::string& name : skills::explicit_tool_names(content)) {
      std::vector<std::string>& ids = out[name];
      if (std::find(ids.begin(), ids.end(), skill_id) == ids.end()) ids.push_back(skill_id);
    }
  };
  for (const db::Skill& row : s.query<db::Skill>().where("tenant_id", tenant_id).order_by_rowid().all()) {
    add(row.skill_id, row.content_json);
  }
  for (const db::AgentSkillBranch& branch :
       s.query<db::AgentSkillBranch>().where("tenant_id", tenant_id).order_by_rowid().all()) {
    if (branch.status != agents::kBindingDeleted) add(branch.skill_id, branch.content_json);
  }
  return out;
}

void apply_skill_tool_bindings(db::Session& s, std::string_view tenant_id, std::string_view skill_id,
                               const std::set<std::string>& desired) {
  // Filled on first need, because tool_callers reads every skill and branch of the tenant; the
  // result then serves the remaining tools.
  std::optional<std::map<std::string, std::vector<std::string>, std::less<>>> callers;
  // Goes over all tools of the tenant, not just the desired ones, since a tool the skill no longer
  // calls has to lose its entry too. The copy is deliberate: it is changed and passed to update.
  for (db::Tool tool : s.query<db::Tool>().where("tenant_id", tenant_id).order_by_rowid().all()) {
    std::vector<std::string> list = normalised_list(tool.allowed_skills_json);
    const bool should = desired.contains(tool.name);
    const bool does = std::find(list.begin(), list.end(), skill_id) != list.end();
    // Lists that already agree are not written, so their updated_at stays the same.
    if (should == does) continue;
    if (should) {
      // An empty list opens the tool to every skill: the first entry would shut out the other skills that call
      // it (rows stored without a sync, staff branches), so they come in with it.
      if (list.empty()) {
        if (!callers) callers = tool_callers(s, tenant_id);
        // For example, skills a and b both call a tool whose list is empty; syncing b stores a, b
        // and not b alone. The skill itself is skipped here and added once after the loop.
        if (auto it = callers->find(tool.name); it != callers->end()) {
          for (const std::string& other : it->second) {
            if (other != skill_id) list.push_back(other);
          }
        }
      }
      list.emplace_back(skill_id);
    } else {
      // std::erase takes out every copy, so a duplicated entry does not leave the skill listed.
      std::erase(list, std::string(skill_id));
    }
    tool.allowed_skills_json = Json(list);
    tool.updated_at = utc_now();
    // Names the two changed columns so that the update does not write back the tool's other
    // columns from this copy.
    s.update(tool, {"allowed_skills_json", "updated_at"});
  }
}

// The union of the passed content, the shared row and the branches not marked deleted. If one
// branch drops a tool that the row still calls, the tool stays in the set and the skill keeps its
// entry.
std::set<std::string> live_skill_tool_names(db::Session& s, std::string_view tenant_id, std::string_view skill_id,
                                            const Json* content) {
  std::set<std::string> names;
  // A null content means nothing is added beyond what is stored, as when a staff agent deletes its
  // branch.
  if (content != nullptr) names = tool_name_set(*content);
  for (const db::Skill& row : s.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", skill_id).all()) {
    names.merge(tool_name_set(row.content_json));
  }
  for (const db::AgentSkillBranch& branch :
       s.query<db::AgentSkillBranch>().where("tenant_id", tenant_id).where("skill_id", skill_id).all()) {
    if (branch.status != agents::kBindingDeleted) names.merge(tool_name_set(branch.content_json));
  }
  return names;
}

}  // namespace

void ensure_tools_exist(db::Session& session, std::string_view tenant_id, const Json& content) {
  const std::set<std::string> called = tool_name_set(content);
  // Content that calls no tool is accepted without a query.
  if (called.empty()) return;
  std::set<std::string> existing;
  for (const db::Row& row : session.rows("SELECT name FROM tools WHERE tenant_id = ?", {tenant_id})) {
    existing.insert(db::as_text(db::get(row, "name")).value_or(""));
  }
  std::vector<std::string> missing;
  // The names come from a sorted set, so the message lists every missing tool at once, without
  // repeats and in a stable order.
  for (const std::string& name : called) {
    if (!existing.contains(name)) missing.push_back(name);
  }
  if (missing.empty()) return;
  throw http::HttpError(422, "SOP references tools that do not exist: " + text::join(missing, ", ") +
                                 ". Create these tools first, or remove the matching call_tool actions.");
}

void sync_skill_tool_bindings(db::Session& session, std::string_view tenant_id, std::string_view skill_id,
                              const Json* content) {
  // Inside the write transaction the tools are read as the last writer left them, so concurrent saves of two
  // skills each keep their entry.
  session.flush();
  // Works from what is stored, not from a difference, so repeating it changes nothing further.
  // Callers save their row or branch before calling and commit afterwards.
  apply_skill_tool_bindings(session, tenant_id, skill_id, live_skill_tool_names(session, tenant_id, skill_id, content));
}

void purge_skill_tool_bindings(db::Session& session, std::string_view tenant_id, std::string_view skill_id) {
  session.flush();
  // An empty desired set removes the skill from each list that names it. Nothing stored is
  // consulted, unlike in the sync, where a remaining row or branch would keep its tools.
  apply_skill_tool_bindings(session, tenant_id, skill_id, {});
}

SkillApiOptions SkillApiOptions::from_application(const ApplicationConfig& app) {
  return SkillApiOptions{app.settings, app.secrets, app.database, paths::resource_dir()};
}

void register_skill_routes(http::Router& app, const SkillApiOptions& options) {
  // The prefix and the auth option are set once here for the routes added below.
  http::Router router("/api/enterprise/skills", http::RouteOptions().auth());
  router.get("", http::RouteOptions().query_as<ScopeQuery>(), list_skills);
  router.post<skills::SkillCreateRequest>("", http::RouteOptions().query_as<AgentOnlyQuery>(), create_skill);
  router.get("/{skill_id}", http::RouteOptions().query_as<ScopeQuery>(), get_skill_route);
  router.put<skills::SkillUpdateRequest>("/{skill_id}", http::RouteOptions().query_as<AgentOnlyQuery>(), update_skill);
  router.post("/{skill_id}/publish", http::RouteOptions().query_as<ScopeQuery>(), publish_skill);
  router.post("/{skill_id}/archive", http::RouteOptions().query_as<ScopeQuery>(), archive_skill);
  router.post("/{skill_id}/draft", http::RouteOptions().query_as<ScopeQuery>(), draft_skill);
  router.del("/{skill_id}", http::RouteOptions().query_as<ScopeQuery>(), delete_skill);
  router.get("/{skill_id}/versions", http::RouteOptions().query_as<ScopeQuery>(), list_skill_versions);
  router.get("/{skill_id}/versions/{version}", http::RouteOptions().query_as<ScopeQuery>(), get_skill_version_route);
  // delete_skill_version dereferences this parameter without a test, so it has to stay required.
  router.del("/{skill_id}/versions/{version}", http::RouteOptions().query("tenant_id", rec::required),
             delete_skill_version);
  router.post("/{skill_id}/versions/{version}/rollback", http::RouteOptions().query_as<ScopeQuery>(),
              rollback_skill_version);
  // Has its own body limit because the file travels as base64 inside the JSON, which takes four
  // characters for every three bytes.
  router.post<skills::SkillFileExtractRequest>("/files/extract", http::RouteOptions().max_body(kFileExtractBodyLimit),
                                               extract_skill_file);
  // Added to this same router, so the drafting routes share its prefix and auth option.
  register_skill_drafting_routes(router, options);
  app.include(router);
}

}  // namespace quorvia::api
