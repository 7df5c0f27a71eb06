#include "app/common/document_text.h"

#include <iconv.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "app/common/pdf_content_scan.h"
#include "app/common/text.h"

namespace quorvia::doctext {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// poppler writes its warnings about damaged files to stderr unless a handler takes them; the reasons it gives
// there are no use to the user, so they are dropped.
void drop_poppler_message(const std::string&, void*) {}

void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(drop_poppler_message, nullptr); });
}

}  // namespace

std::optional<std::string> decode_utf8(std::string_view bytes) {
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) bytes.remove_prefix(kUtf8Bom.size());
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  iconv_t raw = iconv_open("UTF-8", "GB18030");
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> cd(raw);

  std::string out;
  // Every GB 18030 sequence of n bytes becomes at most 4 UTF-8 bytes with n >= 1, plus room for a shift reset.
  out.resize(bytes.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  if (iconv(raw, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;  // EILSEQ (invalid) or EINVAL (cut off at the end); the buffer cannot run short
  }
  if (iconv(raw, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string decode_text_bytes(std::string_view bytes) {
  if (auto utf8 = decode_utf8(bytes)) return std::move(*utf8);
  if (auto gb = decode_gb18030(bytes)) return std::move(*gb);
  return decode_latin1(bytes);
}

std::string decode_utf8_dropping_invalid(std::string_view bytes) { return text::drop_invalid_utf8(bytes); }

PdfText pdf_page_texts(std::string_view bytes, const PdfReadLimits& limits) {
  quiet_poppler();
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) throw PdfError(std::string(kPdfNotLoaded));
  // The document reads from the caller's bytes without copying them; both live only inside this call.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw PdfError(std::string(kPdfNotLoaded));
  if (doc->is_locked()) throw PdfError(std::string(kPdfLocked));

  PdfText result;
  result.page_count = std::max(doc->pages(), 0);
  std::size_t wanted = static_cast<std::size_t>(result.page_count);
  if (limits.max_pages && *limits.max_pages < wanted) wanted = *limits.max_pages;
  if (const std::optional<std::size_t> within = pdf_pages_within_budget(bytes, result.page_count);
      within && *within < wanted) {
    wanted = *within;
    result.cut = true;
  }
  result.pages.reserve(wanted);
  std::size_t chars_left = limits.max_chars;
  for (std::size_t i = 0; i < wanted; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) {
      result.pages.emplace_back();
      continue;
    }
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    // A lone surrogate in a font's text mapping would come out as invalid UTF-8.
    std::string page_text = text::sanitize_utf8(std::string_view(utf8.data(), utf8.size()));
    const std::size_t length = text::length(page_text);
    if (length > chars_left) {
      result.pages.push_back(text::head(page_text, chars_left));
      result.cut = true;
      break;
    }
    chars_left -= length;
    result.pages.push_back(std::move(page_text));
  }
  return result;
}

}  // namespace quorvia::doctext
