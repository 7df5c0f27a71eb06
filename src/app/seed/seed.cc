/*
 * Fills the demo tenant's database with starter rows and can be run again on one that already
 * holds them. Each step looks a row up by a fixed key, inserts it when absent, and otherwise
 * repairs just the parts the seed owns, so most edits to existing rows survive. Skills, tools,
 * servers and the weather skill are written first; after a flush they are read back and bound to
 * the open gallery, with a binding state taken from each row's own status. The steps share one
 * session, which is committed at the end, and the bundled content from demo_seed_content.
 * SeedEnvironment supplies the file locations, so a caller can point the seed at another resource
 * directory.
 */
#include "app/seed/seed.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/common/url.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/general_skills/bundled_python.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"
#include "app/security/passwords.h"
#include "app/seed/gallery_seed.h"
#include "app/seed/seed_content.h"

namespace quorvia::seed {
namespace {

const logging::Logger& seed_log() {
  static const logging::Logger logger("tavrin.seed");
  return logger;
}

// Sets the eight owner keys that mark a seeded row as the administrator's; other keys are kept.
void apply_system_seed_metadata(Json& metadata) {
  // Metadata that is null, an array or a scalar is replaced, because the string keys below need an
  // object to live in.
  if (!metadata.is_object()) metadata = Json::object();
  metadata["owner_user_id"] = "admin";
  metadata["owner_username"] = "admin";
  metadata["owner_display_name"] = "Administrator";
  metadata["created_by_user_id"] = "admin";
  metadata["created_by_username"] = "admin";
  metadata["created_by"] = "admin";
  metadata["created_by_display_name"] = "Administrator";
  metadata["creator_name"] = "admin";
}

void ensure_tenant(db::Session& s) {
  // Only the row's existence is tested, so a tenant that was renamed later keeps its new name.
  if (s.find<db::Tenant>(kDemoTenantId)) return;
  db::Tenant tenant;
  tenant.id = kDemoTenantId;
  tenant.name = kDemoTenantName;
  s.insert(tenant);
}

// The persona is keyed by the tenant id itself, which makes it one per tenant; a prompt edited
// after the first run is kept.
void ensure_persona(db::Session& s) {
  if (s.find<db::PersonaConfig>(kDemoTenantId)) return;
  db::PersonaConfig persona;
  persona.tenant_id = kDemoTenantId;
  persona.system_prompt = kDefaultPersonaPrompt;
  s.insert(persona);
}

// Matches on tenant and username rather than on the row id, so an account created under another id
// still stops a second one from being inserted.
std::optional<db::User> find_user(db::Session& s, std::string_view username) {
  return s.query<db::User>()
      .where("tenant_id", std::string(kDemoTenantId))
      .where("username", std::string(username))
      .first();
}

void ensure_demo_user(db::Session& s, const config::Settings& settings) {
  if (find_user(s, kDemoUserName)) return;
  db::User user;
  user.id = kDemoUserName;
  user.tenant_id = kDemoTenantId;
  user.username = kDemoUserName;
  user.display_name = "Demo User";
  // The password is hashed only when the account is created. Changing demo_user_password later has
  // no effect on an existing account.
  user.password_hash = security::hash_password(settings.demo_user_password, settings);
  s.insert(user);
}

// Creates the administrator, or gives an existing one its role back. The password, display name
// and other fields of an existing account are left alone, so a changed password outlives the next
// seed run.
void ensure_admin(db::Session& s, const config::Settings& settings) {
  if (auto admin = find_user(s, kAdminUserName)) {
    if (admin->role != "admin") {
      admin->role = "admin";
      admin->updated_at = utc_now();
      s.update(*admin, {"role", "updated_at"});
      seed_log().info("Restored the administrator role of the demo admin account");
    }
    return;
  }
  db::User admin;
  admin.id = kAdminUserName;
  admin.tenant_id = kDemoTenantId;
  admin.username = kAdminUserName;
  admin.display_name = "Administrator";
  admin.role = "admin";
  admin.password_hash = security::hash_password(settings.demo_admin_password, settings);
  s.insert(admin);
}

// The tenant's overall agent holds the shared gallery; an existing row with that id is kept whatever its status.
void ensure_seed_agents(db::Session& s) {
  // The id is computed from the tenant id, which lets publish_seeded_system_resources find the
  // same row later without a search.
  const std::string id = overall_agent_id(kDemoTenantId);
  if (s.find<db::AgentProfile>(id)) return;
  db::AgentProfile agent;
  agent.id = id;
  agent.tenant_id = kDemoTenantId;
  agent.name = "整体智能体";
  agent.description = "全局资源池";
  agent.is_overall = true;
  agent.status = "active";
  apply_system_seed_metadata(agent.metadata_json);
  s.insert(agent);
}

// Takes its argument by value, so the caller's metadata stays as it was and the stamped copy is
// returned.
Json stamped(Json metadata) {
  apply_system_seed_metadata(metadata);
  return metadata;
}

// ---- skills ----

std::vector<std::string> text_list(const Json& value) {
  // Never fails on odd input: a value that is not an array gives an empty list, and items that are
  // not strings are dropped, so ["a", 3, "b"] becomes a, b.
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Keeps the nodes' order, on which skill_content_graph relies to pick the start, the end and the
// default edges. Nodes without a non-empty string node_id are passed over.
std::vector<std::string> node_ids(const Json& content) {
  std::vector<std::string> ids;
  const Json& nodes = json::member(content, "nodes");
  if (!nodes.is_array()) return ids;
  for (const Json& node : nodes) {
    if (!node.is_object()) continue;
    const Json& id = json::member(node, "node_id");
    if (id.is_string() && !id.get<std::string>().empty()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Sets a value only when it differs, so an unchanged row is not rewritten.
bool set_if_differs(Json& object, const char* key, const Json& value) {
  // A missing key counts as different even when the wanted value is null; the key is then added
  // and the call returns true.
  auto it = object.find(key);
  if (it != object.end() && *it == value) return false;
  object[key] = value;
  return true;
}

// Numbers and booleans are never empty here, so a stored false or 0 counts as a real value and is
// not replaced by a default.
bool is_empty_value(const Json& value) {
  return value.is_null() || ((value.is_array() || value.is_object() || value.is_string()) && value.empty());
}

// Merges by node_id: seeded nodes come first in seed order, then stored nodes the seed does not
// know. With stored [x, a] and desired [a, b] the result is [a, b, x]. Merging that result again
// gives the same order, so a settled row is not rewritten on each run.
Json merged_nodes(const Json& stored, const Json& desired) {
  static constexpr std::array<const char*, 9> kSeedOwnedKeys = {
      "type",         "name",     "expected_user_info", "allowed_actions", "knowledge_scope",
      "retry_policy", "optional", "condition",          "metadata"};
  Json stored_nodes = stored.is_array() ? stored : Json::array();
  Json out = Json::array();
  std::set<std::string> desired_ids;
  for (const Json& want : desired) {
    const std::string id = json::get_string(want, "node_id");
    desired_ids.insert(id);
    const Json* have = nullptr;
    for (const Json& node : stored_nodes) {
      if (node.is_object() && json::get_string(node, "node_id") == id) {
        have = &node;
        break;
      }
    }
    if (have == nullptr) {
      out.push_back(want);
      continue;
    }
    // Starting from the stored node keeps the keys that the seed does not own.
    Json node = *have;
    const std::string stored_instruction = json::get_string(node, "instruction");
    const std::string desired_instruction = json::get_string(want, "instruction");
    // An instruction is filled in only when the stored one is empty, so wording changed by a user
    // is not overwritten, unlike the keys in kSeedOwnedKeys.
    if (stored_instruction.empty() && !desired_instruction.empty()) node["instruction"] = desired_instruction;
    for (const char* key : kSeedOwnedKeys) {
      // A key the seeded node lacks is left as stored; it is not removed.
      if (want.contains(key)) set_if_differs(node, key, want[key]);
    }
    out.push_back(std::move(node));
  }
  for (const Json& node : stored_nodes) {
    if (!node.is_object()) continue;
    const std::string id = json::get_string(node, "node_id");
    // Nodes added by users are carried over. A stored node without an id, or a second copy of a
    // seeded id, is not.
    if (!id.empty() && !desired_ids.contains(id)) out.push_back(node);
  }
  return out;
}

// target_info becomes the union of both sides instead of one side's list. Stored ["phone", "name"]
// and desired ["name", "city"] give ["city", "name", "phone"]. The set sorts the names, so the
// result is the same on the next run and compares equal; blank names are dropped.
Json merged_slot_filling_policy(const Json& stored, const Json& desired) {
  Json out = json::overlay(stored, desired);
  std::set<std::string> targets;
  for (const Json* side : {&stored, &desired}) {
    for (const std::string& name : text_list(json::member(*side, "target_info"))) {
      if (!text::is_blank(name)) targets.insert(name);
    }
  }
  out["target_info"] = Json(std::vector<std::string>(targets.begin(), targets.end()));
  return out;
}

// Keeps the stored rules in their order, repeats included, and appends the seeded rules not yet
// there: stored ["A", "A"] with desired ["B", "A"] gives ["A", "A", "B"]. Stored entries that are
// not strings are turned into text, which counts as a change the first time.
Json with_missing_rules(const Json& stored, const Json& desired) {
  Json out = Json::array();
  std::set<std::string> have;
  if (stored.is_array()) {
    for (const Json& rule : stored) {
      const std::string text = rule.is_string() ? rule.get<std::string>() : json::value_text(rule);
      have.insert(text);
      out.push_back(text);
    }
  }
  for (const std::string& rule : text_list(desired)) {
    // insert().second is true just for a rule not seen before, so a rule repeated in the seed is
    // appended once.
    if (have.insert(rule).second) out.push_back(rule);
  }
  return out;
}

// Brings the seed-owned parts of a stored demo skill back to the desired content; true when it changed.
bool sync_demo_skill_if_stale(db::Skill& row, const Json& desired_content) {
  // Both sides go through skill_content_graph first, so the nodes, edges, start_node_id and
  // terminal_node_ids keys read below exist on each of them.
  Json stored = skill_content_graph(row.content_json.is_object() ? row.content_json : Json::object());
  const Json desired = skill_content_graph(desired_content);
  // Filling in missing graph keys is itself a change that must be saved, even if every later step
  // finds nothing to do.
  bool changed = !(stored == row.content_json);
  const Json nodes = merged_nodes(json::member(stored, "nodes"), desired["nodes"]);
  changed |= set_if_differs(stored, "nodes", nodes);
  for (const char* key : {"edges", "start_node_id", "terminal_node_ids"}) {
    // The |= operator evaluates its right side even when changed is already true. Written as
    // changed || set_if_differs(...), the first difference would stop all later keys from being
    // set. These three keys are replaced whole, not merged as the nodes are.
    changed |= set_if_differs(stored, key, desired[key]);
  }
  for (const char* key : {"required_info", "interruption_policy"}) {
    const Json& want = json::member(desired, key);
    // An empty seeded value means the seed has no opinion, so it does not wipe out what is stored.
    if (!is_empty_value(want)) changed |= set_if_differs(stored, key, want);
  }
  changed |= set_if_differs(
      stored, "slot_filling_policy",
      merged_slot_filling_policy(json::member(stored, "slot_filling_policy"), desired["slot_filling_policy"]));
  changed |= set_if_differs(stored, "response_rules",
                            with_missing_rules(json::member(stored, "response_rules"), desired["response_rules"]));
  // Leaving here keeps updated_at unchanged, and the caller then skips the update.
  if (!changed) return false;
  row.content_json = std::move(stored);
  row.updated_at = utc_now();
  return true;
}

// For a skill that already exists only the content is synchronised. Its name, version, description
// and status stay as stored, so a skill that was taken out of published is not published again by
// a restart.
void seed_skills(db::Session& s) {
  for (const Json& card : demo_seed_content()["skills"]) {
    const std::string skill_id = card["skill_id"];
    std::optional<db::Skill> existing =
        s.query<db::Skill>().where("tenant_id", std::string(kDemoTenantId)).where("skill_id", skill_id).first();
    if (existing) {
      if (sync_demo_skill_if_stale(*existing, card)) s.update(*existing, {"content_json", "updated_at"});
      continue;
    }
    db::Skill row;
    row.tenant_id = kDemoTenantId;
    row.skill_id = skill_id;
    row.version = card["version"];
    row.name = card["name"];
    row.business_domain = card["business_domain"].get<std::string>();
    row.description = card["description"].get<std::string>();
    // The whole card is stored, name and version included, with the graph keys completed;
    // sync_demo_skill_if_stale later compares against this same shape.
    row.content_json = skill_content_graph(card);
    row.status = "published";
    s.insert(row);
  }
}

// ---- tools ----

bool is_loopback_name(const std::string& host) {
  // The match is exact and case-sensitive. IPv6 loopback is listed with and without brackets, so
  // either way of writing the host is recognised.
  static const std::array<std::string_view, 5> kNames = {"::1", "[::1]", "0.0.0.0", "127.0.0.1", "localhost"};
  return std::find(kNames.begin(), kNames.end(), host) != kNames.end();
}

// A path such as "/x" gets the configured base put in front of it; anything that does not start
// with a slash is taken as a complete address and returned unchanged.
std::string tool_url_with_base(const std::string& url, const config::Settings& settings) {
  if (!url.starts_with("/")) return url;
  return settings.normalized_tool_base_url() + url;
}

// A seeded tool follows the application's port while it still points at this machine and the same path.
bool repoint_local_mock_tool(db::Tool& tool, const std::string& completed) {
  if (tool.url.empty() || completed.empty() || tool.url == completed) return false;
  const std::optional<url::Address> stored = url::parse_address(tool.url);
  const std::optional<url::Address> wanted = url::parse_address(completed);
  // Only the stored host has to be local; the wanted one may be anywhere, so changing the base
  // address to another machine moves the tool too. A tool that a user pointed at another host or
  // path fails one of these tests and keeps its address.
  if (!stored || !wanted || stored->path != wanted->path || !is_loopback_name(stored->host)) return false;
  tool.url = completed;
  return true;
}

// Adds the origin mark to a row that has none. An origin already set is kept, whatever it says.
bool mark_existing_seed_tool(db::Tool& tool) {
  if (tool.origin) return false;
  tool.origin = "demo_seed";
  return true;
}

// Puts the seeded ids first and the stored extras after them, without repeats. Stored ["x", "a"]
// with seeded ["a"] becomes ["a", "x"], which the next run finds equal. Blank ids are removed
// before the comparison, so a list that differs just by a blank entry is not rewritten.
bool merge_allowed_skills(db::Tool& tool, const Json& seed_skills) {
  std::vector<std::string> stored;
  for (const std::string& id : text_list(tool.allowed_skills_json)) {
    if (!text::is_blank(id)) stored.push_back(id);
  }
  std::vector<std::string> merged;
  for (const std::vector<std::string>& side : {text_list(seed_skills), stored}) {
    for (const std::string& id : side) {
      if (!text::is_blank(id) && std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
    }
  }
  if (merged == stored) return false;
  tool.allowed_skills_json = merged;
  return true;
}

std::optional<db::Tool> find_tool(db::Session& s, const std::string& name) {
  return s.query<db::Tool>().where("tenant_id", std::string(kDemoTenantId)).where("name", name).first();
}

// An existing tool has at most its origin, address and allowed skills adjusted. Its description,
// schemas and enabled flag are kept, so a tool that was switched off stays off.
void seed_http_tools(db::Session& s, const config::Settings& settings) {
  for (const Json& seeded : demo_seed_content()["tools"]) {
    const std::string name = seeded["name"];
    const std::string url = tool_url_with_base(seeded["path"], settings);
    if (std::optional<db::Tool> tool = find_tool(s, name)) {
      bool changed = mark_existing_seed_tool(*tool);
      changed |= repoint_local_mock_tool(*tool, url);
      changed |= merge_allowed_skills(*tool, seeded["allowed_skills"]);
      if (changed) {
        tool->updated_at = utc_now();
        s.update(*tool, {"origin", "url", "allowed_skills_json", "updated_at"});
      }
      continue;
    }
    db::Tool tool;
    tool.tenant_id = kDemoTenantId;
    tool.name = name;
    tool.display_name = seeded["display_name"].get<std::string>();
    tool.description = seeded["description"].get<std::string>();
    tool.bucket = seeded["bucket"];
    tool.tool_type = "http";
    tool.method = "POST";
    tool.url = url;
    tool.input_schema = seeded["input_schema"];
    tool.output_schema = seeded["output_schema"];
    tool.allowed_skills_json = seeded["allowed_skills"];
    tool.origin = "demo_seed";
    tool.enabled = true;
    s.insert(tool);
  }
}

// ---- MCP servers ----

struct McpServerDefinition {
  // Serves as lookup key for the server row, as key into the "mcp_tools" seed content and as
  // prefix of the tool names, so a change here must be matched in the content.
  const char* name;
  const char* display_name;
  const char* description;
  // The value "stdio" makes fill_mcp_server set a command and script; with any other value both
  // are cleared.
  const char* transport;
};

constexpr std::array<McpServerDefinition, 2> kMcpServers = {{
    {"builtin_demo", "内置 Demo MCP", "内置 MCP demo server，用于验证 MCP 工具集的连接、发现与调用链路。", "builtin"},
    {"stdio_demo", "Stdio Demo MCP",
     "真实 stdio MCP mock server，用于验证 MCP client transport、初始化和 tools/list、tools/call 链路。", "stdio"},
}};

// Applied to new and existing rows alike, so these fields return to their seeded values on each
// run. A server that was disabled by hand is enabled again, in contrast to the seeded tools.
void fill_mcp_server(db::MCPServer& row, const McpServerDefinition& definition, const SeedEnvironment& env) {
  row.display_name = definition.display_name;
  row.description = definition.description;
  row.bucket = "MCP 工具";
  row.transport = definition.transport;
  row.url = std::nullopt;
  row.headers_json = Json::object();
  // The string_view makes this compare the text; comparing two const char* values would compare
  // addresses.
  if (std::string_view(definition.transport) == "stdio") {
    row.command = env.stdio_mcp_python().string();
    row.args_json = Json::array({env.stdio_mcp_script().string()});
  } else {
    row.command = std::nullopt;
    row.args_json = Json::array();
  }
  row.env_json = Json::object();
  row.cwd = std::nullopt;
  row.enabled = true;
}

void seed_mcp_servers(db::Session& s, const SeedEnvironment& env) {
  const Json& tools_by_server = demo_seed_content()["mcp_tools"];
  for (const McpServerDefinition& definition : kMcpServers) {
    std::optional<db::MCPServer> found =
        s.query<db::MCPServer>().where("tenant_id", std::string(kDemoTenantId)).where("name", definition.name).first();
    // The tools below take server.id before a new server is inserted, so the id must already be
    // set when the object is constructed.
    db::MCPServer server = found ? *found : db::MCPServer{};
    if (!found) {
      server.tenant_id = kDemoTenantId;
      server.name = definition.name;
    }
    fill_mcp_server(server, definition, env);
    // One timestamp is shared by the server and its changed tools, so rows touched in the same
    // pass carry the same time.
    const Timestamp now = utc_now();
    server.updated_at = now;
    server.last_synced_at = now;
    for (const Json& leaf : tools_by_server[definition.name]) {
      const std::string leaf_name = leaf["name"];
      // The server prefix keeps equal tool names on different servers apart. demo_seed_tool_names
      // builds its names the same way, and the two must stay in step.
      const std::string name = std::string(definition.name) + "." + leaf_name;
      if (std::optional<db::Tool> tool = find_tool(s, name)) {
        bool changed = mark_existing_seed_tool(*tool);
        // Ties the tool to the current server row again, for instance after the server was deleted
        // and created anew under another id.
        if (tool->mcp_server_id != server.id) {
          tool->mcp_server_id = server.id;
          changed = true;
        }
        if (changed) {
          tool->updated_at = now;
          s.update(*tool, {"origin", "mcp_server_id", "updated_at"});
        }
        continue;
      }
      db::Tool tool;
      tool.tenant_id = kDemoTenantId;
      tool.name = name;
      tool.display_name = leaf["display_name"].get<std::string>();
      tool.description = leaf["description"].get<std::string>();
      tool.bucket = server.bucket.empty() ? "MCP 工具" : server.bucket;
      tool.tool_type = "mcp";
      tool.method = "POST";
      tool.url = "mcp://" + std::string(definition.name) + "/" + leaf_name;
      // The bare name, without the server prefix that tool.name carries.
      tool.config_json = {{"tool", leaf_name}};
      tool.input_schema = leaf["input_schema"];
      tool.output_schema = leaf["output_schema"];
      tool.allowed_skills_json = leaf["allowed_skills"];
      tool.mcp_server_id = server.id;
      tool.origin = "demo_seed";
      tool.enabled = true;
      s.insert(tool);
    }
    if (found) {
      s.update(server);
    } else {
      s.insert(server);
    }
  }
}

// ---- weather general skill ----

constexpr const char* kWeatherSlug = "weather-zh";

// Gives nullopt both for a file that cannot be read and for one that is not valid UTF-8, since the
// content ends up in JSON, which has to be valid UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  std::optional<std::string> text = quorvia::fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Turns a folder into a JSON list of text files with path, content, size and type. Problems are
// skipped rather than reported: an unreadable or binary file is left out, and an error while
// walking ends the walk with the files found so far.
Json collect_general_skill_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code forms of the constructor and increment keep file system errors from being
  // thrown, which would otherwise break off the whole seed.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The dot test looks at the file's own name, not at the folders above it.
    if (it->is_regular_file(type_ec) && !it->path().filename().string().starts_with(".")) files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the stored list the same on every
  // machine.
  std::sort(files.begin(), files.end());
  Json out = Json::array();
  for (const std::filesystem::path& file : files) {
    std::optional<std::string> content = read_utf8(file);
    if (!content) continue;
    // generic_string writes forward slashes on every platform, so stored paths do not depend on
    // where the seed ran.
    const std::string relative = file.lexically_relative(folder).generic_string();
    const bool markdown = text::ascii_lower(file.filename().string()).ends_with(".md");
    // The size is in bytes, not characters: a file holding just 天气 has size 6, three bytes for
    // each character in UTF-8.
    out.push_back({{"path", relative},
                   {"content", *content},
                   {"size", content->size()},
                   {"mime_type", markdown ? "text/markdown" : "text/plain"}});
  }
  return out;
}

// Seeds the skill from its package folder when that holds a SKILL.md and yields at least one
// readable file, and otherwise from the single markdown file. A missing, invalid or blank markdown
// source ends the function without touching a stored row.
void seed_weather_general_skill(db::Session& s, const SeedEnvironment& env) {
  const std::filesystem::path folder = env.weather_package_dir();
  std::error_code ec;
  Json files = Json::array();
  if (std::filesystem::is_directory(folder, ec) && std::filesystem::is_regular_file(folder / "SKILL.md", ec)) {
    files = collect_general_skill_folder(folder);
  }
  const std::filesystem::path source = files.empty() ? env.weather_markdown_file() : folder / "SKILL.md";
  std::optional<std::string> markdown = read_utf8(source);
  if (!markdown) return;
  const std::string trimmed = text::trim(*markdown);
  if (trimmed.empty()) return;
  // Decides more than the file list: a new packaged skill gets the bash runtime and source
  // metadata, a markdown-only one gets python and empty metadata.
  const bool packaged = !files.empty();
  const Json source_metadata = {{"source", folder.filename().string()}};
  const Json default_permissions = {{"network", true}, {"python", true}};

  std::optional<db::GeneralSkill> found =
      s.query<db::GeneralSkill>().where("tenant_id", std::string(kDemoTenantId)).where("slug", kWeatherSlug).first();
  if (!found) {
    db::GeneralSkill row;
    row.tenant_id = kDemoTenantId;
    row.slug = kWeatherSlug;
    row.name = "中国城市天气";
    row.description = "中国城市天气查询工具";
    row.homepage = "https://wttr.in/";
    row.skill_markdown = trimmed;
    row.skill_files_json = files;
    row.metadata_json = packaged ? source_metadata : Json::object();
    row.status = "published";
    row.permissions_json = default_permissions;
    row.runtime_config_json = {{"runtime", packaged ? "bash" : "python"}, {"timeout_seconds", 12}};
    s.insert(row);
    return;
  }
  db::GeneralSkill& row = *found;
  // The comparison uses the trimmed text because that is what gets stored; with the raw text, a
  // trailing newline in the file would make the row look stale on every run. The other package
  // files are not compared, just checked for being absent from the row.
  const bool stale = row.skill_markdown != trimmed || row.status != "published" ||
                     (packaged && (!row.skill_files_json.is_array() || row.skill_files_json.empty()));
  if (!stale) return;
  // From here on, descriptive and configuration fields are filled only where empty, so user edits
  // stay, while the markdown, the status and a packaged file list are replaced.
  if (row.name.empty()) row.name = "中国城市天气";
  if (!row.description || row.description->empty()) row.description = "中国城市天气查询工具";
  if (!row.homepage || row.homepage->empty()) row.homepage = "https://wttr.in/";
  row.skill_markdown = trimmed;
  if (packaged) {
    row.skill_files_json = files;
    if (is_empty_value(row.metadata_json)) row.metadata_json = source_metadata;
  }
  row.status = "published";
  if (is_empty_value(row.permissions_json)) row.permissions_json = default_permissions;
  if (is_empty_value(row.runtime_config_json)) row.runtime_config_json = {{"runtime", "bash"}, {"timeout_seconds", 12}};
  row.updated_at = utc_now();
  s.update(row);
}

// ---- publishing ----

void archive_seed_default_agent(db::Session& s) {
  // Hides the tenant's default agent, found by its fixed id, if its metadata marks it as seed-made
  // or is empty. A default agent with other metadata is left as it is.
  std::optional<db::AgentProfile> agent = s.find<db::AgentProfile>("agent_" + std::string(kDemoTenantId) + "_default");
  if (!agent) return;
  const Json& meta = agent->metadata_json;
  const bool ours = is_empty_value(meta) || json::is_true(meta, "is_default_employee") ||
                    json::get_string(meta, "created_by") == "admin" ||
                    json::get_string(meta, "owner_user_id") == "admin";
  if (!ours) return;
  // meta refers into the agent, so a copy is changed and moved back afterwards. Other keys in the
  // metadata survive.
  Json metadata = meta.is_object() ? meta : Json::object();
  // This flag also makes the ownership test above succeed on later runs, so an agent set back to
  // active is archived again at the next seed.
  metadata["is_default_employee"] = true;
  metadata["hidden_from_tavrin"] = true;
  metadata["archived_by_seed"] = true;
  agent->metadata_json = stamped(std::move(metadata));
  agent->status = "archived";
  agent->updated_at = utc_now();
  s.update(*agent, {"metadata_json", "status", "updated_at"});
}

// Reads the seeded rows back from the session to get their ids, so it has to run after they are
// flushed. Rows that are not found are skipped, and the overall agent and the weather skill get
// their owner keys stamped again each time.
void publish_seeded_system_resources(db::Session& s) {
  if (std::optional<db::AgentProfile> overall = s.find<db::AgentProfile>(overall_agent_id(kDemoTenantId))) {
    overall->metadata_json = stamped(overall->metadata_json);
    s.update(*overall, {"metadata_json"});
  }
  archive_seed_default_agent(s);
  const Json owner = stamped(Json::object());
  for (const Json& card : demo_seed_content()["skills"]) {
    std::optional<db::Skill> skill = s.query<db::Skill>()
                                         .where("tenant_id", std::string(kDemoTenantId))
                                         .where("skill_id", card["skill_id"].get<std::string>())
                                         .first();
    if (!skill) continue;
    // The binding follows the row: a skill that is no longer published is bound as inactive
    // instead of being offered.
    agents::ensure_open_gallery_binding(
        s, kDemoTenantId, agents::kResourceSkill, skill->id,
        skill->status == "published" ? agents::kBindingActive : agents::kBindingInactive, owner);
  }
  // Covers the HTTP tools under "tools"; the dotted MCP tools are given no binding in this
  // function.
  for (const Json& definition : demo_seed_content()["tools"]) {
    std::optional<db::Tool> tool = find_tool(s, definition["name"]);
    if (!tool) continue;
    agents::ensure_open_gallery_binding(s, kDemoTenantId, agents::kResourceTool, tool->id,
                                        tool->enabled ? agents::kBindingActive : agents::kBindingInactive, owner);
  }
  std::optional<db::GeneralSkill> weather =
      s.query<db::GeneralSkill>().where("tenant_id", std::string(kDemoTenantId)).where("slug", kWeatherSlug).first();
  if (weather) {
    weather->metadata_json = stamped(weather->metadata_json);
    s.update(*weather, {"metadata_json"});
    agents::ensure_open_gallery_binding(
        s, kDemoTenantId, agents::kResourceGeneralSkill, weather->id,
        weather->status == "published" ? agents::kBindingActive : agents::kBindingInactive, owner);
  }
}

// ---- default model ----

void seed_demo_model(db::Session& s, const config::Settings& settings, const SeedEnvironment& env) {
  // Any default model of the tenant blocks the seed, including one a user added or one that is
  // disabled, so there is never a second default from here.
  const bool has_default = s.query<db::ModelConfig>()
                               .where("tenant_id", std::string(kDemoTenantId))
                               .where("is_default", static_cast<std::int64_t>(1))
                               .count() > 0;
  if (has_default) return;
  if (!settings.demo_model_configured()) {
    seed_log().info("未設定 DEMO_MODEL_*,略過預設模型 seed;可用 POST /api/enterprise/model-configs 新增模型(見 README)");
    return;
  }
  // A refusal is logged and the function returns normally, so the rest of the seed still gets
  // committed.
  if (std::optional<std::string> refusal = settings.demo_model_seed_refusal()) {
    seed_log().warning("拒絕 seed 預設模型:" + *refusal);
    return;
  }
  // Stray spaces or newlines around configured values would otherwise become part of the address
  // and the encrypted key.
  const std::string base_url = text::trim(settings.demo_model_base_url);
  const std::string key = text::trim(settings.demo_model_api_key);
  db::ModelConfig row;
  row.tenant_id = kDemoTenantId;
  row.name = settings.demo_model_name;
  row.provider = "openai_compatible";
  row.base_url = base_url;
  // A caller that supplies secrets has the key encrypted with those; otherwise the one-argument
  // overload picks its own.
  row.api_key_encrypted = env.secrets ? security::encrypt_secret(key, *env.secrets) : security::encrypt_secret(key);
  row.model = text::trim(settings.demo_model_name);
  row.temperature = 0.2;
  row.max_output_tokens = 8192;
  row.is_default = true;
  row.enabled = true;
  s.insert(row);
  seed_log().info("已建立預設模型設定:" + base_url);
}

}  // namespace

// For tenant "t1" this gives "agent_t1_overall". Stored rows are found by this id, so changing the
// format would leave the old agent behind and create a new one.
std::string overall_agent_id(std::string_view tenant_id) { return "agent_" + std::string(tenant_id) + "_overall"; }

std::filesystem::path gallery_seed_fixture_path() { return SeedEnvironment::from_paths().gallery_fixture(); }

std::filesystem::path SeedEnvironment::gallery_fixture() const {
  return resource_dir / "app" / "db" / "seed_fixtures" / "tavrin_admin_gallery_seed.json";
}

std::filesystem::path SeedEnvironment::weather_package_dir() const {
  return resource_dir / "app" / "db" / "seed_fixtures" / "weather-zh";
}

std::filesystem::path SeedEnvironment::weather_markdown_file() const {
  return resource_dir / "app" / "db" / "seed_fixtures" / "weather-zh.md";
}

std::filesystem::path SeedEnvironment::stdio_mcp_script() const {
  return resource_dir / "mock_servers" / "mcp_stdio_server.py";
}

// A frozen installation uses its bundled interpreter if that file really exists; in all other
// cases the system interpreter's fixed path is returned without checking it.
std::filesystem::path SeedEnvironment::stdio_mcp_python() const {
  if (frozen) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundled_python, ec)) return bundled_python;
  }
  return "/usr/bin/python3";
}

SeedEnvironment SeedEnvironment::from_paths() {
  SeedEnvironment env;
  env.resource_dir = paths::resource_dir();
  env.frozen = paths::is_frozen();
  env.bundled_python = general_skills::bundled_python();
  return env;
}

// Adds missing graph keys and leaves present ones alone, so running it on its own result changes
// nothing. Nodes a, b, c without further keys give start a, terminal [c], and the edges a to b
// with priority 0 and b to c with priority 1.
Json skill_content_graph(Json content) {
  if (!content.is_object()) content = Json::object();
  const std::vector<std::string> ids = node_ids(content);
  // Without a usable node id there is nothing to link, so the missing keys get empty values.
  if (ids.empty()) {
    if (!content.contains("nodes")) content["nodes"] = Json::array();
    if (!content.contains("edges")) content["edges"] = Json::array();
    if (!content.contains("start_node_id")) content["start_node_id"] = "";
    if (!content.contains("terminal_node_ids")) content["terminal_node_ids"] = Json::array();
    return content;
  }
  if (!content.contains("start_node_id")) content["start_node_id"] = ids.front();
  if (!content.contains("terminal_node_ids")) content["terminal_node_ids"] = Json::array({ids.back()});
  if (!content.contains("edges")) {
    Json edges = Json::array();
    // Writing i + 1 < size() stops one before the last node, so a single node gets no edges.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      edges.push_back({{"source_node_id", ids[i]},
                       {"next_node_id", ids[i + 1]},
                       {"condition", ""},
                       {"priority", i},
                       {"label", ""}});
    }
    content["edges"] = std::move(edges);
  }
  return content;
}

// Reads the tool names from a gallery fixture. A missing file, broken JSON or an unexpected shape
// yields an empty set instead of an error, and single rows without a usable name are skipped.
std::set<std::string> seed_tool_names(const std::filesystem::path& fixture) {
  std::set<std::string> names;
  std::optional<std::string> text = quorvia::fs::read_file(fixture);
  if (!text) return names;
  std::optional<Json> parsed = json::try_parse(*text, json::kStoredMaxDepth);
  if (!parsed || !parsed->is_object()) return names;
  auto tools = parsed->find("tools");
  if (tools == parsed->end() || !tools->is_array()) return names;
  for (const Json& row : *tools) {
    if (!row.is_object()) continue;
    std::string name = text::trim(json::get_string(row, "name"));
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

std::set<std::string> seed_tool_names() { return seed_tool_names(gallery_seed_fixture_path()); }

// Unites the names of the HTTP tools, the MCP tools in "server.tool" form and the gallery fixture;
// a name found in several sources appears once.
std::set<std::string> demo_seed_tool_names() {
  std::set<std::string> names;
  const Json& content = demo_seed_content();
  for (const Json& tool : content["tools"]) names.insert(tool["name"].get<std::string>());
  for (const auto& [server, leaves] : content["mcp_tools"].items()) {
    for (const Json& leaf : leaves) names.insert(server + "." + leaf["name"].get<std::string>());
  }
  names.merge(seed_tool_names());
  return names;
}

// The order matters: the tenant comes before the rows that carry its id, and the overall agent and
// resources exist before they are published. The commit comes after every step, so an exception
// thrown on the way means it is not reached.
void seed_demo_data(db::Session& session, const config::Settings& settings, const SeedEnvironment& environment) {
  ensure_tenant(session);
  ensure_persona(session);
  ensure_demo_user(session, settings);
  ensure_admin(session, settings);
  ensure_seed_agents(session);
  seed_skills(session);
  seed_http_tools(session, settings);
  seed_mcp_servers(session, environment);
  seed_weather_general_skill(session, environment);
  // Publishing finds the new rows by query, so the pending inserts have to reach the database
  // first.
  session.flush();
  publish_seeded_system_resources(session);
  seed_tavrin_admin_gallery(session, environment.gallery_fixture());
  seed_demo_model(session, settings, environment);
  session.commit();
}

void seed_demo_data(db::Session& session, const config::Settings& settings) {
  seed_demo_data(session, settings, SeedEnvironment::from_paths());
}

}  // namespace quorvia::seed
