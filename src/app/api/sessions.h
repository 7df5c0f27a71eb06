// The session routes of the chat view (/api/chat: attachments, sessions, their messages and events, and the human
// handoff inbox) and of the workbench (/api/enterprise/sessions), with the two read forms the trace and feedback
// views share. Every refusal is an http::HttpError thrown from inside the rule.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/chat.h"
#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/session/session_schema.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

inline constexpr std::size_t kMaxChatAttachments = 8;
inline constexpr std::size_t kMaxChatAttachmentBytes = 12582912;
inline constexpr std::size_t kSessionTitleCharLimit = 80;
inline constexpr std::size_t kSessionEventsRowLimit = 500;

// The chat routes of sessions, messages, events, uploads and handoffs, and the workbench sessions router.
void register_session_routes(http::Router& router, ChatApiOptions options);

// ---- read forms ----

session::ChatSessionRead session_read(const db::ChatSession& row, bool is_scheduled = false);
// With `db` the metadata's knowledge citations are read again from the tenant's knowledge store first; an
// assistant message's citations and labels are then compacted to the ones its text cites.
session::MessageRead message_read(const db::Message& row, const std::optional<std::string>& feedback_rating = {},
                                  const std::optional<std::string>& turn_id = {}, db::Session* db = nullptr);
// The metadata with each object citation's content and excerpt taken from the current concept (front matter
// removed) or chunk; nothing is written back.
Json message_metadata_read(db::Session& db, std::string_view tenant_id, const Json& metadata);
// A page's text without a leading "---" block and the blanks after it, trimmed.
std::string strip_okf_frontmatter(std::string_view text);

// A stored row as the events route lists it (a scheduled-run item under its inner event name).
Json normalized_session_event_payload(const db::AgentEvent& row);
// Message id -> turn id from the session's "user_message_received" and "assistant_message_created" rows.
std::map<std::string, std::string> message_turn_ids_from_events(const std::vector<db::AgentEvent>& rows);

// None stays none; a blank title is 400 "Session title cannot be empty"; else trimmed, first 80 characters.
std::optional<std::string> normalize_session_title(const std::optional<std::string>& title);

// {session, messages, events} of the caller's own session: the workbench detail (also the trace detail).
Json session_detail(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view session_id);

}  // namespace quorvia::api
