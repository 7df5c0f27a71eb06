/*
 * Runs JSON generation through a real client against a fake model server and checks both what was
 * sent and what was recorded. Replies are queued first and used up one per request, so the length
 * of a queue also fixes how many requests a test expects. The cases follow an answer through
 * repair, through loss of the response format, through blank replies and through a provider error.
 * Where a payload carries a conversation context, the test keeps a shared pointer to it and reads
 * the recorded exchanges there after the call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/llm/client.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::llm {
namespace {

using testing::FakeReply;

// The configuration points at the fake server and holds a key encrypted with the same secrets the
// client gets, so the client can decrypt it.
class JsonGenerationTest : public ::testing::Test {
 protected:
  JsonGenerationTest() : secrets_("json-generation-test-secret", dir_.path()) {
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
  }

  // Makes a new client on each call. A test about state that outlasts one call has to keep the
  // pointer and reuse it.
  std::unique_ptr<LLMClient> client() { return std::make_unique<LLMClient>(config_, settings_, secrets_); }

  // The text of the last message of the n-th request the model received.
  std::string last_user_text(std::size_t n) const {
    // Counts from zero; at() throws when fewer requests arrived, which fails the test instead of
    // reading past the end.
    const auto requests = model_.requests();
    return text_of_content(requests.at(n).body["messages"].back()["content"]);
  }

  // Declared before secrets_, which is built from its path.
  testing::TempDir dir_{"quorvia-json-gen"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
};

// The caller keeps its own pointer to the context, so exchanges recorded during the call can be
// read afterwards.
Payload router_payload(std::shared_ptr<Json> context) {
  StagePayloadArgs args;
  args.phase = "Router";
  args.user_message = "查订单";
  args.conversation_context = std::move(context);
  args.instructions = "判断意图";
  args.output_contract = kRouterOutputSchema;
  return stage_payload(args);
}

TEST_F(JsonGenerationTest, RepairsUntilAGoodAnswerAndRecordsEveryExchange) {
  model_.push(FakeReply::text("我觉得应该只回答"));
  model_.push(FakeReply::text("{\"decision\": \"answer_only\", \"reason\": \"未闭合"));
  // A Markdown fence around the object is tolerated, so this third answer needs no further repair.
  model_.push(FakeReply::text("```json\n{\"decision\": \"answer_only\"}\n```"));
  std::vector<Json> started;
  observability::BindSpanSink sink([&](const std::string& type, const Json& payload) {
    if (type == "llm_call_started") started.push_back(payload);
  });

  auto context = std::make_shared<Json>(Json::object());
  const Json value = client()->generate_json("system", router_payload(context));
  EXPECT_EQ(value, Json::parse(R"({"decision":"answer_only"})"));

  // Three recorded exchanges; the broken answers stand in the turn list, the third is the good one.
  const Json& turn = (*context)[std::string(kTurnStageMessagesKey)];
  // Three exchanges of two messages: requests stand at 0, 2 and 4, answers at 1, 3 and 5. The last
  // answer is kept as the model wrote it, fence included.
  ASSERT_EQ(turn.size(), 6u);
  EXPECT_EQ(turn[1]["content"], "我觉得应该只回答");
  EXPECT_EQ(turn[5]["content"], "```json\n{\"decision\": \"answer_only\"}\n```");
  // What is recorded as the request must be the very text that was sent, repair object included.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(turn[2 * i]["content"], last_user_text(i)) << i;

  // The second request: the first exchange in the history, then the repair object in the stage-specific
  // content and no turn header.
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json& second = requests[1].body["messages"];
  // The last message is the repair request itself, so the one before it is the broken answer from
  // the history.
  EXPECT_EQ(second[second.size() - 2]["content"], "我觉得应该只回答");
  const std::string repair = last_user_text(1);
  EXPECT_TRUE(repair.starts_with("当前阶段：\nRouter")) << repair;
  EXPECT_EQ(repair.find("用户记忆："), std::string::npos);
  // Here max_attempts is 3, the number of repairs, while the span below says 4, which counts the
  // first answer too. The match stops at the opening quote of parser_error, so the parser's
  // wording may change freely.
  EXPECT_NE(repair.find("当前阶段独有内容：\n{\"_json_repair\":{\"attempt\":1,\"max_attempts\":3,"
                        "\"previous_output\":\"我觉得应该只回答\",\"parser_error\":\""),
            std::string::npos)
      << repair;
  EXPECT_NE(last_user_text(2).find("{\"_json_repair\":{\"attempt\":2,"), std::string::npos);
  for (const auto& request : requests) EXPECT_EQ(request.body["response_format"]["type"], "json_object");

  ASSERT_EQ(started.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(started[i]["response_mode"], "json");
    EXPECT_EQ(started[i]["json_attempt"], i + 1);
    EXPECT_EQ(started[i]["json_retry_count"], i);
    EXPECT_EQ(started[i]["json_max_attempts"], 4);
  }
}

TEST_F(JsonGenerationTest, RejectedResponseFormatCostsOneRequestAndLaterRepairsGoWithoutIt) {
  // The message names response_format and contains "not support", and both are needed for it to
  // count as a rejection of the format.
  model_.push(
      FakeReply::error(400, Json::parse(R"({"error":{"message":"response_format is not supported by this model",)"
                                        R"("type":"invalid_request_error"}})")));
  model_.push(FakeReply::text("不是 JSON"));
  // The trailing comma is tolerated, so this answer is read without another repair.
  model_.push(FakeReply::text("{\"ok\": true,}"));

  auto context = std::make_shared<Json>(Json::object());
  EXPECT_EQ(client()->generate_json("system", router_payload(context)), Json::parse(R"({"ok":true})"));

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body["response_format"]["type"], "json_object");
  EXPECT_FALSE(requests[1].body.contains("response_format"));
  // The format stays off for the rest of the call, so the repair does not run into the same
  // rejection.
  EXPECT_FALSE(requests[2].body.contains("response_format"));
  // The rejected request is no answer: only the two real answers were recorded.
  EXPECT_EQ((*context)[std::string(kTurnStageMessagesKey)].size(), 4u);
}

// The four answers cover the quoting rules: a backslash is doubled and a tab escaped; a lone
// single quote switches to double quotes; with both kinds present, single quotes stay and the
// inner one is escaped; 1300 characters are cut to 1200 plus a marker.
TEST_F(JsonGenerationTest, FourUnreadableAnswersFailWithQuotedPreviews) {
  model_.push(FakeReply::text("a\\b\tc"));
  model_.push(FakeReply::text("it's"));
  model_.push(FakeReply::text("say \"hi\", it's"));
  model_.push(FakeReply::text(std::string(1300, 'x')));
  Json payload = Json::object();
  payload["task"] = "标题";

  try {
    client()->generate_json("system", Payload(payload));
    ADD_FAILURE() << "no failure";
  } catch (const LLMError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Model did not return valid JSON after 3 repair attempts; attempt_1_preview='a\\\\b\\tc'; "
              "attempt_2_preview=\"it's\"; attempt_3_preview='say \"hi\", it\\'s'; attempt_4_preview='" +
                  std::string(1200, 'x') + "\\n...<truncated>'");
  }
  // One first answer and three repairs.
  ASSERT_EQ(model_.request_count(), 4u);
  // A plain mapping carries the repair object inside its JSON text, numbered anew from the caller's payload.
  EXPECT_EQ(last_user_text(0), "{\"task\": \"标题\"}");
  EXPECT_TRUE(last_user_text(3).starts_with("{\"task\": \"标题\", \"_json_repair\": {\"attempt\": 3, "))
      << last_user_text(3);
}

TEST_F(JsonGenerationTest, EmptyAnswersInJsonModeAreAskedOnceMoreWithoutTheFormat) {
  // Three blank replies use up the attempts of one text request, which then fails as empty. Only
  // after that does JSON generation ask again without the format, and gets the fourth reply.
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::text("  "));
  model_.push(FakeReply::text("[1, 2]"));
  model_.push(FakeReply::text("{\"second\": 1}"));

  auto llm = client();
  // An array is accepted as well: the answer has to be JSON, not necessarily an object.
  EXPECT_EQ(llm->generate_json("system", Payload(Json{{"q", 1}})), Json::parse("[1,2]"));
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].body.contains("response_format"));
  EXPECT_FALSE(requests[3].body.contains("response_format"));

  // JSON mode was never dropped: the next call asks with the format again.
  EXPECT_EQ(llm->generate_json("system", Payload(Json{{"q", 2}})), Json::parse(R"({"second":1})"));
  EXPECT_TRUE(model_.requests()[4].body.contains("response_format"));
}

TEST_F(JsonGenerationTest, ProviderFailureEndsAtOnceAndRecordingIsNoLongerDeferred) {
  // A 401 is neither a format rejection nor an empty answer, so the error passes straight out and
  // no repair is tried.
  model_.push(FakeReply::error(401, Json::parse(R"({"error":{"message":"bad key","code":"invalid_api_key"}})")));
  auto context = std::make_shared<Json>(Json::object());
  // The same client has to serve both calls, because the deferral flag is one of its members.
  auto llm = client();
  EXPECT_THROW(llm->generate_json("system", router_payload(context)), LLMError);
  EXPECT_EQ(model_.request_count(), 1u);
  // An exchange is recorded only once there is an answer, so a failed request leaves the context
  // untouched.
  EXPECT_FALSE(context->contains(std::string(kTurnStageMessagesKey)));

  // After the failed call the client records plain answers itself again.
  model_.push(FakeReply::text("纯文本回答"));
  llm->generate_text("system", router_payload(context));
  // The flag is put back even when the call ends in an exception. Left set, it would keep this
  // plain answer out of the record.
  EXPECT_EQ((*context)[std::string(kTurnStageMessagesKey)].size(), 2u);
}

}  // namespace
}  // namespace quorvia::llm
