/*
 * Tests the helper launch and the finaliser against real files in a temporary world, with shell
 * scripts standing in for the swap helper. Each test arranges bundles, a digest list or a journal
 * through the fixture, calls one of the updater's functions and then checks the files and the
 * saved state. No real exchange is run: exchanged_journal builds the directory layout that one
 * leaves behind.
 */
#include "app/updater/applier.h"

#include <gtest/gtest.h>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/database_url.h"
#include "app/paths/paths.h"
#include "app/testing/eventually.h"
#include "app/testing/update_fixtures.h"
#include "app/updater/state.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// ctx is a reference into world, so a test that changes the executable, database address or quit
// callback changes the context the code under test receives. Members are initialised in order,
// which is why world comes first.
struct ApplierFixture : ::testing::Test {
  testing::UpdateWorld world;
  UpdaterContext& ctx = world.ctx;
  stdfs::path helper_src = world.temp / "resources/packaging/helper";

  // The helper files and their digest list; `listed` picks the names the list covers.
  void write_helper(const std::string& script_body,
                    std::vector<std::string> listed = {"swap-helper.sh", "atomic-swap"}) {
    testing::write_script(helper_src / "swap-helper.sh", script_body);
    testing::write_script(helper_src / "atomic-swap", "exit 0\n");
    std::string list;
    for (const std::string& name : listed) {
      // Writes the digest, two spaces and the name, the layout parse_checksums splits. The digest
      // is taken from the file just written, so changing a helper file later makes it mismatch.
      list += enc::sha256_hex(fs::read_file(helper_src / name).value()) + "  " + name + "\n";
    }
    fs::write_file_atomic(helper_src / "CHECKSUMS", list, 0644);
  }
  void write_journal(const std::string& text) { fs::write_file_atomic(journal_path(ctx), text, 0644); }
  // The state after an exchange: the new bundle installed, the old one at the staging path.
  std::string exchanged_journal(const std::string& state = "swapped") {
    const stdfs::path staging = world.data_dir / "staging/1.5.0/Quorvia.app";
    // The order matters: the staging parent must exist for the rename, and the installed bundle
    // must be moved away before a 1.5.0 bundle is made under the same name.
    stdfs::create_directories(staging.parent_path());
    stdfs::rename(world.installed_app, staging);
    testing::make_bundle(world.temp / "Applications", "Quorvia.app", "1.5.0", world.start_log, world.codesign);
    return "state=" + state + "\ntarget_app=" + world.installed_app.string() + "\nstaging_app=" + staging.string() +
           "\nnew_version=1.5.0\nold_version=1.4.0\n";
  }
};

// Covers the tolerant side of both parsers: blank and one-word lines are skipped, and the digest
// is lower-cased. In the line with three fields, the first and last are used, giving 12 for
// atomic-swap.
TEST_F(ApplierFixture, ChecksumListAndJournalParsing) {
  const auto sums = parse_checksums("ABCD  swap-helper.sh\n\nbad\n 12 34  atomic-swap \n");
  EXPECT_EQ(sums.at("swap-helper.sh"), "abcd");
  EXPECT_EQ(sums.at("atomic-swap"), "12");
  EXPECT_EQ(sums.size(), 2u);
  // Spaces around the equals sign are trimmed, the repeated state key takes its later value, and
  // only the first equals sign in /a=b's line splits.
  const auto journal = parse_journal("state = started\nnoise\ntarget_app=/a=b\nstate=failed\n");
  EXPECT_EQ(journal.at("state"), "failed");
  EXPECT_EQ(journal.at("target_app"), "/a=b");
}

// Goes through the refusals in the order prepare_helper meets them, then shows that the same
// directory works once the obstacles are gone.
TEST_F(ApplierFixture, PrepareHelperRefusesWhatItCannotVerify) {
  EXPECT_THROW(prepare_helper(ctx), HelperPrepareError) << "no list at all";
  write_helper("exit 0\n", {"swap-helper.sh"});
  try {
    prepare_helper(ctx);
    ADD_FAILURE();
  } catch (const HelperPrepareError& e) {
    EXPECT_STREQ(e.what(), "CHECKSUMS 沒有涵蓋 atomic-swap,無法驗證");
  }
  // The gap in the list is found before anything is copied, so even the script that was listed is
  // absent.
  EXPECT_FALSE(stdfs::exists(helper_runtime_dir(ctx) / "swap-helper.sh"));

  write_helper("exit 0\n");
  // Changes the program after its digest was listed. The script is copied first and matches, so
  // this also tests that an already good copy is deleted when the second one fails.
  fs::write_file_atomic(helper_src / "atomic-swap", "changed after listing", 0755);
  try {
    prepare_helper(ctx);
    ADD_FAILURE();
  } catch (const HelperPrepareError& e) {
    EXPECT_NE(std::string(e.what()).find("atomic-swap 的 SHA-256 與 bundle 內建預期值不符"), std::string::npos);
  }
  EXPECT_TRUE(stdfs::is_empty(helper_runtime_dir(ctx))) << "both copies are deleted";

  write_helper("exit 0\n");
  // The cleanup leaves a link in place, so the test has to remove it itself before the final,
  // successful call.
  stdfs::create_symlink("/bin/true", helper_runtime_dir(ctx) / "atomic-swap");
  EXPECT_THROW(prepare_helper(ctx), HelperPrepareError);
  stdfs::remove(helper_runtime_dir(ctx) / "atomic-swap");

  const auto [script, tool] = prepare_helper(ctx);
  EXPECT_EQ(stdfs::status(script).permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_EQ(fs::read_file(tool), fs::read_file(helper_src / "atomic-swap"));
}

// Runs a script that writes down its arguments, working directory and environment, so the check
// covers what the process really receives and not just what was asked for.
TEST_F(ApplierFixture, LaunchStartsTheHelperDetachedWithItsCommandLine) {
  const stdfs::path out = world.temp / "helper-args";
  // The line for the log is echoed last. Once it shows up in the helper log, the argument file is
  // complete and can be read without a further wait.
  write_helper("for a in \"$@\"; do echo \"$a\"; done > '" + out.string() + "'\necho \"PWD=$(pwd)\" >> '" +
               out.string() + "'\nenv | sort >> '" + out.string() + "'\necho logged\n");
  const stdfs::path staged = world.data_dir / "staging/1.5.0/Quorvia.app";
  EXPECT_THROW(launch_swap(ctx, staged, "1.5.0"), SwapLaunchError) << "nothing staged";
  // An empty directory is enough, because launch_swap only checks that the staged path is a
  // directory.
  stdfs::create_directories(staged);
  launch_swap(ctx, staged, "1.5.0");
  ASSERT_TRUE(testing::eventually([&] { return fs::read_file(helper_log_path(ctx)).value_or("") == "logged\n"; }));
  const std::string args = fs::read_file(out).value();
  const std::string expected = "--pid=" + std::to_string(ctx.pid) + "\n--staging=" + staged.string() +
                               "\n--target=" + world.installed_app.string() +
                               "\n--retain=" + (world.data_dir / "rollback").string() +
                               "\n--journal=" + (world.data_dir / "swap-journal").string() +
                               "\n--db=" + (world.data_dir / "skill_agent_loop.db").string() +
                               "\n--log=" + (world.data_dir / "swap-helper.log").string() +
                               "\n--swap-tool=" + (world.data_dir / "helper/atomic-swap").string() +
                               "\n--new-version=1.5.0\n--old-version=1.4.0\n--timeout=120\nPWD=/\n";
  // Only the beginning is compared, since the sorted environment follows and may hold variables
  // the shell adds. HOME and PATH are looked up separately.
  EXPECT_TRUE(args.starts_with(expected)) << args;
  EXPECT_NE(args.find("\nHOME=" + ctx.home + "\n"), std::string::npos) << args;
  EXPECT_NE(args.find("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << args;
  EXPECT_TRUE(stdfs::is_directory(world.data_dir / "rollback"));

  // This path lies in no application bundle, so there is no target to replace and the launch is
  // refused.
  ctx.executable = "/usr/bin/quorvia";
  EXPECT_THROW(launch_swap(ctx, staged, "1.5.0"), SwapLaunchError);
}

// Checks the path handed to the helper for its backup, first from addresses set directly and then
// from contexts built out of settings.
TEST_F(ApplierFixture, DatabaseFileOfTheBackup) {
  // Three slashes belong to the prefix and the fourth starts the absolute path. The next address
  // shows percent-decoding: %20 becomes a space and %2B a plus sign.
  ctx.database_url = "sqlite:////srv/q.db";
  EXPECT_EQ(database_file(ctx), "/srv/q.db");
  ctx.database_url = "sqlite:////srv/my%20data/q%2B1.db";
  EXPECT_EQ(database_file(ctx), "/srv/my data/q+1.db");
  // An in-memory database, an address without a path, another database system and an empty string
  // all fall back to the file in the data directory.
  for (const char* other : {"sqlite:///:memory:", "sqlite:///", "postgresql://db/q", ""}) {
    ctx.database_url = other;
    EXPECT_EQ(database_file(ctx), world.data_dir / "skill_agent_loop.db") << other;
  }

  // The process's context names the file the engine opens for the configured address, relative ones included.
  const stdfs::path root = stdfs::absolute(paths::app_root());
  struct Case {
    const char* configured;
    stdfs::path file;
  };
  const Case cases[] = {
      {"sqlite:///./skill_agent_loop.db", (root / "skill_agent_loop.db").lexically_normal()},
      {"sqlite:///my%20data/q%2B1.db", (root / "my data/q+1.db").lexically_normal()},
      {"sqlite:////srv/my%20data/q.db", "/srv/my data/q.db"},
  };
  for (const Case& c : cases) {
    config::Settings settings;
    settings.database_url = c.configured;
    const stdfs::path file = database_file(UpdaterContext::production(settings, world.data_dir));
    EXPECT_EQ(file, c.file) << c.configured;
    // Compares with the path the database class itself reports, so a backup cannot drift away from
    // the file in use if either side changes how it resolves addresses.
    EXPECT_EQ(file, db::Database(db::process_database_url(c.configured)).file_path()) << c.configured;
  }
  // Ties the first case to the default setting, so a changed default makes this test fail until
  // the case is updated.
  EXPECT_EQ(config::Settings{}.database_url, cases[0].configured);
}

// The callback runs on another thread, hence the atomic counter and the polling. The start time is
// taken before the request, so the measured time cannot be shorter than the delay.
TEST_F(ApplierFixture, QuitIsRequestedAfterTheDelayAndAFailureOnlyLogs) {
  std::atomic<int> quits{0};
  ctx.request_quit = [&] { ++quits; };
  const auto start = std::chrono::steady_clock::now();
  request_app_quit(ctx, 100ms);
  EXPECT_EQ(quits.load(), 0);
  ASSERT_TRUE(testing::eventually([&] { return quits.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A throwing callback and an unset one must both be caught on the timer thread; an exception
  // leaving it would end the whole process.
  ctx.request_quit = [] { throw std::runtime_error("no shell"); };
  request_app_quit(ctx, 1ms);
  ctx.request_quit = nullptr;
  request_app_quit(ctx, 1ms);
}

// Starts with version 1.3.0 retained in full and a database backup for 1.4.0. Finalising adds
// 1.4.0.app, after which both 1.3.0 entries are pruned and the 1.4.0 pair remains.
TEST_F(ApplierFixture, FinaliserRecordsASuccessAndKeepsOneRetainedVersion) {
  stdfs::create_directories(world.data_dir / "rollback/1.3.0.app");
  fs::write_file_atomic(world.data_dir / "rollback/1.3.0.db-backup", "old");
  fs::write_file_atomic(world.data_dir / "rollback/1.4.0.db-backup", "backup");
  // Plants a download error so that the test can see a successful update clear it.
  record_download_error(ctx, "earlier");
  write_journal(exchanged_journal("failed"));  // what is installed decides, not the word
  finalize_after_restart(ctx);
  const UpdateState s = load_state(ctx);
  EXPECT_EQ(s.last_applied_version, "1.5.0");
  EXPECT_EQ(s.last_applied_from_version, "1.4.0");
  EXPECT_TRUE(s.last_applied_at);
  EXPECT_FALSE(s.last_apply_error);
  EXPECT_FALSE(s.last_download_error);
  EXPECT_TRUE(stdfs::is_directory(world.data_dir / "rollback/1.4.0.app"));
  EXPECT_TRUE(stdfs::exists(world.data_dir / "rollback/1.4.0.db-backup"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "rollback/1.3.0.app"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "rollback/1.3.0.db-backup"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "staging"));
  EXPECT_FALSE(stdfs::exists(journal_path(ctx)));
}

// Here the installed bundle is still the old one, or no target is named, so no case may record an
// applied version. The journal must be gone every time.
TEST_F(ApplierFixture, FinaliserFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> journal;
    // No value means that no failure is recorded at all, as for a journal without a state line.
    std::optional<std::string> error;
    std::optional<std::string> old_version = "1.4.0";
  };
  const std::string target = world.installed_app.string();
  const Case cases[] = {
      {"failed before the exchange",
       [&] { return "state=failed\ntarget_app=" + target + "\nnew_version=1.5.0\nold_version=1.4.0\n"; },
       "上次更新在替換前失敗,已保持原版本;可以再試一次或手動下載。"},
      {"never exchanged",
       [&] { return "state=swapping\ntarget_app=" + target + "\nnew_version=1.5.0\nold_version=1.4.0\n"; },
       "上次更新沒有完成替換,已保持原版本;可以再試一次或手動下載。"},
      {"no target", [&] { return "state=done\nnew_version=1.5.0\n"; },
       "上次更新沒有完成替換,已保持原版本;可以再試一次或手動下載。", std::nullopt},
      {"no state line", [&] { return "target_app=" + target + "\n"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Removes the saved state so that an error from the previous case cannot satisfy the next one.
    stdfs::remove(ctx.state_path());
    write_journal(c.journal());
    finalize_after_restart(ctx);
    EXPECT_FALSE(stdfs::exists(journal_path(ctx))) << c.name;
    const UpdateState s = load_state(ctx);
    EXPECT_EQ(s.last_apply_error, c.error) << c.name;
    EXPECT_FALSE(s.last_applied_version) << c.name;
    if (c.error) {
      EXPECT_EQ(s.last_applied_from_version, c.old_version) << c.name;
    }
  }
  EXPECT_NO_THROW(finalize_after_restart(ctx)) << "no journal";
}

// The version matches but the signature check fails, which separates this from a swap that never
// happened: the old bundle has already left its place and must be kept.
TEST_F(ApplierFixture, AnExchangeThatFailsVerificationStillRetainsTheOldBundle) {
  write_journal(exchanged_journal());
  // Altering a file inside the bundle after it was made leaves its version unchanged, so only the
  // signature check can object.
  fs::write_file_atomic(world.installed_app / "Contents/Resources/notes.txt", "tampered", 0644);
  finalize_after_restart(ctx);
  const UpdateState s = load_state(ctx);
  EXPECT_EQ(s.last_apply_error, "更新後的應用程式簽章複驗未通過。");
  EXPECT_FALSE(s.last_applied_version);
  EXPECT_TRUE(stdfs::is_directory(world.data_dir / "rollback/1.4.0.app")) << "the only working copy is kept";
  EXPECT_FALSE(stdfs::exists(journal_path(ctx)));
}

}  // namespace
}  // namespace quorvia::updater
