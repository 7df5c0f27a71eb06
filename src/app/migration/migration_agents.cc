// Steps 5, 10 and 11 of the start-up migration: the overall agent of every tenant, the archived old default agent
// and its bindings, canonical ids of bindings and branches, and the branches and default model bindings that
// agents lack.
#include <algorithm>
#include <map>
#include <set>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/common/ids.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/skills.h"
#include "app/migration/migration.h"
#include "app/migration/migration_steps.h"
#include "app/seed/seed.h"

namespace quorvia::migration {

namespace {

// Fills in the rows that agents of an older database lack, and gives rows found under other ids
// their canonical ones. Step 5 works tenant by tenant, step 10 table by table in memory before it
// writes, and step 11 agent by agent from the bindings stored by then. Bindings come before
// branches, because a branch is made only for a resource that the agent is bound to. Each insert
// first looks for an existing row, so a repeated run adds nothing twice. Steps share the session
// and one timestamp through the context, and skip tables that are absent.
constexpr const char* kOverallAgentName = "整体智能体";
constexpr const char* kOverallAgentDescription = "全局资源池";

// The id to insert a row under: `canonical`, or a fresh one (with a warning) when a row of another key holds it.
std::string insert_id(Context& ctx, std::string_view table, const std::string& canonical, std::string_view prefix,
                      std::string_view what) {
  // Callers must already know that no row with their own key exists; this tests the id alone.
  // Without that check, a row already stored under the canonical id would be taken for a stranger
  // and the key stored twice.
  if (!id_exists(ctx, table, canonical)) return canonical;
  std::string fresh = new_id(prefix);
  warn(std::string(table) + ": id " + canonical + " is held by a row of another key; " + std::string(what) +
       " stored as " + fresh);
  return fresh;
}

// An overall agent already stored under the id is left as it is, whatever its name or status. Only
// a missing one is inserted.
void seed_overall_agent(Context& ctx, const std::string& tenant) {
  const std::string id = seed::overall_agent_id(tenant);
  if (id_exists(ctx, "agent_profiles", id)) return;
  db::AgentProfile agent;
  agent.id = id;
  agent.tenant_id = tenant;
  // The name is tested within this tenant only. A clash changes the name and logs a warning; it
  // does not stop the insert, since later starts find the agent by its id.
  agent.name = first_free_name(kOverallAgentName,
                               [&](const std::string& n) { return name_taken(ctx, "agent_profiles", tenant, n, id); });
  if (agent.name != kOverallAgentName) {
    warn("agent_profiles: the name " + std::string(kOverallAgentName) + " is taken in tenant " + tenant + "; " + id +
         " is named " + agent.name);
  }
  agent.description = kOverallAgentDescription;
  agent.persona_prompt = std::nullopt;
  agent.is_overall = true;
  agent.status = "active";
  agent.created_at = agent.updated_at = ctx.now;
  insert_row(ctx, agent);
}

// One match is enough. Empty metadata counts as an untouched default agent, while {"created_by":
// "alice"} alone does not qualify and leaves the agent live. Metadata written by the archiving
// qualifies again, so at the next start it is the comparison with the stored row that prevents a
// second write.
bool qualifies_for_archiving(const Json& metadata) {
  return metadata.empty() || json::is_true(metadata, "is_default_employee") ||
         json::get_string(metadata, "created_by") == "admin" || json::get_string(metadata, "owner_user_id") == "admin";
}

// Works on the one agent with the tenant's default id and leaves it alone if it is flagged as
// overall. A missing agent is not created.
void archive_default_agent(Context& ctx, const std::string& tenant) {
  auto rows = ctx.s.rows(
      "SELECT id, status, metadata_json FROM agent_profiles WHERE id = ? AND tenant_id = ? AND "
      "(is_overall IS NULL OR is_overall = 0)",
      {default_agent_id(tenant), tenant});
  if (rows.empty()) return;
  const Json before = json_object(db::get(rows[0], "metadata_json"));
  if (!qualifies_for_archiving(before)) return;
  // Starts from a copy so that metadata keys not set below survive the update.
  Json after = before;
  after["is_default_employee"] = true;
  after["hidden_from_tavrin"] = true;
  after["archived_by_seed"] = true;
  after["owner_user_id"] = "admin";
  after["owner_username"] = "admin";
  after["owner_display_name"] = "Administrator";
  after["created_by_user_id"] = "admin";
  after["created_by_username"] = "admin";
  after["created_by"] = "admin";
  after["created_by_display_name"] = "Administrator";
  after["creator_name"] = "admin";
  // Rewriting an agent that is archived already would only move its updated time at every start.
  if (text_of(rows[0], "status") == "archived" && same_json(json_value(db::get(rows[0], "metadata_json")), after))
    return;
  ctx.s.execute("UPDATE agent_profiles SET metadata_json = ?, status = ?, updated_at = ? WHERE id = ?",
                {json::dump_sorted(after), "archived", ctx.now, text_of(rows[0], "id")});
}

// Folds the status words of several resource tables into the two that bindings use: "active" and
// "published" give "active", and everything else, a draft for example, gives "inactive".
std::string binding_status(const std::string& resource_status) {
  return resource_status == "active" || resource_status == "published" ? "active" : "inactive";
}

}  // namespace

// Binds the tenant's default agent to each resource it has no binding to yet. Does nothing when
// that agent is missing or archived, so after step 5 has archived it no new bindings appear. Step
// 11 calls this again, which is harmless because existing pairs are skipped.
void seed_default_agent_bindings(Context& ctx, const std::string& tenant) {
  if (!ctx.has_table("agent_resource_bindings") || !ctx.has_table("agent_profiles")) return;
  const std::string agent = default_agent_id(tenant);
  if (ctx.s
          .rows("SELECT 1 FROM agent_profiles WHERE id = ? AND tenant_id = ? AND "
                "(status IS NULL OR status <> 'archived')",
                {agent, tenant})
          .empty()) {
    return;
  }
  // Holds type and id together, because the same id may occur in two resource tables. Bindings of
  // every status are loaded, so an inactive one is neither duplicated nor switched back on.
  std::set<std::pair<std::string, std::string>> bound;
  for (const db::Row& row :
       ctx.s.rows("SELECT resource_type, resource_id FROM agent_resource_bindings WHERE tenant_id = ? AND agent_id = ?",
                  {tenant, agent})) {
    bound.emplace(text_of(row, "resource_type"), text_of(row, "resource_id"));
  }
  struct Source {
    const char* table;
    const char* type;
    bool has_metadata;
  };
  // Skills are marked as having no metadata, so the test for private resources below does not
  // apply to them.
  for (const Source& source : {Source{"skills", "skill", false}, Source{"general_skills", "general_skill", true},
                               Source{"knowledge_bases", "knowledge_base", true}}) {
    if (!ctx.has_table(source.table)) continue;
    // An older table may lack the column, and naming it in the SELECT would fail the whole
    // migration. Its rows are then bound without the private test.
    const bool metadata = source.has_metadata && ctx.has_column(source.table, "metadata_json");
    const std::string sql = std::string("SELECT id, status") + (metadata ? ", metadata_json" : "") + " FROM " +
                            source.table +
                            " WHERE tenant_id = ? AND (status IS NULL OR status <> 'deleted') ORDER BY rowid";
    for (const db::Row& row : ctx.s.rows(sql, {tenant})) {
      const std::string id = text_of(row, "id");
      if (id.empty() || bound.contains({source.type, id})) continue;
      if (metadata) {
        // Binding another member's private resource to this agent would show it to the agent's owner.
        Json meta = json_object(db::get(row, "metadata_json"));
        if (agents::is_private_metadata(meta) && json::get_string(meta, "owner_agent_id") != agent) continue;
      }
      db::AgentResourceBinding binding;
      binding.id = insert_id(ctx, "agent_resource_bindings", agent_resource_binding_id(tenant, agent, source.type, id),
                             db::AgentResourceBinding::kIdPrefix, "the binding of " + agent + " to " + id);
      binding.tenant_id = tenant;
      binding.agent_id = agent;
      binding.resource_type = source.type;
      binding.resource_id = id;
      // The status is taken over once, at insertion; later runs do not bring an existing binding
      // in line with its resource.
      binding.status = binding_status(text_of(row, "status"));
      binding.created_at = binding.updated_at = ctx.now;
      insert_row(ctx, binding);
      bound.emplace(source.type, id);
    }
  }
}

// ---- Step 5 ----

void seed_default_agents(Context& ctx) {
  if (!ctx.has_table("agent_profiles")) return;
  // The order inside the loop matters: archiving comes before binding, so an agent archived in
  // this run gets no new bindings.
  for (const std::string& tenant : ctx.tenant_ids()) {
    seed_overall_agent(ctx, tenant);
    archive_default_agent(ctx, tenant);
    seed_default_agent_bindings(ctx, tenant);
  }
}

// ---- Step 10 ----

namespace {

// Describes one table whose row ids are formed from its key columns. The function reads the key by
// position, so changing the order of the columns means changing the indexes in the lambda too.
struct CanonicalTable {
  const char* table;
  std::vector<const char*> key;  // tenant first, then agent, then the rest
  std::string (*canonical_id)(const std::vector<std::string>& key);
};

// The branch ids leave out the tenant, k[0], although it is part of the key. Rows (t1, a1, s1) and
// (t2, a1, s1) are therefore two keys with the same canonical id, and only one of them can hold
// it.
const CanonicalTable kCanonicalTables[] = {
    {"agent_resource_bindings",
     {"tenant_id", "agent_id", "resource_type", "resource_id"},
     [](const std::vector<std::string>& k) { return agent_resource_binding_id(k[0], k[1], k[2], k[3]); }},
    {"agent_skill_branches",
     {"tenant_id", "agent_id", "skill_id"},
     [](const std::vector<std::string>& k) { return agent_skill_branch_id(k[1], k[2]); }},
    {"agent_skill_branch_versions",
     {"tenant_id", "agent_id", "skill_id", "version"},
     [](const std::vector<std::string>& k) { return agent_skill_branch_version_id(k[1], k[2], k[3]); }},
    {"agent_knowledge_branches",
     {"tenant_id", "agent_id", "knowledge_base_id"},
     [](const std::vector<std::string>& k) { return agent_knowledge_branch_id(k[1], k[2]); }},
};

// For each key one row survives under the canonical id: the row that holds it already, else the first row met;
// the other rows of that key are deleted.
void normalize_canonical_ids(Context& ctx, const CanonicalTable& t) {
  std::string select = "SELECT id";
  for (const char* c : t.key) select += std::string(", ") + c;
  std::vector<std::vector<std::string>> keys;  // in the order first met
  std::map<std::vector<std::string>, std::vector<std::string>> ids_by_key;
  // The ids in the table as it stands after the changes made so far. It must follow each delete
  // and rename, because it decides whether a canonical id is free.
  NameSet live;
  // All rows are read and grouped before anything is written, so the deletes and renames below
  // cannot disturb the scan.
  for (const db::Row& row : ctx.s.rows(select + " FROM " + t.table + " ORDER BY rowid")) {
    std::vector<std::string> key;
    for (const char* c : t.key) key.push_back(text_of(row, c));
    auto [it, fresh] = ids_by_key.try_emplace(key);
    if (fresh) keys.push_back(key);
    std::string id = text_of(row, "id");
    live.insert(id);
    it->second.push_back(std::move(id));
  }
  const std::string table = t.table;
  for (const auto& key : keys) {
    const std::vector<std::string>& ids = ids_by_key[key];
    const std::string canonical = t.canonical_id(key);
    const bool held = std::find(ids.begin(), ids.end(), canonical) != ids.end();
    // With canonical id c, the ids x1, c, x2 keep c and lose x1 and x2; the ids x1, x2 keep x1,
    // which is then renamed to c.
    const std::string& survivor = held ? canonical : ids.front();
    for (const std::string& id : ids) {
      if (id == survivor) continue;
      ctx.s.execute("DELETE FROM " + table + " WHERE id = ?", {id});
      live.erase(id);
    }
    if (survivor == canonical) continue;
    // Renaming onto an id in use would break the primary key and roll back the whole migration, so
    // the survivor stays under its old id. A holder whose own key comes later in the loop still
    // blocks the id here.
    if (live.contains(canonical)) {
      warn(table + ": canonical id " + canonical + " is held by a row of another key; " + survivor + " keeps its id");
      continue;
    }
    ctx.s.execute("UPDATE " + table + " SET id = ? WHERE id = ?", {canonical, survivor});
    live.erase(survivor);
    live.insert(canonical);
  }
}

}  // namespace

// Each table is handled independently, and one that is absent is passed over.
void normalize_agent_branch_rows(Context& ctx) {
  for (const CanonicalTable& t : kCanonicalTables) {
    if (ctx.has_table(t.table)) normalize_canonical_ids(ctx, t);
  }
}

// ---- Step 11 ----

namespace {

struct AgentRow {
  std::string id;
  std::string tenant_id;
  bool is_overall = false;
};

// Agents that are not archived, in table order.
std::vector<AgentRow> live_agents(Context& ctx) {
  std::vector<AgentRow> out;
  for (const db::Row& row :
       ctx.s.rows("SELECT id, tenant_id, is_overall FROM agent_profiles WHERE (status IS NULL OR status <> 'archived') "
                  "ORDER BY rowid")) {
    out.push_back({.id = text_of(row, "id"),
                   .tenant_id = text_of(row, "tenant_id"),
                   .is_overall = db::as_int(db::get(row, "is_overall")).value_or(0) != 0});
  }
  return out;
}

// Complements the test by id: a row may hold the key under an id that is not canonical, for
// instance one that step 10 could not rename.
bool key_exists(Context& ctx, std::string_view sql, const db::Params& key) { return !ctx.s.rows(sql, key).empty(); }

// The tenant's rows of `table` (not deleted) that the agent has a binding of `type` to, whatever its status. The
// agent's bindings are read once and matched in memory: old binding tables have no index on the resource.
std::vector<db::Row> bound_resources(Context& ctx, const AgentRow& agent, const std::string& table,
                                     const std::string& type, const std::string& columns) {
  if (!ctx.has_table("agent_resource_bindings")) return {};
  NameSet bound;
  for (const db::Row& row : ctx.s.rows(
           "SELECT resource_id FROM agent_resource_bindings WHERE tenant_id = ? AND agent_id = ? AND resource_type = ?",
           {agent.tenant_id, agent.id, type})) {
    if (auto id = optional_text(row, "resource_id")) bound.insert(std::move(*id));
  }
  // Spares an agent without bindings of this type the scan of the tenant's resources.
  if (bound.empty()) return {};
  // Ids first, the wanted columns (contents among them) only of the bound rows.
  std::vector<db::Row> out;
  // For an agent bound to 3 of a tenant's 500 skills, this reads 500 ids and the loop then loads 3
  // full rows. The result keeps table order.
  for (const db::Row& row :
       ctx.s.rows("SELECT r.rowid AS migration_rowid, r.id AS id FROM " + table +
                      " r WHERE r.tenant_id = ? AND (r.status IS NULL OR r.status <> 'deleted') AND "
                      "r.id <> '' ORDER BY r.rowid",
                  {agent.tenant_id})) {
    auto id = optional_text(row, "id");
    if (!id || !bound.contains(*id)) continue;
    // The column list is pasted into the SQL, so callers pass fixed text with the alias r.
    for (db::Row& found : ctx.s.rows("SELECT " + columns + " FROM " + table + " r WHERE r.rowid = ?",
                                     {db::Param(db::get(row, "migration_rowid"))})) {
      out.push_back(std::move(found));
    }
  }
  return out;
}

// Creates the branch and its first version row from the skill's present content. If the branch
// exists by id or by key, nothing is written, not even a missing version row.
void seed_agent_skill_branch(Context& ctx, const AgentRow& agent, const db::Row& skill) {
  const std::string skill_id = text_of(skill, "skill_id");
  const std::string branch_id = agent_skill_branch_id(agent.id, skill_id);
  // A canonical id held by another key also ends the work here; unlike bindings, branches get no
  // fresh id in its place.
  if (id_exists(ctx, "agent_skill_branches", branch_id) ||
      key_exists(ctx,
                 "SELECT 1 FROM agent_skill_branches WHERE tenant_id = ? AND agent_id = ? AND skill_id = ? LIMIT 1",
                 {agent.tenant_id, agent.id, skill_id})) {
    return;
  }
  std::string version = text_of(skill, "version");
  // The default must be set before the version id is formed and the rows are filled, so that
  // branch and version row agree on it.
  if (version.empty()) version = "1.0.0";
  Json content = json_value(db::get(skill, "content_json"));
  if (content.is_null()) content = Json::object();
  // Only "published" counts here. A skill with status "active" gets an active binding from
  // binding_status but an inactive branch.
  const std::string status = text_of(skill, "status") == "published" ? "active" : "inactive";

  db::AgentSkillBranch branch;
  branch.id = branch_id;
  branch.tenant_id = agent.tenant_id;
  branch.agent_id = agent.id;
  branch.skill_id = skill_id;
  branch.source_skill_id = text_of(skill, "id");
  // Base and head start equal because the branch has no changes of its own yet, which is also why
  // it is stored as synced.
  branch.base_version = branch.head_version = version;
  branch.content_json = content;
  branch.status = status;
  branch.sync_state = "synced";
  branch.created_at = branch.updated_at = ctx.now;
  insert_row(ctx, branch);

  if (!ctx.has_table("agent_skill_branch_versions")) return;
  const std::string version_id = agent_skill_branch_version_id(agent.id, skill_id, version);
  if (key_exists(ctx,
                 "SELECT 1 FROM agent_skill_branch_versions WHERE tenant_id = ? AND agent_id = ? AND skill_id = ? "
                 "AND version = ? LIMIT 1",
                 {agent.tenant_id, agent.id, skill_id, version})) {
    return;
  }
  if (id_exists(ctx, "agent_skill_branch_versions", version_id)) return;
  db::AgentSkillBranchVersion row;
  row.id = version_id;
  row.tenant_id = agent.tenant_id;
  row.agent_id = agent.id;
  row.skill_id = skill_id;
  row.source_skill_id = branch.source_skill_id;
  row.version = row.base_version = version;
  // This is the last use of the content; the branch took its own copy earlier, so moving it here
  // is allowed.
  row.content_json = std::move(content);
  row.status = status;
  row.sync_state = "synced";
  row.change_summary = "初始化分支";
  row.created_at = row.updated_at = ctx.now;
  insert_row(ctx, row);
}

// Follows the same rule as the skill branch: a row found by id or by key is kept and nothing is
// added. No version row is written for knowledge.
void seed_agent_knowledge_branch(Context& ctx, const AgentRow& agent, const db::Row& base_row) {
  const std::string base_id = text_of(base_row, "id");
  const std::string id = agent_knowledge_branch_id(agent.id, base_id);
  if (id_exists(ctx, "agent_knowledge_branches", id) ||
      key_exists(ctx,
                 "SELECT 1 FROM agent_knowledge_branches WHERE tenant_id = ? AND agent_id = ? AND "
                 "knowledge_base_id = ? LIMIT 1",
                 {agent.tenant_id, agent.id, base_id})) {
    return;
  }
  // A scratch object for the version lookup, filled with the id and metadata only; it is never
  // inserted.
  db::KnowledgeBase base;
  base.id = base_id;
  base.metadata_json = json_object(db::get(base_row, "metadata_json"));
  // A branch starts at the base's current version, as a branch made at run time does.
  const std::string version = agents::current_knowledge_version(base);
  db::AgentKnowledgeBranch branch;
  branch.id = id;
  branch.tenant_id = agent.tenant_id;
  branch.agent_id = agent.id;
  branch.knowledge_base_id = base_id;
  branch.base_version = branch.head_version = version;
  branch.status = text_of(base_row, "status") == "active" ? "active" : "inactive";
  branch.sync_state = "synced";
  branch.created_at = branch.updated_at = ctx.now;
  insert_row(ctx, branch);
}

// Gives agents without a "default" role binding their tenant's default model. An existing binding
// stays, even if it names another model, and tenants without an enabled default model are skipped.
void seed_default_model_bindings(Context& ctx, const std::vector<AgentRow>& agents) {
  std::map<std::string, std::string> default_model;  // the last in table order wins
  for (const db::Row& row :
       ctx.s.rows("SELECT id, tenant_id FROM model_configs WHERE is_default = 1 AND enabled = 1 ORDER BY rowid")) {
    // Later rows overwrite earlier ones: if m1 and m3 are both enabled defaults of one tenant, its
    // agents are bound to m3.
    default_model[text_of(row, "tenant_id")] = text_of(row, "id");
  }
  for (const AgentRow& agent : agents) {
    auto model = default_model.find(agent.tenant_id);
    if (model == default_model.end()) continue;
    if (key_exists(ctx, "SELECT 1 FROM agent_model_bindings WHERE tenant_id = ? AND agent_id = ? AND role = ? LIMIT 1",
                   {agent.tenant_id, agent.id, "default"})) {
      continue;
    }
    db::AgentModelBinding binding;
    binding.id = insert_id(ctx, "agent_model_bindings", agent_model_binding_id(agent.id, "default"),
                           db::AgentModelBinding::kIdPrefix, "the default model binding of " + agent.id);
    binding.tenant_id = agent.tenant_id;
    binding.agent_id = agent.id;
    binding.role = "default";
    binding.model_config_id = model->second;
    binding.created_at = binding.updated_at = ctx.now;
    insert_row(ctx, binding);
  }
}

}  // namespace

// Covers agents that are not archived. Overall agents get no branches but do take part in the
// model bindings at the end.
void seed_agent_branch_state(Context& ctx) {
  if (!ctx.has_table("agent_profiles")) return;
  const std::vector<AgentRow> agents = live_agents(ctx);
  if (ctx.has_table("agent_skill_branches") && ctx.has_table("skills")) {
    NameSet seeded_tenants;
    for (const AgentRow& agent : agents) {
      if (agent.is_overall) continue;
      // The insert succeeds only for the first agent of a tenant, so the binding pass runs once
      // per tenant. It must come before the bindings are read below, or resources bound just now
      // would get no branch in this run.
      if (seeded_tenants.insert(agent.tenant_id).second) seed_default_agent_bindings(ctx, agent.tenant_id);
      for (const db::Row& skill :
           bound_resources(ctx, agent, "skills", "skill", "r.id, r.skill_id, r.version, r.content_json, r.status")) {
        seed_agent_skill_branch(ctx, agent, skill);
      }
    }
  }
  if (ctx.has_table("agent_knowledge_branches") && ctx.has_table("knowledge_bases")) {
    for (const AgentRow& agent : agents) {
      if (agent.is_overall) continue;
      for (const db::Row& base :
           bound_resources(ctx, agent, "knowledge_bases", "knowledge_base", "r.id, r.status, r.metadata_json")) {
        seed_agent_knowledge_branch(ctx, agent, base);
      }
    }
  }
  // Depends on neither branch table, so it also runs when those are absent.
  if (ctx.has_table("agent_model_bindings") && ctx.has_table("model_configs")) seed_default_model_bindings(ctx, agents);
}

}  // namespace quorvia::migration
