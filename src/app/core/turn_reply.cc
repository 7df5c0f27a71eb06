/*
 * Looks for stored proof that a turn has already been answered or stopped: it loads a session's
 * assistant messages or stream_cancelled events and searches their JSON for one of the turn's ids.
 * Both lookups clean the given ids with trimmed_ids and then test each row with names_turn, so
 * they agree on what counts as a match. No function here takes a lock itself, so an answer can be
 * outdated by a later commit unless the caller keeps other writers out.
 */
#include "app/core/turn_reply.h"

#include <algorithm>
#include <array>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"

namespace quorvia::core {

namespace {

// Order and duplicates are kept, since the ids only serve a membership test: {" a ", "  "} gives
// {"a"}.
std::vector<std::string> trimmed_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string t = text::trim(id);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Whether one of the turn keys of `data` names one of `ids`.
bool names_turn(const Json& data, const std::vector<std::string>& ids) {
  if (!data.is_object()) return false;
  static constexpr std::array<const char*, 3> kKeys = {"turn_id", "user_message_id", "client_turn_id"};
  for (const char* key : kKeys) {
    auto it = data.find(key);
    // A key holding null or a number is passed over, so a later key can still match.
    if (it == data.end() || !it->is_string()) continue;
    std::string value = text::trim(it->get<std::string>());
    // Only the stored value is trimmed here; `ids` must arrive trimmed or an equal id would be
    // missed.
    if (!value.empty() && std::find(ids.begin(), ids.end(), value) != ids.end()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> turn_ids(std::string_view user_message_id, const std::optional<std::string>& client_turn_id) {
  std::vector<std::string> ids;
  // Tested for empty only: an id of spaces passes here and is dropped later by trimmed_ids.
  if (!user_message_id.empty()) ids.emplace_back(user_message_id);
  if (client_turn_id) {
    std::string client = text::trim(*client_turn_id);
    if (!client.empty()) ids.push_back(std::move(client));
  }
  return ids;
}

std::optional<db::Message> turn_reply_message(db::Session& session, std::string_view tenant_id,
                                              std::string_view session_id, const std::vector<std::string>& ids) {
  std::vector<std::string> wanted = trimmed_ids(ids);
  if (wanted.empty()) return std::nullopt;
  // The ids sit inside JSON, so every assistant message of the session is loaded and filtered in
  // memory; the sort makes the first hit the oldest.
  std::vector<db::Message> replies = session.query<db::Message>()
                                         .where("tenant_id", tenant_id)
                                         .where("session_id", session_id)
                                         .where("role", "assistant")
                                         .order_by("created_at")
                                         .all();
  const auto it = std::find_if(replies.begin(), replies.end(),
                               [&](const db::Message& m) { return names_turn(m.metadata_json, wanted); });
  if (it == replies.end()) return std::nullopt;
  return *it;
}

bool turn_has_reply(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                    const std::vector<std::string>& ids) {
  return turn_reply_message(session, tenant_id, session_id, ids).has_value();
}

bool turn_has_stream_cancelled(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                               const std::vector<std::string>& ids) {
  std::vector<std::string> wanted = trimmed_ids(ids);
  if (wanted.empty()) return false;
  // Unsorted, because only existence matters.
  std::vector<db::AgentEvent> stops = session.query<db::AgentEvent>()
                                          .where("tenant_id", tenant_id)
                                          .where("session_id", session_id)
                                          .where("event_type", "stream_cancelled")
                                          .all();
  return std::any_of(stops.begin(), stops.end(),
                     [&](const db::AgentEvent& e) { return names_turn(e.payload_json, wanted); });
}

}  // namespace quorvia::core
