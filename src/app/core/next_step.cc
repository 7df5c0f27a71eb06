/*
 * Folds an absent and a blank next_step_id into one answer, so a returned id is never empty.
 */
#include "app/core/next_step.h"

#include "app/common/text.h"

namespace quorvia::core {

std::optional<std::string> named_next_step(const StepAgentResult& result) {
  if (!result.next_step_id) return std::nullopt;
  std::string named = text::trim(*result.next_step_id);
  if (named.empty()) return std::nullopt;
  return named;
}

}  // namespace quorvia::core
