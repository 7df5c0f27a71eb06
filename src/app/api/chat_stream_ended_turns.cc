// The bookkeeping of turns that were stopped or interrupted: their terminal rows, their replies and the session's
// status, for a stop through the cancel route, an interruption, and the turns that the process's end cut.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/api/chat_stream.h"
#include "app/api/chat_stream_internal.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/reply_lock.h"
#include "app/core/turn_reply.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/db/session.h"
#include "app/observability/event_log.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/session/helpers.h"

namespace quorvia::api {

namespace {

// Closes turns that ended without a normal reply: it stores a terminal event row, returns the
// session to "active" and adds a closing reply one microsecond after the row. The two calls that
// take a turn id trim it, lock the session's replies, resolve the id against the stored
// "user_message_received" rows, look for an earlier end, then insert and commit. The sweep over
// cut turns does the same session by session, walking the received rows instead of resolving an
// id. Listeners are notified after the commit, while the reply lock is still held.
constexpr std::array<std::string_view, 5> kTerminalEventTypes = {"complete", "error_occurred", "stream_cancelled",
                                                                 "stream_interrupted", "assistant_message_created"};

using json::text_or_null;

// ---- ended-turn replies ----

// The cancelled or interrupted reply of the turn at `at`, unless its user message is missing or it has a reply.
std::optional<db::Message> ensure_ended_reply(db::Session& session, std::string_view tenant_id,
                                              std::string_view session_id, const ResolvedTurnIds& ids,
                                              core::EndedTurnReply kind, Timestamp at) {
  // A session of another tenant is treated like a missing one, so no reply is written across
  // tenants.
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return std::nullopt;
  // `kind` is a by-value copy, so these settings stay in this call. The callers that add a
  // terminal row change the session's status themselves, through mark_session_active.
  kind.created_at = at;
  kind.record_session_state = false;
  observability::EventLog events(session);
  return core::persist_ended_turn_reply(session, events, tenant_id, *chat, ids.message_id, ids.client_turn_id, kind);
}

// Queues the change without committing, so it lands together with the caller's event row.
// `updated_at` moves even when the helper leaves the status as it was.
void mark_session_active(db::Session& session, std::string_view tenant_id, std::string_view session_id, Timestamp at) {
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return;
  session::set_status_unless_handoff(*chat, "active");
  chat->updated_at = at;
  session.update(*chat, {"status", "updated_at"});
}

// The message id goes under two keys and a missing client id becomes null. event_belongs_to_turn
// looks under these same keys, so rows built from this payload are found again by either id.
Json turn_keys(const ResolvedTurnIds& ids) {
  return Json{{"turn_id", ids.message_id},
              {"user_message_id", ids.message_id},
              {"client_turn_id", text_or_null(ids.client_turn_id)}};
}

}  // namespace

Json interruption_payload(const ResolvedTurnIds& ids, std::string_view reason, const Json& error_details) {
  Json payload = turn_keys(ids);
  payload["phase"] = "interrupted";
  payload["text"] = kStreamInterruptedText;
  payload["reason"] = text::head(reason, kStreamInterruptedReasonCharLimit);
  // The details are merged last, so a detail named like an earlier key, such as "reason", replaces
  // it. Anything but an object adds nothing.
  if (error_details.is_object()) {
    for (auto it = error_details.begin(); it != error_details.end(); ++it) payload[it.key()] = it.value();
  }
  return payload;
}

namespace {

// The interruption row at `at`, the session "active" and the interrupted reply one microsecond later, queued for
// the caller's commit; the caller holds the session's reply lock and has checked for a terminal row.
void queue_interruption(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                        const ResolvedTurnIds& ids, Json payload, Timestamp at) {
  session.insert(event_row(tenant_id, session_id, "stream_interrupted", std::move(payload), at));
  mark_session_active(session, tenant_id, session_id, at);
  // The extra microsecond sorts the reply after its interruption row. The result is dropped
  // because the row stands whether or not a reply was added.
  ensure_ended_reply(session, tenant_id, session_id, ids, core::interrupted_turn_reply(),
                     at + std::chrono::microseconds(1));
}

// The ids of the turn that a "user_message_received" payload opens.
ResolvedTurnIds received_turn_ids(const Json& payload) {
  // The id may be stored under either key; "message_id" wins when both hold text. With neither,
  // the id stays empty and callers must check for that.
  std::string message_id = payload_text(payload, "message_id");
  if (message_id.empty()) message_id = payload_text(payload, "user_message_id");
  const std::string client = payload_text(payload, "client_turn_id");
  return {message_id, client.empty() ? std::nullopt : std::optional<std::string>(client)};
}

}  // namespace

// ---- stopped and interrupted turns ----

ResolvedTurnIds resolve_turn_ids_from_events(db::Session& session, std::string_view tenant_id,
                                             std::string_view session_id, std::string_view requested_id) {
  // Accepts either a message id or a client turn id and returns the pair. A blank request gives
  // empty ids.
  const std::string requested = text::trim(requested_id);
  if (requested.empty()) return {};
  // Newest first, with the row id breaking ties in time, so a client turn id used twice resolves
  // to its latest turn.
  std::vector<db::AgentEvent> received = session.query<db::AgentEvent>()
                                             .where("tenant_id", tenant_id)
                                             .where("session_id", session_id)
                                             .where("event_type", "user_message_received")
                                             .order_by_desc("created_at")
                                             .order_by_desc("id")
                                             .all();
  for (const db::AgentEvent& row : received) {
    ResolvedTurnIds ids = received_turn_ids(row.payload_json);
    if (ids.message_id == requested || (ids.client_turn_id && *ids.client_turn_id == requested)) return ids;
  }
  // With no matching row the request stands in for both ids: "client-1" yields message id
  // "client-1" and client id "client-1", so later matching still works whichever kind it was.
  return {requested, requested};
}

// One match of either id under one of the four keys is enough. For message "m1" and client
// "client-1", a payload holding just "client_turn_id": "client-1" belongs to the turn.
bool event_belongs_to_turn(const Json& payload, std::string_view message_id,
                           const std::optional<std::string>& client_turn_id) {
  const std::optional<std::string> client = text::trimmed_or_none(client_turn_id);
  for (const char* key : {"turn_id", "user_message_id", "message_id", "client_turn_id"}) {
    const std::string value = payload_text(payload, key);
    // Missing values read as "", which would otherwise equal an empty `message_id` and tie
    // unrelated rows to the turn.
    if (value.empty()) continue;
    if (value == message_id || (client && value == *client)) return true;
  }
  return false;
}

namespace {

// Fetches the whole session's terminal rows, since a turn's id can sit under several payload keys
// and is matched in memory afterwards.
std::vector<db::AgentEvent> terminal_rows(db::Session& session, std::string_view tenant_id,
                                          std::string_view session_id) {
  return session.query<db::AgentEvent>()
      .where("tenant_id", tenant_id)
      .where("session_id", session_id)
      .where_in("event_type", type_params(kTerminalEventTypes))
      .all();
}

bool any_row_of_turn(const std::vector<db::AgentEvent>& rows, std::string_view message_id,
                     const std::optional<std::string>& client_turn_id) {
  return std::any_of(rows.begin(), rows.end(), [&](const db::AgentEvent& row) {
    return event_belongs_to_turn(row.payload_json, message_id, client_turn_id);
  });
}

}  // namespace

// Queries afresh on each call; a loop over many turns should load terminal_rows once and use
// any_row_of_turn, as interrupt_session_turns does.
bool turn_has_terminal_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                             std::string_view message_id, const std::optional<std::string>& client_turn_id) {
  return any_row_of_turn(terminal_rows(session, tenant_id, session_id), message_id, client_turn_id);
}

std::optional<db::Message> persist_chat_turn_cancelled(db::Session& session, std::string_view tenant_id,
                                                       std::string_view session_id, std::string_view turn_id,
                                                       std::string_view cancelled_by_user_id) {
  const std::string requested = text::trim(turn_id);
  if (requested.empty()) return std::nullopt;
  // Taken before the first read and held until return, so another holder of this lock cannot end
  // the turn between the check and the commit.
  core::ReplyLock lock = core::lock_reply(session_id);
  const ResolvedTurnIds ids = resolve_turn_ids_from_events(session, tenant_id, session_id, requested);

  // Oldest first, so the earlier row decides: a cancel followed by a reply event is handled as a
  // repeated stop, the reverse returns nothing. The other terminal types do not block a cancel
  // here.
  std::vector<db::AgentEvent> decisive =
      session.query<db::AgentEvent>()
          .where("tenant_id", tenant_id)
          .where("session_id", session_id)
          .where_in("event_type", {std::string("stream_cancelled"), std::string("assistant_message_created")})
          .order_by("created_at")
          .order_by("id")
          .all();
  for (const db::AgentEvent& row : decisive) {
    if (!event_belongs_to_turn(row.payload_json, ids.message_id, ids.client_turn_id)) continue;
    if (row.event_type != "stream_cancelled") return std::nullopt;  // the turn has its reply
    // A repeated stop adds no second cancel row; it fills in a missing reply, timed from the
    // stored row rather than from now. A row at 10:00:00.000000 gives a reply at 10:00:00.000001.
    std::optional<db::Message> reply =
        ensure_ended_reply(session, tenant_id, session_id, ids, core::cancelled_turn_reply(),
                           row.created_at + std::chrono::microseconds(1));
    session.commit();
    if (reply) notify_session_rows(session_id);
    return reply;
  }

  // One instant serves the row and the session, and the reply's time is derived from it, which
  // keeps their order fixed.
  const Timestamp now = utc_now();
  Json payload = turn_keys(ids);
  payload["phase"] = "cancelled";
  payload["text"] = core::kCancelledAssistantReply;
  payload["cancelled_by_user_id"] = cancelled_by_user_id;
  session.insert(event_row(tenant_id, session_id, "stream_cancelled", std::move(payload), now));
  mark_session_active(session, tenant_id, session_id, now);
  std::optional<db::Message> reply = ensure_ended_reply(
      session, tenant_id, session_id, ids, core::cancelled_turn_reply(), now + std::chrono::microseconds(1));
  session.commit();
  notify_session_rows(session_id);
  // An empty result here does not mean that nothing was stored: the cancel row is committed even
  // when no reply was added.
  return reply;
}

bool persist_chat_turn_interrupted(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                   std::string_view requested_id, std::string_view reason, const Json& error_details) {
  const std::string requested = text::trim(requested_id);
  if (requested.empty()) return false;
  core::ReplyLock lock = core::lock_reply(session_id);
  const ResolvedTurnIds ids = resolve_turn_ids_from_events(session, tenant_id, session_id, requested);
  // A received row can match by its client id and still carry no message id; such a turn is left
  // alone.
  if (ids.message_id.empty()) return false;
  // Checked before queueing because queue_interruption inserts its event row without looking at
  // the session's tenant.
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return false;
  // Unlike a cancel, an interruption gives way to all five terminal types, so a second call for
  // the same turn returns false and writes nothing.
  if (turn_has_terminal_event(session, tenant_id, session_id, ids.message_id, ids.client_turn_id)) return false;

  queue_interruption(session, tenant_id, session_id, ids, interruption_payload(ids, reason, error_details),
                     utc_now());
  session.commit();
  notify_session_rows(session_id);
  return true;
}

namespace {

std::size_t interrupt_session_turns(db::Database& database, const std::string& tenant_id,
                                    const std::string& session_id, std::string_view reason) {
  // Locked before the database session opens, so the reads below come after the work of an earlier
  // lock holder.
  core::ReplyLock lock = core::lock_reply(session_id);
  db::Session session = database.session();
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return 0;
  // Insertion order, so cut turns get their closing times in the order their messages were stored.
  const std::vector<db::AgentEvent> received = session.query<db::AgentEvent>()
                                                   .where("tenant_id", tenant_id)
                                                   .where("session_id", session_id)
                                                   .where("event_type", "user_message_received")
                                                   .order_by_rowid()
                                                   .all();
  // Read once before the loop; rows queued inside it are not added to this list.
  const std::vector<db::AgentEvent> ends = terminal_rows(session, tenant_id, session_id);
  Timestamp at = utc_now();
  std::size_t ended = 0;
  for (const db::AgentEvent& row : received) {
    const ResolvedTurnIds ids = received_turn_ids(row.payload_json);
    if (ids.message_id.empty() || any_row_of_turn(ends, ids.message_id, ids.client_turn_id)) continue;
    // A stored reply also counts as an end, even where no terminal row names the turn.
    if (core::turn_has_reply(session, tenant_id, session_id, core::turn_ids(ids.message_id, ids.client_turn_id))) {
      continue;
    }
    queue_interruption(session, tenant_id, session_id, ids, interruption_payload(ids, reason, Json::object()), at);
    // Three cut turns starting at t get rows at t, t+2 and t+4 and replies at t+1, t+3 and t+5
    // microseconds. A step of one would put the second row on the first reply's instant.
    at += std::chrono::microseconds(2);  // each turn's row and reply an instant of their own
    ++ended;
  }
  // Frees a session left "running" although its turns had all ended. When a turn was cut,
  // queue_interruption has already updated the session.
  if (ended == 0 && chat->status == "running") mark_session_active(session, tenant_id, session_id, at);
  // One commit covers the session's turns, so their interruptions are stored together.
  session.commit();
  if (ended > 0) notify_session_rows(session_id);
  return ended;
}

}  // namespace

std::size_t interrupt_cut_turns(db::Database& database,
                                const std::vector<std::pair<std::string, std::string>>& sessions,
                                std::string_view reason) {
  std::size_t ended = 0;
  for (const auto& [tenant_id, session_id] : sessions) {
    // A failure is confined to its session: it adds nothing to the count and the loop goes on. The
    // log gets the exception's type, not its message.
    try {
      ended += interrupt_session_turns(database, tenant_id, session_id, reason);
    } catch (const std::exception& e) {
      chat_log().error("could not end the cut turns of a session: " + runtime_logging::type_name(typeid(e)));
    }
  }
  return ended;
}

std::size_t interrupt_turns_of_running_sessions(db::Database& database, std::string_view reason) {
  std::vector<std::pair<std::string, std::string>> sessions;
  {
    // The ids are copied out and this database session closes before the sweep, which opens its
    // own per session and changes the status being filtered on here.
    db::Session session = database.session();
    for (const db::ChatSession& chat : session.query<db::ChatSession>().where("status", "running").all()) {
      sessions.emplace_back(chat.tenant_id, chat.id);
    }
  }
  return interrupt_cut_turns(database, sessions, reason);
}

}  // namespace quorvia::api
