// The cancellation set: carries the user's "stop" from the cancel route to the streamed turn running on its own
// worker thread. A mark names a chat session and whichever id the browser holds for the turn (the server turn id,
// i.e. the turn's user message id, or the client turn id). Lives in memory only and ends with the process.
#pragma once

#include <string_view>

namespace quorvia::core {

// Marks the pair; nothing happens when either id is empty.
void cancel_chat_turn(std::string_view session_id, std::string_view turn_id);
// Removes the mark; nothing happens for empty ids.
void clear_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id);
// Whether the pair is marked; false for empty ids.
bool is_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id);

}  // namespace quorvia::core
