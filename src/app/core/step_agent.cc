/*
 * Runs one step of a skill through the language model: it condenses the session into a stage
 * payload, adds the prompt files that fit the situation, asks for JSON and turns the answer into a
 * StepAgentResult. The step readers clean up the fields and actions written in the skill, and the
 * tool filter builds on them to decide what the model may call. That filtered list goes into the
 * payload and also helps choose the prompts. An answer that breaks the schema raises
 * llm::LLMError, while one that merely lacks an action gets it inferred from its other fields.
 */
#include "app/core/step_agent.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/next_step.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/session/context_projection.h"

namespace quorvia::core {

namespace {

// The bare form opens all enabled tools to a step; the prefixed form opens just the tool named
// after the colon.
constexpr std::string_view kCallTool = "call_tool";
constexpr std::string_view kStepCallToolPrefix = "call_tool:";

// Trims white space, backticks and quotes off both ends until none is left.
std::string strip_decoration(std::string_view value) {
  std::string out = text::trim(value);
  // Trimming can uncover further quotes and the reverse, hence the repeated passes: a backticked '
  // "search" ' loses its backticks and spaces in the first pass and its double quotes in the
  // second. A pass that leaves the size unchanged ends the loop.
  while (!out.empty()) {
    const std::size_t before = out.size();
    while (!out.empty() && (out.front() == '`' || out.front() == '"' || out.front() == '\'')) out.erase(0, 1);
    while (!out.empty() && (out.back() == '`' || out.back() == '"' || out.back() == '\'')) out.pop_back();
    out = text::trim(out);
    if (out.size() == before) break;
  }
  return out;
}

using json::member;

// Stricter than slot_filled: an empty list or object counts as missing here too, while false and 0
// count as filled.
bool unfilled(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

// Anything but an array yields no fields, and blank entries are dropped. Order and duplicates are
// kept. An empty result makes step_available_tools treat the step as having nothing left to
// collect.
std::vector<std::string> step_expected_fields(const Json& step) {
  std::vector<std::string> fields;
  const Json& entries = member(step, "expected_user_info");
  if (!entries.is_array()) return fields;
  for (const Json& entry : entries) {
    std::string field = text::trim(json::value_text(entry));
    if (!field.empty()) fields.push_back(std::move(field));
  }
  return fields;
}

// Each entry passes through normalize_action, so step_available_tools can compare the results
// exactly. Entries that normalize to nothing are dropped.
std::vector<std::string> step_actions(const Json& step) {
  std::vector<std::string> actions;
  const Json& entries = member(step, "allowed_actions");
  if (!entries.is_array()) return actions;
  for (const Json& entry : entries) {
    std::string action = normalize_action(json::value_text(entry));
    if (!action.empty()) actions.push_back(std::move(action));
  }
  return actions;
}

namespace {

bool names_general_skill(std::string_view name) { return name.starts_with(kGeneralSkillToolPrefix); }

// Trimmed because run and stage_repair_context compare it for equality with the continuation
// constants; both must read the reason the same way.
std::string repair_reason(const Json& repair_context) {
  return text::trim(json::value_text(member(repair_context, "reason")));
}

// Slots without the scheduler's own keys; the other internal keys are the step's business.
Json visible_slots(const Json& slots) {
  // Works on a copy, so the session keeps its scheduler keys. Slots that are not an object become
  // an empty one.
  Json out = slots.is_object() ? slots : Json::object();
  for (std::string_view key : kInternalSchedulerSlotKeys) out.erase(std::string(key));
  return out;
}

// The knowledge results of a knowledge continuation already stand under retrieved_knowledge: sending them twice
// would only spend the budget.
Json stage_repair_context(const Json& repair_context) {
  if (!repair_context.is_object() || repair_reason(repair_context) != kKnowledgeContinuationReason) {
    return repair_context;
  }
  Json out = repair_context;
  out.erase("knowledge_results");
  // This value must match the stage_data key that run fills with the knowledge, or the model is
  // pointed to nothing.
  out["knowledge_results_available_in"] = "retrieved_knowledge";
  return out;
}

// A missing part is sent as an explicit null, so its key stays in the payload.
Json json_or_null(std::optional<Json> value) { return value ? std::move(*value) : Json(nullptr); }

StepAgentResult validated_result(const Json& answer) {
  StepAgentResult result;
  std::vector<rec::ValidationIssue> issues;
  if (!rec::from_json(answer, result, issues)) {
    throw llm::LLMError("Step agent returned invalid JSON schema: " + rec::issues_message(issues));
  }
  return result;
}

}  // namespace

// Strips twice because quotes may surround the whole action or only the tool name: `call_tool:
// "search"` in backticks first becomes call_tool: "search, then the name is stripped to give
// call_tool:search. A prefix without a name gives empty text, so it permits no tool.
std::string normalize_action(std::string_view action) {
  std::string cleaned = strip_decoration(action);
  if (!cleaned.starts_with(kStepCallToolPrefix)) return cleaned;
  const std::string name = strip_decoration(std::string_view(cleaned).substr(kStepCallToolPrefix.size()));
  return name.empty() ? std::string() : std::string(kStepCallToolPrefix) + name;
}

Json step_available_tools(const std::optional<Json>& skill_context, const Json& slots,
                          const std::vector<db::Tool>& tools) {
  Json out = Json::array();
  if (!skill_context) return out;
  const Json& current = member(*skill_context, "current_step");
  if (!current.is_object()) return out;

  // These pointers refer into skill_context, which must stay unchanged while they are in use.
  std::vector<const Json*> counted = {&current};
  const std::vector<std::string> fields = step_expected_fields(current);
  // With no expected fields none_of is true, so a step that asks for nothing opens the next steps'
  // tools at once.
  const bool all_filled = std::none_of(fields.begin(), fields.end(),
                                       [&](const std::string& field) { return unfilled(member(slots, field)); });
  if (all_filled) {
    const Json& next = member(*skill_context, "next_steps");
    if (next.is_array()) {
      for (const Json& step : next) {
        if (step.is_object()) counted.push_back(&step);
      }
    }
  }

  bool any_tool = false;
  std::set<std::string, std::less<>> named;
  for (const Json* step : counted) {
    for (const std::string& action : step_actions(*step)) {
      if (action == kCallTool) any_tool = true;
      if (action.starts_with(kStepCallToolPrefix)) named.insert(action.substr(kStepCallToolPrefix.size()));
    }
  }

  for (const db::Tool& tool : tools) {
    if (!tool.enabled || text::is_blank(tool.name)) continue;
    // General skill tools pass whatever the steps allow, but still need an enabled entry and an
    // object as current step. Otherwise, with call_tool:search as the sole action, search is
    // offered and mail is not.
    if (!names_general_skill(tool.name) && !any_tool && !named.contains(tool.name)) continue;
    Json item = Json::object();
    item["name"] = tool.name;
    item["description"] = text::trim(tool.description.value_or(""));
    item["input_schema"] = tool.input_schema.is_null() ? Json::object() : tool.input_schema;
    out.push_back(std::move(item));
  }
  return out;
}

// The order of the checks is the precedence: a result with both a tool call and a reply becomes
// call_tool, and a completed step with a reply becomes advance. The router's decision matters only
// when a non-empty reply is all that is left.
std::string infer_step_action(const StepAgentResult& result, const Json& router_decision) {
  if (result.tool_call) return "call_tool";
  if (result.knowledge_query) return "query_knowledge";
  if (result.handoff) return "handoff";
  if (named_next_step(result) || result.is_step_completed) return "advance";
  if (result.reply && !result.reply->empty()) {
    return json::value_text(member(router_decision, "decision")) == "clarify" ? "clarify" : "ask_user";
  }
  return "reply";
}

StepAgent::StepAgent(const config::Settings& settings, const security::SecretContext& secrets,
                     std::filesystem::path resource_dir)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

StepAgentResult StepAgent::run(const std::string& user_message, const db::ChatSession& session,
                               const db::Skill* active_skill, const std::vector<db::Tool>& tools,
                               const db::ModelConfig& model_config, const Json& router_decision,
                               const Json& repair_context, std::shared_ptr<Json> conversation_context,
                               const Json& knowledge_results) const {
  // Without an active skill this stays empty, which also leaves available_tools empty and sends
  // active_skill as null.
  const std::optional<Json> skill_context =
      active_skill
          ? session::compact_step_skill_context(active_skill->content_json, session.active_step_id.value_or(""))
          : std::nullopt;
  const Json available_tools = step_available_tools(skill_context, session.slots_json, tools);
  const Json retrieved_knowledge = session::compact_knowledge_context(knowledge_results);
  const std::optional<Json> awaiting_input = session::compact_awaiting_input(session.awaiting_input_json);

  // Any non-null context counts as a repair, even one without a reason.
  const bool repairing = !repair_context.is_null();
  const std::string reason = repair_reason(repair_context);
  const bool tool_continuation = repairing && reason == kToolContinuationReason;
  const bool knowledge_continuation = repairing && reason == kKnowledgeContinuationReason;
  const bool offers_general_skill = std::any_of(available_tools.begin(), available_tools.end(), [](const Json& tool) {
    return names_general_skill(json::get_string(tool, "name"));
  });
  // Entries line up with kRulePaths by position, so both must change together. A path added there
  // without a condition here gets false, and its prompt is never read. The first entry takes the
  // repairs that are neither continuation.
  const std::array<bool, kRulePaths.size()> rule_applies = {
      repairing && !tool_continuation && !knowledge_continuation,
      tool_continuation,
      !retrieved_knowledge.empty() || knowledge_continuation,
      awaiting_input.has_value(),
      !available_tools.empty(),
      offers_general_skill,
  };

  std::vector<std::string> instructions;
  auto add_prompt = [&](std::string_view file) {
    std::string content = text::trim(llm::read_prompt(file, resource_dir_));
    // Blank prompts are skipped, so the join below leaves no empty sections.
    if (!content.empty()) instructions.push_back(std::move(content));
  };
  add_prompt(kStepAgentPromptFile);
  for (std::size_t i = 0; i < kRulePaths.size(); ++i) {
    if (rule_applies[i]) add_prompt(kRulePaths[i].file);
  }

  Json stage_data = Json::object();
  stage_data["active_skill"] = json_or_null(skill_context);
  stage_data["retrieved_knowledge"] = retrieved_knowledge;
  stage_data["router_decision"] = json_or_null(session::compact_step_router_decision(router_decision));
  stage_data["slots"] = visible_slots(session.slots_json);
  stage_data["awaiting_input"] = json_or_null(awaiting_input);
  stage_data["deferred_intents"] = session::compact_deferred_intents(
      session.pending_tasks_json, json::value_text(member(router_decision, "selected_task_id")));
  stage_data["repair_context"] = stage_repair_context(repair_context);
  stage_data["available_tools"] = available_tools;

  llm::StagePayloadArgs args;
  args.phase = std::string(kStepAgentPhase);
  args.user_message = user_message;
  session::set_stage_context(args, conversation_context);
  args.memory_context = nullptr;
  args.instructions = text::join(instructions, "\n\n");
  args.stage_data = std::move(stage_data);
  args.output_contract = llm::kStepAgentOutputSchema;
  const llm::Payload payload = llm::stage_payload(args);
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);

  // Declared outside the block so that the operation ends with the model call, before the answer
  // is validated.
  Json answer;
  {
    const Json attributes{{"repair_reason", reason.empty() ? Json(nullptr) : Json(reason)}};
    observability::LlmOperation operation{std::string(repairing ? kStepAgentRepairOperation : kStepAgentRunOperation),
                                          attributes};
    llm::LLMClient client(model_config, settings_, secrets_);
    answer = client.generate_json(system_prompt, payload);
  }

  StepAgentResult result = validated_result(answer);
  // An action given by the model is kept as it is; inference fills only a missing one.
  if (!result.action) result.action = infer_step_action(result, router_decision);
  return result;
}

}  // namespace quorvia::core
