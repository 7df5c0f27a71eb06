// The distiller turns a process text written by a user (title, optional domain, raw content) into a draft skill
// card. It asks the model for a card and, when the answer cannot be used, falls back through a bounded chain: two
// repairs, a staged generation (outline, one expansion per step, final review) and a minimal card built without
// the model. Every answer passes through the card normaliser, and the result through the self-review. Both forms,
// blocking and streamed, run the same chain; the distiller holds no state between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/security/install_secret.h"
#include "app/skills/drafting.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {

inline constexpr std::string_view kDistillerPromptFile = "skill_distiller_prompt.md";
inline constexpr int kModelRepairAttempts = 2;
inline constexpr std::size_t kDistillChunkChars = 18;

inline constexpr std::string_view kRepairInstruction =
    "上一次输出无法解析或未通过 Skill Card graph 校验。请修复为完整合法 "
    "JSON。不要解释，不要使用代码围栏。必须保留原始流程中的节点、边、工具建议和闭环约束。";
inline constexpr std::string_view kOutlineInstruction =
    "先生成完整但紧凑的 Skill Card graph 大纲。nodes/edges "
    "必须覆盖原始流程全部节点与条件推进关系，每个 instruction 只写一句目标说明；保留 "
    "response_rules、slot_filling_policy、interruption_policy 和 tool_mentions。只输出 JSON。";
inline constexpr std::string_view kExpansionInstruction =
    "只扩写 target_node。输出 JSON：{\"node\": {...}, \"warnings\": [], \"tool_mentions\": []}。node 必须包含 "
    "node_id、type、name、instruction、expected_user_info、allowed_actions。不要输出完整技能。";
inline constexpr std::string_view kFinalReviewInstruction =
    "检查 current_draft 是否遗漏原始流程、闭环回复、工具建议或中断策略。如需修正，返回完整 "
    "draft_skill；如果无需修正，也返回完整 draft_skill。只输出 JSON。";

// The payload of every call but the first: title, domain, raw content and the tool catalogue.
Json distill_payload(const SkillDistillRequest& request, const std::vector<Json>& catalogue);
// The catalogue of a request, ranked against its title and raw content.
std::vector<Json> distill_catalogue(const SkillDistillRequest& request);
// The plain-text input of the first generation.
std::string distill_model_input(const SkillDistillRequest& request, const std::vector<Json>& catalogue);

class SkillDistiller {
 public:
  // The references must outlive the distiller. `chunk_pause` follows each re-sent chunk of the streamed form.
  SkillDistiller(const config::Settings& settings, const security::SecretContext& secrets,
                 std::filesystem::path resource_dir, std::chrono::milliseconds chunk_pause = kStreamInterval);

  // The blocking chain and review. Throws the prompt file's failure, LLMError for a model client that cannot be
  // built, and a normaliser failure on a card the review returns.
  SkillDistillResponse distill(const SkillDistillRequest& request, const db::ModelConfig& config) const;

  // The streamed chain and review, ending with `complete`. Returns false when the sink stopped it; throws as
  // distill does (a failure before the first event sends no event).
  bool stream_text(const SkillDistillRequest& request, const db::ModelConfig& config, const SkillEventSink& emit) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
  std::chrono::milliseconds chunk_pause_;
};

}  // namespace quorvia::skills
