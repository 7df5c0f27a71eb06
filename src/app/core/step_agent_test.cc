/*
 * Runs StepAgent against a fake model server and a temporary resource directory, then checks both
 * the request that was sent and the result that came back. The fixture writes a small prompt file
 * for each rule and keeps its trimmed text, so a test can rebuild the exact instructions it
 * expects. A test queues a reply, calls run() and reads the recorded request, whose last message
 * is cut into labelled sections. Replies have to be queued before the run that uses them. Tool
 * selection and action normalisation are tested directly, without a model call.
 */
#include "app/core/step_agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/llm/errors.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/paths/paths.h"
#include "app/security/encryption.h"
#include "app/session/context_projection.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// Collecting the order id first; once known, the lookup step may call any tool.
Json order_card() {
  // The untidy entries are deliberate. The blank expected field has to be dropped, or the collect
  // step would wait for a value that no slot can supply. The padded, backticked action must still
  // name order.query, and "call_tool:" must admit nothing. The edge makes lookup the next step,
  // whose plain "call_tool" widens the choice once order_id is known.
  return Json::parse(R"({
    "start_node_id": "collect",
    "nodes": [
      {"node_id": "collect", "type": "collect_info", "instruction": "询问订单号",
       "expected_user_info": ["order_id", "  "],
       "allowed_actions": ["ask_user", " call_tool: `order.query` ", "call_tool:stock.check", "call_tool:"]},
      {"node_id": "lookup", "type": "tool_call", "instruction": "查询订单", "allowed_actions": ["call_tool"]},
      {"node_id": "chat", "type": "answer", "instruction": "闲聊", "allowed_actions": ["reply"]}
    ],
    "edges": [{"source_node_id": "collect", "next_node_id": "lookup", "condition": "已知订单号"}]
  })");
}

// Builds a row with the fixture's tenant. By default it is enabled, has no description and takes
// an empty object as input schema.
db::Tool tool(std::string name, bool enabled = true, std::optional<std::string> description = std::nullopt,
              Json input_schema = Json::object()) {
  db::Tool row;
  row.tenant_id = "tenant_a";
  row.name = std::move(name);
  row.enabled = enabled;
  row.description = std::move(description);
  row.input_schema = std::move(input_schema);
  return row;
}

// One row for each way a tool is kept or dropped: a padded description that must come out trimmed,
// a missing description that must become "", a disabled tool that collect names explicitly, a
// blank name, and a general skill pseudo tool that needs no matching action.
std::vector<db::Tool> offered_tools() {
  return {tool("order.query", true, "  查询订单  ", Json{{"type", "object"}}), tool("refund.apply"),
          tool("stock.check", false, "库存"), tool("  "), tool("general_skill.weather", true, "查询天气")};
}

// Takes the last message because the rendered stage message closes the request; anything sent
// before it is ignored.
std::string user_text(const testing::RecordedRequest& request) {
  return llm::text_of_content(request.body["messages"].back()["content"]);
}

// The text of a section of the rendered stage message, up to the next section.
std::string section(const std::string& text, const std::string& label, const std::string& next_label) {
  // When the label is absent, `start` is npos and the second search also finds nothing, so one
  // check covers both. The marker returned then names the label in the failure output. The +1 and
  // -1 account for the newline after the label, which belongs to neither the label nor the text.
  const std::size_t start = text.find(label + "\n");
  const std::size_t end = text.find("\n\n" + next_label + "\n", start);
  if (start == std::string::npos || end == std::string::npos) return "<missing section " + label + ">";
  return text.substr(start + label.size() + 1, end - start - label.size() - 1);
}

// The end is found by the next section's heading, so changing the order or the labels of the
// rendered sections means changing these helpers as well.
std::string instructions_of(const testing::RecordedRequest& request) {
  return section(user_text(request), "阶段规则：", "当前阶段独有内容：");
}

// Parses the section as JSON, so it works only while the stage data is sent as one bare JSON
// document.
Json stage_content_of(const testing::RecordedRequest& request) {
  return Json::parse(section(user_text(request), "当前阶段独有内容：", "输出约束："));
}

// Members are built in declaration order: dir_ has to stay above secrets_, which is constructed
// from its path. The agents made by agent() hold references to settings_ and secrets_, so both
// live here for the whole test.
class StepAgentTest : public ::testing::Test {
 protected:
  StepAgentTest() : secrets_("step-agent-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "\n统一协议\n");
    // The padding shows that the text is trimmed at its ends only: what must arrive is
    // "步骤基础规则\n第二行", with the inner line break kept.
    write_prompt(std::string(kStepAgentPromptFile), "\n  步骤基础规则\n第二行  \n\n");
    for (const StepRuleFile& rule : kRulePaths) {
      write_prompt(std::string(rule.file), "\n\n  规则 " + std::string(rule.key) + "\n");
    }
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // Encrypted with the same secrets_ that agent() hands to the agent, so the stored key and the
    // context used to read it match.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    session_.tenant_id = "tenant_a";
    skill_.tenant_id = "tenant_a";
    skill_.skill_id = "order_help";
    skill_.content_json = order_card();
  }

  // Writes the file and records its trimmed text together, so rewriting a prompt in a test also
  // updates the expectation. Removing a file directly leaves the recorded text in place.
  void write_prompt(const std::string& file, const std::string& content) {
    resources_.write_file("app/llm/prompts/" + file, content);
    prompt_texts_[file] = text::trim(content);
  }

  // The trimmed base prompt followed by the named rule files' trimmed texts, as the agent joins them.
  std::string expected_instructions(const std::vector<std::string_view>& keys) {
    // Follows the order of `keys`, not that of kRulePaths, so a case that lists its rules in the
    // wrong order fails. A rule whose text is blank must be left out of `keys`, since its empty
    // text would still add a separator here.
    std::vector<std::string> parts = {prompt_texts_[std::string(kStepAgentPromptFile)]};
    for (std::string_view key : keys) {
      for (const StepRuleFile& rule : kRulePaths) {
        if (rule.key == key) parts.push_back(prompt_texts_[std::string(rule.file)]);
      }
    }
    return text::join(parts, "\n\n");
  }

  // A new agent for each call is enough because it keeps no state between runs and reads the
  // prompt files each time.
  StepAgent agent() const { return StepAgent(settings_, secrets_, resources_.path()); }

  testing::TempDir dir_{"quorvia-step-agent"};
  testing::TempDir resources_{"quorvia-step-agent-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  db::ChatSession session_;
  db::Skill skill_;
  std::map<std::string, std::string> prompt_texts_;
};

// Compares the complete instructions text, so a rule that is missing, unexpected or out of order
// fails the case.
TEST_F(StepAgentTest, RuleFilesJoinTheBasePromptOnlyWhenTheirConditionHolds) {
  struct Case {
    const char* name;
    bool with_skill;
    Json repair_context;
    Json knowledge_results;
    Json awaiting_input;
    std::vector<std::string_view> rules;
  };
  const Json knowledge = Json::array({Json{{"query", "退货政策"}, {"evidence", Json::array()}}});
  // The reason in the repair context picks the rule: "tool_continuation" and
  // "knowledge_continuation" load their own file and not the repair rules, while "slot_validation"
  // loads the repair rules. An awaiting input needs more than task and turn ids to count; a
  // step_id alone is enough. The tools and general_skill rules depend on tools really being
  // offered, which takes an active skill, so the cases without one expect neither although the
  // same rows are passed in.
  const std::vector<Case> cases = {
      {"first run without anything", false, nullptr, nullptr, nullptr, {}},
      {"tool continuation with tools and a general skill",
       true,
       Json{{"reason", "tool_continuation"}},
       nullptr,
       nullptr,
       {"tool_continuation", "tools", "general_skill"}},
      {"knowledge continuation without results",
       false,
       Json{{"reason", "knowledge_continuation"}, {"knowledge_results", knowledge}},
       nullptr,
       nullptr,
       {"knowledge"}},
      {"slot validation",
       false,
       Json{{"reason", "slot_validation"}, {"missing_fields", Json::array({"order_id"})}},
       nullptr,
       nullptr,
       {"repair"}},
      {"knowledge results passed", false, nullptr, knowledge, nullptr, {"knowledge"}},
      {"awaiting input",
       false,
       nullptr,
       nullptr,
       Json{{"task_id", "t1"}, {"step_id", "collect"}, {"expected_fields", Json::array({"order_id"})}},
       {"awaiting_input"}},
      {"awaiting input with only a task id", false, nullptr, nullptr, Json{{"task_id", "t1"}, {"turn_id", "x"}}, {}},
      {"everything at once",
       true,
       Json{{"reason", "slot_validation"}},
       knowledge,
       Json{{"step_id", "collect"}},
       {"repair", "knowledge", "awaiting_input", "tools", "general_skill"}},
  };
  for (const Case& c : cases) {
    // Assigned in every round, null included, because the session is shared and an earlier case's
    // awaiting input would otherwise carry over.
    session_.awaiting_input_json = c.awaiting_input;
    model_.push(FakeReply::text(R"({"action": "reply", "reply": "好的"})"));
    agent().run("查订单", session_, c.with_skill ? &skill_ : nullptr, offered_tools(), config_, nullptr,
                c.repair_context, nullptr, c.knowledge_results);
    // back() is the request of the run just made, as requests are recorded in order.
    EXPECT_EQ(instructions_of(model_.requests().back()), expected_instructions(c.rules)) << c.name;
  }
  // One request per case: a valid answer leads to no second call.
  EXPECT_EQ(model_.request_count(), cases.size());
}

TEST_F(StepAgentTest, EmptyRuleTextsAreLeftOutAndOnlyFilesWhoseConditionHoldsAreRead) {
  // A file holding only whitespace trims to nothing. Its condition holds here, so the expected
  // keys below omit "tools" to show that neither its text nor a stray separator is sent.
  write_prompt("step_agent_tool_rules.md", "  \n\n");
  // Removed while no repair context is given; the run below succeeds only if the file is not
  // opened.
  std::filesystem::remove(resources_ / "app/llm/prompts/step_agent_repair_rules.md");
  model_.push(FakeReply::text(R"({"action": "reply"})"));
  agent().run("查订单", session_, &skill_, offered_tools(), config_);
  EXPECT_EQ(instructions_of(model_.requests().back()), expected_instructions({"general_skill"}));

  // The repair rules are needed now: the missing file fails the run before any request.
  EXPECT_THROW(agent().run("查订单", session_, nullptr, {}, config_, nullptr, Json{{"reason", "slot_validation"}}),
               std::filesystem::filesystem_error);
  // The base prompt is needed by every run, so its absence fails even a call with no skill, tools
  // or repair context.
  std::filesystem::remove(resources_ / "app/llm/prompts/step_agent_prompt.md");
  EXPECT_THROW(agent().run("查订单", session_, nullptr, {}, config_), std::filesystem::filesystem_error);
  // Only the first run reached the server. The two failing runs had no reply queued, as they must
  // throw before sending anything.
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(StepAgentTest, ToolsOfferedFollowTheCountedStepsActions) {
  // What collect admits by itself: order.query by name and the pseudo tool. stock.check is named
  // too but disabled, and refund.apply is not named.
  const Json order_and_skill = Json::parse(R"([
    {"name": "order.query", "description": "查询订单", "input_schema": {"type": "object"}},
    {"name": "general_skill.weather", "description": "查询天气", "input_schema": {}}])");
  // What remains once lookup counts as well: its plain "call_tool" lets in refund.apply, while the
  // disabled row and the blank name still stay out.
  const Json every_enabled = Json::parse(R"([
    {"name": "order.query", "description": "查询订单", "input_schema": {"type": "object"}},
    {"name": "refund.apply", "description": "", "input_schema": {}},
    {"name": "general_skill.weather", "description": "查询天气", "input_schema": {}}])");
  const Json skill_only = Json::array({order_and_skill[1]});
  struct Case {
    const char* name;
    std::string step_id;
    Json slots;
    Json expected;
  };
  // An empty string, list or object and null all leave order_id open, so only collect counts. The
  // number 0 is a value: with {"order_id": 0} the one real expected field is filled, lookup joins
  // in and the list grows from two tools to three. A step that allows no tool call still offers
  // the pseudo tool, but an unknown step gives no current step and so not even that.
  const std::vector<Case> cases = {
      {"order id absent", "collect", Json::object(), order_and_skill},
      {"order id empty text", "collect", Json{{"order_id", ""}}, order_and_skill},
      {"order id empty list", "collect", Json{{"order_id", Json::array()}}, order_and_skill},
      {"order id empty object", "collect", Json{{"order_id", Json::object()}}, order_and_skill},
      {"order id null", "collect", Json{{"order_id", nullptr}}, order_and_skill},
      {"order id known: the next step's plain call_tool counts", "collect", Json{{"order_id", "A1"}, {"x", 0}},
       every_enabled},
      {"order id zero counts as a value", "collect", Json{{"order_id", 0}}, every_enabled},
      {"step without tool actions", "chat", Json::object(), skill_only},
      {"unknown step", "nowhere", Json::object(), Json::array()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        step_available_tools(session::compact_step_skill_context(order_card(), c.step_id), c.slots, offered_tools()),
        c.expected)
        << c.name;
  }
  EXPECT_EQ(step_available_tools(std::nullopt, Json::object(), offered_tools()), Json::array());

  // A pseudo tool is excused from the step's allowed actions, not from the enabled flag.
  const std::vector<db::Tool> pseudo_disabled = {tool("general_skill.weather", false)};
  EXPECT_EQ(step_available_tools(session::compact_step_skill_context(order_card(), "lookup"), Json::object(),
                                 pseudo_disabled),
            Json::array());
}

// Quotes may surround the whole action, the tool name or both, so the third case needs cleaning at
// two levels. An empty name must give "" and not "call_tool", because the plain form would admit
// any tool instead of none.
TEST(StepAgentActionTest, NormalizeActionCleansTheWordAndTheToolName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ask_user ", "ask_user"},
      {"`call_tool`", "call_tool"},
      {"\"call_tool: 'order.query'\"", "call_tool:order.query"},
      {"call_tool: `order.query` ", "call_tool:order.query"},
      {"call_tool:  ", ""},
      {"call_tool:``", ""},
      {"", ""},
      {"` '' `", ""},
  };
  for (const auto& [action, expected] : cases) {
    EXPECT_EQ(normalize_action(action), expected) << action;
  }
}

// Where an answer carries several signals, the cases fix which one wins: a tool call over a
// completed step, a knowledge query over a handoff, a handoff over a next step, and a next step
// over a reply. A reply alone becomes "clarify" if the router decided so and "ask_user" otherwise;
// an answer with no usable signal becomes "reply". A blank next_step_id is no signal, "yes" and
// "true" are read as booleans, and an action the model did give is kept even beside a tool call.
TEST_F(StepAgentTest, AMissingActionIsInferredFromTheAnswer) {
  struct Case {
    const char* answer;
    Json router_decision;
    std::string expected;
  };
  const Json clarify = Json{{"decision", "clarify"}};
  const Json start = Json{{"decision", "start_new_task"}};
  const std::vector<Case> cases = {
      {R"({"reply": "您指的是哪个订单？"})", clarify, "clarify"},
      {R"({"reply": "请提供订单号"})", start, "ask_user"},
      {R"({"reply": "请提供订单号", "action": null})", nullptr, "ask_user"},
      {R"({})", clarify, "reply"},
      {R"({"reply": ""})", start, "reply"},
      {R"({"is_step_completed": true, "tool_call": {"name": "order.query"}})", start, "call_tool"},
      {R"({"knowledge_query": {"query": "退货政策"}, "handoff": true})", start, "query_knowledge"},
      {R"({"handoff": "yes", "next_step_id": "lookup", "reply": "转人工"})", start, "handoff"},
      {R"({"next_step_id": "lookup", "reply": "好的"})", clarify, "advance"},
      {R"({"next_step_id": "", "reply": "请提供订单号"})", start, "ask_user"},
      {R"({"next_step_id": "  "})", start, "reply"},
      {R"({"is_step_completed": "true"})", start, "advance"},
      {R"({"action": "reply", "tool_call": {"name": "order.query"}})", start, "reply"},
  };
  for (const Case& c : cases) {
    model_.push(FakeReply::text(c.answer));
    const StepAgentResult result = agent().run("查订单", session_, nullptr, {}, config_, c.router_decision);
    EXPECT_EQ(result.action, c.expected) << c.answer;
  }
}

// Shows lenient reading and defaults together: the text "3" becomes the number 3, the unknown key
// "extra" disappears, omitted fields get their defaults, and absent optional values are written as
// null instead of being left out.
TEST_F(StepAgentTest, TheAnswerIsReadWithDefaults) {
  model_.push(FakeReply::text(
      R"({"action": "call_tool", "tool_call": {"name": "order.query"}, "knowledge_query": {"query": "物流", "max_chunks": "3"}, "extra": 1})"));
  const StepAgentResult result = agent().run("查订单", session_, nullptr, {}, config_);
  EXPECT_EQ(result.to_json(), Json::parse(R"({"action": "call_tool", "reply": null, "slot_updates": {},
      "tool_call": {"name": "order.query", "arguments": {}},
      "knowledge_query": {"query": "物流", "reason": null, "scope": {}, "max_chunks": 3, "query_type": "answer",
                          "desired_evidence": null, "max_depth": 2},
      "knowledge_results": [], "next_step_id": null, "is_step_completed": false, "handoff": false})"));
}

// Each pair holds an answer and the field name that its error message has to mention, so a failure
// can be traced to the offending part of the answer.
TEST_F(StepAgentTest, AnswersThatAreNoStepResultAreModelFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action": "dance", "reply": "好"})", "action"},
      {R"({"knowledge_query": {"reason": "缺少查询"}})", "knowledge_query.query"},
      {R"({"knowledge_query": {"query": "x", "query_type": "guess"}})", "query_type"},
      {R"({"slot_updates": ["order_id"]})", "slot_updates"},
      {R"({"tool_call": {"arguments": {}}})", "tool_call.name"},
  };
  for (const auto& [answer, location] : cases) {
    model_.push(FakeReply::text(answer));
    try {
      agent().run("查订单", session_, nullptr, {}, config_);
      // Records the failure without leaving the test, so the remaining answers are still tried.
      ADD_FAILURE() << "no error for " << answer;
    } catch (const llm::LLMError& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with("Step agent returned invalid JSON schema: ")) << text;
      EXPECT_NE(text.find(location), std::string::npos) << text;
    }
  }
  // Well-formed JSON that is not an object must fail as the same error type; its wording is left
  // open here.
  model_.push(FakeReply::text("[1, 2]"));
  EXPECT_THROW(agent().run("查订单", session_, nullptr, {}, config_), llm::LLMError);
}

TEST_F(StepAgentTest, ClientFailuresPassThroughAsLLMError) {
  model_.push(FakeReply::error(401, Json::parse(R"({"error": {"message": "bad key"}})")));
  try {
    agent().run("查订单", session_, nullptr, {}, config_);
    FAIL() << "no error";
  } catch (const llm::LLMError& error) {
    // The prefix belongs to answers that arrived but did not fit the schema. A refused request
    // must keep the client's own message, so the two kinds of failure can be told apart.
    EXPECT_FALSE(std::string(error.what()).starts_with("Step agent returned")) << error.what();
  }
}

TEST_F(StepAgentTest, StageDataIsSentInOrderWithoutTheSchedulerSlot) {
  session_.active_step_id = "collect";
  // Both extra slots start with an underscore, but only the scheduler's key may be withheld; the
  // tool history has to reach the model.
  session_.slots_json = Json::parse(
      R"({"order_id": "A1", "_graph_pending_steps": ["lookup"], "_tool_call_history": [{"tool_name": "order.query"}]})");
  session_.awaiting_input_json =
      Json{{"task_id", "t1"}, {"step_id", "collect"}, {"expected_fields", Json::array({"order_id"})}};
  // t1 is the task the router selected, so only t2's intent may show up among the deferred ones.
  session_.pending_tasks_json = Json::parse(R"([
    {"task_id": "t1", "status": "pending", "user_intent": "查订单"},
    {"task_id": "t2", "status": "pending", "user_intent": "改地址"}])");
  const Json decision = Json::parse(
      R"({"decision": "continue_current_task", "selected_task_id": "t1", "user_intent": "查订单", "confidence": 0.9})");
  const Json knowledge = Json::array({Json{{"query", "退货政策"}}});
  // The same results are also passed as knowledge_results. The request should carry them once,
  // with the repair context merely pointing to "retrieved_knowledge".
  const Json repair =
      Json{{"reason", "knowledge_continuation"}, {"knowledge_results", knowledge}, {"instruction", "继续"}};
  auto context = std::make_shared<Json>(Json::parse(R"({"messages": [], "metadata": {}})"));

  model_.push(FakeReply::text(R"({"reply": "订单 A1 已发货"})"));
  // Set above the limit this stage sends: 8192 configured must go out as 4096.
  config_.max_output_tokens = 8192;
  std::vector<Json> spans;
  {
    // The inner block limits the sink to this one run. `spans` is captured by reference and
    // therefore declared outside it, to be read afterwards.
    observability::BindSpanSink sink([&](const std::string&, const Json& payload) { spans.push_back(payload); });
    agent().run("订单到哪了", session_, &skill_, offered_tools(), config_, decision, repair, context, knowledge);
  }
  // An assertion that stops the test, since the next line indexes the first request.
  ASSERT_EQ(model_.request_count(), 1u);
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 4096);
  // Searches the whole request body, so the key may not slip in through another field either.
  EXPECT_EQ(request.body.dump().find("_graph_pending_steps"), std::string::npos);

  const Json content = stage_content_of(request);
  // Collected in iteration order and compared as a list, so both the set of sections and their
  // sequence are fixed.
  std::vector<std::string> keys;
  for (auto it = content.begin(); it != content.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"active_skill", "retrieved_knowledge", "router_decision", "slots",
                                      "awaiting_input", "deferred_intents", "repair_context", "available_tools"}));
  EXPECT_EQ(content["active_skill"]["current_step"]["node_id"], "collect");
  EXPECT_EQ(content["active_skill"]["next_steps"][0]["node_id"], "lookup");
  // The decision is cut down to what the step needs: the task id and the confidence are not
  // forwarded.
  EXPECT_EQ(content["router_decision"], (Json{{"decision", "continue_current_task"}, {"user_intent", "查订单"}}));
  EXPECT_EQ(content["slots"],
            Json::parse(R"({"order_id": "A1", "_tool_call_history": [{"tool_name": "order.query"}]})"));
  EXPECT_EQ(content["deferred_intents"], Json::array({"改地址"}));
  EXPECT_EQ(content["repair_context"], Json::parse(R"({"reason": "knowledge_continuation", "instruction": "继续",
                                                       "knowledge_results_available_in": "retrieved_knowledge"})"));
  EXPECT_EQ(content["retrieved_knowledge"][0]["query"], "退货政策");
  // order_id is "A1", so lookup counts too: order.query, refund.apply and the weather pseudo tool
  // make three.
  EXPECT_EQ(content["available_tools"].size(), 3u);
  EXPECT_NE(user_text(request).find("输出约束：\n" + json::dump_compact(llm::kStepAgentOutputSchema)),
            std::string::npos);
  // run() writes into the context object the caller shares with it; after one run it holds two
  // stage messages.
  EXPECT_EQ((*context)[std::string(llm::kTurnStageMessagesKey)].size(), 2u);

  // Without this flag the loop would pass when no span carries the repair operation at all. That
  // operation name is expected because a repair context was given.
  bool named = false;
  for (const Json& span : spans) {
    if (span.value("operation", "") != "step_agent.repair") continue;
    named = true;
    EXPECT_EQ(span["repair_reason"], "knowledge_continuation") << span.dump();
  }
  EXPECT_TRUE(named);
}

// Uses the real resource directory. The first run meets the conditions for the repair, knowledge,
// awaiting input, tools and general skill rules, and the second adds tool continuation, so all six
// shipped rule files are read.
TEST_F(StepAgentTest, TheShippedPromptsServeEveryRule) {
  model_.push(FakeReply::text(R"({"action": "ask_user", "reply": "请提供订单号"})"));
  session_.awaiting_input_json = Json{{"step_id", "collect"}};
  const StepAgentResult result =
      StepAgent(settings_, secrets_, paths::resource_dir())
          .run("查订单", session_, &skill_, offered_tools(), config_, nullptr, Json{{"reason", "slot_validation"}},
               nullptr, Json::array({Json{{"query", "退货政策"}}}));
  EXPECT_EQ(result.action, "ask_user");
  model_.push(FakeReply::text(R"({"action": "reply"})"));
  StepAgent(settings_, secrets_, paths::resource_dir())
      .run("查订单", session_, &skill_, offered_tools(), config_, nullptr, Json{{"reason", "tool_continuation"}});
  for (const testing::RecordedRequest& request : model_.requests()) {
    // Parts are trimmed and joined with one blank line; two blank lines in a row would mean an
    // untrimmed or empty part, or a double gap inside a shipped file.
    EXPECT_EQ(instructions_of(request).find("\n\n\n"), std::string::npos);
    EXPECT_FALSE(text::is_blank(instructions_of(request)));
  }
}

}  // namespace
}  // namespace quorvia::core
