// Whole turns against the scripted model: the plain chat and a skill turn, blocking and streamed, with the events
// they hand out and the rows they store; configuration and model failures; stops, an early close and a reply that
// replaces an interrupted stand-in; execution finalisation with human handoff; slot hydration from memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/cancellation.h"
#include "app/core/reply_lock.h"
#include "app/core/session_title.h"
#include "app/core/turn_payloads.h"
#include "app/core/turn_preparation.h"
#include "app/db/durability.h"
#include "app/db/models/feedback.h"
#include "app/db/query.h"
#include "app/testing/eventually.h"
#include "app/testing/sync_levels.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// The scripted answer to a plain chat's first model request, turning down both a general skill and
// knowledge. Replies are served in the order they are pushed, so tests without a scene skill push
// this first and the chat reply second; swapping them would hand the reply text to the wrong
// request.
const Json kNoGeneralSkill = {{"use_general_skill", false}, {"use_knowledge", false}};

// A refund skill: "collect" asks for the order id, "handoff" may hand over, "done" answers.
const Json kRefundCard = Json::parse(R"({
  "skill_id": "refund", "name": "退款", "start_node_id": "collect", "terminal_node_ids": ["done"],
  "nodes": [
    {"node_id": "collect", "name": "收集订单号", "allowed_actions": ["ask_user"], "expected_user_info": ["order_id"]},
    {"node_id": "handoff", "name": "  转人工   处理 ", "type": "collect_info", "allowed_actions": [" `handoff_human` "]},
    {"node_id": "done", "name": "完成", "allowed_actions": ["answer_user"]}
  ],
  "edges": [{"source_node_id": "collect", "next_node_id": "done"}]
})");

// What one streamed turn handed to its consumer, in order. The accessors work on the recorded
// events and can be called repeatedly, after the turn has ended.
struct Collected {
  std::vector<StreamEvent> events;
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) out.push_back(e.event);
    return out;
  }
  // Joins the chunks, which hides where the text was cut; delta_pieces keeps the cuts for tests
  // that check the chunking itself.
  std::string deltas() const {
    std::string out;
    for (const StreamEvent& e : events) {
      if (e.event == "stream_delta") out += e.data["content"].get<std::string>();
    }
    return out;
  }
  std::vector<std::string> delta_pieces() const {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) {
      if (e.event == "stream_delta") out.push_back(e.data["content"]);
    }
    return out;
  }
  // Returns null when no event of that kind came. The pointer leads into this object's vector, so
  // it is valid only while the Collected lives and its events stay unchanged.
  const StreamEvent* first(const std::string& kind) const {
    for (const StreamEvent& e : events) {
      if (e.event == kind) return &e;
    }
    return nullptr;
  }
};

// Kinds with consecutive stream_delta events folded into one "stream_delta*".
std::vector<std::string> folded(const std::vector<std::string>& kinds) {
  // Lets a test compare the order of a turn without fixing the number of chunks: {"status",
  // "stream_delta", "stream_delta", "stream_end"} becomes {"status", "stream_delta*",
  // "stream_end"}. A delta that follows another kind starts a new run, so split runs still show up
  // as two entries.
  std::vector<std::string> out;
  for (const std::string& kind : kinds) {
    if (kind == "stream_delta" && !out.empty() && out.back() == "stream_delta*") continue;
    out.push_back(kind == "stream_delta" ? "stream_delta*" : kind);
  }
  return out;
}

// Gives each test its own fixture and two ways to run a turn, streamed or blocking. Both open a
// fresh session for the turn, so what a test reads afterwards through another session is what the
// turn committed.
class TurnTest : public ::testing::Test {
 protected:
  // Runs a streamed turn to its end and records its events. The optional callback runs inside the
  // turn, right after an event is recorded, so a test can act at an exact point of the turn; its
  // return value is the consumer's answer, and false means it reads no further. The refused event
  // is therefore still in the result.
  Collected stream(const session::ChatTurnRequest& request, std::function<bool(const StreamEvent&)> also = nullptr) {
    Collected out;
    db::Session s = fx_.scope.session();
    AgentLoop loop(s, fx_.context());
    // No pause between chunks, so the tests do not wait for the paced output.
    loop.set_stream_pacing(std::chrono::microseconds(0));
    loop.handle_turn_stream(request, [&](const StreamEvent& event) {
      out.events.push_back(event);
      return also ? also(event) : true;
    });
    return out;
  }

  session::ChatTurnResponse blocking(const session::ChatTurnRequest& request) {
    db::Session s = fx_.scope.session();
    AgentLoop loop(s, fx_.context());
    return loop.handle_turn(request);
  }

  // Reads the id from the turn's first event, so it needs a result with at least one event;
  // front() on an empty vector is undefined.
  static std::string session_of(const Collected& c) { return c.events.front().data["sessionId"]; }
  // The tenant is left without a default model configuration.
  void drop_default_model() {
    db::Session s = fx_.scope.session();
    // Changes a copy, so the fixture's own model_config still says what it said before; only the
    // listed column is written to the row.
    db::ModelConfig config = fx_.model_config;
    config.is_default = false;
    s.update(config, {"is_default"});
    s.commit();
  }

  testing::TurnFixture fx_;
};

// Follows one plain chat through its three views: the events the browser gets, the event rows and
// the messages. With no scene skill published the script needs just two replies, the general-skill
// choice and the chat text.
TEST_F(TurnTest, APlainChatStreamsTheModelsReplyAndStoresWhatTheBrowserSees) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  // The empty and the blank chunk ahead of the text must not reach the browser or the stored
  // reply: both have to begin with "您好".
  fx_.model.push(FakeReply::stream_text({"", " ", "您好，", "有什么可以帮您？"}));
  const Collected c = stream(fx_.request("你好"));

  EXPECT_EQ(folded(c.kinds()),
            (std::vector<std::string>{"session_created", "user_message_received", "status", "router_decision", "status",
                                      "stream_delta*", "stream_end", "complete"}));
  EXPECT_EQ(c.deltas(), "您好，有什么可以帮您？");
  // Index 2 is the first status, after session_created and user_message_received.
  const StreamEvent& routing = c.events[2];
  EXPECT_EQ(routing.data["phase"], "routing");
  EXPECT_EQ(routing.data["text"], "正在判断用户意图");
  EXPECT_EQ(c.first("router_decision")->data["reason"], "No published scene skills are available; answer as chat.");
  const StreamEvent& complete = c.events.back();
  EXPECT_EQ(complete.data["reply"], "您好，有什么可以帮您？");
  EXPECT_EQ(complete.data["session_id"], session_of(c));
  EXPECT_EQ(complete.data["session_state"]["status"], "active");
  EXPECT_EQ(complete.data["kind"], "complete");
  EXPECT_EQ(complete.data["provider"], "skill");
  EXPECT_TRUE(complete.data.contains("turn_id"));

  const std::string session_id = session_of(c);
  // Memory job rows are taken out before folding, so a row of that kind between two deltas cannot
  // split their run.
  std::vector<std::string> stored = folded(testing::without_memory_job_rows(fx_.event_types(session_id)));
  // The streamed router_decision has no row here: a fixed decision is shown to the browser but not
  // stored as router_decision_created. The memory job is enqueued only after the reply and the
  // session state are stored.
  EXPECT_EQ(stored, (std::vector<std::string>{"user_message_received", "stream_status", "stream_status",
                                              "stream_delta*", "stream_end", "assistant_message_created",
                                              "session_state_changed", "async_job_enqueued"}));
  const std::vector<db::Message> messages = fx_.messages(session_id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[1].content, "您好，有什么可以帮您？");
  // The user message's id doubles as the turn id; this is what ties the reply, and below each
  // event row, to the message that caused it.
  EXPECT_EQ(messages[1].metadata_json["turn_id"], messages[0].id);
  // Every stored row of the turn is bound to it.
  for (const db::AgentEvent& event : fx_.events(session_id)) {
    // The filter is asked about this single type; an empty answer means it is a memory job row,
    // which need not carry the turn id.
    if (testing::without_memory_job_rows({event.event_type}).empty()) continue;
    // A row without a turn_id yields null here, so the check fails and names the event type
    // instead of throwing.
    EXPECT_EQ(event.payload_json.value("turn_id", Json()), messages[0].id) << event.event_type;
  }
}

// A streamed turn commits its rows one by one without a sync each and stores its reply with a full sync. The
// levels are those the turn's own connection wrote each row with.
TEST_F(TurnTest, AStreamedTurnSyncsOnlyItsStoredReply) {
  using Levels = std::vector<std::pair<std::string, int>>;
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"您好"}));
  // Opens its own session instead of using the stream helper, because the probes must watch the
  // very connection the turn writes with. They are attached before the turn so that they see its
  // first row.
  db::Session s = fx_.scope.session();
  testing::SyncLevelProbe messages(s, "messages", "role");
  testing::SyncLevelProbe events(s, "agent_events", "event_type");
  {
    AgentLoop loop(s, fx_.context());
    loop.set_stream_pacing(std::chrono::microseconds(0));
    loop.handle_turn_stream(fx_.request("你好"), [](const StreamEvent&) { return true; });
  }
  EXPECT_EQ(messages.levels(), (Levels{{"user", 1}, {"assistant", 2}}));
  Levels stored;
  // Keeps the first row of each run of equal types, so the number of chunks and status rows does
  // not matter to the comparison below.
  for (const auto& [type, level] : events.levels()) {
    if (stored.empty() || stored.back().first != type) stored.emplace_back(type, level);
  }
  // The level rises to 2 for the rows stored along with the reply and is back at 1 for the job row
  // after them. A reply row at level 1 would mean that the answer was committed without the full
  // sync.
  EXPECT_EQ(stored, (Levels{{"user_message_received", 1},
                            {"stream_status", 1},
                            {"stream_delta", 1},
                            {"stream_end", 1},
                            {"assistant_message_created", 2},
                            {"session_state_changed", 2},
                            {"async_job_enqueued", 1}}));
  // The turn's end puts its session back to full sync.
  EXPECT_EQ(db::durability(s), db::Durability::kFull);
}

// The blocking path uses the same two scripted replies as the streamed one but words its
// decision's reason differently, and it trims the reply: "  好的  " comes back as "好的".
TEST_F(TurnTest, ABlockingPlainChatAnswersWithTheFixedDecision) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::text("  好的  "));
  const session::ChatTurnResponse response = blocking(fx_.request("你好"));
  EXPECT_EQ(response.reply, "好的");
  ASSERT_TRUE(response.router_decision.has_value());
  EXPECT_EQ((*response.router_decision)["decision"], "answer_only");
  EXPECT_EQ((*response.router_decision)["reason"],
            "No published scene skills are available; try general skills, then answer as chat.");
  const std::vector<std::string> stored = testing::without_memory_job_rows(fx_.event_types(response.session_id));
  // The fixed decision is returned in the response without a row of its own, and a plain chat
  // records no memory recall either.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "router_decision_created"), 0);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "memory_recalled"), 0);
  EXPECT_EQ(stored.back(), "async_job_enqueued");
}

// With a scene skill published the first model request goes to the router, so no general-skill
// answer is scripted. The whole turn takes three requests: the router, the step agent and the
// step's one retry.
TEST_F(TurnTest, ASkillTurnStartsTheSkillAndStreamsTheStepsOwnQuestion) {
  fx_.add_scene_skill("refund", kRefundCard);
  fx_.model.push(FakeReply::text(Json{
      {"decision", "start_new_task"},
      {"target_skill_id", "refund"},
      {"target_step_id", "collect"},
      {"confidence", 0.9},
      {"user_intent", "退款"}}.dump()));
  const std::string question = "请提供订单号，我来帮您查询退款进度哦谢谢";  // 20 characters
  fx_.model.push(FakeReply::text(Json{{"action", "ask_user"}, {"reply", question}}.dump()));
  // The step still lacks the order id: one slot-validation retry, which brings nothing new.
  fx_.model.push(FakeReply::text(Json{{"action", "ask_user"}, {"reply", question}}.dump()));
  const Collected c = stream(fx_.request("我要退款"));

  EXPECT_EQ(folded(c.kinds()), (std::vector<std::string>{"session_created", "user_message_received", "status",
                                                         "router_decision", "skill_state", "status", "step_result",
                                                         "status", "stream_delta*", "stream_end", "complete"}));
  // The finished question is cut by characters, not bytes: 20 characters make pieces of 8, 8 and
  // 4. Cutting by bytes could break a Chinese character in two.
  EXPECT_EQ(c.delta_pieces(), (std::vector<std::string>{"请提供订单号，我", "来帮您查询退款进", "度哦谢谢"}));
  EXPECT_EQ(fx_.model.request_count(), 3u) << "the step's own question needs no reply request";
  const StreamEvent* state = c.first("skill_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->data["activeSkillId"], "refund");
  EXPECT_EQ(state->data["runtimeDecision"], "start_new_task");

  const std::vector<std::string> stored = fx_.event_types(session_of(c));
  // Only the start of the stored rows is compared, up to the last status before the text.
  // step_agent_result_created is there twice because the first answer and the retry each leave a
  // row.
  const std::vector<std::string> expected_order = {
      "user_message_received", "stream_status", "router_decision_created",   "skill_started",
      "skill_state",           "stream_status", "step_agent_result_created", "step_agent_result_created",
      "step_result",           "stream_status"};
  // Guards the iterator arithmetic below: with fewer rows, begin() + size() would run past the
  // end.
  ASSERT_GE(stored.size(), expected_order.size());
  EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.begin() + expected_order.size()), expected_order);
  const std::vector<db::Message> messages = fx_.messages(session_of(c));
  EXPECT_EQ(messages.back().content, question);
}

// A configuration failure is still answered like a reply: its text is streamed in chunks and
// stored as the assistant message. What sets it apart is the error_occurred event, no final
// "complete", no memory job and no model request.
TEST_F(TurnTest, AMissingModelConfigurationEndsWithTheConfigurationReply) {
  drop_default_model();
  const Collected c = stream(fx_.request("你好"));
  const std::string reply = "系统配置错误（missing_model_config）：没有默认模型配置。请在管理端补齐配置后重试。";
  EXPECT_EQ(folded(c.kinds()), (std::vector<std::string>{"session_created", "user_message_received", "status",
                                                         "error_occurred", "stream_delta*", "stream_end"}));
  // The turn's first status is already the error, with the full reply as its text; no routing
  // status comes before it.
  EXPECT_EQ(c.events[2].data["phase"], "error");
  EXPECT_EQ(c.events[2].data["text"], reply);
  EXPECT_EQ(c.first("error_occurred")->data["code"], "missing_model_config");
  EXPECT_EQ(c.first("error_occurred")->data["message"], "没有默认模型配置。");
  EXPECT_EQ(c.deltas(), reply);
  // Eight characters again, with Chinese and Latin ones counted alike: six for "系统配置错误", then the
  // bracket and "m".
  EXPECT_EQ(c.delta_pieces().front(), "系统配置错误（m");
  const std::vector<std::string> stored = fx_.event_types(session_of(c));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "async_job_enqueued"), 0);
  EXPECT_EQ(fx_.messages(session_of(c)).back().content, reply);
  EXPECT_EQ(fx_.model.request_count(), 0u);
}

// The fixture's default configuration is still in place here, yet the turn does not fall back to
// it: a configuration chosen in the request is used or refused. The user's message is stored all
// the same, followed by the refusal as the reply.
TEST_F(TurnTest, ADisabledChosenConfigurationIsRefusedWithoutAModelCall) {
  db::ModelConfig disabled = fx_.scope.add_model("off", false, /*enabled=*/false);
  session::ChatTurnRequest request = fx_.request("你好");
  request.model_config_id = disabled.id;
  const session::ChatTurnResponse response = blocking(request);
  EXPECT_EQ(response.reply, "系统配置错误（disabled_model_config）：选中的模型配置已停用。请在管理端补齐配置后重试。");
  EXPECT_EQ(fx_.model.request_count(), 0u);
  const std::vector<db::Message> messages = fx_.messages(response.session_id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  const std::vector<db::AgentEvent> events = fx_.events(response.session_id);
  const auto error = std::find_if(events.begin(), events.end(),
                                  [](const db::AgentEvent& e) { return e.event_type == "error_occurred"; });
  ASSERT_NE(error, events.end());
  EXPECT_EQ(error->payload_json["code"], "disabled_model_config");
  EXPECT_EQ(error->payload_json["message"], "选中的模型配置已停用。");
}

TEST_F(TurnTest, ARouterFailureEndsTheStreamWithTheModelFailureReplyAndNoMemoryJob) {
  fx_.add_scene_skill("refund", kRefundCard);
  // The upstream message carries a key-shaped text so that the checks below can show it does not
  // come through in the traceback.
  fx_.model.push(FakeReply::error(500, Json{{"error", {{"message", "upstream down sk-abcdef1234567890"}}}}));
  const Collected c = stream(fx_.request("我要退款"));
  const std::vector<std::string> kinds = folded(c.kinds());
  // Two statuses in a row: the turn had begun routing when the model failed. A missing
  // configuration gives one status only, as it is found before routing starts.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_created", "user_message_received", "status", "status",
                                             "error_occurred", "stream_delta*", "stream_end"}));
  const StreamEvent* error = c.first("error_occurred");
  EXPECT_EQ(error->data["code"], "LLM_ERROR");
  const std::string traceback = error->data["error_traceback"];
  EXPECT_LE(text::length(traceback), 6000u);
  EXPECT_NE(traceback.find("LLMError"), std::string::npos);
  // The search leaves out the "sk-" prefix, so a mask may keep the prefix, but the rest of the key
  // must be gone.
  EXPECT_EQ(traceback.find("abcdef1234567890"), std::string::npos) << "keys are masked";
  EXPECT_TRUE(c.deltas().starts_with("模型调用失败（LLM_ERROR）："));
  const std::vector<std::string> stored = fx_.event_types(session_of(c));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "async_job_enqueued"), 0);
  // The stored reply is exactly the streamed text, so a reload shows the same failure message as
  // the live stream.
  EXPECT_EQ(fx_.messages(session_of(c)).back().content, c.deltas());
}

// The stop is marked from within the consumer when the first chunk arrives, on the turn's own
// thread. The turn must notice the mark before it sends the second chunk, so no timing is
// involved.
TEST_F(TurnTest, AStopDuringTheReplyStoresTheCancelledReplyOnce) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"第一段", "第二段"}));
  session::ChatTurnRequest request = fx_.request("你好");
  // The stop is filed under this client turn id and the session id; the turn has to carry the same
  // id to find the mark.
  request.client_turn_id = "client-1";
  const Collected c = stream(request, [&](const StreamEvent& event) {
    if (event.event == "stream_delta") cancel_chat_turn(event.data["sessionId"].get<std::string>(), "client-1");
    return true;
  });
  const std::vector<std::string> kinds = c.kinds();
  EXPECT_EQ(c.deltas(), "第一段") << "no chunk after the stop";
  // A stopped stream ends without stream_end and without complete; a consumer cannot wait for
  // either to learn that the turn is over.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_end"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "complete"), 0);
  const std::string session_id = session_of(c);
  EXPECT_FALSE(is_chat_turn_cancelled(session_id, "client-1")) << "the marks are cleared";
  const std::vector<db::Message> messages = fx_.messages(session_id);
  // The first chunk was already shown, but it is not kept: the stored reply is the fixed stop text
  // alone, and it is there once.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
  EXPECT_EQ(messages[1].metadata_json["status"], "cancelled");
  const std::vector<std::string> stored = fx_.event_types(session_id);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "stream_cancelled"), 1);
  db::Session s = fx_.scope.session();
  const db::ChatSession row = *s.find<db::ChatSession>(session_id);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.summary, "最近回复：已停止生成");
}

// Here no stop mark exists, so the turn's stop checks find nothing. It can learn of the stop only
// from the cancelled reply already stored for this turn, which must then win over the finished
// text.
TEST_F(TurnTest, AReplyAlreadyCancelledByTheStopRouteEndsTheTurnAsStopped) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"回复"}));
  const Collected c = stream(fx_.request("你好"), [&](const StreamEvent& event) {
    if (event.event != "stream_end") return true;
    // The stop route got in first, between the last chunk and the reply's storing, without a mark.
    db::Session other = fx_.scope.session();
    AgentLoop writer(other, fx_.context());
    db::ChatSession chat = *other.find<db::ChatSession>(event.data["sessionId"].get<std::string>());
    // The event's turn_id is the user message's id, and that is how the writer ties the cancelled
    // reply to this turn. The commit that follows makes it visible to the turn's own connection.
    writer._persist_cancelled_assistant_message(chat.tenant_id, chat, event.data["turn_id"].get<std::string>());
    other.commit();
    // The consumer keeps reading, so the missing "complete" below comes from the stored stop and
    // not from a closed stream.
    return true;
  });
  const std::vector<std::string> kinds = c.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "complete"), 0);
  const std::vector<db::Message> messages = fx_.messages(session_of(c));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
}

// The cancel route's stop, on a connection of its own: the mark under the client turn id, then (holding the
// session's reply lock unless the caller does) the cancelled reply, which sets the session "active" with the summary
// "最近回复：已停止生成".
void stop_like_the_route(testing::TurnFixture& fx, const std::string& session_id, const std::string& client_turn_id,
                         bool lock_held = false) {
  cancel_chat_turn(session_id, client_turn_id);
  db::Session other = fx.scope.session();
  AgentLoop writer(other, fx.context());
  db::ChatSession chat = *other.find<db::ChatSession>(session_id);
  // Takes the first message of the session as the one being answered, which holds only for a
  // session with a single turn, as in the tests that call this.
  const std::string user_message_id = fx.messages(session_id).front().id;
  // An empty lock stands in when the caller already holds the real one, so it is not requested
  // twice. The lock lives until the function returns, so the commit below is still made under it.
  ReplyLock lock = lock_held ? ReplyLock() : lock_reply(session_id);
  // Requires that the cancelled reply really was written by this call. On failure the assertion
  // returns from this helper only, before the commit; the caller goes on.
  ASSERT_TRUE(
      writer._persist_cancelled_assistant_message(chat.tenant_id, chat, user_message_id, client_turn_id).has_value());
  other.commit();
}

// Lands a stop while the turn is blocked on a model request, then lets the turn go on with data it
// loaded before the stop. Whatever the turn still writes must leave the stop's session state and
// its reply as they are, in both modes and at either request.
TEST(TurnStopTest, AStopWhileTheTurnWaitsForTheModelIsNotUndoneByTheTurn) {
  const Json start = {{"decision", "start_new_task"},
                      {"target_skill_id", "refund"},
                      {"target_step_id", "collect"},
                      {"confidence", 0.9}};
  const Json handoff = {{"decision", "handoff_human"}, {"target_skill_id", "refund"}, {"confidence", 0.9}};
  const Json ask = {{"action", "ask_user"}, {"reply", "请提供订单号"}};
  struct Case {
    const char* name;
    bool streamed;
    std::size_t held_call;  // the model request the stop lands in: 1 the router, 2 the step agent
    Json decision;
  };
  const std::vector<Case> cases = {
      {"streamed, router", true, 1, start},
      {"blocking, router", false, 1, start},
      {"streamed, step", true, 2, start},
      {"blocking, step", false, 2, start},
      // The router hands the conversation over: the streamed turn meets the stop at that commit.
      {"streamed, router deciding a handoff", true, 1, handoff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TurnFixture fx;
    fx.add_scene_skill("refund", kRefundCard);
    std::vector<FakeReply> script = {FakeReply::text(c.decision.dump()), FakeReply::text(ask.dump()),
                                     FakeReply::text(ask.dump())};
    // held_call counts from 1 and the script from 0, so a held_call of 2 gates script[1], the step
    // agent's answer. The other replies are served at once.
    script[c.held_call - 1].after_gate("stop");
    for (FakeReply& reply : script) fx.model.push(std::move(reply));
    // Answers requests beyond the scripted three, so a turn that asks once more gets a plain
    // reply.
    fx.model.set_fallback(FakeReply::text("好的"));
    // Builds a different id for each case, such as "session_stopped_s1start_new_task". The stop
    // marks are looked up by session id and client turn id without the fixture, so a shared id
    // could let one case see the mark of another.
    const std::string session_id = std::string("session_stopped_") + (c.streamed ? "s" : "b") +
                                   std::to_string(c.held_call) + c.decision["decision"].get<std::string>();
    session::ChatTurnRequest request = fx.request("我要退款", session_id);
    request.client_turn_id = "client-stop";

    std::thread stopper([&] {
      // Waits until the held request has reached the model, which proves the turn is past its
      // earlier steps, and only then stops it. The gate is opened even if the wait fails;
      // otherwise the turn would stay blocked and the join below would not be reached.
      if (fx.model.wait_for_requests(c.held_call)) stop_like_the_route(fx, session_id, "client-stop");
      fx.model.open_gate("stop");
    });
    std::vector<std::string> kinds;
    std::optional<session::ChatTurnResponse> answer;
    {
      // The turn's session and loop end with this block, before the results are read through a new
      // session.
      db::Session s = fx.scope.session();
      AgentLoop loop(s, fx.context());
      loop.set_stream_pacing(std::chrono::microseconds(0));
      if (c.streamed) {
        loop.handle_turn_stream(request, [&](const StreamEvent& event) {
          kinds.push_back(event.event);
          return true;
        });
      } else {
        answer = loop.handle_turn(request);
      }
    }
    stopper.join();

    db::Session s = fx.scope.session();
    const db::ChatSession row = *s.find<db::ChatSession>(session_id);
    EXPECT_EQ(row.status, "active");
    EXPECT_EQ(row.summary, "最近回复：已停止生成");
    const std::vector<db::Message> messages = fx.messages(session_id);
    // Two messages exactly: the user's and the stop's. A third would be the turn's own reply
    // stored next to the cancelled one.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "已停止生成");
    const std::vector<std::string> stored = fx.event_types(session_id);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "async_job_enqueued"), 0)
        << "no memory capture of a reply that was not stored";
    if (c.streamed) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "complete"), 0);
      EXPECT_FALSE(is_chat_turn_cancelled(session_id, "client-stop"));
    } else {
      // The blocking turn answers what is stored; it never reads the stop marks, so its mark stays.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->reply, "已停止生成");
      EXPECT_EQ(answer->session_state.status, "active");
      EXPECT_EQ(answer->session_state.summary, "最近回复：已停止生成");
      EXPECT_TRUE(is_chat_turn_cancelled(session_id, "client-stop"));
      // Removes the leftover mark by hand, so that it does not outlive its case.
      clear_chat_turn_cancelled(session_id, "client-stop");
    }
  }
}

// Covers the last gap: the reply is fully streamed, the turn has made its last stop check, and the
// stop arrives while the turn waits for the reply lock. The order is forced with a latch and the
// count of lock users, not with sleeps.
TEST_F(TurnTest, AStopThatLandsAfterTheLastStopCheckIsStillConsumedByTheStreamedTurn) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"回复"}));
  session::ChatTurnRequest request = fx_.request("你好");
  request.client_turn_id = "client-late";
  std::latch lock_taken(1);
  // Declared outside the callback because the thread goes on after the callback returns; it must
  // be joined before it is destroyed, or the program terminates.
  std::thread route;
  std::string session_id;
  const Collected c = stream(request, [&](const StreamEvent& event) {
    if (event.event != "stream_end") return true;
    // The cancel route takes the reply lock now and writes once the turn, past its stop checks, waits for it.
    session_id = event.data["sessionId"];
    route = std::thread([&] {
      ReplyLock lock = lock_reply(session_id);
      lock_taken.count_down();
      // Two users are the route's thread, which holds the lock, and the turn, which now waits for
      // it. Only then is the stop written, so the turn cannot have seen it in an earlier check.
      ASSERT_TRUE(testing::eventually([&] { return reply_lock_users(session_id) == 2; }, std::chrono::seconds(10)));
      stop_like_the_route(fx_, session_id, "client-late", /*lock_held=*/true);
    });
    // The turn may not go on until the route holds the lock. Without this wait the turn could take
    // the lock first and store its reply before the stop.
    lock_taken.wait();
    return true;
  });
  route.join();
  const std::vector<std::string> kinds = c.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "complete"), 0);
  const std::vector<db::Message> messages = fx_.messages(session_id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "已停止生成");
  EXPECT_FALSE(is_chat_turn_cancelled(session_id, "client-late")) << "the streamed turn consumes its mark";
  // The mark must be gone under the user message's id too, since a turn is known by that id as
  // well as by the client's.
  EXPECT_FALSE(is_chat_turn_cancelled(session_id, messages[0].id));
}

// Title summaries run apart from the turn, so the test switches them on, runs the turn and waits
// for them to end. Even a turn that fails for want of a model has to schedule one.
TEST_F(TurnTest, AFailedBlockingTurnStillSchedulesTheTitleSummary) {
  drop_default_model();
  set_session_title_summaries_enabled(true);
  const session::ChatTurnResponse response = blocking(fx_.request("查询订单进度"));
  const bool ended = wait_session_title_summaries_ended(std::chrono::seconds(10));
  // Switched off before the assertion, so that a failed wait does not leave summaries enabled for
  // the tests that follow.
  set_session_title_summaries_enabled(false);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(response.reply.starts_with("系统配置错误（missing_model_config）"));
  // The failure reply sets no title; without a model the pass titles the session from the user's message.
  db::Session s = fx_.scope.session();
  EXPECT_EQ(s.find<db::ChatSession>(response.session_id)->title, "查询订单进度");
  const std::vector<db::AgentEvent> events = fx_.events(response.session_id);
  const auto summarized = std::find_if(
      events.begin(), events.end(), [](const db::AgentEvent& e) { return e.event_type == "session_title_summarized"; });
  ASSERT_NE(summarized, events.end());
  EXPECT_EQ(summarized->payload_json["source"], "first_user_fallback");
}

TEST_F(TurnTest, ALateReplyReplacesTheInterruptedStandInUnderTheSameId) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"真正的回复"}));
  std::string interrupted_id;
  const Collected c = stream(fx_.request("你好"), [&](const StreamEvent& event) {
    if (event.event != "user_message_received") return true;
    db::Session other = fx_.scope.session();
    db::Message stand_in;
    stand_in.tenant_id = fx_.scope.tenant_id;
    stand_in.session_id = event.data["sessionId"];
    stand_in.role = "assistant";
    stand_in.content = "本次响应中断，请重试发送。";
    stand_in.metadata_json = Json{{"turn_id", event.data["turn_id"]},
                                  {"user_message_id", event.data["turn_id"]},
                                  {"client_turn_id", nullptr},
                                  {"status", "interrupted"}};
    // The id exists before the insert, so it can be noted here and compared with the final row.
    interrupted_id = stand_in.id;
    other.insert(stand_in);
    other.commit();
    return true;
  });
  EXPECT_EQ(c.kinds().back(), "complete");
  const std::vector<db::Message> messages = fx_.messages(session_of(c));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].id, interrupted_id);
  EXPECT_EQ(messages[1].content, "真正的回复");
  // The metadata is replaced along with the text; a status left behind would still present the
  // real reply as interrupted.
  EXPECT_FALSE(messages[1].metadata_json.contains("status"));
}

// The consumer refuses the first chunk, so that chunk is the last event recorded. Unlike a stop, a
// closed stream leaves no cancelled reply: the user's message stands alone.
TEST_F(TurnTest, AConsumerThatStopsReadingLeavesNoReply) {
  fx_.model.push(FakeReply::text(kNoGeneralSkill.dump()));
  fx_.model.push(FakeReply::stream_text({"一", "二"}));
  const Collected c =
      stream(fx_.request("你好"), [](const StreamEvent& event) { return event.event != "stream_delta"; });
  EXPECT_EQ(c.kinds().back(), "stream_delta");
  const std::vector<db::Message> messages = fx_.messages(session_of(c));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
}

// The session starts at the step "handoff", whose allowed action is written with blanks and
// backticks, " `handoff_human` ", and must still count as declared. Two turns then ask for a
// handoff: the first opens the request and the second finds it pending.
TEST_F(TurnTest, AHandoffAtAStepThatDeclaresItOpensOneRequest) {
  fx_.add_scene_skill("refund", kRefundCard);
  db::Session setup = fx_.scope.session();
  db::ChatSession chat;
  chat.tenant_id = fx_.scope.tenant_id;
  chat.user_id = fx_.scope.member.id;
  chat.agent_id = fx_.scope.overall.id;
  chat.active_skill_id = "refund";
  chat.active_step_id = "handoff";
  setup.insert(chat);
  setup.commit();

  const Json handoff = {{"decision", "handoff_human"}, {"target_skill_id", "refund"}, {"confidence", 0.8}};
  for (int turn = 0; turn < 2; ++turn) {
    // Two replies for each turn: the router's decision, then the text that tells the user.
    fx_.model.push(FakeReply::text(handoff.dump()));
    fx_.model.push(FakeReply::text("已为您转接人工。"));
    const session::ChatTurnResponse response = blocking(fx_.request("转人工", chat.id));
    EXPECT_EQ(response.session_state.status, "handoff");
  }
  db::Session s = fx_.scope.session();
  const std::vector<db::HumanHandoffRequest> requests =
      s.query<db::HumanHandoffRequest>().where("session_id", chat.id).all();
  ASSERT_EQ(requests.size(), 1u) << "the pending request is reused";
  // The question comes from the step's name with its blanks collapsed: "  转人工   处理 " gives "转人工
  // 处理".
  EXPECT_EQ(requests[0].pending_question, "转人工 处理");
  EXPECT_EQ(requests[0].trigger_step_id, "handoff");
  EXPECT_EQ(requests[0].assignee_user_id, fx_.scope.admin.id) << "no owner keys: the tenant's first administrator";
  const db::ChatSession row = *s.find<db::ChatSession>(chat.id);
  EXPECT_EQ(row.awaiting_input_json["type"], "human_handoff");
  EXPECT_EQ(row.awaiting_input_json["handoff_id"], requests[0].id);
  const std::vector<std::string> stored = fx_.event_types(chat.id);
  // One event across both turns; reusing the pending request does not announce it again.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "human_handoff_requested"), 1);
}

// Calls the finalisation directly, with the session at "collect", which allows only ask_user. The
// router's wish for a handoff is not enough: the current step must declare it, or the execution
// goes on as "continued" and the event records why.
TEST_F(TurnTest, AHandoffAtAStepThatDoesNotDeclareItIsIgnored) {
  fx_.add_scene_skill("refund", kRefundCard);
  db::Session s = fx_.scope.session();
  AgentLoop loop(s, fx_.context());
  db::ChatSession chat;
  chat.tenant_id = fx_.scope.tenant_id;
  chat.active_skill_id = "refund";
  chat.active_step_id = "collect";
  s.insert(chat);
  db::Skill skill;
  skill.skill_id = "refund";
  skill.content_json = kRefundCard;
  RouterDecision decision;
  decision.decision = "handoff_human";
  StepAgentResult step;
  step.action = "ask_user";
  EXPECT_EQ(loop._finalize_execution_after_reply(chat.tenant_id, chat, &skill, decision, step, std::nullopt),
            "continued");
  s.commit();
  const std::vector<db::AgentEvent> events = fx_.events(chat.id);
  // A single event also shows that no handoff was requested on the side.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "human_handoff_ignored");
  EXPECT_EQ(events[0].payload_json, (Json{{"reason", "current_step_does_not_declare_handoff"},
                                          {"active_skill_id", "refund"},
                                          {"active_step_id", "collect"},
                                          {"router_decision", "handoff_human"},
                                          {"step_handoff", false}}));
}

TEST_F(TurnTest, HandoffTextsAndAssignees) {
  db::Session s = fx_.scope.session();
  AgentLoop loop(s, fx_.context());
  db::ChatSession chat;
  chat.tenant_id = fx_.scope.tenant_id;
  chat.user_id = fx_.scope.member.id;
  chat.agent_id = fx_.scope.staff_a.id;  // owned by the member
  s.insert(chat);
  for (int i = 0; i < 12; ++i) {
    db::Message m;
    m.tenant_id = chat.tenant_id;
    m.session_id = chat.id;
    m.role = i % 2 == 0 ? "user" : "assistant";
    // Twelve messages, more than the summary takes. The early ones carry a double blank and a line
    // break to be cleaned, and the last one is 300 characters long, to be cut.
    m.content = i == 11 ? std::string(300, 'x') : "消息  " + std::to_string(i) + "\n";
    // Each message gets a later time than the one before, so "the latest" is well defined even if
    // the clock does not move between two inserts.
    m.created_at = utc_now() + std::chrono::milliseconds(i);
    s.insert(m);
  }
  s.commit();
  const std::string summary = loop._human_handoff_context_summary(chat);
  const std::vector<std::string> lines = text::split(summary, "\n");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "user: 消息 4");
  EXPECT_EQ(lines[7], "assistant: " + std::string(240, 'x'));
  // This agent has an owner, the member, so the request goes to the owner and not to the tenant's
  // administrator.
  EXPECT_EQ(loop._human_handoff_assignee_user_id(chat.tenant_id, chat), fx_.scope.member.id);

  StepAgentResult empty;
  struct Case {
    std::optional<std::string> reply;
    std::optional<Json> step;
    std::string question;
  };
  // The order of choice for the question: the step's reply, then the step's name, then a fixed
  // sentence. An empty reply counts as none, blanks are trimmed and collapsed, and 700 characters
  // are cut to 600.
  const std::vector<Case> cases = {
      {" 请  确认 ", Json{{"name", "节点"}}, "请 确认"},
      {"", Json{{"name", " 人工  复核 "}}, "人工 复核"},
      {std::nullopt, std::nullopt, "当前 SOP 需要人工确认后继续执行。"},
      {std::string(700, 'q'), std::nullopt, std::string(600, 'q')},
  };
  for (const Case& c : cases) {
    StepAgentResult step;
    step.reply = c.reply;
    EXPECT_EQ(AgentLoop::_human_handoff_pending_question(step, c.step), c.question);
  }
  // Without a skill the context still has a task, under a general name, and its skill_content is
  // null.
  EXPECT_EQ(task_response_context(chat, nullptr, RouterDecision{}, empty, std::nullopt)["task"],
            "当前任务");
  EXPECT_TRUE(task_response_context(chat, nullptr, RouterDecision{}, empty, std::nullopt)["skill_content"]
                  .is_null());
}

// Follows a stored name through a whole turn: it is recalled, shown to the router, written into
// the slots and kept in the session state. The name fills the step's one expected field, so the
// script has no slot-validation retry, unlike the refund turn.
TEST_F(TurnTest, ASkillTurnRecallsTheUsersMemoriesAndFillsTheNameTheyGave) {
  fx_.add_scene_skill("greet", Json::parse(R"({"skill_id": "greet", "name": "问候", "start_node_id": "ask",
      "nodes": [{"node_id": "ask", "name": "称呼", "allowed_actions": ["ask_user"],
                 "expected_user_info": ["user_name"]}]})"));
  db::MemoryRecord memory;
  memory.tenant_id = fx_.scope.tenant_id;
  memory.user_id = fx_.scope.member.id;
  memory.kind = "profile";
  // The blanks around the name must be gone by the time it reaches the slots.
  memory.content = " 小李 ";
  memory.metadata_json = Json{{"key", "preferred_name"}, {"agent_id", fx_.scope.overall.id}};
  fx_.scope.commit_row(memory);

  fx_.model.push(FakeReply::text(
      Json{{"decision", "start_new_task"}, {"target_skill_id", "greet"}, {"target_step_id", "ask"}}.dump()));
  fx_.model.push(FakeReply::text(Json{{"action", "ask_user"}, {"reply", "您好小李，请问还有什么需要？"}}.dump()));
  const session::ChatTurnResponse response = blocking(fx_.request("你好"));

  const std::vector<db::AgentEvent> events = fx_.events(response.session_id);
  // Returns the end iterator when no row has the type, so each result is asserted against end()
  // before it is dereferenced.
  auto find = [&](const std::string& type) {
    return std::find_if(events.begin(), events.end(), [&](const db::AgentEvent& e) { return e.event_type == type; });
  };
  ASSERT_NE(find("memory_recalled"), events.end());
  EXPECT_EQ(find("memory_recalled")->payload_json["memories"].size(), 1u);
  ASSERT_NE(find("router_slots_hydrated"), events.end());
  EXPECT_EQ(find("router_slots_hydrated")->payload_json["primary"], (Json{{"user_name", "小李"}}));
  EXPECT_EQ(response.session_state.slots["user_name"], "小李");
  // The router was shown the memories.
  EXPECT_NE(fx_.model.requests()[0].raw_body.find("小李"), std::string::npos);
}

TEST(SlotHydration, APreferredNameFillsUserNameAndAwaitedFieldsAreTrimmed) {
  db::Skill greet;
  greet.skill_id = "greet";
  greet.content_json = Json::parse(R"({"nodes": [{"node_id": "ask", "expected_user_info": ["user_name"]}]})");
  db::Skill other;
  other.skill_id = "other";
  other.content_json = Json::parse(R"({"required_info": ["phone"], "nodes": []})");
  // The two skills name their fields in different places: "greet" in a node's expected_user_info,
  // "other" in the skill's own required_info.
  const std::vector<db::Skill> skills = {greet, other};
  // Builds two records with the same key. Only the second, of kind "profile", may supply the name;
  // taking the first match by key alone would yield "无关".
  auto memory = [](std::string content) {
    return Json::array(
        {Json{{"kind", "fact"}, {"content", "无关"}, {"metadata", {{"key", "preferred_name"}}}},
         Json{{"kind", "profile"}, {"content", std::move(content)}, {"metadata", {{"key", "preferred_name"}}}}});
  };
  db::ChatSession chat;
  chat.slots_json = Json{{"phone", "138"}};

  RouterDecision decision;
  decision.decision = "start_new_task";
  decision.target_skill_id = "greet";
  // The call changes the decision in place and returns a report of what it filled. The report
  // names user_name only: the phone in the session's slots is no field of the targeted skill.
  Json report = hydrate_router_decision_from_context(decision, chat, skills, memory("  小王  "));
  EXPECT_EQ(decision.slot_hints["user_name"], "小王");
  EXPECT_EQ(report, (Json{{"primary", {{"user_name", "小王"}}}}));

  RouterDecision long_name = decision;
  // The copy would still carry the name from the first call; emptying the hints makes sure that
  // the value checked below comes from this call. Of 50 characters 40 are kept.
  long_name.slot_hints = Json::object();
  hydrate_router_decision_from_context(long_name, chat, skills, memory(std::string(50, 'n')));
  EXPECT_EQ(long_name.slot_hints["user_name"], std::string(40, 'n'));

  // Awaited fields that are all filled: the awaiting input goes and the report says so.
  RouterDecision awaiting;
  awaiting.decision = "continue_active";
  awaiting.target_skill_id = "other";
  awaiting.awaiting_input = AwaitingInput{};
  // The phone is already in the session's slots as "138", so nothing is left to wait for.
  awaiting.awaiting_input->expected_fields = {"phone"};
  report = hydrate_router_decision_from_context(awaiting, chat, skills, memory("小王"));
  EXPECT_FALSE(awaiting.awaiting_input.has_value());
  EXPECT_EQ(report, (Json{{"awaiting_input_expected_fields", Json::array()}}));

  // None filled: nothing about awaiting input is reported.
  awaiting.awaiting_input = AwaitingInput{};
  // Neither the slots nor the memories hold an address, so the field stays awaited. The report is
  // an empty object, not null, and a caller can test it for emptiness.
  awaiting.awaiting_input->expected_fields = {"address"};
  report = hydrate_router_decision_from_context(awaiting, chat, skills, memory("小王"));
  ASSERT_TRUE(awaiting.awaiting_input.has_value());
  EXPECT_EQ(report, Json::object());

  // A task of its own targets the skill that collects user_name.
  RouterDecision with_task;
  with_task.decision = "answer_only";
  PendingTask task;
  task.task_id = "task_1";
  task.target_skill_id = "greet";
  // The decision itself has no target, so the name must go into the hints of the task frame whose
  // skill asks for it. The report lists it under "tasks" with the task's id and skill, apart from
  // "primary".
  with_task.task_frames = {task};
  report = hydrate_router_decision_from_context(with_task, chat, skills, memory("小王"));
  EXPECT_EQ(with_task.task_frames[0].slot_hints["user_name"], "小王");
  EXPECT_EQ(
      report["tasks"],
      Json::array({Json{{"task_id", "task_1"}, {"target_skill_id", "greet"}, {"slots", {{"user_name", "小王"}}}}}));
}

}  // namespace
}  // namespace quorvia::core
