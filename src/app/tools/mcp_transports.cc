// The three transports of the MCP client: a child process on standard input and output, streamable HTTP (one POST
// per message), and HTTP with server-sent events (one GET stream for answers, POSTs to the address it names).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/common/http_client.h"
#include "app/common/process.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/tools/mcp_client.h"
#include "app/tools/mcp_session.h"

namespace quorvia::tools::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Every wait for a response gets at least this long, whatever the configured time-out.
constexpr double kMinWaitSeconds = 0.1;
// Upper limit, in characters, on the child's error output that early_exit copies into its message.
constexpr std::size_t kStderrHeadChars = 1000;
// The longest single wait in StdioSession::exchange, and so roughly how long a stop of the turn
// can go unnoticed there.
constexpr std::chrono::milliseconds kStopCheckInterval{100};

// Turns a time-out into a fixed point on the steady clock, so that several waits can share one
// limit. Zero and negative values give a point 0.1 seconds ahead.
Clock::time_point wait_deadline(double timeout_seconds) {
  const double seconds = std::max(timeout_seconds, kMinWaitSeconds);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Applies the minimum and then rounds up to whole milliseconds: 2.0005 seconds become 2001 ms, and
// 0 becomes 100 ms.
std::chrono::milliseconds phase_timeout(double timeout_seconds) {
  return std::chrono::milliseconds(
      static_cast<long long>(std::ceil(std::max(timeout_seconds, kMinWaitSeconds) * 1000)));
}

// curl's idle limit counts whole seconds.
std::chrono::seconds idle_timeout(double timeout_seconds) {
  // Rounding up keeps the limit from being shortened or reaching zero: 0 and 0.3 both give 1
  // second, 2.5 gives 3.
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(timeout_seconds))));
}

std::string id_text(long long id) { return std::to_string(id); }

// A reply is the object with the request's id and no "method": a server's own request or notification that
// happens to carry the same id is never taken for it.
bool is_reply(const Json& message, long long id) {
  // Ids are compared as JSON values, so an answer carrying the text "1" does not match the number
  // 1.
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  return it != message.end() && *it == Json(id);
}

// Lays the row's "headers" over those already in the list. Names match without regard to case, so
// a configured "accept" replaces the value of the default "Accept" instead of being sent beside
// it. A null value becomes empty text, and anything but an object under "headers" is ignored.
void add_config_headers(http_client::Headers& headers, const Json& config) {
  if (!config.is_object()) return;
  const auto it = config.find("headers");
  if (it == config.end() || !it->is_object()) return;
  for (const auto& [name, value] : it->items()) {
    std::string text = value.is_null() ? std::string() : as_text(value);
    bool replaced = false;
    for (auto& header : headers) {
      if (text::iequals_ascii(header.first, name)) {
        header.second = text;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, std::move(text));
  }
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// ---- stdio --------------------------------------------------------------------------------------------------

std::vector<std::string> stdio_command_line(const Json& config) {
  // A list in "command" is taken part by part. A single text is trimmed and stays one argument: it
  // is not split at spaces, so "tool --flag" would be one program name. The entries of "args"
  // follow in either form.
  std::vector<std::string> argv;
  const auto command = config.find("command");
  if (command != config.end() && command->is_array()) {
    for (const Json& part : *command) argv.push_back(part.is_null() ? std::string() : as_text(part));
  } else if (command != config.end() && !command->is_null()) {
    const std::string program = text::trim(as_text(*command));
    if (!program.empty()) argv.push_back(program);
  }
  // Past this check argv[0] exists and is not blank, which open() counts on when it spawns the
  // program.
  if (argv.empty() || text::is_blank(argv[0])) throw MCPClientError("stdio MCP 连接缺少 command。");
  const auto args = config.find("args");
  if (args != config.end() && !args->is_null()) {
    if (!args->is_array()) throw MCPClientError("stdio MCP 连接的 args 必须是数组。");
    for (const Json& arg : *args) argv.push_back(as_text(arg));
  }
  return argv;
}

// Runs the server as a child process for the length of one session. Messages go to its standard
// input and answers come back on its standard output, one JSON text per line. exchange,
// send_notification and early_exit use child_ without a check, so open() must have succeeded
// before them.
class StdioSession : public Session {
 public:
  using Session::Session;

 protected:
  void open() override {
    process::SpawnOptions options;
    options.argv = stdio_command_line(config());
    // The server's own secrets never reach the child: only the basic variables plus the row's own.
    options.env = process::base_child_environment();
    const auto env = config().find("env");
    if (env != config().end() && env->is_object()) {
      // Written after the basic variables, so a row's entry replaces a basic one of the same name.
      // A null sets the variable to empty text; it does not remove it.
      for (const auto& [name, value] : env->items()) options.env[name] = value.is_null() ? "" : as_text(value);
    }
    const auto cwd = config().find("cwd");
    if (cwd != config().end() && cwd->is_string() && !cwd->get<std::string>().empty()) {
      options.cwd = cwd->get<std::string>();
    }
    child_.emplace(process::Child::spawn(options));
  }

  void close() override {
    // child_ is empty when open() threw before the spawn finished, for example over a missing
    // command, and closing must still work then.
    if (child_) child_->stop(std::chrono::seconds(1));
    child_.reset();
  }

  Json exchange(const Json& message, long long id) override {
    // Taken once, before the write, so that writing the request and waiting for its answer share
    // one time-out.
    const Clock::time_point deadline = wait_deadline(timeout_seconds());
    // A child that stopped reading shows up as the end of its output below.
    if (write_line(message, deadline) == process::Child::WriteStatus::kTimeout) timed_out(id);
    for (;;) {
      // Waits in short steps, so that a stop of the turn ends the call as it would a transfer.
      if (http_client::thread_transfers_stopped()) throw http_client::TransferStopped{};
      // With 15 seconds left this waits at most 100 ms before the stop is checked again; with 40
      // ms left it waits only those 40 ms.
      process::Child::ReadResult read = child_->read_line(std::min(deadline, Clock::now() + kStopCheckInterval));
      switch (read.status) {
        case process::Child::ReadStatus::kLine: {
          // Lines that are not JSON are skipped rather than treated as errors, because a server
          // may print log text to the same output.
          const std::optional<Json> parsed = json::try_parse(text::trim(read.line));
          if (parsed && is_reply(*parsed, id)) return *parsed;
          break;  // logs, notifications, the server's own requests, other ids
        }
        // early_exit does not return, so control cannot run on into the time-out case below.
        case process::Child::ReadStatus::kEof:
          early_exit();
        case process::Child::ReadStatus::kTimeout:
          // A read that timed out normally means only that one short step is over. The call fails
          // once the overall deadline has passed as well.
          if (Clock::now() >= deadline) timed_out(id);
          break;
        case process::Child::ReadStatus::kTooLong:
          // Nothing after a cut line can be read as a message again: the session ends with the call.
          throw MCPClientError("MCP stdio 响应过长：id=" + id_text(id));
      }
    }
  }

  // The write status is dropped, so a notification that could not be written in time raises no
  // time-out error here.
  void send_notification(const Json& message) override { write_line(message, wait_deadline(timeout_seconds())); }

 private:
  // The line break marks the end of a message. JSON escapes line breaks inside strings, so the
  // compact form holds none of its own.
  process::Child::WriteStatus write_line(const Json& message, Clock::time_point deadline) {
    return child_->write(json::dump_compact(message) + "\n", deadline);
  }

  [[noreturn]] void timed_out(long long id) { throw MCPClientError("MCP stdio 等待响应超时：id=" + id_text(id)); }

  [[noreturn]] void early_exit() {
    // The error output may still be on its way when standard output ends; its head is what the message needs.
    child_->drain_stderr(Clock::now() + std::chrono::seconds(1));
    const std::string head = text::head(text::sanitize_utf8(child_->stderr_text()), kStderrHeadChars);
    throw MCPClientError(text::trim("MCP stdio server 提前退出。" + head));
  }

  // Filled by open() and emptied by close().
  std::optional<process::Child> child_;
};

// ---- streamable HTTP --------------------------------------------------------------------------------------

class HttpSession : public Session {
 public:
  using Session::Session;

 protected:
  // The answer to a request is the body of the POST's own response, so there is no stream to wait
  // on. The status is checked first, which means that a refused request neither sets the session
  // id nor gets parsed.
  Json exchange(const Json& message, long long) override {
    const http_client::Response response = post(message);
    if (!is_success(response.status)) {
      throw MCPClientError("HTTP MCP 返回异常状态码：" + std::to_string(response.status));
    }
    remember_session_id(response);
    const std::string content_type = text::ascii_lower(response.header("content-type").value_or(""));
    Json parsed;
    // A substring test on the lowered value, so that parameters such as "; charset=utf-8" do not
    // matter. A response without a content type is read as plain JSON.
    if (content_type.find("text/event-stream") != std::string::npos) {
      parsed = last_data_message(response.body);
    } else {
      try {
        parsed = json::parse(response.body);
      } catch (const std::exception& e) {
        throw MCPClientError(std::string("HTTP MCP 响应解析失败：") + e.what());
      }
    }
    if (!parsed.is_object()) throw MCPClientError("HTTP MCP 返回内容不是 JSON-RPC object。");
    return parsed;
  }

  void send_notification(const Json& message) override {
    try {
      // The answer may carry the session id too. Its status is not looked at, in contrast to
      // exchange.
      remember_session_id(post(message));
    } catch (const std::exception&) {
      // A notification's answer and failures do not matter.
    }
  }

 private:
  // Sends one message and waits for the complete response. Transport errors are turned into
  // MCPClientError, the type that ToolExecutor::execute_mcp reports under its own code.
  http_client::Response post(const Json& message) {
    const std::string url = endpoint_of(config());
    if (url.empty()) throw MCPClientError("HTTP MCP 连接缺少 url/endpoint。");
    http_client::Request request;
    request.method = "POST";
    request.url = url;
    // Both forms are offered because exchange can read either. These are defaults: they stand
    // before add_config_headers so that the row can replace them.
    request.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    add_config_headers(request.headers, config());
    // Empty until a response has named a session, so the first request goes out without this
    // header.
    if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
    request.body = json::dump_compact(message);
    // These limit connecting and silence, not the whole transfer: a long answer that keeps sending
    // data may take longer than the time-out.
    request.connect_timeout = phase_timeout(timeout_seconds());
    request.idle_timeout = idle_timeout(timeout_seconds());
    try {
      return http_client::send(request);
    } catch (const http_client::HttpClientError& e) {
      throw MCPClientError(e.what());
    }
  }

  void remember_session_id(const http_client::Response& response) {
    const std::optional<std::string> id = response.header("mcp-session-id");
    // A response without the header, or with an empty one, leaves the id learned earlier in place.
    if (id && !id->empty()) session_id_ = *id;
  }

  // The last "data:" line, scanning from the end, whose value is valid JSON.
  static Json last_data_message(const std::string& body) {
    const std::vector<std::string> lines = text::split(body, "\n");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      // Trimming also drops the carriage return that remains when lines end in CRLF.
      const std::string line = text::trim(*it);
      if (line.rfind("data:", 0) != 0) continue;
      if (auto parsed = json::try_parse(text::trim(std::string_view(line).substr(5)))) return *parsed;
    }
    throw MCPClientError("SSE 响应中未找到有效的 JSON-RPC data 行。");
  }

  std::string session_id_;
};

// ---- HTTP with server-sent events ---------------------------------------------------------------------------

// Sets `flag` once an armed deadline passes. The stream watches the flag while it waits, so every wait on it ends
// at its deadline, also while the server sends nothing at all.
class DeadlineWatch {
 public:
  // The thread starts here and then sleeps until a deadline is armed. It keeps a reference to the
  // flag, so the flag must outlive this object.
  explicit DeadlineWatch(std::atomic<bool>& flag)
      : flag_(flag), thread_(runtime_logging::start_thread("mcp-deadline", [this] { watch(); })) {}
  ~DeadlineWatch() {
    {
      // Setting quit_ under the lock keeps the change from falling between the thread's check and
      // its wait, where the notification would be lost and join() would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Replaces an earlier deadline. The notification wakes the thread, which may be sleeping without
  // a limit or towards the old time.
  void arm(Clock::time_point deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deadline_ = deadline;
    }
    cv_.notify_all();
  }
  // Needs no notification: the thread wakes at the old time at the latest, finds no deadline and
  // goes back to sleep.
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
  }

 private:
  // Looks at the state afresh after each wake-up, so spurious ones do no harm. The lock is held
  // except while waiting.
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (deadline_ && Clock::now() >= *deadline_) {
        flag_.store(true);
        // Cleared so that one deadline fires once; otherwise the loop would spin on a time that
        // has already passed.
        deadline_.reset();
      } else if (deadline_) {
        cv_.wait_until(lock, *deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::atomic<bool>& flag_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

// Keeps one GET stream open for answers and sends each message as a separate POST. open() has to
// come first, since it starts the watch and the stream and learns the POST address from the
// "endpoint" event. expired_ is not reset: once a wait has run out, later reads from the stream
// give up at once.
class SseSession : public Session {
 public:
  using Session::Session;

 protected:
  void open() override {
    stream_url_ = endpoint_of(config());
    if (stream_url_.empty()) throw MCPClientError("SSE MCP 连接缺少 url/endpoint。");
    // Has to run before the stream is created, because the armed deadline is what ends a GET whose
    // server accepts the connection and then stays silent. connect_timeout covers connecting only.
    watch_.emplace(expired_);
    http_client::Request request;
    request.method = "GET";
    request.url = stream_url_;
    request.headers = {{"Accept", "text/event-stream"}};
    add_config_headers(request.headers, config());
    request.connect_timeout = phase_timeout(timeout_seconds());
    watch_->arm(wait_deadline(timeout_seconds()));
    try {
      stream_.emplace(request, &expired_);
    } catch (const http_client::HttpClientError& e) {
      // The flag tells a transfer ended by our own deadline from a real connection failure, so the
      // first can be reported as a time-out.
      if (expired_.load()) {
        throw http_client::HttpClientError(http_client::ErrorKind::kTimeout, e.curl_code(),
                                           "the SSE stream did not answer within the time-out");
      }
      throw;
    }
    // Without this the deadline could fire later and set expired_ while nothing is waiting, which
    // would end the session early.
    watch_->disarm();
    const int status = stream_->head().status;
    if (!is_success(status)) throw std::runtime_error("the SSE stream answered HTTP status " + std::to_string(status));
    message_url_ = await_endpoint();
  }

  void close() override {
    // The reverse of the order in open(): the stream goes first, then the watch thread is joined.
    stream_.reset();
    watch_.reset();
  }

  // The POST's response counts only for its status; the answer arrives on the GET stream.
  Json exchange(const Json& message, long long id) override {
    const http_client::Response response = post(message);
    if (!is_success(response.status)) {
      throw MCPClientError("SSE MCP 返回异常状态码：" + std::to_string(response.status));
    }
    // Starts after the POST has returned, so each phase has the full time-out: with 15 seconds a
    // call may take about 30.
    const Clock::time_point deadline = wait_deadline(timeout_seconds());
    while (std::optional<http_client::SseEvent> event = next_event(deadline)) {
      if (event_type(*event) != "message") continue;
      const std::optional<Json> parsed = json::try_parse(event->data);
      if (parsed && is_reply(*parsed, id)) return *parsed;
    }
    throw MCPClientError("SSE MCP 等待响应超时：id=" + id_text(id));
  }

  void send_notification(const Json& message) override {
    try {
      post(message);
    } catch (const std::exception&) {
      // Failures of a notification are ignored.
    }
  }

 private:
  static std::string event_type(const http_client::SseEvent& event) {
    const std::string type = text::trim(event.event);
    // An event without a type counts as "message", as the event stream format defines it.
    return type.empty() ? std::string("message") : type;
  }

  std::string await_endpoint() {
    // A fresh limit, separate from the one open() used for the response head. Events that arrive
    // before "endpoint" are discarded.
    const Clock::time_point deadline = wait_deadline(timeout_seconds());
    while (std::optional<http_client::SseEvent> event = next_event(deadline)) {
      if (event_type(*event) != "endpoint") continue;
      const std::string data = text::trim(event->data);
      // The event may hold just a path: with a stream at /sse, "/message?id=7" becomes that path
      // on the same host.
      const std::string target = resolve_reference(stream_url_, data);
      // The configured headers (often credentials) go only where the stream itself lives.
      if (!same_origin(target, stream_url_)) throw MCPClientError("SSE MCP endpoint 事件指向其他来源，已拒绝。");
      return target;
    }
    throw MCPClientError("SSE MCP 未返回 endpoint 事件。");
  }

  // The next complete event, or nothing once the stream ended, broke or the deadline passed.
  std::optional<http_client::SseEvent> next_event(Clock::time_point deadline) {
    // One chunk can hold several events or only part of one. Of three events the first is returned
    // and two stay queued for later calls; a partial one yields nothing yet, and the loop reads
    // on.
    while (pending_.empty()) {
      if (expired_.load() || Clock::now() >= deadline) return std::nullopt;
      // The read itself takes no deadline, so the watch is armed around it and disarmed on each
      // way out.
      watch_->arm(deadline);
      std::string chunk;
      try {
        chunk = stream_->read();
      } catch (const http_client::HttpClientError&) {
        watch_->disarm();
        return std::nullopt;
      }
      watch_->disarm();
      if (chunk.empty()) return std::nullopt;  // an event cut off by the end is dropped
      for (http_client::SseEvent& event : reader_.feed(chunk)) pending_.push_back(std::move(event));
    }
    http_client::SseEvent event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }

  http_client::Response post(const Json& message) {
    http_client::Request request;
    request.method = "POST";
    // await_endpoint has already matched this address to the stream's origin, so the configured
    // headers may go with it.
    request.url = message_url_;
    request.headers = {{"Content-Type", "application/json"}};
    add_config_headers(request.headers, config());
    request.body = json::dump_compact(message);
    request.connect_timeout = phase_timeout(timeout_seconds());
    // A POST is meant to end by itself, unlike the stream, so its whole duration is limited.
    request.total_timeout = phase_timeout(timeout_seconds());
    try {
      return http_client::send(request);
    } catch (const http_client::HttpClientError& e) {
      throw MCPClientError(e.what());
    }
  }

  std::string stream_url_;
  std::string message_url_;
  // Declared before watch_ and stream_, which both refer to it, so that it is destroyed after
  // them.
  std::atomic<bool> expired_{false};
  std::optional<DeadlineWatch> watch_;
  std::optional<http_client::Stream> stream_;
  // Lives as long as the session, because an event can be spread over several chunks.
  http_client::SseReader reader_;
  std::deque<http_client::SseEvent> pending_;
};

}  // namespace

std::string resolve_reference(const std::string& base, const std::string& reference) {
  const std::optional<url::Address> resolved = url::resolve_address(base, reference);
  // When resolving fails the raw text is returned, and in await_endpoint the same_origin check
  // then decides on it.
  return resolved ? resolved->text : reference;
}

bool same_origin(const std::string& a, const std::string& b) {
  const std::optional<url::Address> x = url::parse_address(a);
  const std::optional<url::Address> y = url::parse_address(b);
  return x && y && url::same_origin(*x, *y);
}

// The factories only build the object, and the base class copies the config. No process or
// connection is started until open() runs.
std::unique_ptr<Session> make_stdio_session(const Json& config, double timeout_seconds) {
  return std::make_unique<StdioSession>(config, timeout_seconds);
}

std::unique_ptr<Session> make_http_session(const Json& config, double timeout_seconds) {
  return std::make_unique<HttpSession>(config, timeout_seconds);
}

std::unique_ptr<Session> make_sse_session(const Json& config, double timeout_seconds) {
  return std::make_unique<SseSession>(config, timeout_seconds);
}

}  // namespace quorvia::tools::mcp
