/*
 * Checks the reply stage against a fake model server and temporary prompt files, through both the
 * blocking and the streaming form. The fixture owns the session, model config and skill rows that
 * the inputs point to, so a test sets the turn's state on those members and then builds or reuses
 * an input. Model answers are queued before the call that consumes them, and the request count
 * shows whether a reply came from a fixed text or from the model. The helpers chunk_text,
 * direct_step_reply, response_progress and choose_visible_reply are also tested directly, without
 * a server answer.
 */
#include "app/core/response_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/core/failure_reply.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/paths/paths.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;
using testing::FakeStreamStep;
using Pieces = std::vector<std::string>;

// The step "collect" expects two fields while the skill requires three, so "photos" can show up
// only among the missing required fields. That difference lets the progress test tell the two
// lists apart.
const Json kCard = Json::parse(R"({
  "skill_id": "refund", "name": "退款", "start_node_id": "collect",
  "required_info": ["order_id", "reason", "photos"],
  "response_rules": ["先致歉再说明"],
  "nodes": [
    {"node_id": "collect", "name": "收集信息", "expected_user_info": ["order_id", "reason"]},
    {"node_id": "done", "name": "完成"}
  ],
  "edges": [{"source_node_id": "collect", "next_node_id": "done"}]
})");

// One query with one selected concept, which is why the tests that use it expect exactly one
// citation hint.
const Json kKnowledgeResults = Json::parse(R"([{
  "query": "退款时效",
  "selected_concepts": [{"concept_id": "refund_policy", "title": "退款政策", "content": "退款在 3 个工作日内原路返回。"}]
}])");

// Holds what the inputs refer to. ResponseInput keeps references to session_ and config_, and the
// generator keeps references to settings_ and secrets_, so these members must live as long as the
// objects a test builds from them.
class ResponseGeneratorTest : public ::testing::Test {
 protected:
  ResponseGeneratorTest() : secrets_("response-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_.path() / "app/llm/prompts");
    // The blank lines around the text are deliberate: a later test expects the system message to
    // be the bare text, which shows that the prompt is trimmed before it is sent.
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "\n统一协议\n");
    resources_.write_file("app/llm/prompts/response_generator_prompt.md", "  回复规则  \n");
    config_.model = "fake-model";
    // Model calls go to the fake server owned by the fixture, so its request log and count cover
    // what the generator sends.
    config_.base_url = model_.base_url();
    // The key is encrypted with the same secret context the generator receives, because the client
    // has to decrypt it before it can make a request.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    skill_.name = "退款";
    skill_.content_json = kCard;
    // Must name a node of kCard: the current step and its missing fields are looked up in the card
    // by this id.
    session_.active_step_id = "collect";
  }

  // Returned by value and cheap to rebuild. Since the prompt is read on each call and not at
  // construction, a test may remove or change the file at any time before the call.
  ResponseGenerator generator() const { return ResponseGenerator(settings_, secrets_, resources_.path()); }

  // Builds a single-task turn without a skill; tests that need one set active_skill afterwards.
  // The session is held by reference, so slots assigned to session_ after this call are still seen
  // by the input.
  ResponseInput input(Json step_result, Json decision = Json{{"decision", "continue_skill"}}) const {
    return ResponseInput{.user_message = "我要退款",
                         .session = session_,
                         .active_skill = nullptr,
                         .model_config = config_,
                         .router_decision = std::move(decision),
                         .step_result = std::move(step_result)};
  }

  // Collects the whole stream. Each piece is copied into a string because the view is only handed
  // over for the duration of the sink call, and returning true lets the stream run to its end.
  Pieces stream(const ResponseInput& in) const {
    Pieces pieces;
    generator().generate_stream(in, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    });
    return pieces;
  }

  // Text of the final message in the latest request. At least one request must have been made,
  // since back() on an empty list is undefined.
  std::string last_user_message() const {
    return llm::text_of_content(model_.requests().back().body["messages"].back()["content"]);
  }

  // Declared before secrets_ because members are built in declaration order and secrets_ is
  // constructed from this directory's path.
  testing::TempDir dir_{"quorvia-response"};
  testing::TempDir resources_{"quorvia-response-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  db::ChatSession session_;
  db::Skill skill_;
};

// Sizes count code points, not bytes: twenty Chinese characters at size 8 give pieces of 8, 8 and
// 4, and three emoji plus "ab" at size 2 give 2, 2 and 1. A split by bytes would cut a character
// in half.
TEST(ChunkTextTest, CutsTheTrimmedTextIntoPiecesOfCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t size;
    Pieces expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", 8, {}},
      {"blank", " \n\t ", 8, {}},
      {"trimmed, one piece", "  请提供订单号 \n", 8, {"请提供订单号"}},
      {"twenty characters",
       "一二三四五六七八九十一二三四五六七八九十",
       8,
       {"一二三四五六七八", "九十一二三四五六", "七八九十"}},
      {"four-byte characters count once", "😀😀😀ab", 2, {"😀😀", "😀a", "b"}},
      {"exact multiple", "abcdef", 3, {"abc", "def"}},
      {"size zero counts as one", "ab", 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_text(c.text, c.size), c.expected) << c.name;
  }
}

TEST_F(ResponseGeneratorTest, AStepThatOnlyAsksIsTheReplyWithoutAModelOrAPromptFile) {
  // The direct path reads no file: without the prompt it still answers, and every other path raises.
  std::filesystem::remove(resources_.path() / "app/llm/prompts/response_generator_prompt.md");
  const std::string six = "请提供订单号";

  struct Case {
    const char* name;
    Json step_result;
    Pieces pieces;
  };
  // Null or empty entries for a tool call, a knowledge query and knowledge results mean that
  // nothing happened, so the last case still takes the direct path.
  const std::vector<Case> cases = {
      {"ask_user, six characters", Json{{"action", "ask_user"}, {"reply", six}}, {six}},
      {"clarify, padded", Json{{"action", "clarify"}, {"reply", "  " + six + "\n"}}, {six}},
      {"long reply in pieces of 8",
       Json{{"action", "ask_user"}, {"reply", "一二三四五六七八九十一二三四五六七八九十"}},
       {"一二三四五六七八", "九十一二三四五六", "七八九十"}},
      {"empty activity does not count",
       Json{{"action", "ask_user"},
            {"reply", six},
            {"tool_call", nullptr},
            {"knowledge_query", nullptr},
            {"knowledge_results", Json::array()}},
       {six}},
  };
  for (const Case& c : cases) {
    // The blocking form must equal the joined pieces of the streaming form, so one expectation
    // serves both.
    const std::string expected = text::join(c.pieces, "");
    EXPECT_EQ(generator().generate(input(c.step_result)), expected) << c.name;
    EXPECT_EQ(stream(input(c.step_result)), c.pieces) << c.name;
  }
  EXPECT_EQ(model_.request_count(), 0u);

  struct Indirect {
    const char* name;
    Json step_result;
    bool tool_result = false;
    bool task_results = false;
  };
  // Each case changes a single condition of the direct path. With the prompt file gone, the
  // filesystem error proves that the generator went past the direct reply and tried to read the
  // prompt.
  const std::vector<Indirect> indirect = {
      {"action reply", Json{{"action", "reply"}, {"reply", six}}},
      {"blank reply", Json{{"action", "ask_user"}, {"reply", "  "}}},
      {"tool call", Json{{"action", "ask_user"}, {"reply", six}, {"tool_call", Json{{"name", "order.query"}}}}},
      {"knowledge query", Json{{"action", "ask_user"}, {"reply", six}, {"knowledge_query", Json{{"query", "退款"}}}}},
      {"knowledge results", Json{{"action", "ask_user"}, {"reply", six}, {"knowledge_results", kKnowledgeResults}}},
      {"tool result", Json{{"action", "ask_user"}, {"reply", six}}, true},
      {"task results", Json{{"action", "ask_user"}, {"reply", six}}, false, true},
  };
  for (const Indirect& c : indirect) {
    ResponseInput in = input(c.step_result);
    // A successful result is used on purpose: a failed tool has a fixed reply of its own, while
    // this case shows that the mere presence of a result rules out the direct path.
    if (c.tool_result) in.tool_result = tools::ToolResult::ok("order.query", Json{{"status", "paid"}});
    if (c.task_results) in.task_results = Json::array({Json{{"task", "退款"}}});
    EXPECT_FALSE(direct_step_reply(in).has_value()) << c.name;
    EXPECT_THROW(generator().generate(in), std::filesystem::filesystem_error) << c.name;
    EXPECT_THROW(stream(in), std::filesystem::filesystem_error) << c.name;
  }
  EXPECT_EQ(model_.request_count(), 0u);
}

// The step's own reply "正在查询" must not appear: once the tool has failed, the text is built from
// the tool name, the error code, the message and the fixed suggestion.
TEST_F(ResponseGeneratorTest, AFailedToolIsItsFailureReplyWithoutAModelCall) {
  const std::string expected =
      std::string("工具调用失败：order.query（ORDER_NOT_FOUND）：订单不存在。") + std::string(kToolFailureSuggestion);
  ResponseInput in = input(Json{{"action", "call_tool"}, {"reply", "正在查询"}});
  in.tool_result = tools::ToolResult::failure("order.query", "ORDER_NOT_FOUND", "订单不存在。");
  EXPECT_EQ(generator().generate(in), expected);
  EXPECT_EQ(text::join(stream(in), ""), expected);
  // Comparing with chunk_text shows that a fixed text is cut by the same rule as any other, in
  // pieces of kResponseChunkSize characters, and not sent in one go.
  EXPECT_EQ(stream(in), chunk_text(expected));
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ResponseGeneratorTest, ModelFailuresBecomeAMaskedFailureReply) {
  const std::string key = "sk-abcdefghijklmnop1234";
  // The message is 836 characters long: 12 of lead text, 23 of key, a space and 800 of padding.
  // The key stands near the front so that its masked form is still there after the detail is cut
  // to its limit.
  const std::string long_message = "invalid key " + key + " " + std::string(800, 'x');
  model_.push(FakeReply::error(401, Json{{"error", Json{{"message", long_message}}}}));
  const std::string reply = generator().generate(input(Json{{"action", "reply"}}));

  const std::string head = std::string(kModelFailureTitle) + "（LLM_ERROR）：";
  const std::string tail = "。" + std::string(kModelFailureSuggestion);
  // These two checks must stop the test when they fail, because the substr below subtracts both
  // lengths from the reply's size and an unsigned underflow would make its result meaningless.
  ASSERT_TRUE(reply.starts_with(head)) << reply;
  ASSERT_TRUE(reply.ends_with(tail)) << reply;
  const std::string detail = reply.substr(head.size(), reply.size() - head.size() - tail.size());
  EXPECT_LE(text::length(detail), kPublicErrorDetailCharLimit);
  EXPECT_EQ(reply.find(key), std::string::npos) << reply;
  EXPECT_NE(reply.find("sk-***"), std::string::npos) << reply;

  // Blank answers through the client's retries are a model failure too, never a fallback text.
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::text("   "));
  // The step result carries a usable reply, which choose_visible_reply would pick for a blank
  // model text. Getting the failure title instead shows that the client raises before that choice
  // is reached.
  EXPECT_TRUE(generator().generate(input(Json{{"action", "reply"}, {"reply", "步骤回复"}})).starts_with(head));
}

TEST_F(ResponseGeneratorTest, TheVisibleReplyFallsBackInTheOrderTheTurnCallsFor) {
  // Copied into two cases below. The slots are assigned to session_ only afterwards, which works
  // because the input and its copies refer to that same row.
  ResponseInput ready = input(Json{{"is_step_completed", true}, {"reply", "步骤回复"}});
  ready.active_skill = &skill_;
  // Gives each required field a value, with the empty list counting as one, so that with the
  // completed step the skill is ready for completion. The other cases have no skill, so the shared
  // slots do not make them ready.
  session_.slots_json = Json{{"order_id", "A1"}, {"reason", "坏了"}, {"photos", Json::array()}};

  struct Case {
    const char* name;
    ResponseInput in;
    std::string model_text;
    std::string expected;
  };
  const Json clarify{{"decision", "clarify"}, {"clarification_question", " 您指哪一笔订单？ "}};
  // Normally the order is model text, step reply, clarification question, fallback. A clarify
  // decision with a step reply puts that reply ahead of the model, and the question is used only
  // when the decision is clarify.
  const std::vector<Case> cases = {
      {"model text wins, trimmed", input(Json{{"reply", "步骤回复"}}), "  模型回复\n", "模型回复"},
      {"blank model: step reply", input(Json{{"reply", "步骤回复"}}), " \n", "步骤回复"},
      {"blank model, no step reply: clarification question", input(Json::object(), clarify), "", "您指哪一笔订单？"},
      {"question only for clarify",
       input(Json::object(), Json{{"decision", "continue_skill"}, {"clarification_question", "您指哪一笔订单？"}}), "",
       std::string(kFallbackReply)},
      {"nothing at all", input(Json::object()), "", std::string(kFallbackReply)},
      {"clarify with a step reply: step reply beats the model", input(Json{{"reply", " 请确认订单 "}}, clarify),
       "模型回复", "请确认订单"},
      {"completion ready: model text first", ready, "模型回复", "模型回复"},
      {"completion ready, blank model: step reply", ready, "", "步骤回复"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_visible_reply(c.in, c.model_text), c.expected) << c.name;
  }
}

TEST_F(ResponseGeneratorTest, ProgressCountsAbsentNullOrEmptyTextSlotsAsMissing) {
  // Without a skill there are no fields to check, yet empty lists do not mean completion. The key
  // step_completed is left out altogether, even though the step result says the step is completed.
  EXPECT_EQ(response_progress(input(Json{{"is_step_completed", true}})),
            Json::parse(R"({"missing_current_step_info": [], "missing_required_info": [],
                            "skill_completion_ready": false})"));

  struct Case {
    const char* name;
    Json slots;
    Json step_result;
    bool tool_failed;
    Json expected;
  };
  const Json all = Json{{"order_id", "A1"}, {"reason", "坏了"}, {"photos", Json::array()}};
  // Only null, absent or empty text counts as missing. In the first case "photos" is missing for
  // the skill but not for the step, as "collect" does not expect it. Completion needs both lists
  // empty, a completed step and no failed tool.
  const std::vector<Case> cases = {
      {"nothing collected", Json::object(), Json{{"is_step_completed", true}}, false,
       Json::parse(R"({"missing_current_step_info": ["order_id", "reason"],
                       "missing_required_info": ["order_id", "reason", "photos"],
                       "skill_completion_ready": false, "step_completed": true})")},
      {"empty text and null are missing, an empty list is a value",
       Json{{"order_id", ""}, {"reason", nullptr}, {"photos", Json::array()}}, Json::object(), false,
       Json::parse(R"({"missing_current_step_info": ["order_id", "reason"],
                       "missing_required_info": ["order_id", "reason"],
                       "skill_completion_ready": false, "step_completed": false})")},
      // A field a step result set to null keeps the skill from counting as complete.
      {"a completed step with a null field", json::overlay(all, Json{{"reason", nullptr}}),
       Json{{"is_step_completed", true}}, false,
       Json::parse(R"({"missing_current_step_info": ["reason"], "missing_required_info": ["reason"],
                       "skill_completion_ready": false, "step_completed": true})")},
      {"all there and step completed", all, Json{{"is_step_completed", true}}, false,
       Json::parse(R"({"missing_current_step_info": [], "missing_required_info": [],
                       "skill_completion_ready": true, "step_completed": true})")},
      {"a failed tool holds completion back", all, Json{{"is_step_completed", true}}, true,
       Json::parse(R"({"missing_current_step_info": [], "missing_required_info": [],
                       "skill_completion_ready": false, "step_completed": true})")},
  };
  for (const Case& c : cases) {
    // Each case replaces the slots of the shared session completely, so nothing carries over from
    // the case before.
    session_.slots_json = c.slots;
    ResponseInput in = input(c.step_result);
    in.active_skill = &skill_;
    if (c.tool_failed) in.tool_result = tools::ToolResult::failure("order.query", "E", "失败");
    EXPECT_EQ(response_progress(in), c.expected) << c.name;
  }
}

TEST_F(ResponseGeneratorTest, TheStageInputCarriesPersonaMemoriesAndTheContextAsGiven) {
  session_.slots_json = Json{{"order_id", "A1"}};
  auto context = std::make_shared<Json>(Json::parse(R"({"messages": [], "metadata": {}})"));
  Json memories = Json::array();
  // One more than kResponseMemoryItemLimit, so the thirteenth memory has to be dropped.
  for (int i = 0; i < 13; ++i) memories.push_back(Json{{"content", "记忆" + std::to_string(i)}});
  // Longer than kResponseMemoryItemCharLimit: 400 characters become the first 300 followed by
  // three dots.
  memories[0]["content"] = std::string(400, 'm');

  ResponseInput in = input(Json{{"action", "reply"}, {"reply", "草稿"}, {"knowledge_results", kKnowledgeResults}});
  in.active_skill = &skill_;
  in.persona_prompt = "  你是客服小美  ";
  in.memory_context = memories;
  in.conversation_context = context;

  const llm::Payload payload = response_payload(in, "规则");
  // Compares pointers, not contents. A copy would pass a comparison by value, but then the
  // messages recorded during the call would not reach the turn's own context.
  EXPECT_EQ(payload.conversation_context.get(), context.get()) << "the reply stage sends the turn's own context";
  const Json& header = payload.value["_agent_stage"];
  EXPECT_EQ(header["phase"], "Response Generator");
  EXPECT_EQ(header["output_contract"], kResponseOutputContract);
  const std::vector<std::string> lines = text::split(header["memory"].get<std::string>(), "\n");
  ASSERT_EQ(lines.size(), kResponseMemoryItemLimit);
  EXPECT_EQ(lines[0], "- " + std::string(300, 'm') + "...");
  EXPECT_EQ(lines[11], "- 记忆11");

  const Json data = response_stage_data(in);
  std::vector<std::string> keys;
  // The keys are compared as a sequence because their order is part of the contract: it is the
  // order in which the model reads the data.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"employee_identity", "current_step", "progress", "slots", "step_summary",
                                            "tool_result", "retrieved_knowledge", "knowledge_citation_hints",
                                            "response_rules"}));
  EXPECT_EQ(data["employee_identity"], "你是客服小美");
  EXPECT_EQ(data["current_step"]["node_id"], "collect");
  EXPECT_EQ(data["response_rules"], Json::array({"先致歉再说明"}));
  ASSERT_EQ(data["knowledge_citation_hints"].size(), 1u);
  EXPECT_EQ(data["knowledge_citation_hints"][0]["title"], "退款政策");
  EXPECT_FALSE(data["retrieved_knowledge"].empty());

  model_.push(FakeReply::text(" 已为您登记退款。 "));
  EXPECT_EQ(generator().generate(in), "已为您登记退款。");
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 4096);
  // The unified prompt travels as the system message, while the persona goes into the user message
  // together with the other stage data.
  EXPECT_EQ(llm::text_of_content(request.body["messages"][0]["content"]), "统一协议");
  EXPECT_NE(last_user_message().find("你是客服小美"), std::string::npos);
  // The exchange lands in the turn's context for whatever runs after the reply.
  EXPECT_EQ((*context)[std::string(llm::kTurnStageMessagesKey)].size(), 2u);
}

TEST_F(ResponseGeneratorTest, TaskResultsReplaceTheSingleTaskData) {
  ResponseInput in = input(Json{{"action", "ask_user"}, {"reply", "请提供订单号"}});
  in.active_skill = &skill_;
  // Three entries with different outcomes: a complete task, a value that is not an object and is
  // skipped, and a task with a blank name and no step, which gets the default name, a null step
  // and no rules.
  in.task_results = Json::array({
      Json{{"task", "查询退款"},
           {"current_step_id", "collect"},
           {"skill_content", kCard},
           {"slots", Json{{"order_id", "A1"}}},
           {"step_result", Json{{"reply", "退款处理中"}, {"knowledge_results", kKnowledgeResults}}},
           {"tool_result", Json{{"tool_name", "refund.status"}, {"success", true}}}},
      "not an object",
      Json{{"task", "  "}, {"step_result", Json{{"reply", "好的"}}}},
  });
  const Json data = response_stage_data(in);
  // For several tasks the stage data holds this one key. The skill, step and slots of the input
  // itself are left out, as each task brings its own.
  ASSERT_EQ(data.size(), 1u);
  const Json& tasks = data["task_results"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["task"], "查询退款");
  EXPECT_EQ(tasks[0]["current_step"]["node_id"], "collect");
  EXPECT_EQ(tasks[0]["step_summary"]["reply"], "退款处理中");
  EXPECT_EQ(tasks[0]["tool_result"]["tool_name"], "refund.status");
  EXPECT_FALSE(tasks[0]["knowledge_citation_hints"][0]["label"].is_null());
  EXPECT_EQ(tasks[0]["response_rules"], Json::array({"先致歉再说明"}));
  EXPECT_EQ(tasks[1]["task"], kDefaultTaskName);
  EXPECT_EQ(tasks[1]["current_step"], nullptr);
  EXPECT_EQ(tasks[1]["response_rules"], Json::array());

  // Even a failed tool of the single-task fields does not skip the model for a multi-task reply.
  in.tool_result = tools::ToolResult::failure("order.query", "E", "失败");
  model_.push(FakeReply::text("两件事都已处理。"));
  // The input's step result is an ask_user with a reply, and its tool result is now a failure.
  // Either would answer a single-task turn without the model, but here neither covers the other
  // tasks.
  EXPECT_EQ(generator().generate(in), "两件事都已处理。");
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(ResponseGeneratorTest, AClarifyDecisionWithAStepReplyStreamsItButTheBlockingFormAsksTheModel) {
  const Json clarify{{"decision", "clarify"}, {"clarification_question", "哪一笔？"}};
  // The action "reply" keeps this input off the direct path, so the clarify decision alone makes
  // the difference. The text has 14 characters and is streamed as 8 and 6.
  const ResponseInput in = input(Json{{"action", "reply"}, {"reply", "请问您要退哪一笔订单的款项呢"}}, clarify);

  EXPECT_EQ(stream(in), (Pieces{"请问您要退哪一笔", "订单的款项呢"}));
  EXPECT_EQ(model_.request_count(), 0u);

  model_.push(FakeReply::text("模型自己的话"));
  // The model is asked, but its text loses: choose_visible_reply prefers the step's reply on a
  // clarify decision. The request count below confirms that the call was made.
  EXPECT_EQ(generator().generate(in), "请问您要退哪一笔订单的款项呢");
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(ResponseGeneratorTest, StreamedPiecesPassOnAsTheyArriveWithoutLeadingBlanks) {
  // Each text piece after the first is only sent once the one before it reached the consumer.
  model_.push(
      FakeReply::stream_steps({FakeStreamStep::delta(""), FakeStreamStep::delta("  "), FakeStreamStep::delta("\n"),
                               FakeStreamStep::delta(" 您好"), FakeStreamStep::delta("，已受理").after_gate("piece 1"),
                               FakeStreamStep::delta(" 。").after_gate("piece 2"), FakeStreamStep::done()}));
  Pieces pieces;
  const auto started = std::chrono::steady_clock::now();
  generator().generate_stream(input(Json{{"action", "reply"}, {"reply", "步骤回复"}}), [&](std::string_view piece) {
    pieces.emplace_back(piece);
    // Opening the gate from inside the sink ties the server's next delta to the delivery of the
    // current piece: after the first piece the size is 1, which opens "piece 1" and releases the
    // second delta.
    model_.open_gate("piece " + std::to_string(pieces.size()));
    return true;
  });
  // The blank deltas are dropped and the first visible piece loses its leading space, but the last
  // piece keeps its own: once text has started, spaces belong to the reply.
  EXPECT_EQ(pieces, (Pieces{"您好", "，已受理", " 。"}));
  // A generator that held a piece back would leave the next gate shut until the server gives up waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(model_.requests()[0].body["max_tokens"], 4096);
}

TEST_F(ResponseGeneratorTest, AStreamFailureAppendsTheFailureReply) {
  struct Case {
    const char* name;
    FakeReply reply;
    Pieces before;
  };
  const Json error{{"error", Json{{"message", "overloaded sk-abcdefghijk123"}}}};
  // The error arrives in two ways: as data inside a stream that has already delivered text, and as
  // a plain 401 before any. In both the failure reply follows whatever was already shown.
  const std::vector<Case> cases = {
      {"after a partial stream",
       FakeReply::stream_steps({FakeStreamStep::delta("已为您"), FakeStreamStep::data(error)}),
       {"已为您"}},
      {"before any text", FakeReply::error(401, error), {}},
  };
  for (const Case& c : cases) {
    model_.push(c.reply);
    const Pieces pieces = stream(input(Json{{"action", "reply"}}));
    // Guards the iterator arithmetic below, which would run past the end if fewer pieces had
    // arrived than the case lists.
    ASSERT_GT(pieces.size(), c.before.size()) << c.name;
    EXPECT_EQ(Pieces(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(c.before.size())), c.before)
        << c.name;
    // The pieces are joined before the search, because a key of 17 characters cut into pieces of 8
    // could not be found in any single one.
    const std::string failure =
        text::join(Pieces(pieces.begin() + static_cast<std::ptrdiff_t>(c.before.size()), pieces.end()), "");
    EXPECT_TRUE(failure.starts_with(std::string(kModelFailureTitle) + "（LLM_ERROR）：")) << c.name << failure;
    EXPECT_TRUE(failure.ends_with(kModelFailureSuggestion)) << c.name << failure;
    EXPECT_EQ(failure.find("sk-abcdefghijk123"), std::string::npos) << c.name << failure;
    for (std::size_t i = c.before.size(); i < pieces.size(); ++i) {
      EXPECT_LE(text::length(pieces[i]), kResponseChunkSize) << c.name;
    }
  }
}

TEST_F(ResponseGeneratorTest, AConsumerThatStopsOrThrowsEndsTheStream) {
  model_.push(FakeReply::stream_text({"第一段", "第二段", "第三段"}));
  Pieces pieces;
  // Three pieces are queued but the sink refuses to go on after the first, so exactly one may
  // arrive and no failure reply may follow.
  generator().generate_stream(input(Json{{"action", "reply"}}), [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return false;
  });
  EXPECT_EQ(pieces, Pieces{"第一段"});

  // The consumer's own failure is its own: no failure reply is sent after it.
  model_.push(FakeReply::stream_text({"第一段", "第二段"}));
  pieces.clear();
  EXPECT_THROW(generator().generate_stream(input(Json{{"action", "reply"}}),
                                           [&](std::string_view piece) -> bool {
                                             // Recorded before the throw, so that the final
                                             // comparison counts the calls of the sink. A second
                                             // entry would mean that the generator called it again
                                             // after its exception.
                                             pieces.emplace_back(piece);
                                             throw std::runtime_error("browser went away");
                                           }),
               std::runtime_error);
  EXPECT_EQ(pieces, Pieces{"第一段"});
}

TEST_F(ResponseGeneratorTest, TheShippedPromptServesAReply) {
  model_.push(FakeReply::text("您好"));
  // Uses the application's real resource directory in place of the fixture's, so a missing or
  // empty shipped prompt file is noticed here.
  const std::string reply = ResponseGenerator(settings_, secrets_, paths::resource_dir())
                                .generate(input(Json{{"action", "reply"}, {"reply", "草稿"}}));
  EXPECT_EQ(reply, "您好");
  EXPECT_EQ(last_user_message().find("阶段规则：\n\n"), std::string::npos) << "the stage rules are empty";
}

}  // namespace
}  // namespace quorvia::core
