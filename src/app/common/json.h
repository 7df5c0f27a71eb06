// JSON values and their written forms. Key order is part of the system's contract, so every value is an
// ordered_json. Dumps never throw on invalid UTF-8 coming from users, models or documents: it becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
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

// Parsing: nullopt for anything that is not one JSON document (invalid UTF-8 included).
std::optional<Json> try_parse(std::string_view text);
// Parses or throws std::invalid_argument with a short reason.
Json parse(std::string_view text);

// Typed reads that tolerate missing keys and wrong types.
std::string get_string(const Json& obj, std::string_view key, std::string_view fallback = "");
bool is_true(const Json& obj, std::string_view key);  // the key holds exactly the boolean true

}  // namespace json
}  // namespace quorvia
