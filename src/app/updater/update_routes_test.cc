/*
 * Exercises the update routes over HTTP with a test server, a fake release feed and a temporary
 * world of folders. The fixture fills the feed and the context first, then registers the routes
 * and starts the server. The tests cover the idle status and refused starts, the way from check
 * through download to apply, the Origin rule with dismissal, and the launcher's messages built
 * from the same routes. The update job is shared by the whole process, so the fixture waits for it
 * and resets it.
 */
#include "app/updater/update_routes.h"

#include <gtest/gtest.h>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/http/router.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_release_feed.h"
#include "app/testing/test_server.h"
#include "app/testing/update_fixtures.h"
#include "app/updater/applier.h"
#include "app/updater/downloader.h"
#include "app/updater/state.h"
#include "desktop_launcher/update_requests.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAllowedOrigin = "http://127.0.0.1:5173";

struct UpdateApiFixture : ::testing::Test {
  testing::UpdateWorld world;
  testing::FakeReleaseFeed feed;
  std::atomic<int> quits{0};
  http::Router app;
  std::unique_ptr<testing::TestServer> server;
  std::string image;
  Json manifest;

  UpdateApiFixture() {
    // The job functions take no context, so a job from an earlier test would show up in this one.
    // It has to be idle before it is reset.
    EXPECT_TRUE(wait_update_job_idle(10s));
    reset_update_job();
    world.ctx.feed_url = feed.base_url();
    // Counts quit requests instead of ending the test process. The counter is atomic because the
    // call may come from another thread.
    world.ctx.request_quit = [this] { ++quits; };
    const stdfs::path folder = world.temp / "release";
    testing::make_bundle(folder, "Quorvia.app", "1.5.0", world.start_log, world.codesign);
    image = testing::make_image(folder);
    feed.set_download("Quorvia-1.5.0.dmg", image);
    // Hash and size are computed from the very bytes the feed serves, so the manifest and the
    // download agree.
    manifest = Json{
        {"version", "1.5.0"},
        {"notes", "修正"},
        {"platforms",
         {{"mac-arm64", {{"file", "Quorvia-1.5.0.dmg"}, {"sha256", enc::sha256_hex(image)}, {"size", image.size()}}}}}};
    feed.set_manifest(manifest);
    // The options take a copy of world.ctx, so the feed address and the quit callback must be set
    // before this line; later changes would not reach the routes.
    register_update_routes(app, {world.ctx, {kAllowedOrigin}});
    server = std::make_unique<testing::TestServer>(app);
  }
  ~UpdateApiFixture() override {
    // The server goes first so that no request can start another job. The wait then lets a running
    // job finish while the folders and the feed it uses still exist, as members are destroyed
    // after this body.
    server.reset();
    wait_update_job_idle(20s);
  }

  // Sends no Origin header unless the test gives one, so by default the guard lets the request
  // through.
  testing::HttpResult post(const std::string& path, const httplib::Headers& headers = {}) {
    return server->client().send("POST", path, "", "", headers);
  }
  Json status() { return server->client().get("/api/update/status").json(); }
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  void wait_phase(const std::string& phase) {
    ASSERT_TRUE(testing::eventually([&] { return status()["phase"] == phase; }, 20s, 20ms)) << status().dump();
  }
  // Writes both helper files in either case, but lists atomic-swap in CHECKSUMS only when
  // with_binary is true. An unlisted file is what makes the launch fail in the apply test. The
  // scripts just exit with 0, so nothing is swapped.
  void write_helper(bool with_binary) {
    const stdfs::path src = world.ctx.resource_dir / "packaging/helper";
    testing::write_script(src / "swap-helper.sh", "exit 0\n");
    testing::write_script(src / "atomic-swap", "exit 0\n");
    std::string list = enc::sha256_hex(fs::read_file(src / "swap-helper.sh").value()) + "  swap-helper.sh\n";
    if (with_binary) list += enc::sha256_hex(fs::read_file(src / "atomic-swap").value()) + "  atomic-swap\n";
    fs::write_file_atomic(src / "CHECKSUMS", list, 0644);
  }
};

TEST_F(UpdateApiFixture, StatusWithoutAJobAndStartRefusals) {
  const Json idle = status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : idle.items()) keys.push_back(k);
  // Compares a list, not a set, so a changed key order fails as well as a missing or extra key.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "notes", "dismissed", "stale", "checking", "phase",
                                            "progress_percent", "job_id", "poisoned", "download_error",
                                            "manual_download_url", "last_checked_at", "last_applied_version",
                                            "last_applied_from_version", "last_applied_at", "last_apply_error",
                                            "last_download_error", "last_download_error_at"}));
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["progress_percent"], 0.0);
  EXPECT_TRUE(idle["job_id"].is_null());
  EXPECT_EQ(idle["manual_download_url"], feed.base_url() + "/download");

  testing::HttpResult r = post("/api/update/start");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["phase"], "failed");
  EXPECT_EQ(r.json()["download_error"], "尚未取得更新資訊,請先「檢查更新」再試一次。");

  UpdateState s = load_state(world.ctx);
  // A manifest that is not empty but offers no version: it gets past the first refusal of the
  // start route and reaches the second.
  s.last_manifest = Json{{"paused", true}};
  // Stored only so that the null expected below proves the refusal did not read it.
  s.last_checked_at = "2026-01-01T00:00:00+00:00";
  save_state(world.ctx, s);
  r = post("/api/update/start");
  EXPECT_EQ(r.json()["download_error"], "目前沒有可用的更新,請先「檢查更新」再試一次。");
  EXPECT_FALSE(r.json()["available"]);
  EXPECT_TRUE(r.json()["last_checked_at"].is_null()) << "a refusal carries no state-file fields";
}

TEST_F(UpdateApiFixture, CheckStartAndTheApplyGate) {
  testing::HttpResult r = post("/api/update/check");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["available"]);
  EXPECT_EQ(r.json()["version"], "1.5.0");
  EXPECT_EQ(r.json()["notes"], "修正");
  EXPECT_TRUE(r.json().contains("error") && r.json()["error"].is_null());

  // The stalled answer holds the job in "downloading" long enough for the next checks, and then
  // makes it fail.
  feed.stalled_download("Quorvia-1.5.0.dmg", "p");
  const std::string first = post("/api/update/start").json()["job_id"];
  // A start during a running download joins that job instead of opening a second one.
  EXPECT_EQ(post("/api/update/start").json()["job_id"], first);
  wait_phase("downloading");
  r = post("/api/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "目前沒有已下載完成、等待重啟的更新。請先「檢查更新」並完成下載。");
  wait_phase("failed");

  feed.set_download("Quorvia-1.5.0.dmg", image);
  const std::string second = post("/api/update/start").json()["job_id"];
  // After a failure the next start creates a new job with its own id.
  EXPECT_NE(second, first);
  wait_phase("awaiting_restart");

  // Without the checksum of atomic-swap the helper cannot be launched, so apply has to answer 500.
  write_helper(false);
  r = post("/api/update/apply");
  EXPECT_EQ(r.status, 500);
  const std::string detail = r.json()["detail"];
  EXPECT_TRUE(detail.starts_with("更新無法開始:")) << detail;
  const Json after = status();
  // The failed launch leaves the finished download usable, which is why the apply further down
  // succeeds without another start.
  EXPECT_EQ(after["phase"], "awaiting_restart");
  EXPECT_EQ(after["download_error"], detail);
  // A missing folder and an empty one both pass; what must not remain is a partly installed
  // helper.
  EXPECT_TRUE(!stdfs::exists(world.data_dir / "helper") || stdfs::is_empty(world.data_dir / "helper"));
  EXPECT_EQ(quits.load(), 0) << "the application keeps running";

  write_helper(true);
  r = post("/api/update/apply");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.json(),
            (Json{{"applying", true}, {"version", "1.5.0"}, {"message", "更新已開始,「Quorvia」即將自動重啟。"}}));
  EXPECT_EQ(post("/api/update/apply").status, 409) << "a second apply before the quit";
  // The quit must not come before the client has its answer: the count is still 0 here and reaches
  // 1 only a little later.
  EXPECT_EQ(quits.load(), 0);
  EXPECT_TRUE(testing::eventually([&] { return quits.load() == 1; }, 5s));
}

TEST_F(UpdateApiFixture, DismissalAndTheOriginRule) {
  // Makes a version available first, so that the "dismissed" value checked below refers to a real
  // offer.
  post("/api/update/check");
  const std::string own = std::to_string(server->port());
  const std::string other = std::to_string(server->port() + 1);
  for (const std::string& origin : {std::string("https://evil.example"), "http://localhost:" + other,
                                    "http://127.0.0.1:" + other, "https://localhost:" + own,
                                    "http://localhost.evil.example:" + own, std::string("http://localhost")}) {
    const httplib::Headers foreign{{"Origin", origin}};
    for (const char* path : {"/api/update/check", "/api/update/start", "/api/update/apply"}) {
      const testing::HttpResult r = post(path, foreign);
      EXPECT_EQ(r.status, 403) << origin << " " << path;
      EXPECT_EQ(r.json()["detail"], "Origin not allowed");
    }
    EXPECT_EQ(server->client()
                  .send("POST", "/api/update/dismiss", R"({"version": "1.5.0"})", "application/json", foreign)
                  .status,
              403)
        << origin;
  }
  EXPECT_FALSE(status()["dismissed"]) << "nothing done";
  // The refused start requests created no job, so the guard ran before the handlers.
  EXPECT_EQ(status()["phase"], "idle");
  // The serving port's own loopback pages are trusted besides the CORS origins.
  for (const std::string& origin : {"http://localhost:" + own, "http://127.0.0.1:" + own}) {
    EXPECT_EQ(post("/api/update/check", {{"Origin", origin}}).status, 200) << origin;
  }

  testing::HttpResult r = server->client().send("POST", "/api/update/dismiss", R"({"version": "1.5.0"})",
                                                "application/json", {{"Origin", kAllowedOrigin}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"dismissed", true}}));
  EXPECT_TRUE(status()["dismissed"]);
  // The answer to a manual check reports the version as not dismissed, while the stored dismissal
  // survives and the status route still shows it.
  EXPECT_FALSE(post("/api/update/check").json()["dismissed"]);
  EXPECT_TRUE(status()["dismissed"]);
  // An empty object lacks the required version, and the number 15 is not a string; both are
  // rejected before the handler stores anything.
  EXPECT_EQ(server->client().post("/api/update/dismiss", Json::object()).status, 422);
  EXPECT_EQ(server->client().post("/api/update/dismiss", Json{{"version", 15}}).status, 422);
}

// Runs the launcher's own request code against these routes, so a changed field or status code
// that breaks the menu's messages shows up here.
TEST_F(UpdateApiFixture, TheMenusMessagesAgainstTheRealRoutes) {
  const std::string url = server->base_url();
  desktop_launcher::UpdateCheckOutcome check = desktop_launcher::check_update_outcome(url);
  EXPECT_TRUE(check.update_available);
  EXPECT_EQ(check.message, "发现新版本 1.5.0，可以在「Quorvia」页面内完成更新。");
  // Nothing has been downloaded, so the route answers 409 and the launcher shows its own wording
  // for it.
  EXPECT_EQ(desktop_launcher::apply_update_message(url), "目前没有已下载完成、等待重启的更新。");

  feed.set_manifest_answer(503, "{}");
  check = desktop_launcher::check_update_outcome(url);
  EXPECT_FALSE(check.update_available);
  // The launcher puts its prefix before the error text that the check route returned.
  EXPECT_TRUE(check.message.starts_with("检查更新失败：更新檢查失敗:")) << check.message;

  // A well-formed manifest with a version that is not newer must read as up to date, not as an
  // error.
  feed.set_manifest(Json{{"version", "1.4.0"}});
  EXPECT_EQ(desktop_launcher::check_update_outcome(url).message, "目前已是最新版本。");
}

}  // namespace
}  // namespace quorvia::updater
