/*
 * Runs the review against scripted model replies and checks three things: the status texts, the
 * requests the model received and the normalised result. The fixture builds a valid starting card,
 * and each test queues its replies in the order the rounds will use them before it starts the
 * review. Afterwards statuses() and user_payload(i) give back what was sent. The real normaliser
 * is used throughout, so a corrected card passes or fails as normalize_response decides.
 */
#include "app/skills/skill_reflection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/llm/client.h"
#include "app/skills/card_normaliser.h"
#include "app/skills/drafting_test_support.h"
#include "app/skills/llm_limits.h"

namespace quorvia::skills {
namespace skill_reflection_test {

using testing_support::DraftingTest;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// start_ is both the candidate under review and the reference for tests that expect the card to be
// kept.
class SkillReflectionTest : public DraftingTest {
 protected:
  SkillReflectionTest() {
    request_.tenant_id = "t";
    request_.title = "退款";
    request_.raw_content = "查询订单后退款";
    // Normalising an empty object yields a valid card without a model call. request_ must be
    // filled first, because the normaliser reads it.
    start_ = normalize_response(Json::object(), request_);
  }

  // Carries one warning from the start, so tests can see that earlier warnings survive and come
  // first.
  ReviewInput input() const {
    return ReviewInput{"distill", Json{{"title", "退款"}}, start_.draft_skill, {"已有提示"}, start_.tool_suggestions};
  }

  // The dereference relies on recorder() letting the review run to its end; a sink that stops
  // would leave the optional empty.
  SkillDistillResponse review() {
    llm::LLMClient client(skill_model_config(config_), settings_, secrets_);
    const std::function<SkillDistillResponse(const Json&)> normalise = [&](const Json& a) {
      return normalize_response(a, request_);
    };
    return *reflect_skill_response_stream<SkillDistillResponse>(client, resources_.path(), input(), normalise,
                                                                recorder());
  }

  // Changes only the name of a valid card, so the name in a result tells which round's card was
  // kept.
  Json corrected(const std::string& name) const {
    Json card = skill_card_to_json(start_.draft_skill);
    card["name"] = name;
    return card;
  }

  SkillDistillRequest request_;
  SkillDistillResponse start_;
};

TEST_F(SkillReflectionTest, PassInTheFirstRoundSendsItsEventsAndOneRequest) {
  // A failed rubric beside an overall pass: the finding is shown, yet the review ends in round
  // one. The rubric has no origin, so it adds no warning and the result holds just the initial
  // one.
  answer(Json{{"passed", true},
              {"summary", " 结构完整 "},
              {"rubric_results", {{{"name", "closed_loop"}, {"passed", false}, {"finding", "可补充"}}}}});
  const SkillDistillResponse result = review();
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            "正在校验技能结果（1/3）",
                            "校验范围：来源一致性、闭环能力、自适应推进、工具依据、工具调用格式、副作用确认、中断恢复",
                            "校验发现：闭环能力 - 可补充", "校验结论：结构完整", "校验通过，技能草稿满足当前要求"}));
  ASSERT_EQ(model_.request_count(), 1u);
  const Json request = user_payload(0);
  EXPECT_EQ(request["source_kind"], "distill");
  EXPECT_EQ(request["candidate_skill"]["skill_id"], start_.draft_skill.skill_id);
  EXPECT_EQ(request["current_warnings"], Json({"已有提示"}));
  EXPECT_EQ(request["rubrics"].size(), 7u);
  // Index 6 is the last of the seven rubrics, so this also checks that the list keeps the order of
  // kRubrics.
  EXPECT_EQ(request["rubrics"][6], Json({{"name", "interruption_and_recovery"}, {"label", "中断恢复"}}));
  EXPECT_EQ(request["reflection_round"], 1);
  EXPECT_EQ(request["max_reflection_rounds"], 3);
  EXPECT_FALSE(request.contains("reflection_history"));  // an empty list is left out of the payload
  EXPECT_EQ(result.warnings, std::vector<std::string>{"已有提示"});
  expect_every_request_asks_8192();
}

TEST_F(SkillReflectionTest, ThreeCorrectionsReachTheLimitWithHistory) {
  // Each reply fails the card but offers a usable one: the rounds judge the starting card, then 一,
  // then 二, and 三 is kept without being judged.
  for (const char* name : {"一", "二", "三"}) {
    answer(Json{{"passed", false}, {"summary", "需修正"}, {"draft_skill", corrected(name)}});
  }
  const SkillDistillResponse result = review();
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_EQ(result.draft_skill.name, "三");
  EXPECT_TRUE(has(result.warnings, "模型校验已达到 3 轮上限，保留最后一版技能草稿。"));
  const Json third = user_payload(2);
  EXPECT_EQ(third["reflection_round"], 3);
  EXPECT_EQ(third["candidate_skill"]["name"], "二");
  // The third request is built before its own answer is recorded, so it holds the outcomes of
  // rounds one and two only.
  ASSERT_EQ(third["reflection_history"].size(), 2u);
  EXPECT_EQ(third["reflection_history"][0]["summary"], "需修正");
  EXPECT_TRUE(has(statuses(), "校验未通过，正在应用第 3 轮修正"));
  EXPECT_EQ(statuses().back(), "校验达到上限，保留最后一版技能草稿");
}

TEST_F(SkillReflectionTest, FailedRubricsFindingsLabelsAndSourceWarnings) {
  // Of the seven results one has a true "passed" and is skipped; the string "yes" is not true and
  // counts as failed. That leaves six failures, of which the first four (the issue text, f2, f3,
  // f4) are shown. With no draft_skill in the reply the review ends after this round.
  answer(Json{{"passed", false},
              {"source_warnings", {"原文缺少时限", " "}},
              {"warnings", {"提示甲", "提示甲"}},
              {"rubric_results",
               {{{"name", "source_alignment"}, {"issue", "退款条件不明"}, {"origin", " source_input "}},
                {{"name", "closed_loop"}, {"passed", true}},
                {{"name", "my_rubric"}, {"passed", false}, {"finding", "f2"}},
                {{"passed", false}, {"finding", "f3"}, {"origin", "source_input"}},
                {{"name", "tool_grounding"}, {"passed", "yes"}, {"finding", "f4"}},
                {{"name", "tool_call_format"}, {"passed", false}, {"finding", "f5"}},
                {{"name", "closed_loop"}, {"passed", false}, {"finding", "f6"}}}}});
  const SkillDistillResponse result = review();
  const std::vector<std::string> s = statuses();
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string& t) { return t.starts_with("校验发现："); }), 4);
  EXPECT_TRUE(has(s, "校验发现：来源一致性 - 退款条件不明"));
  EXPECT_TRUE(has(s, "校验发现：my_rubric - f2"));
  EXPECT_TRUE(has(s, "校验发现：未知 Rubric - f3"));
  EXPECT_FALSE(has(s, "校验发现：工具调用格式 - f5"));  // beyond the first four
  EXPECT_TRUE(has(s, "校验未通过，但模型未返回可修正草稿"));
  // The order follows the collection: the initial warning, the source warning with its prefix, the
  // plain warning once although sent twice, the two findings whose origin is the source, then the
  // ending's own text. The blank entry is dropped, and f2, without an origin, stays a status only.
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"已有提示", "原始文档本身可能存在问题：原文缺少时限", "提示甲",
                                                       "原始文档本身可能存在问题：来源一致性 - 退款条件不明",
                                                       "原始文档本身可能存在问题：未知 Rubric - f3",
                                                       "模型校验未通过，但未返回可修正 Skill Card，已保留当前草稿。"}));
}

TEST_F(SkillReflectionTest, UnusableAnswersKeepTheRunningCard) {
  struct Case {
    const char* label;
    testing::FakeReply reply;
    std::string warning_start;
  };
  // A text priority is something the normaliser rejects, so this reply reads as a proper
  // correction but fails when it is applied.
  Json bad_card = corrected("坏卡");
  bad_card["edges"][0]["priority"] = "high";
  std::vector<Case> cases;
  cases.push_back({"not JSON", testing::FakeReply::text("我觉得很好"), "模型校验未能完成，已保留当前技能草稿："});
  cases.push_back({"a list", testing::FakeReply::text("[1]"),
                   "模型校验未能完成，已保留当前技能草稿：反思模型输出不是 JSON object"});
  cases.push_back({"model failure", testing::FakeReply::error(400, Json{{"error", {{"message", "boom"}}}}),
                   "模型校验未能完成，已保留当前技能草稿："});
  cases.push_back({"invalid correction",
                   testing::FakeReply::text(Json{{"passed", false}, {"draft_skill", bad_card}}.dump()),
                   "模型校验未能完成，已保留当前技能草稿：edge priority must be a number: high"});
  // An unusable answer ends the review at once, so each case uses up exactly one reply. The events
  // are cleared because all cases share one fixture.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    events_.clear();
    model_.push(std::move(c.reply));
    const SkillDistillResponse result = review();
    // The rejected card's name must not show up: running is replaced only after a successful
    // normalisation.
    EXPECT_EQ(result.draft_skill.name, start_.draft_skill.name);
    EXPECT_EQ(statuses().back(), "校验失败，保留当前技能草稿");
    ASSERT_FALSE(result.warnings.empty());
    // Compares only the start, as the error text that follows is not spelled out for every case.
    EXPECT_TRUE(result.warnings.back().starts_with(c.warning_start)) << result.warnings.back();
  }
}

TEST_F(SkillReflectionTest, MissingPromptFailsBeforeAnyRequestAndAStopEndsAtOnce) {
  remove_prompt("skill_reflection_prompt.md");
  EXPECT_THROW(review(), std::filesystem::filesystem_error);
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(events_.empty());

  // Puts the prompt back, so that the refusing sink is what ends the second run and not the
  // missing file.
  resources_.write_file("app/llm/prompts/skill_reflection_prompt.md", "p");
  llm::LLMClient client(skill_model_config(config_), settings_, secrets_);
  int normalised = 0;
  const std::function<SkillDistillResponse(const Json&)> normalise = [&](const Json& a) {
    ++normalised;
    return normalize_response(a, request_);
  };
  // The sink refuses the very first status, which comes before the model call, so both the request
  // count and the normaliser count stay at zero.
  const auto stopped = reflect_skill_response_stream<SkillDistillResponse>(
      client, resources_.path(), input(), normalise, [](std::string_view, const Json&) { return false; });
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(normalised, 0);
}

TEST_F(SkillReflectionTest, BlockingFormRunsTheSameLoopWithMentionsResolvedAgain) {
  // start_ was normalised before this tool was listed, so the "existing" status below shows that
  // the mention was resolved by the final normalisation.
  request_.available_tools = {Json{{"name", "order.query"}}};
  // The bare string is not an object and is dropped, which leaves a single suggestion.
  answer(Json{{"passed", true}, {"tool_mentions", {{{"name", "order.query"}}, "skip"}}});
  llm::LLMClient client(skill_model_config(config_), settings_, secrets_);
  std::vector<std::string> seen;
  const std::function<SkillDistillResponse(const Json&)> normalise = [&](const Json& a) {
    return normalize_response(a, request_);
  };
  // The blocking form's own sink never stops the review, so it returns a plain value where the
  // streamed form returns an optional.
  const SkillDistillResponse result = reflect_skill_response<SkillDistillResponse>(
      client, resources_.path(), input(), normalise, [&](const std::string& text) { seen.push_back(text); });
  EXPECT_EQ(seen.back(), "校验通过，技能草稿满足当前要求");
  ASSERT_EQ(result.tool_suggestions.size(), 1u);
  EXPECT_EQ(result.tool_suggestions[0].resolution_status, "existing");
}

}  // namespace skill_reflection_test
}  // namespace quorvia::skills
