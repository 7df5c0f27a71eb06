// The turn engine's two public operations. Both run one TurnRun: the same stages, commit points and failure rules;
// the streamed form also hands out stream events (storing those the browser is to see), announces its stages with
// statuses, streams the reply and honours stop requests.
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "app/common/http_client.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/cancellation.h"
#include "app/core/failure_reply.h"
#include "app/core/reflection_retry.h"
#include "app/core/reply_lock.h"
#include "app/core/response_generator.h"
#include "app/core/router.h"
#include "app/core/session_title.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/skill_runtime.h"
#include "app/core/step_agent.h"
#include "app/core/turn_payloads.h"
#include "app/core/turn_preparation.h"
#include "app/core/turn_reply.h"
#include "app/core/turn_stream.h"
#include "app/db/durability.h"
#include "app/llm/errors.h"
#include "app/memory/service.h"
#include "app/session/helpers.h"

namespace quorvia::core {

namespace {

constexpr std::string_view kNoSkillsBlockingReason =
    "No published scene skills are available; try general skills, then answer as chat.";
constexpr std::string_view kNoSkillsStreamReason = "No published scene skills are available; answer as chat.";
constexpr std::string_view kMissingModelCode = "missing_model_config";
constexpr std::string_view kMissingModelMessage = "没有默认模型配置。";
constexpr std::array<std::string_view, 8> kStoredStreamKinds = {
    "stream_end",   "skill_state",      "step_result",         "tool_result",
    "stream_delta", "knowledge_result", "reflection_decision", "general_skill_trace"};

using json::overlay;
using json::text_or_null;


// The session columns the skill runtime may change.
void queue_skill_state(AgentLoop& loop, const db::ChatSession& chat_session) {
  loop._write_session_columns(chat_session, {"active_skill_id", "active_step_id", "slots_json", "pending_tasks_json",
                                             "awaiting_input_json", "skill_stack_json", "resume_after_answer_json",
                                             "summary", "last_agent_question", "status", "updated_at"});
}

// Raised inside a streamed turn when the consumer stops reading.
struct ConsumerClosed {};
// Raised by a commit of a streamed turn that would change the session's status, summary or last question after the
// turn was stopped; the commit is rolled back and the turn ends as stopped. Not a std::exception, so that no stage
// takes it for a failure of its own.
struct TurnStopped {};

// The commit guard of a streamed turn's database session, removed when the turn ends (the session outlives it).
// The guard reads only the turn's own state and the stop marks, never the database, so that the turn's commits may
// be written by another writer's transaction while it waits for the write lock.
class CommitGuardScope {
 public:
  explicit CommitGuardScope(db::Session& session) : session_(session) {}
  CommitGuardScope(const CommitGuardScope&) = delete;
  CommitGuardScope& operator=(const CommitGuardScope&) = delete;
  ~CommitGuardScope() { session_.set_commit_guard({}); }
  void set(std::function<void(db::Session&)> guard) {
    session_.set_commit_guard(std::move(guard), /*reads_database=*/false);
  }

 private:
  db::Session& session_;
};

struct Failure {
  std::string title;
  std::string code;
  std::string message;
  std::string suggestion;
  std::string traceback;
  bool precondition = false;
};

Failure describe(const std::exception& error) {
  if (const auto* precondition = dynamic_cast<const AgentLoopPreconditionError*>(&error)) {
    return Failure{std::string(kConfigurationFailureTitle),
                   precondition->code(),
                   precondition->message(),
                   std::string(kConfigurationFailureSuggestion),
                   error_traceback(error, kErrorTracebackCharLimit),
                   true};
  }
  if (dynamic_cast<const llm::LLMError*>(&error) != nullptr) {
    return Failure{std::string(kModelFailureTitle), std::string(kModelFailureCode), error.what(),
                   model_failure_suggestion(error.what()), error_traceback(error, kErrorTracebackCharLimit)};
  }
  return Failure{std::string(kAgentLoopFailureTitle), std::string(kAgentLoopFailureCode), error.what(),
                 std::string(kAgentLoopFailureSuggestion), error_traceback(error, kErrorTracebackCharLimit)};
}

// The background title of a new conversation; it writes only into a session still untitled.
void schedule_title(AgentLoop& loop, const session::ChatTurnRequest& request, const std::string& session_id) {
  schedule_session_title_summary(AgentLoopContext{.settings = loop.settings(),
                                                  .secrets = loop.secrets(),
                                                  .database = loop.database(),
                                                  .resource_dir = loop.resource_dir()},
                                 request.tenant_id, request.user_id.value_or(""), session_id, request.agent_id);
}

}  // namespace

class AgentLoop::TurnRun final : public TurnStream {
 public:
  TurnRun(AgentLoop& loop, const session::ChatTurnRequest& request, const StreamSink* sink)
      : loop_(loop), request_(request), sink_(sink) {}

  session::ChatTurnResponse blocking();
  void streamed();

 private:
  // The blocking turn up to its answer; blocking() then schedules the title whatever the outcome.
  session::ChatTurnResponse blocking_outcome();
  bool streaming() const { return sink_ != nullptr; }
  db::Session& db() { return loop_.db(); }
  const std::string& tenant() const { return request_.tenant_id; }
  std::optional<std::string_view> turn_id() const {
    if (!user_message_) return std::nullopt;
    return std::string_view(user_message_->id);
  }
  std::optional<std::string_view> agent_id() const {
    if (!chat_ || !chat_->agent_id) return std::nullopt;
    return std::string_view(*chat_->agent_id);
  }
  Json decision_json() const { return rec::to_json(decision_); }

  // Stages shared by both forms.
  void open_turn();
  void prepare();
  void prepare_without_skills();
  void prepare_with_skills();
  void run_step();
  session::ChatTurnResponse response() const;

  // Closing the turn.
  // Stores the reply unless the turn already has one; answers false when a stop or cancel came first (the turn
  // then ends as stopped). A stand-in reply of an interrupted stream is replaced in place.
  bool finalize_once(const std::string& reply);
  void recover();
  session::ChatTurnResponse blocking_failure(const std::exception& error);
  void stream_failure(const std::exception& error);

  // The stream.
  // `stored` false: the stage already wrote this item to the event log itself.
  void emit(std::string_view kind, const Json& payload, bool stored = true) override;
  void status(std::string_view phase, std::string_view text, const Json& extra = Json::object()) override;
  void pace() override {
    if (loop_.stream_pacing().count() > 0) std::this_thread::sleep_for(loop_.stream_pacing());
  }
  bool stop_check() override;
  // Whether either key of the turn is marked in the cancellation set.
  bool stop_marked() const;
  // The turn consumes its marks once its end is settled (its stop or the stop's reply it found).
  void clear_marks();
  // The turn's reply once its stages are done: follow-up tasks, the reply segment and execution finalisation.
  std::optional<std::string> tail();
  // Takes over the results of a general skill that answered the turn.
  void take_general_answer();
  bool record_stop();

  AgentLoop& loop_;
  const session::ChatTurnRequest& request_;
  const StreamSink* sink_;

  std::optional<db::ChatSession> chat_;
  std::optional<db::Message> user_message_;
  std::optional<db::ModelConfig> model_;
  std::vector<db::Skill> skills_;
  std::vector<db::Tool> tools_;
  std::optional<std::string> persona_;
  Json memory_context_ = Json::array();
  std::shared_ptr<Json> context_;
  RouterDecision decision_;
  StepAgentResult step_result_;
  std::optional<tools::ToolResult> tool_result_;
  std::optional<db::Skill> active_skill_;
  std::optional<std::string> noted_skill_;
  std::optional<std::string> noted_step_;
  general_skills::GeneralSkillSelection selection_;
  std::vector<std::string> completed_skill_ids_;
  std::optional<AgentLoop::GeneralSkillAnswer> general_answer_;
  std::string stored_reply_;
  bool with_skills_ = false;
  bool deferred_ = false;
  bool prepared_ = false;
  bool finalized_ = false;
};

// ---- shared stages ----

void AgentLoop::TurnRun::open_turn() {
  chat_ = loop_._get_or_create_session(request_);
  loop_._mark_session_running(*chat_);
  if (streaming()) emit("session_created", Json{{"newSessionId", chat_->id}, {"sessionId", chat_->id}});
  user_message_ =
      loop_._append_message(tenant(), chat_->id, "user", request_.message, user_message_metadata(request_));
  loop_.events().bind_turn(user_message_->id, request_.client_turn_id);
  const Json received{{"message_id", user_message_->id},
                      {"client_turn_id", text_or_null(request_.client_turn_id)},
                      {"message", request_.message},
                      {"channel", request_.channel},
                      {"user_id", text_or_null(request_.user_id)}};
  loop_.events().record(tenant(), chat_->id, "user_message_received", received);
  db().commit();
  if (streaming()) {
    emit("user_message_received", received);
    schedule_title(loop_, request_, chat_->id);
  }
}

void AgentLoop::TurnRun::prepare() {
  model_ = loop_._get_request_model(request_, agent_id());
  if (!model_) throw AgentLoopPreconditionError(std::string(kMissingModelCode), std::string(kMissingModelMessage));
  skills_ = loop_._list_published_skills(tenant(), agent_id());
  tools_ = loop_._tools_with_general_skills(tenant(), loop_._list_enabled_tools(tenant(), agent_id()), agent_id());
  persona_ = loop_._get_persona_prompt(tenant(), agent_id());
  loop_._drop_unavailable_skill_state(tenant(), *chat_, skills_);
  with_skills_ = !skills_.empty();
  if (!with_skills_) {
    prepare_without_skills();
  } else {
    prepare_with_skills();
  }
  prepared_ = true;
}

void AgentLoop::TurnRun::prepare_without_skills() {
  context_ = loop_._conversation_context(*chat_, model_);
  if (streaming()) {
    if (AgentLoop::_context_compacted_now(*context_)) status("preparing", "正在整理上下文");
    status("routing", "正在判断用户意图");
  }
  AgentLoop::GeneralCapability capability =
      loop_._select_general_capability(request_.message, *model_, agent_id(), context_, Json::array());
  selection_ = capability.selection;
  decision_ = RouterDecision{};
  decision_.decision = std::string(kDecisionAnswerOnly);
  decision_.reason = std::string(streaming() ? kNoSkillsStreamReason : kNoSkillsBlockingReason);
  if (capability.general_skill) {
    if (streaming()) {
      general_answer_ = loop_._stream_general_skill_response(request_, *chat_, *model_, capability, nullptr,
                                                             Json::array(), context_, persona_, *this);
    } else {
      general_answer_ = loop_._try_handle_general_skill_after_scene_router(
          request_, *chat_, *model_, decision_, Json::array(), context_, persona_, &capability);
    }
    if (general_answer_) return;
  }
  if (streaming()) emit("router_decision", decision_json());
  StreamItems items;
  step_result_ = loop_._auto_knowledge_step_result(request_, *chat_, *model_, decision_, &selection_, &items, nullptr);
  hand_out(items);
}

void AgentLoop::TurnRun::prepare_with_skills() {
  loop_._finish_stale_completed_skill(tenant(), *chat_, skills_);
  if (request_.user_id && !request_.user_id->empty()) {
    memory::MemoryService memories(db());
    for (const db::MemoryRecord& record : memories.context_memories(tenant(), *request_.user_id, agent_id())) {
      memory_context_.push_back(memory::memory_read(record));
    }
  }
  if (!memory_context_.empty()) {
    loop_.events().record(tenant(), chat_->id, "memory_recalled", Json{{"memories", memory_context_}});
  }
  db().commit();

  context_ = loop_._conversation_context(*chat_, model_);
  if (streaming()) {
    if (AgentLoop::_context_compacted_now(*context_)) status("preparing", "正在整理上下文");
    status("routing", "正在判断用户意图");
  }
  decision_ = Router(loop_.settings(), loop_.secrets(), loop_.resource_dir())
                  .decide(request_.message, *chat_, skills_, *model_, context_, memory_context_);
  const Json report = hydrate_router_decision_from_context(decision_, *chat_, skills_, memory_context_);
  if (!report.empty()) loop_.events().record(tenant(), chat_->id, "router_slots_hydrated", report);
  loop_.events().record(tenant(), chat_->id, "router_decision_created", decision_json());
  if (streaming()) emit("router_decision", decision_json());
  deferred_ = scene_router_deferred_to_general(decision_);
  if (deferred_) {
    AgentLoop::GeneralCapability capability =
        loop_._select_general_capability(request_.message, *model_, agent_id(), context_, memory_context_);
    selection_ = capability.selection;
    if (capability.general_skill) {
      if (streaming()) {
        general_answer_ = loop_._stream_general_skill_response(request_, *chat_, *model_, capability, &decision_,
                                                               memory_context_, context_, persona_, *this);
      } else {
        general_answer_ = loop_._try_handle_general_skill_after_scene_router(
            request_, *chat_, *model_, decision_, memory_context_, context_, persona_, &capability);
      }
      if (general_answer_) return;
    }
  }

  noted_skill_ = chat_->active_skill_id;
  noted_step_ = chat_->active_step_id;
  SkillRuntime().apply_decision(*chat_, decision_);
  queue_skill_state(loop_, *chat_);
  const bool pruned = loop_._drop_unavailable_skill_state(tenant(), *chat_, skills_);
  const Json applied = decision_json();
  if (loop_._should_record_runtime_event_after_prune(applied, *chat_, skills_, pruned)) {
    loop_._record_runtime_event(tenant(), *chat_, noted_skill_, noted_step_, applied);
  }
  db().commit();

  active_skill_ = loop_._get_active_skill(tenant(), chat_->active_skill_id.value_or(""), agent_id());
  if (!should_run_step_agent(decision_, active_skill_ ? &*active_skill_ : nullptr)) {
    StreamItems items;
    step_result_ = loop_._auto_knowledge_step_result(request_, *chat_, *model_, decision_,
                                                     deferred_ ? &selection_ : nullptr, &items, nullptr);
    hand_out(items);
    return;
  }
  run_step();
}

void AgentLoop::TurnRun::run_step() {
  const db::Skill* skill = active_skill_ ? &*active_skill_ : nullptr;
  if (streaming()) {
    emit("skill_state",
         skill_state_payload(
             *chat_, skills_, runtime_stream_context(decision_json(), noted_skill_, noted_step_, *chat_),
             turn_id()));
    status("stepping", "正在思考",
           Json{{"active_skill_id", text_or_null(chat_->active_skill_id)},
                {"active_step_id", text_or_null(chat_->active_step_id)}});
  }
  StreamItems items;
  step_result_ = loop_._run_step_agent_with_context_repair(request_, *chat_, skill, tools_, *model_, decision_,
                                                           memory_context_, context_, &items);
  if (streaming()) emit("step_result", step_result_.to_json());
  db().commit();
  hand_out(items);
  if (step_result_.knowledge_query) {
    step_result_ = loop_._execute_knowledge_query_cycle(
        request_, *chat_, skill, tools_, *model_, std::move(step_result_), memory_context_, context_, &items, nullptr);
    db().commit();
    hand_out(items);
  }
  if (step_result_.tool_call) {
    AgentLoop::ToolCycleResult cycle = loop_._execute_tool_action_cycle(
        request_, *chat_, skill, tools_, *model_, std::move(step_result_), &items, nullptr, context_, memory_context_);
    db().commit();
    step_result_ = std::move(cycle.step_result);
    tool_result_ = std::move(cycle.tool_result);
    hand_out(items);
  }
  AgentLoop::StageState state{active_skill_, decision_, step_result_, tool_result_};
  const int rounds = loop_._get_reflection_max_rounds(tenant());
  if (streaming() && rounds > 0 && should_try_reflection(decision_json(), step_result_.to_json(), tool_result_)) {
    status("reflecting", "正在反思", Json{{"reflection_round", 1}, {"reflection_max_rounds", rounds}});
  }
  state = loop_._run_reflection_rounds(request_, *chat_, skills_, tools_, *model_, std::move(state), rounds, context_,
                                       &items, completed_skill_ids_, memory_context_);
  hand_out(items);
  state = loop_._auto_progress_skill_graph(request_, *chat_, tools_, *model_, std::move(state), memory_context_,
                                           context_, &items, &skills_, &completed_skill_ids_);
  active_skill_ = std::move(state.active_skill);
  decision_ = std::move(state.router_decision);
  step_result_ = std::move(state.step_result);
  tool_result_ = std::move(state.tool_result);
  hand_out(items);
}

std::optional<std::string> AgentLoop::TurnRun::tail() {
  AgentLoop::StageState state{active_skill_, decision_, step_result_, tool_result_};
  AgentLoop::TurnTail turn_tail{request_,    *chat_,          *model_,  skills_, tools_,
                                persona_,    memory_context_, context_, state,   completed_skill_ids_,
                                with_skills_};
  std::optional<std::string> reply;
  if (streaming()) {
    reply = loop_._streamed_turn_tail(turn_tail, *this);
  } else {
    reply = loop_._blocking_turn_tail(turn_tail);
  }
  active_skill_ = std::move(state.active_skill);
  decision_ = std::move(state.router_decision);
  step_result_ = std::move(state.step_result);
  tool_result_ = std::move(state.tool_result);
  return reply;
}

void AgentLoop::TurnRun::take_general_answer() {
  active_skill_ = general_answer_->active_skill;
  step_result_ = general_answer_->step_result;
  tool_result_ = general_answer_->tool_result;
}

session::ChatTurnResponse AgentLoop::TurnRun::response() const {
  session::ChatTurnResponse out;
  out.session_id = chat_->id;
  out.router_decision = rec::to_json(decision_);
  out.step_result = step_result_.to_json();
  out.tool_result = tool_result_;
  out.session_state = session::public_session(*chat_);
  return out;
}

// ---- closing ----

bool AgentLoop::TurnRun::finalize_once(const std::string& reply) {
  if (finalized_) return true;
  // A cancel writer holds the reply lock while it waits for the database: never wait for the lock mid-write.
  db().commit();
  ReplyLock lock = lock_reply(chat_->id);
  std::optional<db::Message> replaced;
  if (turn_id()) {
    if (std::optional<db::Message> existing =
            turn_reply_message(db(), tenant(), chat_->id, turn_ids(*turn_id(), loop_.events().client_turn_id()))) {
      if (json::get_string(existing->metadata_json, "status") != "interrupted") {
        // Stopped before the reply was stored: the stop's reply and what the stop wrote into the session stand.
        finalized_ = true;
        stored_reply_ = existing->content;
        loop_._reload_session(*chat_);
        if (streaming()) clear_marks();
        return false;
      }
      replaced = std::move(existing);
    }
  }
  const db::Message stored = loop_._finalize_turn(*chat_, tenant(), reply, step_result_.to_json(), request_.message,
                                                  turn_id(), std::move(replaced));
  // The stored reply survives a power loss, and with it every relaxed row the turn committed before it.
  db::commit_synced(db());
  stored_reply_ = stored.content;
  finalized_ = true;
  return true;
}

void AgentLoop::TurnRun::recover() {
  db().rollback();
  std::optional<std::string> id = chat_ ? std::optional<std::string>(chat_->id) : request_.session_id;
  std::optional<db::ChatSession> fresh;
  if (id && !id->empty()) fresh = db().find<db::ChatSession>(*id);
  if (fresh && fresh->tenant_id == tenant()) {
    chat_ = std::move(fresh);
    loop_._note_session_read(*chat_);
  } else {
    chat_ = loop_._get_or_create_session(request_);
  }
}

session::ChatTurnResponse AgentLoop::TurnRun::blocking_failure(const std::exception& error) {
  const Failure failure = describe(error);
  recover();
  if (failure.precondition) {
    return loop_._finish_with_error(*chat_, failure.code, failure.message, turn_id());
  }
  loop_.events().record(tenant(), chat_->id, "error_occurred",
                        Json{{"code", failure.code}, {"message", failure.message}});
  const std::string reply =
      format_runtime_failure_reply(failure.title, failure.message, failure.code, failure.suggestion);
  if (!prepared_) {
    decision_ = RouterDecision{};
    step_result_ = StepAgentResult{};
    tool_result_.reset();
  }
  const bool stored = finalize_once(reply);
  if (stored_reply_.empty()) stored_reply_ = reply;
  if (stored && prepared_ && model_)
    loop_._enqueue_memory_capture(request_, *chat_, step_result_.to_json(), tool_result_, *model_);
  session::ChatTurnResponse out = response();
  out.reply = stored_reply_;
  if (!prepared_) {
    out.router_decision.reset();
    out.step_result = StepAgentResult{}.to_json();
  }
  return out;
}

// ---- the stream ----

void AgentLoop::TurnRun::emit(std::string_view kind, const Json& given, bool stored) {
  if (!streaming()) return;  // the blocking turn hands nothing out and stores no stream rows
  // Once stopped, no more of the reply goes out or is stored: the stop ends the turn here.
  if (kind == "stream_delta" && stop_marked()) throw TurnStopped{};
  const Json payload = turn_payload(given, turn_id());
  stored = stored && std::find(kStoredStreamKinds.begin(), kStoredStreamKinds.end(), kind) != kStoredStreamKinds.end();
  if (stored && turn_id()) {
    loop_.events().record(tenant(), chat_->id, std::string(kind), payload);
    db().commit();
  }
  Json data{{"kind", kind},
            {"sessionId", chat_ ? Json(chat_->id) : Json("")},
            {"timestamp", timefmt::to_iso(utc_now())},
            {"provider", "skill"}};
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) data[key] = value;
  }
  if (!(*sink_)(StreamEvent{std::string(kind), std::move(data)})) throw ConsumerClosed{};
}

void AgentLoop::TurnRun::status(std::string_view phase, std::string_view text, const Json& extra) {
  if (!streaming()) return;
  Json payload{{"phase", phase}, {"text", text}};
  payload = overlay(std::move(payload), extra);
  payload = turn_payload(payload, turn_id());
  if (turn_id()) {
    loop_.events().record(tenant(), chat_->id, "stream_status", payload);
    db().commit();
  }
  emit("status", payload);
}

bool AgentLoop::TurnRun::stop_marked() const {
  if (!user_message_ || !chat_) return false;
  return is_chat_turn_cancelled(chat_->id, user_message_->id) ||
         (text::has_text(request_.client_turn_id) && is_chat_turn_cancelled(chat_->id, text::trim(*request_.client_turn_id)));
}

void AgentLoop::TurnRun::clear_marks() {
  clear_chat_turn_cancelled(chat_->id, user_message_->id);
  if (const std::optional<std::string>& client = loop_.events().client_turn_id()) {
    clear_chat_turn_cancelled(chat_->id, *client);
  }
}

bool AgentLoop::TurnRun::stop_check() { return stop_marked() && record_stop(); }

bool AgentLoop::TurnRun::record_stop() {
  if (finalized_) return false;
  db().rollback();
  loop_._reload_session(*chat_);
  const std::optional<std::string>& client = loop_.events().client_turn_id();
  {
    ReplyLock lock = lock_reply(chat_->id);
    if (!turn_has_stream_cancelled(db(), tenant(), chat_->id, turn_ids(user_message_->id, client))) {
      loop_.events().record(
          tenant(), chat_->id, "stream_cancelled",
          Json{{"phase", "cancelled"}, {"text", kCancelledAssistantReply}, {"client_turn_id", text_or_null(client)}});
    }
    loop_._persist_cancelled_assistant_message(tenant(), *chat_, user_message_->id, client);
    db::commit_synced(db());
  }
  clear_marks();
  finalized_ = true;
  return true;
}

void AgentLoop::TurnRun::stream_failure(const std::exception& error) {
  const Failure failure = describe(error);
  try {
    recover();
  } catch (const std::exception&) {
    // No session to store anything in (another tenant's session id, a database that went away): the consumer
    // still learns that the turn failed.
    chat_.reset();
  }
  if (!chat_) {
    (*sink_)(StreamEvent{"error_occurred", Json{{"kind", "error_occurred"},
                                                {"sessionId", ""},
                                                {"timestamp", timefmt::to_iso(utc_now())},
                                                {"provider", "skill"},
                                                {"code", failure.code},
                                                {"message", failure.message},
                                                {"client_turn_id", text_or_null(request_.client_turn_id)},
                                                {"error_traceback", failure.traceback}}});
    return;
  }
  if (stop_check()) return;
  const std::string reply =
      format_runtime_failure_reply(failure.title, failure.message, failure.code, failure.suggestion);
  const Json payload = turn_payload(Json{{"code", failure.code},
                                                     {"message", failure.message},
                                                     {"client_turn_id", text_or_null(request_.client_turn_id)},
                                                     {"error_traceback", failure.traceback}},
                                                turn_id());
  loop_.events().record(tenant(), chat_->id, "error_occurred", payload);
  db().commit();
  status("error", reply, Json{{"code", failure.code}, {"message", failure.message}});
  emit("error_occurred", payload);
  emit_text_chunks(reply);
  emit("stream_end", Json::object());
  if (!prepared_) step_result_ = StepAgentResult{};
  finalize_once(reply);
}

// ---- the two forms ----

session::ChatTurnResponse AgentLoop::TurnRun::blocking() {
  session::ChatTurnResponse out = blocking_outcome();
  // Whatever the outcome: the title pass ends at once for a session that has a title by now.
  if (chat_) schedule_title(loop_, request_, chat_->id);
  return out;
}

session::ChatTurnResponse AgentLoop::TurnRun::blocking_outcome() {
  try {
    open_turn();
    prepare();
    std::string reply;
    if (general_answer_) {
      take_general_answer();
      reply = general_answer_->reply;
    } else {
      reply = *tail();
    }
    // False: a stop came first; the turn answers the stop's reply and queues no memory capture of a reply it did
    // not store.
    if (finalize_once(reply)) {
      loop_._enqueue_memory_capture(request_, *chat_, step_result_.to_json(), tool_result_, *model_);
    }
    session::ChatTurnResponse out = response();
    out.reply = stored_reply_.empty() ? reply : stored_reply_;
    return out;
  } catch (const std::exception& error) {
    try {
      return blocking_failure(error);
    } catch (const std::exception& again) {
      // The failure path itself failed (the database is gone): answer what is known without storing more.
      session::ChatTurnResponse out;
      out.reply = format_runtime_failure_reply(kAgentLoopFailureTitle, again.what(), kAgentLoopFailureCode,
                                               kAgentLoopFailureSuggestion);
      if (chat_) {
        out.session_id = chat_->id;
        out.session_state = session::public_session(*chat_);
      }
      return out;
    }
  }
}

void AgentLoop::TurnRun::streamed() {
  // The rows of the running turn are committed one by one as they come, each visible to the relay at once,
  // without a sync each: a process crash loses none of them, a power loss at most the last of a turn that has
  // not stored its reply.
  db::RelaxedDurabilityScope relaxed(db());
  CommitGuardScope commits(db());
  // A stop also ends the model or tool transfer the turn waits for (TransferStopped), within a fraction of a
  // second; the stage whose call it was records nothing of its own.
  std::optional<TurnStopWatch> stop_watch;
  std::optional<http_client::StopScope> transfers;
  auto stop_path = [this] {
    try {
      record_stop();
    } catch (const std::exception&) {
      db().rollback();
    }
  };
  try {
    try {
      open_turn();
      stop_watch.emplace(chat_->id, turn_ids(user_message_->id, loop_.events().client_turn_id()));
      transfers.emplace(stop_watch->stopped());
      // Once stopped, the turn changes none of what the stop wrote into the session: a commit that would change
      // the status, summary or last question checks the stop first.
      loop_._take_session_state_written();
      commits.set([this](db::Session&) {
        if (loop_._take_session_state_written() && stop_marked()) throw TurnStopped{};
      });
      prepare();
      std::optional<std::string> reply;
      if (general_answer_) {
        if (general_answer_->stopped) return;
        take_general_answer();
        reply = general_answer_->reply;
      } else {
        // Ends with "stream_end" and the last stop check before the reply is stored; none: stopped.
        reply = tail();
        if (!reply) return;
      }
      if (!finalize_once(*reply)) return;
    } catch (const ConsumerClosed&) {
      throw;
    } catch (const TurnStopped&) {
      throw;
    } catch (const std::exception& error) {
      stream_failure(error);
      return;
    }
    try {
      loop_._enqueue_memory_capture(request_, *chat_, step_result_.to_json(), tool_result_, *model_);
      session::ChatTurnResponse out = response();
      out.reply = stored_reply_;
      // A general skill that answered a turn without scene skills had no router decision.
      if (general_answer_ && !with_skills_) out.router_decision.reset();
      emit("complete", rec::to_json(out));
      schedule_title(loop_, request_, chat_->id);
    } catch (const ConsumerClosed&) {
      throw;
    } catch (const TurnStopped&) {
      throw;
    } catch (const std::exception& error) {
      stream_failure(error);
    }
  } catch (const TurnStopped&) {
    // The guarded commit rolled back; the stop is recorded as at any stop check.
    stop_path();
  } catch (const http_client::TransferStopped&) {
    // A stop ended the transfer in flight.
    stop_path();
  } catch (const ConsumerClosed&) {
    // The consumer went away: a requested stop is still recorded, anything else of the turn is dropped.
    try {
      if (!stop_check()) db().rollback();
    } catch (const std::exception&) {
      db().rollback();
    }
  }
}

// ---- the engine's own rules ----

session::ChatTurnResponse AgentLoop::handle_turn(const session::ChatTurnRequest& request) {
  return TurnRun(*this, request, nullptr).blocking();
}

void AgentLoop::handle_turn_stream(const session::ChatTurnRequest& request, const StreamSink& sink) {
  TurnRun(*this, request, &sink).streamed();
}

}  // namespace quorvia::core
