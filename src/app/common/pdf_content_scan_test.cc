/*
 * Builds small PDFs in memory, runs pdf_pages_past_budget over them and compares the page indexes
 * it returns with a fixed list. The helpers work in layers: shows and repeat write content
 * operators, page and pages_pdf wrap them in numbered objects, and the encoders and
 * cross-reference builders change how those objects are stored. Object numbers are written by hand
 * in the references, so a fixture holds together only while its objects keep their order. Sizes
 * are chosen around kBudget: 1000 shown bytes and 64 KiB of content a page. The last check reads a
 * large file through pdf_page_texts instead, under the default budget.
 */
#include "app/common/pdf_content_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/document_text.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/temp_dir.h"

namespace quorvia::doctext {
namespace {

using testing::pdf_of_objects;
using testing::pdf_stream;

// A small budget, so that the fixtures stay small.
constexpr PdfPageBudget kBudget{.content_bytes = 64 << 10, .shown_bytes = 1000, .scan_bytes = 1 << 20};

// Shows exactly `bytes` bytes: the string holds no parenthesis or backslash that would need an
// escape. The 22 bytes of operators around it add to the content size but not to the shown size.
std::string shows(std::size_t bytes) { return "BT /F1 12 Tf (" + std::string(bytes, 'a') + ") Tj ET\n"; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Objects 1 catalog, 2 page tree over the page objects 3, 4, ...; `more` follow them.
std::string pages_pdf(const std::vector<std::string>& pages, const std::vector<std::string>& more = {}) {
  // Object numbers follow from position: page i becomes object 3 + i, and `more` starts at 3 +
  // pages.size(). With one page the first extra object is 4, with two pages it is 5, and callers
  // write their references to match.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.insert(objects.end(), pages.begin(), pages.end());
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_of_objects(objects);
}

// `contents` goes in as it stands, so it may be one reference or an array of them. `extra` adds
// further dictionary entries such as /Resources or /Annots.
std::string page(const std::string& contents, const std::string& extra = "") {
  return "<< /Type /Page /Parent 2 0 R /Contents " + contents + " " + extra + " >>";
}

std::string hex_encoded(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // The closing > is the filter's end-of-data mark.
  return out + ">";
}

std::string ascii85_encoded(std::string_view data) {
  std::string out;
  // Four bytes form one big-endian number, written as five base-85 digits from '!' up. A short
  // last group is padded with zero bytes and cut to n + 1 digits: a lone 'a' gives 0x61000000,
  // whose first two digits are 31 and 14, so it is written as "@/".
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    for (std::size_t k = 0; k < 4; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    }
    char five[5];
    // The remainder yields the lowest digit first, so the array is filled from its end.
    for (int k = 4; k >= 0; --k) {
      five[k] = static_cast<char>('!' + group % 85);
      group /= 85;
    }
    out.append(five, n + 1);
  }
  return out + "~>";
}

std::string run_length_encoded(std::string_view data) {
  std::string out;
  // A length byte of n - 1 announces n literal bytes, and 128 ends the data, so a run may not
  // exceed 128 bytes. 300 bytes become runs of 128, 128 and 44 with length bytes 127, 127 and 43.
  for (std::size_t i = 0; i < data.size(); i += 128) {
    const std::size_t n = std::min<std::size_t>(128, data.size() - i);
    out += static_cast<char>(n - 1);
    out.append(data.substr(i, n));
  }
  return out + static_cast<char>(128);
}

// Every byte as a literal 9-bit code, the table cleared before its codes would widen.
std::string lzw_encoded(std::string_view data) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  // Appends nine bits and writes out whole bytes from the top, leaving at most seven bits held.
  // Older bits shifted off the top of `bits` have already been written. The opening code 256 gives
  // 0x80 and leaves one zero bit; 'B' (66) then gives 0x10 and leaves the two bits 10.
  const auto code = [&](int c) {
    bits = bits << 9 | static_cast<std::uint32_t>(c);
    held += 9;
    while (held >= 8) {
      out += static_cast<char>((bits >> (held - 8)) & 0xFF);
      held -= 8;
    }
  };
  code(256);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A decoder adds an entry for each literal after the first, so 200 literals fill the table
    // from 258 to 456, short of the 511 where codes grow to ten bits. Testing i > 0 avoids a
    // second clear code right after the opening one.
    if (i > 0 && i % 200 == 0) code(256);
    // Without the cast, a byte from 0x80 up could become a negative int, and its sign bits would
    // overwrite the bits still held.
    code(static_cast<unsigned char>(data[i]));
  }
  code(257);
  // The end code 257 may leave a partial byte, which is filled with zero bits on the right.
  if (held > 0) out += static_cast<char>((bits << (8 - held)) & 0xFF);
  return out;
}

TEST(PdfContentScan, CountsWhatEachPageWouldShow) {
  // Drawn five times it shows 500 bytes, within the limit of 1000; drawn twenty times it shows
  // 2000. A form therefore has to count once for each draw, not once for each page.
  const std::string form_showing_100 = pdf_stream(shows(100), true, " /Type /XObject /Subtype /Form /Resources << >>");
  // Fits a file with one page only: the page is object 3, its contents 4 and the form 5.
  const std::string resources = "/Resources << /XObject << /Fm 5 0 R >> >>";
  // `past` lists page indexes from 0 in ascending order. `page_count` stands for the number the
  // reader found, so it may differ from the pages in the file: the last entry of the table claims
  // 3 for a file of 2 and expects all three back.
  struct Case {
    const char* name;
    std::string pdf;
    std::size_t page_count;
    std::vector<std::size_t> past;
  };
  // The cases separate the two page limits. The 54-byte line of painting operators repeated 600
  // times is 32400 bytes, under the 65536 of content, and shows nothing, so it passes; the 15-byte
  // cm line repeated 6000 times is 90000 bytes and fails on content alone.
  std::vector<Case> cases = {
      {"light pages",
       pages_pdf({page("5 0 R"), page("[5 0 R 6 0 R]")}, {pdf_stream(shows(300)), pdf_stream(shows(300))}),
       2,
       {}},
      {"the second page shows too much",
       pages_pdf({page("5 0 R"), page("6 0 R")}, {pdf_stream(shows(300)), pdf_stream(shows(2000))}),
       2,
       {1}},
      {"content split over streams counts as one",
       pages_pdf({page("[4 0 R 5 0 R]")}, {pdf_stream(shows(600)), pdf_stream(shows(600))}),
       1,
       {0}},
      {"numbers, names and operators show nothing",
       pages_pdf({page("4 0 R")}, {pdf_stream(repeat("1 0 0 1 0 0 cm q /P << /MCID 0 >> BDC 0 0 m 9 0 l S Q\n", 600))}),
       1,
       {}},
      {"content past its byte limit",
       pages_pdf({page("4 0 R")}, {pdf_stream(repeat("1 0 0 1 0 0 cm\n", 6000))}),
       1,
       {0}},
      {"comments count as shown",
       pages_pdf({page("4 0 R")}, {pdf_stream("%" + std::string(2000, 'c') + "\n")}),
       1,
       {0}},
      {"inline image data is no shown text",
       pages_pdf({page("4 0 R")},
                 {pdf_stream(shows(10) + "BI /W 200 /H 100 /BPC 8 /CS /G ID " + std::string(20000, 'x') + " EI\n")}),
       1,
       {}},
      {"a form drawn five times",
       pages_pdf({page("4 0 R", resources)}, {pdf_stream(repeat("/Fm Do\n", 5)), form_showing_100}),
       1,
       {}},
      {"a form drawn twenty times",
       pages_pdf({page("4 0 R", resources)}, {pdf_stream(repeat("/Fm Do\n", 20)), form_showing_100}),
       1,
       {0}},
      {"forms inherited from the page tree",
       pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                       "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /Fm 5 0 R >> >> >>",
                       "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", pdf_stream(repeat("/Fm Do\n", 20)),
                       form_showing_100}),
       1,
       {0}},
      {"a form that draws itself",
       pages_pdf({page("4 0 R", resources)},
                 {pdf_stream("/Fm Do\n"),
                  pdf_stream("/Fm Do\n", true, " /Subtype /Form /Resources << /XObject << /Fm 5 0 R >> >>")}),
       1,
       {0}},
      {"an annotation's appearance",
       pages_pdf({page("4 0 R", "/Annots [<< /Subtype /Stamp /AP << /N 5 0 R >> >>]")},
                 {pdf_stream(shows(10)), pdf_stream(shows(2000), true, " /Subtype /Form")}),
       1,
       {0}},
      {"content in an image codec",
       pages_pdf({page("4 0 R")}, {pdf_stream(shows(10), false, " /Filter /DCTDecode")}),
       1,
       {0}},
      {"a page count the scan does not find",
       pages_pdf({page("5 0 R"), page("6 0 R")}, {pdf_stream(shows(10)), pdf_stream(shows(2000))}),
       3,
       {0, 1, 2}},
  };
  // Forms drawing forms, each twice: 2^20 draws of one byte.
  {
    // chain[level] is object 5 + level and draws object 6 + level, so the last of the 20 levels,
    // object 24, draws the leaf at 25. Each stream is tiny, and only multiplying the draws down
    // the chain reveals the 1048576 bytes shown.
    std::vector<std::string> chain;
    for (int level = 0; level < 20; ++level) {
      chain.push_back(
          pdf_stream("/Fm Do /Fm Do\n", true,
                     " /Subtype /Form /Resources << /XObject << /Fm " + std::to_string(6 + level) + " 0 R >> >>"));
    }
    chain.push_back(pdf_stream(shows(1), true, " /Subtype /Form /Resources << >>"));
    // The page's contents must come first to be object 4, which puts the chain at 5 and up.
    std::vector<std::string> more = {pdf_stream("/Fm Do\n")};
    more.insert(more.end(), chain.begin(), chain.end());
    cases.push_back({"forms doubling in a chain",
                     pages_pdf({page("4 0 R", "/Resources << /XObject << /Fm 5 0 R >> >>")}, more),
                     1,
                     {0}});
  }
  // Forms nested 40 deep, the innermost showing a little: nesting is no text.
  {
    // Objects 5 to 44 each draw the next one once, down to the leaf at 45, so the page shows 10
    // bytes in all. Counting depth by itself as too heavy would fail this case, whereas the form
    // that draws itself above has no end and must count as past.
    std::vector<std::string> chain;
    for (int level = 0; level < 40; ++level) {
      chain.push_back(pdf_stream("/Fm Do\n", true,
                                 " /Subtype /Form /Resources << /XObject << /Fm " + std::to_string(6 + level) + " 0 R >> >>"));
    }
    chain.push_back(pdf_stream(shows(10), true, " /Subtype /Form /Resources << >>"));
    std::vector<std::string> more = {pdf_stream("/Fm Do\n")};
    more.insert(more.end(), chain.begin(), chain.end());
    cases.push_back({"forms nested past the depth", pages_pdf({page("4 0 R", "/Resources << /XObject << /Fm 5 0 R >> >>")}, more), 1, {}});
  }
  // Every decoder the reader knows.
  using Encoder = std::string (*)(std::string_view);
  // Each filter gets a page on either side of the limit, 2000 and 900 shown bytes. The count has
  // to come from decoded data: hex digits, for one, contain no parentheses, so undecoded text
  // would seem to show nothing and the heavy page would pass.
  for (const auto& [filter, encode] :
       std::vector<std::pair<std::string, Encoder>>{{"/ASCIIHexDecode", hex_encoded},
                                                    {"/ASCII85Decode", ascii85_encoded},
                                                    {"/RunLengthDecode", run_length_encoded},
                                                    {"/LZWDecode", lzw_encoded}}) {
    cases.push_back({"heavy through a filter",
                     pages_pdf({page("4 0 R")}, {pdf_stream(encode(shows(2000)), false, " /Filter " + filter)}),
                     1,
                     {0}});
    cases.push_back({"light through a filter",
                     pages_pdf({page("4 0 R")}, {pdf_stream(encode(shows(900)), false, " /Filter " + filter)}),
                     1,
                     {}});
  }
  // The page tree inside a compressed object stream (objects 4 and 5 there).
  {
    // Pairs of object number and offset, counted from /First: object 4 at 0 and object 5 at 60.
    // /First is the length of this header, 9.
    const std::string inside = "4 0 5 60 ";
    std::string objects = "<< /Type /Pages /Kids [5 0 R] /Count 1 >>";
    // Pads the 41-byte page tree with spaces so that the page starts at offset 60 as the header
    // says. A page tree longer than 60 bytes would be cut off here.
    objects.resize(60, ' ');
    objects += "<< /Type /Page /Parent 4 0 R /Contents 3 0 R >>";
    const auto in_object_stream = [&](std::size_t shown) {
      return pdf_of_objects(
          {"<< /Type /Catalog /Pages 4 0 R >>",
           pdf_stream(inside + objects, true, " /Type /ObjStm /N 2 /First " + std::to_string(inside.size())),
           pdf_stream(shows(shown))});
    };
    cases.push_back({"a heavy page inside an object stream", in_object_stream(2000), 1, {0}});
    cases.push_back({"a light page inside an object stream", in_object_stream(10), 1, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter cases share two names between four filters, so the name alone does not tell which
    // one failed.
    SCOPED_TRACE(c.pdf.substr(0, 400));
    EXPECT_EQ(pdf_pages_past_budget(c.pdf, c.page_count, kBudget), c.past);
  }
}

TEST(PdfContentScan, AnObjectDefinedTwiceCountsBothWaysAndLeavesThePageOrderInDoubt) {
  // An update appended to the file gives the page tree a second definition: the second page is too heavy, but
  // which page it is depends on the definition the reader takes.
  std::string pdf = pages_pdf({page("5 0 R"), page("6 0 R")}, {pdf_stream(shows(10)), pdf_stream(shows(2000))});
  // Page object 4, the heavy one, has index 1 under the first /Kids and index 0 under this one.
  // With the order in doubt both indexes are expected, although only one page is heavy.
  pdf += "2 0 obj\n<< /Type /Pages /Kids [4 0 R 3 0 R] /Count 2 >>\nendobj\n";
  EXPECT_EQ(pdf_pages_past_budget(pdf, 2, kBudget), (std::vector<std::size_t>{0, 1}));

  // A light page whose content object is defined again, heavy, counts as heavy.
  std::string updated = pages_pdf({page("4 0 R")}, {pdf_stream(shows(10))});
  // Appended behind the finished file, so its cross-reference table still leads to the light
  // definition. Following the table alone would miss the heavy one.
  updated += "4 0 obj\n" + pdf_stream(shows(2000)) + "\nendobj\n";
  EXPECT_EQ(pdf_pages_past_budget(updated, 1, kBudget), std::vector<std::size_t>{0});
}

TEST(PdfContentScan, EncryptedStreamsAreMeasuredAfterDecryption) {
  testing::TempDir dir;
  // The lengths are key sizes in bits. The light file guards against flagging a page merely
  // because it is encrypted, and the heavy one against measuring it as if nothing were shown.
  for (int bits : {40, 128}) {
    SCOPED_TRACE(bits);
    const std::string light = testing::make_owner_locked_pdf(dir, {"short page"}, bits);
    EXPECT_TRUE(pdf_pages_past_budget(light, 1, kBudget).empty());
    const std::string heavy = testing::make_owner_locked_pdf(dir, {"short page", std::string(2000, 'w')}, bits);
    EXPECT_EQ(pdf_pages_past_budget(heavy, 2, kBudget), std::vector<std::size_t>{1});
  }
  // Both functions must have the same signature, or the list would have no single element type.
  // They are given content operators, where make_owner_locked_pdf is given plain page text.
  for (const auto make : {testing::make_aes_encrypted_pdf, testing::make_aes256_encrypted_pdf}) {
    EXPECT_EQ(pdf_pages_past_budget(make({shows(10), shows(2000)}), 2, kBudget), std::vector<std::size_t>{1});
    EXPECT_TRUE(pdf_pages_past_budget(make({shows(10)}), 1, kBudget).empty());
  }
}

// A file of some size, numbered as writers number one: pages 5, 55, 355 and 1355 (each number the last digits of
// the next) with their contents 6, 56, 356 and 1356, a font program 1006 (ending in the 6 of the first page's
// contents) whose bytes would read as strings, and object streams 1357 to 1359 that decode to 3 MiB each, more than
// the scan decodes in all when each counts under every reading of its number. `heavy_second_page`: page 55 shows
// too much.
std::string shared_last_digits_pdf(bool heavy_second_page) {
  // Numbers not set below stay as null objects, so the file has all 1359 numbers. `set` takes the
  // object number, which is one more than the index.
  std::vector<std::string> objects(1359, "null");
  const auto set = [&](int num, std::string body) { objects[static_cast<std::size_t>(num - 1)] = std::move(body); };
  set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  set(2, "<< /Type /Pages /Kids [5 0 R 55 0 R 355 0 R 1355 0 R] /Count 4 >>");
  set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Reading object 1006 as 6 as well would add its 1000 strings of two bytes to page 5: 2000 shown
  // bytes, enough to flag index 0 wrongly.
  for (int page : {5, 55, 355, 1355}) {
    set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                  std::to_string(page + 1) + " 0 R >>");
    // Page 55 is second in /Kids, hence the expected index 1.
    const bool heavy = heavy_second_page && page == 55;
    set(page + 1, pdf_stream(heavy ? shows(2000) : "BT /F1 12 Tf 72 720 Td (page " + std::to_string(page) + ") Tj ET"));
  }
  set(1006, pdf_stream(repeat("(\x8F\x12)", 1000), false, " /Length1 4000"));
  // Each holds one filler object numbered 1457 to 1459, clear of the file's own numbers. Decoded
  // once, the three come to 9 MiB; if 1357 also counted as 357, 57 and 7, and the others likewise,
  // they would come to 36 MiB.
  for (int stream = 1357; stream <= 1359; ++stream) {
    const std::string header = std::to_string(stream + 100) + " 0 ";
    set(stream, pdf_stream(header + "<< /Filler true >>" + std::string(3u << 20, ' '), true,
                           " /Type /ObjStm /N 1 /First " + std::to_string(header.size())));
  }
  return pdf_of_objects(objects);
}

// The objects with a cross-reference stream in place of a table, as writers of compressed files make it: entries of
// a type byte, a four-byte offset and a generation byte, each row filtered by PNG's "up" predictor.
std::string with_cross_reference_stream(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.5\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  offsets.push_back(out.size());  // the stream's own entry
  std::string rows;
  std::string above(6, '\0');
  // The tag byte 2 selects the "up" predictor, and each byte is stored as its difference from the
  // one above, modulo 256. With first offsets 9 and 58, the low offset byte is stored as 9 and
  // then as 49. `above` must keep the plain entry, not the difference, since the decoder adds to
  // the row it has restored.
  const auto add_row = [&](const std::string& entry) {
    rows += '\x02';
    for (std::size_t k = 0; k < entry.size(); ++k) rows += static_cast<char>(entry[k] - above[k]);
    above = entry;
  };
  // Entries start at object 0, which is marked free with type 0. Leaving it out would shift every
  // later entry by one number.
  add_row(std::string(6, '\0'));
  for (std::size_t offset : offsets) {
    // The offset is stored high byte first, in the four bytes that /W [1 4 1] gives it.
    add_row({'\x01', static_cast<char>(offset >> 24), static_cast<char>(offset >> 16), static_cast<char>(offset >> 8),
             static_cast<char>(offset), '\0'});
  }
  // One more than the highest number: object 0, the given objects and the stream itself. Four
  // objects give a size of 6, and the stream is object 5.
  const std::size_t size = objects.size() + 2;
  out += std::to_string(size - 1) + " 0 obj\n" +
         pdf_stream(rows, true,
                    " /Type /XRef /Size " + std::to_string(size) +
                        " /W [1 4 1] /Root 1 0 R /DecodeParms << /Columns 6 /Predictor 12 >>") +
         "\nendobj\nstartxref\n" + std::to_string(offsets.back()) + "\n%%EOF\n";
  return out;
}

// The content object 4 with its number glued to the end of the object before it ("endobj94 0 obj"): only a
// cross-reference entry that points at its last digit makes it object 4.
std::string glued_to_the_object_before(std::string pdf) {
  const std::size_t at = pdf.find("\n4 0 obj");
  EXPECT_NE(at, std::string::npos);
  // Replacing the newline rather than inserting a digit keeps the length, so every offset in the
  // cross-reference data still points where it did, here at the 4 of "94 0 obj".
  pdf[at] = '9';
  return pdf;
}

TEST(PdfContentScan, NumbersAndKeywordsCountOnlyAsTokensOfTheirOwn) {
  const std::vector<std::string> heavy_page = {"<< /Type /Catalog /Pages 2 0 R >>",
                                               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page("4 0 R"),
                                               pdf_stream(shows(2000))};
  std::string broken_table = glued_to_the_object_before(pdf_of_objects(heavy_page));
  // Spoils the last in-use entry without changing the table's length. The glued number cannot be
  // found by reading tokens either, so the page is expected to count as past the budget.
  broken_table.replace(broken_table.rfind(" 00000 n"), 8, " 00000 x");
  struct Case {
    const char* name;
    std::string pdf;
    std::size_t page_count;
    std::vector<std::size_t> past;
  };
  // The string with "Xtrailer" names a root, object 9, that a file of six objects does not have.
  // Taking it for a trailer would put the page tree in doubt and flag both pages, where only index
  // 1 is expected. The light page beside a cross-reference stream shows that this form of table
  // does not itself cause a flag.
  const std::vector<Case> cases = {
      {"object numbers that end in the digits of others", shared_last_digits_pdf(false), 4, {}},
      {"the same with its second page too heavy", shared_last_digits_pdf(true), 4, {1}},
      {"a keyword inside a longer word",
       pages_pdf({page("5 0 R"), page("6 0 R")},
                 {pdf_stream("BT /F1 12 Tf (see Xtrailer<< /Root 9 0 R >>) Tj ET", false), pdf_stream(shows(2000))}),
       2,
       {1}},
      {"a table entry that points into a longer number",
       glued_to_the_object_before(pdf_of_objects(heavy_page)),
       1,
       {0}},
      {"a stream entry that points into a longer number",
       glued_to_the_object_before(with_cross_reference_stream(heavy_page)),
       1,
       {0}},
      {"a table the scan cannot read through", broken_table, 1, {0}},
      {"a light page beside a cross-reference stream",
       with_cross_reference_stream({heavy_page[0], heavy_page[1], heavy_page[2], pdf_stream(shows(10))}),
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pdf_pages_past_budget(c.pdf, c.page_count, kBudget), c.past);
  }

  // Under the real budget the reader gets every page of the large file.
  const PdfText read = pdf_page_texts(shared_last_digits_pdf(false));
  // Exact texts in page order show that no page was dropped and that none took the contents of an
  // object whose number shares its last digits.
  EXPECT_FALSE(read.cut);
  EXPECT_EQ(read.pages, (std::vector<std::string>{"page 5", "page 55", "page 355", "page 1355"}));
}

}  // namespace
}  // namespace quorvia::doctext
