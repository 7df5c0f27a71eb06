/*
 * Checks the functions that shrink session data (texts, knowledge results, skill steps, decisions,
 * memories, tasks and conversation history) into compact views for a model request. Most tests are
 * pure input and output: a raw JSON value goes in and the exact view is compared, often through
 * dump() so that key order counts as well. The conversation tests instead share one turn context
 * through a shared_ptr, because pointer identity decides whether a stage works on the turn's own
 * object or on a rebuilt one. Their main concern is that exchanges recorded by one stage reach the
 * turn's list, where the next stage reads them. The fixture at the end repeats this through a real
 * client against a fake model server.
 */
#include "app/session/context_projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/llm/client.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/security/encryption.h"
#include "app/security/install_secret.h"
#include "app/session/conversation_context.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::session {
namespace {

// The key of the list, inside a conversation context, that collects the exchanges recorded during
// a turn. The tests look under it both in the turn's own context and in rebuilt ones.
const std::string kTurnList(llm::kTurnStageMessagesKey);

// The count is of whole pieces, not bytes. With a Chinese character as the piece, repeat("长", 180)
// is 180 characters but 540 bytes of UTF-8, so a limit applied to bytes would fail the length
// tests.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each number gives a distinct item, so two calls with the same n make equal evidence for the
// repeat cases. There is no summary, which is why the expected views built from it have no summary
// key.
Json evidence(int n) {
  return Json{{"title", "证据 " + std::to_string(n)},
              {"section_path", "手册/第" + std::to_string(n) + "节"},
              {"content", "内容 " + std::to_string(n)}};
}

// An item without a title contributes "", so the result has one entry per item and a missing title
// shows up as a mismatch instead of shifting the others.
Json titles_of(const Json& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item.value("title", ""));
  return out;
}

Json labels_of(const Json& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item.value("label", ""));
  return out;
}

// ---- short texts

TEST(ContextProjectionTest, ShortTextCollapsesBlanksAndCutsByCharacters) {
  struct Case {
    const char* name;
    Json value;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, 10, ""},
      {"blanks collapsed and trimmed", "  一\n\n二\t 三\u3000 ", 10, "一 二 三"},
      {"exactly the limit", "一二三", 3, "一二三"},
      {"cut by code points", "一二三四", 3, "一二三..."},
      {"blank before the cut removed", "ab cd", 3, "ab..."},
      {"number as its JSON", 12.5, 10, "12.5"},
      {"object as its JSON", Json{{"a", 1}}, 10, "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(short_text(c.value, c.limit), c.expected) << c.name;
  }
}

// ---- knowledge

TEST(ContextProjectionTest, MergedKnowledgeTakesEvidenceFirstAndKeepsFourNumberedItems) {
  // The query is itself an object here, so the compact form has to reach into its inner "query"
  // text; top_k must not show up. Thirteen candidates compete for four places, ten from the
  // evidence pack and three concepts, so a concept in the output would mean that the order of
  // sources had changed.
  Json result = Json::object();
  result["query"] = Json{{"query", "  退货\n流程 "}, {"top_k", 5}};
  for (int i = 1; i <= 10; ++i) result["evidence_pack"].push_back(evidence(i));
  for (int i = 1; i <= 3; ++i) result["selected_concepts"].push_back(Json{{"title", "概念 " + std::to_string(i)}});

  const Json compact = compact_knowledge_context(Json::array({result}));
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(compact[0]["query"], "退货 流程");
  const Json& items = compact[0]["retrieved_knowledge"];
  // Labels are numbered by place in the output, starting from 1, and not by place in the source
  // list.
  EXPECT_EQ(labels_of(items), Json::array({"检索到的知识 1", "检索到的知识 2", "检索到的知识 3", "检索到的知识 4"}));
  EXPECT_EQ(titles_of(items), Json::array({"证据 1", "证据 2", "证据 3", "证据 4"}));
  // The label leads; empty fields (no summary here) are left out.
  EXPECT_EQ(items[0].dump(), Json::parse(R"({"label": "检索到的知识 1", "title": "证据 1",
                                              "source": "手册/第1节", "content": "内容 1"})")
                                 .dump());
}

// Each case feeds one result and checks the merged list: which sources are read, in what order,
// which fields stand in for a missing title, source or content, and what is skipped without using
// up a number.
TEST(ContextProjectionTest, MergedKnowledgeCandidatesByCase) {
  struct Case {
    const char* name;
    Json result;
    Json expected_items;
  };
  // Differs from evidence(1), so in the first case it would appear as a second item if chunks were
  // read alongside a usable evidence pack.
  const Json chunk = Json{{"title", "分块"}, {"content", "分块内容"}};
  // Chunks are a substitute for the evidence pack, read when the pack holds no object at all.
  // Repeats are judged on the shortened fields: " 同一 " trims to "同一" and, with the same source
  // a.md, equals the evidence item, although one came from "title" and the other from "name". A
  // candidate with only a score has no text to show, so the bucket after it is numbered 1.
  const std::vector<Case> cases = {
      {"chunks ignored when the evidence pack has items",
       Json{{"evidence_pack", Json::array({evidence(1)})}, {"chunks", Json::array({evidence(1), chunk})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "证据 1", "source": "手册/第1节", "content": "内容 1"}])")},
      {"chunks read when the evidence pack yields no object",
       Json{{"evidence_pack", Json::array({"text", 3})}, {"chunks", Json::array({chunk})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "分块", "content": "分块内容"}])")},
      {"equal evidence counts once and numbering has no gap",
       Json{{"evidence_pack", Json::array({evidence(1), evidence(1), evidence(2)})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "证据 1", "source": "手册/第1节", "content": "内容 1"},
                       {"label": "检索到的知识 2", "title": "证据 2", "source": "手册/第2节", "content": "内容 2"}])")},
      {"a concept equal to an evidence item after shortening is a repeat",
       Json{{"evidence_pack", Json::array({Json{{"title", "同一"}, {"source_path", "a.md"}}})},
            {"selected_concepts", Json::array({Json{{"name", " 同一 "}, {"source_path", "a.md"}}})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "同一", "source": "a.md"}])")},
      {"fallback keys of every kind",
       Json{
           {"evidence_pack", Json::array({Json{{"label", "标签"}, {"source_ref", "ref-1"}, {"excerpt", "摘录"}}})},
           {"selected_concepts", Json::array({Json{{"name", "概念"}, {"concept_id", "c1"}, {"content_md", "# 概念"}}})},
           {"selected_documents", Json::array({Json{{"filename", "a.pdf"}, {"summary", "文档摘要"}}})},
           {"okf_citations", Json::array({Json{{"label", "OKF"}, {"uri", "okf://x"}}})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "标签", "source": "ref-1", "content": "摘录"},
                       {"label": "检索到的知识 2", "title": "概念", "source": "c1", "content": "# 概念"},
                       {"label": "检索到的知识 3", "title": "a.pdf", "source": "a.pdf", "summary": "文档摘要"},
                       {"label": "检索到的知识 4", "title": "OKF", "source": "okf://x"}])")},
      {"a candidate without any text is skipped; a bucket follows",
       Json{{"evidence_pack", Json::array({Json{{"score", 0.9}}})},
            {"selected_buckets", Json::array({Json{{"title", "桶"}, {"summary", "桶摘要"}, {"bucket_id", "b1"}}})}},
       Json::parse(R"([{"label": "检索到的知识 1", "title": "桶", "summary": "桶摘要"}])")},
      {"lists of the wrong kind", Json{{"evidence_pack", "x"}, {"selected_concepts", Json::object()}}, nullptr},
  };
  // A result whose lists are all of the wrong kind still yields one entry. The null default makes
  // the absent retrieved_knowledge key comparable with the nullptr expected in that case.
  for (const Case& c : cases) {
    const Json compact = compact_knowledge_context(Json::array({c.result}));
    ASSERT_EQ(compact.size(), 1u) << c.name;
    EXPECT_EQ(compact[0].value("retrieved_knowledge", Json()), c.expected_items) << c.name;
  }
}

// The limits depend on the field and on the source: an evidence item may carry 800 characters of
// content, a concept 600. Each expected value is the limit plus the three dots.
TEST(ContextProjectionTest, MergedKnowledgeShortensEachFieldToItsLimit) {
  const std::string long_text = repeat("长", 1000);
  const Json result = Json{
      {"evidence_pack",
       Json::array(
           {Json{{"title", long_text}, {"section_path", long_text}, {"summary", long_text}, {"content", long_text}}})},
      {"selected_concepts", Json::array({Json{{"title", "概念"}, {"content", long_text}}})}};
  // Taken by value because the array it is picked from is a temporary that ends with this
  // statement.
  const Json items = compact_knowledge_context(Json::array({result}))[0]["retrieved_knowledge"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], repeat("长", 180) + "...");
  EXPECT_EQ(items[0]["source"], repeat("长", 300) + "...");
  EXPECT_EQ(items[0]["summary"], repeat("长", 300) + "...");
  EXPECT_EQ(items[0]["content"], repeat("长", 800) + "...");
  EXPECT_EQ(items[1]["content"], repeat("长", 600) + "...");
}

// Without a count only the last result is kept. The query may be plain text or an object with an
// inner query, and both forms are read.
TEST(ContextProjectionTest, KnowledgeContextKeepsTheLatestResults) {
  const Json first = Json{{"query", "第一次"}, {"evidence_pack", Json::array({evidence(1)})}};
  const Json second = Json{{"query", Json{{"query", "第二次"}}}, {"evidence_pack", Json::array({evidence(2)})}};
  // The string stands last on purpose. Entries that are not objects must be filtered out before
  // the latest ones are counted, otherwise it would take the only place and the second result
  // would be lost.
  const Json results = Json::array({first, second, "not a result"});

  const Json latest = compact_knowledge_context(results);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]["query"], "第二次");
  EXPECT_EQ(titles_of(latest[0]["retrieved_knowledge"]), Json::array({"证据 2"}));

  EXPECT_EQ(compact_knowledge_context(results, 0).size(), 1u);  // at least one
  // Asking for more than there are gives what exists, still in the original order, with the oldest
  // first.
  const Json both = compact_knowledge_context(results, 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["query"], "第一次");

  // Input that is not a list gives an empty list, but an empty result object stays as an empty
  // object: it keeps its place and simply gets no keys. The query has its own limit of 500
  // characters.
  EXPECT_EQ(compact_knowledge_context(Json::object()), Json::array());
  EXPECT_EQ(compact_knowledge_context(Json::array({Json::object()})), Json::array({Json::object()}));
  EXPECT_EQ(compact_knowledge_context(Json::array({Json{{"query", repeat("问", 600)}}}))[0]["query"],
            repeat("问", 500) + "...");
}

TEST(ContextProjectionTest, StepResultCarriesCompactKnowledgeInPlaceOfTheRawResults) {
  // Two results are given so that the check on q2 below proves that the default of one latest
  // result applies here too.
  const Json step_result =
      Json{{"action", "answer_user"},
           {"reply", ""},
           {"is_step_completed", false},
           {"knowledge_results", Json::array({Json{{"query", "q1"}, {"evidence_pack", Json::array({evidence(1)})}},
                                              Json{{"query", "q2"}, {"evidence_pack", Json::array({evidence(2)})}}})}};
  const Json compact = compact_step_result(step_result);
  EXPECT_FALSE(compact.contains("knowledge_results"));
  EXPECT_EQ(compact["action"], "answer_user");
  EXPECT_EQ(compact["reply"], "");  // a copy: nothing else is dropped
  EXPECT_EQ(compact["is_step_completed"], false);
  ASSERT_EQ(compact["retrieved_knowledge"].size(), 1u);
  EXPECT_EQ(compact["retrieved_knowledge"][0]["query"], "q2");

  // The retrieved_knowledge key is there even when the step result had no knowledge_results, so a
  // reader can rely on finding a list. A value that is not an object gives an empty object without
  // that key.
  EXPECT_EQ(compact_step_result(Json{{"action", "ask_user"}})["retrieved_knowledge"], Json::array());
  EXPECT_EQ(compact_step_result("oops"), Json::object());
}

// ---- skill steps

Json card() {
  // A small skill with the irregular shapes the step functions have to cope with: one node known
  // only by step_id, a string among the nodes, an edge naming its target by target_node_id instead
  // of next_node_id, and an edge to a node that does not exist. The priorities run against the
  // list order on purpose, 9 for the first edge and 1 for the second, so a sort by priority would
  // be noticed.
  return Json::parse(R"({
    "start_node_id": "collect",
    "nodes": [
      {"node_id": "collect", "type": "collect_info", "name": "收集信息", "instruction": "询问订单号",
       "optional": false, "condition": "", "expected_user_info": ["order_id"], "allowed_actions": ["ask_user"],
       "knowledge_scope": [], "retry_policy": {"max_retries": 2}, "extra": "not sent"},
      {"node_id": "lookup", "type": "tool_call", "name": "查询", "instruction": "查订单",
       "allowed_actions": ["call_tool:order_lookup"]},
      {"step_id": "answer", "type": "answer", "name": "答复", "instruction": "告诉用户结果"},
      "not a node"
    ],
    "edges": [
      {"source_node_id": "collect", "next_node_id": "answer", "priority": 9, "condition": "已知结果"},
      {"source_node_id": "collect", "target_node_id": "lookup", "priority": 1, "label": "查询", "condition": ""},
      {"source_node_id": "collect", "next_node_id": "missing"},
      {"source_node_id": "lookup", "next_node_id": "answer"}
    ]
  })");
}

TEST(ContextProjectionTest, CurrentStepByStepId) {
  // What remains of the collect node: the empty condition and the empty knowledge_scope are gone,
  // and so is "extra", which is not a key of the view. "optional" stays, because false is a value
  // and not an absence.
  const Json collect = Json::parse(R"({"node_id": "collect", "type": "collect_info", "name": "收集信息",
      "instruction": "询问订单号", "optional": false, "expected_user_info": ["order_id"],
      "allowed_actions": ["ask_user"], "retry_policy": {"max_retries": 2}})");
  struct Case {
    const char* name;
    Json content;
    std::string step_id;
    std::optional<Json> expected;
  };
  Json steps_card = card();
  // The copy has to come before the next line, which replaces nodes with a string to force the
  // lookup to fall back on steps.
  steps_card["steps"] = steps_card["nodes"];
  steps_card["nodes"] = "not a list";
  // An empty step id means the card's start node, whereas an unknown one gives no step at all and
  // does not fall back to the start. The node listed under step_id comes out with the key node_id,
  // so readers of the view deal with one name.
  const std::vector<Case> cases = {
      {"empty step id: the start node", card(), "", collect},
      {"named node", card(), "collect", collect},
      {"node known by its step_id", card(), "answer",
       Json::parse(R"({"node_id": "answer", "type": "answer", "name": "答复", "instruction": "告诉用户结果"})")},
      {"unknown step id", card(), "nowhere", std::nullopt},
      {"steps when nodes is not a list", steps_card, "", collect},
      {"card without nodes", Json{{"start_node_id", "collect"}}, "", std::nullopt},
      {"not an object", Json::array({card()}), "collect", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Json> step = compact_current_step(c.content, c.step_id);
    // Presence is asserted first, so that a wrongly missing or extra step ends the test here,
    // before either optional is dereferenced.
    ASSERT_EQ(step.has_value(), c.expected.has_value()) << c.name;
    if (step.has_value()) {
      EXPECT_EQ(step->dump(), c.expected->dump()) << c.name;  // dump: key order counts
    }
  }
}

// The view for a step is slimmer than that of compact_current_step: name, optional and
// retry_policy are absent. Next steps follow the order of the edge list, so "answer" with priority
// 9 precedes "lookup" with priority 1, and the edge to "missing" leaves no entry. The second edge
// has an empty condition, so its transition carries the label alone.
TEST(ContextProjectionTest, StepSkillContextListsNextStepsInEdgeOrder) {
  const std::optional<Json> context = compact_step_skill_context(card(), "");
  ASSERT_TRUE(context.has_value());
  const Json expected = Json::parse(R"({
    "current_step": {"node_id": "collect", "type": "collect_info", "instruction": "询问订单号",
                     "expected_user_info": ["order_id"], "allowed_actions": ["ask_user"]},
    "next_steps": [
      {"node_id": "answer", "type": "answer", "instruction": "告诉用户结果", "transition": {"condition": "已知结果"}},
      {"node_id": "lookup", "type": "tool_call", "instruction": "查订单", "allowed_actions": ["call_tool:order_lookup"],
       "transition": {"label": "查询"}}
    ]})");
  EXPECT_EQ(context->dump(), expected.dump());

  // The last step: no edges lead on, and no transition key appears for an edge without condition and label.
  EXPECT_EQ(compact_step_skill_context(card(), "answer")->dump(),
            R"({"current_step":{"node_id":"answer","type":"answer","instruction":"告诉用户结果"}})");
  const std::optional<Json> lookup = compact_step_skill_context(card(), "lookup");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_FALSE((*lookup)["next_steps"][0].contains("transition"));

  // The two failures are told apart: an unknown step in a valid card gives an empty object, while
  // a card that is not an object gives no value.
  EXPECT_EQ(compact_step_skill_context(card(), "nowhere"), Json::object());
  EXPECT_EQ(compact_step_skill_context("card", ""), std::nullopt);
}

// ---- decisions and results

TEST(ContextProjectionTest, DecisionAndResultViewsKeepFalseAndZero) {
  // Mixes empty values of several kinds with a confidence of 0.0, which must survive. task_updates
  // is not empty and yet disappears, because the view takes named keys and this is not one of
  // them.
  const Json decision = Json::parse(R"({"decision": "continue_current_task", "selected_task_id": "",
      "target_skill_id": "refund", "target_step_id": null, "confidence": 0.0, "user_intent": "退货",
      "reason": "", "clarification_question": "", "slot_hints": {}, "task_updates": [{"task_id": "t1"}]})");
  EXPECT_EQ(compact_router_decision(decision)->dump(),
            Json::parse(R"({"decision": "continue_current_task", "target_skill_id": "refund", "confidence": 0.0,
                            "user_intent": "退货"})")
                .dump());

  // The action is filled in but is not part of the response view, while is_step_completed must
  // stay although it is false. Dropping it as if it were empty would hide from the reply stage
  // that the step is still open.
  const Json step_result = Json::parse(R"({"action": "ask_user", "reply": "请提供订单号", "next_step_id": "",
      "is_step_completed": false, "handoff": null, "tool_calls": []})");
  EXPECT_EQ(compact_response_step_result(step_result)->dump(), R"({"reply":"请提供订单号","is_step_completed":false})");

  // The step view of a decision is narrower than the router view above: confidence is left out
  // even when it is set, and the intent is cut at 300 characters.
  const Json routed = Json{{"decision", "start_new_task"}, {"user_intent", repeat("想", 400)}, {"confidence", 1}};
  EXPECT_EQ(*compact_step_router_decision(routed),
            (Json{{"decision", "start_new_task"}, {"user_intent", repeat("想", 300) + "..."}}));

  // Nothing left, or not an object: none.
  const Json empty = Json{{"decision", ""}, {"user_intent", ""}, {"reply", nullptr}, {"other", 1}};
  // The first payload has known keys with empty or null values plus one unknown key, so after
  // filtering nothing is left. The result must then be no value and not an empty object, the same
  // as for a text or a list.
  for (const Json& payload : {empty, Json("text"), Json::array()}) {
    EXPECT_EQ(compact_router_decision(payload), std::nullopt) << payload;
    EXPECT_EQ(compact_step_router_decision(payload), std::nullopt) << payload;
    EXPECT_EQ(compact_response_step_result(payload), std::nullopt) << payload;
    EXPECT_EQ(compact_awaiting_input(payload), std::nullopt) << payload;
  }
}

TEST(ContextProjectionTest, AwaitingInputLeavesOutItsTaskAndTurn) {
  // The two ids are filled in, so their absence below shows that they are left out by name and not
  // for being empty. The last check follows from that: an entry with nothing but these ids has
  // nothing to show and gives no value.
  const Json awaiting = Json{{"task_id", "task_1"},
                             {"turn_id", "turn_9"},
                             {"skill_id", "refund"},
                             {"step_id", "collect"},
                             {"expected_fields", Json::array({"order_id"})},
                             {"question_summary", "  请提供\n订单号 "}};
  EXPECT_EQ(
      compact_awaiting_input(awaiting)->dump(),
      R"({"skill_id":"refund","step_id":"collect","expected_fields":["order_id"],"question_summary":"请提供 订单号"})");
  EXPECT_EQ(compact_awaiting_input(Json{{"task_id", "task_1"}, {"turn_id", "turn_9"}}), std::nullopt);
}

TEST(ContextProjectionTest, CitationHintsKeepOnlyNamedNonEmptyKeys) {
  const Json citations = Json::parse(R"([
    {"label": "[1]", "kind": "evidence", "title": "退货政策", "source_path": "", "section_path": null,
     "content": "long text", "id": "c1"},
    {"label": "[2]", "kind": "concept", "title": [], "source_path": "concepts/refund.md", "section_path": "退货/时限"},
    "junk"
  ])");
  // The first hint loses its "" and null fields, but the second keeps title [], so an empty list
  // is not treated as empty here. The order of the entries is kept and the string among them is
  // skipped.
  EXPECT_EQ(compact_citation_hints(citations).dump(), Json::parse(R"([
    {"label": "[1]", "kind": "evidence", "title": "退货政策"},
    {"label": "[2]", "kind": "concept", "title": [], "source_path": "concepts/refund.md", "section_path": "退货/时限"}
  ])")
                                                          .dump());
  EXPECT_EQ(compact_citation_hints(Json::object()), Json::array());
}

// ---- memories and tasks

TEST(ContextProjectionTest, MemoryContextLines) {
  struct Case {
    const char* name;
    Json items;
    std::optional<std::size_t> max_items;
    std::string expected;
  };
  // Ten equal entries must collapse to one line, which shows that repeats are removed and not
  // merely limited in number.
  Json identical = Json::array();
  for (int i = 0; i < 10; ++i) identical.push_back(Json{{"content", "用户喜欢简洁的回答"}});
  // The first and fifth entries differ only in their blanks. They become equal once the blanks are
  // collapsed, so the comparison has to be made on the shortened text.
  const Json mixed = Json::parse(R"([{"content": " 住在\n上海 "}, {"content": ""}, {"content": null}, "text",
                                     {"content": "住在 上海"}, {"content": "养了一只猫"}, {"content": "喜欢咖啡"}])");
  // The limit counts lines written, not entries read. With a limit of 2 the second line comes from
  // the sixth entry, because the four entries between are empty, null, not an object or a repeat.
  const std::vector<Case> cases = {
      {"ten identical memories", identical, std::nullopt, "- 用户喜欢简洁的回答"},
      {"a 2,000-character memory", Json::array({Json{{"content", repeat("记", 2000)}}}), std::nullopt,
       "- " + repeat("记", 1000) + "..."},
      {"empty, repeated and non-object entries skipped", mixed, std::nullopt, "- 住在 上海\n- 养了一只猫\n- 喜欢咖啡"},
      {"at most max_items lines", mixed, 2, "- 住在 上海\n- 养了一只猫"},
      {"not a list", Json{{"content", "x"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_memory_context(c.items, c.max_items), c.expected) << c.name;
  }
  // The third argument replaces the usual 1000 characters a line, so 400 characters are cut to
  // 300.
  EXPECT_EQ(compact_memory_context(Json::array({Json{{"content", repeat("短", 400)}}}), 12, 300),
            "- " + repeat("短", 300) + "...");
}

TEST(ContextProjectionTest, PendingTasksTakeTheRouterNamesAsFallbacks) {
  // The first task fills both sets of names. Its own skill_id "refund" wins over target_skill_id,
  // while the empty step_id, slots and intent_summary give way to target_step_id, slot_hints and
  // user_intent. The second has a blank intent and a field outside the view, so nothing is left
  // and the whole task drops out. In the third, user_intent is ignored because intent_summary has
  // text.
  const Json tasks = Json::parse(R"([
    {"task_id": "task_1", "status": "pending", "skill_id": "refund", "target_skill_id": "other",
     "step_id": "", "target_step_id": "collect", "slots": {}, "slot_hints": {"order_id": "A1"},
     "intent_summary": "", "user_intent": "退货", "source_message": "我要\n退货", "resume_policy": "ask",
     "created_at": "2026-01-01", "turn_id": "t9"},
    {"created_at": "2026-01-01", "intent_summary": "  "},
    {"task_id": "task_2", "status": "paused", "slots": {"phone": "1"}, "intent_summary": "查物流",
     "user_intent": "ignored", "source_message": null}
  ])");
  EXPECT_EQ(compact_pending_tasks(tasks).dump(), Json::parse(R"([
    {"task_id": "task_1", "status": "pending", "skill_id": "refund", "step_id": "collect",
     "slots": {"order_id": "A1"}, "intent_summary": "退货", "source_message": "我要 退货", "resume_policy": "ask"},
    {"task_id": "task_2", "status": "paused", "slots": {"phone": "1"}, "intent_summary": "查物流"}
  ])")
                                                     .dump());
  EXPECT_EQ(compact_pending_tasks(Json::array({Json{{"source_message", repeat("长", 600)}}}))[0]["source_message"],
            repeat("长", 500) + "...");
  EXPECT_EQ(compact_pending_tasks("tasks"), Json::array());
}

TEST(ContextProjectionTest, DeferredIntentsArePendingTasksOtherThanTheSelectedOne) {
  // Each task covers one rule. A missing status counts as pending (task_3), completed and paused
  // are left out (task_2, task_7), the text falls back from intent_summary to user_intent to
  // source_message, a repeated text is listed once (task_5), and a task without any text gives
  // nothing (task_6).
  const Json tasks = Json::parse(R"([
    {"task_id": "task_1", "status": "pending", "intent_summary": "退货"},
    {"task_id": "task_2", "status": "completed", "intent_summary": "改地址"},
    {"task_id": "task_3", "user_intent": "查物流"},
    {"task_id": "task_4", "status": "pending", "source_message": "  开发票  "},
    {"task_id": "task_5", "status": "pending", "intent_summary": "退货"},
    {"task_id": "task_6", "status": "pending"},
    {"task_id": "task_7", "status": "paused", "intent_summary": "换货"}
  ])");
  EXPECT_EQ(compact_deferred_intents(tasks), Json::array({"退货", "查物流", "开发票"}));
  // Leaving out task_1 brings 退货 back at the end, from task_5. The selected task therefore has to
  // be removed before repeats are looked for; the other way round, its text would hide the equal
  // intent of another task.
  EXPECT_EQ(compact_deferred_intents(tasks, "task_1"), Json::array({"查物流", "开发票", "退货"}));
  EXPECT_EQ(compact_deferred_intents(tasks, "task_3"), Json::array({"退货", "开发票"}));
  EXPECT_EQ(compact_deferred_intents(Json::array({Json{{"intent_summary", repeat("意", 301)}}})),
            Json::array({repeat("意", 300) + "..."}));
  EXPECT_EQ(compact_deferred_intents(Json::object()), Json::array());
}

// ---- conversation context

Json history(int messages, int chars_each) {
  // Roles alternate from user at index 0, so an even number of messages ends with the assistant.
  // The numbered start makes each content unique, which lets a test recognise the last message
  // after a rebuild. For one digit it is 8 bytes, so 400 characters give 408 bytes and, with role
  // and overhead, an estimate of 109 tokens for a user message and 111 for an assistant one.
  Json out = Json::array();
  for (int i = 0; i < messages; ++i) {
    out.push_back(Json{{"id", "m" + std::to_string(i)},
                       {"role", i % 2 == 0 ? "user" : "assistant"},
                       {"content", "第" + std::to_string(i) + "条 " + repeat("x", chars_each)},
                       {"created_at", "2026-03-01T10:00:0" + std::to_string(i % 10)}});
  }
  return out;
}

std::shared_ptr<Json> turn_context(int messages, int chars_each) {
  return std::make_shared<Json>(build_conversation_context(history(messages, chars_each)));
}

// Identity matters more than equality here: stages record into the object they are given, so a
// context that fits must come back as the very same pointer and not as an equal copy.
TEST(ContextProjectionTest, ConversationContextWithinBudgetIsTheSameObject) {
  const auto turn = turn_context(10, 20);
  // build_conversation_context does not write this list, so finding it afterwards proves that the
  // compaction step added it.
  ASSERT_FALSE(turn->contains(kTurnList));
  const auto compact = compact_conversation_context(turn);
  EXPECT_EQ(compact.get(), turn.get());
  EXPECT_EQ((*turn)[kTurnList], Json::array());  // created in place

  // An existing list is kept as it is; no estimate counts as 0.
  auto bare = std::make_shared<Json>(
      Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {kTurnList, Json::array({1})}});
  (*bare)["metadata"] = Json::object();
  // The metadata is empty, so there is no estimate to hold against the budget. The odd list
  // content [1] shows that an existing list is neither checked nor reset.
  EXPECT_EQ(compact_conversation_context(bare).get(), bare.get());
  EXPECT_EQ((*bare)[kTurnList], Json::array({1}));

  // Messages that are not a list become [] on the same object.
  auto broken = std::make_shared<Json>(Json{{"messages", "oops"}, {"metadata", {{"estimated_tokens", 999999}}}});
  // The huge estimate would call for a rebuild, but with no usable messages there is nothing to
  // rebuild from, so the object is repaired in place.
  EXPECT_EQ(compact_conversation_context(broken).get(), broken.get());
  EXPECT_EQ((*broken)["messages"], Json::array());

  // Not an object: a fresh empty context.
  for (const std::shared_ptr<Json>& odd : {std::shared_ptr<Json>(), std::make_shared<Json>("text")}) {
    // Covers both a null pointer and a pointer to a JSON text. The result must be a new object
    // with the default budget of 32000, since neither input can hold the turn's list.
    const auto fresh = compact_conversation_context(odd);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), odd.get());
    EXPECT_EQ((*fresh)["messages"], Json::array());
    EXPECT_EQ((*fresh)["metadata"]["token_budget"], 32000);
  }
}

TEST(ContextProjectionTest, ConversationContextOverBudgetIsRebuiltToFit) {
  const auto turn = turn_context(10, 400);  // about 100 tokens a message
  (*turn)[kTurnList] = Json::array({Json{{"role", "user"}, {"content", "前一阶段"}}});
  // The whole context is kept as text, so that any change made to the shared object during the
  // rebuild is caught below and not just changes to the messages.
  const std::string before = turn->dump();

  // With estimates of 109 and 111 tokens a message, the ten add up to 1100. The last two make 220
  // and fit into 300, while a third would bring the sum to 331.
  const auto compact = compact_conversation_context(turn, 300);
  ASSERT_NE(compact.get(), turn.get());
  EXPECT_EQ(turn->dump(), before);  // the turn's own context is untouched
  const Json& metadata = (*compact)["metadata"];
  EXPECT_EQ(metadata["token_budget"], 300);
  EXPECT_LE(metadata["estimated_tokens"].get<std::int64_t>(), 300);
  EXPECT_EQ((*compact)["context_state"]["compaction_count"], 0);  // no stored state, the rebuild did not compact
  // The newest message must come through uncut, since older ones are given up first.
  EXPECT_EQ((*compact)["messages"].back()["content"], (*turn)["messages"].back()["content"]);
  EXPECT_LT((*compact)["messages"].size(), (*turn)["messages"].size());
  EXPECT_EQ((*compact)[kTurnList], (*turn)[kTurnList]);
  // The messages of a built context carry only role, content and images, so the time cannot be
  // worked out again from them. It has to be taken over from the turn's metadata, or the rebuilt
  // context would lose it.
  EXPECT_EQ(metadata["current_turn_time"], (*turn)["metadata"]["current_turn_time"]);

  // A budget the context already meets needs no rebuild.
  EXPECT_EQ(compact_conversation_context(turn, (*turn)["metadata"]["estimated_tokens"].get<std::int64_t>()).get(),
            turn.get());
}

// Assembles the arguments as a stage would. The budget alone decides which path set_stage_context
// takes: a large one passes the turn's context through, a small one puts a rebuilt copy in its
// place and keeps the original in turn_context.
llm::StagePayloadArgs stage_args(const std::shared_ptr<Json>& turn, std::int64_t budget) {
  llm::StagePayloadArgs args;
  args.phase = "Router";
  args.user_message = (*turn)["messages"].back()["content"].get<std::string>();
  args.instructions = "route";
  set_stage_context(args, turn, budget);
  return args;
}

// Runs one stage on each path over the same turn. Both exchanges must end up in the turn's own
// list, otherwise a stage that needed a rebuild would leave no trace for the stages after it.
TEST(ContextProjectionTest, RecordedExchangesLandInTheTurnsListWhetherOrNotTheContextWasRebuilt) {
  const auto turn = turn_context(10, 400);

  const llm::StagePayloadArgs fitting = stage_args(turn, 32000);
  EXPECT_EQ(fitting.conversation_context.get(), turn.get());
  // Set only when the context was rebuilt. Here the conversation context already is the turn's
  // object, so there is no second place to record into.
  EXPECT_EQ(fitting.turn_context, nullptr);
  // Recording adds two messages, the request and the answer, which is why the answers are found at
  // the odd positions 1 and 3 below.
  llm::record_stage_exchange(llm::stage_payload(fitting), "第一个回答", std::nullopt);

  const llm::StagePayloadArgs rebuilt = stage_args(turn, 300);
  ASSERT_NE(rebuilt.conversation_context.get(), turn.get());
  EXPECT_EQ(rebuilt.turn_context.get(), turn.get());
  ASSERT_EQ((*rebuilt.conversation_context)[kTurnList].size(), 2u);  // a snapshot of the first exchange
  llm::record_stage_exchange(llm::stage_payload(rebuilt), "第二个回答", std::nullopt);

  const Json& list = (*turn)[kTurnList];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["content"], "第一个回答");
  EXPECT_EQ(list[3]["content"], "第二个回答");

  // A turn context that is not an object: the fresh context holds the list itself.
  llm::StagePayloadArgs odd;
  // A valid pointer to a JSON null, not a null pointer. There is no turn object to write back to,
  // so the fresh context has to keep the exchange itself.
  set_stage_context(odd, std::make_shared<Json>(nullptr));
  EXPECT_EQ(odd.turn_context, nullptr);
  llm::record_stage_exchange(llm::stage_payload(odd), "回答", std::nullopt);
  EXPECT_EQ((*odd.conversation_context)[kTurnList].size(), 2u);
}

class ContextProjectionModelTest : public ::testing::Test {
 protected:
  // secrets_ is built from the path of dir_, so dir_ has to stay declared before it; members are
  // constructed in the order of their declaration, whatever order the initializer list uses. The
  // body runs after all of them, which is why it can already ask model_ for its address.
  ContextProjectionModelTest() : secrets_("context-projection-test-secret", dir_.path()) {
    config_.tenant_id = "t1";
    config_.name = "fake";
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // Encrypted with the same secret context that call() hands to the client.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
  }

  // A new client for each call, so whatever the second stage knows about the first must have
  // travelled through the turn context and not through the client.
  std::string call(const llm::StagePayloadArgs& args) {
    llm::LLMClient client(config_, settings_, secrets_);
    return client.generate_text("系统", llm::stage_payload(args));
  }

  testing::TempDir dir_{"quorvia-context-projection"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
};

// Nothing here calls record_stage_exchange, so the list can only grow because generate_text
// records the exchange from the payload. The first call uses the rebuilt context, the second the
// turn's own.
TEST_F(ContextProjectionModelTest, AStageSendingARebuiltContextRecordsIntoTheTurnAndTheNextStageSeesIt) {
  const auto turn = turn_context(10, 400);
  // The replies are queued in the order of the calls below, and each call uses up one.
  model_.push(testing::FakeReply::text("路由结果"));
  model_.push(testing::FakeReply::text("步骤结果"));

  EXPECT_EQ(call(stage_args(turn, 300)), "路由结果");
  // Refers into the turn instead of copying, so the messages added by the second call show through
  // the same name at the later size check.
  const Json& list = (*turn)[kTurnList];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["content"], "路由结果");

  EXPECT_EQ(call(stage_args(turn, 32000)), "步骤结果");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["content"], "步骤结果");

  // The first request carried only the rebuilt history; the second the whole one plus the first exchange.
  ASSERT_EQ(model_.request_count(), 2u);
  const Json first = model_.requests()[0].body["messages"];
  const Json second = model_.requests()[1].body["messages"];
  EXPECT_LT(first.size(), second.size());
  bool saw_first_answer = false;
  // Searches the whole request because the place of the earlier answer among system text, history
  // and stage messages is not what this test is about.
  for (const Json& message : second) {
    if (message["role"] == "assistant" && message["content"] == "路由结果") saw_first_answer = true;
  }
  EXPECT_TRUE(saw_first_answer);
}

}  // namespace
}  // namespace quorvia::session
