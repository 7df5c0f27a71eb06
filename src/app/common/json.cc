#include "app/common/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/common/text.h"

namespace quorvia::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Strings of at least this many bytes (a file sent as base64 text, a document's text) get paths of their own when
// read and written.
constexpr std::size_t kLongString = 64 * 1024;

// Eight bytes at a time: a word's bytes below `n` (n <= 0x80) or equal to `c` set their high bits. Nonzero exactly
// when some byte is one (a borrow may mark bytes above a true one, never a word without one).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t c) { return bytes_below(word ^ (kOnes * c), 1); }

std::uint64_t word_at(std::string_view s, std::size_t pos) {
  std::uint64_t word;
  std::memcpy(&word, s.data() + pos, sizeof word);
  return word;
}

// Where the run of bytes from `pos` that need no escape ends, or a point of it from which the caller looks on (a
// multiple of 16 bytes from `pos`): printable ASCII but the quote and the backslash (and DEL when `ascii`), sixteen
// bytes at a time where the processor compares sixteen at once.
std::size_t plain_ascii_prefix(std::string_view s, std::size_t pos, bool ascii) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                del = _mm_set1_epi8(ascii ? 0x7f : '"');
  for (; pos + 16 <= s.size(); pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    // A signed compare: bytes from 0x80 on are negative, so below the space as the control characters are.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    if (_mm_movemask_epi8(special) != 0) break;
  }
#else
  (void)ascii;
#endif
  return pos;
}

struct Style {
  const char* item_sep;  // between members on one line
  const char* key_sep;
  int indent;  // < 0: one line
  bool ascii;
  bool sort_keys = false;  // members of every object by key (byte order of UTF-8 is code-point order)
};

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// Always escaped: quote and backslash as \" and \\, \n \r \t \b \f in their short forms, every other control
// character below U+0020 as \u00XX (lower-case hex). The ASCII styles also write DEL and every non-ASCII
// character as \uXXXX (a surrogate pair above U+FFFF). Invalid UTF-8 is written as U+FFFD.
void write_string(std::string& out, std::string_view s, bool ascii) {
  // Room for a long text and what follows it, so that it is copied once.
  if (s.size() >= kLongString) out.reserve(out.size() + s.size() + kLongString);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      // A run of characters that need no escape is copied at once (large texts are mostly such runs).
      std::size_t end = plain_ascii_prefix(s, pos, ascii);
      for (; end + 8 <= s.size(); end += 8) {
        const std::uint64_t w = word_at(s, end);
        if ((bytes_below(w, 0x20) | (w & kHighs) | bytes_equal(w, '"') | bytes_equal(w, '\\') |
             (ascii ? bytes_equal(w, 0x7f) : 0)) != 0) {
          break;
        }
      }
      while (end < s.size()) {
        const auto d = static_cast<unsigned char>(s[end]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || (ascii && d == 0x7f)) break;
        ++end;
      }
      if (end > pos) {
        out.append(s.substr(pos, end - pos));
        pos = end;
        continue;
      }
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (ascii && c == 0x7f)) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    // A whole run of non-ASCII bytes is decoded at once.
    std::size_t end = pos;
    while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
    const std::string_view run = s.substr(pos, end - pos);
    if (!ascii) {
      if (text::is_valid_utf8(run)) {
        out.append(run);
      } else {
        out += text::sanitize_utf8(run);
      }
    } else {
      for (char32_t cp : text::to_u32(run)) {
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_u_escape(out, static_cast<unsigned>(cp));
        }
      }
    }
    pos = end;
  }
  out += '"';
}

void newline(std::string& out, const Style& style, std::size_t depth) {
  if (style.indent < 0) return;
  out += '\n';
  out.append(depth * static_cast<std::size_t>(style.indent), ' ');
}

void write_scalar(std::string& out, const Json& v, const Style& style) {
  switch (v.type()) {
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style.ascii);
      break;
    case Json::value_t::binary:
      out += v.dump();  // never produced by our own parsing; nlohmann's own form
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
    default:  // numbers, booleans, null: nlohmann's forms (shortest round-trip floats)
      out += v.dump();
  }
}

// Iterative so that deeply nested input cannot exhaust the stack.
std::string serialize(const Json& root, const Style& style) {
  struct Frame {
    Json::const_iterator it, end;
    bool object;
    bool first;
    std::vector<Json::const_iterator> sorted;  // the members in key order, when keys are sorted
    std::size_t next = 0;
    bool done() const { return sorted.empty() ? it == end : next == sorted.size(); }
    Json::const_iterator take() { return sorted.empty() ? it++ : sorted[next++]; }
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (!v.is_object() && !v.is_array()) {
      write_scalar(out, v, style);
      return;
    }
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out += v.is_object() ? '{' : '[';
    Frame frame{.it = v.cbegin(), .end = v.cend(), .object = v.is_object(), .first = true, .sorted = {}};
    if (style.sort_keys && v.is_object()) {
      frame.sorted.reserve(v.size());
      for (auto it = v.cbegin(); it != v.cend(); ++it) frame.sorted.push_back(it);
      std::stable_sort(frame.sorted.begin(), frame.sorted.end(),
                       [](const Json::const_iterator& a, const Json::const_iterator& b) { return a.key() < b.key(); });
    }
    stack.push_back(std::move(frame));
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.done()) {
      const bool object = top.object;
      stack.pop_back();
      newline(out, style, stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (!top.first) out += style.item_sep;
    top.first = false;
    newline(out, style, stack.size());
    const Json::const_iterator member = top.take();
    if (top.object) {
      write_string(out, member.key(), style.ascii);
      out += style.key_sep;
    }
    const Json& child = *member;
    open(child);  // may push: `top` is not used after this
  }
  return out;
}

// Where the text first opens a level beyond max_depth, strings skipped; npos when it never does. Run only once the
// parser stopped there, so the text up to that point is valid JSON and its brackets are the parser's.
std::size_t too_deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Long strings are found and checked by a pass of their own and copied into the value whole: nlohmann's lexer
// appends every character of a string to its token one at a time, so a file sent as base64 text inside a body
// (tens of megabytes) would take a quarter of a second to read.

// One long string of the text: its content runs from the byte after `open` (its opening quote) to `close` (its
// closing quote), and it is the `ordinal`-th string of the document, keys and values counted alike in text order.
struct LongString {
  std::size_t open;
  std::size_t close;
  std::size_t ordinal;
};

// Where the string opened at `open` closes: its first quote that an even run of backslashes precedes; npos when it
// never closes.
std::size_t string_close(std::string_view text, std::size_t open) {
  for (std::size_t from = open + 1; from < text.size();) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t escapes = 0;
    while (at - escapes > open + 1 && text[at - escapes - 1] == '\\') ++escapes;
    if (escapes % 2 == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The content reads as itself: no escape, no control character, valid UTF-8.
bool is_plain_content(std::string_view content) {
  std::uint64_t bad = 0;
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= content.size(); i += 8) {
    const std::uint64_t w = word_at(content, i);
    bad |= bytes_below(w, 0x20) | bytes_equal(w, '\\');
    high |= w;
  }
  for (; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c < 0x20 || c == '\\') return false;
    high |= c;
  }
  if (bad != 0) return false;
  return (high & kHighs) == 0 || text::is_valid_utf8(content);
}

// The long strings of a text that read as themselves, in text order. Every quote outside a string opens one, as in
// any valid document; for an invalid one the list may be wrong, which the caller notices by the parse failing.
std::vector<LongString> long_plain_strings(std::string_view text) {
  std::vector<LongString> out;
  std::size_t ordinal = 0;
  for (std::size_t from = 0; from < text.size(); ++ordinal) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) break;
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    const std::size_t close = string_close(text, open);
    if (close == std::string_view::npos) break;
    if (close - open - 1 >= kLongString && is_plain_content(text.substr(open + 1, close - open - 1))) {
      out.push_back(LongString{.open = open, .close = close, .ordinal = ordinal});
    }
    from = close + 1;
  }
  return out;
}

// The text with the content of each long string left out (each becomes ""), the rest as written.
std::string without_long_strings(std::string_view text, const std::vector<LongString>& longs) {
  std::string out;
  std::size_t from = 0;
  for (const LongString& s : longs) {
    out.append(text.substr(from, s.open + 1 - from));
    from = s.close;
  }
  out.append(text.substr(from));
  return out;
}

// nlohmann's own document builder, stopped at the first level beyond the limit (counting here costs nothing,
// where its parser callback slows parsing a hundredfold) and at the first error, whose position it keeps.
// Given the long strings of the original text, it reads a text without their content and puts each one, copied
// once, where its empty stand-in went.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t max_depth, std::string_view original = {},
                 const std::vector<LongString>* longs = nullptr)
      : dom_(root, /*allow_exceptions=*/false),
        root_(root),
        max_depth_(max_depth),
        original_(original),
        longs_(longs) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) {
    if (longs_ == nullptr) return dom_.string(v);
    const std::optional<std::string_view> content = next_string();
    if (!content) return dom_.string(v);
    dom_.string(v);
    slot_just_written()->get_ref<std::string&>().assign(*content);
    return true;
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& k) {
    if (longs_ == nullptr) return dom_.key(k);
    if (const std::optional<std::string_view> content = next_string()) k.assign(*content);
    path_.back().key = k;
    return dom_.key(k);
  }
  bool start_object(std::size_t n) { return enter(false) && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter(true) && dom_.start_array(n); }
  bool end_object() {
    leave();
    return dom_.end_object();
  }
  bool end_array() {
    leave();
    return dom_.end_array();
  }

  // position counts the bytes read, the failing one included; an overflowing number is read whole first.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    const bool overflow = dynamic_cast<const Json::out_of_range*>(&e) != nullptr;
    const std::size_t offset = overflow ? position - std::min(position, token.size()) : position - (position > 0);
    failure_ = ParseError(e.what(), offset);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::optional<ParseError>& failure() { return failure_; }

 private:
  // An open array, or an object with the last key read in it.
  struct Level {
    bool array;
    std::string key;
  };

  bool enter(bool array) {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (longs_ != nullptr) path_.push_back(Level{array, {}});
    return true;
  }

  void leave() {
    --depth_;
    if (longs_ != nullptr) path_.pop_back();
  }

  // The content of the long string that the string just read stands for; none when it is an ordinary one.
  std::optional<std::string_view> next_string() {
    const std::size_t ordinal = ordinal_++;
    if (next_long_ >= longs_->size() || (*longs_)[next_long_].ordinal != ordinal) return std::nullopt;
    const LongString& s = (*longs_)[next_long_++];
    return original_.substr(s.open + 1, s.close - s.open - 1);
  }

  // The value the builder wrote last: the last item of the innermost array, or the member of the innermost
  // object under its last key (the first member of that name, as the builder writes repeated keys there).
  Json* slot_just_written() {
    Json* at = &root_;
    for (const Level& level : path_) at = level.array ? &at->back() : &*at->find(level.key);
    return at;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  Json& root_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<ParseError> failure_;
  std::string_view original_;
  const std::vector<LongString>* longs_;
  std::vector<Level> path_;
  std::size_t ordinal_ = 0;
  std::size_t next_long_ = 0;
};

// Reads a text that holds long strings with those strings left out of what the lexer sees. True when it is one
// document within the depth limit; otherwise `value` is left null.
bool read_with_long_strings(std::string_view text, const std::vector<LongString>& longs, std::size_t max_depth,
                            Json& value) {
  const std::string rest = without_long_strings(text, longs);
  BoundedBuilder builder(value, max_depth, text, &longs);
  if (Json::sax_parse(rest.begin(), rest.end(), &builder)) return true;
  value = Json();
  return false;
}

// Fills `value` and returns nullopt, or returns why the text is not one document within the depth limit.
std::optional<ParseError> read_document(std::string_view text, std::size_t max_depth, Json& value) {
  if (text.size() >= kLongString) {
    const std::vector<LongString> longs = long_plain_strings(text);
    // A text that fails this way is read again as written, so that the error and its offset are the parser's own.
    if (!longs.empty() && read_with_long_strings(text, longs, max_depth, value)) return std::nullopt;
  }
  BoundedBuilder builder(value, max_depth);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  value = Json();
  if (builder.too_deep()) {
    const std::size_t offset = too_deep_offset(text, max_depth);
    return ParseError("JSON nests deeper than " + std::to_string(max_depth) + " levels",
                      offset == std::string_view::npos ? 0 : offset);
  }
  if (builder.failure()) return std::move(builder.failure());
  return ParseError("not a JSON document", 0);
}

}  // namespace

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_compact(value);
}

std::string dump_compact(const Json& value) {
  return serialize(value, Style{.item_sep = ",", .key_sep = ":", .indent = -1, .ascii = false});
}
std::string dump_display(const Json& value) {
  return serialize(value, Style{.item_sep = ", ", .key_sep = ": ", .indent = -1, .ascii = false});
}
std::string dump_pretty(const Json& value, int indent) {
  return serialize(value, Style{.item_sep = ",", .key_sep = ": ", .indent = indent < 0 ? 0 : indent, .ascii = false});
}
std::string dump_display_ascii(const Json& value) {
  return serialize(value, Style{.item_sep = ", ", .key_sep = ": ", .indent = -1, .ascii = true});
}
std::string dump_compact_ascii(const Json& value) {
  return serialize(value, Style{.item_sep = ",", .key_sep = ":", .indent = -1, .ascii = true});
}
std::string dump_sorted(const Json& value) {
  return serialize(value, Style{.item_sep = ",", .key_sep = ":", .indent = -1, .ascii = false, .sort_keys = true});
}

std::optional<Json> try_parse(std::string_view text, std::size_t max_depth) {
  Json value;
  if (read_document(text, max_depth, value)) return std::nullopt;
  return value;
}

Json parse(std::string_view text, std::size_t max_depth) {
  Json value;
  if (std::optional<ParseError> failure = read_document(text, max_depth, value)) throw std::move(*failure);
  return value;
}

const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json overlay(const Json& base, const Json& top) {
  Json out = base.is_object() ? base : Json::object();
  if (top.is_object()) {
    for (const auto& [key, value] : top.items()) out[key] = value;
  }
  return out;
}

std::string get_string(const Json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

bool is_true(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

bool is_truthy(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && truthy(*it);
}

}  // namespace quorvia::json
