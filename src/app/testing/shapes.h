// Small inputs that tests of limits share: file modes under a chosen umask, and JSON texts nested to a depth.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvia::testing {

// The permission bits of a path (0 when it cannot be read).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// One level of JSON nesting: what opens it and what closes it.
struct NestShape {
  const char* name;
  std::string_view open, close;
};
inline constexpr NestShape kNestedArrays{"arrays", "[", "]"};
inline constexpr NestShape kNestedObjects{"objects", "{\"a\":", "}"};

// `levels` arrays or objects around a 1.
inline std::string nest(const NestShape& shape, std::size_t levels) {
  std::string out;
  out.reserve(levels * (shape.open.size() + shape.close.size()) + 1);
  for (std::size_t i = 0; i < levels; ++i) out += shape.open;
  out += '1';
  for (std::size_t i = 0; i < levels; ++i) out += shape.close;
  return out;
}

}  // namespace quorvia::testing
