// Outbound HTTP over libcurl, blocking and streaming, for every caller that talks to another server. Bodies are
// passed as raw bytes: no content decoding is ever asked for, so a compressed answer arrives compressed with its
// content-encoding header. Redirects are followed only when asked. A stream hands over the status and headers as
// soon as the head arrives and then each body chunk as it comes; it waits with an idle (low-speed) time-out
// instead of a total one, and may be stopped early from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::http_client {

// Header lines in order, names as given (compare them case-insensitively). An empty value is sent as such.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared case-insensitively (ASCII).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST, PUT and PATCH (as Content-Length: 0)

  std::chrono::milliseconds connect_timeout{10000};
  // The whole exchange, head and body; none for streams whose length is open.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails the exchange (kTimeout) when not one byte moves for this long, either way (waiting for the head
  // included); told within a few milliseconds of the limit, by our own check rather than curl's averaged speed.
  std::optional<std::chrono::milliseconds> idle_timeout;

  bool follow_redirects = false;
  long max_redirects = 5;
  // Blocking send(): a longer body fails the exchange (HttpClientError kind kTooLarge).
  std::optional<std::size_t> max_body_bytes;
};

// The status and headers of a final answer (never a 1xx interim one).
struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;
};

enum class ErrorKind {
  kConnect,    // refused or unreachable
  kResolve,    // the host name does not resolve
  kTimeout,    // total or idle time-out
  kTls,        // handshake or certificate failure
  kCancelled,  // stopped by the caller
  kTooLarge,   // the body passed max_body_bytes
  kBadUrl,     // a URL curl cannot use
  kOther,
};

// A failed exchange: no answer, or an answer cut short. what() is curl's text for it, which may name the host and
// port but never the path or query. A connect time-out counts as kTimeout; connect_timed_out() tells it from a
// time-out while waiting for the answer.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(ErrorKind kind, int curl_code, const std::string& message, bool before_connected = false,
                  std::size_t received_bytes = 0)
      : std::runtime_error(message),
        kind_(kind),
        curl_code_(curl_code),
        before_connected_(before_connected),
        received_bytes_(received_bytes) {}
  ErrorKind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }
  // The exchange failed before the connection (TLS handshake included) was made.
  bool before_connected() const { return before_connected_; }
  // kTimeout while connecting: the connect time-out ran out, nothing was sent.
  bool connect_timed_out() const { return kind_ == ErrorKind::kTimeout && before_connected_; }
  // kTooLarge: the body bytes that had arrived when reading stopped (more than the limit).
  std::size_t received_bytes() const { return received_bytes_; }

 private:
  ErrorKind kind_;
  int curl_code_;
  bool before_connected_;
  std::size_t received_bytes_;
};

// Thrown instead of HttpClientError when the stop of the calling thread's StopScope ended an exchange. Not a
// std::exception: the handlers of failed calls between the exchange and the scope's owner let it pass.
struct TransferStopped {};

// While alive, every exchange that this thread starts also watches `stop` (every 50 ms at most) and ends with
// TransferStopped once it is set: the stop of a chat turn reaches the model or tool transfer it waits for.
// Scopes nest; each thread has its own.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Whether the StopScope of the calling thread has been stopped: for waits of other transports (a child's
// output) that end the same way.
bool thread_transfers_stopped();

// Initialises libcurl for the process; later calls do nothing. Every entry point below calls it, but a program
// should call it once on its main thread before it starts threads.
void global_init();

// One exchange, the whole body held in memory. Any status counts as an answer; throws HttpClientError when no
// complete answer arrives.
Response send(const Request& request);

// A streamed exchange. The constructor returns once the head of the final answer has arrived (throws
// HttpClientError when none arrives); read() then hands out body bytes as they come. The connection is closed
// when the object goes away, which is how a consumer stops reading early.
class Stream {
 public:
  // `stop`, when given, is watched while waiting (every 50 ms) and acts as cancel() once it is set.
  explicit Stream(const Request& request, const std::atomic<bool>* stop = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const ResponseHead& head() const;

  // Waits for the next body bytes and returns them; an empty result means the body has ended. Throws
  // HttpClientError when the body is cut off (broken connection, idle time-out, cancel()).
  std::string read();

  // Makes a waiting or later read() fail with kCancelled at once; safe from any thread.
  void cancel();

  // A waiting or later read() fails with kTimeout once `deadline` has passed (none: no deadline). Set by the
  // reading thread only, between reads.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A streamed exchange with callbacks: on_head once, then on_chunk for each piece of the body. Either returning
// false stops the exchange early (not an error). Throws HttpClientError as Stream does (kCancelled once `stop`
// is set).
void stream(const Request& request, const std::function<bool(const ResponseHead&)>& on_head,
            const std::function<bool(std::string_view)>& on_chunk, const std::atomic<bool>* stop = nullptr);

// ---- server-sent events ----------------------------------------------------------------------------------------

// Splits a byte stream into lines ended by "\n", "\r\n" or a lone "\r", the way the event-stream format
// reads them. A line is handed over as soon as its end arrives: a "\r" at the end of one chunk ends the line at
// once, and a "\n" that opens the next chunk is then taken as the rest of that "\r\n".
class LineSplitter {
 public:
  // The complete lines in `bytes` (plus what was held from earlier), without their line ends.
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the stream ended without a line end (nullopt when nothing is held).
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool skip_newline_ = false;
};

// One dispatched event. `event` is empty when the stream named none (readers treat that as "message"); `data`
// joins the data lines of the event with "\n"; `id` is the last event id in force (it carries over to later
// events until an "id" field changes it); `retry` is set only by an event that carried a valid "retry" field.
struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
  std::optional<long long> retry;
};

// An incremental reader of the event-stream format, independent of what the events mean: feed it body bytes as
// they arrive and take the events completed by them. Comment lines (":" first) are skipped, a field without ":"
// counts as a field with an empty value, one blank after the ":" is dropped, a leading UTF-8 byte-order mark is
// skipped, and an event without any data line is not dispatched (its "event" name is dropped, an "id" stays).
class SseReader {
 public:
  std::vector<SseEvent> feed(std::string_view bytes);
  // At the end of the body: an event whose blank line never came is dispatched as it stands (lenient, since
  // some servers close the stream right after the last data line).
  std::optional<SseEvent> finish();

 private:
  std::optional<SseEvent> take_line(std::string_view line);
  std::optional<SseEvent> dispatch();

  LineSplitter lines_;
  bool first_line_ = true;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace quorvia::http_client
