#include "app/session/session_schema.h"

namespace quorvia::session::detail {

rec::OneOf feedback_values() {
  return rec::one_of(std::vector<std::string>(MESSAGE_FEEDBACK_VALUES.begin(), MESSAGE_FEEDBACK_VALUES.end()));
}

}  // namespace quorvia::session::detail
