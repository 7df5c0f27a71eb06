// PDF documents made for a test by reportlab (through Debian's python3), never checked in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// The bytes of a PDF with one page per text (an empty text gives a page without text), written in the WenQuanYi
// font so that Chinese text comes through. A password locks the document.
std::string make_pdf(const TempDir& dir, const std::vector<std::string>& pages,
                     const std::optional<std::string>& password = std::nullopt);

// The same, encrypted with the empty user password and an owner password that forbids copying (RC4 keys of 40 or
// 128 bits): readers open it without asking.
std::string make_owner_locked_pdf(const TempDir& dir, const std::vector<std::string>& pages, int key_bits);

// The bytes of a PDF whose pages set their lines in columns side by side (Helvetica, 11 points, 14 points apart, the
// columns 248 points apart): pages[p][c] are the lines of column c of page p; a page without columns is blank.
std::string make_column_pdf(const TempDir& dir, const std::vector<std::vector<std::vector<std::string>>>& pages);

// A stream object: its dictionary (the length, `extra_keys`, the filter when compressed with zlib) and its data.
std::string pdf_stream(std::string_view data, bool compress = true, std::string_view extra_keys = "");

// A PDF of the given objects (object n is objects[n - 1], object 1 the catalog) with its cross-reference table;
// `trailer_keys` are written into the trailer after its /Root.
std::string pdf_of_objects(const std::vector<std::string>& objects, std::string_view trailer_keys = "");

// The bytes of a PDF written here, without reportlab: one page per content stream, each compressed with zlib,
// with the font Helvetica as /F1.
std::string make_raw_pdf(const std::vector<std::string>& page_contents);

// The same encrypted with AES-128 (revision 4) under the empty user password; the streams are not compressed.
std::string make_aes_encrypted_pdf(const std::vector<std::string>& page_contents);
// The same with AES-256 (revision 6).
std::string make_aes256_encrypted_pdf(const std::vector<std::string>& page_contents);

// A content stream of about `bytes` bytes that shows "Hello bomb" again and again in /F1, all over the page.
std::string repeated_text_operators(std::size_t bytes);
// The same showing it `shows` times (11 bytes of string each).
std::string text_operators_showing(std::size_t shows);

// The growth of this process's peak resident memory since the object was made (the peak is reset then).
class PeakResidentGrowth {
 public:
  PeakResidentGrowth();
  std::size_t bytes() const;

 private:
  std::size_t baseline_ = 0;
};

}  // namespace quorvia::testing
