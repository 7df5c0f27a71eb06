/*
 * Copies the constexpr names into owned strings, from which rec::one_of builds the choice.
 */
#include "app/core/router_decision.h"

namespace quorvia::core {

rec::OneOf router_decision_values() {
  return rec::one_of(std::vector<std::string>(kRouterDecisionValues.begin(), kRouterDecisionValues.end()));
}

}  // namespace quorvia::core
