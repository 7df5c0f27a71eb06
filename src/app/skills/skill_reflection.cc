/*
 * Has the model judge a skill card in rounds, each corrected card becoming the next round's
 * candidate. run_skill_review keeps the state in one Running value and a history list; the helpers
 * turn the model's JSON into warnings, status texts and request fields. A round sends its status,
 * makes one model call, records the outcome, then either ends or replaces Running with what the
 * caller's normaliser made of the correction. Endings other than a stop go through end_with, so
 * the normaliser's last call carries the kept card. A false from the sink leaves at once, without
 * that call.
 */
#include "app/skills/skill_reflection.h"

#include <algorithm>
#include <exception>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/skills/llm_limits.h"

namespace quorvia::skills {

namespace {

// Limits only the status events: with six failed rubrics the first four are shown, while the
// history and the warnings still draw on all six.
constexpr std::size_t kShownFindings = 4;

// Matches the trimmed name exactly. A name outside kRubrics is shown as the model wrote it, and a
// missing or blank one gets the placeholder.
std::string rubric_label(const Json& result) {
  const std::string name = text::trim(json::value_text(json::member(result, "name")));
  for (const Rubric& rubric : kRubrics) {
    if (rubric.name == name) return std::string(rubric.label);
  }
  return name.empty() ? std::string("未知 Rubric") : name;
}

// "issue" is read only when "finding" is blank. The result can still be empty, so review_warnings
// checks it before building a warning.
std::string rubric_finding(const Json& result) {
  std::string finding = text::trim(json::value_text(json::member(result, "finding")));
  if (finding.empty()) finding = text::trim(json::value_text(json::member(result, "issue")));
  return finding;
}

// Anything but a true "passed" counts as failed, so a missing flag or the string "yes" fails the
// rubric; entries that are not objects are skipped.
std::vector<Json> failed_rubrics(const Json& review) {
  std::vector<Json> failed;
  const Json& results = json::member(review, "rubric_results");
  if (!results.is_array()) return failed;
  for (const Json& result : results) {
    if (result.is_object() && !json::is_true(result, "passed")) failed.push_back(result);
  }
  return failed;
}

// Collects in a fixed order: source warnings, plain warnings, then failed rubrics blamed on the
// source. Duplicates are dropped after the prefix is added and only within this one review, so a
// text present in both lists stays twice, once with the prefix and once without.
std::vector<std::string> review_warnings(const Json& review, const std::string& source_label) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    std::string trimmed = text::trim(text);
    if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  };
  const std::string prefix = source_label + "本身可能存在问题：";
  for (const char* key : {"source_warnings", "warnings"}) {
    const Json& list = json::member(review, key);
    if (!list.is_array()) continue;
    for (const Json& item : list) {
      const std::string text = text::trim(json::value_text(item));
      if (!text.empty()) add(std::string(key) == "source_warnings" ? prefix + text : text);
    }
  }
  for (const Json& result : failed_rubrics(review)) {
    const std::string finding = rubric_finding(result);
    if (text::trim(json::value_text(json::member(result, "origin"))) == "source_input" && !finding.empty()) {
      add(prefix + rubric_label(result) + " - " + finding);
    }
  }
  return out;
}

// Leaves out the corrected card and the warnings, because the next request carries the current
// ones in fields of their own.
Json history_item(const Json& review) {
  Json failed = Json::array();
  for (const Json& result : failed_rubrics(review)) {
    failed.push_back({{"name", json::value_text(json::member(result, "name"))},
                      {"finding", rubric_finding(result)},
                      {"origin", json::value_text(json::member(result, "origin"))}});
  }
  return {{"passed", json::truthy(json::member(review, "passed"))},
          {"summary", json::value_text(json::member(review, "summary"))},
          {"failed_rubrics", std::move(failed)}};
}

// The names sent here are the ones rubric_label looks up when the model repeats them in its
// results.
Json rubric_list() {
  Json list = Json::array();
  for (const Rubric& rubric : kRubrics) list.push_back({{"name", rubric.name}, {"label", rubric.label}});
  return list;
}

std::string rubric_scope() {
  std::vector<std::string> labels;
  for (const Rubric& rubric : kRubrics) labels.emplace_back(rubric.label);
  return "校验范围：" + text::join(labels, "、");
}

Json suggestions_json(const std::vector<ToolSuggestion>& suggestions) {
  Json list = Json::array();
  for (const ToolSuggestion& s : suggestions) list.push_back(rec::to_json(s));
  return list;
}

// Works on its own copy, so the running suggestions stay unchanged until a normalised correction
// replaces them. Mentions that are not objects are dropped; duplicates are left in for the
// normaliser.
Json with_mentions(Json suggestions, const Json& review) {
  const Json& mentions = json::member(review, "tool_mentions");
  if (mentions.is_array()) {
    for (const Json& mention : mentions) {
      if (mention.is_object()) suggestions.push_back(mention);
    }
  }
  return suggestions;
}

Json to_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// Replaced as a whole after a correction, so the card, warnings and suggestions come from the same
// normalisation.
struct Running {
  Json card;
  std::vector<std::string> warnings;
  Json suggestions;

  // Extra warnings go after the running ones, in a copy, so building an answer does not change the
  // state.
  Json answer(const std::vector<std::string>& extra_warnings, Json mentions) const {
    std::vector<std::string> all = warnings;
    all.insert(all.end(), extra_warnings.begin(), extra_warnings.end());
    return {{"draft_skill", card}, {"warnings", to_list(all)}, {"tool_mentions", std::move(mentions)}};
  }
};

}  // namespace

bool run_skill_review(llm::LLMClient& client, const std::filesystem::path& resource_dir, const ReviewInput& input,
                      const ReviewNormaliser& normalise, const SkillEventSink& emit) {
  // Read before the first status, so a missing prompt file throws with no event sent and no model
  // call made.
  const std::string system_prompt = llm::read_prompt(kReflectionPromptFile, resource_dir);
  const std::string source_label = input.source_kind == "rewrite" ? "原始技能" : "原始文档";
  Running running{skill_card_to_json(input.candidate), input.warnings, suggestions_json(input.suggestions)};
  Json history = Json::array();

  // Drops the normaliser's return value, since the caller's function is expected to keep it, as
  // the adapter in reflect_skill_response_stream does. A throw from here leaves run_skill_review.
  // The constant true lets an ending be a single return.
  auto end_with = [&](const std::vector<std::string>& extra, const Json& mentions) {
    normalise(running.answer(extra, mentions));
    return true;
  };

  for (int round = 1; round <= kMaxReflectionRounds; ++round) {
    const std::string counter = std::to_string(round) + "/" + std::to_string(kMaxReflectionRounds);
    // The second status is not sent once the first is refused, and a stop here costs no model
    // call.
    if (!send_status(emit, "正在校验技能结果（" + counter + "）") || !send_status(emit, rubric_scope())) return false;

    const Json request = {{"source_kind", input.source_kind},
                          {"source", input.source},
                          {"candidate_skill", running.card},
                          {"current_warnings", to_list(running.warnings)},
                          {"tool_suggestions", running.suggestions},
                          {"rubrics", rubric_list()},
                          {"reflection_round", round},
                          {"max_reflection_rounds", kMaxReflectionRounds},
                          {"reflection_history", history}};
    // Keeps the card from before this round and passes the running suggestions without this
    // answer's mentions. After a failed correction the running warnings already include those of
    // this review.
    auto give_up = [&](const std::string& error) {
      if (!send_status(emit, "校验失败，保留当前技能草稿")) return false;
      return end_with({"模型校验未能完成，已保留当前技能草稿：" + error}, running.suggestions);
    };
    Json review;
    try {
      const observability::LlmOperation operation{std::string(kSkillReflectionOperation)};
      review = read_answer_object(client.generate_text(system_prompt, request), "反思模型输出不是 JSON object");
    } catch (const llm::LLMError& error) {
      return give_up(error.what());
    } catch (const AnswerFormatError& error) {
      return give_up(error.what());
    }

    history.push_back(history_item(review));
    // Added before the pass check, so a passing review delivers its warnings too, and the
    // normaliser receives them along with a correction.
    for (std::string& warning : review_warnings(review, source_label)) running.warnings.push_back(std::move(warning));
    const std::vector<Json> failed = failed_rubrics(review);
    for (std::size_t i = 0; i < failed.size() && i < kShownFindings; ++i) {
      if (!send_status(emit, "校验发现：" + rubric_label(failed[i]) + " - " + rubric_finding(failed[i]))) return false;
    }
    const std::string summary = text::trim(json::value_text(json::member(review, "summary")));
    if (!summary.empty() && !send_status(emit, "校验结论：" + summary)) return false;

    // The overall flag alone decides: a failed rubric beside a true "passed" is shown to the user
    // but does not hold back the pass.
    if (json::is_true(review, "passed")) {
      if (!send_status(emit, "校验通过，技能草稿满足当前要求")) return false;
      return end_with({}, with_mentions(running.suggestions, review));
    }
    const Json& corrected = json::member(review, "draft_skill");
    // Ends the review here, since without a corrected card another round would judge the same one
    // again.
    if (!corrected.is_object()) {
      if (!send_status(emit, "校验未通过，但模型未返回可修正草稿")) return false;
      return end_with({"模型校验未通过，但未返回可修正 Skill Card，已保留当前草稿。"},
                      with_mentions(running.suggestions, review));
    }
    if (!send_status(emit, "校验未通过，正在应用第 " + std::to_string(round) + " 轮修正")) return false;
    ReviewedCard next;
    try {
      // May throw; running is assigned only afterwards, so a rejected correction leaves the
      // previous card in place for give_up.
      next = normalise(Json{{"draft_skill", corrected},
                            {"warnings", to_list(running.warnings)},
                            {"tool_mentions", with_mentions(running.suggestions, review)}});
    } catch (const SkillCardError& error) {
      // A corrected card that cannot be made valid is an unusable answer: the review keeps the card it had.
      return give_up(error.what());
    } catch (const AnswerFormatError& error) {
      return give_up(error.what());
    }
    // The normaliser was given the running warnings, so its list replaces them; appending would
    // repeat them.
    running = Running{skill_card_to_json(next.card), std::move(next.warnings), suggestions_json(next.suggestions)};
  }
  // Reached after the third correction was applied, so the kept card has not been judged itself.
  // Its mentions already went through the normaliser, hence no with_mentions. The warning text
  // spells out the 3 and must change together with kMaxReflectionRounds.
  if (!send_status(emit, "校验达到上限，保留最后一版技能草稿")) return false;
  return end_with({"模型校验已达到 3 轮上限，保留最后一版技能草稿。"}, running.suggestions);
}

}  // namespace quorvia::skills
