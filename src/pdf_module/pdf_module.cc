// The PDF reader module (see app/common/pdf_module.h): poppler behind the module's function table.
#include "app/common/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// poppler writes its warnings about damaged files to stderr unless a handler takes them; the reasons it gives
// there are no use to the user, so they are dropped. Set once, as the module loads.
void drop_poppler_message(const std::string&, void*) {}

struct Quiet {
  Quiet() { poppler::set_debug_error_function(drop_poppler_message, nullptr); }
} quiet;

void* open_document(const char* bytes, int size, bool* locked, int* pages) {
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes, size));
    if (!doc) return nullptr;
    *locked = doc->is_locked();
    *pages = *locked ? 0 : doc->pages();  // a locked document has no catalog to count in
    return doc.release();
  } catch (...) {
    return nullptr;
  }
}

std::string utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.data(), bytes.size());
}

// poppler's reading order drops the "-" that ends a line together with the line break after it, whatever follows
// ("well-" above "Known" reads "wellKnown"); the app decides which words to join, so both are put back here. The
// words of the same layout keep their "-" and come in the same order: walking the text along them, a word found
// without its last "-" and with the next word straight after it marks such a join. Where the words do not line up
// with the text (a right-to-left line, which the text gives reordered), the text stays as poppler gave it.
std::string with_line_end_hyphens(const std::string& text, const std::vector<poppler::text_box>& words) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\f'; };
  for (const poppler::text_box& box : words) {
    const std::string word = utf8(box.text());
    if (word.empty()) continue;
    while (at < text.size() && blank(text[at])) out += text[at++];
    const std::string_view rest = std::string_view(text).substr(at);
    if (rest.starts_with(word)) {
      out += word;
      at += word.size();
      continue;
    }
    const std::string_view stem = std::string_view(word).substr(0, word.size() - 1);
    if (word.back() != '-' || !rest.starts_with(stem) || stem.size() >= rest.size() || blank(rest[stem.size()])) {
      return text;
    }
    out += word;
    out += '\n';
    at += stem.size();
  }
  out.append(text, at);
  return out;
}

bool page_text(void* document, int index, std::string* out) {
  try {
    std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(document)->create_page(index));
    if (!page) return false;
    const std::string text = utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    *out = text.find_first_not_of(" \n\f") == std::string::npos ? text : with_line_end_hyphens(text, page->text_list());
    return true;
  } catch (...) {
    return false;
  }
}

void close_document(void* document) { delete static_cast<poppler::document*>(document); }

constexpr quorvia::doctext::PdfModuleApi kApi{
    .version = quorvia::doctext::kPdfModuleVersion,
    .open = open_document,
    .page_text = page_text,
    .close = close_document,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorvia::doctext::PdfModuleApi* quorvia_pdf_reader() {
  return &kApi;
}
