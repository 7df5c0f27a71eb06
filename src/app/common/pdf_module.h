// The PDF reader lives in a module of its own (libquorvia_pdf.so beside the executable), loaded on the first PDF:
// the reader and the libraries it pulls in (fonts, images, colour, NSS) are tens of libraries that a server which
// never sees a PDF would map, relocate and keep resident from its start. This is the one interface between the
// two; both sides are built together, by the same compiler, from this header.
#pragma once

#include <string>

namespace quorvia::doctext {

inline constexpr const char* kPdfModuleFile = "libquorvia_pdf.so";
inline constexpr const char* kPdfModuleEntry = "quorvia_pdf_reader";
inline constexpr int kPdfModuleVersion = 2;

struct PdfModuleApi {
  int version;  // kPdfModuleVersion of the module's build
  // The document over `size` bytes at `bytes`, which must outlive it; nullptr when it does not load. `locked`:
  // the document needs a password (and `pages` is 0). `pages`: its page count.
  void* (*open)(const char* bytes, int size, bool* locked, int* pages);
  // The text of page `index` as UTF-8 in reading order (a column after the column before it), every line ending
  // in a line break, a "-" at a line end kept; false when the page cannot be read. Never throws.
  bool (*page_text)(void* document, int index, std::string* out);
  void (*close)(void* document);
};

// The module's one exported symbol (kPdfModuleEntry).
using PdfModuleEntry = const PdfModuleApi* (*)();

}  // namespace quorvia::doctext
