#include "app/updater/version_scheme.h"

#include <limits>

#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia::updater {
namespace {

const Regex& version_pattern() {
  static const Regex pattern(R"(v?(\d+(?:\.\d+)*))"
                             R"((?:[-_.]?(alpha|a|beta|b|preview|pre|rc|c)[-_.]?(\d+)?)?)"
                             R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d+)?)?)"
                             R"((?:[-_.]?(dev)[-_.]?(\d+)?)?)"
                             R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?)",
                             Regex::kIgnoreCase);
  return pattern;
}

std::optional<long long> number(const std::string& digits) {
  if (digits.size() > 18) return std::nullopt;
  return std::stoll(digits);
}

int pre_kind(const std::string& word) {
  if (word == "a" || word == "alpha") return 0;
  if (word == "b" || word == "beta") return 1;
  return 2;
}

std::vector<long long> trimmed_release(const std::vector<long long>& release) {
  std::vector<long long> out = release;
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// The pre-release position: a development release without pre or post sorts before every pre-release of its
// release, a release without pre-release after all of them.
std::pair<long long, long long> pre_key(const ReleaseVersion& v) {
  constexpr long long kLow = std::numeric_limits<long long>::min();
  constexpr long long kHigh = std::numeric_limits<long long>::max();
  if (!v.pre && !v.post && v.dev) return {kLow, 0};
  if (!v.pre) return {kHigh, 0};
  return {v.pre->first, v.pre->second};
}

std::strong_ordering compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = !a[i].empty() && a[i].find_first_not_of("0123456789") == std::string::npos;
    const bool b_num = !b[i].empty() && b[i].find_first_not_of("0123456789") == std::string::npos;
    if (a_num && b_num) {
      const auto an = number(a[i]).value_or(0), bn = number(b[i]).value_or(0);
      if (an != bn) return an <=> bn;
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

std::string ReleaseVersion::normal_form() const {
  std::string out;
  for (std::size_t i = 0; i < release.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(release[i]);
  }
  if (pre) out += std::string(pre->first == 0 ? "a" : pre->first == 1 ? "b" : "rc") + std::to_string(pre->second);
  if (post) out += ".post" + std::to_string(*post);
  if (dev) out += ".dev" + std::to_string(*dev);
  if (!local.empty()) {
    out += '+';
    for (std::size_t i = 0; i < local.size(); ++i) out += (i > 0 ? "." : "") + local[i];
  }
  return out;
}

std::optional<ReleaseVersion> parse_version(std::string_view input) {
  const std::string text = text::ascii_lower(text::trim(input));
  if (text.empty() || !version_pattern().full_match(text)) return std::nullopt;
  const std::optional<RegexMatch> m = version_pattern().find(text);
  if (!m) return std::nullopt;
  ReleaseVersion v;
  for (const std::string& part : text::split(m->str(1), ".")) {
    const auto n = number(part);
    if (!n) return std::nullopt;
    v.release.push_back(*n);
  }
  if (group(*m, 2)) {
    const auto n = group(*m, 3) ? number(*group(*m, 3)) : std::optional<long long>(0);
    if (!n) return std::nullopt;
    v.pre = std::make_pair(pre_kind(*group(*m, 2)), *n);
  }
  if (group(*m, 4)) {
    v.post = number(*group(*m, 4));
    if (!v.post) return std::nullopt;
  } else if (group(*m, 5)) {
    v.post = group(*m, 6) ? number(*group(*m, 6)) : std::optional<long long>(0);
    if (!v.post) return std::nullopt;
  }
  if (group(*m, 7)) {
    v.dev = group(*m, 8) ? number(*group(*m, 8)) : std::optional<long long>(0);
    if (!v.dev) return std::nullopt;
  }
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
  constexpr long long kLow = std::numeric_limits<long long>::min();
  constexpr long long kHigh = std::numeric_limits<long long>::max();
  if (auto c = a.post.value_or(kLow) <=> b.post.value_or(kLow); c != 0) return c;
  if (auto c = a.dev.value_or(kHigh) <=> b.dev.value_or(kHigh); c != 0) return c;
  return compare_local(a.local, b.local);
}

ReleaseVersion version_or_zero(std::string_view text) {
  if (auto v = parse_version(text)) return *v;
  return ReleaseVersion{{0}, std::nullopt, std::nullopt, std::nullopt, {}};
}

}  // namespace quorvia::updater
