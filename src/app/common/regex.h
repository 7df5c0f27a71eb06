// The one regular-expression engine: PCRE2 in UTF and Unicode-property mode, JIT-compiled, with a large JIT
// stack so long inputs do not fail. Never use std::regex on outside input.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {

struct RegexMatch {
  // groups[0] is the whole match; a group that did not take part is nullopt.
  std::vector<std::optional<std::string>> groups;
  std::size_t start = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::string str(std::size_t i = 0) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kExtended = 8 };

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Invalid UTF-8 in a subject is skipped over, never an error. A match that exhausts the engine's limits counts
  // as no match. One Regex may be used by many threads at once.
  bool search(std::string_view subject) const;      // a match anywhere
  bool full_match(std::string_view subject) const;  // the whole subject
  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
  // Every match that does not overlap the one before, from left to right: after an empty match the next one may
  // not be empty at the same place, so the scan moves on by whole characters.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match of find_all; the replacement text may use $0..$9, ${number}, ${name} and "$$" for "$".
  // A reference to a group the pattern does not have is written as it is; a group that did not take part is "".
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const;
  // The pieces between the matches of find_all (captured groups are not included).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvia
