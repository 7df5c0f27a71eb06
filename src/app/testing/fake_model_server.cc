/*
 * Answers POST requests from scripted replies and records what was asked. answer() stores the
 * record and picks a reply under the mutex, then waits for the reply's delay and gate without
 * holding it during the sleep, and builds a plain or streamed response; write_stream() sends a
 * stream's steps one by one. Test and serving threads share the queue, records, open gates and
 * step count under that one mutex, and one condition variable wakes those who wait for requests,
 * gates or shutdown.
 */
#include "app/testing/fake_model_server.h"

#include <algorithm>

#include "app/common/ids.h"

namespace quorvia::testing {

using namespace std::chrono_literals;

FakeStreamStep FakeStreamStep::data(const Json& chunk) { return raw("data: " + json::dump_compact(chunk) + "\n\n"); }

FakeStreamStep FakeStreamStep::delta(std::string content) {
  return data(Json{{"id", "chatcmpl-fake"},
                   {"object", "chat.completion.chunk"},
                   {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", std::move(content)}}}}})}});
}

FakeStreamStep FakeStreamStep::done() { return raw("data: [DONE]\n\n"); }

FakeStreamStep FakeStreamStep::raw(std::string bytes) {
  FakeStreamStep step;
  step.bytes = std::move(bytes);
  return step;
}

FakeReply FakeReply::text(std::string content) {
  // The usage figures are fixed (10 + 5 = 15) whatever the content, so they do not measure it.
  return json(
      Json{{"id", "chatcmpl-" + uuid4_hex().substr(0, 12)},
           {"object", "chat.completion"},
           {"choices", Json::array({Json{{"index", 0},
                                         {"message", Json{{"role", "assistant"}, {"content", std::move(content)}}},
                                         {"finish_reason", "stop"}}})},
           {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
}

FakeReply FakeReply::json(const Json& body) {
  FakeReply r;
  r.body = json::dump_compact(body);
  return r;
}

FakeReply FakeReply::error(int status, const Json& body) {
  FakeReply r = json(body);
  r.status = status;
  return r;
}

FakeReply FakeReply::error_text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The pause comes before each delta, the first included, but not before [DONE]: three pieces at 50
// ms take about 150 ms. An empty list still gives a stream, made of [DONE] alone.
FakeReply FakeReply::stream_text(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  std::vector<FakeStreamStep> steps;
  for (const std::string& piece : pieces) steps.push_back(FakeStreamStep::delta(piece).after(pause));
  steps.push_back(FakeStreamStep::done());
  return stream_steps(std::move(steps));
}

FakeReply FakeReply::stream_steps(std::vector<FakeStreamStep> steps) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.stream = std::move(steps);
  return r;
}

FakeModelServer::FakeModelServer() {
  fallback_ = FakeReply::error(
      500,
      Json{{"error", Json{{"message", "fake model server: no scripted answer left"}, {"type", "fake_server_error"}}}});
  // Takes a POST to any path, so that answer() can record a request to an unknown path too. The
  // fallback and the route are in place before the server is created, so the first request finds
  // both.
  router_.route({"POST"}, "/{rest:path}", {}, [this](http::RequestContext& ctx) { return answer(ctx.request()); });
  server_ = std::make_unique<TestServer>(router_);
}

// The flag is set and announced before the server goes; otherwise a handler asleep in pause() or
// wait_gate() would stay there for its full time, up to 10 s at a gate. The lock is released first
// because those handlers must take it again to wake up.
FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

int FakeModelServer::port() const { return server_->port(); }
std::string FakeModelServer::origin() const { return server_->base_url(); }
std::string FakeModelServer::base_url() const { return origin() + "/v1"; }

FakeModelServer& FakeModelServer::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
  return *this;
}

void FakeModelServer::set_fallback(FakeReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

void FakeModelServer::set_stream_fallback(FakeReply reply) {
  std::lock_guard lock(mutex_);
  stream_fallback_ = std::move(reply);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeModelServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  // clear() alone keeps the vector's capacity; this asks for that memory back.
  requests_.shrink_to_fit();
}

// Counts all requests since the last clear_requests(), not since this call: with two already
// recorded, n = 2 returns at once and n = 3 waits for one more.
bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Names are only ever added, so an opened gate stays open for every later reply or step that names
// it. Opening the same gate twice changes nothing.
void FakeModelServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.push_back(name);
  }
  changed_.notify_all();
}

std::size_t FakeModelServer::steps_sent() const {
  std::lock_guard lock(mutex_);
  return steps_sent_;
}

bool FakeModelServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The condition variable is also notified for requests, gates and steps. The predicate looks at
  // stopping_ alone, so those wake-ups do not cut the pause short.
  changed_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

// A gate that is still closed after 10 s also gives true, and the caller goes on; only shutdown
// gives false.
bool FakeModelServer::wait_gate(const std::string& name) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] {
    return stopping_ || std::find(open_gates_.begin(), open_gates_.end(), name) != open_gates_.end();
  });
  return !stopping_;
}

http::Response FakeModelServer::answer(const http::Request& request) {
  FakeReply reply;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest record{.method = request.method,
                           .path = request.path,
                           .headers = request.headers,
                           .raw_body = request.body,
                           .body = json::try_parse(request.body).value_or(Json())};
    requests_.push_back(std::move(record));
    // The 404 leaves the queue alone, so a call to a wrong path does not use up an answer meant
    // for a later one.
    if (!request.path.ends_with("/chat/completions")) {
      reply = FakeReply::error(404, Json{{"error", Json{{"message", "fake model server: unknown path"}}}});
    } else if (queue_.empty()) {
      // The lock is still held, so back() is the request just recorded. Only a literal true asks
      // for a stream; a body that is not a JSON object gets the plain fallback.
      const Json& body = requests_.back().body;
      const bool wants_stream = body.is_object() && body.contains("stream") && body["stream"] == true;
      reply = wants_stream && stream_fallback_ ? *stream_fallback_ : fallback_;
    } else {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  // Announced before the delay and the gate, so wait_for_requests() can return while the answer is
  // still held back. A test can then act in the middle of a call.
  changed_.notify_all();
  if (reply.delay.count() > 0) pause(reply.delay);
  if (!reply.gate.empty()) wait_gate(reply.gate);

  http::Response out;
  if (reply.stream) {
    // The callback can outlive this call and its local reply, so it shares ownership of the steps.
    auto steps = std::make_shared<std::vector<FakeStreamStep>>(*std::move(reply.stream));
    out = http::Response::streaming([this, steps](http::StreamWriter& writer) { write_stream(*steps, writer); },
                                    reply.content_type, reply.status);
  } else {
    out = http::Response::bytes(std::move(reply.body), reply.content_type, reply.status);
  }
  for (const auto& [name, value] : reply.headers) out.with_header(name, value);
  return out;
}

// An early return drops all the remaining steps, [DONE] included, so the reader sees a stream cut
// short. A step is counted only after its pause and gate, which keeps a step held at a gate out of
// steps_sent().
void FakeModelServer::write_stream(const std::vector<FakeStreamStep>& steps, http::StreamWriter& writer) {
  for (const FakeStreamStep& step : steps) {
    if (step.pause_before.count() > 0 && !pause(step.pause_before)) return;
    if (!step.gate.empty() && !wait_gate(step.gate)) return;
    {
      // Counted before the write, so a reader that holds the bytes always sees them counted.
      std::lock_guard lock(mutex_);
      ++steps_sent_;
    }
    changed_.notify_all();
    if (!writer.write(step.bytes)) return;
  }
}

}  // namespace quorvia::testing
