// The scheduled-task draft steps of the chat turn routes: the short cut before a turn in scheduled-task mode
// (blocking and streamed forms) and the late draft after an ordinary turn. Each step does nothing for a request
// that is not in scheduled-task mode with an agent.
#pragma once

#include <optional>
#include <string>

#include "app/core/agent_loop.h"
#include "app/db/session.h"
#include "app/session/session_schema.h"

namespace quorvia::api {

// The blocking route's short cut for a request naming a session: the answer when it answered (the title summary
// is then scheduled for the session).
std::optional<session::ChatTurnResponse> blocking_scheduled_task_short_cut(db::Session& db,
                                                                           const core::AgentLoopContext& context,
                                                                           const session::ChatTurnRequest& request);

// The stream worker's short cut for a request naming a session: the two relay-only statuses, the detection and,
// when it answered, the draft status, the draft, the reply as 96-character deltas, "stream_end" and "complete"
// (each committed at once) and the title summary. Whether it answered.
bool streamed_scheduled_task_short_cut(db::Session& db, const core::AgentLoopContext& context,
                                       const session::ChatTurnRequest& request);

// The late detection after a turn: a draft found is attached to the session's newest reply; with `relay_row` a
// relay-only "scheduled_task_draft" row follows (the stream). Never throws.
void attach_late_scheduled_task_draft(db::Session& db, const core::AgentLoopContext& context,
                                      const session::ChatTurnRequest& request,
                                      const std::optional<std::string>& session_id, bool relay_row);

}  // namespace quorvia::api
