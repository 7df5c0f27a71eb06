/*
 * Reads version texts in the style of Python's PEP 440 and puts them in order. parse_version
 * lowercases and trims the text, matches it against one pattern and turns the groups into a
 * ReleaseVersion. compare_versions then goes through release, pre-release, post-release,
 * development and local parts, and the first difference decides. Numbers stay digit strings
 * without leading zeros, so their length is not bound by an integer type.
 */
#include "app/updater/version_scheme.h"

#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia::updater {
namespace {

const Regex& version_pattern() {
  // Groups used by parse_version: 1 release, 2 and 3 pre-release word and number, 4 post number
  // after a bare dash, 5 and 6 post word and number, 7 and 8 dev, 9 local. Adding a group shifts
  // these indexes.
  static const Regex pattern(R"(v?(\d+(?:\.\d+)*))"
                             R"((?:[-_.]?(alpha|a|beta|b|preview|pre|rc|c)[-_.]?(\d+)?)?)"
                             R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d+)?)?)"
                             R"((?:[-_.]?(dev)[-_.]?(\d+)?)?)"
                             R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?)",
                             Regex::kIgnoreCase);
  return pattern;
}

VersionNumber number(const std::string& digits) { return VersionNumber::of(digits); }

// The result is a rank as well as a kind: alpha before beta before the rest, where c, rc, pre and
// preview count as the same.
int pre_kind(const std::string& word) {
  if (word == "a" || word == "alpha") return 0;
  if (word == "b" || word == "beta") return 1;
  return 2;
}

// Drops trailing zeros so that 1.0 and 1.0.0 compare equal; inner zeros as in 1.0.1 stay.
std::vector<VersionNumber> trimmed_release(const std::vector<VersionNumber>& release) {
  std::vector<VersionNumber> out = release;
  while (!out.empty() && out.back().digits == "0") out.pop_back();
  return out;
}

// The pre-release position: a development release without pre or post sorts before every pre-release of its
// release (rank -1), a release without pre-release after all of them (rank 3).
std::pair<int, VersionNumber> pre_key(const ReleaseVersion& v) {
  // The ranks give 1.0.dev1 (-1), 1.0a1 (0), 1.0b1 (1), 1.0rc1 (2), 1.0 (3). With a post part,
  // 1.0.post1.dev1 has rank 3 and is decided by the later steps.
  if (!v.pre && !v.post && v.dev) return {-1, VersionNumber{}};
  if (!v.pre) return {3, VersionNumber{}};
  return *v.pre;
}

// Two optional numbers, an absent one before every number when `absent_first`, else after every number.
std::strong_ordering compare_optional(const std::optional<VersionNumber>& a, const std::optional<VersionNumber>& b,
                                      bool absent_first) {
  if (a && b) return *a <=> *b;
  if (!a && !b) return std::strong_ordering::equal;
  // Exactly one is absent here. With a absent and absent_first true both sides are true, so a is
  // less; if b is the absent one, a is greater.
  return !a == absent_first ? std::strong_ordering::less : std::strong_ordering::greater;
}

// Compares piece by piece: numbers by value, words as text. When one list is the beginning of the
// other, the shorter sorts first, so 1.0+a comes before 1.0+a.1.
std::strong_ordering compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = !a[i].empty() && a[i].find_first_not_of("0123456789") == std::string::npos;
    const bool b_num = !b[i].empty() && b[i].find_first_not_of("0123456789") == std::string::npos;
    if (a_num && b_num) {
      if (auto c = number(a[i]) <=> number(b[i]); c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::greater : std::strong_ordering::less;  // numbers beat words
    } else if (a[i] != b[i]) {
      return a[i] <=> b[i];
    }
  }
  return a.size() <=> b.size();
}

std::optional<std::string> group(const RegexMatch& m, std::size_t i) {
  return i < m.groups.size() ? m.groups[i] : std::nullopt;
}

}  // namespace

// "007" becomes "7"; an empty text or one of zeros only becomes the default number.
VersionNumber VersionNumber::of(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return VersionNumber{};
  return VersionNumber{std::string(digits.substr(first))};
}

// Relies on the missing leading zeros: more digits means a larger number, so 10 beats 9 by length,
// and equal lengths can be compared as text.
std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b) {
  if (a.digits.size() != b.digits.size()) return a.digits.size() <=> b.digits.size();
  return a.digits.compare(b.digits) <=> 0;
}

// Writes the one spelling shared by equivalent inputs: "v1.0-Beta.2" is parsed to release 1.0 with
// pre-release (1, 2) and comes out as "1.0b2". Trailing release zeros are kept.
std::string ReleaseVersion::normal_form() const {
  std::string out;
  for (std::size_t i = 0; i < release.size(); ++i) {
    if (i > 0) out += '.';
    out += release[i].digits;
  }
  if (pre) out += std::string(pre->first == 0 ? "a" : pre->first == 1 ? "b" : "rc") + pre->second.digits;
  if (post) out += ".post" + post->digits;
  if (dev) out += ".dev" + dev->digits;
  if (!local.empty()) {
    out += '+';
    for (std::size_t i = 0; i < local.size(); ++i) out += (i > 0 ? "." : "") + local[i];
  }
  return out;
}

std::optional<ReleaseVersion> parse_version(std::string_view input) {
  const std::string text = text::ascii_lower(text::trim(input));
  // The full match refuses text with anything left over, such as "1.0 beta"; find then supplies
  // the groups.
  if (text.empty() || !version_pattern().full_match(text)) return std::nullopt;
  const std::optional<RegexMatch> m = version_pattern().find(text);
  if (!m) return std::nullopt;
  ReleaseVersion v;
  for (const std::string& part : text::split(m->str(1), ".")) v.release.push_back(number(part));
  // A segment's number; a segment written without one counts as 0.
  const auto number_of = [&](std::size_t i) { return group(*m, i) ? number(*group(*m, i)) : VersionNumber{}; };
  if (group(*m, 2)) v.pre = std::make_pair(pre_kind(*group(*m, 2)), number_of(3));
  // Both spellings of a post-release end in the same field: "1.0-1" through group 4, "1.0.post1"
  // through groups 5 and 6.
  if (group(*m, 4)) {
    v.post = number_of(4);
  } else if (group(*m, 5)) {
    v.post = number_of(6);
  }
  if (group(*m, 7)) v.dev = number_of(8);
  if (group(*m, 9)) {
    static const Regex separators("[-_.]");
    v.local = separators.split(*group(*m, 9));
  }
  return v;
}

std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  const auto ra = trimmed_release(a.release), rb = trimmed_release(b.release);
  if (auto c = std::lexicographical_compare_three_way(ra.begin(), ra.end(), rb.begin(), rb.end()); c != 0) return c;
  if (auto c = pre_key(a) <=> pre_key(b); c != 0) return c;
  // The flags differ on purpose of order: a missing post sorts first, so 1.0 is before 1.0.post1,
  // while a missing dev sorts last, so 1.0a1.dev1 is before 1.0a1.
  if (auto c = compare_optional(a.post, b.post, true); c != 0) return c;
  if (auto c = compare_optional(a.dev, b.dev, false); c != 0) return c;
  return compare_local(a.local, b.local);
}

// Text that cannot be parsed counts as release 0, so an ordinary release such as 0.0.1 is newer
// than it.
ReleaseVersion version_or_zero(std::string_view text) {
  if (auto v = parse_version(text)) return *v;
  return ReleaseVersion{
      .release = {VersionNumber{}}, .pre = std::nullopt, .post = std::nullopt, .dev = std::nullopt, .local = {}};
}

}  // namespace quorvia::updater
