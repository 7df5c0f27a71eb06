/*
 * Handles UTF-8 text held in byte strings: decoding and encoding, repair, cutting by characters or
 * bytes, trimming, splitting, case mapping and replacing. Decoding goes through sequence_length(),
 * and an invalid byte counts as one character of its own, so the counting, cutting and converting
 * functions agree on where characters begin. Long runs of ASCII are skipped eight bytes at a time
 * before anything is decoded. The functions share no mutable state; the *_view functions return
 * views into the caller's storage, which must outlive them, while the others return owned strings,
 * offsets or flags.
 */
#include "app/common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvia::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
// The top bit of each of eight bytes; a byte is ASCII exactly when that bit is clear.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The cast matters because char may be signed: bytes from 0x80 up would turn negative and break
// both comparisons and table lookups.
inline unsigned char byte_at(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

// True when the 8 bytes at p are all ASCII.
inline bool ascii_word(const char* p) {
  std::uint64_t w;
  // memcpy allows a read at any alignment. Byte order does not matter, since the mask is the same
  // for each byte.
  std::memcpy(&w, p, sizeof w);
  return (w & kHighBits) == 0;
}

using detail::kSpaceStart;
using detail::multibyte_space_length;
using detail::sequence_length;

// One decoded character: its code point and byte length. Invalid input yields U+FFFD for a single byte.
struct Decoded {
  char32_t cp;
  std::size_t len;
  // Tells a genuine U+FFFD in the text from one that stands for a bad byte; map_chars() needs the
  // difference.
  bool valid;
};

// Needs pos < s.size(). The length is at least 1 even for invalid input, so a loop that advances
// by it always ends.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  switch (sequence_length(p, s.size() - pos)) {
    case 1:
      return {p[0], 1, true};
    case 2:
      return {static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
    case 3:
      // Example: E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = U+4E2D.
      return {static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
    case 4:
      return {static_cast<char32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                    (p[3] & 0x3F)),
              4, true};
    default:
      return {kReplacement, 1, false};
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the white-space character that ends at `end` (0 < end), 0 when the character there is none.
// Every character of a forward decoding starts at a byte that is no continuation byte, and blanks are valid
// sequences, so a blank's bytes just before `end` (a character boundary) are that last character.
inline std::size_t space_before(std::string_view s, std::size_t end) {
  const unsigned char last = byte_at(s, end - 1);
  // For an ASCII byte the table entry is itself the length to return.
  if (last < 0x80) return kSpaceStart[last];
  // U+0085 and U+00A0 are the only two-byte blanks. C2 is never a continuation byte, so finding it
  // here settles that the last character has two bytes.
  if (end >= 2 && byte_at(s, end - 2) == 0xC2) return last == 0x85 || last == 0xA0 ? 2 : 0;
  if (end >= 3) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + end - 3;
    if (kSpaceStart[p[0]] == 2 && multibyte_space_length(p, 3) == 3) return 3;
  }
  return 0;
}

// Offsets of the first character that is not white space, and just past the last one.
std::size_t content_begin(std::string_view s) {
  // Stays at 0 when s starts with content and reaches s.size() when s is empty or all blanks,
  // which is_blank() and trim_view() test for.
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = space_length_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Walks backwards one blank at a time, so only the trailing blanks are examined and not the whole
// text; gives 0 for an all-blank s.
std::size_t content_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return end;
}

// Moves pos past ASCII (eight bytes at a time) and valid three-byte characters whose second byte may be any
// continuation byte (leads E1..EC, EE, EF: CJK and most of the BMP), counting them into `chars`; stops at
// anything else, which the caller decodes.
inline std::size_t skip_plain(const unsigned char* p, std::size_t n, std::size_t pos, std::size_t& chars) {
  for (;;) {
    // The bound keeps the eight-byte read inside the text; the last few bytes take the single-byte
    // branch below.
    if (pos + 8 <= n && ascii_word(reinterpret_cast<const char*>(p) + pos)) {
      pos += 8;
      chars += 8;
      continue;
    }
    if (pos >= n) return pos;
    const unsigned b = p[pos];
    if (b < 0x80) {
      ++pos;
      ++chars;
      continue;
    }
    // E0 and ED are left to the caller because their second byte is restricted: E0 could start an
    // overlong form and ED a surrogate. F0 and above, two-byte leads and stray bytes also end the
    // loop.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && pos + 3 <= n && (p[pos + 1] & 0xC0) == 0x80 &&
        (p[pos + 2] & 0xC0) == 0x80) {
      pos += 3;
      ++chars;
      continue;
    }
    return pos;
  }
}

// Appends the valid sequences of s, each invalid byte as `invalid` (U+FFFD, or nothing).
void append_repaired(std::string& out, std::string_view s, std::string_view invalid) {
  std::size_t pos = 0, run = 0;  // [run, pos) is valid and not yet copied
  while (pos < s.size()) {
    if (pos + 8 <= s.size() && ascii_word(s.data() + pos)) {
      pos += 8;
      continue;
    }
    const std::size_t n = valid_char_length(s, pos);
    if (n != 0) {
      pos += n;
      continue;
    }
    // Copies the pending valid run in one piece before the bad byte is dealt with.
    out.append(s.substr(run, pos - run));
    out.append(invalid);
    // Steps over one byte only, so a three-byte character cut to two bytes yields two
    // replacements, not one.
    run = ++pos;
  }
  out.append(s.substr(run));
}

// Offset of the first invalid sequence, s.size() when there is none.
std::size_t first_invalid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t pos = 0, chars = 0;
  for (;;) {
    // The character count is a by-product here; skip_plain() keeps it for length().
    pos = skip_plain(p, s.size(), pos, chars);
    if (pos >= s.size()) return s.size();
    const std::size_t n = sequence_length(p + pos, s.size() - pos);
    if (n == 0) return pos;
    pos += n;
  }
}

// Single-character case pairs of the covered blocks. Returns the code point itself when it has no pair.
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return c;  // handled by the caller ("i" + combining dot)
    if (c == 0x178) return 0xFF;
    // In these ranges the capital is the even code point and its small letter follows: U+0100
    // gives U+0101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    // Here the parity flips, with capitals on odd code points: U+0139 gives U+013A. Testing the
    // wrong parity would move letters to a neighbouring pair.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    // U+03A2 is skipped because no letter is assigned there; its small-letter counterpart position
    // holds the final sigma.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c == 0x370 || c == 0x372 || c == 0x376 || (c >= 0x3D8 && c <= 0x3EE && c % 2 == 0)) return c + 1;
    if (c == 0x37F) return 0x3F3;
    if (c == 0x3CF) return 0x3D7;
    if (c == 0x3F4) return 0x3B8;
    if (c == 0x3F7 || c == 0x3FA) return c + 1;
    if (c == 0x3F9) return 0x3F2;
    if (c >= 0x3FD) return c - 130;  // U+03FD..03FF pair with U+037B..037D
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
      return (c % 2 == 0) ? c + 1 : c;
    }
    // U+04C0 pairs with U+04CF, outside the pattern, which shifts the pairs between them to odd
    // capitals.
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// Largely the reverse of lower_cp(), but not a strict inverse: several small forms share one
// capital, such as U+017F and "s", or both sigmas. Capitals that take more than one code point are
// handled in to_upper() before this is called.
char32_t upper_cp(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 32;
    // Final sigma shares its capital with the ordinary sigma, so lower-casing the result gives
    // U+03C3 and not U+03C2.
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 37;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 63;
    if (c == 0x371 || c == 0x373 || c == 0x377 || (c >= 0x3D9 && c <= 0x3EF && c % 2 == 1)) return c - 1;
    if (c == 0x3F3) return 0x37F;
    if (c == 0x3D7) return 0x3CF;
    if (c == 0x3F8 || c == 0x3FB) return c - 1;
    if (c == 0x3F2) return 0x3F9;
    if (c >= 0x37B && c <= 0x37D) return c + 130;
    switch (c) {  // symbol variants upper-case to the plain capital
      case 0x3D0:
        return 0x392;
      case 0x3D1:
        return 0x398;
      case 0x3D5:
        return 0x3A6;
      case 0x3D6:
        return 0x3A0;
      case 0x3F0:
        return 0x39A;
      case 0x3F1:
        return 0x3A1;
      case 0x3F5:
        return 0x395;
      default:
        return c;
    }
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c == 0x4CF) return 0x4C0;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
      return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 0) ? c - 1 : c;
    return c;
  }
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;
  return c;
}

// Runs `map` over each valid character; the callback appends to `out` itself, so that one
// character can become several or change its byte length. The reserved size is therefore only a
// starting guess.
template <class Map>
std::string map_chars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = byte_at(s, pos);
    if (b < 0x80) {
      map(out, static_cast<char32_t>(b));
      ++pos;
      continue;
    }
    Decoded d = decode_at(s, pos);
    if (!d.valid) {
      out += s[pos];  // invalid bytes pass through untouched
    } else {
      map(out, d.cp);
    }
    pos += d.len;
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values beyond the Unicode range have no UTF-8 form; replacing them keeps the
  // appended bytes valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: U+4E2D is split into 4, 0x38 and 0x2D, giving E4 B8 AD.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Enough for any input, since each code point uses up at least one byte.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const unsigned char b = byte_at(s, pos);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++pos;
      continue;
    }
    Decoded d = decode_at(s, pos);
    // A bad byte arrives as U+FFFD, so converting back with from_u32() returns valid text
    // unchanged and invalid text repaired.
    out += d.cp;
    pos += d.len;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) { return first_invalid(s) == s.size(); }

std::string sanitize_utf8(std::string_view s) {
  // Valid input, found in a single scan, is copied as it stands; otherwise the repair starts at
  // the first bad byte and the prefix is not checked again.
  const std::size_t bad = first_invalid(s);
  if (bad == s.size()) return std::string(s);
  std::string out;
  // Each replacement turns one byte into three, so the spare 16 bytes cover eight bad bytes before
  // the string has to grow.
  out.reserve(s.size() + 16);
  out.append(s.substr(0, bad));
  append_repaired(out, s.substr(bad), kReplacementUtf8);
  return out;
}

std::string drop_invalid_utf8(std::string_view s) {
  const std::size_t bad = first_invalid(s);
  if (bad == s.size()) return std::string(s);
  std::string out;
  // Bytes are only removed, so the result never exceeds the input size.
  out.reserve(s.size());
  out.append(s.substr(0, bad));
  append_repaired(out, s.substr(bad), {});
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0, pos = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (;;) {
    pos = skip_plain(p, s.size(), pos, n);
    if (pos >= s.size()) return n;
    const std::size_t len = sequence_length(p + pos, s.size() - pos);
    // A bad byte counts as one character, as in offset_after_chars(); tail() subtracts one count
    // from the other and relies on both agreeing.
    pos += len == 0 ? 1 : len;
    ++n;
  }
}

// Byte offset just past the first max_chars characters, or s.size() when the text is shorter, so
// the result can go straight to substr().
std::size_t offset_after_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (max_chars > 0 && pos < s.size()) {
    // Eight bytes are taken at once only while at least eight characters are still wanted;
    // otherwise the unsigned count would wrap below zero.
    if (max_chars >= 8 && pos + 8 <= s.size() && ascii_word(s.data() + pos)) {
      pos += 8;
      max_chars -= 8;
      continue;
    }
    const std::size_t len = sequence_length(p + pos, s.size() - pos);
    pos += len == 0 ? 1 : len;
    --max_chars;
  }
  return pos;
}

std::string head(std::string_view s, std::size_t max_chars) {
  return std::string(s.substr(0, offset_after_chars(s, max_chars)));
}

// Counts the whole text first, then skips the surplus from the front: of "中文a" with max_chars 2,
// one of three characters is skipped and "文a" remains.
std::string tail(std::string_view s, std::size_t max_chars) {
  const std::size_t total = length(s);
  if (total <= max_chars) return std::string(s);
  return std::string(s.substr(offset_after_chars(s, total - max_chars)));
}

std::string head_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t pos = 0;
  while (pos < max_bytes) {
    const std::size_t len = decode_at(s, pos).len;
    // A character that would cross the limit is left out whole: "中文" cut to 4 bytes gives "中",
    // since the second character would end at 6.
    if (pos + len > max_bytes) break;
    pos += len;
  }
  return std::string(s.substr(0, pos));
}

std::string tail_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // May land inside a character; moving forward past continuation bytes drops the partial one. For
  // "中文" and 4 bytes, start goes from 2 to 3 and "文" remains.
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(s[start])) ++start;
  return std::string(s.substr(start));
}

// Zero-width characters such as U+200B are not blanks here. space_before() spells out U+0085 and
// U+00A0 by their bytes, so a change to this set has to be made there too, or trimming will
// disagree with it.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_view(std::string_view s) {
  const std::size_t begin = content_begin(s);
  // For an all-blank text content_end() is 0, below begin, and the subtraction in the next step
  // would wrap around.
  if (begin == s.size()) return {};
  return s.substr(begin, content_end(s) - begin);
}

std::string_view ltrim_view(std::string_view s) { return s.substr(content_begin(s)); }

std::string_view rtrim_view(std::string_view s) { return s.substr(0, content_end(s)); }

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string ltrim(std::string_view s) { return std::string(ltrim_view(s)); }

// An absent value and one that is empty or all blanks both come back as nullopt, so a returned
// string always has content.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_view(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string rtrim(std::string_view s) { return std::string(rtrim_view(s)); }

bool is_blank(std::string_view s) { return content_begin(s) == s.size(); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without start ever advancing, so the text
  // is returned as one piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  // The rest after the last separator is kept even when empty: "a,,b" gives "a", "", "b", and an
  // empty text gives one empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  // Blanks start at bytes that begin a character, so testing every byte position finds exactly the blanks a
  // decoding would find.
  std::vector<std::string> out;
  // npos in `piece` means that no piece is open; otherwise it is the offset where the current one
  // began.
  std::size_t pos = 0, piece = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t blank = space_length_at(s, pos);
    if (blank != 0) {
      if (piece != std::string_view::npos) {
        out.emplace_back(s.substr(piece, pos - piece));
        piece = std::string_view::npos;
      }
      pos += blank;
      continue;
    }
    if (piece == std::string_view::npos) piece = pos;
    ++pos;
  }
  if (piece != std::string_view::npos) out.emplace_back(s.substr(piece));
  return out;
}

std::vector<std::string> split_trimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(sep, start);
    const std::string_view t = trim_view(s.substr(start, hit == std::string_view::npos ? s.npos : hit - start));
    // Pieces that are empty after trimming are dropped, unlike in split(): "a, ,b" split at ','
    // gives "a" and "b".
    if (!t.empty()) out.emplace_back(t);
    if (hit == std::string_view::npos) break;
    start = hit + 1;
  }
  return out;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t blank = space_length_at(s, pos);
    if (blank != 0) {
      // A blank is only remembered, and only once something has been written, so leading blanks
      // vanish, trailing ones are never written and a run becomes one space: "  a \t b " gives "a
      // b".
      pending_blank = !out.empty();
      pos += blank;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += s[pos++];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  if (parts.empty()) return out;
  // The subtraction relies on the empty case having returned above; with no parts it would wrap.
  std::size_t size = sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) size += p.size();
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string to_lower(std::string_view s) {
  return map_chars(s, [](std::string& out, char32_t cp) {
    // Handled here because lower_cp() can return only one code point.
    if (cp == 0x130) {  // capital I with dot lowers to "i" + combining dot above
      out += 'i';
      append_utf8(out, 0x307);
      return;
    }
    append_utf8(out, lower_cp(cp));
  });
}

std::string to_upper(std::string_view s) {
  return map_chars(s, [](std::string& out, char32_t cp) {
    if (cp == 0xDF) {  // sharp s has no single capital
      // Lengthens the text and cannot be undone: "straße" becomes "STRASSE", which lower-cases to
      // "strasse".
      out += "SS";
      return;
    }
    if (cp == 0x149) {  // n preceded by apostrophe
      append_utf8(out, 0x2BC);
      out += 'N';
      return;
    }
    if (cp == 0x390 || cp == 0x3B0) {  // iota / upsilon with dialytika and tonos: capital + two combining marks
      append_utf8(out, cp == 0x390 ? 0x399 : 0x3A5);
      append_utf8(out, 0x308);
      append_utf8(out, 0x301);
      return;
    }
    append_utf8(out, upper_cp(cp));
  });
}

// Changes single bytes only. The bytes of multi-byte characters lie outside A to Z, so other
// letters stay as they are and the length never changes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII folding keeps lengths, so different sizes settle the answer. Non-ASCII letters must
  // agree byte for byte: "É" and "é" are unequal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same place forever, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    // Continues behind the match in the source, so matches do not overlap and inserted text is not
    // searched again: replacing "aa" with "b" in "aaa" gives "ba".
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace quorvia::text
