// The turn engine: one AgentLoop is built per chat turn on the caller's database session and works that turn.
// Its members are split over the agent_loop_*.cc files by area (guard, persistence, resources, context,
// projections, stages, graph, tools, knowledge, general skills). It never reaches for the process defaults: the
// settings, secrets, database and resource folder come in an AgentLoopContext.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/observability/event_log.h"
#include "app/security/install_secret.h"
#include "app/tools/tool_executor.h"

namespace quorvia {
struct ApplicationConfig;
}  // namespace quorvia

namespace quorvia::core {

inline constexpr std::string_view GENERAL_SKILL_TOOL_PREFIX = "general_skill.";
inline constexpr std::string_view CANCELLED_ASSISTANT_REPLY = "已停止生成";
inline constexpr int MAX_TOOL_ACTIONS_PER_TURN = 6;
inline constexpr int DEFAULT_REFLECTION_MAX_ROUNDS = 1;
inline constexpr int REFLECTION_MAX_ROUNDS_LIMIT = 5;
// Internal session slots (names beginning with an underscore).
inline constexpr std::string_view TOOL_CALL_HISTORY_SLOT = "_tool_call_history";
inline constexpr std::string_view GRAPH_PENDING_STEPS_SLOT = "_graph_pending_steps";

// A failed precondition of a turn (no model configuration, a disabled one, ...): the turn ends with this code and
// user-facing message instead of a model call.
class AgentLoopPreconditionError : public std::runtime_error {
 public:
  AgentLoopPreconditionError(std::string code, std::string message)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// What a turn needs of the application besides its database session.
struct AgentLoopContext {
  config::Settings settings;
  security::SecretContext secrets;
  db::Database database;  // for work that needs a session of its own (background threads of the turn)
  std::filesystem::path resource_dir;

  // The application's settings, secrets and database, with the given resource folder.
  static AgentLoopContext from_application(const ApplicationConfig& app, std::filesystem::path resource_dir);
};

class AgentLoop {
 public:
  // `session` must outlive the loop; both belong to the turn's thread.
  AgentLoop(db::Session& session, AgentLoopContext context);
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  db::Session& db() { return session_; }
  observability::EventLog& events() { return events_; }
  const config::Settings& settings() const { return context_.settings; }
  const security::SecretContext& secrets() const { return context_.secrets; }
  const db::Database& database() const { return context_.database; }
  const std::filesystem::path& resource_dir() const { return context_.resource_dir; }
  tools::ToolExecutor& tool_executor() { return tool_executor_; }

  // The fixed reply of a stopped turn, written at most once per turn: nothing (nullopt) for an empty or unknown
  // user message id, one that is not a "user" message of this tenant and session, or a turn that already has an
  // assistant reply (by user message id or trimmed client turn id). Otherwise updates the session (only its
  // updated_at, status and summary columns, so a concurrent writer's other changes survive), adds the reply and
  // records "assistant_message_created" and "session_state_changed" on events() (with whatever turn it is bound
  // to). Does not commit: the caller holds lock_reply() for the session from before this call through its commit,
  // so that two stop writers never both find "no reply yet".
  std::optional<db::Message> _persist_cancelled_assistant_message(
      std::string_view tenant_id, db::ChatSession& chat_session, std::string_view user_message_id,
      std::optional<std::string> client_turn_id = std::nullopt);

  // ---- persistence (agent_loop_persistence.cc) ----

  // ---- resources (agent_loop_resources.cc) ----

  // ---- conversation context (agent_loop_context.cc) ----

 private:
  db::Session& session_;
  AgentLoopContext context_;
  observability::EventLog events_;
  tools::ToolExecutor tool_executor_;
};

}  // namespace quorvia::core
