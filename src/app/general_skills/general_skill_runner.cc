/*
 * Supplies the runner that stands in when no real one is given: it ignores its arguments and
 * throws.
 */
#include "app/general_skills/general_skill_runner.h"

#include <stdexcept>

namespace quorvia::general_skills {

// Throwing, rather than returning an empty response, makes callers treat the run as failed; the
// trace sink is never called.
GeneralSkillRunResponse UnavailableRunner::run(const db::GeneralSkill& /*general_skill*/, const std::string& /*query*/,
                                               const db::ModelConfig& /*model_config*/,
                                               const std::optional<std::string>& /*user_id*/,
                                               const TraceSink& /*trace_sink*/,
                                               std::shared_ptr<Json> /*conversation_context*/,
                                               const Json& /*memory_context*/) {
  throw std::runtime_error(std::string(kGeneralSkillRunnerUnavailable));
}

}  // namespace quorvia::general_skills
