// The stand-alone worker: its command line, and the real program on a temporary data folder (one pass with
// --once, a signal during its pause, a usage error).
#include "app/scheduled_tasks/worker_cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/scheduled.h"
#include "app/db/query.h"
#include "app/migration/migration.h"
#include "app/security/encryption.h"
#include "app/security/install_secret.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/launcher_run.h"
#include "app/testing/temp_dir.h"

namespace quorvia::scheduled_tasks {
namespace {

using namespace std::chrono_literals;

TEST(WorkerCommandLineTest, ReadsTheSwitchAndThePollSeconds) {
  // In rows with usage_error set, the other expected values are not compared.
  struct Case {
    std::vector<std::string> args;
    bool once;
    double poll;
    std::chrono::milliseconds pause;
    bool usage_error;
  };
  // 9.3e9 s is 9.3e18 ns, just above the signed 64-bit maximum of about 9.22e18, so that row and
  // 1e300 check that huge values reach the one-day cap without overflowing.
  const std::vector<Case> cases = {
      {{}, false, 5, 5000ms, false},
      {{"--once"}, true, 5, 5000ms, false},
      {{"--poll-seconds", "0.2"}, false, 0.2, 1000ms, false},  // the pause is at least 1 s
      {{"--poll-seconds=2.5", "--once"}, true, 2.5, 2500ms, false},
      {{"--poll-seconds", "9.3e9"}, false, 9.3e9, 24h, false},  // and at most one day
      {{"--poll-seconds", "1e300"}, false, 1e300, 24h, false},
      {{"--poll-seconds", "-7"}, false, -7, 1000ms, false},
      {{"--poll-seconds", "inf"}, false, 5, 5000ms, true},
      {{"--poll-seconds", "nan"}, false, 5, 5000ms, true},
      {{"--poll-seconds", "x"}, false, 5, 5000ms, true},
      {{"--poll-seconds"}, false, 5, 5000ms, true},
      {{"--forever"}, false, 5, 5000ms, true},
  };
  for (const Case& c : cases) {
    const WorkerCommandLine line = parse_worker_command_line(c.args);
    EXPECT_EQ(!line.error.empty(), c.usage_error) << ::testing::PrintToString(c.args);
    if (c.usage_error) continue;
    EXPECT_EQ(line.once, c.once);
    // The raw value survives parsing: -7 stays -7 here, and only pause() raises it to 1000 ms.
    EXPECT_DOUBLE_EQ(line.poll_seconds, c.poll);
    EXPECT_EQ(line.pause(), c.pause);
  }
}

// Runs the real program as a child process. The test and the child share the database file under
// dir_, and the child reaches model_ through the base_url stored in the seeded configuration, so
// results are read back from the database, the exit code and stderr.
class WorkerProgramTest : public ::testing::Test {
 protected:
  // Used twice, and both uses must agree: seed_due_task encrypts the API key with it, and the
  // child receives it as APP_SECRET to decrypt that key.
  static constexpr const char* kSecret = "worker-program-secret";

  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e = testing::launcher_env(dir_, 1, 1);
    e["APP_SECRET"] = kSecret;
    return e;
  }
  db::Database database() { return db::Database("sqlite:///" + (dir_ / "quorvia.db").string()); }

  // A due task of a member for their own staff member, with a model behind the tenant's default configuration.
  std::string seed_due_task() {
    db::Database d = database();
    // Creates the tables before the inserts below; the child runs init_db again on the same file
    // when it starts.
    migration::init_db(d);
    db::Session s = d.session();
    db::Tenant tenant;
    tenant.id = "tenant_w";
    tenant.name = "W";
    s.insert(tenant);
    db::User user;
    user.id = "user_w";
    user.tenant_id = tenant.id;
    user.username = "w";
    user.password_hash = "x";
    s.insert(user);
    db::AgentProfile agent;
    agent.id = "agent_w";
    agent.tenant_id = tenant.id;
    agent.name = "小王";
    agent.metadata_json = Json{{"owner_user_id", user.id}};
    s.insert(agent);
    db::ModelConfig config;
    config.tenant_id = tenant.id;
    config.name = "fake";
    config.model = "fake-model";
    config.base_url = model_.base_url();
    config.api_key_encrypted = security::encrypt_secret("sk-test-key", security::SecretContext(kSecret, dir_ / "data"));
    config.is_default = true;
    s.insert(config);
    db::ScheduledTask task;
    task.tenant_id = tenant.id;
    task.agent_id = agent.id;
    task.created_by_user_id = user.id;
    task.title = "巡检";
    task.prompt = "检查库存";
    task.schedule_json = Json{{"time", "09:00"}};
    // One hour in the past makes the task due at once, so the child's first pass claims it.
    task.next_run_at = utc_now() - 1h;
    s.insert(task);
    // The child is another process and sees only committed rows, so this must happen before it is
    // launched.
    s.commit();
    return task.id;
  }

  // Both members outlive the LauncherRun objects, which are locals of the test bodies.
  testing::TempDir dir_;
  testing::FakeModelServer model_;
};

TEST_F(WorkerProgramTest, OnceRunsTheDueTaskAndExits) {
  // The reply is set before the launch because the child may call the model as soon as it starts.
  model_.set_fallback(testing::FakeReply::stream_text({"库存正常。"}));
  const std::string task_id = seed_due_task();
  testing::LauncherRun run(testing::scheduled_task_worker_binary(), env(), dir_, {"--once"});
  ASSERT_EQ(run.wait_exit(60s), 0) << run.stderr_text();
  db::Database d = database();
  db::Session s = d.session();
  const std::vector<db::ScheduledTaskRun> runs =
      s.query<db::ScheduledTaskRun>().where("scheduled_task_id", task_id).all();
  // Exactly one run shows that the occurrence was executed once; the fatal check also guards the
  // runs[0] accesses below.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "succeeded") << runs[0].error.value_or("");
  // Each streamed item is stored as its own event of the run's session, so at least three are
  // expected even for this one-chunk reply.
  EXPECT_GT(s.query<db::AgentEvent>()
                .where("session_id", *runs[0].session_id)
                .where("event_type", "scheduled_task_stream_event")
                .count(),
            2);
}

TEST_F(WorkerProgramTest, TerminationDuringThePauseExitsZeroAndABadNumberIsAUsageError) {
  // The usage error needs no seeded database, so this half runs before seed_due_task.
  testing::LauncherRun bad(testing::scheduled_task_worker_binary(), env(), dir_, {"--poll-seconds", "x"});
  EXPECT_EQ(bad.wait_exit(30s), 2);
  EXPECT_NE(bad.stderr_text().find("--poll-seconds"), std::string::npos);

  model_.set_fallback(testing::FakeReply::stream_text({"好"}));
  seed_due_task();
  // The 30 s pause is longer than the 20 s allowed for the exit below, so a worker that slept
  // through its pause despite the signal would fail the test.
  testing::LauncherRun run(testing::scheduled_task_worker_binary(), env(), dir_, {"--poll-seconds", "30"});
  db::Database d = database();
  // The first pass has ended once the task's run is no longer running: the worker pauses for 30 s.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // A query may throw while the child is setting up or writing the same file; that counts as
        // "not yet", and the check is repeated every 50 ms for up to 60 s.
        try {
          db::Session s = d.session();
          // A failed run would satisfy this as well as a succeeded one: only the end of the run
          // matters here. No task filter is needed, since one task was seeded.
          return s.query<db::ScheduledTaskRun>().where_op("status", "!=", "running").exists();
        } catch (const std::exception&) {
          return false;
        }
      },
      60s, 50ms));
  // If the signal lands just before the pass has fully ended, the worker finishes that pass and
  // then stops, so the exit code is 0 either way.
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(20s), 0) << run.stderr_text();
}

}  // namespace
}  // namespace quorvia::scheduled_tasks
