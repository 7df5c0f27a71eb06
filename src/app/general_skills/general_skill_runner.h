// The seam between the runner of general skills and those who start runs (the turn engine, scheduled runs, the
// general-skill routes): each holds one Runner. The application gives them the script runner (runner.h); the
// UnavailableRunner, which refuses every run, is what a turn engine has when it is given none, and the turn reports
// its refusal as GENERAL_SKILL_EXECUTION_ERROR.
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

namespace quorvia::general_skills {

// Called with each trace item ({phase, message, ...}) as the run makes it, on the thread of the run.
using TraceSink = std::function<void(const Json& item)>;

class Runner {
 public:
  virtual ~Runner() = default;

  // Plans, runs, reviews and repairs a script for the general skill, then writes the reply. Model failures are
  // reported in the result; anything thrown is a failed run to the caller. The trace sink may be empty.
  virtual GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                                      const db::ModelConfig& model_config, const std::optional<std::string>& user_id,
                                      const TraceSink& trace_sink, std::shared_ptr<Json> conversation_context,
                                      const Json& memory_context) = 0;
};

inline constexpr std::string_view kGeneralSkillRunnerUnavailable = "通用技能执行器尚未接入对话。";

// Refuses every run by throwing std::runtime_error(kGeneralSkillRunnerUnavailable).
class UnavailableRunner final : public Runner {
 public:
  GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                              const db::ModelConfig& model_config, const std::optional<std::string>& user_id,
                              const TraceSink& trace_sink, std::shared_ptr<Json> conversation_context,
                              const Json& memory_context) override;
};

}  // namespace quorvia::general_skills
