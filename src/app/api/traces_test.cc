// The trace routes over real HTTP: a session's turn traces and span rows for its readers, and the workbench's
// per-session summaries and detail.
#include "app/api/traces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"
#include "app/testing/api_test_support.h"

namespace quorvia::api {
namespace traces_test {

using namespace std::chrono_literals;
using testing::HttpResult;

// Both tests write every row under this tenant; tenant_b appears only in requests that must be
// refused.
constexpr const char* kTenant = "tenant_a";

// Fixture that seeds rows directly in the database and reads them back through the running server.
// Each helper commits its own session, so the rows are stored before the next request is sent.
class TracesApiTest : public testing::ApiTest {
 protected:
  // The users are committed and the routes registered before the server starts, so the first
  // request already finds both.
  TracesApiTest() : ApiTest("traces-test-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_reader", kTenant, "member"));
    // Same tenant as the others, so a refusal of this user comes from access to the session and
    // not from the tenant check.
    s.insert(user_row("user_stranger", kTenant, "member"));
    s.commit();
    register_trace_routes(app_);
    start_server();
  }

  // The owner is always user_member; the caller chooses updated_at because the workbench list is
  // ordered by it.
  void add_session(const std::string& id, Timestamp updated) {
    db::Session s = database_.db.session();
    db::ChatSession c;
    c.id = id;
    c.tenant_id = kTenant;
    c.user_id = "user_member";
    c.active_skill_id = "refund";
    c.updated_at = updated;
    s.insert(c);
    s.commit();
  }
  void add_event(const std::string& session_id, const std::string& type, Json payload, Timestamp at,
                 const std::string& id = "") {
    db::Session s = database_.db.session();
    db::AgentEvent e;
    // Without an id the model's own default stays; a test passes one when the order of events with
    // equal times matters.
    if (!id.empty()) e.id = id;
    e.tenant_id = kTenant;
    e.session_id = session_id;
    e.event_type = type;
    e.payload_json = std::move(payload);
    e.created_at = at;
    s.insert(e);
    s.commit();
  }
  void add_message(const std::string& session_id, const std::string& content, Timestamp at) {
    db::Session s = database_.db.session();
    db::Message m;
    m.tenant_id = kTenant;
    m.session_id = session_id;
    m.role = "assistant";
    m.content = content;
    m.created_at = at;
    s.insert(m);
    s.commit();
  }
  // Appends the query with a question mark, so the path must not carry a query of its own.
  static std::string q(const std::string& path) { return path + "?tenant_id=" + kTenant; }
};

TEST_F(TracesApiTest, TheTraceAndSpansOfASessionForItsReaders) {
  // An hour back keeps every offset used below in the past.
  const Timestamp t = utc_now() - 1h;
  add_session("s1", t);
  {
    db::Session s = database_.db.session();
    db::Skill skill;
    skill.tenant_id = kTenant;
    skill.skill_id = "refund";
    skill.name = "退款流程";
    s.insert(skill);
    // This handoff is what lets user_reader read a session owned by user_member; user_stranger has
    // none.
    db::HumanHandoffRequest h;
    h.tenant_id = kTenant;
    h.session_id = "s1";
    h.assignee_user_id = "user_reader";
    s.insert(h);
    s.commit();
  }
  // A session without events answers an empty array, not 404.
  EXPECT_EQ(as("user_member").get(q("/api/chat/sessions/s1/trace")).json(), Json::array());
  // The message id u1 returns as turn_id in the later events, so all four form one turn and the
  // trace has one entry.
  add_event("s1", "user_message_received", {{"message_id", "u1"}}, t);
  add_event("s1", "skill_started", {{"turn_id", "u1"}, {"to_skill_id", "refund"}, {"to_step_id", "ask"}}, t + 1s);
  // Stored before evt_a with the same time, so insertion order would put evt_b first. The span
  // list must break the tie by event id.
  add_event("s1", "llm_call_finished", {{"turn_id", "u1"}, {"event_type", "mine"}, {"span_id", "sp2"}}, t + 2s,
            "evt_b");
  add_event("s1", "llm_call_started", {{"turn_id", "u1"}, {"span_id", "sp1"}}, t + 2s, "evt_a");

  HttpResult trace = as("user_reader").get(q("/api/chat/sessions/s1/trace"));
  ASSERT_EQ(trace.status, 200) << trace.body;
  ASSERT_EQ(trace.json().size(), 1U);
  // The event holds only the id "refund"; the text shows the name from the skill row.
  EXPECT_EQ(trace.json()[0]["lines"][0]["text"], "选择SOP 退款流程");

  HttpResult spans = as("user_reader").get(q("/api/chat/sessions/s1/spans"));
  ASSERT_EQ(spans.status, 200) << spans.body;
  // Four events are stored, but only the two llm_call ones, which carry a span_id, come back as
  // rows.
  ASSERT_EQ(spans.json().size(), 2U);
  EXPECT_EQ(spans.json()[0]["event_id"], "evt_a");
  EXPECT_EQ(spans.json()[0]["event_type"], "llm_call_started");
  EXPECT_EQ(spans.json()[0]["span_id"], "sp1");
  EXPECT_EQ(spans.json()[1]["event_type"], "mine");  // a payload key of the same name wins
  EXPECT_EQ(spans.json()[1]["created_at"], timefmt::to_iso(t + 2s));

  // Within the tenant, a session the caller may not read looks like a missing one.
  EXPECT_EQ(as("user_stranger").get(q("/api/chat/sessions/s1/trace")).status, 404);
  EXPECT_EQ(as("user_stranger").get(q("/api/chat/sessions/s1/spans")).status, 404);
  // Even the session's owner gets 403 when the query names another tenant.
  EXPECT_EQ(as("user_member").get("/api/chat/sessions/s1/trace?tenant_id=tenant_b").status, 403);
}

TEST_F(TracesApiTest, WorkbenchSummariesPerSessionAndTheDetail) {
  const Timestamp t = utc_now() - 1h;
  // Left without events or messages, to cover the null and zero values of a summary.
  add_session("s_old", t);
  add_session("s_new", t + 10min);
  // Two decisions, two messages and two tool calls: the summary must take the later of the first
  // two kinds and count the third.
  add_event("s_new", "router_decision_created", {{"decision", "first"}}, t + 1s);
  add_event("s_new", "router_decision_created", {{"decision", "second"}}, t + 2s);
  add_event("s_new", "tool_call_finished", Json::object(), t + 3s);
  add_event("s_new", "tool_call_finished", Json::object(), t + 4s);
  add_message("s_new", "旧", t + 1s);
  add_message("s_new", "新", t + 5s);

  HttpResult list = as("user_member").get(q("/api/enterprise/traces"));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 2U);
  // Comparing the whole object also catches added or missing keys. updated_at is the session's own
  // t + 10min, not the last message's t + 5s.
  EXPECT_EQ(list.json()[0], (Json{{"session_id", "s_new"},
                                  {"user_id", "user_member"},
                                  {"active_skill_id", "refund"},
                                  {"active_step_id", nullptr},
                                  {"last_decision", {{"decision", "second"}}},
                                  {"last_message", "新"},
                                  {"last_message_time", timefmt::to_iso(t + 5s)},
                                  {"tool_call_count", 2},
                                  {"status", "active"},
                                  {"updated_at", timefmt::to_iso(t + 10min)}}));
  EXPECT_TRUE(list.json()[1]["last_decision"].is_null());
  EXPECT_TRUE(list.json()[1]["last_message"].is_null());
  EXPECT_EQ(list.json()[1]["tool_call_count"], 0);
  // No handoff exists in this test, so user_reader gets an empty list here and 404 for the detail
  // below.
  EXPECT_EQ(as("user_reader").get(q("/api/enterprise/traces")).json(), Json::array());
  EXPECT_EQ(as("user_member").get("/api/enterprise/traces?tenant_id=tenant_b").status, 403);

  HttpResult detail = as("user_member").get(q("/api/enterprise/traces/s_new"));
  ASSERT_EQ(detail.status, 200) << detail.body;
  // Two decisions and two tool calls, oldest first. The payload sits under its own key here,
  // whereas span rows merge it into the row.
  EXPECT_EQ(detail.json()["events"].size(), 4U);
  EXPECT_EQ(detail.json()["events"][0]["payload"], (Json{{"decision", "first"}}));
  EXPECT_EQ(detail.json()["messages"].size(), 2U);
  EXPECT_EQ(as("user_reader").get(q("/api/enterprise/traces/s_new")).status, 404);
}

}  // namespace traces_test
}  // namespace quorvia::api
