// ZIP archives and Word documents made for a test by Debian's python3 (zipfile, python-docx), never checked in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// The bytes of a deflated ZIP archive holding these (name, content) entries in order; names are kept exactly as
// given ("../x" included) and contents may hold any bytes.
std::string make_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries);

// The bytes of a .docx made by python-docx: `build` is Python code run with `doc` bound to a new
// docx.Document(), e.g. "doc.add_paragraph('正文')".
std::string make_docx(const TempDir& dir, const std::string& build);

// A DOCTYPE for the element `root` that declares `e0` as `text` and each `e<n>` (n up to 11) as ten references
// to the one before: a reference to e11 would expand to 10^11 copies of the text.
std::string entity_expansion_doctype(std::string_view root, std::string_view text);

}  // namespace quorvia::testing
