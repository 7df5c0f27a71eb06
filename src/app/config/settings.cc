/*
 * Fills a Settings record by walking one table of fields: load_settings asks the environment
 * first, then the env file's pairs, and leaves the member's default when neither has the name. The
 * type of the member decides how the text is converted, and a value that does not fit ends the
 * build with a SettingsError. The env file goes through a small parser that yields plain string
 * pairs and knows nothing of the fields. get_settings() runs this chain and caches the result. The
 * URL check at the end is separate from loading; the refusal to seed the demo model is built on
 * it.
 */
#include "app/config/settings.h"

#include <unistd.h>  // environ

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/url.h"

namespace quorvia::config {

namespace {

// One settings field: its name (the environment key is the same in upper case) and where it lives.
using FieldRef = std::variant<std::string Settings::*, double Settings::*, int Settings::*, bool Settings::*>;

// The variant's alternative is what selects the conversion in assign(), so a row needs no type tag
// of its own.
struct SettingField {
  const char* name;
  FieldRef member;
  bool secret = false;  // its value never appears in an error message
};

// A member is read from outside through its row here; one without a row, such as
// chatgpt_auth_base, is left alone by load_settings. Rows are loaded in this order, so with
// several bad values the error names the one that comes first in the table.
const std::vector<SettingField>& setting_fields() {
  static const std::vector<SettingField> fields = {
      {"app_name", &Settings::app_name},
      {"database_url", &Settings::database_url},
      {"app_secret", &Settings::app_secret, true},
      {"demo_model_base_url", &Settings::demo_model_base_url},
      {"demo_model_name", &Settings::demo_model_name},
      {"demo_model_api_key", &Settings::demo_model_api_key, true},
      {"model_api_timeout_seconds", &Settings::model_api_timeout_seconds},
      {"model_thinking_mode", &Settings::model_thinking_mode},
      {"model_thinking_models", &Settings::model_thinking_models},
      {"tool_timeout_seconds", &Settings::tool_timeout_seconds},
      {"model_response_max_bytes", &Settings::model_response_max_bytes},
      {"tool_response_max_bytes", &Settings::tool_response_max_bytes},
      {"tool_result_stored_max_chars", &Settings::tool_result_stored_max_chars},
      {"tool_base_url", &Settings::tool_base_url},
      {"quorvia_store_url", &Settings::quorvia_store_url},
      {"update_feed_url", &Settings::update_feed_url},
      {"cors_origins", &Settings::cors_origins},
      {"general_skill_runtime_python", &Settings::general_skill_runtime_python},
      {"general_skill_runtime_venv", &Settings::general_skill_runtime_venv},
      {"general_skill_runtime_packages", &Settings::general_skill_runtime_packages},
      {"general_skill_runtime_auto_install", &Settings::general_skill_runtime_auto_install},
      {"general_skill_pip_index_url", &Settings::general_skill_pip_index_url},
      {"general_skill_pip_timeout_seconds", &Settings::general_skill_pip_timeout_seconds},
      {"general_skill_network_install", &Settings::general_skill_network_install},
      {"demo_user_password", &Settings::demo_user_password, true},
      {"demo_admin_password", &Settings::demo_admin_password, true},
  };
  return fields;
}

// Settings values are trimmed of ASCII blanks before conversion, as the usual parsers do.
std::string_view strip_ascii(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kBlanks);
  // With nothing but blanks, begin is npos, and substr would throw std::out_of_range.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

// Does not return, which is why convert_bool can end without a return statement. The value is
// quoted as it came, before trimming.
[[noreturn]] void fail_conversion(const SettingField& field, const std::string& expected, const std::string& value) {
  std::string message =
      "Invalid value for setting " + text::ascii_upper(field.name) + " (" + field.name + "): expected " + expected;
  if (!field.secret) message += ", got '" + value + "'";
  throw SettingsError(field.name, message);
}

// Trims and lowers first, so " YES " is true. An empty value matches neither list and is an error,
// not false.
bool convert_bool(const SettingField& field, const std::string& value) {
  std::string word = text::ascii_lower(strip_ascii(value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  fail_conversion(field, "a boolean (1/0, true/false, yes/no, on/off)", value);
}

// A whole or decimal number; a leading "+" is allowed, anything left over is an error.
template <class Number>
Number convert_number(const SettingField& field, const std::string& value, const std::string& expected) {
  std::string_view number = strip_ascii(value);
  // std::from_chars takes a minus sign but no plus, so "+42" has to lose its sign here to be read
  // as 42.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  Number result{};
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), result);
  // Reading must reach the last character: for an int, "1.5" stops at the dot, and "20s" leaves
  // the s, so both are refused. A number outside the type's range sets ec, so 99999999999 is an
  // error for a 32-bit int and does not wrap.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    fail_conversion(field, expected, value);
  }
  return result;
}

void assign(Settings& settings, const SettingField& field, const std::string& value) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(settings.*member)>;
        // if constexpr is needed because the lambda is instantiated for all four member types; in
        // a plain if, assigning the string to a number would not compile.
        if constexpr (std::is_same_v<T, std::string>) {
          // Text is stored untrimmed, so code that cares about blanks has to trim it, as
          // demo_model_seed_refusal() does.
          settings.*member = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          settings.*member = convert_bool(field, value);
        } else if constexpr (std::is_same_v<T, int>) {
          settings.*member = convert_number<int>(field, value, "a whole number");
        } else {
          settings.*member = convert_number<double>(field, value, "a decimal number");
        }
      },
      field.member);
}

// A key of the env file in any case; the exact upper-case spelling wins over other spellings.
std::optional<std::string> lookup_file(const std::map<std::string, std::string>& env_file, const std::string& name) {
  if (auto it = env_file.find(name); it != env_file.end()) return it->second;
  // The map is sorted by bytes, not by place in the file, so among inexact spellings App_Name is
  // taken before app_name.
  for (const auto& [key, value] : env_file) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// ---- env file parsing -------------------------------------------------------------------------------------------

class EnvFileParser {
 public:
  explicit EnvFileParser(std::string_view content) : s_(content) {
    // A UTF-8 byte order mark would otherwise become part of the first key, or hide the "#" of a
    // comment on the first line.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  std::map<std::string, std::string> parse() {
    std::map<std::string, std::string> pairs;
    // The loop ends because parse_line() consumes at least one character per call, even for a line
    // it skips.
    while (pos_ < s_.size()) {
      std::optional<std::pair<std::string, std::string>> pair = parse_line();
      // A later line with the same key replaces the earlier one. Keys that differ in case stay
      // separate entries here and are settled in lookup_file().
      if (pair) pairs[pair->first] = std::move(pair->second);
    }
    return pairs;
  }

 private:
  // The newline is not in the set, so skipping blanks cannot run into the next line. The carriage
  // return is, so unquoted values in files with CRLF line ends do not keep a trailing \r.
  static bool is_inline_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  bool at_end() const { return pos_ >= s_.size(); }
  // Needs at_end() to be false; indexing a string_view past its end is undefined.
  char peek() const { return s_[pos_]; }

  void skip_blanks() {
    while (!at_end() && is_inline_blank(peek())) ++pos_;
  }

  void skip_rest_of_line() {
    while (!at_end() && peek() != '\n') ++pos_;
    // Steps over the newline as well, so the next parse_line() starts on a fresh line.
    if (!at_end()) ++pos_;
  }

  std::string_view rest_of_line() const {
    size_t end = s_.find('\n', pos_);
    return s_.substr(pos_, (end == std::string_view::npos ? s_.size() : end) - pos_);
  }

  // KEY=VALUE, with an optional "export " in front; lines without "=" name no value and are skipped.
  std::optional<std::pair<std::string, std::string>> parse_line() {
    skip_blanks();
    if (at_end()) return std::nullopt;
    if (peek() == '\n' || peek() == '#') {
      skip_rest_of_line();
      return std::nullopt;
    }
    // The blank belongs to the match: "export=1" is an ordinary pair whose key is export.
    if (rest_of_line().substr(0, 7) == "export " || rest_of_line().substr(0, 7) == "export\t") {
      pos_ += 7;
      skip_blanks();
    }
    size_t key_begin = pos_;
    while (!at_end() && peek() != '=' && peek() != '\n' && peek() != '#' && !is_inline_blank(peek())) ++pos_;
    std::string key(s_.substr(key_begin, pos_ - key_begin));
    skip_blanks();
    // After the key and optional blanks there must be "=", so "A B=1" is dropped as a whole
    // instead of defining A or B.
    if (key.empty() || at_end() || peek() != '=') {
      skip_rest_of_line();
      return std::nullopt;
    }
    ++pos_;
    // Stops at a newline, so "KEY=" at the end of a line gives an empty string and does not take
    // the next line as its value.
    skip_blanks();
    std::string value = parse_value();
    return std::make_pair(std::move(key), std::move(value));
  }

  std::string parse_value() {
    if (!at_end() && (peek() == '\'' || peek() == '"')) {
      // parse_quoted() may run to the end of the file before it gives up. Going back to this point
      // keeps the value to its own line, opening quote included, and lets the lines after it be
      // parsed normally.
      size_t start = pos_;
      std::optional<std::string> quoted = parse_quoted(peek());
      if (quoted) {
        skip_rest_of_line();  // blanks or a comment after the closing quote
        return *quoted;
      }
      pos_ = start;  // no closing quote: the value is taken as written
    }
    return parse_unquoted();
  }

  // A quoted value may span lines. Single quotes keep everything but \' and \\; double quotes also
  // understand the usual escapes.
  std::optional<std::string> parse_quoted(char quote) {
    ++pos_;
    std::string out;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c == '\\' && !at_end()) {
        char e = s_[pos_];
        // Both characters are consumed here, so an escaped quote is not seen as the closing one in
        // the next round.
        if (e == quote || e == '\\') {
          out += e;
          ++pos_;
          continue;
        }
        if (quote == '"') {
          const char* replacement = nullptr;
          switch (e) {
            case 'n':
              replacement = "\n";
              break;
            case 't':
              replacement = "\t";
              break;
            case 'r':
              replacement = "\r";
              break;
            case '\'':
              replacement = "'";
              break;
            default:
              break;
          }
          if (replacement != nullptr) {
            out += replacement;
            ++pos_;
            continue;
          }
        }
      }
      // A backslash with no known escape also lands here and is kept; the character after it is
      // read in the next round, so \d stays \d.
      out += c;
    }
    return std::nullopt;
  }

  // Up to the end of the line; a "#" after a blank starts a comment; trailing blanks are dropped.
  std::string parse_unquoted() {
    std::string_view line = rest_of_line();
    // line is a view into s_, so it stays valid while pos_ moves on.
    skip_rest_of_line();
    size_t cut = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '#' && (i == 0 || is_inline_blank(line[i - 1]))) {
        cut = i;
        break;
      }
    }
    line = line.substr(0, cut);
    while (!line.empty() && is_inline_blank(line.back())) line.remove_suffix(1);
    return std::string(line);
  }

  // The text is not copied, so it must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
};

// ---- URL check --------------------------------------------------------------------------------------------------

bool is_loopback_host(const std::string& host) {
  for (const std::string& name : loopback_host_names()) {
    // An exact, case-sensitive comparison: "localhost." with a final dot does not match.
    if (host == name) return true;
  }
  return false;
}

constexpr std::string_view kRefuseSeedSuffix = ",拒絕 seed 預設模型";
// An http(s) address that names no host a request could go to ("http://", "http:host", a port past 65535).
constexpr std::string_view kMissingHostReason = "缺少主機名稱";

}  // namespace

Settings::Settings() = default;

std::vector<std::string> Settings::cors_origin_list() const { return text::split_trimmed(cors_origins); }

std::string Settings::normalized_tool_base_url() const {
  std::string_view url = tool_base_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<std::string> Settings::general_skill_runtime_package_list() const {
  return text::split_trimmed(general_skill_runtime_packages);
}

// One filled field is enough, so a half-filled set counts as configured, and
// demo_model_seed_refusal() then names the rest.
bool Settings::demo_model_configured() const {
  return !text::is_blank(demo_model_base_url) || !text::is_blank(demo_model_name) ||
         !text::is_blank(demo_model_api_key);
}

std::optional<std::string> Settings::demo_model_seed_refusal() const {
  // The order counts: missing names are reported in it, and the first entry is used below as the
  // base URL.
  const std::pair<const char*, std::string> fields[] = {
      {"DEMO_MODEL_BASE_URL", text::trim(demo_model_base_url)},
      {"DEMO_MODEL_NAME", text::trim(demo_model_name)},
      {"DEMO_MODEL_API_KEY", text::trim(demo_model_api_key)},
  };
  std::vector<std::string> missing;
  for (const auto& [name, value] : fields) {
    if (value.empty()) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    return "DEMO_MODEL_* 只設定了一部分,缺少 " + text::join(missing, ", ") + std::string(kRefuseSeedSuffix);
  }
  // The URL is known to be filled by now; the check itself would let a blank one pass.
  if (std::optional<std::string> reason = reject_plaintext_remote_http(fields[0].second)) {
    return "DEMO_MODEL_BASE_URL " + *reason + std::string(kRefuseSeedSuffix);
  }
  return std::nullopt;
}

// The returned function reads the live environment on each call, so no other thread may change the
// environment meanwhile.
EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* exact = std::getenv(name.c_str())) return std::string(exact);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view pair(*entry);
      size_t eq = pair.find('=');
      // The name ends at the first "=", so the value may contain more of them.
      if (eq != std::string_view::npos && text::iequals_ascii(pair.substr(0, eq), name)) {
        return std::string(pair.substr(eq + 1));
      }
    }
    return std::nullopt;
  };
}

std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::optional<std::string> content = fs::read_file(path);
  if (!content) return {};
  return EnvFileParser(*content).parse();
}

Settings load_settings(const EnvLookup& environment, const std::map<std::string, std::string>& env_file) {
  Settings settings;
  for (const SettingField& field : setting_fields()) {
    std::string key = text::ascii_upper(field.name);
    // Calling an empty std::function would throw, so a missing lookup counts as an environment
    // with nothing set. A variable set to an empty string is still a value: it hides the file's
    // entry, and number and boolean fields reject it.
    std::optional<std::string> value = environment ? environment(key) : std::nullopt;
    if (!value) value = lookup_file(env_file, key);
    if (value) assign(settings, field, *value);
  }
  return settings;
}

std::string env_file_path() {
  const char* configured = std::getenv("VARNAK_DOTENV");
  // An empty variable counts as unset here, unlike for the settings themselves.
  if (configured != nullptr && *configured != '\0') return configured;
  return ".env";
}

namespace {
// Kept apart from the cached record because touching that record through get_settings() would
// build it.
std::atomic<bool> g_settings_loaded{false};
}  // namespace

const Settings& get_settings() {
  // Initialisation of a local static runs once even when threads arrive together, and a throw
  // leaves it undone, so the next call tries again. The flag is set after load_settings() so that
  // a failed build does not raise it.
  static const Settings settings = [] {
    Settings built = load_settings(process_environment(), read_env_file(env_file_path()));
    g_settings_loaded.store(true);
    return built;
  }();
  return settings;
}

bool settings_loaded() { return g_settings_loaded.load(); }

std::optional<std::string> reject_plaintext_remote_http(const std::string& url) {
  std::string trimmed = text::trim(url);
  if (trimmed.empty()) return std::nullopt;
  // Read as the HTTP client reads it, so "http:/host" names the host the request would go to.
  const std::optional<url::Address> address = url::parse_address(trimmed);
  const std::string scheme = address ? address->scheme : url::written_scheme(trimmed);
  if (scheme != "http" && scheme != "https") {
    return "的協定 " + (scheme.empty() ? std::string("(空)") : scheme) + " 不受支援";
  }
  if (!address) return std::string(kMissingHostReason);
  if (scheme == "http" && !is_loopback_host(address->host) && !is_loopback_host(address->host_name())) {
    return "指向遠端主機 " + address->host_name() +
           " 卻使用明文 http,提問與文件片段會以未加密方式傳輸(請改用 https,或指向 localhost/127.0.0.1)";
  }
  return std::nullopt;
}

const std::vector<std::string>& loopback_host_names() {
  static const std::vector<std::string> names = {"localhost", "127.0.0.1", "::1", "[::1]"};
  return names;
}

}  // namespace quorvia::config
