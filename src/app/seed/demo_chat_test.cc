// The demo as a chat user meets it: the whole application on a fresh database, seeded at start-up with the demo
// skills and tools and a default model that is a scripted fake, talking over /api/chat/stream. The seeded HTTP
// tools reach the application's own demo backend, so the tool results below are the backend's real answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/api/chat_stream.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/fs.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/http/server.h"
#include "app/http/sse.h"
#include "app/main.h"
#include "app/seed/seed.h"
#include "app/testing/application_fixture.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/test_server.h"

namespace quorvia::seed {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// The decision is fixed to start_new_task, which fits these tests because each scripted turn runs
// in a chat session of its own. The skill and step ids have to be ones the seed has put in the
// database, such as after_sales_refund with check_refund_eligibility.
Json router_reply(const std::string& skill_id, const std::string& step_id, const std::string& intent) {
  return Json{{"decision", "start_new_task"},
              {"target_skill_id", skill_id},
              {"target_step_id", step_id},
              {"confidence", 0.95},
              {"user_intent", intent}};
}

// `arguments` go to the tool and `slots` into the conversation's slot updates. The two are
// independent: the refund script sends "order-1001" as the argument and "ORDER-1001" as the slot.
// Without slots the field is still sent, as an empty object.
Json tool_step(const std::string& tool, const Json& arguments, const Json& slots = Json::object()) {
  return Json{
      {"action", "call_tool"}, {"slot_updates", slots}, {"tool_call", {{"name", tool}, {"arguments", arguments}}}};
}

Json reply_step(const std::string& text) { return Json{{"action", "reply"}, {"reply", text}}; }

// One streamed turn as the browser saw it.
struct StreamedTurn {
  // The HTTP status of the response, which tests check before they look into the frames.
  int status = 0;
  std::vector<http::sse::Frame> frames;

  // The payloads of one event kind, in the order the frames arrived. A frame of that kind without
  // data is left out, so the result can be shorter than the number of such frames.
  std::vector<Json> data_of(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& f : frames) {
      if (f.event == event && f.data) out.push_back(json::parse(*f.data));
    }
    return out;
  }
};

// The members depend on each other in declaration order. They are destroyed in reverse, so the
// server goes before the application and the database fixture, and the fake model outlives all of
// them.
class DemoChatTest : public ::testing::Test {
 protected:
  // The port is picked before anything is built because it is needed twice: in the base URL the
  // seeded tools receive, and as the port the server listens on. The settings have to be complete
  // before build_application(), since seeding happens at start-up and reads them then.
  DemoChatTest() : port_(http::find_free_port()) {
    // The seeded tools point at this application's own origin, and the default model at the fake.
    fixture_.settings.tool_base_url = "http://127.0.0.1:" + std::to_string(port_);
    fixture_.settings.demo_model_base_url = model_.base_url();
    fixture_.settings.demo_model_name = "demo-chat-model";
    fixture_.settings.demo_model_api_key = "sk-demo-chat";
    // A model call that finds no scripted reply gets an empty JSON object. Background calls such
    // as the memory capture end on this answer, so tests need not script them.
    model_.set_fallback(FakeReply::text("{}"));
    app_ = build_application(fixture_.app_config());
    server_ = std::make_unique<testing::TestServer>(app_, http::ServerOptions{}, "127.0.0.1", port_);
  }

  // A stream worker may still be using the application, its database or the tool backend on this
  // same server, so the workers are waited for before the server stops. The wait only records a
  // failure when it times out; the server is stopped either way.
  ~DemoChatTest() override {
    EXPECT_TRUE(api::wait_stream_workers_ended(10s));
    server_->stop();
  }

  // Returns the bearer token that turn() sends, so a test stores it in `token_` before its first
  // turn. The status check is non-fatal; an answer without a token gives an empty string, and the
  // turns after it then fail on their own status.
  std::string login() {
    testing::TestClient client(port_);
    const testing::HttpResult answer = client.post(
        "/api/auth/login", Json{{"tenant_id", kDemoTenantId}, {"username", kDemoUserName}, {"password", "vrmq"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("token", std::string());
  }

  // A chat session of the demo user talking to the overall agent, which holds the seeded skills and tools.
  std::string new_session() {
    // The row is written straight to the database instead of through the API. It has to be
    // committed, because the server reads it through database sessions of its own.
    db::Session s = fixture_.database.db.session();
    db::ChatSession chat;
    chat.tenant_id = kDemoTenantId;
    chat.user_id = kDemoUserName;
    chat.agent_id = overall_agent_id(kDemoTenantId);
    s.insert(chat);
    s.commit();
    return chat.id;
  }

  // Sends one message and returns only when the response, the stream worker and the background
  // jobs have all ended. Tests can therefore read stored messages and events right afterwards, and
  // can script the next turn without interference. login() must have filled `token_` before.
  StreamedTurn turn(const std::string& session_id, const std::string& message) {
    testing::TestClient client(port_);
    client.bearer(token_);
    const Json body{{"tenant_id", kDemoTenantId}, {"session_id", session_id}, {"message", message}};
    // The callback returns true for each piece so that the stream is read to its end; the frames
    // are parsed afterwards from the collected body.
    const testing::HttpResult result =
        client.stream("POST", "/api/chat/stream", body.dump(), [](std::string_view) { return true; });
    // The worker has to be done before the jobs are looked at: memory_jobs_finished() goes by the
    // events stored so far, and would report true too early if the enqueue event were still to be
    // written.
    EXPECT_TRUE(api::wait_stream_workers_ended(10s));
    // A finished turn queues its memory capture, whose model call must not take the next turn's scripted answers.
    EXPECT_TRUE(testing::eventually([&] { return memory_jobs_finished(session_id); }, 10s, 5ms));
    return StreamedTurn{result.status, http::sse::parse_frames(result.body)};
  }

  // Whether every background job the session's turns queued (their memory capture) has ended.
  bool memory_jobs_finished(const std::string& session_id) {
    // A new database session for each poll, so that each one sees what the server has committed
    // since the last.
    db::Session s = fixture_.database.db.session();
    for (const db::AgentEvent& e : s.query<db::AgentEvent>()
                                       .where("session_id", session_id)
                                       .where("event_type", std::string("async_job_enqueued"))
                                       .all()) {
      // The job id comes from the event's payload. A job the queue does not hold counts as ended,
      // and so does a session without any enqueue event.
      const async_jobs::AsyncJobPtr job =
          async_jobs::get_async_job_queue().get(e.payload_json.value("job_id", std::string()));
      if (job && !job->finished()) return false;
    }
    return true;
  }

  // Used in assertion messages: when a turn did not make the expected calls, the list of stored
  // events in insertion order shows how far it came.
  std::vector<std::string> event_types(const std::string& session_id) {
    db::Session s = fixture_.database.db.session();
    std::vector<std::string> kinds;
    for (const db::AgentEvent& e : s.query<db::AgentEvent>().where("session_id", session_id).order_by_rowid().all()) {
      kinds.push_back(e.event_type);
    }
    return kinds;
  }

  // In insertion order, so after a finished turn back() is the assistant's reply.
  std::vector<db::Message> messages(const std::string& session_id) {
    db::Session s = fixture_.database.db.session();
    return s.query<db::Message>().where("session_id", session_id).order_by_rowid().all();
  }

  // Scripted answers are handed out in the order they were pushed, whatever the model is asked, so
  // a test has to push them in the order the turn will ask. The object is sent as text because a
  // model's answer reaches the application as text.
  void push(const Json& answer) { model_.push(FakeReply::text(answer.dump())); }
  // The reflection round's review of the tool results, which accepts them.
  void push_review() { model_.push(FakeReply::text("{}")); }
  // A refund of order-1001: the router, the order look-up, the step's reply, the review and the streamed reply in
  // these pieces.
  void push_refund_turn(const std::vector<std::string>& reply_pieces) {
    push(router_reply("after_sales_refund", "check_refund_eligibility", "退款"));
    // The argument is lower case on purpose: the tests expect "ORDER-1001" in the result, which
    // shows that the id comes from the backend's answer and is not an echo of the argument.
    push(tool_step("order.query", {{"order_id", "order-1001"}},
                   {{"refund_type", "退款"}, {"order_id", "ORDER-1001"}, {"order_confirmed", true}}));
    push(reply_step("订单 ORDER-1001 已签收 3 天，可以提交退款审核。"));
    push_review();
    // The pieces are what the user sees and what is stored as the message; the step's reply pushed
    // above is a separate, earlier answer.
    model_.push(FakeReply::stream_text(reply_pieces));
  }

  testing::FakeModelServer model_;
  testing::ApplicationFixture fixture_;
  // Set in the constructor's initialiser list, so it is known before the settings, the application
  // and the server use it.
  int port_;
  http::Router app_;
  std::unique_ptr<testing::TestServer> server_;
  // Empty until the test assigns login() to it.
  std::string token_;
};

// The finished tool calls of a turn, by tool name.
std::vector<Json> finished_calls(const StreamedTurn& turn, const std::string& tool) {
  // Calls keep the order in which they finished, so an index into the result picks the first or
  // second call of that tool. An entry without a tool name matches nothing.
  std::vector<Json> out;
  for (const Json& call : turn.data_of("tool_call_finished")) {
    if (call.value("tool_name", std::string()) == tool) out.push_back(call);
  }
  return out;
}

// Follows one order look-up from the scripted tool step through the real HTTP tool to the stored
// reply.
TEST_F(DemoChatTest, ARefundTurnLooksTheOrderUpOnTheDemoBackend) {
  token_ = login();
  const std::string session_id = new_session();
  push_refund_turn({"订单 ORDER-1001 已签收 3 天，", "可以提交退款审核。"});

  const StreamedTurn result = turn(session_id, "我要退款，订单号 ORDER-1001，确认");
  ASSERT_EQ(result.status, 200);
  const std::vector<Json> calls = finished_calls(result, "order.query");
  // The count is a fatal check because the next line reads calls[0]; on failure it prints the
  // session's events.
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(event_types(session_id));
  const Json& data = calls[0]["data"];
  EXPECT_EQ(calls[0]["success"], true) << calls[0].dump();
  EXPECT_EQ(data["order_id"], "ORDER-1001");
  EXPECT_EQ(data["found"], true);
  EXPECT_EQ(data["refundable"], true);
  EXPECT_EQ(data["signed_days"], 3);
  EXPECT_EQ(data["source"], "primary_order_center");
  const std::vector<db::Message> stored = messages(session_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().role, "assistant");
  // The stored message is the two streamed pieces joined, with nothing added between them.
  EXPECT_EQ(stored.back().content, "订单 ORDER-1001 已签收 3 天，可以提交退款审核。");
}

// Four pieces make four stored stream_delta events and so three gaps, each of which must be at
// least kStreamChunkInterval. There is no upper bound, so a slow machine cannot fail the test.
TEST_F(DemoChatTest, TheStreamedReplyIsPacedAsTheApplicationWiresIt) {
  token_ = login();
  const std::string session_id = new_session();
  push_refund_turn({"订单 ORDER-1001 ", "已签收 3 天，", "可以提交", "退款审核。"});
  ASSERT_EQ(turn(session_id, "我要退款，订单号 ORDER-1001，确认").status, 200);

  // Each stored chunk is followed by the pause before the next one is written.
  db::Session s = fixture_.database.db.session();
  // The gaps are measured between the times stored with the events, not between arrivals at the
  // client, which network buffering could blur.
  const std::vector<db::AgentEvent> deltas = s.query<db::AgentEvent>()
                                                 .where("session_id", session_id)
                                                 .where("event_type", std::string("stream_delta"))
                                                 .order_by_rowid()
                                                 .all();
  ASSERT_EQ(deltas.size(), 4u) << ::testing::PrintToString(event_types(session_id));
  for (std::size_t i = 1; i < deltas.size(); ++i) {
    // Starts at the second event: i = 1 compares it with the first, and so names the pause after
    // chunk 1.
    EXPECT_GE(deltas[i].created_at - deltas[i - 1].created_at, core::kStreamChunkInterval) << "after chunk " << i;
  }
}

TEST_F(DemoChatTest, APriceCompareTurnQueriesBothProductsAndStoresTheReply) {
  token_ = login();
  const std::string session_id = new_session();
  const Json slots{{"product_name_1", "iPhone 15"}, {"product_name_2", "小米14"}};
  push(router_reply("skill_price_compare_001", "query_prices", "比价"));
  // The first step stores both product names as slots, so the second step needs to send only its
  // own argument.
  push(tool_step("product.price_query", {{"product_name", "iPhone 15"}}, slots));
  push(tool_step("product.price_query", {{"product_name", "小米14"}}));
  push(reply_step("小米 14 比 iPhone 15 便宜 1300 元。"));
  const std::string reply = "iPhone 15 售价 4599 元，小米 14 售价 3299 元，小米 14 便宜 1300 元。";
  push_review();
  // The streamed text differs from the step's reply above, which lets the last check prove that
  // the streamed one is stored.
  model_.push(FakeReply::stream_text({reply}));

  const StreamedTurn result = turn(session_id, "帮我比下价格：iPhone 15 和 小米14");
  ASSERT_EQ(result.status, 200);
  const std::vector<Json> calls = finished_calls(result, "product.price_query");
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(event_types(session_id));
  // The results come in the order the calls were scripted. The two prices give the difference the
  // reply names: 4599 - 3299 = 1300.
  EXPECT_EQ(calls[0]["data"]["product_id"], "PHONE-IP15");
  EXPECT_EQ(calls[0]["data"]["price"], 4599.0);
  EXPECT_EQ(calls[1]["data"]["product_id"], "PHONE-MI14");
  EXPECT_EQ(calls[1]["data"]["price"], 3299.0);
  const std::vector<db::Message> stored = messages(session_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().role, "assistant");
  EXPECT_EQ(stored.back().content, reply);
}

// Two conversations share one running application: the first buys, and the second finds the order
// by the id the backend made up for it. The second script can only be written after the first
// turn, because it contains that id.
TEST_F(DemoChatTest, APurchasedOrderIsFoundPaidByTheNextOrderQuery) {
  token_ = login();
  const std::string buying = new_session();
  push(router_reply("skill_purchase_001", "confirm_product", "购买"));
  push(tool_step("product.purchase", {{"user_id", "张三"}, {"product_id", "a3"}, {"quantity", 3}},
                 {{"user_name", "张三"}, {"product_id", "A3"}, {"quantity", 3}, {"purchase_confirmed", true}}));
  push(reply_step("订单已创建。"));
  push_review();
  model_.push(FakeReply::stream_text({"订单已创建。"}));
  const StreamedTurn bought = turn(buying, "我是张三，买三件 A3，确认下单");
  ASSERT_EQ(bought.status, 200);
  const std::vector<Json> purchases = finished_calls(bought, "product.purchase");
  ASSERT_EQ(purchases.size(), 1u) << ::testing::PrintToString(event_types(buying));
  const Json& purchase = purchases[0]["data"];
  // Three pieces at 239 each give 717. The product was asked for as "a3", in lower case.
  EXPECT_EQ(purchase["total_amount"], 717.0);
  const std::string order_id = purchase.value("order_id", std::string());
  // Fatal, because the second conversation is built on this id.
  ASSERT_TRUE(order_id.starts_with("MOCK")) << purchase.dump();

  // A new chat session has none of the first one's slots or messages, so the order can only be
  // found through the backend.
  const std::string asking = new_session();
  push(router_reply("after_sales_refund", "check_refund_eligibility", "查询订单"));
  push(tool_step("order.query", {{"order_id", order_id}}, {{"order_id", order_id}, {"order_confirmed", true}}));
  push(reply_step("订单已支付。"));
  push_review();
  model_.push(FakeReply::stream_text({"订单已支付。"}));
  const StreamedTurn asked = turn(asking, "我想退订单 " + order_id + "，确认");
  ASSERT_EQ(asked.status, 200);
  const std::vector<Json> queries = finished_calls(asked, "order.query");
  ASSERT_EQ(queries.size(), 1u) << ::testing::PrintToString(event_types(asking));
  const Json& found = queries[0]["data"];
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["status"], "paid");
  // The same purchase id in both answers ties the found order to this purchase, beyond the
  // matching order number.
  EXPECT_EQ(found["purchase_id"], purchase["purchase_id"]);
  EXPECT_EQ(found["quantity"], 3);
}

TEST_F(DemoChatTest, TheGraphDemosKnowledgePathCitesTheDemoPolicyBase) {
  token_ = login();
  const std::string session_id = new_session();
  push(router_reply("skill_graph_visual_demo", "read_policy_knowledge", "验证知识路径"));
  // This step asks for knowledge instead of calling a tool; the bucket hint names the bucket_key
  // that is looked up in the fixture below.
  push(Json{{"action", "query_knowledge"},
            {"slot_updates", {{"request_type", "knowledge"}}},
            {"knowledge_query", {{"query", "退款审核 处理依据"}, {"scope", {{"bucket_hint", "demo_policy"}}}}}});
  // The search's own model calls (document and bucket routing, whichever comes) pick the policy's document and
  // its demo_policy bucket.
  const Json fixture = json::parse(*fs::read_file(gallery_seed_fixture_path()));
  // Both lists go into one answer, so it suits a call that reads document ids as well as one that
  // reads bucket ids.
  Json route{{"selected_document_ids", Json::array()}, {"selected_bucket_ids", Json::array()}};
  for (const Json& bucket : fixture["knowledge_buckets"]) {
    if (bucket["bucket_key"] != "demo_policy") continue;
    // Fixture ids can be used as they stand, because the gallery seed writes documents and buckets
    // under their fixture ids.
    route["selected_document_ids"].push_back(bucket["document_id"]);
    route["selected_bucket_ids"].push_back(bucket["id"]);
  }
  // Exactly one bucket may carry the key; the citation check at the end relies on the first entry
  // being the policy's document.
  ASSERT_EQ(route["selected_bucket_ids"].size(), 1u);
  for (int i = 0; i < 3; ++i) push(route);
  push(reply_step("签收后七天内可直接发起审核[1]。"));
  push_review();
  const std::string reply = "根据处理依据，签收后七天内可直接发起审核[1]。";
  model_.push(FakeReply::stream_text({reply}));

  const StreamedTurn result = turn(session_id, "走知识路径：退款审核的依据是什么");
  ASSERT_EQ(result.status, 200);
  const std::vector<db::Message> stored = messages(session_id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().role, "assistant");
  EXPECT_EQ(stored.back().content, reply);
  // The stored reply cites the policy's document.
  const Json& citations = stored.back().metadata_json["knowledge_citations"];
  // Fatal, since the checks below read the first citation; the message's whole metadata is printed
  // on failure.
  ASSERT_TRUE(citations.is_array() && !citations.empty()) << stored.back().metadata_json.dump();
  EXPECT_EQ(citations[0]["label"], "[1]");
  // The citation's source path holds the document's id, so it is compared with the id the routing
  // answer selected.
  EXPECT_EQ(citations[0]["source_path"], route["selected_document_ids"][0]) << citations[0].dump();
}

}  // namespace
}  // namespace quorvia::seed
