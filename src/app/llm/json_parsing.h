// Reading JSON out of a model's answer: the value is cut out of free text (code fences, first "{" to last "}")
// and parsed strictly, then with trailing commas removed and broken strings repaired, and last in a relaxed
// literal notation (single quotes, True/False/None) that is accepted only for an object or a list.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "app/common/json.h"

namespace quorvia::llm {

// No reading of the answer gave a value; the message is the JSON reader's complaint about the last variant tried.
class LlmJsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any JSON value the answer holds (as a rule an object; the caller checks the shape).
Json loads_llm_json(std::string_view text);

// The pieces of the parser, exposed for their own tests.
namespace json_parsing {
// Trimmed, fence removed, and the span from the first "{" to the last "}" when there is one.
std::string cut_candidate(std::string_view text);
// Every comma followed only by white space and then "}" or "]" is deleted, inside strings too.
std::string remove_trailing_commas(std::string_view text);
// Escapes raw line breaks and tabs and inner double quotes inside strings; a quote closes a string only when the
// next non-blank character is ",", ":", "]", "}" or the end.
std::string repair_strings(std::string_view text);
}  // namespace json_parsing

}  // namespace quorvia::llm
