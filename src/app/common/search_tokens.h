// The words a full-text index keeps of a text, and the same words of a query, so that both sides of a match are
// cut alike. Words are runs of letters and digits, lower-cased. CJK text has no blanks between its words, and
// its words are mostly two characters long: a run of ideographs (or kana) is kept as its overlapping
// two-character pieces ("知识库" gives "知识" and "识库"), a lone one as itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::search_tokens {

// Longest word kept (in characters); a longer run of letters is cut into words of this size, so a base64 blob in a
// page costs the index a bounded number of distinct words.
inline constexpr std::size_t kMaxWordChars = 48;
// Characters of a text that are read; the rest is left out of the index (a chunk holds about 900).
inline constexpr std::size_t kMaxTextBytes = 256 * 1024;

// The words of `text` in order, repeats kept.
std::vector<std::string> words(std::string_view text);

// The words of `text` joined by blanks: what the index is given, so that its own tokenizer (unicode61) only has to
// split at the blanks.
std::string index_text(std::string_view text);

// The string values of a JSON text (members whose key ends in "_id" left out, as are keys themselves), joined by
// line breaks, then as index_text. Not JSON: index_text of the text as it stands.
std::string json_index_text(std::string_view json_text);

// A full-text query matching any of the distinct words of `query` (each quoted, joined by OR), the words in the
// `dropped` set left out unless nothing else remains. Empty when the query has no word.
std::string match_any(std::string_view query, bool (*dropped)(std::string_view) = nullptr);

}  // namespace quorvia::search_tokens
