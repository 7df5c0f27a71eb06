// The editor changes an existing card on a user's instruction, limited to the parts the user selected (the whole
// card, its basic fields, or single steps). The model answers with patches or with a whole card; only the selected
// parts of its result are merged into the current card, tool actions are checked against the known tools, step ids
// are repaired, and the result is reviewed. Blocking and streamed forms; the editor holds no state.
#pragma once

#include <array>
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

inline constexpr std::string_view kEditorPromptFile = "skill_editor_prompt.md";
inline constexpr std::size_t kEditMessageChunkChars = 12;

inline constexpr std::array<std::string_view, 11> kBasicFields = {"goal",
                                                                  "name",
                                                                  "version",
                                                                  "description",
                                                                  "required_info",
                                                                  "response_rules",
                                                                  "business_domain",
                                                                  "trigger_intents",
                                                                  "interruption_policy",
                                                                  "slot_filling_policy",
                                                                  "user_utterance_examples"};
inline constexpr std::array<std::string_view, 11> kNodeFields = {
    "name",        "type",         "node_id",         "metadata",        "optional",          "condition",
    "instruction", "retry_policy", "allowed_actions", "knowledge_scope", "expected_user_info"};

inline constexpr std::string_view kEditRepairInstruction =
    "请基于 current_skill、instruction 和 target_paths 修复上一次输出。只输出合法 JSON，可以使用 patches "
    "做局部修改，或返回完整 draft_skill。";

// The request's targets: its non-blank target_paths, else its target_path (else "all"); "all" alone when named.
std::vector<std::string> target_paths(const SkillRewriteRequest& request);

// The user message of the first call: current card, instruction, targets, the last conversation items and the
// whole tool list.
Json edit_payload(const SkillRewriteRequest& request);

// The paths at which two cards differ: "basic" for any basic field, then "nodes[I]" for each differing step.
std::vector<std::string> changed_paths(const SkillCard& before, const SkillCard& after);

// The candidate's selected parts merged into the current card. Throws SkillCardError for an invalid result.
SkillCard merge_targets(const SkillCard& current, const SkillCard& candidate, const std::vector<std::string>& targets);

// A model answer made the edit's answer. Throws SkillCardError (or AnswerFormatError) for an unusable answer.
SkillRewriteResponse normalize_response(const Json& answer, const SkillRewriteRequest& request);

class SkillEditor {
 public:
  // The references must outlive the editor. `chunk_pause` follows each message chunk of the streamed form.
  SkillEditor(const config::Settings& settings, const security::SecretContext& secrets,
              std::filesystem::path resource_dir, std::chrono::milliseconds chunk_pause = kStreamInterval);

  // The blocking edit: one JSON call (with the gateway's repairs), the normaliser and the review. Throws LLMError
  // when the call fails and the normaliser's failure on the first answer.
  SkillRewriteResponse rewrite(const SkillRewriteRequest& request, const db::ModelConfig& config) const;

  // The streamed edit, ending with `complete`. Returns false when the sink stopped it. Failures of the answer and
  // of its one repair keep the current card; failures before the first event and inside the review are thrown.
  bool stream_text(const SkillRewriteRequest& request, const db::ModelConfig& config, const SkillEventSink& emit) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
  std::chrono::milliseconds chunk_pause_;
};

}  // namespace quorvia::skills
