// UTF-8 text helpers. Every "first N characters", length limit and cut in the system counts Unicode code
// points; trimming and splitting treat Unicode white space (U+3000, U+00A0, ...) as blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::text {

// Decoding. Invalid sequences decode as U+FFFD one byte at a time, so nothing is ever dropped silently.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Leaves out every byte that does not start or continue a valid sequence.
std::string drop_invalid_utf8(std::string_view s);

// Code-point length and cuts; a cut never splits a character.
std::size_t length(std::string_view s);
std::string head(std::string_view s, std::size_t max_chars);  // first max_chars code points
std::string tail(std::string_view s, std::size_t max_chars);  // last max_chars code points
// Byte-bounded cut for rules that count bytes: at most max_bytes bytes, a broken trailing character left out.
std::string head_bytes(std::string_view s, std::size_t max_bytes);
std::string tail_bytes(std::string_view s, std::size_t max_bytes);  // a broken leading character left out

// Unicode white space as the system's rules understand it (str.isspace of the original rules).
bool is_space(char32_t cp);
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space

// Splits at every occurrence of sep (sep non-empty); pieces kept as they are.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
// Comma lists of settings: split at commas, each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_trimmed(std::string_view s, char sep = ',');
// Every run of white space becomes one blank; the result is trimmed.
std::string collapse_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lower and upper case as Python's str.lower()/str.upper() for ASCII, Latin-1 Supplement, Latin Extended-A
// (U+0100..017F), Greek (U+0370..03FF), Cyrillic with its supplement (U+0400..052F) and full-width Latin
// letters (U+FF21..FF5A), including the expanding cases (ß -> "SS", İ -> "i̇"). Every other character, and every
// invalid byte, is left as it is; the context rule for a word-final sigma is not applied (Σ always lowers to σ).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quorvia::text
