/*
 * Carries a drafted task from the detector into the chat's stored rows. The detection result
 * becomes plain JSON early on, and that one JSON value then feeds the reply text, the assistant
 * message's metadata, the event rows and the returned answer. The immediate path writes a whole
 * turn, with the user message's id doubling as turn id; the late path adds the draft to a reply
 * that is already stored. Each path ends in a single commit, and the immediate one returns before
 * its first write when it has no draft or no matching session.
 */
#include "app/scheduled_tasks/schedule_draft.h"

#include <chrono>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/trace_lines.h"
#include "app/core/turn_payloads.h"
#include "app/db/models/conversations.h"
#include "app/scheduled_tasks/draft.h"
#include "app/session/helpers.h"

namespace quorvia::scheduled_tasks {

namespace {

using std::chrono::microseconds;

// Builds the row without inserting it. The time is passed in rather than read here, so that a
// caller can place several rows in a fixed order.
db::AgentEvent event_row(const std::string& tenant_id, const std::string& session_id, std::string type, Json payload,
                         Timestamp at) {
  db::AgentEvent row;
  row.tenant_id = tenant_id;
  row.session_id = session_id;
  row.event_type = std::move(type);
  row.payload_json = std::move(payload);
  row.created_at = at;
  return row;
}

// The message id is written under two keys because it also identifies the turn. `extra` adds
// fields to the payload; the third status uses it to carry the draft.
Json status_payload(std::string_view phase, std::string_view text, const std::string& message_id,
                    const Json& extra = Json::object()) {
  Json payload{{"phase", phase}, {"text", text}, {"user_message_id", message_id}, {"turn_id", message_id}};
  return json::overlay(payload, extra);
}

}  // namespace

// Works on the draft's JSON, not the record, because that is the form both the short cut and the
// stored rows hold.
std::string scheduled_task_draft_reply(const Json& draft) {
  return text::join(
      {"我已按你选择的定时项目整理成自动任务草案。", "任务：" + json::get_string(draft, "title"),
       "计划：" +
           core::format_scheduled_task_schedule(json::member(draft, "schedule_type"), json::member(draft, "schedule")),
       "执行内容：" + json::get_string(draft, "prompt"), "确认下方卡片后才会启用；确认前不会创建自动任务。"},
      "\n");
}

bool wants_scheduled_task_draft(const session::ChatTurnRequest& request) {
  // The test for presence must come before the dereference. detect_request_draft relies on this
  // result when it reads `*request.agent_id` without a check of its own.
  return request.interaction_mode == "scheduled_task" && request.agent_id && !text::is_blank(*request.agent_id);
}

std::optional<Json> detect_request_draft(db::Session& db, const core::AgentLoopContext& context,
                                         const session::ChatTurnRequest& request,
                                         const std::optional<std::string>& session_id) {
  // Leaving here spares ordinary messages the model call.
  if (!wants_scheduled_task_draft(request)) return std::nullopt;
  std::optional<ScheduledTaskDraftRead> draft = detect_scheduled_task_draft(
      db, DraftModelAccess{context.settings, context.secrets}, request.tenant_id, text::trim(*request.agent_id),
      request.user_id.value_or(""), request.message, session_id, request.client_timezone);
  // The flag is checked again although the detector promises it, so a caller can treat any JSON it
  // receives as a task to offer.
  if (!draft || !draft->should_create) return std::nullopt;
  return rec::to_json(*draft);
}

std::optional<ScheduledTaskShortCut> maybe_handle_scheduled_task_request(db::Session& db,
                                                                         const core::AgentLoopContext& context,
                                                                         const session::ChatTurnRequest& request) {
  if (!request.session_id) return std::nullopt;
  std::optional<Json> draft = detect_request_draft(db, context, request, request.session_id);
  if (!draft) return std::nullopt;
  std::optional<db::ChatSession> chat = db.find<db::ChatSession>(*request.session_id);
  // A session of another tenant is treated like an unknown one. No row has been written yet, so
  // the message can still run as an ordinary turn.
  if (!chat || chat->tenant_id != request.tenant_id) return std::nullopt;

  const std::string reply = scheduled_task_draft_reply(*draft);
  // The clock is read once and the rows are spaced by single microseconds. Sorting by created_at
  // then gives the order of the turn: statuses at +1, +2 and +3, the draft at +4, the reply at +5.
  // Separate clock readings could tie.
  const Timestamp t = utc_now();
  const std::string& tenant = request.tenant_id;
  const std::string& session_id = chat->id;

  db::Message user_message;
  user_message.tenant_id = tenant;
  user_message.session_id = session_id;
  user_message.role = "user";
  user_message.content = request.message;
  user_message.metadata_json = core::user_message_metadata(request);
  user_message.created_at = t;
  // The id is used in metadata and payloads before the insert, so it has to exist from
  // construction. This is a reference, so `user_message` must stay alive and keep its id until the
  // end.
  const std::string& mid = user_message.id;

  db::Message assistant;
  assistant.tenant_id = tenant;
  assistant.session_id = session_id;
  assistant.role = "assistant";
  assistant.content = reply;
  // persist_scheduled_task_draft uses the same metadata key, so a reader finds the draft in one
  // place on either path.
  assistant.metadata_json = Json{{"scheduled_task_draft", *draft}, {"user_message_id", mid}, {"turn_id", mid}};
  assistant.created_at = t + microseconds{5};

  chat->updated_at = t + microseconds{5};
  // The limit applies to the reply alone; the prefix comes on top of it.
  chat->summary = "最近回复：" + text::head(reply, kScheduledTaskSummaryCharLimit);

  // A copy takes the turn ids, which keeps them out of the draft returned to the caller.
  Json draft_row = *draft;
  draft_row["user_message_id"] = mid;
  draft_row["turn_id"] = mid;

  db.insert(user_message);
  db.insert(event_row(tenant, session_id, "user_message_received",
                      Json{{"message_id", mid},
                           {"client_turn_id", json::text_or_null(request.client_turn_id)},
                           {"message", request.message},
                           {"channel", request.channel},
                           {"user_id", json::text_or_null(request.user_id)}},
                      t));
  db.insert(event_row(tenant, session_id, "stream_status",
                      status_payload("scheduled_task_intent", "识别定时任务需求", mid), t + microseconds{1}));
  db.insert(event_row(tenant, session_id, "stream_status", status_payload("scheduled_task_parse", "解析执行计划", mid),
                      t + microseconds{2}));
  db.insert(event_row(tenant, session_id, "stream_status",
                      status_payload("scheduled_task_draft", "生成定时任务草案", mid, *draft), t + microseconds{3}));
  db.insert(event_row(tenant, session_id, "scheduled_task_draft_created", draft_row, t + microseconds{4}));
  db.insert(assistant);
  db.insert(event_row(tenant, session_id, "assistant_message_created",
                      Json{{"message_id", assistant.id},
                           {"assistant_message_id", assistant.id},
                           {"user_message_id", mid},
                           {"turn_id", mid},
                           {"reply", reply},
                           {"scheduled_task_draft", *draft}},
                      t + microseconds{5}));
  db.update(*chat, {"updated_at", "summary"});
  // Taken after `updated_at` and `summary` were set above, so the event shows the session as it is
  // after this turn.
  db.insert(event_row(tenant, session_id, "session_state_changed", rec::to_json(session::public_session(*chat)),
                      t + microseconds{6}));
  db.commit();

  ScheduledTaskShortCut out;
  out.response.reply = reply;
  out.response.session_id = session_id;
  out.response.session_state = session::public_session(*chat);
  // The move must come after the last use of the draft in the rows above.
  out.draft = *std::move(draft);
  out.user_message_id = mid;
  return out;
}

void persist_scheduled_task_draft(db::Session& db, std::string_view tenant_id,
                                  const std::optional<std::string>& session_id, const Json& draft) {
  if (!session_id || session_id->empty()) return;
  // The row id settles ties between equal times. The tenant is part of the filter, so a session id
  // alone cannot reach another tenant's message.
  std::optional<db::Message> newest = db.query<db::Message>()
                                          .where("tenant_id", tenant_id)
                                          .where("session_id", *session_id)
                                          .where("role", "assistant")
                                          .order_by_desc("created_at")
                                          .order_by_rowid(true)
                                          .first();
  if (newest) {
    // Assigning by key to a JSON array or text would throw, so metadata of another shape is
    // replaced by an empty object.
    if (!newest->metadata_json.is_object()) newest->metadata_json = Json::object();
    newest->metadata_json["scheduled_task_draft"] = draft;
    db.update(*newest, {"metadata_json"});
  }
  // Written even when the session has no assistant message; the draft then lives in this row
  // alone.
  db.insert(event_row(std::string(tenant_id), *session_id, "scheduled_task_draft_created", draft, utc_now()));
  db.commit();
}

}  // namespace quorvia::scheduled_tasks
