/*
 * Serves the knowledge-base routes: listing, creating, reading, editing and deleting bases, their
 * versions, their OKF pages, and the branch moves between a staff agent and the gallery. A handler
 * first settles the caller's rights in a scope, then resolves the base together with the one
 * version row that this scope manages, and works on that pair. In a staff scope, edits land on the
 * agent's branch and version rows; in the gallery scope they land on the base and its current
 * version. Handlers share the request's session, and most changes stay uncommitted until the
 * handler or a helper commits. Page reads first fill in missing pages from the stored documents.
 */
#include "app/api/knowledge_bases.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/agents/session_rows.h"
#include "app/api/scope_queries.h"
#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/models/agents.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/knowledge/concept_store.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/knowledge/okf_bundle.h"
#include "app/knowledge/okf_lint.h"
#include "app/knowledge/okf_page.h"
#include "app/knowledge/version_visibility.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

using agents::detail::current_rows;
using knowledge::KnowledgeBaseCreateRequest;
using knowledge::KnowledgeBaseRead;
using knowledge::KnowledgeBaseRollbackRequest;
using knowledge::KnowledgeBaseUpdateRequest;
using knowledge::KnowledgeConceptUpdateRequest;

constexpr const char* kBaseNotFound = "Knowledge base not found";
// Kept apart from the missing-base text: the base exists in the tenant, but the scope manages no
// version of it.
constexpr const char* kVersionNotVisible = "Knowledge base version not visible";
constexpr const char* kNameEmpty = "Knowledge base name cannot be empty";
constexpr const char* kNameTaken = "Knowledge base name already exists";
constexpr const char* kAgentNotFound = "Agent not found";
// Pairs the unique constraint with the same text as the explicit name check. Two requests can both
// pass that check before either writes; the loser then meets the constraint, and the caller reads
// the same message on both paths.
constexpr http::UniqueConflict kNameClash = {.constraint = "uq_knowledge_base_tenant_name", .detail = kNameTaken};

// ---- query records ----

struct ConceptListQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> concept_type;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("concept_type", concept_type);
  }
};

// A branch move concerns one staff agent, so the agent id is required here, unlike in the scope
// queries. An id that is present but empty still reaches the handlers, which answer it themselves.
struct BranchQuery {
  std::string tenant_id;
  std::string agent_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id, rec::required);
  }
};

// An absent agent id becomes an empty one, the plain text form that the lookups below take.
std::string agent_id_of(const std::optional<std::string>& agent_id) { return agent_id.value_or(""); }

// ---- scope ----

// The live staff agent of the id (not the overall agent), else none: the gallery scope.
std::optional<db::AgentProfile> live_staff_agent(db::Session& s, std::string_view tenant_id,
                                                 std::string_view agent_id) {
  std::optional<db::AgentProfile> agent = agents::get_agent(s, tenant_id, agent_id);
  if (agent && agent->is_overall) return std::nullopt;
  return agent;
}

// The same test as in live_staff_agent, for an agent that the manager check has already loaded.
// Neither "no agent" nor the overall agent counts as staff; both lead to the gallery rules.
bool is_staff_scope(const std::optional<db::AgentProfile>& agent) { return agent && !agent->is_overall; }

// The base of the tenant whatever its status (404 when missing or another tenant's).
db::KnowledgeBase find_base(db::Session& s, std::string_view tenant_id, std::string_view knowledge_base_id) {
  security::ensure_tenant(s, tenant_id);
  std::optional<db::KnowledgeBase> kb = s.find<db::KnowledgeBase>(knowledge_base_id);
  // A base of another tenant gets the same answer as a missing one, so the reply does not tell a
  // caller that the id exists elsewhere.
  if (!kb || kb->tenant_id != tenant_id) throw http::HttpError(404, kBaseNotFound);
  return *kb;
}

// Version rows a reading route makes on demand are kept; a concurrent creator of the same row made the lookup
// wait for its commit (the version service looks again under the write lock), so no clash reaches here.
void keep_rows_made_on_demand(db::Session& s) {
  // A read that made nothing skips the commit. Handlers call this before they go on to count or
  // build the answer.
  if (s.in_write_transaction() || s.pending_count() > 0) s.commit();
}

using VersionSet = std::vector<std::pair<db::KnowledgeBase, db::KnowledgeBaseVersion>>;

// The base -> version map that a scope manages: a live staff agent's branches (not deleted) whose base exists and
// whose binding makes it visible, at their heads; otherwise every gallery base whatever its status, at its current
// version.
VersionSet management_versions(db::Session& s, std::string_view tenant_id, std::string_view agent_id) {
  // Both arms yield one version per base. The counts rely on this, since they are grouped by base
  // id and not by version. Sorting by id after updated_at keeps the order stable between rows with
  // equal times.
  VersionSet out;
  if (std::optional<db::AgentProfile> agent = live_staff_agent(s, tenant_id, agent_id)) {
    for (const db::AgentKnowledgeBranch& branch : current_rows(s, s.query<db::AgentKnowledgeBranch>()
                                                                      .where("tenant_id", tenant_id)
                                                                      .where("agent_id", agent->id)
                                                                      .where_op("status", "!=", "deleted")
                                                                      .order_by_desc("updated_at")
                                                                      .order_by_desc("id"))) {
      std::optional<db::KnowledgeBase> kb = s.find<db::KnowledgeBase>(branch.knowledge_base_id);
      // A branch can outlive its base or point outside the tenant; it is skipped, so one stale row
      // does not fail the whole list.
      if (!kb || kb->tenant_id != tenant_id) continue;
      std::optional<db::AgentResourceBinding> binding =
          agents::find_binding(s, tenant_id, agent->id, agents::kResourceKnowledgeBase, kb->id);
      if (!binding ||
          !agents::is_bound_resource_visible_for_agent(s, tenant_id, agents::kResourceKnowledgeBase, *kb, *binding)) {
        continue;
      }
      // The branch's head is asked for by name, whereas the gallery arm below leaves the version
      // out and gets the base's current one. The lookup comes before the move, because it still
      // reads the base.
      db::KnowledgeBaseVersion version = agents::ensure_knowledge_base_version(s, *kb, branch.head_version);
      out.emplace_back(std::move(*kb), std::move(version));
    }
  } else {
    for (db::KnowledgeBase& kb : current_rows(s, s.query<db::KnowledgeBase>()
                                                     .where("tenant_id", tenant_id)
                                                     .order_by_desc("updated_at")
                                                     .order_by_desc("id"))) {
      if (!agents::is_open_gallery_resource(s, tenant_id, agents::kResourceKnowledgeBase, kb)) continue;
      db::KnowledgeBaseVersion version = agents::ensure_knowledge_base_version(s, kb);
      out.emplace_back(std::move(kb), std::move(version));
    }
  }
  // One commit after the loop covers the version rows made for all bases in it.
  keep_rows_made_on_demand(s);
  return out;
}

// The base and the version the scope manages of it: 404 "Knowledge base not found", then 404 "Knowledge base
// version not visible".
std::pair<db::KnowledgeBase, db::KnowledgeBaseVersion> visible_version(db::Session& s, std::string_view tenant_id,
                                                                       std::string_view knowledge_base_id,
                                                                       std::string_view agent_id) {
  // Runs ahead of the scope map, so a missing base is told apart from one that the scope does not
  // manage. Matching against the whole map applies the same visibility rules as the gallery list,
  // at the cost of resolving the scope's other bases too.
  db::KnowledgeBase kb = find_base(s, tenant_id, knowledge_base_id);
  for (auto& [base, version] : management_versions(s, tenant_id, agent_id)) {
    if (base.id == kb.id) return {std::move(base), std::move(version)};
  }
  throw http::HttpError(404, kVersionNotVisible);
}

// ---- counts and branch data ----

struct Counts {
  // The zeros matter: a base with 4 documents and no chunks gets its map entry from the document
  // query alone, and its chunk count then stays 0.
  std::int64_t documents = 0;
  std::int64_t buckets = 0;
  std::int64_t chunks = 0;
};
using CountMap = std::map<std::string, Counts, std::less<>>;

// One grouped query per table over the rows of the tenant whose version is one of `version_ids`.
template <class T>
void count_rows(db::Session& s, std::string_view tenant_id, const std::vector<std::string>& version_ids,
                CountMap& counts, std::int64_t Counts::*field) {
  // Without ids the statement would end in an empty IN list, and there is nothing to count anyway.
  if (version_ids.empty()) return;
  // In SQLite the unary plus keeps the tenant condition from being served by an index, which
  // leaves the version ids to choose the rows; the condition itself still filters. The table name
  // comes from the model type, while the values are bound as parameters.
  std::string sql = "SELECT knowledge_base_id, COUNT(*) AS n FROM " + std::string(T::kTable) +
                    " WHERE +tenant_id = ? AND knowledge_base_version_id IN (";
  db::Params params = {std::string(tenant_id)};
  // One placeholder per id, with the tenant bound first: three versions give "IN (?, ?, ?)" and
  // four parameters in total.
  for (std::size_t i = 0; i < version_ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.push_back(version_ids[i]);
  }
  sql += ") GROUP BY knowledge_base_id";
  for (const db::Row& row : s.rows(sql, params)) {
    std::optional<std::string> kb_id = db::as_text(db::get(row, "knowledge_base_id"));
    if (!kb_id) continue;
    // The member pointer picks the field, so the three calls for documents, buckets and chunks
    // fill one shared entry per base.
    counts[*kb_id].*field = db::as_int(db::get(row, "n")).value_or(0);
  }
}

// Takes three queries however many bases are listed. A base without rows in these tables is
// missing from the map, so callers must look it up with find and not expect an entry.
CountMap knowledge_base_stats(db::Session& s, std::string_view tenant_id, const std::vector<std::string>& version_ids) {
  CountMap counts;
  count_rows<db::KnowledgeDocument>(s, tenant_id, version_ids, counts, &Counts::documents);
  count_rows<db::KnowledgeBucket>(s, tenant_id, version_ids, counts, &Counts::buckets);
  count_rows<db::KnowledgeChunk>(s, tenant_id, version_ids, counts, &Counts::chunks);
  return counts;
}

// The part of a branch row that an answer shows, copied out so that the read functions need not
// hold the row.
struct BranchData {
  std::string base_version;
  std::string head_version;
  std::string sync_state;
  std::string status;
};
using BranchMap = std::map<std::string, BranchData, std::less<>>;

BranchData branch_data(const db::AgentKnowledgeBranch& branch) {
  return {.base_version = branch.base_version,
          .head_version = branch.head_version,
          .sync_state = branch.sync_state,
          .status = branch.status};
}

// Per base id of a live staff agent's branches that are not deleted; nothing for any other agent id.
BranchMap knowledge_branch_meta(db::Session& s, std::string_view tenant_id, std::string_view agent_id) {
  // Filled for a staff agent alone, so in the gallery scope the lookups find nothing and the
  // base's own status is shown. Should two branches name the same base, emplace keeps the first
  // one.
  BranchMap out;
  std::optional<db::AgentProfile> agent = live_staff_agent(s, tenant_id, agent_id);
  if (!agent) return out;
  for (const db::AgentKnowledgeBranch& branch : current_rows(s, s.query<db::AgentKnowledgeBranch>()
                                                                    .where("tenant_id", tenant_id)
                                                                    .where("agent_id", agent->id)
                                                                    .where_op("status", "!=", "deleted"))) {
    out.emplace(branch.knowledge_base_id, branch_data(branch));
  }
  return out;
}

// The pointer leads into the map and holds as long as the map lives; the caller must keep the map
// until the answer is built. Null means that the scope has no branch of the base.
const BranchData* branch_for(const BranchMap& branches, std::string_view kb_id) {
  auto it = branches.find(kb_id);
  return it == branches.end() ? nullptr : &it->second;
}

// A branch's own status wins over the base's, so an agent can switch a base off for itself. The
// stored "inactive" is shown as "archived": a base with status "active" and an inactive branch
// reads "archived", while the same base in the gallery still reads "active".
std::string effective_status(const db::KnowledgeBase& kb, const BranchData* branch) {
  if (branch == nullptr || branch->status.empty()) return kb.status;
  if (branch->status == "inactive") return "archived";
  return branch->status;
}

// Merges up to three rows into one answer. Name, description and metadata come from the version
// when there is one, so a staff agent sees its own wording; the id and both times remain the
// base's. If the base is called "Manual" and the agent's head version "Manual, short", the agent
// reads the second name.
Json knowledge_base_read(const db::KnowledgeBase& kb, const CountMap& counts, const db::KnowledgeBaseVersion* version,
                         const BranchData* branch) {
  KnowledgeBaseRead read;
  read.id = kb.id;
  read.tenant_id = kb.tenant_id;
  read.name = version != nullptr ? version->name : kb.name;
  read.description = version != nullptr ? version->description : kb.description;
  read.status = effective_status(kb, branch);
  if (version != nullptr) read.version = version->version;
  // Without a branch the three branch fields keep their defaults, which is the shape of a gallery
  // answer.
  if (branch != nullptr) {
    read.branch_sync_state = branch->sync_state;
    read.branch_base_version = branch->base_version;
    read.branch_head_version = branch->head_version;
  }
  read.metadata = agents::metadata_object(version != nullptr ? version->metadata_json : kb.metadata_json);
  // A base missing from the map keeps the record's default counts.
  if (auto it = counts.find(kb.id); it != counts.end()) {
    read.document_count = it->second.documents;
    read.bucket_count = it->second.buckets;
    read.chunk_count = it->second.chunks;
  }
  read.created_at = kb.created_at;
  read.updated_at = kb.updated_at;
  return rec::to_json(read);
}

// Counts the given version alone, so an older version's documents do not add to the figure.
Json one_base_read(db::Session& s, const db::KnowledgeBase& kb, const db::KnowledgeBaseVersion& version,
                   const BranchData* branch) {
  return knowledge_base_read(kb, knowledge_base_stats(s, kb.tenant_id, {version.id}), &version, branch);
}

// ---- OKF pages ----

Json concept_list_json(const std::vector<db::KnowledgeConcept>& rows) {
  Json out = Json::array();
  for (const db::KnowledgeConcept& row : rows) out.push_back(rec::to_json(knowledge::concept_read(row)));
  return out;
}

// The document id a page written into `version_id` carries: a document of that version stays; one of another
// version of the base is replaced by the oldest document of the target version with the same file name and type;
// anything else passes unchanged.
std::optional<std::string> document_id_for_version(db::Session& s, std::string_view tenant_id,
                                                   std::string_view knowledge_base_id, const std::string& version_id,
                                                   const std::optional<std::string>& document_id) {
  // An empty id is stored as no document, the same as an absent one.
  if (!document_id || document_id->empty()) return std::nullopt;
  std::optional<db::KnowledgeDocument> document = s.find<db::KnowledgeDocument>(*document_id);
  // An id that does not name a document of this very base is passed on as it came; there is no
  // file name here to match against the target version.
  if (!document || document->tenant_id != tenant_id || document->knowledge_base_id != knowledge_base_id) {
    return document_id;
  }
  if (document->knowledge_base_version_id == version_id) return document_id;
  // Matters above all for staff writes, which go into a freshly cloned version while the client
  // still holds a document id from the version it read. If the page names d1 of the old version
  // and the target holds d7 with the same file name and type, the page is tied to d7. Sorting by
  // creation time, then id, makes the pick repeatable when several match.
  std::optional<db::KnowledgeDocument> twin = s.query<db::KnowledgeDocument>()
                                                  .where("tenant_id", tenant_id)
                                                  .where("knowledge_base_id", knowledge_base_id)
                                                  .where("knowledge_base_version_id", version_id)
                                                  .where("filename", document->filename)
                                                  .where("file_type", document->file_type)
                                                  .order_by("created_at")
                                                  .order_by("id")
                                                  .first();
  return twin ? std::optional<std::string>(twin->id) : document_id;
}

// The version a concept write goes into: a staff scope's new branch version cloned from the head (committed at
// once), else the gallery's current version of a base in the gallery.
db::KnowledgeBaseVersion writable_version(db::Session& s, const db::User& user, std::string_view tenant_id,
                                          std::string_view knowledge_base_id,
                                          const std::optional<std::string>& agent_id) {
  // Called for its check alone: a wrong base id ends in 404 before rights are looked at or a
  // version is cloned.
  find_base(s, tenant_id, knowledge_base_id);
  std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, tenant_id, agent_id, user);
  if (is_staff_scope(agent)) {
    db::KnowledgeBaseVersion version = agents::knowledge_version_for_upload(s, tenant_id, knowledge_base_id, agent->id,
                                                                            agents::user_creator_metadata(&user));
    s.commit();
    return version;
  }
  // Being manager of the scope is not enough for the gallery, whose pages other agents share. The
  // version is then taken from the gallery's own map, so a base outside the gallery ends in 404.
  security::ensure_open_gallery_admin(tenant_id, user);
  return visible_version(s, tenant_id, knowledge_base_id, agent_id_of(agent_id)).second;
}

// ---- handlers ----

Json list_bases(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  security::ensure_tenant(s, q.tenant_id);
  const std::string agent_id = agent_id_of(q.agent_id);
  Json out = Json::array();
  // The staff list works from the branches directly, because its answers also carry each branch's
  // sync state and versions.
  if (std::optional<db::AgentProfile> agent = live_staff_agent(s, q.tenant_id, agent_id)) {
    std::vector<std::pair<db::KnowledgeBase, db::AgentKnowledgeBranch>> branches;
    for (db::AgentKnowledgeBranch& branch : current_rows(s, s.query<db::AgentKnowledgeBranch>()
                                                                .where("tenant_id", q.tenant_id)
                                                                .where("agent_id", agent->id)
                                                                .where_op("status", "!=", "deleted")
                                                                .order_by_desc("updated_at")
                                                                .order_by_desc("id"))) {
      std::optional<db::KnowledgeBase> kb = s.find<db::KnowledgeBase>(branch.knowledge_base_id);
      if (!kb || kb->tenant_id != q.tenant_id) continue;
      branches.emplace_back(std::move(*kb), std::move(branch));
    }
    std::vector<db::KnowledgeBaseVersion> versions;
    std::vector<std::string> version_ids;
    // Resolves the version rows in a pass of its own, so they can be committed together and
    // counted with a single set of queries. From here on, versions[i] belongs to branches[i].
    for (const auto& [kb, branch] : branches) {
      versions.push_back(agents::ensure_knowledge_base_version(s, kb, branch.head_version));
      version_ids.push_back(versions.back().id);
    }
    // Commits the rows made above before the counting starts.
    keep_rows_made_on_demand(s);
    const CountMap counts = knowledge_base_stats(s, q.tenant_id, version_ids);
    // Both vectors were filled in the same order, so a single index pairs base, branch and
    // version.
    for (std::size_t i = 0; i < branches.size(); ++i) {
      const BranchData data = branch_data(branches[i].second);
      out.push_back(knowledge_base_read(branches[i].first, counts, &versions[i], &data));
    }
    return out;
  }
  const VersionSet set = management_versions(s, q.tenant_id, agent_id);
  std::vector<std::string> version_ids;
  // Gathers the ids first, so the counts take three queries for the whole list instead of three
  // per base.
  for (const auto& entry : set) version_ids.push_back(entry.second.id);
  const CountMap counts = knowledge_base_stats(s, q.tenant_id, version_ids);
  for (const auto& [kb, version] : set) out.push_back(knowledge_base_read(kb, counts, &version, nullptr));
  return out;
}

// Checks run from the cheap to the specific: tenant, caller's tenant, name, then rights in the
// scope. Names are unique across the tenant, not per agent, so a staff agent's private base can
// clash with a gallery one. The name is trimmed before it is compared and stored, so " Manual "
// and "Manual" are the same name.
Json create_base(http::RequestContext& ctx, KnowledgeBaseCreateRequest& body) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  security::ensure_tenant(s, body.tenant_id);
  // The caller's tenant before the name check, so that no caller learns the base names of another tenant.
  security::ensure_current_user_tenant(body.tenant_id, user);
  const std::string name = text::trim(body.name);
  if (name.empty()) throw http::HttpError(400, kNameEmpty);
  if (s.query<db::KnowledgeBase>().where("tenant_id", body.tenant_id).where("name", name).exists()) {
    throw http::HttpError(409, kNameTaken);
  }
  std::optional<db::AgentProfile> agent =
      security::ensure_agent_scope_manager(s, body.tenant_id, ctx.query_record<AgentOnlyQuery>().agent_id, user);
  const bool staff = is_staff_scope(agent);
  // In a staff scope the manager check above suffices; a base for the gallery needs a gallery
  // administrator as well.
  if (!staff) security::ensure_open_gallery_admin(body.tenant_id, user);

  const Json creator = agents::user_creator_metadata(&user);
  db::KnowledgeBase kb;
  kb.tenant_id = body.tenant_id;
  kb.name = name;
  kb.description = body.description;
  kb.status = "active";
  // The request's metadata is passed through the creator stamps, while the plain stamps are kept
  // separately for the branch or binding rows.
  kb.metadata_json = agents::user_creator_metadata(&user, body.metadata);
  // All writes sit inside the conflict guard. A name taken by another request after the check
  // above shows itself when the row is written, and is then answered like the check.
  return http::with_conflicts({kNameClash}, [&] {
    s.insert(kb);
    // Writes the base row first, so a name clash comes up here and not amid the branch, binding
    // and version rows that refer to the base.
    s.flush();
    if (staff) {
      agents::ensure_agent_private_knowledge_branch(s, body.tenant_id, agent->id, kb, creator);
    } else {
      // The mark changes the base after its row was flushed, so it takes a second update to reach
      // the table.
      agents::mark_resource_open_gallery(kb, creator);
      kb.updated_at = utc_now();
      s.update(kb);
      agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceKnowledgeBase, kb.id,
                                          agents::kBindingActive, creator);
    }
    // The version row is made and committed together with the base, so the first read does not
    // have to make it.
    db::KnowledgeBaseVersion version = agents::ensure_knowledge_base_version(s, kb);
    s.commit();
    // No count query is needed, as nothing has been ingested yet. The answer leaves out branch
    // data even in a staff scope; the list and the single read supply it.
    return knowledge_base_read(kb, {}, &version, nullptr);
  });
}

Json read_base(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  const std::string agent_id = agent_id_of(q.agent_id);
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id);
  // The map must stay in this scope until the answer is built, since branch_for returns a pointer
  // into it.
  const BranchMap branches = knowledge_branch_meta(s, q.tenant_id, agent_id);
  return one_base_read(s, kb, version, branch_for(branches, kb.id));
}

// Changes what one agent sees and leaves the base row alone, so other agents keep their name,
// description and status. The new name is checked for being empty but not for being taken, because
// the unique name belongs to the base and not to the version.
Json edit_staff_base(db::Session& s, const db::AgentProfile& agent, db::KnowledgeBase& kb,
                     KnowledgeBaseUpdateRequest& body) {
  std::optional<db::AgentKnowledgeBranch> found = agents::find_knowledge_branch(s, body.tenant_id, agent.id, kb.id);
  // An agent may manage the base without a branch row yet; one is then synced from the trunk, so
  // the edit has a head version to write to.
  db::AgentKnowledgeBranch branch =
      found ? *found : agents::sync_knowledge_branch_from_overall(s, body.tenant_id, agent.id, kb.id);
  db::KnowledgeBaseVersion version = agents::ensure_knowledge_base_version(s, kb, branch.head_version);
  if (body.name) {
    std::string name = text::trim(*body.name);
    if (name.empty()) throw http::HttpError(400, kNameEmpty);
    version.name = std::move(name);
  }
  if (body.description) version.description = body.description;
  if (body.metadata) version.metadata_json = agents::metadata_preserving_creator(version.metadata_json, *body.metadata);
  if (body.status) {
    // A branch is written as one of two states here: any requested status other than "active"
    // becomes "inactive". A request for "archived" is thus stored as "inactive" and read back as
    // "archived".
    const std::string status = *body.status == "active" ? "active" : "inactive";
    branch.status = status;
    // The binding follows the branch when there is one; a status change alone does not bind the
    // agent to the base.
    if (agents::find_binding(s, body.tenant_id, agent.id, agents::kResourceKnowledgeBase, kb.id)) {
      agents::ensure_binding(s, body.tenant_id, agent.id, agents::kResourceKnowledgeBase, kb.id, status);
    }
  }
  // Changed wording or metadata makes the branch differ from the trunk. A switch of status does
  // not, so an agent that merely turns a base off and on keeps its sync state.
  if (body.name || body.description || body.metadata) branch.sync_state = std::string(agents::kSyncDiverged);
  version.updated_at = utc_now();
  branch.updated_at = version.updated_at;
  s.update(version);
  s.update(branch);
  s.commit();
  const BranchData data = branch_data(branch);
  return one_base_read(s, kb, version, &data);
}

// Writes the same values to the base and to its current version, since reads take the name,
// description and metadata from the version while the unique name and the status come from the
// base.
Json edit_gallery_base(db::Session& s, const db::User& user, db::KnowledgeBase& kb, KnowledgeBaseUpdateRequest& body) {
  security::ensure_open_gallery_admin(body.tenant_id, user);
  // The current version is resolved before the metadata below is replaced, because that metadata
  // is what names it.
  db::KnowledgeBaseVersion version = agents::ensure_knowledge_base_version(s, kb);
  if (body.name) {
    std::string name = text::trim(*body.name);
    if (name.empty()) throw http::HttpError(400, kNameEmpty);
    // The base's own row is left out of the check, so sending the unchanged name back is no
    // conflict.
    if (s.query<db::KnowledgeBase>()
            .where("tenant_id", body.tenant_id)
            .where("name", name)
            .where_op("id", "!=", kb.id)
            .exists()) {
      throw http::HttpError(409, kNameTaken);
    }
    // Copied first and moved second; the other way round, the base would receive an emptied name.
    kb.name = name;
    version.name = std::move(name);
  }
  if (body.description) {
    kb.description = body.description;
    version.description = body.description;
  }
  if (body.status) {
    kb.status = *body.status;
    version.status = *body.status;
  }
  if (body.metadata) {
    // Base and version are merged against their own old metadata, so each keeps its own creator
    // stamps even if the two differ.
    Json metadata = agents::metadata_preserving_creator(kb.metadata_json, *body.metadata);
    // The gallery's current version is no metadata detail: an edit that does not name one keeps it, so an edit
    // after a promotion does not send the gallery back to the first version.
    if (!metadata.contains("current_version") && kb.metadata_json.is_object() &&
        kb.metadata_json.contains("current_version")) {
      metadata["current_version"] = kb.metadata_json["current_version"];
    }
    kb.metadata_json = std::move(metadata);
    version.metadata_json = agents::metadata_preserving_creator(version.metadata_json, *body.metadata);
  }
  kb.updated_at = utc_now();
  version.updated_at = kb.updated_at;
  return http::with_conflicts({kNameClash}, [&] {
    s.update(kb);
    s.update(version);
    s.flush();
    // The gallery binding follows a status given in the request: "active" switches it on, another
    // value such as "archived" switches it off, while the base row stores the value as sent. An
    // edit without a status leaves the binding as it is.
    if (body.status) {
      agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceKnowledgeBase, kb.id,
                                          *body.status == "active" ? agents::kBindingActive : agents::kBindingInactive);
    }
    s.commit();
    return one_base_read(s, kb, version, nullptr);
  });
}

// The agent id in the query, not the body, decides the target: a staff agent's edit goes to its
// branch, while no agent or the overall agent edits the shared base.
Json edit_base(http::RequestContext& ctx, KnowledgeBaseUpdateRequest& body) {
  db::Session& s = ctx.session();
  db::KnowledgeBase kb = find_base(s, body.tenant_id, ctx.path_param("knowledge_base_id"));
  std::optional<db::AgentProfile> agent =
      security::ensure_agent_scope_manager(s, body.tenant_id, ctx.query_record<AgentOnlyQuery>().agent_id, ctx.user());
  if (is_staff_scope(agent)) return edit_staff_base(s, *agent, kb, body);
  return edit_gallery_base(s, ctx.user(), kb, body);
}

Json list_versions(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  const std::string agent_id = agent_id_of(q.agent_id);
  // Works as the visibility check: a base that the scope does not manage ends in 404 before its
  // versions are read. The version half of the pair is not needed here.
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id);
  knowledge::KnowledgeVersionScope scope;
  std::vector<db::KnowledgeBaseVersion> rows =
      knowledge::readable_knowledge_base_versions(s, q.tenant_id, kb.id, agent_id, &scope);
  keep_rows_made_on_demand(s);
  Json out = Json::array();
  for (const db::KnowledgeBaseVersion& row : rows) {
    // Both flags come from the branch that the version query stored in the scope; without a branch
    // they are false on each row. With base "v1" and head "v3", the "v1" row is the base and the
    // "v3" row the head; when both name the same version, one row carries both flags.
    out.push_back(Json{{"id", row.id},
                       {"version", row.version},
                       {"name", row.name},
                       {"description", json::text_or_null(row.description)},
                       {"status", row.status},
                       {"is_head", scope.branch && scope.branch->head_version == row.version},
                       {"is_base", scope.branch && scope.branch->base_version == row.version},
                       {"updated_at", timefmt::to_iso(row.updated_at)},
                       {"created_at", timefmt::to_iso(row.created_at)}});
  }
  return out;
}

// Pages are generated on demand, so a listing may write before it reads.
Json list_concepts(http::RequestContext& ctx) {
  const ConceptListQuery& q = ctx.query_record<ConceptListQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id_of(q.agent_id));
  // Must run before the query, or a document ingested without pages would be missing from the
  // first listing.
  ensure_okf_concepts_for_version(s, q.tenant_id, kb.id, version.id);
  auto query = s.query<db::KnowledgeConcept>()
                   .where("tenant_id", q.tenant_id)
                   .where("knowledge_base_id", kb.id)
                   .where("knowledge_base_version_id", version.id)
                   .where_op("status", "!=", "deleted");
  // An empty type counts as no filter, the same as an absent one.
  if (q.concept_type && !q.concept_type->empty()) query.where("concept_type", *q.concept_type);
  return concept_list_json(query.order_by("concept_type").order_by("concept_id").all());
}

Json read_concept(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id_of(q.agent_id));
  ensure_okf_concepts_for_version(s, q.tenant_id, kb.id, version.id);
  // The id is brought to its stored form before the lookup, so another spelling of the same id
  // still finds the page.
  const std::string concept_id = knowledge::normalize_concept_id(ctx.path_param("concept_id"));
  std::optional<db::KnowledgeConcept> row;
  // An id of which nothing is left after normalizing skips the query and falls through to the 404.
  if (!concept_id.empty()) {
    row = s.query<db::KnowledgeConcept>()
              .where("tenant_id", q.tenant_id)
              .where("knowledge_base_id", kb.id)
              .where("knowledge_base_version_id", version.id)
              .where("concept_id", concept_id)
              .where_op("status", "!=", "deleted")
              .first();
  }
  if (!row) throw http::HttpError(404, "OKF concept not found");
  return rec::to_json(knowledge::concept_read(*row));
}

// Rights, base and target version are settled by writable_version first; the path supplies the id
// and the body the text, which the parser turns into one page. Storing goes by id within the
// version, and the answer is built from the stored row rather than from the request.
Json write_concept(http::RequestContext& ctx, KnowledgeConceptUpdateRequest& body) {
  db::Session& s = ctx.session();
  const std::string kb_id = ctx.path_param("knowledge_base_id");
  db::KnowledgeBaseVersion version =
      writable_version(s, ctx.user(), body.tenant_id, kb_id, ctx.query_record<AgentOnlyQuery>().agent_id);
  knowledge::ParsedOkfDocument parsed = knowledge::parse_okf_markdown(ctx.path_param("concept_id"), body.content_md);
  if (parsed.concept_id.empty()) throw http::HttpError(400, "OKF concept id cannot be empty");
  knowledge::OkfPageItem item;
  item.concept_id = parsed.concept_id;
  item.content_md = parsed.content_md;
  // Needs the target version, which in a staff scope can be a new one, so the document is matched
  // after that version is known.
  item.document_id = document_id_for_version(s, body.tenant_id, kb_id, version.id, body.document_id);
  item.status = body.status;
  std::vector<db::KnowledgeConcept> stored = knowledge::upsert_concepts(s, body.tenant_id, kb_id, version.id, {item});
  // Guards front() below, which must not be called on an empty result.
  if (stored.empty()) throw http::HttpError(400, "OKF concept id cannot be empty");
  return rec::to_json(knowledge::concept_read(stored.front()));
}

http::Response export_bundle(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id_of(q.agent_id));
  ensure_okf_concepts_for_version(s, q.tenant_id, kb.id, version.id);
  // Exports active pages alone, whereas the listing shows whatever is not deleted; a page with
  // some other status can be listed and yet be absent from the archive. Ordering by id keeps the
  // order of pages the same from one export to the next.
  const std::vector<db::KnowledgeConcept> pages = s.query<db::KnowledgeConcept>()
                                                      .where("tenant_id", q.tenant_id)
                                                      .where("knowledge_base_id", kb.id)
                                                      .where("knowledge_base_version_id", version.id)
                                                      .where("status", "active")
                                                      .order_by("concept_id")
                                                      .all();
  std::string bytes = knowledge::export_okf_bundle(kb, pages);
  return http::Response::bytes(std::move(bytes), "application/zip")
      .with_header("Content-Disposition", okf_export_content_disposition(kb, version.version));
}

// A POST although it reads pages, because the issues found are stored for the version as well as
// returned.
Json lint_bundle(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  auto [kb, version] = visible_version(s, q.tenant_id, ctx.path_param("knowledge_base_id"), agent_id_of(q.agent_id));
  ensure_okf_concepts_for_version(s, q.tenant_id, kb.id, version.id);
  std::vector<Json> issues = knowledge::lint_okf_concepts(s, q.tenant_id, kb.id, version.id);
  // Stored before the loop below moves the issues out of the vector.
  knowledge::persist_lint_issues(s, q.tenant_id, kb.id, version.id, issues);
  Json list = Json::array();
  for (Json& issue : issues) list.push_back(std::move(issue));
  // The count is read before the list is moved: elements of a braced list are evaluated from left
  // to right. Swapping these entries would count an emptied list.
  return Json{{"status", "ok"}, {"issue_count", list.size()}, {"issues", std::move(list)}};
}

// Every row of the tenant that carries the base id, table by table, then its bindings on every agent, then the
// base itself.
void delete_base_rows(db::Session& s, const db::KnowledgeBase& kb) {
  // Changes still pending in the session must reach the tables first, since the raw deletes below
  // do not see them and they could otherwise be written afterwards.
  s.flush();
  const db::Params params = {kb.tenant_id, kb.id};
  for (std::string_view table :
       {db::KnowledgeDiscoverySuggestion::kTable, db::KnowledgeIngestJob::kTable, db::KnowledgeConcept::kTable,
        db::KnowledgeChunk::kTable, db::KnowledgeBucket::kTable, db::KnowledgeDocument::kTable,
        db::KnowledgeBaseVersion::kTable, db::AgentKnowledgeBranch::kTable}) {
    // A new table that carries a base id must be added to this list, or its rows would outlive the
    // base. The deletes share the one commit at the end.
    s.execute("DELETE FROM " + std::string(table) + " WHERE +tenant_id = ? AND knowledge_base_id = ?", params);
  }
  agents::purge_resource_bindings(s, kb.tenant_id, agents::kResourceKnowledgeBase, kb.id);
  s.remove(kb);
  s.commit();
}

// One route with three outcomes. A staff agent hides the base for itself, the overall agent hides
// it from the gallery, and a call without an agent removes the base and its rows for good. The
// first two answer "hidden", the last "deleted".
Json delete_base(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  const std::string kb_id = ctx.path_param("knowledge_base_id");
  std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  if (is_staff_scope(agent)) {
    db::KnowledgeBase kb = find_base(s, q.tenant_id, kb_id);
    std::optional<db::AgentKnowledgeBranch> found = agents::find_knowledge_branch(s, q.tenant_id, agent->id, kb.id);
    // Hiding is recorded on the branch, so an agent without one gets one first; the lists skip
    // branches marked "deleted". Base, versions and documents stay in place for the others.
    db::AgentKnowledgeBranch branch =
        found ? *found : agents::sync_knowledge_branch_from_overall(s, q.tenant_id, agent->id, kb.id);
    branch.status = "deleted";
    branch.updated_at = utc_now();
    s.update(branch);
    agents::ensure_binding(s, q.tenant_id, agent->id, agents::kResourceKnowledgeBase, kb.id, agents::kBindingDeleted);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  db::KnowledgeBase kb = find_base(s, q.tenant_id, kb_id);
  // Staff agents have returned above, so an agent found here is the overall one. The call touches
  // the gallery binding and leaves the rows alone, unlike the final case below, where no agent was
  // named.
  if (agent) {
    if (!agents::is_open_gallery_resource(s, q.tenant_id, agents::kResourceKnowledgeBase, kb)) {
      throw http::HttpError(404, "Knowledge base not visible in open gallery");
    }
    security::ensure_open_gallery_admin(q.tenant_id, user);
    agents::hide_open_gallery_binding(s, q.tenant_id, agents::kResourceKnowledgeBase, kb.id);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  security::ensure_open_gallery_admin(q.tenant_id, user);
  delete_base_rows(s, kb);
  return Json{{"status", "deleted"}};
}

// The manager check of a branch move, then the staff agent it names: 404 for an empty id, `overall_refusal` for
// the overall agent.
db::AgentProfile branch_agent(db::Session& s, const db::User& user, const std::string& tenant_id,
                              const std::string& agent_id, const char* overall_refusal) {
  std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(
      s, tenant_id, agent_id.empty() ? std::nullopt : std::optional<std::string>(agent_id), user);
  // An empty id was passed on as no agent, so the manager check came back without one. That check
  // runs first, which means a caller without rights fails there and does not get as far as these
  // answers.
  if (!agent) throw http::HttpError(404, kAgentNotFound);
  if (agent->is_overall) throw http::HttpError(400, overall_refusal);
  return *agent;
}

Json sync_from_overall(http::RequestContext& ctx) {
  const BranchQuery& q = ctx.query_record<BranchQuery>();
  db::Session& s = ctx.session();
  const std::string kb_id = ctx.path_param("knowledge_base_id");
  db::AgentProfile agent = branch_agent(s, ctx.user(), q.tenant_id, q.agent_id, "Overall agent is already the trunk");
  // The trunk's state is brought into the agent's branch, and the answer gives the head version
  // that the branch has afterwards.
  db::AgentKnowledgeBranch branch = agents::sync_knowledge_branch_from_overall(s, q.tenant_id, agent.id, kb_id);
  s.commit();
  return Json{{"status", "synced"}, {"knowledge_base_id", kb_id}, {"head_version", branch.head_version}};
}

Json promote_to_overall(http::RequestContext& ctx) {
  const BranchQuery& q = ctx.query_record<BranchQuery>();
  db::Session& s = ctx.session();
  const std::string kb_id = ctx.path_param("knowledge_base_id");
  std::optional<db::AgentProfile> agent = agents::get_agent(s, q.tenant_id, q.agent_id);
  if (!agent) throw http::HttpError(404, kAgentNotFound);
  if (agent->is_overall) throw http::HttpError(400, "Overall agent does not have a branch to promote");
  // Promotion changes what the whole gallery reads, so a gallery administrator is required, where
  // the sync and the rollback ask for a manager of the agent. For that reason branch_agent is not
  // used here.
  security::ensure_open_gallery_admin(q.tenant_id, ctx.user());
  db::KnowledgeBaseVersion version = agents::promote_knowledge_branch_to_overall(s, q.tenant_id, agent->id, kb_id);
  s.commit();
  return Json{{"status", "promoted"}, {"knowledge_base_id", kb_id}, {"version", version.version}};
}

Json rollback(http::RequestContext& ctx, KnowledgeBaseRollbackRequest& body) {
  db::Session& s = ctx.session();
  const std::string kb_id = ctx.path_param("knowledge_base_id");
  // The agent id comes from the body on this route, not from the query, but goes through the same
  // checks as the sync.
  db::AgentProfile agent = branch_agent(s, ctx.user(), body.tenant_id, body.agent_id,
                                        "Use overall version management for trunk knowledge base");
  db::AgentKnowledgeBranch branch = agents::rollback_knowledge_branch(s, body.tenant_id, agent.id, kb_id, body.version);
  s.commit();
  return Json{{"status", "rolled_back"}, {"knowledge_base_id", kb_id}, {"head_version", branch.head_version}};
}

// The plain filename parameter carries text that a rollback body may set (the version): nothing outside
// printable ASCII, and no quote or backslash, so it can neither end the quoted value nor split the header.
std::string header_safe_filename(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Compared as unsigned, because a plain char may be signed and bytes above 0x7f would then be
    // negative. Replacement is per byte: a quote becomes one "_", and a letter that takes two
    // bytes in UTF-8 becomes "__".
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte > 0x7e || c == '"' || c == '\\' ? '_' : c;
  }
  return out;
}

}  // namespace

// Builds the header with two names: a plain one from the base id for simple clients, and an
// encoded one from the display name for those that read filename*. For id "kb1", name "My Notes"
// and version "v2" these are "kb1-okf-v2.zip" and "My%20Notes-okf-v2.zip". A base without a name
// uses its id in both.
std::string okf_export_content_disposition(const db::KnowledgeBase& kb, std::string_view version) {
  const std::string suffix = "-okf-" + std::string(version) + ".zip";
  const std::string fallback = header_safe_filename(kb.id + suffix);
  const std::string display = (kb.name.empty() ? kb.id : kb.name) + suffix;
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + enc::percent_encode(display, "_.-~/");
}

// Gives pages to the ready documents of a version that have none, and leaves documents with at
// least one page alone, so edited pages are not overwritten. It may commit the session, also when
// it ends up writing nothing, so callers should have no half-done changes pending.
void ensure_okf_concepts_for_version(db::Session& session, const std::string& tenant_id,
                                     const std::string& knowledge_base_id, const std::string& version_id) {
  const std::optional<std::string> version(version_id);
  // Left open at the end so that it serves twice: closed with a bound id for one document, or with
  // d.id as the inner query of the list below.
  const std::string pages_of_document = "SELECT 1 FROM " + std::string(db::KnowledgeConcept::kTable) +
                                        " c WHERE +c.tenant_id = ? AND c.knowledge_base_version_id = ? AND"
                                        " c.document_id = ";
  auto has_pages = [&](const std::string& document_id) {
    return !session.rows(pages_of_document + "? LIMIT 1", {tenant_id, version_id, document_id}).empty();
  };
  // Only the ids first: a document row carries its whole section tree, and most listings find every page there.
  std::vector<std::string> without_pages;
  // The parameters follow the order in the text: three for the document, then tenant and version
  // again for the inner query. Documents that are not ready are left out, since their sections and
  // buckets may still be incomplete.
  for (const db::Row& row :
       session.rows("SELECT d.id FROM " + std::string(db::KnowledgeDocument::kTable) +
                        " d WHERE +d.tenant_id = ? AND d.knowledge_base_id = ? AND d.knowledge_base_version_id = ?"
                        " AND d.status = 'ready' AND NOT EXISTS (" +
                        pages_of_document + "d.id) ORDER BY d.created_at, d.id",
                    {tenant_id, knowledge_base_id, version_id, tenant_id, version_id})) {
    if (std::optional<std::string> id = db::as_text(db::get(row, "id"))) without_pages.push_back(std::move(*id));
  }
  for (const std::string& document_id : without_pages) {
    // Under the write lock: a concurrent first reader holds it until its pages are committed, and then the
    // second look finds them.
    session.flush();
    const std::optional<db::KnowledgeDocument> document = session.find<db::KnowledgeDocument>(document_id);
    // The state may have changed since the ids were listed: the document can be gone, no longer
    // ready, or already served by another reader. The commit ends the transaction, so the lock is
    // not carried into the next round.
    if (!document || document->status != "ready" || has_pages(document_id)) {
      session.commit();
      continue;
    }
    const Json& tree = json::member(document->metadata_json, "section_tree");
    // Metadata without a section tree, or with something other than a list there, counts as no
    // sections; the buckets can still yield pages.
    const Json section_nodes = tree.is_array() ? tree : Json::array();
    const std::vector<db::KnowledgeBucket> buckets = session.query<db::KnowledgeBucket>()
                                                         .where("tenant_id", tenant_id)
                                                         .where("document_id", document_id)
                                                         .where("knowledge_base_version_id", version)
                                                         .order_by("created_at")
                                                         .order_by("id")
                                                         .all();
    // Nothing to build pages from. The document stays without pages, so a later call looks at it
    // again.
    if (section_nodes.empty() && buckets.empty()) {
      session.commit();
      continue;
    }
    // The page ids that other documents of this version hold are handed to the builder along with
    // the content, read in the same round as the build.
    std::vector<knowledge::OkfPageItem> items = knowledge::build_okf_for_document(
        *document, section_nodes, buckets,
        knowledge::concept_ids_held_elsewhere(session, tenant_id, version, document_id));
    try {
      knowledge::upsert_concepts(session, tenant_id, knowledge_base_id, version, items);
    } catch (const db::IntegrityError& e) {
      // Another writer (an ingest of the same version) stored one of these ids first: its pages stand.
      if (!e.is_unique()) throw;
    }
  }
}

// Sets the paths under one router that requires a signed-in user. Routes with a body take the
// tenant from it and, except for the rollback, the agent from the query; the others take both from
// the query.
void register_knowledge_base_routes(http::Router& app) {
  http::Router router("/api/enterprise/knowledge-bases", http::RouteOptions().auth());
  router.get("", http::RouteOptions().query_as<ScopeQuery>(), list_bases);
  router.post<KnowledgeBaseCreateRequest>("", http::RouteOptions().query_as<AgentOnlyQuery>(), create_base);
  router.get("/{knowledge_base_id}", http::RouteOptions().query_as<ScopeQuery>(), read_base);
  router.put<KnowledgeBaseUpdateRequest>("/{knowledge_base_id}", http::RouteOptions().query_as<AgentOnlyQuery>(),
                                         edit_base);
  router.get("/{knowledge_base_id}/versions", http::RouteOptions().query_as<ScopeQuery>(), list_versions);
  router.get("/{knowledge_base_id}/okf/concepts", http::RouteOptions().query_as<ConceptListQuery>(), list_concepts);
  // The path form lets a concept id contain slashes, so an id like "guides/setup" arrives whole in
  // one parameter.
  router.get("/{knowledge_base_id}/okf/concepts/{concept_id:path}", http::RouteOptions().query_as<ScopeQuery>(),
             read_concept);
  router.put<KnowledgeConceptUpdateRequest>("/{knowledge_base_id}/okf/concepts/{concept_id:path}",
                                            http::RouteOptions().query_as<AgentOnlyQuery>(), write_concept);
  router.get("/{knowledge_base_id}/okf/export", http::RouteOptions().query_as<ScopeQuery>(), export_bundle);
  router.post("/{knowledge_base_id}/okf/lint", http::RouteOptions().query_as<ScopeQuery>(), lint_bundle);
  router.del("/{knowledge_base_id}", http::RouteOptions().query_as<ScopeQuery>(), delete_base);
  router.post("/{knowledge_base_id}/sync-from-overall", http::RouteOptions().query_as<BranchQuery>(),
              sync_from_overall);
  router.post("/{knowledge_base_id}/promote-to-overall", http::RouteOptions().query_as<BranchQuery>(),
              promote_to_overall);
  router.post<KnowledgeBaseRollbackRequest>("/{knowledge_base_id}/rollback", {}, rollback);
  // Included last, after the routes above have been added to the router.
  app.include(router);
}

}  // namespace quorvia::api
