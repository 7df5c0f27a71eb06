/*
 * Derives a model configuration copy that differs only in its output-token cap.
 */
#include "app/skills/llm_limits.h"

namespace quorvia::skills {

db::ModelConfig skill_model_config(const db::ModelConfig& config) {
  db::ModelConfig copy = config;
  copy.max_output_tokens = kSkillMaxOutputTokens;
  return copy;
}

}  // namespace quorvia::skills
