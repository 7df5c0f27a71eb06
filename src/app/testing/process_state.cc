// Process-wide state that one test's application leaves behind is put back before the next test, so a test passes
// the same alone, in a chunk of a few cases or in a whole-suite run in any order: an application's shut-down closes
// the process's job queue for good (the product refuses work after it), and the next test's application gets it
// open again. At the end of the test program the queue is closed and its last jobs waited for, as the product's
// main() does, so no job still runs while the process's static objects are destroyed.
#include <gtest/gtest.h>

#include "app/async_jobs/async_jobs.h"

namespace quorvia::testing {
namespace {

class ProcessStateReset final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override { async_jobs::reopen_async_jobs(); }
  void OnTestProgramEnd(const ::testing::UnitTest& /*tests*/) override { async_jobs::join_async_jobs(); }
};

const bool kProcessStateResetInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
  return true;
}();

}  // namespace
}  // namespace quorvia::testing
