/*
 * Decides whether a step's outcome deserves a review and, if so, asks the model for a verdict. A
 * static check on the raw router decision and step result comes first, and most of the work is
 * skipped when it says no. Otherwise the session, skill and results are reduced to stage data,
 * joined with the prompt and output schema into a payload, and sent in one request whose JSON
 * answer is read into a typed decision. The agent keeps no state between reviews, only its
 * settings, secrets and resource directory.
 */
#include "app/core/reflection.h"

#include <utility>
#include <vector>

#include "app/core/router_decision.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/session/context_projection.h"

namespace quorvia::core {

namespace {

// A tool result counts by being there, even when it reports an error. The two JSON fields count
// only when truthy, so a null tool_call is no activity.
bool has_step_activity(const Json& step_result, const std::optional<tools::ToolResult>& tool_result) {
  return tool_result.has_value() || json::is_truthy(step_result, "tool_call") ||
         json::is_truthy(step_result, "knowledge_query");
}

std::string decision_value(const Json& router_decision) { return json::get_string(router_decision, "decision"); }

Json current_step(const db::ChatSession& session, const std::optional<db::Skill>& active_skill) {
  if (!active_skill.has_value()) return nullptr;
  // A session without an active step is looked up with an empty id. When no step comes back, the
  // stage data holds null, the same as without an active skill.
  std::optional<Json> step =
      session::compact_current_step(active_skill->content_json, session.active_step_id.value_or(""));
  return step.has_value() ? std::move(*step) : Json();
}

// Returns an object with a response_rules array in every case. A skill that is missing, or whose
// rules are not an array, gives an empty list.
Json response_rules(const std::optional<db::Skill>& active_skill) {
  Json rules = Json::array();
  if (active_skill.has_value() && active_skill->content_json.is_object()) {
    auto it = active_skill->content_json.find("response_rules");
    if (it != active_skill->content_json.end() && it->is_array()) rules = *it;
  }
  Json out = Json::object();
  out["response_rules"] = std::move(rules);
  return out;
}

Json session_slots(const db::ChatSession& session) {
  return session.slots_json.is_null() ? Json::object() : session.slots_json;
}

// An answer that is valid JSON but does not fit the record is raised as LLMError, so callers of
// review handle it like a failed model call. The message lists the issues found.
ReflectionDecision validated_reflection(const Json& answer) {
  ReflectionDecision decision;
  std::vector<rec::ValidationIssue> issues;
  if (!rec::from_json(answer, decision, issues)) {
    throw llm::LLMError("Reflection agent returned invalid JSON schema: " + rec::issues_message(issues));
  }
  return decision;
}

}  // namespace

Json ReflectionDecision::to_json() const { return rec::to_json(*this); }

ReflectionAgent::ReflectionAgent(const config::Settings& settings, const security::SecretContext& secrets,
                                 std::filesystem::path resource_dir)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

bool ReflectionAgent::action_needs_reflection(const Json& router_decision, const Json& step_result,
                                              const std::optional<tools::ToolResult>& tool_result) {
  const std::string decision = decision_value(router_decision);
  // These two decisions return at once, so a handoff, knowledge results or a completed step alone
  // do not lead to a review under them.
  if (decision == kDecisionClarify || decision == kDecisionAnswerOnly) {
    return has_step_activity(step_result, tool_result);
  }
  // Must come before the next_step_id check. A result with knowledge_results and next_step_id "s2"
  // is reviewed; with the next step alone it is not.
  if (has_step_activity(step_result, tool_result) || json::is_truthy(step_result, "knowledge_results") ||
      json::is_truthy(step_result, "handoff")) {
    return true;
  }
  if (json::is_truthy(step_result, "next_step_id")) return false;
  // Reached only without activity and without a next step. {"is_step_completed": true} is reviewed
  // here, while an empty result is passed.
  return json::is_truthy(step_result, "is_step_completed");
}

Json ReflectionAgent::stage_data(const db::ChatSession& session, const std::optional<db::Skill>& active_skill,
                                 const Json& router_decision, const Json& step_result,
                                 const std::optional<tools::ToolResult>& tool_result) {
  Json data = Json::object();
  data["current_step"] = current_step(session, active_skill);
  data["rules"] = response_rules(active_skill);
  data["slots"] = session_slots(session);
  // The compact forms are what the model sees; action_needs_reflection judged the full records, so
  // shortening them here cannot change whether a review takes place.
  std::optional<Json> decision = session::compact_router_decision(router_decision);
  data["router_decision"] = decision.has_value() ? std::move(*decision) : Json();
  data["step_result"] = session::compact_step_result(step_result);
  data["tool_result"] = tool_result.has_value() ? tool_result->to_json() : Json();
  return data;
}

ReflectionDecision ReflectionAgent::review(const std::string& user_message, const db::ChatSession& session,
                                           const std::optional<db::Skill>& active_skill, const Json& router_decision,
                                           const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                                           const db::ModelConfig& model_config,
                                           std::shared_ptr<Json> conversation_context, Json memory_context) const {
  // Returns before the prompt is read or a client is built, so a step with nothing to review needs
  // neither the prompt file nor a working model.
  if (!action_needs_reflection(router_decision, step_result, tool_result)) return ReflectionDecision{};

  llm::StagePayloadArgs args;
  args.phase = std::string(kReflectionPhase);
  args.user_message = user_message;
  session::set_stage_context(args, conversation_context);
  args.memory_context = std::move(memory_context);
  args.instructions = llm::read_prompt(kReflectionPromptFile, resource_dir_);
  args.stage_data = stage_data(session, active_skill, router_decision, step_result, tool_result);
  args.output_contract = llm::kReflectionOutputSchema;
  const llm::Payload payload = llm::stage_payload(args);
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);

  Json answer;
  {
    // The operation covers the client and its request and ends with this block, so an answer
    // refused by validated_reflection is raised after it has closed.
    observability::LlmOperation operation{std::string(kReflectionOperation)};
    llm::LLMClient client(model_config, settings_, secrets_);
    answer = client.generate_json(system_prompt, payload);
  }
  return validated_reflection(answer);
}

}  // namespace quorvia::core
