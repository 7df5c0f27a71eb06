// Scheduled-task drafts in chat, whole turns over real HTTP: the short cut of the blocking and the streamed turn
// (rows and frames in order, one model call, no agent loop), the second detection after an ordinary turn, and the
// late draft of a turn that opened its session. The detection talks to a model server of its own (the staff
// member's "router" model), the turn to the default one.
#include "app/api/chat_scheduled_draft.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/api/chat.h"
#include "app/common/text.h"
#include "app/core/trace_lines.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/query.h"
#include "app/http/sse.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/fake_model_server.h"

namespace quorvia::api {
namespace chat_scheduled_draft_test {

using namespace std::chrono_literals;
using testing::HttpResult;

// The rows seeded by the fixture and the request built by turn() both use these three ids, so a
// request finds its staff member and session by them.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kAgent = "agent_own";
constexpr const char* kSession = "session_own";
// The resources are found from the source tree, so the tests do not depend on the directory they
// are started in.
const std::filesystem::path kResourceDir = std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources";

// The model's answer in a loose form that the draft has to tidy: the hour lacks its leading zero,
// the weekdays are out of order and the confidence is a string. The first test expects "08:30",
// {0, 4} and the number 0.9 in return.
const Json kDraftAnswer{{"should_create", true},
                        {"title", "每周订单汇总"},
                        {"prompt", "汇总上周的订单"},
                        {"schedule_type", "weekly"},
                        {"schedule", {{"time", "8:30"}, {"weekdays", {4, 0}}}},
                        {"timezone", "Asia/Shanghai"},
                        {"confidence", "0.9"},
                        {"reason", "每周一和周五"}};

// Seeds one staff member with an existing session and two model configurations that point at
// separate fake servers. The request counts of the two servers therefore tell a detection call
// from a call of the turn, and the tests rely on them to show which of the two ran.
class ChatScheduledDraftTest : public testing::ApiTest {
 protected:
  ChatScheduledDraftTest() : ApiTest("chat-draft-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(staff_row(kAgent, kTenant, "小助手", "user_member"));
    db::ChatSession chat;
    chat.id = kSession;
    chat.tenant_id = kTenant;
    chat.user_id = "user_member";
    chat.agent_id = kAgent;
    chat.title = "已有会话";
    s.insert(chat);
    s.insert(config("cfg_default", model_, true));
    s.insert(config("cfg_router", detector_, false));
    // cfg_router is not the tenant's default, so this binding is what ties it to the staff member
    // and leads the detection to detector_.
    db::AgentModelBinding binding;
    binding.tenant_id = kTenant;
    binding.agent_id = kAgent;
    binding.role = "router";
    binding.model_config_id = "cfg_router";
    s.insert(binding);
    s.commit();
    // The fallbacks answer when no pushed reply is waiting: an ordinary streamed reply in two
    // pieces, and a detection that finds no task. A test that wants a draft pushes its answer
    // ahead of them.
    model_.set_fallback(testing::FakeReply::stream_text({"普通", "回复"}));
    detector_.set_fallback(testing::FakeReply::text(Json{{"should_create", false}}.dump()));
    // The rows are committed and the routes registered before the server starts, so the first
    // request finds both. The empty last value is an engine with no functions set, which leaves
    // the turn to the real agent loop.
    register_chat_routes(
        app_, ChatApiOptions{database_.db, settings_, secrets_, kResourceDir, testing::fast_relay_timings(), 0us, {}});
    start_server();
  }
  // Stream workers run on threads of their own and use the database and the fake servers. Members
  // are destroyed after this body, so the wait has to happen here; a worker still running after
  // ten seconds fails the test.
  ~ChatScheduledDraftTest() override { EXPECT_TRUE(wait_stream_workers_ended(10s)); }

  // The key is encrypted with the same secrets_ that the routes receive, because they have to
  // decrypt it again for the model call.
  db::ModelConfig config(const std::string& id, const testing::FakeModelServer& server, bool is_default) {
    db::ModelConfig c;
    c.id = id;
    c.tenant_id = kTenant;
    c.name = id;
    c.base_url = server.base_url();
    c.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    c.model = "fake-model";
    c.is_default = is_default;
    return c;
  }
  // A complete scheduled-task request for the existing session, so a test changes just the part it
  // is about. The time zone is one that does not exist, which makes the request exercise the
  // default zone as well.
  static Json turn(const Json& extra = Json::object()) {
    return testing::with_fields(Json{{"tenant_id", kTenant},
                                     {"agent_id", kAgent},
                                     {"session_id", kSession},
                                     {"message", "每周一和周五早上八点半汇总上周订单。"},
                                     {"interaction_mode", "scheduled_task"},
                                     {"client_turn_id", "c1"},
                                     {"client_timezone", "Mars/Base"}},
                                extra);
  }
  // The callback accepts each chunk, so the call returns when the stream has ended and the frames
  // are parsed from the whole body.
  std::vector<http::sse::Frame> stream(const Json& request) {
    HttpResult r =
        as("user_member").stream("POST", "/api/chat/stream", request.dump(), [](std::string_view) { return true; });
    return http::sse::parse_frames(r.body);
  }
  // Frame names, a status frame as "status <phase>", span rows and the memory job's rows left out.
  static std::vector<std::string> names(const std::vector<http::sse::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      const std::string name = f.event.value_or("");
      if (name == "async_job_enqueued" || name == "memory_saved" || name == "memory_error") continue;
      // A run of stream_delta frames counts as one name, so the expected lists do not depend on
      // how many pieces a reply was cut into.
      if (name == "stream_delta" && !out.empty() && out.back() == "stream_delta") continue;
      out.push_back(name == "status" ? "status " + Json::parse(*f.data).value("phase", "") : name);
    }
    return out;
  }
  // Rows come back in insertion order and not by created_at, so the check of their time stamps
  // does not depend on the sorting. The model call rows are left out to keep the expected lists to
  // the steps of the turn.
  std::vector<db::AgentEvent> rows(const std::string& session_id) {
    db::Session s = database_.db.session();
    return s.query<db::AgentEvent>()
        .where("session_id", session_id)
        .where_not_in("event_type", {"llm_call_started", "llm_call_finished", "llm_call_failed"})
        .order_by_rowid()
        .all();
  }
  // The rowid breaks ties between equal time stamps. For one turn, index 0 is the user's message
  // and index 1 the reply.
  std::vector<db::Message> messages(const std::string& session_id) {
    db::Session s = database_.db.session();
    return s.query<db::Message>().where("session_id", session_id).order_by("created_at").order_by_rowid().all();
  }

  config::Settings settings_;
  testing::FakeModelServer model_;
  testing::FakeModelServer detector_;
};

// The lines for task, plan and content are built from kDraftAnswer after it was tidied: weekdays
// {4, 0} read as Monday and Friday, and "8:30" as 08:30.
const std::string kReply =
    "我已按你选择的定时项目整理成自动任务草案。\n任务：每周订单汇总\n计划：每周 周一、周五 08:30\n"
    "执行内容：汇总上周的订单\n确认下方卡片后才会启用；确认前不会创建自动任务。";

TEST_F(ChatScheduledDraftTest, BlockingShortCutWritesItsRowsInOrderWithOneModelCallAndNoTurn) {
  detector_.push(testing::FakeReply::text(kDraftAnswer.dump()));
  // The request names a session that already exists, which the short cut needs; the last test
  // shows the other path.
  HttpResult r = as("user_member").post("/api/chat/turn", turn());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer["reply"], kReply);
  EXPECT_EQ(answer["session_id"], kSession);
  EXPECT_EQ(answer["session_state"]["summary"], "最近回复：" + kReply);
  EXPECT_EQ(detector_.request_count(), 1u);
  EXPECT_EQ(model_.request_count(), 0u);  // the agent loop did not run
  // The unknown browser zone reached the model as the default zone.
  const std::string sent = detector_.requests()[0].raw_body;
  EXPECT_NE(sent.find("Asia/Shanghai"), std::string::npos);
  EXPECT_EQ(sent.find("Mars/Base"), std::string::npos);

  const std::vector<db::AgentEvent> stored = rows(kSession);
  std::vector<std::string> types;
  for (const db::AgentEvent& e : stored) {
    // The three status rows share one stored type, so the phase is added to tell them apart in the
    // expected list.
    types.push_back(e.event_type == "stream_status" ? "status " + e.payload_json.value("phase", "") : e.event_type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"user_message_received", "status scheduled_task_intent",
                                             "status scheduled_task_parse", "status scheduled_task_draft",
                                             "scheduled_task_draft_created", "assistant_message_created",
                                             "session_state_changed"}));
  const std::vector<db::Message> msgs = messages(kSession);
  ASSERT_EQ(msgs.size(), 2u);
  // The user's message gives the base time t, from which the stamps of the turn's other rows are
  // counted.
  const Timestamp t = msgs[0].created_at;
  const std::vector<int> offsets = {0, 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Row i is stamped i microseconds after t, so sorting by time gives the same order as sorting
    // by rowid. The assistant_message_created row at index 5 thus has the same stamp as the reply
    // message checked next.
    EXPECT_EQ(stored[i].created_at, t + std::chrono::microseconds(offsets[i])) << types[i];
  }
  EXPECT_EQ(msgs[1].created_at, t + 5us);
  // The whole object is compared, so a further key, such as the browser's time zone, would fail
  // here.
  EXPECT_EQ(msgs[0].metadata_json, (Json{{"client_turn_id", "c1"}, {"interaction_mode", "scheduled_task"}}));
  const Json& draft = msgs[1].metadata_json["scheduled_task_draft"];
  EXPECT_EQ(draft["schedule"], (Json{{"time", "08:30"}, {"weekdays", {0, 4}}}));
  // Derived from the tidied schedule: weekdays 0 and 4 become MO and FR, and "08:30" becomes hour
  // 8 and minute 30 without leading zeros.
  EXPECT_EQ(draft["rrule"], "FREQ=WEEKLY;BYDAY=MO,FR;BYHOUR=8;BYMINUTE=30;BYSECOND=0");
  EXPECT_EQ(draft["confidence"], 0.9);
  EXPECT_EQ(draft["source_session_id"], kSession);
  // The id of the user's message serves as the turn id, in the reply's metadata as well as in the
  // draft's row.
  EXPECT_EQ(msgs[1].metadata_json["turn_id"], msgs[0].id);
  EXPECT_EQ(stored[3].payload_json["title"], "每周订单汇总");  // the draft merged into its status
  EXPECT_EQ(stored[4].payload_json["turn_id"], msgs[0].id);
  {
    db::Session s = database_.db.session();
    const db::ChatSession chat = *s.find<db::ChatSession>(kSession);
    EXPECT_EQ(chat.updated_at, t + 5us);
    EXPECT_EQ(chat.title, "已有会话");  // left alone
  }

  // The trace of the turn: exactly the three draft lines, all completed.
  const Json traces = core::build_turn_traces(stored, msgs, {});
  ASSERT_EQ(traces.size(), 1u);
  std::vector<std::string> lines;
  for (const Json& line : traces[0]["lines"]) {
    lines.push_back(line["id"].get<std::string>() + " " + line["state"].get<std::string>());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"scheduled_task_intent completed", "scheduled_task_parse completed",
                                             "scheduled_task_draft completed"}));
}

TEST_F(ChatScheduledDraftTest, StreamedShortCutSendsTheStatusesTwiceAndTheDraftWithTurnIds) {
  detector_.push(testing::FakeReply::text(kDraftAnswer.dump()));
  const std::vector<http::sse::Frame> frames = stream(turn());
  // The seven frames from user_message_received to session_state_changed match the rows of the
  // blocking test. Two statuses go out ahead of them, and five frames follow that close the stream
  // for the browser.
  EXPECT_EQ(names(frames),
            (std::vector<std::string>{
                "status scheduled_task_intent", "status scheduled_task_parse", "user_message_received",
                "status scheduled_task_intent", "status scheduled_task_parse", "status scheduled_task_draft",
                "scheduled_task_draft_created", "assistant_message_created", "session_state_changed",
                "status scheduled_task_draft", "scheduled_task_draft", "stream_delta", "stream_end", "complete"}));
  EXPECT_EQ(detector_.request_count(), 1u);
  EXPECT_EQ(model_.request_count(), 0u);
  const std::string message_id = messages(kSession)[0].id;
  std::string joined;
  int deltas = 0;
  for (const auto& f : frames) {
    const Json data = Json::parse(*f.data);
    if (f.event == "status" && data["phase"] == "scheduled_task_intent" && !data.contains("turn_id")) continue;
    if (f.event == "stream_delta") {
      joined += data["content"].get<std::string>();
      ++deltas;
    }
    if (f.event == "scheduled_task_draft" || f.event == "stream_delta" || f.event == "complete") {
      EXPECT_EQ(data["turn_id"], message_id) << *f.event;
      EXPECT_EQ(data["client_turn_id"], "c1");
    }
    if (f.event == "complete") {
      EXPECT_EQ(data["reply"], kReply);
    }
  }
  EXPECT_EQ(joined, kReply);
  // Rounds up to whole pieces of 96 characters. The reply has 87 characters, so (87 + 95) / 96
  // gives 1; with 97 it would be 2.
  EXPECT_EQ(deltas, static_cast<int>((text::length(kReply) + 95) / 96));
}

TEST_F(ChatScheduledDraftTest, NoDraftRunsTheTurnAndDetectsASecondTime) {
  model_.set_fallback(testing::FakeReply::text("普通回复"));  // the blocking turn's reply is not streamed
  HttpResult r = as("user_member").post("/api/chat/turn", turn());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["reply"], "普通回复");
  // One detection came before the turn and one after it. Both got the fallback without a task, so
  // neither message may carry a draft.
  EXPECT_EQ(detector_.request_count(), 2u);
  for (const db::Message& m : messages(kSession)) EXPECT_FALSE(m.metadata_json.contains("scheduled_task_draft"));
}

TEST_F(ChatScheduledDraftTest, ANewSessionGetsItsDraftAfterComplete) {
  detector_.push(testing::FakeReply::text(kDraftAnswer.dump()));
  Json request = turn();
  // Without a session id the turn has to open its own session, and the pushed draft answer is left
  // for the detection after the turn.
  request.erase("session_id");
  const std::vector<http::sse::Frame> frames = stream(request);
  const std::vector<std::string> got = names(frames);
  const auto complete = std::find(got.begin(), got.end(), "complete");
  ASSERT_NE(complete, got.end());
  // The tail is compared to its end, so the test also fails if a frame follows the late draft.
  EXPECT_EQ(std::vector<std::string>(complete, got.end()),
            (std::vector<std::string>{"complete", "scheduled_task_draft_created", "scheduled_task_draft"}));
  EXPECT_EQ(detector_.request_count(), 1u);  // no short cut without a session
  const Json last = Json::parse(*frames.back().data);
  // Unlike the draft frame of the short cut, the late one names no turn. Its sessionId is how the
  // test learns which session was opened.
  EXPECT_FALSE(last.contains("turn_id"));
  const std::string session_id = last["sessionId"];
  const std::vector<db::Message> msgs = messages(session_id);
  // The late draft is added to the metadata of the ordinary reply; it neither becomes a third
  // message nor changes the reply's text.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "普通回复");
  EXPECT_EQ(msgs[1].metadata_json["scheduled_task_draft"]["title"], "每周订单汇总");
  EXPECT_EQ(msgs[1].metadata_json["scheduled_task_draft"]["source_session_id"], session_id);
}

}  // namespace chat_scheduled_draft_test
}  // namespace quorvia::api
