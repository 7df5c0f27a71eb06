/*
 * Checks that text and queries are cut into the same words, that match_any() builds a quoted OR
 * query from them, and that JSON input contributes its string values only.
 */
#include "app/common/search_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::search_tokens {
namespace {

using Strings = std::vector<std::string>;

TEST(SearchTokens, WordsOfATextAndOfAQueryAreCutAlike) {
  struct Case {
    std::string text;
    Strings words;
  };
  const std::vector<Case> cases = {
      {"Mount the /dev/sda1 disk, read-only!", {"mount", "the", "dev", "sda1", "disk", "read", "only"}},
      {"知识库检索", {"知识", "识库", "库检", "检索"}},  // a run of ideographs: its two-character pieces
      {"用 apt-get 安装：软件", {"用", "apt", "get", "安装", "软件"}},
      {"Ｆｕｌｌ－ｗｉｄｔｈ ＡＢＣ１２３。", {"ｆｕｌｌ", "ｗｉｄｔｈ", "ａｂｃ１２３"}},
      {"Ärger über Straße", {"ärger", "über", "straße"}},
      {"カタカナ", {"カタ", "タカ", "カナ"}},
      {"", {}},
      {"—“” … ·", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words(c.text), c.words);
    std::string joined;
    // Joins the expected words with single blanks, so one table checks both words() and
    // index_text().
    for (const std::string& w : c.words) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(index_text(c.text), joined);
  }
  // A run of letters too long to be a word is kept in pieces of bounded length.
  const Strings blob = words(std::string(100, 'a'));
  // 100 letters are cut at 48 and 96, leaving pieces of 48, 48 and 4.
  ASSERT_EQ(blob.size(), 3u);
  EXPECT_EQ(blob[0].size(), kMaxWordChars);
  EXPECT_EQ(blob[2].size(), 100 - 2 * kMaxWordChars);
}

TEST(SearchTokens, AQueryMatchesAnyOfItsDistinctWords) {
  auto stop = [](std::string_view w) { return w == "the" || w == "of"; };
  // Words are lower-cased before the filter sees them, so "OF" is dropped as "of".
  EXPECT_EQ(match_any("the size OF the disk", stop), "\"size\" OR \"disk\"");
  EXPECT_EQ(match_any("the of the", stop), "\"the\" OR \"of\"");  // nothing but stop words: searched on them
  // Operators and quotes of the query language lose their meaning: OR and NEAR come out as plain
  // quoted words.
  EXPECT_EQ(match_any("\"quoted\" OR NEAR(x)"), "\"quoted\" OR \"or\" OR \"near\" OR \"x\"");
  EXPECT_EQ(match_any("  -- "), "");
}

TEST(SearchTokens, JsonTextIndexesItsStringValuesButNotItsIds) {
  // The number 3 is no string and "section_id" ends in "_id", so only the title and the path
  // remain.
  EXPECT_EQ(json_index_text(R"({"title": "Pump", "outline": [{"section_id": "sec_1", "path": "Valve"}], "n": 3})"),
            "pump valve");
  EXPECT_EQ(json_index_text("not json: Pump"), "not json pump");
}

}  // namespace
}  // namespace quorvia::search_tokens
