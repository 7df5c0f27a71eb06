// A general skill that answers a whole turn: the router planned no task (or the staff member has no scene skills)
// and the capability selection chose a general skill. The blocking form runs the skill on the turn's thread; the
// streamed form runs it on a worker thread with detached copies and relays its trace while it runs, checking for a
// stop before every wait. Both turn the run into the turn's step and tool results and write the reply; the turn's
// own finalisation stores it.
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/general_skill_stream.h"
#include "app/core/response_generator.h"
#include "app/core/turn_payloads.h"
#include "app/core/turn_preparation.h"
#include "app/core/turn_stream.h"

namespace quorvia::core {

namespace {

// Limits stdout and stderr in the run-finished event. The structured result is stored there uncut,
// and a successful tool result carries the full output.
constexpr std::size_t kSkillPreviewChars = 600;
constexpr std::string_view kFailedCode = "GENERAL_SKILL_FAILED";
// Stands in as the user intent when the streamed form is called without a router decision.
constexpr std::string_view kAnswerIntent = "通用技能执行结果回复";

using json::text_or_null;

// The run's own verdict: an absent `success` is a success, a null one is not.
bool run_reported_success(const Json& structured) {
  // A result that is not an object carries no verdict, so it counts as a success here; stderr is
  // weighed separately by _general_skill_agent_outputs.
  if (!structured.is_object()) return true;
  const auto it = structured.find("success");
  if (it == structured.end()) return true;
  if (it->is_null()) return false;
  return general_skills::result_succeeded(structured);
}

// Turns null, arrays and plain values into {}, so event and tool payloads hold an object. The
// verdict is the same either way, because {} has no `success` key.
Json structured_object(const general_skills::GeneralSkillRunResponse& run) {
  return run.structured_result.is_object() ? run.structured_result : Json::object();
}

// Used for both the checked and the selected event. Without a router decision the key is kept with
// a null value, so readers find the same fields in both cases.
Json intent_payload(const db::GeneralSkill& skill, const general_skills::GeneralSkillSelection& selection,
                    const RouterDecision* router_decision) {
  return Json{{"skill_slug", skill.slug},
              {"skill_name", skill.name},
              {"confidence", selection.confidence},
              {"reason", text_or_null(selection.reason)},
              {"scene_router_decision", router_decision != nullptr ? rec::to_json(*router_decision) : Json(nullptr)}};
}

}  // namespace

// For a reply that already exists as a whole. It goes out under the same event name as pieces
// coming from the model, so a client needs no second path.
void TurnStream::emit_text_chunks(std::string_view text) {
  for (const std::string& piece : chunk_text(text)) {
    emit("stream_delta", Json{{"content", piece}});
    pace();
  }
}

// Success takes both the run's verdict and a blank stderr: `success: true` with "warn" on stderr
// is a failure, while a stderr of just line breaks is not.
AgentLoop::GeneralSkillOutputs AgentLoop::_general_skill_agent_outputs(
    const general_skills::GeneralSkillRunResponse& run) {
  const Json structured = structured_object(run);
  const bool success = run_reported_success(structured) && text::trim(run.stderr_text).empty();
  GeneralSkillOutputs out;
  out.tool_result.tool_name = std::string(kGeneralSkillToolPrefix) + run.skill_slug;
  out.tool_result.success = success;
  if (success) {
    out.tool_result.data = Json{{"skill_slug", run.skill_slug},
                                {"reply", run.reply},
                                {"structured_result", structured},
                                {"stdout", run.stdout_text},
                                {"stderr", run.stderr_text}};
  } else {
    // The message is stderr when it has content, otherwise the reply. A run with `success: false`
    // and a blank stderr thus reports its reply text as the error.
    out.tool_result.error =
        tools::ToolError{std::string(kFailedCode), text::trim(run.stderr_text).empty() ? run.reply : run.stderr_text};
  }
  // The reply is kept for a failed run too, so the written answer can explain it; the step just
  // does not count as completed.
  out.step_result.reply = run.reply;
  out.step_result.is_step_completed = success;
  return out;
}

// Copies over what the lookup found and leaves the rest alone, so an empty lookup does not erase
// earlier knowledge and the run's reply stays as it was.
void AgentLoop::_merge_capability_knowledge(StepAgentResult& step_result, const StepAgentResult& knowledge) {
  if (knowledge.knowledge_query) step_result.knowledge_query = knowledge.knowledge_query;
  if (!knowledge.knowledge_results.empty()) step_result.knowledge_results = knowledge.knowledge_results;
}

// The streamed form passes include_trace as false once it has relayed trace items, so the trace is
// then not written from the response as well.
void AgentLoop::_record_general_skill_run_events(std::string_view tenant_id, const db::ChatSession& chat_session,
                                                 const general_skills::GeneralSkillRunResponse& run,
                                                 std::optional<std::string_view> user_message_id, bool include_trace) {
  const std::string tenant(tenant_id);
  if (include_trace) {
    for (const Json& item : run.execution_trace) {
      // The item's own keys are copied over the slug and win if they share its name. An item that
      // is not an object is recorded with the slug alone.
      Json payload{{"skill_slug", run.skill_slug}};
      if (item.is_object()) {
        for (const auto& [key, value] : item.items()) payload[key] = value;
      }
      events_.record(tenant, chat_session.id, "general_skill_trace", turn_payload(payload, user_message_id));
    }
  }
  const Json structured = structured_object(run);
  // `success` here is the run's own verdict. Stderr is previewed but not weighed, so this event
  // can say true while the tool result counts the run as failed.
  events_.record(tenant, chat_session.id, "general_skill_run_finished",
                 turn_payload(Json{{"skill_slug", run.skill_slug},
                                    {"success", run_reported_success(structured)},
                                    {"stdout_preview", text::head(run.stdout_text, kSkillPreviewChars)},
                                    {"stderr_preview", text::head(run.stderr_text, kSkillPreviewChars)},
                                    {"structured_result", structured}},
                               user_message_id));
}

// Returns nullopt, with no event recorded by this function, when the router did not defer to
// general skills or no general skill was chosen; the caller then has to answer some other way. The
// router check comes first so that a capability selection is not made for nothing.
std::optional<AgentLoop::GeneralSkillAnswer> AgentLoop::_try_handle_general_skill_after_scene_router(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::ModelConfig& model_config,
    const RouterDecision& router_decision, const Json& memory_context, std::shared_ptr<Json> conversation_context,
    const std::optional<std::string>& persona_prompt, const GeneralCapability* capability) {
  if (!scene_router_deferred_to_general(router_decision)) return std::nullopt;
  // Declared outside the branch because `capability`, and later `skill`, refer into it until the
  // function returns.
  GeneralCapability selected;
  if (capability == nullptr) {
    selected = _select_general_capability(request.message, model_config, chat_session.agent_id, conversation_context,
                                          memory_context);
    capability = &selected;
  }
  if (!capability->general_skill) return std::nullopt;
  const db::GeneralSkill& skill = *capability->general_skill;
  const std::string& tenant = chat_session.tenant_id;
  const Json intent = intent_payload(skill, capability->selection, &router_decision);
  events_.record(tenant, chat_session.id, "general_skill_intent_checked", intent);
  events_.record(tenant, chat_session.id, "general_skill_selected", intent);

  const general_skills::GeneralSkillRunResponse run = general_skill_runner_->run(
      skill, request.message, model_config, request.user_id, nullptr, conversation_context, memory_context);
  _record_general_skill_run_events(tenant, chat_session, run, events_.turn_id());

  GeneralSkillOutputs outputs = _general_skill_agent_outputs(run);
  const StepAgentResult knowledge = _auto_knowledge_step_result(request, chat_session, model_config, router_decision,
                                                                &capability->selection, nullptr, nullptr);
  // Merged before the reply is written, so the reply can draw on the knowledge as well as on the
  // run.
  _merge_capability_knowledge(outputs.step_result, knowledge);

  GeneralSkillAnswer answer;
  answer.active_skill = _get_active_skill(tenant, chat_session.active_skill_id.value_or(""), chat_session.agent_id);
  // The reply input below refers to these two fields of `answer`, so they have to be filled before
  // it is built.
  answer.step_result = std::move(outputs.step_result);
  answer.tool_result = std::move(outputs.tool_result);
  const Json memories = memory_context.is_array() ? memory_context : Json::array();
  answer.reply = _generate_reply_segment(ReplySegmentInput{
      request.message, chat_session, answer.active_skill ? &*answer.active_skill : nullptr, router_decision,
      answer.step_result, answer.tool_result, model_config, persona_prompt, memories, conversation_context});
  return answer;
}

// The caller must have checked that the capability holds a general skill; it is dereferenced at
// once. A stop can end the method at several points, and the answer may then be partly filled, so
// `stopped` has to be looked at before anything else.
AgentLoop::GeneralSkillAnswer AgentLoop::_stream_general_skill_response(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::ModelConfig& model_config,
    const GeneralCapability& capability, const RouterDecision* router_decision, const Json& memory_context,
    std::shared_ptr<Json> conversation_context, std::optional<std::string> persona_prompt, TurnStream& stream) {
  const db::GeneralSkill& skill = *capability.general_skill;
  const general_skills::GeneralSkillSelection& selection = capability.selection;
  const std::string& tenant = chat_session.tenant_id;
  GeneralSkillAnswer answer;

  const Json intent = intent_payload(skill, selection, router_decision);
  events_.record(tenant, chat_session.id, "general_skill_intent_checked", intent);
  events_.record(tenant, chat_session.id, "general_skill_selected", intent);
  // Stores the two events before the long wait, so they remain even if the turn is stopped while
  // the skill runs, and no transaction stays open meanwhile.
  db().commit();
  stream.status(
      "general_skill_intent", "正在判断意图",
      Json{{"skill_slug", skill.slug}, {"skill_name", skill.name}, {"reason", text_or_null(selection.reason)}});
  stream.emit("general_skill_trace", Json{{"phase", "intent_checked"},
                                          {"message", "判断意图"},
                                          {"skill_slug", skill.slug},
                                          {"skill_name", skill.name},
                                          {"reason", text_or_null(selection.reason)},
                                          {"confidence", selection.confidence}});
  const Json named{{"skill_slug", skill.slug}, {"skill_name", skill.name}};
  stream.status("general_skill_routing", "正在选择通用技能", named);
  stream.emit("general_skill_state", Json{{"skillSlug", skill.slug}, {"skillName", skill.name}, {"state", "selected"}});
  stream.status("general_skill_running", "正在运行通用技能", named);

  // The worker sees copies only; it may outlive this turn, so it owns them.
  auto inputs = std::make_shared<GeneralSkillRunInputs>();
  inputs->general_skill = detached_general_skill(skill);
  inputs->model_config = detached_model_config(model_config);
  inputs->query = request.message;
  inputs->user_id = request.user_id;
  // The worker adds its exchanges to this copy, and they are carried back below once a result has
  // arrived. A null context stays out of the merge.
  inputs->conversation_context = copy_conversation_context(conversation_context);
  inputs->memory_context = memory_context.is_array() ? memory_context : Json::array();
  // Marks where the worker's additions start. With 4 exchanges at the copy and 6 in the worker's
  // context afterwards, the last 2 are new.
  const std::size_t exchanges_at_copy = conversation_context ? turn_exchange_count(*conversation_context) : 0;
  // Shared with the worker, so the queue still exists for it when a stop makes this method return
  // early.
  const std::shared_ptr<GeneralSkillStreamQueue> queue = start_general_skill_worker(general_skill_runner_, inputs);

  // Runs on the turn's thread until a result or a stop arrives. The lambdas hold references to
  // locals, which works because the relay returns before they go out of scope. general_skill_poll_
  // sets how long a wait lasts between two stop checks.
  const GeneralSkillRelayOutcome relayed = relay_general_skill_stream(
      *queue, GeneralSkillRelayOptions{general_skill_poll_, [&] { return stream.stop_check(); },
                                       [&](const Json& item) { stream.emit("general_skill_trace", item); }});
  // A stopped relay is left before its result is read, and the worker's exchanges are not merged
  // into the turn.
  if (relayed.stopped) {
    answer.stopped = true;
    return answer;
  }
  const general_skills::GeneralSkillRunResponse& run = *relayed.result;
  if (conversation_context && inputs->conversation_context) {
    merge_worker_exchanges(*conversation_context, *inputs->conversation_context, exchanges_at_copy);
  }

  // Stopping here leaves no run-finished event, while a stop after the commit below keeps the
  // recorded run but writes no reply.
  if (stream.stop_check()) {
    answer.stopped = true;
    return answer;
  }
  // When nothing was relayed, the trace in the response is the remaining source, so it is recorded
  // from there.
  _record_general_skill_run_events(tenant, chat_session, run, events_.turn_id(), relayed.relayed_trace_items == 0);
  db().commit();
  if (stream.stop_check()) {
    answer.stopped = true;
    return answer;
  }

  GeneralSkillOutputs outputs = _general_skill_agent_outputs(run);
  // The knowledge lookup and the reply both need a decision. Without one from the router, an
  // answer-only decision with a fixed intent is built.
  RouterDecision decision;
  if (router_decision != nullptr) {
    decision = *router_decision;
  } else {
    decision.decision = std::string(kDecisionAnswerOnly);
    decision.user_intent = std::string(kAnswerIntent);
  }
  StreamItems items;
  const StepAgentResult knowledge =
      _auto_knowledge_step_result(request, chat_session, model_config, decision, &selection, &items, nullptr);
  _merge_capability_knowledge(outputs.step_result, knowledge);
  // The lookup's items are collected first and go out here, ahead of the responding status, so the
  // client sees them before the reply begins.
  stream.hand_out(items);

  stream.status("responding", "正在生成回复");
  answer.active_skill = _get_active_skill(tenant, chat_session.active_skill_id.value_or(""), chat_session.agent_id);
  answer.step_result = std::move(outputs.step_result);
  answer.tool_result = std::move(outputs.tool_result);
  const Json memories = memory_context.is_array() ? memory_context : Json::array();
  std::string reply;
  _generate_reply_stream_segment(
      ReplySegmentInput{request.message, chat_session, answer.active_skill ? &*answer.active_skill : nullptr, decision,
                        answer.step_result, answer.tool_result, model_config, persona_prompt, memories,
                        conversation_context},
      [&](std::string_view piece) {
        reply += piece;
        stream.emit("stream_delta", Json{{"content", piece}});
        stream.pace();
        return true;
      });
  // Trims the reply that is returned; the pieces already sent keep their blanks.
  reply = text::trim(reply);
  // The model wrote nothing or just blanks, so the run's own reply is used and streamed in its
  // place. If that is blank too, the answer's reply is empty.
  if (reply.empty()) {
    reply = text::trim(run.reply);
    stream.emit_text_chunks(reply);
  }
  answer.reply = std::move(reply);

  if (stream.stop_check()) {
    answer.stopped = true;
    return answer;
  }
  stream.emit("stream_end", Json::object());
  // A stop noticed this late still marks the answer as stopped, although its reply is complete and
  // the end has been sent.
  if (stream.stop_check()) answer.stopped = true;
  return answer;
}

}  // namespace quorvia::core
