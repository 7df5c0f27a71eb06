// Steps 6 to 9 of the start-up migration: legacy SOP records become skills, skill and skill-version rows get
// normalised ids and graph content, and every skill gets the version row of its current version.
#include <set>
#include <tuple>

#include "app/common/ids.h"
#include "app/db/models/skills.h"
#include "app/migration/migration_steps.h"
#include "app/skills/skill_schema.h"

namespace quorvia::migration {

namespace {

// A text value that is not empty.
std::optional<std::string> non_empty_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing key, a null and a number all give nullopt, just as an empty text does, so callers
  // can chain fallbacks with value_or.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool non_empty_list(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() && !it->empty();
}

// The member pointer names the type the value must have. A value of another type is replaced by
// the fallback, so "optional": "yes" becomes false, while an empty list where a list is wanted is
// kept.
Json kept_or(const Json& step, std::string_view key, bool (Json::*kind)() const noexcept, Json fallback) {
  auto it = step.find(key);
  if (it != step.end() && ((*it).*kind)()) return *it;
  return fallback;
}

std::string node_type(const Json& allowed_actions, const Json& expected_user_info) {
  bool tool = false;
  for (const Json& action : allowed_actions) {
    if (!action.is_string()) continue;
    const std::string& text = action.get_ref<const std::string&>();
    // A handoff wins wherever it stands in the list, which is why it returns at once and a tool
    // call is only remembered: ["call_tool:order.query", "handoff_human"] gives handoff. A tool
    // call in turn outranks the information to collect.
    if (text == "handoff_human") return "handoff";
    if (text.starts_with("call_tool:")) tool = true;
  }
  if (tool) return "tool_call";
  if (expected_user_info.is_array() && !expected_user_info.empty()) return "collect_info";
  return "response";
}

Json step_to_node(const Json& step, const std::string& node_id) {
  // Both lists are settled first because node_type reads them; they are moved into the node only
  // after that.
  Json expected = kept_or(step, "expected_user_info", &Json::is_array, Json::array());
  Json actions = kept_or(step, "allowed_actions", &Json::is_array, Json::array());
  // The node is built from nothing, so a key of the step that is not named below is dropped.
  Json node = Json::object();
  node["node_id"] = node_id;
  node["type"] = node_type(actions, expected);
  // The fallback is the step's own step_id, not node_id: a step with neither name nor step_id is
  // called "步骤" even though its node id may be a generated one such as step_2.
  node["name"] = non_empty_text(step, "name").value_or(non_empty_text(step, "step_id").value_or("步骤"));
  node["instruction"] = kept_or(step, "instruction", &Json::is_string, "");
  node["optional"] = kept_or(step, "optional", &Json::is_boolean, false);
  node["condition"] = kept_or(step, "condition", &Json::is_string, nullptr);
  node["expected_user_info"] = std::move(expected);
  node["allowed_actions"] = std::move(actions);
  node["knowledge_scope"] = kept_or(step, "knowledge_scope", &Json::is_object, Json::object());
  node["retry_policy"] = kept_or(step, "retry_policy", &Json::is_object, Json::object());
  node["metadata"] = kept_or(step, "metadata", &Json::is_object, Json::object());
  return node;
}

void set_if_absent(Json& content, const char* key, Json value) {
  // Presence alone counts: a key that is stored as null stays null.
  if (!content.contains(key)) content[key] = std::move(value);
}

bool holds_non_empty(const Json& content, const char* key) {
  auto it = content.find(key);
  // Null counts as missing here, unlike in set_if_absent, so the steps branch below can fill a key
  // that exists without a value.
  if (it == content.end() || it->is_null()) return false;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}

// Brings content to the graph form in one of three ways: existing nodes are completed, content
// with neither nodes nor steps gets empty lists, and steps are turned into a chain of nodes. No
// way leaves "steps" behind. skill_content_is_current tests for exactly the keys set here, so the
// two have to change together.
void ensure_skill_graph(Json& content) {
  // Nodes take precedence: when both lists are filled, the steps are discarded unread.
  if (non_empty_list(content, "nodes")) {
    content.erase("steps");
    std::vector<std::string> ids;
    for (const Json& node : content["nodes"]) {
      if (!node.is_object()) continue;
      if (auto id = non_empty_text(node, "node_id")) ids.push_back(*id);
    }
    // With nodes n1, n2, n3 the start becomes n1 and the terminal list [n3], each only if its key
    // is absent. Missing edges are not added in this branch.
    set_if_absent(content, "start_node_id", ids.empty() ? Json("") : Json(ids.front()));
    set_if_absent(content, "terminal_node_ids", ids.empty() ? Json::array() : Json::array({ids.back()}));
    return;
  }
  // No start_node_id is set here, since there is no node it could name.
  if (!non_empty_list(content, "steps")) {
    set_if_absent(content, "nodes", Json::array());
    set_if_absent(content, "edges", Json::array());
    set_if_absent(content, "terminal_node_ids", Json::array());
    content.erase("steps");
    return;
  }
  Json nodes = Json::array();
  std::vector<std::string> ids;
  // The steps are read in place, so content is not written to until the loop is over.
  for (const Json& step : content["steps"]) {
    if (!step.is_object()) continue;
    // The number counts the steps kept so far, not the position in the list: of two objects
    // without ids with a plain text between them, the second becomes step_2.
    std::string id = non_empty_text(step, "step_id")
                         .value_or(non_empty_text(step, "node_id").value_or("step_" + std::to_string(ids.size() + 1)));
    ids.push_back(id);
    nodes.push_back(step_to_node(step, id));
  }
  Json edges = Json::array();
  // Writing i + 1 < size instead of i < size - 1 matters for an empty list, where the unsigned
  // subtraction would wrap round. Nodes a, b, c give the edges a to b with priority 0 and b to c
  // with priority 1.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    edges.push_back(Json{{"source_node_id", ids[i]},
                         {"next_node_id", ids[i + 1]},
                         {"priority", static_cast<std::int64_t>(i)},
                         {"label", "默认推进"}});
  }
  // Nodes and edges are replaced outright, because edges stored earlier would not match the chain
  // just built. The start and the terminals are filled only where needed.
  content["nodes"] = std::move(nodes);
  content["edges"] = std::move(edges);
  if (!holds_non_empty(content, "start_node_id")) content["start_node_id"] = ids.empty() ? "" : ids.front();
  if (!holds_non_empty(content, "terminal_node_ids")) {
    content["terminal_node_ids"] = ids.empty() ? Json::array() : Json::array({ids.back()});
  }
  // This comes last because the loop above reads the steps out of content.
  content.erase("steps");
}

// The content of a row, and its converted form when that differs as data. Every start meets each row again, and
// nearly all of them are converted already: the facts spare them the conversion and the two dumps.
std::optional<Json> converted_if_changed(Context& ctx, const db::Value& stored, const std::string& skill_id) {
  // The shortcut holds only while skill_content_is_current accepts nothing that the conversion
  // would still change; a row it accepts by mistake would never be converted.
  if (ctx.skill_content_facts(stored).current_for == skill_id) return std::nullopt;
  Json before = json_value(stored);
  Json after = migrate_skill_content(before, skill_id);
  if (same_json(before, after)) return std::nullopt;
  return after;
}

// A stored time passed on as it is; the current time when there is none.
db::Param stored_time(const db::Row& row, std::string_view column, Timestamp now) {
  const db::Value& v = db::get(row, column);
  // Passing the stored value on unparsed keeps its exact form in the new row.
  if (db::is_null(v)) return db::Param(now);
  return db::Param(v);
}

}  // namespace

std::string normalize_skill_identifier(std::string_view text) {
  // Only a leading "sop_" counts: sop_refund becomes skill_refund, while my_sop_x stays. The
  // result never starts with "sop_", so applying this twice changes nothing more.
  if (text.starts_with("sop_")) return "skill_" + std::string(text.substr(4));
  return std::string(text);
}

std::string normalize_stored_skill_identifier(const db::Value& value) {
  // Numbers and nulls become the empty text, which step 6 treats as having no id.
  if (!std::holds_alternative<std::string>(value)) return "";
  return normalize_skill_identifier(std::get<std::string>(value));
}

// Accepts an object or a text that itself holds one as JSON; anything else starts from an empty
// object. The result is therefore an object with a skill_id and a graph whatever was stored.
Json migrate_skill_content(const Json& value, std::string_view skill_id) {
  Json content = Json::object();
  if (value.is_object()) {
    content = value;
  } else if (value.is_string()) {
    // A text that does not parse becomes null, fails the object test below and leaves content
    // empty instead of stopping the migration.
    Json parsed = json::try_parse(value.get_ref<const std::string&>(), json::kStoredMaxDepth).value_or(Json());
    if (parsed.is_object()) content = std::move(parsed);
  }
  if (!content.contains("skill_id")) {
    // The old id is copied out before its key is erased. It is taken over as it stands: with
    // sop_id "sop_refund" the content says skill_id "sop_refund" after this pass, and a further
    // pass, which finds skill_id present, sets the caller's id.
    Json legacy = content.contains("sop_id") ? content["sop_id"] : Json(std::string(skill_id));
    content.erase("sop_id");
    content["skill_id"] = std::move(legacy);
  } else {
    content["skill_id"] = std::string(skill_id);
  }
  ensure_skill_graph(content);
  return content;
}

// Answers whether migrate_skill_content would find nothing left to do, without converting. A key
// added to ensure_skill_graph has to be asked for here as well, or stored rows that lack it are
// passed over.
bool skill_content_is_current(const Json& content, std::string_view skill_id) {
  if (!content.is_object() || content.contains("steps")) return false;
  auto own = content.find("skill_id");
  if (own == content.end() || !own->is_string() || own->get_ref<const std::string&>() != skill_id) return false;
  // The conditions follow the branches of ensure_skill_graph: filled nodes need a start and
  // terminals but no edges, while empty ones need edges and terminals but no start.
  if (non_empty_list(content, "nodes"))
    return content.contains("start_node_id") && content.contains("terminal_node_ids");
  return content.contains("nodes") && content.contains("edges") && content.contains("terminal_node_ids");
}

std::vector<std::string> explicit_skill_tool_names(const Json& content) { return skills::explicit_tool_names(content); }

// Remembers what one content text says, so that equal texts in skills and skill_versions are
// parsed once. The key is the text alone: a rewritten content is a different text and gets its own
// entry, so nothing has to be invalidated.
const Context::SkillContentFacts& Context::skill_content_facts(const db::Value& stored) {
  // Numbers and nulls never read as an object: nothing is current and nothing calls a tool.
  static const SkillContentFacts kNoContent;
  const auto* text = std::get_if<std::string>(&stored);
  if (text == nullptr) return kNoContent;
  auto it = skill_content_facts_.find(*text);
  if (it != skill_content_facts_.end()) return it->second;
  const Json content = json_value(stored);
  SkillContentFacts facts;
  if (content.is_object()) {
    auto own = content.find("skill_id");
    if (own != content.end() && own->is_string()) {
      const std::string& id = own->get_ref<const std::string&>();
      // The content is tested against its own id, so only the shape decides here. Whether that id
      // is the row's id is left to the caller, who compares current_for.
      if (skill_content_is_current(content, id)) facts.current_for = id;
    }
  }
  facts.tool_names = explicit_skill_tool_names(content);
  return skill_content_facts_.emplace(*text, std::move(facts)).first->second;
}

// ---- Step 6 ----

void convert_legacy_sop_skills(Context& ctx) {
  if (!ctx.has_table("sop_skills")) return;
  static const char* const kLegacyColumns[] = {"id",           "tenant_id", "skill_id",        "sop_id",
                                               "version",      "name",      "business_domain", "description",
                                               "content_json", "status",    "created_at",      "updated_at"};
  // Older tables lack some of these columns, and naming an absent one would make the whole query
  // fail.
  std::string select;
  for (const char* c : kLegacyColumns) {
    if (!ctx.has_column("sop_skills", c)) continue;
    select += (select.empty() ? "" : ", ") + std::string(c);
  }
  // The row id is indispensable because the new id is derived from it. With it present, the column
  // list cannot be empty either.
  if (!ctx.has_column("sop_skills", "id")) return;

  std::set<std::pair<std::string, std::string>> tenant_skill_ids;
  for (const db::Row& row : ctx.s.rows("SELECT tenant_id, skill_id FROM skills")) {
    tenant_skill_ids.emplace(text_of(row, "tenant_id"), text_of(row, "skill_id"));
  }

  // Rowid order decides between legacy rows that end up with the same id in one tenant: the
  // earliest is converted, and the later ones are skipped.
  for (const db::Row& legacy : ctx.s.rows("SELECT " + select + " FROM sop_skills ORDER BY rowid")) {
    const db::Value& own = db::get(legacy, "skill_id");
    // A skill_id that is a non-empty text is preferred, and sop_id is the fallback.
    std::string skill_id = normalize_stored_skill_identifier(
        std::holds_alternative<std::string>(own) && !std::get<std::string>(own).empty() ? own
                                                                                        : db::get(legacy, "sop_id"));
    if (skill_id.empty()) continue;
    const std::string tenant = text_of(legacy, "tenant_id");
    // This is what makes a repeated start harmless: the legacy rows are not deleted here, and from
    // the second run on their skills are found already present.
    if (tenant_skill_ids.contains({tenant, skill_id})) continue;

    const std::string legacy_id = text_of(legacy, "id");
    std::string target = legacy_id;
    // The first "sop_" is replaced wherever it stands, unlike in normalize_skill_identifier:
    // sop_0001 becomes skill_0001 and old_sop_7 becomes old_skill_7. An id without it is used
    // unchanged.
    if (auto at = target.find("sop_"); at != std::string::npos) target.replace(at, 4, "skill_");
    Json content = migrate_skill_content(json_value(db::get(legacy, "content_json")), skill_id);

    // Three cases follow. A holder in the same tenant is updated in place, a free id is used for a
    // new row, and an id held by another tenant is left to it.
    auto holder = ctx.s.rows("SELECT tenant_id FROM skills WHERE id = ?", {target});
    if (!holder.empty() && text_of(holder[0], "tenant_id") == tenant) {
      // The holder keeps its name, version and status; only its skill id, content and update time
      // come from the legacy row.
      ctx.s.execute("UPDATE skills SET skill_id = ?, content_json = ?, updated_at = ? WHERE id = ?",
                    {skill_id, content, stored_time(legacy, "updated_at", ctx.now), target});
    } else {
      db::Skill skill;
      if (holder.empty()) {
        skill.id = target;
      } else {
        // The new row keeps the id it was constructed with, because taking the target would
        // collide with the other tenant's row.
        warn("skills: id " + target + " of legacy skill " + legacy_id + " is held in tenant " +
             text_of(holder[0], "tenant_id") + "; converted as " + skill.id);
      }
      skill.tenant_id = tenant;
      skill.skill_id = skill_id;
      std::string version = text_of(legacy, "version");
      skill.version = version.empty() ? "1.0.0" : version;
      skill.name = text_of(legacy, "name");
      skill.business_domain = optional_text(legacy, "business_domain");
      skill.description = optional_text(legacy, "description");
      skill.content_json = std::move(content);
      std::string status = text_of(legacy, "status");
      skill.status = status.empty() ? "draft" : status;
      skill.created_at = timestamp_of(legacy, "created_at", ctx.now);
      skill.updated_at = timestamp_of(legacy, "updated_at", ctx.now);
      insert_row(ctx, skill);
    }
    tenant_skill_ids.emplace(tenant, skill_id);
  }
}

// ---- Step 7 ----

void normalize_existing_skill_rows(Context& ctx) {
  std::vector<db::Row> rows = ctx.s.rows("SELECT id, skill_id, content_json FROM skills ORDER BY rowid");
  // The ids of all tenants are in one set, so a rename gives way even when it is another tenant
  // that holds the new id.
  NameSet skill_ids;
  for (const db::Row& row : rows) skill_ids.insert(text_of(row, "skill_id"));
  for (const db::Row& row : rows) {
    const db::Value& current = db::get(row, "skill_id");
    if (!std::holds_alternative<std::string>(current) || std::get<std::string>(current).empty()) continue;
    const std::string& old_id = std::get<std::string>(current);
    const std::string new_id = normalize_skill_identifier(old_id);
    const std::string id = text_of(row, "id");
    // Nothing to rename, so at most the content is rewritten; usually the facts show that there is
    // nothing to write.
    if (new_id == old_id) {
      if (auto content = converted_if_changed(ctx, db::get(row, "content_json"), new_id)) {
        ctx.s.execute("UPDATE skills SET content_json = ? WHERE id = ?", {*content, id});
      }
      continue;
    }
    // A refused row is left entirely alone, content included. Step 8 relies on its old id still
    // being in the table.
    if (skill_ids.contains(new_id)) continue;
    Json content = migrate_skill_content(json_value(db::get(row, "content_json")), new_id);
    ctx.s.execute("UPDATE skills SET skill_id = ?, content_json = ? WHERE id = ?", {new_id, content, id});
    // Two rows that both hold sop_a cannot both be renamed: the first becomes skill_a, and this
    // entry makes the second keep sop_a.
    skill_ids.insert(new_id);
  }
}

// ---- Step 8 ----

void normalize_existing_skill_version_rows(Context& ctx) {
  std::vector<db::Row> rows =
      ctx.s.rows("SELECT id, tenant_id, skill_id, version, content_json FROM skill_versions ORDER BY rowid");
  // A skill row whose rename step 7 refused keeps its old id; its version rows keep it too, or the next start
  // would miss the current version's row and add another one.
  std::set<std::pair<std::string, std::string>> kept_skill_ids;
  // This has to be read after step 7, when an id that still starts with "sop_" marks a skill whose
  // rename was refused.
  for (const db::Row& row : ctx.s.rows("SELECT tenant_id, skill_id FROM skills")) {
    kept_skill_ids.emplace(text_of(row, "tenant_id"), text_of(row, "skill_id"));
  }
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const db::Row& row : rows)
    keys.emplace(text_of(row, "tenant_id"), text_of(row, "skill_id"), text_of(row, "version"));
  for (const db::Row& row : rows) {
    const db::Value& current = db::get(row, "skill_id");
    if (!std::holds_alternative<std::string>(current) || std::get<std::string>(current).empty()) continue;
    const std::string& old_id = std::get<std::string>(current);
    const std::string new_id = normalize_skill_identifier(old_id);
    const std::string id = text_of(row, "id");
    if (new_id == old_id) {
      if (auto content = converted_if_changed(ctx, db::get(row, "content_json"), new_id)) {
        ctx.s.execute("UPDATE skill_versions SET content_json = ? WHERE id = ?", {*content, id});
      }
      continue;
    }
    // This is the key the row would have after the rename. If it is taken, the rename would give
    // two rows for the same version of one skill.
    auto key = std::make_tuple(text_of(row, "tenant_id"), new_id, text_of(row, "version"));
    // For a tenant whose skill is still sop_a, the version row (sop_a, 1.0.0) stays as well, so
    // step 9 finds it under the key it looks for.
    if (keys.contains(key) || kept_skill_ids.contains({std::get<0>(key), old_id})) continue;
    Json content = migrate_skill_content(json_value(db::get(row, "content_json")), new_id);
    ctx.s.execute("UPDATE skill_versions SET skill_id = ?, content_json = ? WHERE id = ?", {new_id, content, id});
    // The key is moved only here because the test above still reads it.
    keys.insert(std::move(key));
  }
}

// ---- Step 9 ----

void seed_skill_versions(Context& ctx) {
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  NameSet ids;
  for (const db::Row& row : ctx.s.rows("SELECT id, tenant_id, skill_id, version FROM skill_versions")) {
    keys.emplace(text_of(row, "tenant_id"), text_of(row, "skill_id"), text_of(row, "version"));
    ids.insert(text_of(row, "id"));
  }
  // The keys first: a start whose skills all have their version row reads no contents.
  for (const db::Row& key_row :
       ctx.s.rows("SELECT rowid AS migration_rowid, tenant_id, skill_id, version FROM skills ORDER BY rowid")) {
    std::string version = text_of(key_row, "version");
    // The default is applied before the lookup, so a skill without a version matches its 1.0.0 row
    // on the next start instead of getting another one.
    if (version.empty()) version = "1.0.0";
    auto key = std::make_tuple(text_of(key_row, "tenant_id"), text_of(key_row, "skill_id"), version);
    if (keys.contains(key)) continue;
    const std::vector<db::Row> found = ctx.s.rows(
        "SELECT id, name, business_domain, description, content_json, status, created_at, updated_at FROM skills "
        "WHERE rowid = ?",
        {db::Param(db::get(key_row, "migration_rowid"))});
    if (found.empty()) continue;
    const db::Row& skill = found.front();
    std::string id = "skillver_" + text_of(skill, "id");
    // A skill that moves on to a new version meets this: skillver_skill_0001 is already held by
    // the row of its 1.0.0, so the row for 1.1.0 gets a generated id.
    if (ids.contains(id)) {
      std::string fresh = new_id(db::SkillVersion::kIdPrefix);
      warn("skill_versions: id " + id + " is held by another version; version " + version + " of skill " +
           text_of(skill, "id") + " stored as " + fresh);
      id = std::move(fresh);
    }
    std::string status = text_of(skill, "status");
    const db::Value& content = db::get(skill, "content_json");
    // The version comes from the key and not from the skill row, so the stored value is the
    // defaulted one. Null content is stored as an empty object and an empty status as draft.
    ctx.s.execute(
        "INSERT INTO skill_versions (id, tenant_id, skill_id, version, name, business_domain, description, "
        "content_json, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, std::get<0>(key), std::get<1>(key), version, text_of(skill, "name"),
         db::Param(db::get(skill, "business_domain")), db::Param(db::get(skill, "description")),
         db::is_null(content) ? db::Param("{}") : db::Param(content), status.empty() ? std::string("draft") : status,
         stored_time(skill, "created_at", ctx.now), stored_time(skill, "updated_at", ctx.now)});
    // Skills that share tenant, id and version get one version row between them, made from the
    // first in rowid order.
    keys.insert(std::move(key));
    ids.insert(std::move(id));
  }
}

}  // namespace quorvia::migration
