// The reply of a turn that ended without its own: stopped or interrupted.
#include <string>
#include <utility>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/turn_reply.h"
#include "app/session/helpers.h"

namespace quorvia::core {

namespace {

// Closes a turn that produced no reply of its own by storing an assistant message for it. The
// entry function first checks the user message, then that the turn has no reply yet, and only
// after both changes the session row, inserts the reply and inserts its event, so a refused call
// leaves the session and the database as they were. The functions neither lock nor commit
// themselves: the caller must hold the session's reply lock from before the call until its commit,
// or two writers could both find the turn without a reply.
constexpr std::string_view kRecentReplyPrefix = "最近回复：";

using json::text_or_null;

// An id that exists is not enough: the row must also match the tenant, the session and the role,
// so a reply cannot be attached to another conversation or to an assistant message.
bool is_user_message_of(db::Session& session, std::string_view tenant_id, const db::ChatSession& chat_session,
                        std::string_view message_id) {
  std::optional<db::Message> m = session.find<db::Message>(message_id);
  return m && m->tenant_id == tenant_id && m->session_id == chat_session.id && m->role == "user";
}

void mark_session_ended(db::Session& session, db::ChatSession& chat_session, std::string_view text, Timestamp at) {
  chat_session.updated_at = at;
  session::set_status_unless_handoff(chat_session, "active");
  chat_session.summary = std::string(kRecentReplyPrefix) + std::string(text);
  // Naming the three columns keeps the write narrow: chat_session may have been loaded before
  // another connection changed the title or slots, and those values must not be put back.
  session.update(chat_session, {"updated_at", "status", "summary"});
}

db::Message add_ended_reply(db::Session& session, std::string_view tenant_id, const db::ChatSession& chat_session,
                            std::string_view user_message_id, const std::optional<std::string>& client_turn_id,
                            const EndedTurnReply& ended, Timestamp at) {
  db::Message reply;
  reply.tenant_id = std::string(tenant_id);
  reply.session_id = chat_session.id;
  reply.role = "assistant";
  reply.content = std::string(ended.text);
  // A later turn_has_reply matches on these ids, so this row is what makes a second stop of the
  // same turn return nullopt.
  reply.metadata_json = Json{{"turn_id", user_message_id},
                             {"user_message_id", user_message_id},
                             {"client_turn_id", text_or_null(client_turn_id)},
                             {"status", ended.status}};
  reply.created_at = at;
  session.insert(reply);
  return reply;
}

}  // namespace

std::optional<db::Message> persist_ended_turn_reply(db::Session& session, observability::EventLog& events,
                                                    std::string_view tenant_id, db::ChatSession& chat_session,
                                                    std::string_view user_message_id,
                                                    const std::optional<std::string>& client_turn_id,
                                                    const EndedTurnReply& ended) {
  if (user_message_id.empty() || !is_user_message_of(session, tenant_id, chat_session, user_message_id)) {
    return std::nullopt;
  }
  // Trimmed once, so the lookup, the reply and the event share one form of the id. A blank id
  // becomes nullopt and is stored as null.
  const std::optional<std::string> client = text::trimmed_or_none(client_turn_id);
  if (turn_has_reply(session, tenant_id, chat_session.id, turn_ids(user_message_id, client))) return std::nullopt;

  const Timestamp at = ended.created_at.value_or(utc_now());
  mark_session_ended(session, chat_session, ended.text, at);
  db::Message reply = add_ended_reply(session, tenant_id, chat_session, user_message_id, client, ended, at);
  // Every turn key is set here, so the event log's turn binding would add nothing; the row is built directly
  // because its creation time may be given.
  db::AgentEvent created;
  created.tenant_id = std::string(tenant_id);
  created.session_id = chat_session.id;
  created.event_type = "assistant_message_created";
  created.payload_json =
      Json{{"message_id", reply.id},     {"assistant_message_id", reply.id},       {"user_message_id", user_message_id},
           {"turn_id", user_message_id}, {"client_turn_id", text_or_null(client)}, {"reply", ended.text},
           {"status", ended.status}};
  created.created_at = at;
  session.insert(created);
  // Recorded after mark_session_ended, because the payload is built from chat_session and must
  // show the new status and summary.
  if (ended.record_session_state) {
    events.record(std::string(tenant_id), chat_session.id, "session_state_changed",
                  rec::to_json(session::public_session(chat_session)));
  }
  return reply;
}

std::optional<db::Message> AgentLoop::_persist_cancelled_assistant_message(std::string_view tenant_id,
                                                                           db::ChatSession& chat_session,
                                                                           std::string_view user_message_id,
                                                                           std::optional<std::string> client_turn_id) {
  return persist_ended_turn_reply(session_, events_, tenant_id, chat_session, user_message_id, client_turn_id,
                                  cancelled_turn_reply());
}

}  // namespace quorvia::core
