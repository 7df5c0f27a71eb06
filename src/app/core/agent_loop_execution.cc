// After a task's stages: the human handoff, the completion of the skill, and the reply material of the task.
#include <algorithm>
#include <array>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/response_generator.h"
#include "app/core/skill_graph_walk.h"
#include "app/core/step_agent.h"
#include "app/db/models/accounts.h"
#include "app/db/query.h"
#include "app/security/permissions.h"

namespace quorvia::core {

namespace {

// Together these bound the handoff summary: 8 messages of at most 240 each give about 1920 of
// message text, before role prefixes and line breaks.
constexpr std::size_t kContextSummaryMessages = 8;
constexpr std::size_t kContextSummaryChars = 240;
constexpr std::size_t kPendingQuestionChars = 600;
constexpr std::string_view kDefaultPendingQuestion = "当前 SOP 需要人工确认后继续执行。";
// The order is the priority: the first key holding a non-empty value decides the assignee, so
// owner_user_id wins over created_by_user_id when both are set.
constexpr std::array<std::string_view, 5> kAssigneeKeys = {"owner_user_id", "created_by_user_id", "creator_user_id",
                                                           "created_by", "owner_id"};

using json::text_or_null;

Json awaiting_handoff(const db::HumanHandoffRequest& request) {
  return Json{{"type", "human_handoff"},
              {"handoff_id", request.id},
              {"pending_question", text_or_null(request.pending_question)}};
}

// Parks the session on the given request. Status, awaited input and timestamp are written
// together, so the stored row does not show a handoff status without the request it waits for.
void wait_for_handoff(AgentLoop& loop, db::ChatSession& chat_session, const db::HumanHandoffRequest& request) {
  chat_session.status = "handoff";
  chat_session.awaiting_input_json = awaiting_handoff(request);
  chat_session.updated_at = utc_now();
  loop._write_session_columns(chat_session, {"status", "awaiting_input_json", "updated_at"});
}

// Gives no step when there is no skill; a session without an active step is looked up with an
// empty id.
std::optional<Json> current_step_of(const db::Skill* skill, const db::ChatSession& chat_session) {
  if (skill == nullptr) return std::nullopt;
  return current_skill_step(*skill, chat_session.active_step_id.value_or(""));
}

// Both the whole and the streamed reply build their input here, so a field added for one reaches
// the other too.
ResponseInput response_input(const AgentLoop::ReplySegmentInput& input) {
  return ResponseInput{
      .user_message = input.message,
      .session = input.chat_session,
      .active_skill = input.active_skill,
      .model_config = input.model_config,
      .router_decision = rec::to_json(input.router_decision),
      .step_result = input.step_result.to_json(),
      .tool_result = input.tool_result,
      .persona_prompt = input.persona_prompt,
      .memory_context = input.memory_context,
      .conversation_context = input.conversation_context,
      .task_results = input.task_results,
  };
}

}  // namespace

// Decides how the task ends and returns "handoff", "completed" or "continued". Handoff is tested
// first, so a granted handoff leaves the skill active and its step in place for the request to
// refer to, even if the step would also have counted as finished.
std::string AgentLoop::_finalize_execution_after_reply(std::string_view tenant_id, db::ChatSession& chat_session,
                                                       const db::Skill* active_skill,
                                                       const RouterDecision& router_decision,
                                                       const StepAgentResult& step_result,
                                                       const std::optional<tools::ToolResult>& tool_result) {
  // Either the router or the step agent can ask for a handoff; the current step still has to
  // declare it before one is created.
  const bool requested = router_decision.decision == kDecisionHandoffHuman || step_result.handoff;
  if (requested) {
    if (_current_step_allows_human_handoff(active_skill, chat_session.active_step_id.value_or(""))) {
      _create_human_handoff_request(tenant_id, chat_session, active_skill, step_result);
      return "handoff";
    }
    // A refused request is recorded and then falls through to the completion check. For example, a
    // step result with handoff set on a step that declares none logs this event and can still
    // return "completed" or "continued".
    events_.record(std::string(tenant_id), chat_session.id, "human_handoff_ignored",
                   Json{{"reason", "current_step_does_not_declare_handoff"},
                        {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                        {"active_step_id", text_or_null(chat_session.active_step_id)},
                        {"router_decision", router_decision.decision},
                        {"step_handoff", step_result.handoff}});
  }
  if (should_complete_skill(active_skill, chat_session, &step_result, tool_result)) {
    _complete_active_skill(tenant_id, chat_session, active_skill, "step_completed");
    return "completed";
  }
  return "continued";
}

// Without a skill, an active step id or a matching step the answer is no, so a handoff cannot
// start outside a known step.
bool AgentLoop::_current_step_allows_human_handoff(const db::Skill* skill, std::string_view active_step_id) {
  if (skill == nullptr || active_step_id.empty()) return false;
  const std::optional<Json> step = current_skill_step(*skill, active_step_id);
  return step && _step_declares_human_handoff(*step);
}

// A step declares a handoff in either of two ways: its type is "handoff" after trimming, or its
// actions include "handoff_human". The comparison is case-sensitive, so a type of "Handoff" does
// not match.
bool AgentLoop::_step_declares_human_handoff(const Json& step) {
  const std::string type = step.is_object() ? text::trim(json::value_text(step.value("type", Json()))) : "";
  if (type == "handoff") return true;
  const std::vector<std::string> actions = step_actions(step);
  return std::find(actions.begin(), actions.end(), "handoff_human") != actions.end();
}

// Returns the session's pending request, creating one if there is none. Calling it again while a
// request is pending adds no row and no requested event.
db::HumanHandoffRequest AgentLoop::_create_human_handoff_request(std::string_view tenant_id,
                                                                 db::ChatSession& chat_session,
                                                                 const db::Skill* active_skill,
                                                                 const StepAgentResult& step_result) {
  // The oldest pending request is reused as it stands; its question, summary and resume payload
  // are not refreshed from the current step.
  if (std::optional<db::HumanHandoffRequest> pending = session_.query<db::HumanHandoffRequest>()
                                                           .where("tenant_id", tenant_id)
                                                           .where("session_id", chat_session.id)
                                                           .where("status", "pending")
                                                           .order_by("created_at")
                                                           .first()) {
    // The session is parked again even for an existing request, since its status or awaited input
    // may have changed since that request was made.
    wait_for_handoff(*this, chat_session, *pending);
    return *pending;
  }

  const std::optional<Json> step = current_step_of(active_skill, chat_session);
  db::HumanHandoffRequest request;
  request.tenant_id = std::string(tenant_id);
  request.session_id = chat_session.id;
  request.agent_id = chat_session.agent_id;
  request.requester_user_id = chat_session.user_id;
  request.assignee_user_id = _human_handoff_assignee_user_id(tenant_id, chat_session);
  request.trigger_skill_id = chat_session.active_skill_id;
  request.trigger_step_id = chat_session.active_step_id;
  request.context_summary = _human_handoff_context_summary(chat_session);
  request.pending_question = _human_handoff_pending_question(step_result, step);
  // A snapshot of where the task stood, taken from the session at this moment. Slots that are not
  // an object and pending tasks that are not an array become empty containers, so readers of the
  // payload can rely on both shapes.
  request.resume_payload_json = Json{
      {"active_skill_id", text_or_null(chat_session.active_skill_id)},
      {"active_step_id", text_or_null(chat_session.active_step_id)},
      {"slots", chat_session.slots_json.is_object() ? chat_session.slots_json : Json::object()},
      {"pending_tasks", chat_session.pending_tasks_json.is_array() ? chat_session.pending_tasks_json : Json::array()}};
  request.metadata_json = Json{{"step", step ? *step : Json::object()},
                               {"step_reply", text_or_null(step_result.reply)},
                               {"step_handoff", step_result.handoff}};
  session_.insert(request);
  // The insert comes first, so the handoff id put into the session refers to a request that has
  // already been handed to the database layer.
  wait_for_handoff(*this, chat_session, request);
  events_.record(std::string(tenant_id), chat_session.id, "human_handoff_requested",
                 Json{{"handoff_id", request.id},
                      {"agent_id", text_or_null(request.agent_id)},
                      {"assignee_user_id", text_or_null(request.assignee_user_id)},
                      {"trigger_skill_id", text_or_null(request.trigger_skill_id)},
                      {"trigger_step_id", text_or_null(request.trigger_step_id)},
                      {"pending_question", text_or_null(request.pending_question)}});
  return request;
}

// Tries the agent's metadata first, then the tenant's admin, then the session's own user. The
// result can still be empty if the session has no user.
std::optional<std::string> AgentLoop::_human_handoff_assignee_user_id(std::string_view tenant_id,
                                                                      const db::ChatSession& chat_session) {
  if (chat_session.agent_id && !chat_session.agent_id->empty()) {
    std::optional<db::AgentProfile> agent = session_.find<db::AgentProfile>(*chat_session.agent_id);
    // The agent was looked up by id alone, so its tenant is compared here; without this, metadata
    // from another tenant's agent could name the assignee.
    if (agent && agent->tenant_id == tenant_id && agent->metadata_json.is_object()) {
      for (std::string_view key : kAssigneeKeys) {
        const auto it = agent->metadata_json.find(key);
        if (it == agent->metadata_json.end() || it->is_null()) continue;
        std::string value = json::value_text(*it);
        if (!value.empty()) return value;
      }
    }
  }
  if (std::optional<std::string> admin = _human_handoff_tenant_admin_user_id(tenant_id)) return admin;
  return chat_session.user_id;
}

// Picks the earliest created admin. The admin test runs in code on each user, so the query loads
// the tenant's users rather than filtering them.
std::optional<std::string> AgentLoop::_human_handoff_tenant_admin_user_id(std::string_view tenant_id) {
  for (const db::User& user : session_.query<db::User>().where("tenant_id", tenant_id).order_by("created_at").all()) {
    if (security::is_admin_user(user)) return user.id;
  }
  return std::nullopt;
}

std::string AgentLoop::_human_handoff_context_summary(const db::ChatSession& chat_session) {
  // Descending order with a limit selects the latest messages; the reversal below puts them back
  // into reading order, oldest first.
  std::vector<db::Message> newest = session_.query<db::Message>()
                                        .where("tenant_id", chat_session.tenant_id)
                                        .where("session_id", chat_session.id)
                                        .order_by_desc("created_at")
                                        .limit(kContextSummaryMessages)
                                        .all();
  std::reverse(newest.begin(), newest.end());
  std::vector<std::string> lines;
  for (const db::Message& message : newest) {
    const std::string content = text::collapse_whitespace(message.content);
    // Blank messages are dropped after the limit was applied, so they use up places: with 3 blank
    // ones among 8, the summary has 5 lines.
    if (content.empty()) continue;
    lines.push_back(message.role + ": " + text::head(content, kContextSummaryChars));
  }
  return text::join(lines, "\n");
}

// The step's reply is preferred, then the step's name, then the fixed default. Whitespace is
// collapsed before the test, so a reply of only spaces counts as empty and falls through to the
// name.
std::string AgentLoop::_human_handoff_pending_question(const StepAgentResult& step_result,
                                                       const std::optional<Json>& current_step) {
  std::string question = text::collapse_whitespace(step_result.reply.value_or(""));
  if (question.empty() && current_step) {
    question = text::collapse_whitespace(json::value_text(current_step->value("name", Json())));
  }
  if (question.empty()) return std::string(kDefaultPendingQuestion);
  return text::head(question, kPendingQuestionChars);
}

std::string AgentLoop::_generate_reply_segment(const ReplySegmentInput& input) {
  return ResponseGenerator(settings(), secrets(), resource_dir()).generate(response_input(input));
}

// The generator is a temporary that lives until generate_stream returns, so on_piece has to be
// usable for the length of this call.
void AgentLoop::_generate_reply_stream_segment(const ReplySegmentInput& input,
                                               const std::function<bool(std::string_view)>& on_piece) {
  ResponseGenerator(settings(), secrets(), resource_dir()).generate_stream(response_input(input), on_piece);
}

}  // namespace quorvia::core
