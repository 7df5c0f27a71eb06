// A scriptable OpenAI-compatible chat-completions server on a free loopback port, for tests of everything that
// calls a model. Answers are taken from a queue in order (plain text, a raw JSON body, a stream of chunks with
// pauses or gates between them, an HTTP error with body and headers); every request is recorded with its parsed
// body and headers. Thread-safe: tests may queue answers and read records while requests are served.
//
//   testing::FakeModelServer model;
//   model.push(testing::FakeReply::text("你好"));
//   model.push(testing::FakeReply::error(401, {{"error", {{"message", "bad key"}}}}).header("x-request-id", "r1"));
//   config.base_url = model.base_url();               // "http://127.0.0.1:<port>/v1"
//   ... call the client ...
//   EXPECT_EQ(model.requests()[0].body["max_tokens"], 512);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/http/message.h"
#include "app/http/router.h"
#include "app/testing/test_server.h"

namespace quorvia::testing {

// One piece of a streamed answer: raw bytes written as one chunk, after an optional pause, or only once the test
// opened the named gate (FakeModelServer::open_gate), which shows that a reader got earlier pieces first.
struct FakeStreamStep {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
  std::string gate;  // non-empty: wait (at most 10 s) until this gate is open

  // "data: <compact json>\n\n".
  static FakeStreamStep data(const Json& chunk);
  // A chat-completion chunk whose first choice's delta has this content.
  static FakeStreamStep delta(std::string content);
  static FakeStreamStep done();  // "data: [DONE]\n\n"
  static FakeStreamStep raw(std::string bytes);

  FakeStreamStep& after(std::chrono::milliseconds pause) {
    pause_before = pause;
    return *this;
  }
  FakeStreamStep& after_gate(std::string name) {
    gate = std::move(name);
    return *this;
  }
};

// One scripted answer.
struct FakeReply {
  int status = 200;
  http::Headers headers;
  std::string content_type = "application/json";
  std::string body;                                   // the whole body of a plain answer
  std::optional<std::vector<FakeStreamStep>> stream;  // set: an event stream made of these steps
  std::chrono::milliseconds delay{0};                 // before the head is sent
  std::string gate;                                   // non-empty: the head waits (at most 10 s) for this gate

  // A chat completion whose first choice carries this message content (blank for a "blank answer").
  static FakeReply text(std::string content);
  // A 200 answer with exactly this JSON body.
  static FakeReply json(const Json& body);
  // An error status with this JSON body (or raw text).
  static FakeReply error(int status, const Json& body);
  static FakeReply error_text(int status, std::string body, std::string content_type = "text/plain");
  // A stream of text deltas, each after `pause`, then "[DONE]".
  static FakeReply stream_text(const std::vector<std::string>& pieces,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  static FakeReply stream_steps(std::vector<FakeStreamStep> steps);

  FakeReply& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  FakeReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  // Holds the answer until the test opens the gate (FakeModelServer::open_gate): a model call the test controls.
  FakeReply& after_gate(std::string name) {
    gate = std::move(name);
    return *this;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  http::Headers headers;
  std::string raw_body;
  Json body;  // the parsed body, null when it is not JSON
};

class FakeModelServer {
 public:
  // Serves POST <any prefix>/chat/completions; other paths answer 404.
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const;
  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string base_url() const;  // origin() + "/v1"

  FakeModelServer& push(FakeReply reply);
  // Used when the queue is empty; by default a 500 answer naming the missing script, so a test notices.
  void set_fallback(FakeReply reply);
  // Used instead of the fallback for a request that asks for a stream ("stream": true) while the queue is empty: a
  // whole turn of JSON stages and a streamed reply without scripting each call.
  void set_stream_fallback(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Forgets the requests recorded so far (request_count() counts again from 0), so a long run of calls does not
  // keep every request it made.
  void clear_requests();
  // Waits until at least n requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Opens a gate of a stream step (before or while the stream waits for it).
  void open_gate(const std::string& name);
  // Stream steps written (or being written) so far, over all answers.
  std::size_t steps_sent() const;

 private:
  http::Response answer(const http::Request& request);
  void write_stream(const std::vector<FakeStreamStep>& steps, http::StreamWriter& writer);
  // Sleeps up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);
  // Waits up to 10 s for the gate to open; false when the server is stopping.
  bool wait_gate(const std::string& name);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<FakeReply> queue_;
  FakeReply fallback_;
  std::optional<FakeReply> stream_fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> open_gates_;
  std::size_t steps_sent_ = 0;
  bool stopping_ = false;

  http::Router router_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace quorvia::testing
