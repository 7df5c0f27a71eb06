#include "app/core/router_decision.h"

namespace quorvia::core {

rec::OneOf router_decision_values() {
  return rec::one_of(std::vector<std::string>(ROUTER_DECISION_VALUES.begin(), ROUTER_DECISION_VALUES.end()));
}

}  // namespace quorvia::core
