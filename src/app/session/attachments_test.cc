/*
 * Checks the records made from uploads and the prompt lines and image parts built from them,
 * mostly against exact Chinese strings, so a change of wording in the parser fails here. Uploads
 * are bytes in memory, with PDFs coming from the fixtures. The context tests start from parsed
 * records, alter single fields or convert them to JSON as message metadata, and compare what comes
 * out. Tables of cases add the case name to a failure.
 */
#include "app/session/attachments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/record.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/temp_dir.h"

namespace quorvia::session {
namespace {

using testing::make_pdf;
using testing::TempDir;

// The view finds its length by scanning for a NUL, which works because the eight signature bytes
// contain none.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// A PNG header padded to exactly `size` bytes: the parser never decodes images, only the size matters.
std::string png_of_size(std::size_t size) {
  // Pads with NUL bytes; a size under 8 would cut into the signature itself.
  std::string bytes(kPngSignature);
  bytes.resize(size, '\0');
  return bytes;
}

// n counts pieces, not bytes: a three-byte character repeated 600 times gives 1800 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

bool contains(const std::optional<std::string>& haystack, std::string_view needle) {
  // An absent value contains nothing, so a negative check passes for it too; a test that needs the
  // value to exist has to assert that separately.
  return haystack && haystack->find(needle) != std::string::npos;
}

TEST(AttachmentParseTest, NamesTypesAndKinds) {
  struct Case {
    const char* name;
    std::string filename;
    std::optional<std::string> content_type;
    std::string data;
    std::string stored_name;
    std::string kind;
    std::string type;
  };
  // Data holding a NUL is built with an explicit length, since the plain literal would end at that
  // byte. In the blank-name row the part after the slash is one space, which trims to nothing and
  // gives the default name.
  const std::vector<Case> cases = {
      {"folder path, upper-case .CSV, no type", "dir/Report.CSV", std::nullopt, "a,b\n1,2\n", "Report.CSV", "text",
       "text/csv"},
      {"Windows path, empty type counts as absent", "C:\\Users\\me\\notes.txt", "", "hi", "notes.txt", "text",
       "text/plain"},
      {"blank name", "  / ", std::nullopt, "x", "uploaded-file", "binary", "application/octet-stream"},
      {".jpg sent as octet-stream", "photo.jpg", "application/octet-stream", "\xFF\xD8\xFF", "photo.jpg", "image",
       "image/jpeg"},
      {"image type kept as written", "shot.bin", "IMAGE/PNG", "\x89PNG", "shot.bin", "image", "IMAGE/PNG"},
      {".webp sent as a foreign type", "a.WEBP", "application/x-foo", "RIFF", "a.WEBP", "image", "image/webp"},
      {"unknown binary", "blob.bin", std::nullopt, std::string("\x00\x01\x02", 3), "blob.bin", "binary",
       "application/octet-stream"},
      {"a text type without a text extension", "readme", "text/x-rst", "Title", "readme", "text", "text/x-rst"},
      {"a listed text type", "data", "application/json", "[1]", "data", "text", "application/json"},
      {"text types compare exactly", "data", "Application/JSON", "[1]", "data", "binary", "Application/JSON"},
      {".log is text even with a binary type", "server.log", "application/octet-stream", "ok", "server.log", "text",
       "application/octet-stream"},
  };
  for (const Case& c : cases) {
    const ChatAttachmentRead a = parse_chat_attachment(c.filename, c.content_type, c.data);
    EXPECT_EQ(a.filename, c.stored_name) << c.name;
    EXPECT_EQ(a.kind, c.kind) << c.name;
    EXPECT_EQ(a.content_type, c.type) << c.name;
    // The size is that of the bytes received, before decoding and trimming.
    EXPECT_EQ(a.size, static_cast<std::int64_t>(c.data.size())) << c.name;
    // A full match fixes the whole shape: the prefix, an underscore and exactly 16 lower-case hex
    // digits.
    EXPECT_TRUE(Regex("file_[0-9a-f]{16}").full_match(a.id)) << c.name << ": " << a.id;
  }
}

TEST(AttachmentParseTest, ImageDataUrlUpToTheLimit) {
  // Exactly 4194304 bytes, the largest size that still gets a data URL, because the parser's
  // comparison includes the limit.
  const std::string at_limit = png_of_size(kImageDataUrlLimitBytes);
  const ChatAttachmentRead small = parse_chat_attachment("pic.png", std::nullopt, at_limit);
  EXPECT_EQ(small.kind, "image");
  EXPECT_EQ(small.content_type, "image/png");
  EXPECT_EQ(small.preview, "图片附件");
  ASSERT_TRUE(small.data_url.has_value());
  const std::string prefix = "data:image/png;base64,";
  // Asserted, because the next check cuts the prefix off by its length and would decode the wrong
  // part without it.
  ASSERT_EQ(small.data_url->rfind(prefix, 0), 0u);
  // Decoding back shows that the payload is the whole file, not only its beginning.
  EXPECT_EQ(enc::base64_decode(small.data_url->substr(prefix.size())), at_limit);
  EXPECT_EQ(small.text, std::nullopt);

  // 5000000 bytes is over the limit of 4194304, so the data URL is missing while kind, preview and
  // summary stay.
  const ChatAttachmentRead large = parse_chat_attachment("pic.png", "image/png", png_of_size(5 * 1000 * 1000));
  EXPECT_EQ(large.kind, "image");
  EXPECT_EQ(large.preview, "图片附件");
  EXPECT_EQ(large.data_url, std::nullopt);
  EXPECT_EQ(large.python_summary, "文件 pic.png，5000000 bytes，MIME image/png。 未抽取到可直接阅读的文本正文。");
  EXPECT_TRUE(image_payloads_from_attachments(std::vector<ChatAttachmentRead>{large}).empty());
}

// Neither name nor type claims this file, so it takes the last branch: a fixed preview, the
// no-text sentence and no error, since no reader was tried.
TEST(AttachmentParseTest, BinaryFileHasPreviewButNoText) {
  const ChatAttachmentRead a = parse_chat_attachment("blob.bin", std::nullopt, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(a.kind, "binary");
  EXPECT_EQ(a.preview, "暂不支持直接读取该二进制文件内容。");
  EXPECT_EQ(a.text, std::nullopt);
  EXPECT_EQ(a.data_url, std::nullopt);
  EXPECT_EQ(a.error, std::nullopt);
  EXPECT_EQ(a.python_summary, "文件 blob.bin，3 bytes，MIME application/octet-stream。 未抽取到可直接阅读的文本正文。");
}

TEST(AttachmentParseTest, TextSummaryCountsCharactersLinesAndWords) {
  // Blanks include U+3000; lines break at every line-break character ("\r\n" once, "\v" and U+2028 too).
  const std::string body = "  héllo wörld\r\n中文\u3000测试\vthird\u2028last line \n\n";
  const ChatAttachmentRead a = parse_chat_attachment("notes.txt", std::nullopt, body);
  // The outer blanks are gone, which leaves 11 + 2 + 5 + 1 + 5 + 1 + 9 = 34 characters. The words
  // are two on the first line, two around U+3000, one on the third line and two on the last, 7 in
  // all.
  EXPECT_EQ(a.text, "héllo wörld\r\n中文\u3000测试\vthird\u2028last line");
  // The text is shorter than the 600 characters of a preview, so both are the same.
  EXPECT_EQ(a.preview, a.text);
  // The byte count is that of the raw body, including the blanks that the text loses.
  EXPECT_EQ(a.python_summary, "文件 notes.txt，" + std::to_string(body.size()) +
                                  " bytes，MIME text/plain。 解析得到 34 个字符、4 行、约 7 个词。");
}

TEST(AttachmentParseTest, LongTextIsCutWithMarker) {
  // A three-byte character shows that the limits count characters: these 30000 are 90000 bytes.
  const std::string body = repeat("字", 30000);
  const ChatAttachmentRead a = parse_chat_attachment("long.md", std::nullopt, body);
  ASSERT_TRUE(a.text.has_value());
  EXPECT_EQ(*a.text, repeat("字", 24000) + "\n...（内容已截断）");
  EXPECT_EQ(a.preview, repeat("字", 600) + "\n...（内容已截断）");
  // 24000 kept characters and the 11 of the marker make 24011. The marker opens with a line break,
  // hence two lines, and holds no other blank, hence two words.
  EXPECT_TRUE(contains(a.python_summary, "解析得到 24011 个字符、2 行、约 2 个词。")) << *a.python_summary;
}

TEST(AttachmentParseTest, CutRemovesNulAndBlanksBeforeCounting) {
  // The 8 keeps the NUL in the input. Once it and the blanks are gone, three characters remain,
  // which just fits, so no marker follows.
  EXPECT_EQ(cut_attachment_text(std::string("  ab\0c  ", 8), 3), "abc");
  // The first four characters are "ab" and two blanks.
  EXPECT_EQ(cut_attachment_text("ab   cd", 4), "ab\n...（内容已截断）") << "trailing blanks of the cut go";
  // Nothing but blanks counts as an empty text, not as a cut one.
  EXPECT_EQ(cut_attachment_text(" \n ", 5), "");
}

TEST(AttachmentParseTest, DecodesGb18030Text) {
  // "报告：中文测试" in GB 18030.
  const std::string gb = "\xB1\xA8\xB8\xE6\xA3\xBA\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";
  // The declared type names no charset, so the encoding has to be found from the bytes, here 14
  // for 7 characters.
  const ChatAttachmentRead a = parse_chat_attachment("gb.txt", "text/plain", gb);
  EXPECT_EQ(a.kind, "text");
  EXPECT_EQ(a.text, "报告：中文测试");
  // The three leading bytes are the UTF-8 byte order mark, which must not reach the text.
  const ChatAttachmentRead bom = parse_chat_attachment("bom.txt", std::nullopt, "\xEF\xBB\xBFhello");
  EXPECT_EQ(bom.text, "hello");
}

TEST(AttachmentParseTest, TableSummaryFromDetectedDialect) {
  struct Case {
    const char* name;
    std::string filename;
    std::string data;
    std::string summary;  // empty: no table summary
  };
  // In the semicolon row the commas number 0, 1 and 1, a share of 2/3, so the comma fails and the
  // semicolon wins with 2, 2 and 2. The irregular row has 1, 0, 2 and 0 commas, where no non-zero
  // count comes near 0.9. The JSON lines have one comma each, as regular as a table, and are
  // turned away by their opening brace.
  const std::vector<Case> cases = {
      {"comma", "dir/Report.CSV", "name,age,city\nAlice,30,Paris\nBob,25,Rome\n",
       "检测到表格结构，约 3 列；前几列：name, age, city。"},
      {"semicolon with decimal commas", "prices.csv", "名称;价格;数量\n苹果;1,5;3\n梨;2,0;4\n",
       "检测到表格结构，约 3 列；前几列：名称, 价格, 数量。"},
      {"tab", "t.tsv", "a\tb\n1\t2\n", "检测到表格结构，约 2 列；前几列：a, b。"},
      {"pipe", "p.txt", "x|y|z\n1|2|3\n", "检测到表格结构，约 3 列；前几列：x, y, z。"},
      {"quoted delimiters and quotes", "q.csv", "\"last, first\",\"say \"\"hi\"\"\",n\n\"Doe, J\",\"x\",1\n",
       "检测到表格结构，约 3 列；前几列：last, first, say \"hi\", n。"},
      {"only the first six names", "wide.csv", "c1,c2,c3,c4,c5,c6,c7,c8\n1,2,3,4,5,6,7,8\n",
       "检测到表格结构，约 8 列；前几列：c1, c2, c3, c4, c5, c6。"},
      {"prose without delimiters", "p.md", "# Title\n\nJust some words here.\n", ""},
      {"irregular commas", "p.md", "One, two.\nThree four.\nFive, six, seven.\nEight.\n", ""},
      {"JSON lines are no table", "rows.jsonl", "{\"a\": 1, \"b\": 2}\n{\"a\": 3, \"b\": 4}\n", ""},
  };
  for (const Case& c : cases) {
    const ChatAttachmentRead a = parse_chat_attachment(c.filename, std::nullopt, c.data);
    // Asserted first, because the failure messages below dereference the summary.
    ASSERT_TRUE(a.python_summary.has_value()) << c.name;
    if (c.summary.empty()) {
      EXPECT_FALSE(contains(a.python_summary, "检测到表格结构")) << c.name << ": " << *a.python_summary;
    } else {
      EXPECT_TRUE(contains(a.python_summary, c.summary)) << c.name << ": " << *a.python_summary;
    }
  }
}

TEST(AttachmentParseTest, JsonSummary) {
  struct Case {
    const char* name;
    std::string data;
    std::string summary;  // empty: no JSON summary
  };
  // The ten keys are not in alphabetical order, so the first row fails if the list is sorted as
  // well as if it runs past eight names.
  const std::vector<Case> cases = {
      {"object, first eight keys in order", R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10})",
       "检测到 JSON 对象，顶层字段：z, y, x, w, v, u, t, s。"},
      {"pretty object", "\n  {\n  \"name\": \"a\",\n  \"items\": [1, 2]\n}\n",
       "检测到 JSON 对象，顶层字段：name, items。"},
      {"array", "[{\"a\": 1}, 2, \"three\"]", "检测到 JSON 数组，元素数量：3。"},
      {"does not parse", "{\"a\": 1,", ""},
      {"a scalar", "42", ""},
  };
  for (const Case& c : cases) {
    const ChatAttachmentRead a = parse_chat_attachment("data.json", std::nullopt, c.data);
    // A document that does not parse is still kept as text; only the JSON sentence is missing.
    EXPECT_EQ(a.kind, "text") << c.name;
    if (c.summary.empty()) {
      EXPECT_FALSE(contains(a.python_summary, "检测到 JSON")) << c.name << ": " << *a.python_summary;
    } else {
      EXPECT_TRUE(contains(a.python_summary, c.summary)) << c.name << ": " << *a.python_summary;
    }
    // The commas inside objects and arrays must not pass for a table's.
    EXPECT_FALSE(contains(a.python_summary, "检测到表格结构")) << c.name << ": " << *a.python_summary;
  }
}

TEST(AttachmentParseTest, PdfKeepsThirtyPagesAndNotesTheCount) {
  TempDir dir;
  std::vector<std::string> pages;
  // The suffix closes each number, so that a search for one page cannot match another whose number
  // begins with the same digits.
  for (int i = 1; i <= 40; ++i) pages.push_back("第 " + std::to_string(i) + " 页 page-" + std::to_string(i) + "-end");
  pages[4] = "";  // a page without text is left out of the joined text
  const std::string pdf = make_pdf(dir, pages);

  // The document is ten pages over the limit but short in characters, so the page note appears and
  // the truncation marker does not.
  const ChatAttachmentRead a = parse_chat_attachment("book.PDF", std::nullopt, pdf);
  EXPECT_EQ(a.kind, "pdf");
  EXPECT_EQ(a.content_type, "application/pdf");
  EXPECT_EQ(a.error, std::nullopt);
  ASSERT_TRUE(a.text.has_value());
  EXPECT_EQ(a.text->rfind("第 1 页 page-1-end\n\n第 2 页 page-2-end\n\n", 0), 0u) << *a.text;
  // Page 5 leaves no gap: its neighbours stand one blank line apart.
  EXPECT_TRUE(contains(a.text, "page-4-end\n\n第 6 页 page-6-end")) << *a.text;
  EXPECT_TRUE(contains(a.text, "page-30-end\n\n... PDF 共 40 页，仅提取前 30 页。")) << *a.text;
  EXPECT_FALSE(contains(a.text, "page-31-end"));
  EXPECT_TRUE(a.text->ends_with("仅提取前 30 页。"));
  EXPECT_TRUE(contains(a.preview, "第 1 页 page-1-end"));
  EXPECT_TRUE(contains(a.python_summary, "MIME application/pdf。 解析得到 ")) << *a.python_summary;

  // The name has no extension, so the declared type alone makes this a PDF.
  const ChatAttachmentRead by_type = parse_chat_attachment("upload", "application/pdf", make_pdf(dir, {"only"}));
  EXPECT_EQ(by_type.kind, "pdf");
  EXPECT_EQ(by_type.text, "only") << "no note for a short document";
}

// Reading stops one character past what an attachment keeps, or at a page too heavy to read; either way the text
// takes the cut form and the parse does not fail.
TEST(AttachmentParseTest, PdfTextStopsWhereItIsCut) {
  TempDir dir;
  // Five pages of 60 lines of 90 characters.
  const std::string page = "BT /F1 9 Tf 20 770 Td 11 TL " + repeat("(" + std::string(90, 'x') + ") '\n", 60) + "ET";
  // Five pages of 60 x 90 = 5400 characters make 27000, more than the 24001 the reader is asked
  // for.
  const ChatAttachmentRead long_one =
      parse_chat_attachment("long.pdf", std::nullopt, testing::make_raw_pdf(std::vector<std::string>(5, page)));
  EXPECT_EQ(long_one.error, std::nullopt);
  ASSERT_TRUE(long_one.text.has_value());
  EXPECT_TRUE(long_one.text->ends_with("xx\n...（内容已截断）"));
  // The kept part is 24000 characters, or one fewer when the last of them is a line break that the
  // cut trims away.
  EXPECT_GE(text::length(*long_one.text), kMaxExtractedTextChars - 1 + text::length(kTruncatedMarker));
  EXPECT_LE(text::length(*long_one.text), kMaxExtractedTextChars + text::length(kTruncatedMarker));

  const std::string bomb = testing::make_raw_pdf(
      {"BT /F1 12 Tf 72 720 Td (before the bomb) Tj ET", testing::repeated_text_operators(std::size_t{16} << 20)});
  const ChatAttachmentRead cut = parse_chat_attachment("bomb.pdf", std::nullopt, bomb);
  EXPECT_EQ(cut.error, std::nullopt);
  // Only 15 characters were read, far below the limit, so the marker can come only from the
  // reader's cut flag.
  EXPECT_EQ(cut.text, "before the bomb\n...（内容已截断）");
  EXPECT_EQ(cut.preview, "before the bomb\n...（内容已截断）");
}

// An unreadable file and a readable one without text differ only in error; the rest of the record
// is checked alike for both.
TEST(AttachmentParseTest, PdfFailuresAndPdfsWithoutText) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> error;
  };
  // The first two errors are the parser's prefix followed by the reader's message. The third file
  // has two blank pages, which are dropped, so nothing failed and nothing is left to keep.
  const std::vector<Case> cases = {
      {"broken", "%PDF-1.4 garbage", "PDF 解析失败：无法打开 PDF 文件"},
      {"locked", make_pdf(dir, {"secret text"}, "pw"), "PDF 解析失败：PDF 文件已加密"},
      {"no text layer", make_pdf(dir, {"", ""}), std::nullopt},
  };
  for (const Case& c : cases) {
    const ChatAttachmentRead a = parse_chat_attachment("scan.pdf", std::nullopt, c.data);
    EXPECT_EQ(a.kind, "pdf") << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(a.text, std::nullopt) << c.name;
    EXPECT_EQ(a.preview, std::nullopt) << c.name;
    EXPECT_TRUE(contains(a.python_summary, "未抽取到可直接阅读的文本正文。")) << c.name;
  }
}

// ---- context for the model ---------------------------------------------------------------------------------

Json as_json(const ChatAttachmentRead& a) { return rec::to_json(a); }

TEST(AttachmentContextTest, BlankMessageWithAttachments) {
  const ChatAttachmentRead csv = parse_chat_attachment("dir/Report.CSV", std::nullopt, "a,b\n1,2\n");
  // With its preview removed below, the image falls through to the fixed image line; as parsed, it
  // would show the preview.
  Json image = as_json(parse_chat_attachment("pic.png", std::nullopt, png_of_size(16)));
  image["preview"] = nullptr;  // as an older client may have kept it
  // The second and third entries are no valid records. They are skipped without using up a number,
  // so the image is listed as 2.
  const Json metadata = {{"attachments", Json::array({as_json(csv), Json{{"bogus", 1}}, "text", image})}};

  // The stored text is trimmed, so the break after "1,2" comes from joining the lines. The type
  // reads text/text/csv because kind and content type are joined with a slash.
  const std::string expected =
      "（用户仅上传了附件）\n\n"
      "上传附件上下文：\n"
      "1. 文件名：Report.CSV；类型：text/text/csv；大小：8 bytes\n"
      "Python理解摘要：" +
      *csv.python_summary +
      "\n"
      "可读取正文：\n"
      "a,b\n1,2\n"
      "2. 文件名：pic.png；类型：image/image/png；大小：16 bytes\n"
      "Python理解摘要：文件 pic.png，16 bytes，MIME image/png。 未抽取到可直接阅读的文本正文。\n"
      "图片附件已上传，可在前端消息中查看；如当前模型支持视觉输入，请结合图片内容回答。";
  // U+3000 counts as a blank, so nothing is left of the message and the placeholder opens it.
  EXPECT_EQ(message_content_with_attachment_context(" \u3000\n", metadata), expected);
  // Only the opening differs, so the expected text is reused from behind the placeholder.
  EXPECT_EQ(message_content_with_attachment_context("  看看这个  ", metadata),
            "看看这个" + expected.substr(std::string("（用户仅上传了附件）").size()));
}

TEST(AttachmentContextTest, WithoutValidAttachmentsTheContentStaysAsItIs) {
  // The rows cover metadata that is empty, null or no object, an attachments value that is no
  // list, and a list whose entries do not validate.
  const std::vector<Json> metadatas = {
      Json::object(),
      Json(nullptr),
      Json::array(),
      Json{{"attachments", "not a list"}},
      Json{{"attachments", Json::array({Json{{"id", "file_1"}}, 3})}},
  };
  for (const Json& metadata : metadatas) {
    // The blanks around the word show that the content is not trimmed, as it would be with context
    // behind it.
    EXPECT_EQ(message_content_with_attachment_context("  hi  ", metadata), "  hi  ") << metadata.dump();
    EXPECT_TRUE(message_images_from_metadata(metadata).empty()) << metadata.dump();
  }
  EXPECT_TRUE(attachment_context_lines(std::vector<ChatAttachmentRead>{}).empty());
}

TEST(AttachmentContextTest, PreviewAndStoredTextCutAgain) {
  ChatAttachmentRead binary = parse_chat_attachment("blob.bin", std::nullopt, "xyz");
  // Without a summary, the preview follows the name line directly.
  binary.python_summary.reset();
  ChatAttachmentRead stored = parse_chat_attachment("long.txt", std::nullopt, "short");
  stored.text = repeat("a", 25000);  // longer than an upload keeps: cut again for the model
  const std::vector<std::string> lines = attachment_context_lines(std::vector<ChatAttachmentRead>{binary, stored});
  // One heading, two lines for the binary file and four for the stored text.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "1. 文件名：blob.bin；类型：binary/application/octet-stream；大小：3 bytes");
  EXPECT_EQ(lines[2], "预览：暂不支持直接读取该二进制文件内容。");
  // The size is the recorded one of the upload, so replacing the text does not change it.
  EXPECT_EQ(lines[3], "2. 文件名：long.txt；类型：text/text/plain；大小：5 bytes");
  EXPECT_EQ(lines[4].rfind("Python理解摘要：文件 long.txt，", 0), 0u);
  EXPECT_EQ(lines[5], "可读取正文：");
  // Both sides count bytes; each kept letter is one byte, so 24000 characters are 24000 bytes.
  EXPECT_EQ(lines[6].size(), 24000 + std::string("\n...（内容已截断）").size());
}

TEST(AttachmentContextTest, ImagePartsOnlyForSupportedImagesWithDataUrl) {
  const ChatAttachmentRead png = parse_chat_attachment("pic.png", std::nullopt, png_of_size(32));
  // The copies keep the good data URL and change what the filter looks at: tiff has neither a
  // supported extension nor a supported type, text_kind has the wrong kind, and by_type passes on
  // its type alone, whatever its case.
  ChatAttachmentRead tiff = png;
  tiff.filename = "scan.tiff";
  tiff.content_type = "image/tiff";
  ChatAttachmentRead text_kind = png;
  text_kind.kind = "text";
  ChatAttachmentRead by_type = png;
  by_type.filename = "noext";
  by_type.content_type = "Image/PNG";
  const Json parts = image_payloads_from_attachments(std::vector<ChatAttachmentRead>{png, tiff, text_kind, by_type});
  const Json part = {{"type", "image_url"}, {"image_url", {{"url", *png.data_url}, {"detail", "auto"}}}};
  // png and by_type share one data URL, so their parts are equal.
  EXPECT_EQ(parts, Json::array({part, part}));

  // The second entry has nothing but a kind and fails validation, so it drops out before the image
  // test.
  const Json metadata = {{"attachments", Json::array({as_json(png), Json{{"kind", "image"}}})}};
  EXPECT_EQ(message_images_from_metadata(metadata), Json::array({part}));
  EXPECT_EQ(image_payloads_from_attachments(metadata["attachments"]), Json::array({part}));
}

}  // namespace
}  // namespace quorvia::session
