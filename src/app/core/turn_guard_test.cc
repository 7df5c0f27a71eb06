// The process-wide registries that coordinate chat turns across threads: the turn guard (and its lease), the
// cancellation set and the per-session reply locks. The registries outlive each test, so every test uses ids of
// its own.
#include "app/core/turn_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cancellation.h"
#include "app/core/reply_lock.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;

TEST(TurnGuardTest, ExactlyOneOfManySimultaneousAcquirersWins) {
  constexpr int kThreads = 32;
  // The latch holds every thread back until all 32 have arrived, so that the attempts overlap as
  // closely as possible.
  std::latch start(kThreads);
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (try_acquire_turn("tenant_race", "session_race")) ++winners;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);

  // The winner's thread has ended but the mark stays, as a bare acquire is tied to no owner; one
  // release frees it however many attempts were refused.
  EXPECT_FALSE(try_acquire_turn("tenant_race", "session_race"));
  release_turn("tenant_race", "session_race");
  EXPECT_TRUE(try_acquire_turn("tenant_race", "session_race"));
  release_turn("tenant_race", "session_race");
}

TEST(TurnGuardTest, EmptyIdsAreNeverGuarded) {
  struct Case {
    const char* tenant_id;
    const char* session_id;
  };
  for (const Case& c : {Case{"", "session_empty"}, Case{"tenant_empty", ""}, Case{"", ""}}) {
    SCOPED_TRACE(std::string(c.tenant_id) + "|" + c.session_id);
    EXPECT_TRUE(try_acquire_turn(c.tenant_id, c.session_id));
    // A marked pair would be refused the second time, so this second true shows that the first
    // call recorded nothing.
    EXPECT_TRUE(try_acquire_turn(c.tenant_id, c.session_id));
    release_turn(c.tenant_id, c.session_id);
  }
}

TEST(TurnGuardTest, PairsOfOtherSessionsOrTenantsDoNotClash) {
  ASSERT_TRUE(try_acquire_turn("tenant_a1", "session_a1"));
  EXPECT_TRUE(try_acquire_turn("tenant_a1", "session_a2"));
  EXPECT_TRUE(try_acquire_turn("tenant_a2", "session_a1"));

  release_turn("tenant_a3", "session_a3");  // unmarked: nothing happens
  release_turn("tenant_a1", "session_a2");
  // The released pair shared its tenant with this one, and both pairs left share a session id, so
  // these refusals show that a mark is matched on both ids together.
  EXPECT_FALSE(try_acquire_turn("tenant_a1", "session_a1"));
  EXPECT_FALSE(try_acquire_turn("tenant_a2", "session_a1"));

  for (const char* tenant : {"tenant_a1", "tenant_a2"}) release_turn(tenant, "session_a1");
  EXPECT_TRUE(try_acquire_turn("tenant_a1", "session_a1"));
  release_turn("tenant_a1", "session_a1");
}

TEST(TurnGuardLeaseTest, ARefusedLeaseLeavesTheHoldersMark) {
  TurnGuardLease first = TurnGuardLease::try_acquire("tenant_l1", "session_l1");
  ASSERT_TRUE(first.admitted());
  {
    // This lease is destroyed at the end of the block with holds_mark_ false, so its destructor
    // leaves the pair in the set.
    TurnGuardLease second = TurnGuardLease::try_acquire("tenant_l1", "session_l1");
    EXPECT_FALSE(second);
  }
  EXPECT_FALSE(try_acquire_turn("tenant_l1", "session_l1"));

  first.release();
  // The first call cleared holds_mark_; without that, a repeated release could free a mark that
  // another holder had taken in between.
  first.release();
  EXPECT_TRUE(TurnGuardLease::try_acquire("tenant_l1", "session_l1"));  // a temporary: released at once
  EXPECT_TRUE(try_acquire_turn("tenant_l1", "session_l1"));
  release_turn("tenant_l1", "session_l1");
}

TEST(TurnGuardLeaseTest, AMovedLeaseIsReleasedByItsLastOwner) {
  TurnGuardLease lease = TurnGuardLease::try_acquire("tenant_l2", "session_l2");
  ASSERT_TRUE(lease);
  std::promise<void> moved;
  std::promise<void> finish;
  // The closure owns the lease, and the thread keeps its own moved copy of the closure, so the
  // mark lasts as long as the worker does.
  std::thread worker([held = std::move(lease), &moved, f = finish.get_future()]() mutable {
    moved.set_value();
    f.wait();
  });
  // Waiting here makes sure the worker is already running with the lease when the moved-from
  // variable is overwritten and the pair is tried.
  moved.get_future().wait();
  lease = TurnGuardLease();  // the moved-from lease releases nothing
  EXPECT_FALSE(try_acquire_turn("tenant_l2", "session_l2"));
  finish.set_value();
  // The lease goes away with the worker's closure, so the pair is free after the join without an
  // explicit release.
  worker.join();
  EXPECT_TRUE(try_acquire_turn("tenant_l2", "session_l2"));
  release_turn("tenant_l2", "session_l2");

  // Move assignment releases the mark the target held.
  TurnGuardLease a = TurnGuardLease::try_acquire("tenant_l2", "session_l3");
  TurnGuardLease b = TurnGuardLease::try_acquire("tenant_l2", "session_l4");
  a = std::move(b);
  EXPECT_TRUE(a.admitted());
  EXPECT_TRUE(try_acquire_turn("tenant_l2", "session_l3"));
  EXPECT_FALSE(try_acquire_turn("tenant_l2", "session_l4"));
  // Only session_l3 was marked by a bare call and needs a release by hand; session_l4 now belongs
  // to `a`, whose destructor frees it.
  release_turn("tenant_l2", "session_l3");
}

TEST(TurnGuardLeaseTest, ALeaseWithoutSessionIsAdmittedAndHoldsNothing) {
  ASSERT_TRUE(try_acquire_turn("tenant_l5", "session_l5"));
  {
    // Same strings as a real mark, but an empty tenant: admitted, and its end must not free the real mark.
    TurnGuardLease open = TurnGuardLease::try_acquire("", "session_l5");
    EXPECT_TRUE(open.admitted());
  }
  EXPECT_FALSE(try_acquire_turn("tenant_l5", "session_l5"));
  release_turn("tenant_l5", "session_l5");
  EXPECT_FALSE(TurnGuardLease().admitted());
}

TEST(CancellationTest, MarksArePairsOfSessionAndTurn) {
  cancel_chat_turn("session_c1", "turn_c1");
  EXPECT_TRUE(is_chat_turn_cancelled("session_c1", "turn_c1"));
  EXPECT_FALSE(is_chat_turn_cancelled("session_c1", "turn_c2"));
  EXPECT_FALSE(is_chat_turn_cancelled("session_c2", "turn_c1"));

  cancel_chat_turn("session_c1", "turn_c1");  // a set: one clear removes a repeated mark
  clear_chat_turn_cancelled("session_c1", "turn_c1");
  EXPECT_FALSE(is_chat_turn_cancelled("session_c1", "turn_c1"));
  clear_chat_turn_cancelled("session_c1", "turn_c1");  // unmarked: nothing happens
  EXPECT_FALSE(is_chat_turn_cancelled("session_c1", "turn_c1"));
}

TEST(CancellationTest, EmptyIdsAreNeverMarked) {
  struct Case {
    const char* session_id;
    const char* turn_id;
  };
  for (const Case& c : {Case{"", "turn_c3"}, Case{"session_c3", ""}, Case{"", ""}}) {
    SCOPED_TRACE(std::string(c.session_id) + "|" + c.turn_id);
    cancel_chat_turn(c.session_id, c.turn_id);
    // The check comes straight after the cancel, before any clear, so a false answer means that
    // the cancel itself left no mark.
    EXPECT_FALSE(is_chat_turn_cancelled(c.session_id, c.turn_id));
    clear_chat_turn_cancelled(c.session_id, c.turn_id);
  }
}

TEST(ReplyLockTest, WritersOfOneSessionTakeTurns) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 50;
  std::latch start(kThreads);
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // The lock is destroyed at the end of each round, after the decrement of `inside`, so the
        // counter covers only threads that hold the lock.
        ReplyLock lock = lock_reply("session_r1");
        int now = ++inside;
        int seen = most_inside.load();
        // Raises most_inside to the largest count seen. A failed exchange reloads `seen`, and the
        // loop ends once the stored value is at least `now`: with now 2 and seen 1 it stores 2,
        // but if another thread has stored 2 first, it stops.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        // Giving up the processor while inside invites the other threads in, so a lock that did
        // not exclude them would show up as a count of 2.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(ReplyLockTest, AnotherSessionIsNotHeldUp) {
  ReplyLock held = lock_reply("session_r2");
  // The async policy forces a second thread while this one keeps session_r2; a deferred task would
  // never report ready from wait_for.
  auto other = std::async(std::launch::async, [] {
    ReplyLock lock = lock_reply("session_r3");
    return lock.owns_lock();
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());

  auto same = std::async(std::launch::async, [] { ReplyLock lock = lock_reply("session_r2"); });
  EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
  // This has to come before `same` is destroyed, since the destructor of a future from std::async
  // waits for its task.
  held.unlock();
  EXPECT_EQ(same.wait_for(10s), std::future_status::ready);
}

TEST(ReplyLockTest, EntriesGoAwayWithTheirLastHolderOrWaiter) {
  // The registry is shared by the whole process, so the counts below are measured against its size
  // at the start.
  const std::size_t before = reply_lock_registry_size();
  {
    ReplyLock a = lock_reply("session_r4");
    ReplyLock b = lock_reply("session_r5");
    std::atomic<bool> waiter_has_lock = false;
    std::thread waiter([&] {
      ReplyLock lock = lock_reply("session_r4");
      waiter_has_lock = true;
    });
    // Gives the waiter time to queue. The size then grows by 2 and not 3, because the waiter
    // shares the entry of session_r4 with its holder.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reply_lock_registry_size(), before + 2);

    ReplyLock moved = std::move(a);  // still held: the waiter stays out
    EXPECT_FALSE(a.owns_lock());
    // Unlocking the moved-from lock must not let the waiter in, as ownership now lies with
    // `moved`.
    a.unlock();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiter_has_lock.load());

    moved.unlock();
    // Once joined, the waiter has dropped its lock too, so the entry of session_r4 is gone and
    // only that of session_r5, held by `b`, is left.
    waiter.join();
    EXPECT_TRUE(waiter_has_lock.load());
    EXPECT_EQ(reply_lock_registry_size(), before + 1);
  }
  EXPECT_EQ(reply_lock_registry_size(), before);
}

}  // namespace
}  // namespace quorvia::core
