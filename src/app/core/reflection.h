// The reflection stage: after a step, its tool call or its knowledge search, one model call judges whether the work
// did what the skill asked (pass), or whether a tool should be retried or replaced, the user asked, the step revised
// or the work stopped. It only judges; the turn engine runs the rounds and carries out a retry. A result without any
// activity worth judging is passed without a model call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/llm/payload.h"
#include "app/security/install_secret.h"
#include "app/tools/tool_schema.h"

namespace quorvia::core {

inline constexpr std::string_view kReflectionPhase = "Reflection";
inline constexpr std::string_view kReflectionPromptFile = "reflection_prompt.md";
inline constexpr std::string_view kReflectionOperation = "reflection.review";

// The reviewer's verdict. `action` is kept as the model wrote it, also outside the words the output contract offers:
// the turn engine acts on `needs_retry` and the targets, the action word is shown and stored.
struct ReflectionDecision {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};

  std::string action = "pass";
  bool needs_retry = false;
  std::optional<std::string> reason;
  std::optional<std::string> target_skill_id;
  std::optional<std::string> target_step_id;
  std::optional<std::string> target_tool_name;

  template <class V>
  void fields(V& v) {
    v("action", action);
    v("needs_retry", needs_retry);
    v("reason", reason);
    v("target_skill_id", target_skill_id);
    v("target_step_id", target_step_id);
    v("target_tool_name", target_tool_name);
  }

  Json to_json() const;
};

class ReflectionAgent {
 public:
  // The references must outlive the agent (the application's settings and secrets).
  ReflectionAgent(const config::Settings& settings, const security::SecretContext& secrets,
                  std::filesystem::path resource_dir);

  // Whether the step's outcome holds anything to review. `router_decision` and `step_result` are the records'
  // JSON forms (null or any non-object counts as empty). Under "clarify" and "answer_only" only a tool result, a
  // tool call or a knowledge query counts; under any other decision also knowledge results and a handoff request.
  // Without any of these, a result that names its next step needs no review (the graph walk moves on), and one
  // that does not is reviewed when it claims its step completed.
  static bool action_needs_reflection(const Json& router_decision, const Json& step_result,
                                      const std::optional<tools::ToolResult>& tool_result);

  // The verdict on the step's outcome; a default "pass" without a model call when nothing needs reviewing.
  // Reads the session and the skill, changes nothing. Throws llm::LLMError when the model call fails or its answer
  // is no valid decision; a missing prompt file is an ordinary std::filesystem::filesystem_error, raised before
  // any request.
  ReflectionDecision review(const std::string& user_message, const db::ChatSession& session,
                            const std::optional<db::Skill>& active_skill, const Json& router_decision,
                            const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                            const db::ModelConfig& model_config, std::shared_ptr<Json> conversation_context = nullptr,
                            Json memory_context = nullptr) const;

  // The stage data of a review, in the order the prompt describes it: current step, rules, slots, router
  // decision, step result, tool result.
  static Json stage_data(const db::ChatSession& session, const std::optional<db::Skill>& active_skill,
                         const Json& router_decision, const Json& step_result,
                         const std::optional<tools::ToolResult>& tool_result);

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::core
