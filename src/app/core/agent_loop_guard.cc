// The reply of a stopped turn.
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

constexpr std::string_view kRecentReplyPrefix = "最近回复：";

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

bool is_user_message_of(db::Session& session, std::string_view tenant_id, const db::ChatSession& chat_session,
                        std::string_view message_id) {
  std::optional<db::Message> m = session.find<db::Message>(message_id);
  return m && m->tenant_id == tenant_id && m->session_id == chat_session.id && m->role == "user";
}

void mark_session_stopped(db::Session& session, db::ChatSession& chat_session) {
  chat_session.updated_at = utc_now();
  chat_session.status = "active";
  chat_session.summary = std::string(kRecentReplyPrefix) + std::string(CANCELLED_ASSISTANT_REPLY);
  session.update(chat_session, {"updated_at", "status", "summary"});
}

db::Message add_cancelled_reply(db::Session& session, std::string_view tenant_id, const db::ChatSession& chat_session,
                                std::string_view user_message_id, const std::optional<std::string>& client_turn_id) {
  db::Message reply;
  reply.tenant_id = std::string(tenant_id);
  reply.session_id = chat_session.id;
  reply.role = "assistant";
  reply.content = std::string(CANCELLED_ASSISTANT_REPLY);
  reply.metadata_json = Json{{"turn_id", user_message_id},
                             {"user_message_id", user_message_id},
                             {"client_turn_id", text_or_null(client_turn_id)},
                             {"status", "cancelled"}};
  session.insert(reply);
  return reply;
}

}  // namespace

std::optional<db::Message> AgentLoop::_persist_cancelled_assistant_message(std::string_view tenant_id,
                                                                           db::ChatSession& chat_session,
                                                                           std::string_view user_message_id,
                                                                           std::optional<std::string> client_turn_id) {
  if (user_message_id.empty() || !is_user_message_of(session_, tenant_id, chat_session, user_message_id)) {
    return std::nullopt;
  }
  const std::optional<std::string> client = trimmed_or_none(client_turn_id);
  if (turn_has_reply(session_, tenant_id, chat_session.id, turn_ids(user_message_id, client))) return std::nullopt;

  mark_session_stopped(session_, chat_session);
  db::Message reply = add_cancelled_reply(session_, tenant_id, chat_session, user_message_id, client);
  events_.record(std::string(tenant_id), chat_session.id, "assistant_message_created",
                 Json{{"message_id", reply.id},
                      {"assistant_message_id", reply.id},
                      {"user_message_id", user_message_id},
                      {"turn_id", user_message_id},
                      {"client_turn_id", text_or_null(client)},
                      {"reply", CANCELLED_ASSISTANT_REPLY},
                      {"status", "cancelled"}});
  events_.record(std::string(tenant_id), chat_session.id, "session_state_changed",
                 rec::to_json(session::public_session(chat_session)));
  return reply;
}

}  // namespace quorvia::core
