// StepAgent: one model call that picks the next action inside the active skill's current step (ask, clarify,
// reply, advance, call a tool, search the knowledge bases or hand over), with the slot values read from the
// conversation. It reads the session and changes nothing: the turn engine applies the result. Stateless: the
// prompt and rule files are read on every call, so an edit takes effect at the next step.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/core/step_result.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/security/install_secret.h"

namespace quorvia::core {

inline constexpr std::string_view kStepAgentPhase = "Step Agent";
inline constexpr std::string_view kStepAgentPromptFile = "step_agent_prompt.md";
inline constexpr std::string_view kStepAgentRunOperation = "step_agent.run";
inline constexpr std::string_view kStepAgentRepairOperation = "step_agent.repair";
inline constexpr std::string_view kToolContinuationReason = "tool_continuation";
inline constexpr std::string_view kKnowledgeContinuationReason = "knowledge_continuation";
// Slots the scheduler keeps for itself and the step agent never sees.
inline constexpr std::array<std::string_view, 1> kInternalSchedulerSlotKeys = {"_graph_pending_steps"};

struct StepRuleFile {
  std::string_view key;
  std::string_view file;
};
// The rule files added to the base prompt, in the order they are joined.
inline constexpr std::array<StepRuleFile, 6> kRulePaths = {{
    {"repair", "step_agent_repair_rules.md"},
    {"tool_continuation", "step_agent_tool_continuation_rules.md"},
    {"knowledge", "step_agent_knowledge_rules.md"},
    {"awaiting_input", "step_agent_awaiting_input_rules.md"},
    {"tools", "step_agent_tool_rules.md"},
    {"general_skill", "step_agent_general_skill_rules.md"},
}};

// An allowed action as the skill author may have written it: trimmed, surrounding backticks and quotes stripped;
// "call_tool:<name>" with the name cleaned the same way ("" when the name is empty).
std::string normalize_action(std::string_view action);
// A step's allowed actions normalised, empty ones dropped.
std::vector<std::string> step_actions(const Json& step);
// A step's expected_user_info field names, trimmed, blank ones dropped.
std::vector<std::string> step_expected_fields(const Json& step);

// The tools offered to the step, each as {name, description, input_schema}: the enabled, named tools that the
// counted steps admit (any tool for a plain "call_tool", the named one for "call_tool:<name>") and every general
// skill pseudo tool. While an expected field of the current step has no value in `slots` only the current step
// counts; once all have one its next steps count too. Empty without a `current_step` in `skill_context`.
Json step_available_tools(const std::optional<Json>& skill_context, const Json& slots,
                          const std::vector<db::Tool>& tools);

// The action of an answer that gave none; `router_decision` is the decision object or null.
std::string infer_step_action(const StepAgentResult& result, const Json& router_decision);

class StepAgent {
 public:
  // The references must outlive the agent (the application's settings and secrets).
  StepAgent(const config::Settings& settings, const security::SecretContext& secrets,
            std::filesystem::path resource_dir);

  // The next action of the session's current step; the result's action is always set. `active_skill` null means
  // none; `router_decision`, `repair_context` (an object with at least `reason`) and `knowledge_results` (a list of
  // knowledge result objects) are null when absent. Throws llm::LLMError when the model call fails or its answer
  // is no valid step result; a missing prompt or rule file is an ordinary std::filesystem::filesystem_error raised
  // before any request.
  StepAgentResult run(const std::string& user_message, const db::ChatSession& session, const db::Skill* active_skill,
                      const std::vector<db::Tool>& tools, const db::ModelConfig& model_config,
                      const Json& router_decision = nullptr, const Json& repair_context = nullptr,
                      std::shared_ptr<Json> conversation_context = nullptr,
                      const Json& knowledge_results = nullptr) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::core
