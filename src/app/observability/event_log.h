// The writer of agent_events rows for one database session: the durable history of a session and the transport
// of the chat stream. Rows are only queued on the session; the caller's commit makes them visible.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"

namespace quorvia::observability {

class EventLog {
 public:
  // The session must outlive the writer; both belong to one thread.
  explicit EventLog(db::Session& session);

  // Binds the turn whose events follow (replacing an earlier one). Each value is trimmed; a blank one binds none.
  void bind_turn(std::optional<std::string_view> turn_id,
                 std::optional<std::string_view> client_turn_id = std::nullopt);
  const std::optional<std::string>& turn_id() const { return turn_id_; }
  const std::optional<std::string>& client_turn_id() const { return client_turn_id_; }

  // Queues a new row (new id, created now) whose payload is a copy of `payload` (null counts as an empty object;
  // any other non-object throws std::invalid_argument) with turn_id and user_message_id (the bound turn id) and
  // client_turn_id (when bound) appended where absent; keys already present are never replaced. No flush, no
  // commit. Returns the row.
  db::AgentEvent record(std::string tenant_id, std::string session_id, std::string event_type, const Json& payload);

 private:
  db::Session& session_;
  std::optional<std::string> turn_id_;
  std::optional<std::string> client_turn_id_;
};

}  // namespace quorvia::observability
