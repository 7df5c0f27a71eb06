/*
 * Checks the card normaliser from the outside, by handing small JSON answers to normalize_response
 * and comparing the card and warnings that come back; the fallback card and the warning compaction
 * are also called directly. The builders at the top make requests and steps with just the fields a
 * test cares about, and the readers flatten a card's steps and edges into lists of text that one
 * comparison can cover. Several tests feed the result back in, because a normalised card has to
 * come through a second run unchanged.
 */
#include "app/skills/card_normaliser.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/skills/flow_rules.h"

namespace quorvia::skills {
namespace {

// The default texts suit tests in which the request plays no part. The title has no ASCII
// characters, so the fallback skill id is a hash.
SkillDistillRequest request(std::string title = "退款处理", std::string raw = "查询订单；确认退款。反馈结果") {
  SkillDistillRequest r;
  r.tenant_id = "t";
  r.title = std::move(title);
  r.raw_content = std::move(raw);
  return r;
}

// Leaves out type and instruction, so those come from the fallback steps. Keys in extra are set
// last and override the ones made here.
Json step(const std::string& id, Json actions = Json::array(), Json extra = Json::object()) {
  Json s = {{"node_id", id}, {"name", id}, {"allowed_actions", std::move(actions)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

std::vector<std::string> ids(const SkillCard& card) {
  std::vector<std::string> out;
  for (const SkillGraphNode& n : card.nodes) out.push_back(n.node_id);
  return out;
}

// Writes each edge as source>next:priority, in card order, so a comparison covers ends, order and
// priorities together; labels and conditions are left out.
std::vector<std::string> edges(const SkillCard& card) {
  std::vector<std::string> out;
  for (const SkillGraphEdge& e : card.edges) {
    out.push_back(e.source_node_id + ">" + e.next_node_id + ":" + std::to_string(e.priority));
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A second run over the first run's answer, its suggestions handed back as mentions.
void expect_fixed_point(const SkillDistillResponse& first, const SkillDistillRequest& req) {
  // Without the mentions, a tool known only from the first answer would be unknown to the second
  // run, its action would be removed, and the cards would differ. Only the cards are compared, not
  // the warnings.
  Json mentions = Json::array();
  for (const ToolSuggestion& s : first.tool_suggestions) mentions.push_back(rec::to_json(s));
  const SkillDistillResponse second = normalize_response(
      Json{{"draft_skill", skill_card_to_json(first.draft_skill)}, {"tool_mentions", mentions}}, req);
  EXPECT_EQ(skill_card_to_json(second.draft_skill), skill_card_to_json(first.draft_skill));
}

TEST(SkillFallbackCard, TwoStepsFromTheRequest) {
  // The title mixes spaces, dashes and exclamation marks to show that each run becomes one
  // underscore and that none stays at the ends. In the content, "；" followed by a newline must not
  // leave a blank goal between the second and third clause.
  const SkillCard card = fallback_card(request("  Refund -- Flow!! v2 ", "第一步，第二步；\n第三步"));
  EXPECT_EQ(card.skill_id, "refund_flow_v2");
  EXPECT_EQ(card.name, "Refund -- Flow!! v2");
  EXPECT_EQ(card.business_domain, "general");
  EXPECT_EQ(card.goal, (std::vector<std::string>{"第一步", "第二步", "第三步"}));
  EXPECT_EQ(ids(card), (std::vector<std::string>{"understand_request", "reply_result"}));
  EXPECT_EQ(edges(card), std::vector<std::string>{"understand_request>reply_result:0"});
  EXPECT_EQ(card.terminal_node_ids, std::vector<std::string>{"reply_result"});
  EXPECT_EQ(card.response_rules[1], kAdaptiveFlowResponseRule);
  EXPECT_EQ(card.interruption_policy["user_wants_human"], "直接转人工。");

  const SkillCard chinese = fallback_card(request("退款处理", "内容"));
  // With no ASCII letter in the title, the id is "skill_" and eight hex digits. The next two
  // checks pin that it repeats for the same request and changes with the content alone.
  EXPECT_TRUE(std::regex_match(chinese.skill_id, std::regex("skill_[0-9a-f]{8}")));
  EXPECT_EQ(fallback_card(request("退款处理", "内容")).skill_id, chinese.skill_id);
  EXPECT_NE(fallback_card(request("退款处理", "别的内容")).skill_id, chinese.skill_id);

  // A blank title and empty content take the default name, description and four goals.
  const SkillCard blank = fallback_card(request("  ", ""));
  EXPECT_EQ(blank.name, "新技能");
  EXPECT_EQ(blank.description, "根据原始技能文本生成的流程。");
  EXPECT_EQ(blank.goal.size(), 4u);
  // This line and the next pin the two cuts: 200 letters of content leave a description of 120,
  // and a title of 60 letters leaves an id of 48.
  EXPECT_EQ(fallback_card(request("x", std::string(200, 'a'))).description, std::string(120, 'a'));
  EXPECT_EQ(fallback_card(request(std::string(60, 'a'), "")).skill_id.size(), 48u);
}

TEST(DistillNormaliser, OddAnswersAlwaysGiveAValidFixedPointCard) {
  // In order: nothing at all; a draft_skill and nodes of the wrong type; nodes without one object;
  // steps with no fields; a repeated id and a blank one with a self-edge; an unknown tool with
  // edges in both directions and unknown start and terminal ids; and a nested draft with a numeric
  // id, repeated actions, a blank policy key and a policy key of its own.
  const std::vector<Json> answers = {
      Json::object(),
      Json({{"draft_skill", "not a card"}, {"nodes", "nope"}}),
      Json({{"nodes", {1, "x", nullptr}}}),
      Json({{"nodes", {Json::object(), Json::object(), Json::object()}}}),
      Json({{"nodes", {step("a"), step("a"), step(" ")}},
            {"edges", {{{"source_node_id", "a"}, {"next_node_id", "a"}}}}}),
      Json({{"nodes", {step("a", {"call_tool:ghost"}), step("b", {"answer_user"})}},
            {"edges",
             {{{"source_node_id", "b"}, {"next_node_id", "a"}}, {{"source_node_id", "a"}, {"next_node_id", "b"}}}},
            {"start_node_id", "zzz"},
            {"terminal_node_ids", {"q"}}}),
      Json({{"draft_skill",
             {{"skill_id", 5},
              {"nodes", {step("x", {"answer_user", "answer_user"})}},
              {"interruption_policy", {{"chitchat", 3}, {"", "dropped"}}},
              {"slot_filling_policy", {{"target_info", {"extra_slot", " "}}, {"own", 1}}}}}}),
  };
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    const SkillDistillResponse first = normalize_response(answer, request());
    SkillCard reread;
    // validate_skill_card gives nullopt for a card it accepts, so a failure here prints the reason
    // it returned.
    EXPECT_EQ(validate_skill_card(skill_card_to_json(first.draft_skill), reread), std::nullopt);
    // Holds for each of these answers, as the closed-loop pass adds a closing step whenever the
    // last one cannot answer the user.
    EXPECT_TRUE(has(first.draft_skill.nodes.back().allowed_actions, "answer_user"));
    expect_fixed_point(first, request());
  }
}

TEST(DistillNormaliser, ClosingStepIsAddedWithTheFirstFreeId) {
  // The only step may ask but not answer, so the closing step is added behind it.
  const SkillDistillResponse plain = normalize_response(Json{{"nodes", {step("ask", {"ask_user"})}}}, request());
  EXPECT_EQ(ids(plain.draft_skill), (std::vector<std::string>{"ask", "reply_final_result"}));
  EXPECT_TRUE(has(plain.warnings, "原始改写缺少最终回复节点，已补充闭环反馈节点。"));
  EXPECT_EQ(plain.draft_skill.nodes[1].allowed_actions, (std::vector<std::string>{"answer_user", "handoff_human"}));
  EXPECT_EQ(plain.draft_skill.nodes[1].type, "response");

  // The model already uses the usual closing id for its first step, which is not the last, so a
  // closing step is still needed and takes the suffix _2.
  const SkillDistillResponse taken = normalize_response(
      Json{{"nodes", {step("reply_final_result", {"ask_user"}), step("ask", {"ask_user"})}}}, request());
  EXPECT_EQ(ids(taken.draft_skill).back(), "reply_final_result_2");
}

TEST(DistillNormaliser, StepsOfUnknownToolsKeepTheFlowAndItsClosingStep) {
  // Neither ghost tool is available or mentioned, so both actions are removed, although the steps
  // that held them stay. The last step still counts as a tool step when the closing step is
  // decided, which is why one is added after it.
  const SkillDistillResponse r = normalize_response(
      Json{{"nodes", {step("ask", {"ask_user"}), step("mid", {"call_tool:ghost"}), step("last", {"call_tool:ghost2"})}}},
      request());
  const SkillCard& card = r.draft_skill;
  EXPECT_EQ(ids(card), (std::vector<std::string>{"ask", "mid", "last", "reply_final_result"}));
  EXPECT_TRUE(has(r.warnings, "原始改写缺少最终回复节点，已补充闭环反馈节点。"));
  // The two former tool steps are left with continue_flow alone, and the final-reply suffix stays
  // off them because it belongs to the last step only.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(card.nodes[i].allowed_actions, std::vector<std::string>{"continue_flow"}) << card.nodes[i].node_id;
    EXPECT_EQ(card.nodes[i].instruction.find(kFinalResponseInstructionSuffix), std::string::npos);
  }
  EXPECT_EQ(card.nodes[3].allowed_actions, (std::vector<std::string>{"answer_user", "handoff_human"}));
  for (const char* name : {"ghost", "ghost2"}) {
    EXPECT_TRUE(has(r.warnings, std::string("技能草稿引用了未配置工具 ") + name +
                                    "，已移出 allowed_actions；如确需该工具，模型必须在 tool_mentions "
                                    "中提供来自原文的完整工具提及。"))
        << name;
  }
  expect_fixed_point(r, request());
}

TEST(DistillNormaliser, StepDefaultsComeFromTheFallbackSteps) {
  // The steps carry names but no ids. The first takes its defaults from understand_request, the
  // other two from reply_result, so the third has to be renamed. It may answer the user, so no
  // closing step joins and the count stays at three.
  const SkillDistillResponse r =
      normalize_response(Json{{"nodes",
                               {Json{{"name", "first"}}, Json{{"name", "second"}},
                                Json{{"name", "third"}, {"allowed_actions", {"answer_user"}}}}}},
                         request());
  const SkillCard& card = r.draft_skill;
  EXPECT_EQ(ids(card), (std::vector<std::string>{"understand_request", "reply_result", "reply_result_2"}));
  EXPECT_EQ(card.nodes[0].type, "decision");
  EXPECT_EQ(card.nodes[1].type, "response");
  EXPECT_TRUE(card.nodes[1].instruction.starts_with("根据已收集的信息和工具结果给用户明确回复"));
  EXPECT_EQ(card.nodes[0].allowed_actions, (std::vector<std::string>{"ask_user", "continue_flow", "handoff_human"}));
  // The warning counts steps from one, so position 2 in the list is reported as 3.
  EXPECT_TRUE(has(r.warnings, "节点 3 的 node_id 已修正为 `reply_result_2`。"));
  // No usable edge: the fallback's edge is there, and reachability adds the rest.
  EXPECT_EQ(edges(card),
            (std::vector<std::string>{"understand_request>reply_result:0", "reply_result>reply_result_2:2"}));
}

TEST(DistillNormaliser, EdgesChainsReachabilityAndPriorities) {
  struct Case {
    const char* label;
    Json edges;
    std::vector<std::string> expected;
  };
  // In the second case b has no incoming edge and gets one from a, with its position 1 as
  // priority. In the third, "7" and 2.9 are read as 7 and 2, and "-1.5" as -1, while null, 0, "0"
  // and the empty list fall back to the edge's own index: 2, 3, 4 and 5.
  const std::vector<Case> cases = {
      {"no usable edge: a chain",
       Json::array({Json{{"source_node_id", "a"}, {"next_node_id", "ghost"}}}),
       {"a>b:0", "b>c:1"}},
      {"a to c only",
       Json::array({Json{{"source_node_id", " a "}, {"next_node_id", "c"}, {"priority", 5}}}),
       {"a>c:5", "a>b:1"}},
      {"zero, null, text and fraction priorities",
       Json::array({Json{{"source_node_id", "a"}, {"next_node_id", "b"}, {"priority", "7"}},
                    Json{{"source_node_id", "b"}, {"next_node_id", "c"}, {"priority", 2.9}},
                    Json{{"source_node_id", "c"}, {"next_node_id", "a"}, {"priority", nullptr}},
                    Json{{"source_node_id", "a"}, {"next_node_id", "c"}, {"priority", 0}},
                    Json{{"source_node_id", "b"}, {"next_node_id", "a"}, {"priority", "0"}},
                    Json{{"source_node_id", "c"}, {"next_node_id", "b"}, {"priority", Json::array()}},
                    Json{{"source_node_id", "c"}, {"next_node_id", "c"}, {"priority", "-1.5"}}}),
       {"a>b:7", "b>c:2", "c>a:2", "a>c:3", "b>a:4", "c>b:5", "c>c:-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Step c can answer the user, so no closing step is added to disturb the expected edges.
    const Json answer = {{"nodes", {step("a"), step("b"), step("c", {"answer_user"})}}, {"edges", c.edges}};
    EXPECT_EQ(edges(normalize_response(answer, request()).draft_skill), c.expected);
  }
  // A word, a boolean, a list and an object with content are no numbers, and "1e400" is too large
  // to be finite. Both ends of the edge exist, so the priority is really read and not skipped with
  // the edge.
  for (const Json& bad : {Json("high"), Json(true), Json({1}), Json({{"a", 1}}), Json("1e400")}) {
    SCOPED_TRACE(bad.dump());
    const Json answer = {{"nodes", {step("a"), step("b", {"answer_user"})}},
                         {"edges", {{{"source_node_id", "a"}, {"next_node_id", "b"}, {"priority", bad}}}}};
    EXPECT_THROW(normalize_response(answer, request()), SkillCardError);
  }
}

TEST(DistillNormaliser, StartAndTerminalIds) {
  // None of the three ids names a step: the start moves to the first step and the terminal to the
  // last.
  const Json answer = {
      {"nodes", {step("a"), step("b", {"answer_user"})}}, {"start_node_id", "nope"}, {"terminal_node_ids", {"x", "y"}}};
  const SkillDistillResponse r = normalize_response(answer, request());
  EXPECT_EQ(r.draft_skill.start_node_id, "a");
  EXPECT_EQ(r.draft_skill.terminal_node_ids, std::vector<std::string>{"b"});
  EXPECT_TRUE(has(r.warnings, "模型输出的 start_node_id 不存在，已改为第一个节点。"));
  // Just the start is reported; the dropped terminal ids x and y add no warning.
  EXPECT_EQ(r.warnings.size(), 1u);
}

TEST(DistillNormaliser, ToolActionsGuardsAndSuffixes) {
  SkillDistillRequest req = request("退款", "先确认订单，然后调用 /api/refund/apply 退款");
  // Three kinds of tool meet here: order.query is available, refund.apply is backed by a mention
  // whose url stands in the raw text, and unknown_tool has neither.
  req.available_tools = {Json{{"name", "order.query"}}};
  const Json schema = {{"type", "object"}, {"properties", {{"x", Json::object()}}}};
  const Json answer = {
      {"nodes",
       {step("confirm", {"ask_user", "call_tool:order.query"}, {{"expected_user_info", {"order_confirmed"}}}),
        step("refund", {"call_tool:refund.apply"}), step("ghosted", {"call_tool:unknown_tool", "ask_user"}),
        step("done", {"answer_user"})}},
      {"tool_mentions",
       {{{"name", "refund.apply"},
         {"url", "/api/refund/apply"},
         {"input_schema", schema},
         {"output_schema", schema}}}}};
  const SkillDistillResponse r = normalize_response(answer, req);
  const SkillCard& card = r.draft_skill;
  const std::string guard = "调用工具前必须确认字段已满足：order_confirmed=true。";
  EXPECT_EQ(card.nodes[0].instruction.find(guard), std::string::npos);  // its own confirmation does not guard it
  EXPECT_NE(card.nodes[1].instruction.find(guard), std::string::npos);
  // The tool suffix and continue_flow are given to the refund step while its own tool action also
  // stays, since the mention keeps it.
  EXPECT_NE(card.nodes[1].instruction.find(kToolStepInstructionSuffix), std::string::npos);
  EXPECT_EQ(card.nodes[1].allowed_actions, (std::vector<std::string>{"call_tool:refund.apply", "continue_flow"}));
  // The unknown tool goes after the closed-loop pass: its step stays guarded and moves the flow on.
  EXPECT_EQ(card.nodes[2].allowed_actions, (std::vector<std::string>{"ask_user", "continue_flow"}));
  EXPECT_NE(card.nodes[2].instruction.find(guard), std::string::npos);
  EXPECT_NE(card.nodes[2].instruction.find(kToolStepInstructionSuffix), std::string::npos);
  EXPECT_NE(card.nodes[3].instruction.find(kFinalResponseInstructionSuffix), std::string::npos);
  EXPECT_TRUE(has(r.warnings,
                  "技能草稿引用了未配置工具 unknown_tool，已移出 allowed_actions；如确需该工具，模型必须在 "
                  "tool_mentions 中提供来自原文的完整工具提及。"));
  // ASSERT rather than EXPECT, because the next line indexes the first suggestion. Only
  // refund.apply is retained as one.
  ASSERT_EQ(r.tool_suggestions.size(), 1u);
  EXPECT_EQ(r.tool_suggestions[0].resolution_status, "new_candidate");
  // The confirmation rule is appended after the other fixed rules, so it is the last one.
  EXPECT_EQ(card.response_rules.back(), kConfirmationFlowResponseRule);
  EXPECT_EQ(card.slot_filling_policy["target_info"], Json({"order_confirmed"}));
  expect_fixed_point(r, req);
}

TEST(DistillNormaliser, SlotPolicyRulesAndWarnings) {
  // The lists mix in blanks, padding and numbers, and the policy tries to switch itself off while
  // adding a description, a key and a slot of its own.
  const Json answer = {{"draft_skill",
                        {{"required_info", {" zeta ", "", 3}},
                         {"nodes", {step("a", {"answer_user"}, {{"expected_user_info", {"alpha", "中文名"}}})}},
                         {"slot_filling_policy",
                          {{"description", "自定义"}, {"enabled", false}, {"custom", 1}, {"target_info", {"beta"}}}},
                         {"response_rules", {"规则一", kClosedLoopResponseRule}},
                         {"business_domain", " after_sales "}}},
                       {"warnings", {"模型未生成步骤，已使用规则生成默认步骤。", " 重复 ", "重复", "", 7}}};
  const SkillDistillResponse r = normalize_response(answer, request());
  const Json& policy = r.draft_skill.slot_filling_policy;
  // Names come from required_info, the step and the draft policy, trimmed and sorted by bytes: the
  // digit first, then Latin letters, then Chinese.
  EXPECT_EQ(policy["target_info"], Json({"3", "alpha", "beta", "zeta", "中文名"}));
  EXPECT_EQ(policy["enabled"], true);
  EXPECT_EQ(policy["description"], "自定义");
  // Key order is part of the result: the default keys keep their places and the draft's extra key
  // follows them.
  std::vector<std::string> keys;
  for (auto it = policy.begin(); it != policy.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "multi_slot_per_turn", "extract_scope", "skip_satisfied_steps",
                                            "description", "target_info", "custom"}));
  // The closed-loop rule was already in the draft and is not repeated; the adaptive one is added.
  // There is no confirmation slot, so that rule is absent.
  EXPECT_EQ(r.draft_skill.response_rules, (std::vector<std::string>{"规则一", std::string(kClosedLoopResponseRule),
                                                                    std::string(kAdaptiveFlowResponseRule)}));
  EXPECT_EQ(r.draft_skill.business_domain, "after_sales");
  // The long form is shortened, the padded repeat merges with its twin, the blank goes and 7
  // becomes text. The last warning appears because the draft names no start step, and the default
  // id is not among its steps.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"已生成默认步骤。", "重复", "7",
                                                  "模型输出的 start_node_id 不存在，已改为第一个节点。"}));
}

TEST(SkillCompactWarnings, ShortFormsAndRepeats) {
  // Trimming makes "a " equal to "a", and the long form turns into the same text as the last item,
  // so five warnings shrink to two.
  EXPECT_EQ(
      compact_warnings({"原始改写缺少执行前确认步骤，已补充确认步骤。", " ", "a", "a ", "已补充执行前确认步骤。"}),
      (std::vector<std::string>{"已补充执行前确认步骤。", "a"}));
}

}  // namespace
}  // namespace quorvia::skills
