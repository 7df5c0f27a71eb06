// Release versions as the updater orders them: dotted numeric release segments compared number by number (of any
// length: numbers are compared as decimal text, so no version is too large to read), optional
// pre-release (a/alpha, b/beta, rc/c/pre/preview), post-release and development segments, and a local part after
// "+". Only one scheme is used for parsing, ordering and the pre-release test, so they can never disagree.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::updater {

// A whole number of a version, of any length: its decimal digits without leading zeros ("0" for zero). The longer
// text is the greater number; of two as long, the greater text.
struct VersionNumber {
  std::string digits = "0";

  // From a text of digits only; leading zeros are dropped.
  static VersionNumber of(std::string_view digits);
  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
  friend std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b);
};

struct ReleaseVersion {
  std::vector<VersionNumber> release;
  // Pre-release kind 0 alpha, 1 beta, 2 release candidate, with its number.
  std::optional<std::pair<int, VersionNumber>> pre;
  std::optional<VersionNumber> post;
  std::optional<VersionNumber> dev;
  std::vector<std::string> local;  // lower-case segments

  // Alpha, beta, release candidate or development segment.
  bool is_prerelease() const { return pre.has_value() || dev.has_value(); }
  // The normalised text ("1.4.0b1", "1.4.0.post2", "1.4.0+build.7"); a plain MAJOR.MINOR.PATCH stays as it is.
  std::string normal_form() const;
};

// nullopt when the text is not a version of the scheme (surrounding blanks and a leading "v" are allowed).
std::optional<ReleaseVersion> parse_version(std::string_view text);

// Order of two versions; trailing zero release segments do not count (1.4 == 1.4.0).
std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// A version's place for sorting folder names: a name that is not a version counts as 0.
ReleaseVersion version_or_zero(std::string_view text);

}  // namespace quorvia::updater
