/*
 * Adds the demo tenant, its persona, two accounts and the overall agent where they are missing,
 * and lists the tool names that belong to the seeds. seed_demo_data runs the ensure_ steps on one
 * session and commits after the last, so a step that throws leaves nothing committed. Each step
 * looks for its row first and returns when it is there; only ensure_admin may alter an existing
 * row. The tool name functions read the fixture file and take no part in the seeding.
 */
#include "app/db/seed.h"

#include <optional>
#include <string>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"
#include "app/security/passwords.h"

namespace quorvia::db {
namespace {

const logging::Logger& seed_log() {
  static const logging::Logger logger("tavrin.seed");
  return logger;
}

// Sets the eight owner keys that mark a seeded row as the administrator's; other keys are kept.
void apply_system_seed_metadata(Json& metadata) {
  // Anything but an object, such as null or a list, is replaced by an empty object, and what it
  // held is lost.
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

void ensure_tenant(Session& s) {
  if (s.find<Tenant>(kDemoTenantId)) return;
  Tenant tenant;
  tenant.id = kDemoTenantId;
  tenant.name = kDemoTenantName;
  s.insert(tenant);
}

void ensure_persona(Session& s) {
  // A persona is keyed by its tenant's id, so a tenant has at most one.
  if (s.find<PersonaConfig>(kDemoTenantId)) return;
  PersonaConfig persona;
  persona.tenant_id = kDemoTenantId;
  persona.system_prompt = DEFAULT_PERSONA_PROMPT;
  s.insert(persona);
}

// Looks up by tenant and username, not by id, so an account created under another id is recognised
// and not added twice.
std::optional<User> find_user(Session& s, std::string_view username) {
  return s.query<User>()
      .where("tenant_id", std::string(kDemoTenantId))
      .where("username", std::string(username))
      .first();
}

void ensure_demo_user(Session& s, const config::Settings& settings) {
  if (find_user(s, kDemoUserName)) return;
  User user;
  user.id = kDemoUserName;
  user.tenant_id = kDemoTenantId;
  user.username = kDemoUserName;
  user.display_name = "Demo User";
  // The password setting is read only when the account is created; changing it later leaves the
  // stored hash alone.
  user.password_hash = security::hash_password(settings.demo_user_password, settings);
  s.insert(user);
}

void ensure_admin(Session& s, const config::Settings& settings) {
  if (auto admin = find_user(s, kAdminUserName)) {
    // The role is the one thing the seed enforces, so a demoted admin account gets its rights back
    // at the next pass.
    if (admin->role != "admin") {
      admin->role = "admin";
      admin->updated_at = utc_now();
      // Only the two named columns are written, so the account's display name and password hash
      // stay as they are.
      s.update(*admin, {"role", "updated_at"});
      seed_log().info("Restored the administrator role of the demo admin account");
    }
    return;
  }
  User admin;
  admin.id = kAdminUserName;
  admin.tenant_id = kDemoTenantId;
  admin.username = kAdminUserName;
  admin.display_name = "Administrator";
  admin.role = "admin";
  admin.password_hash = security::hash_password(settings.demo_admin_password, settings);
  s.insert(admin);
}

// The tenant's overall agent holds the shared gallery; an existing row with that id is kept whatever its status.
void ensure_seed_agents(Session& s) {
  // For the demo tenant this is "agent_tenant_demo_overall".
  const std::string id = overall_agent_id(kDemoTenantId);
  if (s.find<AgentProfile>(id)) return;
  AgentProfile agent;
  agent.id = id;
  agent.tenant_id = kDemoTenantId;
  agent.name = "整体智能体";
  agent.description = "全局资源池";
  agent.is_overall = true;
  agent.status = "active";
  apply_system_seed_metadata(agent.metadata_json);
  s.insert(agent);
}

}  // namespace

std::string overall_agent_id(std::string_view tenant_id) { return "agent_" + std::string(tenant_id) + "_overall"; }

std::filesystem::path gallery_seed_fixture_path() {
  return paths::resource_dir() / "app" / "db" / "seed_fixtures" / "tavrin_admin_gallery_seed.json";
}

// A missing file, broken JSON, a root that is no object or a "tools" that is no list each end in
// an empty set, not an error. Rows that are no objects are skipped one by one.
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

std::set<std::string> demo_seed_tool_names() {
  std::set<std::string> names = {"order.query",         "order.archive_query", "product.purchase",         "order.add",
                                 "product.price_query", "builtin_demo.echo",   "stdio_demo.product_lookup"};
  // A fixture name that is already in the built-in list is kept once, since the result is a set.
  names.merge(seed_tool_names());
  return names;
}

void seed_demo_data(Session& session, const config::Settings& settings) {
  // The tenant goes first, as the rows after it carry its id.
  ensure_tenant(session);
  ensure_persona(session);
  ensure_demo_user(session, settings);
  ensure_admin(session, settings);
  ensure_seed_agents(session);
  session.commit();
}

void seed_demo_data(Session& session) { seed_demo_data(session, config::get_settings()); }

}  // namespace quorvia::db
