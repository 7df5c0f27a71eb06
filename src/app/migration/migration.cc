/*
 * Upgrades an existing SQLite database to the current tables and data at start-up, as one
 * transaction. The driver lists the tables, builds a Context that caches column names and tenant
 * ids, and runs thirteen numbered steps in a fixed order, since later steps build on columns and
 * rows made by earlier ones. Steps 1, 2, 3 and 12 are written out here, next to the row and JSON
 * helpers and the builders of canonical ids. Any exception rolls the whole run back and reaches
 * the caller.
 */
#include "app/migration/migration.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/db/models/all.h"
#include "app/db/schema.h"
#include "app/migration/migration_steps.h"
#include "app/runtime_logging/logger.h"
#include "app/seed/seed.h"

namespace quorvia::migration {

namespace {

const logging::Logger& migration_log() {
  static const logging::Logger logger("tavrin.db");
  return logger;
}

}  // namespace

Context::Context(db::Session& session, NameSet tables) : s(session), tables_(std::move(tables)) {}

// Reads the columns once per table and then answers from the cache; a table that does not exist is
// cached as having none. Columns must therefore be added through add_column, as a direct ALTER
// TABLE after the first lookup would go unnoticed.
const NameSet& Context::columns(std::string_view table) {
  auto it = columns_.find(table);
  if (it != columns_.end()) return it->second;
  NameSet names;
  if (has_table(table)) {
    for (const db::Row& row : s.rows("PRAGMA table_info(" + std::string(table) + ")"))
      names.insert(text_of(row, "name"));
  }
  return columns_.emplace(std::string(table), std::move(names)).first->second;
}

// Returns true only when this call added the column, which lets the caller fill old rows once and
// leave them alone at later starts.
bool Context::add_column(std::string_view table, std::string_view column, std::string_view definition) {
  if (!has_table(table) || has_column(table, column)) return false;
  s.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(definition));
  // Keeps the cached names in step with the altered table, because columns() does not read them
  // again.
  columns_[std::string(table)].insert(std::string(column));
  return true;
}

// Gathers tenants from their own table and from tables that mention one, so a tenant without a row
// of its own still counts. The first call fixes the list for the whole run.
const std::vector<std::string>& Context::tenant_ids() {
  if (tenant_ids_) return *tenant_ids_;
  NameSet ids;
  if (has_table("tenants")) {
    for (const db::Row& row : s.rows("SELECT id FROM tenants")) {
      std::string id = text_of(row, "id");
      if (!id.empty()) ids.insert(id);
    }
  }
  // Legacy SOP records count too: step 6 turns them into skills later in this run, and their tenant would
  // otherwise get its default base and overall agent only at the next start.
  for (const char* table : {"skills", "general_skills", "knowledge_documents", "sessions", "sop_skills"}) {
    // A table from an older database may be missing or lack the tenant column, and is then passed
    // over.
    if (!has_table(table) || !has_column(table, "tenant_id")) continue;
    for (const db::Row& row : s.rows("SELECT DISTINCT tenant_id FROM " + std::string(table) +
                                     " WHERE tenant_id IS NOT NULL AND tenant_id <> ''")) {
      ids.insert(text_of(row, "tenant_id"));
    }
  }
  tenant_ids_.emplace(ids.begin(), ids.end());
  return *tenant_ids_;
}

void warn(std::string_view message) { migration_log().warning("start-up migration: " + std::string(message)); }

// Inserts a record using only the columns the table really has, so a column absent from this
// database does not break the statement. The untyped pointer must point to the record type that
// the table description belongs to, because each getter reads its field through it.
void insert_values(Context& ctx, const db::TableMeta& table, const void* row) {
  const NameSet& present = ctx.columns(table.table);
  std::string names;
  std::string marks;
  db::Params params;
  for (const db::ColumnMeta& c : table.columns) {
    if (!present.contains(c.name)) continue;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += c.name;
    marks += "?";
    // Added in the same pass as the name and the mark, so the three lists stay in the same order.
    params.emplace_back(c.get(row));
  }
  ctx.s.execute("INSERT INTO " + table.table + " (" + names + ") VALUES (" + marks + ")", params);
}

// The id is bound, but the table name is pasted in and must be a fixed name from the code.
bool id_exists(Context& ctx, std::string_view table, std::string_view id) {
  return !ctx.s.rows("SELECT 1 FROM " + std::string(table) + " WHERE id = ? LIMIT 1", {id}).empty();
}

// A value without text becomes an empty string, so it cannot be told from a stored empty text. Use
// optional_text where that difference counts.
std::string text_of(const db::Row& row, std::string_view column) {
  return db::as_text(db::get(row, column)).value_or("");
}

std::optional<std::string> optional_text(const db::Row& row, std::string_view column) {
  return db::as_text(db::get(row, column));
}

// Both a value without text and a text that cannot be parsed give JSON null, so callers check for
// the type they need and not for an error.
Json json_value(const db::Value& value) {
  std::optional<std::string> text = db::as_text(value);
  if (!text) return nullptr;
  return json::try_parse(*text, json::kStoredMaxDepth).value_or(Json());
}

Json json_object(const db::Value& value) {
  Json parsed = json_value(value);
  return parsed.is_object() ? parsed : Json::object();
}

// The fallback covers a missing time as well as one that cannot be parsed.
Timestamp timestamp_of(const db::Row& row, std::string_view column, Timestamp fallback) {
  std::optional<std::string> text = db::as_text(db::get(row, column));
  if (!text) return fallback;
  return timefmt::parse(*text).value_or(fallback);
}

bool same_json(const Json& a, const Json& b) { return json::dump_sorted(a) == json::dump_sorted(b); }

// Numbering starts at 2: if "Base" and "Base 2" are taken, the result is "Base 3". The loop has no
// upper bound, so the callback must at some point answer false.
std::string first_free_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// The excluded id lets a row keep its own name: without it, a row checked against its present name
// would collide with itself.
bool name_taken(Context& ctx, std::string_view table, std::string_view tenant_id, std::string_view name,
                std::string_view except_id) {
  return !ctx.s
              .rows("SELECT 1 FROM " + std::string(table) + " WHERE tenant_id = ? AND name = ? AND id <> ? LIMIT 1",
                    {tenant_id, name, except_id})
              .empty();
}

// ---- Step 1 ----

void migrate_default_model_output_limit(Context& ctx) {
  // Without the table nothing is recorded either, so the change is still made at a later start
  // once the table exists.
  if (!ctx.has_table("model_configs")) return;
  ctx.s.execute(kMigrationLedgerSql);
  // The ledger row makes this a one-time change. If someone later sets the default model back to
  // 2048, the next start leaves it alone.
  if (!ctx.s.rows("SELECT 1 FROM app_data_migrations WHERE id = ?", {kDefaultModelOutputTokensMigration}).empty()) {
    return;
  }
  // Raises only default models that still hold exactly 2048; one set to 4096, or one that is not
  // the default, keeps its limit.
  ctx.s.execute(
      "UPDATE model_configs SET max_output_tokens = ?, updated_at = ? WHERE is_default = 1 AND max_output_tokens = ?",
      {8192, ctx.now, 2048});
  // Recorded even when no row was changed. It shares the transaction with the update, so neither
  // can be kept without the other.
  ctx.s.execute("INSERT INTO app_data_migrations (id, applied_at) VALUES (?, ?)",
                {kDefaultModelOutputTokensMigration, ctx.now});
}

// ---- Step 2 ----

namespace {

// One column that an older database may lack, with the rule for giving existing rows a value.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
  // Filled right after it was added (only then): with `fill` where null, or copied from `copy_from` when the
  // table has that legacy column (else `fill`).
  const char* fill = nullptr;
  const char* copy_from = nullptr;
};

// Entries are filled by position, so one that copies a legacy column but has no fill value needs a
// placeholder in between.
constexpr const char* kNoFill = nullptr;

// SQLite accepts a new NOT NULL column only with a default that is not null, so each such entry
// carries one. Nullable columns without a fill value keep null in old rows.
const AddedColumn kAddedColumns[] = {
    {"model_configs", "extra_body_json", "JSON", "{}"},
    {"users", "role", "VARCHAR NOT NULL DEFAULT 'member'"},
    {"sessions", "agent_id", "VARCHAR"},
    {"sessions", "title", "VARCHAR"},
    {"sessions", "active_skill_id", "VARCHAR", kNoFill, "active_sop_id"},
    {"sessions", "skill_stack_json", "JSON", "[]", "sop_stack_json"},
    {"sessions", "pending_tasks_json", "JSON", "[]"},
    {"sessions", "awaiting_input_json", "JSON"},
    {"sessions", "knowledge_context_json", "JSON", "[]"},
    {"sessions", "context_state_json", "JSON", "{}"},
    {"messages", "metadata_json", "JSON", "{}"},
    // NOT NULL DEFAULT 0 gives every existing row 0: nothing is left null to fill.
    {"memories", "pinned", "BOOLEAN NOT NULL DEFAULT 0"},
    {"tools", "bucket", "VARCHAR NOT NULL DEFAULT '未分桶'"},
    {"tools", "tool_type", "VARCHAR NOT NULL DEFAULT 'http'"},
    {"tools", "config_json", "JSON", "{}"},
    {"tools", "allowed_skills_json", "JSON", "[]", "allowed_sops_json"},
    {"tools", "mcp_server_id", "VARCHAR"},
    {"tools", "origin", "VARCHAR"},
    {"ui_configs", "reflection_max_rounds", "INTEGER NOT NULL DEFAULT 1"},
    {"ui_configs", "agent_loop_max_actions", "INTEGER NOT NULL DEFAULT 6"},
    {"skill_feedback", "skill_version", "VARCHAR"},
    {"skill_feedback", "step_id", "VARCHAR"},
    {"message_feedback", "analysis_status", "VARCHAR NOT NULL DEFAULT 'pending'"},
    {"message_feedback", "analysis_bucket", "VARCHAR"},
    {"message_feedback", "analysis_reason", "VARCHAR"},
    {"message_feedback", "analysis_summary", "VARCHAR"},
    {"message_feedback", "analysis_confidence", "FLOAT"},
    {"message_feedback", "analysis_json", "JSON", "{}"},
    {"message_feedback", "analyzed_at", "DATETIME"},
    {"general_skills", "skill_files_json", "JSON", "[]"},
    {"general_skills", "metadata_json", "JSON", "{}"},
};

// For skill_stack_json the legacy stack is copied first and the rows still null then become "[]".
// For active_skill_id there is no fill value, so a null in the legacy column stays null.
void fill_added_column(Context& ctx, const AddedColumn& c) {
  const std::string table = c.table;
  const std::string column = c.column;
  if (c.copy_from != nullptr && ctx.has_column(table, c.copy_from)) {
    // Needs no condition: the column was added a moment ago, so there is no newer value to
    // overwrite.
    ctx.s.execute("UPDATE " + table + " SET " + column + " = " + c.copy_from);
    if (c.fill != nullptr) {
      ctx.s.execute("UPDATE " + table + " SET " + column + " = ? WHERE " + column + " IS NULL", {c.fill});
    }
    return;
  }
  if (c.fill == nullptr) return;
  ctx.s.execute("UPDATE " + table + " SET " + column + " = ? WHERE " + column + " IS NULL", {c.fill});
}

}  // namespace

// Runs at every start, but a column that is already there is neither altered nor filled, so nulls
// written since then are kept.
void add_missing_columns(Context& ctx) {
  for (const AddedColumn& c : kAddedColumns) {
    if (ctx.add_column(c.table, c.column, c.definition)) fill_added_column(ctx, c);
  }
}

// ---- Step 3 ----

namespace {

// The LIKE pattern of `name` followed by "-%", with the wildcards and the escape character of the name escaped,
// so a seed name's "_" or "%" matches only itself.
std::string seed_copy_pattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "-%";
}

}  // namespace

void migrate_tool_origin(Context& ctx) {
  if (!ctx.has_table("tools")) return;
  // Does nothing when step 2 has already added the column; with it, this step does not depend on
  // that one.
  ctx.add_column("tools", "origin", "VARCHAR");
  std::set<std::string> names = seed::demo_seed_tool_names();
  for (const std::string& name : names) {
    // Marks a seed tool and its "-" copies, but only where no origin is recorded, so an origin set
    // earlier is never replaced.
    ctx.s.execute(
        "UPDATE tools SET origin = ? WHERE (origin IS NULL OR origin = '') AND (name = ? OR name LIKE ? ESCAPE '\\')",
        {"demo_seed", name, seed_copy_pattern(name)});
  }
}

// ---- Step 12 ----

namespace {

// _json_string_list: a JSON list of texts; blank items dropped, anything unreadable an empty list.
std::vector<std::string> json_string_list(const db::Value& value) {
  Json parsed = json_value(value);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const Json& item : parsed) {
    // The blank test does not change the text: an item with spaces around it is kept as it stands.
    std::string text = json::value_text(item);
    if (!text::is_blank(text)) out.push_back(text);
  }
  return out;
}

// A tool's allowed list during the sync. was_empty keeps the state at loading, and changed is set
// at the first addition, so together they tell whether an empty list is being filled for the first
// time.
struct ToolRow {
  std::string id;
  std::vector<std::string> allowed;
  bool was_empty = true;
  bool changed = false;
};

// Sets changed only on a real addition, so a tool that already lists the skill is not written
// back.
void append_unique(ToolRow& tool, const std::string& skill_id) {
  if (std::find(tool.allowed.begin(), tool.allowed.end(), skill_id) != tool.allowed.end()) return;
  tool.allowed.push_back(skill_id);
  tool.changed = true;
}

}  // namespace

// Adds to each tool's allowed list the live skills whose content calls it, and never removes an
// entry. If row skill A and branch skill B call a tool with an empty list, it becomes [A, B]. If
// the list was [C], it becomes [C, A], because branch calls count only when an empty list is first
// filled.
void sync_explicit_skill_tool_bindings(Context& ctx) {
  if (!ctx.has_table("skills") || !ctx.has_table("tools") || !ctx.has_column("tools", "allowed_skills_json")) return;

  // tenant -> tool name -> tool
  std::map<std::string, std::map<std::string, ToolRow>> tools;
  for (const db::Row& row : ctx.s.rows("SELECT id, tenant_id, name, allowed_skills_json FROM tools ORDER BY rowid")) {
    ToolRow tool{.id = text_of(row, "id"), .allowed = json_string_list(db::get(row, "allowed_skills_json"))};
    tool.was_empty = tool.allowed.empty();
    // Where two tools of a tenant share a name, emplace keeps the one with the lower rowid, and
    // the other is not touched.
    tools[text_of(row, "tenant_id")].emplace(text_of(row, "name"), std::move(tool));
  }
  if (tools.empty()) return;

  // The calls of live skills, by tenant: (skill id, tool names) from the skill rows, and from the live branches.
  struct Caller {
    std::string skill_id;
    std::vector<std::string> tool_names;
  };
  std::map<std::string, std::vector<Caller>> row_callers;
  std::map<std::string, NameSet> deleted_skills;
  for (const db::Row& row : ctx.s.rows("SELECT tenant_id, skill_id, status, content_json FROM skills ORDER BY rowid")) {
    std::string tenant = text_of(row, "tenant_id");
    std::string skill_id = text::trim(text_of(row, "skill_id"));
    // Deleted skills must be collected before the branches are read, since a branch of a deleted
    // skill is passed over as well.
    if (text_of(row, "status") == "deleted") {
      deleted_skills[tenant].insert(skill_id);
      continue;
    }
    if (!tools.contains(tenant)) continue;
    row_callers[tenant].push_back(
        {.skill_id = skill_id, .tool_names = ctx.skill_content_facts(db::get(row, "content_json")).tool_names});
  }
  std::map<std::string, std::vector<Caller>> branch_callers;
  if (ctx.has_table("agent_skill_branches")) {
    // A branch with no status counts as live; comparing null with 'deleted' alone would drop it.
    std::string sql =
        "SELECT b.tenant_id AS tenant_id, b.skill_id AS skill_id, b.content_json AS content_json "
        "FROM agent_skill_branches b WHERE (b.status IS NULL OR b.status <> 'deleted')";
    // Branches of archived staff members do not count as callers. The condition is added only when
    // the table exists, as the query would fail otherwise.
    if (ctx.has_table("agent_profiles")) {
      sql +=
          " AND NOT EXISTS (SELECT 1 FROM agent_profiles a WHERE a.id = b.agent_id AND a.tenant_id = b.tenant_id "
          "AND a.status = 'archived')";
    }
    for (const db::Row& row : ctx.s.rows(sql + " ORDER BY b.rowid")) {
      std::string tenant = text_of(row, "tenant_id");
      std::string skill_id = text::trim(text_of(row, "skill_id"));
      if (!tools.contains(tenant) || deleted_skills[tenant].contains(skill_id)) continue;
      branch_callers[tenant].push_back(
          {.skill_id = skill_id, .tool_names = ctx.skill_content_facts(db::get(row, "content_json")).tool_names});
    }
  }

  // Only calls from skill rows start a change. A tool called from branches alone keeps its empty
  // list and so stays open to every skill.
  for (auto& [tenant, callers] : row_callers) {
    auto& by_name = tools[tenant];
    for (const Caller& caller : callers) {
      if (caller.skill_id.empty()) continue;
      for (const std::string& name : caller.tool_names) {
        auto it = by_name.find(name);
        // A skill may name a tool that the tenant does not have; no tool is created for it.
        if (it == by_name.end()) continue;
        ToolRow& tool = it->second;
        // An empty list lets every skill call the tool: its first entry would lock out the skills that call it
        // only from a staff branch, so they come in with it.
        if (tool.was_empty && !tool.changed) {
          // True at most once per tool, as the first addition sets changed. The loop covers all
          // row callers, including the current one, so the append after this block then finds its
          // id in place and adds nothing.
          for (const Caller& other : callers) {
            if (!other.skill_id.empty() && std::ranges::count(other.tool_names, name) > 0) {
              append_unique(tool, other.skill_id);
            }
          }
          for (const Caller& other : branch_callers[tenant]) {
            if (!other.skill_id.empty() && std::ranges::count(other.tool_names, name) > 0) {
              append_unique(tool, other.skill_id);
            }
          }
        }
        append_unique(tool, caller.skill_id);
      }
    }
  }

  for (auto& [tenant, by_name] : tools) {
    for (auto& [name, tool] : by_name) {
      // Skipping unchanged tools also leaves their update time as it was.
      if (!tool.changed) continue;
      ctx.s.execute("UPDATE tools SET allowed_skills_json = ?, updated_at = ? WHERE id = ?",
                    {Json(tool.allowed), ctx.now, tool.id});
    }
  }
}

// ---- Canonical ids ----

namespace {

// For example, "1.2-b" becomes "1_2_b".
std::string safe_version(std::string_view version) {
  std::string out(version);
  std::replace(out.begin(), out.end(), '.', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace

// The ids below are built from their arguments alone, with no random part, so a repeated start
// arrives at the same ids. Changing a format would make rows stored under the old one impossible
// to find by id.
std::string default_knowledge_base_id(std::string_view tenant_id) {
  return "kb_" + std::string(tenant_id) + "_default";
}
// For tenant "t1" the default base is "kb_t1_default", and its version "1.0" gets
// "kbver_kb_t1_default_1_0".
std::string knowledge_base_version_id(std::string_view knowledge_base_id, std::string_view version) {
  return "kbver_" + std::string(knowledge_base_id) + "_" + safe_version(version);
}
std::string document_knowledge_base_id(std::string_view document_id) { return "kb_doc_" + std::string(document_id); }
std::string default_agent_id(std::string_view tenant_id) { return "agent_" + std::string(tenant_id) + "_default"; }
std::string agent_skill_branch_id(std::string_view agent_id, std::string_view skill_id) {
  return "agentbranch_" + std::string(agent_id) + "_" + std::string(skill_id);
}
std::string agent_skill_branch_version_id(std::string_view agent_id, std::string_view skill_id,
                                          std::string_view version) {
  return "agentbranchver_" + std::string(agent_id) + "_" + std::string(skill_id) + "_" + safe_version(version);
}
std::string agent_knowledge_branch_id(std::string_view agent_id, std::string_view knowledge_base_id) {
  return "agentkb_" + std::string(agent_id) + "_" + std::string(knowledge_base_id);
}
// The four parts are hashed instead of joined, so the id has a fixed length: the prefix and 16 hex
// digits, which are the first 8 bytes of the SHA-1. The order of the parts is part of the id.
std::string agent_resource_binding_id(std::string_view tenant_id, std::string_view agent_id,
                                      std::string_view resource_type, std::string_view resource_id) {
  std::string key = std::string(tenant_id) + ":" + std::string(agent_id) + ":" + std::string(resource_type) + ":" +
                    std::string(resource_id);
  return "agentres_" + enc::hex_encode(enc::sha1(key)).substr(0, 16);
}
std::string agent_model_binding_id(std::string_view agent_id, std::string_view role) {
  return "agentmodel_" + std::string(agent_id) + "_" + std::string(role);
}

// ---- Driver ----

namespace {

// Guards the hook, which is shared by the whole process.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}

// Copies the hook under the lock and calls it after the lock is released, so a hook may replace
// itself without a deadlock. An exception from the hook ends the run like a failing step.
void after_step(int step) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = step_hook();
  }
  if (hook) hook(step);
}

// Views and indexes are left out by the type condition. The list is taken before the first step.
NameSet existing_tables(db::Session& session) {
  NameSet out;
  for (const db::Row& row : session.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    out.insert(db::as_text(db::get(row, "name")).value_or(""));
  }
  return out;
}

// The hook is called after every number, even when the step was skipped for a missing table, so a
// step number always marks the same point. Step 12 follows step 6 so that skills converted from
// legacy records get their tool bindings in the same run.
void run_steps(Context& ctx) {
  const bool skills = ctx.has_table("skills");
  const bool versions = skills && ctx.has_table("skill_versions");
  migrate_default_model_output_limit(ctx);
  after_step(1);
  add_missing_columns(ctx);
  after_step(2);
  migrate_tool_origin(ctx);
  after_step(3);
  migrate_knowledge_base_schema(ctx);
  after_step(4);
  seed_default_agents(ctx);
  after_step(5);
  if (skills) convert_legacy_sop_skills(ctx);
  after_step(6);
  if (skills) normalize_existing_skill_rows(ctx);
  after_step(7);
  if (versions) normalize_existing_skill_version_rows(ctx);
  after_step(8);
  if (versions) seed_skill_versions(ctx);
  after_step(9);
  if (skills) normalize_agent_branch_rows(ctx);
  after_step(10);
  if (skills) seed_agent_branch_state(ctx);
  after_step(11);
  if (skills) sync_explicit_skill_tool_bindings(ctx);
  after_step(12);
  build_knowledge_search_index(ctx);
  after_step(13);
  // The indexes that waited for a column the steps above added.
  for (const db::TableMeta* table : db::all_tables()) {
    // Still inside the transaction of the run: an exception here reaches the same rollback as one
    // from a step.
    if (ctx.has_table(table->table)) db::create_declared_indexes(ctx.s, *table);
  }
}

}  // namespace

// The hook stays set for later runs in the process until it is replaced; an empty function turns
// it off.
void set_migration_step_hook_for_tests(std::function<void(int step)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  step_hook() = std::move(hook);
}

// Pending changes of the given session are flushed first and then share the fate of the migration:
// they are committed or rolled back with it. The flush stands outside the try block, so an
// exception from it passes on without a rollback here.
void run_startup_migration(db::Session& session) {
  session.flush();
  try {
    Context ctx(session, existing_tables(session));
    run_steps(ctx);
    // The only commit in the driver, reached after the last step.
    session.commit();
  } catch (...) {
    // SQLite can undo schema changes too, so added columns disappear along with changed rows and
    // the next start begins from the old state. The exception is passed on so that
    // prepare_database can add the file name to a database error.
    session.rollback();
    throw;
  }
}

}  // namespace quorvia::migration
