// The text of an uploaded process file: the strict base64 form and the size cap, types by extension, text
// decoding with its last fallback, the Word walk (tables, tabs, breaks, nested paragraphs) and its refusals
// (not a ZIP, no document part, broken XML, declared entities, inflating past the cap), and legacy Word text.
#include "app/skills/skill_file_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/word_xml.h"
#include "app/http/errors.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::skills {
namespace {

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// "<status> <detail>" of a refusal, or "ok: <text>".
std::string extract(const std::string& filename, const std::string& bytes) {
  try {
    json::BulkText content = enc::base64_encode(bytes);
    return "ok: " + extract_skill_file_text(filename, content);
  } catch (const http::HttpError& e) {
    return std::to_string(e.status()) + " " + e.detail();
  }
}

std::string document_xml(const std::string& body, const std::string& prolog = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + prolog + "<w:document xmlns:w=\"" + kWordNs + "\"><w:body>" +
         body + "</w:body></w:document>";
}

class SkillFileTextTest : public ::testing::Test {
 protected:
  std::string docx_with(const std::string& xml) { return testing::make_zip(dir_, {{"word/document.xml", xml}}); }
  testing::TempDir dir_;
};

// A small Word file whose body inflates to 30 MiB of empty paragraphs: the reader is stopped at its bounds and the
// route refuses the file with the clear text, instead of holding a tree of millions of nodes.
TEST_F(SkillFileTextTest, MillionsOfEmptyParagraphsAreRefusedAsTooComplex) {
  std::string body;
  body.reserve(30u << 20);
  while (body.size() < (30u << 20)) body += "<w:p/>";
  const std::string docx = docx_with(document_xml(body));
  EXPECT_LT(docx.size(), 200u << 10);
  EXPECT_EQ(extract("空段落.docx", docx), "400 文档过大或结构过于复杂，无法解析。");
  EXPECT_EQ(extract("正常.docx", docx_with(document_xml("<w:p><w:r><w:t>正文</w:t></w:r></w:p>"))), "ok: 正文");
}

TEST_F(SkillFileTextTest, WordKeepsTablesTabsBreaksAndNestedParagraphs) {
  const std::string docx = testing::make_docx(dir_,
                                              "p = doc.add_paragraph('第一步')\n"
                                              "p.add_run().add_tab()\n"
                                              "p.add_run('查询订单')\n"
                                              "p.add_run().add_break()\n"
                                              "p.add_run('确认金额')\n"
                                              "doc.add_paragraph('   ')\n"
                                              "t = doc.add_table(rows=1, cols=2)\n"
                                              "t.cell(0, 0).text = '单元格一'\n"
                                              "t.cell(0, 1).text = '单元格二'\n"
                                              "doc.add_paragraph('结束')\n");
  EXPECT_EQ(extract("流程.docx", docx), "ok: 第一步\t查询订单\n确认金额\n单元格一\n单元格二\n结束");

  // A text box: the inner paragraph is part of the outer one and also a paragraph of its own.
  const std::string nested = document_xml(
      "<w:p><w:r><w:t>外</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>内</w:t></w:r></w:p>"
      "</w:txbxContent></w:pict></w:r><w:r><w:t xml:space=\"preserve\"> 尾</w:t></w:r></w:p>");
  EXPECT_EQ(extract("box.DOCX", docx_with(nested)), "ok: 外内 尾\n内");
}

TEST_F(SkillFileTextTest, WordRefusals) {
  std::string entity_prolog =
      "<!DOCTYPE w:document [<!ENTITY inner \"EXPANDED\"><!ENTITY outside SYSTEM \"file:///etc/hostname\">]>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a zip", "PK not really", "400 Invalid docx file"},
      {"no document part", testing::make_zip(dir_, {{"word/other.xml", document_xml("")}}), "400 Invalid docx file"},
      {"broken xml", docx_with("<w:document><w:body><w:p>"), "400 Invalid docx xml"},
      {"past the inflate cap", docx_with(document_xml(std::string(40u << 20, ' '))), "400 Invalid docx file"},
      {"unsafe entry name", testing::make_zip(dir_, {{"../word/document.xml", document_xml("")}}),
       "400 Invalid docx file"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract("a.docx", c.bytes), c.expected) << c.what;

  // Declared entities are never expanded and nothing outside is read.
  const std::string declared = extract(
      "a.docx", docx_with(document_xml("<w:p><w:r><w:t>甲&inner;乙&outside;</w:t></w:r></w:p>", entity_prolog)));
  EXPECT_EQ(declared.find("EXPANDED"), std::string::npos) << declared;
  EXPECT_TRUE(declared.starts_with("ok: 甲") || declared == "400 Invalid docx xml") << declared;
}

// Faults the streaming read finds mid-way: a part nested far past the cap (where libxml2 stops before the read sees
// the cap) and one cut off after many paragraphs are no XML; entities that refer to each other past libxml2's bound
// are too complex; declared entities are left out of the text.
TEST_F(SkillFileTextTest, WordFaultsFoundMidWay) {
  std::string deep, many;
  for (int i = 0; i < 50000; ++i) deep += "<w:p>";
  for (int i = 0; i < 50000; ++i) deep += "</w:p>";
  for (int i = 0; i < 5000; ++i) many += "<w:p><w:r><w:t>段</w:t></w:r></w:p>";
  const std::string laughs = testing::entity_expansion_doctype("w:document", "哈");
  const std::string declared = "<!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/hostname\">]>";
  struct Case {
    const char* what;
    std::string xml;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"50,000 deep", document_xml(deep), "400 Invalid docx xml"},
      {"cut off after 5000 paragraphs", document_xml(many).substr(0, 30 + many.size()), "400 Invalid docx xml"},
      {"entities past the amplification bound", document_xml("<w:p><w:r><w:t>&e11;</w:t></w:r></w:p>", laughs),
       "400 文档过大或结构过于复杂，无法解析。"},
      {"a declared entity", document_xml("<w:p><w:r><w:t>甲&xxe;乙</w:t></w:r></w:p>", declared), "ok: 甲乙"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract("fault.docx", docx_with(c.xml)), c.expected) << c.what;
}

// Nested paragraphs are read in one walk and their depth is capped, so what a Word part costs is counted in the
// elements it holds: each document below stays within two visits per element (the parse's depth check and the
// walk), and nested text is kept once per paragraph around it up to a cap.
TEST_F(SkillFileTextTest, WordWorkIsBoundedByElementsAndKeptText) {
  auto nested = [](std::size_t depth, const std::string& inner, const std::string& declare = "") {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += "<w:p" + declare + ">";
      close += "</w:p>";
    }
    return open + "<w:r><w:t>" + inner + "</w:t></w:r>" + close;
  };
  auto repeated = [](std::size_t n, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  auto lines_of = [&](std::size_t n, const std::string& line) { return "ok: " + repeated(n - 1, line + "\n") + line; };
  // Around the paragraphs: the document element and the body; inside the innermost: its run and text element.
  const std::size_t deepest = wordxml::kMaxElementDepth - 4;
  const std::string redeclare = std::string(" xmlns:w=\"") + kWordNs + "\" xmlns:x=\"urn:other\"";
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"paragraphs nested to the cap", nested(deepest, "x"), lines_of(deepest, "x")},
      {"one level past the cap", nested(deepest + 1, "x"), "400 Invalid docx xml"},
      {"a prefix declared again at every level", nested(deepest, "y", redeclare), lines_of(deepest, "y")},
      {"wide", repeated(50000, "<w:p><w:r><w:t>a</w:t><w:tab/></w:r></w:p>"), lines_of(50000, "a")},
      {"entity-laden", repeated(200, "<w:p><w:r><w:t>" + repeated(500, "&#x4E2D;&amp;") + "</w:t></w:r></w:p>"),
       lines_of(200, repeated(500, "中&"))},
      {"nested text past the kept cap", nested(deepest, std::string(kMaxSkillFileTextBytes / (deepest - 1), 'z')),
       "413 File is too large"},
  };
  for (const Case& c : cases) {
    const std::string xml = document_xml(c.body);
    std::size_t elements = 0;
    for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
      if (xml[i] == '<' && xml[i + 1] != '/' && xml[i + 1] != '?') ++elements;
    }
    const std::string docx = docx_with(xml);
    const std::uint64_t before = wordxml::elements_visited();
    EXPECT_EQ(extract("nest.docx", docx), c.expected) << c.what;
    EXPECT_LE(wordxml::elements_visited() - before, 2 * elements) << c.what;
  }
}

TEST_F(SkillFileTextTest, ContentSizeTypeAndDecoding) {
  struct Case {
    const char* filename;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sop.md", "\xEF\xBB\xBF# 标题\n正文", "ok: # 标题\n正文"},
      {"SOP.MD", "  内容  \n", "ok:   内容  \n"},   // untrimmed
      {"sop.txt", "\xC4\xE3\xBA\xC3", "ok: 你好"},  // GB 18030
      {"sop.txt",
       "ab\x80\xFF"
       "cd",
       "ok: abcd"},  // neither: undecodable bytes dropped
      {"sop", "text", "400 Unsupported file type"},
      {"sop.pdf", "%PDF-1.4", "400 Unsupported file type"},
      {"blank.md", " \n\t\r\n  ", "400 No readable text found in file"},
      {"legacy.doc", "\x01\x02标题\t\t正文  内容\r\n\r\n  下一行 \x07\na\tb", "ok: 标题 正文 内容\n下一行\na\tb"},
      {"at-cap.txt", std::string(kMaxSkillFileBytes, 'a'), "ok: " + std::string(kMaxSkillFileBytes, 'a')},
      {"over-cap.txt", std::string(kMaxSkillFileBytes + 1, 'a'), "413 File is too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.filename, c.bytes), c.expected) << c.filename;

  for (const std::string bad : {"aGVsbG8=\n", "aGVsbG8", "aGVs bG8=", "aGVsbG8*"}) {
    try {
      json::BulkText content = bad;
      extract_skill_file_text("a.md", content);
      ADD_FAILURE() << bad;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(std::to_string(e.status()) + " " + e.detail(), "400 Invalid file content") << bad;
    }
  }
}

}  // namespace
}  // namespace quorvia::skills
