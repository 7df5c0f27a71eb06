/*
 * Pins down how skill cards and the API records around them are read, refused and written. Most
 * tests start from the small valid card of two_step_card, change one part of it and compare either
 * the exact failure message or the parsed and rewritten result. The messages are matched word for
 * word, so rewording one in the schema or the record reader shows up here. Tests share no state:
 * each builds its own JSON and issue list.
 */
#include "app/skills/skill_schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvia::skills {
namespace {

// A valid card: steps a -> b, start a, terminal b.
Json two_step_card() {
  // Tests change this card by position, such as nodes[0], nodes[1] and edges[0], and by the ids a
  // and b. Reordering the steps or dropping the edge would alter what those cases exercise.
  return Json::parse(R"({
    "skill_id": "refund", "name": "退款",
    "nodes": [{"node_id": "a", "name": "收集"}, {"node_id": "b", "name": "答复"}],
    "edges": [{"source_node_id": "a", "next_node_id": "b"}],
    "start_node_id": "a", "terminal_node_ids": ["b"]
  })");
}

// Gives the validation message, or nullopt for a valid card; the parsed card itself is thrown
// away.
std::optional<std::string> failure_of(const Json& input) {
  SkillCard card;
  return validate_skill_card(input, card);
}

TEST(SkillSchemaTest, MinimalCardIsWrittenWholeWithDefaultsInOrder) {
  const SkillCard card = parse_skill_card(Json::parse(R"({
    "skill_id": "s", "name": "n", "nodes": [{"node_id": "a", "name": "A"}],
    "start_node_id": "a", "terminal_node_ids": ["a"]
  })"));
  // Compares the dumped text rather than JSON values, so a change in field order fails as well as
  // a changed default. Absent optional texts are written as null, while absent plain texts become
  // "".
  EXPECT_EQ(skill_card_to_json(card).dump(),
            R"({"skill_id":"s","name":"n","version":"1.0.0","business_domain":null,"description":"",)"
            R"("trigger_intents":[],"user_utterance_examples":[],"goal":[],"required_info":[],)"
            R"("slot_filling_policy":{},"response_rules":[],)"
            R"("nodes":[{"node_id":"a","type":"collect_info","name":"A","instruction":"","optional":false,)"
            R"("condition":null,"expected_user_info":[],"allowed_actions":[],"knowledge_scope":{},)"
            R"("retry_policy":{},"metadata":{}}],)"
            R"("edges":[],"start_node_id":"a","terminal_node_ids":["a"],"interruption_policy":{}})");
}

TEST(SkillSchemaTest, WrittenCardReadsBackToTheSameCard) {
  // The optional members set below have non-default values, so losing one on the way through would
  // be noticed rather than masked by its default.
  Json input = two_step_card();
  input["business_domain"] = "after_sales";
  input["interruption_policy"] =
      Json::parse(R"({"unrelated_business": "x", "chitchat": "y", "related_question": "z"})");
  input["slot_filling_policy"] = Json::parse(R"({"enabled": true, "target_info": ["order_id"]})");
  // The card keeps "else" as ordinary text; reading it gives the word no special treatment.
  input["edges"][0]["condition"] = "else";
  input["edges"][0]["label"] = "默认";
  const Json written = skill_card_to_json(parse_skill_card(input));
  // Compares the first written form with the second, not with the input, because writing adds the
  // defaults that the input left out.
  EXPECT_EQ(skill_card_to_json(parse_skill_card(written)), written);
  // Free-form objects keep the input's key order.
  EXPECT_EQ(written["interruption_policy"].dump(),
            R"({"unrelated_business":"x","chitchat":"y","related_question":"z"})");
  EXPECT_EQ(written["edges"][0]["label"], "默认");
}

TEST(SkillSchemaTest, UnknownKeysRefusedOnTheCardDroppedInStepsAndEdges) {
  Json card = two_step_card();
  card["nodes"][0]["ui_color"] = "red";
  card["edges"][0]["weight"] = 3;
  // Parsing has to succeed here despite the two stray keys, since a refusal would throw and fail
  // the test.
  const Json written = skill_card_to_json(parse_skill_card(card));
  EXPECT_FALSE(written["nodes"][0].contains("ui_color"));
  EXPECT_FALSE(written["edges"][0].contains("weight"));

  card["owner"] = "me";
  // The stray step and edge keys are still in the input, yet the message names only "owner":
  // nested unknown keys are not reported even when the card is refused for another reason.
  EXPECT_EQ(failure_of(card), "owner: Extra inputs are not permitted");
}

TEST(SkillSchemaTest, LenientScalarsInStepsAndEdges) {
  struct Case {
    Json optional;
    bool expected_optional;
    Json priority;
    int expected_priority;
  };
  // Each row pairs an input form of the boolean with one of the whole number. 2.0 is accepted as 2
  // because it has no fractional part, while 1.5 is refused in the field failure test; "False"
  // shows that a capital letter is accepted.
  const std::vector<Case> cases = {
      {1, true, "3", 3}, {0, false, 2.0, 2}, {"true", true, "12", 12}, {"False", false, -1, -1}, {true, true, 4, 4},
  };
  for (const Case& c : cases) {
    Json input = two_step_card();
    input["nodes"][0]["optional"] = c.optional;
    input["edges"][0]["priority"] = c.priority;
    // The rows have no names, so a failure is labelled with the two input values instead.
    SCOPED_TRACE(input["nodes"][0]["optional"].dump() + " / " + input["edges"][0]["priority"].dump());
    const SkillCard card = parse_skill_card(input);
    EXPECT_EQ(card.nodes[0].optional, c.expected_optional);
    EXPECT_EQ(card.edges[0].priority, c.expected_priority);
  }
}

TEST(SkillSchemaTest, FieldFailuresNameTheField) {
  struct Case {
    const char* name;
    const char* path;  // "/nodes/0/name": the value replaced, or removed when `value` is absent
    // An absent value and a JSON null differ: std::nullopt removes the key, whereas the nullptr
    // row stores a null in its place, which is refused as a wrong type rather than as a missing
    // field.
    std::optional<Json> value;
    std::string expected;
  };
  // Messages give the path with dots and list positions counted from zero, so "/nodes/0/name" is
  // reported as "nodes.0.name". The interruption rule is reported at the field and not at
  // "chitchat", because that check is attached to the whole object.
  const std::vector<Case> cases = {
      {"missing start", "/start_node_id", std::nullopt, "start_node_id: Field required"},
      {"missing step name", "/nodes/0/name", std::nullopt, "nodes.0.name: Field required"},
      {"missing edge target", "/edges/0/next_node_id", std::nullopt, "edges.0.next_node_id: Field required"},
      {"number as name", "/name", 5, "name: Input should be a valid string"},
      {"number in a text list", "/trigger_intents", Json::array({"退款", 1}),
       "trigger_intents.1: Input should be a valid string"},
      {"text for a boolean", "/nodes/1/optional", "maybe",
       "nodes.1.optional: Input should be a valid boolean, unable to interpret input"},
      {"fraction for a priority", "/edges/0/priority", 1.5,
       "edges.0.priority: Input should be a valid integer, got a number with a fractional part"},
      {"list as policy", "/slot_filling_policy", Json::array(),
       "slot_filling_policy: Input should be a valid dictionary"},
      {"null as scope", "/nodes/0/knowledge_scope", nullptr,
       "nodes.0.knowledge_scope: Input should be a valid dictionary"},
      {"non-text interruption rule", "/interruption_policy", Json::parse(R"({"chitchat": 1})"),
       "interruption_policy: Input should be a valid string"},
      {"nodes not a list", "/nodes", Json::object(), "nodes: Input should be a valid list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json input = two_step_card();
    const Json::json_pointer pointer(c.path);
    if (c.value) {
      input[pointer] = *c.value;
    } else {
      // Erases the last path part from its parent: for "/nodes/0/name" the key "name" goes from
      // the object at "/nodes/0". Rows without a value must therefore end in an object key, not a
      // list index.
      input[pointer.parent_pointer()].erase(pointer.back());
    }
    EXPECT_EQ(failure_of(input), c.expected);
  }
  // Here the input as a whole is wrong, so the message has no field name in front.
  EXPECT_EQ(failure_of(Json::array()), "Input should be a valid dictionary or object to extract fields from");
}

TEST(SkillSchemaTest, GraphRulesInOrder) {
  struct Case {
    const char* name;
    // A merge patch replaces lists whole instead of merging their items, so a row giving "nodes"
    // or "edges" must spell out the complete list; members it leaves out keep the two-step card's
    // values.
    Json patch;  // merged over the two-step card
    std::optional<std::string> expected;
  };
  // The first four rows also break a later rule, which proves the order of the checks. The
  // duplicates row, for example, has the unknown start "zz", yet the duplicate ids are what gets
  // reported. Moving a check in validate_graph would change these results.
  const std::vector<Case> cases = {
      {"no nodes", Json::parse(R"({"nodes": []})"), "Skill graph requires at least one node."},
      {"duplicates listed sorted and once",
       Json::parse(R"({"nodes": [{"node_id": "b", "name": ""}, {"node_id": "a", "name": ""},
                                 {"node_id": "b", "name": ""}, {"node_id": "a", "name": ""},
                                 {"node_id": "b", "name": ""}],
                       "start_node_id": "zz"})"),
       "Skill graph node_id must be unique: a, b"},
      {"start not a node", Json::parse(R"({"start_node_id": "zz", "terminal_node_ids": []})"),
       "start_node_id must reference an existing node."},
      {"no terminals", Json::parse(R"({"terminal_node_ids": [], "edges": [{"source_node_id": "q",
       "next_node_id": "b"}]})"),
       "terminal_node_ids must contain at least one node id."},
      {"missing terminals in list order, repeats kept", Json::parse(R"({"nodes": [{"node_id": "y", "name": ""}],
       "start_node_id": "y", "terminal_node_ids": ["x", "y", "x"], "edges": []})"),
       "terminal_node_ids reference missing nodes: x, x"},
      {"edge with both ends missing reports the source",
       Json::parse(R"({"edges": [{"source_node_id": "a", "next_node_id": "b"},
                                 {"source_node_id": "p", "next_node_id": "q"}]})"),
       "edge source_node_id references missing node: p"},
      {"edge target missing", Json::parse(R"({"edges": [{"source_node_id": "b", "next_node_id": "c"}]})"),
       "edge next_node_id references missing node: c"},
      {"empty ids, cycles, edges from terminals and odd actions are valid",
       Json::parse(R"({"nodes": [{"node_id": "", "name": "", "allowed_actions": ["dance"]},
                                 {"node_id": "b", "name": ""}, {"node_id": "lonely", "name": ""}],
                       "start_node_id": "", "terminal_node_ids": ["b"],
                       "edges": [{"source_node_id": "", "next_node_id": "b"},
                                 {"source_node_id": "b", "next_node_id": ""}]})"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json input = two_step_card();
    input.merge_patch(c.patch);
    EXPECT_EQ(failure_of(input), c.expected);
    // Rows that expect a failure go through parse_skill_card too, which must throw with the same
    // message that validate_skill_card returned.
    if (c.expected) {
      try {
        parse_skill_card(input);
        // Reached only when the call above returns normally, which would otherwise let the row
        // pass unnoticed.
        ADD_FAILURE() << "no SkillCardError";
      } catch (const SkillCardError& e) {
        EXPECT_EQ(e.what(), *c.expected);
      }
    }
  }
}

TEST(SkillSchemaTest, ApiRecordsHoldTheirCardsToTheGraphRules) {
  Json body = Json::parse(R"({"tenant_id": "t", "status": "published", "unknown": 1})");
  body["content"] = two_step_card();
  std::vector<rec::ValidationIssue> issues;
  SkillCreateRequest create;
  // The last argument is the location prefix, which is why the issue checked below starts with
  // "body". The "unknown" key in the request does not stop it from being read.
  ASSERT_TRUE(rec::from_json(body, create, issues, Json::array({"body"})));
  EXPECT_EQ(create.content.nodes.size(), 2u);

  body["content"]["terminal_node_ids"] = Json::array({"nowhere"});
  EXPECT_FALSE(rec::from_json(body, create, issues, Json::array({"body"})));
  // The same issue list served the successful read above, so a count of one also shows that read
  // added nothing.
  ASSERT_EQ(issues.size(), 1u);
  // The location ends at "content" and does not reach terminal_node_ids, because the graph check
  // is attached to the card as a whole.
  EXPECT_EQ(issues[0].loc, Json::parse(R"(["body", "content"])"));
  EXPECT_EQ(issues[0].type, "value_error");
  EXPECT_EQ(issues[0].msg, "terminal_node_ids reference missing nodes: nowhere");

  // A card's own field failures come through as nested issues, before any graph rule.
  Json rewrite = Json::parse(R"({"tenant_id": "t", "instruction": "改一下"})");
  rewrite["current_skill"] = two_step_card();
  // An empty node list breaks a graph rule and the extra key breaks a field rule; only the latter
  // may appear in the message.
  rewrite["current_skill"]["nodes"] = Json::array();
  rewrite["current_skill"]["extra"] = true;
  // Empties the list of the graph failure asserted above, so the next message is built from this
  // read alone.
  issues.clear();
  SkillRewriteRequest request;
  EXPECT_FALSE(rec::from_json(rewrite, request, issues));
  EXPECT_EQ(rec::issues_message(issues), "current_skill.extra: Extra inputs are not permitted");
}

TEST(SkillSchemaTest, RewriteRequestDefaultsAndConversation) {
  Json body = Json::parse(R"({"tenant_id": "t", "instruction": "加一步",
                              "conversation": [{"role": "user", "content": "你好"}]})");
  body["current_skill"] = two_step_card();
  const SkillRewriteRequest request = rec::from_json_or_throw<SkillRewriteRequest>(body);
  EXPECT_EQ(request.target_path, "all");
  EXPECT_TRUE(request.target_paths.empty());
  EXPECT_EQ(request.target_label, std::nullopt);
  EXPECT_EQ(request.model_config_id, std::nullopt);
  // Compared as text to show that the keys of a conversation entry keep their input order, role
  // before content.
  EXPECT_EQ(rec::to_json(request)["conversation"].dump(), R"([{"role":"user","content":"你好"}])");

  // One entry is an object with a value that is not text, the other is not an object at all. Both
  // are reported at "conversation" without an index, since the check judges the whole list.
  for (const char* conversation : {R"([{"role": "user", "content": 1}])", R"(["hello"])"}) {
    SCOPED_TRACE(conversation);
    body["conversation"] = Json::parse(conversation);
    std::vector<rec::ValidationIssue> issues;
    SkillRewriteRequest refused;
    EXPECT_FALSE(rec::from_json(body, refused, issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].loc, Json::array({"conversation"}));
  }
}

TEST(SkillSchemaTest, ToolSuggestionDefaultsAndClosedChoices) {
  const ToolSuggestion suggestion = rec::from_json_or_throw<ToolSuggestion>(Json::parse(R"({"name": "order.query"})"));
  EXPECT_EQ(rec::to_json(suggestion).dump(),
            R"({"name":"order.query","display_name":null,"description":null,"bucket":"技能自发现工具",)"
            R"("method":"POST","url":"","input_schema":{},"output_schema":{},"sample_arguments":{},)"
            R"("source_excerpt":null,"probe_result":null,"reason":"","resolution_status":"new_candidate",)"
            R"("matched_tool_id":null,"matched_tool_name":null,"matched_tool_display_name":null,)"
            R"("missing_reason":null})");

  struct Case {
    const char* input;
    const char* expected;
  };
  // Choices are matched by exact case, so "get" is refused although "GET" is allowed. A probe
  // result may be null or an object, but a list is refused.
  const std::vector<Case> cases = {
      {R"({"name": "x", "method": "get"})", "method: Input should be 'GET', 'POST', 'PUT', 'PATCH' or 'DELETE'"},
      {R"({"name": "x", "resolution_status": "found"})",
       "resolution_status: Input should be 'existing', 'new_candidate' or 'incomplete'"},
      {R"({"name": "x", "probe_result": [1]})", "probe_result: Input should be a valid dictionary"},
      {R"({"method": "GET"})", "name: Field required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<rec::ValidationIssue> issues;
    ToolSuggestion refused;
    EXPECT_FALSE(rec::from_json(Json::parse(c.input), refused, issues));
    EXPECT_EQ(rec::issues_message(issues), c.expected);
  }
  // The accepting side of the probe_result rule: an object is kept as it came.
  ToolSuggestion probed;
  std::vector<rec::ValidationIssue> issues;
  EXPECT_TRUE(rec::from_json(Json::parse(R"({"name": "x", "probe_result": {"ok": true}})"), probed, issues));
  EXPECT_EQ(probed.probe_result, Json::parse(R"({"ok": true})"));
}

}  // namespace
}  // namespace quorvia::skills
