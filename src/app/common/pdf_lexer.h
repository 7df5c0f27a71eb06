// The syntax of a PDF file as the content scan reads it: the classes of its bytes, keywords and numbers found by
// searching the bytes, and the objects (names, strings, numbers, arrays, dictionaries, references) read from an
// offset, with a bound on their nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::doctext::pdf {

inline bool is_white(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool is_delim(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
inline bool is_regular(unsigned char c) { return !is_white(c) && !is_delim(c); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A keyword or number found by searching the bytes is one the reader may read only where it is a token of its
// own: "1355 0 obj" defines object 1355, never 355, and "Mytrailer" is no trailer.
bool starts_token(std::string_view s, std::size_t pos);

// Where `word` next stands as a token of its own, at or after `from`; npos when nowhere.
std::size_t find_token(std::string_view s, std::string_view word, std::size_t from);

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int> small_integer(std::string_view digits);

struct Obj {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kName, kString, kArray, kDict, kRef };
  Kind kind = Kind::kNull;
  double number = 0;
  int ref = 0;
  int gen = 0;
  std::string text;               // a name without its "/", or the bytes of a string
  std::vector<std::string> keys;  // a dictionary's keys, beside their values in `items`
  std::vector<Obj> items;         // an array's items or a dictionary's values

  const Obj* get(std::string_view key) const {
    if (kind != Kind::kDict) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  bool is_name(std::string_view name) const { return kind == Kind::kName && text == name; }
  bool is_dict() const { return kind == Kind::kDict; }
};

class Lexer {
 public:
  Lexer(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  void skip_space();
  std::string_view peek_word();

  // Passes over `word` when it is the next token.
  bool take(std::string_view word);

  bool parse(Obj& out, int depth = 0);

  // Passes over one value without keeping it (balanced brackets, strings as a whole).
  bool skip_value();

 private:
  std::string name();
  std::string literal();
  std::string hex();

  std::string_view s_;
  std::size_t pos_;
};

}  // namespace quorvia::doctext::pdf
