/*
 * Checks the text decoders, the hyphen joining and the PDF reading of document_text.h from the
 * outside, mainly on PDFs built in memory by the fixtures. The decoder tests pin down the order in
 * which encodings are tried and what a single decoder refuses. The PDF tests go through
 * pdf_page_texts and look at its page count, page texts, skipped list and cut flag together,
 * because a limit, a heavy page and an empty page each leave a different combination. Memory is
 * measured as well as results, since a page past its budget has to be noticed before its text
 * exists.
 */
#include "app/common/document_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/pdf_content_scan.h"
#include "app/common/text.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/temp_dir.h"

namespace quorvia::doctext {
namespace {

using testing::make_pdf;
using testing::make_raw_pdf;
using testing::repeated_text_operators;
using testing::TempDir;

// Each case reaches the decoder it names because the earlier ones fail on it. In "\xD6\xD0" the
// second byte cannot continue a UTF-8 sequence, so GB 18030 is tried and gives "中". In "caf\xE9 au
// lait" a blank follows the lead byte, which neither multibyte encoding accepts, so Latin-1 reads
// it.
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
    // Whichever decoder answered, later text functions rely on valid UTF-8, and the Latin-1
    // fallback must keep that rule too.
    EXPECT_TRUE(text::is_valid_utf8(decode_text_bytes(c.bytes))) << c.name;
  }
}

TEST(DocumentTextTest, SingleDecodersRefuseWhatTheyCannotRead) {
  // The literal is split after the mark because a hex escape takes as many hex digits as follow,
  // and "abc" would be read as part of "\xBF".
  EXPECT_EQ(decode_utf8("\xEF\xBB\xBF"
                        "abc"),
            "abc");
  EXPECT_EQ(decode_utf8("\xD6\xD0"), std::nullopt);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), std::nullopt) << "an encoded surrogate is not UTF-8";
  EXPECT_EQ(decode_gb18030("\xD6\xD0"), "中");
  // A lead byte without its second byte is an incomplete sequence; the decoder gives nothing at
  // all rather than the part before it.
  EXPECT_EQ(decode_gb18030("\xD6"), std::nullopt);
  EXPECT_EQ(decode_gb18030("\x80"), std::nullopt);
  EXPECT_EQ(decode_latin1("\xE9\x41"), "éA");
}

TEST(DocumentTextTest, ReadsPageTextsWithEmptyPagesKept) {
  TempDir dir;
  // The empty page sits in the middle so that a reader dropping it would move the third text to
  // index 1.
  const std::string pdf = make_pdf(dir, {"Hello PDF page one", "", "中文测试：你好，世界"});

  const PdfText all = pdf_page_texts(pdf);
  EXPECT_EQ(all.page_count, 3);
  ASSERT_EQ(all.pages.size(), 3u);
  EXPECT_EQ(text::trim(all.pages[0]), "Hello PDF page one");
  EXPECT_EQ(text::trim(all.pages[1]), "");
  EXPECT_EQ(text::trim(all.pages[2]), "中文测试：你好，世界");

  // max_pages bounds the pages read, not the count reported: page_count stays 3 while two texts
  // come back.
  const PdfText first = pdf_page_texts(pdf, {.max_pages = 2});
  EXPECT_EQ(first.page_count, 3);
  ASSERT_EQ(first.pages.size(), 2u);
  EXPECT_EQ(text::trim(first.pages[0]), "Hello PDF page one");

  // A limit above the page count is lowered to it, so no empty entries are added for pages that do
  // not exist.
  EXPECT_EQ(pdf_page_texts(pdf, {.max_pages = 10}).pages.size(), 3u);
}

// A page whose content inflates to megabytes of text operators would cost hundreds of megabytes once its text is
// laid out: such pages are left out, as cut, before anything of them is built.
TEST(DocumentTextTest, PdfBombsAreCutBeforeTheirTextIsBuilt) {
  constexpr std::size_t kBound = 128u << 20;
  for (std::size_t inflated : {std::size_t{8} << 20, std::size_t{64} << 20}) {
    SCOPED_TRACE(inflated);
    const std::string bomb = make_raw_pdf({repeated_text_operators(inflated)});
    // Makes sure the file really is a bomb: for 8 MiB inflated it must stay under about 84 kB, so
    // its size alone gives no warning.
    EXPECT_LT(bomb.size(), inflated / 100);
    // Declared after the file is built and before it is read, so that the growth checked below
    // belongs to the reading.
    const testing::PeakResidentGrowth peak;
    const PdfText read = pdf_page_texts(bomb);
    EXPECT_LT(peak.bytes(), kBound);
    EXPECT_EQ(read.page_count, 1);
    EXPECT_TRUE(read.cut);
    // Reading stops before the heavy page gets an entry, so a file of one such page gives an empty
    // list and not one empty text.
    EXPECT_TRUE(read.pages.empty());
  }

  // Pages before a heavy page are read; the heavy page and those after it are not.
  const std::string mixed =
      make_raw_pdf({"BT /F1 12 Tf 72 720 Td (first page) Tj ET", repeated_text_operators(std::size_t{8} << 20),
                    "BT /F1 12 Tf 72 720 Td (third page) Tj ET"});
  const PdfText read = pdf_page_texts(mixed);
  EXPECT_EQ(read.page_count, 3);
  EXPECT_TRUE(read.cut);
  ASSERT_EQ(read.pages.size(), 1u);
  EXPECT_EQ(text::trim(read.pages[0]), "first page");
  // A page that ends the reading is reported by cut alone; skipped is filled only when
  // skip_heavy_pages is set.
  EXPECT_TRUE(read.skipped.empty());

  // Skipping heavy pages instead, the pages after one are read as well.
  const PdfText skipping = pdf_page_texts(mixed, {.max_pages = std::nullopt, .skip_heavy_pages = true});
  EXPECT_FALSE(skipping.cut);
  EXPECT_EQ(skipping.skipped, std::vector<std::size_t>{1});
  ASSERT_EQ(skipping.pages.size(), 3u);
  EXPECT_EQ(text::trim(skipping.pages[0]), "first page");
  // The skipped page keeps an empty entry, so index 2 is still the third page and callers can
  // number pages by their index.
  EXPECT_EQ(skipping.pages[1], "");
  EXPECT_EQ(text::trim(skipping.pages[2]), "third page");

  // The heaviest page the budget lets through stays within the same bound.
  const PdfPageBudget budget;
  const std::string heaviest = make_raw_pdf({testing::text_operators_showing(budget.shown_bytes / 11)});
  const testing::PeakResidentGrowth peak;
  const PdfText full = pdf_page_texts(heaviest);
  EXPECT_LT(peak.bytes(), kBound);
  EXPECT_FALSE(full.cut);
  ASSERT_EQ(full.pages.size(), 1u);
  EXPECT_NE(full.pages[0].find("Hello bomb"), std::string::npos);
}

TEST(DocumentTextTest, AnOrdinaryLongPdfIsReadInFullAndCharactersStopAtTheLimit) {
  TempDir dir;
  std::vector<std::string> texts;
  for (int i = 1; i <= 200; ++i) texts.push_back("Page number " + std::to_string(i) + " of the handbook");
  const std::string pdf = make_pdf(dir, texts);
  const PdfText all = pdf_page_texts(pdf);
  // Budgets are per page, so two hundred light pages must not add up to a cut.
  EXPECT_EQ(all.page_count, 200);
  EXPECT_FALSE(all.cut);
  ASSERT_EQ(all.pages.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(text::trim(all.pages[i]), texts[i]);

  // The characters stop at the limit: the first page whole, three characters of the second, then nothing.
  const std::size_t first = text::length(all.pages[0]);
  const PdfText limited = pdf_page_texts(pdf, {.max_pages = std::nullopt, .max_chars = first + 3});
  // After the first page three characters are left; the second page is longer, so it is cut to
  // them and the loop ends without an entry for the third.
  EXPECT_TRUE(limited.cut);
  ASSERT_EQ(limited.pages.size(), 2u);
  EXPECT_EQ(limited.pages[0], all.pages[0]);
  EXPECT_EQ(limited.pages[1], text::head(all.pages[1], 3));
  // The first two pages are equally long and take 2 * first characters, ten under the limit.
  // Stopping at max_pages does not count as a cut, though 198 pages stay unread.
  EXPECT_FALSE(pdf_page_texts(pdf, {.max_pages = 2, .max_chars = 2 * first + 10}).cut);

  // Encrypted files that open without a password are measured through their encryption and read.
  for (const auto make : {testing::make_aes_encrypted_pdf, testing::make_aes256_encrypted_pdf}) {
    const PdfText aes = pdf_page_texts(make({"BT /F1 12 Tf 72 720 Td (sealed words) Tj ET"}));
    EXPECT_FALSE(aes.cut);
    ASSERT_EQ(aes.pages.size(), 1u);
    EXPECT_EQ(text::trim(aes.pages[0]), "sealed words");
  }
  for (int bits : {40, 128}) {
    // These files carry an owner's restriction but open without a password, so they must be read;
    // only a file that needs a password to open throws kPdfLocked.
    const PdfText locked = pdf_page_texts(testing::make_owner_locked_pdf(dir, {"受限文档的正文", "second"}, bits));
    EXPECT_FALSE(locked.cut) << bits;
    ASSERT_EQ(locked.pages.size(), 2u) << bits;
    EXPECT_EQ(text::trim(locked.pages[0]), "受限文档的正文") << bits;
  }
}

// Joining needs a letter right before the "-" and a lower-case letter right after the line break.
// "two dashes--" fails the first condition, as a "-" stands before the last one. "中文-" passes it
// but "文" has no lower case, so the break stays.
TEST(DocumentTextTest, JoinsOnlyWordsHyphenatedAcrossALineBreak) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"holds mul-\ntiple lines", "holds multiple lines"},
      {"a well-\nKnown word", "a well-\nKnown word"},
      {"numbers 2-\n3 apart", "numbers 2-\n3 apart"},
      {"über-\nprüfung und Straßen-\nbau", "überprüfung und Straßenbau"},
      {"x-\ny and an-\nother", "xy and another"},
      {"a dash -\nthen", "a dash -\nthen"},
      {"two dashes--\nthen", "two dashes--\nthen"},
      {"a blank line-\n\nafter", "a blank line-\n\nafter"},
      {"a blank-\n then", "a blank-\n then"},
      {"at the end-\n", "at the end-\n"},
      {"中文-\n文字", "中文-\n文字"},
      {"in-line hyphens stay", "in-line hyphens stay"},
  };
  for (const auto& [text, joined] : cases) EXPECT_EQ(join_hyphenated_words(text), joined) << text;
}

// The reader's reading order: a column is read before the column beside it, and of the words hyphenated at a line
// end only those the next line continues in lower case are joined.
TEST(DocumentTextTest, PageTextFollowsTheColumnsInReadingOrder) {
  TempDir dir;
  // Each inner list is one column, given line by line. "mul-" and "tiple" fall on neighbouring
  // lines of the left column, so they join only if that column is read down before the right one
  // is begun.
  const std::string pdf = testing::make_column_pdf(
      dir,
      {{{"Alpha column one begins", "the left side holds mul-", "tiple lines of text and", "a well-",
         "Known word stays"},
        {"Bravo column two starts", "on the right side with", "numbers 2-", "3 kept apart", "end of column two"}}});
  const PdfText read = pdf_page_texts(pdf);
  ASSERT_EQ(read.pages.size(), 1u);
  const std::string& page = read.pages[0];
  SCOPED_TRACE(page);
  const std::vector<std::string> in_order = {"Alpha column one begins",   "holds multiple lines of text and",
                                             "a well-\nKnown word stays", "Bravo column two starts",
                                             "numbers 2-\n3 kept apart",  "end of column two"};
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    const std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    // The next search starts behind the piece just found, so all pieces must appear in this order;
    // a page that mixes the columns fails even if it contains every piece.
    at = found + piece.size();
  }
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
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const PdfError& e) {
      EXPECT_EQ(e.what(), std::string(c.message)) << c.name;
    }
    // The message pdf_module prints when no module loads would show here too if this test is the
    // first to need the reader, so a missing module is not mistaken for a refused document.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name << ": the reader's own chatter is silenced";
  }
  // The module stays loaded for the whole process, so the failed documents above must leave
  // nothing behind that spoils the next one.
  EXPECT_EQ(pdf_page_texts(pdf).page_count, 1) << "a good document still reads after failures";
}

}  // namespace
}  // namespace quorvia::doctext
