// The test binary runs its turns without the background title summariser: a summary asks the model beside the
// turn and would take answers a test scripted for the turn. The summariser's own tests switch it on and off again.
// The product executables the tests start keep it on, as every build of them does.
#include <gtest/gtest.h>

#include "app/core/session_title.h"

namespace quorvia::testing {
namespace {

class SessionTitlesOff : public ::testing::Environment {
 public:
  void SetUp() override { core::set_session_title_summaries_enabled(false); }
};

[[maybe_unused]] ::testing::Environment* const kSessionTitlesOff =
    ::testing::AddGlobalTestEnvironment(new SessionTitlesOff);

}  // namespace
}  // namespace quorvia::testing
