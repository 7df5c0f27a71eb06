// The chat turn routes over real HTTP: the access rules and their texts, the turn guard, the binding of a session
// to its agent, the stream's frames and the cancel route, around a scripted turn; then whole turns against the
// fake model server.
#include "app/api/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/time.h"
#include "app/core/cancellation.h"
#include "app/core/turn_guard.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/query.h"
#include "app/http/sse.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/session/helpers.h"
#include "app/testing/api_test_support.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpResult;

constexpr const char* kTenant = "tenant_a";
constexpr const char* kOwnAgent = "agent_own";          // owned by user_member
constexpr const char* kSharedAgent = "agent_shared";    // user_other's, published to the gallery
constexpr const char* kPrivateAgent = "agent_private";  // user_other's, not published
constexpr const char* kBoundSession = "session_bound";  // user_member's, bound to kOwnAgent
constexpr const char* kFreeSession = "session_free";    // user_member's, no agent yet
// Belongs to user_other in the same tenant but is bound to kOwnAgent, an agent user_member may
// use, so a refusal for user_member comes from the session's owner and from nothing else.
constexpr const char* kOthersSession = "session_others";
// The prompt files of a development run.
const std::filesystem::path kResourceDir = std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources";

// Blocks scripted turns until opened; counts the turns running at once.
class Gate {
 public:
  // Affects turns that reach pass() afterwards, so a test closes the gate before it sends the
  // request it wants to hold.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // The gate stays open until the next close(): turns waiting in pass() go on, and later ones run
  // straight through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // A turn counts itself in before it looks at open_, and the notify in between wakes
  // wait_waiting(). A test can so learn that a turn has arrived while the gate still holds it.
  void pass() {
    {
      std::lock_guard lock(mutex_);
      ++waiting_;
      peak_ = std::max(peak_, waiting_);
    }
    cv_.notify_all();
    std::unique_lock lock(mutex_);
    // The result is ignored on purpose of the flow: after 10 s a turn goes on even with the gate
    // shut, so a test that forgets to open it ends with failed expectations and not with a hang.
    cv_.wait_for(lock, 10s, [&] { return open_; });
    --waiting_;
  }
  // True once at least n turns are inside pass() at the same moment, false when that has not
  // happened within 10 s. It waits on the same condition variable as pass(), which is why both
  // sides use notify_all.
  bool wait_waiting(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  int peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  // Mutable so that the const reader can take the lock.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  // Turns that entered pass() and have not left it yet; it drops again as they leave, while peak_
  // keeps the highest value.
  int waiting_ = 0;
  int peak_ = 0;
};

// Runs the real routes and the real stream worker over HTTP, but puts scripted_engine() in the
// place of the agent loop. Tests steer a turn through gate_ and read what reached it through
// seen(); the database shows what was stored.
class ChatApiTest : public testing::ApiTest {
 protected:
  ChatApiTest() : ApiTest("chat-test-secret") {
    // The rows are committed before the routes are registered and the server starts, so the first
    // request already finds them.
    seed();
    ChatApiOptions options{database_.db,
                           settings_,
                           secrets_,
                           data_dir_.path(),
                           testing::fast_relay_timings(),
                           std::chrono::microseconds(0),
                           scripted_engine()};
    register_chat_routes(app_, options);
    start_server();
  }
  ~ChatApiTest() override {
    // A worker still held in pass() must be let go first, or the wait below would use up its time.
    // The wait itself is needed because the scripted engine captured this: a turn that outlived
    // the fixture would touch a destroyed gate_ and seen_.
    gate_.open();
    EXPECT_TRUE(wait_stream_workers_ended(10s));
  }

  // Each agent row that must be refused differs in one respect from a usable one, so that a case
  // in the refusal table fails for the reason it names.
  void seed() {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_other", kTenant, "member"));
    s.insert(user_row("user_ghost", "tenant_ghost", "member"));  // a tenant without its row
    s.insert(agent(kOwnAgent, "user_member"));
    db::AgentProfile shared = agent(kSharedAgent, "user_other");
    shared.metadata_json["published_to_gallery"] = true;
    s.insert(shared);
    s.insert(agent(kPrivateAgent, "user_other"));
    db::AgentProfile half_shared = agent("agent_text_true", "user_other");
    // The text "true" and not the boolean: the route must treat such an agent as unpublished,
    // which the "published only as text" case expects as a 403.
    half_shared.metadata_json["published_to_gallery"] = "true";
    s.insert(half_shared);
    // Owned by user_admin, who is also the caller in its case, so neither ownership nor role
    // explains the refusal.
    db::AgentProfile overall = agent("agent_overall", "user_admin");
    overall.is_overall = true;
    s.insert(overall);
    db::AgentProfile inactive = agent("agent_inactive", "user_member");
    inactive.status = "inactive";
    s.insert(inactive);
    db::AgentProfile foreign = agent("agent_foreign", "user_member");
    // Owner and id would pass for user_member; the tenant is the one thing that is wrong.
    foreign.tenant_id = "tenant_b";
    s.insert(foreign);
    s.insert(chat_session(kBoundSession, "user_member", std::string(kOwnAgent)));
    s.insert(chat_session(kFreeSession, "user_member", std::nullopt));
    s.insert(chat_session(kOthersSession, "user_other", std::string(kOwnAgent)));
    s.commit();
  }

  static db::AgentProfile agent(const std::string& id, const std::string& owner) {
    return staff_row(id, kTenant, id, owner);
  }
  static db::ChatSession chat_session(const std::string& id, const std::string& user,
                                      std::optional<std::string> agent_id) {
    db::ChatSession c;
    c.id = id;
    c.tenant_id = kTenant;
    c.user_id = user;
    c.agent_id = std::move(agent_id);
    return c;
  }

  // A turn that stores its user message and its rows as the agent loop does (a new session for a request
  // without one), passes the gate, and notes what it was asked.
  ChatTurnEngine scripted_engine() {
    ChatTurnEngine e;
    // The blocking turn writes no rows. It notes the request, waits at the gate and answers with a
    // fixed text; for a request without a session the returned session_id is empty, as no session
    // is created here.
    e.run_turn = [this](db::Session& s, const session::ChatTurnRequest& request) {
      note(s, request);
      gate_.pass();
      session::ChatTurnResponse response;
      response.reply = "好的";
      response.session_id = request.session_id.value_or("");
      return response;
    };
    e.run_stream = [this](db::Session& s, const session::ChatTurnRequest& request, const core::StreamSink& sink) {
      note(s, request);
      std::string session_id = request.session_id.value_or("");
      if (session_id.empty()) {
        // user_id is dereferenced unchecked: the engine relies on the route having filled in the
        // caller, since most test bodies do not send one.
        db::ChatSession created = chat_session(new_id("session"), *request.user_id, request.agent_id);
        session_id = created.id;
        s.insert(created);
        // Flushed but not committed. The worker queues its session_created row on this same
        // session when the sink is called, and the first yield below commits the session, that row
        // and the user message together.
        s.flush();
        sink(core::StreamEvent{"session_created", Json{{"kind", "session_created"}, {"sessionId", session_id}}});
      }
      const std::string message_id = new_id("msg");
      db::Message m;
      m.id = message_id;
      m.tenant_id = kTenant;
      m.session_id = session_id;
      m.role = "user";
      m.content = request.message;
      s.insert(m);
      // Stores one event row, commits it and only then hands the item to the sink. The worker
      // counts on this order: it notifies the relay about new rows right after an item, and an
      // uncommitted row would not be found yet.
      auto yield = [&](const std::string& type, Json payload) {
        // The message id doubles as the turn id. The worker picks it up from user_message_received
        // and later uses it to name the turn if the request had no client turn id.
        payload["turn_id"] = message_id;
        payload["user_message_id"] = message_id;
        if (request.client_turn_id) payload["client_turn_id"] = *request.client_turn_id;
        db::AgentEvent row;
        row.tenant_id = kTenant;
        row.session_id = session_id;
        row.event_type = type;
        row.payload_json = payload;
        s.insert(row);
        s.commit();
        Json data{{"kind", type}, {"sessionId", session_id}};
        // The payload is spread flat beside kind and sessionId, so the sink gets {"kind":
        // "stream_delta", "sessionId": ..., "delta": "好", ...} while the stored row keeps the
        // payload without those two.
        for (auto it = payload.begin(); it != payload.end(); ++it) data[it.key()] = it.value();
        sink(core::StreamEvent{type, data});
      };
      yield("user_message_received", {{"message_id", message_id}});
      yield("stream_delta", {{"delta", "好"}});
      // Placed after the first delta was committed and before the end rows: with the gate closed,
      // a client sees user_message_received and stream_delta and then nothing, which is the state
      // the guard and client-leaving tests need.
      gate_.pass();
      yield("stream_end", Json::object());
      yield("assistant_message_created", Json::object());
      // Not stored here, unlike the items before it. The worker persists "complete" itself and
      // takes it as the end of the turn; without it the worker would record an interruption.
      sink(core::StreamEvent{"complete", Json{{"kind", "complete"}, {"sessionId", session_id}, {"reply", "好"}}});
    };
    return e;
  }

  // Called as the first step of both scripted turns, possibly from several threads, so the list
  // and agent_during_turn_ are written under seen_mutex_.
  void note(db::Session&, const session::ChatTurnRequest& request) {
    std::lock_guard lock(seen_mutex_);
    seen_.push_back(request);
    // What the session row says while the turn runs, read on a connection of its own.
    if (request.session_id) {
      db::Session fresh = database_.db.session();
      // A session that is not found leaves the earlier value in place. As the read goes through a
      // separate session, it shows what was committed before the turn began.
      if (auto row = fresh.find<db::ChatSession>(*request.session_id)) agent_during_turn_ = row->agent_id;
    }
  }
  // Returns a copy made under the lock, so callers can index it while another turn may still
  // append.
  std::vector<session::ChatTurnRequest> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  // A minimal valid turn request with extra laid over it. The cases depend on extra winning: they
  // replace tenant_id or message through it.
  static Json body(const Json& extra = Json::object()) {
    return testing::with_fields(Json{{"tenant_id", kTenant}, {"message", "你好"}}, extra);
  }

  // The whole stream of a request, split into frames.
  std::vector<http::sse::Frame> stream(const std::string& user, const Json& request, HttpResult* result = nullptr) {
    // The callback returns true for each chunk, so the call reads to the end of the stream and
    // blocks until then. Tests that must act during the turn run it on a thread or pass a callback
    // of their own.
    HttpResult r = as(user).stream("POST", "/api/chat/stream", request.dump(), [](std::string_view) { return true; });
    if (result) *result = r;
    return http::sse::parse_frames(r.body);
  }
  static std::vector<std::string> names(const std::vector<http::sse::Frame>& frames) {
    std::vector<std::string> out;
    // A frame without an event name is kept as an empty string, so an unexpected one still breaks
    // the exact comparisons.
    for (const auto& f : frames) out.push_back(f.event.value_or(""));
    return out;
  }

  // Tries to take the guard and lets the temporary lease go at the end of the statement, so that
  // asking does not itself block the session's next turn.
  bool guard_free(const std::string& session_id) {
    return core::TurnGuardLease::try_acquire(kTenant, session_id).admitted();
  }

  config::Settings settings_;
  Gate gate_;
  std::mutex seen_mutex_;
  std::vector<session::ChatTurnRequest> seen_;
  // The agent_id of the session row as the last noted turn with a known session found it; written
  // under seen_mutex_.
  std::optional<std::string> agent_during_turn_;
};

TEST_F(ChatApiTest, RefusalsOfBothTurnRoutesWithTheirTextsLeaveTheGuardFree) {
  struct Case {
    const char* name;
    const char* caller;
    Json extra;
    int status;
    const char* detail;
  };
  // A missing session and another user's session give the same 404 and text, so the answer does
  // not tell which ids exist. The agent used against the bound session is one user_member may use
  // elsewhere, which leaves the binding as the cause of that 409. The blank message contains
  // U+3000, an ideographic space, which must count as blank like the ASCII ones.
  const std::vector<Case> cases = {
      {"tenant mismatch", "user_member", {{"tenant_id", "tenant_b"}}, 403, "Tenant mismatch"},
      {"tenant row missing",
       "user_ghost",
       {{"tenant_id", "tenant_ghost"}, {"agent_id", kOwnAgent}},
       404,
       "Tenant not found: tenant_ghost"},
      {"missing session", "user_member", {{"session_id", "session_nope"}}, 404, "Session not found"},
      {"another user's session", "user_member", {{"session_id", kOthersSession}}, 404, "Session not found"},
      {"other agent on a bound session",
       "user_member",
       {{"session_id", kBoundSession}, {"agent_id", kSharedAgent}},
       409,
       "Session is already bound to another agent"},
      {"no agent for a new session", "user_member", Json::object(), 400, "Agent is required"},
      {"no agent for an unbound session", "user_member", {{"session_id", kFreeSession}}, 400, "Agent is required"},
      {"overall agent", "user_admin", {{"agent_id", "agent_overall"}}, 404, "Agent not available"},
      {"inactive agent", "user_member", {{"agent_id", "agent_inactive"}}, 404, "Agent not available"},
      {"agent of another tenant", "user_member", {{"agent_id", "agent_foreign"}}, 404, "Agent not available"},
      {"unknown agent", "user_member", {{"agent_id", "agent_nope"}}, 404, "Agent not available"},
      {"another member's private agent", "user_member", {{"agent_id", kPrivateAgent}}, 403, "Agent not available"},
      {"published only as text", "user_member", {{"agent_id", "agent_text_true"}}, 403, "Agent not available"},
      {"blank message",
       "user_member",
       {{"session_id", kBoundSession}, {"message", " \u3000\n"}},
       400,
       "Message cannot be empty"},
  };
  for (const char* route : {"/api/chat/turn", "/api/chat/stream"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      // The stream route is called with a plain post as well: a refusal comes before any frame,
      // with a status and a JSON detail like that of the blocking route.
      HttpResult r = as(c.caller).post(route, body(c.extra));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
    // Several cases above name these two sessions, so a refusal that kept its lease would show up
    // here, or as the "still running" 409 in a later case.
    EXPECT_TRUE(guard_free(kBoundSession));
    EXPECT_TRUE(guard_free(kFreeSession));
  }
  // No refused request got as far as the engine, and the free session below was not bound on the
  // way to a refusal.
  EXPECT_TRUE(seen().empty());
  db::Session s = database_.db.session();
  EXPECT_FALSE(s.find<db::ChatSession>(kFreeSession)->agent_id.has_value());
}

TEST_F(ChatApiTest, VisibleAgentsOpenNewSessionsAndTheCallerIsTheUser) {
  struct Case {
    const char* caller;
    const char* agent;
  };
  // The three ways to reach an agent: owning it, finding it published in the gallery, and being an
  // admin of its tenant.
  for (const Case& c :
       {Case{"user_member", kOwnAgent}, Case{"user_member", kSharedAgent}, Case{"user_admin", kPrivateAgent}}) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.agent);
    // The body claims to be user_other; the turn must still see the logged-in caller as its user.
    HttpResult r = as(c.caller).post("/api/chat/turn", body({{"agent_id", c.agent}, {"user_id", "user_other"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["reply"], "好的");
    EXPECT_EQ(seen().back().user_id, c.caller);
  }
}

// An empty message alone is refused with a 400; the attachment is what makes this request a turn.
TEST_F(ChatApiTest, BlankMessageWithAnAttachmentIsATurn) {
  HttpResult r =
      as("user_member")
          .post("/api/chat/turn",
                body({{"session_id", kBoundSession},
                      {"message", ""},
                      {"attachments",
                       Json::array(
                           {{{"id", "att_1"}, {"filename", "a.txt"}, {"content_type", "text/plain"}, {"size", 1}}})}}));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(ChatApiTest, UnboundSessionIsBoundBeforeTheTurnRunsAndKeepsItsAgent) {
  HttpResult r =
      as("user_member").post("/api/chat/turn", body({{"session_id", kFreeSession}, {"agent_id", kOwnAgent}}));
  ASSERT_EQ(r.status, 200);
  // note() read this on another session while the turn was running, so binding the agent only
  // after the turn would leave it empty here.
  EXPECT_EQ(agent_during_turn_, kOwnAgent);
  // The bound agent is taken by a request that names none.
  r = as("user_member").post("/api/chat/turn", body({{"session_id", kFreeSession}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(seen().back().agent_id, kOwnAgent);
  // user_member may open sessions with kSharedAgent, so the 409 shows that the binding made by the
  // first request holds.
  r = as("user_member").post("/api/chat/turn", body({{"session_id", kFreeSession}, {"agent_id", kSharedAgent}}));
  EXPECT_EQ(r.status, 409);
}

TEST_F(ChatApiTest, SecondTurnOfARunningSessionIsRefusedUntilTheWorkerEnds) {
  gate_.close();
  HttpResult first;
  std::thread streamer([&] { stream("user_member", body({{"session_id", kBoundSession}}), &first); });
  // From here the first turn is inside the engine with its guard taken; without this wait the
  // requests below could arrive before it and be accepted.
  ASSERT_TRUE(gate_.wait_waiting(1));
  for (const char* route : {"/api/chat/stream", "/api/chat/turn"}) {
    HttpResult r = as("user_member").post(route, body({{"session_id", kBoundSession}}));
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.json()["detail"], "上一轮仍在处理中，请等待当前回复完成后再试");
  }
  gate_.open();
  streamer.join();
  EXPECT_EQ(first.status, 200);
  // The end of the stream is not the end of the worker: it stores "complete" while handling the
  // item and releases the guard afterwards in its last steps. A request sent right after join()
  // could still meet the guard.
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  EXPECT_EQ(as("user_member").post("/api/chat/turn", body({{"session_id", kBoundSession}})).status, 200);
}

TEST_F(ChatApiTest, StreamOfANewSessionStartsWithSessionCreatedAndRunsBesideAnother) {
  gate_.close();
  std::vector<http::sse::Frame> a, b;
  HttpResult ra;
  std::thread ta([&] { a = stream("user_member", body({{"agent_id", kOwnAgent}}), &ra); });
  std::thread tb([&] { b = stream("user_member", body({{"agent_id", kOwnAgent}})); });
  EXPECT_TRUE(gate_.wait_waiting(2));  // both turns are in flight at once: no guard without a session
  gate_.open();
  ta.join();
  tb.join();

  // rfind with position 0 tests for a prefix, so a charset after the media type is accepted.
  EXPECT_EQ(ra.header("Content-Type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(names(a), (std::vector<std::string>{"session_created", "user_message_received", "stream_delta",
                                                "stream_end", "assistant_message_created", "complete"}));
  for (const auto& f : a) {
    ASSERT_TRUE(f.id.has_value());
    Json data = Json::parse(*f.data);
    EXPECT_EQ(data["kind"], *f.event);
    // The scripted turn never sets provider, so the field must have been added on the way from the
    // engine to the frame.
    EXPECT_EQ(data["provider"], "skill");
  }
  const std::string session_id = Json::parse(*a[0].data)["sessionId"];
  // Both requests were identical apart from their timing, yet each must have opened a session of
  // its own.
  EXPECT_NE(session_id, Json::parse(*b[0].data)["sessionId"].get<std::string>());
  db::Session s = database_.db.session();
  // The frame's id is the key of the stored event row, which ties what the client received to what
  // can be read again later.
  EXPECT_EQ(s.find<db::AgentEvent>(*a[0].id)->event_type, "session_created");
}

TEST_F(ChatApiTest, StreamOfANamedSessionRelaysOnlyRowsAfterTheNewestOne) {
  {
    db::Session s = database_.db.session();
    db::AgentEvent old;
    old.tenant_id = kTenant;
    old.session_id = kBoundSession;
    old.event_type = "stream_delta";
    old.created_at = utc_now() + 1h;  // a clock that ran ahead: still before the cursor
    s.insert(old);
    s.commit();
  }
  auto frames = stream("user_member", body({{"session_id", kBoundSession}, {"client_turn_id", "c-1"}}));
  // The seeded row is a stream_delta too, so relaying it would show as an extra entry. The list
  // has no session_created because the request named its session.
  EXPECT_EQ(names(frames), (std::vector<std::string>{"user_message_received", "stream_delta", "stream_end",
                                                     "assistant_message_created", "complete"}));
  EXPECT_EQ(Json::parse(*frames[0].data)["client_turn_id"], "c-1");
  EXPECT_TRUE(guard_free(kBoundSession));
}

// The turn id is sent with blanks around it and must be trimmed: the mark is looked up as
// "turn-x", and an untrimmed one would never match a running turn.
TEST_F(ChatApiTest, CancelMarksTheTurnAndRecordsTheStop) {
  HttpResult r = as("user_member")
                     .post(std::string("/api/chat/sessions/") + kBoundSession + "/cancel",
                           {{"tenant_id", kTenant}, {"turn_id", " turn-x "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  EXPECT_TRUE(core::is_chat_turn_cancelled(kBoundSession, "turn-x"));
  // The mark is reached without the fixture's database, so it is removed by hand and cannot leak
  // into another test of the same process.
  core::clear_chat_turn_cancelled(kBoundSession, "turn-x");
  db::Session s = database_.db.session();
  auto stops =
      s.query<db::AgentEvent>().where("session_id", kBoundSession).where("event_type", "stream_cancelled").all();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload_json["cancelled_by_user_id"], "user_member");
  // Stopping a turn does not close the session; it stays open for the next message.
  EXPECT_EQ(s.find<db::ChatSession>(kBoundSession)->status, "active");

  struct Case {
    const char* caller;
    const char* tenant;
    const char* session;
    int status;
    const char* detail;
  };
  // The same access rules as for a turn. The last case names a tenant without a row and must fail
  // on that before the session is looked at.
  for (const Case& c : {Case{"user_member", "tenant_b", kBoundSession, 403, "Tenant mismatch"},
                        Case{"user_member", kTenant, kOthersSession, 404, "Session not found"},
                        Case{"user_ghost", "tenant_ghost", kBoundSession, 404, "Tenant not found: tenant_ghost"}}) {
    HttpResult refused = as(c.caller).post(std::string("/api/chat/sessions/") + c.session + "/cancel",
                                           {{"tenant_id", c.tenant}, {"turn_id", "t"}});
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.json()["detail"], c.detail);
  }
  // Without a turn_id there is nothing to cancel, and the request is rejected as malformed with a
  // 422.
  EXPECT_EQ(as("user_member")
                .post(std::string("/api/chat/sessions/") + kBoundSession + "/cancel", {{"tenant_id", kTenant}})
                .status,
            422);
}

TEST_F(ChatApiTest, ClientLeavingAfterTheFirstDeltaLeavesTheTurnRunning) {
  // Keeps the turn waiting after its first delta, so the client is certain to leave while the turn
  // is unfinished.
  gate_.close();
  HttpResult r =
      as("user_member")
          .stream("POST", "/api/chat/stream", body({{"session_id", kBoundSession}}).dump(),
                  [](std::string_view chunk) { return chunk.find("event: stream_delta") == std::string_view::npos; });
  EXPECT_EQ(r.status, 200);
  // The client is gone by now. The row counted below is written after the gate, so finding it
  // proves the worker ran on without a reader.
  gate_.open();
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  db::Session s = database_.db.session();
  EXPECT_EQ(s.query<db::AgentEvent>()
                .where("session_id", kBoundSession)
                .where("event_type", "assistant_message_created")
                .count(),
            1);
  EXPECT_TRUE(guard_free(kBoundSession));
}

// ---- whole turns against the fake model server ----

class ChatTurnEndToEndTest : public testing::ApiTest {
 protected:
  // The last option is left empty where ChatApiTest passes its scripted engine, so turns here go
  // through the agent loop with the prompt files and call model_. No model config is added, since
  // one test needs a tenant without any.
  ChatTurnEndToEndTest() : ApiTest("chat-e2e-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(staff_row(kOwnAgent, kTenant, "小助手", "user_member"));
    s.commit();
    ChatApiOptions options{database_.db,
                           settings_,
                           secrets_,
                           kResourceDir,
                           testing::fast_relay_timings(),
                           std::chrono::microseconds(0),
                           {}};
    register_chat_routes(app_, options);
    start_server();
  }
  // Runs before settings_ and model_ are destroyed, so a worker that is still talking to the fake
  // server keeps it until it has ended.
  ~ChatTurnEndToEndTest() override { EXPECT_TRUE(wait_stream_workers_ended(10s)); }

  // A disabled config is not made the default either, so a test that wants it must name it by
  // model_config_id.
  void add_model(bool enabled = true, const std::string& id = "cfg_default") {
    db::Session s = database_.db.session();
    db::ModelConfig c;
    c.id = id;
    c.tenant_id = kTenant;
    c.name = id;
    c.base_url = model_.base_url();
    // Encrypted with the same secrets the routes were given, as the turn has to decrypt the key
    // before it can call the model.
    c.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    c.model = "fake-model";
    c.is_default = enabled;
    c.enabled = enabled;
    s.insert(c);
    s.commit();
  }

  std::vector<http::sse::Frame> stream(const Json& request) {
    HttpResult r =
        as("user_member").stream("POST", "/api/chat/stream", request.dump(), [](std::string_view) { return true; });
    return http::sse::parse_frames(r.body);
  }
  static std::vector<std::string> names(const std::vector<http::sse::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.event.value_or(""));
    return out;
  }

  // Both turn routes refuse a turn of the session while its first turn runs.
  void expect_second_turns_refused(const std::string& session_id) {
    // The caller must keep the first turn waiting during both requests, for example behind a model
    // gate; otherwise the second one would simply run.
    for (const char* route : {"/api/chat/stream", "/api/chat/turn"}) {
      HttpResult r =
          as("user_member").post(route, {{"tenant_id", kTenant}, {"session_id", session_id}, {"message", "还在吗"}});
      EXPECT_EQ(r.status, 409) << route;
      EXPECT_EQ(r.json()["detail"], "上一轮仍在处理中，请等待当前回复完成后再试") << route;
    }
  }

  // Pushed as the answer to a turn's first model call, the routing one. With both flags false the
  // second call is already the one that writes the reply, so the two-reply scripts below line up.
  const Json no_general_skill_ = {{"use_general_skill", false}, {"use_knowledge", false}};
  config::Settings settings_;
  testing::FakeModelServer model_;
};

TEST_F(ChatTurnEndToEndTest, PlainChatStreamsItsFrames) {
  add_model();
  model_.set_fallback(testing::FakeReply::stream_text({"你好，", "有什么可以帮您？"}));
  auto frames = stream({{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}});
  // Consecutive deltas counted as one, status frames with their phase and text.
  std::vector<std::string> got;
  std::string joined;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.id.has_value());
    Json data = Json::parse(*f.data);
    EXPECT_EQ(data["kind"], *f.event);
    if (f.event == "stream_delta") {
      joined += data.value("content", "");
      // The number of delta frames is not fixed by the test, so a run of them becomes one entry:
      // "你好，" and "有什么可以帮您？" add one stream_delta to got, while joined still receives both texts.
      if (!got.empty() && got.back() == "stream_delta") continue;
    }
    got.push_back(f.event == "status" ? "status " + data.value("phase", "") + " " + data.value("text", "") : *f.event);
  }
  EXPECT_EQ(testing::without_memory_job_rows(got), (std::vector<std::string>{"session_created", "user_message_received",
                                           "status routing 正在判断用户意图", "status responding 正在生成回复",
                                           "stream_delta", "stream_end", "assistant_message_created",
                                           "session_state_changed", "async_job_enqueued", "complete"}));
  EXPECT_EQ(joined, "你好，有什么可以帮您？");
  // Looked up by name, not taken as the last frame, so the check does not depend on what may
  // follow it.
  const auto complete_frame =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.event == "complete"; });
  ASSERT_NE(complete_frame, frames.end());
  Json complete = Json::parse(*complete_frame->data);
  EXPECT_EQ(complete["reply"], "你好，有什么可以帮您？");
  EXPECT_TRUE(complete.contains("session_state"));
  // The id is given under both spellings and they must agree.
  EXPECT_EQ(complete["session_id"], complete["sessionId"]);
}

TEST_F(ChatTurnEndToEndTest, MissingModelConfigEndsWithTheFailureReply) {
  auto frames = stream({{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}});
  std::vector<std::string> got = names(frames);
  ASSERT_GE(got.size(), 3u);
  // Indexes 0 and 1 are session_created and user_message_received: the user's message is stored
  // before the missing config ends the turn. No "complete" follows, and the model server was never
  // asked.
  EXPECT_EQ(got[2], "error_occurred");
  Json error = Json::parse(*frames[2].data);
  EXPECT_EQ(error["code"], "missing_model_config");
  EXPECT_EQ(error["message"], "没有默认模型配置。");
  EXPECT_EQ(std::count(got.begin(), got.end(), "complete"), 0);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ChatTurnEndToEndTest, DisabledModelConfigAnswersTheBlockingTurn) {
  add_model(false, "cfg_off");
  HttpResult r =
      as("user_member")
          .post("/api/chat/turn",
                {{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}, {"model_config_id", "cfg_off"}});
  // The blocking route reports a configuration error as the reply of a 200, where the streamed
  // turn sends an error_occurred frame.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["reply"],
            "系统配置错误（disabled_model_config）：选中的模型配置已停用。请在管理端补齐配置后重试。");
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ChatTurnEndToEndTest, StopAfterTheFirstDeltaEndsTheTurnAsStopped) {
  add_model();
  // The 400 ms before the second delta leave time for the cancel requests to land while the model
  // is still streaming.
  model_.set_fallback(testing::FakeReply::stream_steps({testing::FakeStreamStep::delta("第一段"),
                                                        testing::FakeStreamStep::delta("第二段").after(400ms),
                                                        testing::FakeStreamStep::done()}));
  std::string seen;
  bool stopped = false;
  HttpResult r =
      as("user_member")
          .stream(
              "POST", "/api/chat/stream",
              Json{{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}, {"client_turn_id", "c-stop"}}
                  .dump(),
              [&](std::string_view chunk) {
                // Chunks are gathered because a chunk need not hold a whole frame. The cancel is
                // sent from inside this callback, so the turn is certain to have begun its reply,
                // and stopped keeps later chunks from sending it again.
                seen += chunk;
                if (!stopped && seen.find("event: stream_delta") != std::string::npos) {
                  stopped = true;
                  // The first frame is session_created, the earliest place where the client learns
                  // the id it needs for the cancel route.
                  const std::string session_id = Json::parse(*http::sse::parse_frames(seen)[0].data)["sessionId"];
                  // Stopping twice must be harmless: both answers are ok, yet the stream carries a
                  // single stream_cancelled frame.
                  for (int i = 0; i < 2; ++i) {
                    HttpResult stop = as("user_member")
                                          .post("/api/chat/sessions/" + session_id + "/cancel",
                                                {{"tenant_id", kTenant}, {"turn_id", "c-stop"}});
                    EXPECT_EQ(stop.json(), (Json{{"ok", true}}));
                  }
                }
                return true;
              });
  std::vector<http::sse::Frame> frames = http::sse::parse_frames(r.body);
  std::vector<std::string> got = names(frames);
  EXPECT_EQ(std::count(got.begin(), got.end(), "stream_cancelled"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "complete"), 0);
  bool cancelled_reply = false;
  for (const auto& f : frames) {
    if (f.event == "stream_cancelled") {
      Json data = Json::parse(*f.data);
      EXPECT_EQ(data["phase"], "cancelled");
      EXPECT_EQ(data["text"], "已停止生成");
    }
    if (f.event == "assistant_message_created") cancelled_reply = Json::parse(*f.data)["status"] == "cancelled";
  }
  EXPECT_TRUE(cancelled_reply);
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  db::Session s = database_.db.session();
  const std::string session_id = Json::parse(*frames[0].data)["sessionId"];
  auto replies = s.query<db::Message>().where("session_id", session_id).where("role", "assistant").all();
  // One assistant message, holding the stop notice and not the partial "第一段" that had already been
  // streamed.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "已停止生成");
  // A stop is an end of its own: the worker sets ended_ on stream_cancelled, so its last steps do
  // not add an interruption.
  EXPECT_EQ(s.query<db::AgentEvent>().where("session_id", session_id).where("event_type", "stream_interrupted").count(),
            0);
  db::ChatSession chat = *s.find<db::ChatSession>(session_id);
  EXPECT_EQ(chat.status, "active");
  EXPECT_EQ(chat.summary, "最近回复：已停止生成");
}

TEST_F(ChatTurnEndToEndTest, AStopDuringAHungModelCallEndsItsTransferAndFreesTheSessionAtOnce) {
  add_model();
  model_.set_fallback(testing::FakeReply::text("不会到达").after(30s));
  // Guards seen and session_id, which the reader thread writes while this thread reads the id.
  std::mutex mutex;
  std::string seen;
  std::string session_id;
  std::thread reader([&] {
    as("user_member")
        .stream("POST", "/api/chat/stream",
                Json{{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}, {"client_turn_id", "c-hung"}}
                    .dump(),
                [&](std::string_view chunk) {
                  std::lock_guard lock(mutex);
                  seen += chunk;
                  if (session_id.empty() && seen.find("event: session_created") != std::string::npos) {
                    session_id = Json::parse(*http::sse::parse_frames(seen)[0].data)["sessionId"];
                  }
                  return true;
                });
  });
  // The model call is now in flight and its answer is 30 s away, so the cancel has to break a
  // running transfer and cannot be noticed between two steps.
  ASSERT_TRUE(model_.wait_for_requests(1, 10s));
  std::string session;
  {
    std::lock_guard lock(mutex);
    session = session_id;
  }
  ASSERT_FALSE(session.empty());
  const auto stopped_at = std::chrono::steady_clock::now();
  HttpResult stop = as("user_member")
                        .post("/api/chat/sessions/" + session + "/cancel", {{"tenant_id", kTenant}, {"turn_id", "c-hung"}});
  EXPECT_EQ(stop.status, 200);
  // The next message of the session is taken long before the hung call's 30 s: the turn let go of its guard.
  EXPECT_TRUE(testing::eventually(
      [&] {
        // Each try gives its lease back on leaving the lambda, so polling does not hold the
        // session itself.
        core::TurnGuardLease next = core::TurnGuardLease::try_acquire(kTenant, session);
        return next.admitted();
      },
      10s, 5ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  // After the join nothing writes seen any more, which is why it is read below without the mutex.
  reader.join();

  const std::vector<http::sse::Frame> frames = http::sse::parse_frames(seen);
  const std::vector<std::string> got = names(frames);
  const auto stop_frame = std::find(got.begin(), got.end(), "stream_cancelled");
  ASSERT_NE(stop_frame, got.end());
  // Counted from the stop frame onwards: nothing of the reply may follow the stop.
  EXPECT_EQ(std::count(stop_frame, got.end(), "stream_delta"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "error_occurred"), 0);
  db::Session s = database_.db.session();
  auto replies = s.query<db::Message>().where("session_id", session).where("role", "assistant").all();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "已停止生成");
  auto failed = s.query<db::AgentEvent>().where("session_id", session).where("event_type", "llm_call_failed").all();
  // The broken transfer is recorded as one failed call with the reason "cancelled" and not as a
  // finished one, while the client saw no error_occurred.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload_json["reason"], "cancelled");
  EXPECT_EQ(s.query<db::AgentEvent>().where("session_id", session).where("event_type", "llm_call_finished").count(),
            0);
}

TEST_F(ChatTurnEndToEndTest, AStreamedTurnThatOpensASessionGuardsItFromItsFirstRow) {
  add_model();
  // Pushed replies are used in order: the first answers the routing call, the second is the
  // streamed reply that halts before its second delta until the gate "go" is opened.
  model_.push(testing::FakeReply::text(no_general_skill_.dump()));
  model_.push(testing::FakeReply::stream_steps({testing::FakeStreamStep::delta("第一段"),
                                                testing::FakeStreamStep::delta("第二段").after_gate("go"),
                                                testing::FakeStreamStep::done()}));
  std::string seen;
  std::string session_id;
  HttpResult first = as("user_member")
                         .stream("POST", "/api/chat/stream",
                                 Json{{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}}.dump(),
                                 [&](std::string_view chunk) {
                                   seen += chunk;
                                   // The empty session_id doubles as the "not done yet" flag, so
                                   // this block runs once. The second turns are tried before the
                                   // gate opens, while the first turn cannot have finished.
                                   if (session_id.empty() && seen.find("event: stream_delta") != std::string::npos) {
                                     session_id = Json::parse(*http::sse::parse_frames(seen)[0].data)["sessionId"];
                                     expect_second_turns_refused(session_id);
                                     model_.open_gate("go");
                                   }
                                   return true;
                                 });
  EXPECT_EQ(first.status, 200);
  ASSERT_FALSE(session_id.empty());
  EXPECT_NE(first.body.find("event: complete"), std::string::npos);
  // As above, "complete" reaches the client before the worker releases the guard.
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, session_id).admitted());
}

TEST_F(ChatTurnEndToEndTest, ABlockingTurnThatOpensASessionGuardsItFromItsFirstRow) {
  add_model();
  model_.push(testing::FakeReply::text(no_general_skill_.dump()));
  model_.push(testing::FakeReply::text("好的").after_gate("go"));
  HttpResult first;
  std::thread turn([&] {
    first = as("user_member")
                .post("/api/chat/turn", {{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}});
  });
  // The reply's model call waits: the session is committed and its id can be read.
  ASSERT_TRUE(model_.wait_for_requests(2));
  std::optional<std::string> session_id;
  {
    db::Session s = database_.db.session();
    // The fixture seeds no sessions, so the first one found for this user is the one the running
    // turn opened.
    if (auto row = s.query<db::ChatSession>().where("user_id", "user_member").first()) session_id = row->id;
  }
  // A plain if and not an assertion: leaving the test here would skip opening the gate and joining
  // the thread. The assertion follows after the join.
  if (session_id) expect_second_turns_refused(*session_id);
  model_.open_gate("go");
  turn.join();
  ASSERT_TRUE(session_id.has_value());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["session_id"], *session_id);
  EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, *session_id).admitted());
}

TEST_F(ChatTurnEndToEndTest, StalledModelIsInterruptedAndItsLateReplyReplacesTheInterruptedOne) {
  add_model();
  // The first delta already waits for the gate, so the model stays silent until the relay has
  // given up on the turn.
  model_.set_fallback(testing::FakeReply::stream_steps(
      {testing::FakeStreamStep::delta("迟到的回复").after_gate("go"), testing::FakeStreamStep::done()}));
  // A route of its own with short relay timings.
  http::Router app;
  app.set_database(database_.db);
  // Checks tokens with the fixture's secrets, copied into the lambda, so that a token from
  // token_of is accepted by this separate router too.
  app.set_authenticator([ctx = secrets_](db::Session& session, const std::optional<std::string>& header) {
    return security::get_current_user(session, header, ctx, timefmt::now_unix_seconds());
  });
  register_chat_routes(app, ChatApiOptions{database_.db,
                                           settings_,
                                           secrets_,
                                           kResourceDir,
                                           RelayTimings{5ms, 40ms, 300ms, 2s},
                                           std::chrono::microseconds(0),
                                           {}});
  // Declared after app and therefore destroyed before it, so the server never outlives the router
  // it serves.
  testing::TestServer server(app);
  testing::TestClient client = server.client();
  client.bearer(token_of("user_member"));

  std::string seen;
  bool released = false;
  HttpResult r = client.stream(
      "POST", "/api/chat/stream",
      Json{{"tenant_id", kTenant}, {"agent_id", kOwnAgent}, {"message", "你好"}, {"client_turn_id", "c-late"}}.dump(),
      [&](std::string_view chunk) {
        seen += chunk;
        // The model is released only after both the interruption frame and its notice have
        // arrived, which makes the reply truly late. Asserting released below tells a missing
        // interruption apart from a late reply that went wrong.
        if (!released && seen.find("event: stream_interrupted") != std::string::npos &&
            seen.find("本次响应中断，请重试发送。") != std::string::npos) {
          released = true;
          model_.open_gate("go");
        }
        return true;
      });
  std::vector<http::sse::Frame> frames = http::sse::parse_frames(r.body);
  ASSERT_TRUE(released) << r.body;
  int heartbeats = 0;
  for (const auto& f : frames) {
    if (f.event != "heartbeat") continue;
    ++heartbeats;
    // A heartbeat is not a stored row, so it has no id a client could resume from.
    EXPECT_FALSE(f.id.has_value());
    EXPECT_EQ(Json::parse(*f.data)["phase"], "relay");
  }
  EXPECT_GE(heartbeats, 2);
  std::vector<std::string> got = names(frames);
  EXPECT_EQ(std::count(got.begin(), got.end(), "stream_interrupted"), 1);
  // The interruption does not close the stream for good: the late turn's "complete" still arrives
  // on the same response.
  EXPECT_NE(std::find(got.begin(), got.end(), "complete"), got.end());
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  db::Session s = database_.db.session();
  const std::string session_id = Json::parse(*frames[0].data)["sessionId"];
  auto replies = s.query<db::Message>().where("session_id", session_id).where("role", "assistant").all();
  // The interrupted reply and the late one share a single assistant message, which ends up holding
  // the late text.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "迟到的回复");
  auto interrupted =
      s.query<db::AgentEvent>().where("session_id", session_id).where("event_type", "stream_interrupted").all();
  ASSERT_EQ(interrupted.size(), 1u);
  // The interruption event remains in the history after the reply was replaced, and its reason
  // shows that the relay's timeout wrote it, not the worker's own last steps.
  EXPECT_EQ(interrupted[0].payload_json["reason"], "stream relay timed out waiting for terminal event");
}

}  // namespace
}  // namespace quorvia::api
