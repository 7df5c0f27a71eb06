// The PDF reader module (see app/common/pdf_module.h): poppler behind the module's function table.
#include "app/common/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <string>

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

bool page_text(void* document, int index, std::string* out) {
  try {
    std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(document)->create_page(index));
    if (!page) return false;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    out->assign(utf8.data(), utf8.size());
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
