// What a reflection retry derives from the reviewer's verdict and the session alone: whether to review, and the tool
// call.
#include "app/core/reflection_retry.h"

#include <algorithm>
#include <utility>

#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/skill_graph_walk.h"

namespace quorvia::core {

namespace {

// An absent and a blank value both become an empty string, so callers need a single emptiness
// test.
std::string trimmed(const std::optional<std::string>& value) { return text::trim(value.value_or("")); }

// Either sign is enough: the tool type or the name prefix. Such tools take their argument from the
// user's message, not from the slots.
bool is_general_skill_pseudo_tool(const db::Tool& tool) {
  return tool.tool_type == "general_skill" || tool.name.starts_with(kGeneralSkillToolPrefix);
}

// The input fields of a tool: the schema's properties, then the required names not among them.
std::vector<std::string> input_fields(const Json& schema) {
  // With properties a and b and required [b, c] the fields are a, b, c. Keeping c matters, because
  // a required name without a property could otherwise never be filled from the slots.
  std::vector<std::string> fields;
  if (!schema.is_object()) return fields;
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    for (const auto& [name, definition] : properties->items()) fields.push_back(name);
  }
  if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const Json& entry : *required) {
      std::string name = json::value_text(entry);
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(std::move(name));
    }
  }
  return fields;
}

std::vector<std::string> required_fields(const Json& schema) {
  std::vector<std::string> fields;
  if (!schema.is_object()) return fields;
  if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const Json& entry : *required) fields.push_back(json::value_text(entry));
  }
  return fields;
}

bool slot_value_present(const Json& slots, const std::string& field) {
  if (!slots.is_object()) return false;
  const auto it = slots.find(field);
  // Null and "" count as missing, while 0, false, an empty array and a string of spaces count as
  // values and are passed on.
  return it != slots.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The arguments the slots give a tool, and whether the session already called it with exactly those.
std::pair<Json, bool> arguments_from_slots(const db::Tool& tool, const Json& slots) {
  Json arguments = Json::object();
  for (const std::string& field : input_fields(tool.input_schema)) {
    // Fields without a usable slot are left out rather than set to null, which lets
    // tool_call_from_reflection find a missing required field by its absence.
    if (slot_value_present(slots, field)) arguments[field] = slots[field];
  }
  const std::string signature = tool_signature(tool.name, arguments);
  // The history is read from the same slots. Name and arguments both go into the signature, so one
  // changed slot value makes the call a new one.
  const std::vector<Json> history = tool_call_history(slots);
  const bool called = std::any_of(history.begin(), history.end(),
                                  [&](const Json& item) { return tool_history_signature(item) == signature; });
  return {std::move(arguments), called};
}

bool allowed_in_active_skill(const db::Tool& tool, const db::ChatSession& chat_session) {
  const std::string active = trimmed(chat_session.active_skill_id);
  // No active skill, or a list that is empty or not an array, means no restriction. Otherwise the
  // active skill's id must be in the list.
  if (active.empty() || !tool.allowed_skills_json.is_array() || tool.allowed_skills_json.empty()) return true;
  return std::any_of(tool.allowed_skills_json.begin(), tool.allowed_skills_json.end(),
                     [&](const Json& entry) { return json::value_text(entry) == active; });
}

}  // namespace

// A verdict without a target skill means the current one. With "s1" active, a target of "s2" is
// refused, and so is a verdict that names no tool.
bool reflection_tool_retry_targets_current_skill(const ReflectionDecision& reflection,
                                                 const db::ChatSession& chat_session) {
  if (trimmed(reflection.target_tool_name).empty()) return false;
  const std::string target = trimmed(reflection.target_skill_id);
  return target.empty() || target == trimmed(chat_session.active_skill_id);
}

// Gives no call as soon as one condition fails, so a returned call names an enabled tool and, for
// an ordinary tool, has all its required fields filled.
std::optional<tools::ToolCall> tool_call_from_reflection(const ReflectionDecision& reflection,
                                                         const db::ChatSession& chat_session,
                                                         const std::vector<db::Tool>& tools,
                                                         std::optional<std::string_view> user_message) {
  const std::string name = trimmed(reflection.target_tool_name);
  if (name.empty()) return std::nullopt;
  // The name must match exactly once the verdict's own spaces are trimmed; a disabled tool is
  // passed over as if it were not there.
  const auto tool = std::find_if(tools.begin(), tools.end(), [&](const db::Tool& candidate) {
    return candidate.enabled && candidate.name == name;
  });
  if (tool == tools.end()) return std::nullopt;

  // Handled before the skill list and the history are looked at, so neither applies here. The
  // trimmed user message is the only argument, and without one there is no call.
  if (is_general_skill_pseudo_tool(*tool)) {
    std::string query = text::trim(user_message.value_or(""));
    if (query.empty()) return std::nullopt;
    return tools::ToolCall{tool->name, Json{{"query", std::move(query)}}};
  }
  if (!allowed_in_active_skill(*tool, chat_session)) return std::nullopt;

  auto [arguments, already_called] = arguments_from_slots(*tool, chat_session.slots_json);
  // The same call again would only repeat its answer; a tool without required fields included.
  if (already_called) return std::nullopt;
  // Catches fields the slots could not fill: with required [city, date] and only city in the
  // slots, no call is made.
  for (const std::string& field : required_fields(tool->input_schema)) {
    if (!arguments.contains(field)) return std::nullopt;
  }
  return tools::ToolCall{tool->name, std::move(arguments)};
}

Json build_tool_arguments_from_slots(const db::Tool& tool, const Json& slots) {
  auto [arguments, already_called] = arguments_from_slots(tool, slots);
  // An empty object can mean two things: the session already made this exact call, or no slot
  // matched a field. Required fields are not checked here, unlike in tool_call_from_reflection.
  return already_called ? Json::object() : std::move(arguments);
}

}  // namespace quorvia::core
