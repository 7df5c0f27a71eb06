// The skill stream-job store: numbering, failure, snapshots, unknown ids, trimming, and one writer with many
// readers.
#include "app/skills/stream_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::skills {
namespace {

// Two appends take the numbers 1 and 2, so the event added by fail must be number 3.
TEST(SkillStreamJobStore, NumbersEventsFromOneAndFailsWithAnErrorEvent) {
  SkillStreamJobStore store;
  SkillStreamJob job = store.create("skill.distill", "t1", "u1");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(job.id.rfind("skilljob_", 0), 0u);
  EXPECT_EQ(job.id.size(), std::string("skilljob_").size() + 16);
  EXPECT_EQ(job.status, "queued");
  store.start(job.id);
  EXPECT_EQ(store.append(job.id, "status", {{"text", "a"}}), 1);
  EXPECT_EQ(store.append(job.id, "chunk", {{"content", "b"}}), 2);
  store.fail(job.id, "boom");
  std::optional<SkillStreamJob> got = store.get(job.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->error, "boom");
  ASSERT_EQ(got->events.size(), 3u);
  EXPECT_EQ(got->events.back().seq, 3);
  EXPECT_EQ(got->events.back().event, "error");
  EXPECT_EQ(got->events.back().data, (Json{{"message", "boom"}}));

  // Asking from the last seq still returns the job, so a reader that is up to date can see the
  // status. last_seq stays 3 although the copy carries no events.
  auto [after_last, none] = store.snapshot(job.id, 3);
  ASSERT_TRUE(after_last);
  EXPECT_TRUE(after_last->events.empty());
  EXPECT_EQ(after_last->last_seq, 3);
  EXPECT_TRUE(none.empty());
  // A negative position reads from the first event, like 0.
  auto [whole, events] = store.snapshot(job.id, -5);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(store.snapshot(job.id, 1).second.front().seq, 2);
}

TEST(SkillStreamJobStore, UnknownIdsChangeNothingAndCancelLeavesTheStatus) {
  SkillStreamJobStore store;
  SkillStreamJob job = store.create("skill.rewrite", "t1", "u1");
  EXPECT_EQ(store.append("skilljob_0000000000000000", "status", Json::object()), 0);
  store.start("nope");
  store.cancel("nope");
  EXPECT_FALSE(store.is_cancelled("nope"));
  EXPECT_FALSE(store.get("nope"));
  auto [missing, events] = store.snapshot("nope");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(store.size(), 1u);

  store.start(job.id);
  store.complete(job.id);
  // Cancelling after the end sets the flag alone; the job must stay "succeeded".
  store.cancel(job.id);
  std::optional<SkillStreamJob> got = store.get(job.id);
  EXPECT_TRUE(got->cancel_requested);
  EXPECT_TRUE(store.is_cancelled(job.id));
  EXPECT_EQ(got->status, "succeeded");
  EXPECT_TRUE(got->events.empty());
  EXPECT_FALSE(got->error);
}

TEST(SkillStreamJobStore, TrimsTheFinishedJobChangedLongestAgoAndNeverUnfinishedOnes) {
  SkillStreamJobStore finished_store;
  std::vector<std::string> ids;
  // 200 is the default limit, so these jobs fill the store without any being dropped.
  for (int i = 0; i < 200; ++i) {
    ids.push_back(finished_store.create("skill.distill", "t1", "u1").id);
    finished_store.complete(ids.back());
  }
  // An append to a finished job renews its updated_at, which takes it from the front of the trim
  // order.
  finished_store.append(ids[0], "status", {{"text", "touched"}});  // ids[1] is now the oldest change
  // This job makes 201, one too many, so exactly one finished job has to go.
  const std::string newest = finished_store.create("skill.distill", "t1", "u1").id;
  EXPECT_EQ(finished_store.size(), 200u);
  EXPECT_FALSE(finished_store.get(ids[1]));
  EXPECT_TRUE(finished_store.get(ids[0]));
  EXPECT_TRUE(finished_store.get(newest));

  SkillStreamJobStore running_store;
  for (int i = 0; i < 200; ++i) running_store.start(running_store.create("skill.distill", "t1", "u1").id);
  // One over the limit but none finished, so nothing can be dropped and the store grows past its
  // limit.
  running_store.create("skill.distill", "t1", "u1");
  EXPECT_EQ(running_store.size(), 201u);
}

// Each reader polls from the last seq it saw, as a reconnecting client would, and ends only after
// seeing event 3000.
TEST(SkillStreamJobStore, ReadersSnapshottingWhileOneWriterAppendsSeeNoGapOrRepeat) {
  SkillStreamJobStore store;
  const std::string id = store.create("skill.distill", "t1", "u1").id;
  constexpr int kEvents = 3000;
  // Atomic because several reader threads may set it at once.
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (last < kEvents) {
        auto [job, events] = store.snapshot(id, last);
        for (const SkillStreamEvent& e : events) {
          // The single writer stores n equal to the seq, so a mismatch means a lost, repeated or
          // mixed-up event. A missing n reads as -1, which never equals a seq.
          if (e.seq != last + 1 || e.data.value("n", -1) != e.seq) failed = true;
          last = e.seq;
        }
        if (!job) failed = true;
      }
    });
  }
  for (int i = 1; i <= kEvents; ++i) store.append(id, "chunk", {{"n", i}});
  // The threads use this test's locals by reference, so they must be joined before it returns and
  // before the flag is checked.
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quorvia::skills
