// Tables of staff members (agents), their usage by users and their model and resource bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// One staff member of a tenant; the overall agent (is_overall) holds the tenant's shared gallery.
struct AgentProfile {
  static constexpr std::string_view kTable = "agent_profiles";
  static constexpr std::string_view kIdPrefix = "agent";
  // kIdPrefix is a static constexpr member, so it is ready before any instance initialiser runs;
  // each new object gets its own id.
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string name;
  // Optional, so a missing description stays distinct from an empty one; the same holds for
  // persona_prompt.
  std::optional<std::string> description;
  std::optional<std::string> persona_prompt;
  bool is_overall = false;
  std::string status = "active";
  // Starts as an empty object rather than JSON null or an array. Keep it an object: merging
  // top-level members with json_merge_top fails on an array such as [1].
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentProfile::id, primary_key);
    v.column("tenant_id", &AgentProfile::tenant_id, indexed);
    v.column("name", &AgentProfile::name);
    v.column("description", &AgentProfile::description);
    v.column("persona_prompt", &AgentProfile::persona_prompt);
    // Indexed but not unique, so the table itself accepts several rows with is_overall set for one
    // tenant; code that expects a single one has to ensure that itself.
    v.column("is_overall", &AgentProfile::is_overall, indexed);
    v.column("status", &AgentProfile::status, indexed);
    v.column("metadata_json", &AgentProfile::metadata_json);
    v.column("created_at", &AgentProfile::created_at);
    v.column("updated_at", &AgentProfile::updated_at);
    // A name can be used once per tenant, whatever the row's status: an agent that is no longer
    // active still occupies its name.
    v.unique("uq_agent_profile_tenant_name", {"tenant_id", "name"});
  }
};

// A user has chosen a staff member in the chat view; updated_at is the last time.
struct AgentUsage {
  static constexpr std::string_view kTable = "agent_usages";
  static constexpr std::string_view kIdPrefix = "agentuse";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string user_id;
  std::string agent_id;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  // Set to the construction time only; choosing the same agent again has to assign it anew for it
  // to remain the last time of use.
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentUsage::id, primary_key);
    v.column("tenant_id", &AgentUsage::tenant_id, indexed);
    v.column("user_id", &AgentUsage::user_id, indexed);
    v.column("agent_id", &AgentUsage::agent_id, indexed);
    v.column("metadata_json", &AgentUsage::metadata_json);
    v.column("created_at", &AgentUsage::created_at);
    v.column("updated_at", &AgentUsage::updated_at);
    // One row per user and agent within a tenant, so a repeated choice updates the existing row
    // instead of adding one. These rows record who used what, not how often.
    v.unique("uq_agent_usage_user_agent", {"tenant_id", "user_id", "agent_id"});
  }
};

// The model configuration a staff member uses for one role.
struct AgentModelBinding {
  static constexpr std::string_view kTable = "agent_model_bindings";
  static constexpr std::string_view kIdPrefix = "agentmodel";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  // A binding built without a role lands in "default", and so competes for the one default slot of
  // its agent.
  std::string role = "default";
  std::string model_config_id;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentModelBinding::id, primary_key);
    v.column("tenant_id", &AgentModelBinding::tenant_id, indexed);
    v.column("agent_id", &AgentModelBinding::agent_id, indexed);
    v.column("role", &AgentModelBinding::role, indexed);
    v.column("model_config_id", &AgentModelBinding::model_config_id, indexed);
    v.column("created_at", &AgentModelBinding::created_at);
    v.column("updated_at", &AgentModelBinding::updated_at);
    // model_config_id is left out of the key on purpose of the rule: one role has one model. With
    // (t1, a1, default) bound to m1, a second row binding it to m2 conflicts, while (t1, a1,
    // other) may use m1 or m2.
    v.unique("uq_agent_model_binding", {"tenant_id", "agent_id", "role"});
  }
};

// A resource (skill, general skill, knowledge base or tool) visible to a staff member.
struct AgentResourceBinding {
  static constexpr std::string_view kTable = "agent_resource_bindings";
  static constexpr std::string_view kIdPrefix = "agentres";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  // Tells which kind of resource resource_id refers to; the id alone is not enough to find the
  // resource.
  std::string resource_type;
  std::string resource_id;
  std::string status = "active";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentResourceBinding::id, primary_key);
    v.column("tenant_id", &AgentResourceBinding::tenant_id, indexed);
    v.column("agent_id", &AgentResourceBinding::agent_id, indexed);
    v.column("resource_type", &AgentResourceBinding::resource_type, indexed);
    v.column("resource_id", &AgentResourceBinding::resource_id, indexed);
    v.column("status", &AgentResourceBinding::status, indexed);
    v.column("metadata_json", &AgentResourceBinding::metadata_json);
    v.column("created_at", &AgentResourceBinding::created_at);
    v.column("updated_at", &AgentResourceBinding::updated_at);
    // The type is part of the key, so equal ids of two different types can both be bound to one
    // agent. Status is not part of it: a binding that is no longer active still holds its place,
    // and binding the resource again means updating that row.
    v.unique("uq_agent_resource", {"tenant_id", "agent_id", "resource_type", "resource_id"});
  }
};

}  // namespace quorvia::db
