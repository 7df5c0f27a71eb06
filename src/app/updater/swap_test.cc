// The whole exchange with the real swap helper and its companion program from the build tree: a stand-in
// application process that the quit request ends, a temporary Quorvia.app whose MacOS/quorvia notes its start,
// and a SQLite database with a row that sits only in its write-ahead log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/process.h"
#include "app/http/router.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_release_feed.h"
#include "app/testing/test_server.h"
#include "app/testing/update_fixtures.h"
#include "app/updater/applier.h"
#include "app/updater/downloader.h"
#include "app/updater/platform_tools.h"
#include "app/updater/state.h"
#include "app/updater/update_routes.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Answers -1 when the database cannot be opened or has no such table, so a broken file is not
// confused with an empty one. SQLite may hand out a handle even for a failed open, so it is closed
// on every path; finalizing or closing a null pointer does nothing.
int count_rows(const stdfs::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(h, "SELECT count(*) FROM notes", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// Sets up a complete update from 1.4.0 to 1.5.0: installed bundle, running application, live
// database, release feed and API server. Members are destroyed in reverse order, so `world`, whose
// folders the others use, goes last.
struct SwapFixture : ::testing::Test {
  testing::UpdateWorld world;
  testing::FakeReleaseFeed feed;
  std::optional<process::Child> app_process;
  // Guards quit_at, which the quit request writes and the first test reads.
  std::mutex app_mutex;
  std::chrono::steady_clock::time_point quit_at{};
  // Stays open for the whole test. Closing the last connection would make SQLite move the log into
  // the main file and delete it, and the log-only row would be gone.
  sqlite3* db = nullptr;
  http::Router app;
  std::unique_ptr<testing::TestServer> server;

  SwapFixture() {
    // The update job is shared by the whole process, so a job left by an earlier test has to end
    // before its state is reset.
    EXPECT_TRUE(wait_update_job_idle(10s));
    reset_update_job();
    const stdfs::path built = stdfs::path(QUORVIA_TEST_BINARY_DIR) / "packaging/helper";
    const stdfs::path helper = world.ctx.resource_dir / "packaging/helper";
    stdfs::create_directories(helper);
    for (const char* name : {"swap-helper.sh", "atomic-swap", "CHECKSUMS"})
      stdfs::copy_file(built / name, helper / name);

    process::SpawnOptions sleeper;
    // Sixty seconds outlast the two 20-second waits of a test, so the process ends through the
    // quit request and not by itself.
    sleeper.argv = {"/bin/sleep", "60"};
    sleeper.env = process::base_child_environment();
    app_process.emplace(process::Child::spawn(sleeper));
    world.ctx.pid = app_process->pid();
    world.ctx.request_quit = [this] {
      std::lock_guard<std::mutex> lock(app_mutex);
      // Taken before the stop, so the time needed to end the process is not counted.
      quit_at = std::chrono::steady_clock::now();
      app_process->stop(100ms);
    };

    // One committed row in the main file, one that only the write-ahead log holds.
    const stdfs::path db_path = world.data_dir / "skill_agent_loop.db";
    sqlite3_open(db_path.c_str(), &db);
    // Turning automatic checkpoints off keeps SQLite from moving rows by itself. The explicit
    // checkpoint puts the first row into the main file and empties the log, then the second insert
    // stays in the log. Copying the main file alone would therefore give 1 row instead of 2.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE notes(t TEXT);"
                 "INSERT INTO notes VALUES ('in main'); PRAGMA wal_checkpoint(TRUNCATE);"
                 "INSERT INTO notes VALUES ('only in wal');",
                 nullptr, nullptr, nullptr);

    const stdfs::path folder = world.temp / "release";
    testing::make_bundle(folder, "Quorvia.app", "1.5.0", world.start_log, world.codesign);
    const std::string image = testing::make_image(folder);
    feed.set_download("Quorvia-1.5.0.dmg", image);
    // Hash and size are computed from the very image being served, so the download matches its
    // manifest.
    feed.set_manifest(
        Json{{"version", "1.5.0"},
             {"platforms",
              {{"mac-arm64",
                {{"file", "Quorvia-1.5.0.dmg"}, {"sha256", enc::sha256_hex(image)}, {"size", image.size()}}}}}});
    world.ctx.feed_url = feed.base_url();
    // The routes receive the context here, so the process id, quit request and feed address are
    // set before this call.
    register_update_routes(app, {world.ctx, {}});
    server = std::make_unique<testing::TestServer>(app);
  }
  ~SwapFixture() override {
    // The server goes first so that no new request can start a job; the wait then lets a running
    // job finish while the folders still exist.
    server.reset();
    sqlite3_close(db);
    wait_update_job_idle(20s);
  }

  // Check, download and stage through the API, then apply; returns the apply's answer.
  testing::HttpResult stage_and_apply() {
    testing::TestClient client = server->client();
    EXPECT_TRUE(client.send("POST", "/api/update/check").json()["available"]);
    client.send("POST", "/api/update/start");
    EXPECT_TRUE(testing::eventually(
        [&] {
          // The job pointer is read only once the route has stopped reporting a download, because
          // && skips its right side until then. Applying is tried only when the update is staged
          // and waiting for a restart.
          return client.get("/api/update/status").json()["phase"] != "downloading" &&
                 get_job_status()->phase == "awaiting_restart";
        },
        20s, 20ms));
    return client.send("POST", "/api/update/apply");
  }
  std::string starts() { return fs::read_file(world.start_log).value_or(""); }
};

TEST_F(SwapFixture, ExchangesTheBundlesAndTheNextStartRecordsTheSuccess) {
  const auto applied_at = std::chrono::steady_clock::now();
  const testing::HttpResult r = stage_and_apply();
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json(),
            (Json{{"applying", true}, {"version", "1.5.0"}, {"message", "更新已開始,「Quorvia」即將自動重啟。"}}));
  // The bundle notes its own start, so this line in the log means that the exchange is done and
  // the new version was launched. The helper runs as a separate process, hence the polling, and
  // its log is printed if the wait fails.
  ASSERT_TRUE(testing::eventually([&] { return starts().find("1.5.0") != std::string::npos; }, 20s, 20ms))
      << fs::read_file(helper_log_path(world.ctx)).value_or("");
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    EXPECT_GE(quit_at - applied_at, 1400ms) << "the answer reaches the front end before the quit";
  }
  EXPECT_EQ(bundle_version(world.installed_app), "1.5.0");
  // Both rows are expected; a count of 1 would mean that the write-ahead log was left out of the
  // backup.
  EXPECT_EQ(count_rows(world.data_dir / "rollback/1.4.0.db-backup"), 2) << "the backup holds the row in -wal";

  // These two calls play the part of the new version's first start: the outcome is recorded in the
  // state file, then leftovers are removed. The checks below need both.
  finalize_after_restart(world.ctx);
  cleanup_orphaned_updates(world.ctx);
  const UpdateState s = load_state(world.ctx);
  EXPECT_EQ(s.last_applied_version, "1.5.0");
  EXPECT_EQ(s.last_applied_from_version, "1.4.0");
  EXPECT_FALSE(s.last_apply_error);
  // The replaced bundle is kept under its own version number next to the database backup, so the
  // two belong together.
  EXPECT_EQ(bundle_version(world.data_dir / "rollback/1.4.0.app"), "1.4.0");
  EXPECT_TRUE(stdfs::exists(world.data_dir / "rollback/1.4.0.db-backup"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "staging"));
  EXPECT_FALSE(stdfs::exists(journal_path(world.ctx)));
}

TEST_F(SwapFixture, AFailedBackupChangesNothingAndRestartsTheOldBundle) {
  // A folder already sits where the backup file should go, which makes the backup step fail before
  // anything is exchanged.
  stdfs::create_directories(world.data_dir / "rollback/1.4.0.db-backup");
  const std::string plist_before = fs::read_file(world.installed_app / "Contents/Info.plist").value();
  const testing::HttpResult r = stage_and_apply();
  ASSERT_EQ(r.status, 202) << r.body;
  // Nothing else in the fixture starts the installed bundle, so a 1.4.0 entry can only come from
  // the restart after the failure.
  ASSERT_TRUE(testing::eventually([&] { return starts().find("1.4.0") != std::string::npos; }, 20s, 20ms))
      << fs::read_file(helper_log_path(world.ctx)).value_or("");
  EXPECT_EQ(fs::read_file(world.installed_app / "Contents/Info.plist"), plist_before);
  EXPECT_EQ(starts().find("1.5.0"), std::string::npos);
  // The live database still has both rows, the one in the log included.
  EXPECT_EQ(count_rows(world.data_dir / "skill_agent_loop.db"), 2);

  finalize_after_restart(world.ctx);
  EXPECT_EQ(load_state(world.ctx).last_apply_error, "上次更新在替換前失敗,已保持原版本;可以再試一次或手動下載。");
  EXPECT_FALSE(stdfs::exists(journal_path(world.ctx)));
}

TEST_F(SwapFixture, TheHelperGivesUpWhileTheApplicationRuns) {
  const stdfs::path helper = world.ctx.resource_dir / "packaging/helper";
  process::RunOptions run;
  run.spawn.argv = {(helper / "swap-helper.sh").string(),
                    "--pid=" + std::to_string(world.ctx.pid),
                    "--staging=" + (world.temp / "release/Quorvia.app").string(),
                    "--target=" + world.installed_app.string(),
                    "--retain=" + (world.data_dir / "rollback").string(),
                    "--journal=" + journal_path(world.ctx).string(),
                    "--db=" + (world.data_dir / "skill_agent_loop.db").string(),
                    "--log=" + helper_log_path(world.ctx).string(),
                    "--swap-tool=" + (helper / "atomic-swap").string(),
                    "--new-version=1.5.0",
                    "--old-version=1.4.0",
                    "--timeout=1"};
  run.spawn.env = {{"PATH", kHelperPath}, {"HOME", "/"}};
  EXPECT_NE(process::run(run).status.exit_code, 0);
  // The helper has to leave a journal even when it gives up; without one, value() would throw
  // here.
  EXPECT_EQ(parse_journal(fs::read_file(journal_path(world.ctx)).value()).at("state"), "failed");
  EXPECT_EQ(bundle_version(world.installed_app), "1.4.0");
  EXPECT_FALSE(stdfs::exists(world.data_dir / "rollback")) << "nothing changed";
  // An empty start log shows that no bundle was launched beside the application that is still
  // running.
  EXPECT_EQ(starts(), "");
}

}  // namespace
}  // namespace quorvia::updater
