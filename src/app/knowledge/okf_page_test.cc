/*
 * Checks the reading and writing of OKF pages and the pages generated for an ingested document.
 * The fixtures build one document, its section nodes and its buckets; most tests of generated
 * pages hand these to build_okf_for_document and compare ids, links and text with literals. The
 * reading tests go through parse_okf_markdown, and several compare two ways to one result: a page
 * with its own rendering, carried front matter with parsed front matter, the segment function with
 * a plain version kept here. Page order matters to the generation tests, since they reach pages by
 * index: source page first, then sections, then buckets.
 */
#include "app/knowledge/okf_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/testing/knowledge_fixtures.h"

namespace quorvia::knowledge {
namespace {

// Gives a document whose card in metadata_json holds a summary, which becomes the description of
// the source page. A test that wants the fallback texts must empty metadata_json itself. The time
// has microseconds because the source page prints it unchanged as its `timestamp`; parse's result
// is dereferenced at once, so the literal must stay in a form that it reads.
db::KnowledgeDocument document(std::string id, std::optional<std::string> title, std::string filename) {
  db::KnowledgeDocument doc;
  doc.id = std::move(id);
  doc.tenant_id = "tenant_a";
  doc.knowledge_base_id = "kb_1";
  doc.knowledge_base_version_id = "kbver_kb_1_1_0_0";
  doc.title = std::move(title);
  doc.filename = std::move(filename);
  doc.file_type = "md";
  doc.updated_at = *timefmt::parse("2026-12-15T06:43:09.123456");
  doc.metadata_json = Json{{"document_card", {{"title", "退款手册"}, {"summary", "退款规则与流程。"}}}};
  return doc;
}

// Three nodes that differ in what they lack: sec_1 has a summary, sec_2 has only content, so its
// description comes from there, and sec_3 has neither title nor path, so its page takes the fixed
// title. Tests index the array and the generated pages by this order.
Json section_nodes() {
  return Json::parse(R"([
    {"section_id": "sec_1", "title": "退款", "path": "退款", "level": 1, "parent_id": null,
     "summary": "退款总则", "content": "# 退款\n\n七天内可退。"},
    {"section_id": "sec_2", "title": "流程", "path": "退款 / 流程", "level": 2, "parent_id": "sec_1",
     "summary": "", "content": "先申请，再审核。"},
    {"section_id": "sec_3", "title": "", "path": "", "level": 1, "parent_id": null, "summary": "",
     "content": "无标题段落"}
  ])");
}

// The summary is derived from the title, so expected pages contain texts such as "退款规则 的摘要". A
// test that needs a bucket without a summary clears the field afterwards.
db::KnowledgeBucket bucket(std::string id, std::string key, std::string title, Json metadata) {
  db::KnowledgeBucket b;
  b.id = std::move(id);
  b.tenant_id = "tenant_a";
  b.knowledge_base_id = "kb_1";
  b.document_id = "kdoc_1";
  b.bucket_key = std::move(key);
  b.title = std::move(title);
  // Reads b.title and not the parameter, which the line before has moved from.
  b.summary = b.title + " 的摘要";
  b.metadata_json = std::move(metadata);
  b.updated_at = *timefmt::parse("2026-12-15T07:00:00");
  return b;
}

// The first bucket names sections and carries `content`, which gives section links and notes of
// its own. The second has an empty section list and no content, so its page links to the source
// page and repeats its summary as notes. The concept types choose the id's first part: "Business
// Rule" gives rules/, "Playbook" gives playbooks/.
std::vector<db::KnowledgeBucket> buckets() {
  return {bucket("kbucket_1", "refund_rules", "退款规则",
                 Json{{"concept_type", "Business Rule"}, {"section_ids", {"sec_1", "sec_2"}}, {"content", "规则全文"}}),
          bucket("kbucket_2", "refund-flow", "退款流程",
                 Json{{"concept_type", "Playbook"}, {"bucket_type", "task"}, {"section_ids", Json::array()}})};
}

// The pointer refers into the given vector and holds as long as that vector lives unchanged. An id
// that no page has gives nullptr, so callers assert on it before they read through it.
const OkfPageItem* item_of(const std::vector<OkfPageItem>& items, const std::string& id) {
  for (const OkfPageItem& item : items) {
    if (item.concept_id == id) return &item;
  }
  return nullptr;
}

TEST(OkfPage, RenderingAParsedPageGivesItsTextBack) {
  std::vector<std::string> pages;
  for (const OkfPageItem& item :
       build_okf_for_document(document("kdoc_1", "退款手册", "refund.md"), section_nodes(), buckets())) {
    pages.push_back(item.content_md);
  }
  // One value for each kind that could change on the way through YAML: a text that reads as a
  // boolean, an exponent float, a text that looks like a date, a list item containing a comma, a
  // nested text containing ": ", an escaped quote and line break, and an empty map.
  const Json mixed = Json::parse(R"({"type": "Topic", "title": "true", "count": 42, "ratio": 1.5, "big": 1e+100,
      "flag": false, "none": null, "when": "2026-12-15", "tags": ["a,b", "引用", {"k": "v: w"}],
      "quote": "say \"hi\"\nnext", "nested": {"list": [1, [2, 3]], "empty": {}}})");
  // Must stay the last page pushed: the check after the loop takes pages.back() and compares it
  // with `mixed`.
  pages.push_back(render_okf_markdown(mixed, "正文 [链接](/topics/x.md)"));
  for (const std::string& page : pages) {
    // The same id serves all pages. It could only supply a missing title, and each of these pages
    // has its own type and title, so no default enters the comparison.
    const ParsedOkfDocument parsed = parse_okf_markdown("topics/x", page);
    EXPECT_EQ(render_okf_markdown(parsed.frontmatter, parsed.body), page);
    EXPECT_EQ(parsed.content_md, page);
  }
  const ParsedOkfDocument parsed = parse_okf_markdown("topics/x", pages.back());
  EXPECT_EQ(parsed.frontmatter, mixed);
  EXPECT_TRUE(parsed.frontmatter["title"].is_string());
}

TEST(OkfPage, RenderWritesDisplayJsonLines) {
  // Display style means a blank after each comma and colon inside a value and CJK text left
  // unescaped. The expected text also fixes the member order: title, tags, meta, as given and not
  // sorted.
  const Json matter = Json::parse(R"({"title": "退款", "tags": ["a", "b"], "meta": {"k": 1}})");
  EXPECT_EQ(render_okf_markdown(matter, "\n\n  body text  \n"),
            "---\ntitle: \"退款\"\ntags: [\"a\", \"b\"]\nmeta: {\"k\": 1}\n---\n\nbody text\n");
  // With no members and no body, the empty line after the closing "---" is trimmed away, and the
  // single final line break is put back.
  EXPECT_EQ(render_okf_markdown(Json::object(), ""), "---\n---\n");
}

// The trimmed body is put in and the whole text is not trimmed again: it must be the text that trimming the
// whole would give.
TEST(OkfPage, RenderedTextIsTheTrimmedWhole) {
  const Json matter = Json{{"title", "T"}};
  // Besides plain blanks, the bodies hold pieces of multi-byte characters: "\xe3\x80" is the first
  // two bytes of U+3000, and "\x80", "\xa0" and "\x85" are lone bytes. They catch a trim that
  // looks at bytes where the whole-text trim looks at characters.
  const std::vector<std::string> bodies = {"",
                                           " ",
                                           "\n\n",
                                           "x",
                                           "  x  ",
                                           "\u3000正文\u3000",
                                           "\u00a0",
                                           "a\n\n",
                                           "\xe3\x80",
                                           "\xe3\x80\x80",
                                           "\x80",
                                           "x\xc2",
                                           "\xa0",
                                           "\xc2\xa0x\xc2\xa0",
                                           "\xe2\x80\xa8",
                                           "---",
                                           "\x85"};
  for (const std::string& body : bodies) {
    // The expected value is computed with text::trim, so the test does not fix which characters
    // count as blank, just that both ways agree. For the body "" the joined text ends in
    // "---\n\n", trims to "---" and gets one line break back.
    EXPECT_EQ(render_okf_markdown(matter, body), text::trim("---\ntitle: \"T\"\n---\n\n" + text::trim(body)) + "\n")
        << json::dump_compact(body);
  }
  // A front matter that is not a map writes no lines between the two "---", while the body is
  // still trimmed and added.
  EXPECT_EQ(render_okf_markdown(Json::array({1}), " b "), "---\n---\n\nb\n");
}

// An item that carries the front matter its text was rendered from is read without YAML; what that gives must be
// what reading the text gives, for values YAML could read differently and for texts that no longer match.
TEST(OkfPage, CarriedFrontMatterGivesWhatReadingTheTextGives) {
  // Compares all four fields of the two results. It holds whichever way parse_okf_page_item takes,
  // so an item that falls back to parsing must pass just like one whose front matter is used
  // directly.
  const auto expect_same = [](const OkfPageItem& item) {
    const ParsedOkfDocument carried = parse_okf_page_item(item.concept_id, item);
    const ParsedOkfDocument read = parse_okf_markdown(item.concept_id, item.content_md);
    EXPECT_EQ(carried.concept_id, read.concept_id);
    EXPECT_EQ(carried.frontmatter, read.frontmatter) << carried.frontmatter.dump() << " vs " << read.frontmatter.dump();
    EXPECT_EQ(carried.body, read.body);
    EXPECT_EQ(carried.content_md, read.content_md);
  };
  // Texts grouped by what could go wrong: words and numbers that the core schema types (true,
  // null, ~, 123, 0x1F), characters with a meaning at the start of a YAML value (- # [ { & * ! % @
  // ` | > ?), blanks at the ends, line breaks and separators such as U+0085 and U+2028, a byte
  // order mark, and broken UTF-8.
  const std::vector<std::string> values = {"",
                                           "  ",
                                           "退款规则：需要审核。",
                                           "😀 emoji",
                                           "say \"hi\"",
                                           "back\\slash",
                                           "true",
                                           "null",
                                           "~",
                                           "123",
                                           "0x1F",
                                           "- dash",
                                           "# hash",
                                           "a: b",
                                           "[1, 2]",
                                           "{k: v}",
                                           "'single'",
                                           "&anchor",
                                           "*alias",
                                           "!tag",
                                           "%p",
                                           "@at",
                                           "`tick",
                                           "|pipe",
                                           ">fold",
                                           "? q",
                                           "  lead  ",
                                           "a\u00a0b\u3000c",
                                           "line\nbreak",
                                           "tab\there",
                                           "\x7f",
                                           "\xc2\x85",
                                           "\xe2\x80\xa8",
                                           "\xef\xbb\xbf",
                                           "\xef\xbf\xbe",
                                           "bad \xe4\xb8",
                                           "\xff"};
  // The body must not influence how the front matter is read, so one body looks like a front
  // matter itself and others hold carriage returns, or blanks at the ends that rendering trims.
  const std::vector<std::string> bodies = {
      "# Body\n\n[a](/b.md)", "", "  \n", "\n\n# Lead", "tail  \n\n", "a\r\nb\rc", "---\nnot: matter\n---",
      "\u3000x\u3000"};
  for (const std::string& value : values) {
    SCOPED_TRACE(json::dump_compact(value));
    Json frontmatter = Json::object();
    // The value stands as a top-level member and inside a list, since both places have to survive.
    // As type and title it also reaches the defaults: with "" the page must come out as "Topic"
    // and "Refund Policy" on both ways, although the carried map says otherwise.
    frontmatter["type"] = value;
    frontmatter["title"] = value;
    frontmatter["description"] = value;
    frontmatter["tags"] = Json::array({"source", value});
    OkfPageItem item;
    item.concept_id = "topics/refund-policy";
    item.frontmatter = frontmatter;
    for (const std::string& body : bodies) {
      item.content_md = render_okf_markdown(frontmatter, body);
      expect_same(item);
    }
  }

  // Texts changed after rendering, and front matters that are not a map of plain keys and texts.
  const Json matter = Json{{"type", "Topic"}, {"title", "T"}};
  const std::string rendered = render_okf_markdown(matter, "body");
  struct Case {
    Json frontmatter;
    std::string content_md;
  };
  // An empty content_md stands for "render this front matter with a fixed body"; the loop below
  // fills it in. The first five cases keep the carried map and alter the text: when title or
  // members differ, the text decides. The others have matching text but members that are not plain
  // texts, unusual keys, no members, or no map at all.
  const std::vector<Case> cases = {
      {matter, "---\ntitle: \"Other\"\n---\n\nbody"},
      {matter, rendered + "\r\n"},
      {matter, "\n" + rendered},
      {matter, "plain text"},
      {matter, "---\ntype: \"Topic\"\ntitle: \"T\"\nextra: \"x\"\n---\n\nbody"},
      {Json{{"title", "T"}, {"n", 5}, {"flag", true}, {"none", nullptr}}, ""},
      {Json{{"title", "T"}, {"tags", Json::array({"a", 1})}}, ""},
      {Json{{"title", "T"}, {"meta", Json{{"k", "v"}}}}, ""},
      {Json{{"bad key", "x"}}, ""},
      {Json{{"-dash", "x"}}, ""},
      {Json{{"9lives", "x"}}, ""},
      {Json::object(), ""},
      {Json::array({"a"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontmatter.dump() + " " + json::dump_compact(c.content_md));
    OkfPageItem item;
    // Given unnormalised on purpose: both ways must turn it into "topics/refund-policy" and derive
    // the same default title from it.
    item.concept_id = "Topics/Refund-Policy.md";
    item.frontmatter = c.frontmatter;
    item.content_md = c.content_md.empty() ? render_okf_markdown(c.frontmatter, "正文") : c.content_md;
    expect_same(item);
  }

  // Every generated page carries its front matter.
  db::KnowledgeDocument doc = document("kdoc_1", " \"引号\" \\ 与\u2028分隔 ", "refund.md");
  // The changed values put the hard texts where generated pages use them: a title that reads as a
  // boolean, a path with "#" and ": ", content with a carriage return, a bucket title that is
  // "null" between blanks, and an empty summary.
  Json nodes = section_nodes();
  nodes[0]["title"] = "true";
  nodes[0]["path"] = "# 退款: 总则";
  nodes[1]["content"] = "先申请，\r\n再审核。";
  std::vector<db::KnowledgeBucket> list = buckets();
  list[0].title = "  null  ";
  list[1].summary = "";
  for (const OkfPageItem& item : build_okf_for_document(doc, nodes, list)) {
    SCOPED_TRACE(item.concept_id);
    ASSERT_TRUE(item.frontmatter.has_value());
    const std::string lead = render_okf_markdown(*item.frontmatter, "");  // "---\n" + its lines + "---\n"
    // Rendering with an empty body gives the front matter block and a line break; that last byte
    // is cut off so the comparison ends with the closing "---". If a page's text did not begin
    // with this block, its carried front matter could not stand in for reading the YAML.
    EXPECT_TRUE(item.content_md.starts_with(lead.substr(0, lead.size() - 1)));
    expect_same(item);
  }
}

// The segment rule by characters, as it reads every text; ASCII texts take a way byte by byte.
std::string segment_by_characters(std::string_view value, std::string_view fallback) {
  // The order decides the result. Trimming first lets "a.md   " lose its suffix, and lowering
  // first lets ".MD" count as one. The suffix goes once: "a.md.md" leaves "a.md", which ends as
  // "a-md".
  std::string lowered = text::to_lower(text::trim(value));
  if (lowered.ends_with(".md")) lowered.resize(lowered.size() - 3);
  // Collected as code points, so the limit of 80 counts characters: an ideograph takes one place
  // and not its three UTF-8 bytes.
  std::u32string out;
  bool in_run = false;
  // A "-" in the input is treated like any other character outside the set, so it joins the run
  // around it: "--a--b--" becomes "-a-b-" here and "a-b" after the ends are stripped.
  for (char32_t cp : text::to_u32(lowered)) {
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || text::is_cjk(cp)) {
      out.push_back(cp);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'-');
      in_run = true;
    }
  }
  // The ends are stripped before the cut to 80. So "!" and 85 z give 80 z, not 79, and 79 a
  // followed by "__" give just the 79 a. A "-" that the cut itself leaves at the end stays: 79 a
  // followed by "-b" give the 79 a and "-".
  std::size_t start = 0, end = out.size();
  while (start < end && out[start] == U'-') ++start;
  while (end > start && out[end - 1] == U'-') --end;
  const std::u32string segment = out.substr(start, std::min<std::size_t>(end - start, kConceptSegmentMaxChars));
  return segment.empty() ? std::string(fallback) : text::from_u32(segment);
}

TEST(OkfPage, AsciiSegmentsFollowTheCharacterRule) {
  const std::vector<std::string> inputs = {"",
                                           " ",
                                           ".md",
                                           ".MD",
                                           "a.md",
                                           "A.Md ",
                                           " x.mD\t",
                                           "a.md.md",
                                           "md",
                                           "x.m d",
                                           "\x1c a_b \x1f",
                                           "\x0b\x0c",
                                           "--a--b--",
                                           "A__B",
                                           "Sec_1",
                                           "sec 1 . md",
                                           "\x7f\x01z",
                                           "ABC-def_GHI 123",
                                           "a.md   ",
                                           std::string(79, 'a') + "-b",
                                           std::string(80, 'a') + "b",
                                           std::string(79, 'a') + "__",
                                           "!" + std::string(85, 'z'),
                                           std::string(81, 'a') + ".md",
                                           "Ab" + std::string(78, '-') + "c"};
  for (const std::string& input : inputs) {
    // Run with two fallbacks: the default one shows that an input without a usable character takes
    // it, and the empty one shows that such an input really gives no segment, which a result of
    // "concept" alone would not tell.
    EXPECT_EQ(safe_path_segment(input), segment_by_characters(input, "concept")) << json::dump_compact(input);
    EXPECT_EQ(safe_path_segment(input, ""), segment_by_characters(input, "")) << json::dump_compact(input);
  }
}

TEST(OkfPage, FrontMatterReading) {
  struct Case {
    const char* name;
    std::string matter;
    Json expected;
  };
  // Each expected map holds the defaults wherever the text lacks type or title. The number limits
  // are exact: 9223372036854775807 is the greatest signed 64-bit value and stays a number,
  // -9223372036854775809 is one below the least and stays text. In the line reading TRUE is typed
  // but 42 is not, a list counts when it is JSON, and lines without a colon or a key give nothing.
  // The list "- a" is valid YAML but no map, and has no colon either, so just the defaults remain.
  const std::vector<Case> cases = {
      // Plain scalars by the core schema; quoted ones stay text; a date and YAML 1.1 words stay text.
      {"yaml typing", "title: \"true\"\nn: 42\nhex: 0x1F\nf: 2.5\nok: True\nword: yes\nwhen: 2026-12-15\nz: ~",
       Json{{"title", "true"},
            {"n", 42},
            {"hex", 31},
            {"f", 2.5},
            {"ok", true},
            {"word", "yes"},
            {"when", "2026-12-15"},
            {"z", nullptr},
            {"type", "Topic"}}},
      {"yaml nested", "type: Playbook\ntitle: 手册\ntags:\n  - a\n  - '1'\nmeta: {k: 1, s: \"x\"}",
       Json{{"type", "Playbook"}, {"title", "手册"}, {"tags", {"a", "1"}}, {"meta", {{"k", 1}, {"s", "x"}}}}},
      {"non-finite floats stay text", "title: T\nx: .inf\ny: .nan",
       Json{{"title", "T"}, {"x", ".inf"}, {"y", ".nan"}, {"type", "Topic"}}},
      {"numbers past 64 bits or a double stay text",
       "title: T\nbig: 99999999999999999999\nneg: -9223372036854775809\nhex: 0x10000000000000000\nf: 1e999\n"
       "top: 9223372036854775807\nplus: +7",
       Json{{"title", "T"},
            {"big", "99999999999999999999"},
            {"neg", "-9223372036854775809"},
            {"hex", "0x10000000000000000"},
            {"f", "1e999"},
            {"top", 9223372036854775807LL},
            {"plus", 7},
            {"type", "Topic"}}},
      // Not valid YAML: read line by line with the scalar rule.
      {"line fallback",
       "# comment\ntags: [\"x\", \"y\"]\nflag: TRUE\ncount: 42\n\nno colon here\n: empty key\n"
       "single: ['a', 'b']\nsq: 'it'\nbroken: {unclosed\nquoted: \"half\nblank:",
       Json{{"tags", {"x", "y"}},
            {"flag", true},
            {"count", "42"},
            {"single", "['a', 'b']"},
            {"sq", "it"},
            {"broken", "{unclosed"},
            {"quoted", "half"},
            {"blank", ""},
            {"type", "Topic"},
            {"title", "Refund Policy"}}},
      {"not a map", "- a\n- b", Json{{"type", "Topic"}, {"title", "Refund Policy"}}},
      {"empty type and title", "type: \"\"\ntitle: \"  \"", Json{{"type", "Topic"}, {"title", "Refund Policy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is checked for each case because the block between the "---" lines has to be cut
    // off even when its content is not valid YAML.
    const ParsedOkfDocument parsed = parse_okf_markdown("topics/refund-policy", "---\n" + c.matter + "\n---\n\nBody");
    EXPECT_EQ(parsed.frontmatter, c.expected) << parsed.frontmatter.dump();
    EXPECT_EQ(parsed.body, "Body");
  }
}

// Aliases are copied out node by node: up to 10,000 nodes (and 64 levels) the front matter is YAML, past them it is
// read line by line, and a few hundred bytes of nested aliases cost no more than that.
TEST(OkfPage, AliasCopiesPastTheNodeLimitAreReadLineByLine) {
  // Builds a front matter that counts as references + 3 nodes, and returns what was read from it.
  const auto matter_of = [](std::size_t references) {
    // The map, the anchored scalar, the list and its references.
    std::string matter = "one: &one x\nitems: [";
    for (std::size_t i = 0; i < references; ++i) matter += i > 0 ? ", *one" : "*one";
    const ParsedOkfDocument parsed = parse_okf_markdown("topics/a", "---\n" + matter + "]\n---\n\nBody");
    EXPECT_EQ(parsed.body, "Body");
    return parsed.frontmatter;
  };
  // 9,997 references and the three other nodes make exactly 10,000, which is still allowed; 9,998
  // make 10,001, which is not. A change to what is counted has to move both numbers.
  const Json at_limit = matter_of(kOkfFrontmatterNodeLimit - 3);
  ASSERT_TRUE(at_limit["items"].is_array());
  EXPECT_EQ(at_limit["items"].size(), kOkfFrontmatterNodeLimit - 3);
  EXPECT_EQ(at_limit["items"].back(), "x");
  const Json past = matter_of(kOkfFrontmatterNodeLimit - 2);
  // In the line reading an anchor or alias has no meaning, so "&one" stays in the value. The list
  // stays text as well, because *one is not JSON.
  EXPECT_EQ(past["one"], "&one x");
  EXPECT_TRUE(past["items"].is_string());

  // An alias inside its own anchor nests without end.
  const ParsedOkfDocument loop = parse_okf_markdown("topics/a", "---\ntitle: Loop\na: &x [*x]\n---\n\nBody");
  EXPECT_EQ(loop.frontmatter["a"], "&x [*x]");
  EXPECT_EQ(loop.frontmatter["title"], "Loop");

  // Each level is a list of ten aliases to the level below, so level n copies out to 10^n leaves:
  // 1,000 at level 3, which fits, and 1,000,000 at level 6, far past the limit.
  for (int levels : {3, 6, 9}) {
    const ParsedOkfDocument bomb = parse_okf_markdown("topics/bomb", testing::okf_alias_bomb_page(levels));
    SCOPED_TRACE(levels);
    EXPECT_EQ(bomb.frontmatter["title"], "Bomb");
    EXPECT_EQ(bomb.body, "Body");
    if (levels == 3) {
      EXPECT_EQ(bomb.frontmatter["l3"].size(), 10u) << "a thousand copies are within the limit";
      EXPECT_EQ(bomb.frontmatter["l3"][9][9][9], "x");
    } else {
      // The raw text of the line shows that the aliases were not followed, and the small
      // content_md shows that no copies reached the page rendered again.
      EXPECT_EQ(bomb.frontmatter["l1"], "&l1 [*l0,*l0,*l0,*l0,*l0,*l0,*l0,*l0,*l0,*l0]");
      EXPECT_LT(bomb.content_md.size(), 1024u);
    }
  }
}

// Front matter that would nest yaml-cpp past the depth rule (brackets a million deep, block levels, items opened on
// one line) or is too large is read line by line without yaml-cpp seeing it; up to the rule it is YAML.
TEST(OkfPage, DeepOrLargeFrontMatterIsReadLineByLine) {
  // Puts a title before the tested text, so the front matter is a map in either reading. The
  // checks on title and body show that turning away the YAML reading costs neither the other
  // members nor the body.
  const auto front_matter = [](const std::string& matter) {
    const ParsedOkfDocument parsed = parse_okf_markdown("topics/a", "---\ntitle: Deep\n" + matter + "\n---\n\nBody");
    EXPECT_EQ(parsed.body, "Body");
    EXPECT_EQ(parsed.frontmatter["title"], "Deep");
    return parsed.frontmatter;
  };
  // The brackets are balanced, so the depth is what keeps this from being read as a list. The text
  // is a JSON list too, yet the line reading must also leave it as text.
  const std::string million = "x: " + std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_TRUE(front_matter(million)["x"].is_string());
  // 60 brackets stay below the 64 levels, and those after "#" belong to a comment. In the next
  // check 100 brackets stand inside quotes, where they are characters of a text and open nothing.
  const Json shallow = front_matter("x: " + std::string(60, '[') + "1" + std::string(60, ']') + " # [[[");
  EXPECT_TRUE(shallow["x"].is_array());
  EXPECT_TRUE(front_matter("x: \"" + std::string(100, '[') + "\"")["x"] == std::string(100, '['));
  // 79 keys, each indented one blank further than its parent. In the line reading "x:" has nothing
  // after it and gives an empty text, where YAML would give a map, so is_string tells the two
  // readings apart. The 80 items opened on one line below are told apart in the same way.
  std::string block = "x:\n";
  for (int level = 1; level < 80; ++level) block += std::string(level, ' ') + "k" + std::to_string(level) + ":\n";
  EXPECT_TRUE(front_matter(block)["x"].is_string());
  std::string items = "x:\n";
  for (int level = 0; level < 80; ++level) items += "- ";
  EXPECT_TRUE(front_matter(items + "1")["x"].is_string());
  EXPECT_TRUE(front_matter("x: " + std::string(300 * 1024, 'a'))["x"].is_string());
  // The counterpart to the cases above: two items opened on one line are ordinary nesting, and the
  // numbers come out typed, which the line reading would not do.
  EXPECT_EQ(front_matter("x:\n  - - 1\n  - 2")["x"], (Json{Json::array({1}), 2}));
}

TEST(OkfPage, PageWithoutFrontMatterGainsTypeAndTitle) {
  const ParsedOkfDocument parsed = parse_okf_markdown("Topics/Refund-Policy.md", "\r\n退款政策正文\r\n");
  EXPECT_EQ(parsed.concept_id, "topics/refund-policy");
  EXPECT_EQ(parsed.frontmatter, (Json{{"type", "Topic"}, {"title", "Refund Policy"}}));
  EXPECT_EQ(parsed.content_md, "---\ntype: \"Topic\"\ntitle: \"Refund Policy\"\n---\n\n退款政策正文\n");
  // An opening line without a closing one is no front matter.
  EXPECT_EQ(parse_okf_markdown("a", "---\ntitle: x\nbody").body, "---\ntitle: x\nbody");
  // okf_page_body needs no concept id, because it returns just the trimmed body and fills in no
  // type or title.
  EXPECT_EQ(okf_page_body("---\ntitle: x\n---\n\n  the body  \n"), "the body");
  EXPECT_EQ(okf_page_body("no front matter"), "no front matter");
}

TEST(OkfPage, ConceptIdsSegmentsAndTitles) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A blank part and a part without usable characters differ: "//" disappears, while " !!! "
  // becomes "concept", so the id keeps its depth. In the first case the trailing backslash gives a
  // blank part, and ".MD" is still dropped from the part before it.
  const std::vector<Case> ids = {
      {"  \\Topics\\Refund Policy.MD\\ ", "topics/refund-policy"},
      {"/playbooks//退款 流程.md/", "playbooks/退款-流程"},
      {"a/ !!! /b", "a/concept/b"},
      {"", ""},
  };
  for (const Case& c : ids) EXPECT_EQ(normalize_concept_id(c.input), c.expected) << c.input;

  EXPECT_EQ(safe_path_segment("%%%"), "concept");
  EXPECT_EQ(safe_path_segment("%%%", "section"), "section");
  EXPECT_EQ(safe_path_segment("  Sec_1.md "), "sec-1");
  // "é" and the dash form one run and give a single "-". The full-width digit is not in 0-9, so it
  // joins the blank before it in a run that is stripped from the end.
  EXPECT_EQ(safe_path_segment("Café—Menu ２"), "caf-menu");
  EXPECT_EQ(safe_path_segment(std::string(100, 'x')), std::string(80, 'x'));

  EXPECT_EQ(title_from_concept_id("topics/refund-POLICY"), "Refund Policy");
  // A digit ends a run of letters, so "fa" after the 2 starts a new one and gets its capital. The
  // case above shows that the rest of a run is lowered, and the one below that letters outside
  // ASCII are capitalised too.
  EXPECT_EQ(title_from_concept_id("rules/2fa-setup"), "2Fa Setup");
  EXPECT_EQ(title_from_concept_id("rules/über-alles"), "Über Alles");
  EXPECT_EQ(title_from_concept_id("topics/退款-policy"), "退款 Policy");
}

TEST(OkfPage, LinksAndCitations) {
  // The heading has extra blanks and capitals and must still be found. "[empty]()" has no target
  // and is left out, and the blanks around " spaced " and its target are trimmed.
  const std::string body =
      "See [Guide](/topics/guide.md) and [empty]() and [ spaced ]( http://x ).\n\n"
      "#   CITATIONS  \n\n[2] [Original](varnak://knowledge/documents/kdoc_1)\n[Second](http://b)\n";
  EXPECT_EQ(extract_links(body), Json::parse(R"([{"label": "Guide", "target": "/topics/guide.md"},
      {"label": "spaced", "target": "http://x"}, {"label": "Original", "target": "varnak://knowledge/documents/kdoc_1"},
      {"label": "Second", "target": "http://b"}])"));
  // Both entries have index 2 for different reasons: the first takes the number written before it,
  // the second has none and takes its position in the section. The index is therefore not a unique
  // key.
  EXPECT_EQ(extract_citations(body), Json::parse(R"([{"index": 2, "label": "Original",
      "target": "varnak://knowledge/documents/kdoc_1"}, {"index": 2, "label": "Second", "target": "http://b"}])"));

  // A bracketed number past 64 bits counts as none: the link takes its running number.
  EXPECT_EQ(extract_citations("# Citations\n\n[99999999999999999999] [A](a)\n[9223372036854775807] [B](b)\n[C](c)"),
            Json::parse(R"([{"index": 1, "label": "A", "target": "a"},
                {"index": 9223372036854775807, "label": "B", "target": "b"}, {"index": 3, "label": "C", "target": "c"}])"));

  // A link before the heading is a link, not a citation; "引用" is the heading only without a "Citations" one.
  EXPECT_EQ(extract_citations("[A](a)\n\n# 引用\n\n[B](b)"),
            Json::parse(R"([{"index": 1, "label": "B", "target": "b"}])"));
  EXPECT_EQ(extract_citations("# 引用\n[B](b)\n# Citations\n[C](c)"),
            Json::parse(R"([{"index": 1, "label": "C", "target": "c"}])"));
  // Neither line is the heading: one has two "#", the other no blank after it. Without a heading
  // the result is an empty list, even though the body has links.
  EXPECT_EQ(extract_citations("## Citations\n[A](a)\n#Citations\n[B](b)"), Json::array());
}

TEST(OkfPage, ShortSummary) {
  EXPECT_EQ(okf_short_summary("  a \n\n b  ", 10), "a b");
  // The limit counts characters: the first five are four ideographs and the blank, which is
  // trimmed off before "..." is added. The dots are not part of the limit, so the result has seven
  // characters for a limit of five.
  EXPECT_EQ(okf_short_summary("一二三四 五六", 5), "一二三四...");
}

TEST(OkfPage, GeneratedPagesOfADocument) {
  const std::vector<OkfPageItem> items =
      build_okf_for_document(document("kdoc_1", "退款手册", "refund.md"), section_nodes(), buckets());
  std::vector<std::string> ids;
  for (const OkfPageItem& item : items) ids.push_back(item.concept_id);
  // Section ids lie below the id of the source page, while bucket pages lie under the directory of
  // their concept type. "sec_1" and "refund_rules" show ids and keys passing through the segment
  // rule.
  EXPECT_EQ(ids, (std::vector<std::string>{"sources/退款手册", "sources/退款手册/sections/sec-1",
                                           "sources/退款手册/sections/sec-2", "sources/退款手册/sections/sec-3",
                                           "rules/refund-rules", "playbooks/refund-flow"}));

  const OkfPageItem& source = items[0];
  EXPECT_EQ(source.concept_type, "Source Document");
  EXPECT_EQ(source.description, "退款规则与流程。");
  EXPECT_EQ(source.source_refs, Json::parse(R"([{"document_id": "kdoc_1", "filename": "refund.md"}])"));
  // Compared as a whole, so the order of keys and headings is fixed too. The outline shows the
  // section's title and summary as they are: an empty summary leaves the line ending in " - ", and
  // an empty title leaves "[]", with no fallback as on the section's own page.
  EXPECT_EQ(source.content_md,
            "---\ntype: \"Source Document\"\ntitle: \"退款手册\"\ndescription: \"退款规则与流程。\"\n"
            "resource: \"varnak://knowledge/documents/kdoc_1\"\ntags: [\"source\", \"business-knowledge\"]\n"
            "timestamp: \"2026-12-15T06:43:09.123456\"\n---\n\n"
            "# Summary\n\n退款规则与流程。\n\n# Outline\n\n"
            "- [退款](/sources/退款手册/sections/sec-1.md) - 退款总则\n"
            "- [流程](/sources/退款手册/sections/sec-2.md) - \n"
            "- [](/sources/退款手册/sections/sec-3.md) - \n\n"
            "# Knowledge Buckets\n\n"
            "- [退款规则](/rules/refund-rules.md) - 退款规则 的摘要\n"
            "- [退款流程](/playbooks/refund-flow.md) - 退款流程 的摘要\n\n"
            "# Citations\n\n[1] [Original document](varnak://knowledge/documents/kdoc_1)\n");

  const OkfPageItem& second_section = items[2];
  // The page of a section is titled with its path, not with its short title "流程", and its empty
  // summary is replaced by text from the content.
  EXPECT_EQ(second_section.title, "退款 / 流程");
  EXPECT_EQ(second_section.description, "先申请，再审核。");
  const ParsedOkfDocument section = parse_okf_markdown(second_section.concept_id, second_section.content_md);
  EXPECT_EQ(section.frontmatter["resource"], "varnak://knowledge/documents/kdoc_1#section=sec_2");
  EXPECT_EQ(section.frontmatter["source_document"], "sources/退款手册");
  EXPECT_EQ(section.frontmatter["section_path"], "退款 / 流程");
  // With title and path both empty, the page still gets a title that can be shown.
  EXPECT_EQ(items[3].title, "未命名章节");

  const OkfPageItem& rules = items[4];
  EXPECT_EQ(rules.concept_type, "Business Rule");
  // Here the links are labelled with section paths, unlike in the outline, and the notes come from
  // the bucket's `content`.
  EXPECT_NE(rules.content_md.find("# Source Sections\n\n- [退款](/sources/退款手册/sections/sec-1.md)\n"
                                  "- [退款 / 流程](/sources/退款手册/sections/sec-2.md)\n\n# Notes\n\n规则全文\n"),
            std::string::npos);
  const OkfPageItem& playbook = items[5];
  EXPECT_NE(playbook.content_md.find("tags: [\"knowledge-bucket\", \"task\"]"), std::string::npos);
  // With no section to name, the page links to the source page, so it still leads back to the
  // document. Without `content`, the notes repeat the summary.
  EXPECT_NE(playbook.content_md.find("# Source Sections\n\n- [Source document](/sources/退款手册.md)\n\n"
                                     "# Notes\n\n退款流程 的摘要"),
            std::string::npos);
  EXPECT_EQ(playbook.source_refs, Json::parse(R"([{"document_id": "kdoc_1", "bucket_id": "kbucket_2",
      "bucket_key": "refund-flow"}])"));
}

TEST(OkfPage, GeneratedPageFallbacks) {
  // No title: the file name without extension gives title and slug; no summary: the fixed texts.
  db::KnowledgeDocument doc = document("kdoc_9", std::nullopt, "Price List.v2.txt");
  // Removes the document card, whose title and summary would otherwise be there to fill the gaps.
  doc.metadata_json = Json::object();
  const std::vector<OkfPageItem> items = build_okf_for_document(doc, Json::array(), {});
  ASSERT_EQ(items.size(), 1u);
  // Just the last extension is dropped: "Price List.v2.txt" gives the title "Price List.v2", and
  // the dot that remains becomes "-" in the id.
  EXPECT_EQ(items[0].concept_id, "sources/price-list-v2");
  EXPECT_EQ(items[0].title, "Price List.v2");
  EXPECT_EQ(items[0].description, "从 Price List.v2.txt 生成的原始资料入口页。");
  const std::string body = okf_page_body(items[0].content_md);
  EXPECT_NE(body.find("由原始资料生成的 OKF 文档入口。"), std::string::npos);
  // Empty lists still print their heading with a fixed line, so the page has the same sections
  // whatever the document holds.
  EXPECT_NE(body.find("# Outline\n\n- 暂无章节结构\n\n# Knowledge Buckets\n\n- 暂无知识桶\n\n# Citations"),
            std::string::npos);
  // A title and file name that give no segment fall back to the document id.
  EXPECT_EQ(build_okf_for_document(document("kdoc_X", "!!!", "???"), Json::array(), {})[0].concept_id,
            "sources/kdoc-x");
  // A bucket key without a segment falls back to the title; an unknown concept type is a topic.
  const std::vector<OkfPageItem> topic =
      build_okf_for_document(document("kdoc_1", "T", "t.md"), Json::array(),
                             {bucket("kbucket_9", "###", "Shipping Fees", Json{{"concept_type", "Query Analysis"}})});
  EXPECT_EQ(topic[1].concept_id, "topics/shipping-fees");
  EXPECT_EQ(topic[1].concept_type, "Topic");
}

TEST(OkfPage, BucketSectionLinksPairEachKnownIdWithItsOwnPath) {
  // The middle id names no section: the paths of the others stay with their own ids.
  const std::vector<OkfPageItem> items = build_okf_for_document(
      document("kdoc_1", "退款手册", "refund.md"), section_nodes(),
      {bucket("kbucket_1", "k", "桶",
              Json{{"section_ids", {"sec_1", "sec_9", "sec_2"}}, {"section_paths", {"退款", "退款 / 流程"}}})});
  // The bucket has three ids but two paths. Pairing them by position would give sec_9 the path of
  // sec_2 and leave sec_2 without one. The id lies under topics/ because the bucket names no
  // concept type.
  const OkfPageItem* page = item_of(items, "topics/k");
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->content_md.find("# Source Sections\n\n- [退款](/sources/退款手册/sections/sec-1.md)\n"
                                  "- [退款 / 流程](/sources/退款手册/sections/sec-2.md)\n\n"),
            std::string::npos)
      << page->content_md;
}

TEST(OkfPage, GeneratedIdsHeldElsewhereTakeTheFirstFreeSuffix) {
  // The base id and "-2" are held, so the source page gets "-3". The held section id exists just
  // below "-3", so it is hit only if section ids are built from the id that the source page
  // finally got; the suffix then goes on the last segment, giving "sec-1-2".
  const std::set<std::string> held = {"sources/退款手册", "sources/退款手册-2", "rules/refund-rules",
                                      "sources/退款手册-3/sections/sec-1"};
  const std::vector<OkfPageItem> items =
      build_okf_for_document(document("kdoc_2", "退款手册", "refund.md"), section_nodes(), buckets(), held);
  EXPECT_EQ(items[0].concept_id, "sources/退款手册-3");
  EXPECT_EQ(items[1].concept_id, "sources/退款手册-3/sections/sec-1-2");
  EXPECT_EQ(items[2].concept_id, "sources/退款手册-3/sections/sec-2");
  EXPECT_EQ(items[4].concept_id, "rules/refund-rules-2");
  // Links between the pages follow the ids they got.
  EXPECT_NE(items[0].content_md.find("(/sources/退款手册-3/sections/sec-1-2.md)"), std::string::npos);
  EXPECT_NE(items[0].content_md.find("(/rules/refund-rules-2.md)"), std::string::npos);
  EXPECT_NE(items[4].content_md.find("(/sources/退款手册-3/sections/sec-1-2.md)"), std::string::npos);
  EXPECT_NE(items[2].content_md.find("source_document: \"sources/退款手册-3\""), std::string::npos);

  // Two buckets of one document whose keys give one segment; a suffix stays within the segment's 80 characters.
  const std::string long_key(80, 'k');
  const std::vector<OkfPageItem> pair = build_okf_for_document(
      document("kdoc_3", "T", "t.md"), Json::array(),
      {bucket("b1", "Fee Rules", "a", Json::object()), bucket("b2", "fee-rules", "b", Json::object()),
       bucket("b3", long_key, "c", Json::object()), bucket("b4", long_key + "x", "d", Json::object())});
  // Nothing is held elsewhere here, so the clash is between two pages of this document: both keys
  // give "fee-rules", and the earlier bucket keeps it.
  EXPECT_EQ(pair[1].concept_id, "topics/fee-rules");
  EXPECT_EQ(pair[2].concept_id, "topics/fee-rules-2");
  EXPECT_EQ(pair[3].concept_id, "topics/" + long_key);
  // The 81-character key is cut to the same 80 k that the bucket before it took. The suffix needs
  // two places, so 78 k and "-2" make 80 again.
  EXPECT_EQ(pair[4].concept_id, "topics/" + std::string(78, 'k') + "-2");
  // The id must pass normalisation unchanged. A longer segment would be cut back to 80 characters
  // there, and with its suffix gone it would be the other page's id.
  EXPECT_EQ(normalize_concept_id(pair[4].concept_id), pair[4].concept_id);
}

}  // namespace
}  // namespace quorvia::knowledge
