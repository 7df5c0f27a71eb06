/*
 * Checks Regex on UTF-8 subjects: Unicode classes and case folding, groups, flags, empty matches,
 * invalid bytes, replacement, splitting, sharing between threads and moving. Positions in a match
 * are byte offsets while patterns step by whole code points, and several expected values rest on
 * that difference. strs() reduces a list of matches to the text of one group, so that whole lists
 * can be compared at once.
 */
#include "app/common/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvia {
namespace {

std::vector<std::string> strs(const std::vector<RegexMatch>& ms, std::size_t group = 0) {
  std::vector<std::string> out;
  for (const RegexMatch& m : ms) out.push_back(m.str(group));
  return out;
}

TEST(CommonRegex, LookaroundWithChinese) {
  Regex re(R"((?<=价格：)\d+(?=元))");
  auto m = re.find("商品A，价格：120元，库存5");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "120");
  // Offsets count bytes: the prefix is 19 bytes long (six three-byte characters and one "A"), so
  // the match covers 19 to 22.
  EXPECT_EQ(m->start, std::string("商品A，价格：").size());
  EXPECT_EQ(m->end, m->start + 3);
  EXPECT_FALSE(re.search("价格120元"));
}

TEST(CommonRegex, UnicodeProperties) {
  EXPECT_EQ(strs(Regex(R"(\p{sc:Han}+)").find_all("你好。世界abc")), (std::vector<std::string>{"你好", "世界"}));
  EXPECT_TRUE(Regex(R"(^\w+@\w+\.\w+$)").search("张三@例子.中国"));
  EXPECT_TRUE(Regex("^.$").search("中"));  // one code point, three bytes
  EXPECT_TRUE(Regex("^.$").search("😀"));
  EXPECT_TRUE(Regex(R"(^\s+$)").search("\u3000\u00a0"));
  EXPECT_TRUE(Regex("straße", Regex::kIgnoreCase).search("STRAßE"));
  EXPECT_TRUE(Regex("привет", Regex::kIgnoreCase).search("ПРИВЕТ"));
}

TEST(CommonRegex, GroupsAndOffsets) {
  Regex re(R"((\d{4})-(\d{2})(?:-(\d{2}))?)");
  auto all = re.find_all("2024-05 and 2026-12-15");
  ASSERT_EQ(all.size(), 2u);
  // The whole match plus three captures: a group that took no part still keeps its slot.
  EXPECT_EQ(all[0].groups.size(), 4u);
  EXPECT_EQ(all[0].str(1), "2024");
  EXPECT_FALSE(all[0].groups[3].has_value());  // did not take part
  EXPECT_EQ(all[0].str(3), "");
  EXPECT_EQ(all[1].str(3), "15");
  // "2024-05 and " is 12 bytes and the second date 10, hence 12 to 22.
  EXPECT_EQ(all[1].start, 12u);
  EXPECT_EQ(all[1].end, 22u);
  // From offset 1 only "024" is left of the first year, too short for \d{4}, so the second date is
  // found.
  auto later = re.find("2024-05 and 2026-12-15", 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->str(), "2026-12-15");
  // A start beyond the end gives no match instead of throwing.
  EXPECT_FALSE(re.find("2024-05", 100));
}

TEST(CommonRegex, FullMatchAndFlags) {
  Regex re("[a-z]+\\d");
  EXPECT_TRUE(re.full_match("abc1"));
  EXPECT_FALSE(re.full_match("abc1 "));
  EXPECT_FALSE(re.full_match(" abc1"));
  EXPECT_TRUE(re.search(" abc1 "));
  EXPECT_TRUE(Regex("^b$", Regex::kMultiline).search("a\nb\nc"));
  EXPECT_FALSE(Regex("^b$").search("a\nb\nc"));
  EXPECT_TRUE(Regex("a.b", Regex::kDotAll).search("a\nb"));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a b # comment", Regex::kExtended).full_match("ab"));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  EXPECT_THROW(Regex("\xff"), std::invalid_argument);
}

TEST(CommonRegex, LongSubjectDoesNotRunOutOfStack) {
  std::string subject;
  // 204,800 characters, each one a separate round of the group, so a matcher that recursed once
  // per round would go very deep.
  for (int i = 0; i < 200 * 1024; ++i) subject += (i % 3 == 0) ? 'b' : 'a';
  Regex re("(a|b)*");
  auto m = re.find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end, subject.size());
  EXPECT_TRUE(re.full_match(subject));
  EXPECT_TRUE(Regex("^(a|b)*$").search(subject));
}

TEST(CommonRegex, EmptyMatchesAdvanceByWholeCharacters) {
  // Expected values as Python's re.findall / re.sub / re.split give them.
  EXPECT_EQ(strs(Regex(R"(\w*)").find_all("ab c")), (std::vector<std::string>{"ab", "", "c", ""}));
  // Empty matches fall before a, b and d and at the end; "x" is a match of its own, and the empty
  // one right after it counts too, hence the double dash.
  EXPECT_EQ(Regex("x*").replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex("x*").split("axbc"), (std::vector<std::string>{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("").replace_all("中文a😀", "|"), "|中|文|a|😀|");
  auto empties = Regex("").find_all("中文");
  ASSERT_EQ(empties.size(), 3u);
  EXPECT_EQ(empties[1].start, 3u);  // never inside a character
  EXPECT_EQ(empties[2].start, 6u);
  EXPECT_EQ(Regex("").find_all("").size(), 1u);
}

TEST(CommonRegex, InvalidUtf8SubjectIsSkippedOver) {
  // FF and FE never occur in UTF-8, and the last two bytes are a three-byte character cut short.
  const std::string subject = "ok\xff\xfe中文\xe4\xbd";
  EXPECT_EQ(strs(Regex(R"(\p{sc:Han}+)").find_all(subject)), (std::vector<std::string>{"中文"}));
  EXPECT_TRUE(Regex("ok").search(subject));
  EXPECT_EQ(Regex("[a-z]+").replace_all(subject, "X"), "X\xff\xfe中文\xe4\xbd");
}

TEST(CommonRegex, ReplacementTemplates) {
  Regex re(R"((?<y>\d+)-(\d+))");
  EXPECT_EQ(re.replace_all("12-34 5-6", "$2-$1"), "34-12 6-5");
  // Groups resolve by name or number and $$ gives one dollar sign; references to unknown groups
  // stay as written.
  EXPECT_EQ(re.replace_all("12-34", "[${y}|${2}|$0|$$|$7|${nope}]"), "[12|34|12-34|$|$7|${nope}]");
  EXPECT_EQ(re.replace_all("12-34", "${y"), "${y");
  // The alternative that did not match expands to nothing.
  EXPECT_EQ(Regex("(a)|(b)").replace_all("ab", "<$1$2>"), "<a><b>");
  EXPECT_EQ(Regex(R"(\d+)").replace_all("a1b22", [](const RegexMatch& m) { return "(" + m.str() + ")"; }), "a(1)b(22)");
  EXPECT_EQ(Regex("z").replace_all("abc", "y"), "abc");
}

TEST(CommonRegex, Split) {
  EXPECT_EQ(Regex(R"(\s*[,，]\s*)").split("甲 , 乙，丙"), (std::vector<std::string>{"甲", "乙", "丙"}));
  EXPECT_EQ(Regex(",").split(""), (std::vector<std::string>{""}));
  EXPECT_EQ(Regex(",").split(",a,"), (std::vector<std::string>{"", "a", ""}));
}

TEST(CommonRegex, OneCompiledRegexAcrossThreads) {
  const Regex re(R"((\p{sc:Han}+)(\d+))");
  std::string subject;
  for (int i = 0; i < 500; ++i) subject += "文本" + std::to_string(i) + " ";
  // Workers only count failures; the one assertion runs after all threads have joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto all = re.find_all(subject);
        if (all.size() != 500u || all[499].str(2) != "499") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CommonRegex, MoveKeepsThePattern) {
  Regex a("x+");
  Regex b(std::move(a));
  EXPECT_TRUE(b.search("axxb"));
  Regex c("y");
  c = std::move(b);
  // "xx" becomes "z" only if x+ survived both moves and replaced the pattern "y".
  EXPECT_EQ(c.replace_all("xx", "z"), "z");
}

}  // namespace
}  // namespace quorvia
