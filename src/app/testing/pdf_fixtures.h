// PDF documents made for a test by reportlab (through Debian's python3), never checked in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// The bytes of a PDF with one page per text (an empty text gives a page without text), written in the WenQuanYi
// font so that Chinese text comes through. A password locks the document.
std::string make_pdf(const TempDir& dir, const std::vector<std::string>& pages,
                     const std::optional<std::string>& password = std::nullopt);

}  // namespace quorvia::testing
