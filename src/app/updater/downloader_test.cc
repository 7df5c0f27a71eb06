/*
 * Runs the download job end to end against a fake release feed, a temporary data folder and a
 * scripted hdiutil, then checks the job snapshot, the files left on disk and the saved state. A
 * typical test builds an image with release(), which also publishes it on the feed, passes the
 * manifest to run(), and reads the final snapshot. The job is process-wide, so the fixture waits
 * for its thread and resets it before a test, and waits again before the feed and folders go away.
 * Failure counts sit in the test's own state file, so they add up across the runs inside one test.
 */
#include "app/updater/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_release_feed.h"
#include "app/testing/update_fixtures.h"
#include "app/updater/state.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The phases in which the job thread has nothing left to do. "applying" is absent because it is
// entered through begin_apply(), which these tests do not call.
bool ended(const std::string& phase) { return phase == "failed" || phase == "blocked" || phase == "awaiting_restart"; }

// Uses lstat so that a symbolic link is described itself and not its target. A missing path gives
// the zeroed struct, whose mode 0 differs from that of an existing file.
struct stat lstat_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// ctx refers into world, so a test that assigns to it changes what the next start_update()
// receives. image holds the bytes of the last image built, for tests that serve it again or alter
// it.
struct DownloadFixture : ::testing::Test {
  testing::UpdateWorld world;
  testing::FakeReleaseFeed feed;
  UpdaterContext& ctx = world.ctx;
  std::string image;

  DownloadFixture() {
    ctx.feed_url = feed.base_url();
    // The wait has to come first: reset_update_job() may be called only while no job thread runs,
    // and an earlier test may have left one finishing.
    EXPECT_TRUE(wait_update_job_idle(10s));
    reset_update_job();
  }
  // The body runs before the members are destroyed, so a job still running can finish while its
  // feed and folders exist.
  ~DownloadFixture() override { wait_update_job_idle(20s); }

  // A signed release bundle in an image served by the feed, and its manifest.
  Json release(const std::string& version, const std::string& bundle_version = "", int bundles = 1) {
    const stdfs::path folder = world.temp / ("release-" + version);
    // An empty bundle_version means the bundle carries the manifest's version; a different one
    // makes a bundle that contradicts its manifest.
    make_bundle_in(folder, "Quorvia.app", bundle_version.empty() ? version : bundle_version);
    if (bundles > 1) make_bundle_in(folder, "Another.app", version);
    image = testing::make_image(folder);
    const std::string file = "Quorvia-" + version + ".dmg";
    feed.set_download(file, image);
    // Hash and size are taken from the very bytes the feed serves, so the download verifies unless
    // a test changes one side.
    return Json{
        {"version", version},
        {"platforms", {{"mac-arm64", {{"file", file}, {"sha256", enc::sha256_hex(image)}, {"size", image.size()}}}}}};
  }
  void make_bundle_in(const stdfs::path& folder, const std::string& name, const std::string& version) {
    testing::make_bundle(folder, name, version, world.start_log, world.codesign);
  }

  // Starts a job and returns its final snapshot. After a job has reached "awaiting_restart"
  // another call hands back that same job without new work, so a test that needs several runs must
  // have them end "failed" or "blocked".
  UpdateJobState run(const Json& manifest) {
    const UpdateJobState started = start_update(ctx, manifest);
    UpdateJobState last;
    EXPECT_TRUE(testing::eventually(
        [&] {
          // The id is compared as well as the phase, so the end of some other job is not taken for
          // the end of this one.
          last = get_job_status().value();
          return last.id == started.id && ended(last.phase);
        },
        20s));
    // An end phase does not prove that the thread has returned. Waiting for it keeps later changes
    // to ctx, the feed or the files from racing with the job's last steps.
    EXPECT_TRUE(wait_update_job_idle(20s));
    return get_job_status().value();
  }
};

TEST_F(DownloadFixture, StagesTheBundleExactlyAsTheImageHoldsIt) {
  const Json manifest = release("1.5.0");
  std::vector<std::string> phases;
  const UpdateJobState first = start_update(ctx, manifest);
  EXPECT_EQ(first.phase, "preflight");
  EXPECT_TRUE(first.id.starts_with("update-"));
  // "update-" is 7 characters, which leaves 12 for the unique part: 7 + 12 = 19.
  EXPECT_EQ(first.id.size(), 19u);
  // Holds however far the job has got, since both a running job and one in "awaiting_restart" are
  // returned as they are.
  EXPECT_EQ(start_update(ctx, manifest).id, first.id) << "a running job is never doubled";
  // Polls without a pause to catch as many phases as possible, storing a phase only when it
  // differs from the last one stored.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string phase = get_job_status()->phase;
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        return ended(phase);
      },
      20s, 0ms));
  const UpdateJobState job = get_job_status().value();
  ASSERT_EQ(job.phase, "awaiting_restart") << job.error.value_or("");
  EXPECT_EQ(job.progress_percent, 100.0);
  EXPECT_FALSE(job.error);
  EXPECT_EQ(phases.back(), "awaiting_restart");
  // A short phase can pass between two polls, so the list may have gaps. Only the last entry is
  // required; the others just have to be known phases.
  for (const std::string& p : phases) {
    EXPECT_TRUE(p == "preflight" || p == "downloading" || p == "verifying" || p == "staging" || p == "awaiting_restart")
        << p;
  }

  const stdfs::path staged = world.data_dir / "staging" / "1.5.0" / "Quorvia.app";
  EXPECT_EQ(job.staged_app_path, staged.string());
  const stdfs::path source = world.temp / "release-1.5.0" / "Quorvia.app";
  for (const char* rel : {"Contents/Resources/notes.txt", "Contents/Resources/latest.txt", "Contents/Resources",
                          "Contents/MacOS/quorvia"}) {
    // For latest.txt this compares the link's own mode and time, and for Resources those of the
    // folder, which a copy must set after filling it because adding files changes a folder's time.
    const struct stat a = lstat_of(source / rel), b = lstat_of(staged / rel);
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
  }
  // The link must still be a link with its relative target. A copy that followed it would leave a
  // second regular file and no longer match the image.
  EXPECT_TRUE(stdfs::is_symlink(staged / "Contents/Resources/latest.txt"));
  EXPECT_EQ(stdfs::read_symlink(staged / "Contents/Resources/latest.txt"), "notes.txt");
  // The verified image stays under its final name, and the partial name is gone.
  EXPECT_TRUE(stdfs::exists(world.data_dir / "updates/1.5.0/Quorvia-1.5.0.dmg"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.5.0/Quorvia-1.5.0.dmg.part"));
  for (const auto& e : stdfs::directory_iterator(world.data_dir / "updates/1.5.0")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("mnt-")) << "mount point removed";
  }

  EXPECT_EQ(start_update(ctx, manifest).id, first.id) << "awaiting_restart stays";
  // One request covers all three start_update() calls above.
  EXPECT_EQ(feed.download_requests("Quorvia-1.5.0.dmg"), 1);
}

// Both bundles carry version 1.5.0, so the version check cannot decide between them. "Another.app"
// wins because it sorts before "Quorvia.app".
TEST_F(DownloadFixture, FollowsADownloadRedirectAndStagesTheFirstBundleByName) {
  Json manifest = release("1.5.0", "", 2);
  feed.redirect_download("Quorvia-1.5.0.dmg", image);
  const UpdateJobState job = run(manifest);
  ASSERT_EQ(job.phase, "awaiting_restart") << job.error.value_or("");
  EXPECT_EQ(stdfs::path(job.staged_app_path).filename(), "Another.app");
}

TEST_F(DownloadFixture, CorruptedImagesCountAndTheThirdPoisonsUntilAManualCheck) {
  Json manifest = release("1.5.0");
  feed.set_download("Quorvia-1.5.0.dmg", image + "tail");
  // "tail" adds 4 bytes, and the declared size grows by the same 4. The size therefore agrees and
  // the hash is what fails.
  manifest["platforms"]["mac-arm64"]["size"] = image.size() + 4;
  // Runs up to kMaxConsecutiveFailures, which is 3: attempts 1 and 2 leave the version usable and
  // attempt 3 marks it as poisoned.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const UpdateJobState job = run(manifest);
    EXPECT_EQ(job.phase, "failed");
    EXPECT_EQ(job.reason, "sha_mismatch");
    EXPECT_EQ(job.error, "下載的檔案驗證失敗(可能傳輸損毀),請重試。");
    EXPECT_EQ(job.poisoned, attempt == 3) << attempt;
    EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.5.0/Quorvia-1.5.0.dmg.part"));
    // Verification comes before staging, so a bad image must not even create the staging folder.
    EXPECT_FALSE(stdfs::exists(world.data_dir / "staging"));
  }
  EXPECT_EQ(load_state(ctx).last_download_error, "下載的檔案驗證失敗(可能傳輸損毀),請重試。");
  // The fourth run is refused from the saved mark, so the request count below is still 3.
  const UpdateJobState poisoned = run(manifest);
  EXPECT_EQ(poisoned.reason, "poisoned");
  EXPECT_TRUE(poisoned.poisoned);
  EXPECT_EQ(feed.download_requests("Quorvia-1.5.0.dmg"), 3) << "a poisoned version sends nothing";

  clear_download_failures(ctx);  // what a successful manual check does
  // The manifest's hash was that of the intact image all along, so only the served bytes and the
  // size go back.
  feed.set_download("Quorvia-1.5.0.dmg", image);
  manifest["platforms"]["mac-arm64"]["size"] = image.size();
  EXPECT_EQ(run(manifest).phase, "awaiting_restart");
  EXPECT_FALSE(load_state(ctx).last_download_error) << "cleared on reaching awaiting_restart";
}

// A 404 may mean that the release was replaced. Besides counting as a failure it fetches the
// manifest again, so the newer 1.5.1 ends up in the saved state.
TEST_F(DownloadFixture, MissingDownloadCountsAndRunsOneThrottledRecheck) {
  const Json manifest = release("1.5.0");
  feed.set_download_status("Quorvia-1.5.0.dmg", 404);
  feed.set_manifest(Json{{"version", "1.5.1"}});
  const UpdateJobState job = run(manifest);
  EXPECT_EQ(job.reason, "not_found");
  EXPECT_EQ(job.error, "更新檔案目前無法下載,已重新檢查是否有新版本,請稍後再試。");
  EXPECT_EQ(load_state(ctx).download_failures.at("1.5.0"), 1);
  EXPECT_EQ(feed.manifest_requests(), 1);
  EXPECT_EQ(load_state(ctx).last_manifest, (Json{{"version", "1.5.1"}}));
  // The second 404 raises the count for 1.5.0 from 1 to 2 but causes no second manifest request.
  run(manifest);
  EXPECT_EQ(feed.manifest_requests(), 1) << "the re-check is throttled";
  EXPECT_EQ(load_state(ctx).download_failures.at("1.5.0"), 2);
}

TEST_F(DownloadFixture, DownloadFailuresDeleteThePartialFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> script;
    const char* error_part;
  };
  // A version is refused once three failures have been counted, so three cases on the same version
  // all still reach the feed.
  const Case cases[] = {
      {"server error", [&](const std::string& f) { feed.set_download_status(f, 500); }, "HTTP 500"},
      {"stalled body", [&](const std::string& f) { feed.stalled_download(f, "x"); }, ""},
      {"endless body", [&](const std::string& f) { feed.endless_download(f); }, "超過宣告的大小"},
  };
  const Json manifest = release("1.5.0");
  const std::string file = "Quorvia-1.5.0.dmg";
  for (const Case& c : cases) {
    c.script(file);
    const UpdateJobState job = run(manifest);
    EXPECT_EQ(job.reason, "download_failed") << c.name;
    ASSERT_TRUE(job.error) << c.name;
    EXPECT_TRUE(job.error->starts_with("下載失敗:")) << *job.error;
    EXPECT_NE(job.error->find(c.error_part), std::string::npos) << *job.error;
    EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.5.0" / (file + ".part"))) << c.name;
  }
}

TEST_F(DownloadFixture, BlocksWriteNothing) {
  // release() builds its bundle under world.temp, so data_dir stays empty unless the job itself
  // writes there.
  Json paused = release("1.5.0");
  paused["paused"] = true;
  UpdateJobState job = run(paused);
  EXPECT_EQ(job.phase, "blocked");
  EXPECT_EQ(job.reason, "bad_manifest");
  EXPECT_EQ(job.error, "更新資訊不完整或格式不正確,請稍後再試或手動下載。");
  EXPECT_TRUE(stdfs::is_empty(world.data_dir)) << "not a single file or folder";

  // The platform entry sits at the top level instead of under "platforms". The manifest still
  // validates, because "platforms" may be absent, and the job then finds nothing for this
  // platform.
  job = run(Json{{"version", "1.5.0"}, {"mac-arm64", "Quorvia.dmg"}});
  EXPECT_EQ(job.reason, "no_platform_entry");
  EXPECT_EQ(job.error, "目前平台沒有可用的更新,請使用手動下載連結。");
  EXPECT_TRUE(stdfs::is_empty(world.data_dir));
  EXPECT_NE(run(paused).id, job.id) << "a start after a block is a new job";
}

// Each case breaks one condition of an otherwise acceptable context and expects the matching
// reason. The boundaries of the disk space sum follow, and last the same refusal seen through a
// whole job.
TEST_F(DownloadFixture, PreflightRefusals) {
  const Json entry{{"file", "q.dmg"}, {"sha256", std::string(64, 'a')}, {"size", 1048576}};
  // Twice the image size plus the margin: 2097152 + 104857600 = 106954752 bytes, which is the 102
  // MB in the message. One byte less is refused below, and exactly this amount passes.
  const std::uintmax_t required = 2 * 1048576 + kPreflightMarginBytes;
  struct Case {
    const char* reason;
    std::function<void(UpdaterContext&)> change;
    std::string message_part;
  };
  const Case cases[] = {
      {"dev", [](UpdaterContext& c) { c.frozen = false; }, "開發環境不支援自動更新"},
      {"no_bundle", [](UpdaterContext& c) { c.executable = "/usr/bin/quorvia"; }, "找不到目前應用程式的安裝位置"},
      {"volume", [](UpdaterContext& c) { c.executable = "/Volumes/Quorvia/Quorvia.app/Contents/MacOS/quorvia"; },
       "(DMG)"},
      {"translocation",
       [](UpdaterContext& c) { c.executable = "/private/var/AppTranslocation/X/d/Quorvia.app/Contents/MacOS/q"; },
       "臨時副本"},
      {"not_writable", [](UpdaterContext& c) { c.writable = [](const stdfs::path&) { return false; }; },
       "沒有寫入權限"},
      {"disk_check_failed",
       [](UpdaterContext& c) {
         c.free_space = [](const stdfs::path&) -> std::uintmax_t { throw std::runtime_error("statvfs boom"); };
       },
       "無法檢查磁碟空間,請稍後再試:statvfs boom"},
      {"insufficient_space",
       [required](UpdaterContext& c) { c.free_space = [required](const stdfs::path&) { return required - 1; }; },
       "磁碟空間不足,更新需要約 102 MB 可用空間"},
      {"cross_volume",
       [](UpdaterContext& c) {
         // Puts the "updates" folder on device 2 and all other paths on device 1, as if the data
         // folder were on another volume than the application.
         c.device_id = [](const stdfs::path& p) -> std::uintmax_t { return p.filename() == "updates" ? 2 : 1; };
       },
       "不在同一個磁碟卷"},
      {"disk_check_failed",
       [](UpdaterContext& c) {
         c.device_id = [](const stdfs::path&) -> std::uintmax_t { throw std::runtime_error("stat boom"); };
       },
       "無法檢查磁碟卷資訊"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's change cannot cause the refusal in the next.
    UpdaterContext changed = ctx;
    c.change(changed);
    const PreflightResult r = run_preflight(changed, entry);
    EXPECT_FALSE(r.ok) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_NE(r.message.value_or("").find(c.message_part), std::string::npos) << r.message.value_or("");
  }
  UpdaterContext exact = ctx;
  exact.free_space = [required](const stdfs::path&) { return required; };
  EXPECT_TRUE(run_preflight(exact, entry).ok);
  Json no_size = entry;
  no_size.erase("size");
  EXPECT_EQ(run_preflight(ctx, no_size).reason, "bad_manifest");

  // Twice a size near 2^63 plus the margin is past what the sum can hold: no disk has that much room.
  constexpr long long kLargest = std::numeric_limits<long long>::max();
  // Free space is the largest value the type holds, so only a sum that overflows can be refused.
  // Unchecked, the sum for kLargest - 52428799 would wrap to 0 and pass.
  UpdaterContext roomy = ctx;
  roomy.free_space = [](const stdfs::path&) { return std::numeric_limits<std::uintmax_t>::max(); };
  for (const long long huge : {kLargest, kLargest - 52428799}) {  // the sum is 2^64 + 2^63 - ..., or just 2^64
    Json large = entry;
    large["size"] = huge;
    const PreflightResult r = run_preflight(roomy, large);
    EXPECT_FALSE(r.ok) << huge;
    EXPECT_EQ(r.reason, "insufficient_space") << huge;
    EXPECT_NE(r.message.value_or("").find("磁碟空間不足,更新需要約 "), std::string::npos) << r.message.value_or("");
  }
  Json largest_that_fits = entry;
  // One byte less than the refused size lowers the sum by 2, which brings it back into range and
  // below the free space.
  largest_that_fits["size"] = kLargest - 52428800;  // the sum is 2^64 - 2
  EXPECT_TRUE(run_preflight(roomy, largest_that_fits).ok);

  Json manifest = release("1.5.0");
  // Inside a job the refusal ends in phase "blocked" rather than "failed", so it leaves no
  // download error for the next start.
  ctx.executable = "/Volumes/Quorvia/Quorvia.app/Contents/MacOS/quorvia";
  const UpdateJobState job = run(manifest);
  EXPECT_EQ(job.phase, "blocked");
  EXPECT_EQ(job.reason, "volume");
  EXPECT_FALSE(load_state(ctx).last_download_error) << "a block stores no error";
}

// Covers three obstacles in turn: a linked data folder, a link where the partial file belongs, and
// a plain file where the version folder belongs. The links are reported as "symlink_detected", the
// plain file as an ordinary download failure.
TEST_F(DownloadFixture, SymbolicLinksOnThePathFailTheJob) {
  const Json manifest = release("1.5.0");
  const stdfs::path real = world.temp / "real-data";
  stdfs::create_directories(real);
  const stdfs::path linked = world.temp / "linked-data";
  stdfs::create_directory_symlink(real, linked);
  // ctx is a reference, so this copy is what allows the linked data folder to be undone before the
  // second part.
  UpdaterContext original = ctx;
  ctx.data_dir = linked;
  UpdateJobState job = run(manifest);
  EXPECT_EQ(job.reason, "symlink_detected");
  EXPECT_EQ(job.error, "偵測到不安全的檔案路徑,已中止更新。");

  ctx = original;
  stdfs::create_directories(world.data_dir / "updates/1.5.0");
  const stdfs::path elsewhere = world.temp / "elsewhere";
  testing::write_script(elsewhere, "");
  // Opening this name and following the link would overwrite the file elsewhere, whose content is
  // compared after the run.
  stdfs::create_symlink(elsewhere, world.data_dir / "updates/1.5.0/Quorvia-1.5.0.dmg.part");
  job = run(manifest);
  EXPECT_EQ(job.reason, "symlink_detected");
  EXPECT_EQ(fs::read_file(elsewhere), "#!/bin/sh\n") << "the link's target is untouched";

  stdfs::remove(world.data_dir / "updates/1.5.0/Quorvia-1.5.0.dmg.part");
  stdfs::remove_all(world.data_dir / "updates/1.5.0");
  fs::write_file_atomic(world.data_dir / "updates/1.5.0", "a file");
  job = run(manifest);
  EXPECT_EQ(job.reason, "download_failed");
  EXPECT_NE(job.error->find("已存在但不是目錄"), std::string::npos) << *job.error;
}

// The downloads here succeed and the failure comes afterwards, while mounting or checking the
// bundle. The cases share one world and run in order: a later case undoes the tool settings of an
// earlier one, so reordering them changes what they test.
TEST_F(DownloadFixture, StagingChecksTheBundleAndTheTools) {
  const auto normal_tool_timeout = ctx.tool_timeout;
  struct Case {
    const char* name;
    std::function<Json()> prepare;
    std::string error_part;
  };
  const Case cases[] = {
      {"mis-versioned bundle", [&] { return release("1.5.0", "1.4.9"); }, "版本不如預期"},
      {"unsigned bundle",
       [&] {
         Json m = release("1.6.0");
         const stdfs::path folder = world.temp / "release-1.6.0";
         // Changing a file after the bundle was signed breaks its signature. The image is then
         // rebuilt and its hash and size put into the manifest, so that the job gets past
         // verification and fails on the signature.
         fs::write_file_atomic(folder / "Quorvia.app/Contents/Resources/notes.txt", "tampered", 0644);
         image = testing::make_image(folder);
         feed.set_download("Quorvia-1.6.0.dmg", image);
         m["platforms"]["mac-arm64"]["sha256"] = enc::sha256_hex(image);
         m["platforms"]["mac-arm64"]["size"] = image.size();
         return m;
       },
       "簽章驗證未通過"},
      {"failing attach",
       [&] {
         testing::write_fake_hdiutil(world.hdiutil, testing::ToolBehaviour::kFails);
         return release("1.7.0");
       },
       "hdiutil attach 失敗:attach failed"},
      {"hanging hdiutil",
       [&] {
         testing::write_fake_hdiutil(world.hdiutil, testing::ToolBehaviour::kHangs);
         // A short limit makes the hanging tool fail after 300 ms instead of holding up the test
         // for the normal timeout.
         ctx.tool_timeout = 300ms;
         return release("1.8.0");
       },
       "逾時"},
      {"image without a bundle",
       [&] {
         ctx.tool_timeout = normal_tool_timeout;  // a real attach may take longer than the hang case's limit
         testing::write_fake_hdiutil(world.hdiutil);
         const stdfs::path folder = world.temp / "empty-image";
         testing::write_script(folder / "README", "");
         // The image holds only a README. It mounts normally, and the search for a bundle is what
         // fails.
         image = testing::make_image(folder);
         feed.set_download("Quorvia-1.9.0.dmg", image);
         return Json{{"version", "1.9.0"},
                     {"platforms",
                      {{"mac-arm64",
                        {{"file", "Quorvia-1.9.0.dmg"}, {"sha256", enc::sha256_hex(image)}, {"size", image.size()}}}}}};
       },
       "掛載內容找不到 .app"},
  };
  for (const Case& c : cases) {
    // prepare() is called here rather than while the table is built, because it changes the fake
    // tool, the timeout and the feed for the run that follows.
    const Json manifest = c.prepare();
    const UpdateJobState job = run(manifest);
    EXPECT_EQ(job.phase, "failed") << c.name;
    EXPECT_EQ(job.reason, "staging_failed") << c.name;
    ASSERT_TRUE(job.error);
    EXPECT_TRUE(job.error->starts_with("更新檔案處理失敗:")) << *job.error;
    EXPECT_NE(job.error->find(c.error_part), std::string::npos) << *job.error;
    EXPECT_EQ(load_state(ctx).download_failures.size(), 0u) << "staging failures are not counted";
  }
}

// Saving the state fails while the job is already handling a staging failure. The snapshot must
// keep that first reason and message and not report the save instead.
TEST_F(DownloadFixture, AStateFileThatCannotBeWrittenKeepsTheRecordedOutcome) {
  stdfs::create_directories(ctx.state_path() / "in-the-way");  // every save of the state file fails
  testing::write_fake_hdiutil(world.hdiutil, testing::ToolBehaviour::kFails);
  const UpdateJobState job = run(release("1.5.0"));
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.reason, "staging_failed");
  ASSERT_TRUE(job.error);
  EXPECT_TRUE(job.error->starts_with("更新檔案處理失敗:hdiutil attach 失敗")) << *job.error;
}

TEST_F(DownloadFixture, OrphanCleanUpAfterAnInterruptedDownload) {
  // Sets up what an interrupted download leaves: a mount folder and a partial file in the newest
  // version, an older version, and a folder whose name is no version.
  stdfs::create_directories(world.data_dir / "updates/1.5.0/mnt-abcd1234");
  stdfs::create_directories(world.data_dir / "updates/1.4.0");
  stdfs::create_directories(world.data_dir / "updates/junk");
  fs::write_file_atomic(world.data_dir / "updates/1.5.0/Quorvia.dmg.part", "half");
  fs::write_file_atomic(world.data_dir / "updates/1.5.0/Quorvia.dmg", "whole");
  cleanup_orphaned_updates(ctx);
  EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.5.0/Quorvia.dmg.part"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.5.0/mnt-abcd1234"));
  // A complete image in the newest version folder is kept; only the leftovers beside it go.
  EXPECT_TRUE(stdfs::exists(world.data_dir / "updates/1.5.0/Quorvia.dmg"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/1.4.0"));
  EXPECT_FALSE(stdfs::exists(world.data_dir / "updates/junk"));
  // The partial file is the sign of an interruption, so the clean-up stores a message for the
  // user. The second world below has no such file and gets no state file.
  EXPECT_EQ(load_state(ctx).last_download_error, "上次更新在下載完成前被中斷(可能是視窗被關閉),請再試一次。");
  // The fake tool logs its calls. The leftover mount folder has to be detached, since an image
  // could still be mounted there.
  EXPECT_NE(fs::read_file(world.hdiutil.string() + ".calls").value_or("").find("detach " + world.data_dir.string()),
            std::string::npos);

  testing::UpdateWorld clean;
  stdfs::create_directories(clean.data_dir / "updates/1.4.0");
  stdfs::create_directories(clean.data_dir / "updates/1.5.0");
  cleanup_orphaned_updates(clean.ctx);
  EXPECT_FALSE(stdfs::exists(clean.data_dir / "updates/1.4.0"));
  EXPECT_TRUE(stdfs::exists(clean.data_dir / "updates/1.5.0"));
  EXPECT_FALSE(stdfs::exists(clean.ctx.state_path())) << "a clean start records nothing";
  // This world has no updates folder at all, as on a first start.
  testing::UpdateWorld none;
  EXPECT_NO_THROW(cleanup_orphaned_updates(none.ctx));
}

}  // namespace
}  // namespace quorvia::updater
