// The chat turn routes under /api/chat: the blocking turn (POST /turn), the streamed turn (POST /stream, an event
// stream relayed from the session's stored rows) and the stop of a turn (POST /sessions/{session_id}/cancel), with
// the access rules every route of the chat module shares. Each refusal is an http::HttpError thrown from inside
// the rule.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/chat_stream.h"
#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/security/install_secret.h"
#include "app/session/session_schema.h"

namespace quorvia {
struct ApplicationConfig;
}  // namespace quorvia

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

// The body of the cancel route.
struct ChatTurnCancelRequest {
  std::string tenant_id;
  std::string turn_id;  // the turn's user message id or its client turn id

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("turn_id", turn_id, rec::required);
  }
};

// What the chat routes need of the application.
struct ChatApiOptions {
  db::Database database;  // the streamed turn's worker and relay open their own sessions on it
  config::Settings settings;
  security::SecretContext secrets;
  std::filesystem::path resource_dir;
  RelayTimings timings{};
  std::chrono::microseconds stream_pacing = core::kStreamChunkInterval;
  // Empty functions: the agent loop (agent_loop_engine) on the options above.
  ChatTurnEngine engine{};
  // The runner of general skills in turns; null: one that refuses every run.
  std::shared_ptr<general_skills::Runner> general_skill_runner{};

  static ChatApiOptions from_application(const ApplicationConfig& app);
  // The agent loop's context of these options, its memory-capture jobs sharing one context.
  core::AgentLoopContext loop_context() const;
};

void register_chat_routes(http::Router& router, ChatApiOptions options);

// ---- access rules ----

// 1. The request's tenant is the caller's: 403 "Tenant mismatch".
void ensure_request_tenant(std::string_view tenant_id, const db::User& user);
// 3. Rule 2 (the tenant row), then the caller's own session of the tenant: 404 "Session not found".
db::ChatSession get_user_chat_session(db::Session& session, std::string_view tenant_id, std::string_view user_id,
                                      std::string_view session_id);
void ensure_chat_session_available(db::Session& session, std::string_view tenant_id, std::string_view user_id,
                                   std::string_view session_id);
// 4. Rule 2, then a session of the tenant that the caller owns or may see through a human handoff request of it;
// any other case is the same 404 "Session not found" as a missing session.
db::ChatSession get_readable_chat_session(db::Session& session, std::string_view tenant_id, const db::User& user,
                                          std::string_view session_id);
// An administrator may read every session with a handoff request; other users one assigned to them, one without
// an assignee, or one they requested.
bool user_can_read_handoff_session(db::Session& session, std::string_view tenant_id, const db::User& user,
                                   std::string_view session_id);
// 5. 400 "Agent is required" without an id; rule 2; 404 "Agent not available" for a missing, foreign, not active
// or overall agent; 403 "Agent not available" for one the caller may not see.
db::AgentProfile ensure_chat_agent_available(db::Session& session, std::string_view tenant_id,
                                             const std::optional<std::string>& agent_id, const db::User& user);
// Administrators see every agent; other users their own and those published to the gallery (exactly true).
bool chat_agent_visible_to_user(const db::AgentProfile& agent, const db::User& user);
// 6. A session bound to an agent keeps it (409 "Session is already bound to another agent" for a request naming
// another); a session without one takes the request's agent after rule 5, committed at once.
session::ChatTurnRequest bind_request_to_session_agent(db::Session& session, session::ChatTurnRequest request,
                                                       db::ChatSession& chat_session, const db::User& user);

}  // namespace quorvia::api
