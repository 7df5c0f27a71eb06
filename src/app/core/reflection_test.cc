/*
 * Checks how ReflectionAgent decides whether a turn needs a model review, what it sends to the
 * model and how it reads the verdict back. The decision rule and the stage data are tested through
 * static functions; the other tests go through review() against a fake model server, with prompt
 * files in a temporary resource directory. Replies are queued on that server before the agent is
 * called. The server's request count then separates the paths that end before the model from those
 * that reach it.
 */
#include "app/core/reflection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/llm/errors.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/paths/paths.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// A named empty optional of the exact parameter type: it stands for "no tool ran" and lets the
// conditional in the first test choose between two lvalues without a copy.
const std::optional<tools::ToolResult> kNoToolResult;

// A two-node card. The lookup node has a retry_policy that must reach the stage data and an
// `extra` key that must not; the start node is collect, which is what a session without an active
// step falls back to.
Json order_card() {
  return Json::parse(R"({
    "skill_id": "order_refund", "start_node_id": "collect",
    "response_rules": ["不要承诺退款时间", "金额保留两位小数"],
    "nodes": [
      {"node_id": "collect", "type": "collect_info", "name": "收集订单号", "instruction": "询问订单号",
       "expected_user_info": ["order_id"], "allowed_actions": ["ask_user"]},
      {"node_id": "lookup", "type": "tool_call", "name": "查询订单", "instruction": "查订单",
       "allowed_actions": ["call_tool:order.query"], "retry_policy": {"max_retries": 1}, "extra": "不发送"}
    ],
    "edges": [{"source_node_id": "collect", "next_node_id": "lookup"}]})");
}

// The default argument is evaluated anew on each call, so a test may pass in an altered card
// without affecting the skills built elsewhere.
db::Skill order_skill(Json content = order_card()) {
  db::Skill skill;
  skill.tenant_id = "tenant_a";
  skill.skill_id = "order_refund";
  skill.name = "订单退款";
  skill.content_json = std::move(content);
  skill.status = "published";
  return skill;
}

// A session standing on the second node, not the start node, so a projection that ignored
// active_step_id would show up. The underscore slot is there because the stage data is expected to
// pass it on like the others.
db::ChatSession lookup_session() {
  db::ChatSession session;
  session.tenant_id = "tenant_a";
  session.active_skill_id = "order_refund";
  session.active_step_id = "lookup";
  session.slots_json = Json{{"order_id", "A1001"}, {"_graph_pending_steps", Json::array()}};
  return session;
}

// Member order matters: secrets_ is built from dir_.path() in the constructor's initialiser list,
// so dir_ has to stay declared above it.
class ReflectionAgentTest : public ::testing::Test {
 protected:
  // The prompt files are written with blanks around their text on purpose: the request test
  // expects "\n统一协议\n" to arrive as "统一协议", which shows that prompts are trimmed.
  ReflectionAgentTest() : secrets_("reflection-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "\n统一协议\n");
    resources_.write_file("app/llm/prompts/reflection_prompt.md", "  反思的规则  \n");
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // Encrypted with the same context that agent() hands over, since the agent needs it to read
    // the key back.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
  }

  // Builds a new agent for each call, so a test can change config_ or delete a prompt file first
  // and have the next review run against the changed state.
  ReflectionAgent agent() const { return ReflectionAgent(settings_, secrets_, resources_.path()); }

  // A review that needs the model: the step called a tool.
  ReflectionDecision review_with_answer(const std::string& answer) {
    // The reply has to be queued before the review starts, because review() returns the finished
    // decision and so needs the answer while it runs.
    model_.push(FakeReply::text(answer));
    return agent().review("查一下订单", lookup_session(), order_skill(), Json{{"decision", "continue_active"}},
                          Json{{"action", "call_tool"}, {"tool_call", {{"name", "order.query"}}}},
                          tools::ToolResult::ok("order.query", Json{{"status", "shipped"}}), config_);
  }

  testing::TempDir dir_{"quorvia-reflection"};
  testing::TempDir resources_{"quorvia-reflection-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
};

// Runs the rule as a table, mostly in pairs of rows that differ in one signal. For example,
// is_step_completed alone under continue_active gives true, but adding next_step_id "lookup" gives
// false, while a tool call next to the same next_step_id gives true again.
TEST(ReflectionNeedTest, OnlyActivityWorthJudgingNeedsReflection) {
  struct Case {
    const char* name;
    Json decision;
    Json step_result;
    bool with_tool_result;
    bool expected;
  };
  const Json tool_call = Json{{"name", "order.query"}, {"arguments", Json::object()}};
  const Json query = Json{{"query", "退货政策"}};
  // One record with no items still counts as a knowledge result: under start_new_task this list
  // gives true, the empty array gives false.
  const Json results = Json::array({Json{{"query", "退货政策"}, {"items", Json::array()}}});
  const Json clarify = Json{{"decision", "clarify"}};
  const Json answer_only = Json{{"decision", "answer_only"}};
  const Json continue_active = Json{{"decision", "continue_active"}};
  const Json start_new = Json{{"decision", "start_new_task"}};
  // Under clarify and answer_only the rows limit what counts to tool calls, tool results and
  // knowledge queries. Elsewhere handoff and tool calls rank above a next step, which in turn
  // ranks above completion. Null, false and empty fields must behave like absent ones, and a null
  // decision falls under the general rule.
  const std::vector<Case> cases = {
      {"clarify with only a reply", clarify, Json{{"action", "clarify"}, {"reply", "请问订单号？"}}, false, false},
      {"clarify with a knowledge query", clarify, Json{{"reply", "稍等"}, {"knowledge_query", query}}, false, true},
      {"clarify with a tool call", clarify, Json{{"tool_call", tool_call}}, false, true},
      {"clarify with a tool result", clarify, Json::object(), true, true},
      // Under clarify and answer_only the rule is exact: completion and handoff do not count.
      {"clarify with a completed step", clarify, Json{{"is_step_completed", true}}, false, false},
      {"clarify with a handoff", clarify, Json{{"handoff", true}}, false, false},
      {"answer_only with only knowledge results", answer_only, Json{{"knowledge_results", results}}, false, false},
      {"start_new_task with only knowledge results", start_new, Json{{"knowledge_results", results}}, false, true},
      {"start_new_task with empty knowledge results", start_new, Json{{"knowledge_results", Json::array()}}, false,
       false},
      {"next step and completion: the next step wins", continue_active,
       Json{{"next_step_id", "lookup"}, {"is_step_completed", true}}, false, false},
      {"completion alone", continue_active, Json{{"is_step_completed", true}}, false, true},
      {"a handoff request", continue_active, Json{{"handoff", true}, {"next_step_id", "end"}}, false, true},
      {"a tool call beats the next step", continue_active, Json{{"tool_call", tool_call}, {"next_step_id", "lookup"}},
       false, true},
      {"nothing at all", continue_active, Json{{"action", "reply"}, {"reply", "好的"}}, false, false},
      {"null fields of a record", continue_active,
       Json::parse(R"({"action": "reply", "tool_call": null, "knowledge_query": null, "knowledge_results": [],
                       "next_step_id": null, "is_step_completed": false, "handoff": false})"),
       false, false},
      {"no router decision with a tool call", nullptr, Json{{"tool_call", tool_call}}, false, true},
      {"no router decision and no step result", nullptr, nullptr, false, false},
  };
  // A failed result is used for the row that has one: that a tool ran is what counts, not whether
  // it succeeded.
  const std::optional<tools::ToolResult> tool_result = tools::ToolResult::failure("order.query", "TIMEOUT", "超时");
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the case name in the message is what
    // identifies the row that failed.
    EXPECT_EQ(ReflectionAgent::action_needs_reflection(c.decision, c.step_result,
                                                       c.with_tool_result ? tool_result : kNoToolResult),
              c.expected)
        << c.name;
  }
}

// A bare clarify reply must come back as the default decision. The deleted prompt file proves the
// order: had review() read its prompt before checking for activity, this call would throw, as in
// the missing prompt test below.
TEST_F(ReflectionAgentTest, AResultWithoutActivityPassesWithoutAModelCall) {
  // Without its prompt file too: nothing is read when nothing is reviewed.
  std::filesystem::remove(resources_ / "app/llm/prompts/reflection_prompt.md");
  const ReflectionDecision decision =
      agent().review("好的", lookup_session(), order_skill(), Json{{"decision", "clarify"}},
                     Json{{"action", "clarify"}, {"reply", "请问订单号？"}}, kNoToolResult, config_);
  // Comparing the whole JSON with a default-built decision also covers the reason and the target
  // fields, which the two checks after it leave out.
  EXPECT_EQ(decision.to_json(), ReflectionDecision{}.to_json());
  EXPECT_EQ(decision.action, "pass");
  EXPECT_FALSE(decision.needs_retry);
  EXPECT_EQ(model_.request_count(), 0u);
}

// Calls stage_data() directly. The first part compares one full projection; the second varies the
// active step and the skill and leaves the other inputs null.
TEST_F(ReflectionAgentTest, StageDataProjectsTheStepTheDecisionAndTheResults) {
  // task_frames and awaiting_input are here to be dropped: the expected router_decision keeps the
  // decision, the target skill and the confidence.
  const Json decision = Json::parse(R"({"decision": "continue_active", "target_skill_id": "order_refund",
    "confidence": 0.9, "task_frames": [{"task_id": "task_1"}], "awaiting_input": null})");
  // knowledge_results is expected to leave its place and return as retrieved_knowledge at the end
  // of step_result, with the empty items list gone. The null reply stays, so the projection does
  // not strip nulls from the step result.
  const Json step_result = Json::parse(R"({"action": "call_tool", "reply": null,
    "tool_call": {"name": "order.query", "arguments": {"order_id": "A1001"}},
    "knowledge_results": [{"query": "退款规则", "items": []}], "is_step_completed": false})");
  const tools::ToolResult tool_result = tools::ToolResult::failure("order.query", "TIMEOUT", "请求超时");

  const Json data = ReflectionAgent::stage_data(lookup_session(), order_skill(), decision, step_result, tool_result);
  const Json expected = Json::parse(R"({
    "current_step": {"node_id": "lookup", "type": "tool_call", "name": "查询订单", "instruction": "查订单",
                     "allowed_actions": ["call_tool:order.query"], "retry_policy": {"max_retries": 1}},
    "rules": {"response_rules": ["不要承诺退款时间", "金额保留两位小数"]},
    "slots": {"order_id": "A1001", "_graph_pending_steps": []},
    "router_decision": {"decision": "continue_active", "target_skill_id": "order_refund", "confidence": 0.9},
    "step_result": {"action": "call_tool", "reply": null,
                    "tool_call": {"name": "order.query", "arguments": {"order_id": "A1001"}},
                    "is_step_completed": false, "retrieved_knowledge": [{"query": "退款规则"}]},
    "tool_result": {"tool_name": "order.query", "success": false, "data": null,
                    "error": {"code": "TIMEOUT", "message": "请求超时"}}})");
  EXPECT_EQ(data.dump(), expected.dump());  // dump: key order counts

  struct Case {
    const char* name;
    std::optional<std::string> active_step;
    std::optional<db::Skill> skill;
    Json expected_step;
    Json expected_rules;
  };
  Json card_without_rules = order_card();
  card_without_rules.erase("response_rules");
  // Expected by two rows: once as the start node for a session without a step, once because the
  // session names it.
  const Json collect_step =
      Json::parse(R"({"node_id": "collect", "type": "collect_info", "name": "收集订单号", "instruction": "询问订单号",
                      "expected_user_info": ["order_id"], "allowed_actions": ["ask_user"]})");
  // A missing step and an unknown one differ: no active step falls back to the start node, while
  // "gone" yields null rather than some other node. Without a skill, the step is null and the
  // rules are an empty array.
  const std::vector<Case> cases = {
      {"no active step: the start node", std::nullopt, order_skill(), collect_step, order_card()["response_rules"]},
      {"a card without rules", "collect", order_skill(card_without_rules), collect_step, Json::array()},
      {"an unknown step", "gone", order_skill(), nullptr, order_card()["response_rules"]},
      {"no skill", "lookup", std::nullopt, nullptr, Json::array()},
  };
  for (const Case& c : cases) {
    // A new session for each row keeps one row's changes out of the next. Null inputs do not all
    // turn out alike: slots and step_result become {}, router_decision and tool_result stay null.
    db::ChatSession session = lookup_session();
    session.active_step_id = c.active_step;
    session.slots_json = nullptr;
    const Json out = ReflectionAgent::stage_data(session, c.skill, nullptr, nullptr, kNoToolResult);
    EXPECT_EQ(out["current_step"], c.expected_step) << c.name;
    EXPECT_EQ(out["rules"], Json({{"response_rules", c.expected_rules}})) << c.name;
    EXPECT_EQ(out["slots"], Json::object()) << c.name;
    EXPECT_EQ(out["router_decision"], nullptr) << c.name;
    EXPECT_EQ(out["step_result"], Json::object()) << c.name;
    EXPECT_EQ(out["tool_result"], nullptr) << c.name;
  }
}

// Follows one review down to the recorded HTTP body: message order, prompt sections, token limit
// and what is left behind in the shared context.
TEST_F(ReflectionAgentTest, RequestCarriesPhaseStageDataContractAndTheOperationCap) {
  // Set well above the expected 2048, so the request check shows that the operation's own cap wins
  // over the model's larger setting.
  config_.max_output_tokens = 8192;
  // Shared because review() adds its exchange to this object; the test keeps its own pointer to
  // look at the context afterwards.
  auto context =
      std::make_shared<Json>(Json::parse(R"({"messages": [], "metadata": {"current_turn_time": "2026-05-01 10:00"}})"));
  const Json decision = Json{{"decision", "continue_active"}, {"user_intent", "查询订单"}};
  const Json step_result = Json{{"action", "call_tool"}, {"tool_call", {{"name", "order.query"}}}};
  const tools::ToolResult tool_result = tools::ToolResult::ok("order.query", Json{{"status", "已发货"}});
  model_.push(FakeReply::text(R"({"action": "pass", "needs_retry": false, "reason": "查询成功"})"));
  // The memory entry is passed in deliberately, with a text that occurs nowhere else, so that its
  // absence from the prompt can be checked below.
  const ReflectionDecision verdict =
      agent().review("查一下订单", lookup_session(), order_skill(), decision, step_result, tool_result, config_,
                     context, Json::array({Json{{"content", "用户住在上海"}}}));
  EXPECT_EQ(verdict.reason, "查询成功");

  // ASSERT rather than EXPECT, since requests()[0] on the next line needs a recorded request.
  ASSERT_EQ(model_.request_count(), 1u);
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 2048);
  const Json& messages = request.body["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(llm::text_of_content(messages[0]["content"]), "统一协议");

  const std::string user = llm::text_of_content(messages.back()["content"]);
  EXPECT_NE(user.find("当前阶段：\nReflection"), std::string::npos) << user;
  EXPECT_NE(user.find("阶段规则：\n反思的规则"), std::string::npos) << user;
  EXPECT_NE(user.find("本轮时间：\n2026-05-01 10:00"), std::string::npos) << user;
  EXPECT_EQ(user.find("用户住在上海"), std::string::npos) << "no memory text in this phase: " << user;
  EXPECT_NE(user.find("输出约束：\n" + json::dump_compact(llm::kReflectionOutputSchema)), std::string::npos) << user;
  const Json data = ReflectionAgent::stage_data(lookup_session(), order_skill(), decision, step_result, tool_result);
  // The prompt holds the stage data after drop_empty_values(), in compact form, so the raw
  // stage_data() output would not be found here.
  EXPECT_NE(user.find(json::dump_compact(llm::drop_empty_values(data))), std::string::npos) << user;

  // The exchange lands in the turn's context for the later stages.
  EXPECT_EQ((*context)[std::string(llm::kTurnStageMessagesKey)].size(), 2u);
}

// Shows how far an answer may stray and still be a decision. "{}" becomes a pass without retry,
// the string "true" is read as a boolean, an unknown key is ignored and an unknown action is kept
// as text. The dumps are compared, so the output's key order must not follow the answer's: one row
// puts target_tool_name first and still expects it last.
TEST_F(ReflectionAgentTest, AnswersAreReadLenientlyAndUnknownActionsKept) {
  struct Case {
    const char* name;
    const char* answer;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"unknown action kept", R"({"action": "escalate_to_manager", "needs_retry": false})",
       Json::parse(R"({"action": "escalate_to_manager", "needs_retry": false, "reason": null,
                       "target_skill_id": null, "target_step_id": null, "target_tool_name": null})")},
      {"empty answer", "{}",
       Json::parse(R"({"action": "pass", "needs_retry": false, "reason": null, "target_skill_id": null,
                       "target_step_id": null, "target_tool_name": null})")},
      {"lenient boolean, unknown key ignored",
       R"({"target_tool_name": "order.lookup", "needs_retry": "true", "action": "try_other_tool", "note": "x"})",
       Json::parse(R"({"action": "try_other_tool", "needs_retry": true, "reason": null, "target_skill_id": null,
                       "target_step_id": null, "target_tool_name": "order.lookup"})")},
      {"full answer", R"({"action": "revise_step", "needs_retry": true, "reason": "应先收集订单号",
                          "target_skill_id": "order_refund", "target_step_id": "collect", "target_tool_name": null})",
       Json::parse(R"({"action": "revise_step", "needs_retry": true, "reason": "应先收集订单号",
                       "target_skill_id": "order_refund", "target_step_id": "collect", "target_tool_name": null})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(review_with_answer(c.answer).to_json().dump(), c.expected.dump()) << c.name;
  }
  // One request for each case: none of these answers made the agent ask again.
  EXPECT_EQ(model_.request_count(), cases.size());
}

// The limit of that leniency: these answers are valid JSON but of the wrong shape, and they must
// raise LLMError instead of becoming a default pass.
TEST_F(ReflectionAgentTest, AnswersThatAreNoDecisionAreModelFailures) {
  try {
    // "true" can be read as a boolean, "perhaps" cannot. FAIL() returns from the test rather than
    // throwing, so the handler below does not catch it.
    review_with_answer(R"({"action": "retry_tool", "needs_retry": "perhaps"})");
    FAIL() << "no error";
  } catch (const llm::LLMError& error) {
    const std::string text = error.what();
    // The prefix marks an answer that was received but could not be read as a decision; the
    // message must also name the offending field.
    EXPECT_TRUE(text.starts_with("Reflection agent returned invalid JSON schema: ")) << text;
    EXPECT_NE(text.find("needs_retry"), std::string::npos) << text;
  }
  // An array where an object is expected, then a list where the action should be a string.
  EXPECT_THROW(review_with_answer("[1, 2]"), llm::LLMError);
  EXPECT_THROW(review_with_answer(R"({"action": ["pass"]})"), llm::LLMError);
}

// A rejected request must arrive as the client's own LLMError, without the prefix used for
// unreadable answers, so the two causes can be told apart.
TEST_F(ReflectionAgentTest, ClientFailuresPassThroughAsLLMError) {
  model_.push(FakeReply::error(401, Json::parse(R"({"error": {"message": "bad key"}})")));
  try {
    // The tool call makes a review due although the router decision is null and no tool result
    // exists; without it the call would return a pass before reaching the server.
    agent().review("查一下订单", lookup_session(), order_skill(), nullptr, Json{{"tool_call", {{"name", "x"}}}},
                   kNoToolResult, config_);
    FAIL() << "no error";
  } catch (const llm::LLMError& error) {
    EXPECT_FALSE(std::string(error.what()).starts_with("Reflection agent returned")) << error.what();
  }
}

// The counterpart of the test without activity: here a tool call makes the review due, so the
// missing file is noticed. It must surface as a filesystem_error, not as an LLMError, because
// callers would take the latter for a model failure.
TEST_F(ReflectionAgentTest, AMissingPromptFileIsAnOrdinaryErrorAndNoModelCall) {
  std::filesystem::remove(resources_ / "app/llm/prompts/reflection_prompt.md");
  try {
    review_with_answer(R"({"action": "pass"})");
    FAIL() << "no error";
  } catch (const llm::LLMError&) {
    FAIL() << "a missing prompt is no model failure";
  } catch (const std::filesystem::filesystem_error&) {
  }
  // The reply queued by review_with_answer() stays unused: the prompt is read before the model is
  // asked.
  EXPECT_EQ(model_.request_count(), 0u);
}

// Uses the real resource directory in place of the fixture's, so a renamed or emptied prompt file
// fails here even though the tests with written prompts still pass.
TEST_F(ReflectionAgentTest, TheShippedPromptsServeADecision) {
  model_.push(FakeReply::text(R"({"action": "retry_tool", "needs_retry": true, "target_tool_name": "order.query"})"));
  const ReflectionDecision decision =
      ReflectionAgent(settings_, secrets_, paths::resource_dir())
          .review("查一下订单", lookup_session(), order_skill(), Json{{"decision", "continue_active"}},
                  Json{{"tool_call", {{"name", "order.query"}}}}, kNoToolResult, config_);
  EXPECT_EQ(decision.action, "retry_tool");
  EXPECT_TRUE(decision.needs_retry);
  const std::string user = llm::text_of_content(model_.requests()[0].body["messages"].back()["content"]);
  // The section heading followed directly by a blank line would mean that the stage prompt was
  // found but holds no text.
  EXPECT_EQ(user.find("阶段规则：\n\n"), std::string::npos) << "the stage rules are empty";
}

}  // namespace
}  // namespace quorvia::core
