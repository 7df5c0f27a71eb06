// Row ids and random text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia {

// prefix + "_" + the first 16 lower-case hex digits of a random version-4 UUID (the 13th digit is "4").
std::string new_id(std::string_view prefix);
// A random version-4 UUID as 32 lower-case hex digits (no dashes).
std::string uuid4_hex();
// n bytes from the system's secure random source; throws std::runtime_error when it fails.
std::string random_bytes(std::size_t n);

}  // namespace quorvia
