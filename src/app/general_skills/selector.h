// GeneralSkillSelector: one model call that decides whether a user's message is answered by one of the published
// general skills offered to the staff member, and whether it needs a knowledge search (and with which query).
// Stateless: the prompt file is read on every call, so an edit takes effect at the next decision.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/schema.h"
#include "app/llm/payload.h"
#include "app/security/install_secret.h"

namespace quorvia::general_skills {

inline constexpr std::string_view kSelectorPhase = "Router / General Skill Selector";
inline constexpr std::string_view kSelectorPromptFile = "general_skill_selector_prompt.md";
inline constexpr std::string_view kSelectorOperation = "general_skill.select";

// The skills the model may choose from: the published ones, in the given order, each as
// {slug, name, description, homepage, status}.
Json selector_offer(const std::vector<db::GeneralSkill>& general_skills);

// The stage payload of the selector call, with the offer as its stage data under "general_skills".
llm::Payload selector_payload(const std::string& query, const Json& offer, std::shared_ptr<Json> conversation_context,
                              Json memory_context, std::string instructions);

class GeneralSkillSelector {
 public:
  // The references must outlive the selector (the application's settings and secrets).
  GeneralSkillSelector(const config::Settings& settings, const security::SecretContext& secrets,
                       std::filesystem::path resource_dir);

  // The decision for `query`. The call is made even when nothing is offered: the knowledge fields of the answer
  // still count. A choice of a skill outside the offer, or a slug given without choosing, comes back as no skill.
  // Throws llm::LLMError when the model call fails or its answer is no valid selection; a missing prompt file is
  // an ordinary std::filesystem::filesystem_error.
  GeneralSkillSelection decide(const std::string& query, const std::vector<db::GeneralSkill>& general_skills,
                               const db::ModelConfig& model_config,
                               std::shared_ptr<Json> conversation_context = nullptr,
                               Json memory_context = nullptr) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::general_skills
