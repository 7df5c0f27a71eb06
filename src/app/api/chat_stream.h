// The streamed chat turn behind POST /api/chat/stream: the worker thread that runs the turn, the relay that reads
// the session's stored agent_events rows back and sends them as server-sent events, and the bookkeeping of turns
// that were stopped or interrupted. The table is the transport: the turn stores and commits every row the browser
// is to see, the relay follows the session's rows by rowid (so a row committed late is never skipped) and wakes at
// once when a writer of this process says it committed one; rows of other processes arrive by its poll.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime_logging/background_work.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/core/turn_guard.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/http/message.h"
#include "app/security/install_secret.h"
#include "app/session/session_schema.h"

namespace quorvia::api {

inline constexpr std::size_t kStreamReplyChunkSize = 96;
inline constexpr std::size_t kStreamInterruptedTracebackCharLimit = 6000;
inline constexpr std::size_t kStreamInterruptedReasonCharLimit = 2000;
inline constexpr std::size_t kStreamRelayPassRowLimit = 200;
inline constexpr std::string_view kStreamInterruptedText = "响应生成中断";
inline constexpr std::string_view kStreamRelayTimeoutReason = "stream relay timed out waiting for terminal event";
inline constexpr std::string_view kStreamWorkerEndedReason = "stream worker ended before terminal event";
inline constexpr std::string_view kStreamWorkerFailedReason = "stream worker failed";
// The reasons of the interruptions that the process's end leaves: written at shut-down to the turns still running
// after the workers' grace, and at the next start to every turn that is still without an end.
inline constexpr std::string_view kServerStoppedReason = "server_stopped";
inline constexpr std::string_view kServerRestartedReason = "server_restarted";
// Tries of a worker at storing its turn's end, each on a new connection, and the pause before the second (the
// third waits twice as long): three within about five seconds.
inline constexpr int kStreamEndWriteTries = 3;
// Stored span rows: kept in the session's record, never sent to the browser.
inline constexpr std::array<std::string_view, 6> kSpanEventTypes = {"llm_call_started",        "llm_call_finished",
                                                                    "llm_call_failed",         "knowledge_span_started",
                                                                    "knowledge_span_finished", "knowledge_span_failed"};

// The relay's clock. Tests shorten every one of them.
struct RelayTimings {
  std::chrono::milliseconds poll{80};           // longest pause between two passes
  std::chrono::milliseconds heartbeat{5000};    // silence before a heartbeat frame
  std::chrono::milliseconds idle{660000};       // no relayed row for this long: the turn counts as interrupted
  std::chrono::milliseconds ready_wait{15000};  // longest wait for the turn's session to become known
  std::chrono::milliseconds end_write_retry{1500};  // the worker's pause before it tries to store its end again
};

// How a turn is run. The chat routes take the agent loop (agent_loop_engine); tests put a scripted turn in its
// place to drive the worker and the relay through every ending.
struct ChatTurnEngine {
  std::function<session::ChatTurnResponse(db::Session&, const session::ChatTurnRequest&)> run_turn;
  std::function<void(db::Session&, const session::ChatTurnRequest&, const core::StreamSink&)> run_stream;
  // The model access of the scheduled-task draft steps around a turn in scheduled-task mode; none: no steps.
  std::optional<core::AgentLoopContext> scheduled_drafts;
};
// A new AgentLoop on the given session per turn, its stream paced by `stream_pacing`.
ChatTurnEngine agent_loop_engine(core::AgentLoopContext context,
                                 std::chrono::microseconds stream_pacing = core::kStreamChunkInterval);

// ---- frames ----

// Consecutive pieces of 96 characters, the last one shorter; none for an empty reply.
std::vector<std::string> reply_chunks(std::string_view reply);
// The stream name of a stored type: "router_decision_created" goes out as "router_decision", "stream_status" as
// "status", every other type as itself.
std::string relay_event_name(std::string_view event_type);
// {kind, sessionId, timestamp, provider "skill"} overlaid with every key of the stored payload (stored values win).
Json relay_event_payload(const db::AgentEvent& row);
// The frame of a row: "id: <row id>", "event: <name>", "data: <json on one line>", blank line.
std::string sse_frame(const db::AgentEvent& row);
// "event: heartbeat" with {phase "relay", sessionId}, no id line.
std::string heartbeat_frame(std::string_view session_id);

// ---- rows ----

// One agent_events row (new id, created now) queued in `session`, for its next commit.
db::AgentEvent queue_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                      std::string_view event_type, const Json& payload);
// The same row committed at once, so the relay's own sessions see it; the commit also writes whatever `session`
// has pending.
db::AgentEvent persist_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                        std::string_view event_type, const Json& payload);
// The rowid after which a stream of this session starts: its newest row of any type (0 for none).
std::int64_t session_cursor_start(db::Session& session, std::string_view tenant_id, std::string_view session_id);
// The session's non-span rows after the rowid cursor, in commit order, at most 200.
std::vector<std::pair<std::int64_t, db::AgentEvent>> events_after_cursor(db::Session& session,
                                                                         std::string_view tenant_id,
                                                                         std::string_view session_id,
                                                                         std::int64_t cursor);

// ---- stopped and interrupted turns ----

// The ids a stop or an interruption names: from the newest "user_message_received" row whose message_id (else
// user_message_id) or client_turn_id is the requested id; without one both are the requested id (trimmed).
struct ResolvedTurnIds {
  std::string message_id;
  std::optional<std::string> client_turn_id;
};
ResolvedTurnIds resolve_turn_ids_from_events(db::Session& session, std::string_view tenant_id,
                                             std::string_view session_id, std::string_view requested_id);
// Whether a row payload names the turn (turn_id, user_message_id, message_id or client_turn_id, trimmed).
bool event_belongs_to_turn(const Json& payload, std::string_view message_id,
                           const std::optional<std::string>& client_turn_id);
// A "complete", "error_occurred", "stream_cancelled", "stream_interrupted" or "assistant_message_created" row of
// the turn exists.
bool turn_has_terminal_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                             std::string_view message_id, const std::optional<std::string>& client_turn_id);

// The stop of a turn through the cancel route: a "stream_cancelled" row unless the turn already has one (then its
// reply is made sure of) or already has its reply; the cancelled reply one microsecond after the stop; the session
// "active". Commits under the session's reply lock (`session` must have nothing pending). Answers the cancelled
// reply written now, if any.
std::optional<db::Message> persist_chat_turn_cancelled(db::Session& session, std::string_view tenant_id,
                                                       std::string_view session_id, std::string_view turn_id,
                                                       std::string_view cancelled_by_user_id);
// The interruption of a turn: nothing for an empty requested id, an unknown turn or one with a terminal row; else a
// "stream_interrupted" row (reason cut to 2000 characters, `error_details` merged in), the interrupted reply one
// microsecond later and the session "active". Commits under the session's reply lock. True when it wrote.
bool persist_chat_turn_interrupted(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                   std::string_view requested_id, std::string_view reason,
                                   const Json& error_details = Json::object());

// Ends the turns that the process's end cut: in each named session (tenant id, session id), every turn whose
// "user_message_received" row has no terminal row and no reply gets the interruption (the turn named by its
// message id, so also one without a client turn id) with `reason`, and a session still "running" becomes "active".
// Each session under its reply lock with the terminal-row check, so a turn whose worker writes late still gets one
// end. Commits per session; answers the turns it ended.
std::size_t interrupt_cut_turns(db::Database& database,
                                const std::vector<std::pair<std::string, std::string>>& sessions,
                                std::string_view reason);
// The same for every session whose status is "running": at start-up, when no turn can be running yet.
std::size_t interrupt_turns_of_running_sessions(db::Database& database, std::string_view reason);

// ---- the streamed turn ----

// Tells relays of this process that a row of the session was committed, so they read it now instead of at their
// next poll. Cheap when nobody follows the session.
void notify_session_rows(std::string_view session_id);
// The registry's entries for relays that follow `session_id`, ended ones not yet dropped included.
std::size_t session_follower_entries(std::string_view session_id);

// What the route, the worker and the relay of one streamed turn share.
class StreamTurnState : public std::enable_shared_from_this<StreamTurnState> {
 public:
  StreamTurnState(session::ChatTurnRequest request, std::int64_t cursor);
  // Drops its session's ended entries from the wake registry: the entry's weak pointer would otherwise keep the
  // state's memory (allocated with its control block) until another turn follows a session.
  ~StreamTurnState();

  const session::ChatTurnRequest& request() const { return request_; }
  std::int64_t cursor_start() const { return cursor_start_; }

  // Sets the known session (relay-ready once it is non-empty) and wakes the relay; the relay then also wakes on
  // notify_session_rows for it.
  void set_known_session(const std::string& session_id);
  std::string known_session() const;
  void wake();
  void mark_worker_done();
  bool worker_done() const;
  // The interruption row that the worker could not store (payload as persist_chat_turn_interrupted writes it): the
  // relay ends the stream with it instead of silence.
  void set_unstored_end(Json payload);
  std::optional<Json> unstored_end() const;

  // Waits until a session is known, at most `timeout`; whether one is.
  bool wait_ready(std::chrono::milliseconds timeout);
  // Waits at most `timeout` for a wake after the one numbered `seen`; the current wake number.
  std::uint64_t wait_wake(std::uint64_t seen, std::chrono::milliseconds timeout);
  std::uint64_t wake_count() const;

 private:
  session::ChatTurnRequest request_;
  std::int64_t cursor_start_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string known_session_;
  bool worker_done_ = false;
  std::optional<Json> unstored_end_;
  std::uint64_t wakes_ = 0;
};

// What the worker and the relay need of the application.
struct ChatStreamContext {
  db::Database database;
  ChatTurnEngine engine;
  RelayTimings timings;
};

// Runs the relay on the calling thread, writing frames until the turn is over (or the client is gone).
void relay_stream_events(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context,
                         http::StreamWriter& writer);

// The worker's whole run on the calling thread: span rows, the turn, the end-of-turn bookkeeping, the guard's
// release, the worker-done signal. Never throws.
void run_stream_worker(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context,
                       core::TurnGuardLease guard);
// run_stream_worker on a tracked thread of its own; returns at once.
void start_stream_worker(std::shared_ptr<StreamTurnState> state, ChatStreamContext context, core::TurnGuardLease guard);

// The worker threads of this process, each under its session and client turn id (shut-down and test teardown: no
// worker outlives its database), and a bounded wait for all of them to end; whether they ended.
runtime_logging::BackgroundWork& stream_workers();
bool wait_stream_workers_ended(std::chrono::milliseconds timeout);

}  // namespace quorvia::api
