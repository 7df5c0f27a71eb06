/*
 * Turns a JSON number, or text that strtod reads as one once trimmed, into a double.
 */
#include "app/common/json_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "app/common/text.h"

namespace quorvia::json {

std::optional<double> number_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string digits = text::trim(value.get_ref<const std::string&>());
  if (digits.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(digits.c_str(), &end);
  // strtod stops at the first byte it can't use: "0.8x" ends early and is refused.
  if (end != digits.c_str() + digits.size() || std::isnan(parsed)) return std::nullopt;
  return parsed;
}

}  // namespace quorvia::json
