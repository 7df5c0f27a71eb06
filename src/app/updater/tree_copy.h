// A whole folder tree copied as it stands: symbolic links as links, and each entry's permission bits and times.
#pragma once

#include <filesystem>

namespace quorvia::updater {

// Copies `source` (a folder) to `target`, which must not exist. Throws std::system_error.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quorvia::updater
