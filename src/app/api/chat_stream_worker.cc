// The worker of a streamed chat turn: it runs the turn on a thread of its own, stores the rows the relay sends and
// the span rows it keeps, and gives the turn an end when the turn did not write one.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/api/chat_scheduled_draft.h"
#include "app/api/chat_stream.h"
#include "app/api/chat_stream_internal.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/failure_reply.h"
#include "app/core/turn_guard.h"
#include "app/db/database.h"
#include "app/db/durability.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/background_work.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/security/tenant.h"

namespace quorvia::api {

// ---- worker ----

namespace {

constexpr std::chrono::milliseconds kSpanBatchWindow{500};

// The worker of one streamed turn; its members are private to the worker's thread.
class StreamWorker {
 public:
  StreamWorker(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context)
      : state_(state), context_(context), database_(context.database), session_(database_.session()) {}

  void run(core::TurnGuardLease& guard) {
    observability::SpanSinkToken token = observability::set_span_sink(
        [this](const std::string& event_type, const Json& payload) { on_span(event_type, payload); });
    try {
      // The session a turn without one opens is guarded from its first row until the last steps below.
      std::optional<core::NewSessionGuardScope> opened;
      if (!text::trimmed_or_none(request().session_id)) opened.emplace(guard);
      run_turn();
    } catch (const std::exception& e) {
      chat_log().error("chat stream worker failed: " + runtime_logging::type_name(typeid(e)) + "\n" +
                       runtime_logging::format_frames(runtime_logging::current_frames()));
      record_failure(e.what(), runtime_logging::type_name(typeid(e)));
    } catch (...) {
      // Not an error the turn knows of (nothing of ours throws these): recorded under its type name alone.
      const std::string type = runtime_logging::current_exception_type_name();
      chat_log().error("chat stream worker stopped with base exception: " + type);
      record_failure(type, type);
    }
    last_steps(token, guard);
  }

 private:
  const session::ChatTurnRequest& request() const { return state_->request(); }
  const std::string& tenant_id() const { return request().tenant_id; }

  void run_turn() {
    security::ensure_tenant(session_, tenant_id());
    if (text::trimmed_or_none(request().session_id)) ensure_own_session();
    const std::optional<core::AgentLoopContext>& drafts = context_.engine.scheduled_drafts;
    if (drafts && streamed_scheduled_task_short_cut(session_, *drafts, request())) {
      ended_ = true;
      return;
    }
    context_.engine.run_stream(session_, request(), [this](const core::StreamEvent& item) { return on_item(item); });
    if (drafts && completed_session_) {
      attach_late_scheduled_task_draft(session_, *drafts, request(), text::trimmed_or_none(*completed_session_), true);
    }
  }

  // The owner rule once more: the session may have changed hands since the route looked.
  void ensure_own_session() {
    std::optional<db::ChatSession> chat = session_.find<db::ChatSession>(*request().session_id);
    if (!chat || chat->tenant_id != tenant_id() || chat->user_id != request().user_id) {
      throw http::HttpError(404, "Session not found");
    }
  }

  bool on_item(const core::StreamEvent& item) {
    std::string item_session = payload_text(item.data, "sessionId");
    if (item_session.empty()) item_session = text::trimmed_or_none(request().session_id).value_or("");
    if (item_session.empty()) item_session = known_session_;
    if (!item_session.empty()) set_known(item_session);

    const std::string& kind = item.event;
    // A turn hands session_created out before it writes its user message and commits both with the session row:
    // the three become visible together, in one short write transaction instead of two.
    if (std::exchange(session_created_queued_, false) && session_.pending_count() > 0 &&
        !session_.in_write_transaction()) {
      session_.commit();  // an engine that did not commit since
    }
    if (kind == "session_created" && !item_session.empty()) {
      queue_relay_only_event(session_, tenant_id(), item_session, kind, item.data);
      session_created_queued_ = true;
    } else if (kind == "complete" && !item_session.empty()) {
      persist_relay_only_event(session_, tenant_id(), item_session, kind, item.data);
      ended_ = true;
      completed_session_ = item_session;
      relay_stored_title(item_session);
    } else if (kind == "error_occurred" || kind == "error" || kind == "stream_cancelled" ||
               kind == "stream_interrupted") {
      ended_ = true;
    } else if (kind == "user_message_received") {
      std::string turn_session = payload_text(item.data, "sessionId");
      if (turn_session.empty()) turn_session = text::trimmed_or_none(request().session_id).value_or("");
      if (!turn_session.empty()) set_known(turn_session);
      for (const char* key : {"turn_id", "user_message_id", "message_id"}) {
        std::string id = payload_text(item.data, key);
        if (!id.empty()) {
          current_turn_id_ = std::move(id);
          break;
        }
      }
    }
    write_pending_spans(ended_);
    // The agent loop committed the item's row before handing it out.
    notify_session_rows(known_session_);
    return true;
  }

  void relay_stored_title(const std::string& session_id) {
    std::optional<db::AgentEvent> title_row = session_.query<db::AgentEvent>()
                                                  .where("tenant_id", tenant_id())
                                                  .where("session_id", session_id)
                                                  .where("event_type", "session_title_summarized")
                                                  .order_by_desc("created_at")
                                                  .order_by_desc("id")
                                                  .first();
    if (!title_row) return;
    const std::string title = payload_text(title_row->payload_json, "title");
    if (title.empty()) return;
    persist_relay_only_event(session_, tenant_id(), session_id, "session_title_summarized",
                             Json{{"sessionId", session_id}, {"title", title}});
  }

  void set_known(const std::string& session_id) {
    known_session_ = session_id;
    state_->set_known_session(session_id);
  }

  // Span rows go on a short session of their own: a commit on the turn's session would write its pending work in
  // the middle of a stage. A span that arrives while this thread holds a write transaction waits for the next
  // item, since a second writer on the same thread would wait for itself. The relay never sends them, so they are
  // gathered and committed together (about twice a second while the turn runs, and when it ends), keeping the
  // write lock free for the rows the relay waits for.
  void on_span(const std::string& event_type, const Json& payload) {
    if (known_session_.empty()) return;
    Json data = payload.is_object() ? payload : Json::object();
    if (current_turn_id_) {
      if (!data.contains("turn_id")) data["turn_id"] = *current_turn_id_;
      if (!data.contains("user_message_id")) data["user_message_id"] = *current_turn_id_;
    }
    if (const std::optional<std::string> client = text::trimmed_or_none(request().client_turn_id)) {
      if (!data.contains("client_turn_id")) data["client_turn_id"] = *client;
    }
    if (pending_spans_.empty()) first_pending_span_ = Clock::now();
    pending_spans_.push_back(event_row(tenant_id(), known_session_, event_type, std::move(data), utc_now()));
    write_pending_spans(false);
  }

  // `all`: whatever waits, else only a batch that has waited its window.
  void write_pending_spans(bool all) {
    if (pending_spans_.empty() || db::thread_holds_write_transaction()) return;
    if (!all && Clock::now() - first_pending_span_ < kSpanBatchWindow) return;
    try {
      db::Session spans = database_.session();
      db::set_durability(spans, db::Durability::kNormal);  // progress rows of the running turn
      for (db::AgentEvent& row : pending_spans_) spans.insert(std::move(row));
      spans.commit();
    } catch (const std::exception& e) {
      chat_log().warning("chat stream span rows lost: " + runtime_logging::type_name(typeid(e)));
    }
    pending_spans_.clear();
  }

  void record_failure(std::string_view message, const std::string& error_type) {
    std::string session_id = known_session_;
    if (session_id.empty()) session_id = text::trimmed_or_none(request().session_id).value_or("");
    if (session_id.empty()) return;
    const std::string reason = message.empty() ? std::string(kStreamWorkerFailedReason) : std::string(message);
    // Frames taken here would show this handler, not the throw: the trace names the type and its cleaned text.
    const std::string traceback =
        text::tail(error_type + ": " + core::public_error_detail(message), kStreamInterruptedTracebackCharLimit);
    store_end(session_id, reason, Json{{"error_type", error_type}, {"error_traceback", traceback}});
    ended_ = true;
    set_known(session_id);
  }

  // Stores the turn's interruption (named by its client turn id, else by its user message's id), on a new
  // connection each try, kStreamEndWriteTries tries with growing pauses: a write that failed may have left its
  // connection unusable, and a full disk or a locked file may clear. When every try failed, the relay is handed
  // the row to end the stream with. Whether the interruption was written now.
  bool store_end(const std::string& session_id, std::string_view reason, const Json& details) {
    std::optional<std::string> requested = text::trimmed_or_none(request().client_turn_id);
    if (!requested) requested = current_turn_id_;
    if (!requested) return false;
    for (int attempt = 1;; ++attempt) {
      try {
        db::Session fresh = database_.fresh_session();
        std::optional<db::ChatSession> chat = fresh.find<db::ChatSession>(session_id);
        if (!chat || chat->tenant_id != tenant_id()) return false;
        return persist_chat_turn_interrupted(fresh, tenant_id(), session_id, *requested, reason, details);
      } catch (const std::exception& e) {
        chat_log().error("chat stream worker could not record the end of its turn (try " + std::to_string(attempt) +
                         "): " + runtime_logging::type_name(typeid(e)));
      }
      if (attempt >= kStreamEndWriteTries) break;
      std::this_thread::sleep_for(context_.timings.end_write_retry * attempt);
    }
    state_->set_unstored_end(interruption_payload(
        {current_turn_id_.value_or(*requested), text::trimmed_or_none(request().client_turn_id)}, reason, details));
    return false;
  }

  void last_steps(observability::SpanSinkToken& token, core::TurnGuardLease& guard) {
    observability::reset_span_sink(std::move(token));
    try {
      if (session_.in_write_transaction()) session_.rollback();
      write_pending_spans(true);
      if (!known_session_.empty() && !ended_ && store_end(known_session_, kStreamWorkerEndedReason, Json::object())) {
        set_known(known_session_);
      }
    } catch (const std::exception& e) {
      chat_log().error("chat stream worker could not close its turn: " + runtime_logging::type_name(typeid(e)));
    }
    guard.release();
    state_->mark_worker_done();
  }

  std::shared_ptr<StreamTurnState> state_;
  const ChatStreamContext& context_;
  db::Database database_;
  db::Session session_;
  std::string known_session_;
  std::optional<std::string> current_turn_id_;
  std::optional<std::string> completed_session_;  // the session of the "complete" item, once it came
  bool ended_ = false;
  bool session_created_queued_ = false;  // and not known to be committed
  std::vector<db::AgentEvent> pending_spans_;
  Clock::time_point first_pending_span_;
};

}  // namespace

void run_stream_worker(const std::shared_ptr<StreamTurnState>& state, const ChatStreamContext& context,
                       core::TurnGuardLease guard) {
  try {
    StreamWorker worker(state, context);
    worker.run(guard);
  } catch (...) {
    // Only opening the worker's database session can get here: the turn never ran.
    chat_log().error("chat stream worker failed to start: " + runtime_logging::current_exception_type_name());
    guard.release();
    state->mark_worker_done();
  }
}

void start_stream_worker(std::shared_ptr<StreamTurnState> state, ChatStreamContext context,
                         core::TurnGuardLease guard) {
  struct Job {
    std::shared_ptr<StreamTurnState> state;
    ChatStreamContext context;
    core::TurnGuardLease guard;
  };
  const session::ChatTurnRequest& request = state->request();
  std::string identity = "session " + request.session_id.value_or("(new)") + " turn " +
                         request.client_turn_id.value_or("(none)");
  auto job = std::make_shared<Job>(Job{std::move(state), std::move(context), std::move(guard)});
  // The worker's database handle goes with the job, before the worker counts as ended.
  stream_workers().start("chat-stream", std::move(identity),
                         [job] { run_stream_worker(job->state, job->context, std::move(job->guard)); });
}

runtime_logging::BackgroundWork& stream_workers() {
  static auto* work = new runtime_logging::BackgroundWork();
  return *work;
}

bool wait_stream_workers_ended(std::chrono::milliseconds timeout) { return stream_workers().wait_ended(timeout); }

}  // namespace quorvia::api
