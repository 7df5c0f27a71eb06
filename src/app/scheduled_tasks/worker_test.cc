// The worker and its runs on a temporary database against the fake model server: claims, missed occurrences, the
// end of a schedule, failed turns, manual runs, the forbid policy, refused creators and staff members, stale
// heartbeats, and the background thread.
#include "app/scheduled_tasks/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/scheduled_tasks/service.h"
#include "app/testing/eventually.h"
#include "app/testing/temp_database.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::scheduled_tasks {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::eventually;

// Threads of this process whose OS name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

class ScheduledWorkerTest : public ::testing::Test {
 protected:
  ScheduledWorkerTest() {
    fx_.model.set_fallback(testing::FakeReply::stream_text({"日报", "已整理完毕。"}));
    options_.context = fx_.context();
    options_.stream_pacing = 0us;
    options_.heartbeat_interval = 20ms;
  }
  ~ScheduledWorkerTest() override { EXPECT_TRUE(wait_manual_runs_ended(20s)); }

  // A daily 09:00 task of the member for staff_a, due at `next` (its status, policy and limits as given).
  db::ScheduledTask add_task(std::optional<Timestamp> next, const std::string& kind = "daily",
                             Json schedule = Json{{"time", "09:00"}}) {
    db::ScheduledTask t;
    t.tenant_id = fx_.scope.tenant_id;
    t.agent_id = fx_.scope.staff_a.id;
    t.created_by_user_id = fx_.scope.member.id;
    t.title = "每日汇总";
    t.prompt = "  汇总昨天的订单  ";
    t.schedule_type = kind;
    t.schedule_json = std::move(schedule);
    t.next_run_at = next;
    return fx_.scope.commit_row(t);
  }
  void save(const db::ScheduledTask& t) {
    db::Session s = fx_.scope.session();
    s.update(t);
    s.commit();
  }
  db::ScheduledTask task(const std::string& id) { return *fx_.scope.session().find<db::ScheduledTask>(id); }
  std::vector<db::ScheduledTaskRun> runs(const std::string& task_id) {
    db::Session s = fx_.scope.session();
    return s.query<db::ScheduledTaskRun>().where("scheduled_task_id", task_id).order_by("scheduled_for").all();
  }
  std::vector<Json> items(const std::string& session_id) {
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(session_id)) {
      if (e.event_type == kStreamItemEventType) out.push_back(e.payload_json);
    }
    return out;
  }
  // The planned daily 09:00 occurrences after `from`, one after the other.
  std::vector<Timestamp> occurrences(Timestamp from, int n) {
    db::ScheduledTask probe = add_task(std::nullopt);
    std::vector<Timestamp> out;
    Timestamp after = from;
    for (int i = 0; i < n; ++i) {
      out.push_back(*compute_next_run_at(probe, after));
      after = out.back() + 1s;
    }
    db::Session s = fx_.scope.session();
    s.remove(probe);
    s.commit();
    return out;
  }
  db::ScheduledTaskRun running_run(const db::ScheduledTask& t, Timestamp scheduled_for, Timestamp heartbeat) {
    db::ScheduledTaskRun run;
    run.tenant_id = t.tenant_id;
    run.scheduled_task_id = t.id;
    run.agent_id = t.agent_id;
    run.user_id = t.created_by_user_id;
    run.scheduled_for = scheduled_for;
    run.status = "running";
    run.started_at = heartbeat;
    run.updated_at = heartbeat;
    return fx_.scope.commit_row(run);
  }

  testing::TurnFixture fx_;
  WorkerOptions options_{fx_.context()};
};

TEST_F(ScheduledWorkerTest, TwoWorkersOnTwoConnectionsClaimTenDueTasksEachOnce) {
  const Timestamp due = utc_now() - 1h;
  for (int i = 0; i < 10; ++i) add_task(due - std::chrono::minutes(i));
  std::vector<db::ScheduledTask> first, second;
  std::thread a([&] {
    db::Session s = fx_.scope.session();
    first = due_scheduled_tasks(s);
  });
  std::thread b([&] {
    db::Session s = fx_.scope.session();
    second = due_scheduled_tasks(s);
  });
  a.join();
  b.join();
  std::set<std::string> ids;
  for (const auto* claimed : {&first, &second}) {
    for (const db::ScheduledTask& t : *claimed) {
      EXPECT_TRUE(ids.insert(t.id).second) << "claimed twice: " << t.id;
      EXPECT_TRUE(t.lease_owner && t.lease_owner->find(":worker_") != std::string::npos);
      EXPECT_TRUE(t.lease_until && *t.lease_until > utc_now() + 800s);
    }
  }
  EXPECT_EQ(ids.size(), 10u);
  db::Session s = fx_.scope.session();
  EXPECT_TRUE(due_scheduled_tasks(s).empty());  // leased: nothing is claimable until the leases end
  EXPECT_EQ(due_scheduled_tasks(s, utc_now() + 901s).size(), 10u);
}

TEST_F(ScheduledWorkerTest, MissedDailyOccurrencesRunOnePerPassWithTheirStreamStored) {
  const std::vector<Timestamp> planned = occurrences(utc_now() - 72h, 4);
  db::ScheduledTask t = add_task(planned[0]);
  for (int pass = 0; pass < 4; ++pass) run_worker_pass(options_);

  const std::vector<db::ScheduledTaskRun> done = runs(t.id);
  ASSERT_EQ(done.size(), 3u);  // the fourth pass found the task planned in the future
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].scheduled_for, planned[i]);
    EXPECT_EQ(done[i].status, "succeeded") << done[i].error.value_or("");
  }
  const db::ScheduledTask after = task(t.id);
  EXPECT_EQ(after.next_run_at, planned[3]);
  EXPECT_EQ(after.run_count, 3);
  EXPECT_EQ(after.last_status, "succeeded");
  EXPECT_FALSE(after.lease_owner.has_value());
  EXPECT_EQ(after.status, "active");

  const db::ScheduledTaskRun& run = done[0];
  EXPECT_EQ(run.result_summary, "日报已整理完毕。");
  EXPECT_TRUE(run.trace_json.contains("router_decision"));
  EXPECT_EQ(run.trace_json["session_state"]["session_id"], *run.session_id);
  db::Session s = fx_.scope.session();
  const db::ChatSession chat = *s.find<db::ChatSession>(*run.session_id);
  EXPECT_EQ(chat.title, "自动任务：每日汇总");
  EXPECT_EQ(chat.user_id, fx_.scope.member.id);
  EXPECT_EQ(chat.agent_id, fx_.scope.staff_a.id);
  const std::vector<db::Message> messages = fx_.messages(*run.session_id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].content, "汇总昨天的订单");  // the trimmed prompt
  const std::vector<Json> stored = items(*run.session_id);
  ASSERT_GE(stored.size(), 3u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i]["seq"], static_cast<int>(i) + 1);
    EXPECT_EQ(stored[i]["run_id"], run.id);
    EXPECT_EQ(stored[i]["data"]["sessionId"], *run.session_id);
  }
  EXPECT_EQ(stored.back()["event"], "complete");
}

TEST_F(ScheduledWorkerTest, SchedulesEndByRunCountByEndAndForOnceTasksEvenAfterAFailure) {
  const std::vector<Timestamp> planned = occurrences(utc_now() - 72h, 3);
  db::ScheduledTask limited = add_task(planned[0]);
  limited.max_runs = 2;
  save(limited);
  db::ScheduledTask ending = add_task(planned[0]);
  ending.end_at = planned[0] + 1h;  // before the next occurrence
  save(ending);
  for (int pass = 0; pass < 3; ++pass) run_worker_pass(options_);

  EXPECT_EQ(runs(limited.id).size(), 2u);
  EXPECT_EQ(task(limited.id).status, "completed");
  EXPECT_FALSE(task(limited.id).next_run_at.has_value());
  EXPECT_EQ(runs(ending.id).size(), 1u);
  EXPECT_EQ(task(ending.id).status, "completed");
  EXPECT_FALSE(task(ending.id).next_run_at.has_value());

  // A once task whose turn fails (no model configuration: the turn ends without "complete"): the run fails with the
  // seq-0 error item, the lease goes, the task completes.
  {
    db::Session s = fx_.scope.session();
    s.remove(fx_.model_config);
    s.commit();
  }
  const Timestamp once_at = utc_now() - 10min;
  db::ScheduledTask once = add_task(once_at, "once", Json{{"run_at", timefmt::to_iso(once_at) + "+00:00"}});
  run_worker_pass(options_);
  const std::vector<db::ScheduledTaskRun> failed = runs(once.id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, "failed");
  EXPECT_EQ(failed[0].error, kIncompleteResultError);
  const std::vector<Json> stored = items(*failed[0].session_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back()["seq"], 0);
  EXPECT_EQ(stored.back()["event"], "error");
  EXPECT_EQ(stored.back()["data"], (Json{{"message", kIncompleteResultError}, {"sessionId", *failed[0].session_id}}));
  const db::ScheduledTask once_after = task(once.id);
  EXPECT_EQ(once_after.status, "completed");
  EXPECT_EQ(once_after.last_status, "failed");
  EXPECT_FALSE(once_after.lease_owner.has_value());
  EXPECT_FALSE(once_after.lease_until.has_value());
}

TEST_F(ScheduledWorkerTest, RunNowOnAPausedTaskCountsItKeepsThePlanAndBeatsItsHeart) {
  fx_.model.set_fallback(testing::FakeReply::stream_text({"好的"}).after(300ms));
  db::ScheduledTask t = add_task(std::nullopt);
  t.status = "paused";
  save(t);
  db::Session s = fx_.scope.session();
  const db::ScheduledTaskRun prepared = start_scheduled_task_async(s, options_, t, utc_now(), true);
  EXPECT_EQ(prepared.status, "running");
  ASSERT_TRUE(prepared.session_id.has_value());
  // The heartbeat renews the row while the slow model answers.
  EXPECT_TRUE(eventually(
      [&] {
        db::Session fresh = fx_.scope.session();
        const auto row = fresh.find<db::ScheduledTaskRun>(prepared.id);
        return row && row->status == "running" && row->updated_at > prepared.updated_at;
      },
      10s, 5ms));
  ASSERT_TRUE(wait_manual_runs_ended(20s));
  const db::ScheduledTaskRun run = *fx_.scope.session().find<db::ScheduledTaskRun>(prepared.id);
  EXPECT_EQ(run.status, "succeeded");
  const db::ScheduledTask after = task(t.id);
  EXPECT_EQ(after.status, "paused");
  EXPECT_FALSE(after.next_run_at.has_value());
  EXPECT_EQ(after.run_count, 1);
  EXPECT_EQ(after.last_status, "succeeded");
}

TEST_F(ScheduledWorkerTest, ATaskDeletedOrPausedWhileItsRunGoesKeepsThatStatusAndPlansNothing) {
  fx_.model.set_fallback(testing::FakeReply::stream_text({"好的"}).after(200ms));
  struct Case {
    std::string kind;
    Json schedule;
    std::string status_during_run;
  };
  const Timestamp due = utc_now() - 10min;
  const std::vector<Case> cases = {
      {"once", Json{{"run_at", timefmt::to_iso(due) + "+00:00"}}, "archived"},
      {"daily", Json{{"time", "09:00"}}, "archived"},
      {"daily", Json{{"time", "09:00"}}, "paused"},
  };
  for (const Case& c : cases) {
    const db::ScheduledTask t = add_task(due, c.kind, c.schedule);
    std::thread pass([&] { run_worker_pass(options_); });
    ASSERT_TRUE(eventually(
        [&] {
          const std::vector<db::ScheduledTaskRun> all = runs(t.id);
          return all.size() == 1 && all[0].status == "running";
        },
        10s, 2ms));
    // What the API's delete and pause write while the turn still waits for the model.
    db::ScheduledTask changed = task(t.id);
    changed.status = c.status_during_run;
    changed.next_run_at.reset();
    changed.updated_at = utc_now();
    {
      db::Session s = fx_.scope.session();
      s.update(changed, {"status", "next_run_at", "updated_at"});
      s.commit();
    }
    pass.join();
    const db::ScheduledTask after = task(t.id);
    EXPECT_EQ(after.status, c.status_during_run) << c.kind;
    EXPECT_FALSE(after.next_run_at.has_value()) << c.kind << " " << c.status_during_run;
    EXPECT_EQ(after.run_count, 1) << c.kind;
    EXPECT_EQ(after.last_status, "succeeded") << c.kind;
    EXPECT_TRUE(after.last_run_at.has_value());
  }
}

TEST_F(ScheduledWorkerTest, ForbidSkipsAnOccurrenceBesideARunningManualRunAndKeepsTheLease) {
  const std::vector<Timestamp> planned = occurrences(utc_now() - 72h, 2);
  db::ScheduledTask t = add_task(planned[0]);
  running_run(t, utc_now() - 1min, utc_now());  // a manual run with a fresh heartbeat
  run_worker_pass(options_);
  const std::vector<db::ScheduledTaskRun> all = runs(t.id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, "skipped");
  EXPECT_EQ(all[0].error, kForbidSkipError);
  EXPECT_TRUE(all[0].finished_at.has_value());
  EXPECT_FALSE(all[0].session_id.has_value());
  EXPECT_EQ(all[1].status, "running");  // left alone
  const db::ScheduledTask after = task(t.id);
  EXPECT_EQ(after.last_status, "skipped");
  EXPECT_EQ(after.run_count, 1);
  EXPECT_EQ(after.next_run_at, planned[1]);
  EXPECT_TRUE(after.lease_owner.has_value());  // kept until it ends by time
  EXPECT_EQ(fx_.model.request_count(), 0u);
}

TEST_F(ScheduledWorkerTest, ARemovedCreatorOrAnArchivedStaffMemberFailsTheRunWithoutAModelCall) {
  const Timestamp due = utc_now() - 1h;
  db::ScheduledTask orphan = add_task(due);
  orphan.created_by_user_id = "user_gone";
  save(orphan);
  db::AgentProfile archived = fx_.scope.add_agent("staff_old", "archived", {{"owner_user_id", fx_.scope.member.id}});
  db::ScheduledTask retired = add_task(due);
  retired.agent_id = archived.id;
  save(retired);
  run_worker_pass(options_);

  const std::vector<db::ScheduledTaskRun> a = runs(orphan.id);
  const std::vector<db::ScheduledTaskRun> b = runs(retired.id);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].status, "failed");
  EXPECT_EQ(a[0].error, kMissingCreatorError);
  EXPECT_EQ(b[0].status, "failed");
  EXPECT_EQ(b[0].error, "员工不可用");
  EXPECT_EQ(task(orphan.id).last_status, "failed");
  EXPECT_FALSE(task(retired.id).lease_owner.has_value());
  EXPECT_EQ(fx_.model.request_count(), 0u);
  EXPECT_TRUE(fx_.messages(*a[0].session_id).empty());  // no turn ran
}

TEST_F(ScheduledWorkerTest, AStaleRunIsFailedAndItsTaskRunsAgainWhileALiveOneIsLeftAlone) {
  const std::vector<Timestamp> planned = occurrences(utc_now() - 72h, 3);
  db::ScheduledTask stalled = add_task(planned[0]);
  const db::ScheduledTaskRun stale = running_run(stalled, planned[0], utc_now() - 901s);
  db::ScheduledTask busy = add_task(planned[0]);
  const db::ScheduledTaskRun live = running_run(busy, planned[0] - 1h, utc_now() - 10s);
  run_worker_pass(options_);

  const db::ScheduledTaskRun failed = *fx_.scope.session().find<db::ScheduledTaskRun>(stale.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, kStaleRunError);
  const std::vector<db::ScheduledTaskRun> again = runs(stalled.id);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].scheduled_for, planned[1]);
  EXPECT_EQ(again[1].status, "succeeded");
  EXPECT_EQ(task(stalled.id).run_count, 2);

  EXPECT_EQ(fx_.scope.session().find<db::ScheduledTaskRun>(live.id)->status, "running");
  const std::vector<db::ScheduledTaskRun> busy_runs = runs(busy.id);
  ASSERT_EQ(busy_runs.size(), 2u);
  EXPECT_EQ(busy_runs[1].status, "skipped");
}

TEST_F(ScheduledWorkerTest, AtStartUpEveryRunStillRunningEndsFailedAsInterruptedAndFreesItsLease) {
  const std::vector<Timestamp> planned = occurrences(utc_now() - 72h, 2);
  db::ScheduledTask leased = add_task(planned[0]);
  leased.lease_owner = "worker-of-the-last-process";
  leased.lease_until = utc_now() + 1h;
  save(leased);
  // Its heartbeat is fresh: the last process ended a moment ago.
  const db::ScheduledTaskRun cut = running_run(leased, planned[0], utc_now() - 1s);
  db::Session s = fx_.scope.session();
  EXPECT_EQ(fail_interrupted_runs(s), 1);

  const db::ScheduledTaskRun failed = *fx_.scope.session().find<db::ScheduledTaskRun>(cut.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "进程中断");
  EXPECT_TRUE(failed.finished_at.has_value());
  const db::ScheduledTask freed = task(leased.id);
  EXPECT_FALSE(freed.lease_owner.has_value());
  EXPECT_FALSE(freed.lease_until.has_value());
  EXPECT_EQ(fail_interrupted_runs(s), 0);
}

TEST_F(ScheduledWorkerTest, NothingPastTheYear9999IsDueOrPlanned) {
  // Rows of an older file: a next run written in the year 10000 (as text it sorts before every year 2026), and one
  // that does not read at all. Neither is due; a due task beside them runs.
  db::ScheduledTask far = add_task(std::nullopt, "once", Json{{"run_at", "9999-12-31T23:00:00-05:00"}});
  db::ScheduledTask unreadable = add_task(std::nullopt);
  // Its last occurrence, so that the next one lies ahead whatever the time of day and the second pass runs nothing.
  db::ScheduledTask due = add_task(occurrences(utc_now() - 24h, 1)[0]);
  {
    db::Session s = fx_.scope.session();
    s.execute("UPDATE scheduled_tasks SET next_run_at = '10000-01-01 04:00:00' WHERE id = ?", {far.id});
    s.execute("UPDATE scheduled_tasks SET next_run_at = '2026-02-30 00:00:00' WHERE id = ?", {unreadable.id});
  }
  run_worker_pass(options_);
  run_worker_pass(options_);
  EXPECT_TRUE(runs(far.id).empty());
  EXPECT_TRUE(runs(unreadable.id).empty());
  EXPECT_EQ(task(far.id).run_count, 0);
  EXPECT_EQ(task(far.id).status, "active");
  ASSERT_EQ(runs(due.id).size(), 1u);
  EXPECT_EQ(runs(due.id)[0].status, "succeeded");

  // A daily task at its last occurrence before the year 10000 (09:00 in Shanghai is 01:00 UTC): it runs, has no
  // next run and is completed.
  const Timestamp last = *timefmt::parse("9999-12-31 01:00:00");
  db::ScheduledTask ending = add_task(last);
  db::Session s = fx_.scope.session();
  EXPECT_EQ(execute_scheduled_task(s, options_, ending).status, "succeeded");
  const db::ScheduledTask after = task(ending.id);
  EXPECT_EQ(after.status, "completed");
  EXPECT_FALSE(after.next_run_at.has_value());
  EXPECT_EQ(after.run_count, 1);
}

// A stream that holds its last piece until the test opens the gate "finish".
testing::FakeReply held_stream() {
  return testing::FakeReply::stream_steps({testing::FakeStreamStep::delta("日报"),
                                           testing::FakeStreamStep::delta("已整理完毕。").after_gate("finish"),
                                           testing::FakeStreamStep::done()});
}

// A worker pass on a thread of its own, held by held_stream; however the test ends, the gate opens and the thread
// is joined.
class PassOnAThread {
 public:
  PassOnAThread(testing::FakeModelServer& model, const WorkerOptions& options)
      : model_(model), thread_([options] { run_worker_pass(options); }) {}
  ~PassOnAThread() { finish(); }
  PassOnAThread(const PassOnAThread&) = delete;
  PassOnAThread& operator=(const PassOnAThread&) = delete;
  void finish() {
    model_.open_gate("finish");
    if (thread_.joinable()) thread_.join();
  }

 private:
  testing::FakeModelServer& model_;
  std::thread thread_;
};

std::vector<Json> completes(const std::vector<Json>& stored) {
  std::vector<Json> out;
  for (const Json& item : stored) {
    if (item["event"] == "complete" || item["event"] == "error") out.push_back(item);
  }
  return out;
}

TEST_F(ScheduledWorkerTest, ARunStillStreamingWhenItsLeaseEndsIsExecutedOnce) {
  fx_.model.set_fallback(held_stream());
  db::ScheduledTask t = add_task(utc_now() - 1h);
  WorkerOptions first = options_;
  first.heartbeat_interval = 1h;  // no beat renews anything while the test ages the lease
  PassOnAThread w1(fx_.model, first);
  ASSERT_TRUE(fx_.model.wait_for_requests(1));
  {
    db::Session s = fx_.scope.session();
    s.execute("UPDATE scheduled_tasks SET lease_until = ? WHERE id = ?", {utc_now() - 1s, t.id});
  }
  // A second worker claims the task, finds its run going with a fresh heartbeat and leaves it alone.
  run_worker_pass(options_);
  const std::size_t requests_of_one_turn = fx_.model.request_count();
  w1.finish();

  const std::vector<db::ScheduledTaskRun> all = runs(t.id);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "succeeded") << all[0].error.value_or("");
  EXPECT_EQ(completes(items(*all[0].session_id)).size(), 1u);
  const db::ScheduledTask after = task(t.id);
  EXPECT_EQ(after.run_count, 1);
  EXPECT_EQ(after.last_status, "succeeded");
  EXPECT_GT(after.next_run_at, all[0].scheduled_for);
  EXPECT_EQ(requests_of_one_turn, 1u);
}

TEST_F(ScheduledWorkerTest, TheHeartbeatRenewsTheLeaseAndEachClaimedTasksLeaseStartsWithItsRun) {
  fx_.model.set_fallback(held_stream());
  db::ScheduledTask first = add_task(utc_now() - 2h);
  db::ScheduledTask second = add_task(utc_now() - 1h);
  PassOnAThread w1(fx_.model, options_);
  ASSERT_TRUE(fx_.model.wait_for_requests(1));
  const std::string owner = *task(first.id).lease_owner;
  EXPECT_EQ(task(second.id).lease_owner, owner);  // one pass claimed both
  {
    db::Session s = fx_.scope.session();
    s.execute("UPDATE scheduled_tasks SET lease_until = ? WHERE id IN (?, ?)", {utc_now() - 1s, first.id, second.id});
  }
  // The beat of the running run renews its task's lease; the waiting task's lapses, and another worker claims it.
  EXPECT_TRUE(eventually([&] { return task(first.id).lease_until > utc_now() + 800s; }, 10s, 5ms));
  std::vector<db::ScheduledTask> claimed;
  {
    db::Session s = fx_.scope.session();
    claimed = due_scheduled_tasks(s);
  }
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].id, second.id);
  w1.finish();

  // The first worker, done with the first task, no longer holds the second: it leaves it to the new holder.
  EXPECT_EQ(runs(first.id).size(), 1u);
  EXPECT_TRUE(runs(second.id).empty());
  EXPECT_EQ(task(second.id).lease_owner, claimed[0].lease_owner);
  EXPECT_NE(claimed[0].lease_owner, owner);
  EXPECT_EQ(task(second.id).run_count, 0);
}

TEST(ScheduledWorkerThreadTest, PreparesTheDatabaseSurvivesAQuickRestartAndStopsWhenAsked) {
  testing::TempDatabase database;  // no tables yet: the worker creates and seeds them
  testing::TempDir data_dir;
  WorkerOptions options{core::AgentLoopContext{.settings = config::Settings{},
                                               .secrets = security::SecretContext("s", data_dir.path()),
                                               .database = database.db,
                                               .resource_dir = data_dir.path()}};
  start_background_worker(options, 1);
  start_background_worker(options, 1);  // alive: no second thread
  EXPECT_TRUE(background_worker_alive());
  EXPECT_TRUE(eventually(
      [&] {
        try {
          db::Session s = database.db.session();
          return s.find<db::User>("admin").has_value();
        } catch (const std::exception&) {
          return false;
        }
      },
      60s, 25ms));
  EXPECT_EQ(threads_named("varnak-schedule"), 1);  // the name cut to the 15 bytes of the OS

  // A stop followed at once by a start: the start clears the flag and the running thread carries on.
  stop_background_worker();
  start_background_worker(options, 1);
  EXPECT_FALSE(wait_background_worker_ended(1500ms));
  EXPECT_TRUE(background_worker_alive());

  const auto before = std::chrono::steady_clock::now();
  stop_background_worker();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // returns without joining
  EXPECT_TRUE(wait_background_worker_ended(10s));               // the stop also wakes the pause
  EXPECT_FALSE(background_worker_alive());
  EXPECT_TRUE(eventually([] { return threads_named("varnak-schedule") == 0; }));
}

}  // namespace
}  // namespace quorvia::scheduled_tasks
