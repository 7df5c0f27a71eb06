// JSON values and their written forms. Key order is part of the system's contract, so every value is an
// ordered_json. Dumps never throw on invalid UTF-8 coming from users, models or documents: it becomes U+FFFD.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvia {

using Json = nlohmann::ordered_json;

namespace json {

// {"a":1,"b":[1,2]}: no blanks, non-ASCII written as itself.
std::string dump_compact(const Json& value);

// A value as text: a string as itself, null as "", anything else as its compact JSON.
std::string value_text(const Json& value);
// {"a": 1, "b": [1, 2]}: a blank after "," and ":", non-ASCII written as itself (the display style of texts
// written for people and models).
std::string dump_display(const Json& value);
// Indented form, one member a line, ", " never trailing blanks: indent blanks per level.
std::string dump_pretty(const Json& value, int indent = 2);
// As the display style, with every non-ASCII character escaped as \uXXXX (surrogate pairs beyond the BMP).
std::string dump_display_ascii(const Json& value);
std::string dump_compact_ascii(const Json& value);
// The compact style with the members of every object, at every level, in key order: one text per value whatever
// order its keys were built in (for comparing and hashing arguments and signatures).
std::string dump_sorted(const Json& value);

// The one way in for JSON text from outside (request bodies, model answers, MCP and tool replies, feeds, imported
// files). Copying, comparing and writing a value recurse once per level, so a document nesting deeper than
// kMaxDepth arrays and objects is refused before it is built; numbers beyond the double range are refused too.
inline constexpr std::size_t kMaxDepth = 200;
// JSON columns hold our own writes, which may wrap a value from outside in a few levels of their own.
inline constexpr std::size_t kStoredMaxDepth = 2 * kMaxDepth;

// Why a text is not one JSON document. offset() is the byte where reading stopped: the offending character, the
// first byte of an overflowing number, or the bracket that opens the level beyond the limit.
class ParseError : public std::invalid_argument {
 public:
  ParseError(const std::string& reason, std::size_t offset) : std::invalid_argument(reason), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// nullopt for anything that is not one JSON document (invalid UTF-8 included).
std::optional<Json> try_parse(std::string_view text, std::size_t max_depth = kMaxDepth);
// Parses or throws ParseError.
Json parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Typed reads that tolerate missing keys and wrong types.
std::string get_string(const Json& obj, std::string_view key, std::string_view fallback = "");
// The member under `key`, or a null value when `object` is not an object or lacks it.
const Json& member(const Json& object, std::string_view key);
// value_text of the member under `key`: its text, other values as compact JSON, "" when it is missing or null.
inline std::string member_text(const Json& object, std::string_view key) { return value_text(member(object, key)); }
// A copy of the value when it is an object, else an empty object.
inline Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }
// The text, or null when there is none.
Json text_or_null(const std::optional<std::string>& value);
// A copy of `base` with every member of `top` written over it; a side that is not an object counts as {}.
Json overlay(const Json& base, const Json& top);
bool is_true(const Json& obj, std::string_view key);  // the key holds exactly the boolean true

// Truth of a value as the writers of flags and options mean it: null, false, zero and empty texts, lists and
// objects are false; every other value is true.
bool truthy(const Json& value);
bool is_truthy(const Json& obj, std::string_view key);  // a missing key, or `obj` not an object: false

}  // namespace json
}  // namespace quorvia
