// The ChatGPT responses adapter against a scripted Codex backend and authorisation service.
#include "app/llm/codex_responses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/common/regex.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/security/encryption.h"
#include "app/testing/provider_fakes.h"
#include "app/testing/temp_dir.h"

namespace quorvia::llm {
namespace {

using testing::CannedReply;

// Path under which backend replies are scripted and requests counted. The fixture's base URL ends
// in a slash, so the adapter has to join the two without doubling it.
constexpr const char* kResponses = "/backend-api/codex/responses";

// Hands back the message of the LLMError the call throws, so that a test can compare the whole
// line. When nothing is thrown, the failure is noted here, which also covers callers that drop the
// result. An exception of another type passes through and fails the test by itself.
std::string llm_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const LLMError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no LLMError";
  return "";
}

// Joins one model configuration to two scripted services: the backend that answers model requests
// and the authorisation service that refreshes tokens. A test first saves a login, then scripts
// replies, then sends through plain() or stream(), and reads the recorded requests last.
class CodexAdapterTest : public ::testing::Test {
 protected:
  CodexAdapterTest() {
    config_.id = "model_codex1";
    config_.provider = "chatgpt_responses";
    config_.model = "gpt-5-codex";
    config_.base_url = backend_.origin() + "/backend-api/codex/";
    // The authorisation origin comes first and the backend second. Swapped, refreshes would go to
    // the service that answers model requests.
    endpoints_ = codex::ChatgptEndpoints{auth_.origin(), backend_.origin()};
  }

  // Saves credentials under the configuration's id, where the adapter looks them up before a
  // request. The lifetime counts from now and is stored as an absolute epoch time; nullopt leaves
  // the expiry unset. A later call in the same test puts a new login in place of the old one.
  void login(std::optional<double> expires_in_seconds, std::string refresh_token = "rt-1",
             std::string access_token = "at-1") {
    codex::CodexCredentials c;
    c.access_token = std::move(access_token);
    c.refresh_token = std::move(refresh_token);
    c.account_id = "acct-1";
    if (expires_in_seconds) c.access_expires_at = codex::epoch_seconds() + *expires_in_seconds;
    codex::save_codex_credentials(secrets_, config_.id, c);
  }

  // Builds a new adapter from config_ as it stands at the call, so a test may change the base URL
  // between two requests. The empty token provider selects resolve_codex_access, which makes these
  // tests go through the saved credentials.
  CodexResponsesAdapter adapter() const { return CodexResponsesAdapter(config_, secrets_, {endpoints_, {}}); }

  // Asks for recording, but the default payload carries no conversation context; the request
  // content handed back through the last argument is dropped.
  std::string plain(const Payload& payload = Payload("hi")) {
    std::optional<Json> recorded;
    return adapter().generate_text("system prompt", payload, std::nullopt, true, recorded);
  }

  // Collects the pieces in the order they arrive, copying each because a string_view does not own
  // its text. If the adapter throws midway, the pieces gathered so far are lost with the exception
  // and only the error can be checked.
  std::vector<std::string> stream(const Payload& payload = Payload("hi")) {
    std::vector<std::string> pieces;
    adapter().generate_text_stream("system prompt", payload, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    return pieces;
  }

  // Must stay above secrets_: members are initialised in order of declaration, and secrets_ takes
  // its path from this directory.
  testing::TempDir dir_{"codex-adapter"};
  security::SecretContext secrets_{std::string("adapter-secret"), dir_.path()};
  testing::ScriptedService backend_;
  testing::ScriptedService auth_;
  codex::ChatgptEndpoints endpoints_;
  db::ModelConfig config_;
};

TEST_F(CodexAdapterTest, PlainRequestSendsTheBodyInOrderWithTheLoginsHeaders) {
  login(3600);
  backend_.always("POST", kResponses, CannedReply::json(testing::responses_answer("連線成功")));
  EXPECT_EQ(plain(), "連線成功");
  // The same request goes out a second time only to give a second session id to compare below.
  EXPECT_EQ(plain(), "連線成功");

  const std::vector<http::Request> sent = backend_.requests(kResponses);
  ASSERT_EQ(sent.size(), 2u);
  const Json body = json::parse(sent[0].body);
  std::vector<std::string> keys;
  // Walks the parsed body instead of looking keys up, so that the order of the fields is checked
  // along with their presence.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "instructions", "input", "tools", "tool_choice",
                                            "parallel_tool_calls", "store", "stream", "include"}));
  EXPECT_EQ(body["model"], "gpt-5-codex");
  // The instructions are the fixed base text. The caller's system prompt travels as the developer
  // item at input[0], which moves the user's text to input[1].
  EXPECT_EQ(body["instructions"], kCodexBaseInstructions);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["input"][0], Json::parse(R"({"type":"message","role":"developer",
      "content":[{"type":"input_text","text":"system prompt"}]})"));
  EXPECT_EQ(body["input"][1]["content"][0]["text"], "hi");

  const http::Headers& h = sent[0].headers;
  EXPECT_EQ(h.get("Authorization"), "Bearer at-1");
  // The event-stream type is asked for here too, although the body says stream is false.
  EXPECT_EQ(h.get("Accept"), "text/event-stream");
  EXPECT_EQ(h.get("originator"), "codex_cli_rs");
  EXPECT_EQ(h.get("User-Agent"), "codex_cli_rs/0.0.0 (quorvia; experimental)");
  EXPECT_EQ(h.get("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(h.get("ChatGPT-Account-ID"), "acct-1");
  // A missing header becomes an empty string, which fails the pattern below with a readable
  // message.
  const std::string session = h.get("session_id").value_or("");
  EXPECT_TRUE(Regex("^sess_[0-9a-f]{32}$").search(session)) << session;
  // Each request draws its own session id, even with the same configuration and login.
  EXPECT_NE(session, sent[1].headers.get("session_id").value_or(""));
}

// Six messages go in and four items come out: the second system message and the tool message are
// dropped, while the first system message, the assistant and both users stay in order.
TEST(CodexTranslation, RolesImagesAndEmptyContent) {
  const Messages messages = {
      Json{{"role", "system"}, {"content", "sys"}},
      Json{{"role", "system"}, {"content", "second system"}},
      Json{{"role", "tool"}, {"content", "dropped"}},
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "a"}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", "https://img"}}}}})}},
      Json{{"role", "user"}, {"content", Json::array()}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "look"}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}},
                                    Json{{"type", "image_url"}, {"image_url", "https://plain"}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", ""}}}}})}},
  };
  const Json input = translate_messages_to_input(messages);
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[0]["role"], "developer");
  // The assistant's text is typed output_text, where a user's is input_text, and its image part is
  // gone.
  EXPECT_EQ(input[1], Json::parse(R"({"type":"message","role":"assistant",
      "content":[{"type":"output_text","text":"a"}]})"));
  // A message with an empty content list still yields an item, holding one empty text part.
  EXPECT_EQ(input[2]["content"], Json::parse(R"([{"type":"input_text","text":""}])"));
  // An image address is taken from an object with a url or from a bare string. The fourth part has
  // an empty url and leaves no trace.
  EXPECT_EQ(input[3]["content"], Json::parse(R"([{"type":"input_text","text":"look"},
      {"type":"input_image","image_url":"data:image/png;base64,AAA"},
      {"type":"input_image","image_url":"https://plain"}])"));
}

TEST(CodexParsing, OutputTextAndEventLines) {
  const Json answer = Json::parse(R"({"output":[{"type":"reasoning","content":[{"type":"text","text":"think"}]},
      {"type":"message","content":[{"type":"output_text","text":"ab"},{"type":"refusal","text":"x"},
      {"type":"output_text","text":"cd"}]}],"output_text":"ignored"})");
  // Only output_text parts inside message items count, so "ab" and "cd" are joined while the
  // reasoning and the refusal are passed over. Once those parts give text, the flat output_text
  // field is not used.
  EXPECT_EQ(parse_responses_output(answer), "abcd");
  EXPECT_EQ(parse_responses_output(Json::parse(R"({"output":[],"output_text":"flat"})")), "flat");

  // Traced line by line: the event line, the reasoning delta, the unreadable data and the empty
  // data are skipped. The padded line is trimmed and gives "he", the next gives "llo", and
  // response.completed ends the reading before "late" is reached.
  EXPECT_EQ(iter_sse_text_deltas({"event: x", "data: {\"type\":\"response.reasoning_text.delta\",\"delta\":\"r\"}",
                                  "data: not json", "data:",
                                  "  data: {\"type\":\"response.output_text.delta\","
                                  "\"delta\":\"he\"}  ",
                                  "data: {\"type\":\"response.output_text.delta\",\"delta\":\"llo\"}",
                                  "data: {\"type\":\"response.completed\"}",
                                  "data: {\"type\":\"response.output_text.delta\",\"delta\":\"late\"}"}),
            (std::vector<std::string>{"he", "llo"}));
  // The [DONE] mark ends the stream just as response.completed does, so the delta behind it is not
  // read.
  EXPECT_TRUE(iter_sse_text_deltas({"data: [DONE]", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}"})
                  .empty());
  // The detail is taken from an error at the top level of the event. Here it sits under
  // "response", so the message ends after the colon.
  EXPECT_EQ(llm_error([] {
              iter_sse_text_deltas({R"(data: {"type":"response.failed","response":{"error":{"message":"deep"}}})"});
            }),
            "[chatgpt_responses:stream_failed] Responses stream failed: ");
  // With no message in the error object, its code serves as the detail.
  EXPECT_EQ(llm_error([] { iter_sse_text_deltas({R"(data: {"type":"error","error":{"code":"rate_limited"}})"}); }),
            "[chatgpt_responses:stream_failed] Responses stream failed: rate_limited");
}

TEST_F(CodexAdapterTest, FailuresOfPlainAndStreamedRequests) {
  login(3600);
  // Holds both a code and a message, to show that the code wins: the expected text names
  // token_expired and not "m".
  const std::string unauthorised = json::dump_compact({{"error", {{"code", "token_expired"}, {"message", "m"}}}});
  struct Case {
    CannedReply reply;
    std::string plain_error;
  };
  // The bracketed detail depends on the body: an error code, or a plain "detail" text, or nothing
  // at all when the body is not JSON.
  const std::vector<Case> cases = {
      {CannedReply::text(unauthorised, 401, "application/json"),
       "[chatgpt_responses:http_401] Responses 端點回 HTTP 401(token_expired)"},
      {CannedReply::text("<html>nope</html>", 401, "text/html"),
       "[chatgpt_responses:http_401] Responses 端點回 HTTP 401"},
      {CannedReply::json({{"detail", "Bad model"}}, 400),
       "[chatgpt_responses:http_400] Responses 端點回 HTTP 400(Bad model)"},
  };
  for (const Case& c : cases) {
    // A pushed reply serves one request, so it is pushed again for the streamed call. Both calls
    // must report the same line, because a bad status is reported as such before any event is
    // read.
    backend_.push("POST", kResponses, c.reply);
    EXPECT_EQ(llm_error([&] { plain(); }), c.plain_error);
    backend_.push("POST", kResponses, c.reply);
    EXPECT_EQ(llm_error([&] { stream(); }), c.plain_error);
  }
  // Status 200 does not make an answer usable: a body that is not JSON has its own error code.
  backend_.push("POST", kResponses, CannedReply::text("not json", 200, "text/plain"));
  EXPECT_EQ(llm_error([&] { plain(); }), "[chatgpt_responses:bad_response] Responses 回應非 JSON。");

  // A failure is not retried.
  const std::size_t before = backend_.count(kResponses);
  backend_.push("POST", kResponses, CannedReply::json({{"error", "x"}}, 500));
  llm_error([&] { plain(); });
  // One request more, where a blank answer would have been asked for again, as the next test
  // shows.
  EXPECT_EQ(backend_.count(kResponses), before + 1);

  // Nothing is expected to listen on port 1, so the connection itself fails. Only the prefix is
  // compared, since the rest depends on the system's wording; the error code tells the plain path
  // from the streamed one.
  config_.base_url = "http://127.0.0.1:1/backend-api/codex";
  EXPECT_TRUE(llm_error([&] { plain(); }).starts_with("[chatgpt_responses:request_failed] "));
  EXPECT_TRUE(llm_error([&] { stream(); }).starts_with("[chatgpt_responses:stream_failed] "));
}

// An answer of spaces only counts as empty. The request is sent three times in all, and the final
// error lists the reason for each attempt.
TEST_F(CodexAdapterTest, ThreeBlankAnswersFailAsEmpty) {
  login(3600);
  backend_.always("POST", kResponses, CannedReply::json(testing::responses_answer("  ")));
  std::vector<std::string> statuses;
  observability::BindSpanSink sink([&](const std::string& type, const Json& payload) {
    if (type == "llm_call_finished") statuses.push_back(payload.value("status", ""));
  });
  EXPECT_EQ(llm_error([&] { plain(); }),
            "[chatgpt_responses:empty_response] Model returned an empty response; attempt_1: empty output_text; "
            "attempt_2: empty output_text; attempt_3: empty output_text");
  EXPECT_EQ(backend_.count(kResponses), 3u);
  // Every attempt closes its own span, so three finish events arrive and not one for the whole
  // call.
  EXPECT_EQ(statuses, (std::vector<std::string>{"empty", "empty", "empty"}));
}

TEST_F(CodexAdapterTest, StreamHandsOutDeltasAndRecordsTheWholeText) {
  login(3600);
  backend_.push("POST", kResponses,
                CannedReply::sse({{{"type", "response.created"}},
                                  {{"type", "response.output_text.delta"}, {"delta", "你"}},
                                  {{"type", "response.output_text.delta"}, {"delta", "好"}},
                                  {{"type", "response.completed"}}}));
  // The adapter writes the exchange through this shared pointer, so the test can read it after the
  // payload is gone.
  auto context = std::make_shared<Json>(Json::object());
  StagePayloadArgs args;
  args.phase = "Response Generator";
  args.user_message = "問候";
  args.conversation_context = context;
  EXPECT_EQ(stream(stage_payload(args)), (std::vector<std::string>{"你", "好"}));
  EXPECT_EQ(json::parse(backend_.requests(kResponses).at(0).body)["stream"], true);
  const Json& turn = (*context)[std::string(kTurnStageMessagesKey)];
  // One exchange is two messages, the request and then the answer. The answer is the two deltas
  // joined, recorded as a single text.
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[1]["content"], "你好");
}

// Reasoning deltas are not answer text. A stream that brings nothing else ends without an error
// and without a second request, unlike a plain answer, which is retried and then fails.
TEST_F(CodexAdapterTest, AStreamWithoutTextEndsQuietlyAsEmpty) {
  login(3600);
  backend_.push("POST", kResponses,
                CannedReply::sse({{{"type", "response.reasoning_summary_text.delta"}, {"delta", "hmm"}},
                                  {{"type", "response.completed"}}}));
  std::vector<Json> finished;
  observability::BindSpanSink sink([&](const std::string& type, const Json& payload) {
    if (type == "llm_call_finished") finished.push_back(payload);
  });
  EXPECT_TRUE(stream().empty());
  EXPECT_EQ(backend_.count(kResponses), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["status"], "empty");
}

// The first delta has already been handed out when the failure arrives, so a consumer may hold
// part of an answer when the error is thrown.
TEST_F(CodexAdapterTest, AFailureEventFailsTheStream) {
  login(3600);
  backend_.push("POST", kResponses,
                CannedReply::sse({{{"type", "response.output_text.delta"}, {"delta", "a"}},
                                  {{"type", "response.error"}, {"error", {{"message", "overloaded"}}}}}));
  EXPECT_EQ(llm_error([&] { stream(); }), "[chatgpt_responses:stream_failed] Responses stream failed: overloaded");
}

// The steps build on one another: each starts from the credentials and scripted replies that the
// step before it left behind.
TEST_F(CodexAdapterTest, NotLoggedInAndRefreshOutcomes) {
  EXPECT_EQ(llm_error([&] { plain(); }),
            "[chatgpt_responses:not_logged_in] 尚未用 ChatGPT 登入,或憑證已失效,請重新登入。");
  // The token is resolved before the request is built, so without a login the backend is not
  // contacted.
  EXPECT_EQ(backend_.count(kResponses), 0u);

  backend_.always("POST", kResponses, CannedReply::json(testing::responses_answer("ok")));
  // Expiring without a refresh token: the old token goes out unchanged.
  login(60, "");
  EXPECT_EQ(plain(), "ok");
  EXPECT_EQ(backend_.requests(kResponses).back().headers.get("Authorization"), "Bearer at-1");
  EXPECT_EQ(auth_.count("/oauth/token"), 0u);

  // A refused refresh.
  login(60);
  // Used up by the next request; the standing reply set further down answers the refreshes after
  // it.
  auth_.push("POST", "/oauth/token", CannedReply::json({{"error", "invalid_grant"}}, 400));
  EXPECT_EQ(llm_error([&] { plain(); }), "[chatgpt_responses:refresh_failed] 續期失敗(HTTP 400)。可能需要重新登入。");

  // A refresh that rotates the tokens is saved before use; without an expiry every request refreshes.
  auth_.always("POST", "/oauth/token",
               CannedReply::json({{"access_token", "at-new"}, {"id_token", testing::chatgpt_id_token("acct-2")}}));
  // No new login was saved after the refusal, so this refresh starts from the same rt-1: a refused
  // refresh leaves the stored credentials usable for another try.
  EXPECT_EQ(plain(), "ok");
  EXPECT_EQ(backend_.requests(kResponses).back().headers.get("Authorization"), "Bearer at-new");
  // The account id follows the id token of the refresh and replaces the acct-1 of the login.
  EXPECT_EQ(backend_.requests(kResponses).back().headers.get("ChatGPT-Account-ID"), "acct-2");
  // Read back from the credentials store, not from the sent headers, to show that the refresh was
  // saved.
  const std::optional<codex::CodexCredentials> saved = codex::load_codex_credentials(secrets_, config_.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "at-new");
  // The reply brought no refresh token, so the old one is kept; dropping it would make the next
  // refresh impossible.
  EXPECT_EQ(saved->refresh_token, "rt-1");
  // The reply gave no lifetime either. The old expiry belonged to the old token and is cleared,
  // which is why the request below refreshes again.
  EXPECT_FALSE(saved->access_expires_at);
  EXPECT_TRUE(saved->last_refresh);
  EXPECT_EQ(testing::form_field(auth_.requests("/oauth/token").back().body, "refresh_token"), "rt-1");
  const std::size_t refreshes = auth_.count("/oauth/token");
  EXPECT_EQ(plain(), "ok");
  EXPECT_EQ(auth_.count("/oauth/token"), refreshes + 1);
}

TEST_F(CodexAdapterTest, ThreadsThatNeedOneRefreshShareIt) {
  login(30);
  // The delay holds the first refresh open for 200 ms, so that the other threads arrive while it
  // is running. The new lifetime of 3600 seconds lies outside the refresh window, so those that
  // waited can use the saved token.
  auth_.always(
      "POST", "/oauth/token",
      CannedReply::json({{"access_token", "at-fresh"}, {"expires_in", 3600}}).after(std::chrono::milliseconds(200)));
  backend_.always("POST", kResponses, CannedReply::json(testing::responses_answer("ok")));
  std::vector<std::thread> threads;
  // Each thread builds its own adapter, so the refresh cannot be shared through a member; what
  // they have in common is the configuration id and its stored login.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { EXPECT_EQ(plain(), "ok"); });
  // All threads must have ended before the counts and headers are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(auth_.count("/oauth/token"), 1u);
  for (const http::Request& r : backend_.requests(kResponses)) {
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer at-fresh");
  }
}

TEST_F(CodexAdapterTest, TheClientHandsChatgptConfigurationsToTheAdapter) {
  login(3600);
  backend_.push("POST", kResponses, CannedReply::json(testing::responses_answer("{\"ok\": true}")));
  config_.api_key_encrypted = security::encrypt_secret("__chatgpt_oauth__", secrets_);
  // Default settings are enough here, since a login good for an hour needs no refresh and the
  // authorisation service is not called.
  LLMClient client(config_, config::Settings{}, secrets_);
  auto context = std::make_shared<Json>(Json::object());
  StagePayloadArgs args;
  args.phase = "Router";
  args.user_message = "查订单";
  args.conversation_context = context;
  args.output_contract = kRouterOutputSchema;
  EXPECT_EQ(client.generate_json("system", stage_payload(args)), Json::parse(R"({"ok":true})"));
  // Recorded once, by JSON generation.
  EXPECT_EQ((*context)[std::string(kTurnStageMessagesKey)].size(), 2u);
}

// The model client built from settings alone refreshes at the authorisation service the application names.
TEST_F(CodexAdapterTest, TheClientRefreshesAtTheConfiguredAuthorisationService) {
  login(30);
  auth_.always("POST", "/oauth/token", CannedReply::json({{"access_token", "at-from-settings"}, {"expires_in", 3600}}));
  backend_.always("POST", kResponses, CannedReply::json(testing::responses_answer("ok")));
  config_.api_key_encrypted = security::encrypt_secret("__chatgpt_oauth__", secrets_);
  config::Settings settings;
  // The only setting changed. The address for model requests still comes from the configuration's
  // base URL.
  settings.chatgpt_auth_base = auth_.origin();
  LLMClient client(config_, settings, secrets_);
  EXPECT_EQ(client.generate_text("system", Payload("hi")), "ok");
  EXPECT_EQ(auth_.count("/oauth/token"), 1u);
  // The bearer token comes from the refreshed login, not from the text encrypted into the
  // configuration's key field.
  EXPECT_EQ(backend_.requests(kResponses).at(0).headers.get("Authorization"), "Bearer at-from-settings");
}

}  // namespace
}  // namespace quorvia::llm
