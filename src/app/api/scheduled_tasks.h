// The scheduled-tasks API: the management routes under /api/enterprise/scheduled-tasks (list, create, read,
// update, archive, runs, run now), the chat view's list and create under /api/chat/scheduled-tasks (a task created
// there is noted on the chat message that proposed it), and the draft route /api/chat/scheduled-task-drafts.
#pragma once

#include "app/scheduled_tasks/draft.h"
#include "app/scheduled_tasks/worker.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

// Run now executes on a thread of its own with these options.
void register_scheduled_task_routes(http::Router& router, scheduled_tasks::WorkerOptions options);
void register_chat_scheduled_task_routes(http::Router& router);
void register_scheduled_task_draft_routes(http::Router& router, scheduled_tasks::DraftModelAccess access);

}  // namespace quorvia::api
