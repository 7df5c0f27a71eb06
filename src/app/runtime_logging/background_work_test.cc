/*
 * Exercises the tracker with real detached threads. Promises and futures hold the bodies at a
 * known point, so counts are compared while the pieces surely run, and bounded waits then see them
 * end. One test covers a normal return, the other a body that throws.
 */
#include "app/runtime_logging/background_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime_logging/logger.h"

namespace quorvia::runtime_logging {
namespace {

using namespace std::chrono_literals;

// Something the body captures: the piece counts until it is gone.
struct Held {
  std::shared_ptr<std::promise<void>> gone;
  ~Held() {
    // A second set_value on one promise would throw out of this destructor, so each promise
    // belongs to a single Held.
    if (gone) gone->set_value();
  }
};

TEST(BackgroundWork, CountsEachPieceUnderItsIdentityUntilItsBodyAndCapturesAreGone) {
  BackgroundWork work;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first_gone = std::make_shared<std::promise<void>>();
  std::future<void> gone = first_gone->get_future();
  auto held = std::make_shared<Held>();
  held->gone = first_gone;
  ASSERT_TRUE(work.start("bw-one", "session s1 turn t1", [held, released] { released.wait(); }));
  // Drops the test's own reference, leaving the thread's captures as the last owner; otherwise
  // gone would not be ready after the wait.
  held.reset();
  ASSERT_TRUE(work.start("bw-two", "session s2 turn t2", [released] { released.wait(); }));
  EXPECT_EQ(work.running(), 2u);
  EXPECT_EQ(work.running_identities(), (std::vector<std::string>{"session s1 turn t1", "session s2 turn t2"}));
  EXPECT_FALSE(work.wait_ended(20ms));

  // A unique piece is refused while one of its identity runs; a plain one is counted twice.
  EXPECT_FALSE(work.start("bw-three", "session s1 turn t1", [] {}, /*unique=*/true));
  {
    // The entry gives its place back at the closing brace, so the count goes from 2 to 3 and back
    // to 2.
    std::optional<BackgroundWork::Entry> again = work.enter("session s1 turn t1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(work.running(), 3u);
    EXPECT_FALSE(work.enter("session s1 turn t1", /*unique=*/true).has_value());
  }
  EXPECT_EQ(work.running(), 2u);

  release.set_value();
  ASSERT_TRUE(work.wait_ended(10s));
  // A zero wait is enough, because start() clears the body before it ends the entry.
  EXPECT_EQ(gone.wait_for(0s), std::future_status::ready) << "the body's captures went before the count";
  EXPECT_TRUE(work.running_identities().empty());
}

TEST(BackgroundWork, ABodyThatThrowsStillEnds) {
  set_stderr_logging_for_tests(false);
  BackgroundWork work;
  // The throw skips the explicit end() in the thread body, so the count drops when the last
  // reference to the shared Entry is destroyed. That happens after the crash line is written, so
  // stderr logging can be turned on again once the wait succeeds.
  ASSERT_TRUE(work.start("bw-throws", "failing", [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(work.wait_ended(10s));
  set_stderr_logging_for_tests(true);
}

}  // namespace
}  // namespace quorvia::runtime_logging
