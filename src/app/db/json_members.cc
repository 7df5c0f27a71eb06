/*
 * Splits the text of a JSON object or array into slices by looking for quotes, brackets and
 * commas, and builds merged objects by joining such slices. members_of() yields Member records
 * that point into the text, merge_pieces() combines two such lists into a sequence of views, and
 * merge_top() or merge_top_members() measures and joins them. The input text must therefore stay
 * alive and unchanged while its members or pieces are in use. The SQL functions and the C++
 * functions share these steps and differ in how they report refused input.
 */
#include "app/db/json_members.h"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/common/json.h"
#include "app/db/errors.h"
#include "app/db/sql_functions.h"

namespace quorvia::db {

namespace {

// Equal to npos, so the same constant also tests the results of find() below.
constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when nothing but white space is left, so callers compare with the size before
// they read s[i].
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Just past the string whose opening quote is at `at`: the first quote after it that an even run of backslashes
// precedes. kNone when the string never closes.
std::size_t string_end(std::string_view s, std::size_t at) {
  std::size_t from = at + 1;
  while (from < s.size()) {
    const void* quote = std::memchr(s.data() + from, '"', s.size() - from);
    if (quote == nullptr) return kNone;
    const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(quote) - s.data());
    std::size_t k = j;
    while (k > at + 1 && s[k - 1] == '\\') --k;
    // In "a\"b" the quote after the backslash has a run of 1, odd, so it is escaped and the search
    // goes on; in "a\\" the run is 2 and the quote closes the string. The count stops at the
    // opening quote, so backslashes before the string play no part.
    if ((j - k) % 2 == 0) return j + 1;
    from = j + 1;
  }
  return kNone;
}

// Just past the value that starts at `at`: a string, an object or array to its matching bracket (strings inside
// skipped whole), else a bare number or literal up to the next delimiter. kNone when it does not end.
std::size_t value_end(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (c == '"') return string_end(s, at);
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket: the scan looks for the point where nesting returns
    // to zero, not for matching kinds.
    std::size_t depth = 0;
    std::size_t i = at;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = string_end(s, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // The character at `at` is itself an opening bracket, so depth is at least 1 here and
        // cannot wrap below zero. For {"a":[1]} it runs 1, 2, 1, 0 and the result is 9, the length
        // of the text.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  std::size_t i = at;
  while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':') ++i;
  // An empty value is refused: in {"a":} the scan stops at once on the closing brace.
  return i == at ? kNone : i;
}

// The key is decoded for comparing, while the token is kept so that the key is written back with
// its original escapes.
struct Member {
  std::string key;         // decoded
  std::string_view token;  // the key as written, quotes included
  std::string_view value;  // the value as written
};

bool decode_key(std::string_view token, std::string& out) {
  if (token.find('\\') == kNone) {
    out.assign(token.substr(1, token.size() - 2));
    return true;
  }
  std::optional<Json> parsed = json::try_parse(token);
  if (!parsed || !parsed->is_string()) return false;
  out = parsed->get<std::string>();
  return true;
}

// The top-level members of the object `s`, in order; false when `s` is not one object.
bool members_of(std::string_view s, std::vector<Member>& out) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return skip_space(s, i + 1) == s.size();
  // Each pass must start on a key's quote, so a trailing comma as in {"a":1,} is refused. On
  // false, `out` may already hold the members read before the failure.
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t key_end = string_end(s, i);
    if (key_end == kNone) return false;
    Member member;
    member.token = s.substr(i, key_end - i);
    if (!decode_key(member.token, member.key)) return false;
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = skip_space(s, i + 1);
    if (i >= s.size()) return false;
    const std::size_t end = value_end(s, i);
    if (end == kNone) return false;
    member.value = s.substr(i, end - i);
    out.push_back(std::move(member));
    i = skip_space(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == '}' && skip_space(s, i + 1) == s.size();
  }
}

// The merged object as pieces to join, pointing into `target` and `patch`. Both are scanned the same way, so the
// patch's values are copied as written too.
bool merge_pieces(std::string_view target, std::string_view patch, PatchCheck check,
                  std::vector<std::string_view>& pieces) {
  std::vector<Member> members;
  std::vector<Member> changes;
  // The patch is checked as JSON (it is small) unless the caller built it; the target is the stored text, only
  // scanned.
  if ((check == PatchCheck::kJson && !Json::accept(patch)) || !members_of(target, members) ||
      !members_of(patch, changes)) {
    return false;
  }
  // Marks the changes already applied to a target member, so that the second loop appends only new
  // keys.
  std::vector<bool> used(changes.size(), false);
  bool first = true;
  const auto add_member = [&](std::string_view key_token, std::string_view value) {
    pieces.push_back(first ? "{" : ",");
    first = false;
    pieces.push_back(key_token);
    pieces.push_back(":");
    pieces.push_back(value);
  };
  const auto change_of = [&](const std::string& key) -> std::size_t {
    // The last of repeated patch keys wins, as in a parsed patch.
    for (std::size_t i = changes.size(); i-- > 0;) {
      if (changes[i].key == key) return i;
    }
    return kNone;
  };
  for (const Member& member : members) {
    const std::size_t index = change_of(member.key);
    if (index == kNone) {
      add_member(member.token, member.value);
      continue;
    }
    used[index] = true;
    // The bare word null removes the member; the string "null" still has its quotes here and
    // counts as an ordinary value.
    if (changes[index].value != "null") add_member(member.token, changes[index].value);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Skips changes already placed, removals of keys the target lacks, and repeats that a later
    // change overrides. Merging {"b":null,"c":3,"c":4} into {"a":1,"b":2} gives {"a":1,"c":4}.
    if (used[i] || changes[i].value == "null" || change_of(changes[i].key) != i) continue;
    used[i] = true;
    add_member(changes[i].token, changes[i].value);
  }
  // When `first` is still true no member was written, so the opening brace is missing too and both
  // are added.
  pieces.push_back(first ? "{}" : "}");
  return true;
}

// The first member with the key decides, even if it is not a string. Text without a backslash is
// copied straight from between its quotes.
std::optional<std::string> member_string(const std::vector<Member>& members, std::string_view key) {
  for (const Member& member : members) {
    if (member.key != key) continue;
    if (member.value.empty() || member.value.front() != '"') return std::nullopt;
    if (member.value.find('\\') == kNone) return std::string(member.value.substr(1, member.value.size() - 2));
    std::optional<Json> parsed = json::try_parse(member.value);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return parsed->get<std::string>();
  }
  return std::nullopt;
}

std::string_view text_of(sqlite3_value* value) {
  // The text must be fetched before the size: this call may convert the value to UTF-8, and
  // sqlite3_value_bytes() then gives the length of that form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  return text != nullptr ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

void merge_top(sqlite3_context* context, sqlite3_value** args, PatchCheck check) {
  run_sql_function(context, [&] {
    // Tested before the target, so two NULLs give NULL rather than {}.
    if (sqlite3_value_type(args[1]) == SQLITE_NULL) {
      sqlite3_result_value(context, args[0]);
      return;
    }
    const std::string_view target = sqlite3_value_type(args[0]) == SQLITE_NULL ? "{}" : text_of(args[0]);
    std::vector<std::string_view> pieces;
    if (!merge_pieces(target, text_of(args[1]), check, pieces)) {
      sqlite3_result_error(context, "json_merge_top: target and patch must be JSON objects", -1);
      return;
    }
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // The result goes to SQLite in a buffer of its own allocator: a large object is copied once.
    char* out = static_cast<char*>(sqlite3_malloc64(size + 1));
    if (out == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    char* at = out;
    for (std::string_view piece : pieces) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    *at = '\0';
    // SQLite takes over `out` here and releases it with sqlite3_free, so it must not be freed
    // afterwards. The size leaves out the terminator.
    sqlite3_result_text64(context, out, size, sqlite3_free, SQLITE_UTF8);
  });
}

void sql_merge_top(sqlite3_context* context, int, sqlite3_value** args) { merge_top(context, args, PatchCheck::kJson); }

void sql_merge_top_built(sqlite3_context* context, int, sqlite3_value** args) {
  merge_top(context, args, PatchCheck::kBuilt);
}

void sql_member_string(sqlite3_context* context, int, sqlite3_value** args) {
  run_sql_function(context, [&] {
    // A NULL key gives NULL as well, before the target is scanned.
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
      sqlite3_result_null(context);
      return;
    }
    std::vector<Member> members;
    if (!members_of(text_of(args[0]), members)) {
      sqlite3_result_error(context, "json_member_string: target must be a JSON object", -1);
      return;
    }
    std::optional<std::string> text = member_string(members, text_of(args[1]));
    if (!text) {
      sqlite3_result_null(context);
      return;
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, since `text` is destroyed when the lambda
    // returns.
    sqlite3_result_text64(context, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  });
}

}  // namespace

// White space between members is lost even when the patch is {}: { "a" : 1 } comes out as {"a":1},
// because only tokens and values are joined.
std::optional<std::string> merge_top_members(std::string_view target, std::string_view patch, PatchCheck check) {
  std::vector<std::string_view> pieces;
  if (!merge_pieces(target, patch, check, pieces)) return std::nullopt;
  std::string out;
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::optional<std::string> top_member_string(std::string_view target, std::string_view key) {
  std::vector<Member> members;
  // Throwing keeps a text that is no object apart from a missing or non-string member, which gives
  // an empty result.
  if (!members_of(target, members)) throw std::invalid_argument("not a JSON object");
  return member_string(members, key);
}

std::optional<std::string_view> top_member_value(std::string_view target, std::string_view key) {
  std::vector<Member> members;
  if (!members_of(target, members)) return std::nullopt;
  for (const Member& member : members) {
    // The view points into `target`, not into the local vector, so it stays valid after the
    // return.
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

// The handlers read args[0] and args[1] without looking at the count, so the 2 in each entry must
// stay in step with them.
void register_json_member_functions(sqlite3* db) {
  register_sql_functions(db, {{"json_merge_top", 2, &sql_merge_top},
                              {"json_merge_top_built", 2, &sql_merge_top_built},
                              {"json_member_string", 2, &sql_member_string}});
}

// Scans into a local list first, so `out` is untouched on false; on success the members are
// appended to what it already holds.
bool top_members(std::string_view target, std::vector<TopMember>& out) {
  std::vector<Member> members;
  if (!members_of(target, members)) return false;
  out.reserve(out.size() + members.size());
  for (Member& member : members) out.push_back(TopMember{std::move(member.key), member.value});
  return true;
}

// Appends while it scans, so after false `out` may hold the leading elements: [1,2 without its
// bracket leaves 1 and 2 there.
bool array_elements(std::string_view s, std::vector<std::string_view>& out) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '[') return false;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == ']') return skip_space(s, i + 1) == s.size();
  for (;;) {
    if (i >= s.size()) return false;
    // Also refuses a trailing comma: in [1,] the value would start on the closing bracket and be
    // empty.
    const std::size_t end = value_end(s, i);
    if (end == kNone) return false;
    out.push_back(s.substr(i, end - i));
    i = skip_space(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == ']' && skip_space(s, i + 1) == s.size();
  }
}

}  // namespace quorvia::db
