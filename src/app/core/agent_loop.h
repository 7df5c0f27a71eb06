// The turn engine: one AgentLoop is built per chat turn on the caller's database session and works that turn.
// Its members are split over the agent_loop_*.cc files by area (guard, persistence, resources, context,
// projections, stages, graph, tools, knowledge, general skills). It never reaches for the process defaults: the
// settings, secrets, database and resource folder come in an AgentLoopContext.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/core/reflection.h"
#include "app/core/router_decision.h"
#include "app/core/step_result.h"
#include "app/db/database.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/general_skills/schema.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/observability/event_log.h"
#include "app/security/install_secret.h"
#include "app/session/conversation_context.h"
#include "app/session/session_schema.h"
#include "app/tools/tool_executor.h"

namespace quorvia::memory {
struct MemoryJobContext;
}  // namespace quorvia::memory

namespace quorvia::core {

inline constexpr std::string_view kGeneralSkillToolPrefix = "general_skill.";
inline constexpr std::string_view kCancelledAssistantReply = "已停止生成";
inline constexpr std::string_view kInterruptedAssistantReply = "本次响应中断，请重试发送。";
inline constexpr int kMaxToolActionsPerTurn = 6;
inline constexpr int kDefaultReflectionMaxRounds = 1;
inline constexpr int kReflectionMaxRoundsLimit = 5;
// Internal session slots (names beginning with an underscore).
inline constexpr std::string_view kToolCallHistorySlot = "_tool_call_history";
inline constexpr std::string_view kGraphPendingStepsSlot = "_graph_pending_steps";
inline constexpr std::string_view kToolResultsSlot = "_tool_results";
// The pause after every streamed reply chunk.
inline constexpr std::chrono::microseconds kStreamChunkInterval{45000};
inline constexpr std::size_t kErrorTracebackCharLimit = 6000;

// One event of a streamed turn: its kind and its data (the envelope keys kind, sessionId, timestamp and provider,
// then the payload's keys).
struct StreamEvent {
  std::string event;
  Json data;
};
// Handed each event of a streamed turn as soon as it exists, on the turn's thread; answering false stops reading,
// which closes the turn at that event.
using StreamSink = std::function<bool(const StreamEvent&)>;
// What a stage leaves for the stream: (kind, payload) pairs the streamed turn hands out after the stage returns.
using StreamItems = std::vector<std::pair<std::string, Json>>;
// An optional observer of a stage's progress: (phase, payload). The turn's own callers pass none.
using StatusCallback = std::function<void(std::string_view phase, const Json& payload)>;
// The knowledge search a turn runs; tests put a recording fake in place of the service.
using KnowledgeSearch = std::function<knowledge::KnowledgeSearchResponse(
    const knowledge::KnowledgeSearchRequest& request, const std::optional<db::ModelConfig>& model_config)>;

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
  // The runner of the turn's general skills; null: one that refuses every run (a test sets its own on the loop).
  std::shared_ptr<general_skills::Runner> general_skill_runner{};
  // The context that the memory-capture jobs of every turn on this context share (share_memory_jobs); null: each
  // job gets a copy of its own.
  std::shared_ptr<const memory::MemoryJobContext> memory_jobs{};
};

// The context with memory_jobs set from its own settings, secrets, database and resource folder, for an
// application that runs many turns on it: a queued job then holds no copy of the settings.
AgentLoopContext share_memory_jobs(AgentLoopContext context);

// The fixed reply of a turn that ended without its own: stopped ("cancelled") or interrupted. One writer serves
// both, so the two can never disagree on when a turn counts as answered.
struct EndedTurnReply {
  std::string_view text;
  std::string_view status;
  // The time of the reply, its "assistant_message_created" row and the session's updated_at; none: now.
  std::optional<Timestamp> created_at;
  // Also record "session_state_changed" after the reply (the streamed turn's own stop does; the chat routes'
  // bookkeeping does not).
  bool record_session_state = true;
};
inline EndedTurnReply cancelled_turn_reply() { return {kCancelledAssistantReply, "cancelled", std::nullopt, true}; }
inline EndedTurnReply interrupted_turn_reply() {
  return {kInterruptedAssistantReply, "interrupted", std::nullopt, true};
}

// The writer behind _persist_cancelled_assistant_message, for any EndedTurnReply and with no AgentLoop at hand:
// the same checks (nothing for an empty or unknown user message id, one that is not a "user" message of this
// tenant and session, or a turn that already has an assistant reply), then the session's updated_at, status
// "active" and summary "最近回复：" + text, the reply and its events queued on `events`. Does not commit; the caller
// holds lock_reply() for the session from before this call through its commit.
std::optional<db::Message> persist_ended_turn_reply(db::Session& session, observability::EventLog& events,
                                                    std::string_view tenant_id, db::ChatSession& chat_session,
                                                    std::string_view user_message_id,
                                                    const std::optional<std::string>& client_turn_id,
                                                    const EndedTurnReply& reply);

class TurnStream;

// Its callers use the turn (the section right below) and _finish_stale_completed_skill. The engine's own steps are
// private but for _write_session_columns (the file-local helpers of agent_loop_*.cc write the session through it)
// and those under "public:  // for tests", which only tests and the engine itself call: a test drives one step at a
// time through them. What a step works out from its arguments alone is a free function (skill_graph_walk.h,
// turn_closing.h, turn_payloads.h, turn_preparation.h, reflection_retry.h, task_frames.h, tool_idempotency.h).
class AgentLoop {
 public:
  // `session` must outlive the loop; both belong to the turn's thread.
  AgentLoop(db::Session& session, AgentLoopContext context);
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // ---- the turn (agent_loop_turn.cc) ----
  // One blocking turn of the request (its user_id the caller's, its tenant checked by the caller, the turn guard
  // the caller's). Never throws for a failed turn: every failure ends in a stored failure reply.
  session::ChatTurnResponse handle_turn(const session::ChatTurnRequest& request);
  // The same turn, handing out its stream events as they happen. Every event the browser is to see, except
  // "session_created" and "complete", is stored as an agent_events row of the session and committed at once.
  // Never throws for a failed turn: a failure ends the sequence with the failure stream ("error_occurred", the
  // failure reply as deltas, "stream_end"); a stopped turn's sequence just ends.
  void handle_turn_stream(const session::ChatTurnRequest& request, const StreamSink& sink);
  // The pause after each streamed chunk (tests shorten it).
  void set_stream_pacing(std::chrono::microseconds pause) { stream_pacing_ = pause; }
  std::chrono::microseconds stream_pacing() const { return stream_pacing_; }
  const config::Settings& settings() const { return context_.settings; }
  const security::SecretContext& secrets() const { return context_.secrets; }
  const db::Database& database() const { return context_.database; }
  const std::filesystem::path& resource_dir() const { return context_.resource_dir; }

 public:  // for tests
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
  observability::EventLog& events() { return events_; }

 private:
  db::Session& db() { return session_; }
  tools::ToolExecutor& tool_executor() { return tool_executor_; }

  // ---- persistence (agent_loop_persistence.cc) ----
  // How a turn leaves its trace: the session row, its messages and its events. Nothing here commits except
  // _finish_with_error and _enqueue_memory_capture. A turn holds its session row for minutes while the cancel
  // route, the relay, the handoff flow and the title summariser write the same row, so every session write here
  // names the columns it changes and nothing writes a column it did not change. Router decisions and step results
  // are JSON objects with their records' field names; a null step result means none.

 public:
  // Queues the named columns that differ from the noted row (every named column when no row of that id is noted).
  // Public for the file-local helpers of agent_loop_*.cc, which write the session through it too.
  void _write_session_columns(const db::ChatSession& chat_session, std::initializer_list<std::string_view> columns);

 public:  // for tests
  // The queue background work of the turn goes to: the process's queue unless set (tests set their own).
  void set_job_queue(async_jobs::AsyncJobQueue& queue) { job_queue_ = &queue; }
  // The request's session: the row of the request's session_id in the request's tenant (an existing row without an
  // agent takes the request's agent); else a new row with exactly that id (a new "session" id when the request has
  // none) and the request's tenant, user and agent, added and flushed so that its id can be used at once. Throws
  // std::invalid_argument when the id names another tenant's session: that row is neither read nor changed.
  db::ChatSession _get_or_create_session(const session::ChatTurnRequest& request);
  // The turn's copy of its session row goes stale as soon as another writer commits (a stop sets the status and
  // summary, the handoff inbox the status, a rename the title). So the turn keeps the row as it last read or wrote
  // it, and every session write of the turn goes through _write_session_columns, which writes only the named
  // columns whose values the turn changed since then: a column the turn left alone keeps the other writer's value.
  // _get_or_create_session and _reload_session note the row; call them with nothing of the row queued.
  void _note_session_read(const db::ChatSession& chat_session);
  // Status "running" and updated_at now, unless the status is "handoff" (then nothing is written).
  void _mark_session_running(db::ChatSession& chat_session);
  // Adds a message ({} metadata for null); its id ("msg" prefix) and creation time are set at once.
  db::Message _append_message(std::string_view tenant_id, std::string_view session_id, std::string_view role,
                              std::string_view content, Json metadata = nullptr);
  // Records how the router decision moved the session's skill state ("skill_started", "skill_resumed",
  // "skill_exited", "handoff_triggered", else "skill_step_changed", which is left out when neither the active skill
  // nor the active step moved). Writes no session column.
  void _record_runtime_event(std::string_view tenant_id, const db::ChatSession& chat_session,
                             const std::optional<std::string>& before_skill,
                             const std::optional<std::string>& before_step, const Json& decision);
  // The version of the tenant's skill with that skill id; none for an empty id or no row.
  std::optional<std::string> _skill_version(std::string_view tenant_id, std::string_view skill_id);
  // The data of the stream event "tool_result"; a name without a tool row of the tenant shows as called.
  Json _tool_activity_payload(std::string_view tenant_id, std::string_view tool_name,
                              const tools::ToolResult& tool_result,
                              const std::optional<tools::ToolCall>& tool_call = std::nullopt,
                              std::optional<std::string_view> tool_call_id = std::nullopt);
  // Closes the turn: the session's status, title and summary, the assistant message with its citations and turn
  // ids, and the events "assistant_message_created" and "session_state_changed". Returns the assistant message.
  // Does not commit: the caller holds lock_reply() for the session from before this call through its commit (and
  // checks there that the turn has no reply yet), so a cancel never meets a second reply of the same turn. It
  // takes that lock with no write transaction open: a cancel holds the reply lock while it waits for the database.
  // With `replaced` (the stand-in reply of an interrupted stream) the reply is written into that message instead
  // of a new one.
  db::Message _finalize_turn(db::ChatSession& chat_session, std::string_view tenant_id, std::string_view reply,
                             const Json& step_result = nullptr,
                             std::optional<std::string_view> source_message = std::nullopt,
                             std::optional<std::string_view> user_message_id = std::nullopt,
                             std::optional<db::Message> replaced = std::nullopt);
  // Closes a turn that failed a precondition with the "系统配置错误" reply, stored with the turn ids when a turn id is
  // given, and commits under the session's reply lock (the caller must not hold it); the error event and the turn's
  // earlier writes are committed before the lock is taken. When the turn already has a reply (a stop came first)
  // no second one is written. Answers reply, session id and the reloaded session state.
  session::ChatTurnResponse _finish_with_error(db::ChatSession& chat_session, std::string_view code,
                                               std::string_view message,
                                               std::optional<std::string_view> turn_id = std::nullopt);
  // Queues memory capture for the bound turn; records "async_job_enqueued" and commits, or records "memory_error"
  // (uncommitted) and answers [] when queueing fails. Never throws for a queueing failure.
  Json _enqueue_memory_capture(const session::ChatTurnRequest& request, const db::ChatSession& chat_session,
                               const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                               const db::ModelConfig& model_config);

 private:
  // Reads the row again into `chat_session` (kept as it is when the row is gone) and notes it.
  void _reload_session(db::ChatSession& chat_session);
  // Whether a write queued since the last call (or the last noted read) changed the status, summary or
  // last_agent_question; the call clears it. The streamed turn checks the stop before committing such a write.
  bool _take_session_state_written() { return std::exchange(session_state_written_, false); }

  // ---- resources (agent_loop_resources.cc) ----
  // What the staff member spoken to may use in this turn. A staff member is an agent id of the tenant whose profile
  // is "active"; an empty, unknown, foreign or not active id reads as no staff member, and so does the overall
  // agent, which stands for the open gallery. Nothing here commits; only the pruning writes (the session row).

 public:
  // The general skill chosen to answer a message (none when none fits) and the selection as the engine reads it
  // (its knowledge fields also drive the automatic knowledge step).
  struct GeneralCapability {
    std::optional<db::GeneralSkill> general_skill;
    general_skills::GeneralSkillSelection selection;
  };

 public:  // for tests
  // The request's chosen model configuration, else _get_default_model. Throws AgentLoopPreconditionError
  // "invalid_model_config" for a chosen row that is missing or of another tenant, "disabled_model_config" for a
  // disabled one. None when nothing was chosen and there is no default: the caller decides what that means.
  std::optional<db::ModelConfig> _get_request_model(const session::ChatTurnRequest& request,
                                                    std::optional<std::string_view> agent_id = std::nullopt,
                                                    std::string_view role = "default");
  // A staff member's identity prompt; the overall agent's own persona prompt when it has one; else the tenant's
  // persona row (none without a row or with an empty prompt).
  std::optional<std::string> _get_persona_prompt(std::string_view tenant_id,
                                                 std::optional<std::string_view> agent_id = std::nullopt);
  // Tenant limits from ui_configs: actions per cycle (6 without a row, 1..20) and reflection rounds (1 without a
  // row, 0..5; 0 turns reflection off).
  int _get_agent_loop_max_actions(std::string_view tenant_id);
  int _get_reflection_max_rounds(std::string_view tenant_id);
  // The published scene skills offered to the staff member, seen through its branches.
  std::vector<db::Skill> _list_published_skills(std::string_view tenant_id,
                                                std::optional<std::string_view> agent_id = std::nullopt);
  // Published general skills: the open gallery's without a staff member, else those of its active bindings that
  // it may see; ordered by the general skill's created_at, then id.
  std::vector<db::GeneralSkill> _list_published_general_skills(std::string_view tenant_id,
                                                               std::optional<std::string_view> agent_id = std::nullopt);
  // A model failure yields no skill and a selection whose reason names the failure; a slug outside the offer
  // yields no skill and a selection that uses none.
  GeneralCapability _select_general_capability(const std::string& message, const db::ModelConfig& model_config,
                                               std::optional<std::string_view> agent_id = std::nullopt,
                                               std::shared_ptr<Json> conversation_context = nullptr,
                                               Json memory_context = nullptr);

  // The staff member's enabled tools of active bindings (the gallery's without a staff member).
  std::vector<db::Tool> _list_enabled_tools(std::string_view tenant_id,
                                            std::optional<std::string_view> agent_id = std::nullopt);
  // `tools` followed by one pseudo tool per published general skill (_list_published_general_skills order). A
  // pseudo tool is a db::Tool value that is never stored: name "general_skill.<slug>" (also its id), tool_type
  // "general_skill", an empty allow-list, and a "query" input.
  std::vector<db::Tool> _tools_with_general_skills(std::string_view tenant_id, std::vector<db::Tool> tools,
                                                   std::optional<std::string_view> agent_id = std::nullopt);

  // The staff member's profile: none for an empty, unknown, foreign or not active agent id.
  std::optional<db::AgentProfile> _get_agent_profile(std::string_view tenant_id,
                                                     std::optional<std::string_view> agent_id);
  // True for a staff member that is not the overall agent: its knowledge lookups keep to the bases below.
  bool _agent_requires_resource_filter(std::string_view tenant_id, std::optional<std::string_view> agent_id);
  // The knowledge bases the staff member may search and, beside them, the version rows it reads of them (never
  // another staff member's private branch versions). Missing version rows are queued.
  std::vector<std::string> _agent_visible_knowledge_base_ids(std::string_view tenant_id,
                                                             std::optional<std::string_view> agent_id);
  std::vector<std::string> _agent_visible_knowledge_base_version_ids(std::string_view tenant_id,
                                                                     std::optional<std::string_view> agent_id);
  // The skill (business id) as the staff member sees it; none for a blank id or a skill it cannot use.
  std::optional<db::Skill> _get_active_skill(std::string_view tenant_id, std::string_view skill_id,
                                             std::optional<std::string_view> agent_id = std::nullopt);

  // Clears the session's skill state that points at skills outside `skills` (the legacy stack and resume value
  // always), queues a column-named update of what changed and records "skill_state_pruned" with the removed skill
  // ids. True when something changed. Does not commit.
  bool _drop_unavailable_skill_state(std::string_view tenant_id, db::ChatSession& chat_session,
                                     const std::vector<db::Skill>& skills);
  // False only when the pruning changed something, no skill is active afterwards and the decision targets a
  // skill that is not offered: the runtime event would report a start that did not happen.
  bool _should_record_runtime_event_after_prune(const Json& router_decision, const db::ChatSession& chat_session,
                                                const std::vector<db::Skill>& skills, bool state_pruned);
  // The persona text of a staff member: a fixed opening, its name, description, labelled profile fields of its
  // metadata (one line each) and its own persona prompt.
  static std::string _agent_identity_prompt(const db::AgentProfile& agent);

 private:
  // The staff member's binding for the role, else its default binding, else the tenant's enabled default.
  std::optional<db::ModelConfig> _get_default_model(std::string_view tenant_id,
                                                    std::optional<std::string_view> agent_id = std::nullopt,
                                                    std::string_view role = "default");

  // ---- conversation context (agent_loop_context.cc) ----

 public:  // for tests
  // One message row as the context builder takes it: {id, role, content with the attachment context of its
  // metadata, created_at (ISO), images (user messages with vision parts only)}.
  static Json _message_context_entry(const db::Message& message);
  // The turn's conversation context, built from every message of the session (oldest first) and its stored
  // context state; with a model configuration the summaries are written by that model, else mechanically. A
  // state that differs from the stored one is queued into the row (context_state_json and updated_at only; the
  // caller commits). The returned object is the one every stage of the turn shares.
  std::shared_ptr<Json> _conversation_context(db::ChatSession& chat_session,
                                              const std::optional<db::ModelConfig>& model_config = std::nullopt);
  // True only when the build behind `context` compacted the history just now.
  static bool _context_compacted_now(const Json& context);

 private:
  // The model summariser of a compaction (operation "context.compact"); its failures fall back to the mechanical
  // summary inside the builder.
  session::SummaryBuilder _context_summary_builder(const db::ModelConfig& model_config);

  // ---- skill graph moves (agent_loop_graph.cc) ----
  // The moves of a session along its skill's card; what the card alone tells is in skill_graph_walk.h.

 public:
  // Clears the legacy skill stack and resume value when set; then completes an offered active skill whose state is
  // terminal with reason "stale_terminal_state". Does not commit. Public for the session list,
  // which finishes such skills of the sessions it lists.
  void _finish_stale_completed_skill(std::string_view tenant_id, db::ChatSession& chat_session,
                                     const std::vector<db::Skill>& skills);

 public:  // for tests
  // After a successful tool call of a real tool, moves the session (and the step result) to the next step that
  // still has work and records "skill_step_changed" with reason "tool_completed". A general-skill call never moves
  // the step. Queues the active_step_id column; does not commit.
  bool _advance_after_successful_tool(std::string_view tenant_id, db::ChatSession& chat_session,
                                      const db::Skill* active_skill, StepAgentResult& step_result,
                                      const std::optional<tools::ToolResult>& tool_result);

 private:
  // Completes the active skill through the skill runtime and records "skill_completed". Queues the changed
  // columns; does not commit.
  void _complete_active_skill(std::string_view tenant_id, db::ChatSession& chat_session, const db::Skill* skill,
                              std::string_view reason);

  // ---- reflection-driven actions (agent_loop_reflection.cc) ----
  // The next action of a reflection retry. Each answers none when the reflection names nothing the staff member
  // can use.

 public:  // for tests
  // A decision that restarts or continues the named skill at the named step (else the active step when continuing,
  // else the skill's first step). A skill completed earlier in this turn and no longer active is not restarted:
  // "reflection_retry_skipped_completed_task" is recorded instead.
  std::optional<RouterDecision> _router_decision_from_reflection(
      const ReflectionDecision& reflection, const db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
      const RouterDecision* previous_decision, const std::vector<std::string>& completed_skill_ids_this_turn = {});

  // ---- execution finalisation and reply segments (agent_loop_execution.cc) ----
  // What becomes of a task after its stages ran: handed to a human, its skill completed, or carried on at the next
  // turn. Changes the session and adds rows and events; nothing here commits.

 public:  // for tests
  // "handoff", "completed" or "continued".
  std::string _finalize_execution_after_reply(std::string_view tenant_id, db::ChatSession& chat_session,
                                              const db::Skill* active_skill, const RouterDecision& router_decision,
                                              const StepAgentResult& step_result,
                                              const std::optional<tools::ToolResult>& tool_result);
  std::optional<std::string> _human_handoff_assignee_user_id(std::string_view tenant_id,
                                                             const db::ChatSession& chat_session);
  std::string _human_handoff_context_summary(const db::ChatSession& chat_session);
  static std::string _human_handoff_pending_question(const StepAgentResult& step_result,
                                                     const std::optional<Json>& current_step);

 private:
  static bool _current_step_allows_human_handoff(const db::Skill* skill, std::string_view active_step_id);
  static bool _step_declares_human_handoff(const Json& step);
  // The session's pending request (reused: no second row, no event) or a new one; either way the session waits
  // for it ("handoff", awaiting input naming the request).
  db::HumanHandoffRequest _create_human_handoff_request(std::string_view tenant_id, db::ChatSession& chat_session,
                                                        const db::Skill* active_skill,
                                                        const StepAgentResult& step_result);
  std::optional<std::string> _human_handoff_tenant_admin_user_id(std::string_view tenant_id);

 public:
  // The reply of one segment, blocking or piece by piece (each piece handed on as it comes).
  struct ReplySegmentInput {
    const std::string& message;
    const db::ChatSession& chat_session;
    const db::Skill* active_skill;
    const RouterDecision& router_decision;
    const StepAgentResult& step_result;
    const std::optional<tools::ToolResult>& tool_result;
    const db::ModelConfig& model_config;
    const std::optional<std::string>& persona_prompt;
    const Json& memory_context;
    std::shared_ptr<Json> conversation_context;
    Json task_results = nullptr;
  };

 private:
  std::string _generate_reply_segment(const ReplySegmentInput& input);
  void _generate_reply_stream_segment(const ReplySegmentInput& input,
                                      const std::function<bool(std::string_view)>& on_piece);

  // ---- step passes and graph moves (agent_loop_step.cc) ----

 public:
  // Where a task stands after its stages.
  struct StageState {
    std::optional<db::Skill> active_skill;
    RouterDecision router_decision;
    StepAgentResult step_result;
    std::optional<tools::ToolResult> tool_result;
  };

 public:  // for tests
  // The tools the current step may call: those its "call_tool" actions allow (any for a bare "call_tool", the one
  // named by "call_tool:<name>"), enabled, no general-skill pseudo tool, and a tool kept to some skills only inside
  // them. Nothing without an active skill or a current step.
  static std::vector<db::Tool> _step_agent_tools(const std::vector<db::Tool>& tools, const db::Skill* active_skill,
                                                 std::optional<std::string_view> active_step_id);
  // One pass: one run, its result applied, and at most one slot-validation retry. Nothing is committed.
  StepAgentResult _run_step_agent_with_context_repair(
      const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::Skill* active_skill,
      const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, const RouterDecision& router_decision,
      const Json& memory_context, std::shared_ptr<Json> conversation_context, StreamItems* stream = nullptr);
  // Merges the slot updates and moves the active step along the graph (parallel branches wait in the pending
  // queue). Queues the changed columns; does not commit.
  void _apply_step_result(std::string_view tenant_id, db::ChatSession& chat_session, StepAgentResult& step_result,
                          const db::Skill* active_skill);
  // Further passes while the graph has work the session can do without the user; commits after each stage. Each
  // iteration ends with the reflection rounds when the turn's skills are given (the turn always gives them).
  StageState _auto_progress_skill_graph(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                        const std::vector<db::Tool>& tools, const db::ModelConfig& model_config,
                                        StageState state, const Json& memory_context,
                                        std::shared_ptr<Json> conversation_context, StreamItems* stream = nullptr,
                                        const std::vector<db::Skill>* skills = nullptr,
                                        std::vector<std::string>* completed_skill_ids = nullptr);

 private:
  // One run of the stage, not applied; records "step_agent_result_created".
  StepAgentResult _run_step_agent_once(const session::ChatTurnRequest& request, const db::ChatSession& chat_session,
                                       const db::Skill* active_skill, const std::vector<db::Tool>& tools,
                                       const db::ModelConfig& model_config, const RouterDecision* router_decision,
                                       std::optional<std::string_view> repair_reason, const Json& repair_context,
                                       std::shared_ptr<Json> conversation_context,
                                       const Json& current_knowledge = nullptr);
  StepAgentResult _retry_slot_validation_if_needed(const session::ChatTurnRequest& request,
                                                   db::ChatSession& chat_session, const db::Skill* active_skill,
                                                   const std::vector<db::Tool>& tools,
                                                   const db::ModelConfig& model_config,
                                                   const RouterDecision& router_decision, StepAgentResult step_result,
                                                   std::shared_ptr<Json> conversation_context);
  static std::vector<std::string> _missing_expected_fields(const db::Skill* skill, const db::ChatSession& chat_session);
  static bool _router_allows_schema_tool_repair(const RouterDecision& router_decision,
                                                const db::ChatSession& chat_session);
  static bool _slot_validation_retry_is_worthwhile(const RouterDecision& router_decision,
                                                   const StepAgentResult& step_result);
  static bool _step_result_has_progress(const StepAgentResult& step_result);
  static bool _step_result_has_reply_repair(const StepAgentResult& previous, const StepAgentResult& retry);
  void _change_active_step(std::string_view tenant_id, db::ChatSession& chat_session, std::string_view next_step_id,
                           std::optional<std::string_view> reason = std::nullopt);
  void _store_graph_pending_steps(std::string_view tenant_id, db::ChatSession& chat_session,
                                  const std::vector<std::string>& step_ids);
  void _queue_graph_sibling_steps(std::string_view tenant_id, db::ChatSession& chat_session, const db::Skill& skill,
                                  std::string_view source_step_id, std::string_view selected_step_id);
  bool _activate_next_pending_graph_step(std::string_view tenant_id, db::ChatSession& chat_session,
                                         const db::Skill& skill, std::string_view reason);
  static std::string _edge_condition(const Json& edge);

  // ---- tool cycle (agent_loop_tools.cc) ----
  // Runs the step's tool calls and lets the step agent decide after each one, up to the tenant's loop limit.
  // Calls go through one execution that checks the staff member's tools, replays an earlier successful write with
  // the same key arguments, and records started and finished events.

 public:
  struct ToolCycleResult {
    StepAgentResult step_result;
    std::optional<tools::ToolResult> tool_result;  // none when no call ran
  };

  // ---- general skills as tools (agent_loop_tools.cc) ----
  // (session id, trimmed tool name, query with runs of white space made one space).
  using GeneralSkillCallKey = std::tuple<std::string, std::string, std::string>;

 public:  // for tests
  void set_general_skill_runner(std::shared_ptr<general_skills::Runner> runner) {
    general_skill_runner_ = std::move(runner);
  }
  // Commits after every call and every continuation run.
  ToolCycleResult _execute_tool_action_cycle(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                             const db::Skill* active_skill, const std::vector<db::Tool>& tools,
                                             const db::ModelConfig& model_config, StepAgentResult step_result,
                                             StreamItems* stream, const StatusCallback& status_callback,
                                             std::shared_ptr<Json> conversation_context, const Json& memory_context);
  // One call; commits its events (tool_call_started before the tool runs).
  tools::ToolResult _execute_tool_call(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                       const tools::ToolCall& tool_call, std::string_view tool_call_id,
                                       StreamItems* stream, std::shared_ptr<Json> conversation_context,
                                       const Json& memory_context);
  static GeneralSkillCallKey _general_skill_call_key(std::string_view session_id, std::string_view tool_name,
                                                     std::string_view query);
  // The calls whose general skill the selector already chose in this turn; each key lets one call skip the guard.
  std::set<GeneralSkillCallKey>& validated_general_skill_calls() { return validated_general_skill_calls_; }
  general_skills::Runner& general_skill_runner() { return *general_skill_runner_; }

 private:
  // Appends the call to the history (once per signature) and the outcome to the results slot. No commit.
  void _record_tool_result_in_slots(db::ChatSession& chat_session, const tools::ToolCall& tool_call,
                                    const tools::ToolResult& tool_result);
  static std::string _tool_call_signature(const tools::ToolCall& tool_call);
  struct ReplayRule {
    bool replay = false;
    std::optional<std::vector<std::string>> key_fields;
  };
  ReplayRule _tool_requires_idempotent_replay(std::string_view tenant_id, const tools::ToolCall& tool_call);
  struct ReplayedToolResult {
    tools::ToolResult result;
    std::string event_id;
  };
  // Searches the newest 200 committed tool_call_finished rows of the session, across all its turns.
  std::optional<ReplayedToolResult> _previous_successful_side_effect_tool_result(std::string_view tenant_id,
                                                                                 std::string_view session_id,
                                                                                 const tools::ToolCall& tool_call);
  Json _tool_continuation_context(std::string_view tenant_id, const tools::ToolCall& tool_call,
                                  const tools::ToolResult& tool_result, const db::ChatSession& chat_session,
                                  int completed_actions);
  static void _emit_tool_status(const tools::ToolCall& tool_call, std::string_view tool_call_id, StreamItems* stream,
                                const StatusCallback& status_callback);
  static void _emit_thinking_status(const db::ChatSession& chat_session, int iteration, StreamItems* stream,
                                    const StatusCallback& status_callback);
  // Never throws: every failure is a failed result with its code.
  tools::ToolResult _execute_general_skill_tool_call(const session::ChatTurnRequest& request,
                                                     db::ChatSession& chat_session, const tools::ToolCall& tool_call,
                                                     std::optional<std::string_view> agent_id, StreamItems* stream,
                                                     std::shared_ptr<Json> conversation_context,
                                                     const Json& memory_context);
  // None: go ahead; else the failed result that ends the call.
  std::optional<tools::ToolResult> _validate_general_skill_tool_match(
      const session::ChatTurnRequest& request, const db::ChatSession& chat_session, const tools::ToolCall& tool_call,
      const db::GeneralSkill& requested_skill, const std::string& query, const db::ModelConfig& model_config,
      std::optional<std::string_view> agent_id, std::shared_ptr<Json> conversation_context, const Json& memory_context);

  // ---- knowledge cycle and general-skill preselection (agent_loop_knowledge.cc) ----

 public:  // for tests
  void set_knowledge_search(KnowledgeSearch search) { knowledge_search_ = std::move(search); }
  // The step's knowledge query searched once, then a continuation run with the result, applied to the session.
  // Returns the step result unchanged without a query. Commits once, before the search: its started status (and
  // any version rows the visibility lookup wrote), so no model call runs inside a write transaction.
  StepAgentResult _execute_knowledge_query_cycle(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                                 const db::Skill* active_skill, const std::vector<db::Tool>& tools,
                                                 const db::ModelConfig& model_config, StepAgentResult step_result,
                                                 const Json& memory_context, std::shared_ptr<Json> conversation_context,
                                                 StreamItems* stream, const StatusCallback& status_callback);
  // The search asked for by the turn's capability selection (none: no selection); commits before the search, as
  // the knowledge cycle does.
  StepAgentResult _auto_knowledge_step_result(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                              const db::ModelConfig& model_config,
                                              const RouterDecision& router_decision,
                                              const general_skills::GeneralSkillSelection* selection,
                                              StreamItems* stream, const StatusCallback& status_callback);
  // A general skill chosen for the router's general intent, as a step result calling its pseudo tool.
  std::optional<StepAgentResult> _preselect_general_skill_for_scene(
      const session::ChatTurnRequest& request, const db::ChatSession& chat_session, const db::Skill* active_skill,
      const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, const RouterDecision& router_decision,
      const Json& memory_context, std::shared_ptr<Json> conversation_context, StreamItems* stream);

 private:
  // The fixed-size search of the automatic step; none when nothing usable was found or nothing may be searched.
  std::optional<Json> _knowledge_items_for_message(std::string_view tenant_id, std::optional<std::string_view> agent_id,
                                                   std::string_view message, const KnowledgeQuery& query,
                                                   const db::ModelConfig& model_config);

  // ---- general skills answering a whole turn (agent_loop_general_skill.cc) ----
  // When the router plans no task (or there are no scene skills) and the capability selection chose a general
  // skill, that skill answers the turn. The direct answer never applies the router decision to the session; it
  // leaves the reply and the results for the turn's own finalisation, which stores the reply once.

 public:
  struct GeneralSkillOutputs {
    StepAgentResult step_result;
    tools::ToolResult tool_result;
  };

 public:  // for tests
  // The longest single wait of the streamed answer for its worker (tests shorten it).
  void set_general_skill_poll(std::chrono::milliseconds wait) { general_skill_poll_ = wait; }
  // A run with anything on stderr fails, whatever its structured result says.
  static GeneralSkillOutputs _general_skill_agent_outputs(const general_skills::GeneralSkillRunResponse& run);

 private:
  // The automatic knowledge step's query and (non-empty) results replace the step result's.
  static void _merge_capability_knowledge(StepAgentResult& step_result, const StepAgentResult& knowledge);
  // "general_skill_trace" per trace item (with include_trace) and "general_skill_run_finished"; a null success
  // counts as a failure here. No commit.
  void _record_general_skill_run_events(std::string_view tenant_id, const db::ChatSession& chat_session,
                                        const general_skills::GeneralSkillRunResponse& run,
                                        std::optional<std::string_view> user_message_id = std::nullopt,
                                        bool include_trace = true);
  struct GeneralSkillAnswer {
    std::string reply;
    StepAgentResult step_result;
    std::optional<tools::ToolResult> tool_result;
    std::optional<db::Skill> active_skill;  // the skill active before the turn, if any
    bool stopped = false;                   // streamed only: the stop is recorded, the turn ends at once
  };
  // The blocking direct answer: none when the decision is not deferred or no general skill was chosen. Runs the
  // skill on the caller's thread; its errors propagate to the turn.
  std::optional<GeneralSkillAnswer> _try_handle_general_skill_after_scene_router(
      const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::ModelConfig& model_config,
      const RouterDecision& router_decision, const Json& memory_context, std::shared_ptr<Json> conversation_context,
      const std::optional<std::string>& persona_prompt, const GeneralCapability* capability = nullptr);
  // The streamed direct answer, up to and including "stream_end": the run on a worker thread with detached copies,
  // its trace relayed, the reply streamed. `router_decision` null: a turn without scene skills.
  GeneralSkillAnswer _stream_general_skill_response(const session::ChatTurnRequest& request,
                                                    db::ChatSession& chat_session, const db::ModelConfig& model_config,
                                                    const GeneralCapability& capability,
                                                    const RouterDecision* router_decision, const Json& memory_context,
                                                    std::shared_ptr<Json> conversation_context,
                                                    std::optional<std::string> persona_prompt, TurnStream& stream);

  // ---- follow-up tasks and reflection rounds (agent_loop_followup.cc) ----

 public:
  struct QueuedTaskContinuation {
    std::string reply;
    Json task_results = Json::array();
    std::optional<db::Skill> active_skill;
    RouterDecision router_decision;
    StepAgentResult step_result;
    std::optional<tools::ToolResult> tool_result;
  };

 public:  // for tests
  // The follow-up runner: the given frames in order (frames mode), else the session's stored pending tasks; one
  // task per round, at most the tenant's loop limit. With a stream it is the streamed twin: the same moves, with
  // its statuses and stage results handed out as it goes. Commits after every move.
  std::optional<QueuedTaskContinuation> _try_continue_pending_after_completion(
      const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::ModelConfig& model_config,
      const std::vector<db::Skill>& skills, const std::vector<db::Tool>& tools, const Json& memory_context,
      std::shared_ptr<Json> conversation_context, std::string_view completed_reply,
      std::vector<std::string>& completed_skill_ids, const std::vector<PendingTask>* turn_task_frames,
      TurnStream* stream = nullptr);

  // Up to `max_rounds` (clamped to 0..5) reviews of the current results, each possibly retrying with a tool call
  // or another skill. 0 rounds: "reflection_skipped" when a review was due, and no model call.
  StageState _run_reflection_rounds(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                    const std::vector<db::Skill>& skills, const std::vector<db::Tool>& tools,
                                    const db::ModelConfig& model_config, StageState state, int max_rounds,
                                    std::shared_ptr<Json> conversation_context, StreamItems* stream,
                                    std::vector<std::string>& completed_skill_ids, const Json& memory_context);

 private:
  static std::optional<QueuedTaskContinuation> _queued_continuation(const std::vector<std::string>& replies,
                                                                    Json task_results, StageState state);
  static void _merge_queued_reply_segment(std::vector<std::string>& replies, std::string_view segment);
  // Scheduled-task mode only: whether the runner goes on with the stored pending tasks (finishes a stale completed
  // skill first; records "scheduled_task_followup_requested" when it does).
  bool _should_attempt_queued_task_followup(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                            const std::vector<db::Skill>& skills, std::string_view completed_reply,
                                            int schedule_round);
  struct ReflectionOutcome {
    StageState state;
    bool retried = false;
  };
  // One review and, when it asks for one, one retry. A failing review is absorbed ("reflection_error").
  ReflectionOutcome _reflect_and_retry(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                       const std::vector<db::Skill>& skills, const std::vector<db::Tool>& tools,
                                       const db::ModelConfig& model_config, StageState state,
                                       std::shared_ptr<Json> conversation_context, StreamItems* stream,
                                       std::vector<std::string>& completed_skill_ids, const Json& memory_context);
  StageState _retry_with_reflection_tool_call(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                              const std::vector<db::Tool>& tools, const db::ModelConfig& model_config,
                                              StageState state, const ReflectionDecision& reflection,
                                              tools::ToolCall tool_call, std::shared_ptr<Json> conversation_context,
                                              StreamItems* stream, const Json& memory_context);
  StageState _retry_with_router_decision(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                         const std::vector<db::Skill>& skills, const std::vector<db::Tool>& tools,
                                         const db::ModelConfig& model_config, StageState state, RouterDecision decision,
                                         std::shared_ptr<Json> conversation_context, StreamItems* stream,
                                         const Json& memory_context);
  // Applies a decision the engine built to the session (skill runtime, pruning, the runtime event when allowed)
  // and commits; answers the runtime context of the move.
  Json _apply_engine_decision(db::ChatSession& chat_session, RouterDecision& decision,
                              const std::vector<db::Skill>& skills);
  // What the turn's tail reads and moves once the primary task's stages are done.
  struct TurnTail {
    const session::ChatTurnRequest& request;
    db::ChatSession& chat_session;
    const db::ModelConfig& model_config;
    const std::vector<db::Skill>& skills;  // the turn's own lists: nothing in a turn changes them
    const std::vector<db::Tool>& tools;
    const std::optional<std::string>& persona_prompt;
    const Json& memory_context;
    std::shared_ptr<Json> conversation_context;
    StageState& state;
    std::vector<std::string>& completed_skill_ids;
    bool with_skills = true;
  };
  // Follow-up tasks, the reply and execution finalisation of a blocking turn; answers the reply.
  std::string _blocking_turn_tail(TurnTail& tail);
  // The same for a streamed turn, up to and including "stream_end"; none when the turn was stopped.
  std::optional<std::string> _streamed_turn_tail(TurnTail& tail, TurnStream& stream);

 private:
  // The knowledge search on the turn's session unless a test set its own.
  knowledge::KnowledgeSearchResponse search_knowledge(const knowledge::KnowledgeSearchRequest& request,
                                                      const std::optional<db::ModelConfig>& model_config);
  // ("status", payload) per trace entry of the result, then ("knowledge_result", result).
  static void stream_knowledge_result(const Json& result, StreamItems* stream);

  // The run of one turn, blocking or streamed (agent_loop_turn.cc).
  class TurnRun;

  db::Session& session_;
  AgentLoopContext context_;
  observability::EventLog events_;
  tools::ToolExecutor tool_executor_;
  async_jobs::AsyncJobQueue* job_queue_ = nullptr;  // persistence: null for the process's queue
  std::chrono::microseconds stream_pacing_ = kStreamChunkInterval;
  std::set<GeneralSkillCallKey> validated_general_skill_calls_;
  std::optional<db::ChatSession> session_written_;  // the turn's session row as the turn last read or wrote it
  bool session_state_written_ = false;
  std::shared_ptr<general_skills::Runner> general_skill_runner_ = std::make_shared<general_skills::UnavailableRunner>();
  std::chrono::milliseconds general_skill_poll_{500};
  KnowledgeSearch knowledge_search_;
};

}  // namespace quorvia::core
