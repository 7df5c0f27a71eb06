// How the engine reads the step a step result names: one reading for applying the result, inferring its action and
// the graph's tests, so a blank id is no step everywhere.
#pragma once

#include <optional>
#include <string>

#include "app/core/step_result.h"

namespace quorvia::core {

// next_step_id trimmed; none when it is absent or blank. The result itself keeps the id as it was given.
std::optional<std::string> named_next_step(const StepAgentResult& result);

}  // namespace quorvia::core
