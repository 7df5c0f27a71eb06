/*
 * Finds the slot under the trimmed name and rejects only null or empty text, so zero and false
 * count as filled.
 */
#include "app/core/slot_value.h"

#include <string>

#include "app/common/text.h"

namespace quorvia::core {

bool slot_filled(const Json& slots, std::string_view field) {
  const std::string name = text::trim(field);
  if (name.empty()) return true;
  const Json& value = json::member(slots, name);
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace quorvia::core
