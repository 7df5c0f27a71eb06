// Reading ZIP archives that come from outside (Word files, skill packages, knowledge bundles). An archive is
// refused as a whole when any entry name is absolute or climbs out with "..", so no caller can write or read
// outside its folder by a name; reading counts the bytes actually inflated (never the sizes the archive claims)
// against a budget, so a small archive cannot expand into an unbounded one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::zip {

class ZipError : public std::runtime_error {
 public:
  enum class Kind {
    kNotZip,      // not a ZIP archive, or its directory is unreadable
    kUnsafeName,  // an absolute name, a drive letter, a backslash or a ".." segment
    kTooLarge,    // the inflate budget (or the entry cap) is exhausted
    kCorrupt,     // an entry that cannot be opened or read back (bad data, CRC, encryption)
  };
  ZipError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ZipError(Kind kind, const std::string& message, std::string entry_name)
      : std::runtime_error(message), kind_(kind), entry_name_(std::move(entry_name)) {}
  Kind kind() const { return kind_; }
  // The entry name that caused a kUnsafeName refusal, as the archive holds it (empty for other kinds).
  const std::string& entry_name() const { return entry_name_; }

 private:
  Kind kind_;
  std::string entry_name_;
};

struct ZipLimits {
  std::uint64_t max_total_bytes = 256ull << 20;  // inflated over the reader's whole life
  std::uint64_t max_entry_bytes = 64ull << 20;   // inflated for one entry
  std::size_t max_entries = 10000;
  // Also refuse names holding a NUL or another control character (U+0000 to U+001F, U+007F) as kUnsafeName. A
  // NUL is found in the raw bytes of the central directory, since libzip hands names out as C strings.
  bool refuse_control_characters = false;
};

// True for names that stay inside the folder they are unpacked into: relative, no drive letter, no backslash,
// no ".." segment, not empty.
bool is_safe_entry_name(std::string_view name);

class ZipReader {
 public:
  // Opens an archive held in memory. Throws ZipError (kNotZip, kUnsafeName, kTooLarge for too many entries).
  explicit ZipReader(std::string bytes, ZipLimits limits = {});
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Entry names in archive order (folders end with "/").
  const std::vector<std::string>& names() const;
  bool contains(std::string_view name) const;
  // The inflated bytes of an entry; nullopt when there is none of that name (the first of repeated names wins).
  // Throws ZipError kTooLarge when the budget runs out and kCorrupt when the entry cannot be read.
  std::optional<std::string> read(std::string_view name);
  std::uint64_t inflated_bytes() const;

  // The entry at `index` of names(), for callers that walk the archive in its own order (repeated names each
  // count). An entry whose header declares more than `skip_above` bytes is left (nullopt) without inflating any
  // of it; the others are inflated and counted against the total budget as they come, and one that inflates to
  // more than `skip_above` bytes although its header declared less is left after at most skip_above + 1 of its
  // bytes. Throws ZipError kTooLarge when the total budget runs out, kCorrupt when the entry cannot be read,
  // std::out_of_range for an index past the end.
  std::optional<std::string> read_at(std::size_t index, std::uint64_t skip_above);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvia::zip
