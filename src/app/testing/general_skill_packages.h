// Skill packages made for a test: ZIP archives written by Debian's python3 zipfile, optionally with one entry's
// central-directory record patched afterwards (a size that understates the data, a control byte in a name), and
// the base64 upload body of such a package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::testing {

struct ZipPatch {
  // The entry (by position) whose central-directory record claims an uncompressed size of 1 byte.
  std::optional<std::size_t> understate_entry = std::nullopt;
  // The entry whose stored name gets the byte `name_byte` at byte offset `name_offset` (central directory only).
  std::optional<std::size_t> name_entry = std::nullopt;
  std::size_t name_offset = 0;
  char name_byte = '\0';
};

// A deflated archive of these (name, content) entries in order, then patched as asked.
std::string make_patched_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries,
                             const ZipPatch& patch);

// A deflated archive of `count` entries "pkg/f<i>.bin" of `entry_bytes` zero bytes each after "pkg/SKILL.md",
// written by python without the test holding the data.
std::string make_large_zip(const TempDir& dir, std::size_t count, std::size_t entry_bytes);

}  // namespace quorvia::testing
