// Every model call of skill drafting, editing and review asks for the same output budget, whatever the stored
// configuration says, and without the gateway's per-operation caps.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/db/models/model_configs.h"

namespace quorvia::skills {

inline constexpr std::int64_t kSkillMaxOutputTokens = 8192;

// Operation names of the skill calls: none is in the gateway's cap table, so a caller's operation scope cannot
// lower the budget.
inline constexpr std::string_view kSkillDistillOperation = "skill.distill";
inline constexpr std::string_view kSkillReflectionOperation = "skill.reflection";
inline constexpr std::string_view kSkillRewriteOperation = "skill.rewrite";

// A copy of the configuration whose output-token cap is kSkillMaxOutputTokens; the row itself is untouched.
db::ModelConfig skill_model_config(const db::ModelConfig& config);

}  // namespace quorvia::skills
