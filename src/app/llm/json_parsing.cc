/*
 * Gets one Json value out of a model's answer by trying readings from strict to lenient.
 * loads_llm_json() cuts a candidate span from the text, derives up to four distinct variants of it
 * and hands them to the strict parser in turn; the first that parses wins. If all are refused,
 * RelaxedReader, a recursive-descent reader that moves one cursor over the unrepaired candidate,
 * has the last try. The text helpers scan by code point, so wide blanks such as U+3000 count as
 * white space between tokens.
 */
#include "app/llm/json_parsing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/common/text.h"

namespace quorvia::llm {

namespace {

// The code point at `pos` and its byte length (an invalid byte counts as one).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
  // `pos` must be inside `s`. The lead byte gives the length: 0xE4 is at least 0xE0 and below
  // 0xF0, so three bytes are decoded together.
  const auto c = static_cast<unsigned char>(s[pos]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is taken as one byte, so the substring never claims
  // bytes that are not there.
  if (pos + len > s.size()) len = 1;
  const std::u32string decoded = text::to_u32(s.substr(pos, len));
  // The length is at least one on every path, which is what lets next_non_space() advance over
  // broken bytes instead of looping.
  if (decoded.size() != 1) return {U'\uFFFD', 1};
  return {decoded[0], len};
}

// Position of the next character after `pos` that is not white space, or npos.
std::size_t next_non_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const auto [cp, len] = code_point_at(s, pos);
    if (!text::is_space(cp)) return pos;
    pos += len;
  }
  return std::string_view::npos;
}

// --- relaxed literal notation ---

class RelaxedReader {
 public:
  // Keeps a view only: the text must outlive the reader.
  explicit RelaxedReader(std::string_view text) : s_(text) {}

  // An object or a list, or nullopt.
  std::optional<Json> read() {
    try {
      bool tuple = false;
      Json value = expression(tuple);
      // expression() flags a bare "1, 2"; last_tuple_ flags a single value that was itself a
      // parenthesised tuple. Text left after the value also refuses the reading.
      tuple = tuple || last_tuple_;
      skip_space();
      if (pos_ != s_.size() || tuple) return std::nullopt;
      if (!value.is_object() && !value.is_array()) return std::nullopt;
      return value;
    } catch (const Failure&) {
      // A failure leaves the cursor and depth_ where they stood, so a reader serves one read().
      return std::nullopt;
    }
  }

 private:
  // Unwinds from any nesting level straight to read(), which turns it into nullopt.
  struct Failure {};
  // A value inside n brackets is read n + 1 calls deep: the strict parser's limit on brackets, as calls.
  static constexpr std::size_t kMaxCalls = json::kMaxDepth + 1;

  [[noreturn]] static void fail() { throw Failure{}; }

  // Skips ASCII blanks and a backslash directly before a line feed, which continues the line.
  // Unlike next_non_space(), it stops at U+3000.
  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A value, with "a, b" at this level read as a tuple (flagged, held as a list).
  Json expression(bool& tuple) {
    Json first = value();
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != ',') return first;
    Json items = Json::array({std::move(first)});
    while (eat(',')) {
      skip_space();
      // A comma may end the tuple: "(1,)" stops here at ")" and gives [1].
      if (pos_ >= s_.size() || s_[pos_] == ')') break;
      items.push_back(value());
    }
    tuple = true;
    return items;
  }

  Json value() {
    // Counted before any recursion, so deep input fails here rather than exhausting the stack.
    // Parentheses count as well, since their content comes back through value().
    if (++depth_ > kMaxCalls) fail();
    skip_space();
    if (pos_ >= s_.size()) fail();
    Json out;
    bool is_tuple = false;
    const char c = s_[pos_];
    if (c == '{') {
      out = mapping();
    } else if (c == '[') {
      out = sequence(']');
    } else if (c == '(') {
      out = parenthesised(is_tuple);
    } else if (c == '\'' || c == '"') {
      out = strings();
    } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
      out = number();
    } else {
      out = constant();
    }
    --depth_;
    // Set after the nested reads, so the outer value has the last word: in {'a': (1, 2)} the inner
    // tuple sets it to true and the mapping then sets it back to false, which keeps the answer
    // acceptable.
    last_tuple_ = is_tuple;
    return out;
  }

  // Starts on the "{". Testing for "}" both before a key and after an item admits "{}" and a
  // trailing comma. A repeated key keeps its last value.
  Json mapping() {
    ++pos_;
    Json out = Json::object();
    while (true) {
      if (eat('}')) return out;
      Json key = value();
      if (!eat(':')) fail();
      Json item = value();
      if (key.is_string()) {
        out[key.get<std::string>()] = std::move(item);
      } else if (key.is_primitive()) {
        // A number, True, False or None as a key becomes its compact JSON text, so {1: 'a'} gets
        // the key "1". Lists, tuples and mappings are refused as keys.
        out[json::dump_compact(key)] = std::move(item);
      } else {
        fail();
      }
      if (eat('}')) return out;
      if (!eat(',')) fail();
    }
  }

  // Accepts "[]" and "[1,]", but "[,]" fails because value() finds no value at the comma.
  Json sequence(char close) {
    ++pos_;
    Json out = Json::array();
    while (true) {
      if (eat(close)) return out;
      out.push_back(value());
      if (eat(close)) return out;
      if (!eat(',')) fail();
    }
  }

  // "(x)" is x itself; "()" and "(x,)" are tuples, held as lists but never accepted as the whole answer.
  Json parenthesised(bool& is_tuple) {
    ++pos_;
    if (eat(')')) {
      is_tuple = true;
      return Json::array();
    }
    bool tuple = false;
    Json inner = expression(tuple);
    if (!eat(')')) fail();
    // Extra parentheses do not hide a tuple: for "((1, 2))" the inner expression() reports no
    // comma of its own, but last_tuple_ is still true from the inner pair.
    is_tuple = tuple || last_tuple_;
    return inner;
  }

  Json strings() {
    std::string out = string_literal();
    // Adjacent literals join, as they do in the notation this mimics.
    while (true) {
      skip_space();
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
        out += string_literal();
      } else {
        break;
      }
    }
    if (!text::is_valid_utf8(out)) fail();
    return out;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  char32_t hex_escape(std::size_t digits) {
    // Needs exactly `digits` hex digits; the cursor moves only once all are read. Eight digits
    // still fit 32 bits, so the range check below sees the true value. The result is a code point,
    // not a raw byte: \x41 is 4 * 16 + 1 = 65, "A".
    if (pos_ + digits > s_.size()) fail();
    char32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int v = hex_value(s_[pos_ + i]);
      if (v < 0) fail();
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    pos_ += digits;
    if (cp > 0x10FFFF) fail();
    return cp;
  }

  // Starts on the opening quote and ends just past the matching one; the other kind of quote is
  // plain text inside. A raw line break fails, while a backslash before a line feed adds nothing
  // to the string.
  std::string string_literal() {
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail();
      const char c = s_[pos_++];
      if (c == quote) return out;
      if (c == '\n' || c == '\r') fail();
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail();
      const char e = s_[pos_++];
      switch (e) {
        case '\n':
          break;
        case '\\':
        case '\'':
        case '"':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
          text::append_utf8(out, hex_escape(2));
          break;
        case 'u':
          text::append_utf8(out, hex_escape(4));
          break;
        case 'U':
          text::append_utf8(out, hex_escape(8));
          break;
        default:
          if (e >= '0' && e <= '7') {
            char32_t cp = static_cast<char32_t>(e - '0');
            // Takes at most two more octal digits: \101 goes 1, 8, 65 and gives "A".
            for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
              cp = cp * 8 + static_cast<char32_t>(s_[pos_++] - '0');
            }
            text::append_utf8(out, cp);
          } else {
            out += '\\';  // an unknown escape keeps its backslash
            out += e;
          }
      }
    }
  }

  Json number() {
    bool negative = false;
    // Signs may repeat and be spaced: "--5" is 5 and "- 5" is -5.
    while (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
      if (s_[pos_] == '-') negative = !negative;
      ++pos_;
      skip_space();
    }
    const std::size_t start = pos_;
    bool real = false;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '_')) ++pos_;
      return pos_ > from;
    };
    const bool whole = digits();
    bool fraction = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      fraction = digits();
    }
    // Digits on one side of the point are enough, so ".5" and "5." pass and "." alone fails.
    if (!whole && !fraction) fail();
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      if (!digits()) fail();
    }
    std::string literal;
    for (std::size_t i = start; i < pos_; ++i) {
      if (s_[i] != '_') literal += s_[i];
    }
    if (!real) {
      // strtoll reports overflow through errno and does not clear it on success. An integer beyond
      // long long falls through to strtod and becomes a double. The literal holds no sign, so v is
      // not negative and -v cannot overflow.
      errno = 0;
      const long long v = std::strtoll(literal.c_str(), nullptr, 10);
      if (errno == 0) return negative ? -v : v;
    }
    const double d = std::strtod(literal.c_str(), nullptr);
    return negative ? -d : d;
  }

  Json constant() {
    // Takes the whole run of word characters before comparing, so "Trueish" is not read as True.
    // Lower-case true and null are refused here.
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "True") return true;
    if (word == "False") return false;
    if (word == "None") return nullptr;
    fail();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool last_tuple_ = false;  // the value read last was a tuple (held as a list)
};

}  // namespace

namespace json_parsing {

std::string cut_candidate(std::string_view text) {
  std::string candidate = text::trim(text);
  if (candidate.starts_with("```")) {
    const std::size_t first = candidate.find_first_not_of('`');
    if (first == std::string::npos) {
      candidate.clear();
    } else {
      // Backticks are stripped from both ends separately, so an answer without its closing fence
      // is handled too.
      const std::size_t last = candidate.find_last_not_of('`');
      candidate = text::trim(std::string_view(candidate).substr(first, last - first + 1));
    }
    if (candidate.starts_with("json")) candidate = text::trim(std::string_view(candidate).substr(4));
  }
  // The cut also drops a list around objects: [{"a": 1}] becomes {"a": 1}.
  const std::size_t open = candidate.find('{');
  const std::size_t close = candidate.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return candidate.substr(open, close - open + 1);
  }
  return candidate;
}

std::string remove_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      const std::size_t next = next_non_space(text, i + 1);
      // Drops just the comma and keeps the blanks after it. Only the last of several commas goes:
      // "[1,,]" becomes "[1,]".
      if (next != std::string_view::npos && (text[next] == '}' || text[next] == ']')) continue;
    }
    out += text[i];
  }
  return out;
}

std::string repair_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      out += c;
      if (c == '"') in_string = true;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        // Copies the escaped character along with its backslash, so an already escaped quote is
        // never tested as a closing one.
        if (i + 1 < text.size()) out += text[++i];
        break;
      case '"': {
        // In {"r": "say "hi" now"} the quotes around hi are followed by "h" and "n" and get
        // escaped; the last one is followed by "}" and closes the string. The colon is in the set
        // because a key's closing quote stands before it.
        const std::size_t next = next_non_space(text, i + 1);
        const bool closes = next == std::string_view::npos || text[next] == ',' || text[next] == ':' ||
                            text[next] == ']' || text[next] == '}';
        if (closes) {
          out += c;
          in_string = false;
        } else {
          out += "\\\"";
        }
        break;
      }
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace json_parsing

Json loads_llm_json(std::string_view text) {
  using namespace json_parsing;
  const std::string candidate = cut_candidate(text);
  const std::string trimmed = text::trim(candidate);
  const std::string repaired = repair_strings(trimmed);
  // Ordered from least to most altered, because a repair can change the content as well as the
  // syntax.
  const std::vector<std::string> variants = {trimmed, remove_trailing_commas(trimmed), repaired,
                                             remove_trailing_commas(repaired)};
  // Points into `variants`, which must not change while this is in use. Skipping equal texts
  // avoids parsing the same failure again.
  std::vector<const std::string*> tried;
  std::string last_error = "no JSON variant to parse";
  for (const std::string& variant : variants) {
    bool seen = false;
    for (const std::string* earlier : tried) seen = seen || *earlier == variant;
    if (seen) continue;
    tried.push_back(&variant);
    try {
      return json::parse(variant);
    } catch (const json::ParseError& error) {
      last_error = error.what();
    }
  }
  if (std::optional<Json> relaxed = RelaxedReader(candidate).read()) return std::move(*relaxed);
  // The first variant is always tried, so the message here comes from the strict parser, not from
  // the initial text.
  throw LlmJsonParseError(last_error);
}

}  // namespace quorvia::llm
