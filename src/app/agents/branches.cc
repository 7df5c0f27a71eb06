/*
 * Gives an agent its own line of versions for a skill or a knowledge base, beside the tenant's
 * shared trunk. A branch row pairs base_version, the trunk version it started from or last
 * matched, with head_version, the one in use now; version rows keep the history. Edits and uploads
 * move the head away from the base, a sync pulls the trunk in, a promotion pushes the head out to
 * the trunk, and a rollback resets the head but not the base. Skill content sits in the rows,
 * while knowledge assets hang on a version id and must be cloned or moved. Nothing here commits;
 * that is left to the caller.
 */
#include "app/agents/branches.h"

#include <set>

#include "app/agents/resource_scope.h"
#include "app/agents/session_rows.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/http/errors.h"

namespace quorvia::agents {

using detail::current_first;
using detail::current_rows;

namespace {

// Stands between the base version and the agent part of a knowledge branch version.
// strip_branch_suffix cuts at its first occurrence, so building and stripping must share this one
// text.
constexpr std::string_view kBranchMarker = "-branch.";
// Used when a knowledge base's metadata names no current version.
constexpr std::string_view kDefaultKnowledgeVersion = "1.0.0";

// Accepts ASCII digits only, and refuses empty text, so a missing version part such as the middle
// of "1..3" does not pass as a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal text plus one, read as a whole number (leading zeros dropped), without any width limit.
std::string increment_decimal(std::string_view digits) {
  // Works on text because a version part may be longer than any integer type holds. "099" loses
  // its zero, the trailing nines turn to zeros and the index runs off the front, so a 1 is put
  // before them: "100". "000" is read as "0" and gives "1".
  std::size_t start = digits.find_first_not_of('0');
  std::string n = start == std::string_view::npos ? "0" : std::string(digits.substr(start));
  int i = static_cast<int>(n.size()) - 1;
  while (i >= 0 && n[static_cast<std::size_t>(i)] == '9') n[static_cast<std::size_t>(i--)] = '0';
  // A negative index means that every digit was a nine, so the number grows by one digit;
  // otherwise the digit where the carry stopped goes up by one.
  if (i < 0) {
    n.insert(n.begin(), '1');
  } else {
    ++n[static_cast<std::size_t>(i)];
  }
  return n;
}

// Order-insensitive comparison: objects compare by their members, as stored metadata does.
bool same_json(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Returns empty text both for a card that is not an object and for a missing key, so callers treat
// empty as "not given".
std::string content_text(const Json& content, std::string_view key) {
  if (!content.is_object()) return "";
  auto it = content.find(key);
  return it == content.end() ? "" : json::value_text(*it);
}

// A copy of the card with its "version" set; a card that is not an object is copied as it is.
Json with_version(const Json& content, std::string_view version) {
  Json out = content;
  if (out.is_object()) out["version"] = version;
  return out;
}

// Finds the row by its exact version text. Sorting by creation time and then id makes the choice
// stable if more than one row matches.
std::optional<db::KnowledgeBaseVersion> find_knowledge_version(db::Session& session, std::string_view tenant_id,
                                                               std::string_view knowledge_base_id,
                                                               std::string_view version) {
  return current_first(session, session.query<db::KnowledgeBaseVersion>()
                                    .where("tenant_id", tenant_id)
                                    .where("knowledge_base_id", knowledge_base_id)
                                    .where("version", version)
                                    .order_by("created_at")
                                    .order_by("id"));
}

// An agent that cannot be found counts as not staff, just like the overall agent, so callers then
// take the shared gallery path rather than a private one.
bool is_staff_agent(db::Session& session, std::string_view tenant_id, std::string_view agent_id) {
  std::optional<db::AgentProfile> agent = get_agent(session, tenant_id, agent_id);
  return agent && !agent->is_overall;
}

// Merges given metadata into a version row, marked private to a staff agent or open gallery otherwise.
void apply_knowledge_version_metadata(db::Session& session, std::string_view tenant_id,
                                      db::KnowledgeBaseVersion& version, std::string_view agent_id,
                                      const std::optional<Json>& metadata) {
  // Absent or empty metadata leaves the row as it is, including its current private or gallery
  // marking and its updated_at.
  if (!metadata || metadata_object(*metadata).empty()) return;
  if (is_staff_agent(session, tenant_id, agent_id)) {
    mark_resource_private_for_agent(version, agent_id, *metadata);
  } else {
    mark_resource_open_gallery(version, *metadata);
  }
  // The row is changed through the reference, so the caller's copy shows the same marking as the
  // stored one.
  version.updated_at = utc_now();
  session.update(version);
}

}  // namespace

// ---- Lookups ----

std::optional<db::AgentSkillBranch> find_skill_branch(db::Session& session, std::string_view tenant_id,
                                                      std::string_view agent_id, std::string_view skill_id) {
  // The lookup does not filter on status, so an inactive branch is found too and
  // ensure_agent_skill_branch reuses it instead of making a second one.
  return current_first(session, session.query<db::AgentSkillBranch>()
                                    .where("tenant_id", tenant_id)
                                    .where("agent_id", agent_id)
                                    .where("skill_id", skill_id)
                                    .order_by("created_at")
                                    .order_by("id"));
}

// Looks up one history row of a skill branch. next_unique_branch_version relies on it to see
// whether a version text is already taken, and rollback_branch to fetch the content to restore.
std::optional<db::AgentSkillBranchVersion> find_branch_version(db::Session& session, std::string_view tenant_id,
                                                               std::string_view agent_id, std::string_view skill_id,
                                                               std::string_view version) {
  return current_first(session, session.query<db::AgentSkillBranchVersion>()
                                    .where("tenant_id", tenant_id)
                                    .where("agent_id", agent_id)
                                    .where("skill_id", skill_id)
                                    .where("version", version)
                                    .order_by("created_at")
                                    .order_by("id"));
}

// The knowledge counterpart of find_skill_branch, keyed by the knowledge base's row id.
std::optional<db::AgentKnowledgeBranch> find_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                              std::string_view agent_id,
                                                              std::string_view knowledge_base_id) {
  return current_first(session, session.query<db::AgentKnowledgeBranch>()
                                    .where("tenant_id", tenant_id)
                                    .where("agent_id", agent_id)
                                    .where("knowledge_base_id", knowledge_base_id)
                                    .order_by("created_at")
                                    .order_by("id"));
}

// ---- Version texts ----

bool is_semver(std::string_view version) {
  std::vector<std::string> parts = text::split(version, ".");
  if (parts.size() != 3) return false;
  for (const std::string& part : parts) {
    if (!all_digits(part)) return false;
  }
  return true;
}

std::string next_global_version(std::string_view version) {
  std::vector<std::string> parts = text::split(version, ".");
  if (parts.size() >= 3 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2])) {
    return parts[0] + "." + increment_decimal(parts[1]) + ".0";
  }
  return std::string(version) + ".1";
}

// "1.0.0-branch.a1.3" gives "1.0.0"; text without the marker comes back whole.
std::string strip_branch_suffix(std::string_view version) {
  std::size_t at = version.find(kBranchMarker);
  return std::string(at == std::string_view::npos ? version : version.substr(0, at));
}

// Honours a requested version when it is a plain three-part number other than the current one; it
// may even be lower. Otherwise it steps from the current version: with current "1.2.0", a request
// for "2.0.0" is kept, while "1.2.0", "latest" or empty text gives "1.3.0".
std::string next_branch_version(std::string_view current, std::string_view requested) {
  std::string wanted = text::trim(requested);
  if (is_semver(wanted) && wanted != current) return wanted;
  return next_global_version(strip_branch_suffix(current));
}

std::string next_unique_branch_version(db::Session& session, const db::AgentSkillBranch& branch,
                                       std::string_view requested) {
  std::string version = next_branch_version(branch.head_version, requested);
  // After a rollback the head can be older than rows already recorded, so the plain step may hit a
  // used version. With head 1.0.0 and 1.1.0 on record, the loop goes on to 1.2.0. A requested
  // version that is taken is stepped on in the same way. Reusing a taken version would lose the
  // new content from the history, since ensure_branch_version keeps the existing row.
  while (find_branch_version(session, branch.tenant_id, branch.agent_id, branch.skill_id, version)) {
    version = next_global_version(strip_branch_suffix(version));
  }
  return version;
}

std::string safe_version_id(std::string_view text) {
  std::string out;
  // Works by code point, so a character outside ASCII becomes one underscore however many bytes it
  // takes. Different texts can share a result: "1.0.0" and "1-0-0" both give "1_0_0".
  for (char32_t cp : text::to_u32(text)) {
    bool keep = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    out.push_back(keep ? static_cast<char>(cp) : '_');
  }
  return out;
}

// Numbers the agent's own versions on top of one base. With base "1.0.0" and agent "a-7", a head
// of "1.0.0" gives "1.0.0-branch.a_7.1", and that head gives "1.0.0-branch.a_7.2". Once the base
// changes, the old head no longer has the prefix and counting starts again at 1.
std::string next_knowledge_branch_version(std::string_view base_version, std::string_view agent_id,
                                          std::string_view head_version) {
  std::string prefix = std::string(base_version) + std::string(kBranchMarker) + safe_version_id(agent_id) + ".";
  if (head_version.starts_with(prefix)) {
    std::string_view rest = head_version.substr(prefix.size());
    if (all_digits(rest)) return prefix + increment_decimal(rest);
  }
  return prefix + "1";
}

// ---- Skill branches ----

db::AgentSkillBranchVersion ensure_branch_version(db::Session& session, const db::AgentSkillBranch& branch,
                                                  std::string_view change_summary) {
  // Makes this call repeatable: a version that already has a row is returned unchanged, and
  // neither the branch's present content nor the new change summary is written over it.
  if (auto existing = session.find_or_lock([&] {
        return find_branch_version(session, branch.tenant_id, branch.agent_id, branch.skill_id, branch.head_version);
      })) {
    return *existing;
  }
  // The row is a full copy of the branch as it stands, so the caller must set head, content,
  // status and sync state before this call. rollback_branch later restores content and status from
  // here.
  db::AgentSkillBranchVersion row;
  row.tenant_id = branch.tenant_id;
  row.agent_id = branch.agent_id;
  row.skill_id = branch.skill_id;
  row.source_skill_id = branch.source_skill_id;
  row.version = branch.head_version;
  row.base_version = branch.base_version;
  row.content_json = branch.content_json;
  row.status = branch.status;
  row.sync_state = branch.sync_state;
  row.change_summary = std::string(change_summary);
  session.insert(row);
  session.flush();
  return row;
}

namespace {

// Stores the changed branch and records its head as a version row.
void save_branch_head(db::Session& session, db::AgentSkillBranch& branch, std::string_view change_summary) {
  branch.updated_at = utc_now();
  session.update(branch);
  ensure_branch_version(session, branch, change_summary);
}

}  // namespace

// Returns the agent's branch of the skill, making it from the skill's present state on first use.
// An existing branch gets only its metadata refreshed: its content, versions and status stay, so
// an agent's own edits survive repeated calls.
db::AgentSkillBranch ensure_agent_skill_branch(db::Session& session, std::string_view tenant_id,
                                               std::string_view agent_id, const db::Skill& skill,
                                               const std::optional<Json>& metadata) {
  std::optional<db::AgentSkillBranch> found =
      session.find_or_lock([&] { return find_skill_branch(session, tenant_id, agent_id, skill.skill_id); });
  // The given metadata is laid over what the branch already stores, or over an empty object for a
  // new branch, before the agent's private marking is worked out.
  Json stored = found ? found->metadata_json : Json::object();
  Json wanted = agent_private_metadata_for(session, tenant_id, agent_id,
                                           overlay_metadata(stored, metadata.value_or(Json::object())));
  if (found) {
    // Unchanged metadata causes no write, so a call that only looks the branch up does not move
    // updated_at. Member order is ignored in the comparison.
    if (!same_json(found->metadata_json, wanted)) {
      found->metadata_json = std::move(wanted);
      found->updated_at = utc_now();
      session.update(*found);
    }
    return *found;
  }
  db::AgentSkillBranch branch;
  branch.tenant_id = std::string(tenant_id);
  branch.agent_id = std::string(agent_id);
  branch.skill_id = skill.skill_id;
  branch.source_skill_id = skill.id;
  // Base and head both start at the skill's version, which is what the synced state means. The
  // first version row is written below, once the branch is stored, so that a later edit can be
  // rolled back to this starting point.
  branch.base_version = skill.version;
  branch.head_version = skill.version;
  branch.content_json = skill.content_json;
  branch.status = skill.status == "published" ? "active" : "inactive";
  branch.sync_state = kSyncSynced;
  branch.metadata_json = std::move(wanted);
  session.insert(branch);
  session.flush();
  ensure_branch_version(session, branch, kSummaryBranchCreated);
  return branch;
}

// Stores an edited card as the branch's new head. The base stays where it was and the state
// becomes diverged, even if the content happens to equal the trunk's.
db::AgentSkillBranch update_branch_skill(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                         const db::Skill& skill, const Json& content, std::string_view change_summary) {
  db::AgentSkillBranch branch = ensure_agent_skill_branch(session, tenant_id, agent_id, skill);
  // The version inside the card is only a request. If the head is 1.2.0 and the edited card still
  // says 1.2.0, the edit becomes 1.3.0; a card that says 2.0.0 keeps it unless the branch already
  // has that version.
  std::string next = next_unique_branch_version(session, branch, content_text(content, "version"));
  // Writes the chosen version back into the card, so that the card and head_version agree.
  branch.content_json = with_version(content, next);
  branch.head_version = next;
  branch.sync_state = kSyncDiverged;
  save_branch_head(session, branch, change_summary);
  return branch;
}

db::AgentSkillBranch sync_branch_from_overall(db::Session& session, std::string_view tenant_id,
                                              std::string_view agent_id, const db::Skill& skill) {
  // Checked before the branch is touched, so a refused sync does not create one as a side effect.
  // The skill must be both published and open in the gallery.
  if (skill.status != "published" || !is_open_gallery_resource(session, tenant_id, kResourceSkill, skill)) {
    throw http::HttpError(400, "Disabled skill cannot be learned from the open gallery");
  }
  db::AgentSkillBranch branch = ensure_agent_skill_branch(session, tenant_id, agent_id, skill);
  // The trunk's content replaces the agent's, whatever state the branch was in. Version rows
  // recorded earlier stay, so the agent can still go back to its own work with rollback_branch.
  branch.base_version = skill.version;
  branch.head_version = skill.version;
  branch.content_json = skill.content_json;
  branch.status = "active";
  branch.sync_state = kSyncSynced;
  save_branch_head(session, branch, kSummaryBranchSynced);
  return branch;
}

db::Skill promote_branch_to_overall(db::Session& session, std::string_view tenant_id,
                                    const db::AgentSkillBranch& given) {
  // Promotes the branch as the session holds it now rather than the caller's copy, which may be
  // out of date. The copy is used only if no row is found by its id.
  db::AgentSkillBranch branch = session.find<db::AgentSkillBranch>(given.id).value_or(given);
  std::optional<db::Skill> found = current_first(
      session, session.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", branch.skill_id));
  if (!found) throw http::HttpError(404, "Skill not found");
  db::Skill skill = std::move(*found);

  // The trunk may have been set back to an older version, so the step can land on a version it already
  // recorded: step on to the first free one instead of failing or rewriting that history row.
  std::string next = next_global_version(skill.version);
  // Checks the trunk's own history, which is kept apart from the branch's version rows. With the
  // trunk at 1.2.0 and 1.3.0 on record, the loop below settles on 1.4.0.
  auto trunk_version_exists = [&](const std::string& version) {
    return current_first(session, session.query<db::SkillVersion>()
                                      .where("tenant_id", tenant_id)
                                      .where("skill_id", skill.skill_id)
                                      .where("version", version))
        .has_value();
  };
  while (trunk_version_exists(next)) next = next_global_version(next);

  // The card must carry the trunk's new number, not the branch's. The same card is then stored in
  // the skill, its history row and the branch, so all three agree.
  Json content = with_version(branch.content_json, next);
  skill.version = next;
  // Name, domain and description are also columns of the skill. A card that leaves one out or
  // empty keeps the skill's present value instead of blanking it.
  if (std::string name = content_text(content, "name"); !name.empty()) skill.name = name;
  if (std::string domain = content_text(content, "business_domain"); !domain.empty()) skill.business_domain = domain;
  if (std::string description = content_text(content, "description"); !description.empty()) {
    skill.description = description;
  }
  skill.content_json = content;
  skill.status = "published";
  skill.updated_at = utc_now();
  session.update(skill);
  // Publishing alone is not enough for other agents: sync_branch_from_overall also requires the
  // skill to be open in the gallery, so the binding is ensured as active here.
  ensure_open_gallery_binding(session, tenant_id, kResourceSkill, skill.id, kBindingActive);

  // Taken after the skill's fields are updated, so the history row shows the name, domain and
  // description that went live with this version.
  db::SkillVersion trunk_version;
  trunk_version.tenant_id = std::string(tenant_id);
  trunk_version.skill_id = skill.skill_id;
  trunk_version.version = next;
  trunk_version.name = skill.name;
  trunk_version.business_domain = skill.business_domain;
  trunk_version.description = skill.description;
  trunk_version.content_json = content;
  trunk_version.status = "published";
  session.insert(trunk_version);
  session.flush();

  // The branch now equals the trunk, so base and head both move to the new version and the state
  // is synced again. Its status is left as it was.
  branch.base_version = next;
  branch.head_version = next;
  branch.content_json = content;
  branch.sync_state = kSyncSynced;
  save_branch_head(session, branch, kSummaryBranchPromoted);
  return skill;
}

// Puts a recorded version back as the head. No new version row is written, because the target
// already has one, and later rows are kept, so moving forward again works the same way.
db::AgentSkillBranch rollback_branch(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                     std::string_view skill_id, std::string_view version) {
  std::optional<db::AgentSkillBranch> branch = find_skill_branch(session, tenant_id, agent_id, skill_id);
  if (!branch) throw http::HttpError(404, "Branch not found");
  std::optional<db::AgentSkillBranchVersion> row = find_branch_version(session, tenant_id, agent_id, skill_id, version);
  if (!row) throw http::HttpError(404, "Branch version not found");
  branch->content_json = row->content_json;
  branch->head_version = row->version;
  branch->status = row->status;
  // The base is not moved, so it decides the state: with base 1.2.0, going back to 1.2.0 gives
  // synced, while 1.1.0 or 1.3.0 gives diverged.
  branch->sync_state = row->version == branch->base_version ? kSyncSynced : kSyncDiverged;
  branch->updated_at = utc_now();
  session.update(*branch);
  return *branch;
}

// Newest first, unlike the single-row lookups above, which sort oldest first.
std::vector<db::AgentSkillBranchVersion> branch_versions(db::Session& session, std::string_view tenant_id,
                                                         std::string_view agent_id, std::string_view skill_id) {
  return current_rows(session, session.query<db::AgentSkillBranchVersion>()
                                   .where("tenant_id", tenant_id)
                                   .where("agent_id", agent_id)
                                   .where("skill_id", skill_id)
                                   .order_by_desc("created_at")
                                   .order_by_desc("id"));
}

// ---- Knowledge versions and branches ----

std::string current_knowledge_version(const db::KnowledgeBase& knowledge_base) {
  const Json& metadata = knowledge_base.metadata_json;
  if (metadata.is_object()) {
    auto it = metadata.find("current_version");
    // A missing, null or empty current_version counts as unset and falls through to the default,
    // as does metadata that is not an object.
    if (it != metadata.end() && !it->is_null()) {
      std::string version = json::value_text(*it);
      if (!version.empty()) return version;
    }
  }
  return std::string(kDefaultKnowledgeVersion);
}

db::KnowledgeBaseVersion ensure_knowledge_base_version(db::Session& session, const db::KnowledgeBase& knowledge_base,
                                                       std::optional<std::string_view> version) {
  // An absent or empty version means the one the knowledge base currently points to.
  std::string wanted = version && !version->empty() ? std::string(*version) : current_knowledge_version(knowledge_base);
  if (auto existing = session.find_or_lock(
          [&] { return find_knowledge_version(session, knowledge_base.tenant_id, knowledge_base.id, wanted); })) {
    return *existing;
  }
  db::KnowledgeBaseVersion row;
  // The id is built from the base and the version, so the same pair leads to the same id: base
  // "k1" with version "1.0.0" gives "kbver_k1_1_0_0".
  row.id = "kbver_" + knowledge_base.id + "_" + safe_version_id(wanted);
  if (std::optional<db::KnowledgeBaseVersion> holder = session.find<db::KnowledgeBaseVersion>(row.id)) {
    // The id alone proves nothing, since safe_version_id can map different texts to one form. The
    // row is returned only if tenant, knowledge base and exact version text all match.
    if (holder->tenant_id == knowledge_base.tenant_id && holder->knowledge_base_id == knowledge_base.id &&
        holder->version == wanted) {
      return *holder;
    }
    // Another version text with the same safe form holds the id; never alias or overwrite its row.
    row.id = new_id(db::KnowledgeBaseVersion::kIdPrefix);
  }
  row.tenant_id = knowledge_base.tenant_id;
  row.knowledge_base_id = knowledge_base.id;
  row.version = wanted;
  // Name, description, status and metadata come from the knowledge base as it is now, whichever
  // version was asked for. A caller that needs other values must set them afterwards, as a
  // promotion does. The new row owns no assets yet.
  row.name = knowledge_base.name;
  row.description = knowledge_base.description;
  row.status = knowledge_base.status;
  row.metadata_json = knowledge_base.metadata_json;
  session.insert(row);
  session.flush();
  return row;
}

db::KnowledgeBase get_knowledge_base(db::Session& session, std::string_view tenant_id,
                                     std::string_view knowledge_base_id) {
  std::optional<db::KnowledgeBase> kb = session.find<db::KnowledgeBase>(knowledge_base_id);
  // A missing id, another tenant's knowledge base and an archived one all give the same 404, so
  // the answer does not reveal that an id exists elsewhere.
  if (!kb || kb->tenant_id != tenant_id || kb->status == "archived") {
    throw http::HttpError(404, "Knowledge base not found");
  }
  return *kb;
}

// An existing branch is returned untouched, whatever its status or versions; callers that need it
// active or reset do that themselves.
db::AgentKnowledgeBranch ensure_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                 std::string_view agent_id, const db::KnowledgeBase& knowledge_base) {
  if (auto found = session.find_or_lock(
          [&] { return find_knowledge_branch(session, tenant_id, agent_id, knowledge_base.id); })) {
    return *found;
  }
  db::AgentKnowledgeBranch branch;
  branch.tenant_id = std::string(tenant_id);
  branch.agent_id = std::string(agent_id);
  branch.knowledge_base_id = knowledge_base.id;
  // A new branch starts from what the gallery holds now: an older version may have had its assets moved away
  // by a promotion, and a branch on it would lose the gallery's documents (and take them from the gallery on
  // its own promotion).
  branch.base_version = current_knowledge_version(knowledge_base);
  branch.head_version = branch.base_version;
  branch.status = knowledge_base.status == "active" || knowledge_base.status == "published" ? "active" : "inactive";
  branch.sync_state = kSyncSynced;
  session.insert(branch);
  session.flush();
  return branch;
}

// Returns the version that new documents should be written to. For the overall agent, or one that
// is not found, that is the gallery's current version itself. A staff agent gets a fresh version
// holding a copy of its head's assets, so its upload does not show up in a version that others
// read.
db::KnowledgeBaseVersion knowledge_version_for_upload(db::Session& session, std::string_view tenant_id,
                                                      std::string_view knowledge_base_id, std::string_view agent_id,
                                                      const std::optional<Json>& metadata) {
  db::KnowledgeBase kb = get_knowledge_base(session, tenant_id, knowledge_base_id);
  if (!is_staff_agent(session, tenant_id, agent_id)) {
    db::KnowledgeBaseVersion version = ensure_knowledge_base_version(session, kb);
    apply_knowledge_version_metadata(session, tenant_id, version, agent_id, metadata);
    return version;
  }
  db::AgentKnowledgeBranch branch = ensure_knowledge_branch(session, tenant_id, agent_id, kb);
  db::KnowledgeBaseVersion source = ensure_knowledge_base_version(session, kb, branch.head_version);
  // The first upload on base 1.0.0 by agent "a1" goes to "1.0.0-branch.a1.1" and the next to
  // "1.0.0-branch.a1.2", each starting from the assets of the one before.
  std::string next = next_knowledge_branch_version(branch.base_version, agent_id, branch.head_version);
  db::KnowledgeBaseVersion target = ensure_knowledge_base_version(session, kb, next);
  // The clone has to run before the caller adds its document: a target that already has documents
  // is only matched against the source, not filled from it.
  clone_knowledge_version_assets(session, tenant_id, kb.id, source.id, target.id);
  apply_knowledge_version_metadata(session, tenant_id, target, agent_id, metadata);
  // Only the head moves. The base still names the gallery version, and the next upload needs it to
  // build the same prefix.
  branch.head_version = next;
  branch.sync_state = kSyncDiverged;
  branch.status = "active";
  branch.updated_at = utc_now();
  session.update(branch);
  return target;
}

// Makes a whole knowledge base private to one agent and points the agent's branch at its current
// version. The knowledge base is changed through the reference, so the caller sees the new
// metadata and time.
db::AgentKnowledgeBranch ensure_agent_private_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                               std::string_view agent_id,
                                                               db::KnowledgeBase& knowledge_base,
                                                               const std::optional<Json>& metadata) {
  // Done first because a version row created below copies the knowledge base's metadata, and
  // should copy it with the private marking in place.
  mark_resource_private_for_agent(knowledge_base, agent_id, metadata.value_or(Json::object()));
  knowledge_base.updated_at = utc_now();
  session.update(knowledge_base);
  ensure_private_resource_binding(session, tenant_id, agent_id, kResourceKnowledgeBase, knowledge_base.id,
                                  kBindingActive, metadata.value_or(Json::object()));
  db::KnowledgeBaseVersion version = ensure_knowledge_base_version(session, knowledge_base);
  apply_knowledge_version_metadata(session, tenant_id, version, agent_id, metadata);
  db::AgentKnowledgeBranch branch = ensure_knowledge_branch(session, tenant_id, agent_id, knowledge_base);
  // ensure_knowledge_branch may return an older branch with another base and head, so both are set
  // here explicitly.
  branch.base_version = version.version;
  branch.head_version = version.version;
  branch.status = "active";
  branch.sync_state = kSyncSynced;
  branch.updated_at = utc_now();
  session.update(branch);
  return branch;
}

db::AgentKnowledgeBranch sync_knowledge_branch_from_overall(db::Session& session, std::string_view tenant_id,
                                                            std::string_view agent_id,
                                                            std::string_view knowledge_base_id) {
  db::KnowledgeBase kb = get_knowledge_base(session, tenant_id, knowledge_base_id);
  // Refused before any branch or version row is created.
  if (kb.status != "active" || !is_open_gallery_resource(session, tenant_id, kResourceKnowledgeBase, kb)) {
    throw http::HttpError(400, "Disabled knowledge base cannot be learned from the open gallery");
  }
  db::AgentKnowledgeBranch branch = ensure_knowledge_branch(session, tenant_id, agent_id, kb);
  db::KnowledgeBaseVersion version = ensure_knowledge_base_version(session, kb);
  // Only the pointers move. Assets of the agent's own versions are neither copied nor deleted, so
  // those versions can still be reached with rollback_knowledge_branch.
  branch.base_version = version.version;
  branch.head_version = version.version;
  branch.status = "active";
  branch.sync_state = kSyncSynced;
  branch.updated_at = utc_now();
  session.update(branch);
  return branch;
}

namespace {

// One query for each asset type, which must have tenant, knowledge base, version and creation time
// columns. The oldest row comes first, and the callers that keep the first match depend on that
// order.
template <class T>
std::vector<T> version_assets(db::Session& session, std::string_view tenant_id, std::string_view knowledge_base_id,
                              std::string_view version_id) {
  return current_rows(session, session.query<T>()
                                   .where("tenant_id", tenant_id)
                                   .where("knowledge_base_id", knowledge_base_id)
                                   .where("knowledge_base_version_id", version_id)
                                   .order_by("created_at")
                                   .order_by("id"));
}

// Takes the rows by value because it changes them. Only the version id and time are altered; the
// row ids stay.
template <class T>
void retag_rows(db::Session& session, std::vector<T> rows, std::string_view target_version_id) {
  for (T& row : rows) {
    row.knowledge_base_version_id = std::string(target_version_id);
    row.updated_at = utc_now();
    session.update(row);
  }
}

// Moves the source version's assets to the target. A concept whose concept_id the target already holds stays
// with the source: concept ids are unique per version, and the target's page is kept, as a clone would.
void retag_knowledge_version(db::Session& session, std::string_view tenant_id, std::string_view knowledge_base_id,
                             std::string_view source_id, std::string_view target_id) {
  // Moved rows keep their ids, so the links from buckets, chunks and suggestions to their
  // documents still hold and need no remapping, unlike in a clone.
  retag_rows(session, version_assets<db::KnowledgeDocument>(session, tenant_id, knowledge_base_id, source_id),
             target_id);
  retag_rows(session, version_assets<db::KnowledgeBucket>(session, tenant_id, knowledge_base_id, source_id), target_id);
  retag_rows(session, version_assets<db::KnowledgeChunk>(session, tenant_id, knowledge_base_id, source_id), target_id);
  retag_rows(session,
             version_assets<db::KnowledgeDiscoverySuggestion>(session, tenant_id, knowledge_base_id, source_id),
             target_id);
  std::set<std::string> target_concepts;
  for (auto& concept_row : version_assets<db::KnowledgeConcept>(session, tenant_id, knowledge_base_id, target_id)) {
    target_concepts.insert(concept_row.concept_id);
  }
  std::vector<db::KnowledgeConcept> moving;
  for (auto& concept_row : version_assets<db::KnowledgeConcept>(session, tenant_id, knowledge_base_id, source_id)) {
    // The insert fails for an id the target holds and also for a second source row with the same
    // concept_id, so of such duplicates only the oldest moves.
    if (target_concepts.insert(concept_row.concept_id).second) moving.push_back(std::move(concept_row));
  }
  retag_rows(session, std::move(moving), target_id);
  session.flush();
}

// Another agent's live branch of the knowledge base reads this version.
bool version_read_by_other_branch(db::Session& session, std::string_view tenant_id, std::string_view agent_id,
                                  std::string_view knowledge_base_id, std::string_view version) {
  // Only heads count as readers: a branch that merely has this version as its base, or has it in
  // its past, does not stop the assets from being moved.
  auto branches = current_rows(session, session.query<db::AgentKnowledgeBranch>()
                                            .where("tenant_id", tenant_id)
                                            .where("knowledge_base_id", knowledge_base_id)
                                            .where("head_version", version));
  for (const db::AgentKnowledgeBranch& branch : branches) {
    // The promoting agent's own branch is skipped, since the promotion moves it to the new version
    // anyway.
    if (branch.agent_id != agent_id && branch.head_version == version && branch.status != "deleted") return true;
  }
  return false;
}

}  // namespace

// Turns the agent's head into the gallery's next version. With the gallery at 1.0.0 and the head
// at "1.0.0-branch.a1.3", version 1.1.0 is set up, receives the head's assets, and becomes both
// the gallery's current version and the branch's base and head.
db::KnowledgeBaseVersion promote_knowledge_branch_to_overall(db::Session& session, std::string_view tenant_id,
                                                             std::string_view agent_id,
                                                             std::string_view knowledge_base_id) {
  db::KnowledgeBase kb = get_knowledge_base(session, tenant_id, knowledge_base_id);
  std::optional<db::AgentKnowledgeBranch> branch = find_knowledge_branch(session, tenant_id, agent_id, kb.id);
  if (!branch) throw http::HttpError(404, "Knowledge branch not found");

  db::KnowledgeBaseVersion source = ensure_knowledge_base_version(session, kb, branch->head_version);
  std::string next = next_global_version(current_knowledge_version(kb));
  db::KnowledgeBaseVersion target = ensure_knowledge_base_version(session, kb, next);
  // A newly made target row was filled from the knowledge base, so the head version's own name,
  // description and metadata are put in its place.
  target.name = source.name;
  target.description = source.description;
  target.metadata_json = source.metadata_json;
  target.status = "active";
  target.updated_at = utc_now();
  session.update(target);

  // When both are the same row, the assets are already where they belong.
  if (source.id != target.id) {
    // Moving the assets would empty a version that another agent's branch still reads; copy them then.
    if (version_read_by_other_branch(session, tenant_id, agent_id, kb.id, source.version)) {
      clone_knowledge_version_assets(session, tenant_id, kb.id, source.id, target.id);
    } else {
      retag_knowledge_version(session, tenant_id, kb.id, source.id, target.id);
    }
  }

  kb.name = source.name;
  kb.description = source.description;
  // Keeps the knowledge base's own metadata and replaces only current_version before the gallery
  // marking is applied. That member is what current_knowledge_version reads, so from here on new
  // branches, syncs and gallery uploads use the promoted version.
  Json metadata = metadata_object(kb.metadata_json);
  metadata["current_version"] = next;
  kb.metadata_json = open_gallery_metadata(metadata);
  kb.updated_at = utc_now();
  session.update(kb);
  ensure_open_gallery_binding(session, tenant_id, kResourceKnowledgeBase, kb.id, kBindingActive);

  // Base and head move together, so the agent's next upload starts a new count, such as
  // "1.1.0-branch.a1.1".
  branch->base_version = next;
  branch->head_version = next;
  branch->sync_state = kSyncSynced;
  branch->updated_at = utc_now();
  session.update(*branch);
  return target;
}

db::AgentKnowledgeBranch rollback_knowledge_branch(db::Session& session, std::string_view tenant_id,
                                                   std::string_view agent_id, std::string_view knowledge_base_id,
                                                   std::string_view version) {
  db::KnowledgeBase kb = get_knowledge_base(session, tenant_id, knowledge_base_id);
  db::KnowledgeBaseVersion row = ensure_knowledge_base_version(session, kb, version);
  db::AgentKnowledgeBranch branch = ensure_knowledge_branch(session, tenant_id, agent_id, kb);
  // Only the head pointer changes; the assets of both the version left and the version returned to
  // stay where they are.
  branch.head_version = row.version;
  branch.status = "active";
  // As with skills, the state depends on the base: with base 1.0.0, a return to 1.0.0 is synced,
  // while "1.0.0-branch.a1.1" is diverged.
  branch.sync_state = row.version == branch.base_version ? kSyncSynced : kSyncDiverged;
  branch.updated_at = utc_now();
  session.update(branch);
  return branch;
}

// ---- Cloning ----

Json remap_source_refs(const Json& refs, const std::map<std::string, std::string, std::less<>>& document_ids) {
  Json out = Json::array();
  // Anything but an array gives an empty array, so the result can be stored as a list in every
  // case.
  if (!refs.is_array()) return out;
  for (const Json& entry : refs) {
    // Entries that are not objects are dropped. The others keep all their members, and a
    // document_id without a mapping stays as it is.
    if (!entry.is_object()) continue;
    Json copy = entry;
    auto it = copy.find("document_id");
    if (it != copy.end() && it->is_string()) {
      auto mapped = document_ids.find(it->get<std::string>());
      if (mapped != document_ids.end()) *it = mapped->second;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

using IdMap = std::map<std::string, std::string, std::less<>>;

// Falls back to the id itself, so a link to a row that was not copied is kept rather than emptied.
std::string mapped(const IdMap& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? id : it->second;
}

// Copies in order of dependence: documents first, then buckets, then chunks and suggestions,
// because each step needs the old-to-new ids gathered before it. document_map is also a result,
// which the caller needs to relink the concepts.
void copy_documents_buckets_chunks_suggestions(db::Session& session, std::string_view tenant_id, std::string_view kb_id,
                                               std::string_view source_id, const std::string& target_id,
                                               const std::vector<db::KnowledgeDocument>& source_documents,
                                               IdMap& document_map) {
  const Timestamp now = utc_now();
  for (const db::KnowledgeDocument& document : source_documents) {
    db::KnowledgeDocument copy = document;
    copy.id = new_id(db::KnowledgeDocument::kIdPrefix);
    copy.knowledge_base_version_id = target_id;
    copy.updated_at = now;
    session.insert(copy);
    // Keyed by the source id, so later rows can look up the copy that replaces their old document.
    document_map.emplace(document.id, copy.id);
  }
  IdMap bucket_map;
  for (const db::KnowledgeBucket& bucket : version_assets<db::KnowledgeBucket>(session, tenant_id, kb_id, source_id)) {
    db::KnowledgeBucket copy = bucket;
    copy.id = new_id(db::KnowledgeBucket::kIdPrefix);
    copy.document_id = mapped(document_map, bucket.document_id);
    copy.knowledge_base_version_id = target_id;
    copy.updated_at = now;
    session.insert(copy);
    bucket_map.emplace(bucket.id, copy.id);
  }
  // Queried apart from version_assets to insert the chunks bucket by bucket in their index order.
  // The links do not depend on this order; they come from the two maps.
  auto chunks = current_rows(session, session.query<db::KnowledgeChunk>()
                                          .where("tenant_id", tenant_id)
                                          .where("knowledge_base_id", kb_id)
                                          .where("knowledge_base_version_id", source_id)
                                          .order_by("bucket_id")
                                          .order_by("chunk_index")
                                          .order_by("id"));
  for (const db::KnowledgeChunk& chunk : chunks) {
    db::KnowledgeChunk copy = chunk;
    copy.id = new_id(db::KnowledgeChunk::kIdPrefix);
    copy.document_id = mapped(document_map, chunk.document_id);
    copy.bucket_id = mapped(bucket_map, chunk.bucket_id);
    copy.knowledge_base_version_id = target_id;
    copy.updated_at = now;
    session.insert(copy);
  }
  for (const db::KnowledgeDiscoverySuggestion& suggestion :
       version_assets<db::KnowledgeDiscoverySuggestion>(session, tenant_id, kb_id, source_id)) {
    db::KnowledgeDiscoverySuggestion copy = suggestion;
    copy.id = new_id(db::KnowledgeDiscoverySuggestion::kIdPrefix);
    copy.document_id = mapped(document_map, suggestion.document_id);
    // A suggestion without a bucket stays without one.
    if (suggestion.bucket_id) copy.bucket_id = mapped(bucket_map, *suggestion.bucket_id);
    copy.source_refs_json = remap_source_refs(suggestion.source_refs_json, document_map);
    copy.knowledge_base_version_id = target_id;
    copy.updated_at = now;
    session.insert(copy);
  }
}

}  // namespace

// Brings the source version's assets into the target and leaves the source's rows alone. It can be
// repeated: documents, buckets, chunks and suggestions are copied only while the target has no
// documents, and concepts only when the target lacks their concept_id.
void clone_knowledge_version_assets(db::Session& session, std::string_view tenant_id,
                                    std::string_view knowledge_base_id, std::string_view source_version_id,
                                    std::string_view target_version_id) {
  if (source_version_id == target_version_id) return;
  const std::string target_id(target_version_id);
  auto source_documents =
      version_assets<db::KnowledgeDocument>(session, tenant_id, knowledge_base_id, source_version_id);
  auto target_documents =
      version_assets<db::KnowledgeDocument>(session, tenant_id, knowledge_base_id, target_version_id);
  IdMap document_map;
  if (target_documents.empty()) {
    copy_documents_buckets_chunks_suggestions(session, tenant_id, knowledge_base_id, source_version_id, target_id,
                                              source_documents, document_map);
  } else {
    for (const db::KnowledgeDocument& document : source_documents) {
      for (const db::KnowledgeDocument& candidate : target_documents) {
        // The target already has documents, so none are copied; each source document is paired
        // with one of equal filename, type and title. The first match, the oldest, wins. A source
        // document without a partner gets no mapping, and links to it keep the old id.
        if (candidate.filename == document.filename && candidate.file_type == document.file_type &&
            candidate.title == document.title) {
          document_map.emplace(document.id, candidate.id);
          break;
        }
      }
    }
  }

  std::set<std::string> target_concepts;
  for (db::KnowledgeConcept& concept_row :
       version_assets<db::KnowledgeConcept>(session, tenant_id, knowledge_base_id, target_version_id)) {
    // Added whatever the concept's status, so a page marked deleted in the target is not brought
    // back from the source.
    target_concepts.insert(concept_row.concept_id);
    // The map's keys are source document ids, so only a target concept that still points at a
    // source document passes. It is relinked to the target's own document; the rest are left
    // alone.
    if (!concept_row.document_id || document_map.count(*concept_row.document_id) == 0) continue;
    concept_row.document_id = mapped(document_map, *concept_row.document_id);
    concept_row.source_refs_json = remap_source_refs(concept_row.source_refs_json, document_map);
    concept_row.updated_at = utc_now();
    session.update(concept_row);
  }

  const Timestamp now = utc_now();
  for (const db::KnowledgeConcept& concept_row :
       version_assets<db::KnowledgeConcept>(session, tenant_id, knowledge_base_id, source_version_id)) {
    // Deleted concepts are not carried over, and a concept the target already has keeps the
    // target's page.
    if (concept_row.status == "deleted" || target_concepts.count(concept_row.concept_id) > 0) continue;
    db::KnowledgeConcept copy = concept_row;
    copy.id = new_id(db::KnowledgeConcept::kIdPrefix);
    if (concept_row.document_id) copy.document_id = mapped(document_map, *concept_row.document_id);
    copy.source_refs_json = remap_source_refs(concept_row.source_refs_json, document_map);
    copy.knowledge_base_version_id = target_id;
    copy.updated_at = now;
    session.insert(copy);
    // Keeps a second source row with the same concept_id from being copied too, as concept ids are
    // unique per version.
    target_concepts.insert(concept_row.concept_id);
  }
  session.flush();
}

}  // namespace quorvia::agents
