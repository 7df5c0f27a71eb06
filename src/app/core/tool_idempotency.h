// How a tool's definition says whether its calls are replayed, and which of its arguments make two calls the same.
// Each reads its arguments alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/tools.h"

namespace quorvia::core {

enum class IdempotencySwitch { undetermined, on, off };
struct IdempotencyConfig {
  IdempotencySwitch reading = IdempotencySwitch::undetermined;
  std::optional<std::vector<std::string>> key_fields;
};
IdempotencySwitch idempotency_enabled_value(const Json& value);
IdempotencyConfig tool_idempotency_config(const db::Tool& tool);
Json idempotency_arguments(const Json& arguments, const std::optional<std::vector<std::string>>& key_fields);

}  // namespace quorvia::core
