// The title summariser against the scripted model: the normalised model title, the fallback to the first user
// message, a rename that wins the race, one pass per key, and the turn's call point after a blocking answer.
#include "app/core/session_title.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/query.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/security/auth.h"
#include "app/testing/eventually.h"
#include "app/testing/test_server.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

TEST(NormalizeAutoTitle, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The 26 Chinese characters are cut to 24, which shows that the limit counts characters and not
  // bytes. The nested quotes come off in one run after the outer blanks are trimmed. "。，；" turns
  // into three blanks and collapses to nothing, the result a pass treats as no title.
  const std::vector<Case> cases = {
      {"“退款进度查询。”", "退款进度查询"},
      {"  \"'`退款`'\"  ", "退款"},
      {"第一行\n第二行：明细；合计", "第一行 第二行 明细 合计"},
      {std::string(40, 'a'), std::string(24, 'a')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {"。，；", ""},
      {"a\t\tb,,c", "a b c"},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_auto_title(c.in), c.out);
  }
}

// Switches passes on for the length of one test. The destructor body runs before `fx_` is
// destroyed, so waiting there keeps the database and the scripted model alive for as long as a
// background pass uses them.
class SessionTitleTest : public ::testing::Test {
 protected:
  SessionTitleTest() { set_session_title_summaries_enabled(true); }
  ~SessionTitleTest() override {
    // Waits before switching off, because the switch only stops new passes and does not end one
    // that is running.
    EXPECT_TRUE(wait_session_title_summaries_ended(10s));
    set_session_title_summaries_enabled(false);
  }

  // The update time lies an hour back, so a pass that touched it would show up as a clear
  // difference.
  db::ChatSession add_session(std::optional<std::string> title = std::nullopt) {
    db::ChatSession c;
    c.tenant_id = fx_.scope.tenant_id;
    c.user_id = fx_.scope.member.id;
    c.agent_id = fx_.scope.overall.id;
    c.title = std::move(title);
    c.updated_at = utc_now() - 1h;
    return fx_.scope.commit_row(c);
  }
  db::Message add_message(const db::ChatSession& c, const std::string& role, const std::string& content) {
    db::Message m;
    m.tenant_id = c.tenant_id;
    m.session_id = c.id;
    m.role = role;
    m.content = content;
    return fx_.scope.commit_row(m);
  }
  // Runs the pass on the calling thread, so its result and rows can be checked at once. Two looks
  // 1 ms apart keep the case without a user message short. No agent is given, which makes the pass
  // take the session's own.
  bool once(const db::ChatSession& c) {
    return summarize_session_title_once(fx_.context(), c.tenant_id, *c.user_id, c.id, std::nullopt,
                                        SessionTitleTimings{2, 1ms});
  }
  // Opens a new session for each read, so the result comes from what the pass committed and not
  // from a row loaded earlier.
  db::ChatSession reread(const db::ChatSession& c) {
    db::Session s = fx_.scope.session();
    return *s.find<db::ChatSession>(c.id);
  }
  std::vector<db::AgentEvent> rows(const db::ChatSession& c, const std::string& type) {
    db::Session s = fx_.scope.session();
    return s.query<db::AgentEvent>().where("session_id", c.id).where("event_type", type).all();
  }

  testing::TurnFixture fx_;
};

TEST_F(SessionTitleTest, TheModelsTitleIsNormalisedAndSettledWithItsSpansAndTheUpdateTimeKept) {
  const db::ChatSession c = add_session();
  // At 1300 characters the message is 100 over the content limit, so the request below must carry
  // exactly 1200.
  const db::Message first = add_message(c, "user", std::string(1300, 'q'));
  add_message(c, "assistant", "好的");
  // A system message has to be left out of the request: three messages are stored, two are
  // expected.
  add_message(c, "system", "内部");
  // The quotes and the 。 inside the answer have to be gone from the stored title.
  fx_.model.push(FakeReply::text(R"({"title": "“退款进度查询。”"})"));

  ASSERT_TRUE(once(c));
  const db::ChatSession after = reread(c);
  EXPECT_EQ(after.title, std::optional<std::string>("退款进度查询"));
  // Holds because the title is written by an update of that one column.
  EXPECT_EQ(after.updated_at, c.updated_at);
  const std::vector<db::AgentEvent> settled = rows(c, "session_title_summarized");
  ASSERT_EQ(settled.size(), 1U);
  // The agent id is the session's, as `once` passes none.
  EXPECT_EQ(settled[0].payload_json,
            (Json{{"title", "退款进度查询"}, {"source", "first_turn_summary"}, {"agent_id", fx_.scope.overall.id}}));
  // The span row was stored in the same commit as the title, and both of its ids point at the
  // first user message.
  const std::vector<db::AgentEvent> spans = rows(c, "llm_call_finished");
  ASSERT_EQ(spans.size(), 1U);
  EXPECT_EQ(spans[0].payload_json["turn_id"], first.id);
  EXPECT_EQ(spans[0].payload_json["user_message_id"], first.id);
  EXPECT_EQ(spans[0].payload_json["operation"], "session.title");

  ASSERT_EQ(fx_.model.request_count(), 1U);
  Json body = fx_.model.requests()[0].body;
  // The prompt arrives without its final newline. The next check pins that newline in the
  // constant, so the trim here stays meaningful.
  EXPECT_EQ(body["messages"][0]["content"], text::rtrim(kSessionTitlePrompt));
  EXPECT_EQ(kSessionTitlePrompt.back(), '\n');
  // Text may stand before the JSON in the user message, so parsing starts at the first brace.
  const std::string user_content = body["messages"][1]["content"].get<std::string>();
  Json input = json::parse(user_content.substr(user_content.find('{')));
  SCOPED_TRACE(user_content);
  EXPECT_EQ(input.value("current_title", ""), "");
  ASSERT_TRUE(input.contains("messages"));
  ASSERT_EQ(input["messages"].size(), 2U);
  EXPECT_EQ(input["messages"][0]["content"], std::string(1200, 'q'));
  EXPECT_EQ(input["messages"][1], (Json{{"role", "assistant"}, {"content", "好的"}}));

  // A settled session is never summarised again.
  EXPECT_FALSE(once(c));
  // The request count stays at 1: the second pass ends at the untitled check, before any model
  // call.
  EXPECT_EQ(fx_.model.request_count(), 1U);
}

// A case without an expected title also expects a false result and no settled event.
TEST_F(SessionTitleTest, WithoutAModelTitleTheFirstUserMessageIsUsedAndABlankOneGivesNone) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
    std::optional<std::string> title;
  };
  // "  帮我查：订单。 " is trimmed, its colon and full stop become blanks, and "帮我查 订单" remains. The
  // answer "。。" is valid JSON but normalises to nothing, so it falls back like a failed call. In
  // the last case the message is empty, yet its user role is enough for the pass to go on and ask
  // the model.
  const std::vector<Case> cases = {
      {"model failure", FakeReply::error(500, {{"error", "down"}}), "  帮我查：订单。 ", "帮我查 订单"},
      {"punctuation only", FakeReply::text(R"({"title": "。。"})"), "退款", "退款"},
      {"no title key", FakeReply::text(R"({"name": "x"})"), "退款", "退款"},
      {"attachments only, model failure", FakeReply::error(500, {{"error", "down"}}), "  ", std::nullopt},
      {"attachments only, model title", FakeReply::text(R"({"title": "合同审阅"})"), "", "合同审阅"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const db::ChatSession session = add_session();
    add_message(session, "user", c.message);
    fx_.model.set_fallback(c.reply);  // every request of the pass (a failing one may be retried) gets it
    EXPECT_EQ(once(session), c.title.has_value());
    EXPECT_EQ(reread(session).title, c.title);
    const std::vector<db::AgentEvent> settled = rows(session, "session_title_summarized");
    ASSERT_EQ(settled.size(), c.title ? 1U : 0U);
    if (c.title) {
      // The expected source depends on the case's name: only a name containing "model title"
      // expects the model's. Renaming a case can change what it checks.
      EXPECT_EQ(settled[0].payload_json["source"], std::string(c.name).find("model title") != std::string::npos
                                                       ? "first_turn_summary"
                                                       : "first_user_fallback");
    }
  }
}

// The two sessions stop at different points. The titled one ends at the first untitled check; the
// other is looked at twice, finds only an assistant message and gives up. Neither reaches the
// model.
TEST_F(SessionTitleTest, NothingHappensForATitledSessionOrOneWithoutAUserMessage) {
  const db::ChatSession titled = add_session("用户起的名");
  add_message(titled, "user", "你好");
  EXPECT_FALSE(once(titled));
  const db::ChatSession empty = add_session();
  add_message(empty, "assistant", "欢迎");
  EXPECT_FALSE(once(empty));
  EXPECT_EQ(fx_.model.request_count(), 0U);
  EXPECT_EQ(reread(empty).title, std::nullopt);
}

TEST_F(SessionTitleTest, ARenameBeforeTheLastStepWinsAndNoRowIsWritten) {
  const db::ChatSession c = add_session();
  add_message(c, "user", "退款");
  // The 300 ms delay leaves a gap between the model request and the last step for the rename to
  // land in.
  fx_.model.push(FakeReply::text(R"({"title": "退款进度"})").after(300ms));
  std::thread pass([&] { EXPECT_FALSE(once(c)); });
  // Once the request has arrived, the pass has already seen the session as untitled, so only the
  // check in the last step can still stop it.
  ASSERT_TRUE(fx_.model.wait_for_requests(1));
  {
    db::Session s = fx_.scope.session();
    db::ChatSession renamed = *s.find<db::ChatSession>(c.id);
    renamed.title = "我的名字";
    s.update(renamed, {"title"});
    s.commit();
  }
  pass.join();
  EXPECT_EQ(reread(c).title, std::optional<std::string>("我的名字"));
  // No settled event either: the title and its event share one transaction, and the pass left that
  // without writing.
  EXPECT_TRUE(rows(c, "session_title_summarized").empty());
}

TEST_F(SessionTitleTest, OnePassRunsPerKeyAndSwitchedOffNoneStarts) {
  const db::ChatSession c = add_session();
  add_message(c, "user", "退款");
  // The delay keeps the first pass running while the second is scheduled and the running count is
  // read.
  fx_.model.push(FakeReply::text(R"({"title": "退款进度"})").after(300ms));
  schedule_session_title_summary(fx_.context(), c.tenant_id, *c.user_id, c.id, std::nullopt);
  schedule_session_title_summary(fx_.context(), c.tenant_id, *c.user_id, c.id, std::nullopt);
  EXPECT_EQ(session_title_summaries().running(), 1U);
  ASSERT_TRUE(wait_session_title_summaries_ended(10s));
  // One request for two calls shows that the second was dropped and not queued behind the first.
  EXPECT_EQ(fx_.model.request_count(), 1U);
  EXPECT_EQ(reread(c).title, std::optional<std::string>("退款进度"));

  // With the switch off, scheduling returns before it starts any work, so the count is zero
  // straight away.
  set_session_title_summaries_enabled(false);
  const db::ChatSession other = add_session();
  add_message(other, "user", "发货");
  schedule_session_title_summary(fx_.context(), other.tenant_id, *other.user_id, other.id, std::nullopt);
  EXPECT_EQ(session_title_summaries().running(), 0U);
  schedule_session_title_summary(fx_.context(), other.tenant_id, *other.user_id, "", std::nullopt);
  EXPECT_EQ(session_title_summaries().running(), 0U);
}

TEST_F(SessionTitleTest, ABlockingTurnOfAttachmentsOnlyIsTitledByTheModelAfterItsAnswer) {
  // Replies are taken in order: the turn uses the first two, and the title pass, which starts
  // after the answer, takes the third. A pass that began earlier would take a reply meant for the
  // turn.
  fx_.model.push(FakeReply::text(R"({"use_general_skill": false, "use_knowledge": false})"));
  fx_.model.push(FakeReply::text("收到附件"));
  fx_.model.push(FakeReply::text(R"({"title": "合同附件审阅"})"));
  // The message is empty, so the turn has no text to use as a plain title and the session is still
  // untitled when the pass looks.
  session::ChatTurnRequest request = fx_.request("");
  session::ChatAttachmentRead attachment;
  attachment.id = "att_1";
  attachment.filename = "合同.txt";
  attachment.kind = "text";
  attachment.text = "甲方乙方";
  request.attachments.push_back(attachment);
  db::Session s = fx_.scope.session();
  AgentLoop loop(s, fx_.context());
  const session::ChatTurnResponse response = loop.handle_turn(request);
  ASSERT_FALSE(response.session_id.empty());
  // The pass runs beside the caller after handle_turn returns, so the title can be read only once
  // it has ended.
  ASSERT_TRUE(wait_session_title_summaries_ended(10s));
  db::Session fresh = fx_.scope.session();
  EXPECT_EQ(fresh.find<db::ChatSession>(response.session_id)->title, std::optional<std::string>("合同附件审阅"));
  EXPECT_EQ(fresh.query<db::AgentEvent>()
                .where("session_id", response.session_id)
                .where("event_type", "session_title_summarized")
                .count(),
            1);

  // A turn with text gets its plain title from the turn; the pass then finds a titled session.
  fx_.model.push(FakeReply::text(R"({"use_general_skill": false, "use_knowledge": false})"));
  // Just two replies are added, both for the turn; none is scripted for a title.
  fx_.model.push(FakeReply::text("好的"));
  db::Session s2 = fx_.scope.session();
  AgentLoop loop2(s2, fx_.context());
  const session::ChatTurnResponse plain = loop2.handle_turn(fx_.request("查一下物流"));
  ASSERT_TRUE(wait_session_title_summaries_ended(10s));
  // Three requests from the first turn and two from this one: the second pass asked the model
  // nothing.
  EXPECT_EQ(fx_.model.request_count(), 5U);
  EXPECT_EQ(fresh.find<db::ChatSession>(plain.session_id)->title, std::optional<std::string>("查一下物流"));
}

// A model that answers by what it is asked: the title prompt gets a title; the turn's streamed reply waits until the
// title is settled, so the stream shows the settled title after its end.
class TitleAwareModel {
 public:
  // Answers by content because a streamed turn and its title pass call the model at the same time,
  // so a fixed order of replies would not hold. The handler captures `this`, so the object must
  // stay where it was built.
  explicit TitleAwareModel(db::Database database) : database_(std::move(database)) {
    router_.post("/v1/chat/completions", {}, [this](http::RequestContext& ctx) { return answer(ctx); });
    server_ = std::make_unique<testing::TestServer>(router_);
  }
  std::string base_url() const { return server_->base_url() + "/v1"; }

 private:
  static Json completion(const std::string& content) {
    return Json{{"id", "chatcmpl-title"},
                {"object", "chat.completion"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", Json{{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
  }
  http::Response answer(http::RequestContext& ctx) {
    const Json body = json::parse(ctx.body_bytes());
    // Compared with the trimmed prompt, the form in which the client sends it.
    if (body["messages"][0]["content"] == text::rtrim(kSessionTitlePrompt)) {
      return http::Response::json(completion(R"({"title": "退款进度查询"})"));
    }
    // A request that is neither for the title nor streamed is taken as the turn's decision call,
    // and the answer turns both options down.
    if (!json::is_true(body, "stream")) {
      return http::Response::json(completion(R"({"use_general_skill": false, "use_knowledge": false})"));
    }
    // The result of the wait is not used: if no title settles within 5 s the reply goes out
    // anyway, and the test fails on its own checks instead of hanging.
    testing::eventually(
        [&] {
          // A new session for each poll, so that a commit made since the last one can be seen.
          db::Session s = database_.session();
          return s.query<db::AgentEvent>().where("event_type", "session_title_summarized").exists();
        },
        5s, 10ms);
    return http::Response::streaming(
        [](http::StreamWriter& writer) {
          const Json chunk{{"id", "chatcmpl-title"},
                           {"object", "chat.completion.chunk"},
                           {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", "已为您查询"}}}}})}};
          writer.write("data: " + json::dump_compact(chunk) + "\n\n");
          writer.write("data: [DONE]\n\n");
        },
        "text/event-stream");
  }

  // Members are destroyed in reverse order, so the server goes before the router and the database
  // that its handler uses.
  db::Database database_;
  http::Router router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(SessionTitleTest, AStreamedTurnSummarisesFromItsUserMessageAndSendsTheTitleAfterComplete) {
  TitleAwareModel model(fx_.scope.database());
  {
    db::Session s = fx_.scope.session();
    db::ModelConfig config = fx_.model_config;
    // Points the stored model configuration at the server above, so the turn and the pass both
    // reach it in place of the fixture's scripted model.
    config.base_url = model.base_url();
    s.update(config, {"base_url"});
    s.commit();
  }
  http::Router app;
  app.set_database(fx_.scope.database());
  const security::SecretContext secrets = fx_.secrets;
  // The secrets are captured by value, so the authenticator does not depend on the local variable.
  app.set_authenticator([secrets](db::Session& session, const std::optional<std::string>& header) {
    return security::get_current_user(session, header, secrets, timefmt::now_unix_seconds());
  });
  api::ChatApiOptions options{fx_.scope.database(),
                              fx_.settings,
                              fx_.secrets,
                              fx_.resources.path(),
                              api::RelayTimings{5ms, 10min, 10min, 2s},
                              std::chrono::microseconds(0),
                              {}};
  api::register_chat_routes(app, options);
  testing::TestServer server(app);
  testing::TestClient client(server.port());
  client.bearer(security::create_access_token(fx_.scope.member, secrets, timefmt::now_unix_seconds()));

  const Json request{
      {"tenant_id", fx_.scope.tenant_id}, {"agent_id", fx_.scope.staff_a.id}, {"message", "我的退款到哪了"}};
  const testing::HttpResult r =
      client.stream("POST", "/api/chat/stream", request.dump(), [](std::string_view) { return true; });
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  std::optional<Json> title;
  for (const http::sse::Frame& frame : http::sse::parse_frames(r.body)) {
    names.push_back(frame.event.value_or(""));
    // Each matching frame overwrites the last, so the checks below see the final one.
    if (frame.event == "session_title_summarized") title = json::parse(frame.data.value_or("{}"));
  }
  names = testing::without_memory_job_rows(names);
  const auto complete = std::find(names.begin(), names.end(), "complete");
  // The stored row is relayed when it is committed; the settled title follows the end of the turn once more.
  ASSERT_NE(complete, names.end()) << r.body;
  ASSERT_FALSE(names.empty());
  // Together with the check for "complete", this proves that a title frame comes after the end of
  // the turn.
  EXPECT_EQ(names.back(), "session_title_summarized") << r.body;
  ASSERT_TRUE(title);
  EXPECT_EQ((*title)["title"], "退款进度查询");
  // Stream workers may outlast the response, so they are waited for before the final read and
  // before the fixture goes.
  EXPECT_TRUE(api::wait_stream_workers_ended(10s));
  db::Session s = fx_.scope.session();
  // The request named no session, so the id of the one the turn created is taken from the title
  // frame.
  const std::string session_id = (*title)["sessionId"];
  EXPECT_EQ(s.find<db::ChatSession>(session_id)->title, std::optional<std::string>("退款进度查询"));
}

}  // namespace
}  // namespace quorvia::core
