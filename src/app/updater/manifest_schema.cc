/*
 * Checks a release manifest from the outside in and returns the first problem as a message, or
 * nullopt when it is acceptable. validate_manifest looks at the object, then the version, then
 * each platform entry, and puts the platform key before an entry's message. Text fields must match
 * their pattern as a whole, so a valid piece inside a longer text is not enough.
 */
#include "app/updater/manifest_schema.h"

#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/updater/version_scheme.h"

namespace quorvia::updater {
namespace {

// The SemVer 2.0.0 grammar's published expression.
const Regex& semver_pattern() {
  // Numbers take no leading zero: 1.5.0-rc.1 matches, while 1.05.0 and 1.5.0-01 do not.
  static const Regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return pattern;
}

const Regex& installer_name_pattern() {
  // The first character must be a letter or digit, which rules out "../x.dmg" and hidden names.
  // The longest name is 1 + 127 + 4 = 132 characters.
  static const Regex pattern(R"([A-Za-z0-9][A-Za-z0-9._-]{0,127}\.(?:dmg|exe))");
  return pattern;
}

const Regex& sha256_pattern() {
  static const Regex pattern(R"([0-9a-fA-F]{64})");
  return pattern;
}

std::string quoted(const Json& value) {
  return value.is_string() ? "'" + value.get<std::string>() + "'" : json::dump_compact(value);
}

}  // namespace

std::optional<std::string> validate_version(const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return "version 缺漏或不是字串";
  const std::string text = value.get<std::string>();
  const std::size_t length = text::length(text);
  // Checked before the pattern, so an overlong text is neither matched nor quoted in the message.
  if (length > kMaxVersionLength) return "version 過長(" + std::to_string(length) + " 字元)";
  if (!semver_pattern().full_match(text)) return "version 不是合法 semver:" + quoted(value);
  if (!parse_version(text)) return "version 無法被版本比較解析:" + quoted(value);
  return std::nullopt;
}

std::optional<std::string> validate_platform_entry(const Json& entry) {
  if (!entry.is_object()) return "platform entry 不是 object";
  const Json& file = json::member(entry, "file");
  if (!file.is_string() || file.get<std::string>().empty()) return "file 缺漏或不是字串";
  if (!installer_name_pattern().full_match(file.get<std::string>())) {
    return "file 不符合安裝檔檔名白名單(不得含路徑分隔符):" + quoted(file);
  }
  const Json& sha = json::member(entry, "sha256");
  if (!sha.is_string() || !sha256_pattern().full_match(sha.get<std::string>())) {
    return "sha256 不是 64 位十六進位字串";
  }
  const Json& size = json::member(entry, "size");
  // Unsigned values are read as unsigned, so one above the signed maximum does not turn negative.
  // 0, 1.5 and "5" are refused.
  const bool positive = size.is_number_unsigned() ? size.get<unsigned long long>() > 0
                                                  : size.is_number_integer() && size.get<long long>() > 0;
  if (!positive) return "size 不是正整數";
  return std::nullopt;
}

std::optional<std::string> validate_manifest(const Json& manifest, bool for_download) {
  if (!manifest.is_object()) return "manifest 不是 JSON object";
  if (for_download && json::is_true(manifest, "paused")) return "manifest 標記為暫停發佈(paused),不可用於下載";
  const Json& version = json::member(manifest, "version");
  // Outside a download the version may be absent, but one that is present must be valid.
  if (for_download || !version.is_null()) {
    if (auto problem = validate_version(version)) return problem;
  }
  const Json& platforms = json::member(manifest, "platforms");
  if (!platforms.is_null()) {
    if (!platforms.is_object()) return "platforms 不是 object";
    // One bad entry rejects the whole manifest, even if it belongs to another platform.
    for (const auto& [key, entry] : platforms.items()) {
      if (auto problem = validate_platform_entry(entry)) return "platforms." + key + ":" + *problem;
    }
  }
  return std::nullopt;
}

}  // namespace quorvia::updater
