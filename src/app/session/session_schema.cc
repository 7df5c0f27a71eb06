/*
 * Copies the shared feedback values into owned strings for the check that rec::one_of builds.
 */
#include "app/session/session_schema.h"

namespace quorvia::session::detail {

rec::OneOf feedback_values() {
  return rec::one_of(std::vector<std::string>(kMessageFeedbackValues.begin(), kMessageFeedbackValues.end()));
}

}  // namespace quorvia::session::detail
