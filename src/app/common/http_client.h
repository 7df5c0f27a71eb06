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
  // Fails the exchange when not one byte moves for this long (waiting for the head included).
  std::optional<std::chrono::seconds> idle_timeout;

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
// port but never the path or query. A connect time-out counts as kTimeout.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(ErrorKind kind, int curl_code, const std::string& message)
      : std::runtime_error(message), kind_(kind), curl_code_(curl_code) {}
  ErrorKind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }

 private:
  ErrorKind kind_;
  int curl_code_;
};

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A streamed exchange with callbacks: on_head once, then on_chunk for each piece of the body. Either returning
// false stops the exchange early (not an error). Throws HttpClientError as Stream does (kCancelled once `stop`
// is set).
void stream(const Request& request, const std::function<bool(const ResponseHead&)>& on_head,
            const std::function<bool(std::string_view)>& on_chunk, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvia::http_client
