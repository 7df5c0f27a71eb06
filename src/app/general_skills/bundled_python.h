// Where the Python runtime shipped beside the executable of an installed application lives.
#pragma once

#include <filesystem>

#include "app/paths/paths.h"

namespace quorvia::general_skills {

// The interpreter inside the runtime folder beside the running executable (symbolic links resolved):
// Contents/Resources/runtime of a macOS bundle, else runtime/ beside the executable; python.exe there on Windows,
// bin/python3 elsewhere. Whether the file exists is not checked.
std::filesystem::path bundled_python(const paths::Platform& platform);
std::filesystem::path bundled_python();

}  // namespace quorvia::general_skills
