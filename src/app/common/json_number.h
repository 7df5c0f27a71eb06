// Numbers read leniently from JSON written by others: model answers and older stored rows give a number as a JSON
// number or as a text that holds one.
#pragma once

#include <optional>

#include "app/common/json.h"

namespace quorvia::json {

// A JSON number, or a text that holds one with blanks around it ("0.8"); none for anything else, NaN included.
std::optional<double> number_value(const Json& value);

}  // namespace quorvia::json
