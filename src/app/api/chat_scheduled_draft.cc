/*
 * Turns a request in scheduled-task mode into a task draft, before the turn or after it. The two
 * short cuts run first and, when the detection answers, take the place of the turn; the streamed
 * one also writes the rows that an ordinary turn would have streamed. If they decline, the turn
 * runs and attach_late_scheduled_task_draft looks once more. A short cut needs a session to write
 * to, so a request opening a new one is served by the late step alone.
 */
#include "app/api/chat_scheduled_draft.h"

#include <exception>

#include "app/api/chat_stream.h"
#include "app/common/json.h"
#include "app/common/record.h"
#include "app/core/session_title.h"
#include "app/runtime_logging/logger.h"
#include "app/scheduled_tasks/schedule_draft.h"

namespace quorvia::api {

namespace {

void schedule_title(const core::AgentLoopContext& context, const session::ChatTurnRequest& request,
                    const std::string& session_id) {
  core::schedule_session_title_summary(context, request.tenant_id, request.user_id.value_or(""), session_id,
                                       request.agent_id);
}

const logging::Logger& draft_log() {
  static const logging::Logger logger("tavrin.chat");
  return logger;
}

}  // namespace

std::optional<session::ChatTurnResponse> blocking_scheduled_task_short_cut(db::Session& db,
                                                                           const core::AgentLoopContext& context,
                                                                           const session::ChatTurnRequest& request) {
  // Without a session id the request is left to the turn, and the late step gets the id of the
  // session the turn opened.
  if (!request.session_id || !scheduled_tasks::wants_scheduled_task_draft(request)) return std::nullopt;
  std::optional<scheduled_tasks::ScheduledTaskShortCut> cut =
      scheduled_tasks::maybe_handle_scheduled_task_request(db, context, request);
  if (!cut) return std::nullopt;
  // Has to come before the return, which moves the response and its session id out of the result.
  schedule_title(context, request, cut->response.session_id);
  return std::move(cut->response);
}

bool streamed_scheduled_task_short_cut(db::Session& db, const core::AgentLoopContext& context,
                                       const session::ChatTurnRequest& request) {
  if (!request.session_id || !scheduled_tasks::wants_scheduled_task_draft(request)) return false;
  const std::string& tenant = request.tenant_id;
  const std::string& session_id = *request.session_id;
  // Both statuses are written before the detection starts, so the reader sees progress while it
  // works. They stay in place when it declines and the ordinary turn follows.
  persist_relay_only_event(db, tenant, session_id, "stream_status",
                           Json{{"phase", "scheduled_task_intent"}, {"text", "识别定时任务需求"}});
  persist_relay_only_event(db, tenant, session_id, "stream_status",
                           Json{{"phase", "scheduled_task_parse"}, {"text", "解析执行计划"}});
  std::optional<scheduled_tasks::ScheduledTaskShortCut> cut =
      scheduled_tasks::maybe_handle_scheduled_task_request(db, context, request);
  if (!cut) return false;
  notify_session_rows(session_id);

  const std::string client = request.client_turn_id.value_or("");
  // The ids are looked up in the session's events by client turn id, so this waits until the
  // request has been handled.
  const ResolvedTurnIds ids = resolve_turn_ids_from_events(db, tenant, session_id, client);
  const Json turn{{"turn_id", ids.message_id},
                  {"user_message_id", ids.message_id},
                  {"client_turn_id", json::text_or_null(request.client_turn_id)}};
  // Adds the three turn ids to each payload, so the frames below can be matched to their turn. The
  // two statuses above went out without them, as the message id was not resolved yet.
  auto write = [&](std::string_view type, const Json& payload) {
    persist_relay_only_event(db, tenant, session_id, type, json::overlay(payload, turn));
  };
  write("stream_status",
        json::overlay(Json{{"phase", "scheduled_task_draft"}, {"text", "生成定时任务草案"}}, cut->draft));
  write("scheduled_task_draft", cut->draft);
  // A reply of 200 characters goes out as deltas of 96, 96 and 8. The order of the writes is the
  // order for the reader: the draft, the text, "stream_end", and "complete" last with the whole
  // response.
  for (const std::string& piece : reply_chunks(cut->response.reply)) write("stream_delta", Json{{"content", piece}});
  write("stream_end", Json::object());
  write("complete", rec::to_json(cut->response));
  schedule_title(context, request, session_id);
  return true;
}

// Runs when the turn already has its answer, so a failed detection or store is logged as a warning
// and does not turn a finished turn into an error.
void attach_late_scheduled_task_draft(db::Session& db, const core::AgentLoopContext& context,
                                      const session::ChatTurnRequest& request,
                                      const std::optional<std::string>& session_id, bool relay_row) {
  if (!scheduled_tasks::wants_scheduled_task_draft(request)) return;
  try {
    std::optional<Json> draft = scheduled_tasks::detect_request_draft(db, context, request, session_id);
    if (!draft) return;
    scheduled_tasks::persist_scheduled_task_draft(db, request.tenant_id, session_id, *draft);
    // The draft is handed over for storing in either case; only the wake-up and the relay row need
    // a session to address.
    if (session_id && !session_id->empty()) {
      notify_session_rows(*session_id);
      if (relay_row) persist_relay_only_event(db, request.tenant_id, *session_id, "scheduled_task_draft", *draft);
    }
  } catch (const std::exception& e) {
    draft_log().warning(std::string("Late scheduled-task draft failed: ") + e.what());
  }
}

}  // namespace quorvia::api
