// A general skill answering a whole chat turn through the chat routes, with a scripted runner: the blocking route
// reports a run that wrote to stderr as failed, the stream relays the run's trace stored once, and a stop sent to
// the cancel route while the run is held ends the turn with the cancelled reply before the run finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/security/auth.h"
#include "app/testing/scripted_general_skill_runner.h"
#include "app/testing/test_server.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::ScriptedGeneralSkillRun;

// Scripted as the first model reply of each test, where the loop decides whether a general skill
// takes the turn.
const Json kChooseWeather = {{"use_general_skill", true}, {"selected_slug", "weather"}, {"confidence", 0.9}};

// The structured result says success whatever stderr_text holds, so a run reported as failed can
// only owe that to its stderr.
general_skills::GeneralSkillRunResponse run_response(std::string reply, std::string stderr_text = "") {
  general_skills::GeneralSkillRunResponse r;
  r.reply = std::move(reply);
  r.stderr_text = std::move(stderr_text);
  r.structured_result = Json{{"success", true}};
  return r;
}

Json item(const std::string& phase) { return Json{{"phase", phase}, {"message", phase}}; }

// Runs the real routes and agent loop over a test server; only the model and the skill runner are
// scripted. Each test queues its model replies and runs first, then calls a route and reads the
// stored rows back.
class ChatGeneralSkillTurnTest : public ::testing::Test {
 protected:
  ChatGeneralSkillTurnTest() : runner_(std::make_shared<testing::ScriptedGeneralSkillRunner>()) {
    fx_.scope.add_general_skill("weather");
    // Answers the model calls a test has not scripted, so side calls of the loop get an empty
    // object.
    fx_.model.set_fallback(FakeReply::text("{}"));
    app_.set_database(fx_.scope.database());
    app_.set_authenticator([ctx = fx_.secrets](db::Session& session, const std::optional<std::string>& header) {
      return security::get_current_user(session, header, ctx, timefmt::now_unix_seconds());
    });
    // Filled by position, so the values follow the member order of ChatApiOptions. Zero pacing
    // streams the reply without pauses, and the empty engine makes register_chat_routes use the
    // agent loop.
    ChatApiOptions options{fx_.scope.database(),
                           fx_.settings,
                           fx_.secrets,
                           fx_.resources.path(),
                           RelayTimings{5ms, 10min, 10min, 2s},
                           std::chrono::microseconds(0),
                           ChatTurnEngine{}};
    options.general_skill_runner = runner_;
    register_chat_routes(app_, std::move(options));
    server_ = std::make_unique<testing::TestServer>(app_);
    client_ = std::make_unique<testing::TestClient>(server_->client());
    client_->bearer(security::create_access_token(fx_.scope.member, fx_.secrets, timefmt::now_unix_seconds()));
    db::ChatSession bound;
    bound.tenant_id = fx_.scope.tenant_id;
    bound.user_id = fx_.scope.member.id;
    // Bound directly in the row, so the requests need no agent_id and the turn goes through the
    // bound path of bind_request_to_session_agent.
    bound.agent_id = fx_.scope.overall.id;
    session_id_ = fx_.scope.commit_row(bound).id;
  }
  // Workers use the fixture's database and runner. The destructor body runs before the members are
  // destroyed, so waiting here keeps both alive until the last worker has ended.
  ~ChatGeneralSkillTurnTest() override { EXPECT_TRUE(wait_stream_workers_ended(10s)); }

  Json body(const std::string& message) const {
    return Json{{"tenant_id", fx_.scope.tenant_id}, {"session_id", session_id_}, {"message", message}};
  }
  std::vector<Json> stored(const std::string& type) {
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(session_id_)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  testing::TurnFixture fx_;
  std::shared_ptr<testing::ScriptedGeneralSkillRunner> runner_;
  http::Router app_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<testing::TestClient> client_;
  std::string session_id_;
};

TEST_F(ChatGeneralSkillTurnTest, TheBlockingRouteReportsARunWithStderrAsFailed) {
  fx_.model.push(FakeReply::text(kChooseWeather.dump()));
  runner_->push(ScriptedGeneralSkillRun::answer(run_response("晴", "Traceback: boom")));
  const testing::HttpResult result = client_->post("/api/chat/turn", body("今天天气"));
  ASSERT_EQ(result.status, 200) << result.body;
  const Json answer = Json::parse(result.body);
  EXPECT_EQ(answer["tool_result"]["tool_name"], "general_skill.weather");
  EXPECT_EQ(answer["tool_result"]["success"], false);
  EXPECT_EQ(answer["tool_result"]["error"]["code"], "GENERAL_SKILL_FAILED");
  EXPECT_EQ(answer["tool_result"]["error"]["message"], "Traceback: boom");
  EXPECT_NE(answer["reply"].get<std::string>().find("GENERAL_SKILL_FAILED"), std::string::npos);
  // A failed run still counts as finished and leaves its one row.
  EXPECT_EQ(stored("general_skill_run_finished").size(), 1u);
}

TEST_F(ChatGeneralSkillTurnTest, TheStreamRelaysTheRunsTraceAndStoresEachItemOnce) {
  fx_.model.push(FakeReply::text(kChooseWeather.dump()));
  // The second model reply is the turn's final text. It differs from the runner's reply by the
  // closing full stop, which is how the last check knows whose text was stored.
  fx_.model.push(FakeReply::stream_text({"今天晴。"}));
  const std::vector<Json> relayed = {item("planning"), item("running_code"), item("code_finished")};
  general_skills::GeneralSkillRunResponse response = run_response("今天晴");
  // The same three items come twice, live during the run and again in the finished response.
  response.execution_trace = relayed;
  runner_->push(ScriptedGeneralSkillRun::answer(response, relayed));
  const testing::HttpResult result =
      client_->stream("POST", "/api/chat/stream", body("今天天气").dump(), [](std::string_view) { return true; });
  ASSERT_EQ(result.status, 200) << result.body;
  // The response can end before the worker does, so the row counts below have to wait for it.
  ASSERT_TRUE(wait_stream_workers_ended(10s));

  std::vector<std::string> traced;
  std::string last;
  for (const http::sse::Frame& frame : http::sse::parse_frames(result.body)) {
    if (frame.event == "general_skill_trace") traced.push_back(Json::parse(*frame.data)["phase"]);
    // The memory job's own rows may still be relayed after the turn's last frame.
    if (frame.event && *frame.event != "heartbeat" && !testing::without_memory_job_rows({*frame.event}).empty()) {
      last = *frame.event;
    }
  }
  EXPECT_EQ(traced, (std::vector<std::string>{"intent_checked", "planning", "running_code", "code_finished"}));
  EXPECT_EQ(last, "complete");
  // The loop's own intent_checked plus the three items of the run make 4; storing the response's
  // copy as well would give 7.
  EXPECT_EQ(stored("general_skill_trace").size(), 4u);
  EXPECT_EQ(stored("general_skill_run_finished").size(), 1u);
  EXPECT_EQ(fx_.messages(session_id_).back().content, "今天晴。");
}

TEST_F(ChatGeneralSkillTurnTest, AStopWhileTheRunIsHeldStoresTheCancelledReplyBeforeItsRelease) {
  fx_.model.push(FakeReply::text(kChooseWeather.dump()));
  auto gate = std::make_shared<testing::RunGate>();
  runner_->push(ScriptedGeneralSkillRun::answer(run_response("晚到的结果"), {item("planning")}).held_by(gate));
  testing::HttpResult result;
  // The streaming call blocks until the turn ends, so it needs its own thread while this one sends
  // the stop. `result` is written there and may be read only after the join.
  std::thread stream([&] {
    result =
        client_->stream("POST", "/api/chat/stream", body("今天天气").dump(), [](std::string_view) { return true; });
  });
  // Once the run is held, the turn is certain to be in the middle of the skill and the user's
  // message is stored.
  ASSERT_TRUE(gate->wait_held(10s));
  std::vector<db::Message> messages = fx_.messages(session_id_);
  // The only message so far is the user's, and its id serves as the turn id to cancel.
  ASSERT_EQ(messages.size(), 1u);
  const testing::HttpResult cancelled =
      client_->post("/api/chat/sessions/" + session_id_ + "/cancel",
                    Json{{"tenant_id", fx_.scope.tenant_id}, {"turn_id", messages[0].id}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // Returns while the gate is still closed, which shows that the stop ended the turn without
  // waiting for the run.
  stream.join();
  ASSERT_TRUE(wait_stream_workers_ended(10s));
  messages = fx_.messages(session_id_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
  EXPECT_EQ(stored("stream_cancelled").size(), 1u);
  EXPECT_EQ(result.body.find("event: complete"), std::string::npos);

  gate->release();
  ASSERT_TRUE(gate->wait_done(5s));
  // The checks below look for something that must not happen, so the late result first gets a
  // moment in which it could have been stored.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stored("general_skill_run_finished").empty());
  messages = fx_.messages(session_id_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
}

}  // namespace
}  // namespace quorvia::api
