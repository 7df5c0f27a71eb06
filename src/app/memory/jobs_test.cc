// Memory capture end to end against a scripted extractor: the job's input, key normalisation, importance, upserts
// and deletes by key, per staff member, the job's events and span rows, the turn it picks, and resumed handoffs.
#include "app/memory/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/query.h"
#include "app/memory/capture.h"
#include "app/memory/service.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::memory {
namespace {

using testing::FakeReply;

TEST(MemoryUpdates, KeysAreNormalisedWithADigestFallback) {
  // The fallback key is the first 12 hex digits of the MD5 of "kind:content", so the same fact
  // gets the same key each time it is extracted without a usable one.
  const std::string digest = enc::hex_encode(enc::md5("fact:喜欢绿茶")).substr(0, 12);
  struct Case {
    Json key;
    std::string expected;
  };
  // In the first two rows letters are lowered, a run of other characters becomes one "_", and
  // underscores at the ends are dropped: "Preferred Name!" gives preferred_name. "名字" and "!!!"
  // leave nothing usable and take the digest, as do null and the number 42, which is not turned
  // into text. The last row shows the cut at 80 characters.
  const std::vector<Case> cases = {
      {"Preferred Name!", "preferred_name"},
      {"  __Home--City__  ", "home_city"},
      {"a_!b", "a__b"},  // an allowed "_" stays; the run after it becomes one more
      {"名字", "fact_" + digest},
      {"!!!", "fact_" + digest},
      {nullptr, "fact_" + digest},
      {42, "fact_" + digest},
      {std::string(100, 'k'), std::string(80, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.dump());
    EXPECT_EQ(normalize_memory_key(c.key, "fact", "喜欢绿茶"), c.expected);
  }
  // Still without a key but with other content: the digest has to differ, or two unrelated facts
  // would overwrite each other.
  EXPECT_NE(normalize_memory_key(nullptr, "fact", "喜欢红茶"), "fact_" + digest);
}

TEST(MemoryUpdates, AnswersAreNormalisedItemByItem) {
  // Seven items go in and four come out. The bare string, the kind "summary" and the upsert with
  // blank content are dropped one by one, without spoiling the rest of the answer.
  const Json answer = {
      {"memories",
       Json::array({
           "not an object",
           {{"kind", "summary"}, {"content", "总结"}},
           {{"kind", " fact "}, {"content", "  "}},  // an upsert without content
           {{"kind", "fact"}, {"content", " A "}, {"operation", "Replace"}, {"key", "a"}, {"importance", 7}},
           {{"kind", "profile"}, {"operation", " DELETE "}, {"key", "b"}, {"importance", -1}},
           {{"kind", "preference"}, {"content", "C"}, {"importance", "很重要"}, {"reason", std::string(400, 'r')}},
           {{"kind", "preference"}, {"content", "D"}, {"importance", " 0.25 "}},
       })}};
  const std::vector<MemoryUpdate> updates = normalize_memory_updates(answer);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].kind, "fact");
  EXPECT_EQ(updates[0].content, "A");
  // "Replace" is not a known operation and falls back to an upsert.
  EXPECT_EQ(updates[0].operation, "upsert");
  // An importance of 7 is clamped to 1.0, and the -1 of the next item to 0.0.
  EXPECT_EQ(updates[0].importance, 1.0);
  // The operation is trimmed and lowercased before it is compared. A delete passes without
  // content, since its key is enough to find the memory.
  EXPECT_EQ(updates[1].operation, "delete");
  EXPECT_EQ(updates[1].key, "b");
  EXPECT_EQ(updates[1].importance, 0.0);
  // Text that is not a number gives the default 0.7, while " 0.25 " further down is read as a
  // number despite being a string.
  EXPECT_EQ(updates[2].importance, 0.7);
  // The reason was 400 characters long and is cut to 300.
  EXPECT_EQ(updates[2].reason, std::string(300, 'r'));
  EXPECT_EQ(updates[3].importance, 0.25);
  // A bare array, a "memories" that is no list and an object without the key all give no updates
  // instead of throwing.
  for (const Json& other : {Json::array(), Json{{"memories", "x"}}, Json::object()}) {
    EXPECT_TRUE(normalize_memory_updates(other).empty());
  }
}

// Stored turns and memories are set up through the helpers, the extractor's answers are queued on
// the fake model, and the job is then run directly on the test's thread. Checks read the database
// and the requests the model received. The answers must be queued before the job runs.
class MemoryJobTest : public ::testing::Test {
 protected:
  MemoryJobTest() {
    // Written under the same resource root that context() hands to the job; its text is later
    // looked for in the model's input.
    f_.resources.write_file("app/llm/prompts/memory_extractor_prompt.md", "记忆提取提示\n");
    chat_ = add_session("session_mem", f_.scope.staff_a.id);
  }

  // Built anew on each call, so a test that wants jobs to share a context has to wrap one itself.
  MemoryJobContext context() {
    return MemoryJobContext{f_.settings, f_.secrets, f_.scope.database(), f_.resources.path()};
  }

  db::ChatSession add_session(const std::string& id, const std::optional<std::string>& agent_id) {
    db::ChatSession c;
    c.id = id;
    c.tenant_id = f_.scope.tenant_id;
    c.user_id = f_.scope.member.id;
    c.agent_id = agent_id;
    return f_.scope.commit_row(c);
  }

  // Moves on one second per call, so the first stored row is at 09:00:01 and no two calls give the
  // same time. The queries order by created_at, and equal times would leave the order to the ids.
  Timestamp tick() {
    clock_ = clock_ + std::chrono::seconds(1);
    return clock_;
  }

  // A stored turn: the user message, its "user_message_received" row and (unless empty) the reply. Returns the
  // turn id.
  std::string add_turn(const std::string& user_text, const std::string& reply, const std::string& channel = "web",
                       const std::string& session_id = "session_mem") {
    db::Session s = f_.scope.session();
    db::Message user;
    user.tenant_id = f_.scope.tenant_id;
    user.session_id = session_id;
    user.role = "user";
    user.content = user_text;
    user.created_at = tick();
    s.insert(user);
    db::AgentEvent received;
    received.tenant_id = f_.scope.tenant_id;
    received.session_id = session_id;
    received.event_type = "user_message_received";
    // The user message's id doubles as the turn id, and message_id, turn_id and user_message_id
    // all carry it. The client turn id is null, so a search without a named turn settles on the
    // newest row.
    received.payload_json = {{"message_id", user.id},     {"client_turn_id", nullptr},     {"message", user_text},
                             {"channel", channel},        {"user_id", f_.scope.member.id}, {"turn_id", user.id},
                             {"user_message_id", user.id}};
    received.created_at = user.created_at;
    s.insert(received);
    // Only an empty reply leaves the turn unanswered. A reply of one space is stored as a message,
    // which the window test relies on.
    if (!reply.empty()) {
      db::Message answer;
      answer.tenant_id = f_.scope.tenant_id;
      answer.session_id = session_id;
      answer.role = "assistant";
      answer.content = reply;
      // These ids tie the reply to its turn; without them memory_capture_conversation would find
      // no end for the window and return [].
      answer.metadata_json = {{"turn_id", user.id}, {"user_message_id", user.id}};
      answer.created_at = tick();
      s.insert(answer);
    }
    s.commit();
    return user.id;
  }

  // Each call takes a later time, so among rows with the same key the last one added is the
  // newest.
  db::MemoryRecord add_memory(const std::string& kind, const std::string& key, const std::string& content,
                              Json metadata = Json::object(), bool pinned = false) {
    db::MemoryRecord row;
    row.tenant_id = f_.scope.tenant_id;
    row.user_id = f_.scope.member.id;
    row.kind = kind;
    row.content = content;
    row.metadata_json = std::move(metadata);
    // Set after the metadata is taken over, so the key argument wins over a "key" already in it.
    if (!key.empty()) row.metadata_json["key"] = key;
    row.session_id = "session_mem";  // staff_a's, unless the metadata names another
    row.pinned = pinned;
    row.created_at = tick();
    row.updated_at = row.created_at;
    return f_.scope.commit_row(row);
  }

  // Goes through memory_capture_payload, so the tests feed the job the same shape that the queue
  // does. Passing no turn id makes the job search for the turn itself.
  Json payload(const std::optional<std::string>& turn_id, const std::string& channel = "web",
               const std::string& session_id = "session_mem") {
    session::ChatTurnRequest request = f_.request("记住我", session_id);
    request.agent_id = f_.scope.staff_a.id;
    request.channel = channel;
    return memory_capture_payload(request, session_id, Json{{"action", "reply"}}, std::nullopt, f_.model_config.id,
                                  turn_id);
  }

  // Answers are used up in the order they are pushed, one for each model call, so a test with two
  // jobs pushes two.
  void extractor_answers(const Json& answer) { f_.model.push(FakeReply::text(answer.dump())); }

  // Oldest first by created_at. An upsert that updates a row keeps its created_at, and with it its
  // place in this list.
  std::vector<db::MemoryRecord> memories() {
    db::Session s = f_.scope.session();
    return s.query<db::MemoryRecord>().where("user_id", f_.scope.member.id).order_by("created_at").all();
  }
  std::vector<db::AgentEvent> rows_of(const std::string& type, const std::string& session_id = "session_mem") {
    std::vector<db::AgentEvent> out;
    for (db::AgentEvent& row : f_.events(session_id)) {
      if (row.event_type == type) out.push_back(std::move(row));
    }
    return out;
  }
  // Every message content the model was sent, joined.
  std::string model_input(std::size_t request = 0) {
    const std::vector<testing::RecordedRequest> requests = f_.model.requests();
    std::string out;
    // at() throws when the job made fewer calls than expected, so the test fails there and does
    // not read past the end.
    for (const Json& m : requests.at(request).body["messages"]) out += json::value_text(m["content"]);
    return out;
  }

  testing::TurnFixture f_;
  db::ChatSession chat_;
  Timestamp clock_ = *timefmt::parse("2026-06-01 09:00:00");
};

TEST_F(MemoryJobTest, SavesWhatTheExtractorFoundAndRecordsItsSpans) {
  // Seeded so that the prompt has an existing memory to list; it accounts for the "-
  // fact/favourite_tea" line and the existing_count of 1 checked below.
  add_memory("fact", "favourite_tea", "green tea");
  // The reply is stored along with the message, as the job would otherwise end in a "memory_error"
  // before asking the model.
  const std::string turn = add_turn("请叫我小王", "好的，小王。");
  extractor_answers({{"memories", Json::array({{{"kind", "profile"},
                                                {"content", "小王"},
                                                {"operation", "upsert"},
                                                {"key", "Preferred Name!"},
                                                {"importance", 0.9},
                                                {"reason", "用户说请叫我小王"}}})}});
  run_memory_capture_job(context(), payload(turn));

  ASSERT_EQ(f_.model.request_count(), 1u);
  const std::string input = model_input();
  EXPECT_NE(input.find("记忆提取提示"), std::string::npos);
  EXPECT_NE(input.find("- fact/favourite_tea: green tea"), std::string::npos);
  EXPECT_EQ(f_.model.requests()[0].body["max_tokens"], 1024);

  const std::vector<db::MemoryRecord> rows = memories();
  ASSERT_EQ(rows.size(), 2u);
  const db::MemoryRecord& saved = rows[1];
  EXPECT_EQ(saved.kind, "profile");
  EXPECT_EQ(saved.content, "小王");
  EXPECT_EQ(saved.importance, 0.9);
  EXPECT_EQ(saved.session_id, "session_mem");
  EXPECT_EQ(saved.username, f_.scope.member.username);
  // The extractor's "Preferred Name!" is stored in its normalised form, and agent_id is the staff
  // member of the session.
  EXPECT_EQ(saved.metadata_json.dump(), Json({{"source", "model_memory_extractor"},
                                              {"key", "preferred_name"},
                                              {"reason", "用户说请叫我小王"},
                                              {"agent_id", f_.scope.staff_a.id}})
                                            .dump());

  const std::vector<db::AgentEvent> saved_rows = rows_of("memory_saved");
  ASSERT_EQ(saved_rows.size(), 1u);
  // Comparing the whole payload also shows that no turn ids were added to the job's own row.
  EXPECT_EQ(saved_rows[0].payload_json.dump(),
            Json({{"memories", Json::array({memory_read(saved)})}, {"async", true}}).dump());
  const std::vector<db::AgentEvent> spans = rows_of("llm_call_finished");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].payload_json["operation"], "memory.capture");
  EXPECT_EQ(spans[0].payload_json["existing_count"], 1);
  // The span row does carry the turn's ids: they come from job_span_sink, not from the model
  // call's payload.
  EXPECT_EQ(spans[0].payload_json["turn_id"], turn);
  EXPECT_EQ(spans[0].payload_json["user_message_id"], turn);

  // Recalled for the session's staff member, not for another.
  db::Session s = f_.scope.session();
  MemoryService service(s);
  // The seeded memory names no agent_id in its metadata and still counts for staff_a, through the
  // session it belongs to. With the new one that makes two.
  EXPECT_EQ(service.context_memories(f_.scope.tenant_id, f_.scope.member.id, f_.scope.staff_a.id).size(), 2u);
  EXPECT_TRUE(service.context_memories(f_.scope.tenant_id, f_.scope.member.id, f_.scope.staff_b.id).empty());
}

// Queued jobs keep their payloads until a worker runs them: each still captures its own turn with its request.
// A job given a shared context holds a share of it, never a copy, and lets it go once it ran.
TEST_F(MemoryJobTest, QueuedJobsCaptureTheirOwnTurns) {
  const std::string first = add_turn("我喜欢绿茶", "记住了。");
  const std::string second = add_turn("请叫我小王", "好的，小王。");
  // The answers line up with the jobs only because a single worker runs them in the order they
  // were queued.
  extractor_answers({{"memories", Json::array({{{"kind", "fact"}, {"content", "喜欢绿茶"}, {"key", "tea"}}})}});
  extractor_answers(
      {{"memories", Json::array({{{"kind", "profile"}, {"content", "小王"}, {"key", "preferred_name"}}})}});
  session::ChatTurnRequest request = f_.request("记住我", "session_mem");
  request.agent_id = f_.scope.staff_a.id;
  const auto shared = std::make_shared<const MemoryJobContext>(context());
  std::vector<async_jobs::AsyncJobPtr> jobs;
  {
    // One worker, which the gate job then occupies. Both captures are therefore still waiting when
    // the use count is checked.
    async_jobs::AsyncJobQueue queue(1);
    std::promise<void> open;
    // The future is turned into a shared one because a std::function needs a copyable callable,
    // and std::future can only be moved.
    queue.enqueue("gate", [gate = open.get_future().share()] { gate.wait(); });
    // This overload copies its context, so it adds nothing to the use count of shared.
    jobs.push_back(enqueue_memory_capture(context(), request, "session_mem", Json{{"action", "reply"}}, std::nullopt,
                                          f_.model_config.id, first, &queue));
    jobs.push_back(enqueue_memory_capture(shared, request, "session_mem", Json{{"action", "reply"}}, std::nullopt,
                                          f_.model_config.id, second, &queue));
    // One owner is the test's own pointer, the other the queued closure. A copy of the context
    // would leave the count at 1.
    EXPECT_EQ(shared.use_count(), 2);
    open.set_value();
  }  // runs both, one after the other
  // The job records in jobs are still alive here, so a count of 1 shows that they do not keep the
  // closure and its context after the run.
  EXPECT_EQ(shared.use_count(), 1);
  for (const async_jobs::AsyncJobPtr& job : jobs) EXPECT_EQ(job->status(), async_jobs::kSucceeded);
  ASSERT_EQ(f_.model.request_count(), 2u);
  // The second turn was already stored when the first job ran. Its text stays out because the
  // window ends at the first turn's reply.
  EXPECT_EQ(model_input(0).find("小王"), std::string::npos);
  EXPECT_NE(model_input(1).find("小王"), std::string::npos);
  const std::vector<db::MemoryRecord> rows = memories();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "喜欢绿茶");
  EXPECT_EQ(rows[1].content, "小王");
  EXPECT_EQ(rows[1].metadata_json["agent_id"], f_.scope.staff_a.id);
  EXPECT_EQ(rows_of("memory_saved").size(), 2u);
}

TEST_F(MemoryJobTest, AnUpsertUpdatesTheNewestOfItsKeyAndDeletesTheRest) {
  // Three rows share the key and belong to staff_a's session. The third is the newest and carries
  // a note and a pin, to show what an update leaves alone.
  add_memory("profile", "preferred_name", "阿王");
  add_memory("profile", "preferred_name", "老王");
  const db::MemoryRecord newest = add_memory("profile", "preferred_name", "王先生", {{"note", "kept"}}, true);
  // Same kind and key but a different staff member in the metadata, which outranks the session's
  // own. It is also newer than the row to be updated, so picking the newest by key alone would hit
  // it.
  const db::MemoryRecord other_staff =
      add_memory("profile", "preferred_name", "B 的称呼", {{"agent_id", f_.scope.staff_b.id}});
  add_memory("fact", "city", "上海");
  const std::string turn = add_turn("叫我小王，我不在上海了", "好的。");
  std::string long_content;
  // Well over the content limit: 3000 characters go in, and the stored text is checked to have a
  // length of 1200.
  for (int i = 0; i < 3000; ++i) long_content += "王";
  // The delete names "City" and still finds the stored "city", since keys are normalised before
  // they are matched. The importance "high" is no number and becomes 0.7.
  extractor_answers(
      {{"memories",
        Json::array(
            {{{"kind", "profile"}, {"content", long_content}, {"key", "preferred_name"}, {"importance", "high"}},
             {{"kind", "fact"}, {"operation", "delete"}, {"key", "City"}}})}});
  run_memory_capture_job(context(), payload(turn));

  const std::vector<db::MemoryRecord> rows = memories();
  // Of five rows, the two older preferred_name ones and the city are gone, which leaves the
  // updated row and the other staff member's.
  ASSERT_EQ(rows.size(), 2u);
  const db::MemoryRecord& updated = rows[0];
  // The surviving row is updated in place: id, pin and created_at stay, only updated_at moves on.
  EXPECT_EQ(updated.id, newest.id);
  EXPECT_TRUE(updated.pinned);
  EXPECT_EQ(updated.created_at, newest.created_at);
  EXPECT_GT(updated.updated_at, newest.updated_at);
  EXPECT_EQ(text::length(updated.content), 1200u);
  EXPECT_EQ(updated.importance, 0.7);
  // Metadata is merged, not replaced: the note survives, the extractor's fields are written over
  // it, and a reason missing from the answer is stored as "".
  EXPECT_EQ(updated.metadata_json.dump(), Json({{"note", "kept"},
                                                {"key", "preferred_name"},
                                                {"source", "model_memory_extractor"},
                                                {"reason", ""},
                                                {"agent_id", f_.scope.staff_a.id}})
                                              .dump());
  EXPECT_EQ(rows[1].content, other_staff.content);  // another staff member's memory of the key is not this one
  // One update was an upsert and the other a delete; only the upsert is reported.
  EXPECT_EQ(rows_of("memory_saved").at(0).payload_json["memories"].size(), 1u);
}

// Without a staff member on the session, the match on kind and key is not narrowed by agent_id.
// Both seeded rows are candidates, and they collapse into one.
TEST_F(MemoryJobTest, InASessionWithoutStaffAKeyFindsEveryStaffMembersMemories) {
  add_session("session_plain", std::nullopt);
  add_memory("profile", "preferred_name", "A 的称呼", {{"agent_id", f_.scope.staff_a.id}});
  add_memory("profile", "preferred_name", "B 的称呼", {{"agent_id", f_.scope.staff_b.id}});
  const std::string turn = add_turn("叫我小王", "好的。", "web", "session_plain");
  extractor_answers(
      {{"memories", Json::array({{{"kind", "profile"}, {"content", "小王"}, {"key", "preferred_name"}}})}});
  run_memory_capture_job(context(), payload(turn, "web", "session_plain"));
  const std::vector<db::MemoryRecord> rows = memories();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "小王");
  EXPECT_TRUE(rows[0].metadata_json["agent_id"].is_null());  // the newest of the two, now of no staff member
}

// All cases use the same answered turn, so the differences come from the model's reply alone.
TEST_F(MemoryJobTest, NothingToSaveAndFailuresEndInOneRow) {
  const std::string turn = add_turn("今天天气如何", "晴。");
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    // "*" asks for an error with any non-empty message, for the case where the wording comes from
    // the failed model call.
    std::string expected_error;  // empty: no memory_error
  };
  std::vector<Case> cases;
  cases.push_back({"empty list", {FakeReply::text(R"({"memories": []})")}, ""});
  cases.push_back({"not an object", {FakeReply::text("[1, 2]")}, "Memory extractor answer is not a JSON object"});
  cases.push_back({"model failure", {FakeReply::error(500, {{"error", {{"message", "boom"}}}})}, "*"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FakeReply& reply : c.replies) f_.model.push(std::move(reply));
    // The cases share one session and its error rows pile up, so each case compares with the count
    // before its own run.
    const std::size_t before = rows_of("memory_error").size();
    run_memory_capture_job(context(), payload(turn));
    EXPECT_TRUE(rows_of("memory_saved").empty());
    const std::vector<db::AgentEvent> errors = rows_of("memory_error");
    if (c.expected_error.empty()) {
      EXPECT_EQ(errors.size(), before);
    } else {
      ASSERT_EQ(errors.size(), before + 1);
      // The default "" covers a row without a message, which the check for a non-empty text below
      // then catches.
      const std::string message = errors.back().payload_json.value("message", "");
      if (c.expected_error != "*") {
        EXPECT_EQ(message, c.expected_error);
      }
      EXPECT_FALSE(message.empty());
      // The job knows its turn at this point, yet its own rows are recorded on an unbound event
      // log.
      EXPECT_FALSE(errors.back().payload_json.contains("turn_id"));
    }
  }
  EXPECT_TRUE(memories().empty());
}

// Each run stops at a different stage before the model is asked. No answers are queued, and the
// request count stays at 0 to the end.
TEST_F(MemoryJobTest, WhatTheJobCannotFind) {
  const std::string answered = add_turn("你好", "你好！");
  const std::string unanswered = add_turn("还在吗", "");
  // The payloads are built whole and then spoiled in one field, so that only one lookup fails in
  // each.
  Json no_session = payload(answered);
  no_session["session_id"] = "session_gone";
  Json no_model = payload(answered);
  no_model["model_config_id"] = "model_gone";
  run_memory_capture_job(context(), no_session);
  run_memory_capture_job(context(), no_model);
  run_memory_capture_job(context(), payload(unanswered));
  // No turn id in the payload: the newest received message, which has no reply yet.
  run_memory_capture_job(context(), payload(std::nullopt));

  // The error is filed under the session id the payload named, although no such session exists.
  const std::vector<db::AgentEvent> gone = rows_of("memory_error", "session_gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(
      gone[0].payload_json.dump(),
      Json({{"message", kMemoryJobMissingRowsMessage}, {"missing_session", true}, {"missing_model_config", false}})
          .dump());
  const std::vector<db::AgentEvent> errors = rows_of("memory_error");
  // The run with the missing session is filed elsewhere, which leaves the missing model, the
  // unanswered turn and the payload without a turn id, in that order.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].payload_json["missing_model_config"], true);
  EXPECT_EQ(errors[1].payload_json.dump(), Json({{"message", kMemoryJobNoHistoryMessage}}).dump());
  // The last two runs reach the same turn by different ways, one named and one found as the newest
  // received message, and so end in the same message.
  EXPECT_EQ(errors[2].payload_json.dump(), errors[1].payload_json.dump());
  EXPECT_EQ(f_.model.request_count(), 0u);

  // Without a user nothing is asked and nothing recorded beyond the job's end.
  Json anonymous = payload(answered);
  // Changed inside the nested request, which is where the job reads the user from. The turn itself
  // is answered, so the job gets past the conversation check before it stops.
  anonymous["request"]["user_id"] = nullptr;
  run_memory_capture_job(context(), anonymous);
  EXPECT_EQ(f_.model.request_count(), 0u);
  EXPECT_EQ(rows_of("memory_error").size(), 3u);
}

TEST_F(MemoryJobTest, ADelayedJobCapturesItsOwnTurn) {
  const std::string first = add_turn("我喜欢绿茶", "记住了。");
  // Stored before the job runs, as happens when the queue is behind. Taking the newest message
  // would capture this turn in place of the first.
  add_turn("我也喜欢咖啡", "好的。");
  extractor_answers({{"memories", Json::array()}});
  run_memory_capture_job(context(), payload(first));
  ASSERT_EQ(f_.model.request_count(), 1u);
  const std::string input = model_input();
  // The first turn's reply is the last message kept, so it must be in the input, while nothing
  // from the later turn may be.
  EXPECT_NE(input.find("记住了"), std::string::npos) << input;
  EXPECT_EQ(input.find("咖啡"), std::string::npos) << input;
}

TEST_F(MemoryJobTest, AResumedHandoffIsNeitherCapturedNorInLaterWindows) {
  const std::string resumed = add_turn("这是客服同事的原话", "收到。", std::string(kHandoffResumeChannel));
  // Here the channel in the request stops the job at once. The later turn below tests the other
  // guard, which reads the channel from the stored "user_message_received" row.
  run_memory_capture_job(context(), payload(resumed, std::string(kHandoffResumeChannel)));
  EXPECT_EQ(f_.model.request_count(), 0u);
  EXPECT_EQ(f_.events("session_mem").size(), 1u);  // only the stored turn's own row

  // An ordinary turn whose window still reaches back over the handoff's two messages.
  const std::string later = add_turn("我喜欢绿茶", "记住了。");
  extractor_answers({{"memories", Json::array()}});
  run_memory_capture_job(context(), payload(later));
  const std::string input = model_input();
  // The operator's text is dropped by its message id, and "收到", the reply to it, by its turn id.
  EXPECT_EQ(input.find("客服同事"), std::string::npos) << input;
  EXPECT_EQ(input.find("收到"), std::string::npos) << input;
  EXPECT_NE(input.find("绿茶"), std::string::npos) << input;
}

TEST_F(MemoryJobTest, TheWindowKeepsTheLastTwelveMessagesWithText) {
  std::string last;
  // Eight turns store 16 messages, and the reply to turn 3 is a single space, which leaves 15 with
  // text.
  for (int i = 0; i < 8; ++i) last = add_turn("问题 " + std::to_string(i), i == 3 ? " " : "回答 " + std::to_string(i));
  db::Session s = f_.scope.session();
  // Called directly, without a job or a model, so the result is the window itself.
  const Json messages = memory_capture_conversation(s, "session_mem", last);
  ASSERT_EQ(messages.size(), 12u);
  // Of the 15 messages the oldest 3 are cut: question 0, answer 0 and question 1. The window
  // therefore opens with an answer, as the cut counts messages and does not keep turns whole.
  EXPECT_EQ(messages.front().dump(), Json({{"role", "assistant"}, {"content", "回答 1"}}).dump());
  EXPECT_EQ(messages.back().dump(), Json({{"role", "assistant"}, {"content", "回答 7"}}).dump());
}

}  // namespace
}  // namespace quorvia::memory
