// The client view of a chat session row.
#pragma once

#include <string_view>

#include "app/db/models/conversations.h"
#include "app/session/session_schema.h"

namespace quorvia::session {

// The session's state as the client sees it. Internal slots (names beginning with "_") are included as stored.
// A JSON column that holds a value of the wrong shape reads as empty, so a damaged row still gives a view.
SessionPublic public_session(const db::ChatSession& row);

// A session in "handoff" waits for a human: neither a turn nor its stop or interruption moves it out of that status,
// only the handoff flow does. Sets `status` on any other session; answers whether it did.
bool set_status_unless_handoff(db::ChatSession& row, std::string_view status);

}  // namespace quorvia::session
