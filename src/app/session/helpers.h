// The client view of a chat session row.
#pragma once

#include "app/db/models/conversations.h"
#include "app/session/session_schema.h"

namespace quorvia::session {

// The session's state as the client sees it. Internal slots (names beginning with "_") are included as stored.
// A JSON column that holds a value of the wrong shape reads as empty, so a damaged row still gives a view.
SessionPublic public_session(const db::ChatSession& row);

}  // namespace quorvia::session
