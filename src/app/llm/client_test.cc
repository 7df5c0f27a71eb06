#include "app/llm/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"

namespace quorvia::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::FakeReply;
using testing::FakeStreamStep;

struct SpanEvent {
  std::string type;
  Json payload;
};

class LLMClientTest : public ::testing::Test {
 protected:
  LLMClientTest()
      : secrets_("a-test-secret-that-is-not-the-default", data_dir_.path()), sink_([this](auto& t, auto& p) {
          spans_.push_back({t, p});
        }) {}

  db::ModelConfig config(std::string key = "sk-test-0123456789") const {
    db::ModelConfig c;
    c.tenant_id = "t1";
    c.name = "fake";
    c.base_url = model_.base_url();
    c.model = "fake-model";
    c.api_key_encrypted = security::encrypt_secret(key, secrets_);
    return c;
  }
  LLMClient client(const db::ModelConfig& c) const { return LLMClient(c, settings_, secrets_); }
  LLMClient client() const { return client(config()); }

  std::vector<SpanEvent> spans_of(std::string_view type) const {
    std::vector<SpanEvent> out;
    for (const SpanEvent& e : spans_) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  FakeModelServer model_;
  testing::TempDir data_dir_{"quorvia-llm"};
  security::SecretContext secrets_;
  config::Settings settings_;
  std::vector<SpanEvent> spans_;
  observability::BindSpanSink sink_;
};

// The two stage calls of one turn share the context, so the second finds the first exchange in its history.
Payload stage(const std::shared_ptr<Json>& context, const std::string& phase) {
  StagePayloadArgs args;
  args.phase = phase;
  args.user_message = "订单到哪了？";
  args.conversation_context = context;
  args.instructions = "answer";
  return stage_payload(args);
}

TEST_F(LLMClientTest, PlainAnswerSendsTheRequestAndReportsTheSpan) {
  model_.push(FakeReply::text("连接成功"));
  EXPECT_EQ(client().generate_text("sys  \n", Json{{"message", "ping"}}), "连接成功");

  ASSERT_EQ(model_.request_count(), 1u);
  const testing::RecordedRequest r = model_.requests()[0];
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.headers.get("authorization"), std::optional<std::string>("Bearer sk-test-0123456789"));
  EXPECT_EQ(r.body["model"], "fake-model");
  EXPECT_EQ(r.body["messages"], Json::parse(R"([{"role":"system","content":"sys"},
                                                {"role":"user","content":"{\"message\": \"ping\"}"}])"));
  EXPECT_EQ(r.body["temperature"], 0.2);
  EXPECT_EQ(r.body["max_tokens"], 8192);
  EXPECT_FALSE(r.body.contains("stream"));
  EXPECT_FALSE(r.body.contains("response_format"));

  ASSERT_EQ(spans_of("llm_call_started").size(), 1u);
  const Json started = spans_of("llm_call_started")[0].payload;
  EXPECT_EQ(started["operation"], "llm.request");
  EXPECT_EQ(started["endpoint"], "http://127.0.0.1:" + std::to_string(model_.port()) + "/v1");
  EXPECT_EQ(started["request_kind"], "chat.completions");
  EXPECT_EQ(started["attempt"], 1);
  EXPECT_EQ(started["thinking_mode"], "provider_default");
  EXPECT_EQ(started["request_message_roles"], Json::parse(R"(["system","user"])"));
  EXPECT_EQ(started["request_prefix_fingerprints"].size(), 2u);
  const Json finished = spans_of("llm_call_finished")[0].payload;
  EXPECT_EQ(finished["status"], "success");
  EXPECT_EQ(finished["output_chars"], 4);
  EXPECT_EQ(finished["finish_reason"], "stop");
  EXPECT_EQ(finished["input_tokens"], 10);
  EXPECT_EQ(finished["output_tokens"], 5);
}

TEST_F(LLMClientTest, OutputCapFollowsTheOperation) {
  struct Case {
    const char* operation;  // nullptr: outside any named operation
    std::int64_t configured;
    std::int64_t sent;
  };
  const std::vector<Case> cases = {
      {"session.title", 8192, 512},
      {nullptr, 8192, 8192},
      {nullptr, 0, 1},
      {"memory.capture", 300, 300},
      {"general_skill.plan", 65536, 8192},
      {"response.generate", 8192, 4096},
  };
  for (const Case& c : cases) {
    model_.push(FakeReply::text("ok"));
    db::ModelConfig cfg = config();
    cfg.max_output_tokens = c.configured;
    std::optional<observability::LlmOperation> op;
    if (c.operation != nullptr) op.emplace(c.operation);
    client(cfg).generate_text("s", "hi");
    EXPECT_EQ(model_.requests().back().body["max_tokens"], c.sent) << (c.operation ? c.operation : "none");
  }
}

TEST_F(LLMClientTest, ThreeBlankAnswersFailWithTheDiagnosticsAndRecordNothing) {
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::text(" \n "));
  auto context = std::make_shared<Json>(Json::object());
  LLMClient c = client();
  try {
    c.generate_text("s", stage(context, "Router"));
    FAIL() << "no error";
  } catch (const LLMError& e) {
    const std::string text = e.what();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(model_.port()) + "/v1";
    EXPECT_TRUE(
        text.starts_with("Model returned an empty response after 3 attempts; provider returned no usable "
                         "message.content; model=fake-model; endpoint=" +
                         endpoint + "; attempt_1: response_id=chatcmpl-"))
        << text;
    EXPECT_NE(text.find(", choices=1, finish_reason=stop, content=string(3 chars whitespace), reasoning_chars=0, "
                        "tool_calls=0, completion_tokens=5 | attempt_2: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" | attempt_3: "), std::string::npos);
  }
  EXPECT_EQ(model_.request_count(), 3u);
  EXPECT_FALSE(context->contains(kTurnStageMessagesKey) && !(*context)[kTurnStageMessagesKey].empty());
  ASSERT_EQ(spans_of("llm_call_finished").size(), 3u);
  EXPECT_EQ(spans_of("llm_call_finished")[2].payload["status"], "empty");
  EXPECT_EQ(spans_of("llm_call_started")[2].payload["retry_count"], 2);
}

TEST_F(LLMClientTest, AnswerWithoutChoicesIsRetriedAsEmpty) {
  model_.push(FakeReply::json(Json{{"id", "r1"}, {"choices", Json::array()}}));
  model_.push(FakeReply::text("second time"));
  EXPECT_EQ(client().generate_text("s", "hi"), "second time");
  EXPECT_EQ(model_.request_count(), 2u);
}

TEST_F(LLMClientTest, ProviderErrorIsCleanedAndNotRetried) {
  model_.push(FakeReply::error(401, Json{{"error", Json{{"message", "Incorrect API key provided: sk-abcdefgh12345678"},
                                                        {"type", "invalid_request_error"},
                                                        {"code", "invalid_api_key"}}}})
                  .header("x-request-id", "req_42"));
  try {
    client().generate_text("s", "hi");
    FAIL() << "no error";
  } catch (const LLMError& e) {
    EXPECT_EQ(std::string(e.what()),
              "LLM provider request failed (AuthenticationError); message=HTTP 401 Unauthorized; "
              "provider_message=Incorrect API key provided: sk-***; model=fake-model; endpoint=http://127.0.0.1:" +
                  std::to_string(model_.port()) +
                  "/v1; status_code=401; provider_code=invalid_api_key; request_id=req_42; timeout_seconds=600.0");
  }
  EXPECT_EQ(model_.request_count(), 1u);
  ASSERT_EQ(spans_of("llm_call_failed").size(), 1u);
  EXPECT_EQ(spans_of("llm_call_failed")[0].payload["error_type"], "AuthenticationError");
}

TEST_F(LLMClientTest, BaseUrlWithQueryAndFragmentGetsThePathBeforeTheQuery) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // path and raw query of each request
  http::Router provider;
  provider.route({"POST"}, "/{rest:path}", {}, [&](http::RequestContext& ctx) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(ctx.request().path, ctx.request().raw_query);
    }
    return http::Response::bytes(FakeReply::text("好").body, "application/json", 200);
  });
  testing::TestServer server(provider);
  db::ModelConfig cfg = config();
  cfg.base_url = server.base_url() + "/v1/?api-version=2024-06#section";
  EXPECT_EQ(client(cfg).generate_text("s", "hi"), "好");
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "/v1/chat/completions");
  EXPECT_EQ(seen[0].second, "api-version=2024-06");
}

TEST_F(LLMClientTest, UnreachableEndpointIsAConnectionFailure) {
  db::ModelConfig cfg = config();
  {
    FakeModelServer gone;
    cfg.base_url = gone.base_url();
  }
  try {
    client(cfg).generate_text("s", "hi");
    FAIL() << "no error";
  } catch (const LLMError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("LLM provider request failed (APIConnectionError); message="))
        << e.what();
  }
}

TEST_F(LLMClientTest, TwoStageCallsOnOneContextShareTheTurnList) {
  model_.push(FakeReply::text("first answer "));
  model_.push(FakeReply::text("second answer"));
  auto context = std::make_shared<Json>(Json{{"messages", Json::array()}});
  LLMClient c = client();
  c.generate_text("s", stage(context, "Router"));
  c.generate_text("s", stage(context, "Step Agent"));

  const std::vector<testing::RecordedRequest> seen = model_.requests();
  const Json& first = seen[0].body["messages"];
  const Json& second = seen[1].body["messages"];
  EXPECT_NE(first.back()["content"].get<std::string>().find("本轮用户输入："), std::string::npos);
  ASSERT_EQ(second.size(), 4u);  // system, the first exchange, the current stage
  EXPECT_EQ(second[1], (Json{{"role", "user"}, {"content", first.back()["content"]}}));
  EXPECT_EQ(second[2], (Json{{"role", "assistant"}, {"content", "first answer"}}));
  const std::string current = second[3]["content"].get<std::string>();
  EXPECT_TRUE(current.starts_with("当前阶段：")) << current;
  EXPECT_EQ(current.find("本轮用户输入："), std::string::npos);

  const Json& turn = (*context)[kTurnStageMessagesKey];
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_EQ(turn[3], (Json{{"role", "assistant"}, {"content", "second answer"}}));
  EXPECT_EQ(turn[2]["content"], second[3]["content"]);
}

TEST_F(LLMClientTest, StreamHandsOutTheFirstPieceBeforeTheRestIsSent) {
  model_.push(FakeReply::stream_steps(
      {FakeStreamStep::delta("你"), FakeStreamStep::delta("好").after_gate("rest"), FakeStreamStep::done()}));
  std::vector<std::string> pieces;
  std::size_t sent_at_first = 0;
  client().generate_text_stream("s", "hi", [&](std::string_view piece) {
    if (pieces.empty()) {
      sent_at_first = model_.steps_sent();
      model_.open_gate("rest");
    }
    pieces.emplace_back(piece);
    return true;
  });
  EXPECT_EQ(sent_at_first, 1u);
  EXPECT_EQ(pieces, (std::vector<std::string>{"你", "好"}));
  const Json body = model_.requests()[0].body;
  EXPECT_EQ(body["stream"], true);
  const Json finished = spans_of("llm_call_finished")[0].payload;
  EXPECT_EQ(finished["status"], "success");
  EXPECT_EQ(finished["stream"], true);
  EXPECT_EQ(finished["output_chars"], 2);
  EXPECT_EQ(finished["stream_chunks"], 2);
  EXPECT_EQ(finished["provider_response_ids"], Json::array({"chatcmpl-fake"}));
}

TEST_F(LLMClientTest, StreamPiecesByCase) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::string> handed_out;
  };
  const std::vector<Case> cases = {
      {"leading white space joins the first text", {"\n", " ", "text", " ", "more"}, {"\n text", " ", "more"}},
      {"empty pieces are skipped", {"", "a", "", "b"}, {"a", "b"}},
      {"the first piece with text is handed out at once", {"a", "\n"}, {"a", "\n"}},
  };
  for (const Case& c : cases) {
    model_.push(FakeReply::stream_text(c.deltas));
    std::vector<std::string> pieces;
    client().generate_text_stream("s", "hi", [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    EXPECT_EQ(pieces, c.handed_out) << c.name;
  }
}

TEST_F(LLMClientTest, StreamOfWhiteSpaceOnlyFailsAfterThreeAttempts) {
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::stream_text({" ", "\n"}));
  std::vector<std::string> pieces;
  try {
    client().generate_text_stream("s", "hi", [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    FAIL() << "no error";
  } catch (const LLMError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Model returned an empty response after 3 attempts;")) << text;
    EXPECT_NE(text.find("attempt_1: stream_chunks=2, choice_chunks=2, finish_reason=missing, text_chars=0, "
                        "reasoning_chars=0, response_id=chatcmpl-fake | attempt_2"),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(model_.request_count(), 3u);
  EXPECT_EQ(spans_of("llm_call_finished")[0].payload["ttft_ms"], nullptr);
}

TEST_F(LLMClientTest, StreamCutOffAfterPiecesFailsAndKeepsWhatWasHandedOut) {
  model_.push(FakeReply::stream_steps(
      {FakeStreamStep::delta("part"), FakeStreamStep::data(Json{{"error", Json{{"message", "overloaded"}}}})}));
  auto context = std::make_shared<Json>(Json::object());
  std::vector<std::string> pieces;
  try {
    client().generate_text_stream("s", stage(context, "Response Generator"), [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    FAIL() << "no error";
  } catch (const LLMError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("LLM provider request failed (APIError); message=overloaded;"))
        << e.what();
  }
  EXPECT_EQ(pieces, std::vector<std::string>{"part"});
  EXPECT_EQ(model_.request_count(), 1u);
  EXPECT_FALSE(context->contains(kTurnStageMessagesKey) && !(*context)[kTurnStageMessagesKey].empty());
  EXPECT_EQ(spans_of("llm_call_failed")[0].payload["output_chars"], 4);
}

TEST_F(LLMClientTest, ConsumerThatStopsEndsTheStreamQuietly) {
  model_.push(FakeReply::stream_text({"a", "b", "c"}, 50ms));
  auto context = std::make_shared<Json>(Json::object());
  int calls = 0;
  client().generate_text_stream("s", stage(context, "Response Generator"), [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(spans_of("llm_call_failed").size(), 1u);
  EXPECT_FALSE(context->contains(kTurnStageMessagesKey) && !(*context)[kTurnStageMessagesKey].empty());
}

// The error of a call, "" when it succeeded.
template <class F>
std::string llm_error_of(F&& call) {
  try {
    call();
  } catch (const LLMError& e) {
    return e.what();
  }
  return "";
}

TEST_F(LLMClientTest, AnswersOverTheLimitAreAModelErrorOfTheirOwn) {
  settings_.model_response_max_bytes = 1000;
  // A plain body over the limit, a stream whose text passes it, a stream whose one event never ends.
  model_.push(FakeReply::text(std::string(5000, 'x')));
  std::vector<FakeStreamStep> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(FakeStreamStep::delta(std::string(100, 'y')));
  model_.push(FakeReply::stream_steps(pieces));
  model_.push(FakeReply::stream_steps({FakeStreamStep::raw("data: {\"choices\": [{\"delta\": {\"content\": \"" +
                                                           std::string(20000, 'z'))}));

  const std::string plain = llm_error_of([&] { client().generate_text("s", "hi"); });
  EXPECT_TRUE(plain.starts_with("模型返回内容过长（") && plain.ends_with(" 字节）")) << plain;
  std::size_t handed_out = 0;
  const std::string streamed = llm_error_of([&] {
    client().generate_text_stream("s", "hi", [&](std::string_view p) {
      handed_out += p.size();
      return true;
    });
  });
  EXPECT_EQ(streamed, "模型返回内容过长（1100 字节）");
  EXPECT_EQ(handed_out, 1000u);
  const std::string unfinished =
      llm_error_of([&] { client().generate_text_stream("s", "hi", [](std::string_view) { return true; }); });
  EXPECT_TRUE(unfinished.starts_with("模型返回内容过长（")) << unfinished;
  EXPECT_EQ(model_.request_count(), 3u);  // none of them tried again
}

TEST_F(LLMClientTest, AStreamOfKeepAlivesOrEmptyChunksEndsAtTheTimeOut) {
  settings_.model_api_timeout_seconds = 1;
  std::vector<FakeStreamStep> keep_alives{FakeStreamStep::delta("开始")};
  for (int i = 0; i < 30; ++i) {
    keep_alives.push_back(FakeStreamStep::raw(": keep-alive\n\n").after(200ms));
    keep_alives.push_back(FakeStreamStep::data(Json{{"choices", Json::array({Json{{"delta", Json::object()}}})}}));
  }
  model_.push(FakeReply::stream_steps(keep_alives));
  const auto start = std::chrono::steady_clock::now();
  const std::string error =
      llm_error_of([&] { client().generate_text_stream("s", "hi", [](std::string_view) { return true; }); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("APITimeoutError"), std::string::npos) << error;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2000ms);
}

TEST_F(LLMClientTest, StreamErrorStatusIsReportedWithItsBody) {
  model_.push(FakeReply::error(429, Json{{"error", Json{{"message", "rate limited"}, {"code", "rate_limit"}}}}));
  try {
    client().generate_text_stream("s", "hi", [](std::string_view) { return true; });
    FAIL() << "no error";
  } catch (const LLMError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("(RateLimitError); message=HTTP 429"), std::string::npos) << text;
    EXPECT_NE(text.find("provider_message=rate limited"), std::string::npos) << text;
    EXPECT_NE(text.find("status_code=429; provider_code=rate_limit"), std::string::npos) << text;
  }
}

TEST_F(LLMClientTest, ThinkingModeByConfigurationAndSettings) {
  struct Case {
    const char* name;
    std::string setting_mode;
    std::string setting_models;
    Json extra_body;
    std::string mode;
    Json sent_thinking;  // null: no "thinking" member sent
  };
  const std::vector<Case> cases = {
      {"settings with capitals and blanks, model listed in another case", "  Enabled ", "other, FAKE-Model ",
       Json::object(), "enabled", Json{{"type", "enabled"}}},
      {"model missing from a non-empty list", "enabled", "other", Json::object(), "", Json()},
      {"empty list applies to every model", "disabled", "", Json::object(), "disabled", Json{{"type", "disabled"}}},
      {"unknown setting counts as none", "auto", "", Json::object(), "", Json()},
      {"configuration wins and keeps its other members", "enabled", "",
       Json{{"thinking", Json{{"type", " DISABLED"}, {"budget", 64}}}, {"top_k", 3}}, "disabled",
       Json{{"type", "disabled"}, {"budget", 64}}},
  };
  for (const Case& c : cases) {
    settings_.model_thinking_mode = c.setting_mode;
    settings_.model_thinking_models = c.setting_models;
    db::ModelConfig cfg = config();
    cfg.extra_body_json = c.extra_body;
    LLMClient llm = client(cfg);
    EXPECT_EQ(llm.thinking_mode(), c.mode) << c.name;
    model_.push(FakeReply::text("ok"));
    llm.generate_text("s", "hi");
    const Json body = model_.requests().back().body;
    if (c.sent_thinking.is_null()) {
      EXPECT_FALSE(body.contains("thinking")) << c.name;
    } else {
      EXPECT_EQ(body["thinking"], c.sent_thinking) << c.name;
    }
    if (c.extra_body.contains("top_k")) {
      EXPECT_EQ(body["top_k"], 3) << c.name;
    }
  }
}

TEST_F(LLMClientTest, ConstructionChecksTheKeyButNotForTheResponsesPath) {
  EXPECT_THROW(
      {
        try {
          client(config(""));
        } catch (const LLMError& e) {
          EXPECT_STREQ(e.what(), "Model API key is not configured");
          throw;
        }
      },
      LLMError);
  db::ModelConfig broken = config();
  broken.api_key_encrypted = "not-a-fernet-token";
  EXPECT_THROW(client(broken), security::SecretDecryptError);

  broken.provider = "chatgpt_responses";
  LLMClient responses = client(broken);  // nothing decrypted
  EXPECT_TRUE(responses.thinking_mode().empty());
  EXPECT_TRUE(responses.extra_body().empty());
  EXPECT_THROW(
      {
        try {
          responses.generate_text("s", "hi");
        } catch (const LLMError& e) {
          EXPECT_STREQ(e.what(), "[chatgpt_responses:not_logged_in] 尚未用 ChatGPT 登入,或憑證已失效,請重新登入。");
          throw;
        }
      },
      LLMError);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST(LLMClientText, EndpointLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unknown"},
      {"https://user:secret@api.example.com:8443/v1/?key=abc#frag", "https://api.example.com:8443/v1"},
      {"http://127.0.0.1:5000/v1///", "http://127.0.0.1:5000/v1"},
      {"HTTPS://API.Example.COM", "https://api.example.com"},
      {"//host.example/path", "http://host.example/path"},
      {"localhost:8080/v1", "configured-endpoint"},
      {"https://host.example:99999/v1", "configured-endpoint"},
      {"https://host.example:abc/v1", "configured-endpoint"},
      {"file:///tmp/x", "configured-endpoint"},
      {"http://[::1]:8080/v1", "http://::1:8080/v1"},
  };
  for (const auto& [url, label] : cases) EXPECT_EQ(endpoint_label(url), label) << url;
}

TEST(LLMClientText, SafeFragmentCleansKeysAndWhiteSpace) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"  bad\n\tkey   sk-abcdefgh12345678 end ", 240, "bad key sk-*** end"},
      {"token pt-ABCDEFGH_-123", 240, "token pt-***"},
      {"short sk-abc1234 stays", 240, "short sk-abc1234 stays"},
      {"url?api_key=XYZ&b=1; Authorization=Bearer", 240, "url?api_key=***&b=1; Authorization=***"},
      {"x_access_token=abc;y MyToken=zz", 240, "x_access_token=***;y MyToken=***"},
      {"钥匙：sk-中文字符也算字母呀好吗", 240, "钥匙：sk-***"},
      {"abcdef", 3, "abc"},
  };
  for (const auto& [in, limit, out] : cases) EXPECT_EQ(safe_fragment(in, limit), out) << in;
}

}  // namespace
}  // namespace quorvia::llm
