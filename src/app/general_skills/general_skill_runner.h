// The seam between the turn engine and the runner of general skills: AgentLoop holds one GeneralSkillRunner and
// hands it every general-skill run of a turn. Until the script runner is wired into turns, a named runner stands
// in that refuses every run, which the turn reports as GENERAL_SKILL_EXECUTION_ERROR.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/schema.h"

namespace quorvia::core {

// Called with each trace item ({phase, message, ...}) as the run makes it, on the thread of the run.
using GeneralSkillTraceSink = std::function<void(const Json& item)>;

class GeneralSkillRunner {
 public:
  virtual ~GeneralSkillRunner() = default;

  // Plans, runs, reviews and repairs a script for the general skill, then writes the reply. Model failures are
  // reported in the result; anything thrown is a failed run to the caller. The trace sink may be empty.
  virtual general_skills::GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                                                      const db::ModelConfig& model_config,
                                                      const std::optional<std::string>& user_id,
                                                      const GeneralSkillTraceSink& trace_sink,
                                                      std::shared_ptr<Json> conversation_context,
                                                      const Json& memory_context) = 0;
};

inline constexpr std::string_view GENERAL_SKILL_RUNNER_UNAVAILABLE = "通用技能执行器尚未接入对话。";

// Refuses every run by throwing std::runtime_error(GENERAL_SKILL_RUNNER_UNAVAILABLE).
class UnavailableGeneralSkillRunner final : public GeneralSkillRunner {
 public:
  general_skills::GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                                              const db::ModelConfig& model_config,
                                              const std::optional<std::string>& user_id,
                                              const GeneralSkillTraceSink& trace_sink,
                                              std::shared_ptr<Json> conversation_context,
                                              const Json& memory_context) override;
};

}  // namespace quorvia::core
