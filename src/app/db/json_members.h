// Editing the top-level members of a stored JSON object without parsing its values. SQLite's own JSON functions
// parse and render the whole text, which costs a quarter of a second on a row that holds a 27 MB file; these only
// find where each top-level member begins and ends (a string is skipped to its closing quote, a nested value to its
// closing bracket) and copy the members they keep as they stand.
//
// On every connection (registered by Connection::open):
//   json_merge_top(target, patch)   patch's members replace target's members of the same key in place, new keys
//                                   are appended in patch order, and a member whose patch value is null is removed
//                                   (a merge patch one level deep: nested values are replaced whole). A NULL target
//                                   counts as {}, a NULL patch leaves target as it is. Either one not a JSON object:
//                                   an error (the patch is checked as JSON; the stored target is only scanned). The
//                                   members are joined by "," with no spaces; every value is copied as written.
//   json_merge_top_built(target, patch)
//                                   the same for a patch that the caller wrote itself as compact JSON
//                                   (json::dump_compact of an object): the patch is scanned as the target is, not
//                                   checked as JSON again.
//   json_member_string(target, key) the text of target's string member `key`; NULL when target is NULL, has no
//                                   such member, or the member is not a string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace quorvia::db {

// How merge_top_members() takes its patch: checked as JSON, or (kBuilt) only scanned, for a patch the caller wrote
// itself with the JSON library.
enum class PatchCheck { kJson, kBuilt };

// The cores of the SQL functions, for callers outside SQL and for tests. None: target or patch is not an object.
std::optional<std::string> merge_top_members(std::string_view target, std::string_view patch,
                                             PatchCheck check = PatchCheck::kJson);
// None as for json_member_string; throws std::invalid_argument when target is not an object.
std::optional<std::string> top_member_string(std::string_view target, std::string_view key);

// The value of target's member `key` as written (a view into target); none when target is not an object or has no
// such member. The text is scanned as json_member_string scans it, never parsed.
std::optional<std::string_view> top_member_value(std::string_view target, std::string_view key);

// One top-level member of a stored object as written: its key decoded, its value a view into the text.
struct TopMember {
  std::string key;
  std::string_view value;
};
// The top-level members of the object `target`, in order, scanned as above; false when it is not one object.
bool top_members(std::string_view target, std::vector<TopMember>& out);
// The elements of the array `target` as written, in order; false when it is not one array.
bool array_elements(std::string_view target, std::vector<std::string_view>& out);

// Adds the functions to a connection; throws DatabaseError when SQLite refuses.
void register_json_member_functions(sqlite3* db);

}  // namespace quorvia::db
