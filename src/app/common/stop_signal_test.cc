/*
 * Checks that StopSignal::wait_for() really blocks when given a timeout too large for the clock.
 */
#include "app/common/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvia {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, AWaitTooLongForTheClockStillWaitsUntilTheStop) {
  // 9.3e12 ms is 9.3e18 ns, just above the 9.22e18 that a signed 64-bit nanosecond count can hold.
  for (const std::chrono::milliseconds huge :
       {std::chrono::milliseconds(9'300'000'000'000LL), std::chrono::milliseconds::max()}) {
    StopSignal signal;
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      signal.stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.wait_for(huge)) << huge.count();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms) << huge.count();
    stopper.join();
  }
}

}  // namespace
}  // namespace quorvia
