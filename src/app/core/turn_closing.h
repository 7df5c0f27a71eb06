// The texts a closing turn writes besides its rows: the reply's citation metadata and labels and the session's
// fallback title. Each reads its arguments alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/conversations.h"

namespace quorvia::core {

// The citation metadata of the reply: {} without citations, else {knowledge_citations, knowledge_query}. The
// session and source message take no part in it today; they stay in the signature for the callers' sake.
Json assistant_message_metadata(const Json& step_result, const db::ChatSession& chat_session,
                                std::optional<std::string_view> source_message = std::nullopt);
// Objects with an identity, first of each identity, relabelled "[1]", "[2]", ...; at most 4.
Json dedupe_knowledge_citations(const Json& citations);
// Steps of closing a turn (AgentLoop::_finalize_turn).
std::string fallback_session_title_from_message(std::string_view message);
std::string normalize_reply_citation_labels(std::string_view reply, const Json& citations);
std::string strip_trailing_citation_summary(std::string_view reply);

}  // namespace quorvia::core
