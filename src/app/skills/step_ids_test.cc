/*
 * Tests the step-id repair on two levels. A table feeds raw node lists to ensure_unique_node_ids
 * and compares ids and warnings word for word, so a changed message text fails here too. The card
 * tests parse a whole card, repair it and check that start, terminals and edges still point at the
 * same steps, and that a card with good ids comes back equal with no warnings.
 */
#include "app/skills/step_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::skills {
namespace {

// Reading each id as a string also checks its type: get throws if a repaired id were still a
// number.
std::vector<std::string> ids_of(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& node : nodes) out.push_back(node["node_id"].get<std::string>());
  return out;
}

// Results depend on the order of the items. In the case with taken suffixes the third item tries
// "a" and "a_2" before it gets "a_3", and the fourth goes on to "a_4".
TEST(StepIdsTest, RawNodes) {
  struct Case {
    const char* name;
    const char* nodes;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
  };
  // The string with the escaped bytes is split before the "b" because b is a hex digit and would
  // otherwise be read as part of the \x80 escape. In the case with non-objects the filled-in
  // "node_3" comes from position 3 and then clashes with the id written at position 5.
  const std::vector<Case> cases = {
      {"a later duplicate moves",
       R"([{"node_id": "a"}, {"node_id": "a"}])",
       {"a", "a_2"},
       {"节点 2 的 node_id 已修正为 `a_2`。"}},
      {"a filled-in id wins over a later equal id",
       R"([{"node_id": ""}, {"node_id": "node_1"}])",
       {"node_1", "node_1_2"},
       {"节点 1 的 node_id 已补全为 `node_1`。", "节点 2 的 node_id 已修正为 `node_1_2`。"}},
      {"suffixes skip taken ones",
       R"([{"node_id": "a"}, {"node_id": "a_2"}, {"node_id": "a"}, {"node_id": "a"}])",
       {"a", "a_2", "a_3", "a_4"},
       {"节点 3 的 node_id 已修正为 `a_3`。", "节点 4 的 node_id 已修正为 `a_4`。"}},
      {"trimming alone is silent, Unicode blanks included",
       "[{\"node_id\": \" a \"}, {\"node_id\": \"\xE3\x80\x80"
       "b\xC2\xA0\"}]",
       {"a", "b"},
       {}},
      {"missing, null and blank ids are filled in",
       R"([{"name": "x"}, {"node_id": null}, {"node_id": "  "}])",
       {"node_1", "node_2", "node_3"},
       {"节点 1 的 node_id 已补全为 `node_1`。", "节点 2 的 node_id 已补全为 `node_2`。",
        "节点 3 的 node_id 已补全为 `node_3`。"}},
      {"non-objects are dropped but keep their positions",
       R"([7, "x", {"node_id": ""}, null, {"node_id": "node_3"}])",
       {"node_3", "node_3_2"},
       {"节点 3 的 node_id 已补全为 `node_3`。", "节点 5 的 node_id 已修正为 `node_3_2`。"}},
      {"a number id becomes its text",
       R"([{"node_id": 7}, {"node_id": "7"}])",
       {"7", "7_2"},
       {"节点 2 的 node_id 已修正为 `7_2`。"}},
      {"not a list", R"({"node_id": "a"})", {}, {}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const RepairedNodes repaired = ensure_unique_node_ids(Json::parse(c.nodes));
    EXPECT_EQ(ids_of(repaired.nodes), c.ids);
    EXPECT_EQ(repaired.warnings, c.warnings);
  }
}

TEST(StepIdsTest, RawNodesKeepTheirOtherKeysAndTheInputIsUntouched) {
  const Json input = Json::parse(R"([{"node_id": "a", "name": "A", "x": [1]}, {"name": "B", "node_id": "a"}])");
  const Json before = input;
  const RepairedNodes repaired = ensure_unique_node_ids(input);
  EXPECT_EQ(input, before);
  // Comparing the dumped text checks key order as well: node_id is overwritten in place, so it
  // stays first in one node and last in the other.
  EXPECT_EQ(repaired.nodes.dump(), R"([{"node_id":"a","name":"A","x":[1]},{"name":"B","node_id":"a_2"}])");
}

// The ids " a" and "a" differ as stored but clash once trimmed. The first step becomes "a" and the
// second "a_2", so a reference to the old "a" must move to "a_2" although "a" is still a step's
// id, now that of the other step.
TEST(StepIdsTest, CardReferencesFollowTheirSteps) {
  const SkillCard card = parse_skill_card(Json::parse(R"({
    "skill_id": "s", "name": "n",
    "nodes": [{"node_id": " a", "name": "first"}, {"node_id": "a", "name": "second"}],
    "edges": [{"source_node_id": " a", "next_node_id": "a", "priority": 2}, {"source_node_id": "a", "next_node_id": " a"}],
    "start_node_id": " a", "terminal_node_ids": ["a", " a"]
  })"));
  const RepairedCard repaired = skill_card_with_unique_step_ids(card);
  ASSERT_EQ(repaired.card.nodes.size(), 2u);
  EXPECT_EQ(repaired.card.nodes[0].node_id, "a");
  EXPECT_EQ(repaired.card.nodes[0].name, "first");
  EXPECT_EQ(repaired.card.nodes[1].node_id, "a_2");
  EXPECT_EQ(repaired.card.edges[0].source_node_id, "a");
  EXPECT_EQ(repaired.card.edges[0].next_node_id, "a_2");
  // The edge is changed in place, so its other fields must come through the trip to JSON and back.
  EXPECT_EQ(repaired.card.edges[0].priority, 2);
  EXPECT_EQ(repaired.card.edges[1].source_node_id, "a_2");
  EXPECT_EQ(repaired.card.edges[1].next_node_id, "a");
  EXPECT_EQ(repaired.card.start_node_id, "a");
  // The terminals keep their order, each one following its own step.
  EXPECT_EQ(repaired.card.terminal_node_ids, (std::vector<std::string>{"a_2", "a"}));
  // Only the second step is reported, since the first was merely trimmed.
  EXPECT_EQ(repaired.warnings, std::vector<std::string>{"节点 2 的 node_id 已修正为 `a_2`。"});
}

// An empty id is a key in the rename map like any other, so empty references follow the step to
// "node_1" instead of being left blank.
TEST(StepIdsTest, EmptyIdOfTheOnlyStepIsFilledInEverywhere) {
  const SkillCard card = parse_skill_card(Json::parse(R"({
    "skill_id": "s", "name": "n", "nodes": [{"node_id": "", "name": "only"}],
    "edges": [{"source_node_id": "", "next_node_id": ""}], "start_node_id": "", "terminal_node_ids": [""]
  })"));
  const RepairedCard repaired = skill_card_with_unique_step_ids(card);
  EXPECT_EQ(repaired.card.nodes[0].node_id, "node_1");
  EXPECT_EQ(repaired.card.start_node_id, "node_1");
  EXPECT_EQ(repaired.card.terminal_node_ids, std::vector<std::string>{"node_1"});
  EXPECT_EQ(repaired.card.edges[0].source_node_id, "node_1");
  EXPECT_EQ(repaired.card.edges[0].next_node_id, "node_1");
  EXPECT_EQ(repaired.warnings, std::vector<std::string>{"节点 1 的 node_id 已补全为 `node_1`。"});
}

TEST(StepIdsTest, CardWithGoodIdsIsUnchanged) {
  const SkillCard card = parse_skill_card(Json::parse(R"({
    "skill_id": "s", "name": "n", "business_domain": "general",
    "nodes": [{"node_id": "a", "name": "A", "metadata": {"k": 1}}, {"node_id": "b", "name": "B", "optional": true}],
    "edges": [{"source_node_id": "a", "next_node_id": "b", "condition": "else"}],
    "start_node_id": "a", "terminal_node_ids": ["b"], "interruption_policy": {"chitchat": "简短回应"}
  })"));
  const RepairedCard repaired = skill_card_with_unique_step_ids(card);
  // Comparing the JSON of both cards covers the fields the repair never touches, such as metadata,
  // condition and interruption_policy.
  EXPECT_EQ(skill_card_to_json(repaired.card), skill_card_to_json(card));
  EXPECT_TRUE(repaired.warnings.empty());
}

}  // namespace
}  // namespace quorvia::skills
