/*
 * Checks the card editor at two levels. The first tests call target_paths and normalize_response
 * directly, on requests built from one small three-step card, and look at the merged card, its
 * warnings and its changed paths. The later ones run SkillEditor through a fixture with queued
 * model replies, so the order in which a test queues answers must match the order of the editor's
 * calls: edit, then a repair if one is needed, then review. Request counts and payload indexes
 * follow that same order.
 */
#include "app/skills/skill_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/errors.h"
#include "app/skills/drafting_test_support.h"

namespace quorvia::skills {
namespace skill_editor_test {

using testing::FakeReply;
using testing_support::DraftingTest;

// For lists that may hold further entries besides the one asked about; where the whole list
// matters, the tests compare it in full instead.
bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Name and instruction are derived from the id, so an untouched step can be recognised by its
// text: node("check", ...) has the instruction "做 check".
Json node(const std::string& id, Json actions) {
  return {
      {"node_id", id}, {"name", "步骤 " + id}, {"instruction", "做 " + id}, {"allowed_actions", std::move(actions)}};
}

// Three steps in a line, ask_order, check, b, at positions 0, 1 and 2. The tests address steps and
// edges by these positions, and edges[1] is the link from check to b, so reordering the card
// changes what they prove.
SkillCard current_card() {
  return parse_skill_card(
      Json{{"skill_id", "refund"},
           {"name", "旧名"},
           {"nodes", {node("ask_order", {"ask_user"}), node("check", {"ask_user"}), node("b", {"answer_user"})}},
           {"edges",
            {{{"source_node_id", "ask_order"}, {"next_node_id", "check"}},
             {{"source_node_id", "check"}, {"next_node_id", "b"}}}},
           {"start_node_id", "ask_order"},
           {"terminal_node_ids", {"b"}}});
}

// A non-blank entry in `targets` takes precedence over `target_path`, so the second argument
// matters only when the list is empty or blank.
SkillRewriteRequest request(std::vector<std::string> targets, std::string target_path = "all") {
  SkillRewriteRequest r;
  r.tenant_id = "t";
  r.current_skill = current_card();
  r.instruction = "请改写";
  r.target_path = std::move(target_path);
  r.target_paths = std::move(targets);
  return r;
}

// Starts from the current card, so the candidate differs from it in exactly what `change` does and
// any other difference in a result comes from the merge.
Json whole_card(const std::function<void(Json&)>& change) {
  Json card = skill_card_to_json(current_card());
  change(card);
  return card;
}

TEST(SkillEditTargets, NormalisedTargets) {
  struct Case {
    std::vector<std::string> paths;
    std::string path;
    std::vector<std::string> expected;
  };
  // In turn: "all" anywhere in the list swallows the other entries and the single path is not
  // consulted; an empty list falls back to the trimmed path; blanks in both give "all"; entries
  // are trimmed before duplicates are dropped, so " nodes[0]" and "nodes[0]" become one, the order
  // stays, and an unknown name passes through.
  const std::vector<Case> cases = {
      {{"nodes[1]", "all"}, "basic", {"all"}},
      {{}, " basic ", {"basic"}},
      {{" ", ""}, "  ", {"all"}},
      {{" nodes[0]", "nodes[0]", "basic", "whatever"}, "all", {"nodes[0]", "basic", "whatever"}},
  };
  for (const Case& c : cases) EXPECT_EQ(target_paths(request(c.paths, c.path)), c.expected);
}

TEST(SkillEditNormaliser, PatchesOutsideTheTargetsAreIgnoredAndNamed) {
  // One patch within "basic", one outside it, one with a blank path and one that is no object. The
  // exact comparison of the warnings below shows that only the second is named; the last two are
  // dropped silently.
  const Json answer = {{"patches",
                        {{{"path", "name"}, {"value", "新名"}},
                         {{"path", "nodes[0].instruction"}, {"value", "越界"}},
                         {{"path", " "}, {"value", 1}},
                         "not a patch"}}};
  const SkillRewriteResponse r = normalize_response(answer, request({"basic"}));
  EXPECT_EQ(r.draft_skill.name, "新名");
  EXPECT_EQ(r.draft_skill.nodes[0].instruction, "做 ask_order");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"已忽略越界改写路径：nodes[0].instruction"});
  // The answer carries no assistant_message, so the default text is used.
  EXPECT_EQ(r.assistant_message, "已完成选中部分的改写。");
  EXPECT_EQ(r.changed_paths, std::vector<std::string>{"basic"});
}

TEST(SkillEditNormaliser, StepTargetsByIdAndPosition) {
  // A patch on the selected step by its id.
  const SkillRewriteResponse by_id =
      normalize_response(Json{{"patches", {{{"path", "nodes.ask_order.instruction"}, {"value", "问订单号"}}}},
                              {"assistant_message", " 好的 "}},
                         request({"nodes.ask_order"}));
  EXPECT_EQ(by_id.draft_skill.nodes[0].instruction, "问订单号");
  EXPECT_EQ(by_id.assistant_message, "好的");
  // The target was given by id, but the change is reported by position.
  EXPECT_EQ(by_id.changed_paths, std::vector<std::string>{"nodes[0]"});

  // A whole card that also renamed the skill: only the selected step changes.
  const Json card = whole_card([](Json& c) {
    c["name"] = "不该变";
    c["nodes"][0]["instruction"] = "整卡改写";
    c["nodes"][1]["instruction"] = "也不该变";
  });
  const SkillRewriteResponse whole = normalize_response(Json{{"draft_skill", card}}, request({"nodes.ask_order"}));
  EXPECT_EQ(whole.draft_skill.name, "旧名");
  EXPECT_EQ(whole.draft_skill.nodes[0].instruction, "整卡改写");
  EXPECT_EQ(whole.draft_skill.nodes[1].instruction, "做 check");

  // A renamed step id follows into start, terminals and edges; the candidate's own edges are not used.
  const Json renamed = whole_card([](Json& c) {
    c["nodes"][2]["node_id"] = "b2";
    // Emptied on purpose: if the merge took the candidate's edges, the two expected below would be
    // gone.
    c["edges"] = Json::array();
    c["terminal_node_ids"] = {"b2"};
  });
  const SkillRewriteResponse moved = normalize_response(renamed, request({"nodes[2]"}));
  EXPECT_EQ(moved.draft_skill.nodes[2].node_id, "b2");
  // This edge pointed at "b" in the current card, so the rename was carried over into an edge the
  // model never sent.
  EXPECT_EQ(moved.draft_skill.edges[1].next_node_id, "b2");
  EXPECT_EQ(moved.draft_skill.terminal_node_ids, std::vector<std::string>{"b2"});
  EXPECT_EQ(moved.draft_skill.edges.size(), 2u);
}

TEST(SkillEditNormaliser, StructureChanges) {
  // Adds step d after b, with its edge, makes it the terminal step and also renames the skill.
  const Json added = whole_card([](Json& c) {
    c["name"] = "新名";
    c["nodes"].push_back(node("d", {"answer_user"}));
    c["edges"].push_back({{"source_node_id", "b"}, {"next_node_id", "d"}});
    c["terminal_node_ids"] = {"d"};
  });
  // A new step is accepted although only nodes[0] is selected, and its edge and terminal come with
  // it: 3 + 1 steps, 2 + 1 edges. The name still needs "basic" among the targets, as the next
  // request shows.
  const SkillRewriteResponse step_only = normalize_response(Json{{"draft_skill", added}}, request({"nodes[0]"}));
  EXPECT_EQ(step_only.draft_skill.nodes.size(), 4u);
  EXPECT_EQ(step_only.draft_skill.edges.size(), 3u);
  EXPECT_EQ(step_only.draft_skill.terminal_node_ids, std::vector<std::string>{"d"});
  EXPECT_EQ(step_only.draft_skill.name, "旧名");
  EXPECT_EQ(normalize_response(Json{{"draft_skill", added}}, request({"nodes[0]", "basic"})).draft_skill.name, "新名");

  // The same ids in another order also count as a change of structure, so the swap is kept
  // although only position 0 is selected, and both positions are then reported as changed.
  const Json reordered = whole_card([](Json& c) { std::swap(c["nodes"][0], c["nodes"][1]); });
  const SkillRewriteResponse swapped = normalize_response(reordered, request({"nodes[0]"}));
  EXPECT_EQ(swapped.draft_skill.nodes[0].node_id, "check");
  EXPECT_EQ(swapped.changed_paths, (std::vector<std::string>{"nodes[0]", "nodes[1]"}));
}

TEST(SkillEditNormaliser, ChangedPathsToolsAndDottedIds) {
  const Json card = whole_card([](Json& c) {
    c["description"] = "新描述";
    c["nodes"][1]["allowed_actions"] = {"call_tool:ghost", "call_tool:order.query"};
  });
  SkillRewriteRequest req = request({"all"});
  req.available_tools = {Json{{"name", "order.query"}}};
  // The model's own changed_paths is a plain string here and has no effect; the expected paths
  // come from comparing the two cards.
  const SkillRewriteResponse r = normalize_response(Json{{"draft_skill", card}, {"changed_paths", "x"}}, req);
  EXPECT_EQ(r.changed_paths, (std::vector<std::string>{"basic", "nodes[1]"}));
  EXPECT_EQ(r.draft_skill.nodes[1].allowed_actions, std::vector<std::string>{"call_tool:order.query"});
  EXPECT_TRUE(has(r.warnings,
                  "改写结果引用了未配置工具 ghost，已移出 allowed_actions；如确需该工具，模型必须在 tool_mentions "
                  "中提供来自上下文的完整工具提及。"));

  // "nodes.a.b" could also be read as something inside step "a". With steps "a" and "a.b" both
  // present the full id must win, for the target as well as for the patch path; the empty warnings
  // show that the patch was not taken for one out of scope.
  SkillRewriteRequest dotted = request({"nodes.a.b"});
  dotted.current_skill = parse_skill_card(Json{{"skill_id", "s"},
                                               {"name", "n"},
                                               {"nodes", {node("a", {"ask_user"}), node("a.b", {"answer_user"})}},
                                               {"start_node_id", "a"},
                                               {"terminal_node_ids", {"a.b"}}});
  const SkillRewriteResponse d =
      normalize_response(Json{{"patches", {{{"path", "nodes.a.b.instruction"}, {"value", "改了"}}}}}, dotted);
  EXPECT_EQ(d.draft_skill.nodes[1].instruction, "改了");
  EXPECT_EQ(d.draft_skill.nodes[0].instruction, "做 a");
  EXPECT_TRUE(d.warnings.empty());
}

TEST(SkillEditNormaliser, UnusableAnswersFail) {
  // Only ignored patches and no card: the answer itself is read as a card.
  EXPECT_THROW(normalize_response(Json{{"patches", {{{"path", "nodes[0].name"}, {"value", "x"}}}}}, request({"basic"})),
               SkillCardError);
  // Step 1 takes the id that step 0 already has, and a merged card with two equal ids is refused.
  const Json duplicate = whole_card([](Json& c) { c["nodes"][1]["node_id"] = "ask_order"; });
  EXPECT_THROW(normalize_response(duplicate, request({"nodes[1]"})), SkillCardError);
  EXPECT_THROW(normalize_response(Json("text"), request({"all"})), AnswerFormatError);
}

// Supplies an editor wired to the fixture's settings and queued model. The zero pause keeps the
// streamed tests from waiting between message chunks.
class SkillEditorTest : public DraftingTest {
 protected:
  SkillEditor editor() const {
    return SkillEditor(settings_, secrets_, resources_.path(), std::chrono::milliseconds(0));
  }
  const Json pass_ = {{"passed", true}};
};

// Four requests are expected: the edit with broken JSON, its JSON repair, a review that corrects
// the card, and a second review that passes the correction.
TEST_F(SkillEditorTest, BlockingEditThroughTheJsonRepairsKeepsItsMessage) {
  answer_text("{broken");
  answer(Json{{"patches", {{{"path", "name"}, {"value", "新名"}}}}, {"assistant_message", "已改名"}});
  answer(Json{{"passed", false}, {"draft_skill", whole_card([](Json& c) { c["name"] = "校验改名"; })}});
  answer(pass_);
  SkillRewriteRequest req = request({"basic"});
  // 14 items are sent and the payload keeps the last 12, so the first one kept is number 14 - 12 =
  // 2.
  for (int i = 0; i < 14; ++i)
    req.conversation.push_back(Json{{"role", "user"}, {"content", "第" + std::to_string(i)}});
  const SkillRewriteResponse r = editor().rewrite(req, config_);
  EXPECT_EQ(r.draft_skill.name, "校验改名");
  // The card comes from the reviewer's correction, but the message stays that of the edit.
  EXPECT_EQ(r.assistant_message, "已改名");
  ASSERT_EQ(model_.request_count(), 4u);
  const Json payload = user_payload(0);
  EXPECT_EQ(payload["target_paths"], Json({"basic"}));
  EXPECT_EQ(payload["conversation"].size(), 12u);
  EXPECT_EQ(payload["conversation"][0]["content"], "第2");
  // Index 2 is the first review, after the edit (0) and its JSON repair (1).
  EXPECT_EQ(user_payload(2)["source_kind"], "rewrite");
  expect_every_request_asks_8192();
}

TEST_F(SkillEditorTest, BlockingEditFailsOnModelFailureAndBadFirstAnswer) {
  // No reply is queued, so the model call itself fails.
  EXPECT_THROW(editor().rewrite(request({"all"}), config_), llm::LLMError);
  // Valid JSON whose only patch lies outside "basic". The blocking form asks for no repair of such
  // an answer, so the normaliser's error reaches the caller.
  answer(Json{{"patches", {{{"path", "nodes[0]"}, {"value", 1}}}}});
  EXPECT_THROW(editor().rewrite(request({"basic"}), config_), SkillCardError);
}

TEST_F(SkillEditorTest, StreamedEditWithReview) {
  // The JSON is split between two pieces and neither parses alone, so the editor has to join them
  // before reading the answer.
  model_.push(FakeReply::stream_text({"{\"patches\": [{\"path\": \"name\", \"value\": \"新名\"}], ",
                                      "\"assistant_message\": \"名称已更新为新名，请查看。\"}"}));
  answer(pass_);
  ASSERT_TRUE(editor().stream_text(request({"basic"}), config_, recorder()));
  const std::vector<std::string> s = statuses();
  EXPECT_EQ(s.front(), "模型正在分析改写范围");
  EXPECT_EQ(s[1], "正在校验局部改写结果");
  EXPECT_EQ(s[2], "正在校验改写范围与工具接入");
  EXPECT_EQ(s.back(), "正在整理校验后的改写结果");
  // The message has 13 characters, one more than a chunk may hold, so it must arrive in at least
  // two chunks that join without loss.
  EXPECT_EQ(joined("message_chunk"), "名称已更新为新名，请查看。");
  for (const auto& e : events_) {
    if (e.name == "message_chunk") {
      EXPECT_LE(text::length(e.data["content"].get<std::string>()), 12u);
    }
    EXPECT_NE(e.name, "chunk");  // the model's pieces are not forwarded
  }
  EXPECT_EQ(events_.back().name, "complete");
  EXPECT_EQ(events_.back().data["draft_skill"]["name"], "新名");
  EXPECT_EQ(events_.back().data["changed_paths"], Json({"basic"}));
}

TEST_F(SkillEditorTest, StreamedEditRepairsOnceThenKeepsTheCard) {
  // Only ignored patches: read as a card, invalid; the repair answer is no JSON either.
  model_.push(FakeReply::stream_text({"{\"patches\": [{\"path\": \"nodes[0].name\", \"value\": \"x\"}]}"}));
  answer_text("还是不行");
  ASSERT_TRUE(editor().stream_text(request({"basic"}), config_, recorder()));
  ASSERT_EQ(model_.request_count(), 2u);  // no review request
  // Request 1 is the repair; it has to carry the failed output, so that the model can see what to
  // mend.
  const Json repair = user_payload(1);
  EXPECT_EQ(repair["repair_instruction"], kEditRepairInstruction);
  EXPECT_NE(repair["previous_output"].get<std::string>().find("nodes[0].name"), std::string::npos);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"模型正在分析改写范围", "正在校验局部改写结果",
                                                  "模型输出需要修复，正在重试一次", "模型改写失败，正在保留原版本"}));
  EXPECT_EQ(joined("message_chunk"), "改写失败，已保留当前技能内容。");
  const Json complete = events_.back().data;
  EXPECT_EQ(complete["draft_skill"], skill_card_to_json(current_card()));
  EXPECT_EQ(complete["changed_paths"], Json::array());
  EXPECT_EQ(complete["tool_suggestions"], Json::array());
  ASSERT_EQ(complete["warnings"].size(), 1u);
  // Only the fixed beginning is compared; the text after it is left open.
  EXPECT_TRUE(complete["warnings"][0].get<std::string>().starts_with("模型未能完成局部改写："));
}

TEST_F(SkillEditorTest, StreamedRepairSucceedsAndAnInvalidReviewCorrectionKeepsTheEdit) {
  model_.push(FakeReply::stream_text({"不是 JSON"}));
  // The "basic." prefix addresses the same field as the bare name "description".
  answer(Json{{"patches", {{{"path", "basic.description"}, {"value", "修复后描述"}}}}});
  Json bad = whole_card([](Json& c) { c["description"] = "校验"; });
  // A word as priority makes the reviewer's card invalid, so its description "校验" must not replace
  // the repaired one.
  bad["edges"][0]["priority"] = "high";
  answer(Json{{"passed", false}, {"draft_skill", bad}});
  ASSERT_TRUE(editor().stream_text(request({"basic"}), config_, recorder()));
  const Json complete = events_.back().data;
  EXPECT_EQ(complete["draft_skill"]["description"], "修复后描述");
  EXPECT_EQ(complete["assistant_message"], "已完成选中部分的改写。");
  EXPECT_TRUE(has(statuses(), "校验失败，保留当前技能草稿"));
  bool failure_warning = false;
  for (const Json& w : complete["warnings"]) {
    failure_warning = failure_warning || w.get<std::string>().starts_with("模型校验未能完成，已保留当前技能草稿：");
  }
  EXPECT_TRUE(failure_warning);
}

TEST_F(SkillEditorTest, MissingPromptAndStop) {
  remove_prompt("skill_editor_prompt.md");
  // The prompt is read before the first event and the first model call, so a missing file surfaces
  // as an exception, not as a kept card.
  EXPECT_THROW(editor().stream_text(request({"all"}), config_, recorder()), std::filesystem::filesystem_error);
  EXPECT_EQ(model_.request_count(), 0u);
  resources_.write_file("app/llm/prompts/skill_editor_prompt.md", "p");
  // The sink refuses the very first event. The prompt had to be restored first, or the missing
  // file would have ended the call earlier.
  EXPECT_FALSE(editor().stream_text(request({"all"}), config_, [](std::string_view, const Json&) { return false; }));
  EXPECT_EQ(model_.request_count(), 0u);
}

}  // namespace skill_editor_test
}  // namespace quorvia::skills
