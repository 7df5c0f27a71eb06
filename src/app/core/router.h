// Router: the first model stage of a turn that has scene skills to work with. It decides what the user's message
// means for the work in hand (go on, start, resume, change or complete a task, only answer, ask back, hand over to
// a human) and repairs the answer against the offered skills and the session before anybody acts on it.
// Stateless: the prompt file is read on every call, and neither the session nor the skills are changed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/core/router_decision.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/llm/payload.h"
#include "app/security/install_secret.h"

namespace quorvia::core {

inline constexpr std::string_view kRouterPhase = "Router";
inline constexpr std::string_view kRouterPromptFile = "router_prompt.md";
inline constexpr std::string_view kRouterOperation = "router.scene";

// The fixed questions of a decision repaired into "clarify".
inline constexpr std::string_view kRouterClarifySkillQuestion = "请问您想办理哪类业务？";
inline constexpr std::string_view kRouterClarifyPendingTaskQuestion = "请问您想继续哪一项待处理任务？";

// The session's skill state as the router reads it: active skill and step, slots as stored, the stored task frames
// and what the assistant waits for (both compacted) and the status, without absent or empty entries.
Json router_current_session(const db::ChatSession& chat_session);

// One {skill_id, name, description, trigger_intents} per offered skill, in the given order, without absent or
// empty entries.
Json router_available_skills(const std::vector<db::Skill>& skills);

// The decision repaired against the offered skills and the session: message slots removed, unknown targets
// cleared or replaced by the active skill and first steps, "clarify" where nothing sensible is left to run, the
// turn's task frames led by the task that runs now.
RouterDecision normalize_router_decision(RouterDecision decision, const db::ChatSession& chat_session,
                                         const std::vector<db::Skill>& skills);

class Router {
 public:
  // The references must outlive the router (the application's settings and secrets).
  Router(const config::Settings& settings, const security::SecretContext& secrets, std::filesystem::path resource_dir);

  // The normalised decision for `message`. Throws llm::LLMError when the model call fails or its answer is no
  // RouterDecision ("Router returned invalid JSON schema: ..."); a missing prompt file is an ordinary
  // std::filesystem::filesystem_error, raised before any request.
  RouterDecision decide(const std::string& message, const db::ChatSession& chat_session,
                        const std::vector<db::Skill>& skills, const db::ModelConfig& model_config,
                        std::shared_ptr<Json> conversation_context = nullptr, Json memory_context = nullptr) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::core
