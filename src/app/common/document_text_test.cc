#include "app/common/document_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/temp_dir.h"

namespace quorvia::doctext {
namespace {

using testing::make_pdf;
using testing::TempDir;

TEST(DocumentTextTest, DecodesUtf8ThenGb18030ThenLatin1) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain UTF-8", "héllo 中文", "héllo 中文"},
      {"byte-order mark dropped", "\xEF\xBB\xBF中文", "中文"},
      {"only a byte-order mark", "\xEF\xBB\xBF", ""},
      {"empty", "", ""},
      {"GB 18030 two-byte", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "中文测试"},
      {"GB 18030 four-byte", "\x94\x39\xFC\x36 \xA2\xE3", "😀 €"},
      {"Latin-1: a lead byte before a blank", "caf\xE9 au lait", "café au lait"},
      {"Latin-1: a lead byte cut off at the end", "caf\xE9", "café"},
      {"Latin-1: bytes no multibyte text uses", "\x80\xFF", "\u0080\u00FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text_bytes(c.bytes), c.text) << c.name;
    EXPECT_TRUE(text::is_valid_utf8(decode_text_bytes(c.bytes))) << c.name;
  }
}

TEST(DocumentTextTest, SingleDecodersRefuseWhatTheyCannotRead) {
  EXPECT_EQ(decode_utf8("\xEF\xBB\xBF"
                        "abc"),
            "abc");
  EXPECT_EQ(decode_utf8("\xD6\xD0"), std::nullopt);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), std::nullopt) << "an encoded surrogate is not UTF-8";
  EXPECT_EQ(decode_gb18030("\xD6\xD0"), "中");
  EXPECT_EQ(decode_gb18030("\xD6"), std::nullopt);
  EXPECT_EQ(decode_gb18030("\x80"), std::nullopt);
  EXPECT_EQ(decode_latin1("\xE9\x41"), "éA");
}

TEST(DocumentTextTest, ReadsPageTextsWithEmptyPagesKept) {
  TempDir dir;
  const std::string pdf = make_pdf(dir, {"Hello PDF page one", "", "中文测试：你好，世界"});

  const PdfText all = pdf_page_texts(pdf);
  EXPECT_EQ(all.page_count, 3);
  ASSERT_EQ(all.pages.size(), 3u);
  EXPECT_EQ(text::trim(all.pages[0]), "Hello PDF page one");
  EXPECT_EQ(text::trim(all.pages[1]), "");
  EXPECT_EQ(text::trim(all.pages[2]), "中文测试：你好，世界");

  const PdfText first = pdf_page_texts(pdf, 2);
  EXPECT_EQ(first.page_count, 3);
  ASSERT_EQ(first.pages.size(), 2u);
  EXPECT_EQ(text::trim(first.pages[0]), "Hello PDF page one");

  EXPECT_EQ(pdf_page_texts(pdf, 10).pages.size(), 3u);
}

TEST(DocumentTextTest, FailuresCarryOurOwnTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message;
  };
  const std::string pdf = make_pdf(dir, {"page"});
  const std::vector<Case> cases = {
      {"empty", "", kPdfNotLoaded},
      {"not a PDF", "just some text", kPdfNotLoaded},
      {"a damaged PDF", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\n%%EOF\n", kPdfNotLoaded},
      {"locked by a password", make_pdf(dir, {"hidden"}, "secret"), kPdfLocked},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      pdf_page_texts(c.bytes);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const PdfError& e) {
      EXPECT_EQ(e.what(), std::string(c.message)) << c.name;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name << ": the reader's own chatter is silenced";
  }
  EXPECT_EQ(pdf_page_texts(pdf).page_count, 1) << "a good document still reads after failures";
}

}  // namespace
}  // namespace quorvia::doctext
