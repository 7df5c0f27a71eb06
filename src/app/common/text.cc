#include "app/common/text.h"

#include <algorithm>

namespace quorvia::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded character: its code point and byte length. Invalid input yields U+FFFD for a single byte.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte (rules out overlongs and surrogates)
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (pos + need >= s.size()) return {kReplacement, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just past the first max_chars characters.
std::size_t offset_after_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) pos += decode_at(s, pos).len;
  return pos;
}

// Offsets of the first character that is not white space, and just past the last one.
std::size_t content_begin(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    Decoded d = decode_at(s, pos);
    if (!is_space(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

std::size_t content_end(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    Decoded d = decode_at(s, pos);
    pos += d.len;
    if (!is_space(d.cp)) end = pos;
  }
  return end;
}

// Single-character case pairs of the covered blocks. Returns the code point itself when it has no pair.
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return c;  // handled by the caller ("i" + combining dot)
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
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
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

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

template <class Map>
std::string map_chars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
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
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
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
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_at(s, pos);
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

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_at(s, pos);
    if (!d.valid) return false;
    pos += d.len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_at(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.len;
  }
  return out;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_at(s, pos);
    if (d.valid) out.append(s.substr(pos, d.len));
    pos += d.len;
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos).len;
  return n;
}

std::string head(std::string_view s, std::size_t max_chars) {
  return std::string(s.substr(0, offset_after_chars(s, max_chars)));
}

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
    if (pos + len > max_bytes) break;
    pos += len;
  }
  return std::string(s.substr(0, pos));
}

std::string tail_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(s[start])) ++start;
  return std::string(s.substr(start));
}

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

std::string trim(std::string_view s) {
  const std::size_t begin = content_begin(s);
  if (begin == s.size()) return {};
  const std::size_t end = content_end(s);
  return std::string(s.substr(begin, end - begin));
}

std::string ltrim(std::string_view s) { return std::string(s.substr(content_begin(s))); }

std::string rtrim(std::string_view s) { return std::string(s.substr(0, content_end(s))); }

bool is_blank(std::string_view s) { return content_begin(s) == s.size(); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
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
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0, piece = std::string_view::npos;
  while (pos < s.size()) {
    Decoded d = decode_at(s, pos);
    if (is_space(d.cp)) {
      if (piece != std::string_view::npos) {
        out.emplace_back(s.substr(piece, pos - piece));
        piece = std::string_view::npos;
      }
    } else if (piece == std::string_view::npos) {
      piece = pos;
    }
    pos += d.len;
  }
  if (piece != std::string_view::npos) out.emplace_back(s.substr(piece));
  return out;
}

std::vector<std::string> split_trimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::string& piece : split(s, std::string_view(&sep, 1))) {
    std::string t = trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string collapse_whitespace(std::string_view s) { return join(split_whitespace(s), " "); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string to_lower(std::string_view s) {
  return map_chars(s, [](std::string& out, char32_t cp) {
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
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace quorvia::text
