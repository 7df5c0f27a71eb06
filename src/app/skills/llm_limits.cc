#include "app/skills/llm_limits.h"

namespace quorvia::skills {

db::ModelConfig skill_model_config(const db::ModelConfig& config) {
  db::ModelConfig copy = config;
  copy.max_output_tokens = SKILL_MAX_OUTPUT_TOKENS;
  return copy;
}

}  // namespace quorvia::skills
