// Step passes and graph moves: one step-agent run offered the step's tools, its result applied to the session
// (slot updates merged, the active step moved along the card, parallel branches queued), one slot-validation
// retry when the step still lacks what it expects, and the auto-progress that keeps a flow going while it can.
#include <algorithm>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/next_step.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/step_agent.h"

namespace quorvia::core {

namespace {

// This value goes into the repair context sent to the step agent, and into the events as repair
// reason and mode, so changing it alters both the model's input and the event log.
constexpr std::string_view kSlotValidation = "slot_validation";
// A bare "call_tool" opens a step to every tool that passes the other filters. The prefixed form
// opens it to one tool by name, so "call_tool:lookup" admits just "lookup".
constexpr std::string_view kCallToolAction = "call_tool";
constexpr std::string_view kStepToolPrefix = "call_tool:";
// Sent to the stream as status text at the start of an auto-progress pass. The tests compare it
// literally.
constexpr std::string_view kAutoProgressText = "继续推进 SOP 分支";
constexpr std::string_view kAutoProgressIntent = "继续执行 SOP 图";
constexpr std::string_view kAutoProgressReason = "SOP 图还有可自动执行的后续节点。";

using json::text_or_null;


// Starts from an explicit array so that no ids gives [] in events and slots rather than null.
Json id_list(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(id);
  return out;
}

// Trims ids, drops blanks and keeps the first of any duplicates, in order: {" B ", "", "B", "D"}
// becomes {"B", "D"}.
std::vector<std::string> normalized_queue(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string trimmed = text::trim(id);
    if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Starting a task and continuing the active one are the two decisions that count as running.
// Others, such as "answer_only" or "switch_to_pending", make this false and so rule out the
// slot-validation retry.
bool running_decision(const RouterDecision& decision) {
  return decision.decision == kDecisionStartNewTask || decision.decision == kDecisionContinueActive;
}

// Tells whether the card in hand is the one the session is on. The graph queue is touched from a
// step result only when this holds, because the queued ids belong to the session's card.
bool skill_matches(const db::Skill* skill, const db::ChatSession& chat_session) {
  return skill != nullptr && chat_session.active_skill_id && skill->skill_id == *chat_session.active_skill_id;
}

}  // namespace

// Builds the offer from the actions of the step the session is on, then narrows it tool by tool.
// Without a skill, a step id or a matching step on the card, the agent is offered nothing.
std::vector<db::Tool> AgentLoop::_step_agent_tools(const std::vector<db::Tool>& tools, const db::Skill* active_skill,
                                                   std::optional<std::string_view> active_step_id) {
  std::vector<db::Tool> offered;
  if (active_skill == nullptr || !active_step_id) return offered;
  const std::optional<Json> step = current_skill_step(*active_skill, *active_step_id);
  if (!step) return offered;
  bool any_tool = false;
  std::vector<std::string> named;
  for (const std::string& action : step_actions(*step)) {
    if (action == kCallToolAction) {
      any_tool = true;
    } else if (action.starts_with(kStepToolPrefix)) {
      named.push_back(action.substr(kStepToolPrefix.size()));
    }
  }
  for (const db::Tool& tool : tools) {
    // Checked before the step's actions, so even a bare "call_tool" cannot bring in a disabled
    // tool or one with the general-skill prefix.
    if (!tool.enabled || tool.name.starts_with(kGeneralSkillToolPrefix)) continue;
    if (!any_tool && std::find(named.begin(), named.end(), tool.name) == named.end()) continue;
    const Json& allowed = tool.allowed_skills_json;
    // A tool is limited to certain skills only if its list has at least one non-blank entry. For
    // skill "flow", ["other"] rejects the tool, ["other", "flow"] accepts it, and [" "] or a value
    // that is not an array leaves it open.
    if (allowed.is_array()) {
      bool restricted = false;
      bool listed = false;
      for (const Json& entry : allowed) {
        const std::string id = text::trim(json::value_text(entry));
        if (id.empty()) continue;
        restricted = true;
        if (id == active_skill->skill_id) listed = true;
      }
      if (restricted && !listed) continue;
    }
    offered.push_back(tool);
  }
  return offered;
}

// Runs the agent once, applies the result to the session, then lets the retry check look at the
// updated session. On return chat_session may have new slots, a new active step and a new pending
// queue, already written through the column writes.
StepAgentResult AgentLoop::_run_step_agent_with_context_repair(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::Skill* active_skill,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, const RouterDecision& router_decision,
    const Json& memory_context, std::shared_ptr<Json> conversation_context, StreamItems* stream) {
  // A preselected general skill replaces the agent run: its result is returned as it is, without
  // being applied or checked for missing slots here.
  if (std::optional<StepAgentResult> preselected =
          _preselect_general_skill_for_scene(request, chat_session, active_skill, tools, model_config, router_decision,
                                             memory_context, conversation_context, stream)) {
    return *std::move(preselected);
  }
  // The conversation context is shared here rather than moved, because a retry below needs it
  // again.
  StepAgentResult result = _run_step_agent_once(request, chat_session, active_skill, tools, model_config,
                                                &router_decision, std::nullopt, nullptr, conversation_context);
  // Must come before the retry check, which reads the session's slots and step. If the step
  // expects "phone" and this result supplies it, merging first is what avoids a needless second
  // run.
  _apply_step_result(chat_session.tenant_id, chat_session, result, active_skill);
  return _retry_slot_validation_if_needed(request, chat_session, active_skill, tools, model_config, router_decision,
                                          std::move(result), std::move(conversation_context));
}

// Makes a single model pass and records it, leaving the session unchanged; applying the result is
// up to the caller. Tools are worked out from the step the session is on now, so a retry made
// after a move gets the new step's tools.
StepAgentResult AgentLoop::_run_step_agent_once(const session::ChatTurnRequest& request,
                                                const db::ChatSession& chat_session, const db::Skill* active_skill,
                                                const std::vector<db::Tool>& tools, const db::ModelConfig& model_config,
                                                const RouterDecision* router_decision,
                                                std::optional<std::string_view> repair_reason,
                                                const Json& repair_context, std::shared_ptr<Json> conversation_context,
                                                const Json& current_knowledge) {
  StepAgentResult result = StepAgent(settings(), secrets(), resource_dir())
                               .run(request.message, chat_session, active_skill,
                                    _step_agent_tools(tools, active_skill, chat_session.active_step_id), model_config,
                                    router_decision != nullptr ? rec::to_json(*router_decision) : Json(nullptr),
                                    repair_context, std::move(conversation_context), current_knowledge);
  // The repair reason is added to the event payload alone, so the returned result does not carry
  // it.
  Json payload = result.to_json();
  if (repair_reason) payload["repair_reason"] = *repair_reason;
  events_.record(chat_session.tenant_id, chat_session.id, "step_agent_result_created", payload);
  return result;
}

// Lists, in card order, the expected fields of the active step that the slots do not satisfy. An
// empty list also covers the cases where there is nothing to check: no skill, a blank or unknown
// step, or an expectation that is not an array.
std::vector<std::string> AgentLoop::_missing_expected_fields(const db::Skill* skill,
                                                             const db::ChatSession& chat_session) {
  std::vector<std::string> missing;
  if (skill == nullptr || !text::has_text(chat_session.active_step_id)) return missing;
  const std::optional<Json> step = current_skill_step(*skill, *chat_session.active_step_id);
  if (!step) return missing;
  const Json& expected = (*step)["expected_user_info"];
  if (!expected.is_array()) return missing;
  for (const Json& item : expected) {
    std::string field = json::value_text(item);
    if (!skill_slot_satisfied(chat_session.slots_json, field)) missing.push_back(std::move(field));
  }
  return missing;
}

// Besides a running decision, this requires that the router and the session do not point at
// different skills. Target "other" against active "flow" is refused, while " flow " or a blank on
// either side passes, since ids are trimmed and two names are needed for a conflict.
bool AgentLoop::_router_allows_schema_tool_repair(const RouterDecision& router_decision,
                                                  const db::ChatSession& chat_session) {
  if (!running_decision(router_decision)) return false;
  const bool both = text::has_text(router_decision.target_skill_id) && text::has_text(chat_session.active_skill_id);
  return !(both && text::trim(*router_decision.target_skill_id) != text::trim(*chat_session.active_skill_id));
}

// An empty slot_updates object counts as no update, so such a result has to rely on the router's
// decision.
bool AgentLoop::_slot_validation_retry_is_worthwhile(const RouterDecision& router_decision,
                                                     const StepAgentResult& step_result) {
  return (step_result.slot_updates.is_object() && !step_result.slot_updates.empty()) ||
         running_decision(router_decision);
}

// A next step or a completed flag does not count as progress here. A retry that brings just those,
// with an unchanged reply, is therefore discarded by the caller.
bool AgentLoop::_step_result_has_progress(const StepAgentResult& step_result) {
  return (step_result.slot_updates.is_object() && !step_result.slot_updates.empty()) ||
         step_result.tool_call.has_value() || step_result.knowledge_query.has_value() || step_result.handoff;
}

// Replies are compared after trimming, so added spaces are not a new answer, and a blank retry
// reply never counts as a repair.
bool AgentLoop::_step_result_has_reply_repair(const StepAgentResult& previous, const StepAgentResult& retry) {
  const std::string reply = text::trim(retry.reply.value_or(""));
  return !reply.empty() && reply != text::trim(previous.reply.value_or(""));
}

// Gives the agent one more chance, without looping, when the session still lacks expected fields.
// The first result stands unless the retry brings progress or a different reply, so a fruitless
// retry costs a model call but changes no session data.
StepAgentResult AgentLoop::_retry_slot_validation_if_needed(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const db::Skill* active_skill,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, const RouterDecision& router_decision,
    StepAgentResult step_result, std::shared_ptr<Json> conversation_context) {
  // The first result has already been applied, so these are the gaps of the step the session is on
  // after any move, which may not be the step the agent was run for.
  const std::vector<std::string> missing = _missing_expected_fields(active_skill, chat_session);
  // A tool call or a handoff already decides what happens next, so asking the agent again about
  // slots would compete with it.
  if (missing.empty() || step_result.tool_call || step_result.handoff ||
      !_router_allows_schema_tool_repair(router_decision, chat_session) ||
      !_slot_validation_retry_is_worthwhile(router_decision, step_result)) {
    return step_result;
  }
  // Hands the agent the missing names and its own earlier answer. step_result is serialised, not
  // moved, because it is still needed as the fallback.
  const Json repair_context{{"reason", kSlotValidation},
                            {"missing_expected_user_info", id_list(missing)},
                            {"previous_step_result", step_result.to_json()}};
  StepAgentResult retry =
      _run_step_agent_once(request, chat_session, active_skill, tools, model_config, &router_decision, kSlotValidation,
                           repair_context, std::move(conversation_context));
  // Leaves before anything is applied: the rejected retry shows up in its creation event but
  // touches neither slots nor step.
  if (!_step_result_has_progress(retry) && !_step_result_has_reply_repair(step_result, retry)) return step_result;
  // A retry may bring slots or a tool call without text. Keeping the first reply means the user
  // still gets an answer in that case.
  if (!retry.reply || text::trim(*retry.reply).empty()) retry.reply = step_result.reply;
  // Applied on top of the first result, so slot updates from both runs end up in the session. The
  // event that follows reports the step after this move, but the missing fields from before the
  // retry.
  _apply_step_result(chat_session.tenant_id, chat_session, retry, active_skill);
  events_.record(chat_session.tenant_id, chat_session.id, "step_agent_result_repaired",
                 Json{{"mode", kSlotValidation},
                      {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                      {"active_step_id", text_or_null(chat_session.active_step_id)},
                      {"missing_expected_user_info", id_list(missing)},
                      {"slot_updates", retry.slot_updates},
                      {"tool_call", retry.tool_call ? rec::to_json(*retry.tool_call) : Json(nullptr)}});
  return retry;
}

// Merges slots first, then settles where the session goes. step_result is changed in place:
// next_step_id is cleared when the card lacks the step, and rewritten when a waiting branch is
// activated instead, so callers should read it after this call.
void AgentLoop::_apply_step_result(std::string_view tenant_id, db::ChatSession& chat_session,
                                   StepAgentResult& step_result, const db::Skill* active_skill) {
  if (step_result.slot_updates.is_object() && !step_result.slot_updates.empty()) {
    // Done before any step logic because the pending queue lives inside slots_json too; later
    // queue reads and writes must work on the merged object.
    chat_session.slots_json = json::overlay(chat_session.slots_json, step_result.slot_updates);
    chat_session.updated_at = utc_now();
    _write_session_columns(chat_session, {"slots_json", "updated_at"});
    events_.record(std::string(tenant_id), chat_session.id, "slot_updated",
                   Json{{"slot_updates", step_result.slot_updates}, {"slots", chat_session.slots_json}});
  }
  // Without an active skill there is no card to move along, but the slot updates above are kept.
  if (!text::has_text(chat_session.active_skill_id)) return;
  const bool matches = skill_matches(active_skill, chat_session);
  // The event must be recorded before the reset, since it reads the id that the reset removes.
  auto ignore_next_step = [&] {
    events_.record(std::string(tenant_id), chat_session.id, "step_agent_result_repaired",
                   Json{{"mode", "invalid_next_step_ignored"},
                        {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                        {"active_step_id", text_or_null(chat_session.active_step_id)},
                        {"invalid_next_step_id", *step_result.next_step_id}});
    step_result.next_step_id.reset();
  };
  // A blank id names no step (an unknown one is reported as the result gave it).
  const std::optional<std::string> next = named_next_step(step_result);
  if (matches && next) {
    const std::string& named = *next;
    // Returning here also skips the completed-step handling at the end, so a wrong id does not
    // advance the queue.
    if (!skill_has_step(*active_skill, named)) {
      ignore_next_step();
      return;
    }
    // Copied before any move, because the siblings are looked up among the edges leaving the step
    // being left.
    const std::string source = chat_session.active_step_id.value_or("");
    std::vector<std::string> queue = graph_pending_steps(chat_session);
    // With branches waiting, a named step is either one of them or a newcomer. A waiting one is
    // taken out and entered at once: on D with queue {E}, a result naming E empties the queue and
    // moves to E.
    if (!queue.empty()) {
      const auto waiting = std::find(queue.begin(), queue.end(), named);
      if (waiting != queue.end()) {
        queue.erase(waiting);
        _store_graph_pending_steps(tenant_id, chat_session, queue);
        _change_active_step(tenant_id, chat_session, named, "graph_merge_step");
        return;
      }
      // A newcomer goes to the back and the front is taken, so open branches run before the step
      // they lead to. On B with queue {D}, naming E makes the queue {D, E}, activates D and leaves
      // {E}.
      queue.push_back(named);
      _store_graph_pending_steps(tenant_id, chat_session, queue);
      if (_activate_next_pending_graph_step(tenant_id, chat_session, *active_skill, "graph_sibling_step")) {
        // The result must report the step really entered, D in that example, not the one the agent
        // named.
        step_result.next_step_id = chat_session.active_step_id;
      }
      return;
    }
    // Nothing was waiting, so this is where a split opens: the siblings are queued, then control
    // falls through to the move to the named step.
    _queue_graph_sibling_steps(tenant_id, chat_session, *active_skill, source, named);
  }
  if (next) {
    // The result was made for another skill than the session's: its step still has to exist in the session's
    // skill, or the session would sit on a step no card has.
    const std::string& named = *next;
    if (!matches) {
      const std::optional<db::Skill> session_skill =
          _get_active_skill(tenant_id, *chat_session.active_skill_id, chat_session.agent_id);
      if (!session_skill || !skill_has_step(*session_skill, named)) {
        ignore_next_step();
        return;
      }
    }
    _change_active_step(tenant_id, chat_session, named);
    return;
  }
  // Reached when no step was named. A completed step then hands over to the next waiting branch,
  // while an uncompleted one leaves the session where it is.
  if (matches && step_result.is_step_completed) {
    if (_activate_next_pending_graph_step(tenant_id, chat_session, *active_skill, "graph_pending_step")) {
      step_result.next_step_id = chat_session.active_step_id;
    }
  }
}

// Naming the step the session is already on is a no-op, with no write and no event. Otherwise the
// step is saved first and the event then reports both ends.
void AgentLoop::_change_active_step(std::string_view tenant_id, db::ChatSession& chat_session,
                                    std::string_view next_step_id, std::optional<std::string_view> reason) {
  // Kept as a copy because the event needs the old id after the field has been overwritten.
  const std::optional<std::string> previous = chat_session.active_step_id;
  if (previous && *previous == next_step_id) return;
  chat_session.active_step_id = std::string(next_step_id);
  chat_session.updated_at = utc_now();
  _write_session_columns(chat_session, {"active_step_id", "updated_at"});
  Json payload{{"from_skill_id", text_or_null(chat_session.active_skill_id)},
               {"to_skill_id", text_or_null(chat_session.active_skill_id)},
               {"from_step_id", text_or_null(previous)},
               {"to_step_id", next_step_id}};
  if (reason) payload["reason"] = *reason;
  events_.record(std::string(tenant_id), chat_session.id, "skill_step_changed", payload);
}

// Cleans the queue and saves it in the session's slots, which is how it survives between turns.
// Each call writes and records an event, even if the queue is unchanged.
void AgentLoop::_store_graph_pending_steps(std::string_view tenant_id, db::ChatSession& chat_session,
                                           const std::vector<std::string>& step_ids) {
  const std::vector<std::string> queue = normalized_queue(step_ids);
  // Slots that are not an object are replaced by an empty one, so the key can be set or erased.
  Json slots = chat_session.slots_json.is_object() ? chat_session.slots_json : Json::object();
  // An empty queue removes the key instead of storing [], while the event still reports [].
  if (queue.empty()) {
    slots.erase(std::string(kGraphPendingStepsSlot));
  } else {
    slots[std::string(kGraphPendingStepsSlot)] = id_list(queue);
  }
  chat_session.slots_json = std::move(slots);
  chat_session.updated_at = utc_now();
  _write_session_columns(chat_session, {"slots_json", "updated_at"});
  events_.record(std::string(tenant_id), chat_session.id, "graph_pending_steps_updated",
                 Json{{"pending_step_ids", id_list(queue)}});
}

// Reduces a condition to a comparable form: "Yes" and "  yes " both become "yes". A missing, null
// or blank condition becomes "", so unconditional edges form a group of their own.
std::string AgentLoop::_edge_condition(const Json& edge) {
  if (!edge.is_object()) return {};
  const auto it = edge.find("condition");
  if (it == edge.end() || it->is_null()) return {};
  return text::to_lower(text::trim(json::value_text(*it)));
}

// Queues the branches that run alongside the chosen one, meaning targets of the source step whose
// edge has the same condition. With A to B "yes", A to C "yes" and A to D "no", choosing B queues
// C and leaves D out.
void AgentLoop::_queue_graph_sibling_steps(std::string_view tenant_id, db::ChatSession& chat_session,
                                           const db::Skill& skill, std::string_view source_step_id,
                                           std::string_view selected_step_id) {
  if (source_step_id.empty()) return;
  const auto groups = graph_outgoing_edges(skill);
  const auto group = groups.find(source_step_id);
  if (group == groups.end()) return;
  // Several edges may lead to the chosen step under different conditions, so they are collected as
  // a list. If no edge leads there from the source, the list stays empty, nothing matches and no
  // sibling is queued.
  std::vector<std::string> selected_conditions;
  for (const Json& edge : group->second) {
    if (text::trim(json::value_text(edge["next_node_id"])) == selected_step_id) {
      selected_conditions.push_back(_edge_condition(edge));
    }
  }
  std::vector<std::string> siblings;
  for (const Json& edge : group->second) {
    const std::string target = text::trim(json::value_text(edge["next_node_id"]));
    if (target.empty() || target == selected_step_id) continue;
    if (std::find(selected_conditions.begin(), selected_conditions.end(), _edge_condition(edge)) ==
        selected_conditions.end()) {
      continue;
    }
    siblings.push_back(target);
  }
  if (siblings.empty()) return;
  std::vector<std::string> queue = graph_pending_steps(chat_session);
  for (std::string& sibling : siblings) {
    // Checked while the queue grows, so a target reached by two matching edges is added once.
    if (std::find(queue.begin(), queue.end(), sibling) == queue.end()) queue.push_back(std::move(sibling));
  }
  _store_graph_pending_steps(tenant_id, chat_session, queue);
}

// Takes steps from the front until one exists on the card. Returns false, leaving the active step
// alone, when none does.
bool AgentLoop::_activate_next_pending_graph_step(std::string_view tenant_id, db::ChatSession& chat_session,
                                                  const db::Skill& skill, std::string_view reason) {
  std::vector<std::string> queue = graph_pending_steps(chat_session);
  while (!queue.empty()) {
    const std::string next = queue.front();
    queue.erase(queue.begin());
    // An id the card no longer has is dropped for good, because the shortened queue is what gets
    // stored: {"Z", "B"} without Z on the card activates B and stores an empty queue.
    if (!skill_has_step(skill, next)) continue;
    _store_graph_pending_steps(tenant_id, chat_session, queue);
    _change_active_step(tenant_id, chat_session, next, reason);
    return true;
  }
  // Reached with an empty queue, also when it was empty from the start; storing it clears any
  // dropped ids from the slots.
  _store_graph_pending_steps(tenant_id, chat_session, queue);
  return false;
}

// Repeats agent passes without user input while the last step is completed and the graph has work
// left. A pass runs the agent, then any knowledge query, tool call and reflection it leads to, and
// the loop ends at the limit or when a pass moves nothing.
AgentLoop::StageState AgentLoop::_auto_progress_skill_graph(
    const session::ChatTurnRequest& request, db::ChatSession& chat_session, const std::vector<db::Tool>& tools,
    const db::ModelConfig& model_config, StageState state, const Json& memory_context,
    std::shared_ptr<Json> conversation_context, StreamItems* stream, const std::vector<db::Skill>* skills,
    std::vector<std::string>* completed_skill_ids) {
  // A limit of zero or less still permits one pass.
  const int max_iterations = std::max(1, _get_agent_loop_max_actions(chat_session.tenant_id));
  for (int iteration = 1; iteration <= max_iterations; ++iteration) {
    // Read again for each pass, since the previous one may have changed the active skill. skill
    // points into state, which the reflection rounds replace, so it must not be used after them.
    state.active_skill =
        _get_active_skill(chat_session.tenant_id, chat_session.active_skill_id.value_or(""), chat_session.agent_id);
    const db::Skill* skill = state.active_skill ? &*state.active_skill : nullptr;
    if (skill == nullptr || !state.step_result.is_step_completed) break;
    // An open tool call or handoff belongs to the caller; another agent pass would overwrite it.
    if (state.step_result.tool_call || state.step_result.handoff) break;
    if (!graph_flow_has_unfinished_work(skill, chat_session, &state.step_result)) break;
    // The step still needs something from the user, so going on alone cannot help.
    if (!current_step_expected_info_satisfied(*skill, chat_session)) break;

    // Taken with step_before as the snapshot that the stall check at the end of the pass compares
    // against.
    const std::vector<std::string> queue_before = graph_pending_steps(chat_session);
    const Json status{{"phase", "skill"},
                      {"text", kAutoProgressText},
                      {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                      {"active_step_id", text_or_null(chat_session.active_step_id)},
                      {"pending_step_ids", id_list(queue_before)},
                      {"iteration", iteration},
                      {"max_iterations", max_iterations}};
    events_.record(chat_session.tenant_id, chat_session.id, "graph_auto_progress_started", status);
    if (stream != nullptr) stream->emplace_back("status", status);
    const std::optional<std::string> step_before = chat_session.active_step_id;

    // A reference into state, so the new decision is built separately and assigned only once the
    // old intent, message and confidence have been read.
    const RouterDecision& previous = state.router_decision;
    RouterDecision decision;
    decision.decision = std::string(kDecisionContinueActive);
    decision.target_skill_id = chat_session.active_skill_id;
    decision.target_step_id = chat_session.active_step_id;
    // A floor, not a fixed value: 0.4 is raised to 0.7 and 0.9 stays.
    decision.confidence = std::max(previous.confidence, 0.7);
    decision.user_intent = text::has_text(previous.user_intent) ? previous.user_intent : std::string(kAutoProgressIntent);
    decision.reason = std::string(kAutoProgressReason);
    decision.source_message = text::has_text(previous.source_message) ? previous.source_message : request.message;
    state.router_decision = std::move(decision);

    state.step_result =
        _run_step_agent_with_context_repair(request, chat_session, skill, tools, model_config, state.router_decision,
                                            memory_context, conversation_context, stream);
    // Commit first, so the reload reads a row that already holds this pass's writes.
    db().commit();
    _reload_session(chat_session);
    // Knowledge goes before tools because its continuation can itself return a tool call, which
    // the next check then picks up in the same pass.
    if (state.step_result.knowledge_query) {
      state.step_result = _execute_knowledge_query_cycle(request, chat_session, skill, tools, model_config,
                                                         std::move(state.step_result), memory_context,
                                                         conversation_context, stream, nullptr);
      db().commit();
    }
    if (state.step_result.tool_call) {
      ToolCycleResult cycle =
          _execute_tool_action_cycle(request, chat_session, skill, tools, model_config, std::move(state.step_result),
                                     stream, nullptr, conversation_context, memory_context);
      db().commit();
      state.step_result = std::move(cycle.step_result);
      // Replaced only when the cycle produced one, so a tool result from an earlier pass survives
      // passes without one.
      if (cycle.tool_result) state.tool_result = std::move(cycle.tool_result);
    }
    if (skills != nullptr) {
      // Stands in for the completed-skill list when the caller passed none.
      std::vector<std::string> none;
      state = _run_reflection_rounds(request, chat_session, *skills, tools, model_config, std::move(state),
                                     _get_reflection_max_rounds(chat_session.tenant_id), conversation_context, stream,
                                     completed_skill_ids != nullptr ? *completed_skill_ids : none, memory_context);
    }
    // A pass has stalled when step and queue are both as before and no call or query is open. A
    // change in the queue alone is enough to go on.
    if (chat_session.active_step_id == step_before && graph_pending_steps(chat_session) == queue_before &&
        !state.step_result.tool_call && !state.step_result.knowledge_query) {
      break;
    }
  }
  return state;
}

}  // namespace quorvia::core
