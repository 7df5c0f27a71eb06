/*
 * Drives the job queue from outside: jobs go in as callables, workers run them on other threads,
 * and the tests poll the returned records with eventually() before checking statuses, errors,
 * order and counts. Gate pins jobs in the running or queued state, which an empty job would pass
 * through too quickly to observe. Plain locals that a job writes are read only once its record
 * shows it finished, or after shutdown() and join(); counters read while jobs may still run are
 * atomic.
 */
#include "app/async_jobs/async_jobs.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/common/record.h"
#include "app/observability/spans.h"
#include "app/testing/eventually.h"

namespace quorvia::async_jobs {
namespace {

using quorvia::testing::eventually;

using namespace std::chrono_literals;

// Jobs that wait for open() keep the queue's records queued or running.
class Gate {
 public:
  // Each job carries its own copy of the shared future, so one open() releases them all, and a job
  // that starts after open() passes straight through.
  std::function<void()> job() {
    // wait() does not throw, unlike get(): if a failed assertion destroys the Gate unopened, the
    // broken promise still releases the waiting jobs and they end normally.
    return [future = future_] { future.wait(); };
  }
  // Call at most once per Gate: a second set_value() throws std::future_error.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, so it must stay declared after it.
  std::shared_future<void> future_ = promise_.get_future().share();
};

TEST(AsyncJobsTest, RecordsSuccessAndFailure) {
  AsyncJobQueue queue(4, 500);
  std::string thread_name;
  AsyncJobPtr ok = queue.enqueue(
      "memory.capture_turn",
      [&] {
        // Sixteen bytes hold a Linux thread name with its terminator; the prefix checked below
        // takes 11 of the 15 usable characters.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
      },
      Json{{"tenant_id", "tenant_demo"}});
  AsyncJobPtr bad = queue.enqueue("feedback.analyze", [] { throw std::runtime_error("analysis broke"); });
  // An int carries no what(), so this job takes the path for exceptions not derived from
  // std::exception. Its null metadata must come back as an empty object.
  AsyncJobPtr odd = queue.enqueue(
      "knowledge_ingest", [] { throw 7; }, Json(nullptr));

  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(ok->id().rfind("job_", 0), 0u);
  EXPECT_EQ(ok->name(), "memory.capture_turn");
  EXPECT_EQ(queue.get(ok->id()), ok);
  EXPECT_EQ(queue.get("job_missing"), nullptr);
  ASSERT_TRUE(eventually([&] { return ok->finished() && bad->finished() && odd->finished(); }));

  AsyncJobRecord done = ok->snapshot();
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(json::dump_compact(done.metadata), R"({"tenant_id":"tenant_demo"})");
  // An assertion that stops the test, because the next lines dereference both optionals.
  ASSERT_TRUE(done.started_at && done.finished_at);
  EXPECT_LE(done.created_at, *done.started_at);
  EXPECT_LE(*done.started_at, *done.finished_at);
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(thread_name.rfind("varnak-job-", 0), 0u);

  EXPECT_EQ(bad->status(), "failed");
  EXPECT_EQ(bad->error(), "analysis broke");
  EXPECT_TRUE(bad->finished_at().has_value());
  EXPECT_EQ(odd->status(), "failed");
  EXPECT_EQ(odd->error(), "unknown error");
  EXPECT_EQ(odd->metadata(), Json::object());
}

TEST(AsyncJobsTest, FullHistoryDropsTheOldestFinishedRecordPerEnqueue) {
  AsyncJobQueue queue(4, 500);
  std::vector<AsyncJobPtr> jobs;
  for (int i = 0; i < 500; ++i) jobs.push_back(queue.enqueue("j", [] {}));
  // All 500 must be finished first, since an unfinished record cannot be dropped to make room.
  ASSERT_TRUE(eventually([&] {
    for (const AsyncJobPtr& job : jobs) {
      if (!job->finished()) return false;
    }
    return true;
  }));
  for (int i = 0; i < 3; ++i) {
    queue.enqueue("j", [] {});
    EXPECT_EQ(queue.size(), 500u);
    // At i = 0 the 501st record pushes out jobs[0] and leaves jobs[1]; at i = 2 jobs[2] goes and
    // jobs[3] stays.
    EXPECT_EQ(queue.get(jobs[i]->id()), nullptr);
    EXPECT_NE(queue.get(jobs[i + 1]->id()), nullptr);
  }
  EXPECT_EQ(jobs[0]->status(), "succeeded");  // a dropped record stays readable by its holders
}

TEST(AsyncJobsTest, UnfinishedRecordsAreNeverDropped) {
  AsyncJobQueue queue(4, 500);
  Gate gate;
  std::vector<AsyncJobPtr> jobs;
  // The closed gate lets no job finish, so the history passes its bound of 500: 4 jobs occupy the
  // workers and the other 596 wait.
  for (int i = 0; i < 600; ++i) jobs.push_back(queue.enqueue("j", gate.job()));
  EXPECT_EQ(queue.size(), 600u);
  auto count = [&](const char* status) {
    int n = 0;
    for (const AsyncJobPtr& job : jobs) n += job->status() == status ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count(kRunning) == 4; }));
  EXPECT_EQ(count(kQueued), 596);
  for (const AsyncJobPtr& job : jobs) ASSERT_NE(queue.get(job->id()), nullptr);

  gate.open();
  ASSERT_TRUE(eventually([&] { return count(kSucceeded) == 600; }));
  queue.enqueue("j", [] {});  // now 101 finished records over the bound go at once
  EXPECT_EQ(queue.size(), 500u);
  // 600 records and the new one make 601; dropping 101 to get back to 500 removes indexes 0 to
  // 100, so jobs[101] is the oldest left.
  EXPECT_EQ(queue.get(jobs[100]->id()), nullptr);
  EXPECT_NE(queue.get(jobs[101]->id()), nullptr);
}

// Compacting the history puts copies in place of the finished records only the queue holds, with the same values;
// a record held elsewhere and one still running stay the objects their holders have, and the queue works on.
TEST(AsyncJobsTest, CompactingTheHistoryCopiesTheFinishedRecordsItAloneHolds) {
  AsyncJobQueue queue(1, 500);
  // Only the id is kept. A stored AsyncJobPtr would make the test a second holder, and compaction
  // would then leave this record in place.
  const std::string alone = queue
                                .enqueue(
                                    "memory.capture_turn", [] {}, Json{{"tenant_id", "tenant_demo"}})
                                ->id();
  const std::string failed =
      queue.enqueue("feedback.analyze", [] { throw std::runtime_error("analysis broke"); })->id();
  AsyncJobPtr held = queue.enqueue("j", [] {});
  ASSERT_TRUE(eventually([&] { return held->finished() && queue.get(failed)->finished(); }));
  Gate gate;
  AsyncJobPtr running = queue.enqueue("j", gate.job());
  ASSERT_TRUE(eventually([&] { return running->status() == kRunning; }));

  // Raw pointers, so that they do not count as holders. They serve only for comparing addresses,
  // as the old objects may be gone after compaction.
  const AsyncJob* alone_before = queue.get(alone).get();
  const AsyncJob* failed_before = queue.get(failed).get();
  const Json alone_values = rec::to_json(queue.get(alone)->snapshot());
  const Json failed_values = rec::to_json(queue.get(failed)->snapshot());
  const Json held_values = rec::to_json(held->snapshot());
  auto order = [&] {
    std::vector<std::string> ids;
    for (const AsyncJobPtr& job : queue.list_recent()) ids.push_back(job->id());
    return ids;
  };
  const std::vector<std::string> order_before = order();
  queue.compact_history();

  EXPECT_NE(queue.get(alone).get(), alone_before);
  EXPECT_NE(queue.get(failed).get(), failed_before);
  EXPECT_EQ(rec::to_json(queue.get(alone)->snapshot()), alone_values);
  EXPECT_EQ(rec::to_json(queue.get(failed)->snapshot()), failed_values);
  // Compares the pointers, so it proves the same object is still filed, not just an equal copy.
  EXPECT_EQ(queue.get(held->id()), held);
  EXPECT_EQ(rec::to_json(held->snapshot()), held_values);
  EXPECT_EQ(queue.get(running->id()), running);
  EXPECT_EQ(order(), order_before);

  gate.open();
  // The worker finishes the job after compaction; the lookup below sees the result only if the
  // queue still files the object the worker updates.
  ASSERT_TRUE(eventually([&] { return running->finished(); }));
  EXPECT_EQ(queue.get(running->id())->status(), kSucceeded);
  AsyncJobPtr later = queue.enqueue("j", [] {});
  ASSERT_TRUE(eventually([&] { return later->finished(); }));
  EXPECT_EQ(queue.size(), 5u);
}

TEST(AsyncJobsTest, ListRecentIsNewestFirstAndLimited) {
  AsyncJobQueue queue(1, 500);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(queue.enqueue("j" + std::to_string(i), [] {})->id());
    std::this_thread::sleep_for(2ms);  // distinct created_at values
  }
  std::vector<AsyncJobPtr> all = queue.list_recent();
  ASSERT_EQ(all.size(), 5u);
  // ids runs oldest first and the list newest first, so all[0] must match ids[4] and all[4] must
  // match ids[0].
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->id(), ids[4 - i]);
  std::vector<AsyncJobPtr> two = queue.list_recent(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->id(), ids[4]);
  EXPECT_EQ(two[1]->id(), ids[3]);
  // A limit of zero means no records, not no limit.
  EXPECT_TRUE(queue.list_recent(0).empty());
}

TEST(AsyncJobsTest, ShutdownReturnsAtOnceAndQueuedJobsStillRun) {
  AsyncJobQueue queue(1, 500);
  Gate gate;
  // Occupies the only worker, so the second job is certain to be still queued when shutdown() is
  // called.
  AsyncJobPtr running = queue.enqueue("first", gate.job());
  std::atomic<bool> second_ran{false};
  AsyncJobPtr queued = queue.enqueue("second", [&] { second_ran = true; });
  ASSERT_TRUE(eventually([&] { return running->status() == kRunning; }));

  queue.shutdown();  // must not wait for the gated job
  EXPECT_EQ(queued->status(), kQueued);
  EXPECT_THROW(queue.enqueue("late", [] {}), std::runtime_error);
  EXPECT_EQ(queue.size(), 2u);  // the refused job left no record

  // Must come before join(), which waits for the gated job and would otherwise never return.
  gate.open();
  queue.join();
  EXPECT_EQ(running->status(), kSucceeded);
  EXPECT_EQ(queued->status(), kSucceeded);
  EXPECT_TRUE(second_ran);
}

// Workers start as jobs come, never more than the queue's bound, and end after an idle spell; the next job starts one
// again and runs.
TEST(AsyncJobsTest, WorkersStartWithTheJobsAndEndWhenIdle) {
  AsyncJobQueue queue(3, 500, 20ms);
  EXPECT_EQ(queue.worker_count(), 0u);
  Gate gate;
  std::vector<AsyncJobPtr> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(queue.enqueue("gated", gate.job()));
  ASSERT_TRUE(eventually([&] { return jobs[0]->status() == kRunning && jobs[2]->status() == kRunning; }));
  EXPECT_EQ(queue.worker_count(), 3u);
  EXPECT_EQ(jobs[3]->status(), kQueued);
  gate.open();
  ASSERT_TRUE(eventually([&] { return jobs[4]->finished(); }));
  // Reached without shutdown(): the workers leave by themselves after the 20 ms idle spell, so the
  // next job finds none waiting.
  ASSERT_TRUE(eventually([&] { return queue.worker_count() == 0; }));

  AsyncJobPtr later = queue.enqueue("later", [] {});
  ASSERT_TRUE(eventually([&] { return later->finished(); }));
  EXPECT_EQ(later->status(), kSucceeded);
  queue.shutdown();
  queue.join();
  EXPECT_THROW(queue.enqueue("late", [] {}), std::runtime_error);
  // Lifts the refusal that shutdown() set; the enqueue after it would otherwise throw like the one
  // before.
  queue.reopen();
  AsyncJobPtr reopened = queue.enqueue("reopened", [] {});
  ASSERT_TRUE(eventually([&] { return reopened->finished(); }));
}

// With no idle spell at all, a worker decides to end after each job, often just as the next one comes: every job
// still runs (one after the other and from several threads at once), never on more workers than the bound, and a
// shut-down that meets workers ending on their own still waits for the queued jobs.
TEST(AsyncJobsTest, JobsThatComeAsTheirWorkerEndsStillRun) {
  // The 5000 bound is well above the 650 jobs enqueued here, so dropping records plays no part.
  AsyncJobQueue queue(2, 5000, 0ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    AsyncJobPtr job = queue.enqueue("one", [&] { ++ran; });
    // Waiting for each job before enqueuing the next makes the new job arrive about when the
    // worker is ending.
    ASSERT_TRUE(eventually([&] { return job->finished(); })) << "job " << i;
  }
  EXPECT_EQ(ran.load(), 200);

  std::atomic<std::size_t> most_workers{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue.enqueue("many", [&] { ++ran; });
        std::size_t seen = queue.worker_count();
        // Keeps the highest count seen across the submitters. A failed exchange reloads most, so
        // with seen = 2 and most = 1 the loop stores 2, or stops if another thread has stored 2
        // first.
        for (std::size_t most = most_workers.load(); seen > most && !most_workers.compare_exchange_weak(most, seen);) {
        }
        if (i % 8 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  // 200 jobs from the first loop plus 4 threads times 100.
  ASSERT_TRUE(eventually([&] { return ran.load() == 600; }));
  EXPECT_LE(most_workers.load(), 2u);
  ASSERT_TRUE(eventually([&] { return queue.worker_count() == 0; }));

  // Nothing waits between these enqueues and shutdown(), so jobs are probably still queued then;
  // join() must see all 50 run, giving 650.
  for (int i = 0; i < 50; ++i) queue.enqueue("last", [&] { ++ran; });
  queue.shutdown();
  queue.join();
  EXPECT_EQ(ran.load(), 650);
  EXPECT_EQ(queue.worker_count(), 0u);
}

TEST(AsyncJobsTest, EachJobStartsFromTheDefaultSpanState) {
  AsyncJobQueue queue(1, 500);  // one worker: the second job runs on the thread the first one used
  // The sink and operation are bound on the enqueuing thread, so the probe would also reveal state
  // carried over from there, not only what the leaky job left on the worker.
  observability::BindSpanSink bind([](const std::string&, const Json&) {});
  observability::LlmOperation op("feedback.analyze");
  // Starts as true so that the test fails if the probe never runs.
  bool saw_sink = true;
  std::string operation;
  queue.enqueue("leaky", [] {
    observability::set_span_sink([](const std::string&, const Json&) {});  // never reset
  });
  queue.enqueue("probe", [&] {
    saw_sink = static_cast<bool>(observability::capture_span_context().sink);
    operation = observability::current_llm_operation();
  });
  queue.shutdown();
  queue.join();
  EXPECT_FALSE(saw_sink);
  EXPECT_EQ(operation, observability::kDefaultLlmOperation);
}

}  // namespace
}  // namespace quorvia::async_jobs
