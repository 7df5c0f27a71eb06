// The tool cycle of a turn: a step's tool call run through one execution (staff check, replay of an earlier
// successful write, started and finished events), recorded in the session's slots, and followed by a continuation
// run of the step agent that decides whether to call again, reply or move on. General skills enter here as pseudo
// tools "general_skill.<slug>", guarded by the general-skill selector and run by the loop's general-skill runner.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "app/common/ids.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/tool_idempotency.h"
#include "app/core/turn_payloads.h"
#include "app/general_skills/selector.h"

namespace quorvia::core {

namespace {

// Shared by the step agent run, its context and the thinking status, so the reason given to the
// model matches the repair_reason that clients see.
constexpr std::string_view kToolContinuation = "tool_continuation";
// Sent to the step agent as "instruction" with the continuation context. Its last sentence asks
// the model not to repeat a call with the same name and arguments; the cycle also enforces that
// itself through its set of signatures.
constexpr std::string_view kToolContinuationInstruction =
    "基于工具结果、slots、当前技能步骤和用户目标判断是否已经完成。如果还需要工具调用，由模型输出下一次 "
    "tool_call；如果已经足够回复，输出无 tool_call 的结果并推进到可回复步骤。不要重复调用 tool_call_history "
    "中相同 name + arguments 的工具。";
constexpr std::string_view kNotAllowedMessage = "当前员工未启用该工具。";
constexpr std::string_view kRequiresSceneCode = "GENERAL_SKILL_REQUIRES_SCENE_SKILL";
constexpr std::string_view kRequiresSceneMessage = "通用技能只能作为当前场景技能的辅助工具调用。";
constexpr std::string_view kThinkingText = "正在思考";
constexpr std::string_view kToolStatusText = "正在调用工具 ";
// Compared with a trimmed, upper-cased method, so entries must stay in upper case. A method
// missing from this list, such as GET, gets no replay unless the tool's own configuration switches
// it on.
constexpr std::array<std::string_view, 4> kIdempotentWriteMethods = {"PUT", "POST", "PATCH", "DELETE"};
// Upper bound on the finished events read per replay lookup. A successful write with 200 or more
// newer finished events in its session is outside the search, and the call then runs again.
constexpr std::int64_t kReplayWindow = 200;
// Applies to the stdout and stderr previews in the run-finished event; the tool result carries
// both texts without this cut.
constexpr std::size_t kPreviewChars = 600;

using json::member;
using json::text_or_null;

bool is_general_skill_tool(std::string_view name) { return name.starts_with(kGeneralSkillToolPrefix); }

// Yields an explicit null when there is no error, so event payloads and slot entries keep the same
// keys on success and failure.
Json error_json(const tools::ToolResult& result) { return result.error ? rec::to_json(*result.error) : Json(nullptr); }

// Null becomes an empty string and other values become trimmed text, so callers can test for
// "nothing usable" with a single empty() check.
std::string text_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_null()) return {};
  return text::trim(json::value_text(value));
}

}  // namespace

// ---- the cycle ----

AgentLoop::ToolCycleResult AgentLoop::_execute_tool_action_cycle(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::Skill* active_skill,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, StepAgentResult step_result,
    StreamItems* stream, const StatusCallback& status_callback, std::shared_ptr<Json> conversation_context,
    const Json& memory_context) {
  const std::string tenant_id = chat_session.tenant_id;
  // A tool_result that is still empty at the end means no tool call was run in this cycle;
  // otherwise it holds the latest one, failed or not.
  ToolCycleResult out{std::move(step_result), std::nullopt};
  const int limit = _get_agent_loop_max_actions(tenant_id);
  // Copied up front because step_result is replaced after a continuation. The same knowledge goes
  // into each continuation run and is put back when a successful call's continuation returns none.
  const std::vector<Json> current_knowledge = out.step_result.knowledge_results;
  const Json knowledge_json = current_knowledge.empty() ? Json(nullptr) : Json(current_knowledge);
  // Lives for one cycle only. The history kept in the slots outlasts it but is not consulted here,
  // so a call made in an earlier turn does not count as a duplicate.
  std::set<std::string> seen;
  // A null stream means the caller does not want stream items. Events go to the event log
  // separately, so they are recorded either way.
  auto push = [&](std::string kind, Json payload) {
    if (stream != nullptr) stream->emplace_back(std::move(kind), std::move(payload));
  };
  // The thinking status goes out before the model run so that a listener sees progress while it
  // lasts. The context is built from the session's slots, so the result must already have been
  // recorded there.
  auto continuation = [&](const tools::ToolCall& call, const tools::ToolResult& result, int iteration) {
    _emit_thinking_status(chat_session, iteration, stream, status_callback);
    StepAgentResult next =
        _run_step_agent_once(request, chat_session, active_skill, tools, model_config, nullptr, kToolContinuation,
                             _tool_continuation_context(tenant_id, call, result, chat_session, iteration),
                             conversation_context, knowledge_json);
    return next;
  };

  // One pass runs at most one tool call. With a limit of 3, calls A, B and C run in passes 1 to 3;
  // if the continuation after C asks for D, the loop ends and D stays in step_result.tool_call
  // without having been run.
  for (int iteration = 1; iteration <= limit; ++iteration) {
    if (!out.step_result.tool_call) break;
    // A copy, since step_result is overwritten by the continuation while this call is still needed
    // for the final advance.
    const tools::ToolCall call = *out.step_result.tool_call;
    const std::string tool_call_id = new_id("toolcall");
    const std::string signature = _tool_call_signature(call);
    // A repeated call is not run again. If the previous result succeeded and the step agent
    // already wrote a reply, the turn counts as answered and the call is dropped; otherwise the
    // call stays in step_result and only a stop event is logged, with nothing pushed to the
    // stream.
    if (seen.contains(signature)) {
      if (out.tool_result && out.tool_result->success && text::has_text(out.step_result.reply)) {
        out.step_result.tool_call.reset();
        out.step_result.is_step_completed = true;
        const Json payload = tool_loop_decision_payload(iteration, "respond_after_duplicate", std::nullopt);
        events_.record(tenant_id, chat_session.id, "agent_loop_completed", payload);
        push("agent_loop_completed", payload);
      } else {
        events_.record(tenant_id, chat_session.id, "agent_loop_stopped",
                       Json{{"reason", "duplicate_tool_call"}, {"tool_call", rec::to_json(call)}});
      }
      db().commit();
      break;
    }
    seen.insert(signature);

    _emit_tool_status(call, tool_call_id, stream, status_callback);
    tools::ToolResult result =
        _execute_tool_call(request, chat_session, call, tool_call_id, stream, conversation_context, memory_context);
    out.tool_result = result;
    // Must come before the continuation, which reads the accumulated results and the call history
    // back from the slots.
    _record_tool_result_in_slots(chat_session, call, result);
    push("tool_result", _tool_activity_payload(tenant_id, call.name, result, call, tool_call_id));
    // Commits the result and its slots before the model run, so they are already stored if that
    // run throws.
    db().commit();

    if (!result.success) {
      // A failed HTTP or MCP call keeps its call for reflection to judge; a failed general skill inside a scene
      // gets one chance for the step agent to decide what to do instead.
      if (is_general_skill_tool(call.name) && active_skill != nullptr) {
        // This path leaves the loop whatever the answer is. If the step agent proposes another
        // tool call here, the call is returned in step_result and not run in this cycle.
        StepAgentResult next = continuation(call, result, iteration);
        _apply_step_result(tenant_id, chat_session, next, active_skill);
        db().commit();
        out.step_result = std::move(next);
      }
      break;
    }

    StepAgentResult next = continuation(call, result, iteration);
    // The continuation replaces the whole step result, so without this the knowledge found before
    // the tool call would vanish from the returned result. Knowledge newly found by the
    // continuation takes precedence.
    if (!current_knowledge.empty() && next.knowledge_results.empty()) next.knowledge_results = current_knowledge;
    // Applied to the session before looking at the next call, so the next pass, or the final
    // advance, starts from the updated session.
    _apply_step_result(tenant_id, chat_session, next, active_skill);
    db().commit();
    out.step_result = std::move(next);

    if (out.step_result.tool_call) {
      const Json payload = tool_loop_decision_payload(iteration, "model_tool_call", out.step_result.tool_call);
      events_.record(tenant_id, chat_session.id, "agent_loop_continued", payload);
      push("agent_loop_continued", payload);
      db().commit();
      continue;
    }
    const Json payload = tool_loop_decision_payload(iteration, "respond", std::nullopt);
    events_.record(tenant_id, chat_session.id, "agent_loop_completed", payload);
    push("agent_loop_completed", payload);
    // The continuation result no longer holds a tool call, so a separate result is built for the
    // advance: the call that just succeeded, marked completed, with the next step chosen by the
    // continuation. out.step_result itself stays untouched and keeps the reply.
    StepAgentResult executed;
    executed.tool_call = call;
    executed.next_step_id = out.step_result.next_step_id;
    executed.is_step_completed = true;
    _advance_after_successful_tool(tenant_id, chat_session, active_skill, executed, out.tool_result);
    db().commit();
    break;
  }
  return out;
}

// ---- one call ----

tools::ToolResult AgentLoop::_execute_tool_call(const session::ChatTurnRequest& request, db::ChatSession& chat_session,
                                                const tools::ToolCall& tool_call, std::string_view tool_call_id,
                                                StreamItems* stream, std::shared_ptr<Json> conversation_context,
                                                const Json& memory_context) {
  // The order is staff check, replay lookup, then the real execution. Each of the three paths
  // writes a tool_call_finished event and commits before returning, so an outcome is logged even
  // when nothing was executed.
  const std::string tenant_id = chat_session.tenant_id;
  const Json call_json = rec::to_json(tool_call);
  const bool general = is_general_skill_tool(tool_call.name);
  // Used by the refused and the executed path; a replay logs tool_call_reused in its place.
  auto record_started = [&] {
    events_.record(tenant_id, chat_session.id, "tool_call_started",
                   Json{{"name", tool_call.name}, {"arguments", tool_call.arguments}, {"tool_call_id", tool_call_id}});
  };
  // This payload is also the store that replay searches later: it reads success, tool_name, data
  // and the arguments inside tool_call. Renaming one of these keys would stop earlier writes from
  // being found. Entries in extra overwrite payload keys of the same name.
  auto record_finished = [&](const tools::ToolResult& result, const Json& extra) {
    Json payload{{"tool_name", result.tool_name.empty() ? tool_call.name : result.tool_name},
                 {"success", result.success},
                 {"data", result.data},
                 {"error", error_json(result)},
                 {"tool_call_id", tool_call_id},
                 {"tool_call", call_json}};
    if (result.result_bytes) payload["result_bytes"] = *result.result_bytes;  // the data is the cut text
    for (const auto& [key, value] : extra.items()) payload[key] = value;
    events_.record(tenant_id, chat_session.id, "tool_call_finished", payload);
  };

  // Checked before the replay lookup, so a tool that has since been disabled for this agent is
  // refused rather than answered from an old result. General skills skip this check and are
  // matched against the published list later; sessions without an agent skip it too.
  if (!general && text::has_text(chat_session.agent_id)) {
    const std::vector<db::Tool> enabled = _list_enabled_tools(tenant_id, chat_session.agent_id);
    const bool visible =
        std::any_of(enabled.begin(), enabled.end(), [&](const db::Tool& tool) { return tool.name == tool_call.name; });
    if (!visible) {
      const tools::ToolResult refused =
          tools::ToolResult::failure(tool_call.name, tools::codes::kNotAllowed, std::string(kNotAllowedMessage));
      record_started();
      record_finished(refused, Json::object());
      db().commit();
      return refused;
    }
  }

  if (std::optional<ReplayedToolResult> replay =
          _previous_successful_side_effect_tool_result(tenant_id, chat_session.id, tool_call)) {
    events_.record(tenant_id, chat_session.id, "tool_call_reused",
                   Json{{"tool_name", tool_call.name},
                        {"tool_call", call_json},
                        {"replayed_from_event_id", replay->event_id},
                        {"tool_call_id", tool_call_id}});
    // The replay is logged as a finished, successful call and can itself be found next time. If
    // event A is the real write and B its first replay, a third identical call finds B first, as
    // the newer one, and reports B as its source.
    record_finished(replay->result, Json{{"idempotent_replay", true}, {"replayed_from_event_id", replay->event_id}});
    db().commit();
    return replay->result;
  }

  record_started();
  // Stores the started event before the tool runs, so the attempt is on record even if the call
  // does not come back normally.
  db().commit();
  tools::ToolResult result;
  if (general) {
    // A general skill is only an aid to a scene skill. Without an active one the call fails here,
    // but it still gets its finished event below.
    if (!text::has_text(chat_session.active_skill_id)) {
      result = tools::ToolResult::failure(tool_call.name, std::string(kRequiresSceneCode),
                                          std::string(kRequiresSceneMessage));
    } else {
      // This is a view into chat_session.agent_id, so that string must not be reassigned while the
      // general skill call is running.
      std::optional<std::string_view> agent_id;
      if (chat_session.agent_id) agent_id = *chat_session.agent_id;
      result = _execute_general_skill_tool_call(request, chat_session, tool_call, agent_id, stream,
                                                std::move(conversation_context), memory_context);
    }
  } else {
    result = tool_executor_.execute(tenant_id, tool_call, chat_session.active_skill_id, chat_session.agent_id);
  }
  record_finished(result, Json::object());
  db().commit();
  return result;
}

// ---- slots ----

void AgentLoop::_record_tool_result_in_slots(db::ChatSession& chat_session, const tools::ToolCall& tool_call,
                                             const tools::ToolResult& tool_result) {
  // Anything other than an object, such as null, is treated as empty slots, so the writes by key
  // below are valid.
  Json slots = chat_session.slots_json.is_object() ? chat_session.slots_json : Json::object();
  Json history = Json::array();
  const std::string signature = _tool_call_signature(tool_call);
  bool known = false;
  // History keeps one entry per signature, while the results list below grows with every recorded
  // call. Running the same name and arguments in two turns leaves one history entry and two
  // results.
  for (const Json& item : tool_call_history(slots)) {
    if (tool_history_signature(item) == signature) known = true;
    history.push_back(item);
  }
  if (!known) history.push_back(Json{{"tool_name", tool_call.name}, {"arguments", tool_call.arguments}});
  Json results = member(slots, kToolResultsSlot).is_array() ? member(slots, kToolResultsSlot) : Json::array();
  results.push_back(Json{{"tool_name", tool_call.name},
                         {"arguments", tool_call.arguments},
                         {"success", tool_result.success},
                         {"data", tool_result.data},
                         {"error", error_json(tool_result)}});
  slots[std::string(kToolCallHistorySlot)] = std::move(history);
  slots[std::string(kToolResultsSlot)] = std::move(results);
  chat_session.slots_json = std::move(slots);
  chat_session.updated_at = utc_now();
  // Names the two changed columns explicitly; a further session field changed in this method would
  // have to be added to the list.
  _write_session_columns(chat_session, {"slots_json", "updated_at"});
}

// Shared by the cycle's duplicate check and the slot history, so both compare calls in the same
// way.
std::string AgentLoop::_tool_call_signature(const tools::ToolCall& tool_call) {
  return tool_signature(tool_call.name, tool_call.arguments);
}

// ---- idempotency and replay ----

AgentLoop::ReplayRule AgentLoop::_tool_requires_idempotent_replay(std::string_view tenant_id,
                                                                  const tools::ToolCall& tool_call) {
  // The default rule returned here means no replay. General skills get it, and so does a name with
  // no tool row for this tenant.
  if (is_general_skill_tool(tool_call.name)) return {};
  const std::optional<db::Tool> tool =
      db().query<db::Tool>().where("tenant_id", tenant_id).where("name", tool_call.name).first();
  if (!tool) return {};
  IdempotencyConfig config = tool_idempotency_config(*tool);
  // An explicit setting beats the HTTP method: a GET tool switched on is replayed, and a POST tool
  // switched off runs every time. The method decides only when the configuration leaves the
  // question open.
  if (config.reading != IdempotencySwitch::undetermined) {
    return ReplayRule{config.reading == IdempotencySwitch::on, std::move(config.key_fields)};
  }
  // Normalised before the lookup, so a stored " post " matches "POST".
  const std::string method = text::ascii_upper(text::trim(tool->method));
  const bool writes = std::find(kIdempotentWriteMethods.begin(), kIdempotentWriteMethods.end(), method) !=
                      kIdempotentWriteMethods.end();
  if (!writes) return {};
  return ReplayRule{true, std::move(config.key_fields)};
}

std::optional<AgentLoop::ReplayedToolResult> AgentLoop::_previous_successful_side_effect_tool_result(
    std::string_view tenant_id, std::string_view session_id, const tools::ToolCall& tool_call) {
  const ReplayRule rule = _tool_requires_idempotent_replay(tenant_id, tool_call);
  if (!rule.replay) return std::nullopt;
  // The arguments go through the same key-field reduction here and for the recorded events below.
  // The two sides must stay in step, or equal calls would no longer compare equal.
  const std::string target =
      tool_signature(tool_call.name, idempotency_arguments(tool_call.arguments, rule.key_fields));
  // Newest first, with the row id separating events that share a created_at value, so the latest
  // matching write is the one replayed.
  const std::vector<db::AgentEvent> rows = db().query<db::AgentEvent>()
                                               .where("tenant_id", tenant_id)
                                               .where("session_id", session_id)
                                               .where("event_type", "tool_call_finished")
                                               .order_by_desc("created_at")
                                               .order_by_rowid(true)
                                               .limit(kReplayWindow)
                                               .all();
  for (const db::AgentEvent& row : rows) {
    const Json& payload = row.payload_json;
    // Failed calls are passed over, so a write that failed earlier can be tried again.
    if (!json::is_true(payload, "success")) continue;
    const std::string name = text_member(payload, "tool_name");
    if (name != tool_call.name) continue;
    // Accepts two payload shapes: arguments nested under tool_call, as record_finished writes
    // them, or placed directly in the payload. If neither is an object, the call is compared as
    // having no arguments.
    const Json& nested = member(member(payload, "tool_call"), "arguments");
    const Json& flat = member(payload, "arguments");
    const Json recorded = nested.is_object() ? nested : (flat.is_object() ? flat : Json::object());
    if (tool_signature(name, idempotency_arguments(recorded, rule.key_fields)) != target) continue;
    const Json& data = member(payload, "data");
    // The replay markers need an object to sit in, so other data is wrapped: 42 becomes {"result":
    // 42}. On an event that was itself a replay, the markers are overwritten and point to that
    // event.
    Json replayed = data.is_object() ? data : Json{{"result", data}};
    replayed["idempotent_replay"] = true;
    replayed["replayed_from_event_id"] = row.id;
    return ReplayedToolResult{tools::ToolResult::ok(tool_call.name, std::move(replayed)), row.id};
  }
  return std::nullopt;
}

// ---- continuation and reports ----

Json AgentLoop::_tool_continuation_context(std::string_view tenant_id, const tools::ToolCall& tool_call,
                                           const tools::ToolResult& tool_result, const db::ChatSession& chat_session,
                                           int completed_actions) {
  // Taken from the session rather than from the cycle, so the model also sees results and calls
  // that the slots still hold from earlier turns.
  const Json& results = member(chat_session.slots_json, kToolResultsSlot);
  Json history = Json::array();
  for (const Json& item : tool_call_history(chat_session.slots_json)) history.push_back(item);
  return Json{{"reason", kToolContinuation},
              {"previous_tool_call", rec::to_json(tool_call)},
              {"previous_tool_result", tool_result.to_json()},
              {"accumulated_tool_results", results.is_array() ? results : Json::array()},
              {"tool_call_history", std::move(history)},
              {"completed_tool_actions_this_turn", completed_actions},
              {"max_tool_actions_per_turn", _get_agent_loop_max_actions(tenant_id)},
              {"instruction", kToolContinuationInstruction}};
}

void AgentLoop::_emit_tool_status(const tools::ToolCall& tool_call, std::string_view tool_call_id, StreamItems* stream,
                                  const StatusCallback& status_callback) {
  // The stream item carries the display text, the call id and the full call, whereas the callback
  // gets just the tool name. Either receiver may be absent.
  if (stream != nullptr) {
    stream->emplace_back("status", Json{{"phase", "tool"},
                                        {"text", std::string(kToolStatusText) + tool_call.name},
                                        {"tool_name", tool_call.name},
                                        {"tool_call_id", tool_call_id},
                                        {"tool_call", rec::to_json(tool_call)}});
  }
  if (status_callback) status_callback("tool", Json{{"tool_name", tool_call.name}});
}

void AgentLoop::_emit_thinking_status(const db::ChatSession& chat_session, int iteration, StreamItems* stream,
                                      const StatusCallback& status_callback) {
  // Reports the session's current skill and step, so it reflects the state before the coming
  // continuation is applied. The iteration number goes to the stream but not to the callback.
  if (stream != nullptr) {
    stream->emplace_back("status", Json{{"phase", "stepping"},
                                        {"text", kThinkingText},
                                        {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                                        {"active_step_id", text_or_null(chat_session.active_step_id)},
                                        {"repair_reason", kToolContinuation},
                                        {"iteration", iteration}});
  }
  if (status_callback) {
    status_callback("stepping", Json{{"active_skill_id", text_or_null(chat_session.active_skill_id)},
                                     {"active_step_id", text_or_null(chat_session.active_step_id)},
                                     {"repair_reason", kToolContinuation}});
  }
}

// ---- general skills ----

AgentLoop::GeneralSkillCallKey AgentLoop::_general_skill_call_key(std::string_view session_id,
                                                                  std::string_view tool_name, std::string_view query) {
  // Trimming the name and collapsing whitespace lets a call match its earlier approval despite
  // spacing differences. Both the code that stores a key and the code that erases it have to build
  // it here.
  return {std::string(session_id), text::trim(tool_name), text::collapse_whitespace(query)};
}

tools::ToolResult AgentLoop::_execute_general_skill_tool_call(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const tools::ToolCall& tool_call,
    std::optional<std::string_view> agent_id, StreamItems* stream, std::shared_ptr<Json> conversation_context,
    const Json& memory_context) {
  const std::string tenant_id = chat_session.tenant_id;
  const std::string name = text::trim(tool_call.name);
  // Strips the prefix if present and trims again, so "general_skill. report " gives "report",
  // while a bare prefix gives an empty slug and is refused.
  const std::string slug = text::trim(
      std::string_view(name).substr(name.starts_with(kGeneralSkillToolPrefix) ? kGeneralSkillToolPrefix.size() : 0));
  if (slug.empty()) return tools::ToolResult::failure(tool_call.name, "INVALID_GENERAL_SKILL", "通用技能名称为空。");

  // Looked up at call time for this tenant and agent, so a skill must be published now, whatever
  // tool name the model produced.
  std::vector<db::GeneralSkill> published = _list_published_general_skills(tenant_id, agent_id);
  const auto found = std::find_if(published.begin(), published.end(),
                                  [&](const db::GeneralSkill& skill) { return skill.slug == slug; });
  if (found == published.end()) {
    return tools::ToolResult::failure(tool_call.name, "GENERAL_SKILL_NOT_FOUND", "通用技能不存在或未发布。");
  }
  const db::GeneralSkill general_skill = *found;

  std::optional<db::ModelConfig> model_config;
  try {
    // Precondition errors become a failed tool result with an upper-case code. The cycle can then
    // handle them like other tool failures and the turn is not aborted.
    model_config = _get_request_model(request, agent_id);
  } catch (const AgentLoopPreconditionError& error) {
    return tools::ToolResult::failure(tool_call.name, text::ascii_upper(error.code()), error.message());
  }
  if (!model_config) return tools::ToolResult::failure(tool_call.name, "MISSING_MODEL_CONFIG", "没有默认模型配置。");

  std::string query;
  if (const Json& given = member(tool_call.arguments, "query"); !given.is_null()) {
    query = text::trim(json::value_text(given));
  }
  // A missing, null or blank query argument falls back to the user's message. If that is blank as
  // well, the query stays empty and the guard below decides.
  if (query.empty()) query = text::trim(request.message);

  // Runs before any skill execution. The context is passed as a shared copy because the runner
  // still needs it afterwards.
  if (std::optional<tools::ToolResult> rejected =
          _validate_general_skill_tool_match(request, chat_session, tool_call, general_skill, query, *model_config,
                                             agent_id, conversation_context, memory_context)) {
    return *std::move(rejected);
  }

  // The runner can report trace items while it works and return them again in execution_trace.
  // Remembering their sorted dumps makes a repeated item go out once, whatever its key order; two
  // steps with identical content therefore also appear once.
  std::set<std::string> emitted;
  auto emit_trace = [&](const Json& item) {
    if (!emitted.insert(json::dump_sorted(item)).second) return;
    Json payload{{"skill_slug", general_skill.slug}, {"skill_name", general_skill.name}};
    if (item.is_object()) {
      // Item keys are written over the header, so an item with its own skill_slug or skill_name
      // wins. An item that is not an object yields just the header.
      for (const auto& [key, value] : item.items()) payload[key] = value;
    }
    events_.record(tenant_id, chat_session.id, "general_skill_trace", payload);
    if (stream != nullptr) stream->emplace_back("general_skill_trace", std::move(payload));
  };

  general_skills::GeneralSkillRunResponse run;
  try {
    run = general_skill_runner_->run(general_skill, query, *model_config, request.user_id, emit_trace,
                                     std::move(conversation_context), memory_context);
  } catch (const std::exception& error) {
    return tools::ToolResult::failure(tool_call.name, "GENERAL_SKILL_EXECUTION_ERROR", error.what());
  }
  // Picks up items that were returned but not reported live; those already sent are filtered out
  // by emit_trace.
  for (const Json& item : run.execution_trace) emit_trace(item);

  const Json structured = run.structured_result.is_object() ? run.structured_result : Json::object();
  // Success is judged from the structured result alone. Output on stderr does not by itself make
  // the run a failure.
  const bool success = general_skills::result_succeeded(structured);
  const Json finished{{"skill_slug", general_skill.slug},
                      {"success", success},
                      {"stdout_preview", text::head(run.stdout_text, kPreviewChars)},
                      {"stderr_preview", text::head(run.stderr_text, kPreviewChars)},
                      {"structured_result", structured},
                      {"tool_call", rec::to_json(tool_call)}};
  events_.record(tenant_id, chat_session.id, "general_skill_run_finished", finished);
  if (stream != nullptr) stream->emplace_back("general_skill_run_finished", finished);

  Json trace = Json::array();
  for (const Json& item : run.execution_trace) trace.push_back(item);
  // Built before the outcome is examined, so a failed run hands the step agent the same details as
  // a successful one.
  Json data{{"skill_slug", general_skill.slug},   {"reply", run.reply},        {"structured_result", structured},
            {"stdout", run.stdout_text},          {"stderr", run.stderr_text}, {"generated_code", run.generated_code},
            {"execution_trace", std::move(trace)}};
  if (success) return tools::ToolResult::ok(tool_call.name, std::move(data));
  // The error code comes from the structured result or a general default. The message falls back
  // from the structured message to the reply, then to a fixed text: with no message and the reply
  // "file not found", that reply becomes the error message.
  std::string code = text_member(structured, "error");
  if (code.empty()) code = "GENERAL_SKILL_FAILED";
  std::string message = text_member(structured, "message");
  if (message.empty()) message = text::trim(run.reply);
  if (message.empty()) message = "通用技能执行失败。";
  return tools::ToolResult::failure_with_data(tool_call.name, std::move(data), tools::ToolError{code, message});
}

std::optional<tools::ToolResult> AgentLoop::_validate_general_skill_tool_match(
    const session::ChatTurnRequest& /*request*/, const db::ChatSession& chat_session, const tools::ToolCall& tool_call,
    const db::GeneralSkill& requested_skill, const std::string& query, const db::ModelConfig& model_config,
    std::optional<std::string_view> agent_id, std::shared_ptr<Json> conversation_context, const Json& memory_context) {
  // A call approved beforehand passes without asking the selector again. Erasing the key uses the
  // approval up, so the same call made a second time goes through the full check.
  if (validated_general_skill_calls_.erase(_general_skill_call_key(chat_session.id, tool_call.name, query)) > 0) {
    return std::nullopt;
  }
  if (text::trim(query).empty()) {
    constexpr std::string_view kNoQuery = "通用技能调用缺少自然语言任务。";
    return tools::ToolResult::failure_with_data(
        tool_call.name, Json{{"requested_slug", requested_skill.slug}, {"selected_slug", nullptr}, {"reason", kNoQuery}},
        tools::ToolError{"GENERAL_SKILL_MISMATCH", std::string(kNoQuery)});
  }
  general_skills::GeneralSkillSelection selection;
  try {
    selection = general_skills::GeneralSkillSelector(settings(), secrets(), resource_dir())
                    .decide(query, _list_published_general_skills(chat_session.tenant_id, agent_id), model_config,
                            std::move(conversation_context), memory_context);
  } catch (const std::exception&) {
    // The guard only prevents a clear mismatch; a selector that cannot answer does not block the call.
    return std::nullopt;
  }
  std::optional<std::string> selected;
  // A slug counts only when the selector also says a general skill should be used. With
  // use_general_skill false, even a slug equal to the requested one leaves selected empty, and the
  // call is rejected.
  if (selection.use_general_skill && selection.selected_slug) selected = selection.selected_slug;
  if (selected && *selected == requested_skill.slug) return std::nullopt;
  // Serves both as the guard event and as the data of the failed result, so the step agent can see
  // which skill the selector preferred and why.
  const Json payload{{"requested_slug", requested_skill.slug},
                     {"selected_slug", text_or_null(selected)},
                     {"reason", text_or_null(selection.reason)},
                     {"query", query},
                     {"tool_call", rec::to_json(tool_call)}};
  events_.record(chat_session.tenant_id, chat_session.id, "general_skill_guard_rejected", payload);
  return tools::ToolResult::failure_with_data(
      tool_call.name, payload, tools::ToolError{"GENERAL_SKILL_MISMATCH", "通用技能与当前子任务不匹配，已取消调用。"});
}

}  // namespace quorvia::core
