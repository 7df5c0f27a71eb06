// The streamed turn's parts on a real database: frames, the rowid cursor, the stop and interruption bookkeeping,
// the relay's clock (heartbeats, idle interruption, wake-ups) and the worker around a scripted turn.
#include "app/api/chat_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/turn_guard.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/http/sse.h"
#include "app/observability/spans.h"
#include "app/testing/eventually.h"
#include "app/testing/temp_database.h"

namespace quorvia::api {
namespace chat_stream_test {

using namespace std::chrono_literals;

constexpr const char* kTenant = "tenant_stream";
constexpr const char* kSession = "session_stream";
// A turn can be named by either of two ids: its user message's id, or the id the client chose for
// it. Both must lead to the same turn, and stored rows carry the message id as "turn_id" whichever
// one the caller used.
constexpr const char* kUserMessage = "msg_turn_user";
constexpr const char* kClientTurn = "client-turn-1";

// Frames written by a relay; can play a client that leaves after some frames.
class FrameCollector : public http::StreamWriter {
 public:
  // close_after is the number of writes accepted, not the index of the refused one: with 1, the
  // first frame is kept and the second write returns false, which makes the relay return. The
  // default is large enough that nothing is refused.
  explicit FrameCollector(std::size_t close_after = SIZE_MAX) : close_after_(close_after) {}
  bool write(std::string_view bytes) override {
    // The relay often writes from its own thread while the test polls frames(), so both sides take
    // the mutex.
    std::lock_guard lock(mutex_);
    if (writes_ >= close_after_) return false;
    ++writes_;
    text_ += bytes;
    return true;
  }
  // Stays true even once writes are refused, so a departed client shows itself to the relay only
  // through a failed write.
  bool is_open() const override { return true; }
  std::vector<http::sse::Frame> frames() const {
    std::lock_guard lock(mutex_);
    return http::sse::parse_frames(text_);
  }
  // Takes no lock of its own, because frames() already does and std::mutex is not recursive. A
  // frame without an event name is listed as an empty string.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f.event.value_or(""));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::size_t writes_ = 0;
  std::size_t close_after_;
};

// Builds a row without storing it. The session is fixed to kSession, so a row for another session
// needs its session_id overwritten afterwards. Without a given time, created_at keeps the model's
// own default.
db::AgentEvent row(const std::string& type, const Json& payload, std::optional<Timestamp> at = std::nullopt) {
  db::AgentEvent e;
  e.tenant_id = kTenant;
  e.session_id = kSession;
  e.event_type = type;
  e.payload_json = payload;
  if (at) e.created_at = *at;
  return e;
}

class ChatStreamTest : public ::testing::Test {
 protected:
  // The session starts as "running", as in the middle of a turn, so that a test can tell a move to
  // "active" from a session left untouched.
  ChatStreamTest() {
    db::Session s = database_.db.session();
    db::Tenant tenant;
    tenant.id = kTenant;
    tenant.name = kTenant;
    s.insert(tenant);
    db::ChatSession chat;
    chat.id = kSession;
    chat.tenant_id = kTenant;
    chat.user_id = "user_1";
    chat.status = "running";
    s.insert(chat);
    s.commit();
  }
  // The body of a destructor runs before the members are destroyed, so this wait keeps database_
  // alive until background workers have finished with it. A worker that hangs fails the test after
  // ten seconds.
  ~ChatStreamTest() override { EXPECT_TRUE(wait_stream_workers_ended(10s)); }

  // The user message of a turn and its "user_message_received" row, as the agent loop stores them.
  void add_turn(const std::string& message_id, const std::optional<std::string>& client_turn_id) {
    db::Session s = database_.db.session();
    db::Message m;
    m.id = message_id;
    m.tenant_id = kTenant;
    m.session_id = kSession;
    m.role = "user";
    m.content = "你好";
    s.insert(m);
    Json payload{{"message_id", message_id}, {"turn_id", message_id}, {"user_message_id", message_id}};
    // The key is present even without a client id, with a JSON null as its value, so code that
    // reads the payload meets null rather than a missing key.
    payload["client_turn_id"] = client_turn_id ? Json(*client_turn_id) : Json(nullptr);
    s.insert(row("user_message_received", payload));
    s.commit();
  }

  // Uses a session of its own and commits before returning, so the row is there for a relay or
  // worker on another thread. The returned copy lets a test compare the stored id and creation
  // time.
  db::AgentEvent commit_row(const std::string& type, const Json& payload = Json::object(),
                            std::optional<Timestamp> at = std::nullopt) {
    db::Session s = database_.db.session();
    db::AgentEvent e = row(type, payload, at);
    s.insert(e);
    s.commit();
    return e;
  }

  // Ordered by rowid, that is by insertion, so [0] is the row stored first and back() the one
  // stored last, whatever their created_at says.
  std::vector<db::AgentEvent> stored(const std::string& type) {
    db::Session s = database_.db.session();
    return s.query<db::AgentEvent>().where("session_id", kSession).where("event_type", type).order_by_rowid().all();
  }
  // No order is asked for, so tests index the result only when it holds a single reply and
  // otherwise check its size or each element alike.
  std::vector<db::Message> replies() {
    db::Session s = database_.db.session();
    return s.query<db::Message>().where("session_id", kSession).where("role", "assistant").all();
  }
  // Dereferences the lookup without a check. This holds because the constructor inserts the
  // session and the tests' clean-ups delete only events and messages.
  db::ChatSession chat() {
    db::Session s = database_.db.session();
    return *s.find<db::ChatSession>(kSession);
  }
  void set_status(const std::string& status) {
    db::Session s = database_.db.session();
    db::ChatSession row = *s.find<db::ChatSession>(kSession);
    row.status = status;
    // Only the status column is written, so a summary stored by an earlier step is kept.
    s.update(row, {"status"});
    s.commit();
  }

  // By default the request names the fixture's session and client turn. Passing std::nullopt for
  // either one plays a client that sent none.
  static session::ChatTurnRequest request(std::optional<std::string> session_id = std::string(kSession),
                                          std::optional<std::string> client_turn_id = std::string(kClientTurn)) {
    session::ChatTurnRequest r;
    r.tenant_id = kTenant;
    r.user_id = "user_1";
    r.session_id = std::move(session_id);
    r.client_turn_id = std::move(client_turn_id);
    r.message = "你好";
    return r;
  }

  ChatStreamContext context(RelayTimings timings = fast_timings(), ChatTurnEngine engine = {}) {
    return ChatStreamContext{database_.db, std::move(engine), timings};
  }
  // The values are, in order, the poll pause, the heartbeat interval, the idle limit and the
  // longest wait for the session to be known. With ten minutes for heartbeat and idle, neither
  // fires during a test, so exact lists of frames stay predictable.
  static RelayTimings fast_timings() { return RelayTimings{5ms, 10min, 10min, 2s}; }

  testing::TempDatabase database_{testing::DbSchema::kInitialized};
};

// ---- frames ----

TEST(ChatStreamFrames, RowFrameCarriesIdAliasEnvelopeAndStoredKeys) {
  struct Case {
    const char* stored_type;
    const char* name;
  };
  // The first two types are renamed on the way out, and the third passes through under its stored
  // name.
  for (const Case& c : {Case{"router_decision_created", "router_decision"}, Case{"stream_status", "status"},
                        Case{"stream_delta", "stream_delta"}}) {
    db::AgentEvent e;
    e.id = "evt_0123456789abcdef";
    e.session_id = "session_x";
    e.event_type = c.stored_type;
    e.created_at = *timefmt::parse("2026-12-15T06:43:09.123456");
    // "provider" collides with the envelope's default "skill" on purpose: the stored value wins
    // but keeps the envelope's position in the output, while "text" is new and goes last.
    e.payload_json = Json{{"provider", "model"}, {"text", "你好\n世界"}};
    const std::string frame = sse_frame(e);
    // The line break in the text has to leave as the two characters \n inside the JSON. A raw one
    // would split the data line, since server-sent events are delimited by line breaks.
    EXPECT_EQ(frame, std::string("id: evt_0123456789abcdef\nevent: ") + c.name + "\ndata: {\"kind\":\"" + c.name +
                         "\",\"sessionId\":\"session_x\",\"timestamp\":\"2026-12-15T06:43:09.123456\","
                         "\"provider\":\"model\",\"text\":\"你好\\n世界\"}\n\n");
  }
}

// In server-sent events, an event without an id leaves the client's last event id as it was, so
// heartbeats do not disturb the position set by the stored rows.
TEST(ChatStreamFrames, HeartbeatHasNoIdLine) {
  EXPECT_EQ(heartbeat_frame("session_x"),
            "event: heartbeat\ndata: {\"phase\":\"relay\",\"sessionId\":\"session_x\"}\n\n");
}

TEST(ChatStreamFrames, ReplyChunksCountCharacters) {
  std::string text;
  // Each of these characters takes three bytes in UTF-8, so the text is 291 bytes but 97
  // characters. Cutting at 96 bytes would give four chunks, while cutting at 96 characters gives
  // one full chunk and a single character left over.
  for (int i = 0; i < 97; ++i) text += "字";
  std::vector<std::string> chunks = reply_chunks(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(text::length(chunks[0]), 96u);
  EXPECT_EQ(chunks[1], "字");
  EXPECT_TRUE(reply_chunks("").empty());
  // A text of exactly one chunk's length yields one chunk, with no empty one after it: the loop's
  // index moves from 0 to 96 and stops.
  EXPECT_EQ(reply_chunks(std::string(96, 'a')).size(), 1u);
}

// ---- cursor ----

TEST_F(ChatStreamTest, CursorSkipsSpanRowsAndFollowsCommitOrderNotCreationTime) {
  const db::AgentEvent first = commit_row("stream_delta", {{"delta", "a"}});
  commit_row("llm_call_started");
  db::Session s = database_.db.session();
  // The start lies after everything stored so far, the span row included, so a relay that begins
  // here sends only what is committed later.
  const std::int64_t cursor = session_cursor_start(s, kTenant, kSession);
  // Committed after the cursor by another connection, but created earlier than every row relayed so far.
  const db::AgentEvent late = commit_row("memory_job_enqueued", Json::object(), first.created_at - 1h);
  const db::AgentEvent next = commit_row("stream_delta", {{"delta", "b"}});

  // Four rows exist by now: two deltas, the span row and the backdated job row. Reading from 0
  // returns all but the span row.
  auto all = events_after_cursor(s, kTenant, kSession, 0);
  ASSERT_EQ(all.size(), 3u);  // the span row is not relayed
  EXPECT_EQ(all[0].second.id, first.id);
  // The backdated row comes first because it was inserted first. A cursor based on created_at
  // would have skipped it, as it is an hour older than a row already passed.
  auto after = events_after_cursor(s, kTenant, kSession, cursor);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second.id, late.id);
  EXPECT_EQ(after[1].second.id, next.id);
  // The cursor is exclusive: reading from the rowid of the last row returns nothing, which is what
  // stops the relay from sending a row twice.
  EXPECT_TRUE(events_after_cursor(s, kTenant, kSession, after[1].first).empty());
  EXPECT_TRUE(events_after_cursor(s, "tenant_other", kSession, 0).empty());
}

TEST_F(ChatStreamTest, OnePassReadsAtMost200Rows) {
  db::Session s = database_.db.session();
  // The payload numbers the rows from 0, so a full page must end at 199 and leave rows 200 to 204
  // for the next read.
  for (int i = 0; i < 205; ++i) s.insert(row("stream_delta", {{"i", i}}));
  s.commit();
  auto page = events_after_cursor(s, kTenant, kSession, 0);
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.back().second.payload_json["i"], 199);
  // The relay copes with a longer backlog because it ends only after a pass that sent nothing:
  // with 205 rows waiting it sends 200, then 5, and finds none on the third pass.
  EXPECT_EQ(events_after_cursor(s, kTenant, kSession, page.back().first).size(), 5u);
}

// ---- stops ----

TEST_F(ChatStreamTest, StopByEitherIdWritesOneStopAndOneReply) {
  // Runs the same stop twice, once with the message id and once with the client turn id, and
  // expects identical rows from both.
  for (const char* id : {kUserMessage, kClientTurn}) {
    SCOPED_TRACE(id);
    db::Session cleanup = database_.db.session();
    cleanup.execute("DELETE FROM agent_events");
    cleanup.execute("DELETE FROM messages");
    add_turn(kUserMessage, kClientTurn);

    db::Session s = database_.db.session();
    std::optional<db::Message> reply = persist_chat_turn_cancelled(s, kTenant, kSession, id, "user_1");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->content, "已停止生成");
    // Twice: the stop is known and its reply exists.
    EXPECT_FALSE(persist_chat_turn_cancelled(s, kTenant, kSession, id, "user_1").has_value());

    auto stops = stored("stream_cancelled");
    ASSERT_EQ(stops.size(), 1u);
    // Compares the whole object, so an extra key would fail as well. The turn id is the message id
    // even when the stop came in under the client's id.
    EXPECT_EQ(stops[0].payload_json, (Json{{"turn_id", kUserMessage},
                                           {"user_message_id", kUserMessage},
                                           {"client_turn_id", kClientTurn},
                                           {"phase", "cancelled"},
                                           {"text", "已停止生成"},
                                           {"cancelled_by_user_id", "user_1"}}));
    auto created = stored("assistant_message_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].payload_json["status"], "cancelled");
    EXPECT_EQ(created[0].payload_json["message_id"], reply->id);
    // The reply is placed one microsecond after the stop, so that sorting by creation time also
    // shows the stop before its reply.
    EXPECT_EQ(created[0].created_at, stops[0].created_at + 1us);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0].metadata_json["status"], "cancelled");
    // The status moves without a "session_state_changed" row, so neither clients nor later readers
    // of the events see a separate state change for a stop.
    EXPECT_TRUE(stored("session_state_changed").empty());
    EXPECT_EQ(chat().status, "active");
    EXPECT_EQ(chat().summary, "最近回复：已停止生成");
  }
}

TEST_F(ChatStreamTest, StopOfUnknownTurnRecordsTheStopWithoutReply) {
  // A session waiting for a human stays in the human queue.
  for (const auto& [before, after] : {std::pair{"running", "active"}, std::pair{"handoff", "handoff"}}) {
    SCOPED_TRACE(before);
    set_status(before);
    // Each round uses its own id, because a stop already recorded for the same turn would not be
    // written again.
    const std::string ghost = std::string("ghost-turn-") + before;
    db::Session s = database_.db.session();
    // The spaces around the id are trimmed before it is stored. With no user message to resolve
    // it, the trimmed id serves as both the turn id and the client turn id.
    EXPECT_FALSE(persist_chat_turn_cancelled(s, kTenant, kSession, "  " + ghost + " ", "user_1").has_value());
    auto stops = stored("stream_cancelled");
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back().payload_json["turn_id"], ghost);
    EXPECT_EQ(stops.back().payload_json["client_turn_id"], ghost);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(chat().status, after);
  }
  // A blank id records nothing.
  db::Session s = database_.db.session();
  EXPECT_FALSE(persist_chat_turn_cancelled(s, kTenant, kSession, "  ", "user_1").has_value());
  // Two stops, one from each round of the loop, show that the blank id added none.
  EXPECT_EQ(stored("stream_cancelled").size(), 2u);
}

TEST_F(ChatStreamTest, NeitherAStopNorAnInterruptionMovesASessionOutOfHandoff) {
  set_status("handoff");
  add_turn(kUserMessage, kClientTurn);
  db::Session s = database_.db.session();
  ASSERT_TRUE(persist_chat_turn_cancelled(s, kTenant, kSession, kClientTurn, "user_1").has_value());
  EXPECT_EQ(chat().status, "handoff");
  // The summary follows the new reply even though the status is held back; the two are updated
  // independently.
  EXPECT_EQ(chat().summary, "最近回复：已停止生成");

  add_turn("msg_interrupted", "client-turn-2");
  EXPECT_TRUE(persist_chat_turn_interrupted(s, kTenant, kSession, "client-turn-2", "late"));
  EXPECT_EQ(chat().status, "handoff");
  EXPECT_EQ(chat().summary, "最近回复：本次响应中断，请重试发送。");
  EXPECT_EQ(replies().size(), 2u);
}

TEST_F(ChatStreamTest, StopOfAnsweredTurnWritesNothing) {
  add_turn(kUserMessage, kClientTurn);
  // The reply's row is enough to count the turn as over, even without a "complete" row. A stop
  // that arrives after it leaves no trace, so the session's status also stays as the turn had it.
  commit_row("assistant_message_created", {{"message_id", "msg_reply"}, {"turn_id", kUserMessage}});
  db::Session s = database_.db.session();
  EXPECT_FALSE(persist_chat_turn_cancelled(s, kTenant, kSession, kClientTurn, "user_1").has_value());
  EXPECT_TRUE(stored("stream_cancelled").empty());
  EXPECT_EQ(chat().status, "running");
}

TEST_F(ChatStreamTest, StopAlreadyRecordedByTheTurnGetsItsReplyAfterThatRow) {
  add_turn(kUserMessage, kClientTurn);
  // This stop names the turn by "turn_id" alone, without the other keys a full stop row carries,
  // and must still be recognised as this turn's stop.
  const db::AgentEvent stop = commit_row("stream_cancelled", {{"turn_id", kUserMessage}});
  db::Session s = database_.db.session();
  ASSERT_TRUE(persist_chat_turn_cancelled(s, kTenant, kSession, kUserMessage, "user_1").has_value());
  EXPECT_EQ(stored("stream_cancelled").size(), 1u);
  ASSERT_EQ(replies().size(), 1u);
  // The reply's time is derived from the stop row already stored, not from the moment of this
  // call, so the reply stays next to its stop however late it is added.
  EXPECT_EQ(replies()[0].created_at, stop.created_at + 1us);
}

// ---- interruptions ----

TEST_F(ChatStreamTest, InterruptionIsRecordedOnceAndNeverAfterATerminalRow) {
  add_turn(kUserMessage, kClientTurn);
  db::Session s = database_.db.session();
  // Longer than the limit of 2000, so the stored reason must be cut. The text is plain ASCII,
  // which makes its size in bytes equal to its length in characters.
  const std::string long_reason(2100, 'r');
  // The optional last argument is merged into the row's top level, next to the standard keys, and
  // does not form a nested object.
  EXPECT_TRUE(persist_chat_turn_interrupted(s, kTenant, kSession, kClientTurn, long_reason,
                                            Json{{"error_type", "std::runtime_error"}}));
  // The return value tells whether this call ended the turn, so the second call gives false and
  // its reason "again" is dropped.
  EXPECT_FALSE(persist_chat_turn_interrupted(s, kTenant, kSession, kClientTurn, "again"));
  auto rows = stored("stream_interrupted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload_json["turn_id"], kUserMessage);
  EXPECT_EQ(rows[0].payload_json["client_turn_id"], kClientTurn);
  EXPECT_EQ(rows[0].payload_json["phase"], "interrupted");
  EXPECT_EQ(rows[0].payload_json["text"], "响应生成中断");
  EXPECT_EQ(rows[0].payload_json["reason"].get<std::string>().size(), 2000u);
  EXPECT_EQ(rows[0].payload_json["error_type"], "std::runtime_error");
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].content, "本次响应中断，请重试发送。");
  EXPECT_EQ(replies()[0].metadata_json["status"], "interrupted");
  EXPECT_EQ(chat().summary, "最近回复：本次响应中断，请重试发送。");
  EXPECT_EQ(chat().status, "active");

  // A stopped turn, a finished one, a failed one: each has its terminal row.
  for (const char* terminal : {"stream_cancelled", "complete", "error_occurred"}) {
    const std::string id = std::string("msg_") + terminal;
    // These turns have no client id and are found by their message id. The terminal row names them
    // through "user_message_id", a key that must count as well as "turn_id" does.
    add_turn(id, std::nullopt);
    commit_row(terminal, {{"user_message_id", id}});
    EXPECT_FALSE(persist_chat_turn_interrupted(s, kTenant, kSession, id, "late")) << terminal;
  }
  EXPECT_FALSE(persist_chat_turn_interrupted(s, kTenant, kSession, " ", "blank"));
  EXPECT_EQ(stored("stream_interrupted").size(), 1u);
}

// ---- relay ----

TEST_F(ChatStreamTest, RelaySendsNewRowsInOrderAndEndsOnceTheWorkerIsDone) {
  // Committed before the cursor is taken below, so this row must be missing from the frames.
  commit_row("stream_delta", {{"delta", "old"}});
  db::Session s = database_.db.session();
  auto state = std::make_shared<StreamTurnState>(request(), session_cursor_start(s, kTenant, kSession));
  state->set_known_session(kSession);
  commit_row("router_decision_created", {{"action", "start"}});
  commit_row("llm_call_finished");
  commit_row("stream_status", {{"phase", "responding"}});
  // With the worker marked done beforehand, the relay can run on the test's own thread: its first
  // pass sends the two visible rows, the second sends none, and that ends the loop.
  state->mark_worker_done();

  FrameCollector out;
  relay_stream_events(state, context(), out);
  auto frames = out.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].event, "router_decision");
  EXPECT_EQ(Json::parse(*frames[0].data)["kind"], "router_decision");
  EXPECT_EQ(frames[1].event, "status");
  EXPECT_TRUE(frames[1].id.has_value());
}

TEST_F(ChatStreamTest, RelayWakesOnNotificationBeforeItsPoll) {
  auto state = std::make_shared<StreamTurnState>(request(), 0);
  state->set_known_session(kSession);
  FrameCollector out;
  // The relay's own pause is ten minutes: the row can only arrive within the wait below if the notification woke it.
  RelayTimings slow_poll{10min, 10min, 10min, 1s};
  std::thread relay([&] { relay_stream_events(state, context(slow_poll), out); });
  std::this_thread::sleep_for(50ms);  // the relay is in its long pause
  commit_row("stream_delta", {{"delta", "x"}});
  // Comes after the commit, since a relay woken earlier could read no row and go back to its
  // ten-minute pause.
  notify_session_rows(kSession);
  EXPECT_TRUE(testing::eventually([&] { return out.frames().size() == 1; }, 30s));
  // The relay is back in its long pause after sending the frame, so the join below returns
  // promptly only if marking the worker done wakes it too.
  state->mark_worker_done();
  relay.join();
}

// An ended turn leaves no entry behind in the wake registry (its weak pointer would hold the state's memory until
// some later turn followed a session), while the relays still running on the session keep theirs and are woken.
TEST(ChatStreamWakeRegistry, AnEndedStateDropsItsEntryAndLeavesTheOthersFollowing) {
  // A session name of its own keeps the entry counts apart from states that other tests register
  // under the fixture's session.
  const std::string session = "session_wake_registry";
  session::ChatTurnRequest request;
  request.tenant_id = "tenant_stream";
  request.session_id = session;
  auto first = std::make_shared<StreamTurnState>(request, 0);
  auto second = std::make_shared<StreamTurnState>(request, 0);
  first->set_known_session(session);
  second->set_known_session(session);
  EXPECT_EQ(session_follower_entries(session), 2u);

  // This is the only owner, so the state is destroyed here, and the count on the next line shows
  // that its entry went with it.
  first.reset();
  EXPECT_EQ(session_follower_entries(session), 1u);
  const std::uint64_t seen = second->wake_count();
  notify_session_rows(session);
  // Exactly one more, so a single notification reaches the remaining follower once.
  EXPECT_EQ(second->wake_count(), seen + 1);

  second.reset();
  EXPECT_EQ(session_follower_entries(session), 0u);
}

TEST_F(ChatStreamTest, IdleRelayRecordsOneInterruptionBetweenHeartbeatsAndKeepsRelaying) {
  add_turn(kUserMessage, kClientTurn);
  db::Session s = database_.db.session();
  // The cursor starts after the row from add_turn, so that row is not sent and the first frames
  // can only be heartbeats. The count before the idle limit relies on this.
  auto state = std::make_shared<StreamTurnState>(request(), session_cursor_start(s, kTenant, kSession));
  state->set_known_session(kSession);
  FrameCollector out;
  std::thread relay([&] { relay_stream_events(state, context(RelayTimings{5ms, 20ms, 300ms, 1s}), out); });

  ASSERT_TRUE(testing::eventually([&] { return stored("stream_interrupted").size() == 1; }, 5s));
  // Waits until the reply's row has gone out and not merely been stored, so that the late row
  // committed below is sure to come third.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto ev = out.events();
        return std::count(ev.begin(), ev.end(), "assistant_message_created") == 1;
      },
      5s));
  // The worker's late rows still go out, then the stream ends.
  commit_row("stream_delta", {{"delta", "late"}});
  // Must follow the commit. The relay ends on the first empty pass after this mark, so a row
  // committed later could be lost.
  state->mark_worker_done();
  relay.join();

  auto frames = out.frames();
  std::vector<std::string> rows;
  int heartbeats_before_idle = 0;
  for (const auto& f : frames) {
    if (f.event == "heartbeat") {
      EXPECT_FALSE(f.id.has_value());
      EXPECT_EQ(Json::parse(*f.data), (Json{{"phase", "relay"}, {"sessionId", kSession}}));
      // Counts heartbeats only until the first stored row appears, that is, during the first idle
      // period.
      if (rows.empty()) ++heartbeats_before_idle;
    } else {
      rows.push_back(*f.event);
    }
  }
  // Heartbeats came every 20 ms but did not hold the 300 ms idle deadline off.
  EXPECT_GE(heartbeats_before_idle, 2);
  // The interruption's own rows start a new idle period. Should that one run out as well, nothing
  // is added, because the turn already has its terminal row.
  EXPECT_EQ(rows, (std::vector<std::string>{"stream_interrupted", "assistant_message_created", "stream_delta"}));
  EXPECT_EQ(stored("stream_interrupted")[0].payload_json["reason"],
            "stream relay timed out waiting for terminal event");
}

TEST_F(ChatStreamTest, IdleRelayWithoutClientTurnIdRecordsNothing) {
  add_turn(kUserMessage, std::nullopt);
  auto state = std::make_shared<StreamTurnState>(request(kSession, std::nullopt), 0);
  state->set_known_session(kSession);
  FrameCollector out;
  // With an idle limit of 30 ms, the sleep of 150 ms covers several idle periods. Each one reaches
  // the code that records a timeout, which returns early because there is no client turn id.
  std::thread relay([&] { relay_stream_events(state, context(RelayTimings{5ms, 10min, 30ms, 1s}), out); });
  std::this_thread::sleep_for(150ms);
  state->mark_worker_done();
  relay.join();
  EXPECT_TRUE(stored("stream_interrupted").empty());
  // The cursor starts at 0, so the row from add_turn is relayed. It is the only frame, since the
  // heartbeat interval is ten minutes.
  EXPECT_EQ(out.events(), (std::vector<std::string>{"user_message_received"}));
}

TEST_F(ChatStreamTest, RelayWithoutKnownSessionWaitsThenEndsWithoutFrame) {
  auto state = std::make_shared<StreamTurnState>(request(std::nullopt), 0);
  state->mark_worker_done();
  FrameCollector out;
  const auto start = std::chrono::steady_clock::now();
  relay_stream_events(state, context(RelayTimings{5ms, 10min, 10min, 100ms}), out);
  // Marking the worker done does not cut the wait for the session short: the relay sits out the
  // full 100 ms before it looks at the mark. It then ends without a frame, having no session to
  // name in one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(out.frames().empty());
}

// ---- worker ----

// A turn that stores what the agent loop stores, in the same order, and hands each row out once committed.
struct ScriptedTurn {
  // Runs on the worker's thread, after the user's message has been committed and before the
  // closing rows. It may store rows, block or throw, and each test uses it to shape its turn.
  std::function<void(db::Session&, const core::StreamSink&, const std::string& session_id)> middle;
  // When false, the turn returns without a reply or terminal row, as one that ended early would.
  bool finish = true;

  ChatTurnEngine engine() const {
    ChatTurnEngine e;
    // The engine keeps a copy, so it can outlive this object, and changes made to the script after
    // engine() have no effect on it. Whatever "middle" captures by reference must still live until
    // the worker ends.
    auto self = *this;
    e.run_stream = [self](db::Session& s, const session::ChatTurnRequest& request, const core::StreamSink& sink) {
      // The request must name a session, as the optional is dereferenced unchecked.
      const std::string session_id = *request.session_id;
      auto yield = [&](const std::string& type, Json payload, bool store = true) {
        Json data{{"kind", type}, {"sessionId", session_id}};
        // Payload keys are laid over the two envelope keys and would replace them if they had the
        // same name.
        for (auto it = payload.begin(); it != payload.end(); ++it) data[it.key()] = it.value();
        if (store) {
          // row() files the event under kSession whatever the request says, so scripted turns only
          // fit requests for that session.
          db::AgentEvent e = row(type, payload);
          s.insert(e);
          // Commits before the event is handed to the sink, so whoever is woken by the sink can
          // already read the row.
          s.commit();
        }
        sink(core::StreamEvent{type, data});
      };
      db::Message m;
      m.id = kUserMessage;
      m.tenant_id = kTenant;
      m.session_id = session_id;
      m.role = "user";
      m.content = request.message;
      // Not committed on its own: the commit inside the next yield stores the message and its
      // event together, so neither is visible without the other.
      s.insert(m);
      yield("user_message_received", {{"message_id", kUserMessage},
                                      {"turn_id", kUserMessage},
                                      {"user_message_id", kUserMessage},
                                      {"client_turn_id", request.client_turn_id ? Json(*request.client_turn_id)
                                                                                : Json(nullptr)}});
      if (self.middle) self.middle(s, sink, session_id);
      if (self.finish) {
        yield("stream_end", {{"turn_id", kUserMessage}});
        yield("assistant_message_created", {{"turn_id", kUserMessage}});
        // Handed out without being stored. The relay sends only stored rows, so a "complete" frame
        // proves that the worker wrote this one itself.
        yield("complete", {{"reply", "好"}, {"session_id", session_id}}, false);
      }
    };
    return e;
  }
};

TEST_F(ChatStreamTest, WorkerRelaysTheTurnStoresSpanRowsAndFreesTheGuard) {
  // The lease is moved into the worker, which holds it for the whole turn. Only the worker's end
  // may free the session for another turn.
  core::TurnGuardLease guard = core::TurnGuardLease::try_acquire(kTenant, kSession);
  ASSERT_TRUE(guard.admitted());
  ScriptedTurn turn;
  turn.middle = [](db::Session&, const core::StreamSink&, const std::string&) {
    // Emitted without ids and without a database session. The worker picks the event up and stores
    // it with the turn's three ids added.
    observability::emit_span_event("llm_call_started", Json{{"span_id", "span_1"}});
  };
  auto state = std::make_shared<StreamTurnState>(request(), 0);
  state->set_known_session(kSession);
  ChatStreamContext ctx = context(fast_timings(), turn.engine());
  start_stream_worker(state, ctx, std::move(guard));
  FrameCollector out;
  relay_stream_events(state, ctx, out);

  // The span row is absent here although it is stored: the relay's read leaves it out.
  EXPECT_EQ(out.events(),
            (std::vector<std::string>{"user_message_received", "stream_end", "assistant_message_created", "complete"}));
  // The relay returns on the worker's done mark, not on the worker's exit, so the stored span and
  // the guard are checked only after this wait.
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  auto spans = stored("llm_call_started");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].payload_json, (Json{{"span_id", "span_1"},
                                         {"turn_id", kUserMessage},
                                         {"user_message_id", kUserMessage},
                                         {"client_turn_id", kClientTurn}}));
  EXPECT_TRUE(stored("stream_interrupted").empty());
  EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, kSession).admitted());
}

TEST_F(ChatStreamTest, WorkerRecordsAnInterruptionWhenTheTurnFailsOrEndsEarly) {
  struct Case {
    const char* name;
    bool throws;
    const char* reason;
  };
  // In the second case "middle" stays empty and the engine simply returns, so the worker has to
  // notice by itself that no terminal row was written.
  for (const Case& c :
       {Case{"throws", true, "模型炸了"}, Case{"ends early", false, "stream worker ended before terminal event"}}) {
    SCOPED_TRACE(c.name);
    db::Session cleanup = database_.db.session();
    cleanup.execute("DELETE FROM agent_events");
    cleanup.execute("DELETE FROM messages");
    ScriptedTurn turn;
    turn.finish = false;
    if (c.throws) {
      turn.middle = [](db::Session&, const core::StreamSink&, const std::string&) {
        throw std::runtime_error("模型炸了");
      };
    }
    auto state = std::make_shared<StreamTurnState>(request(), 0);
    state->set_known_session(kSession);
    ChatStreamContext ctx = context(fast_timings(), turn.engine());
    start_stream_worker(state, ctx, core::TurnGuardLease::try_acquire(kTenant, kSession));
    FrameCollector out;
    relay_stream_events(state, ctx, out);

    EXPECT_EQ(out.events(),
              (std::vector<std::string>{"user_message_received", "stream_interrupted", "assistant_message_created"}));
    auto rows = stored("stream_interrupted");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload_json["reason"], c.reason);
    if (c.throws) {
      EXPECT_EQ(rows[0].payload_json["error_type"], "std::runtime_error");
      // The text is built from the exception's type and message, and the reason above is the
      // message alone.
      EXPECT_EQ(rows[0].payload_json["error_traceback"], "std::runtime_error: 模型炸了");
    } else {
      EXPECT_FALSE(rows[0].payload_json.contains("error_type"));
    }
    // The next round acquires the same guard, so this round's worker has to be gone first.
    ASSERT_TRUE(wait_stream_workers_ended(5s));
    EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, kSession).admitted());
  }
}

TEST_F(ChatStreamTest, AWorkerWhoseEndCannotBeStoredTriesAgainThenTheRelayEndsTheStreamItself) {
  struct Case {
    const char* name;
    bool storage_comes_back;
  };
  for (const Case& c : {Case{"storage stays broken", false}, Case{"storage comes back", true}}) {
    SCOPED_TRACE(c.name);
    db::Session setup = database_.db.session();
    setup.execute("DELETE FROM agent_events");
    setup.execute("DELETE FROM messages");
    // As a full disk would: the interruption row cannot be written, everything else reads as before.
    setup.execute(
        "CREATE TRIGGER refuse_end BEFORE INSERT ON agent_events WHEN NEW.event_type = 'stream_interrupted' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    setup.commit();
    std::thread restore;
    ScriptedTurn turn;
    turn.finish = false;
    // Captures "restore" by reference and assigns it on the worker's thread. Reading it after the
    // relay has returned is in order, because the relay ends only once the worker is done, and by
    // then this function has run.
    turn.middle = [&](db::Session&, const core::StreamSink&, const std::string&) {
      if (c.storage_comes_back) {
        restore = std::thread([this] {
          std::this_thread::sleep_for(60ms);  // after the first try, before the second
          database_.db.session().execute("DROP TRIGGER refuse_end");
        });
      }
      throw std::runtime_error("模型炸了");
    };
    auto state = std::make_shared<StreamTurnState>(request(), 0);
    state->set_known_session(kSession);
    RelayTimings timings = fast_timings();
    // The pause doubles: the first try comes right after the throw, the second 150 ms later and
    // the third another 300 ms later. Dropping the trigger after 60 ms therefore lets the second
    // try succeed.
    timings.end_write_retry = 150ms;
    ChatStreamContext ctx = context(timings, turn.engine());
    const auto start = std::chrono::steady_clock::now();
    start_stream_worker(state, ctx, core::TurnGuardLease::try_acquire(kTenant, kSession));
    FrameCollector out;
    relay_stream_events(state, ctx, out);
    if (restore.joinable()) restore.join();

    std::vector<http::sse::Frame> frames = out.frames();
    ASSERT_GE(frames.size(), 2u);
    // The checks from here to the branch hold for both cases. The browser cannot tell a frame
    // built by the relay itself from that of a stored row, as both carry the same keys.
    EXPECT_EQ(frames[1].event, "stream_interrupted");
    const Json data = json::parse(frames[1].data.value_or(""));
    EXPECT_EQ(data["reason"], "模型炸了");
    EXPECT_EQ(data["turn_id"], kUserMessage);
    EXPECT_EQ(data["client_turn_id"], kClientTurn);
    EXPECT_EQ(data["phase"], "interrupted");
    EXPECT_EQ(data["error_type"], "std::runtime_error");
    if (c.storage_comes_back) {
      EXPECT_EQ(out.events(),
                (std::vector<std::string>{"user_message_received", "stream_interrupted", "assistant_message_created"}));
      EXPECT_EQ(stored("stream_interrupted").size(), 1u);
      EXPECT_EQ(replies().size(), 1u);
    } else {
      // Three tries, paused 150 ms and 300 ms, before the relay was handed the end.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
      // No reply frame follows, because the relay makes up only the terminal frame and the reply
      // could not be stored without its interruption.
      EXPECT_EQ(out.events(), (std::vector<std::string>{"user_message_received", "stream_interrupted"}));
      EXPECT_TRUE(stored("stream_interrupted").empty());
      // The next round creates a trigger of the same name, which would fail if this one were still
      // there. In the other case the restoring thread has already dropped it.
      database_.db.session().execute("DROP TRIGGER refuse_end");
    }
    ASSERT_TRUE(wait_stream_workers_ended(5s));
    EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, kSession).admitted());
  }
}

// Unlike the relay's idle timeout, which records nothing without a client turn id, the worker can
// end such a turn through its user message.
TEST_F(ChatStreamTest, AWorkerEndsATurnWithoutClientTurnIdByItsMessage) {
  ScriptedTurn turn;
  turn.finish = false;
  auto state = std::make_shared<StreamTurnState>(request(kSession, std::nullopt), 0);
  state->set_known_session(kSession);
  ChatTurnEngine engine = turn.engine();
  ChatStreamContext ctx = context(fast_timings(), engine);
  start_stream_worker(state, ctx, core::TurnGuardLease::try_acquire(kTenant, kSession));
  FrameCollector out;
  relay_stream_events(state, ctx, out);
  auto rows = stored("stream_interrupted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload_json["turn_id"], kUserMessage);
  EXPECT_EQ(rows[0].payload_json["client_turn_id"], nullptr);
  EXPECT_EQ(replies().size(), 1u);
}

// ---- turns cut by the process's end ----

TEST_F(ChatStreamTest, CutTurnsOfRunningSessionsEachGetOneInterruptionAndReply) {
  add_turn("msg_answered", kClientTurn);
  // The reply's row marks this turn as over, so only the two turns added next count as cut.
  commit_row("assistant_message_created", {{"turn_id", "msg_answered"}});
  add_turn("msg_with_client", "client-turn-2");
  add_turn("msg_without_client", std::nullopt);
  // A session that is not running is left as it is, whatever its rows.
  db::Session s = database_.db.session();
  db::ChatSession idle;
  idle.id = "session_idle";
  idle.tenant_id = kTenant;
  idle.user_id = "user_1";
  idle.status = "active";
  s.insert(idle);
  // An unanswered message in a session that is not running: if sessions were not filtered by
  // status, the count below would be 3.
  db::AgentEvent other = row("user_message_received", {{"message_id", "msg_idle"}});
  other.session_id = "session_idle";
  s.insert(other);
  s.commit();

  // The result is the number of turns ended, not of sessions: both cut turns belong to one
  // session.
  EXPECT_EQ(interrupt_turns_of_running_sessions(database_.db, kServerRestartedReason), 2u);
  auto rows = stored("stream_interrupted");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].payload_json["turn_id"], "msg_with_client");
  EXPECT_EQ(rows[0].payload_json["client_turn_id"], "client-turn-2");
  EXPECT_EQ(rows[1].payload_json["turn_id"], "msg_without_client");
  for (const db::AgentEvent& r : rows) {
    EXPECT_EQ(r.payload_json["reason"], "server_restarted");
    EXPECT_EQ(r.payload_json["text"], kStreamInterruptedText);
  }
  std::vector<db::Message> written = replies();
  ASSERT_EQ(written.size(), 2u);
  for (const db::Message& m : written) EXPECT_EQ(m.content, core::kInterruptedAssistantReply);
  EXPECT_EQ(chat().status, "active");

  // Once ended, a turn is not ended again: neither by a second pass nor by its worker's late interruption.
  EXPECT_EQ(interrupt_cut_turns(database_.db, {{kTenant, kSession}}, kServerStoppedReason), 0u);
  db::Session late = database_.db.session();
  EXPECT_FALSE(persist_chat_turn_interrupted(late, kTenant, kSession, "client-turn-2", "late"));
  EXPECT_EQ(stored("stream_interrupted").size(), 2u);
  EXPECT_EQ(replies().size(), 2u);
}

TEST_F(ChatStreamTest, ARunningSessionWithoutCutTurnsBecomesActive) {
  add_turn(kUserMessage, kClientTurn);
  commit_row("complete", {{"turn_id", kUserMessage}});
  // Nothing is cut, yet the session is still moved on. Otherwise it would stay "running" with no
  // turn behind it.
  EXPECT_EQ(interrupt_turns_of_running_sessions(database_.db, kServerRestartedReason), 0u);
  EXPECT_TRUE(stored("stream_interrupted").empty());
  EXPECT_EQ(chat().status, "active");
  set_status("handoff");
  add_turn("msg_2", std::nullopt);
  // A named session is handled whatever its status, so the turn is ended and counted while the
  // session stays in "handoff".
  EXPECT_EQ(interrupt_cut_turns(database_.db, {{kTenant, kSession}}, kServerStoppedReason), 1u);
  EXPECT_EQ(chat().status, "handoff");
}

TEST_F(ChatStreamTest, ClientGoneMidStreamDoesNotStopTheTurn) {
  std::latch relay_left(1);
  ScriptedTurn turn;
  turn.middle = [&](db::Session& s, const core::StreamSink& sink, const std::string& session_id) {
    // Holds the turn until the relay has left, so everything after this line happens with no
    // client listening.
    relay_left.wait();
    db::AgentEvent e = row("stream_delta", {{"delta", "after"}});
    s.insert(e);
    s.commit();
    sink(core::StreamEvent{"stream_delta", {{"sessionId", session_id}}});
  };
  auto state = std::make_shared<StreamTurnState>(request(), 0);
  state->set_known_session(kSession);
  ChatStreamContext ctx = context(fast_timings(), turn.engine());
  start_stream_worker(state, ctx, core::TurnGuardLease::try_acquire(kTenant, kSession));
  FrameCollector out(1);  // the client leaves after its first frame; the heartbeat finds it gone
  // With the turn held at the latch, no rows arrive, so only a heartbeat can run into the refused
  // write. At the default of ten minutes, the relay and the turn would wait that long for each
  // other.
  ctx.timings.heartbeat = 20ms;
  relay_stream_events(state, ctx, out);
  relay_left.count_down();
  ASSERT_TRUE(wait_stream_workers_ended(5s));
  EXPECT_EQ(out.frames().size(), 1u);
  // The reply and the "complete" row were stored after the client had left, so the turn ran to its
  // normal end.
  EXPECT_EQ(stored("assistant_message_created").size(), 1u);
  EXPECT_EQ(stored("complete").size(), 1u);
  EXPECT_TRUE(core::TurnGuardLease::try_acquire(kTenant, kSession).admitted());
}

}  // namespace chat_stream_test
}  // namespace quorvia::api
