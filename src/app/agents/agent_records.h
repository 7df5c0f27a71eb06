// Request and answer records of the staff (agents) API: agents and their resource bindings, imports between
// agents, per-role model bindings and the work record. Values outside a listed set are refused by validation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"

namespace quorvia::agents {

// Shared by the binding input and the import request, so both accept the same four types.
inline rec::OneOf resource_types() { return rec::one_of({"skill", "general_skill", "knowledge_base", "tool"}); }

// Only tenant_id is marked required. A missing name passes this record, and create_agent then
// treats it as empty and refuses it with 400.
struct AgentProfileCreateRequest {
  std::string tenant_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> persona_prompt;
  bool is_overall = false;
  // Used by create_agent for agents that are not overall: "copy" takes over the scope of a source
  // agent, while "blank" starts with none. An overall agent is created without copying, whatever
  // the mode.
  std::string source_mode = "copy";
  // When absent or empty in "copy" mode, the tenant's overall agent serves as the source.
  std::optional<std::string> copy_from_agent_id;
  Json metadata = Json::object();

  // Hands each member to the visitor under its JSON key, with the rules its value must meet. A new
  // member has to be added here too, or the visitor never sees it.
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name);
    v("description", description);
    v("persona_prompt", persona_prompt);
    v("is_overall", is_overall);
    v("source_mode", source_mode, rec::one_of({"copy", "blank"}));
    v("copy_from_agent_id", copy_from_agent_id);
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

// An absent (or null) field leaves the stored value as it is.
struct AgentProfileUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> name;
  // An empty string is a value, not an absence: it replaces the stored text, and the answer then
  // shows null.
  std::optional<std::string> description;
  std::optional<std::string> persona_prompt;
  std::optional<std::string> status;
  // An object replaces the stored metadata except for the creator keys that update_agent keeps.
  // Null means no change, which is why the rule below admits it where the create request does not.
  std::optional<Json> metadata;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name);
    v("description", description);
    v("persona_prompt", persona_prompt);
    v("status", status, rec::one_of({"active", "archived"}));
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

// Filled by binding_read from a stored row, so its fields carry no validation rules.
struct AgentResourceBindingRead {
  std::string id;
  std::string tenant_id;
  std::string agent_id;
  std::string resource_type;
  std::string resource_id;
  // Can hold more than the two values the input accepts, since agent_resources returns bindings
  // whatever their status.
  std::string status;
  Json metadata = Json::object();
  std::string created_at;
  std::string updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("agent_id", agent_id);
    v("resource_type", resource_type);
    v("resource_id", resource_id);
    v("status", status);
    v("metadata", metadata);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct AgentProfileRead {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::optional<std::string> description;  // null when empty
  // Null when empty, like the description.
  std::optional<std::string> persona_prompt;
  bool is_overall = false;
  std::string status;
  // In the agent list this also carries two marks telling whether the caller has used the agent;
  // agent_read adds them to the answer only.
  Json metadata = Json::object();
  // Holds the bindings that pass the summary filter, so it can be shorter than what
  // agent_resources returns for the same agent.
  std::vector<AgentResourceBindingRead> resources;
  std::string created_at;
  std::string updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("name", name);
    v("description", description);
    v("persona_prompt", persona_prompt);
    v("is_overall", is_overall);
    v("status", status);
    v("metadata", metadata);
    v("resources", resources);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct AgentScopeRead {
  std::string tenant_id;
  std::vector<AgentProfileRead> agents;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id);
    v("agents", agents);
  }
};

struct AgentResourceBindingInput {
  std::string resource_type;
  std::string resource_id;
  // An item that gives only a type and an id is therefore bound as active.
  std::string status = "active";
  Json metadata = Json::object();

  template <class V>
  void fields(V& v) {
    v("resource_type", resource_type, rec::required, resource_types());
    v("resource_id", resource_id, rec::required);
    v("status", status, rec::one_of({"active", "inactive"}));
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

// The list is the whole set the agent should hold after the call, not a set of changes.
struct AgentResourcesUpdateRequest {
  std::string tenant_id;
  // Not marked required, and an empty list removes every binding of the agent.
  std::vector<AgentResourceBindingInput> resources;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("resources", resources);
  }
};

struct AgentSkillRollbackRequest {
  std::string tenant_id;
  std::string version;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("version", version, rec::required);
  }
};

// One request covers a single resource type; the ids in the list are all read as ids of that type.
struct AgentResourceImportRequest {
  std::string tenant_id;
  std::string source_agent_id;
  std::string resource_type;
  std::vector<std::string> resource_ids;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("source_agent_id", source_agent_id, rec::required);
    v("resource_type", resource_type, rec::required, resource_types());
    v("resource_ids", resource_ids);
  }
};

// ---- model roles -------------------------------------------------------------------------------------------

struct AgentModelBindingInput {
  // Must be one of the five roles listed in the rule below.
  std::string role;
  std::string model_config_id;

  template <class V>
  void fields(V& v) {
    v("role", role, rec::required, rec::one_of({"default", "router", "step", "response", "general_skill"}));
    v("model_config_id", model_config_id, rec::required);
  }
};

struct AgentModelsUpdateRequest {
  std::string tenant_id;
  std::vector<AgentModelBindingInput> bindings;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("bindings", bindings);
  }
};

struct AgentModelBindingRead {
  std::string role;
  std::string model_config_id;
  std::string model_config_name;
  bool model_config_enabled = false;
  std::string updated_at;

  template <class V>
  void fields(V& v) {
    v("role", role);
    v("model_config_id", model_config_id);
    v("model_config_name", model_config_name);
    v("model_config_enabled", model_config_enabled);
    v("updated_at", updated_at);
  }
};

// Tells which model a role ends up with and where it comes from. The two model fields can be null,
// unlike those of a stored binding, because the source can be "none".
struct AgentEffectiveModelRead {
  std::string role;
  std::string source;  // "agent", "tenant_default" or "none"
  std::optional<std::string> model_config_id;
  std::optional<std::string> model_config_name;

  template <class V>
  void fields(V& v) {
    v("role", role);
    v("source", source);
    v("model_config_id", model_config_id);
    v("model_config_name", model_config_name);
  }
};

// Keeps the agent's own bindings apart from the models in effect, which can also come from the
// tenant default.
struct AgentModelsRead {
  std::string agent_id;
  std::vector<AgentModelBindingRead> bindings;
  std::vector<AgentEffectiveModelRead> effective;

  template <class V>
  void fields(V& v) {
    v("agent_id", agent_id);
    v("bindings", bindings);
    v("effective", effective);
  }
};

// ---- work record -------------------------------------------------------------------------------------------

struct AgentWorkRecordReplyStatsRead {
  std::int64_t total = 0;
  std::int64_t today = 0;
  // The map orders its keys as text, and zero-padded year-month-day text sorts as dates do: a key
  // ending in 09-30 comes before one ending in 10-01 of the same year.
  std::map<std::string, std::int64_t> by_day;  // local "YYYY-MM-DD" -> replies, in date order

  template <class V>
  void fields(V& v) {
    v("total", total);
    v("today", today);
    v("by_day", by_day);
  }
};

struct AgentWorkRecordEventRead {
  std::string id;
  // Says what sort of work the event is about, while phase says which moment of it the timestamp
  // marks.
  std::string kind;   // "chat", "task", "sop", "tool", "knowledge" or "skill"
  std::string phase;  // "reply", "last_run", "next_run" or "assigned"
  std::string timestamp;
  std::string label;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("phase", phase);
    v("timestamp", timestamp);
    v("label", label);
  }
};

struct AgentWorkRecordRead {
  std::string agent_id;
  std::string timezone;
  std::string generated_at;
  AgentWorkRecordReplyStatsRead reply_stats;
  std::vector<AgentWorkRecordEventRead> events;

  template <class V>
  void fields(V& v) {
    v("agent_id", agent_id);
    v("timezone", timezone);
    v("generated_at", generated_at);
    v("reply_stats", reply_stats);
    v("events", events);
  }
};

}  // namespace quorvia::agents
