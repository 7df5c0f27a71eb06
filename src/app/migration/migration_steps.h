// The steps of the start-up migration and what they share. Old databases have old-shaped tables that the typed
// models cannot read, so every step works on raw rows with bound values; identifiers come only from the fixed
// lists in these files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/session.h"
#include "app/db/table.h"

namespace quorvia::migration {

using NameSet = std::set<std::string, std::less<>>;

// The open transaction with the table list read once at its start and each table's columns read once before
// its step changes them (added columns are noted, so later steps see them).
class Context {
 public:
  Context(db::Session& session, NameSet tables);

  db::Session& s;
  const Timestamp now = utc_now();

  bool has_table(std::string_view table) const { return tables_.contains(table); }
  const NameSet& columns(std::string_view table);
  bool has_column(std::string_view table, std::string_view column) { return columns(table).contains(column); }
  // ALTER TABLE ... ADD COLUMN with `definition` (type and constraints) when the column is missing; true when it
  // was added by this call.
  bool add_column(std::string_view table, std::string_view column, std::string_view definition);

  // The sorted ids of `tenants` and the non-empty tenant ids of skills, general skills, knowledge documents,
  // sessions and legacy SOP records; read once, when first asked for.
  const std::vector<std::string>& tenant_ids();

  // Documents of the legacy shape (no knowledge base) that the knowledge step attached in this run: the only
  // documents the split may move.
  NameSet legacy_documents;

  // What the skill steps need to know of a stored skill content, worked out once per distinct text: skill rows,
  // their version rows and the staff branches mostly hold the same texts, and every start reads them all.
  struct SkillContentFacts {
    // The skill id for which the content is converted already (see skill_content_is_current), if any.
    std::optional<std::string> current_for;
    // explicit_skill_tool_names of the content.
    std::vector<std::string> tool_names;
  };
  const SkillContentFacts& skill_content_facts(const db::Value& stored);

 private:
  NameSet tables_;
  std::map<std::string, NameSet, std::less<>> columns_;
  std::optional<std::vector<std::string>> tenant_ids_;
  std::unordered_map<std::string, SkillContentFacts> skill_content_facts_;
};

// ---- Shared helpers (migration.cc) ----

// One warning of the database logger; for clashes that the migration works around.
void warn(std::string_view message);

// Inserts the row with the columns of its declaration that the table has (stored forms as the typed layer writes
// them). The caller has looked the row up by key and id.
void insert_values(Context& ctx, const db::TableMeta& table, const void* row);
template <class T>
void insert_row(Context& ctx, const T& row) {
  insert_values(ctx, db::table_meta<T>(), &row);
}

// True when some row of the table has this id.
bool id_exists(Context& ctx, std::string_view table, std::string_view id);

// Raw values read leniently.
std::string text_of(const db::Row& row, std::string_view column);
std::optional<std::string> optional_text(const db::Row& row, std::string_view column);
// A JSON object from JSON text (or a column already holding one); anything else is an empty object.
Json json_object(const db::Value& value);
// JSON text parsed leniently; null for anything unreadable.
Json json_value(const db::Value& value);
// The timestamp of a column, or `fallback` when it is missing or unreadable.
Timestamp timestamp_of(const db::Row& row, std::string_view column, Timestamp fallback);
// Two JSON values equal as data (object key order and blanks aside).
bool same_json(const Json& a, const Json& b);

// The first of `name`, "name 2", "name 3", ... that `taken` does not hold.
std::string first_free_name(const std::string& name, const std::function<bool(const std::string&)>& taken);
// True when another row of the tenant's table holds this name.
bool name_taken(Context& ctx, std::string_view table, std::string_view tenant_id, std::string_view name,
                std::string_view except_id = {});

// ---- Skill content (migration_skills.cc) ----

// "sop_..." becomes "skill_..."; other texts unchanged; non-text gives "".
std::string normalize_stored_skill_identifier(const db::Value& value);
std::string normalize_skill_identifier(std::string_view text);
Json migrate_skill_content(const Json& value, std::string_view skill_id);
// True when migrate_skill_content(content, skill_id) would give the same data back; decided without converting.
bool skill_content_is_current(const Json& content, std::string_view skill_id);
// skills::explicit_tool_names, the one reading of "call_tool:" actions, in order of appearance.
std::vector<std::string> explicit_skill_tool_names(const Json& content);

// ---- Steps ----

void migrate_default_model_output_limit(Context& ctx);     // 1
void add_missing_columns(Context& ctx);                    // 2
void migrate_tool_origin(Context& ctx);                    // 3
void migrate_knowledge_base_schema(Context& ctx);          // 4
void seed_default_agents(Context& ctx);                    // 5
void convert_legacy_sop_skills(Context& ctx);              // 6
void normalize_existing_skill_rows(Context& ctx);          // 7
void normalize_existing_skill_version_rows(Context& ctx);  // 8
void seed_skill_versions(Context& ctx);                    // 9
void normalize_agent_branch_rows(Context& ctx);            // 10
void seed_agent_branch_state(Context& ctx);                // 11
void sync_explicit_skill_tool_bindings(Context& ctx);      // 12
void build_knowledge_search_index(Context& ctx);           // 13

// The old default agent's bindings for one tenant (steps 5 and 11).
void seed_default_agent_bindings(Context& ctx, const std::string& tenant_id);

}  // namespace quorvia::migration
