/*
 * These tests run the state functions against a real file in a temporary folder, with a fixed
 * clock so that written times can be compared as text. They cover damaged input, the written form,
 * the failure limit, clearing and concurrent writers. Most results are checked by loading the file
 * again, so both saving and loading take part in them.
 */
#include "app/updater/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/testing/temp_dir.h"

namespace quorvia::updater {
namespace {

// The data folder is only named here, not created, which lets the tests start without a state
// file.
struct StateFixture : ::testing::Test {
  testing::TempDir temp{"quorvia-update-state"};
  UpdaterContext ctx;
  StateFixture() {
    ctx.data_dir = temp / "data";
    // The 120000 microseconds give the time a fraction, so the expected texts carry ".120000".
    ctx.now = [] { return Timestamp(std::chrono::seconds(1765000000)) + std::chrono::microseconds(120000); };
  }
  void write(const std::string& text) {
    fs::ensure_dir(ctx.data_dir);
    fs::write_file_atomic(ctx.state_path(), text);
  }
};

TEST_F(StateFixture, DamagedFilesLoadAsDefaultsAndBadFieldsTakeTheirDefault) {
  EXPECT_EQ(load_state(ctx).to_json(), UpdateState{}.to_json()) << "absent file";
  // The array and the quoted text parse but are not objects, while "not json" fails in the parser;
  // both ways must end in the defaults.
  for (const char* text : {"[1, 2]", "not json", "\"text\"", ""}) {
    write(text);
    EXPECT_EQ(load_state(ctx).to_json(), UpdateState{}.to_json()) << text;
  }
  // Good and bad values are mixed within the same containers: of the three counts only the integer
  // 2 stays, and of the three list items only the string.
  write(R"({"last_checked_at": 5, "last_manifest": [1], "dismissed_version": "1.5.0",
            "download_failures": {"1.5.0": "2", "1.6.0": 2, "1.7.0": 1.5},
            "poisoned_versions": ["1.6.0", 7, null], "last_apply_error": "boom", "extra": true})");
  const UpdateState s = load_state(ctx);
  EXPECT_FALSE(s.last_checked_at);
  EXPECT_FALSE(s.last_manifest);
  EXPECT_EQ(s.dismissed_version, "1.5.0");
  EXPECT_EQ(s.download_failures, (std::map<std::string, long long>{{"1.6.0", 2}}));
  EXPECT_EQ(s.poisoned_versions, std::vector<std::string>{"1.6.0"});
  EXPECT_EQ(s.last_apply_error, "boom");
}

TEST_F(StateFixture, SavesElevenKeysInOrderIndentedWithReadableText) {
  UpdateState s;
  s.last_apply_error = "上次更新失敗";
  s.last_checked_at = state_time(ctx.now());
  save_state(ctx, s);
  const std::string text = fs::read_file(ctx.state_path()).value();
  EXPECT_NE(text.find("\n  \"last_checked_at\": \"2025-12-06T05:46:40.120000+00:00\""), std::string::npos) << text;
  EXPECT_NE(text.find("上次更新失敗"), std::string::npos);
  std::vector<std::string> keys;
  const Json parsed = json::parse(text);
  // The keys are gathered in the order of the parsed file and compared as a sequence, so a
  // reordering fails as much as a missing key.
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_checked_at", "last_manifest", "dismissed_version",
                                            "download_failures", "poisoned_versions", "last_applied_version",
                                            "last_applied_at", "last_apply_error", "last_applied_from_version",
                                            "last_download_error", "last_download_error_at"}));
  EXPECT_EQ(state_time(Timestamp(std::chrono::seconds(1765000000))), "2025-12-06T05:46:40+00:00");
}

TEST_F(StateFixture, FailureCountsPoisonAtTheLimitAndClearPerVersionOrAll) {
  EXPECT_FALSE(record_download_failure(ctx, "1.5.0", 3));
  EXPECT_FALSE(record_download_failure(ctx, "1.5.0", 3));
  EXPECT_FALSE(is_poisoned(ctx, "1.5.0"));
  EXPECT_TRUE(record_download_failure(ctx, "1.5.0", 3));
  // A fourth failure still answers true: the limit is a threshold, not a single moment.
  EXPECT_TRUE(record_download_failure(ctx, "1.5.0", 3));
  EXPECT_TRUE(is_poisoned(ctx, "1.5.0"));
  EXPECT_EQ(load_state(ctx).poisoned_versions, std::vector<std::string>{"1.5.0"}) << "listed once";
  EXPECT_FALSE(is_poisoned(ctx, std::string()));
  EXPECT_FALSE(is_poisoned(ctx, std::nullopt));
  // One failure of a second version, below the limit, shows that clearing 1.5.0 leaves other
  // counts alone.
  record_download_failure(ctx, "1.6.0", 3);
  clear_download_failures(ctx, "1.5.0");
  EXPECT_FALSE(is_poisoned(ctx, "1.5.0"));
  EXPECT_EQ(load_state(ctx).download_failures, (std::map<std::string, long long>{{"1.6.0", 1}}));
  clear_download_failures(ctx);
  EXPECT_TRUE(load_state(ctx).download_failures.empty());

  record_download_error(ctx, "下載失敗:x");
  EXPECT_EQ(load_state(ctx).last_download_error, "下載失敗:x");
  EXPECT_EQ(load_state(ctx).last_download_error_at, "2025-12-06T05:46:40.120000+00:00");
  clear_download_error(ctx);
  EXPECT_FALSE(load_state(ctx).last_download_error_at);
}

TEST_F(StateFixture, ClearingsSaveOnlyWhenSomethingChanged) {
  // There is nothing to clear, so any save would show up as a newly created file.
  clear_download_failures(ctx);
  clear_download_error(ctx);
  EXPECT_FALSE(std::filesystem::exists(ctx.state_path()));
}

TEST_F(StateFixture, ConcurrentCountsAndDismissalsAreNeverLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four threads of ten failures must add up to 40; the limit of 100 is out of reach, so no
      // version gets poisoned on the way.
      for (int n = 0; n < 10; ++n) record_download_failure(ctx, "1.5.0", 100);
    });
  }
  threads.emplace_back([&] {
    // This thread changes another field of the same file. Without the shared lock, a save based on
    // an older load would wipe out counts made in between.
    for (int n = 0; n < 10; ++n) update_state(ctx, [](UpdateState& s) { s.dismissed_version = "1.5.0"; });
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(load_state(ctx).download_failures.at("1.5.0"), 40);
  EXPECT_EQ(load_state(ctx).dismissed_version, "1.5.0");
}

}  // namespace
}  // namespace quorvia::updater
