/*
 * Checks the text-structure functions with small literal texts: normalising, heading detection,
 * tree building, summaries, entities, chunking and the document card. Most tests are tables whose
 * rows run through one loop, with the row's name or input printed on failure. Tree tests reduce
 * the nodes to a compact view before comparing them, and one summary test compares against a plain
 * second computation instead of literals. Lengths, limits and positions are in characters (code
 * points), while the helpers build UTF-8 strings in which an ideograph takes three bytes.
 */
#include "app/knowledge/section_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/common/text.h"

namespace quorvia::knowledge {
namespace {

// The count is of pieces, not characters: repeat("句子。", 400) is 1200 characters long. Zero gives
// an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A text of `length` ideographs with `marks` placed at the given 0-based positions.
std::string ideographs_with_marks(std::size_t length, const std::vector<std::pair<std::size_t, std::string>>& marks) {
  // One string per character lets a position index characters; in a plain UTF-8 string it would
  // index bytes. A mark replaces the ideograph at its place, so the length stays as asked.
  std::vector<std::string> chars(length, "字");
  // The subscript is unchecked, so every position must be below `length`.
  for (const auto& [pos, mark] : marks) chars[pos] = mark;
  return text::join(chars, "");
}

// The part of a node that the tree tests compare. The cases and views() fill it by position, so
// the order of the members must not change without them. The paragraph numbers are 0-based and
// both ends are inclusive: a node of one paragraph has first equal to last.
struct NodeView {
  std::string section_id;
  std::int64_t level;
  std::string title;
  std::optional<std::string> parent_id;
  std::string path;
  std::int64_t first, last;
  bool operator==(const NodeView&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it to print a failed comparison; without
// it the nodes would show as raw bytes. A root, which has no parent, prints "-".
std::ostream& operator<<(std::ostream& os, const NodeView& n) {
  return os << n.section_id << " L" << n.level << " '" << n.title << "' parent=" << n.parent_id.value_or("-")
            << " path='" << n.path << "' [" << n.first << "," << n.last << "]";
}

// Keeps the order and number of the nodes, so comparing the result as a whole also catches a
// missing, extra or misplaced node.
std::vector<NodeView> views(const std::vector<SectionNode>& nodes) {
  std::vector<NodeView> out;
  for (const SectionNode& n : nodes) {
    out.push_back({n.section_id, n.level, n.title, n.parent_id, n.path, n.source_span.start_paragraph,
                   n.source_span.end_paragraph});
  }
  return out;
}

TEST(SectionTreeTest, NormalisesLineEndsBlankRunsAndTrailingBlanks) {
  // The ideographic space U+3000 counts as trailing white space, the three blank lines, one of
  // which holds a space and a tab, shrink to one empty line, and the lone "\r" ends a line as
  // "\r\n" does.
  EXPECT_EQ(normalize_text("  \r\n标题\u3000 \r\n\r\n\r\n \t \n正文\r末行  \n\n"), "标题\n\n正文\n末行");
  EXPECT_EQ(normalize_text(" \n\u3000\n"), "");
}

// normalize_text_in_place gives normalize_text's result in the caller's buffer, and a text that is normalised
// already (which the splitting reads without a copy) splits as the text it came from.
TEST(SectionTreeTest, NormalisingInPlaceAndNormalisedText) {
  // The last text ends its blank run with the first two of the three bytes of U+3000, so a
  // truncated blank is covered as well as a stray invalid byte.
  const std::vector<std::string> texts = {
      "",
      "\n",
      " \u3000 ",
      "a",
      "a\n",
      "\na",
      "a\r\n\r\n\r\nb\rc\r",
      "  \r\n标题\u3000 \r\n\r\n\r\n \t \n正文\r末行  \n\n",
      "甲\n\n乙\n\n\n丙 \n",
      "甲\n乙\n",
      "\u3000lead\n\ntrail\u2028",
      "a\xff \n\n\xe3\x80\n b",
  };
  for (const std::string& t : texts) {
    const std::string normalized = normalize_text(t);
    std::string buffer = t;
    normalize_text_in_place(buffer);
    EXPECT_EQ(buffer, normalized) << t;
    // Normalising must be idempotent, since a text that is normalised already has to pass through
    // unchanged.
    EXPECT_EQ(normalize_text(normalized), normalized) << t;
    EXPECT_EQ(paragraph_blocks(normalized), paragraph_blocks(t)) << t;
    // A limit of 4 makes even these short texts split: "甲", the blank line and "乙" are 1 + 2 + 1 =
    // 4 characters and share a chunk, and "丙" opens the next.
    EXPECT_EQ(chunk_text(normalized, 4), chunk_text(t, 4)) << t;
  }
}

TEST(SectionTreeTest, ParagraphBlocksSplitAtBlankLinesElsePerLine) {
  // Two blocks are found, so the line break inside the first one is kept and the per-line fallback
  // does not apply.
  EXPECT_EQ(paragraph_blocks("第一行\n第二行\n\n  第二段  \n\n\n"),
            (std::vector<std::string>{"第一行\n第二行", "第二段"}));
  EXPECT_EQ(paragraph_blocks("甲\n  乙  \n\n"), (std::vector<std::string>{"甲", "乙"})) << "one block: one per line";
  EXPECT_TRUE(paragraph_blocks(" \n\t\n").empty());
}

TEST(SectionTreeTest, HeadingRulesInOrder) {
  struct Case {
    std::string paragraph;
    std::optional<Heading> heading;
  };
  // The level tells which rule matched: the number of "#" for Markdown, 1 for the chapter forms,
  // the number of dotted parts for numbered titles ("2.3" gives 2), and 2 for a short label. A
  // label also loses its leading "#" and its closing colon, which count towards its length: 47
  // characters and a colon make 48 and pass, one more fails.
  const std::vector<Case> cases = {
      {"# 总则", Heading{1, "总则"}},
      {"######   Deep title ", Heading{6, "Deep title"}},
      {"# 第一章 总则", Heading{1, "第一章 总则"}},  // Markdown comes before the chapter rule
      {"####### 七级", Heading{2, "七级"}},          // not Markdown: a short label beginning with "#"
      {"##紧贴", Heading{2, "紧贴"}},
      {"# 标题\n第二行正文", Heading{2, "标题\n第二行正文"}},  // a block whose first line begins with "#"
      {"第一章 总则", Heading{1, "总则"}},
      {"第3节：适用范围", Heading{1, "适用范围"}},
      {"第十二篇", Heading{1, "第十二篇"}},  // no title: the whole paragraph
      {"第二篇 - 流程", Heading{1, "流程"}},
      {"1. 简短文本", Heading{1, "简短文本"}},
      {"2.3 退款规则", Heading{2, "退款规则"}},
      {"1.2.3.4.5、深层条目", Heading{5, "深层条目"}},
      {"注意事项：", Heading{2, "注意事项"}},
      {"Scope:", Heading{2, "Scope"}},
      {"这是一段普通的正文，没有任何标题的特征。", std::nullopt},
      {"1. " + repeat("长", 81), std::nullopt},  // numbered titles stop at 80 characters
      {repeat("长", 48) + "：", std::nullopt},   // 49 characters is no short label
      {repeat("长", 47) + "：", Heading{2, repeat("长", 47)}},
      {"2024年营收增长", std::nullopt},
      {"1.x", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Heading> got = detect_heading(c.paragraph);
    // A fatal check, because the levels and titles below are read through both optionals. A
    // mismatch therefore ends the whole test, and later rows are not run.
    ASSERT_EQ(got.has_value(), c.heading.has_value()) << c.paragraph;
    if (got) {
      EXPECT_EQ(got->level, c.heading->level) << c.paragraph;
      EXPECT_EQ(got->title, c.heading->title) << c.paragraph;
    }
  }
}

// Markdown headings of the common shape ("#", spaces or tabs, a title) are read without the pattern; every other
// shape still goes to it. The blanks the pattern's \s takes are not quite the blanks of text::trim, and a title
// with an invalid byte is no match at all.
TEST(SectionTreeTest, MarkdownHeadingBlanksAndBytes) {
  struct Case {
    std::string paragraph;
    std::optional<Heading> heading;
  };
  const std::vector<Case> cases = {
      {"#\t标题", Heading{1, "标题"}},
      {"#  \t Title", Heading{1, "Title"}},
      {"###### 六", Heading{6, "六"}},
      {"# \u3000标题", Heading{1, "标题"}},
      {"#\u3000标题", Heading{1, "标题"}},
      {"# \u00a0x", Heading{1, "x"}},
      {"## \u180ex", Heading{2, "x"}},  // U+180E is blank to the pattern only
      {"# \x1cx", Heading{1, "x"}},
      {"# \u0085x", Heading{1, "x"}},
      {"# 标题 \xff", Heading{2, "标题 \uFFFD"}},  // no Markdown match: a short label, decoded
      {"#\t\t", Heading{2, ""}},
      {"１. 标题", Heading{1, "标题"}},  // the pattern's digits are Unicode's
      {"\u0661. 标题", Heading{1, "标题"}},
      {"\u0663.\u0664 条目", Heading{2, "条目"}},
      {"第一章\u3000总则", Heading{1, "总则"}},
  };
  for (const Case& c : cases) {
    std::optional<Heading> got = detect_heading(c.paragraph);
    ASSERT_EQ(got.has_value(), c.heading.has_value()) << c.paragraph;
    if (got) {
      EXPECT_EQ(got->level, c.heading->level) << c.paragraph;
      EXPECT_EQ(got->title, c.heading->title) << c.paragraph;
    }
  }
}

TEST(SectionTreeTest, ParentsPathsAndGroupsOfTheTree) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<NodeView> nodes;
  };
  // A heading's parent is the nearest open section of a lower level, so levels may be skipped: in
  // the first case the level-3 "细节" hangs directly under level 1. When the level-2 "流程" arrives,
  // "细节" is closed, and the next level-3 heading gets sec_3 as its parent. The heading paragraph
  // itself belongs to its section's span.
  const std::vector<Case> cases = {
      {"levels 1, 3, 2: the level-2 heading drops the level-3 entry",
       "# 总则\n\n正文甲\n\n### 细节\n\n正文乙\n\n## 流程\n\n### 步骤",
       {
           {"sec_1", 1, "总则", std::nullopt, "总则", 0, 1},
           {"sec_2", 3, "细节", "sec_1", "总则 / 细节", 2, 3},
           {"sec_3", 2, "流程", "sec_1", "总则 / 流程", 4, 4},
           {"sec_4", 3, "步骤", "sec_3", "总则 / 流程 / 步骤", 5, 5},
       }},
      {"paragraphs before the first heading form a group, never again after it",
       "前言一\n\n前言二\n\n# 标题\n\n正文\n\n结语",
       {
           {"sec_1", 1, "段落组 1", std::nullopt, "段落组 1", 0, 1},
           {"sec_2", 1, "标题", std::nullopt, "标题", 2, 4},
       }},
      {"a text without blank lines gives one paragraph per line",
       "前言\n1. 简短文本\n第一行\n第二行",
       {
           {"sec_1", 1, "段落组 1", std::nullopt, "段落组 1", 0, 0},
           {"sec_2", 1, "简短文本", std::nullopt, "简短文本", 1, 3},
       }},
      {"a second top-level heading starts a new root",
       "# 甲\n\n## 乙\n\n# 丙\n\n## 丁",
       {
           {"sec_1", 1, "甲", std::nullopt, "甲", 0, 0},
           {"sec_2", 2, "乙", "sec_1", "甲 / 乙", 1, 1},
           {"sec_3", 1, "丙", std::nullopt, "丙", 2, 2},
           {"sec_4", 2, "丁", "sec_3", "丙 / 丁", 3, 3},
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(views(build_section_nodes(c.text)), c.nodes) << c.name;
}

TEST(SectionTreeTest, LongSectionsContinueAsSiblings) {
  const std::string p = repeat("字", 500);
  struct Case {
    const char* name;
    std::string text;
    std::vector<NodeView> nodes;
  };
  // A continuation repeats the level, title, parent and path and takes the next id. In the first
  // case the heading and two paragraphs come to about 1005 characters, and a third 500 would pass
  // 1400, so paragraph 4 opens sec_3. The last case shows that the blank line between paragraphs
  // is not counted, as 700 + 700 still fits.
  const std::vector<Case> cases = {
      {"four 500-character paragraphs: continued from the third on",
       "# 总则\n\n## 细则\n\n" + p + "\n\n" + p + "\n\n" + p + "\n\n" + p + "\n\n### 子项",
       {
           {"sec_1", 1, "总则", std::nullopt, "总则", 0, 0},
           {"sec_2", 2, "细则", "sec_1", "总则 / 细则", 1, 3},
           {"sec_3", 2, "细则", "sec_1", "总则 / 细则", 4, 5},
           // the map still holds the section that had the heading, not its continuation
           {"sec_4", 3, "子项", "sec_2", "总则 / 细则 / 子项", 6, 6},
       }},
      {"a paragraph group continues under its own title",
       p + "\n\n" + p + "\n\n" + p,
       {
           {"sec_1", 1, "段落组 1", std::nullopt, "段落组 1", 0, 1},
           {"sec_2", 1, "段落组 1", std::nullopt, "段落组 1", 2, 2},
       }},
      {"a paragraph over 1400 characters is never split and fills a node of its own",
       "# 长文\n\n" + repeat("长", 2000) + "\n\n尾声",
       {
           {"sec_1", 1, "长文", std::nullopt, "长文", 0, 0},
           {"sec_2", 1, "长文", std::nullopt, "长文", 1, 1},
           {"sec_3", 1, "长文", std::nullopt, "长文", 2, 2},
       }},
      {"exactly 1400 characters stay together",
       repeat("字", 700) + "\n\n" + repeat("字", 700),
       {{"sec_1", 1, "段落组 1", std::nullopt, "段落组 1", 0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(views(build_section_nodes(c.text)), c.nodes) << c.name;
}

TEST(SectionTreeTest, NodeShapeContentSummaryAndEntities) {
  const std::vector<SectionNode> nodes =
      build_section_nodes("# 退款政策\n\n订单签收7天内可申请退款。\n\n联系 support@example.com");
  ASSERT_EQ(nodes.size(), 1u);
  // The whole JSON is compared, so a field added to or dropped from the node's JSON fails here.
  // section_order starts at 1, while the paragraph numbers start at 0. The content keeps the "# "
  // of the heading, and the address yields two entities because "@" ends a word.
  EXPECT_EQ(rec::to_json(nodes[0]), Json::parse(R"({
    "section_id": "sec_1", "node_type": "section", "level": 1, "title": "退款政策", "parent_id": null,
    "path": "退款政策", "section_order": 1,
    "summary": "# 退款政策 订单签收7天内可申请退款。 联系 support@example.com",
    "content": "# 退款政策\n\n订单签收7天内可申请退款。\n\n联系 support@example.com",
    "source_span": {"start_paragraph": 0, "end_paragraph": 2},
    "anchor_entities": ["support", "example.com", "退款政策", "订单签收", "天内可申请退款", "联系"]})"));
}

TEST(SectionTreeTest, SummaryCutsAtSentenceMarksFromHalfTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t kept;  // characters of the text kept before "..."
  };
  // The kept text stops just before the mark: a "。" at 0-based position 300 leaves the 300
  // characters ahead of it, and the mark itself is dropped. The rows come in pairs around the
  // boundary, half the limit in whole division: 521 / 2 = 260, so a mark at 260 counts and one at
  // 259 does not.
  const std::vector<Case> cases = {
      {"last 。 at 300 of 520: cut there", ideographs_with_marks(600, {{100, "。"}, {300, "。"}}), 520, 300},
      {"。 at 200 and no ；: cut at 520", ideographs_with_marks(600, {{200, "。"}}), 520, 520},
      {"。 at 200, ； at 400: cut at the ；", ideographs_with_marks(600, {{200, "。"}, {400, "；"}}), 520, 400},
      {"。 at 200, ； at 250: both before 260", ideographs_with_marks(600, {{200, "。"}, {250, "；"}}), 520, 520},
      {"。 after the limit does not count", ideographs_with_marks(600, {{530, "。"}}), 520, 520},
      {"half of 521 rounds down: 。 at 260 is kept", ideographs_with_marks(600, {{260, "。"}}), 521, 260},
      {"。 at 259 is before half of 521", ideographs_with_marks(600, {{259, "。"}}), 521, 521},
  };
  for (const Case& c : cases) {
    const std::string expected = text::head(c.text, c.kept) + "...";
    EXPECT_EQ(summarize_text(c.text, c.limit), expected) << c.name;
  }
  EXPECT_EQ(summarize_text("  甲\n\n 乙\t丙  ", 5), "甲 乙 丙") << "white space collapsed; short text whole";
  EXPECT_EQ(summarize_text("abc def", 7), "abc def");
  EXPECT_EQ(summarize_text("abcd efgh", 5), "abcd...") << "the text before the cut is trimmed";
}

// The summary as defined: the collapsed text decoded, then cut. The implementation collapses only as far as the
// cut needs; this holds it to the definition where the two could differ: invalid bytes (U+FFFD in both the whole
// and the cut summary), a blank exactly at the limit, marks exactly at half the limit, texts exactly as long as
// the limit, tiny limits.
std::string summary_by_definition(std::string_view raw, std::size_t limit) {
  const std::u32string u = text::to_u32(text::collapse_whitespace(raw));
  // Even a text that fits is returned re-encoded from the decoded form, so an invalid byte comes
  // out as U+FFFD whether or not anything is cut.
  if (u.size() <= limit) return text::from_u32(u);
  const std::u32string_view window = std::u32string_view(u).substr(0, limit);
  std::size_t cut = window.rfind(U'。');
  // "；" is tried only when no "。" lies far enough in. For "ab。cd；ef gh" at limit 5, the "。" at 2
  // reaches half (2) and gives "ab..."; at limit 6 half is 3, so the "；" at 5 gives "ab。cd...".
  if (cut == std::u32string_view::npos || cut < limit / 2) {
    cut = window.rfind(U'；');
    if (cut == std::u32string_view::npos || cut < limit / 2) cut = limit;
  }
  // With limit 0 the window is empty and neither mark is found, so any text that is not blank
  // becomes just "...".
  return text::trim(text::from_u32(window.substr(0, cut))) + "...";
}

TEST(SectionTreeTest, SummaryAgreesWithItsDefinition) {
  const std::vector<std::string> texts = {
      "",
      " \u3000 ",
      "a",
      "ab cd",
      "abcd efgh ij",
      "甲。乙",
      "一二。三四 五六",
      "ab。cd；ef gh",
      "ab；cd。ef",
      "a \xff b",
      "\xe4\xbd x \xe4\xbd",
      "  x  \n\n y\u3000z\t",
      "退款申请需在三个工作日内完成审核，逾期自动关闭。Order 12 must be reviewed.",
  };
  for (const std::string& t : texts) {
    // Running every limit from 0 to 12 over texts this short puts the cut on blanks, marks and
    // exact ends in turn, without a row for each.
    for (std::size_t limit = 0; limit <= 12; ++limit) {
      EXPECT_EQ(summarize_text(t, limit), summary_by_definition(t, limit)) << t << " at " << limit;
    }
  }
}

TEST(SectionTreeTest, SectionSummaryLeadsWithAMissingTitle) {
  EXPECT_EQ(section_summary("退款", "订单签收后可申请退款。"), "订单签收后可申请退款。");
  EXPECT_EQ(section_summary("  范围 ", "订单签收后可申请退款。"), "范围：订单签收后可申请退款。");
  // A title that is blank after trimming adds nothing, not even the "：".
  EXPECT_EQ(section_summary("  ", "正文"), "正文");
  const std::string long_title = repeat("题", 100);
  const std::string summary = section_summary(long_title, repeat("文", 300));
  EXPECT_EQ(text::length(summary), 320u);
  // The title, the colon and the cut summary come to 100 + 1 + 263 = 364 characters. Cutting to
  // 320 leaves 219 characters of the content and removes the "..." too.
  EXPECT_EQ(summary, text::head(long_title + "：" + repeat("文", 260) + "...", 320));
}

TEST(SectionTreeTest, AnchorEntities) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entities;
  };
  std::vector<std::string> words;
  for (int i = 0; i < 50; ++i) words.push_back("word" + std::to_string(i));
  std::vector<std::string> first40(words.begin(), words.begin() + 40);
  // The three scans each read the whole text, which is why "v1.2" also yields "1.2", and they
  // share the limit of 40, so 50 words leave no room for ideographs. An ASCII word needs three
  // characters before its edges are stripped and two after: "or" is dropped, "ab." stays as "ab",
  // and "a.." fails once stripped. Repeats are compared with case, so "Refund" and "refund" both
  // stay.
  const std::vector<Case> cases = {
      {"ASCII words, then ideograph runs, then dotted numbers",
       "金额12.50元，订单号ORD-2024 已付",
       {"ORD-2024", "金额", "订单号", "已付", "12.50"}},
      {"50 ASCII words: the first 40, no ideographs", text::join(words, " ") + " 中文词语", first40},
      {"runs longer than 12 in pieces; a last single ideograph is dropped",
       repeat("甲", 12) + repeat("乙", 12) + "丙",
       {repeat("甲", 12), repeat("乙", 12)}},
      {"edge punctuation stripped; short and repeated ones dropped",
       "see config.yaml: and ab. or a.. then Refund refund Refund (v1.2) 1.2.3.",
       {"see", "config.yaml", "and", "ab", "then", "Refund", "refund", "v1.2", "1.2", "1.2.3"}},
      {"runs of 25 and 24: pieces of 12, the rest of 1 dropped",
       repeat("丙", 25) + "x" + repeat("乙", 24),
       {repeat("丙", 12), repeat("乙", 12)}},
      {"invalid bytes end a run", "甲\xff乙丙 乙\xe4\xb8丙丁", {"乙丙", "丙丁"}},
      {"dotted numbers of other digits; a dot after an ideograph", "版本１.２和\u0663.\u0664 中文.1.2",
       {"版本", "中文", "１.２", "\u0663.\u0664", "1.2"}},
      {"word characters around dots and colons", "x.y1.2z a1.b2 a-b_c:d/e.f:.", {"x.y1.2z", "a1.b2", "a-b_c:d/e.f", "1.2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_anchor_entities(c.text), c.entities) << c.name;
}

TEST(SectionTreeTest, HardSentenceAndChunkSplits) {
  EXPECT_EQ(hard_split_text("中文字符串", 2), (std::vector<std::string>{"中文", "字符", "串"}));
  // The slices of three are "ab ", three blanks and "cd": trimming happens after the cut, so a
  // piece can be shorter than the limit, and an empty one is left out.
  EXPECT_EQ(hard_split_text("ab    cd", 3), (std::vector<std::string>{"ab", "cd"})) << "slices trimmed, blank dropped";

  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  // In the fourth case the long sentence has 11 characters with its mark, so it is cut into 5, 5
  // and 1. The lone "。" left over is a piece of its own, and "尾！" is not packed onto it although
  // both would fit in 5.
  const std::vector<Case> sentence_cases = {
      {"short paragraph whole", "一。二。", 10, {"一。二。"}},
      {"sentences packed without separator", "Aa. Bb.  Cc.", 6, {"Aa.Bb.", "Cc."}},
      {"packing up to the limit", "一二三。四五六。七八九。", 8, {"一二三。四五六。", "七八九。"}},
      {"a long sentence closes the piece and is cut hard",
       "短句。" + repeat("长", 10) + "。尾！",
       5,
       {"短句。", "长长长长长", "长长长长长", "。", "尾！"}},
      {"one sentence only: hard split", repeat("无", 7), 3, {"无无无", "无无无", "无"}},
  };
  for (const Case& c : sentence_cases) EXPECT_EQ(split_large_paragraph(c.text, c.limit), c.pieces) << c.name;

  const std::string p449 = repeat("甲", 449), p400 = repeat("乙", 400);
  // The blank line that joins two paragraphs counts here: 449 + 2 + 449 is exactly 900. In the
  // last case 400 sentences of 3 characters fill one chunk with 300 of them and leave 100.
  const std::vector<Case> chunk_cases = {
      {"two paragraphs that fit exactly with the blank line", p449 + "\n\n" + p449, 900, {p449 + "\n\n" + p449}},
      {"a third paragraph opens a new chunk", p400 + "\n\n" + p400 + "\n\n" + p400, 900, {p400 + "\n\n" + p400, p400}},
      {"a long paragraph is sentence-split first",
       repeat("句子。", 400),
       900,
       {repeat("句子。", 300), repeat("句子。", 100)}},
  };
  for (const Case& c : chunk_cases) EXPECT_EQ(chunk_text(c.text, c.limit), c.pieces) << c.name;
}

TEST(SectionTreeTest, DocumentCard) {
  std::string text;
  // Seventy sections are more than any of the card's caps checked below: 60 outline entries, 24
  // entities, 12 summaries and 8 scenarios.
  for (int i = 1; i <= 70; ++i) text += "# Section" + std::to_string(i) + "\n\n正文内容" + std::to_string(i) + "。\n\n";
  // The tree builder expects normalised text, and the loop leaves blank lines at the end. The card
  // gets the same string, so char_count can be compared with its length.
  text = normalize_text(text);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  // Fatal, because the loop below indexes the first 12 nodes.
  ASSERT_EQ(nodes.size(), 70u);
  const DocumentCard card = build_document_card("手册", "manual.md", "md", text, nodes);
  EXPECT_EQ(card.title, "手册");
  EXPECT_EQ(card.filename, "manual.md");
  EXPECT_EQ(card.file_type, "md");
  EXPECT_EQ(card.outline.size(), 60u);
  EXPECT_EQ(card.outline[59].section_id, "sec_60");
  EXPECT_EQ(card.applicable_scenarios, (std::vector<std::string>{"Section1", "Section2", "Section3", "Section4",
                                                                 "Section5", "Section6", "Section7", "Section8"}));
  EXPECT_EQ(card.key_entities.size(), 24u);
  EXPECT_EQ(card.char_count, static_cast<std::int64_t>(text::length(text)));
  EXPECT_EQ(card.section_count, 70);
  std::vector<std::string> summaries;
  // The twelve summaries come to about 220 characters, well under 520, so nothing is cut and
  // taking one section more or less would change the result.
  for (int i = 0; i < 12; ++i) summaries.push_back(nodes[i].summary);
  EXPECT_EQ(card.summary, summarize_text(text::join(summaries, "\n"), 520));

  // Entities come from the first 12000 characters only; without nodes the summary is the text's own.
  const std::string padded = repeat("。", 11990) + " Zebra";
  // "。" is no ideograph and gives no entity. "Zebra" ends at character 11990 + 1 + 5 = 11996,
  // inside the first 12000; in the next check it starts past them and is not found.
  EXPECT_EQ(build_document_card("t", "f", "txt", padded, {}).key_entities, (std::vector<std::string>{"Zebra"}));
  EXPECT_TRUE(build_document_card("t", "f", "txt", repeat("。", 12000) + " Zebra", {}).key_entities.empty());
  EXPECT_EQ(build_document_card("t", "f", "txt", "全文摘要。", {}).summary, "全文摘要。");
  EXPECT_EQ(build_document_card("t", "f", "txt", padded, {}).char_count, 11996);
}

}  // namespace
}  // namespace quorvia::knowledge
