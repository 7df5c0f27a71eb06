// Scheduled-task drafts in chat: a message sent in scheduled-task mode within an existing session is first shown
// to the draft detector; when it finds a task, the turn is answered at once with the draft and a fixed reply asking
// the user to confirm the card (the short cut), and the agent loop does not run. Otherwise the message runs as an
// ordinary turn and the detection is tried again after the reply (the late draft).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/core/agent_loop.h"
#include "app/db/session.h"
#include "app/session/session_schema.h"

namespace quorvia::scheduled_tasks {

inline constexpr std::size_t kScheduledTaskSummaryCharLimit = 120;

// The five lines of the draft's reply: intro, "任务：" title, "计划：" schedule text, "执行内容：" prompt, the
// confirmation note.
std::string scheduled_task_draft_reply(const Json& draft);

// Whether a request takes part in the draft steps: scheduled-task mode with an agent.
bool wants_scheduled_task_draft(const session::ChatTurnRequest& request);

// The detection for a request taking part (none otherwise), as the draft's JSON; `session_id` is its source.
std::optional<Json> detect_request_draft(db::Session& db, const core::AgentLoopContext& context,
                                         const session::ChatTurnRequest& request,
                                         const std::optional<std::string>& session_id);

struct ScheduledTaskShortCut {
  session::ChatTurnResponse response;
  Json draft;
  std::string user_message_id;
};

// The short cut for a request naming a session: none unless a draft to create is found; otherwise the user message,
// its rows, the three statuses, the draft row, the reply and the session state are written at t … t+6 µs in one
// commit and the answer is {reply, session_id, session_state}.
std::optional<ScheduledTaskShortCut> maybe_handle_scheduled_task_request(db::Session& db,
                                                                         const core::AgentLoopContext& context,
                                                                         const session::ChatTurnRequest& request);

// Attaches a late draft: the session's newest assistant message gets it in its metadata and a
// "scheduled_task_draft_created" row (no turn ids) is written now; committed. Nothing without a session id.
void persist_scheduled_task_draft(db::Session& db, std::string_view tenant_id,
                                  const std::optional<std::string>& session_id, const Json& draft);

}  // namespace quorvia::scheduled_tasks
