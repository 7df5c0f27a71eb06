// The reply of a stopped turn on a real database: written once with its session update and events, never for a
// turn that has its reply or for a message that is not the turn's user message, and exactly once when two stop
// writers on two connections meet under the session's reply lock.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/record.h"
#include "app/core/agent_loop.h"
#include "app/core/reply_lock.h"
#include "app/core/turn_reply.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/session/helpers.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

// Exercises the stop path against a temporary database that the fixture seeds with one running
// session and its user message. Most tests write through stop(), which uses a database session of
// its own and commits, and then check the result through further sessions, so what they compare is
// what was really stored. Tests that need a stale session object, or a look at the state before a
// commit, build an AgentLoop themselves. The last test covers the lookup of recorded stop events
// instead of the writing of replies.
constexpr const char* kTenant = "tenant_stop";
constexpr const char* kUserMessage = "msg_user_turn";

class CancelledReplyTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so database_ is ready here although it is
  // declared at the end of the class.
  CancelledReplyTest() { add_turn("session_stop", kUserMessage); }

  AgentLoopContext context() const {
    return AgentLoopContext{.settings = settings_,
                            .secrets = security::SecretContext(settings_, data_dir_.path()),
                            .database = database_.db,
                            .resource_dir = resources_.path()};
  }

  // A running session with its user message, committed.
  void add_turn(const std::string& session_id, const std::string& user_message_id) {
    db::Session s = database_.db.session();
    db::ChatSession chat;
    chat.id = session_id;
    chat.tenant_id = kTenant;
    chat.title = "报销";
    chat.status = "running";
    chat.summary = "最近回复：旧的回复";
    chat.slots_json = {{"amount", 12}};
    // Set an hour back so that a later check of updated_at against the start of a test can pass
    // only if the stop wrote a new time. The old summary and the running status serve the same
    // purpose.
    chat.updated_at = utc_now() - std::chrono::hours(1);
    s.insert(chat);
    s.insert(message(session_id, user_message_id, "user", Json::object()));
    s.commit();
  }

  // Builds a row without storing it, so a test can still change a field, such as the tenant,
  // before commit_row. The content is the same for each row because only ids, role and metadata
  // decide whether a turn has a reply.
  static db::Message message(const std::string& session_id, const std::string& id, const std::string& role,
                             const Json& metadata) {
    db::Message m;
    m.id = id;
    m.tenant_id = kTenant;
    m.session_id = session_id;
    m.role = role;
    m.content = "内容";
    m.metadata_json = metadata;
    return m;
  }

  void commit_row(const db::Message& m) {
    db::Session s = database_.db.session();
    s.insert(m);
    s.commit();
  }

  // One stop writer as the cancel route and the turn's stop both run it: lock, write, commit.
  std::optional<db::Message> stop(const std::string& session_id, const std::string& user_message_id,
                                  std::optional<std::string> client_turn_id = std::nullopt) {
    db::Session s = database_.db.session();
    AgentLoop loop(s, context());
    // Taken before the check for an existing reply and held until the function returns, which is
    // after the commit. A second writer that waited here therefore sees the first one's reply and
    // writes nothing.
    ReplyLock lock = lock_reply(session_id);
    db::ChatSession chat = *s.find<db::ChatSession>(session_id);
    std::optional<db::Message> reply =
        loop._persist_cancelled_assistant_message(kTenant, chat, user_message_id, std::move(client_turn_id));
    s.commit();
    return reply;
  }

  std::vector<db::Message> assistant_messages(const std::string& session_id) {
    db::Session s = database_.db.session();
    return s.query<db::Message>().where("session_id", session_id).where("role", "assistant").all();
  }

  // Rowid order is insertion order here, which lets tests address the created event as the first
  // entry and the state change as the second.
  std::vector<db::AgentEvent> events(const std::string& session_id) {
    db::Session s = database_.db.session();
    return s.query<db::AgentEvent>().where("session_id", session_id).order_by_rowid().all();
  }

  config::Settings settings_;
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  testing::TempDir data_dir_{"quorvia-data"};
  testing::TempDir resources_{"quorvia-resources"};
};

TEST_F(CancelledReplyTest, WritesTheReplyTheSessionStateAndTwoEvents) {
  const Timestamp before = utc_now();
  // The id is padded with plain spaces and an ideographic space (U+3000). Both kinds must be
  // trimmed, since the metadata and the event below are expected to hold exactly "client-7".
  std::optional<db::Message> reply = stop("session_stop", kUserMessage, "  client-7 \u3000");
  ASSERT_TRUE(reply.has_value());

  std::vector<db::Message> replies = assistant_messages("session_stop");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, reply->id);
  EXPECT_EQ(replies[0].tenant_id, kTenant);
  EXPECT_EQ(replies[0].content, "已停止生成");
  EXPECT_EQ(replies[0].metadata_json.dump(), Json({{"turn_id", kUserMessage},
                                                   {"user_message_id", kUserMessage},
                                                   {"client_turn_id", "client-7"},
                                                   {"status", "cancelled"}})
                                                 .dump());

  db::Session s = database_.db.session();
  db::ChatSession chat = *s.find<db::ChatSession>("session_stop");
  EXPECT_EQ(chat.status, "active");
  EXPECT_EQ(chat.summary, "最近回复：已停止生成");
  EXPECT_GE(chat.updated_at, before);
  // The title is not among the columns a stop updates, so it must come through unchanged.
  EXPECT_EQ(chat.title, "报销");

  std::vector<db::AgentEvent> log = events("session_stop");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].event_type, "assistant_message_created");
  EXPECT_EQ(log[0].payload_json.dump(), Json({{"message_id", reply->id},
                                              {"assistant_message_id", reply->id},
                                              {"user_message_id", kUserMessage},
                                              {"turn_id", kUserMessage},
                                              {"client_turn_id", "client-7"},
                                              {"reply", "已停止生成"},
                                              {"status", "cancelled"}})
                                            .dump());
  EXPECT_EQ(log[1].event_type, "session_state_changed");
  // Comparing with the session as read back from the database shows that the event was built after
  // the status and summary had changed, not from the state before the stop.
  EXPECT_EQ(log[1].payload_json.dump(), rec::to_json(session::public_session(chat)).dump());
  EXPECT_EQ(log[1].payload_json.value("summary", ""), "最近回复：已停止生成");
}

TEST_F(CancelledReplyTest, ConcurrentChangesToOtherColumnsSurvive) {
  db::Session s = database_.db.session();
  AgentLoop loop(s, context());
  // Loaded before the other session commits, so this object still holds the old title and the
  // amount 12. Writing back the whole row would undo both changes.
  db::ChatSession stale = *s.find<db::ChatSession>("session_stop");
  {
    db::Session other = database_.db.session();
    db::ChatSession fresh = *other.find<db::ChatSession>("session_stop");
    fresh.title = "新标题";
    fresh.slots_json = {{"amount", 30}};
    other.update(fresh);
    other.commit();
  }
  ASSERT_TRUE(loop._persist_cancelled_assistant_message(kTenant, stale, kUserMessage).has_value());
  s.commit();

  // Read through a new session, so the values come from the database and not from the stale
  // object.
  db::ChatSession stored = *database_.db.session().find<db::ChatSession>("session_stop");
  EXPECT_EQ(stored.title, "新标题");
  EXPECT_EQ(stored.slots_json, Json({{"amount", 30}}));
  EXPECT_EQ(stored.status, "active");
}

TEST_F(CancelledReplyTest, ABlankOrMissingClientTurnIdIsStoredAsNull) {
  struct Case {
    const char* name;
    std::optional<std::string> client_turn_id;
  };
  // The blank case mixes a space, a tab and U+3000; all three inputs must end as JSON null, not as
  // an empty string.
  const std::vector<Case> cases = {{"missing", std::nullopt}, {"empty", ""}, {"blank", " \t\u3000"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case gets a session and a user message of its own, because a turn that already received
    // a reply in one case would be refused in the next.
    const std::string session_id = "session_null_" + std::to_string(i);
    const std::string user_message = "msg_null_" + std::to_string(i);
    add_turn(session_id, user_message);
    std::optional<db::Message> reply = stop(session_id, user_message, cases[i].client_turn_id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->metadata_json.at("client_turn_id").is_null());
    EXPECT_TRUE(events(session_id).at(0).payload_json.at("client_turn_id").is_null());
  }
}

TEST_F(CancelledReplyTest, OnlyTheTurnsOwnUserMessageGetsAReply) {
  add_turn("session_other", "msg_other_user");
  // Its turn_id matches neither its own id nor "client-1", so the refusal below comes from the
  // role and not from the check for an existing reply.
  commit_row(message("session_stop", "msg_assistant", "assistant", {{"turn_id", "msg_elsewhere"}}));
  commit_row(message("session_stop", "msg_system", "system", Json::object()));
  // Differs from a valid user message of this session in the tenant alone, which isolates the
  // tenant check.
  db::Message foreign = message("session_stop", "msg_foreign_tenant", "user", Json::object());
  foreign.tenant_id = "tenant_other";
  commit_row(foreign);

  // The ids fail for different reasons, in order: empty, no such row, wrong role twice, another
  // session, another tenant.
  for (const char* id : {"", "msg_missing", "msg_assistant", "msg_system", "msg_other_user", "msg_foreign_tenant"}) {
    SCOPED_TRACE(id);
    db::Session s = database_.db.session();
    AgentLoop loop(s, context());
    db::ChatSession chat = *s.find<db::ChatSession>("session_stop");
    EXPECT_FALSE(loop._persist_cancelled_assistant_message(kTenant, chat, id, "client-1").has_value());
    // A refusal must leave nothing waiting in the session, since the caller may go on to commit
    // it. The status check below shows that the caller's chat object was not touched either.
    EXPECT_EQ(s.pending_count(), 0u);
    EXPECT_EQ(chat.status, "running");
  }
}

TEST_F(CancelledReplyTest, ATurnThatHasItsReplyGetsNothing) {
  struct Case {
    const char* name;
    const char* role;
    Json metadata;
    std::optional<std::string> client_turn_id;
    bool blocks;
  };
  // The lookup compares the turn's ids with the stored ones after trimming, and across keys:
  // "client-9" stored as turn_id blocks a stop whose client turn id is "client-9". A blank on both
  // sides is no match, because a blank counts as no id. The last case carries the right turn_id,
  // but its role is user, so the stop still writes its reply.
  const std::vector<Case> cases = {
      {"turn id", "assistant", {{"turn_id", kUserMessage}}, std::nullopt, true},
      {"user message id, padded", "assistant", {{"user_message_id", "  msg_user_turn "}}, std::nullopt, true},
      {"client turn id", "assistant", {{"client_turn_id", "client-9"}}, " client-9 ", true},
      {"client turn id as the turn id", "assistant", {{"turn_id", "client-9"}}, "client-9", true},
      {"another turn", "assistant", {{"turn_id", "msg_earlier"}, {"client_turn_id", "client-1"}}, "client-9", false},
      {"a blank id is no match", "assistant", {{"client_turn_id", " "}}, " ", false},
      {"a user message is no reply", "user", {{"turn_id", kUserMessage}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commit_row(message("session_stop", "msg_existing", c.role, c.metadata));
    std::optional<db::Message> reply = stop("session_stop", kUserMessage, c.client_turn_id);
    EXPECT_EQ(reply.has_value(), !c.blocks);
    // A successful stop leaves two events, the created reply and the state change; a blocked one
    // must leave none.
    EXPECT_EQ(events("session_stop").size(), c.blocks ? 0u : 2u);

    db::Session s = database_.db.session();
    // The next case inserts "msg_existing" again and counts events from zero, so all but the user
    // message is removed. The session row is not reset: its status may already be active, which
    // does not matter, as the stop does not look at the status to decide.
    s.execute("DELETE FROM messages WHERE session_id = ? AND id <> ?", {"session_stop", kUserMessage});
    s.execute("DELETE FROM agent_events WHERE session_id = ?", {"session_stop"});
  }
}

// Two stop writers (the cancel route and the turn's own stop) on two connections, released at the same moment.
// Each one's "no reply yet" test and its commit are apart by a write, so without the reply lock both would often
// pass the test; many rounds make a lost race show up.
TEST_F(CancelledReplyTest, TwoSimultaneousStopWritersLeaveOneReply) {
  constexpr int kRounds = 40;
  // Taken before the first round, as the baseline for the check that the rounds leave no lock
  // entries behind.
  const std::size_t locks_before = reply_lock_registry_size();
  for (int round = 0; round < kRounds; ++round) {
    const std::string session_id = "session_race_" + std::to_string(round);
    const std::string user_message = "msg_race_" + std::to_string(round);
    add_turn(session_id, user_message);

    // Both threads block until the second one arrives, so thread start-up time does not decide
    // which writer goes first.
    std::latch start(2);
    // Each thread writes only the element at its own index, and the main thread reads them after
    // join, so no further synchronisation is needed.
    int written[2] = {0, 0};
    std::string failure[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        // An exception that escaped a thread's function would end the whole process. Its text is
        // kept and asserted on the main thread instead.
        try {
          start.arrive_and_wait();
          // One writer stops by the server turn id, the other by the client turn id as well.
          written[w] =
              stop(session_id, user_message, w == 0 ? std::nullopt : std::optional<std::string>("client-r")) ? 1 : 0;
        } catch (const std::exception& e) {
          failure[w] = e.what();
        }
      });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(failure[0] + failure[1], "");

    SCOPED_TRACE("round " + std::to_string(round));
    // Either writer may win, so only the sum is fixed: 1 and 0, or 0 and 1.
    EXPECT_EQ(written[0] + written[1], 1);
    ASSERT_EQ(assistant_messages(session_id).size(), 1u);
    int created = 0;
    // Counted by type, because the winning stop also records a session_state_changed event.
    for (const db::AgentEvent& e : events(session_id)) created += e.event_type == "assistant_message_created";
    ASSERT_EQ(created, 1);
  }
  // Each round locks a new session id, so entries kept after their last use would leave the
  // registry up to 40 larger than at the start.
  EXPECT_EQ(reply_lock_registry_size(), locks_before);
}

TEST_F(CancelledReplyTest, AStopIsFoundByAnyOfTheTurnsIds) {
  // Stores and commits one event directly, without a stop, so that type, session and payload keys
  // can be varied one at a time.
  auto add_event = [&](const std::string& session_id, const std::string& type, const Json& payload) {
    db::Session s = database_.db.session();
    db::AgentEvent e;
    e.tenant_id = kTenant;
    e.session_id = session_id;
    e.event_type = type;
    e.payload_json = payload;
    s.insert(e);
    s.commit();
  };
  // The stored id has a space on both sides while the lookup below passes " client-4"; the two
  // meet only because both are trimmed to "client-4".
  add_event("session_stop", "stream_cancelled", {{"phase", "cancelled"}, {"client_turn_id", " client-4 "}});
  add_event("session_stop", "stream_end", {{"turn_id", "msg_ended"}});
  add_event("session_elsewhere", "stream_cancelled", {{"turn_id", "msg_elsewhere"}});
  // Carries the id under user_message_id alone, so finding it shows that a turn_id key is not
  // required.
  add_event("session_stop", "stream_cancelled", {{"user_message_id", "msg_by_user_id"}});

  db::Session s = database_.db.session();
  struct Case {
    std::vector<std::string> ids;
    bool found;
  };
  // The last case passes blank ids directly instead of through turn_ids, to show that the lookup
  // itself ignores them.
  const std::vector<Case> cases = {
      {turn_ids("msg_unknown", " client-4"), true},     {turn_ids("msg_by_user_id", std::nullopt), true},
      {turn_ids("msg_ended", std::nullopt), false},      // another kind of event
      {turn_ids("msg_elsewhere", std::nullopt), false},  // another session
      {turn_ids("msg_unknown", "client-5"), false},     {{"", " "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(turn_has_stream_cancelled(s, kTenant, "session_stop", c.ids), c.found);
  }
  // The same id was found above for kTenant, so only the tenant can make this lookup fail.
  EXPECT_FALSE(turn_has_stream_cancelled(s, "tenant_other", "session_stop", turn_ids("msg_by_user_id", std::nullopt)));
}

}  // namespace
}  // namespace quorvia::core
