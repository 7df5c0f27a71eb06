// UTF-8 text helpers. Every "first N characters", length limit and cut in the system counts Unicode code
// points; trimming and splitting treat Unicode white space (U+3000, U+00A0, ...) as blanks.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::text {

// Decoding. Invalid sequences decode as U+FFFD one byte at a time, so nothing is ever dropped silently.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Byte length of the valid character that starts at pos (pos < s.size()); 0 when the bytes there are no valid
// sequence (the decoding then reads that one byte as U+FFFD).
inline std::size_t valid_char_length(std::string_view s, std::size_t pos);
// Replaces every invalid byte sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Leaves out every byte that does not start or continue a valid sequence.
std::string drop_invalid_utf8(std::string_view s);

// Code-point length and cuts; a cut never splits a character.
std::size_t length(std::string_view s);
std::string head(std::string_view s, std::size_t max_chars);  // first max_chars code points
std::string tail(std::string_view s, std::size_t max_chars);  // last max_chars code points
// Byte offset just past the first max_chars code points (s.size() when s has no more).
std::size_t offset_after_chars(std::string_view s, std::size_t max_chars);
// Byte-bounded cut for rules that count bytes: at most max_bytes bytes, a broken trailing character left out.
std::string head_bytes(std::string_view s, std::size_t max_bytes);
std::string tail_bytes(std::string_view s, std::size_t max_bytes);  // a broken leading character left out

// White space for trimming, splitting and blank checks: tab, line feed, U+000B, U+000C, carriage return, U+001C to
// U+001F, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t cp);
// A CJK unified ideograph of the basic block (U+4E00 to U+9FFF): the ideographs the search and the keys treat as
// one script.
inline bool is_cjk(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space
// The trimmed text; none for none, and for a text that is blank.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> value);
// A text that is there and not blank.
inline bool has_text(const std::optional<std::string>& value) { return value && !is_blank(*value); }
// A text that is there and not empty (white space alone counts).
inline bool is_present(const std::optional<std::string>& value) { return value && !value->empty(); }
// The same cuts as views into s, for callers that only look at the piece.
std::string_view trim_view(std::string_view s);
std::string_view ltrim_view(std::string_view s);
std::string_view rtrim_view(std::string_view s);
// Byte length of the white-space character that starts at pos (pos < s.size()), 0 when the character there is
// none. White space is always valid UTF-8 and starts with a byte that begins a character, so a scan may test
// every byte position without decoding.
inline std::size_t space_length_at(std::string_view s, std::size_t pos);

// Splits at every occurrence of sep (sep non-empty); pieces kept as they are.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
// Comma lists of settings: split at commas, each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_trimmed(std::string_view s, char sep = ',');
// Every run of white space becomes one blank; the result is trimmed.
std::string collapse_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lower and upper case by Unicode's full case mappings for ASCII, Latin-1 Supplement, Latin Extended-A
// (U+0100..017F), Greek (U+0370..03FF), Cyrillic with its supplement (U+0400..052F) and full-width Latin
// letters (U+FF21..FF5A), including the expanding cases (ß -> "SS", İ -> "i̇"). Every other character, and every
// invalid byte, is left as it is; the context rule for a word-final sigma is not applied (Σ always lowers to σ).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// ---- the per-character tests, inline: the scans of every text run through them ----

namespace detail {

// Length of the valid sequence at p with `avail` bytes left (avail >= 1), 0 when it is invalid. The second byte's
// allowed range rules out overlongs, surrogates and code points past U+10FFFF.
inline std::size_t sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    const unsigned b1 = p[1];
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    const unsigned b1 = p[1];
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// What a byte says about white space starting there: 0 never, 1 an ASCII blank, 2 the first byte of one of the
// multi-byte blanks (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
inline constexpr std::array<unsigned char, 256> kSpaceStart = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = 1;
  for (int c = 0x1C; c <= 0x20; ++c) t[c] = 1;
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = 2;
  return t;
}();

// The multi-byte blanks by their bytes: a valid sequence decodes only from its own bytes.
inline std::size_t multibyte_space_length(const unsigned char* p, std::size_t avail) {
  if (avail < 2) return 0;
  const unsigned b0 = p[0], b1 = p[1];
  if (b0 == 0xC2) return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  if (avail < 3) return 0;
  const unsigned b2 = p[2];
  switch (b0) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace detail

inline std::size_t valid_char_length(std::string_view s, std::size_t pos) {
  return detail::sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
}

inline std::size_t space_length_at(std::string_view s, std::size_t pos) {
  const unsigned char kind = detail::kSpaceStart[static_cast<unsigned char>(s[pos])];
  if (kind < 2) return kind;
  return detail::multibyte_space_length(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
}

}  // namespace quorvia::text
