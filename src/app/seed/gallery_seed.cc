/*
 * Copies part of a JSON fixture into the demo tenant: five agents chosen by name, the resources
 * their active bindings point to, and the rows that hang off those. Steps that write parent rows
 * record which database id now stands for each fixture id, and later steps skip a row whose parent
 * has no entry, so the order of the steps matters. Existing rows are treated in three ways:
 * overwritten, updated only while they count as seed-managed, or, for tools, left with the user's
 * settings. Writes are flushed but not committed here; the transaction belongs to the caller.
 */
#include "app/seed/gallery_seed.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"

namespace quorvia::seed {
namespace {

constexpr const char* kTenantId = "tenant_demo";
// Written as owner id into the metadata of seeded rows. For agents, restamp_agents() later puts
// the id of the real administrator row in its place.
constexpr const char* kAdminUserId = "admin";
constexpr const char* kAdminUsername = "admin";
constexpr const char* kAdminDisplayName = "Administrator";
// Compared with the fixture's name exactly as it is written, so a name with surrounding blanks is
// not selected.
const std::set<std::string> kSelectedAgentNames = {"人事", "法务", "行政", "财务", "IT"};

using IdMap = std::map<std::string, std::string>;

// ---- reading fixture rows ----

std::vector<Json> rows_of(const Json& fixture, const char* list) {
  // A list that is missing or not an array reads as empty, and entries that are not objects are
  // dropped. A fixture without some list therefore just skips that step.
  std::vector<Json> out;
  const Json& rows = json::member(fixture, list);
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (row.is_object()) out.push_back(row);
  }
  return out;
}

// Numbers are accepted as their text, so an id of 7 reads as "7". Anything else gives an empty
// string, which callers treat as absent.
std::string str(const Json& row, const char* key) {
  const Json& v = json::member(row, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// Keeps a null column null. A value of the wrong kind, such as true, is not null and becomes an
// empty string through str().
std::optional<std::string> opt_str(const Json& row, const char* key) {
  const Json& v = json::member(row, key);
  if (v.is_null()) return std::nullopt;
  return str(row, key);
}

// An empty string counts as missing too. The fallback is copied into the result, so callers may
// pass c_str() of a local string.
std::string str_or(const Json& row, const char* key, const char* fallback) {
  std::string v = str(row, key);
  return v.empty() ? std::string(fallback) : v;
}

// A JSON column: the value itself or its JSON text; anything of the wrong kind reads as empty.
Json json_column(const Json& row, const char* key, bool want_object) {
  // A column stored as text, such as "[1,2]", is parsed first. Text that does not parse becomes
  // null and then the empty object or array asked for, so callers never get a value of another
  // kind.
  Json v = json::member(row, key);
  if (v.is_string()) v = json::try_parse(v.get<std::string>()).value_or(Json());
  if (want_object) return v.is_object() ? v : Json::object();
  return v.is_array() ? v : Json::array();
}
Json obj(const Json& row, const char* key) { return json_column(row, key, true); }
Json arr(const Json& row, const char* key) { return json_column(row, key, false); }

// A fraction is cut off, so 3.9 gives 3. A number written as a string is not read and gives the
// fallback.
std::int64_t int_or(const Json& row, const char* key, std::int64_t fallback) {
  const Json& v = json::member(row, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return fallback;
}

// Numbers count as flags: 0 is false, others are true. The string "true" is not read and gives the
// fallback.
bool bool_or(const Json& row, const char* key, bool fallback) {
  const Json& v = json::member(row, key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return fallback;
}

// Times are read from strings only; a numeric time gives none.
std::optional<Timestamp> time_of(const Json& row, const char* key) {
  const Json& v = json::member(row, key);
  if (!v.is_string()) return std::nullopt;
  return timefmt::parse(v.get<std::string>());
}

// Null means the fixture row was not seeded, and callers then skip whatever depends on it. The
// pointer leads into the map and stays valid while other entries are added, since std::map does
// not move its nodes.
const std::string* mapped(const IdMap& map, const std::string& source) {
  auto it = map.find(source);
  return it == map.end() ? nullptr : &it->second;
}

// ---- metadata forms ----

Json seed_metadata(const Json& metadata) {
  // The owner fields are set after the fixture's metadata is taken over, so they replace whatever
  // owner the fixture named.
  Json out = agents::metadata_object(metadata);
  out["owner_user_id"] = kAdminUserId;
  out["created_by_user_id"] = kAdminUserId;
  out["owner_username"] = kAdminUsername;
  out["created_by_username"] = kAdminUsername;
  out["created_by"] = kAdminUsername;
  out["creator_name"] = kAdminUsername;
  out["owner_display_name"] = kAdminDisplayName;
  out["created_by_display_name"] = kAdminDisplayName;
  return out;
}

// Besides opening the row to the gallery, this sets the two marks is_seed_managed() looks for.
// They let a later run recognise a seeded row even when it is found by its name under another id.
Json open_gallery_seed_metadata(const Json& metadata) {
  Json out = agents::open_gallery_metadata(seed_metadata(metadata));
  out["seed_source"] = kGallerySeedSource;
  out["managed_by_seed"] = true;
  return out;
}

// Agents carry the same seed marks but get their gallery fields directly, without
// open_gallery_metadata().
Json agent_metadata(const Json& metadata) {
  Json out = seed_metadata(metadata);
  out["published_to_gallery"] = true;
  out["gallery_published_by"] = kAdminUsername;
  out["seed_source"] = kGallerySeedSource;
  out["managed_by_seed"] = true;
  // Removed last, so that a scope or an owning agent named in the fixture does not remain on the
  // seeded agent.
  for (const char* key : {"scope", "visibility", "owner_agent_id", "created_from_agent"}) out.erase(key);
  return out;
}

// For bindings and branches, which belong to one agent. No seed marks are added here, because the
// steps that write those rows do not ask is_seed_managed().
Json private_seed_metadata(const std::string& agent_id, const Json& metadata) {
  return agents::agent_private_metadata(agent_id, seed_metadata(metadata));
}

// ---- seed-managed upsert ----

template <class T>
bool is_seed_managed(const T& row, const std::string& source_id) {
  // A row under the fixture's own id counts as managed whatever its metadata says. A row under
  // another id needs one of the two marks; a type without a metadata_json member, which the
  // compiler checks here, can be managed by id only.
  if (row.id == source_id) return true;
  if constexpr (requires { row.metadata_json; }) {
    return json::get_string(row.metadata_json, "seed_source") == kGallerySeedSource ||
           json::is_true(row.metadata_json, "managed_by_seed");
  }
  return false;
}

template <class T>
struct Lookup {
  // The existing row that may be written, if there is one.
  std::optional<T> target;
  // True when a row holds the id or the key, even one that may not be written. Without a target
  // this means "skip"; false means the way is free for an insert.
  bool found_any = false;
};

// Chooses the row to update from the one with the source id and the one with the same business
// key. Take source id "a1" with row "a1" present and row "b7" holding the same name: "b7" is
// chosen if it carries a seed mark, and otherwise there is no target. Writing to "a1" instead
// would give two rows the same name.
template <class T>
Lookup<T> seed_update_target(db::Session& s, const std::string& source_id, std::optional<T> by_key) {
  std::optional<T> by_id = s.find<T>(source_id);
  Lookup<T> out;
  out.found_any = by_id.has_value() || by_key.has_value();
  if (by_id && by_key && by_id->id != by_key->id) {
    if (is_seed_managed(*by_key, source_id)) out.target = std::move(by_key);
    return out;
  }
  // A row found by the source id passes this test at once; the second branch is for a key held
  // under another id.
  if (by_id && is_seed_managed(*by_id, source_id)) {
    out.target = std::move(by_id);
  } else if (by_key && is_seed_managed(*by_key, source_id)) {
    out.target = std::move(by_key);
  }
  return out;
}

// Writes `fill` onto the target, or inserts a new row under the source id when nothing holds its keys; the id
// of the row that now stands for the source, or none when the fixture row is skipped.
template <class T, class Fill>
std::optional<std::string> upsert_managed(db::Session& s, const std::string& source_id, std::optional<T> by_key,
                                          Fill fill) {
  // The key look-up is the caller's, because each type has its own key: a name, a slug, or a skill
  // with its version.
  Lookup<T> found = seed_update_target<T>(s, source_id, std::move(by_key));
  if (found.target) {
    T row = *found.target;
    fill(row);
    // Set after `fill`, so an update carries the time of this run.
    row.updated_at = utc_now();
    s.update(row);
    // This can differ from the source id: if a managed row "b7" holds the name of fixture row
    // "a1", "b7" is returned, and the caller maps "a1" to it.
    return row.id;
  }
  // The key belongs to a row the seed does not manage, so that row stays as it is. The caller gets
  // no id, makes no map entry, and the rows that depend on this one are skipped in turn.
  if (found.found_any) return std::nullopt;
  T row;
  // Id and tenant are set before `fill`, so a filler that leaves out the tenant still yields a
  // complete row.
  row.id = source_id;
  row.tenant_id = kTenantId;
  fill(row);
  s.insert(row);
  return row.id;
}

// Overwritten rows: found by id (or a key), else inserted under the fixture's id.
template <class T, class Fill>
void upsert_overwrite(db::Session& s, const std::string& source_id, std::optional<T> found, Fill fill) {
  // There is no test for seed management here: an existing row is rewritten on each run, and edits
  // to the filled fields are lost. A row passed in `found` keeps its own id. When the caller
  // passes none, the row ends up under the source id in both cases, which is why documents and
  // buckets can be mapped to themselves.
  if (!found) found = s.find<T>(source_id);
  if (found) {
    T row = *found;
    row.tenant_id = kTenantId;
    fill(row);
    row.updated_at = utc_now();
    s.update(row);
    return;
  }
  T row;
  row.id = source_id;
  row.tenant_id = kTenantId;
  fill(row);
  s.insert(row);
}

// Key look-ups go through this, so a row of another tenant with the same name or slug is not taken
// for the seeded one.
template <class T>
db::Query<T> of_tenant(db::Session& s) {
  return s.query<T>().where("tenant_id", std::string(kTenantId));
}

// Holds the state of a single seeding run. It keeps a reference to the session, which has to
// outlive it, and owns the parsed fixture.
class GallerySeed {
 public:
  GallerySeed(db::Session& session, Json fixture) : s_(session), fixture_(std::move(fixture)) {}

  // select() decides what is copied, and the resource steps fill the id maps. Bindings and
  // branches then need both the agent and the resource in those maps. publish() and
  // restamp_agents() come last because they change metadata of rows the earlier steps have
  // written.
  void run() {
    select();
    seed_agents();
    seed_skills();
    seed_general_skills();
    seed_tools();
    seed_knowledge();
    // Later steps look rows up by query, so the queued writes have to be in the database first;
    // the flushes inside the steps serve the same purpose.
    s_.flush();
    seed_bindings();
    seed_skill_branches();
    seed_knowledge_branches();
    s_.flush();
    publish();
    restamp_agents();
    s_.flush();
  }

 private:
  // Tells whether an active binding of a selected agent points to this resource. The type has to
  // be spelled as in the fixture's resource_type.
  bool selected(const char* type, const std::string& id) const {
    auto it = resources_.find(type);
    return it != resources_.end() && it->second.contains(id);
  }

  // Runs in two passes because bindings are judged by the agents chosen in the first. An active
  // binding from a chosen agent to tool "t1" puts "t1" into the "tool" set; if only other agents
  // or inactive bindings name "t1", it is not seeded at all.
  void select() {
    for (const Json& row : rows_of(fixture_, "agent_profiles")) {
      if (kSelectedAgentNames.contains(str(row, "name")) && !str(row, "id").empty()) {
        selected_agents_.insert(str(row, "id"));
      }
    }
    for (const Json& row : rows_of(fixture_, "agent_resource_bindings")) {
      if (str(row, "status") != "active" || !selected_agents_.contains(str(row, "agent_id"))) continue;
      bindings_.push_back(row);
      const std::string type = str(row, "resource_type");
      const std::string id = str(row, "resource_id");
      // A binding without type or resource id stays in `bindings_` but selects nothing;
      // seed_bindings() drops it later because it cannot be mapped.
      if (!type.empty() && !id.empty()) resources_[type].insert(id);
    }
  }

  void seed_agents() {
    for (const Json& row : rows_of(fixture_, "agent_profiles")) {
      const std::string id = str(row, "id");
      const std::string name = text::trim(str(row, "name"));
      if (!selected_agents_.contains(id) || name.empty()) continue;
      // When a user has an agent of this name without seed marks, the fixture's agent is skipped.
      // It then has no entry in `agent_map_`, so its bindings and branches are skipped too.
      auto by_key = of_tenant<db::AgentProfile>(s_).where("name", name).first();
      auto seeded = upsert_managed<db::AgentProfile>(s_, id, by_key, [&](db::AgentProfile& a) {
        a.tenant_id = kTenantId;
        a.name = str(row, "name");
        a.description = opt_str(row, "description");
        a.persona_prompt = opt_str(row, "persona_prompt");
        a.is_overall = bool_or(row, "is_overall", false);
        a.status = str_or(row, "status", "active");
        a.metadata_json = agent_metadata(obj(row, "metadata_json"));
      });
      if (seeded) agent_map_[id] = *seeded;
    }
  }

  // Shared by the skill row and its version rows, which have these fields in common.
  template <class T>
  void fill_skill_payload(T& row, const Json& src, const std::string& business_id) {
    row.tenant_id = kTenantId;
    row.skill_id = business_id;
    row.version = str_or(src, "version", "1.0.0");
    row.name = str_or(src, "name", business_id.c_str());
    row.business_domain = opt_str(src, "business_domain");
    row.description = opt_str(src, "description");
    Json content = obj(src, "content_json");
    // The content repeats the id and version of the row, so both are written over what the
    // fixture's content says and the two places cannot disagree.
    content["skill_id"] = business_id;
    content["name"] = json::member(src, "name");
    content["version"] = row.version;
    row.content_json = std::move(content);
    // Set regardless of the status in the fixture, so seeded skills and their versions are usable
    // at once.
    row.status = "published";
  }

  // A skill has two ids: `id` is the row's, used by bindings, and `skill_id` is the business id,
  // used by versions and branches. The first goes into `skill_map_`, the second into
  // `seeded_business_ids_`.
  void seed_skills() {
    for (const Json& row : rows_of(fixture_, "skills")) {
      const std::string id = str(row, "id");
      const std::string business_id = text::trim(str(row, "skill_id"));
      if (!selected("skill", id) || business_id.empty()) continue;
      auto by_key = of_tenant<db::Skill>(s_).where("skill_id", business_id).first();
      auto seeded =
          upsert_managed<db::Skill>(s_, id, by_key, [&](db::Skill& sk) { fill_skill_payload(sk, row, business_id); });
      // A skill whose business id is taken by an unmanaged row is left out of both collections,
      // which also keeps its versions and branches out.
      if (!seeded) continue;
      skill_map_[id] = *seeded;
      seeded_business_ids_.insert(business_id);
    }
    s_.flush();
    for (const Json& row : rows_of(fixture_, "skill_versions")) {
      const std::string id = str(row, "id");
      const std::string business_id = text::trim(str(row, "skill_id"));
      // Versions are not listed in the bindings, so they follow their skill: each version of a
      // seeded skill is taken, and others are dropped.
      if (id.empty() || !seeded_business_ids_.contains(business_id)) continue;
      const std::string version = str_or(row, "version", "1.0.0");
      auto by_key = of_tenant<db::SkillVersion>(s_).where("skill_id", business_id).where("version", version).first();
      // The returned id is not needed, because nothing refers to a skill version by its row id.
      upsert_managed<db::SkillVersion>(s_, id, by_key,
                                       [&](db::SkillVersion& v) { fill_skill_payload(v, row, business_id); });
    }
  }

  // The slug is the business key here. A general skill whose slug belongs to a row without seed
  // marks is skipped, and so are the bindings to it.
  void seed_general_skills() {
    for (const Json& row : rows_of(fixture_, "general_skills")) {
      const std::string id = str(row, "id");
      const std::string slug = text::trim(str(row, "slug"));
      if (!selected("general_skill", id) || slug.empty()) continue;
      auto by_key = of_tenant<db::GeneralSkill>(s_).where("slug", slug).first();
      auto seeded = upsert_managed<db::GeneralSkill>(s_, id, by_key, [&](db::GeneralSkill& g) {
        g.tenant_id = kTenantId;
        g.slug = slug;
        g.name = str_or(row, "name", slug.c_str());
        g.description = opt_str(row, "description");
        g.homepage = opt_str(row, "homepage");
        g.skill_markdown = str(row, "skill_markdown");
        g.skill_files_json = arr(row, "skill_files_json");
        // Sets the seed marks again on each update, so the row stays recognisable for the next
        // run.
        g.metadata_json = open_gallery_seed_metadata(obj(row, "metadata_json"));
        g.status = "published";
        g.permissions_json = obj(row, "permissions_json");
        g.runtime_config_json = obj(row, "runtime_config_json");
      });
      if (seeded) general_skill_map_[id] = *seeded;
    }
  }

  // Seeded tools are never rewritten: a user's edits survive.
  void seed_tools() {
    // Does not use upsert_managed(), which would rewrite a row it finds. A missing tool is
    // inserted whole; a present one is only recorded in the map.
    for (const Json& row : rows_of(fixture_, "tools")) {
      const std::string id = str(row, "id");
      const std::string name = text::trim(str(row, "name"));
      if (!selected("tool", id) || name.empty()) continue;
      std::optional<db::Tool> by_id = s_.find<db::Tool>(id);
      std::optional<db::Tool> by_key = of_tenant<db::Tool>(s_).where("name", name).first();
      // One row holds the id and another the name. Neither is touched, and the tool gets no map
      // entry, so bindings to it are skipped.
      if (by_id && by_key && by_key->id != by_id->id) continue;
      if (by_id) {
        // Only an empty origin is filled in. The column list limits the write to these two fields,
        // so the URL, headers and other settings stay as they are.
        if (!by_id->origin) {
          by_id->origin = "demo_seed";
          by_id->updated_at = utc_now();
          s_.update(*by_id, {"origin", "updated_at"});
        }
        tool_map_[id] = id;
        continue;
      }
      // The name is in use under another id, so inserting would make a second tool with the same
      // name. Unlike other kinds, seed marks on that row make no difference.
      if (by_key) continue;
      db::Tool tool;
      tool.id = id;
      tool.tenant_id = kTenantId;
      tool.name = name;
      tool.display_name = opt_str(row, "display_name");
      tool.description = opt_str(row, "description");
      tool.bucket = str_or(row, "bucket", "未分桶");
      tool.tool_type = str_or(row, "tool_type", "http");
      tool.method = str_or(row, "method", "POST");
      tool.url = str(row, "url");
      tool.headers_json = obj(row, "headers_json");
      tool.auth_json = obj(row, "auth_json");
      tool.config_json = obj(row, "config_json");
      tool.input_schema = obj(row, "input_schema");
      tool.output_schema = obj(row, "output_schema");
      tool.allowed_skills_json = arr(row, "allowed_skills_json");
      tool.mcp_server_id = opt_str(row, "mcp_server_id");
      tool.origin = "demo_seed";
      tool.enabled = bool_or(row, "enabled", true);
      s_.insert(tool);
      // Tools are inserted under their fixture id and found by it, so an entry in this map leads
      // to the same id.
      tool_map_[id] = id;
    }
  }

  // Works from the top down: bases, their versions, then documents, buckets and chunks, then
  // concepts, suggestions and jobs. Each level looks up the ids the level above has mapped.
  void seed_knowledge() {
    for (const Json& row : rows_of(fixture_, "knowledge_bases")) {
      const std::string id = str(row, "id");
      const std::string name = text::trim(str(row, "name"));
      if (!selected("knowledge_base", id) || name.empty()) continue;
      auto by_key = of_tenant<db::KnowledgeBase>(s_).where("name", name).first();
      auto seeded = upsert_managed<db::KnowledgeBase>(s_, id, by_key, [&](db::KnowledgeBase& kb) {
        kb.name = str(row, "name");
        kb.description = opt_str(row, "description");
        kb.status = str_or(row, "status", "active");
        kb.metadata_json = open_gallery_seed_metadata(obj(row, "metadata_json"));
      });
      if (seeded) base_map_[id] = *seeded;
    }
    s_.flush();
    for (const Json& row : rows_of(fixture_, "knowledge_base_versions")) {
      const std::string id = str(row, "id");
      const std::string* base = mapped(base_map_, str(row, "knowledge_base_id"));
      // A version whose base was skipped goes too, and with it the documents and other rows that
      // name this version.
      if (id.empty() || base == nullptr) continue;
      const std::string version = str_or(row, "version", "1.0.0");
      // A version row is listed under its base's name and description; the version text stays in `version`.
      const std::optional<db::KnowledgeBase> base_row = s_.find<db::KnowledgeBase>(*base);
      // Version texts repeat across bases, so the key is the base together with the version.
      auto by_key =
          of_tenant<db::KnowledgeBaseVersion>(s_).where("knowledge_base_id", *base).where("version", version).first();
      auto seeded = upsert_managed<db::KnowledgeBaseVersion>(s_, id, by_key, [&](db::KnowledgeBaseVersion& v) {
        v.knowledge_base_id = *base;
        v.version = version;
        // The fallback applies when the base row cannot be loaded; the version text then serves as
        // the name.
        v.name = base_row ? base_row->name : version;
        v.description = base_row ? base_row->description : opt_str(row, "description");
        v.status = str_or(row, "status", "active");
        v.metadata_json = open_gallery_seed_metadata(obj(row, "metadata_json"));
      });
      if (seeded) version_map_[id] = *seeded;
    }
    seed_documents();
    seed_buckets_and_chunks();
    seed_concepts();
    seed_suggestions();
    seed_jobs();
  }

  // The mapped base and version of a knowledge row, or false when either is missing.
  bool parents(const Json& row, std::string& base, std::string& version) const {
    // The row's own id must be present as well. `base` and `version` are written only on success
    // and receive the ids in the database, which may differ from the fixture's.
    const std::string* b = mapped(base_map_, str(row, "knowledge_base_id"));
    const std::string* v = mapped(version_map_, str(row, "knowledge_base_version_id"));
    if (b == nullptr || v == nullptr || str(row, "id").empty()) return false;
    base = *b;
    version = *v;
    return true;
  }

  void seed_documents() {
    for (const Json& row : rows_of(fixture_, "knowledge_documents")) {
      std::string base, version;
      if (!parents(row, base, version)) continue;
      const std::string id = str(row, "id");
      // Documents are looked up by id alone and written again on each run.
      upsert_overwrite<db::KnowledgeDocument>(s_, id, std::nullopt, [&](db::KnowledgeDocument& d) {
        d.knowledge_base_id = base;
        d.knowledge_base_version_id = version;
        d.filename = str_or(row, "filename", "document");
        d.file_type = str_or(row, "file_type", "text");
        d.title = opt_str(row, "title");
        d.status = str_or(row, "status", "ready");
        // The counts are taken from the fixture, not counted from the buckets and chunks written
        // below.
        d.bucket_count = int_or(row, "bucket_count", 0);
        d.chunk_count = int_or(row, "chunk_count", 0);
        d.metadata_json = seed_metadata(obj(row, "metadata_json"));
        d.error = opt_str(row, "error");
      });
      document_map_[id] = id;
    }
  }

  // Buckets are finished before chunks, because a chunk has to name both a mapped document and a
  // mapped bucket.
  void seed_buckets_and_chunks() {
    for (const Json& row : rows_of(fixture_, "knowledge_buckets")) {
      std::string base, version;
      const std::string* document = mapped(document_map_, str(row, "document_id"));
      if (!parents(row, base, version) || document == nullptr) continue;
      const std::string id = str(row, "id");
      upsert_overwrite<db::KnowledgeBucket>(s_, id, std::nullopt, [&](db::KnowledgeBucket& b) {
        b.knowledge_base_id = base;
        b.knowledge_base_version_id = version;
        b.document_id = *document;
        // A bucket without a key uses its own id, which keeps the key distinct.
        b.bucket_key = str_or(row, "bucket_key", id.c_str());
        b.title = str_or(row, "title", "Untitled");
        b.summary = str(row, "summary");
        b.token_estimate = int_or(row, "token_estimate", 0);
        b.metadata_json = seed_metadata(obj(row, "metadata_json"));
      });
      bucket_map_[id] = id;
    }
    for (const Json& row : rows_of(fixture_, "knowledge_chunks")) {
      std::string base, version;
      const std::string* document = mapped(document_map_, str(row, "document_id"));
      const std::string* bucket = mapped(bucket_map_, str(row, "bucket_id"));
      // One missing parent is enough to drop the chunk: base, version, document or bucket.
      if (!parents(row, base, version) || document == nullptr || bucket == nullptr) continue;
      upsert_overwrite<db::KnowledgeChunk>(s_, str(row, "id"), std::nullopt, [&](db::KnowledgeChunk& c) {
        c.knowledge_base_id = base;
        c.knowledge_base_version_id = version;
        c.document_id = *document;
        c.bucket_id = *bucket;
        c.chunk_index = int_or(row, "chunk_index", 0);
        c.content = str(row, "content");
        c.summary = opt_str(row, "summary");
        c.source_ref = opt_str(row, "source_ref");
        c.metadata_json = seed_metadata(obj(row, "metadata_json"));
      });
    }
  }

  // For links a row can do without. When the target was not seeded the column becomes null and the
  // row is still written, whereas a missing required parent drops the row.
  std::optional<std::string> optional_mapped(const IdMap& map, const Json& row, const char* key) const {
    const std::string* id = mapped(map, str(row, key));
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }

  void seed_concepts() {
    s_.flush();
    for (const Json& row : rows_of(fixture_, "knowledge_concepts")) {
      std::string base, version;
      if (!parents(row, base, version)) continue;
      const std::string id = str(row, "id");
      // Set before the look-up because it is part of the key; a concept without one goes by its
      // row id.
      const std::string concept_id = str_or(row, "concept_id", id.c_str());
      std::optional<db::KnowledgeConcept> found = s_.find<db::KnowledgeConcept>(id);
      // The id comes first, then the concept id within the version. A row found the second way is
      // updated under its own id, so no second concept with the same key appears.
      if (!found) {
        found = of_tenant<db::KnowledgeConcept>(s_)
                    .where("knowledge_base_version_id", version)
                    .where("concept_id", concept_id)
                    .first();
      }
      upsert_overwrite<db::KnowledgeConcept>(s_, id, found, [&](db::KnowledgeConcept& c) {
        c.knowledge_base_id = base;
        c.knowledge_base_version_id = version;
        c.document_id = optional_mapped(document_map_, row, "document_id");
        c.concept_id = concept_id;
        c.concept_type = str_or(row, "concept_type", "Concept");
        c.title = str_or(row, "title", concept_id.c_str());
        c.description = opt_str(row, "description");
        c.content_md = str(row, "content_md");
        c.frontmatter_json = obj(row, "frontmatter_json");
        c.links_json = arr(row, "links_json");
        c.citations_json = arr(row, "citations_json");
        c.source_refs_json = arr(row, "source_refs_json");
        c.status = str_or(row, "status", "active");
      });
    }
  }

  void seed_suggestions() {
    for (const Json& row : rows_of(fixture_, "knowledge_discovery_suggestions")) {
      std::string base, version;
      const std::string* document = mapped(document_map_, str(row, "document_id"));
      // A suggestion cannot be kept without its document, while its bucket is optional.
      if (!parents(row, base, version) || document == nullptr) continue;
      upsert_overwrite<db::KnowledgeDiscoverySuggestion>(
          s_, str(row, "id"), std::nullopt, [&](db::KnowledgeDiscoverySuggestion& d) {
            d.knowledge_base_id = base;
            d.knowledge_base_version_id = version;
            d.document_id = *document;
            d.bucket_id = optional_mapped(bucket_map_, row, "bucket_id");
            d.suggestion_type = str_or(row, "suggestion_type", "suggestion");
            d.title = str_or(row, "title", "Suggestion");
            d.status = str_or(row, "status", "pending");
            d.payload_json = obj(row, "payload_json");
            d.source_refs_json = arr(row, "source_refs_json");
            d.reason = opt_str(row, "reason");
          });
    }
  }

  // A job without status, stage or progress reads as one that finished: the words of the job vocabulary.
  void seed_jobs() {
    for (const Json& row : rows_of(fixture_, "knowledge_ingest_jobs")) {
      std::string base, version;
      // A job needs only its base and version; its document may be missing, as with an upload that
      // left none.
      if (!parents(row, base, version)) continue;
      upsert_overwrite<db::KnowledgeIngestJob>(s_, str(row, "id"), std::nullopt, [&](db::KnowledgeIngestJob& j) {
        j.knowledge_base_id = base;
        j.knowledge_base_version_id = version;
        j.document_id = optional_mapped(document_map_, row, "document_id");
        j.filename = str_or(row, "filename", "document");
        j.status = str_or(row, "status", "succeeded");
        j.stage = str_or(row, "stage", "done");
        const Json& progress = json::member(row, "progress");
        // Only a missing or non-numeric progress becomes 1.0; a stored 0 stays 0.
        j.progress = progress.is_number() ? progress.get<double>() : 1.0;
        j.error = opt_str(row, "error");
        j.metadata_json = seed_metadata(obj(row, "metadata_json"));
        j.started_at = time_of(row, "started_at");
        j.finished_at = time_of(row, "finished_at");
      });
    }
  }

  // Null for a type the seed does not handle, which makes seed_bindings() skip the binding.
  const IdMap* map_for(const std::string& type) const {
    if (type == agents::kResourceSkill) return &skill_map_;
    if (type == agents::kResourceGeneralSkill) return &general_skill_map_;
    if (type == agents::kResourceTool) return &tool_map_;
    if (type == agents::kResourceKnowledgeBase) return &base_map_;
    return nullptr;
  }

  // Writes a link only when both of its ends were seeded, and with their database ids: if agent
  // "a1" was mapped to "b7", the binding names "b7".
  void seed_bindings() {
    for (const Json& row : bindings_) {
      const std::string type = str(row, "resource_type");
      const std::string* agent = mapped(agent_map_, str(row, "agent_id"));
      const IdMap* map = map_for(type);
      const std::string* resource = map ? mapped(*map, str(row, "resource_id")) : nullptr;
      if (agent == nullptr || resource == nullptr) continue;
      const std::string id = str(row, "id");
      if (id.empty()) continue;
      // Looked up by its two ends before its id, so an existing binding between the same agent and
      // resource is reused instead of doubled.
      std::optional<db::AgentResourceBinding> found = agents::find_binding(s_, kTenantId, *agent, type, *resource);
      upsert_overwrite<db::AgentResourceBinding>(s_, id, found, [&](db::AgentResourceBinding& b) {
        b.agent_id = *agent;
        b.resource_type = type;
        b.resource_id = *resource;
        b.status = "active";
        b.metadata_json = private_seed_metadata(*agent, obj(row, "metadata_json"));
      });
    }
  }

  // Branches are an agent's own copies of skills. They need a mapped agent and a seeded business
  // id, and are overwritten on each run.
  void seed_skill_branches() {
    s_.flush();
    // The agent and skill pairs whose branch was written; the second loop accepts version rows for
    // these only.
    std::set<std::pair<std::string, std::string>> seeded;
    for (const Json& row : rows_of(fixture_, "agent_skill_branches")) {
      const std::string* agent = mapped(agent_map_, str(row, "agent_id"));
      const std::string business_id = text::trim(str(row, "skill_id"));
      const std::string id = str(row, "id");
      if (agent == nullptr || !seeded_business_ids_.contains(business_id) || id.empty()) continue;
      std::optional<db::AgentSkillBranch> found = s_.find<db::AgentSkillBranch>(id);
      if (!found) {
        found = of_tenant<db::AgentSkillBranch>(s_).where("agent_id", *agent).where("skill_id", business_id).first();
      }
      upsert_overwrite<db::AgentSkillBranch>(s_, id, found, [&](db::AgentSkillBranch& b) {
        b.agent_id = *agent;
        b.skill_id = business_id;
        b.source_skill_id = business_id;
        b.base_version = str_or(row, "base_version", "1.0.0");
        // Falls back to the base version assigned one line above: with base "1.2.0" and no head,
        // the head is "1.2.0" as well. Swapping the two lines would lose that.
        b.head_version = str_or(row, "head_version", b.base_version.c_str());
        b.content_json = obj(row, "content_json");
        b.status = str_or(row, "status", "active");
        b.sync_state = str_or(row, "sync_state", "synced");
        b.metadata_json = private_seed_metadata(*agent, obj(row, "metadata_json"));
      });
      seeded.insert({*agent, business_id});
    }
    s_.flush();
    for (const Json& row : rows_of(fixture_, "agent_skill_branch_versions")) {
      const std::string* agent = mapped(agent_map_, str(row, "agent_id"));
      const std::string business_id = text::trim(str(row, "skill_id"));
      const std::string id = str(row, "id");
      if (agent == nullptr || !seeded.contains({*agent, business_id}) || id.empty()) continue;
      const std::string version = str_or(row, "version", "1.0.0");
      std::optional<db::AgentSkillBranchVersion> found = s_.find<db::AgentSkillBranchVersion>(id);
      if (!found) {
        // The version is part of the key, since a branch has one row for each version.
        found = of_tenant<db::AgentSkillBranchVersion>(s_)
                    .where("agent_id", *agent)
                    .where("skill_id", business_id)
                    .where("version", version)
                    .first();
      }
      upsert_overwrite<db::AgentSkillBranchVersion>(s_, id, found, [&](db::AgentSkillBranchVersion& v) {
        v.agent_id = *agent;
        v.skill_id = business_id;
        v.source_skill_id = business_id;
        v.version = version;
        v.base_version = str_or(row, "base_version", "1.0.0");
        v.content_json = obj(row, "content_json");
        v.status = str_or(row, "status", "active");
        v.sync_state = str_or(row, "sync_state", "synced");
        v.change_summary = opt_str(row, "change_summary");
      });
    }
  }

  // The version that holds the agent's seeded documents of the base.
  std::string knowledge_version_with_seed_content(const std::string& agent_id, const std::string& base_id) {
    // The version of the first document whose version exists. It is used when no version turns out
    // to be the agent's own.
    std::optional<std::string> fallback;
    const auto documents = of_tenant<db::KnowledgeDocument>(s_)
                               .where("knowledge_base_id", base_id)
                               .where_not_null("knowledge_base_version_id")
                               .order_by_rowid()
                               .all();
    // Goes through the documents in insertion order and stops at the first whose version belongs
    // to the agent. With documents in "1.0.0" and then "branch.a7.2", agent "a7" gets
    // "branch.a7.2", while agent "a8" gets the fallback "1.0.0".
    for (const db::KnowledgeDocument& doc : documents) {
      std::optional<db::KnowledgeBaseVersion> version =
          s_.find<db::KnowledgeBaseVersion>(*doc.knowledge_base_version_id);
      if (!version) continue;
      if (!fallback) fallback = version->version;
      if (json::get_string(version->metadata_json, "owner_agent_id") == agent_id ||
          version->version.find("branch." + agent_id + ".") != std::string::npos) {
        return version->version;
      }
    }
    // Without any usable document the base's recorded current version is tried, then a fixed first
    // version, so the result is never empty.
    if (fallback) return *fallback;
    if (std::optional<db::KnowledgeBase> base = s_.find<db::KnowledgeBase>(base_id)) {
      const std::string current = json::get_string(base->metadata_json, "current_version");
      if (!current.empty()) return current;
    }
    return "1.0.0";
  }

  // Built from the kept bindings, not from a list of branches in the fixture: each bound knowledge
  // base gives its agent one branch.
  void seed_knowledge_branches() {
    // knowledge_version_with_seed_content() finds the documents by query, so they have to be
    // written by now.
    s_.flush();
    for (const Json& row : bindings_) {
      if (str(row, "resource_type") != agents::kResourceKnowledgeBase) continue;
      const std::string* agent = mapped(agent_map_, str(row, "agent_id"));
      const std::string* base = mapped(base_map_, str(row, "resource_id"));
      if (agent == nullptr || base == nullptr) continue;
      const std::string version = knowledge_version_with_seed_content(*agent, *base);
      std::optional<db::AgentKnowledgeBranch> found =
          of_tenant<db::AgentKnowledgeBranch>(s_).where("agent_id", *agent).where("knowledge_base_id", *base).first();
      // A new branch keeps the id of a default row, since the fixture has none for it. An existing
      // one is found by agent and base, which prevents a second branch on the next run.
      db::AgentKnowledgeBranch branch = found ? *found : db::AgentKnowledgeBranch{};
      branch.tenant_id = kTenantId;
      branch.agent_id = *agent;
      branch.knowledge_base_id = *base;
      branch.base_version = version;
      // Base and head are the same version, which is what the "synced" state below stands for.
      branch.head_version = version;
      branch.status = "active";
      branch.sync_state = "synced";
      branch.metadata_json = private_seed_metadata(*agent, obj(row, "metadata_json"));
      branch.updated_at = utc_now();
      if (found) {
        s_.update(branch);
      } else {
        s_.insert(branch);
      }
      if (std::optional<db::KnowledgeBase> kb = s_.find<db::KnowledgeBase>(*base)) {
        kb->metadata_json = agents::metadata_object(kb->metadata_json);
        // The base points to the version that holds its content. When several agents are bound to
        // one base, the last binding in fixture order decides.
        kb->metadata_json["current_version"] = version;
        kb->updated_at = utc_now();
        s_.update(*kb, {"metadata_json", "updated_at"});
      }
    }
  }

  // Works on the database ids in a map, so it covers rows that were updated or merely found as
  // well as new ones.
  template <class T>
  void publish_kind(const IdMap& map, std::string_view type) {
    std::set<std::string> done;
    for (const auto& [source, id] : map) {
      // Two fixture ids can stand for one row, for example when both were matched by the same
      // name; the row is then handled once.
      if (!done.insert(id).second) continue;
      std::optional<T> row = s_.find<T>(id);
      if (!row) continue;
      // A type without metadata has nothing to stamp, but it still gets its gallery binding below.
      if constexpr (requires { row->metadata_json; }) {
        row->metadata_json = open_gallery_seed_metadata(row->metadata_json);
        row->updated_at = utc_now();
        // Limited to the two columns, so the rest of the row, such as a tool's edited URL, is not
        // written.
        s_.update(*row, {"metadata_json", "updated_at"});
      }
      agents::ensure_open_gallery_binding(s_, kTenantId, type, id, agents::kBindingActive,
                                          open_gallery_seed_metadata(Json::object()));
    }
  }

  // Agents are not in this list: their gallery fields are part of their own metadata.
  void publish() {
    publish_kind<db::Skill>(skill_map_, agents::kResourceSkill);
    publish_kind<db::GeneralSkill>(general_skill_map_, agents::kResourceGeneralSkill);
    publish_kind<db::Tool>(tool_map_, agents::kResourceTool);
    publish_kind<db::KnowledgeBase>(base_map_, agents::kResourceKnowledgeBase);
  }

  // seed_agents() wrote fixed administrator values; here they are replaced by those of the
  // tenant's real administrator row. Without such a row the fixed values stay.
  void restamp_agents() {
    std::optional<db::User> admin = of_tenant<db::User>(s_).where("username", std::string(kAdminUsername)).first();
    if (!admin) return;
    // An empty display name counts as missing, so the gallery does not show a blank owner.
    const std::string display =
        admin->display_name && !admin->display_name->empty() ? *admin->display_name : kAdminDisplayName;
    std::set<std::string> done;
    for (const auto& [source, id] : agent_map_) {
      if (!done.insert(id).second) continue;
      std::optional<db::AgentProfile> agent = s_.find<db::AgentProfile>(id);
      if (!agent) continue;
      // Starts from the metadata already stored, so keys that are not set below are kept.
      Json meta = agents::metadata_object(agent->metadata_json);
      meta["owner_user_id"] = admin->id;
      meta["created_by_user_id"] = admin->id;
      for (const char* key : {"owner_username", "created_by_username", "created_by", "creator_name"}) {
        meta[key] = admin->username;
      }
      meta["owner_display_name"] = display;
      meta["created_by_display_name"] = display;
      meta["published_to_gallery"] = true;
      meta["gallery_published_by"] = admin->username;
      meta["seed_source"] = kGallerySeedSource;
      meta["managed_by_seed"] = true;
      agent->metadata_json = std::move(meta);
      agent->updated_at = utc_now();
      s_.update(*agent, {"metadata_json", "updated_at"});
    }
  }

  db::Session& s_;
  Json fixture_;
  // Fixture ids, not database ids; the same goes for the ids in `resources_`.
  std::set<std::string> selected_agents_;
  // The active bindings of the selected agents in fixture order, used for both the bindings and
  // the knowledge branches.
  std::vector<Json> bindings_;
  // Resource type to the fixture ids of that type that some kept binding names.
  std::map<std::string, std::set<std::string>> resources_;
  // Each map leads from fixture id to database id, and a missing entry means the row was not
  // seeded. Each one is filled by the step for its kind and only read afterwards.
  IdMap agent_map_, skill_map_, general_skill_map_, tool_map_, base_map_, version_map_, document_map_, bucket_map_;
  std::set<std::string> seeded_business_ids_;
};

}  // namespace

// Queues and flushes its writes on the given session; the caller commits. A fixture that does not
// exist is no error and leaves the database as it is.
void seed_tavrin_admin_gallery(db::Session& session, const std::filesystem::path& fixture) {
  std::error_code ec;
  if (!std::filesystem::exists(fixture, ec)) return;
  // A directory under this path exists but is not a regular file, so it gives no text and ends in
  // the exception below. The overloads with an error code keep the file checks themselves from
  // throwing.
  std::optional<std::string> text =
      std::filesystem::is_regular_file(fixture, ec) ? quorvia::fs::read_file(fixture) : std::nullopt;
  if (!text) throw std::runtime_error("The admin-gallery seed fixture cannot be read");
  std::optional<Json> parsed = json::try_parse(*text, json::kStoredMaxDepth);
  // Text that is not JSON, or whose top level is not an object, is passed over without an error,
  // unlike a file that cannot be read.
  if (!parsed || !parsed->is_object()) return;
  GallerySeed(session, std::move(*parsed)).run();
}

}  // namespace quorvia::seed
