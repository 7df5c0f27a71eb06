/*
 * Tests which flag values mean headless, when the background check stays off, that a stop cuts its
 * delay short, and that the start-up operations do not throw.
 */
#include "app/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvia::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterStandInTest, HeadlessFlagValues) {
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes"}) EXPECT_TRUE(headless_flag(on)) << on;
  // "y" and "enabled" show that only the exact words count, not abbreviations or similar ones.
  for (const char* off : {"", "0", "off", "no", "false", "y", "enabled"}) EXPECT_FALSE(headless_flag(off)) << off;
}

TEST(UpdaterStandInTest, BackgroundCheckStaysOffInDevBuildsAndHeadless) {
  start_background_check("dev", false);
  EXPECT_FALSE(background_check_alive());
  start_background_check("1.2.3", true);
  EXPECT_FALSE(background_check_alive());

  start_background_check("1.2.3", false);
  EXPECT_TRUE(background_check_alive());
  stop_background_check();
  bool ended = false;
  // Polls 100 times at 10 ms, about one second in all. That is well under the 5 s delay, so an
  // ended thread proves the stop woke it.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !background_check_alive();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the 5 s wait ends early when stopped";
}

TEST(UpdaterStandInTest, StartUpOperationsNeverThrow) {
  EXPECT_NO_THROW(finalize_after_restart());
  EXPECT_NO_THROW(cleanup_orphaned_updates());
}

}  // namespace
}  // namespace quorvia::updater
