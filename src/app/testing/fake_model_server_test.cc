/*
 * Drives the fake server through the real HTTP client to check the order of answers, the fallback,
 * the recorded requests and a stream held at a gate.
 */
#include "app/testing/fake_model_server.h"

#include <gtest/gtest.h>

#include "app/common/http_client.h"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

http_client::Request chat_request(const FakeModelServer& model, const Json& body) {
  http_client::Request r;
  r.method = "POST";
  r.url = model.base_url() + "/chat/completions";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}};
  r.body = json::dump_compact(body);
  // Longer than the 10 s a gate can hold a stream, so a gate left closed does not by itself run
  // into this limit.
  r.total_timeout = 20s;
  return r;
}

TEST(FakeModelServer, AnswersInQueueOrderAndRecordsEveryRequest) {
  FakeModelServer model;
  model.push(FakeReply::text("first"));
  model.push(FakeReply::error(429, Json{{"error", Json{{"message", "slow down"}}}}).header("x-request-id", "req_9"));

  // Two answers are queued for three requests, so the statuses run 200, 429, then 500.
  http_client::Response a = http_client::send(chat_request(model, Json{{"model", "m"}, {"n", 1}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["choices"][0]["message"]["content"], "first");
  http_client::Response b = http_client::send(chat_request(model, Json{{"n", 2}}));
  EXPECT_EQ(b.status, 429);
  EXPECT_EQ(b.header("x-request-id"), std::optional<std::string>("req_9"));
  http_client::Response c = http_client::send(chat_request(model, Json{{"n", 3}}));
  EXPECT_EQ(c.status, 500);  // the queue is empty: the fallback says so

  std::vector<RecordedRequest> seen = model.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, (Json{{"model", "m"}, {"n", 1}}));
  EXPECT_EQ(seen[2].body["n"], 3);
  // Sent as "Authorization" and looked up in lower case, so this also checks that the lookup
  // ignores case.
  EXPECT_EQ(seen[0].headers.get("authorization"), std::optional<std::string>("Bearer sk-test"));
}

TEST(FakeModelServer, StreamWaitsAtItsGateUntilTheReaderOpensIt) {
  FakeModelServer model;
  model.push(FakeReply::stream_steps(
      {FakeStreamStep::delta("a"), FakeStreamStep::delta("b").after_gate("rest"), FakeStreamStep::done()}));
  std::vector<std::string> chunks;
  std::size_t sent_at_first_chunk = 0;
  // The gate has to be opened from inside the callback, because this call returns only when the
  // stream is over. The second step cannot be counted before its gate opens, so the count at the
  // first chunk must be 1.
  http_client::stream(
      chat_request(model, Json::object()), [](const http_client::ResponseHead& h) { return h.status == 200; },
      [&](std::string_view chunk) {
        if (chunks.empty()) {
          sent_at_first_chunk = model.steps_sent();
          model.open_gate("rest");
        }
        chunks.emplace_back(chunk);
        return true;
      });
  EXPECT_EQ(sent_at_first_chunk, 1u);
  // The pieces are joined before the search, since chunks need not arrive cut as they were
  // written: "b" and [DONE] may come together.
  std::string all;
  for (const std::string& c : chunks) all += c;
  EXPECT_NE(all.find("\"content\":\"b\""), std::string::npos);
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n"));
}

}  // namespace
}  // namespace quorvia::testing
