/*
 * Drives the distiller against a fake model and checks both what it returns and what it asked.
 * Each test queues replies in the order the chain will consume them, runs the blocking or the
 * streamed form, and then reads the recorded requests by index, so an extra or missing call shifts
 * every later expectation. A reply therefore has to be queued for the self-review as well as for
 * generation, unless the test wants that call to fail. The cases go down the fallback chain one
 * stage at a time, then cover the model input, early failures, the event stream and the treatment
 * of tools.
 */
#include "app/skills/skill_distiller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/errors.h"
#include "app/skills/drafting_test_support.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {
namespace skill_distiller_test {

using testing::FakeReply;
using testing_support::DraftingTest;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Builds one step with defaults. The keys of extra are written last, so they replace a default of
// the same name: passing an instruction for ask overrides "做 ask".
Json node(const std::string& id, Json actions, Json extra = Json::object()) {
  Json n = {{"node_id", id},
            {"name", id},
            {"type", "collect_info"},
            {"instruction", "做 " + id},
            {"allowed_actions", actions}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

// A two-step card, ask leading to reply, that gets through the normaliser as it stands. Tests that
// need a rejected card start from this one and spoil a single edge, so the failure has one known
// cause.
Json card_answer(const std::string& name = "退款流程") {
  return {{"draft_skill",
           {{"skill_id", "refund_flow"},
            {"name", name},
            {"nodes", {node("ask", {"ask_user"}), node("reply", {"answer_user"})}},
            {"edges", {{{"source_node_id", "ask"}, {"next_node_id", "reply"}}}},
            {"start_node_id", "ask"},
            {"terminal_node_ids", {"reply"}}}},
          {"warnings", Json::array()}};
}

// A review verdict that passes and carries no card. One such reply ends the self-review, which is
// why a clean run costs exactly one request more than its generation.
const Json kPass = {{"passed", true}, {"summary", "通过"}};

class SkillDistillerTest : public DraftingTest {
 protected:
  SkillDistillerTest() {
    request_.tenant_id = "t";
    request_.title = "退款处理";
    request_.business_domain = "after_sales";
    request_.raw_content = "查询订单，确认后退款。";
  }

  SkillDistiller distiller() const {
    // A zero pause keeps the streamed tests from waiting after each re-sent chunk.
    return SkillDistiller(settings_, secrets_, resources_.path(), std::chrono::milliseconds(0));
  }
  SkillDistillResponse distill() const { return distiller().distill(request_, config_); }
  bool stream() { return distiller().stream_text(request_, config_, recorder()); }

  // Read when distill() or stream() is called, so a test may change it up to that point.
  SkillDistillRequest request_;
};

TEST_F(SkillDistillerTest, FencedAnswerWithProseIsParsedAndReviewed) {
  // The JSON sits in a code fence between two sentences of prose. Parsing must cut it out by
  // itself, because no repair reply is queued and the count below allows only generation and
  // review.
  answer_text("好的，以下是结果：\n```json\n" + card_answer().dump() + "\n```\n希望有帮助");
  answer(kPass);
  const SkillDistillResponse result = distill();
  EXPECT_EQ(result.draft_skill.skill_id, "refund_flow");
  ASSERT_EQ(model_.request_count(), 2u);
  const Json first = user_payload(0);
  // The first call sends plain text, while the later calls send a JSON object that can be indexed
  // by key.
  ASSERT_TRUE(first.is_string());
  EXPECT_TRUE(first.get<std::string>().starts_with("技能标题：退款处理\n业务领域：after_sales\n原始流程：\n查询订单"));
  EXPECT_EQ(user_payload(1)["source"]["title"], "退款处理");
  expect_every_request_asks_8192();
}

TEST_F(SkillDistillerTest, RepairAfterAnAnswerThatIsNoJson) {
  answer_text("不是 JSON");
  answer(card_answer("修复后"));
  answer(kPass);
  const SkillDistillResponse result = distill();
  EXPECT_EQ(result.draft_skill.name, "修复后");
  ASSERT_EQ(model_.request_count(), 3u);
  const Json repair = user_payload(1);
  // The repair request hands back the unusable text unchanged, together with its error and the
  // original content, so the model can correct its answer without losing the source.
  EXPECT_EQ(repair["previous_output"], "不是 JSON");
  EXPECT_EQ(repair["repair_attempt"], 1);
  EXPECT_EQ(repair["repair_instruction"], kRepairInstruction);
  EXPECT_FALSE(repair["previous_error"].get<std::string>().empty());
  EXPECT_EQ(repair["raw_content"], request_.raw_content);
}

TEST_F(SkillDistillerTest, StagedGenerationAfterTwoFailedRepairs) {
  Json bad = card_answer();
  // A textual priority leaves the answer valid JSON but makes the normaliser refuse the card. The
  // two bad answers use different words, "high" and "low", so the test can tell whose error is
  // passed on.
  bad["draft_skill"]["edges"][0]["priority"] = "high";
  answer_text("x");
  answer(bad);
  Json bad2 = card_answer();
  bad2["draft_skill"]["edges"][0]["priority"] = "low";
  answer(bad2);
  // Outline, then an expansion per step: the second is no JSON; then a final review that cannot be parsed.
  answer(card_answer("大纲"));
  // Only the instruction differs from the outline's ask step, and the warning must travel from
  // this single expansion into the final response.
  answer(Json{{"node", node("ask", {"ask_user"}, {{"instruction", "扩写后的提问"}})}, {"warnings", {"扩写提示"}}});
  answer_text("无法扩写");
  answer_text("最终检查也失败");
  answer(kPass);
  const SkillDistillResponse result = distill();
  // One generation, two repairs, one outline, two expansions, one final review and one self-review
  // make eight.
  ASSERT_EQ(model_.request_count(), 8u);
  const Json outline = user_payload(3);
  EXPECT_EQ(outline["generation_mode"], "outline_only");
  // The outline is told the error of the last repair, "low", and not that of the repair before it.
  EXPECT_EQ(outline["previous_error"], "edge priority must be a number: low");
  const Json expand = user_payload(5);
  EXPECT_EQ(expand["generation_mode"], "expand_node");
  // The index in the payload counts from zero, while the warning shown to the user counts from
  // one: index 1 here is 节点 2 in the text checked below.
  EXPECT_EQ(expand["target_node_index"], 1);
  EXPECT_EQ(expand["target_node"]["node_id"], "reply");
  EXPECT_EQ(expand["current_draft"]["nodes"][0]["node_id"], "ask");
  // The first step was already expanded when this request was sent, yet the draft in it still
  // shows the outline's instruction. Expansions work from the outline, not from each other's
  // results.
  EXPECT_FALSE(expand["current_draft"]["nodes"][0]["instruction"].get<std::string>().starts_with("扩写后"));
  EXPECT_EQ(user_payload(6)["generation_mode"], "final_review");
  // The final review could not be parsed, so the assembled card stands: the outline's name, the
  // expanded first step and the outline's second step.
  EXPECT_EQ(result.draft_skill.name, "大纲");
  EXPECT_TRUE(result.draft_skill.nodes[0].instruction.starts_with("扩写后的提问"));
  EXPECT_TRUE(has(result.warnings, "扩写提示"));
  bool expansion_warning = false;
  // Only the prefix is compared, since the rest of the warning is the error text of the failed
  // expansion.
  for (const std::string& w : result.warnings)
    expansion_warning = expansion_warning || w.starts_with("模型未能扩写节点 2，已保留大纲节点：");
  EXPECT_TRUE(expansion_warning);
}

TEST_F(SkillDistillerTest, EveryCallFailingGivesTheFallbackCard) {
  // No reply has been queued, so each call to the model fails.
  const SkillDistillResponse result = distill();
  // Generation, the first repair (a model failure ends the repair), the outline, the review.
  EXPECT_EQ(model_.request_count(), 4u);
  EXPECT_EQ(result.draft_skill.start_node_id, "understand_request");
  ASSERT_EQ(result.draft_skill.nodes.size(), 2u);
  // The order is fixed too: the warning about the fallback card comes before the one about the
  // failed review, as the two stages run.
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_TRUE(result.warnings[0].starts_with("模型多轮生成未能完成，已使用最低可运行草稿："));
  EXPECT_TRUE(result.warnings[1].starts_with("模型校验未能完成，已保留当前技能草稿："));
  expect_every_request_asks_8192();
}

TEST_F(SkillDistillerTest, ModelInputListsTheCatalogueAndCountsTheRest) {
  std::vector<Json> tools;
  // Sixty tools go beyond what the input spells out. The closing line counts 12 left over, so 48
  // are listed, and order.query must rank among them.
  for (int i = 0; i < 60; ++i) tools.push_back(Json{{"name", "t" + std::to_string(i)}});
  // The schema declares note first, without a type and not required. The expected text puts the
  // required order_id ahead of it and prints the missing type as any.
  tools[0] = Json{{"name", "order.query"},
                  {"display_name", "订单查询"},
                  {"description", "按订单号查询"},
                  {"requires_confirmation", true},
                  {"input_schema",
                   {{"properties", {{"note", {{"description", "备注"}}}, {"order_id", {{"type", "string"}}}}},
                    {"required", {"order_id"}}}}};
  request_.available_tools = tools;
  const std::string text = distill_model_input(request_, distill_catalogue(request_));
  EXPECT_NE(
      text.find(
          "- order.query（订单查询）：按订单号查询\n  输入参数：order_id (string, 必填)；note (any, 可选) - 备注\n"
          "  调用前需要用户确认。"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with("另有 12 个与当前流程相关性较低的工具未展开；不得猜测或调用未列出的工具。"));

  request_.available_tools.clear();
  // A title of one space counts as blank and becomes 新SOP, and a missing domain removes its whole
  // line instead of leaving an empty label.
  request_.title = " ";
  request_.business_domain = std::nullopt;
  EXPECT_EQ(distill_model_input(request_, {}),
            "技能标题：新SOP\n原始流程：\n查询订单，确认后退款。\n可用工具（只选择与原始流程语义匹配的工具）：\n"
            "无可用工具。流程需要外部接口时，请指出缺少的接口，不要臆造工具。");
}

TEST_F(SkillDistillerTest, FailuresBeforeTheFirstEventSendNoRequest) {
  remove_prompt("skill_distiller_prompt.md");
  EXPECT_THROW(distill(), std::filesystem::filesystem_error);
  EXPECT_THROW(stream(), std::filesystem::filesystem_error);
  // The prompt is put back so that the next two calls get past it and fail on the client, which
  // cannot be built from an empty key.
  resources_.write_file("app/llm/prompts/skill_distiller_prompt.md", "p");
  config_.api_key_encrypted = "";
  EXPECT_THROW(distill(), llm::LLMError);
  EXPECT_THROW(stream(), llm::LLMError);
  EXPECT_EQ(model_.request_count(), 0u);
  // Both failures must come before the first status, so that a caller of the streamed form can
  // still report them as an ordinary error.
  EXPECT_TRUE(events_.empty());
}

TEST_F(SkillDistillerTest, StreamOfAGoodFirstAnswer) {
  const std::string text = card_answer().dump();
  // The answer arrives in two pieces, which must be forwarded in order and joined before they are
  // parsed.
  model_.push(FakeReply::stream_text({text.substr(0, 20), text.substr(20)}));
  answer(kPass);
  ASSERT_TRUE(stream());
  EXPECT_EQ(
      statuses(),
      (std::vector<std::string>{
          "模型正在规划技能结构", "正在校验模型输出结构", "正在校验步骤闭环与工具接入", "正在校验技能结果（1/3）",
          "校验范围：来源一致性、闭环能力、自适应推进、工具依据、工具调用格式、副作用确认、中断恢复", "校验结论：通过",
          "校验通过，技能草稿满足当前要求", "正在整理校验后的技能草稿", "校验完成，已完成 Skill Card 结构化"}));
  // When the first answer is usable and the review changes nothing, the client keeps the model's
  // own text: nothing is re-sent and no reset is needed.
  EXPECT_EQ(joined("chunk"), text);
  for (const auto& e : events_) EXPECT_NE(e.name, "chunk_reset");
  EXPECT_EQ(events_.back().name, "complete");
  EXPECT_EQ(events_.back().data["draft_skill"]["skill_id"], "refund_flow");
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body["stream"], true);
  // Only generation is streamed. The review asks for a whole answer, and its progress reaches the
  // client as statuses.
  EXPECT_FALSE(requests[1].body.value("stream", false));
  expect_every_request_asks_8192();
}

TEST_F(SkillDistillerTest, StreamAfterABrokenFirstAnswerResendsTheResult) {
  // Joined, the pieces read {"draft_skill": oops, which is no JSON, but the client has already
  // been sent them as chunks.
  model_.push(FakeReply::stream_text({"{\"draft_skill\": ", "oops"}));
  answer(card_answer("修复"));
  Json corrected = card_answer("校验修正")["draft_skill"];
  // The first review round refuses the repaired card and supplies its own, and the second round,
  // answered by kPass, accepts that one.
  answer(Json{{"passed", false}, {"draft_skill", corrected}});
  answer(kPass);
  ASSERT_TRUE(stream());
  EXPECT_EQ(user_payload(1)["previous_output"], "{\"draft_skill\": oops");
  std::vector<std::size_t> resets;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].name == "chunk_reset") resets.push_back(i);
  }
  ASSERT_EQ(resets.size(), 2u);
  const Json complete = events_.back().data;
  EXPECT_EQ(complete["draft_skill"]["name"], "校验修正");
  // After the resets, the text the client is left with must equal the data of the complete event,
  // printed with an indent of 2. The broken first answer must not remain in it.
  EXPECT_EQ(joined("chunk"), json::dump_pretty(complete, 2));
  for (std::size_t i = resets[1] + 1; i + 2 < events_.size(); ++i) {
    if (events_[i].name == "chunk") {
      // The limit is kDistillChunkChars and counts characters, not bytes; a Chinese character
      // takes three bytes in UTF-8, so a byte count would fail here.
      EXPECT_LE(text::length(events_[i].data["content"].get<std::string>()), 18u);
    }
  }
  for (std::size_t i = 1; i < model_.request_count(); ++i)
    EXPECT_FALSE(model_.requests()[i].body.value("stream", false));
  EXPECT_TRUE(has(statuses(), "模型输出需要修复，正在重试"));
  EXPECT_FALSE(has(statuses(), "模型修复失败，改用分段生成"));
}

TEST_F(SkillDistillerTest, AStopDuringTheFirstStreamSendsNoFurtherRequest) {
  model_.push(FakeReply::stream_text({"{\"a\"", ": 1", "}"}, std::chrono::milliseconds(20)));
  int chunks = 0;
  const bool finished = distiller().stream_text(request_, config_, [&](std::string_view name, const Json&) {
    if (name == "chunk") ++chunks;
    // Statuses before the first chunk pass, since 0 < 1. The first chunk raises the counter to 1
    // and the sink then asks to stop.
    return chunks < 1;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(chunks, 1);
  // A stop is not a failed answer, so neither a repair nor a review may follow it.
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(SkillDistillerTest, ReviewWithAnInvalidCorrectionKeepsTheDraft) {
  answer(card_answer());
  Json bad = card_answer("坏的")["draft_skill"];
  bad["edges"][0]["priority"] = "high";
  // The review refuses the draft but offers a card that the normaliser rejects. The draft must
  // survive, with the normaliser's message appended to the warning.
  answer(Json{{"passed", false}, {"draft_skill", bad}});
  const SkillDistillResponse result = distill();
  EXPECT_EQ(result.draft_skill.name, "退款流程");
  EXPECT_TRUE(has(result.warnings, "模型校验未能完成，已保留当前技能草稿：edge priority must be a number: high"));
}

TEST_F(SkillDistillerTest, ChineseRefundSopWithToolsAndMentions) {
  request_.title = "退款 SOP";
  request_.raw_content =
      "1. 查询订单：调用 order.query 查询订单状态。\n2. 确认：向用户确认订单和退款金额。\n3. 退款：调用 refund.apply "
      "提交退款。\n4. 反馈：告知退款结果，并调用 /api/mock/refund/notify 发送通知；如需要可用短信工具提醒。";
  const Json schema = {{"type", "object"}, {"properties", {{"order_id", {{"type", "string"}}}}}};
  request_.available_tools = {Json{{"id", "tool-1"}, {"name", "order.query"}, {"input_schema", schema}},
                              Json{{"id", "tool-2"}, {"name", "refund.apply"}, {"requires_confirmation", true}}};
  // The answer names four tools with three fates. order.query and refund.apply are configured and
  // stay. refund.notify is unknown but fully described, so it becomes a suggestion and its action
  // is kept. sms.send has only a name and a display name, so its action is removed and warnings
  // explain why.
  const Json model_answer = {
      {"draft_skill",
       {{"skill_id", "refund_sop"},
        {"name", "退款 SOP"},
        {"required_info", {"order_id"}},
        {"nodes",
         {node("query_order", {"ask_user", "call_tool:order.query"}, {{"expected_user_info", {"order_id"}}}),
          node("confirm", {"ask_user"}, {{"expected_user_info", {"order_confirmed"}}}),
          node("refund", {"call_tool:refund.apply", "call_tool:refund.notify", "call_tool:sms.send"}),
          node("feedback", {"ask_user"})}},
        {"edges",
         {{{"source_node_id", "query_order"}, {"next_node_id", "confirm"}},
          {{"source_node_id", "confirm"}, {"next_node_id", "refund"}, {"condition", "order_confirmed=true"}},
          {{"source_node_id", "refund"}, {"next_node_id", "feedback"}}}},
        {"start_node_id", "query_order"},
        {"terminal_node_ids", {"feedback"}}}},
      {"tool_mentions",
       {{{"name", "refund.notify"},
         {"display_name", "退款通知"},
         {"url", "https://backend.example/api/mock/refund/notify"},
         {"method", "post"},
         {"input_schema", schema},
         {"output_schema", {{"type", "object"}, {"properties", {{"ok", {{"type", "boolean"}}}}}}}},
        {{"name", "sms.send"}, {"display_name", "短信工具"}}}}};
  answer(model_answer);
  answer(kPass);
  const SkillDistillResponse result = distill();
  const SkillCard& card = result.draft_skill;
  // The model gave the last step only ask_user; the normaliser must add answer_user so that the
  // flow can end with a reply.
  EXPECT_TRUE(has(card.nodes.back().allowed_actions, "answer_user"));
  const SkillGraphNode* refund = nullptr;
  for (const SkillGraphNode& n : card.nodes) {
    if (n.node_id == "refund") refund = &n;
  }
  ASSERT_NE(refund, nullptr);
  // The condition stands on the edge from confirm to refund. It must also appear in the
  // instruction of the refund step, because that step calls the tools.
  EXPECT_NE(refund->instruction.find("调用工具前必须确认字段已满足：order_confirmed=true。"), std::string::npos);
  EXPECT_EQ(refund->allowed_actions,
            (std::vector<std::string>{"call_tool:refund.apply", "call_tool:refund.notify", "continue_flow"}));
  ASSERT_EQ(result.tool_suggestions.size(), 1u);
  EXPECT_EQ(result.tool_suggestions[0].name, "refund.notify");
  EXPECT_EQ(result.tool_suggestions[0].resolution_status, "new_candidate");
  // The model wrote the method in lower case.
  EXPECT_EQ(result.tool_suggestions[0].method, "POST");
  // The incomplete mention is reported twice from two angles: what it lacks to become a
  // suggestion, and, in the next check, that its action was taken out of the step.
  EXPECT_TRUE(has(result.warnings,
                  "模型提到了可能的工具「短信工具」，但当前不能新增：缺少可访问接口地址或路径；缺少输入参数结构；"
                  "缺少返回结果结构。"));
  EXPECT_TRUE(has(result.warnings,
                  "技能草稿引用了未配置工具 sms.send，已移出 allowed_actions；如确需该工具，模型必须在 "
                  "tool_mentions 中提供来自原文的完整工具提及。"));
  // The review was shown the card and the suggestion as it stood.
  const Json review = user_payload(1);
  EXPECT_EQ(review["tool_suggestions"][0]["name"], "refund.notify");
  const Json first = user_payload(0);
  // Without a display name or description the entry is the bare name, directly followed by the
  // confirmation line.
  EXPECT_NE(first.get<std::string>().find("- refund.apply\n  调用前需要用户确认。"), std::string::npos);
}

}  // namespace skill_distiller_test
}  // namespace quorvia::skills
