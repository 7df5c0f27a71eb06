// Tables of tenants, their accounts and their per-tenant settings rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// A tenant (organisation); its id is given by the creator.
struct Tenant {
  static constexpr std::string_view kTable = "tenants";
  // Empty because no id is generated here: id below has no new_id initialiser, so it stays an
  // empty string until the creator sets it.
  static constexpr std::string_view kIdPrefix = "";
  std::string id;
  std::string name;
  // Evaluated for each constructed object and separately from updated_at, so the two can differ
  // slightly in a new row; equality is no reliable sign that a row was never changed.
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  // V is any visitor with a matching column(name, member, options...), so one listing can serve
  // different jobs. A field left out here reaches no visitor, and renaming the C++ member leaves
  // the stored name, a separate string, as it was.
  template <class V>
  static void columns(V& v) {
    v.column("id", &Tenant::id, primary_key);
    v.column("name", &Tenant::name);
    v.column("created_at", &Tenant::created_at);
    v.column("updated_at", &Tenant::updated_at);
  }
};

// An account of a tenant.
struct User {
  static constexpr std::string_view kTable = "users";
  static constexpr std::string_view kIdPrefix = "user";
  // Drawn when the object is constructed, so other rows can refer to the id before this one is
  // stored.
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string username;
  std::optional<std::string> display_name;
  std::string role = "member";
  std::string password_hash;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &User::id, primary_key);
    v.column("tenant_id", &User::tenant_id, indexed);
    v.column("username", &User::username, indexed);
    v.column("display_name", &User::display_name);
    v.column("role", &User::role, indexed);
    v.column("password_hash", &User::password_hash);
    v.column("created_at", &User::created_at);
    v.column("updated_at", &User::updated_at);
    // Usernames are unique within a tenant, not globally: (t1, admin) and (t2, admin) can coexist,
    // while a second (t1, admin) conflicts. A lookup therefore needs the tenant as well.
    v.unique("uq_user_tenant_username", {"tenant_id", "username"});
  }
};

// The tenant's persona system prompt; one row per tenant, keyed by the tenant id.
struct PersonaConfig {
  static constexpr std::string_view kTable = "persona_configs";
  static constexpr std::string_view kIdPrefix = "";
  std::string tenant_id;
  std::string system_prompt;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    // The primary key on tenant_id is what holds the table to one row per tenant; changing a
    // prompt means updating that row, since a second insert conflicts.
    v.column("tenant_id", &PersonaConfig::tenant_id, primary_key);
    v.column("system_prompt", &PersonaConfig::system_prompt);
    v.column("created_at", &PersonaConfig::created_at);
    v.column("updated_at", &PersonaConfig::updated_at);
  }
};

// Chat-view switches and agent-loop limits of a tenant; one row per tenant, keyed by the tenant id.
struct UIConfig {
  static constexpr std::string_view kTable = "ui_configs";
  static constexpr std::string_view kIdPrefix = "";
  std::string tenant_id;
  bool show_thinking_trace = true;
  bool show_skill_trace = true;
  bool show_tool_trace = true;
  std::int64_t reflection_max_rounds = 1;
  std::int64_t agent_loop_max_actions = 6;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("tenant_id", &UIConfig::tenant_id, primary_key);
    v.column("show_thinking_trace", &UIConfig::show_thinking_trace);
    v.column("show_skill_trace", &UIConfig::show_skill_trace);
    v.column("show_tool_trace", &UIConfig::show_tool_trace);
    v.column("reflection_max_rounds", &UIConfig::reflection_max_rounds);
    v.column("agent_loop_max_actions", &UIConfig::agent_loop_max_actions);
    v.column("created_at", &UIConfig::created_at);
    v.column("updated_at", &UIConfig::updated_at);
  }
};

}  // namespace quorvia::db
