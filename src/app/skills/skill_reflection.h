// The self-review of a drafted or edited card: the model checks it against seven fixed rubrics and its source and
// either passes it or returns a corrected card, which the caller's normaliser makes valid before the next round (at
// most three). The review never rejects: every ending hands the last good card to the caller's normaliser, and
// findings about the source itself reach the user as warnings.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/llm/client.h"
#include "app/skills/drafting.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {

inline constexpr int kMaxReflectionRounds = 3;
inline constexpr std::string_view kReflectionPromptFile = "skill_reflection_prompt.md";

struct Rubric {
  std::string_view name;
  std::string_view label;
};
inline constexpr std::array<Rubric, 7> kRubrics = {{
    {"source_alignment", "来源一致性"},
    {"closed_loop", "闭环能力"},
    {"adaptive_progression", "自适应推进"},
    {"tool_grounding", "工具依据"},
    {"tool_call_format", "工具调用格式"},
    {"side_effect_confirmation", "副作用确认"},
    {"interruption_and_recovery", "中断恢复"},
}};

// What one review looks at. `source_kind` is "distill" or "rewrite"; `source` is the caller's payload.
struct ReviewInput {
  std::string source_kind;
  Json source = Json::object();
  SkillCard candidate;
  std::vector<std::string> warnings;
  std::vector<ToolSuggestion> suggestions;
};

// The running state of a review, as the caller's normaliser left it.
struct ReviewedCard {
  SkillCard card;
  std::vector<std::string> warnings;
  std::vector<ToolSuggestion> suggestions;
};

// The caller's normaliser seen by the review: an answer object ({draft_skill, warnings, tool_mentions}) in, its
// card, warnings and suggestions out. May throw (SkillCardError and the like) for a card it cannot make valid.
using ReviewNormaliser = std::function<ReviewedCard(const Json& answer)>;

// Runs the review, sending its status events to `emit`. Returns false when the sink asked to stop (nothing is
// then normalised); otherwise the last call of `normalise` gave the review's result. Throws the prompt file's
// failure before the first round, and a failure of the final normalisation.
bool run_skill_review(llm::LLMClient& client, const std::filesystem::path& resource_dir, const ReviewInput& input,
                      const ReviewNormaliser& normalise, const SkillEventSink& emit);

// The two forms over a caller's answer record R (with draft_skill, warnings and tool_suggestions) and its
// normaliser. The streamed form gives nullopt when the sink stopped it.
template <class R>
std::optional<R> reflect_skill_response_stream(llm::LLMClient& client, const std::filesystem::path& resource_dir,
                                               const ReviewInput& input,
                                               const std::function<R(const Json& answer)>& normalise,
                                               const SkillEventSink& emit) {
  std::optional<R> last;
  const ReviewNormaliser adapter = [&](const Json& answer) {
    last = normalise(answer);
    return ReviewedCard{last->draft_skill, last->warnings, last->tool_suggestions};
  };
  if (!run_skill_review(client, resource_dir, input, adapter, emit)) return std::nullopt;
  return last;
}

// The blocking form: the same review; status texts go to `on_status` when one is given.
template <class R>
R reflect_skill_response(llm::LLMClient& client, const std::filesystem::path& resource_dir, const ReviewInput& input,
                         const std::function<R(const Json& answer)>& normalise,
                         const std::function<void(const std::string&)>& on_status = nullptr) {
  const SkillEventSink sink = [&](std::string_view, const Json& data) {
    if (on_status) on_status(json::get_string(data, "text"));
    return true;
  };
  return std::move(*reflect_skill_response_stream<R>(client, resource_dir, input, normalise, sink));
}

}  // namespace quorvia::skills
