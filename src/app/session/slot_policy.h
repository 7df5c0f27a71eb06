// Keeps the router's rewriting of the user's text out of skill slots.
#pragma once

#include <array>
#include <string_view>

#include "app/common/json.h"

namespace quorvia::session {

// Slot names under which a router tends to store its own restatement of the user's message.
inline constexpr std::array<std::string_view, 6> kRouterGeneratedMessageSlotKeys = {
    "user_message", "source_message", "current_message", "message_content", "rewritten_message", "normalized_message"};

// A new object without those names; a key matches after trimming the blanks around it. Anything that is not an
// object gives {}.
Json strip_router_generated_message_slots(const Json& slots);

}  // namespace quorvia::session
