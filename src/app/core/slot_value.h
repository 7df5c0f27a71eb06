// The rule for whether a skill's slot is filled, shared by the graph walk (step and skill completion) and the
// reply stage's progress view, so both always agree on what is still missing. Slot hydration and the trim of
// awaited fields follow a stricter one of their own (slot_answered, agent_loop_turn.cc).
#pragma once

#include <string_view>

#include "app/common/json.h"

namespace quorvia::core {

// The slot under the trimmed name holds a value that is neither null nor the empty text (an empty list or object
// is an answer too). A blank name asks for nothing and counts as filled.
bool slot_filled(const Json& slots, std::string_view field);

}  // namespace quorvia::core
