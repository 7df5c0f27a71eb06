/*
 * These tests hold the three validators to their exact problem texts, moving from a single version
 * to one platform entry to a whole manifest. Each validator answers with the first problem it
 * meets, so the expected texts also fix the order of its checks. The small helpers build an entry
 * that passes and turn nullopt into a printable word, which lets a case state only what it
 * changes.
 */
#include "app/updater/manifest_schema.h"

#include <gtest/gtest.h>

namespace quorvia::updater {
namespace {

const std::string kSha(64, 'a');

// The defaults pass every rule, so a case that replaces one field can only get its problem from
// that field.
Json entry(Json file = "Quorvia-1.5.0.dmg", Json sha = kSha, Json size = 1000) {
  return Json{{"file", file}, {"sha256", sha}, {"size", size}};
}

std::string problem(const std::optional<std::string>& p) { return p.value_or("<ok>"); }

TEST(ManifestSchemaTest, VersionRulesInOrder) {
  EXPECT_EQ(problem(validate_version(Json("1.4.0"))), "<ok>");
  EXPECT_EQ(problem(validate_version(Json("1.4.0-beta.1"))), "<ok>");
  EXPECT_EQ(problem(validate_version(Json("1.4.0+build.7"))), "<ok>");
  EXPECT_EQ(problem(validate_version(Json(nullptr))), "version 缺漏或不是字串");
  EXPECT_EQ(problem(validate_version(Json(140))), "version 缺漏或不是字串");
  EXPECT_EQ(problem(validate_version(Json(""))), "version 缺漏或不是字串");
  // "1.4.0-" is 6 characters and the suffix 59, so the text is 65 long, one past
  // kMaxVersionLength.
  EXPECT_EQ(problem(validate_version(Json("1.4.0-" + std::string(59, 'a')))), "version 過長(65 字元)");
  EXPECT_EQ(problem(validate_version(Json("1.4"))), "version 不是合法 semver:'1.4'");
  EXPECT_EQ(problem(validate_version(Json("v1.4.0"))), "version 不是合法 semver:'v1.4.0'");
  // This one gets past the semver rule and fails only the later one, whether the version
  // comparison can parse it; hence the different text.
  EXPECT_EQ(problem(validate_version(Json("1.4.0-foo"))), "version 無法被版本比較解析:'1.4.0-foo'");
}

TEST(ManifestSchemaTest, PlatformEntryRulesInOrder) {
  EXPECT_EQ(problem(validate_platform_entry(entry())), "<ok>");
  EXPECT_EQ(problem(validate_platform_entry(entry("Setup_1.exe", std::string(64, 'F')))), "<ok>");
  EXPECT_EQ(problem(validate_platform_entry(Json::array())), "platform entry 不是 object");
  EXPECT_EQ(problem(validate_platform_entry(entry(""))), "file 缺漏或不是字串");
  EXPECT_EQ(problem(validate_platform_entry(entry("../x.dmg"))),
            "file 不符合安裝檔檔名白名單(不得含路徑分隔符):'../x.dmg'");
  EXPECT_TRUE(validate_platform_entry(entry("a/b.dmg")));
  EXPECT_TRUE(validate_platform_entry(entry(".hidden.dmg")));
  EXPECT_TRUE(validate_platform_entry(entry("Quorvia.zip")));
  // A stem of 1 + 127 = 128 characters before ".dmg" is the longest accepted; the next case has
  // 129.
  EXPECT_EQ(problem(validate_platform_entry(entry("a" + std::string(127, 'b') + ".dmg"))), "<ok>");
  EXPECT_TRUE(validate_platform_entry(entry("a" + std::string(128, 'b') + ".dmg")));
  EXPECT_EQ(problem(validate_platform_entry(entry("q.dmg", std::string(63, 'a')))), "sha256 不是 64 位十六進位字串");
  EXPECT_EQ(problem(validate_platform_entry(entry("q.dmg", std::string(64, 'g')))), "sha256 不是 64 位十六進位字串");
  // Zero and -5 are integers but not positive; true, 1.5 and "10" are refused for their type, with
  // no conversion tried.
  for (const Json& size : {Json(0), Json(-5), Json(true), Json(1.5), Json("10"), Json(nullptr)}) {
    EXPECT_EQ(problem(validate_platform_entry(entry("q.dmg", kSha, size))), "size 不是正整數") << size.dump();
  }
}

TEST(ManifestSchemaTest, CachingRulesTolerateAbsentKeysDownloadRulesDoNot) {
  EXPECT_EQ(problem(validate_manifest(Json::array())), "manifest 不是 JSON object");
  EXPECT_EQ(problem(validate_manifest(Json{{"paused", true}})), "<ok>");
  EXPECT_EQ(problem(validate_manifest(Json{{"version", "1.5.0"}, {"mac-arm64", "Quorvia.dmg"}})), "<ok>");
  // This manifest lacks a version too, so getting the paused text shows that the pause is checked
  // first.
  EXPECT_EQ(problem(validate_manifest(Json{{"paused", true}}, true)), "manifest 標記為暫停發佈(paused),不可用於下載");
  EXPECT_EQ(problem(validate_manifest(Json{{"platforms", Json::object()}}, true)), "version 缺漏或不是字串");
  EXPECT_EQ(problem(validate_manifest(Json{{"version", "1.5"}})), "version 不是合法 semver:'1.5'");
  EXPECT_EQ(problem(validate_manifest(Json{{"version", "1.5.0"}, {"platforms", "x"}})), "platforms 不是 object");
  // One bad entry fails the whole manifest even when it belongs to another platform, and the
  // problem is prefixed with that entry's key.
  const Json bad_other_key{{"version", "1.5.0"},
                           {"platforms", {{"mac-arm64", entry()}, {"win-x64", entry("../x.exe")}}}};
  EXPECT_EQ(problem(validate_manifest(bad_other_key)),
            "platforms.win-x64:file 不符合安裝檔檔名白名單(不得含路徑分隔符):'../x.exe'");
  EXPECT_EQ(problem(validate_manifest(Json{{"version", "1.5.0"}, {"platforms", {{"mac-arm64", entry()}}}}, true)),
            "<ok>");
}

}  // namespace
}  // namespace quorvia::updater
