// The relay of a streamed chat turn: the frames it sends, and its loop that follows the session's stored rows and
// sends them as server-sent events until the turn is over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/http/message.h"
#include "app/http/sse.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::api {

// ---- frames ----

std::vector<std::string> reply_chunks(std::string_view reply) {
  std::vector<std::string> chunks;
  std::u32string cps = text::to_u32(reply);
  for (std::size_t i = 0; i < cps.size(); i += kStreamReplyChunkSize) {
    chunks.push_back(text::from_u32(std::u32string_view(cps).substr(i, kStreamReplyChunkSize)));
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
    persist_chat_turn_interrupted(session, state.request().tenant_id, session_id, *client, kStreamRelayTimeoutReason);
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

}  // namespace quorvia::api
