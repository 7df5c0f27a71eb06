#include "app/common/search_tokens.h"

#include <unordered_set>

#include "app/common/json.h"
#include "app/common/text.h"

namespace quorvia::search_tokens {

namespace {

// Scripts written without blanks between words: CJK ideographs (with extension A and the compatibility block),
// and Japanese kana.
bool is_unspaced(char32_t cp) {
  return text::is_cjk(cp) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x3040 && cp <= 0x30FF);
}

// Punctuation and symbols outside ASCII that separate words: general punctuation, CJK symbols and punctuation,
// full-width forms other than letters and digits, and the box-drawing and other symbol blocks.
bool is_separator(char32_t cp) {
  if (cp < 0x80) return !((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'));
  if (cp <= 0xBF) return cp != 0xAA && cp != 0xB5 && cp != 0xBA;  // Latin-1 punctuation, signs and blanks
  if (cp == 0xD7 || cp == 0xF7) return true;
  if (cp >= 0x2000 && cp <= 0x2BFF) return true;
  if (cp >= 0x3000 && cp <= 0x303F) return true;
  if (cp >= 0xFE30 && cp <= 0xFE4F) return true;  // CJK compatibility forms
  if (cp >= 0xFF00 && cp <= 0xFFEF) {
    const bool alnum =
        (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A);
    return !alnum;
  }
  if (cp >= 0xFFF0) return true;  // specials, the replacement character among them
  return text::is_space(cp);
}

template <class Emit>
void each_word(std::string_view text, Emit&& emit) {
  const std::u32string cps = text::to_u32(text::to_lower(text::head_bytes(text, kMaxTextBytes)));
  std::size_t i = 0;
  while (i < cps.size()) {
    const char32_t cp = cps[i];
    if (is_separator(cp)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (is_unspaced(cp)) {
      while (j < cps.size() && is_unspaced(cps[j])) ++j;
      if (j - i == 1) {
        emit(std::u32string_view(cps).substr(i, 1));
      } else {
        for (std::size_t k = i; k + 2 <= j; ++k) emit(std::u32string_view(cps).substr(k, 2));
      }
    } else {
      while (j < cps.size() && !is_separator(cps[j]) && !is_unspaced(cps[j])) ++j;
      for (std::size_t k = i; k < j; k += kMaxWordChars) {
        emit(std::u32string_view(cps).substr(k, std::min(kMaxWordChars, j - k)));
      }
    }
    i = j;
  }
}

void collect_strings(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += '\n';
  } else if (value.is_array()) {
    for (const Json& item : value) collect_strings(item, out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (key.size() >= 3 && key.compare(key.size() - 3, 3, "_id") == 0) continue;
      collect_strings(it.value(), out);
    }
  }
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  each_word(text, [&](std::u32string_view word) { out.push_back(text::from_u32(word)); });
  return out;
}

std::string index_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  each_word(text, [&](std::u32string_view word) {
    if (!out.empty()) out += ' ';
    for (char32_t cp : word) text::append_utf8(out, cp);
  });
  return out;
}

std::string json_index_text(std::string_view json_text) {
  std::optional<Json> parsed = json::try_parse(text::head_bytes(json_text, kMaxTextBytes), json::kStoredMaxDepth);
  if (!parsed) return index_text(json_text);
  std::string strings;
  collect_strings(*parsed, strings);
  return index_text(strings);
}

std::string match_any(std::string_view query, bool (*dropped)(std::string_view)) {
  std::vector<std::string> kept;
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  for (std::string& word : words(query)) {
    if (!seen.insert(word).second) continue;
    if (dropped == nullptr || !dropped(word)) kept.push_back(word);
    all.push_back(std::move(word));
  }
  const std::vector<std::string>& chosen = kept.empty() ? all : kept;
  std::string out;
  for (const std::string& word : chosen) {
    if (!out.empty()) out += " OR ";
    // Words hold no quote (quotes separate words), so the quoting cannot be broken out of.
    out += '"' + word + '"';
  }
  return out;
}

}  // namespace quorvia::search_tokens
