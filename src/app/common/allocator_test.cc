#include "app/common/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::allocator {
namespace {

using namespace std::chrono_literals;

std::thread plain_start(std::string, std::function<void()> body) { return std::thread(std::move(body)); }

TEST(PeriodicRelease, StartsOnceStopsAndStartsAgain) {
  stop_periodic_release();  // nothing running: nothing happens
  EXPECT_FALSE(periodic_release_running());

  start_periodic_release(&plain_start, 1ms, 0);
  start_periodic_release(&plain_start, 1ms, 0);  // already running: the first thread goes on alone
  EXPECT_TRUE(periodic_release_running());
  {
    // Freed while the thread looks and releases every millisecond with no slack: the program carries on unharmed.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 256; ++i) blocks.push_back(std::make_unique<char[]>(64 * 1024));
    blocks.clear();
    std::this_thread::sleep_for(5ms);
  }
  stop_periodic_release();
  EXPECT_FALSE(periodic_release_running());

  start_periodic_release(&plain_start, 1h, kReleaseSlackBytes);
  EXPECT_TRUE(periodic_release_running());
  for (int i = 0; i < 3; ++i) request_release();  // served by the waiting thread, each returns at once
  stop_periodic_release();                        // wakes the thread from its long wait instead of waiting it out
  EXPECT_FALSE(periodic_release_running());
  request_release();  // no thread: the caller releases
}

TEST(PeriodicRelease, HandsBackAboveTheSlackAndOnceWhenQuiet) {
  constexpr std::size_t kSlack = 8 * 1024 * 1024;
  constexpr std::size_t kSome = 2 * 1024 * 1024;
  struct Look {
    std::size_t held;
    bool release;
    bool asked = false;  // a release asked for (request_release) took place at `held` instead of a look
  };
  const std::vector<Look> looks = {
      {kSome, false},                      // first look: nothing to compare with
      {kSome, true},                       // quiet since the last look
      {kSome, false},                      // still quiet: already handed back
      {kSome + 1, false},                  // something ran
      {kSome + 1, true},                   // quiet again
      {kSlack + 1, true},                  // above the slack: every look
      {kSlack + 1, true},                  //
      {kQuietReleaseMinBytes - 1, false},  // changed
      {kQuietReleaseMinBytes - 1, false},  // quiet, but too little to be worth a walk of the arenas
      {kSome, true, true},                 // a job that freed much asked
      {kSome, false},                      // quiet at the figure it left: handed back already
      {kSome + 1, false},                  // something ran
      {kSome + 1, true},                   // quiet again
      {kSlack + 1, true, true},            //
      {kSlack + 1, true},                  // above the slack an asked release changes nothing
  };
  ReleasePolicy policy(kSlack);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].asked) {
      policy.released(looks[i].held);
      continue;
    }
    EXPECT_EQ(policy.release_now(looks[i].held), looks[i].release) << "look " << i;
  }
}

}  // namespace
}  // namespace quorvia::allocator
