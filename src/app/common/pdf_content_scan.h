// What building the text of each PDF page would cost, measured before the PDF reader builds any: the reader keeps
// an object for every glyph of a page while it lays the page out, so a small file whose content streams
// inflate to megabytes of text operators would take hundreds of megabytes. The scan reads the file's objects
// itself, inflates the content streams of every page (and of the forms and annotation appearances the page draws)
// through a fixed buffer, and counts what they would show, stopping at the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvia::doctext {

// The reader keeps a few hundred bytes for every glyph it lays out, and each byte of a shown string may be a
// glyph; painting operators cost it nothing lasting.
struct PdfPageBudget {
  std::uint64_t content_bytes = 16ull << 20;  // inflated content of one page, forms and appearances included
  std::uint64_t shown_bytes = 128ull << 10;   // bytes of strings (and of comments) one page shows
  std::uint64_t scan_bytes = 512ull << 20;    // all the scan may inflate for a document
};

// The pages, by their index in the document's page order (from 0, ascending), whose text may not be built within
// the budget: none when every page of the file may (the usual answer, which needs no page order); every page when
// the scan cannot measure the file or the page order itself is in doubt. Pages measured after the scan has spent
// its budget for the document count as past it. `page_count` is the number of pages the PDF reader found.
std::vector<std::size_t> pdf_pages_past_budget(std::string_view bytes, std::size_t page_count,
                                               const PdfPageBudget& budget = {});

}  // namespace quorvia::doctext
