// How one turn does more than one step of one task. Reflection rounds review a step's results and may retry with
// a tool call or another skill; the follow-up runner works through the further tasks the router planned for this
// message (or, in a scheduled-task run, the stored pending tasks), one task per round; the turn's tail runs the
// runner around the primary task and writes the reply. The blocking and streamed forms make the same moves; the
// streamed form also hands out its statuses and stage results as it goes.
#include <algorithm>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/failure_reply.h"
#include "app/core/reflection_retry.h"
#include "app/core/response_generator.h"
#include "app/core/skill_runtime.h"
#include "app/core/task_frames.h"
#include "app/core/turn_payloads.h"
#include "app/core/turn_preparation.h"
#include "app/core/turn_stream.h"
#include "app/llm/errors.h"

namespace quorvia::core {

namespace {

// Reason the runner's state starts with. It stays there until a round produces a decision to put
// in its place.
constexpr std::string_view kNoPendingReason = "No pending task selected";
// Used for tasks read from the session's stored queue; frames planned for this turn build their
// decision without it.
constexpr std::string_view kStoredOrderReason = "按 Router 已确定的任务顺序继续执行。";
constexpr std::string_view kReflectionSkippedReason = "企业端反思轮数配置为 0，已跳过反思。";
constexpr std::string_view kReflectionFailedPrefix = "反思失败：";
constexpr std::string_view kScheduledFollowupReason = "scheduled_task_mode_attempts_to_finish_pending_work";
constexpr std::size_t kCompletedReplyChars = 500;

using json::text_or_null;

// An absent value and a blank one both come out empty, so callers can test `.empty()` to mean "no
// id".
std::string trimmed(const std::optional<std::string>& value) { return text::trim(value.value_or("")); }

// The pointer looks into the optional it is given, so it goes stale once that optional is
// reassigned or destroyed. Take a new one after `state` has been replaced.
const db::Skill* skill_ptr(const std::optional<db::Skill>& skill) { return skill ? &*skill : nullptr; }

// Keeps first-seen order and ignores empty ids and repeats: adding "a", "b", "a" leaves "a", "b".
void add_completed(std::vector<std::string>& ids, const std::string& skill_id) {
  if (!skill_id.empty() && std::find(ids.begin(), ids.end(), skill_id) == ids.end()) ids.push_back(skill_id);
}

// A stored value that is not an array counts as no pending tasks.
bool has_pending_tasks(const db::ChatSession& chat_session) {
  return chat_session.pending_tasks_json.is_array() && !chat_session.pending_tasks_json.empty();
}

// Null and an empty object both mean that nothing is awaited. Any other value, even an empty
// array, counts as waiting for input.
bool awaits_input(const db::ChatSession& chat_session) {
  const Json& awaiting = chat_session.awaiting_input_json;
  return !(awaiting.is_null() || (awaiting.is_object() && awaiting.empty()));
}

// Falls back to an empty array so that event payloads carry a list whatever shape the column
// holds.
Json pending_tasks_of(const db::ChatSession& chat_session) {
  return chat_session.pending_tasks_json.is_array() ? chat_session.pending_tasks_json : Json::array();
}

Json reflecting_status(int round, int max_rounds) {
  return Json{{"phase", "reflecting"},
              {"text", "正在反思"},
              {"reflection_round", round},
              {"reflection_max_rounds", max_rounds}};
}

// Reads the ids at call time, so call it after a decision has been applied to the session, or it
// names the skill and step being left.
Json stepping_status(const db::ChatSession& chat_session) {
  return Json{{"phase", "stepping"},
              {"text", "正在思考"},
              {"active_skill_id", text_or_null(chat_session.active_skill_id)},
              {"active_step_id", text_or_null(chat_session.active_step_id)}};
}

// The one gate for reflection: the round loop, the single review and the runner's "reflecting"
// status all ask it, so the status is announced under the same condition as the review.
bool reflection_wanted(const AgentLoop::StageState& state) {
  return should_try_reflection(rec::to_json(state.router_decision), state.step_result.to_json(), state.tool_result);
}

// The completed reply goes first if it isn't blank. The other replies are added as they are, since
// the runner has already trimmed them and dropped blank ones. " Done. " with "A" and "B" gives
// "Done.", "A" and "B" as three paragraphs.
std::string joined_replies(std::string_view completed_reply, const std::vector<std::string>& replies) {
  std::vector<std::string> parts;
  if (!text::trim(completed_reply).empty()) parts.push_back(text::trim(completed_reply));
  for (const std::string& reply : replies) parts.push_back(reply);
  return text::join(parts, "\n\n");
}

}  // namespace

// ---- reflection rounds ----

AgentLoop::StageState AgentLoop::_run_reflection_rounds(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, StageState state, int max_rounds,
    std::shared_ptr<Json> conversation_context, StreamItems* stream, std::vector<std::string>& completed_skill_ids,
    const Json& memory_context) {
  // A negative setting becomes 0, which switches reflection off, and one above the limit is cut
  // down to it.
  const int rounds = std::clamp(max_rounds, 0, kReflectionMaxRoundsLimit);
  if (rounds == 0) {
    // With reflection off, a trace is left only where a review would have been wanted; otherwise
    // the log and the stream stay silent.
    if (reflection_wanted(state)) {
      const Json skipped{{"needs_retry", false},
                         {"reason", kReflectionSkippedReason},
                         {"target_skill_id", nullptr},
                         {"target_step_id", nullptr},
                         {"target_tool_name", nullptr},
                         {"skipped", true},
                         {"skip_reason", "reflection_disabled"}};
      events_.record(chat_session.tenant_id, chat_session.id, "reflection_skipped", skipped);
      if (stream != nullptr) stream->emplace_back("reflection_decision", skipped);
    }
    return state;
  }
  // Each round reviews what the previous retry produced. The loop ends when the gate says no, when
  // a review leads to no retry, or when the rounds run out. With 3 rounds, a retry in round 1 and
  // none in round 2, round 3 doesn't run.
  for (int round = 1; round <= rounds; ++round) {
    if (!reflection_wanted(state)) break;
    // Round 1 gets no status here because the runner announces it before calling; adding one would
    // send it twice.
    if (round >= 2 && stream != nullptr) stream->emplace_back("status", reflecting_status(round, rounds));
    ReflectionOutcome outcome = _reflect_and_retry(request, chat_session, skills, tools, model_config, std::move(state),
                                                   conversation_context, stream, completed_skill_ids, memory_context);
    // `state` was moved into the call and comes back in the outcome on each return path, so it has
    // to be reassigned before the next gate check reads it.
    state = std::move(outcome.state);
    if (!outcome.retried) break;
  }
  return state;
}

// Asks the reflection agent for a verdict and turns it into at most one retry. The order of choice
// is a tool call for the current skill, then a move to another skill, then the tool call even
// though it doesn't target the current skill. `retried` tells the round loop whether there is a
// new result worth reviewing.
AgentLoop::ReflectionOutcome AgentLoop::_reflect_and_retry(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, StageState state,
    std::shared_ptr<Json> conversation_context, StreamItems* stream, std::vector<std::string>& completed_skill_ids,
    const Json& memory_context) {
  if (!reflection_wanted(state)) return {std::move(state), false};
  const std::string& tenant = chat_session.tenant_id;
  ReflectionDecision reflection;
  // Only LLM errors are absorbed: the step's existing result stands and the turn carries on. Any
  // other exception passes to the caller.
  try {
    reflection =
        ReflectionAgent(settings(), secrets(), resource_dir())
            .review(request.message, chat_session, state.active_skill, rec::to_json(state.router_decision),
                    state.step_result.to_json(), state.tool_result, model_config, conversation_context, memory_context);
  } catch (const llm::LLMError& error) {
    events_.record(tenant, chat_session.id, "reflection_error", Json{{"message", error.what()}});
    if (stream != nullptr) {
      // The stream sees a failed review as an ordinary verdict without a retry, with the error
      // text in its reason, while the event log keeps it apart as "reflection_error".
      stream->emplace_back("reflection_decision", Json{{"needs_retry", false},
                                                       {"reason", std::string(kReflectionFailedPrefix) + error.what()},
                                                       {"target_skill_id", nullptr},
                                                       {"target_step_id", nullptr},
                                                       {"target_tool_name", nullptr}});
    }
    return {std::move(state), false};
  }
  const Json verdict = reflection.to_json();
  events_.record(tenant, chat_session.id, "reflection_decision_created", verdict);
  if (stream != nullptr) stream->emplace_back("reflection_decision", verdict);
  if (!reflection.needs_retry) return {std::move(state), false};

  // Worked out before either route is tried, because both the first and the last choice below
  // depend on it.
  std::optional<tools::ToolCall> retry_call =
      tool_call_from_reflection(reflection, chat_session, tools, std::string_view(request.message));
  // Tried first because it needs no change of skill or step: the session stays where it is and
  // only the tool cycle runs again.
  if (retry_call && reflection_tool_retry_targets_current_skill(reflection, chat_session)) {
    state = _retry_with_reflection_tool_call(request, chat_session, tools, model_config, std::move(state), reflection,
                                             *std::move(retry_call), conversation_context, stream, memory_context);
    return {std::move(state), true};
  }
  // The previous router decision is lent by pointer, so this has to finish before `state` is moved
  // into the retry below.
  if (std::optional<RouterDecision> decision = _router_decision_from_reflection(
          reflection, chat_session, skills, &state.router_decision, completed_skill_ids)) {
    state = _retry_with_router_decision(request, chat_session, skills, tools, model_config, std::move(state),
                                        *std::move(decision), conversation_context, stream, memory_context);
    return {std::move(state), true};
  }
  // `retry_call` still holds its value here, since the earlier branch that moves from it returns
  // at once. The call runs under the skill that is active now.
  if (retry_call) {
    state = _retry_with_reflection_tool_call(request, chat_session, tools, model_config, std::move(state), reflection,
                                             *std::move(retry_call), conversation_context, stream, memory_context);
    return {std::move(state), true};
  }
  // A retry was wanted, but neither a tool call nor a route could be built from the verdict.
  // Returning false stops the rounds, which would otherwise review the same unchanged state again.
  events_.record(tenant, chat_session.id, "reflection_retry_skipped",
                 Json{{"reason", text_or_null(reflection.reason)},
                      {"target_skill_id", text_or_null(reflection.target_skill_id)},
                      {"target_tool_name", text_or_null(reflection.target_tool_name)}});
  return {std::move(state), false};
}

// Builds a step result by hand, as if the step agent itself had asked for the tool, and sends it
// through the normal tool cycle. The active skill and router decision in `state` are left as they
// were; only the step and tool results are replaced.
AgentLoop::StageState AgentLoop::_retry_with_reflection_tool_call(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const std::vector<db::Tool>& tools,
    const db::ModelConfig& model_config, StageState state, const ReflectionDecision& reflection,
    tools::ToolCall tool_call, std::shared_ptr<Json> conversation_context, StreamItems* stream,
    const Json& memory_context) {
  StepAgentResult retry;
  retry.action = "call_tool";
  retry.tool_call = std::move(tool_call);
  // Names the session's current step as the next one, so the built result doesn't ask for a move
  // to a different step.
  retry.next_step_id = chat_session.active_step_id;
  retry.is_step_completed = true;
  // Has to come before the cycle call, which moves `retry` away along with the tool name read
  // here.
  events_.record(
      chat_session.tenant_id, chat_session.id, "reflection_retry_started",
      Json{{"mode", "tool"}, {"reason", text_or_null(reflection.reason)}, {"target_tool_name", retry.tool_call->name}});
  ToolCycleResult cycle =
      _execute_tool_action_cycle(request, chat_session, skill_ptr(state.active_skill), tools, model_config,
                                 std::move(retry), stream, nullptr, std::move(conversation_context), memory_context);
  db().commit();
  state.step_result = std::move(cycle.step_result);
  state.tool_result = std::move(cycle.tool_result);
  return state;
}

// Moves the session according to a decision: change the session object, write its columns, prune
// skill state that is no longer available, record the event if it still applies, commit. The
// returned context pairs the old skill and step with the session as it now stands. Both the
// reflection retry and the follow-up runner change skills through here.
Json AgentLoop::_apply_engine_decision(db::ChatSession& chat_session, RouterDecision& decision,
                                       const std::vector<db::Skill>& skills) {
  // Copies rather than references, because applying the decision can overwrite these very fields
  // and the event needs the old values.
  const std::optional<std::string> before_skill = chat_session.active_skill_id;
  const std::optional<std::string> before_step = chat_session.active_step_id;
  SkillRuntime().apply_decision(chat_session, decision);
  _write_session_columns(chat_session, {"active_skill_id", "active_step_id", "slots_json", "pending_tasks_json",
                                        "awaiting_input_json", "skill_stack_json", "resume_after_answer_json",
                                        "summary", "last_agent_question", "status", "updated_at"});
  // The outcome feeds the check below, so that pruning is taken into account when deciding whether
  // to record a runtime event.
  const bool pruned = _drop_unavailable_skill_state(chat_session.tenant_id, chat_session, skills);
  // Serialised after the runtime has had the decision by non-const reference, so the event and the
  // context show it as it was applied.
  const Json applied = rec::to_json(decision);
  if (_should_record_runtime_event_after_prune(applied, chat_session, skills, pruned)) {
    _record_runtime_event(chat_session.tenant_id, chat_session, before_skill, before_step, applied);
  }
  db().commit();
  return runtime_stream_context(applied, before_skill, before_step, chat_session);
}

// Treats the reflection's choice like a fresh routing: record the decision, apply it, load the new
// active skill, run the step agent and, if that asks for a tool, the tool cycle. Unlike the tool
// retry, this replaces every part of `state`.
AgentLoop::StageState AgentLoop::_retry_with_router_decision(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, StageState state, RouterDecision decision,
    std::shared_ptr<Json> conversation_context, StreamItems* stream, const Json& memory_context) {
  const std::string& tenant = chat_session.tenant_id;
  events_.record(tenant, chat_session.id, "reflection_retry_started",
                 Json{{"mode", "skill"},
                      {"target_skill_id", text_or_null(decision.target_skill_id)},
                      {"target_step_id", text_or_null(decision.target_step_id)},
                      {"reason", text_or_null(decision.reason)}});
  events_.record(tenant, chat_session.id, "router_decision_created", rec::to_json(decision));
  const Json runtime_context = _apply_engine_decision(chat_session, decision, skills);
  // `state` still holds the skill from before the decision, so it has to be reloaded before the
  // step agent runs. A missing id is looked up as an empty string.
  state.active_skill = _get_active_skill(tenant, chat_session.active_skill_id.value_or(""), chat_session.agent_id);
  if (stream != nullptr) {
    // These are queued, not sent: `stream` is a buffer that its owner hands out later. They go in
    // ahead of the step agent's own items so the listener hears of the new skill first.
    stream->emplace_back("skill_state", skill_state_payload(chat_session, skills, runtime_context));
    stream->emplace_back("status", stepping_status(chat_session));
  }
  state.router_decision = std::move(decision);
  state.step_result =
      _run_step_agent_with_context_repair(request, chat_session, skill_ptr(state.active_skill), tools, model_config,
                                          state.router_decision, memory_context, conversation_context, stream);
  db().commit();
  // The old tool result belongs to the attempt being replaced. If the new step calls no tool,
  // keeping it would let the next review and the reply read a result this step never produced.
  state.tool_result.reset();
  if (state.step_result.tool_call) {
    ToolCycleResult cycle =
        _execute_tool_action_cycle(request, chat_session, skill_ptr(state.active_skill), tools, model_config,
                                   std::move(state.step_result), stream, nullptr, conversation_context, memory_context);
    db().commit();
    state.step_result = std::move(cycle.step_result);
    state.tool_result = std::move(cycle.tool_result);
  }
  return state;
}

// ---- the follow-up runner ----

std::optional<AgentLoop::QueuedTaskContinuation> AgentLoop::_queued_continuation(
    const std::vector<std::string>& replies, Json task_results, StageState state) {
  // An empty return means the follow-up work produced nothing, and the turn's tail then keeps its
  // own state. One task result is enough for a continuation, even when its reply was blank and the
  // joined reply is empty.
  if (replies.empty() && (!task_results.is_array() || task_results.empty())) return std::nullopt;
  QueuedTaskContinuation out;
  out.reply = text::trim(text::join(replies, "\n\n"));
  out.task_results = task_results.is_array() ? std::move(task_results) : Json::array();
  out.active_skill = std::move(state.active_skill);
  out.router_decision = std::move(state.router_decision);
  out.step_result = std::move(state.step_result);
  out.tool_result = std::move(state.tool_result);
  return out;
}

// Dropping blank segments here keeps the later joins from leaving empty paragraphs.
void AgentLoop::_merge_queued_reply_segment(std::vector<std::string>& replies, std::string_view segment) {
  std::string piece = text::trim(segment);
  if (!piece.empty()) replies.push_back(std::move(piece));
}

// Decides whether a scheduled run may go on to the next stored task after one that ended as
// "continued". It is more than a test: it can clear finished or unavailable skill state and
// commits that before answering.
bool AgentLoop::_should_attempt_queued_task_followup(const session::ChatTurnRequest& request,
                                                     db::ChatSession& chat_session,
                                                     const std::vector<db::Skill>& skills,
                                                     std::string_view completed_reply, int schedule_round) {
  if (request.interaction_mode != "scheduled_task") return false;
  if (awaits_input(chat_session) || !has_pending_tasks(chat_session)) return false;
  _finish_stale_completed_skill(chat_session.tenant_id, chat_session, skills);
  _drop_unavailable_skill_state(chat_session.tenant_id, chat_session, skills);
  db().commit();
  // Asked again because the cleanup above may have changed the session. An active skill that
  // survives it still has work of its own, so the next task must not start over it.
  if (awaits_input(chat_session) || !trimmed(chat_session.active_skill_id).empty() ||
      !has_pending_tasks(chat_session)) {
    return false;
  }
  events_.record(chat_session.tenant_id, chat_session.id, "scheduled_task_followup_requested",
                 Json{{"round", schedule_round},
                      {"pending_tasks", pending_tasks_of(chat_session)},
                      {"completed_reply", text::head(completed_reply, kCompletedReplyChars)},
                      {"reason", kScheduledFollowupReason}});
  return true;
}

// Works through tasks one per round and collects their results and reply texts. With
// `turn_task_frames` it walks that list by index; without it, it asks the session for its next
// stored task each round. It stops on a handoff, on an unfinished task that nothing may follow, or
// when tasks or rounds run out. The state returned is the one the last round left.
std::optional<AgentLoop::QueuedTaskContinuation> AgentLoop::_try_continue_pending_after_completion(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::ModelConfig& model_config,
    const std::vector<db::Skill>& skills, const std::vector<db::Tool>& tools, const Json& memory_context,
    std::shared_ptr<Json> conversation_context, std::string_view completed_reply,
    std::vector<std::string>& completed_skill_ids, const std::vector<PendingTask>* turn_task_frames,
    TurnStream* stream) {
  const bool frames_mode = turn_task_frames != nullptr;
  // An empty frame list ends the call; it doesn't fall back to the stored queue.
  if (frames_mode && turn_task_frames->empty()) return std::nullopt;
  if (!frames_mode && !has_pending_tasks(chat_session)) return std::nullopt;
  const std::string tenant = chat_session.tenant_id;
  // At least one round runs even if the setting is 0 or negative. Rounds that skip a task count
  // too: with a limit of 3 and five frames, the last two are not reached in this call.
  const int limit = std::max(1, _get_agent_loop_max_actions(tenant));

  std::vector<std::string> replies;
  Json task_results = Json::array();
  StageState state;
  state.router_decision.decision = std::string(kDecisionAnswerOnly);
  state.router_decision.reason = std::string(kNoPendingReason);
  std::size_t next_frame = 0;
  StreamItems items;
  // The helpers below fill `items` in the blocking form as well, so the buffer is emptied even
  // when there is no stream to hand it to.
  auto hand_out = [&] {
    if (stream != nullptr) stream->hand_out(items);
    items.clear();
  };

  for (int round = 1; round <= limit; ++round) {
    // 1. The task of this round.
    std::string task_id;
    const PendingTask* frame = nullptr;
    if (frames_mode) {
      if (next_frame >= turn_task_frames->size()) break;
      frame = &(*turn_task_frames)[next_frame++];
      // The made-up id serves only the event below, as the decision is built from the frame
      // itself. A third frame with a blank id is logged as "turn_task_3".
      task_id = trimmed(frame->task_id).empty() ? "turn_task_" + std::to_string(round) : *frame->task_id;
    } else {
      if (!has_pending_tasks(chat_session)) break;
      std::optional<std::string> next = next_pending_task_id(chat_session);
      if (!next) break;
      task_id = *next;
    }
    if (stream != nullptr) stream->status("routing", "正在继续后续任务", Json{{"queue_round", round}});
    events_.record(tenant, chat_session.id, "router_execution_order_advanced",
                   Json{{"task_id", task_id}, {"queue_round", round}});

    // 3. Its decision.
    std::optional<RouterDecision> decision;
    if (frames_mode) {
      decision = router_decision_from_turn_task_frame(*frame);
    } else {
      decision = router_decision_from_task_frame(chat_session, task_id, kStoredOrderReason);
    }
    // A task that yields no decision uses up its round without leaving a result.
    if (!decision) continue;
    if (stream != nullptr) stream->emit("router_decision", rec::to_json(*decision));

    // 4-5. The session moves; the step agent runs only for a decision that asks for work in a skill.
    const Json runtime_context = _apply_engine_decision(chat_session, *decision, skills);
    state.router_decision = std::move(*decision);
    state.active_skill = _get_active_skill(tenant, chat_session.active_skill_id.value_or(""), chat_session.agent_id);
    // The decision has already been applied and committed at this point. Skipping leaves out only
    // the step, the result entry and the finalising for this round.
    if (!should_run_step_agent(state.router_decision, skill_ptr(state.active_skill))) continue;
    const db::Skill* skill = skill_ptr(state.active_skill);
    if (stream != nullptr) {
      stream->emit("skill_state", skill_state_payload(chat_session, skills, runtime_context));
      stream->status("stepping", "正在思考",
                     Json{{"active_skill_id", text_or_null(chat_session.active_skill_id)},
                          {"active_step_id", text_or_null(chat_session.active_step_id)}});
    }

    // 6-7. The step agent and the tool cycle; a follow-up task runs no knowledge cycle of its own.
    state.step_result =
        _run_step_agent_with_context_repair(request, chat_session, skill, tools, model_config, state.router_decision,
                                            memory_context, conversation_context, &items);
    if (stream != nullptr) stream->emit("step_result", state.step_result.to_json());
    db().commit();
    hand_out();
    // `state` lives across rounds, so without this a task that calls no tool would carry the
    // previous task's tool result into its review, its result entry and its finalising.
    state.tool_result.reset();
    if (state.step_result.tool_call) {
      ToolCycleResult cycle =
          _execute_tool_action_cycle(request, chat_session, skill, tools, model_config, std::move(state.step_result),
                                     &items, nullptr, conversation_context, memory_context);
      db().commit();
      state.step_result = std::move(cycle.step_result);
      state.tool_result = std::move(cycle.tool_result);
      hand_out();
    }

    // 8-9. Reflection and auto-progress.
    const int rounds = _get_reflection_max_rounds(tenant);
    // Sent directly rather than through the buffer, so that it shows before the review starts. The
    // round loop announces only rounds 2 and up.
    if (stream != nullptr && rounds > 0 && reflection_wanted(state)) {
      stream->status("reflecting", "正在反思", Json{{"reflection_round", 1}, {"reflection_max_rounds", rounds}});
    }
    state = _run_reflection_rounds(request, chat_session, skills, tools, model_config, std::move(state), rounds,
                                   conversation_context, &items, completed_skill_ids, memory_context);
    hand_out();
    // `state` has now been reassigned and its active skill may have changed, which is why the
    // lines below call `skill_ptr` again instead of using `skill`.
    state = _auto_progress_skill_graph(request, chat_session, tools, model_config, std::move(state), memory_context,
                                       conversation_context, &items, &skills, &completed_skill_ids);
    hand_out();

    // 10-11. The task's reply material and what becomes of it.
    task_results.push_back(task_response_context(chat_session, skill_ptr(state.active_skill), state.router_decision,
                                                  state.step_result, state.tool_result));
    _merge_queued_reply_segment(replies, state.step_result.reply.value_or(""));
    // Comes after the result entry and reply text are collected, because finalising works on the
    // session that the entry describes.
    const std::string finalized =
        _finalize_execution_after_reply(tenant, chat_session, skill_ptr(state.active_skill), state.router_decision,
                                        state.step_result, state.tool_result);
    if (finalized == "completed" && state.active_skill)
      add_completed(completed_skill_ids, state.active_skill->skill_id);
    db().commit();

    // 12-14.
    if (finalized == "handoff") return _queued_continuation(replies, std::move(task_results), std::move(state));
    // The task's skill still has work to do. If more frames wait, it is set aside and the next one
    // starts; in a scheduled run the next stored task may start; otherwise the runner returns with
    // this task still in place.
    if (finalized == "continued") {
      if (frames_mode && next_frame < turn_task_frames->size()) {
        if (SkillRuntime().suspend_current_skill(chat_session, true)) {
          _write_session_columns(chat_session, {"active_skill_id", "active_step_id", "slots_json", "pending_tasks_json",
                                                "awaiting_input_json", "summary", "last_agent_question", "updated_at"});
        }
        db().commit();
        continue;
      }
      if (_should_attempt_queued_task_followup(request, chat_session, skills, joined_replies(completed_reply, replies),
                                               round)) {
        // The check above passes only when the session has no active skill left, so the skill this
        // round worked in is counted as done.
        if (state.active_skill) add_completed(completed_skill_ids, state.active_skill->skill_id);
        continue;
      }
      return _queued_continuation(replies, std::move(task_results), std::move(state));
    }
    // Reached for outcomes other than "handoff" and "continued". It logs what is still queued, and
    // the loop then takes the next task if a round is left.
    events_.record(tenant, chat_session.id, "pending_tasks_waiting",
                   Json{{"pending_tasks", pending_tasks_of(chat_session)}, {"round", round}});
    db().commit();
  }
  return _queued_continuation(replies, std::move(task_results), std::move(state));
}

// ---- the turn's tail ----

namespace {

// The primary task held by the turn while the follow-up tasks run, and put back afterwards.
struct SuspendedPrimary {
  // Empty when the primary task had nothing to put back: it wasn't "continued", had no active
  // skill, or the suspend gave no frame. The tail may then adopt the last follow-up's state
  // instead.
  std::optional<Json> frame;
};

// The runtime is handed only the session object, so a suspend or restore has to be followed by
// this for the columns to match it. The commit is left to the caller.
void queue_task_columns(AgentLoop& loop, const db::ChatSession& chat_session) {
  loop._write_session_columns(chat_session, {"active_skill_id", "active_step_id", "slots_json", "pending_tasks_json",
                                             "awaiting_input_json", "summary", "last_agent_question", "updated_at"});
}

}  // namespace

// With follow-up frames, the primary task is finalised first, the frames run, and one reply is
// written over the collected results. Without them, the reply comes first, then the finalising,
// and a scheduled run may append the replies of stored tasks.
std::string AgentLoop::_blocking_turn_tail(TurnTail& tail) {
  const session::ChatTurnRequest& request = tail.request;
  db::ChatSession& chat = tail.chat_session;
  StageState& state = tail.state;
  const std::string tenant = chat.tenant_id;
  // Captures `state` by reference, so the reply is written from whatever it holds at the time of
  // the call, including a state taken over from a follow-up task.
  auto reply_for = [&](Json task_results) {
    return _generate_reply_segment(ReplySegmentInput{request.message, chat, skill_ptr(state.active_skill),
                                                     state.router_decision, state.step_result, state.tool_result,
                                                     tail.model_config, tail.persona_prompt, tail.memory_context,
                                                     tail.conversation_context, std::move(task_results)});
  };
  const std::vector<PendingTask> frames = turn_followup_task_frames(state.router_decision);
  if (!frames.empty()) {
    // Taken before finalising and kept at the front: a primary task with two follow-ups gives
    // three entries, primary first.
    Json task_results = Json::array({task_response_context(chat, skill_ptr(state.active_skill), state.router_decision,
                                                            state.step_result, state.tool_result)});
    const std::string finalized = _finalize_execution_after_reply(
        tenant, chat, skill_ptr(state.active_skill), state.router_decision, state.step_result, state.tool_result);
    // After a handoff no follow-up task starts; the reply is written from the primary's entry
    // alone.
    if (finalized != "handoff") {
      SuspendedPrimary primary;
      // An unfinished primary gives up the session while the follow-ups run, and its frame is kept
      // here so it can resume exactly where it was.
      if (finalized == "continued" && state.active_skill) {
        primary.frame = SkillRuntime().suspend_current_skill(chat, false);
        queue_task_columns(*this, chat);
      }
      db().commit();
      std::optional<QueuedTaskContinuation> continuation = _try_continue_pending_after_completion(
          request, chat, tail.model_config, tail.skills, tail.tools, tail.memory_context, tail.conversation_context, "",
          tail.completed_skill_ids, &frames);
      if (continuation) {
        // Only the results are taken over. The continuation's joined reply text isn't used on this
        // path, because a single reply is generated from the full list below.
        for (Json& result : continuation->task_results) task_results.push_back(std::move(result));
      }
      if (primary.frame) {
        // A follow-up may itself have stopped unfinished and still hold the session. It has to be
        // set aside before the primary's frame goes back over the same fields.
        if (!trimmed(chat.active_skill_id).empty()) SkillRuntime().suspend_current_skill(chat, true);
        SkillRuntime().restore_task_frame(chat, *primary.frame);
        queue_task_columns(*this, chat);
        db().commit();
      } else if (continuation) {
        // With no primary to return to, the last follow-up's state becomes the turn's, and the
        // reply below is written from it.
        state.active_skill = std::move(continuation->active_skill);
        state.router_decision = std::move(continuation->router_decision);
        state.step_result = std::move(continuation->step_result);
        state.tool_result = std::move(continuation->tool_result);
      }
    }
    return reply_for(std::move(task_results));
  }

  std::string reply = reply_for(nullptr);
  const std::string finalized = _finalize_execution_after_reply(
      tenant, chat, skill_ptr(state.active_skill), state.router_decision, state.step_result, state.tool_result);
  // Stored tasks start only behind a completed primary; one that is "continued" or handed off
  // keeps the turn to itself.
  if (tail.with_skills && request.interaction_mode == "scheduled_task" && finalized == "completed") {
    db().commit();
    std::optional<QueuedTaskContinuation> continuation = _try_continue_pending_after_completion(
        request, chat, tail.model_config, tail.skills, tail.tools, tail.memory_context, tail.conversation_context,
        reply, tail.completed_skill_ids, nullptr);
    if (continuation) {
      std::vector<std::string> parts;
      _merge_queued_reply_segment(parts, reply);
      _merge_queued_reply_segment(parts, continuation->reply);
      // The primary's reply was generated before these tasks ran, so their text is appended to it:
      // "Booked." and "Invoice sent." become two paragraphs.
      reply = text::join(parts, "\n\n");
      state.router_decision = std::move(continuation->router_decision);
      state.step_result = std::move(continuation->step_result);
      state.tool_result = std::move(continuation->tool_result);
    } else if (has_pending_tasks(chat)) {
      events_.record(tenant, chat.id, "pending_tasks_waiting", Json{{"pending_tasks", pending_tasks_of(chat)}});
    }
  }
  return reply;
}

// Streamed text can't be taken back or rewritten, so follow-up work, when there is some, runs
// before the first piece of the reply goes out. Returns the full reply, or nothing if the turn was
// stopped by the end.
std::optional<std::string> AgentLoop::_streamed_turn_tail(TurnTail& tail, TurnStream& stream) {
  const session::ChatTurnRequest& request = tail.request;
  db::ChatSession& chat = tail.chat_session;
  StageState& state = tail.state;
  const std::string tenant = chat.tenant_id;
  const std::vector<PendingTask> frames =
      tail.with_skills ? turn_followup_task_frames(state.router_decision) : std::vector<PendingTask>{};
  const bool scheduled = request.interaction_mode == "scheduled_task";
  // A scheduled run finalises first even without frames, because the outcome decides whether
  // stored tasks run before the reply.
  const bool finalize_first = tail.with_skills && (!frames.empty() || scheduled);

  // Stays null for a plain turn. Both branches below that append to it are reached only after it
  // has been made an array: frames imply `finalize_first`, and `finalized` gets a value only
  // there.
  Json task_results = nullptr;
  std::optional<std::string> finalized;
  if (finalize_first) {
    task_results = Json::array({task_response_context(chat, skill_ptr(state.active_skill), state.router_decision,
                                                       state.step_result, state.tool_result)});
    finalized = _finalize_execution_after_reply(tenant, chat, skill_ptr(state.active_skill), state.router_decision,
                                                state.step_result, state.tool_result);
    db().commit();
  }
  auto take = [&](QueuedTaskContinuation& continuation) {
    state.active_skill = std::move(continuation.active_skill);
    state.router_decision = std::move(continuation.router_decision);
    state.step_result = std::move(continuation.step_result);
    state.tool_result = std::move(continuation.tool_result);
  };
  if (!frames.empty() && finalized != "handoff") {
    SuspendedPrimary primary;
    if (finalized == "continued" && state.active_skill) {
      primary.frame = SkillRuntime().suspend_current_skill(chat, false);
      queue_task_columns(*this, chat);
      db().commit();
    }
    std::optional<QueuedTaskContinuation> continuation = _try_continue_pending_after_completion(
        request, chat, tail.model_config, tail.skills, tail.tools, tail.memory_context, tail.conversation_context, "",
        tail.completed_skill_ids, &frames, &stream);
    if (continuation) {
      for (Json& result : continuation->task_results) task_results.push_back(std::move(result));
    }
    // Putting the primary back leaves `state` untouched, so the reply is still written from the
    // primary's own decision and step, with the follow-ups present only as task results.
    if (primary.frame) {
      if (!trimmed(chat.active_skill_id).empty()) SkillRuntime().suspend_current_skill(chat, true);
      SkillRuntime().restore_task_frame(chat, *primary.frame);
      queue_task_columns(*this, chat);
      db().commit();
    } else if (continuation) {
      take(*continuation);
    }
  } else if (finalized == "completed" && scheduled) {
    std::optional<QueuedTaskContinuation> continuation;
    // If the queue offers no next task, the runner isn't started, and whatever is still stored is
    // logged as waiting below.
    if (next_pending_task_id(chat)) {
      continuation = _try_continue_pending_after_completion(
          request, chat, tail.model_config, tail.skills, tail.tools, tail.memory_context, tail.conversation_context,
          "", tail.completed_skill_ids, nullptr, &stream);
    }
    if (continuation) {
      for (Json& result : continuation->task_results) task_results.push_back(std::move(result));
      take(*continuation);
    } else if (has_pending_tasks(chat)) {
      events_.record(tenant, chat.id, "pending_tasks_waiting", Json{{"pending_tasks", pending_tasks_of(chat)}});
      db().commit();
    }
  }

  stream.status("responding", "正在生成回复");
  std::string reply;
  bool any_piece = false;
  _generate_reply_stream_segment(
      ReplySegmentInput{request.message, chat, skill_ptr(state.active_skill), state.router_decision, state.step_result,
                        state.tool_result, tail.model_config, tail.persona_prompt, tail.memory_context,
                        tail.conversation_context, std::move(task_results)},
      [&](std::string_view piece) {
        // Pieces go out as they arrive, untrimmed; only the returned copy is trimmed afterwards.
        any_piece = true;
        reply += piece;
        stream.emit("stream_delta", Json{{"content", piece}});
        stream.pace();
        return true;
      });
  reply = text::trim(reply);
  // Applies only if the generator never delivered a piece. The fallback is streamed as well as
  // returned, so listener and caller get the same text.
  if (!any_piece) {
    reply = std::string(kFallbackReply);
    stream.emit_text_chunks(reply);
  }
  // A plain turn is finalised after its reply, as in the blocking form. The `finalize_first` test
  // keeps the primary from being finalised twice.
  if (tail.with_skills && !finalize_first) {
    _finalize_execution_after_reply(tenant, chat, skill_ptr(state.active_skill), state.router_decision,
                                    state.step_result, state.tool_result);
  }
  // Checked on both sides of "stream_end": a stop seen before it suppresses the closing event, and
  // one seen after it still makes the turn return no reply, although pieces have already gone out.
  if (stream.stop_check()) return std::nullopt;
  stream.emit("stream_end", Json::object());
  if (stream.stop_check()) return std::nullopt;
  return reply;
}

}  // namespace quorvia::core
