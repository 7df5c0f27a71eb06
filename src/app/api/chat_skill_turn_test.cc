// A whole skill turn through the chat routes and the real agent loop: the scripted model routes the message into
// a skill, the step agent calls a GET tool on a loopback stub, the continuation answers and the reply streams.
// Checks the frames the turn hands out, the stored rows in their order and what the browser receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/security/auth.h"
#include "app/testing/http_stub.h"
#include "app/testing/test_server.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using Names = std::vector<std::string>;

// Whether `wanted` occurs in `seen` in this order (other entries may sit between).
bool in_order(const Names& seen, const Names& wanted) {
  // Takes the earliest match for each name, which is enough to find an ordered match if there is
  // one. An empty `wanted` is always in order.
  auto at = seen.begin();
  for (const std::string& name : wanted) {
    at = std::find(at, seen.end(), name);
    if (at == seen.end()) return false;
    // Steps past the match so that one entry cannot serve two wanted names: {"status", "status"}
    // needs two status entries in `seen`.
    ++at;
  }
  return true;
}

// Sets up the tool stub, a skill of two steps and the chat routes on a real server. One test goes
// through HTTP and the relay, the other calls the agent loop directly, and both use the same
// scripted model replies.
class ChatSkillTurnTest : public ::testing::Test {
 protected:
  ChatSkillTurnTest() {
    stub_.on("GET", "/orders", [](const http::Request&) {
      return http::Response::json(Json{{"order_id", "A1"}, {"status", "已发货"}});
    });
    db::Tool tool = fx_.scope.add_tool("lookup_order");
    // The stub's address is known only at run time, so the tool is created first and its url
    // column is then updated and committed, before a turn can read it.
    tool.url = stub_.url("/orders");
    {
      db::Session s = fx_.scope.session();
      s.update(tool, {"url"});
      s.commit();
    }
    // The skill is a graph with one edge, from "lookup" to the terminal step "answer". The tool's
    // name has to agree in three places: the tool row, the allowed action after "call_tool:" and
    // the scripted call in script_turn.
    fx_.add_scene_skill(
        "order_flow",
        Json{{"skill_id", "order_flow"},
             {"name", "订单查询"},
             {"start_node_id", "lookup"},
             {"nodes",
              Json::array(
                  {Json{{"node_id", "lookup"}, {"name", "查询订单"}, {"allowed_actions", {"call_tool:lookup_order"}}},
                   Json{{"node_id", "answer"}, {"name", "答复"}, {"allowed_actions", {"answer_user"}}}})},
             {"edges", Json::array({Json{{"source_node_id", "lookup"}, {"next_node_id", "answer"}}})},
             {"terminal_node_ids", {"answer"}}});

    app_.set_database(fx_.scope.database());
    // The lambda keeps its own copy of the secrets, the same ones that sign the test's token, and
    // reads the clock for each request, so a token is judged at the time it is used.
    app_.set_authenticator([ctx = fx_.secrets](db::Session& session, const std::optional<std::string>& header) {
      return security::get_current_user(session, header, ctx, timefmt::now_unix_seconds());
    });
    // A poll of 5 ms keeps the relay quick, while ten minutes for heartbeat and idle keep both out
    // of a normal test run. The fifth timing is not given and keeps its default.
    register_chat_routes(
        app_, ChatApiOptions{fx_.scope.database(), fx_.settings, fx_.secrets, fx_.resources.path(),
                             RelayTimings{5ms, 10min, 10min, 2s}, std::chrono::microseconds(0), ChatTurnEngine{}});
    server_ = std::make_unique<testing::TestServer>(app_);
  }
  // Workers may still use the fixture's database and model after the response has ended, so they
  // have to be finished before the members go.
  ~ChatSkillTurnTest() override { EXPECT_TRUE(wait_stream_workers_ended(10s)); }

  // Router, step agent, the continuation after the tool, one reflection round that accepts the result, then the
  // streamed reply.
  void script_turn() {
    // The model hands out pushed replies in order, so the five pushes must follow the order in
    // which the turn makes its calls; a new model call in the loop needs its reply at the matching
    // place.
    fx_.model.push(FakeReply::text(Json{
        {"decision", "start_new_task"},
        {"target_skill_id", "order_flow"},
        {"target_step_id", "lookup"},
        {"confidence", 0.9},
        {"user_intent", "查询订单"}}.dump()));
    fx_.model.push(FakeReply::text(
        Json{{"action", "call_tool"}, {"tool_call", {{"name", "lookup_order"}, {"arguments", {{"order_id", "A1"}}}}}}
            .dump()));
    // This text has no final full stop, unlike the streamed reply below. The test of the complete
    // frame can therefore tell that the reply comes from the stream and not from the step agent.
    fx_.model.push(FakeReply::text(Json{{"action", "reply"}, {"reply", "订单 A1 已发货"}}.dump()));
    // The accepted result needs no retry, so the turn goes on from reflecting to responding
    // without another tool call.
    fx_.model.push(FakeReply::text(Json{{"action", "pass"}, {"needs_retry", false}, {"reason", "结果可用"}}.dump()));
    fx_.model.push(FakeReply::stream_text({"订单 A1", " 已发货。"}));
    fx_.model.set_fallback(FakeReply::text("{}"));
  }

  std::vector<db::AgentEvent> rows(const std::string& session_id) { return fx_.events(session_id); }

  // Members are destroyed in reverse order: the server goes first, then the router it was built
  // on, the stub and last the fixture with the database.
  testing::TurnFixture fx_;
  testing::HttpStub stub_;
  http::Router app_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(ChatSkillTurnTest, ASkillTurnCallingAGetToolStreamsTheTypicalSequence) {
  script_turn();
  testing::TestClient client = server_->client();
  client.bearer(security::create_access_token(fx_.scope.member, fx_.secrets, timefmt::now_unix_seconds()));
  // The chat routes open new sessions only for staff members; a session already bound to the gallery's agent
  // talks to it directly.
  db::ChatSession bound;
  bound.tenant_id = fx_.scope.tenant_id;
  bound.user_id = fx_.scope.member.id;
  bound.agent_id = fx_.scope.overall.id;
  // The row returned by commit_row is kept, because the request and the later queries use its id.
  bound = fx_.scope.commit_row(bound);
  const Json body{{"tenant_id", fx_.scope.tenant_id}, {"session_id", bound.id}, {"message", "查一下订单A1"}};
  const testing::HttpResult result =
      client.stream("POST", "/api/chat/stream", body.dump(), [](std::string_view) { return true; });
  ASSERT_EQ(result.status, 200) << result.body;
  // The response can be complete while the worker still writes its last bookkeeping, so the stored
  // rows are read after the workers have ended.
  ASSERT_TRUE(wait_stream_workers_ended(10s));
  EXPECT_EQ(stub_.requests().size(), 1u);
  // A GET tool sends its arguments in the query string: {"order_id": "A1"} arrives as order_id=A1.
  EXPECT_EQ(stub_.last().raw_query, "order_id=A1");

  const std::vector<http::sse::Frame> frames = http::sse::parse_frames(result.body);
  ASSERT_FALSE(frames.empty());
  const std::string session_id = bound.id;
  Names seen_frames;
  // Points into `frames`, which is const and outlives each use of the pointer.
  const http::sse::Frame* complete_frame = nullptr;
  for (const auto& f : frames) {
    if (f.event == "complete") complete_frame = &f;
    if (f.event != "heartbeat") seen_frames.push_back(f.event.value_or(""));
  }
  // Rows of the memory job are taken out so that the check for "complete" as the last frame does
  // not depend on them.
  seen_frames = testing::without_memory_job_rows(seen_frames);
  // The browser's frames, in order (stored rows it is not told about, like span rows, are left out).
  EXPECT_TRUE(in_order(
      seen_frames, {"session_created", "user_message_received", "status", "router_decision", "skill_state", "status",
                    "step_result", "tool_call_started", "tool_call_finished", "agent_loop_completed", "tool_result",
                    "status", "stream_delta", "stream_end", "assistant_message_created", "complete"}))
      << ::testing::PrintToString(seen_frames);
  EXPECT_EQ(seen_frames.back(), "complete");
  ASSERT_NE(complete_frame, nullptr);
  const Json complete = Json::parse(*complete_frame->data);
  // The two streamed pieces joined, with the space that starts the second one kept.
  EXPECT_EQ(complete["reply"], "订单 A1 已发货。");
  EXPECT_EQ(complete["tool_result"]["success"], true);
  EXPECT_EQ(complete["tool_result"]["data"]["status"], "已发货");

  // The stored rows of the turn, in creation order.
  Names stored;
  for (const db::AgentEvent& e : rows(session_id)) stored.push_back(e.event_type);
  EXPECT_TRUE(in_order(stored, {"user_message_received",
                                "stream_status",
                                "router_decision_created",
                                "skill_started",
                                "skill_state",
                                "stream_status",
                                "step_agent_result_created",
                                "step_result",
                                "tool_call_started",
                                "tool_call_finished",
                                "step_agent_result_created",
                                "agent_loop_completed",
                                "tool_result",
                                "stream_status",
                                "reflection_decision_created",
                                "reflection_decision",
                                "stream_status",
                                "stream_delta",
                                "stream_end",
                                "assistant_message_created",
                                "session_state_changed",
                                "async_job_enqueued"}))
      << ::testing::PrintToString(stored);
  // in_order accepts repeated names, so the counts are needed to show that the loop completed once
  // and the tool ran once.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "agent_loop_completed"), 1);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "tool_call_finished"), 1);
  std::vector<Json> statuses;
  for (const db::AgentEvent& e : rows(session_id)) {
    if (e.event_type == "stream_status") statuses.push_back(e.payload_json["phase"]);
  }
  // Four phases are stored here, whereas the loop's own stream in the next test hands out six,
  // with "tool" and a second "stepping" in between.
  EXPECT_EQ(statuses, (std::vector<Json>{"routing", "stepping", "reflecting", "responding"}));

  // The session moved on to the answering step, and the call is in its slots.
  db::Session s = fx_.scope.session();
  const db::ChatSession chat = *s.find<db::ChatSession>(session_id);
  // The skill's one edge was followed from "lookup" to "answer" after the tool call succeeded.
  EXPECT_EQ(chat.active_step_id, "answer");
  EXPECT_EQ(chat.slots_json[core::kToolCallHistorySlot].size(), 1u);
}

// Runs the loop without server or relay, so it sees the frames as the sink receives them. Their
// order differs from the stored rows: tool_result comes here before agent_loop_completed, and
// after it there.
TEST_F(ChatSkillTurnTest, TheTurnHandsOutTheTypicalFramesInOrder) {
  script_turn();
  db::Session s = fx_.scope.session();
  core::AgentLoop loop(s, fx_.context());
  loop.set_stream_pacing(std::chrono::microseconds(0));
  session::ChatTurnRequest request = fx_.request("查一下订单A1");
  request.agent_id.reset();
  Names kinds;
  std::vector<Json> statuses;
  loop.handle_turn_stream(request, [&](const core::StreamEvent& event) {
    kinds.push_back(event.event);
    if (event.event == "status") statuses.push_back(event.data["phase"]);
    // Returning true tells the loop to go on with the turn.
    return true;
  });
  // The typical sequence in full: one successful tool call and one reflection round that accepts the result.
  Names expected = {"session_created",
                    "user_message_received",
                    "status",
                    "router_decision",
                    "skill_state",
                    "status",
                    "step_result",
                    "status",
                    "tool_result",
                    "status",
                    "agent_loop_completed",
                    "status",
                    "reflection_decision",
                    "status"};
  // The minimum keeps the copy inside `kinds` when the turn broke off early, so a short run fails
  // in the comparison and prints what it got.
  Names head(kinds.begin(), kinds.begin() + std::min(kinds.size(), expected.size()));
  EXPECT_EQ(head, expected) << ::testing::PrintToString(kinds);
  // One phase for each of the six "status" entries in `expected`, in the same order.
  EXPECT_EQ(statuses, (std::vector<Json>{"routing", "stepping", "tool", "stepping", "reflecting", "responding"}));
  // After the 14 fixed frames at least three more must follow: one delta, the end and complete.
  // The number of deltas is left open, so the last two are checked from the back.
  ASSERT_GE(kinds.size(), expected.size() + 3);
  EXPECT_EQ(kinds[expected.size()], "stream_delta");
  EXPECT_EQ(kinds[kinds.size() - 2], "stream_end");
  EXPECT_EQ(kinds.back(), "complete");
}

}  // namespace
}  // namespace quorvia::api
