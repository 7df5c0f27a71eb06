// Reading the syntax of a PDF file for the content scan: tokens found by search and objects read from an offset.
#include "app/common/pdf_lexer.h"

#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvia::doctext::pdf {
namespace {

// Reads PDF syntax from a byte view that has to outlive the Lexer. The free functions check
// whether text found by a search is a token of its own; the Lexer moves pos_ forward through the
// bytes, with parse() building an Obj tree and skip_value() passing over a value unkept. Both hand
// strings and names to literal(), hex() and name(), which expect the opening byte to be passed
// already. A false from parse() means input that ended early or made no value, and pos_ may have
// moved by then.
constexpr int kMaxObjectDepth = 64;  // nesting kept when an object is read; deeper values are skipped

// The other side of starts_token: a token found at a search ends where no regular byte follows it.
bool ends_token(std::string_view s, std::size_t end) {
  return end >= s.size() || !is_regular(static_cast<unsigned char>(s[end]));
}

}  // namespace

bool starts_token(std::string_view s, std::size_t pos) {
  return pos == 0 || !is_regular(static_cast<unsigned char>(s[pos - 1]));
}

// Goes on one byte after a rejected hit. For "obj" in "endobj 5 0 obj" the hit at 3 follows a
// regular byte and is refused, and the one at 11 is returned.
std::size_t find_token(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t i = s.find(word, from); i != std::string_view::npos; i = s.find(word, i + 1)) {
    if (starts_token(s, i) && ends_token(s, i + word.size())) return i;
  }
  return std::string_view::npos;
}

std::optional<int> small_integer(std::string_view digits) {
  // Ten digits hold any int and cannot overflow the long long; 2147483648 passes here and is
  // refused by the INT_MAX check. Signs are refused as well, so the result is never negative.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// A comment is passed up to its line break, which the next turn of the loop takes as white space.
void Lexer::skip_space() {
  while (pos_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (is_white(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
}

// Moves pos_ to the start of the word but not past it, which lets callers step over it by adding
// its size. The word is empty at the end of the data or before a delimiter.
std::string_view Lexer::peek_word() {
  skip_space();
  std::size_t end = pos_;
  while (end < s_.size() && is_regular(static_cast<unsigned char>(s_[end]))) ++end;
  return s_.substr(pos_, end - pos_);
}

bool Lexer::take(std::string_view word) {
  if (peek_word() != word) return false;
  pos_ += word.size();
  return true;
}

// Expects a fresh Obj: arrays and dictionaries append to `out`, and "null" leaves it as it is.
bool Lexer::parse(Obj& out, int depth) {
  skip_space();
  if (pos_ >= s_.size()) return false;
  // A value nested too deeply comes back as null with success, so its container stays readable.
  // skip_value() counts brackets in a loop, so the call stack grows no further.
  if (depth > kMaxObjectDepth) return skip_value();
  const char c = s_[pos_];
  if (c == '/') {
    ++pos_;
    out.kind = Obj::Kind::kName;
    out.text = name();
    return true;
  }
  if (c == '(') {
    ++pos_;
    out.kind = Obj::Kind::kString;
    out.text = literal();
    return true;
  }
  if (c == '[') {
    ++pos_;
    out.kind = Obj::Kind::kArray;
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      Obj item;
      if (!parse(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    }
  }
  if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
    pos_ += 2;
    out.kind = Obj::Kind::kDict;
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '>') {
        // A single ">" closes the dictionary too.
        pos_ += pos_ + 1 < s_.size() && s_[pos_ + 1] == '>' ? 2 : 1;
        return true;
      }
      if (s_[pos_] != '/') {
        // Not a key: passed over, as a reader that recovers would.
        if (!skip_value()) return false;
        continue;
      }
      ++pos_;
      std::string key = name();
      Obj value;
      if (!parse(value, depth + 1)) return false;
      // Both lists grow together and only after the value was read, because Obj::get() uses the
      // index of a key for its value. Of duplicate keys, get() finds the first.
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(value));
    }
  }
  if (c == '<') {
    ++pos_;
    out.kind = Obj::Kind::kString;
    out.text = hex();
    return true;
  }
  const std::string_view word = peek_word();
  // A stray delimiter such as ")" or "}". Stepping over it keeps a caller that tries again from
  // standing still.
  if (word.empty()) {
    ++pos_;
    return false;
  }
  pos_ += word.size();
  if (word == "true" || word == "false") {
    out.kind = Obj::Kind::kBool;
    out.number = word == "true" ? 1 : 0;
    return true;
  }
  if (word == "null") return true;
  // from_chars() takes a leading minus but no plus.
  std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
  double number = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole word has to be used up, so "12abc" is no number.
  if (error != std::errc() || stop != digits.data() + digits.size()) return false;
  out.kind = Obj::Kind::kNumber;
  out.number = number;
  // Looks ahead for a reference. In "12 0 R" all three words are taken; in "[12 0 5]" the third is
  // not "R", so pos_ returns to just after 12 and the 0 is read as the next item.
  if (const std::optional<int> num = small_integer(word)) {
    const std::size_t save = pos_;
    const std::string_view gen_word = peek_word();
    if (const std::optional<int> gen = small_integer(gen_word)) {
      pos_ += gen_word.size();
      if (peek_word() == "R") {
        ++pos_;
        out.kind = Obj::Kind::kRef;
        out.ref = *num;
        out.gen = *gen;
        return true;
      }
    }
    pos_ = save;
  }
  return true;
}

// Counts openings and closings without matching their kinds, and stops once the level is back at
// 0; a plain value ends after one turn. Strings are read whole, so the bracket in "[(a]b) 1]" does
// not count.
bool Lexer::skip_value() {
  int level = 0;
  do {
    skip_space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    const bool double_bracket = pos_ + 1 < s_.size() && s_[pos_ + 1] == c;
    if (c == '(') {
      ++pos_;
      literal();
    } else if (c == '<' && double_bracket) {
      pos_ += 2;
      ++level;
    } else if (c == '<') {
      ++pos_;
      hex();
    } else if (c == '>') {
      pos_ += double_bracket ? 2 : 1;
      --level;
    } else if (c == '[') {
      ++pos_;
      ++level;
    } else if (c == ']') {
      ++pos_;
      --level;
    } else if (c == '/') {
      ++pos_;
      name();
    } else {
      const std::string_view word = peek_word();
      // A delimiter with no case of its own gives an empty word; one byte is passed so that the
      // loop advances.
      pos_ += word.empty() ? 1 : word.size();
    }
  } while (level > 0);
  return true;
}

std::string Lexer::name() {
  std::string out;
  while (pos_ < s_.size() && is_regular(static_cast<unsigned char>(s_[pos_]))) {
    const char c = s_[pos_++];
    // "A#20B" becomes "A B". A "#" without two hex digits after it is kept as an ordinary byte.
    if (c == '#' && pos_ + 1 < s_.size()) {
      const int high = hex_value(static_cast<unsigned char>(s_[pos_]));
      const int low = hex_value(static_cast<unsigned char>(s_[pos_ + 1]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        pos_ += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Inner parentheses that balance belong to the text: "(a(b)c)" gives "a(b)c". Without a closing
// one, everything to the end of the data is taken.
std::string Lexer::literal() {
  std::string out;
  int depth = 1;
  while (pos_ < s_.size()) {
    const char c = s_[pos_++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) break;
    } else if (c == '\\' && pos_ < s_.size()) {
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        // A backslash before a line break joins the lines; CR LF counts as one break.
        case '\r':
          if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
          continue;
        case '\n':
          continue;
        default:
          break;
      }
      // One to three octal digits: "\053" is 5 * 8 + 3 = 43, a "+", and "\0053" is byte 5 followed
      // by a "3". The mask below brings "\777", 511, down to 255.
      if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
          value = value * 8 + (s_[pos_++] - '0');
        }
        out += static_cast<char>(value & 0xFF);
        continue;
      }
      // The backslash is dropped and the byte kept, so an escaped parenthesis does not change the
      // depth.
      out += e;
      continue;
    }
    out += c;
  }
  return out;
}

std::string Lexer::hex() {
  std::string out;
  int high = -1;
  while (pos_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '>') break;
    const int v = hex_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  // A last digit without a partner counts as if a 0 followed: "<901FA>" gives 90 1F A0.
  if (high >= 0) out += static_cast<char>(high * 16);
  return out;
}

}  // namespace quorvia::doctext::pdf
