#include "app/api/chat_stream.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "app/api/chat_scheduled_draft.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/failure_reply.h"
#include "app/core/reply_lock.h"
#include "app/core/turn_reply.h"
#include "app/db/durability.h"
#include "app/db/query.h"
#include "app/http/errors.h"
#include "app/http/sse.h"
#include "app/observability/event_log.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/security/tenant.h"
#include "app/session/helpers.h"

namespace quorvia::api {

namespace {

using Clock = std::chrono::steady_clock;

const runtime_logging::Logger& chat_log() {
  static const runtime_logging::Logger logger("tavrin.chat");
  return logger;
}

constexpr std::array<std::string_view, 5> kTerminalEventTypes = {"complete", "error_occurred", "stream_cancelled",
                                                                 "stream_interrupted", "assistant_message_created"};

using json::text_or_null;

// A payload value as trimmed text; "" for a missing or non-text value.
std::string payload_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return text::trim(it->get<std::string>());
}

std::vector<db::Param> type_params(const auto& types) {
  std::vector<db::Param> out;
  for (std::string_view t : types) out.emplace_back(std::string(t));
  return out;
}

// ---- wake-ups: relays of this process that follow a session ----

struct WakeRegistry {
  std::mutex mutex;
  std::unordered_multimap<std::string, std::weak_ptr<StreamTurnState>> followers;
};

WakeRegistry& wake_registry() {
  static WakeRegistry* registry = new WakeRegistry();  // never destroyed: workers may still notify at exit
  return *registry;
}

void follow_session(const std::string& session_id, std::weak_ptr<StreamTurnState> state) {
  WakeRegistry& r = wake_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.followers, [](const auto& entry) { return entry.second.expired(); });
  r.followers.emplace(session_id, std::move(state));
}

// ---- worker tracking ----



// ---- ended-turn replies ----

// The cancelled or interrupted reply of the turn at `at`, unless its user message is missing or it has a reply.
std::optional<db::Message> ensure_ended_reply(db::Session& session, std::string_view tenant_id,
                                              std::string_view session_id, const ResolvedTurnIds& ids,
                                              core::EndedTurnReply kind, Timestamp at) {
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return std::nullopt;
  kind.created_at = at;
  kind.record_session_state = false;
  observability::EventLog events(session);
  return core::persist_ended_turn_reply(session, events, tenant_id, *chat, ids.message_id, ids.client_turn_id, kind);
}

void mark_session_active(db::Session& session, std::string_view tenant_id, std::string_view session_id, Timestamp at) {
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return;
  session::set_status_unless_handoff(*chat, "active");
  chat->updated_at = at;
  session.update(*chat, {"status", "updated_at"});
}

db::AgentEvent event_row(std::string_view tenant_id, std::string_view session_id, std::string_view event_type,
                         Json payload, Timestamp at) {
  db::AgentEvent row;
  row.tenant_id = std::string(tenant_id);
  row.session_id = std::string(session_id);
  row.event_type = std::string(event_type);
  row.payload_json = std::move(payload);
  row.created_at = at;
  return row;
}

Json turn_keys(const ResolvedTurnIds& ids) {
  return Json{{"turn_id", ids.message_id},
              {"user_message_id", ids.message_id},
              {"client_turn_id", text_or_null(ids.client_turn_id)}};
}

// The payload of a turn's "stream_interrupted" row.
Json interruption_payload(const ResolvedTurnIds& ids, std::string_view reason, const Json& error_details) {
  Json payload = turn_keys(ids);
  payload["phase"] = "interrupted";
  payload["text"] = STREAM_INTERRUPTED_TEXT;
  payload["reason"] = text::head(reason, STREAM_INTERRUPTED_REASON_CHAR_LIMIT);
  if (error_details.is_object()) {
    for (auto it = error_details.begin(); it != error_details.end(); ++it) payload[it.key()] = it.value();
  }
  return payload;
}

// The interruption row at `at`, the session "active" and the interrupted reply one microsecond later, queued for
// the caller's commit; the caller holds the session's reply lock and has checked for a terminal row.
void queue_interruption(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                        const ResolvedTurnIds& ids, Json payload, Timestamp at) {
  session.insert(event_row(tenant_id, session_id, "stream_interrupted", std::move(payload), at));
  mark_session_active(session, tenant_id, session_id, at);
  ensure_ended_reply(session, tenant_id, session_id, ids, core::interrupted_turn_reply(),
                     at + std::chrono::microseconds(1));
}

// The ids of the turn that a "user_message_received" payload opens.
ResolvedTurnIds received_turn_ids(const Json& payload) {
  std::string message_id = payload_text(payload, "message_id");
  if (message_id.empty()) message_id = payload_text(payload, "user_message_id");
  const std::string client = payload_text(payload, "client_turn_id");
  return {message_id, client.empty() ? std::nullopt : std::optional<std::string>(client)};
}

}  // namespace

// ---- engine ----

ChatTurnEngine agent_loop_engine(core::AgentLoopContext context, std::chrono::microseconds stream_pacing) {
  ChatTurnEngine engine;
  engine.run_turn = [context](db::Session& session, const session::ChatTurnRequest& request) {
    core::AgentLoop loop(session, context);
    return loop.handle_turn(request);
  };
  engine.run_stream = [context, stream_pacing](db::Session& session, const session::ChatTurnRequest& request,
                                               const core::StreamSink& sink) {
    core::AgentLoop loop(session, context);
    loop.set_stream_pacing(stream_pacing);
    loop.handle_turn_stream(request, sink);
  };
  return engine;
}

// ---- frames ----

std::vector<std::string> reply_chunks(std::string_view reply) {
  std::vector<std::string> chunks;
  std::u32string cps = text::to_u32(reply);
  for (std::size_t i = 0; i < cps.size(); i += STREAM_REPLY_CHUNK_SIZE) {
    chunks.push_back(text::from_u32(std::u32string_view(cps).substr(i, STREAM_REPLY_CHUNK_SIZE)));
  }
  return chunks;
}

std::string relay_event_name(std::string_view event_type) {
  if (event_type == "router_decision_created") return "router_decision";
  if (event_type == "stream_status") return "status";
  return std::string(event_type);
}

Json relay_event_payload(const db::AgentEvent& row) {
  const std::string name = relay_event_name(row.event_type);
  Json data{{"kind", name},
            {"sessionId", row.session_id},
            {"timestamp", timefmt::to_iso(row.created_at)},
            {"provider", "skill"}};
  if (row.payload_json.is_object()) {
    for (auto it = row.payload_json.begin(); it != row.payload_json.end(); ++it) data[it.key()] = it.value();
  }
  return data;
}

std::string sse_frame(const db::AgentEvent& row) {
  return http::sse::format_frame(
      {row.id, relay_event_name(row.event_type), json::dump_compact(relay_event_payload(row))});
}

std::string heartbeat_frame(std::string_view session_id) {
  return http::sse::format_frame({std::nullopt, std::string("heartbeat"),
                                  json::dump_compact(Json{{"phase", "relay"}, {"sessionId", session_id}})});
}

// ---- rows ----

db::AgentEvent queue_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                      std::string_view event_type, const Json& payload) {
  db::AgentEvent row =
      event_row(tenant_id, session_id, event_type, payload.is_object() ? payload : Json::object(), utc_now());
  session.insert(row);
  return row;
}

db::AgentEvent persist_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                        std::string_view event_type, const Json& payload) {
  db::AgentEvent row = queue_relay_only_event(session, tenant_id, session_id, event_type, payload);
  session.commit();
  notify_session_rows(session_id);
  return row;
}

std::int64_t session_cursor_start(db::Session& session, std::string_view tenant_id, std::string_view session_id) {
  return session.query<db::AgentEvent>().where("tenant_id", tenant_id).where("session_id", session_id).last_rowid();
}

std::vector<std::pair<std::int64_t, db::AgentEvent>> events_after_cursor(db::Session& session,
                                                                         std::string_view tenant_id,
                                                                         std::string_view session_id,
                                                                         std::int64_t cursor) {
  return session.query<db::AgentEvent>()
      .where("tenant_id", tenant_id)
      .where("session_id", session_id)
      .where_not_in("event_type", type_params(SPAN_EVENT_TYPES))
      .after_rowid(cursor)
      .order_by_rowid()
      .limit(static_cast<std::int64_t>(STREAM_RELAY_PASS_ROW_LIMIT))
      .all_with_rowid();
}

// ---- stopped and interrupted turns ----

ResolvedTurnIds resolve_turn_ids_from_events(db::Session& session, std::string_view tenant_id,
                                             std::string_view session_id, std::string_view requested_id) {
  const std::string requested = text::trim(requested_id);
  if (requested.empty()) return {};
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
  return {requested, requested};
}

bool event_belongs_to_turn(const Json& payload, std::string_view message_id,
                           const std::optional<std::string>& client_turn_id) {
  const std::optional<std::string> client = text::trimmed_or_none(client_turn_id);
  for (const char* key : {"turn_id", "user_message_id", "message_id", "client_turn_id"}) {
    const std::string value = payload_text(payload, key);
    if (value.empty()) continue;
    if (value == message_id || (client && value == *client)) return true;
  }
  return false;
}

namespace {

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

bool turn_has_terminal_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                             std::string_view message_id, const std::optional<std::string>& client_turn_id) {
  return any_row_of_turn(terminal_rows(session, tenant_id, session_id), message_id, client_turn_id);
}

std::optional<db::Message> persist_chat_turn_cancelled(db::Session& session, std::string_view tenant_id,
                                                       std::string_view session_id, std::string_view turn_id,
                                                       std::string_view cancelled_by_user_id) {
  const std::string requested = text::trim(turn_id);
  if (requested.empty()) return std::nullopt;
  core::ReplyLock lock = core::lock_reply(session_id);
  const ResolvedTurnIds ids = resolve_turn_ids_from_events(session, tenant_id, session_id, requested);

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
    std::optional<db::Message> reply =
        ensure_ended_reply(session, tenant_id, session_id, ids, core::cancelled_turn_reply(),
                           row.created_at + std::chrono::microseconds(1));
    session.commit();
    if (reply) notify_session_rows(session_id);
    return reply;
  }

  const Timestamp now = utc_now();
  Json payload = turn_keys(ids);
  payload["phase"] = "cancelled";
  payload["text"] = core::CANCELLED_ASSISTANT_REPLY;
  payload["cancelled_by_user_id"] = cancelled_by_user_id;
  session.insert(event_row(tenant_id, session_id, "stream_cancelled", std::move(payload), now));
  mark_session_active(session, tenant_id, session_id, now);
  std::optional<db::Message> reply = ensure_ended_reply(
      session, tenant_id, session_id, ids, core::cancelled_turn_reply(), now + std::chrono::microseconds(1));
  session.commit();
  notify_session_rows(session_id);
  return reply;
}

bool persist_chat_turn_interrupted(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                   std::string_view requested_id, std::string_view reason, const Json& error_details) {
  const std::string requested = text::trim(requested_id);
  if (requested.empty()) return false;
  core::ReplyLock lock = core::lock_reply(session_id);
  const ResolvedTurnIds ids = resolve_turn_ids_from_events(session, tenant_id, session_id, requested);
  if (ids.message_id.empty()) return false;
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return false;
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
  core::ReplyLock lock = core::lock_reply(session_id);
  db::Session session = database.session();
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) return 0;
  const std::vector<db::AgentEvent> received = session.query<db::AgentEvent>()
                                                   .where("tenant_id", tenant_id)
                                                   .where("session_id", session_id)
                                                   .where("event_type", "user_message_received")
                                                   .order_by_rowid()
                                                   .all();
  const std::vector<db::AgentEvent> ends = terminal_rows(session, tenant_id, session_id);
  Timestamp at = utc_now();
  std::size_t ended = 0;
  for (const db::AgentEvent& row : received) {
    const ResolvedTurnIds ids = received_turn_ids(row.payload_json);
    if (ids.message_id.empty() || any_row_of_turn(ends, ids.message_id, ids.client_turn_id)) continue;
    if (core::turn_has_reply(session, tenant_id, session_id, core::turn_ids(ids.message_id, ids.client_turn_id))) {
      continue;
    }
    queue_interruption(session, tenant_id, session_id, ids, interruption_payload(ids, reason, Json::object()), at);
    at += std::chrono::microseconds(2);  // each turn's row and reply an instant of their own
    ++ended;
  }
  if (ended == 0 && chat->status == "running") mark_session_active(session, tenant_id, session_id, at);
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
    db::Session session = database.session();
    for (const db::ChatSession& chat : session.query<db::ChatSession>().where("status", "running").all()) {
      sessions.emplace_back(chat.tenant_id, chat.id);
    }
  }
  return interrupt_cut_turns(database, sessions, reason);
}

// ---- shared state ----

void notify_session_rows(std::string_view session_id) {
  if (session_id.empty()) return;
  std::vector<std::shared_ptr<StreamTurnState>> woken;
  {
    WakeRegistry& r = wake_registry();
    std::lock_guard lock(r.mutex);
    auto [begin, end] = r.followers.equal_range(std::string(session_id));
    for (auto it = begin; it != end; ++it) {
      if (std::shared_ptr<StreamTurnState> state = it->second.lock()) woken.push_back(std::move(state));
    }
  }
  for (const auto& state : woken) state->wake();
}

StreamTurnState::StreamTurnState(session::ChatTurnRequest request, std::int64_t cursor)
    : request_(std::move(request)), cursor_start_(cursor) {}

void StreamTurnState::set_known_session(const std::string& session_id) {
  if (session_id.empty()) return;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = known_session_ != session_id;
    known_session_ = session_id;
    ++wakes_;
  }
  changed_.notify_all();
  if (changed) follow_session(session_id, weak_from_this());
}

std::string StreamTurnState::known_session() const {
  std::lock_guard lock(mutex_);
  return known_session_;
}

void StreamTurnState::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  changed_.notify_all();
}

void StreamTurnState::mark_worker_done() {
  {
    std::lock_guard lock(mutex_);
    worker_done_ = true;
    ++wakes_;
  }
  changed_.notify_all();
}

bool StreamTurnState::worker_done() const {
  std::lock_guard lock(mutex_);
  return worker_done_;
}

void StreamTurnState::set_unstored_end(Json payload) {
  std::lock_guard lock(mutex_);
  unstored_end_ = std::move(payload);
}

std::optional<Json> StreamTurnState::unstored_end() const {
  std::lock_guard lock(mutex_);
  return unstored_end_;
}

bool StreamTurnState::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !known_session_.empty(); });
}

std::uint64_t StreamTurnState::wait_wake(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return wakes_ != seen; });
  return wakes_;
}

std::uint64_t StreamTurnState::wake_count() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

// ---- relay ----

namespace {

// The relay's interruption of a turn that went quiet; only a request with a client turn id is recorded.
void record_relay_timeout(const StreamTurnState& state, const ChatStreamContext& context,
                          const std::string& session_id) {
  const std::optional<std::string> client = text::trimmed_or_none(state.request().client_turn_id);
  if (!client) return;
  try {
    db::Database database = context.database;
    db::Session session = database.session();
    persist_chat_turn_interrupted(session, state.request().tenant_id, session_id, *client, STREAM_RELAY_TIMEOUT_REASON);
  } catch (const std::exception& e) {
    chat_log().error(std::string("chat stream relay could not record the interruption: ") +
                     runtime_logging::type_name(typeid(e)));
  }
}

// Failed passes in a row, once the worker is done, after which the relay gives up reading the turn's rows.
constexpr int kRelayReadTries = 3;
constexpr std::string_view kRelayReadFailedReason = "stream relay could not read the stored events";

// The relay's own end of a stream whose end could not be stored or read: shaped as the frame of a stored
// "stream_interrupted" row, so the browser ends the turn as it would for one.
std::string unstored_end_frame(const StreamTurnState& state, const std::string& session_id) {
  Json payload = state.unstored_end().value_or(Json());
  if (!payload.is_object()) {
    const std::string client = text::trimmed_or_none(state.request().client_turn_id).value_or("");
    payload = interruption_payload({client, text::trimmed_or_none(state.request().client_turn_id)}, kRelayReadFailedReason,
                                   Json::object());
  }
  return sse_frame(event_row(state.request().tenant_id, session_id, "stream_interrupted", std::move(payload),
                             utc_now()));
}

}  // namespace

void relay_stream_events(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context,
                         http::StreamWriter& writer) {
  const RelayTimings& timings = context.timings;
  const std::string& tenant_id = state->request().tenant_id;
  state->wait_ready(timings.ready_wait);

  Clock::time_point idle_deadline = Clock::now() + timings.idle;
  Clock::time_point last_output = Clock::now();
  std::int64_t cursor = state->cursor_start();
  db::Database database = context.database;
  int failed_passes = 0;  // in a row
  bool stopped_sent = false;  // a "stream_cancelled" frame went out

  while (true) {
    // Read before the rows: a worker that ends after the read has committed rows this pass did not see.
    const bool worker_done = state->worker_done();
    const std::uint64_t seen = state->wake_count();
    const std::string session_id = state->known_session();
    std::size_t sent = 0;
    bool read_failed = false;
    if (!session_id.empty()) {
      std::vector<std::pair<std::int64_t, db::AgentEvent>> rows;
      try {
        db::Session session = database.session();
        rows = events_after_cursor(session, tenant_id, session_id, cursor);
      } catch (const std::exception& e) {
        read_failed = true;
        chat_log().warning(std::string("chat stream relay pass failed: ") + runtime_logging::type_name(typeid(e)));
      }
      for (const auto& [rowid, row] : rows) {
        cursor = rowid;
        // After the stop, no more of the reply goes out, however late the turn wrote it.
        if (row.event_type == "stream_delta" && stopped_sent) continue;
        if (row.event_type == "stream_cancelled") stopped_sent = true;
        if (!writer.write(sse_frame(row))) return;
        ++sent;
      }
      if (sent > 0) {
        idle_deadline = Clock::now() + timings.idle;
        last_output = Clock::now();
      }
    }
    failed_passes = read_failed ? failed_passes + 1 : 0;
    if (worker_done && sent == 0) {
      // Rows that could not be read may still be there: a failed pass ends the stream only after a few more.
      if (read_failed && failed_passes < kRelayReadTries) {
        state->wait_wake(seen, timings.poll);
        continue;
      }
      if (!session_id.empty() && (read_failed || state->unstored_end())) {
        writer.write(unstored_end_frame(*state, session_id));
      }
      return;
    }
    if (Clock::now() >= idle_deadline) {
      if (session_id.empty()) return;
      record_relay_timeout(*state, context, session_id);
      // One attempt per idle period; the rows it wrote start a new one when they are sent.
      idle_deadline = Clock::now() + timings.idle;
    }
    if (Clock::now() - last_output >= timings.heartbeat) {
      std::string heartbeat_session = session_id;
      if (heartbeat_session.empty()) heartbeat_session = state->request().session_id.value_or("");
      if (!writer.write(heartbeat_frame(heartbeat_session))) return;
      last_output = Clock::now();
    }
    state->wait_wake(seen, timings.poll);
  }
}

// ---- worker ----

namespace {

constexpr std::chrono::milliseconds kSpanBatchWindow{500};

// The worker of one streamed turn; its members are private to the worker's thread.
class StreamWorker {
 public:
  StreamWorker(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context)
      : state_(state), context_(context), database_(context.database), session_(database_.session()) {}

  void run(core::TurnGuardLease& guard) {
    observability::SpanSinkToken token = observability::set_span_sink(
        [this](const std::string& event_type, const Json& payload) { on_span(event_type, payload); });
    try {
      // The session a turn without one opens is guarded from its first row until the last steps below.
      std::optional<core::NewSessionGuardScope> opened;
      if (!text::trimmed_or_none(request().session_id)) opened.emplace(guard);
      run_turn();
    } catch (const std::exception& e) {
      chat_log().error("chat stream worker failed: " + runtime_logging::type_name(typeid(e)) + "\n" +
                       runtime_logging::format_frames(runtime_logging::current_frames()));
      record_failure(e.what(), runtime_logging::type_name(typeid(e)));
    } catch (...) {
      // Not an error the turn knows of (nothing of ours throws these): recorded under its type name alone.
      const std::string type = runtime_logging::current_exception_type_name();
      chat_log().error("chat stream worker stopped with base exception: " + type);
      record_failure(type, type);
    }
    last_steps(token, guard);
  }

 private:
  const session::ChatTurnRequest& request() const { return state_->request(); }
  const std::string& tenant_id() const { return request().tenant_id; }

  void run_turn() {
    security::ensure_tenant(session_, tenant_id());
    if (text::trimmed_or_none(request().session_id)) ensure_own_session();
    const std::optional<core::AgentLoopContext>& drafts = context_.engine.scheduled_drafts;
    if (drafts && streamed_scheduled_task_short_cut(session_, *drafts, request())) {
      ended_ = true;
      return;
    }
    context_.engine.run_stream(session_, request(), [this](const core::StreamEvent& item) { return on_item(item); });
    if (drafts && completed_session_) {
      attach_late_scheduled_task_draft(session_, *drafts, request(), text::trimmed_or_none(*completed_session_), true);
    }
  }

  // The owner rule once more: the session may have changed hands since the route looked.
  void ensure_own_session() {
    std::optional<db::ChatSession> chat = session_.find<db::ChatSession>(*request().session_id);
    if (!chat || chat->tenant_id != tenant_id() || chat->user_id != request().user_id) {
      throw http::HttpError(404, "Session not found");
    }
  }

  bool on_item(const core::StreamEvent& item) {
    std::string item_session = payload_text(item.data, "sessionId");
    if (item_session.empty()) item_session = text::trimmed_or_none(request().session_id).value_or("");
    if (item_session.empty()) item_session = known_session_;
    if (!item_session.empty()) set_known(item_session);

    const std::string& kind = item.event;
    // A turn hands session_created out before it writes its user message and commits both with the session row:
    // the three become visible together, in one short write transaction instead of two.
    if (std::exchange(session_created_queued_, false) && session_.pending_count() > 0 &&
        !session_.in_write_transaction()) {
      session_.commit();  // an engine that did not commit since
    }
    if (kind == "session_created" && !item_session.empty()) {
      queue_relay_only_event(session_, tenant_id(), item_session, kind, item.data);
      session_created_queued_ = true;
    } else if (kind == "complete" && !item_session.empty()) {
      persist_relay_only_event(session_, tenant_id(), item_session, kind, item.data);
      ended_ = true;
      completed_session_ = item_session;
      relay_stored_title(item_session);
    } else if (kind == "error_occurred" || kind == "error" || kind == "stream_cancelled" ||
               kind == "stream_interrupted") {
      ended_ = true;
    } else if (kind == "user_message_received") {
      std::string turn_session = payload_text(item.data, "sessionId");
      if (turn_session.empty()) turn_session = text::trimmed_or_none(request().session_id).value_or("");
      if (!turn_session.empty()) set_known(turn_session);
      for (const char* key : {"turn_id", "user_message_id", "message_id"}) {
        std::string id = payload_text(item.data, key);
        if (!id.empty()) {
          current_turn_id_ = std::move(id);
          break;
        }
      }
    }
    write_pending_spans(ended_);
    // The agent loop committed the item's row before handing it out.
    notify_session_rows(known_session_);
    return true;
  }

  void relay_stored_title(const std::string& session_id) {
    std::optional<db::AgentEvent> title_row = session_.query<db::AgentEvent>()
                                                  .where("tenant_id", tenant_id())
                                                  .where("session_id", session_id)
                                                  .where("event_type", "session_title_summarized")
                                                  .order_by_desc("created_at")
                                                  .order_by_desc("id")
                                                  .first();
    if (!title_row) return;
    const std::string title = payload_text(title_row->payload_json, "title");
    if (title.empty()) return;
    persist_relay_only_event(session_, tenant_id(), session_id, "session_title_summarized",
                             Json{{"sessionId", session_id}, {"title", title}});
  }

  void set_known(const std::string& session_id) {
    known_session_ = session_id;
    state_->set_known_session(session_id);
  }

  // Span rows go on a short session of their own: a commit on the turn's session would write its pending work in
  // the middle of a stage. A span that arrives while this thread holds a write transaction waits for the next
  // item, since a second writer on the same thread would wait for itself. The relay never sends them, so they are
  // gathered and committed together (about twice a second while the turn runs, and when it ends), keeping the
  // write lock free for the rows the relay waits for.
  void on_span(const std::string& event_type, const Json& payload) {
    if (known_session_.empty()) return;
    Json data = payload.is_object() ? payload : Json::object();
    if (current_turn_id_) {
      if (!data.contains("turn_id")) data["turn_id"] = *current_turn_id_;
      if (!data.contains("user_message_id")) data["user_message_id"] = *current_turn_id_;
    }
    if (const std::optional<std::string> client = text::trimmed_or_none(request().client_turn_id)) {
      if (!data.contains("client_turn_id")) data["client_turn_id"] = *client;
    }
    if (pending_spans_.empty()) first_pending_span_ = Clock::now();
    pending_spans_.push_back(event_row(tenant_id(), known_session_, event_type, std::move(data), utc_now()));
    write_pending_spans(false);
  }

  // `all`: whatever waits, else only a batch that has waited its window.
  void write_pending_spans(bool all) {
    if (pending_spans_.empty() || db::thread_holds_write_transaction()) return;
    if (!all && Clock::now() - first_pending_span_ < kSpanBatchWindow) return;
    try {
      db::Session spans = database_.session();
      db::set_durability(spans, db::Durability::kNormal);  // progress rows of the running turn
      for (db::AgentEvent& row : pending_spans_) spans.insert(std::move(row));
      spans.commit();
    } catch (const std::exception& e) {
      chat_log().warning("chat stream span rows lost: " + runtime_logging::type_name(typeid(e)));
    }
    pending_spans_.clear();
  }

  void record_failure(std::string_view message, const std::string& error_type) {
    std::string session_id = known_session_;
    if (session_id.empty()) session_id = text::trimmed_or_none(request().session_id).value_or("");
    if (session_id.empty()) return;
    const std::string reason = message.empty() ? std::string(STREAM_WORKER_FAILED_REASON) : std::string(message);
    // Frames taken here would show this handler, not the throw: the trace names the type and its cleaned text.
    const std::string traceback =
        text::tail(error_type + ": " + core::public_error_detail(message), STREAM_INTERRUPTED_TRACEBACK_CHAR_LIMIT);
    store_end(session_id, reason, Json{{"error_type", error_type}, {"error_traceback", traceback}});
    ended_ = true;
    set_known(session_id);
  }

  // Stores the turn's interruption (named by its client turn id, else by its user message's id), on a new
  // connection each try, STREAM_END_WRITE_TRIES tries with growing pauses: a write that failed may have left its
  // connection unusable, and a full disk or a locked file may clear. When every try failed, the relay is handed
  // the row to end the stream with. Whether the interruption was written now.
  bool store_end(const std::string& session_id, std::string_view reason, const Json& details) {
    std::optional<std::string> requested = text::trimmed_or_none(request().client_turn_id);
    if (!requested) requested = current_turn_id_;
    if (!requested) return false;
    for (int attempt = 1;; ++attempt) {
      try {
        db::Session fresh = database_.fresh_session();
        std::optional<db::ChatSession> chat = fresh.find<db::ChatSession>(session_id);
        if (!chat || chat->tenant_id != tenant_id()) return false;
        return persist_chat_turn_interrupted(fresh, tenant_id(), session_id, *requested, reason, details);
      } catch (const std::exception& e) {
        chat_log().error("chat stream worker could not record the end of its turn (try " + std::to_string(attempt) +
                         "): " + runtime_logging::type_name(typeid(e)));
      }
      if (attempt >= STREAM_END_WRITE_TRIES) break;
      std::this_thread::sleep_for(context_.timings.end_write_retry * attempt);
    }
    state_->set_unstored_end(interruption_payload(
        {current_turn_id_.value_or(*requested), text::trimmed_or_none(request().client_turn_id)}, reason, details));
    return false;
  }

  void last_steps(observability::SpanSinkToken& token, core::TurnGuardLease& guard) {
    observability::reset_span_sink(std::move(token));
    try {
      if (session_.in_write_transaction()) session_.rollback();
      write_pending_spans(true);
      if (!known_session_.empty() && !ended_ && store_end(known_session_, STREAM_WORKER_ENDED_REASON, Json::object())) {
        set_known(known_session_);
      }
    } catch (const std::exception& e) {
      chat_log().error("chat stream worker could not close its turn: " + runtime_logging::type_name(typeid(e)));
    }
    guard.release();
    state_->mark_worker_done();
  }

  std::shared_ptr<StreamTurnState> state_;
  const ChatStreamContext& context_;
  db::Database database_;
  db::Session session_;
  std::string known_session_;
  std::optional<std::string> current_turn_id_;
  std::optional<std::string> completed_session_;  // the session of the "complete" item, once it came
  bool ended_ = false;
  bool session_created_queued_ = false;  // and not known to be committed
  std::vector<db::AgentEvent> pending_spans_;
  Clock::time_point first_pending_span_;
};

}  // namespace

void run_stream_worker(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context,
                       core::TurnGuardLease guard) {
  try {
    StreamWorker worker(state, context);
    worker.run(guard);
  } catch (...) {
    // Only opening the worker's database session can get here: the turn never ran.
    chat_log().error("chat stream worker failed to start: " + runtime_logging::current_exception_type_name());
    guard.release();
    state->mark_worker_done();
  }
}

void start_stream_worker(std::shared_ptr<StreamTurnState> state, ChatStreamContext context,
                         core::TurnGuardLease guard) {
  struct Job {
    std::shared_ptr<StreamTurnState> state;
    ChatStreamContext context;
    core::TurnGuardLease guard;
  };
  const session::ChatTurnRequest& request = state->request();
  std::string identity = "session " + request.session_id.value_or("(new)") + " turn " +
                         request.client_turn_id.value_or("(none)");
  auto job = std::make_shared<Job>(Job{std::move(state), std::move(context), std::move(guard)});
  // The worker's database handle goes with the job, before the worker counts as ended.
  stream_workers().start("chat-stream", std::move(identity),
                         [job] { run_stream_worker(job->state, job->context, std::move(job->guard)); });
}

runtime_logging::BackgroundWork& stream_workers() {
  static auto* work = new runtime_logging::BackgroundWork();
  return *work;
}

bool wait_stream_workers_ended(std::chrono::milliseconds timeout) { return stream_workers().wait_ended(timeout); }

}  // namespace quorvia::api
