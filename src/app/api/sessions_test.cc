// The session routes over real HTTP: the chat list, rename, delete and reset with their refusals, the read forms
// of messages and events, streamed uploads with their limits, and the human handoff inbox, reply and resume.
#include "app/api/sessions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/common/time.h"
#include "app/core/handoff.h"
#include "app/core/turn_guard.h"
#include "app/db/models/agents.h"
#include "app/db/models/feedback.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/scheduled.h"
#include "app/db/models/skills.h"
#include "app/testing/api_test_support.h"
#include "app/testing/eventually.h"

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime: the bytes of live heap allocations.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpResult;

// Drives the session, upload and handoff routes through a running server, with a scripted turn
// function standing where the agent engine would be. A test writes its starting rows straight into
// the database, sends requests as one of four seeded users, then checks the reply and, where a
// write matters, the stored rows through a fresh database session. A handoff reply returns before
// its conversation has resumed, so the scripted turn can run on another thread while the test goes
// on. For that reason the recorded turns sit behind a mutex, tests wait before they count them,
// and teardown waits for running resumes.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kAgent = "agent_own";

// The row helpers each open their own database session and commit before they return, because the
// server reads through sessions of its own and would not see uncommitted rows.
class SessionsApiTest : public testing::ApiTest {
 protected:
  SessionsApiTest() : ApiTest("sessions-test-secret") {
    // A refused upload is answered before the client has sent all of it; the client's further writes must not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Rows and routes are in place before start_server(), so no request can meet a half-built
    // application.
    seed();
    ChatApiOptions options{database_.db, settings_, secrets_, data_dir_.path(), {}, std::chrono::microseconds(0), {}};
    // The callback holds `this` and is also what a handoff resume calls, possibly after the HTTP
    // reply has been sent. The fixture must therefore outlive every resume, which the destructor
    // sees to.
    options.engine.run_turn = [this](db::Session& s, const session::ChatTurnRequest& request) {
      return scripted_turn(s, request);
    };
    // No test here posts a streaming turn, so the stream entry point is filled with a function
    // that does nothing.
    options.engine.run_stream = [](db::Session&, const session::ChatTurnRequest&, const core::StreamSink&) {};
    register_session_routes(app_, options);
    start_server();
  }
  // A resume still running would call scripted_turn() on a destroyed fixture and lock a destroyed
  // mutex. The destructor body runs before the members are torn down, so waiting here is early
  // enough. EXPECT is used because the ASSERT macros return from the function, which a destructor
  // does not allow.
  ~SessionsApiTest() override { EXPECT_TRUE(core::wait_handoff_resumes_ended(10s)); }

  // The users differ in role and ownership only: an admin, the member who owns the agent, and two
  // members who own nothing. What the last two can reach in a test comes from the sessions and
  // handoffs that test adds.
  void seed() {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_other", kTenant, "member"));
    s.insert(user_row("user_reader", kTenant, "member"));
    db::AgentProfile agent;
    agent.id = kAgent;
    agent.tenant_id = kTenant;
    agent.name = "staff";
    // The owner is kept in the agent's metadata, not in a column of its own. user_member is the
    // one who creates sessions with this agent in the create test.
    agent.metadata_json = Json{{"owner_user_id", "user_member"}};
    s.insert(agent);
    s.commit();
  }

  // `updated` can be set because the lists sort by it. The row is returned so that a test can
  // alter the copy and write it back with update() in a later session.
  db::ChatSession add_session(const std::string& id, const std::string& user, Timestamp updated = utc_now()) {
    db::Session s = database_.db.session();
    db::ChatSession c;
    c.id = id;
    c.tenant_id = kTenant;
    c.user_id = user;
    c.agent_id = kAgent;
    c.updated_at = updated;
    s.insert(c);
    s.commit();
    return c;
  }
  db::Message add_message(const std::string& session_id, const std::string& role, const std::string& content,
                          Json metadata = Json::object(), const std::string& id = "") {
    db::Session s = database_.db.session();
    db::Message m;
    // An empty `id` leaves the row with the id the model gives it, and callers read that from the
    // returned message. A fixed id is for tests that compare it literally, such as "msg_user".
    if (!id.empty()) m.id = id;
    m.tenant_id = kTenant;
    m.session_id = session_id;
    m.role = role;
    m.content = content;
    m.metadata_json = std::move(metadata);
    s.insert(m);
    s.commit();
    return m;
  }
  void add_event(const std::string& session_id, const std::string& type, Json payload, Timestamp at = utc_now()) {
    db::Session s = database_.db.session();
    db::AgentEvent e;
    e.tenant_id = kTenant;
    e.session_id = session_id;
    e.event_type = type;
    e.payload_json = std::move(payload);
    e.created_at = at;
    s.insert(e);
    s.commit();
  }
  // With no assignee the request is open: other members of the tenant see it as pending and may
  // answer it. That also opens the session for reading to a member who does not own it, so passing
  // std::nullopt here changes access as well as the inbox.
  db::HumanHandoffRequest add_handoff(const std::string& session_id, std::optional<std::string> assignee,
                                      std::optional<std::string> requester = "user_member",
                                      const std::string& status = "pending") {
    db::Session s = database_.db.session();
    db::HumanHandoffRequest h;
    h.tenant_id = kTenant;
    h.session_id = session_id;
    h.agent_id = kAgent;
    h.requester_user_id = std::move(requester);
    h.assignee_user_id = std::move(assignee);
    h.trigger_skill_id = "refund";
    h.trigger_step_id = "approve";
    h.pending_question = "可以退款吗？";
    h.status = status;
    s.insert(h);
    s.commit();
    return h;
  }

  // Returns the types in the order they were written. Rows can share a created_at, and the row id
  // then decides, which lets tests compare the result with an exact sequence.
  std::vector<std::string> event_types(const std::string& session_id) {
    db::Session s = database_.db.session();
    std::vector<std::string> out;
    for (const db::AgentEvent& e :
         s.query<db::AgentEvent>().where("session_id", session_id).order_by("created_at").order_by_rowid().all()) {
      out.push_back(e.event_type);
    }
    return out;
  }

  // A turn that stores what the agent loop stores for a user message and its reply.
  session::ChatTurnResponse scripted_turn(db::Session& s, const session::ChatTurnRequest& request) {
    {
      // The request is recorded before the failure check below, so a turn that fails still counts
      // as started. The lock covers only the push and is released before any database work.
      std::lock_guard lock(mutex_);
      turns_.push_back(request);
    }
    // The 400 characters are longer than the 300 that are kept of a resume error, so the failure
    // test can see the cut.
    if (fail_turns_) throw std::runtime_error(std::string(400, 'x'));
    db::Message user;
    user.tenant_id = request.tenant_id;
    // The session id is dereferenced without a check: a request that reaches this function must
    // carry one.
    user.session_id = *request.session_id;
    user.role = "user";
    user.content = request.message;
    s.insert(user);
    db::AgentEvent received;
    received.tenant_id = request.tenant_id;
    received.session_id = *request.session_id;
    received.event_type = "user_message_received";
    // The event has no turn_id, as for a user message that begins its own turn. The channel is
    // copied from the request, so a test can tell a resumed turn from one a user typed.
    received.payload_json = Json{{"message_id", user.id}, {"channel", request.channel}};
    s.insert(received);
    // The reply starts as a copy of the user message and so shares its id. It needs a new one
    // before the insert, or the two rows would claim the same key.
    db::Message reply = user;
    reply.id = new_id("msg");
    reply.role = "assistant";
    reply.content = "已处理";
    // The extra microsecond keeps the reply after the user message when both are stamped in the
    // same clock tick. Tests that sort by created_at alone rely on it.
    reply.created_at = utc_now() + std::chrono::microseconds(1);
    s.insert(reply);
    s.commit();
    session::ChatTurnResponse out;
    out.reply = reply.content;
    out.session_id = *request.session_id;
    return out;
  }
  // Returns a copy made under the lock, so a test can index into it while a resume is still adding
  // turns.
  std::vector<session::ChatTurnRequest> turns() {
    std::lock_guard lock(mutex_);
    return turns_;
  }

  // Puts the first query parameter on the path, so further ones are appended to the result with
  // "&", and the path passed in must not have a query of its own.
  static std::string q(const std::string& path) { return path + "?tenant_id=" + kTenant; }

  config::Settings settings_;
  // Guards turns_, which a resume fills from its own thread while the test thread reads it.
  std::mutex mutex_;
  std::vector<session::ChatTurnRequest> turns_;
  // Atomic because the test thread sets it and the thread running a resume reads it. It has to be
  // set before the reply is posted, since the resume may begin at once.
  std::atomic<bool> fail_turns_{false};
};

// ---- sessions ----

TEST_F(SessionsApiTest, CreateRenameAndTheTitleRule) {
  struct Case {
    Json body;
    int status;
    // Compared with the title when the status is 200 and with the error detail otherwise. A
    // nullptr here means the title must come back as null, not as an empty string.
    Json detail_or_title;
  };
  // 100 characters against a limit of 80: the title is cut, not refused. The same string is used
  // again for the rename below, which has to follow the same rule as the creation.
  const std::string long_title(100, 'a');
  const std::vector<Case> cases = {
      {Json{{"tenant_id", kTenant}, {"agent_id", kAgent}, {"title", "  周报  "}}, 200, "周报"},
      {Json{{"tenant_id", kTenant}, {"agent_id", kAgent}}, 200, nullptr},
      {Json{{"tenant_id", kTenant}, {"agent_id", kAgent}, {"title", long_title}}, 200, std::string(80, 'a')},
      {Json{{"tenant_id", kTenant}, {"agent_id", kAgent}, {"title", "   "}}, 400, "Session title cannot be empty"},
      {Json{{"tenant_id", kTenant}}, 400, "Agent is required"},
      {Json{{"tenant_id", kTenant}, {"agent_id", "agent_missing"}}, 404, "Agent not available"},
      {Json{{"tenant_id", "tenant_b"}, {"agent_id", kAgent}}, 403, "Tenant mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpResult r = as("user_member").post("/api/chat/sessions", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["title"], c.detail_or_title);
      EXPECT_EQ(r.json()["user_id"], "user_member");
      EXPECT_EQ(r.json()["status"], "active");
      EXPECT_EQ(r.json()["is_scheduled"], false);
      EXPECT_TRUE(r.json()["id"].get<std::string>().starts_with("session"));
    } else {
      EXPECT_EQ(r.json()["detail"], c.detail_or_title);
    }
  }

  add_session("s1", "user_member");
  HttpResult renamed = as("user_member").put("/api/chat/sessions/s1", {{"tenant_id", kTenant}, {"title", long_title}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["title"], std::string(80, 'a'));
  HttpResult blank = as("user_member").put("/api/chat/sessions/s1", {{"tenant_id", kTenant}, {"title", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["detail"], "Session title cannot be empty");
}

TEST_F(SessionsApiTest, ListsOrderByUpdateAndMarkScheduledSessionsOnlyInTheChatList) {
  // The sessions are inserted as old, new, middle, so neither insertion order nor its reverse
  // gives the expected order. s_foreign is as recent as s_new and would show up in the first two
  // places if the lists did not filter by user.
  const Timestamp now = utc_now();
  add_session("s_old", "user_member", now - 2h);
  add_session("s_new", "user_member", now);
  add_session("s_mid", "user_member", now - 1h);
  add_session("s_foreign", "user_other", now);
  {
    db::Session s = database_.db.session();
    // A run row naming the session is what marks it as scheduled; nothing on the session itself
    // changes. The chat list reports the flag for s_mid, while the workbench list reports false
    // for the same session.
    db::ScheduledTaskRun run;
    run.tenant_id = kTenant;
    run.scheduled_task_id = "task1";
    run.agent_id = kAgent;
    run.user_id = "user_member";
    run.session_id = "s_mid";
    s.insert(run);
    s.commit();
  }
  const auto ids_and_flags = [](const Json& list) {
    std::vector<std::pair<std::string, bool>> out;
    for (const Json& item : list) out.emplace_back(item["id"].get<std::string>(), item["is_scheduled"].get<bool>());
    return out;
  };
  HttpResult chat = as("user_member").get(q("/api/chat/sessions"));
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(ids_and_flags(chat.json()),
            (std::vector<std::pair<std::string, bool>>{{"s_new", false}, {"s_mid", true}, {"s_old", false}}));
  HttpResult bench = as("user_member").get(q("/api/enterprise/sessions"));
  ASSERT_EQ(bench.status, 200) << bench.body;
  EXPECT_EQ(ids_and_flags(bench.json()),
            (std::vector<std::pair<std::string, bool>>{{"s_new", false}, {"s_mid", false}, {"s_old", false}}));
  // The agent filter is an exact match on an id that no session has, so the answer is an empty
  // list and not an error.
  EXPECT_EQ(as("user_member").get(q("/api/enterprise/sessions") + "&agent_id=other").json().size(), 0U);
  EXPECT_EQ(as("user_member").get("/api/chat/sessions?tenant_id=tenant_b").status, 403);
}

TEST_F(SessionsApiTest, ReadingAStaleTerminalSkillCompletesItOnceAndAnUnchangedListWritesNothing) {
  {
    db::Session s = database_.db.session();
    db::Skill skill;
    skill.tenant_id = kTenant;
    skill.skill_id = "refund";
    skill.name = "退款";
    skill.status = "published";
    // The node "done" is listed as terminal, and the session is then parked on it with the skill
    // still active. This is the stale state that a read is expected to tidy up.
    skill.content_json = Json{{"nodes", Json::array({Json{{"node_id", "done"}, {"allowed_actions", {"answer_user"}}}})},
                              {"terminal_node_ids", {"done"}}};
    s.insert(skill);
    s.commit();
  }
  db::ChatSession c = add_session("s_stale", "user_member");
  {
    db::Session s = database_.db.session();
    c.active_skill_id = "refund";
    c.active_step_id = "done";
    s.update(c);
    s.commit();
  }
  // This GET has a write behind it: listing the sessions clears the active skill and stores one
  // "skill_completed" event.
  HttpResult list = as("user_member").get(q("/api/chat/sessions"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json()[0]["active_skill_id"].is_null());
  EXPECT_EQ(event_types("s_stale"), std::vector<std::string>{"skill_completed"});
  // A read through another route finds no active skill any more, so the event list must stay at
  // one entry. If completion were not stored by the first read, a second event would appear here.
  EXPECT_EQ(as("user_member").get(q("/api/chat/sessions/s_stale/messages")).status, 200);
  EXPECT_EQ(event_types("s_stale"), std::vector<std::string>{"skill_completed"});
}

TEST_F(SessionsApiTest, DeleteRemovesTheSessionsRowsKeepsItsHandoffAndWaitsForNoTurn) {
  add_session("s_del", "user_member");
  const db::Message m = add_message("s_del", "assistant", "好的");
  add_event("s_del", "assistant_message_created", {{"message_id", m.id}});
  const db::HumanHandoffRequest handoff = add_handoff("s_del", std::nullopt);
  {
    // Feedback lives in two tables that both refer to the session and the message, so a delete has
    // to clear them along with the messages and events.
    db::Session s = database_.db.session();
    db::MessageFeedback f;
    f.tenant_id = kTenant;
    f.session_id = "s_del";
    f.message_id = m.id;
    f.user_id = "user_member";
    f.rating = "up";
    s.insert(f);
    db::SkillFeedback sf;
    sf.tenant_id = kTenant;
    sf.skill_id = "refund";
    sf.session_id = "s_del";
    sf.message_id = m.id;
    sf.user_id = "user_member";
    sf.rating = "up";
    s.insert(sf);
    s.commit();
  }
  {
    // Holding the guard stands for a turn in progress. The delete answers 409 at once instead of
    // waiting for it. The lease ends with this block, and the later delete could not succeed if it
    // lasted longer.
    core::TurnGuardLease turn = core::TurnGuardLease::try_acquire(kTenant, "s_del");
    ASSERT_TRUE(turn);
    HttpResult busy = as("user_member").del(q("/api/chat/sessions/s_del"));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json()["detail"], std::string(core::kTurnInFlightMessage));
  }
  // The session has an open handoff that user_other could answer, yet a delete by anyone but the
  // owner gets 404, and the rows must still be there for the owner's delete that follows.
  EXPECT_EQ(as("user_other").del(q("/api/chat/sessions/s_del")).status, 404);
  HttpResult gone = as("user_member").del(q("/api/chat/sessions/s_del"));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json(), (Json{{"status", "deleted"}}));
  db::Session s = database_.db.session();
  EXPECT_FALSE(s.find<db::ChatSession>("s_del"));
  EXPECT_EQ(s.query<db::Message>().where("session_id", "s_del").count(), 0);
  EXPECT_EQ(s.query<db::AgentEvent>().where("session_id", "s_del").count(), 0);
  EXPECT_EQ(s.query<db::MessageFeedback>().where("session_id", "s_del").count(), 0);
  EXPECT_EQ(s.query<db::SkillFeedback>().where("session_id", "s_del").count(), 0);
  // The handoff outlives its session and keeps the old session_id, which then points to no row.
  // Code that follows this id must cope with a missing session, as the reply route does with its
  // 409.
  ASSERT_TRUE(s.find<db::HumanHandoffRequest>(handoff.id));
  EXPECT_EQ(s.find<db::HumanHandoffRequest>(handoff.id)->session_id, "s_del");
  EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, "s_del"));  // the delete let its guard go
}

TEST_F(SessionsApiTest, AHandoffOnlyReaderMayReadButNotChangeTheSession) {
  // user_reader owns neither the session nor the agent. The unassigned handoff is the one thing
  // that links this user to s_h, and it is enough for reading messages and events but for nothing
  // else.
  add_session("s_h", "user_member");
  add_message("s_h", "user", "你好");
  add_handoff("s_h", std::nullopt);
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", q("/api/chat/sessions/s_h/messages"), 200},
      {"GET", q("/api/chat/sessions/s_h/events"), 200},
      {"PUT", "/api/chat/sessions/s_h", 404},
      {"DELETE", q("/api/chat/sessions/s_h"), 404},
      {"POST", q("/api/enterprise/sessions/s_h/reset"), 404},
      {"GET", q("/api/enterprise/sessions/s_h"), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResult r;
    if (c.method == "GET") r = as("user_reader").get(c.path);
    if (c.method == "PUT") r = as("user_reader").put(c.path, {{"tenant_id", kTenant}, {"title", "x"}});
    if (c.method == "DELETE") r = as("user_reader").del(c.path);
    if (c.method == "POST") r = as("user_reader").post(c.path, Json::object());
    EXPECT_EQ(r.status, c.status) << r.body;
    // The refusal says "Session not found" rather than naming a missing right, so the caller is
    // not told that the session exists.
    if (c.status == 404) {
      EXPECT_EQ(r.json()["detail"], "Session not found");
    }
  }
}

TEST_F(SessionsApiTest, ResetClearsTheSkillStateAndKeepsTheRest) {
  db::ChatSession c = add_session("s_r", "user_member");
  {
    db::Session s = database_.db.session();
    // Fields of both kinds are filled first: skill, step, slots, tasks, summary and status are to
    // be cleared, while the title and the awaited input are to stay. A field left empty here would
    // pass either way.
    c.title = "保留";
    c.active_skill_id = "refund";
    c.active_step_id = "ask";
    c.slots_json = Json{{"order", "1"}};
    c.pending_tasks_json = Json::array({Json{{"task_id", "t"}}});
    c.summary = "最近回复：x";
    c.status = "handoff";
    c.awaiting_input_json = Json{{"kind", "human"}};
    s.update(c);
    s.commit();
  }
  add_message("s_r", "user", "你好");
  HttpResult r = as("user_member").post(q("/api/enterprise/sessions/s_r/reset"), Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The status goes back from "handoff" to "active" even though the handoff marker in
  // awaiting_input_json is kept, as checked further down.
  EXPECT_EQ(r.json()["status"], "active");
  EXPECT_TRUE(r.json()["active_skill_id"].is_null());
  EXPECT_TRUE(r.json()["summary"].is_null());
  db::Session s = database_.db.session();
  const db::ChatSession after = *s.find<db::ChatSession>("s_r");
  EXPECT_EQ(after.slots_json, Json::object());
  EXPECT_EQ(after.pending_tasks_json, Json::array());
  EXPECT_EQ(after.title, std::optional<std::string>("保留"));
  EXPECT_EQ(after.awaiting_input_json, (Json{{"kind", "human"}}));
  EXPECT_EQ(s.query<db::Message>().where("session_id", "s_r").count(), 1);

  HttpResult detail = as("user_member").get(q("/api/enterprise/sessions/s_r"));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.json()["session"]["id"], "s_r");
  EXPECT_EQ(detail.json()["messages"].size(), 1U);
  // The empty list also shows that a reset stores no event of its own.
  EXPECT_EQ(detail.json()["events"], Json::array());
}

// ---- messages and events ----

TEST_F(SessionsApiTest, MessagesCompactCitationsRehydrateTheirTextAndCarryTurnIdsAndRatings) {
  add_session("s_m", "user_member");
  {
    db::Session s = database_.db.session();
    db::KnowledgeConcept concept_row;
    concept_row.tenant_id = kTenant;
    concept_row.knowledge_base_id = "kb";
    concept_row.concept_id = "policy/refund";
    concept_row.concept_type = "Topic";
    concept_row.title = "退款";
    // The front matter block, the blank line after it and the outer spaces must all go, leaving
    // only the sentence that the citation shows.
    concept_row.content_md = "---\ntitle: 退款\n---\n\n  七天内可退款。  ";
    s.insert(concept_row);
    db::KnowledgeChunk chunk;
    chunk.id = "chunk_1";
    chunk.tenant_id = kTenant;
    // 7000 characters, so that the citation's content, which ends at 6000, is visibly cut.
    chunk.content = std::string(7000, 'c');
    s.insert(chunk);
    s.commit();
  }
  const db::Message user = add_message("s_m", "user", "能退款吗", Json::object(), "msg_user");
  // The entries cover a chunk, a concept missing from the store, a concept that exists, and a
  // value that is not an object. The texts "old" must be replaced by what the store holds now, so
  // finding "old" in the answer would mean the stored copy was used.
  const Json citations =
      Json::array({Json{{"label", "[1]"}, {"chunk_id", "chunk_1"}, {"content", "old"}},
                   Json{{"label", "[2]"}, {"concept_id", "gone"}, {"content", "stored"}},
                   Json{{"label", "[3]"}, {"concept_id", "policy/refund"}, {"content", "old"}}, "not an object"});
  // The text cites [3] first and [1] second. Labels are renumbered by first use, so [3] becomes
  // [1] and [1] becomes [2], and the citations are put in that same order. The entry labelled [2]
  // is never cited and drops out.
  const db::Message cited = add_message("s_m", "assistant", "可以[3]，详见[1]。",
                                        Json{{"knowledge_citations", citations}, {"knowledge_query", "退款"}});
  // The same citations with a text that cites none of them: both the citations and the query are
  // removed from the metadata. No event names this message, so its turn id can only come from the
  // metadata.
  const db::Message plain =
      add_message("s_m", "assistant", "没有引用",
                  Json{{"knowledge_citations", citations}, {"knowledge_query", "退款"}, {"turn_id", "turn_from_meta"}});
  // Without a turn_id in the payload, the user message counts as the start of the turn and its own
  // id is the turn id. The assistant event below names that id, which ties both messages together.
  add_event("s_m", "user_message_received", {{"message_id", user.id}});
  add_event("s_m", "assistant_message_created", {{"message_id", cited.id}, {"turn_id", user.id}});
  {
    db::Session s = database_.db.session();
    db::MessageFeedback f;
    f.tenant_id = kTenant;
    f.session_id = "s_m";
    f.message_id = cited.id;
    f.user_id = "user_member";
    f.rating = "down";
    s.insert(f);
    s.commit();
  }

  HttpResult r = as("user_member").get(q("/api/chat/sessions/s_m/messages"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.json();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0]["turn_id"], "msg_user");
  EXPECT_TRUE(list[0]["feedback_rating"].is_null());

  EXPECT_EQ(list[1]["content"], "可以[1]，详见[2]。");
  EXPECT_EQ(list[1]["turn_id"], "msg_user");
  EXPECT_EQ(list[1]["feedback_rating"], "down");
  const Json& kept = list[1]["metadata"]["knowledge_citations"];
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0]["concept_id"], "policy/refund");
  EXPECT_EQ(kept[0]["content"], "七天内可退款。");
  EXPECT_EQ(kept[0]["excerpt"], "七天内可退款。");
  EXPECT_EQ(kept[1]["chunk_id"], "chunk_1");
  EXPECT_EQ(kept[1]["content"].get<std::string>().size(), 6000U);
  EXPECT_EQ(list[1]["metadata"]["knowledge_query"], "退款");

  EXPECT_EQ(list[2]["turn_id"], "turn_from_meta");
  EXPECT_FALSE(list[2]["metadata"].contains("knowledge_citations"));
  EXPECT_FALSE(list[2]["metadata"].contains("knowledge_query"));

  // Nothing was written back.
  db::Session s = database_.db.session();
  // The stored list is still the original with its four entries and old texts, the value that is
  // not an object included. Rereading and renumbering happen on the way out.
  EXPECT_EQ(s.find<db::Message>(cited.id)->metadata_json["knowledge_citations"], citations);
}

TEST_F(SessionsApiTest, EventsListTheOldest500RowsSpansIncludedAndRunItemsUnderTheirInnerName) {
  add_session("s_e", "user_member");
  const Timestamp start = utc_now() - 1h;
  {
    db::Session s = database_.db.session();
    // 600 rows, one millisecond apart, against a limit of 500. The first three are special: row 0
    // is a run item with its run_id at the top, row 1 is a span, and row 2 is a run item with its
    // run_id inside `data`. The others are plain.
    for (int i = 0; i < 600; ++i) {
      db::AgentEvent e;
      e.tenant_id = kTenant;
      e.session_id = "s_e";
      e.event_type = i == 1 ? "llm_call_started" : "stream_status";
      e.payload_json = i == 0 ? Json{{"run_id", 7}, {"seq", 1}, {"event", "run_started"}, {"data", {{"step", 1}}}}
                              : Json{{"phase", "routing"}, {"n", i}};
      if (i == 2) e.payload_json = Json{{"seq", 2}, {"event", "run_step"}, {"data", {{"run_id", "run_9"}}}};
      e.created_at = start + std::chrono::milliseconds(i);
      s.insert(e);
    }
    s.commit();
  }
  HttpResult r = as("user_member").get(q("/api/chat/sessions/s_e/events"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.json();
  ASSERT_EQ(list.size(), 500U);
  // The row was stored as "stream_status", but the name inside its payload wins and is given under
  // three keys. `data` is then the inner data alone, without the wrapper's seq and run_id.
  EXPECT_EQ(list[0]["event"], "run_started");
  EXPECT_EQ(list[0]["type"], "run_started");
  EXPECT_EQ(list[0]["event_type"], "run_started");
  EXPECT_EQ(list[0]["run_id"], 7);
  EXPECT_EQ(list[0]["data"], (Json{{"step", 1}}));
  EXPECT_EQ(list[1]["event"], "llm_call_started");
  // For this row the run id was only inside `data`, and it is lifted to the top level so that
  // readers find it in one place for both shapes.
  EXPECT_EQ(list[2]["run_id"], "run_9");
  EXPECT_EQ(list[3]["event"], "stream_status");
  // A plain row has no inner event, so its whole payload becomes `data`. The payload's keys are
  // also present at the top level, which is how the next check can read "n".
  EXPECT_EQ(list[3]["data"], (Json{{"phase", "routing"}, {"n", 3}}));
  // Row 499 comes last, so the limit keeps the oldest rows. Had it kept the newest, this would be
  // 599.
  EXPECT_EQ(list[499]["n"], 499);
  EXPECT_TRUE(list[3]["id"].get<std::string>().starts_with("evt"));
}

// ---- uploads ----

std::string part(const std::string& name, const std::string& filename, const std::string& type,
                 const std::string& content) {
  // Writes one part without the closing delimiter, which callers add after the last one; leaving
  // it out is how a cut-off body is made. An empty filename or type omits that piece entirely.
  // Names go in unescaped, so a test controls the exact bytes sent.
  std::string out = "--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) out += "; filename=\"" + filename + "\"";
  out += "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  return out + "\r\n" + content + "\r\n";
}
// The boundary must match the one that part() writes, or the server would find no parts.
constexpr const char* kMultipart = "multipart/form-data; boundary=XBOUNDARYX";

TEST_F(SessionsApiTest, UploadsAreRefusedAsAWholeInTheirOrder) {
  const std::string small = "hello";
  // One byte over the limit; the same size without the extra byte is accepted in the next test,
  // which pins the limit as inclusive.
  const std::string big(kMaxChatAttachmentBytes + 1, 'x');
  std::string nine;
  // Nine small files, one more than allowed. The string has no closing delimiter, so each case
  // that needs a complete body adds it.
  for (int i = 0; i < 9; ++i) nine += part("files", "f" + std::to_string(i) + ".txt", "text/plain", small);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string detail;
  };
  // Where two rules are broken, the count comes before the size: an oversized file followed by
  // nine small ones gets the 400 for too many files, not the 413. An oversized part without a
  // filename is called "文件" in the message.
  const std::vector<Case> cases = {
      {"no files", part("other", "", "", "x") + "--XBOUNDARYX--\r\n", kMultipart, 400, "No files uploaded"},
      {"not multipart", "{}", "application/json", 400, "No files uploaded"},
      {"nine files", nine + "--XBOUNDARYX--\r\n", kMultipart, 400, "最多一次上传 8 个文件"},
      {"nine files, the first too large", part("files", "big.txt", "text/plain", big) + nine + "--XBOUNDARYX--\r\n",
       kMultipart, 400, "最多一次上传 8 个文件"},
      {"one byte over", part("files", "big.txt", "text/plain", big) + "--XBOUNDARYX--\r\n", kMultipart, 413,
       "big.txt 超过上传大小限制"},
      {"one byte over, no name", part("files", "", "text/plain", big) + "--XBOUNDARYX--\r\n", kMultipart, 413,
       "文件 超过上传大小限制"},
      {"no closing delimiter", part("files", "a.txt", "text/plain", small), kMultipart, 400, "Invalid multipart body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = as("user_member").send("POST", q("/api/chat/attachments"), c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["detail"], c.detail);
  }
  // This body has too many files and no closing delimiter, yet the answer is 403: the tenant is
  // checked before anything about the body is reported.
  EXPECT_EQ(as("user_member").send("POST", "/api/chat/attachments?tenant_id=tenant_b", nine, kMultipart).status, 403);
}

TEST_F(SessionsApiTest, UploadedFilesAreParsedInOrder) {
  // Four parts give three results. The field "note" is skipped because only parts named "files"
  // count, and a "files" part without a filename is still taken as an upload under a default name.
  const std::string body =
      part("files", "a.txt", "text/plain", "第一份") + part("note", "", "", "ignored") +
      part("files", "", "", "second") +
      part("files", "exact.bin", "application/octet-stream", std::string(kMaxChatAttachmentBytes, '\x01')) +
      "--XBOUNDARYX--\r\n";
  HttpResult r = as("user_member").send("POST", q("/api/chat/attachments"), body, kMultipart);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json list = r.json();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0]["filename"], "a.txt");
  EXPECT_EQ(list[0]["kind"], "text");
  EXPECT_EQ(list[0]["text"], "第一份");
  EXPECT_EQ(list[1]["filename"], "uploaded-file");
  EXPECT_EQ(list[2]["filename"], "exact.bin");
  EXPECT_EQ(list[2]["size"], kMaxChatAttachmentBytes);
}

TEST_F(SessionsApiTest, AnUploadedNameKeepsItsBackslashesUntilItIsCutToItsLastPathPart) {
  // Browsers send a backslash as it is and a quotation mark as %22; a backslash before a quotation mark, as some
  // other clients write it, still keeps the mark inside the name.
  struct Case {
    std::string sent;
    std::string stored;
  };
  // Raw strings, so the cases show the very bytes that are sent. In the fourth case the escaped
  // quotation marks have to be resolved before the name is cut at backslashes; the other way
  // round, only the end of the name after the last backslash would remain. In the third, both
  // kinds of slash separate path parts.
  const std::vector<Case> cases = {
      {R"(C:\Windows\x.txt)", "x.txt"},
      {R"(\\server\share\報告.txt)", "報告.txt"},
      {R"(dir/sub\y.txt)", "y.txt"},
      {R"(say \"hi\".txt)", R"(say "hi".txt)"},
      {R"(say %22hi%22.txt)", R"(say %22hi%22.txt)"},
  };
  for (const Case& c : cases) {
    const std::string body = part("files", c.sent, "text/plain", "x") + "--XBOUNDARYX--\r\n";
    HttpResult r = as("user_member").send("POST", q("/api/chat/attachments"), body, kMultipart);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()[0]["filename"], c.stored) << c.sent;
  }
}

// The process's live heap (under the address sanitizer, whose quarantine keeps freed memory resident) or its
// resident size.
std::size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the size in kilobytes after the six characters of "VmRSS:". std::stoull skips
    // the blanks in front of the number and stops at the unit, and the factor 1024 turns it into
    // bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
#endif
}

TEST_F(SessionsApiTest, EightFilesAtTheLimitAreAcceptedWithoutHoldingThemInMemory) {
  // The body is made as it is sent, so the only large buffers are the server's.
  std::string head_parts;
  // The heads are kept apart from the file bytes, because they are the only parts of the body that
  // differ from file to file.
  std::vector<std::string> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back("--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" + std::to_string(i) +
                    ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  }
  const std::string tail = "\r\n";
  const std::string closing = "--XBOUNDARYX--\r\n";
  // The request declares its length up front, so the sum has to match what the provider below
  // sends to the byte: each head, 12582912 file bytes and a line break for each of the eight
  // files, then the closing line.
  std::size_t total = closing.size();
  for (const std::string& h : heads) total += h.size() + kMaxChatAttachmentBytes + tail.size();

  const std::size_t baseline = memory_in_use();
  std::atomic<bool> done{false};
  // Starts at the baseline and can only rise, so the subtraction at the end cannot wrap below
  // zero. The sampler is its single writer, so comparing first and storing after loses no update.
  std::atomic<std::size_t> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = memory_in_use();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  httplib::Client client("127.0.0.1", server_->port());
  client.set_read_timeout(60, 0);
  client.set_write_timeout(60, 0);
  const std::string filler(64 * 1024, '\x02');
  // Client and server share this process, so what the client buffers counts towards the measured
  // growth too. That is why the body comes from a callback and is not built as one string of about
  // 100 MB.
  auto result = client.Post(
      q("/api/chat/attachments"), httplib::Headers{{"Authorization", "Bearer " + token_of("user_member")}}, total,
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Where in the body `offset` falls: a part head, file bytes, a part tail or the closing line.
        std::size_t at = 0;
        // The client asks again with a higher offset until the total is reached, and each call
        // writes one piece. `at` walks over the segments: offset 0 gives the first head, the next
        // call lands just behind it in the file bytes, and so on.
        for (const std::string& h : heads) {
          if (offset < at + h.size()) return sink.write(h.data() + (offset - at), h.size() - (offset - at));
          at += h.size();
          if (offset < at + kMaxChatAttachmentBytes) {
            // The filler is 64 KiB, so a file takes 192 writes if each is taken whole. The minimum
            // stops the last one at the end of the file, so that it never runs into the line break
            // that follows.
            return sink.write(filler.data(), std::min(filler.size(), at + kMaxChatAttachmentBytes - offset));
          }
          at += kMaxChatAttachmentBytes;
          if (offset < at + tail.size()) return sink.write(tail.data() + (offset - at), tail.size() - (offset - at));
          at += tail.size();
        }
        return sink.write(closing.data() + (offset - at), closing.size() - (offset - at));
      },
      kMultipart);
  // The sampler is stopped and joined before the first ASSERT, because a failed one returns from
  // the test, and destroying a thread that is still joinable ends the process.
  done = true;
  sampler.join();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body.substr(0, 300);
  const Json list = json::parse(result->body);
  ASSERT_EQ(list.size(), 8U);
  EXPECT_EQ(list[7]["filename"], "f7.bin");
  EXPECT_EQ(list[7]["size"], kMaxChatAttachmentBytes);
  // The files add up to 100663296 bytes, and a third of that is 33554432, or 32 MiB. Two whole
  // files in memory would still fit under this, but three would not, so holding the entire upload
  // fails clearly.
  const std::size_t all_files = 8 * kMaxChatAttachmentBytes;
  EXPECT_LT(peak - baseline, all_files / 3) << "peak growth " << (peak - baseline) << " bytes";
}

// ---- handoffs ----

TEST_F(SessionsApiTest, TheInboxShowsWhatEachUserMayAnswerOrFollow) {
  // Each row differs from the others in assignee, requester or status. The names are from the
  // point of view of user_other: `mine` is assigned to that user, `requested` was asked by that
  // user, and `foreign` involves that user in neither role.
  add_session("s_h", "user_member");
  const db::HumanHandoffRequest mine = add_handoff("s_h", "user_other", "user_member");
  const db::HumanHandoffRequest open = add_handoff("s_h", std::nullopt, "user_member");
  const db::HumanHandoffRequest others = add_handoff("s_h", "user_admin", "user_member");
  const db::HumanHandoffRequest answered = add_handoff("s_h", "user_other", "user_member", "answered");
  const db::HumanHandoffRequest requested = add_handoff("s_h", "user_admin", "user_other", "answered");
  const db::HumanHandoffRequest foreign = add_handoff("s_h", "user_admin", "user_admin", "answered");
  struct Case {
    const char* user;
    const char* status;  // "" : the default
    std::set<std::string> ids;
  };
  // A member's pending view holds what the member may answer: requests assigned to them and
  // unassigned ones. The other views go by assignee or requester, so `open` is not under "all" for
  // user_other. The admin sees every request of the tenant, whoever it is assigned to.
  const std::vector<Case> cases = {
      {"user_other", "", {mine.id, open.id}},
      {"user_other", "pending", {mine.id, open.id}},
      {"user_other", "answered", {answered.id, requested.id}},
      {"user_other", "all", {mine.id, answered.id, requested.id}},
      {"user_admin", "", {mine.id, open.id, others.id}},
      {"user_admin", "all", {mine.id, open.id, others.id, answered.id, requested.id, foreign.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.status);
    std::string path = q("/api/chat/handoffs");
    // An empty status leaves the parameter out altogether, which tests the default rather than an
    // empty value. The default is the pending view.
    if (*c.status) path += std::string("&status=") + c.status;
    HttpResult r = as(c.user).get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    std::set<std::string> ids;
    for (const Json& item : r.json()) ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids);
  }
  // Either of the two pending rows may come first; the fields checked here are equal in both. The
  // resume payload is kept on the row but must not be sent to the client.
  const Json item = as("user_other").get(q("/api/chat/handoffs")).json()[0];
  EXPECT_EQ(item["pending_question"], "可以退款吗？");
  EXPECT_EQ(item["metadata"], Json::object());
  EXPECT_TRUE(item["answered_at"].is_null());
  EXPECT_FALSE(item.contains("resume_payload"));
}

TEST_F(SessionsApiTest, ReplyRefusalsComeInOrderAndWriteNothing) {
  add_session("s_h", "user_member");
  const db::HumanHandoffRequest assigned = add_handoff("s_h", "user_admin");
  const db::HumanHandoffRequest done = add_handoff("s_h", std::nullopt, "user_member", "answered");
  // The session id names no row, which is the state a handoff is in after its session was deleted.
  const db::HumanHandoffRequest orphan = add_handoff("s_missing", std::nullopt);
  struct Case {
    const char* user;
    std::string id;
    std::string reply;
    int status;
    const char* detail;
  };
  // The admin's blank reply passes the assignment check and fails on the text, so blanks alone
  // count as no reply. An answered request is refused with 409 even though it is unassigned and
  // user_other could otherwise have taken it.
  const std::vector<Case> cases = {
      {"user_other", "handoff_missing", "好", 404, "Handoff request not found"},
      {"user_other", assigned.id, "好", 403, "Handoff request not assigned to current user"},
      {"user_admin", assigned.id, "   ", 400, "Reply is required"},
      {"user_other", done.id, "好", 409, "Handoff request is not pending"},
      {"user_other", orphan.id, "好", 409, "Original handoff session is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    HttpResult r =
        as(c.user).post("/api/chat/handoffs/" + c.id + "/reply", {{"tenant_id", kTenant}, {"reply", c.reply}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["detail"], c.detail);
  }
  // The tenant is compared first: the same request would otherwise end in the 409 for the missing
  // session.
  EXPECT_EQ(as("user_other")
                .post("/api/chat/handoffs/" + orphan.id + "/reply", {{"tenant_id", "tenant_b"}, {"reply", "好"}})
                .status,
            403);
  db::Session s = database_.db.session();
  EXPECT_EQ(s.find<db::HumanHandoffRequest>(orphan.id)->status, "pending");
  EXPECT_EQ(s.find<db::HumanHandoffRequest>(assigned.id)->status, "pending");
  // A refusal must leave no event and start no turn, besides leaving the two pending requests as
  // they were.
  EXPECT_TRUE(event_types("s_h").empty());
  EXPECT_TRUE(turns().empty());
}

TEST_F(SessionsApiTest, AReplyAnswersTheRequestAtOneInstantAndResumesTheConversation) {
  db::ChatSession c = add_session("s_h", "user_member");
  {
    db::Session s = database_.db.session();
    c.status = "handoff";
    c.awaiting_input_json = Json{{"kind", "human_handoff"}};
    s.update(c);
    s.commit();
  }
  const db::HumanHandoffRequest h = add_handoff("s_h", std::nullopt, "user_member");
  // 200 characters of three bytes each in UTF-8. Previews are cut by characters, so 120 of them
  // are 360 bytes and 180 are 540, which is what the substr() calls below compute.
  std::string reply;
  for (int i = 0; i < 200; ++i) reply += "退";
  HttpResult r =
      as("user_other")
          .post("/api/chat/handoffs/" + h.id + "/reply", {{"tenant_id", kTenant}, {"reply", "  " + reply + "  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "answered");
  EXPECT_EQ(r.json()["human_reply"], reply);
  // Both stamps come from one instant, which the event row and the session's updated_at share as
  // well. Separate clock readings would make these comparisons fail.
  EXPECT_EQ(r.json()["answered_at"], r.json()["updated_at"]);
  // The reply comes back before the resumed turn has ended, so the test polls for the mark that
  // the resume sets on the request when it finishes. Each try opens a new session to see the
  // latest committed row.
  ASSERT_TRUE(testing::eventually([&] {
    db::Session s = database_.db.session();
    return s.find<db::HumanHandoffRequest>(h.id)->metadata_json.contains("resume_finished_at");
  }));

  db::Session s = database_.db.session();
  const db::HumanHandoffRequest after = *s.find<db::HumanHandoffRequest>(h.id);
  EXPECT_EQ(after.status, "answered");
  EXPECT_EQ(after.resume_payload_json["answered_by_user_id"], "user_other");
  // Answering an open request does not assign it: the person who answered is named in the resume
  // payload and in the event, while the assignee stays empty.
  EXPECT_FALSE(after.assignee_user_id.has_value());
  EXPECT_TRUE(after.metadata_json.contains("resume_started_at"));
  const db::ChatSession session = *s.find<db::ChatSession>("s_h");
  EXPECT_EQ(session.status, "active");
  EXPECT_TRUE(session.awaiting_input_json.is_null());
  EXPECT_EQ(session.summary, "最近回复：" + std::string(reply).substr(0, 120 * 3));
  EXPECT_EQ(session.updated_at, *after.answered_at);
  const std::vector<db::AgentEvent> rows =
      s.query<db::AgentEvent>().where("session_id", "s_h").order_by("created_at").order_by_rowid().all();
  // The first two rows come from the reply and its resume, the third from the scripted turn. A
  // finished resume leaves a mark in the request's metadata but no event of its own.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].event_type, "human_handoff_answered");
  EXPECT_EQ(rows[0].created_at, *after.answered_at);
  EXPECT_EQ(rows[0].payload_json["reply_preview"], std::string(reply).substr(0, 180 * 3));
  EXPECT_EQ(rows[0].payload_json["answered_by_user_id"], "user_other");
  EXPECT_EQ(rows[0].payload_json["trigger_step_id"], "approve");
  EXPECT_EQ(rows[1].event_type, "human_handoff_resume_started");
  EXPECT_EQ(rows[2].event_type, "user_message_received");
  EXPECT_EQ(rows[2].payload_json["channel"], "human_handoff_resume");
  const std::vector<db::Message> messages =
      s.query<db::Message>().where("session_id", "s_h").order_by("created_at").all();
  ASSERT_EQ(messages.size(), 2U);
  // The trimmed reply enters the conversation as the user message of the resumed turn, in full
  // length, unlike the two previews.
  EXPECT_EQ(messages[0].content, reply);
  EXPECT_EQ(messages[1].role, "assistant");
  ASSERT_EQ(turns().size(), 1U);
  // The turn runs in the name of the member who asked for the handoff, not of user_other, who
  // answered it.
  EXPECT_EQ(turns()[0].user_id, std::optional<std::string>("user_member"));
  EXPECT_EQ(turns()[0].agent_id, std::optional<std::string>(kAgent));
  EXPECT_FALSE(turns()[0].debug);
}

TEST_F(SessionsApiTest, OfTwoRacingRepliesOneWinsAndTheRequestResumesOnce) {
  add_session("s_h", "user_member");
  const db::HumanHandoffRequest h = add_handoff("s_h", std::nullopt);
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves; the joins below make both values visible here.
  std::vector<int> statuses(2);
  std::thread a([&] {
    statuses[0] = as("user_other")
                      .post("/api/chat/handoffs/" + h.id + "/reply", {{"tenant_id", kTenant}, {"reply", "甲"}})
                      .status;
  });
  std::thread b([&] {
    statuses[1] = as("user_admin")
                      .post("/api/chat/handoffs/" + h.id + "/reply", {{"tenant_id", kTenant}, {"reply", "乙"}})
                      .status;
  });
  a.join();
  b.join();
  // Either reply may win, so the statuses are sorted and only the pair is compared. The loser gets
  // the same 409 as a reply to a request that was answered long ago.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  // The winner's turn may still be running when both replies are back, so it has to end before the
  // turns are counted.
  ASSERT_TRUE(core::wait_handoff_resumes_ended(10s));
  EXPECT_EQ(turns().size(), 1U);
  const std::vector<std::string> types = event_types("s_h");
  EXPECT_EQ(std::count(types.begin(), types.end(), "human_handoff_answered"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "human_handoff_resume_started"), 1);
  // A second start of the same resume does nothing.
  core::resume_human_handoff(
      core::HandoffResumer{database_.db,
                           [this](db::Session& s, const session::ChatTurnRequest& r) { return scripted_turn(s, r); }},
      kTenant, h.id);
  EXPECT_EQ(turns().size(), 1U);
}

TEST_F(SessionsApiTest, AResumeWaitsForTheUsersTurnToEnd) {
  add_session("s_h", "user_member");
  const db::HumanHandoffRequest h = add_handoff("s_h", std::nullopt);
  // Held in an optional so that the lease can be given up in the middle of the test without ending
  // a scope.
  std::optional<core::TurnGuardLease> user_turn = core::TurnGuardLease::try_acquire(kTenant, "s_h");
  // The star matters: it asks whether the lease was obtained, whereas the optional itself holds a
  // value in either case.
  ASSERT_TRUE(*user_turn);
  ASSERT_EQ(as("user_other")
                .post("/api/chat/handoffs/" + h.id + "/reply", {{"tenant_id", kTenant}, {"reply", "同意"}})
                .status,
            200);
  // The start event is written while the guard is still taken, so it shows that the resume has
  // begun and has reached the point where it must wait.
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<std::string> types = event_types("s_h");
    return std::count(types.begin(), types.end(), "human_handoff_resume_started") == 1;
  }));
  // Gives a resume that ignored the guard time to run its turn, which the next check would then
  // find.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(turns().empty());
  // Ending the lease is what lets the waiting resume go on; the turn is delayed, not dropped.
  user_turn.reset();
  ASSERT_TRUE(core::wait_handoff_resumes_ended(10s));
  EXPECT_EQ(turns().size(), 1U);
  EXPECT_EQ(event_types("s_h"), (std::vector<std::string>{"human_handoff_answered", "human_handoff_resume_started",
                                                          "user_message_received"}));
}

TEST_F(SessionsApiTest, AFailingResumeIsRecordedOnTheRequest) {
  add_session("s_h", "user_member");
  const db::HumanHandoffRequest h = add_handoff("s_h", std::nullopt);
  // Posting the reply still gives 200 below, because the failure happens in the resume and the
  // person who answered is not told of it in the response.
  fail_turns_ = true;
  ASSERT_EQ(
      as("user_other").post("/api/chat/handoffs/" + h.id + "/reply", {{"tenant_id", kTenant}, {"reply", "好"}}).status,
      200);
  ASSERT_TRUE(core::wait_handoff_resumes_ended(10s));
  db::Session s = database_.db.session();
  const db::HumanHandoffRequest after = *s.find<db::HumanHandoffRequest>(h.id);
  // The request leaves "answered" for "failed", and the error text is cut from 400 to 300
  // characters. The same shortened text goes into the event.
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.metadata_json["resume_error"], std::string(300, 'x'));
  EXPECT_TRUE(after.metadata_json.contains("resume_failed_at"));
  EXPECT_FALSE(after.metadata_json.contains("resume_finished_at"));
  const std::vector<db::AgentEvent> failed =
      s.query<db::AgentEvent>().where("session_id", "s_h").where("event_type", "human_handoff_resume_failed").all();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].payload_json, (Json{{"handoff_id", h.id}, {"error", std::string(300, 'x')}}));
  // user_member asked for this handoff and so finds it by its failed status, although it was never
  // assigned to anyone.
  HttpResult inbox = as("user_member").get(q("/api/chat/handoffs") + "&status=failed");
  ASSERT_EQ(inbox.json().size(), 1U);
}

}  // namespace
}  // namespace quorvia::api
