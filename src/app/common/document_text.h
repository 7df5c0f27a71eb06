// The text of uploaded documents, shared by chat attachments and knowledge extraction: decoding the bytes of a
// text file, and the page texts of a PDF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::doctext {

// Bytes of an uploaded text file as UTF-8: valid UTF-8 as it is (a leading byte-order mark dropped), else
// GB 18030, else Latin-1, which reads any bytes. Never fails.
std::string decode_text_bytes(std::string_view bytes);

// UTF-8 with every byte that does not start or continue a valid sequence dropped (text::drop_invalid_utf8).
std::string decode_utf8_dropping_invalid(std::string_view bytes);

// The single decoders behind it, for callers with a fallback of their own. nullopt when the bytes are not a
// complete, valid text in that encoding.
std::optional<std::string> decode_utf8(std::string_view bytes);  // a leading byte-order mark dropped
std::optional<std::string> decode_gb18030(std::string_view bytes);
std::string decode_latin1(std::string_view bytes);

// Why a PDF gave no text. The PDF reader reports no reasons of its own, so what() is one of the texts below,
// written for the user after the caller's own prefix.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr std::string_view kPdfNotLoaded = "无法打开 PDF 文件";
inline constexpr std::string_view kPdfLocked = "PDF 文件已加密";

struct PdfText {
  int page_count = 0;
  // The texts of the pages read, in order: the reader's reading order, hyphenated words joined (see
  // join_hyphenated_words), no white space at the end; a page without text, or skipped, is empty.
  std::vector<std::string> pages;
  // The pages (from 0) whose text would take more than a page may (doctext::PdfPageBudget) and that were left
  // out while reading went on (PdfReadLimits::skip_heavy_pages).
  std::vector<std::size_t> skipped;
  // Reading stopped early: at the character limit (the last page cut to it), or at a page whose text would take
  // more than a page may, which is left out with every page after it (unless heavy pages are skipped).
  bool cut = false;
};

struct PdfReadLimits {
  std::optional<std::size_t> max_pages;  // the first pages only; all when nullopt
  std::size_t max_chars = SIZE_MAX;      // characters kept over all pages
  bool skip_heavy_pages = false;         // a page past its budget is skipped instead of ending the reading
};

// A word hyphenated across a line break, joined: where a letter and "-" end a line and the next line begins with a
// lower-case letter, the "-" and the line break are dropped ("mul-\ntiple" reads "multiple"). Any other "-" at a
// line end stays with its line break ("well-\nKnown", "2-\n3").
std::string join_hyphenated_words(std::string_view text);

// Reads a PDF from memory: its page count and the texts of its pages within the limits. What each page may cost
// is measured before its text is built, so memory stays bounded whatever the content streams inflate to.
// Throws PdfError when the document does not load or is locked by a password.
PdfText pdf_page_texts(std::string_view bytes, const PdfReadLimits& limits = {});

}  // namespace quorvia::doctext
