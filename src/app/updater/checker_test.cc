/*
 * Runs the update check against a fake release feed and a temporary data folder, covering how a
 * manifest becomes an offer, what a check stores, when the throttle holds it off, and when the
 * background thread runs. The fixture's context reads its clock from a member, so a test moves
 * time by changing `now` instead of waiting. Cached results travel through the state file, so the
 * order in which a test caches, checks and loads is part of what it proves.
 */
#include "app/updater/checker.h"

#include <gtest/gtest.h>

#include "app/testing/eventually.h"
#include "app/testing/fake_release_feed.h"
#include "app/testing/temp_dir.h"
#include "app/updater/state.h"
#include "app/updater/updater.h"

namespace quorvia::updater {
namespace {

using namespace std::chrono_literals;

// A fixed instant, so that stored check times can be compared for equality.
const Timestamp kNow = Timestamp(std::chrono::seconds(1765000000));

// The data folder is named here but not created, which lets tests take its absence, or that of the
// state file, as proof that nothing was written. The clock lambda holds `this`, so a copy of ctx
// must not be used after the fixture is gone.
struct CheckerFixture : ::testing::Test {
  testing::TempDir temp{"quorvia-update-check"};
  testing::FakeReleaseFeed feed;
  UpdaterContext ctx;
  Timestamp now = kNow;
  CheckerFixture() {
    ctx.app_version = "1.4.0";
    ctx.data_dir = temp / "data";
    // The trailing slash gives feed_base() something to trim.
    ctx.feed_url = feed.base_url() + "/";
    ctx.fetch_timeout = 3s;
    ctx.check_delay = 20ms;
    ctx.now = [this] { return now; };
  }
  // Goes through load and save so that fields set earlier, such as a dismissed version, survive.
  // The check time is overwritten as well; the default clears it, which leaves the throttle open.
  void cache(const Json& manifest, std::optional<std::string> checked = std::nullopt) {
    UpdateState s = load_state(ctx);
    s.last_manifest = manifest;
    s.last_checked_at = checked;
    save_state(ctx, s);
  }
};

// The first row fails if versions are compared as text, where "0.2.10" sorts before "0.2.4". The
// two paused rows show that only the boolean true pauses a release: the string "yes" is ignored
// and 1.5.0 is still offered.
TEST_F(CheckerFixture, OffersFromTheManifestTable) {
  struct Case {
    const char* running;
    Json manifest;
    bool available;
    std::optional<std::string> version;
    bool stale;
  };
  // 31 and 29 days lie on either side of kStaleManifestDays (30). Staleness is separate from the
  // offer: an old manifest for the running version is stale without offering anything, and a time
  // that cannot be read does not count as stale.
  const std::string old_time = timefmt::to_iso(kNow - std::chrono::hours(24 * 31));
  const std::string recent = timefmt::to_iso(kNow - std::chrono::hours(24 * 29));
  const Case cases[] = {
      {"0.2.4", Json{{"version", "0.2.10"}}, true, "0.2.10", false},
      {"1.4.0", Json{{"version", "1.5.0-beta.1"}}, false, std::nullopt, false},
      {"1.4.0", Json{{"version", "1.4.0"}}, false, std::nullopt, false},
      {"1.4.0", Json{{"version", "1.5.0"}, {"paused", true}}, false, std::nullopt, false},
      {"1.4.0", Json{{"version", "1.5.0"}, {"paused", "yes"}}, true, "1.5.0", false},
      {"1.4.0", Json{{"version", 15}}, false, std::nullopt, false},
      {"1.4.0", Json{{"version", "1.4.0"}, {"generated_at", old_time}}, false, std::nullopt, true},
      {"1.4.0", Json{{"version", "1.5.0"}, {"generated_at", old_time + "+00:00"}}, true, "1.5.0", true},
      {"1.4.0", Json{{"version", "1.5.0"}, {"generated_at", recent}}, true, "1.5.0", false},
      {"1.4.0", Json{{"version", "1.5.0"}, {"generated_at", "yesterday"}}, true, "1.5.0", false},
      {"not a version", Json{{"version", "1.5.0"}}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ctx.app_version = c.running;
    const UpdateCheckResult r = offer_from_manifest(ctx, c.manifest, std::nullopt);
    EXPECT_EQ(r.available, c.available) << c.manifest.dump();
    EXPECT_EQ(r.version, c.version) << c.manifest.dump();
    EXPECT_EQ(r.stale, c.stale) << c.manifest.dump();
  }
}

// The status and the manual check see the same 1.5.0 but treat the dismissal differently, and the
// manual check must not erase it from the state file.
TEST_F(CheckerFixture, DismissalIsExactAndOnlyTheStatusHonoursIt) {
  feed.set_manifest(Json{{"version", "1.5.0"}, {"notes", "新功能"}});
  update_state(ctx, [](UpdateState& s) { s.dismissed_version = "1.5.0"; });
  cache(Json{{"version", "1.5.0"}});
  EXPECT_TRUE(get_status(ctx).dismissed);
  const UpdateCheckResult manual = check_for_update(ctx, true);
  EXPECT_TRUE(manual.available);
  EXPECT_FALSE(manual.dismissed);
  EXPECT_EQ(manual.notes, "新功能");
  EXPECT_TRUE(get_status(ctx).dismissed) << "the dismissal is kept";
  // The dismissal of 1.5.0 is still stored here; it does not carry over to 1.5.1 because the
  // versions have to be equal.
  cache(Json{{"version", "1.5.1"}});
  EXPECT_FALSE(get_status(ctx).dismissed);
}

TEST_F(CheckerFixture, ManualCheckCachesTheManifestAndClearsFailureMarks) {
  const Json manifest{{"version", "1.5.0"}, {"minimum_version", "1.0.0"}, {"extra", {1, 2}}};
  feed.set_manifest(manifest);
  // With a limit of 1 this single failure poisons the version, so the check below has a mark to
  // clear.
  record_download_failure(ctx, "1.5.0", 1);
  const UpdateCheckResult r = check_for_update(ctx, true);
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.version, "1.5.0");
  const UpdateState s = load_state(ctx);
  EXPECT_EQ(s.last_manifest, manifest) << "kept exactly as received";
  EXPECT_EQ(s.last_checked_at, state_time(kNow));
  EXPECT_TRUE(s.poisoned_versions.empty());
  EXPECT_TRUE(s.download_failures.empty());
  ASSERT_EQ(feed.manifest_requests(), 1);
  const http::Request request = feed.last_request();
  EXPECT_EQ(request.headers.get("accept"), "application/json");
  EXPECT_EQ(request.headers.get("user-agent"), "Quorvia/1.4.0");
}

TEST_F(CheckerFixture, InvalidManifestsAreDiscardedButTheCheckTimeAdvances) {
  cache(Json{{"version", "1.5.0"}}, state_time(kNow - 100h));
  // Three ways to be refused: a file name that climbs out of its folder, a platform entry that is
  // a list instead of an object, and a version of 65 characters (6 + 59).
  const Json bad[] = {
      Json{{"version", "1.6.0"},
           {"platforms", {{"mac-arm64", {{"file", "../x.dmg"}, {"sha256", std::string(64, 'a')}, {"size", 5}}}}}},
      Json{{"version", "1.6.0"}, {"platforms", {{"win", Json::array()}}}},
      Json{{"version", "1.6.0-" + std::string(59, 'a')}},
  };
  for (const Json& manifest : bad) {
    // Moving the clock in each round proves that each discarded answer stores its own check time;
    // with a fixed clock the first round's value would satisfy the later ones.
    now += 1h;
    feed.set_manifest(manifest);
    const UpdateCheckResult r = check_for_update(ctx, true);
    // The cached 1.5.0 would be an offer for 1.4.0, so this also shows that a discarded answer
    // does not fall back to the cache.
    EXPECT_FALSE(r.available);
    EXPECT_FALSE(r.error) << "a discarded manifest is no error";
    EXPECT_EQ(load_state(ctx).last_manifest, (Json{{"version", "1.5.0"}}));
    EXPECT_EQ(load_state(ctx).last_checked_at, state_time(now));
  }
}

TEST_F(CheckerFixture, APausedManifestReplacesTheOffer) {
  cache(Json{{"version", "1.5.0"}});
  ASSERT_TRUE(get_status(ctx).available);
  // Has no version at all: a paused manifest is accepted without one and overwrites the cached
  // 1.5.0, so the status stops offering it too.
  feed.set_manifest(Json{{"paused", true}});
  EXPECT_FALSE(check_for_update(ctx, true).available);
  EXPECT_FALSE(get_status(ctx).available);
}

TEST_F(CheckerFixture, FetchFailuresOfManualAndBackgroundChecks) {
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  const Case cases[] = {
      {"404", [&] { feed.set_manifest_answer(404, "{}"); }},
      {"500", [&] { feed.set_manifest_answer(500, "{}"); }},
      {"not json", [&] { feed.set_manifest_answer(200, "<html>"); }},
      {"json list", [&] { feed.set_manifest_answer(200, "[1]"); }},
      {"redirect",
       [&] {
         // The redirect leads to a release newer than 1.4.0, so following it would show up as an
         // offer instead of an error.
         feed.redirect_manifest(Json{{"version", "1.9.0"}});
       }},
  };
  for (const Case& c : cases) {
    c.script();
    const UpdateCheckResult manual = check_for_update(ctx, true);
    ASSERT_TRUE(manual.error) << c.name;
    EXPECT_TRUE(manual.error->starts_with("更新檢查失敗:")) << *manual.error;
    EXPECT_FALSE(manual.available);
    EXPECT_FALSE(std::filesystem::exists(ctx.state_path())) << c.name << ": a failed manual check writes nothing";
  }
  feed.set_manifest_answer(200, "[1]");
  EXPECT_NE(check_for_update(ctx, true).error->find("manifest 回應不是 JSON object"), std::string::npos);

  // Meets the same "[1]" answer as the manual check above, but reports no error and stores the
  // time. It has to come after the loop, which asserts that no state file exists.
  const UpdateCheckResult background = check_for_update(ctx, false);
  EXPECT_FALSE(background.error);
  EXPECT_EQ(load_state(ctx).last_checked_at, state_time(kNow)) << "the throttle holds off the next one";
}

TEST_F(CheckerFixture, OfflineBackgroundCheckHoldsOffTheNextWithinTwentyHours) {
  // A loopback address, so the fetch fails while connecting and not through the refusal of plain
  // http to remote hosts.
  ctx.feed_url = "http://127.0.0.1:1/feed";
  EXPECT_FALSE(check_for_update(ctx, false).available);
  EXPECT_EQ(load_state(ctx).last_checked_at, state_time(kNow));
  ctx.feed_url = feed.base_url();
  feed.set_manifest(Json{{"version", "1.5.0"}});
  // 71999 seconds after the failed check is one second short of the limit, so the feed sees no
  // request; the extra second below reaches 72000 and lets the check through.
  now += std::chrono::seconds(kThrottleSeconds - 1);
  check_for_update(ctx, false);
  EXPECT_EQ(feed.manifest_requests(), 0);
  now += 1s;
  EXPECT_TRUE(check_for_update(ctx, false).available);
  EXPECT_EQ(feed.manifest_requests(), 1);
}

// The limit itself is already free: an age of 71999 seconds holds a check off, 72000 does not. A
// missing or unreadable time leaves checks open instead of blocking them.
TEST_F(CheckerFixture, ThrottleTable) {
  EXPECT_FALSE(is_throttled(std::nullopt, kNow));
  EXPECT_FALSE(is_throttled("garbage", kNow));
  EXPECT_TRUE(is_throttled(state_time(kNow), kNow));
  EXPECT_TRUE(is_throttled(state_time(kNow - std::chrono::seconds(kThrottleSeconds - 1)), kNow));
  EXPECT_FALSE(is_throttled(state_time(kNow - std::chrono::seconds(kThrottleSeconds)), kNow));
  EXPECT_FALSE(is_throttled(state_time(kNow + 2h), kNow)) << "a time in the future never holds checks off";
}

TEST_F(CheckerFixture, PlainHttpToARemoteFeedIsRefused) {
  // One slash after the scheme names the same remote host for the HTTP client.
  for (const char* feed_url : {"http://updates.example.com/feed", "http:/updates.example.com/feed"}) {
    ctx.feed_url = feed_url;
    const UpdateCheckResult r = check_for_update(ctx, true);
    ASSERT_TRUE(r.error) << feed_url;
    // The looked-for word means integrity and sets this refusal apart from an ordinary connection
    // error.
    EXPECT_NE(r.error->find("完整性"), std::string::npos) << *r.error;
  }
}

TEST_F(CheckerFixture, DevelopmentBuildNeverReadsOrWrites) {
  ctx.app_version = "dev";
  // Far newer than a normal build, so a check that did reach the feed would be noticed.
  feed.set_manifest(Json{{"version", "9.0.0"}});
  EXPECT_FALSE(check_for_update(ctx, true).available);
  EXPECT_FALSE(check_for_update(ctx, false).available);
  EXPECT_FALSE(get_status(ctx).available);
  start_background_check(ctx);
  EXPECT_FALSE(background_check_alive());
  EXPECT_EQ(feed.manifest_requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(ctx.data_dir));
}

TEST_F(CheckerFixture, BackgroundCheckRunsOnceAfterItsDelayAndNotWhenStoppedOrHeadless) {
  feed.set_manifest(Json{{"version", "1.5.0"}});
  ctx.headless = true;
  start_background_check(ctx);
  EXPECT_FALSE(background_check_alive());

  ctx.headless = false;
  // The delay is longer than the 2 s wait below, so the thread can only end in time if the stop
  // interrupts its sleep.
  ctx.check_delay = 10s;
  start_background_check(ctx);
  EXPECT_TRUE(background_check_alive());
  start_background_check(ctx);  // alive: nothing more starts
  stop_background_check();
  ASSERT_TRUE(wait_background_check_ended(2s)) << "the wait ends early when stopped";
  EXPECT_EQ(feed.manifest_requests(), 0);

  ctx.check_delay = 20ms;
  // Starting again after a stop has to work: the earlier stop request must not cancel this run.
  start_background_check(ctx);
  ASSERT_TRUE(wait_background_check_ended(5s));
  EXPECT_EQ(feed.manifest_requests(), 1);
  EXPECT_TRUE(load_state(ctx).last_manifest);
}

// Case and surrounding spaces are ignored, and a word outside the accepted ones, such as "y" or
// "enabled", means off.
TEST(UpdaterHeadlessFlagTest, Values) {
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes"}) EXPECT_TRUE(headless_flag(on)) << on;
  for (const char* off : {"", "0", "off", "no", "false", "y", "enabled"}) EXPECT_FALSE(headless_flag(off)) << off;
}

}  // namespace
}  // namespace quorvia::updater
