// How a tool's definition says whether its calls are replayed, and which of its arguments make two calls the same.
#include "app/core/tool_idempotency.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/common/text.h"

namespace quorvia::core {

namespace {

// The given text is trimmed and lowercased before it is compared with these words, so an entry
// holding an upper-case letter would never match.
constexpr std::array<std::string_view, 9> kSwitchOn = {
    "1", "on", "yes", "true", "enable", "replay", "enabled", "session", "session_arguments"};
constexpr std::array<std::string_view, 9> kSwitchOff = {"0",       "no",       "off",      "none",     "false",
                                                        "disable", "disabled", "readonly", "read_only"};

// The value under `key` when the object holds that key (a null value included).
const Json* present(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Numbers and booleans count as non-empty, even 0 and false; only null, an absent key and empty
// strings, lists or objects do not.
bool non_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
  return true;
}

}  // namespace

// "  Enabled " reads as on and "Off" as off. A null or a word in neither list stays undetermined,
// which lets the caller fall back on another setting.
IdempotencySwitch idempotency_enabled_value(const Json& value) {
  if (value.is_null()) return IdempotencySwitch::undetermined;
  if (value.is_boolean()) return value.get<bool>() ? IdempotencySwitch::on : IdempotencySwitch::off;
  const std::string word = text::to_lower(text::trim(json::value_text(value)));
  if (std::find(kSwitchOn.begin(), kSwitchOn.end(), word) != kSwitchOn.end()) return IdempotencySwitch::on;
  if (std::find(kSwitchOff.begin(), kSwitchOff.end(), word) != kSwitchOff.end()) return IdempotencySwitch::off;
  return IdempotencySwitch::undetermined;
}

IdempotencyConfig tool_idempotency_config(const db::Tool& tool) {
  const Json* setting = present(tool.config_json, "idempotency");
  if (setting == nullptr) setting = present(tool.config_json, "idempotency_policy");
  // A null under "idempotency" sends the lookup to the input schema without trying
  // "idempotency_policy", because present() counts a null value as held.
  if (setting == nullptr || setting->is_null()) {
    setting = present(tool.input_schema, "x-idempotency");
    if (setting == nullptr) setting = present(tool.input_schema, "x_idempotency");
  }
  IdempotencyConfig out;
  if (setting != nullptr && setting->is_object()) {
    // The first key held decides, whatever it says: {"enabled": null, "mode": "on"} leaves the
    // reading undetermined.
    for (std::string_view key : {"enabled", "mode", "scope"}) {
      if (const Json* value = present(*setting, key)) {
        out.reading = idempotency_enabled_value(*value);
        break;
      }
    }
    // Empty values are passed over, but the first non-empty one ends the search even when it is no
    // list or holds only blanks; key_fields then stays unset.
    for (std::string_view key : {"key_fields", "fields", "argument_fields"}) {
      const Json* value = present(*setting, key);
      if (!non_empty(value)) continue;
      if (value->is_array()) {
        std::vector<std::string> fields;
        for (const Json& item : *value) {
          std::string field = text::trim(json::value_text(item));
          if (!field.empty()) fields.push_back(std::move(field));
        }
        // A list of blanks names no argument: treating it as "no arguments are key" would replay every call.
        if (!fields.empty()) out.key_fields = std::move(fields);
      }
      break;
    }
  } else if (setting != nullptr) {
    out.reading = idempotency_enabled_value(*setting);
  }
  // Asking for confirmation can turn replay on but never off, and an explicit off above is not
  // overridden.
  if (out.reading == IdempotencySwitch::undetermined) {
    const Json* confirmation = present(tool.config_json, "requires_confirmation");
    if (confirmation == nullptr) confirmation = present(tool.input_schema, "requires_confirmation");
    if (confirmation != nullptr && idempotency_enabled_value(*confirmation) == IdempotencySwitch::on) {
      out.reading = IdempotencySwitch::on;
    }
  }
  return out;
}

// Unset key_fields means that the whole argument object is compared. With ["id"], {"id": 7,
// "note": "x"} becomes {"id": 7}. A field the call lacks is left out, while one given as null is
// kept, so those two calls differ.
Json idempotency_arguments(const Json& arguments, const std::optional<std::vector<std::string>>& key_fields) {
  const Json all = arguments.is_object() ? arguments : Json::object();
  if (!key_fields) return all;
  Json out = Json::object();
  for (const std::string& field : *key_fields) {
    if (const Json* value = present(all, field)) out[field] = *value;
  }
  return out;
}

}  // namespace quorvia::core
