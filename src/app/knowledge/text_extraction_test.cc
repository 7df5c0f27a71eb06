#include "app/knowledge/text_extraction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/common/doc_reader.h"
#include "app/common/text.h"
#include "app/common/word_xml.h"
#include "app/knowledge/section_tree.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::knowledge {
namespace {

using testing::make_docx;
using testing::make_pdf;
using testing::make_zip;
using testing::TempDir;

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A Word package around a main document part, as the package relationships name it.
std::string word_package(const TempDir& dir, const std::string& document_xml,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"r1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"/word/document.xml\"/></Relationships>"},
      {"word/document.xml", document_xml}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return testing::make_zip(dir, entries);
}

std::string parse_error_of(std::string_view filename, std::string_view content) {
  try {
    extract_text(filename, content);
  } catch (const KnowledgeParseError& e) {
    return e.what();
  }
  return "(no KnowledgeParseError)";
}

TEST(TextExtractionTest, ExtensionOfTheLastSegmentInLowerCase) {
  struct Case {
    const char* filename;
    const char* ext;
  };
  for (const Case& c : std::vector<Case>{{"a.PDF", ".pdf"},
                                         {"dir.v2/报告.DocX", ".docx"},
                                         {"archive.tar.gz", ".gz"},
                                         {"README", ""},
                                         {".profile", ""},
                                         {"name.", ""},
                                         {"dir.d/README", ""}}) {
    EXPECT_EQ(file_extension(c.filename), c.ext) << c.filename;
  }
}

// The extraction table over generated fixtures: each file's text (normalised) and type, or its refusal.
TEST(TextExtractionTest, ExtractsEachAcceptedKindAndRefusesTheRest) {
  TempDir dir;
  const std::string docx = make_docx(dir, R"PY(
doc.add_heading('员工手册', level=1)
doc.add_paragraph('  第一段正文  ')
doc.add_paragraph('   ')
t = doc.add_table(rows=3, cols=2)
t.cell(0, 0).text = ' 甲 '
t.cell(0, 1).text = '乙'
t.cell(1, 0).text = '  '
t.cell(2, 0).text = '丙'
t.cell(2, 1).text = '丁\n戊'
doc.add_paragraph('表后的段落')
)PY");
  const std::string pdf = make_pdf(dir, {"Hello PDF page one", "", "第三页内容"});
  // document.xml cut off mid-way, with a byte that is not UTF-8: not a Word document, but its text is there.
  const std::string corrupt_docx = make_zip(
      dir, {{"[Content_Types].xml", "<Types/>"},
            {"word/document.xml", std::string("<w:document xmlns:w=\"") + kWordNs +
                                      "\"><w:body><w:p><w:r><w:t>残缺\xFF文本</w:t></w:r></w:p><w:p><w:r><w:t> 第二"}});

  struct Case {
    const char* name;
    std::string filename;
    std::string content;
    std::string text;  // normalised
    std::string file_type;
    std::string error;  // a KnowledgeParseError's message instead
  };
  const std::vector<Case> cases = {
      {"txt with a byte-order mark", "a.txt", "\xEF\xBB\xBF第一行\r\n第二行", "第一行\n第二行", "txt", ""},
      {"GB 18030 txt", "gb.txt", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "中文测试", "txt", ""},
      {"md", "readme.md", "# 标题\n\n正文", "# 标题\n\n正文", "md", ""},
      {"markdown", "notes.MARKDOWN", "正文", "正文", "markdown", ""},
      {"html without script, style and noscript", "page.html",
       "<html><head><title>页题</title><style>p{color:red}</style><script>var s='<p>hidden</p>';</script></head>"
       "<body><p>可见 &amp; 文本</p><noscript>请启用脚本</noscript><div>第二段<b>加粗</b></div></body></html>",
       "页题\n可见 & 文本\n第二段\n加粗", "html", ""},
      {"htm in GB 18030", "page.htm", "<p>\xD6\xD0\xCE\xC4</p>", "中文", "html", ""},
      {"PDF in capitals, blank middle page left out", "scan.PDF", pdf,
       "[Page 1]\nHello PDF page one\n\n[Page 3]\n第三页内容", "pdf", ""},
      {"docx: body paragraphs, then table rows", "handbook.docx", docx,
       "员工手册\n  第一段正文\n表后的段落\n甲 | 乙\n丙 | 丁\n戊", "docx", ""},
      {"corrupt docx: text pieces of word/document.xml", "broken.docx", corrupt_docx, "残缺文本\n第二", "docx", ""},
      {"docx archive without word/document.xml", "empty.docx", make_zip(dir, {{"other.xml", "<a>x</a>"}}), "", "",
       std::string(kDocxUnreadable)},
      {"non-ZIP docx", "fake.docx", "just some text", "", "", std::string(kDocxUnreadable)},
      {"old Word", "old.DOC", "\xD0\xCF\x11\xE0", "", "", std::string(kDocRefusal)},
      {"no extension", "README", "text", "", "", "暂不支持 unknown 文件格式。"},
      {"other extension", "sheet.XLSX", "PK", "", "", "暂不支持 .xlsx 文件格式。"},
  };
  for (const Case& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(parse_error_of(c.filename, c.content), c.error) << c.name;
      continue;
    }
    const ExtractedText got = extract_text(c.filename, c.content);
    EXPECT_EQ(normalize_text(got.text), c.text) << c.name;
    EXPECT_EQ(got.file_type, c.file_type) << c.name;
  }
}

TEST(TextExtractionTest, WordParagraphTextKeepsTabsBreaksAndLinkedRuns) {
  TempDir dir;
  const std::string w = std::string("xmlns:w=\"") + kWordNs + "\"";
  const std::string document =
      "<w:document " + w +
      "><w:body>"
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
      "<w:r><w:t>名称</w:t><w:tab/><w:t xml:space=\"preserve\">值 </w:t><w:br/><w:t>下一行</w:t></w:r>"
      "<w:hyperlink><w:r><w:t>链接</w:t></w:r></w:hyperlink><w:del><w:r><w:delText>删除</w:delText></w:r></w:del></w:p>"
      "</w:body></w:document>";
  EXPECT_EQ(word_text(word_package(dir, document)), "名称\t值 \n下一行链接");
}

// Word and HTML come from outside: no file or network is read for an entity, and what inflates is capped.
TEST(TextExtractionTest, OutsideInputStaysBounded) {
  TempDir dir;
  const std::string secret_path = dir.write_file("secret.txt", "TOP-SECRET-CONTENT").string();
  const std::string entity_doc = "<!DOCTYPE w:document [<!ENTITY x SYSTEM \"file://" + secret_path +
                                 "\">]><w:document xmlns:w=\"" + kWordNs +
                                 "\"><w:body><w:p><w:r><w:t>甲&x;乙</w:t></w:r></w:p></w:body></w:document>";
  const ExtractedText entity_text = extract_text("e.docx", word_package(dir, entity_doc));
  EXPECT_NE(entity_text.text.find("甲"), std::string::npos) << "read as a Word document";
  EXPECT_EQ(entity_text.text.find("TOP-SECRET"), std::string::npos);

  const std::string html = "<!DOCTYPE html [<!ENTITY x SYSTEM \"file://" + secret_path + "\">]><p>甲&x;乙</p>";
  EXPECT_EQ(extract_text("e.html", html).text.find("TOP-SECRET"), std::string::npos);

  // The cap is a parameter so the fixture stays small: a 2 MiB part against a 1 MiB cap, and the same archive
  // read in full under the real cap.
  const std::string bomb = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body><w:p><w:r><w:t>" +
                           std::string(2 << 20, 'a') + "</w:t></w:r></w:p></w:body></w:document>";
  const std::string bomb_docx = word_package(dir, bomb);
  EXPECT_LT(bomb_docx.size(), 64u << 10) << "the fixture is small; it only inflates past the cap";
  try {
    word_text(bomb_docx, 1 << 20);
    ADD_FAILURE() << "inflated past the cap";
  } catch (const KnowledgeParseError& e) {
    EXPECT_EQ(e.what(), kDocxUnreadable);
  }
  EXPECT_EQ(extract_text("bomb.docx", bomb_docx).text.size(), 2u << 20);

  const std::string slip = word_package(dir, "<w:document/>", {{"../evil.txt", "x"}});
  EXPECT_EQ(parse_error_of("slip.docx", slip), kDocxUnreadable);
}

// Word parts are read by the shared capped walk: two visits per element at most (the depth check and the walk),
// and a part whose elements nest past the cap refuses the file, whichever part it is.
TEST(TextExtractionTest, WordPartsAreWalkedOnceAndTheirDepthIsCapped) {
  TempDir dir;
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  auto document = [](const std::string& body) {
    return std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>" + body + "</w:body></w:document>";
  };
  std::string wide;
  for (int i = 0; i < 50000; ++i) wide += "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  // Paragraphs around the document element, the body, and the run and text inside the innermost.
  const std::size_t deepest = wordxml::kMaxElementDepth - 4;
  const std::string run = "<w:r><w:t>x</w:t></w:r>";
  struct Case {
    const char* what;
    std::string xml;
    std::string text;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"paragraphs nested to the cap", document(nested(deepest, "<w:p>", "</w:p>", run)), "x"},
      {"one level past the cap", document(nested(deepest + 1, "<w:p>", "</w:p>", run)), ""},
      {"past the cap inside a table cell",
       document("<w:tbl><w:tr><w:tc>" + nested(deepest, "<w:p>", "</w:p>", run) + "</w:tc></w:tr></w:tbl>"), ""},
      {"wide", document(wide), nested(49999, "a\n", "", "a")},
  };
  for (const Case& c : cases) {
    std::size_t elements = 0;
    for (std::size_t i = 0; i + 1 < c.xml.size(); ++i) {
      if (c.xml[i] == '<' && c.xml[i + 1] != '/') ++elements;
    }
    const std::string docx = word_package(dir, c.xml);
    const std::uint64_t before = wordxml::elements_visited();
    if (c.text.empty()) {
      EXPECT_EQ(parse_error_of("deep.docx", docx), kDocxUnreadable) << c.what;
    } else {
      EXPECT_EQ(extract_text("deep.docx", docx).text, c.text) << c.what;
    }
    EXPECT_LE(wordxml::elements_visited() - before, 2 * elements + 8) << c.what;  // + the relationships part
  }

  // The relationships part is Word XML from outside too.
  const std::string deep_rels = make_zip(
      dir,
      {{"[Content_Types].xml", "<Types/>"},
       {"_rels/.rels", "<Relationships>" + nested(wordxml::kMaxElementDepth, "<a>", "</a>", "") + "</Relationships>"},
       {"word/document.xml", document(run)}});
  EXPECT_EQ(parse_error_of("rels.docx", deep_rels), kDocxUnreadable);
}

// Word is read as a stream in the reader's child: a part of millions of elements costs the child the elements
// open at one time and the text it keeps, not a tree of them all. 16 MiB of small paragraphs (1.4 million elements
// and half a million texts) is read in full under a cap of 96 MiB, which a tree of them alone would pass (about
// 120 MiB); a part of empty ones is refused at the element floor.
TEST(TextExtractionTest, AWordPartOfMillionsOfElementsIsReadAsAStream) {
  TempDir dir;
  const auto document_of = [](std::string_view paragraph, std::size_t bytes) {
    std::string xml = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>";
    xml.reserve(bytes + 100);
    while (xml.size() < bytes) xml += paragraph;
    return xml + "</w:body></w:document>";
  };
  const std::string small = document_of("<w:p><w:r><w:t>abcd</w:t></w:r></w:p>", 16u << 20);
  const std::size_t paragraphs = (small.size() - 100) / 37;
  docreader::ReaderOptions options;
  options.memory_cap = 96u << 20;
  const docreader::Reply reply = docreader::run("knowledge", {"小段落.docx"}, word_package(dir, small), options);
  ASSERT_FALSE(docreader::refused(reply)) << reply.header.dump();
  EXPECT_EQ(reply.text.size(), paragraphs * 5 - 1);
  EXPECT_TRUE(reply.text.starts_with("abcd\nabcd\n"));
  EXPECT_TRUE(reply.text.ends_with("\nabcd"));

  EXPECT_EQ(parse_error_of("空段落.docx", word_package(dir, document_of("<w:p/>", 7u << 20))),
            docreader::kDocumentTooComplex);
}

// A part that turns out no XML mid-way is read as the text between its tags (what the read had gathered before
// the fault is dropped); one nested far past the cap (where libxml2 stops before the reader sees the cap) is
// refused as unreadable, one whose declared entities refer to each other past libxml2's bound as too complex;
// declared entities stay unexpanded.
TEST(TextExtractionTest, WordFaultsFoundMidWay) {
  TempDir dir;
  const auto document = [](const std::string& body, const std::string& prolog = "") {
    return prolog + "<w:document xmlns:w=\"" + kWordNs + "\"><w:body>" + body + "</w:body></w:document>";
  };
  std::string before;
  for (int i = 0; i < 2000; ++i) before += "<w:p><w:r><w:t>前</w:t></w:r></w:p>";
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "<w:p>";
  for (int i = 0; i < 50000; ++i) deep += "</w:p>";
  const std::string laughs = testing::entity_expansion_doctype("w:document", "哈");
  const std::string xxe = "<!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/passwd\"><!ENTITY in \"展开\">]>";

  struct Case {
    const char* what;
    std::string xml;
    std::string text;   // normalised
    std::string error;  // a KnowledgeParseError's message instead
  };
  const std::vector<Case> cases = {
      {"a tag that closes nothing after 2000 paragraphs", document(before + "<w:p><w:r><w:t>后</w:t></w:x></w:p>"),
       text::join(std::vector<std::string>(2000, "前"), "\n") + "\n后", ""},
      {"50,000 deep", document(deep), "", std::string(kDocxUnreadable)},
      {"entities past the amplification bound", document("<w:p><w:r><w:t>&e11;</w:t></w:r></w:p>", laughs), "",
       std::string(docreader::kDocumentTooComplex)},
      {"declared entities", document("<w:p><w:r><w:t>甲&xxe;&in;乙</w:t></w:r></w:p>", xxe), "甲乙", ""},
  };
  for (const Case& c : cases) {
    const std::string docx = word_package(dir, c.xml);
    if (!c.error.empty()) {
      EXPECT_EQ(parse_error_of("fault.docx", docx), c.error) << c.what;
    } else {
      EXPECT_EQ(normalize_text(extract_text("fault.docx", docx).text), c.text) << c.what;
    }
  }
}

// A page nested deeper than the HTML parser's depth limit is read in full, text inside and after the nest, as is
// a page whose parser halts at a text node past its size limit: neither loses text.
TEST(TextExtractionTest, HtmlWhoseParserHaltsIsReadInFull) {
  auto nest = [](std::size_t depth) {
    std::string html = "<html><body><p>prenestword</p>";
    for (std::size_t i = 0; i < depth; ++i) html += "<div>";
    html += "innernestword";
    for (std::size_t i = 0; i < depth; ++i) html += "</div>";
    return html + "<p>postnestword</p></body></html>";
  };
  for (const std::size_t depth : {100, 300, 1000, 20000}) {
    EXPECT_EQ(normalize_text(extract_text("nest.html", nest(depth)).text), "prenestword\ninnernestword\npostnestword")
        << depth;
  }
  const std::string long_text(10'000'100, 'a');
  EXPECT_EQ(extract_text("big.html", "<p>before</p><p>" + long_text + "</p><p>after</p>").text,
            "before\n" + long_text + "\nafter");
}

// 30 MB of line breaks around a little text: read linearly (no tree of millions of elements), script and style
// still left out, the text kept.
TEST(TextExtractionTest, HtmlOfMarkupWithoutTextIsReadLinearly) {
  std::string html = "<html><head><style>p{}</style><SCRIPT type=x>var a = '<b>no</b>';</script></head><body>开头";
  html.reserve(31u << 20);
  while (html.size() < (30u << 20)) html += "<br>";
  html += "<noscript>不要</noscript>结尾<script/>尾声</body></html>";
  const ExtractedText extracted = extract_text("换行.html", html);
  EXPECT_EQ(extracted.file_type, "html");
  EXPECT_EQ(extracted.text, "开头\n结尾\n尾声");
}

// Below the floor of markup without text the page is parsed, and still no tree of its elements is built: nine
// hundred thousand line breaks among a few words are read within the reader's memory cap (a tree of them took
// over 300 MB in the sanitizer build's reader), as is the same with a script and comments among them.
TEST(TextExtractionTest, HtmlOfManyElementsIsParsedWithoutATree) {
  std::string html = "<html><body><p>开头</p><script>var hidden = 1;</script>";
  html.reserve(4u << 20);
  for (int i = 0; i < 900'000; ++i) html += i % 100'000 == 0 ? "<!-- c --><br>" : "<br>";
  html += "<p>结尾 &amp; <b>粗</b>体</p></body></html>";
  const ExtractedText extracted = extract_text("多行.html", html);
  EXPECT_EQ(extracted.text, "开头\n结尾 & \n粗\n体");
}

// Control characters are no document text in any format, and a text past the limit (in characters, counted
// after they are dropped) is refused.
TEST(TextExtractionTest, ControlCharactersAreDroppedAndTheTextHasALimit) {
  TempDir dir;
  const std::string controls = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x1F\x7F", 13) + '\0';
  const std::string word = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body><w:p><w:r><w:t>甲" + controls +
                           "乙&#1;&#x1F;丙\t丁</w:t></w:r></w:p></w:body></w:document>";
  struct Case {
    const char* filename;
    std::string content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a.txt", "甲" + controls + "乙\t丙\r\n丁", "甲乙\t丙\r\n丁"},
      {"a.md", "\xEF\xBB\xBF" + controls, ""},
      {"a.html", "<p>甲" + controls + "乙&#1;丙</p>", "甲乙丙"},
      {"a.docx", word_package(dir, word), "甲乙丙\t丁"},
      {"nul.docx", make_zip(dir, {{"word/document.xml", std::string(1u << 20, '\0')}}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_text(c.filename, c.content).text, c.text) << c.filename;

  const std::string almost(kMaxDocumentTextChars - 1, 'a');
  EXPECT_EQ(extract_text("limit.md", almost + "b" + controls).text.size(), kMaxDocumentTextChars);
  // Characters, not bytes: the last one takes three.
  EXPECT_EQ(text::length(extract_text("limit.txt", almost + "中").text), kMaxDocumentTextChars);
  EXPECT_EQ(parse_error_of("over.md", almost + "中b"), kDocumentTextTooLong);
}

// Handing the bytes over (a text file's become its text in place) gives what reading them gives, for text in
// UTF-8 with and without its BOM, bytes that are no UTF-8 (decoded as the reader decodes them), the other kinds,
// and the refusals.
TEST(TextExtractionTest, TakingTheBytesGivesWhatReadingThemGives) {
  const std::string almost(kMaxDocumentTextChars - 1, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.md", "# 标题\n\n正文\x01\x7F 与 text"},
      {"A.MD", "\xEF\xBB\xBF# 标题"},
      {"a.markdown", "\xEF\xBB\xBF"},
      {"a.txt", ""},
      {"gb.txt", "\xD6\xD0\xCE\xC4"},  // GB 18030
      {"latin.txt", "caf\xE9 \xFF"},   // neither: Latin-1
      {"bom-then-invalid.md", "\xEF\xBB\xBF\xFF"},
      {"a.html", "<p>甲</p><script>x</script>"},
      {"a.csv", "a,b"},
      {"a.doc", "x"},
      {"over.md", almost + "中b"},
  };
  for (const auto& [filename, content] : cases) {
    std::optional<ExtractedText> read;
    std::string read_error;
    try {
      read = extract_text(filename, content);
    } catch (const KnowledgeParseError& e) {
      read_error = e.what();
    }
    std::string bytes = content;
    try {
      const ExtractedText taken = extract_text_in_place(filename, std::move(bytes));
      ASSERT_TRUE(read.has_value()) << filename << " was refused when read: " << read_error;
      EXPECT_EQ(taken.text, read->text) << filename;
      EXPECT_EQ(taken.file_type, read->file_type) << filename;
    } catch (const KnowledgeParseError& e) {
      EXPECT_EQ(e.what(), read_error) << filename;
    }
  }
}

// Page text in reading order keeps the page rules: "[Page n]" counted over all pages, blank pages left out.
TEST(TextExtractionTest, PdfColumnsAreReadOneAfterTheOtherUnderTheirPageNumbers) {
  TempDir dir;
  const std::string pdf = testing::make_column_pdf(
      dir, {{{"Alpha column one begins", "the left side holds mul-", "tiple lines of text and", "a well-",
              "Known word stays"},
             {"Bravo column two starts", "on the right side with", "numbers 2-", "3 kept apart", "end of column two"}},
            {},
            {{"third page"}}});
  EXPECT_EQ(normalize_text(extract_text("columns.pdf", pdf).text),
            "[Page 1]\nAlpha column one begins\nthe left side holds multiple lines of text and\na well-\nKnown word "
            "stays\n\nBravo column two starts\non the right side with\nnumbers 2-\n3 kept apart\nend of column "
            "two\n\n[Page 3]\nthird page");
}

// A page too heavy to read costs the document that page alone: the others keep their text and numbers, and the
// page is named. A document left without any text that way is refused as too long.
TEST(TextExtractionTest, APdfPageTooHeavyToReadIsLeftOutAndNamed) {
  const std::string bomb = testing::repeated_text_operators(std::size_t{8} << 20);
  const std::string first = "BT /F1 12 Tf 72 720 Td (first page) Tj ET";
  const ExtractedText read =
      extract_text("mixed.pdf", testing::make_raw_pdf({first, bomb, "BT /F1 12 Tf 72 720 Td (third page) Tj ET"}));
  EXPECT_EQ(normalize_text(read.text), "[Page 1]\nfirst page\n\n[Page 3]\nthird page");
  EXPECT_EQ(read.skipped_pages, std::vector<std::size_t>{2});
  EXPECT_TRUE(extract_text("light.pdf", testing::make_raw_pdf({first})).skipped_pages.empty());

  for (const std::vector<std::string>& pages :
       {std::vector<std::string>{bomb}, std::vector<std::string>{bomb, bomb}, std::vector<std::string>{"", bomb}}) {
    EXPECT_EQ(parse_error_of("heavy.pdf", testing::make_raw_pdf(pages)), kDocumentTextTooLong) << pages.size();
  }
}

// One line of text beside a 200 KiB inline image: the image is painted, not shown, so the page is read.
TEST(TextExtractionTest, AnInlineImageIsNoText) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (One line beside the image) Tj ET\nq 100 0 0 100 72 500 cm\n"
                              "BI /W 512 /H 400 /BPC 8 /CS /G ID " + std::string(512 * 400, 'x') + "\nEI\nQ\n";
  const ExtractedText extracted = extract_text("图片.pdf", testing::make_raw_pdf({content}));
  EXPECT_EQ(extracted.text, "[Page 1]\nOne line beside the image");
  EXPECT_TRUE(extracted.skipped_pages.empty());
}

TEST(TextExtractionTest, PdfReaderFailuresKeepTheirOwnMessage) {
  try {
    extract_text("x.pdf", "not a pdf at all");
    ADD_FAILURE() << "no error";
  } catch (const KnowledgeParseError&) {
    ADD_FAILURE() << "a PDF failure is not a refusal";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "无法打开 PDF 文件");
  }
}

}  // namespace
}  // namespace quorvia::knowledge
