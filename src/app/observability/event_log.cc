/*
 * Builds one agent event row from the caller's payload and the bound turn ids, then queues it on
 * the database session. The ids from bind_turn stay in the log and go into each later record call,
 * so bind_turn has to run before the events that should carry them.
 */
#include "app/observability/event_log.h"

#include <stdexcept>
#include <utility>

#include "app/common/text.h"

namespace quorvia::observability {

namespace {

void add_if_absent(Json& payload, const char* key, const std::optional<std::string>& value) {
  if (value && !payload.contains(key)) payload[key] = *value;
}

}  // namespace

EventLog::EventLog(db::Session& session) : session_(session) {}

void EventLog::bind_turn(std::optional<std::string_view> turn_id, std::optional<std::string_view> client_turn_id) {
  turn_id_ = text::trimmed_or_none(turn_id);
  client_turn_id_ = text::trimmed_or_none(client_turn_id);
}

db::AgentEvent EventLog::record(std::string tenant_id, std::string session_id, std::string event_type,
                                const Json& payload) {
  if (!payload.is_null() && !payload.is_object()) throw std::invalid_argument("event payload must be an object");
  Json data = payload.is_object() ? payload : Json::object();
  add_if_absent(data, "turn_id", turn_id_);
  // Uses the bound id even when the payload brings its own turn_id: with "mine" there,
  // user_message_id still becomes "turn_1".
  add_if_absent(data, "user_message_id", turn_id_);
  add_if_absent(data, "client_turn_id", client_turn_id_);

  db::AgentEvent row;
  row.tenant_id = std::move(tenant_id);
  row.session_id = std::move(session_id);
  row.event_type = std::move(event_type);
  row.payload_json = std::move(data);
  session_.insert(row);
  return row;
}

}  // namespace quorvia::observability
