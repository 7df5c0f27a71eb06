// What the writers of a turn's reply test before writing (the cancel route, the turn's own stop, finalisation):
// whether the turn already has its reply, and whether its stop is already recorded. Both read committed rows, so
// a writer that holds lock_reply() for the session sees what an earlier holder committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/models/conversations.h"
#include "app/db/session.h"

namespace quorvia::core {

// The ids a turn is known by: the user message id and, when not blank, the client turn id (trimmed).
std::vector<std::string> turn_ids(std::string_view user_message_id, const std::optional<std::string>& client_turn_id);

// Whether an assistant message of the tenant's session carries one of `ids` in its metadata turn_id,
// user_message_id or client_turn_id (each trimmed). Blank ids match nothing.
// The first such assistant message, oldest first; none without one.
std::optional<db::Message> turn_reply_message(db::Session& session, std::string_view tenant_id,
                                              std::string_view session_id, const std::vector<std::string>& ids);
bool turn_has_reply(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                    const std::vector<std::string>& ids);

// Whether a "stream_cancelled" event of the tenant's session carries one of `ids` in its payload turn_id,
// user_message_id or client_turn_id (each trimmed). Blank ids match nothing.
bool turn_has_stream_cancelled(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                               const std::vector<std::string>& ids);

}  // namespace quorvia::core
