// Runs Debian's python3 for cross-checks against reference libraries.
#pragma once

#include <string>
#include <vector>

namespace quorvia::testing {

// Runs /usr/bin/python3 with these arguments (no shell) and returns its standard output without trailing line
// ends; the running test fails when python cannot start or exits non-zero.
std::string run_python(const std::vector<std::string>& args);

}  // namespace quorvia::testing
