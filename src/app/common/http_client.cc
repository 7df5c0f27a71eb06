/*
 * Runs HTTP exchanges on libcurl's multi interface and parses event streams. A Stream owns one
 * State, which pairs a single easy handle with its own multi handle; the constructor configures it
 * and pumps until the final head is in, and read() pumps again when its buffer is empty. While
 * pumping, curl calls back into on_header and on_body, which fill the head and the buffer, and
 * each turn checks the stop flags and time limits first. send() and stream() are loops over a
 * Stream. LineSplitter and SseReader do not touch curl: they take bytes and keep unfinished lines
 * and events between calls.
 */
#include "app/common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "app/common/text.h"

namespace quorvia::http_client {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A CR or LF inside a method, URL or header would end its line early and turn the rest into
// further lines of the request.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Maps curl's result to the kinds callers branch on. Codes not listed, such as a connection broken
// in mid-body, become kOther.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kResolve;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ErrorKind::kTls;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kBadUrl;
    default:
      return ErrorKind::kOther;
  }
}

// Sets one option and turns a refusal into an error (curl refuses only unknown or malformed values).
template <class T>
void set_opt(CURL* easy, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) throw HttpClientError(kind_of(rc), rc, curl_easy_strerror(rc));
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// call_once makes threads that arrive together wait for the first one's initialisation to end
// before they go on.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
thread_local const std::atomic<bool>* t_scope_stop = nullptr;
}  // namespace

// Swaps in the new flag and remembers the outer one, which the destructor puts back; nested scopes
// must therefore end in reverse order, on the thread that opened them. The flag is not owned and
// has to outlive the scope and the exchanges started in it. A null `stop` hides an outer scope's
// flag for the duration.
StopScope::StopScope(const std::atomic<bool>* stop) : previous_(std::exchange(t_scope_stop, stop)) {}
StopScope::~StopScope() { t_scope_stop = previous_; }

bool thread_transfers_stopped() { return t_scope_stop != nullptr && t_scope_stop->load(); }

// Everything curl points into while the exchange runs: the request body, the header list, the
// error buffer and the callbacks' user pointer, which is this object. Its address must stay fixed,
// so Stream holds it through a unique_ptr.
struct Stream::State {
  // Declared before `easy` so that it is destroyed after it: members go in reverse order, and the
  // multi handle is to be cleaned up last.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  // Set once the easy handle has joined the multi handle; if configure() throws earlier, the
  // destructor has nothing to detach.
  bool attached = false;
  std::string body;  // curl reads the request body from here for the whole exchange
  char error_text[CURL_ERROR_SIZE] = {0};

  ResponseHead head;
  bool head_done = false;
  bool following_redirects = false;
  std::string buffer;  // body bytes received and not yet handed out
  std::size_t body_bytes = 0;
  std::optional<std::size_t> max_body_bytes;
  bool too_large = false;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::atomic<bool> cancelled{false};
  const std::atomic<bool>* stop = nullptr;
  const std::atomic<bool>* scope_stop = nullptr;  // of the StopScope of the thread that started the exchange

  // Our own progress check: the exchange fails once no byte of the answer (head or body) has come for `idle`,
  // or once the caller's deadline has passed, each told within a few milliseconds of its time.
  std::optional<std::chrono::milliseconds> idle;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  curl_off_t uploaded = 0;  // a request body still going out is progress as well

  // Compares the upload counter with the last one seen, because curl calls this also when nothing
  // has moved. Returning 0 lets the transfer go on.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<State*>(user);
    if (ulnow > self->uploaded) {
      self->uploaded = ulnow;
      self->last_progress = std::chrono::steady_clock::now();
    }
    return 0;
  }

  ~State() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
  }

  // Called by curl once per header line. A status line starts a fresh head, other lines add to it,
  // and the blank line decides whether this block is the final answer. Returning anything but n
  // would make curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t n = size * count;
    self->last_progress = std::chrono::steady_clock::now();
    if (self->head_done) return n;  // trailers of a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // Drops the headers of an earlier block, so those of a 100 or of a followed redirect do not
      // mix with the final answer's.
      self->head = ResponseHead{};
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int status = 0;
        size_t i = 0;
        // For "HTTP/1.1 404 Not Found" the loop reads 404 and stops at i = 3; the rest is trimmed
        // into the reason. A status line without a reason leaves it empty.
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
        self->head.status = status;
        self->head.reason = text::trim(rest.substr(i));
      }
      return n;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (trimmed.empty()) {
      // The end of one header block: an interim 1xx answer, or a redirect curl is about to follow, is not
      // the answer the caller waits for.
      const int status = self->head.status;
      const bool interim = status >= 100 && status < 200;
      // A 3xx without a Location header cannot be followed, so it counts as the final answer even
      // when redirects are on.
      const bool redirect = self->following_redirects &&
                            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                            self->head.header("location").has_value();
      if (!interim && !redirect) self->head_done = true;
      return n;
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(trimmed.substr(0, colon));
    std::string value(trimmed.substr(colon + 1));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    self->head.headers.emplace_back(std::move(name), std::move(value));
    return n;
  }

  // Body bytes settle that the head is complete, whatever on_header made of its last block, since
  // curl does not pass on the body of a redirect it follows.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t n = size * count;
    self->head_done = true;
    self->last_progress = std::chrono::steady_clock::now();
    // Counted before the limit is checked, so the error can report the bytes that arrived. With a
    // limit of 10 and two pieces of 6, the first is buffered and the second brings the count to 12
    // and is dropped; a body of exactly 10 passes.
    self->body_bytes += n;
    if (self->max_body_bytes && self->body_bytes > *self->max_body_bytes) {
      self->too_large = true;
      return 0;  // curl ends the exchange with a write error
    }
    self->buffer.append(data, n);
    return n;
  }

  // Sets up the handles for one request and attaches them; nothing is sent until pump_until()
  // runs. A throw part-way leaves the handles made so far to the State's destructor.
  void configure(const Request& request) {
    global_init();
    if (has_line_break(request.method) || has_line_break(request.url)) {
      throw HttpClientError(ErrorKind::kBadUrl, CURLE_URL_MALFORMAT, "line break in the method or URL");
    }
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!multi || !easy) throw HttpClientError(ErrorKind::kOther, CURLE_FAILED_INIT, "curl could not start");
    CURL* h = easy.get();
    body = request.body;
    max_body_bytes = request.max_body_bytes;
    following_redirects = request.follow_redirects;

    set_opt(h, CURLOPT_URL, request.url.c_str());
    set_opt(h, CURLOPT_ERRORBUFFER, error_text);
    // Keeps curl from using signals for its time-outs, which would not work in a program with
    // several threads.
    set_opt(h, CURLOPT_NOSIGNAL, 1L);
    set_opt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_opt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_opt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set_opt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    // Without this, a proxy's "200" answer to CONNECT would reach on_header and pass for the final
    // head.
    set_opt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set_opt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    set_opt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout) set_opt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
    if (request.idle_timeout) {
      idle = std::chrono::duration_cast<std::chrono::milliseconds>(*request.idle_timeout);
      // curl calls the progress function only when NOPROGRESS is off.
      set_opt(h, CURLOPT_NOPROGRESS, 0L);
      set_opt(h, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
      set_opt(h, CURLOPT_XFERINFODATA, this);
    }
    last_progress = std::chrono::steady_clock::now();
    set_opt(h, CURLOPT_HEADERFUNCTION, &State::on_header);
    set_opt(h, CURLOPT_HEADERDATA, this);
    set_opt(h, CURLOPT_WRITEFUNCTION, &State::on_body);
    set_opt(h, CURLOPT_WRITEDATA, this);

    const std::string& method = request.method;
    // POST, PUT and PATCH take the body path even when empty, so that a Content-Length of 0 is
    // sent.
    const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      set_opt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !sends_body) {
      set_opt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS below makes the request a POST; the custom name replaces just the verb, as for
      // PUT. A DELETE without a body gets its name here and no body options.
      if (method != "POST") set_opt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (sends_body) {
        // The explicit size lets the body contain NUL bytes. POSTFIELDS stores the pointer without
        // copying, so `body` must not change afterwards.
        set_opt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set_opt(h, CURLOPT_POSTFIELDS, body.data());
      }
    }

    // Only the caller's headers go out (besides Host and Content-Length): curl's own Accept, Expect and form
    // Content-Type are removed unless the caller gave them. In curl "Name;" sends an empty value, "Name:" removes.
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
        throw HttpClientError(ErrorKind::kOther, CURLE_BAD_FUNCTION_ARGUMENT, "malformed request header");
      }
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
      if (!find_header(request.headers, own)) lines.push_back(std::string(own) + ":");
    }
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) throw HttpClientError(ErrorKind::kOther, CURLE_OUT_OF_MEMORY, "out of memory");
      // Appending to a non-empty list returns the same first node, so ownership is taken once.
      // Resetting on later rounds would free the list still in use.
      if (!header_list) header_list.reset(next);
    }
    set_opt(h, CURLOPT_HTTPHEADER, header_list.get());

    CURLMcode mc = curl_multi_add_handle(multi.get(), h);
    if (mc != CURLM_OK) throw HttpClientError(ErrorKind::kOther, CURLE_FAILED_INIT, curl_multi_strerror(mc));
    attached = true;
  }

  // too_large is checked first, because the short return from on_body reaches curl as a mere write
  // error. Otherwise curl's detailed text is preferred, with the generic one for the code as
  // fallback.
  [[noreturn]] void fail(CURLcode code) const {
    if (too_large) throw HttpClientError(ErrorKind::kTooLarge, code, "response body too large", false, body_bytes);
    std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw HttpClientError(kind_of(code), code, message, !connected());
  }

  // Whether the connection was made: the TCP connect, and for https also the TLS handshake.
  bool connected() const {
    curl_off_t connect_us = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK || connect_us <= 0) {
      return false;
    }
    const char* scheme = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
        (std::string_view(scheme) == "HTTPS" || std::string_view(scheme) == "https")) {
      // The TLS time stays 0 until the handshake is done, so a failed handshake counts as not
      // connected although TCP was up.
      curl_off_t tls_us = 0;
      return curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &tls_us) == CURLE_OK && tls_us > 0;
    }
    return true;
  }

  [[noreturn]] static void fail_cancelled() {
    throw HttpClientError(ErrorKind::kCancelled, CURLE_ABORTED_BY_CALLBACK, "stopped by the caller");
  }

  bool stop_requested() const { return cancelled.load() || (stop != nullptr && stop->load()); }
  bool scope_stopped() const { return scope_stop != nullptr && scope_stop->load(); }

  // The next moment the progress check or the deadline fails the exchange; none without either.
  std::optional<std::chrono::steady_clock::time_point> next_limit() const {
    std::optional<std::chrono::steady_clock::time_point> at = deadline;
    // The earlier of the two limits wins: with the deadline 3 s away and the idle limit 5 s away,
    // the deadline is returned.
    if (idle && (!at || last_progress + *idle < *at)) at = last_progress + *idle;
    return at;
  }

  void check_limits() const {
    const std::optional<std::chrono::steady_clock::time_point> at = next_limit();
    if (!at || std::chrono::steady_clock::now() < *at) return;
    // `at` is the earlier limit, so the idle limit is no later than it just when idling is the
    // cause; on a tie the idle text is used.
    const bool idle_ran_out = idle && last_progress + *idle <= *at;
    throw HttpClientError(ErrorKind::kTimeout, CURLE_OPERATION_TIMEDOUT,
                          idle_ran_out ? "no data received within the idle time-out" : "the call's deadline passed",
                          !connected());
  }

  // Drives the exchange until `ready()` holds or the transfer has finished.
  template <class Pred>
  void pump_until(Pred ready) {
    while (!ready() && !finished) {
      // The scope's flag is looked at before the stream's own, so TransferStopped is what gets
      // thrown when both are set.
      if (scope_stopped()) throw TransferStopped{};
      if (stop_requested()) fail_cancelled();
      check_limits();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) throw HttpClientError(ErrorKind::kOther, CURLE_FAILED_INIT, curl_multi_strerror(mc));
      int left = 0;
      // The result of a finished transfer comes through this queue, not from curl_multi_perform,
      // whose return value covers the multi handle alone.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;
      long wait_ms = 1000;
      curl_multi_timeout(multi.get(), &wait_ms);
      // A negative value means curl has no timer running; the wait is then capped at a second like
      // any longer one.
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      // Nothing wakes the poll when these flags are set, so they have to be polled; cancel() needs
      // no cap because it wakes the poll itself.
      if (stop != nullptr || scope_stop != nullptr) wait_ms = std::min<long>(wait_ms, 50);
      if (const std::optional<std::chrono::steady_clock::time_point> at = next_limit()) {
        // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms and ends past the
        // limit, where 0 would spin. A limit already passed gives a negative number, which the
        // clamp turns into 0.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now()).count() + 1;
        wait_ms = std::clamp<long>(static_cast<long>(left), 0, wait_ms);
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }
};

Stream::Stream(const Request& request, const std::atomic<bool>* stop) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.stop = stop;
  // Taken from the constructing thread and kept, so a read() made on another thread still watches
  // the scope in which the exchange began.
  s.scope_stop = t_scope_stop;
  s.configure(request);
  s.pump_until([&] { return s.head_done; });
  if (!s.head_done) {
    // Finished without a final head: curl's own error comes first, for instance too many
    // redirects, and the general one covers an exchange curl thought successful.
    if (s.result != CURLE_OK) s.fail(s.result);
    throw HttpClientError(ErrorKind::kOther, CURLE_WEIRD_SERVER_REPLY, "no answer head");
  }
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
Stream::~Stream() = default;

const ResponseHead& Stream::head() const { return state_->head; }

std::string Stream::read() {
  State& s = *state_;
  if (s.buffer.empty()) s.pump_until([&] { return !s.buffer.empty(); });
  // Buffered bytes go out before the result is looked at, so data that arrived ahead of a failure
  // is still delivered and the next call throws.
  if (!s.buffer.empty()) return std::exchange(s.buffer, std::string());
  if (s.result != CURLE_OK) s.fail(s.result);
  return std::string();
}

void Stream::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  state_->deadline = deadline;
}

void Stream::cancel() {
  // Stored before the wake-up, so the woken loop finds the flag set. curl_multi_wakeup may be
  // called from another thread, unlike most calls on a multi handle.
  state_->cancelled.store(true);
  curl_multi_wakeup(state_->multi.get());
}

Response send(const Request& request) {
  Stream s(request);
  Response out;
  // Copies the head into the base part of the response. The loop below ends at the empty chunk; a
  // body cut short makes read() throw, so no partial response is returned.
  static_cast<ResponseHead&>(out) = s.head();
  for (std::string chunk = s.read(); !chunk.empty(); chunk = s.read()) out.body += chunk;
  return out;
}

void stream(const Request& request, const std::function<bool(const ResponseHead&)>& on_head,
            const std::function<bool(std::string_view)>& on_chunk, const std::atomic<bool>* stop) {
  Stream s(request, stop);
  // Leaving early destroys the Stream, which detaches the transfer and drops the rest of the body.
  if (!on_head(s.head())) return;
  for (std::string chunk = s.read(); !chunk.empty(); chunk = s.read()) {
    if (!on_chunk(chunk)) return;
  }
}

}  // namespace quorvia::http_client

namespace quorvia::http_client {

// Fed "a\r" and then "\nb\n", the first call returns "a" and sets skip_newline_, and the second
// skips the "\n" and returns "b". Blank lines come out as empty strings, which SseReader needs to
// see. An empty chunk leaves the flag as it was.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (skip_newline_ && !bytes.empty()) {
    if (bytes[0] == '\n') i = 1;
    skip_newline_ = false;
  }
  while (i < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(i));
      break;
    }
    partial_.append(bytes.substr(i, end - i));
    out.push_back(std::exchange(partial_, std::string()));
    if (bytes[end] == '\r') {
      if (end + 1 < bytes.size()) {
        i = end + 1 + (bytes[end + 1] == '\n' ? 1 : 0);
      } else {
        skip_newline_ = true;  // the "\n" of a "\r\n" may open the next chunk
        i = end + 1;
      }
    } else {
      i = end + 1;
    }
  }
  return out;
}

// Clears the held state, so a "\n" opening a later stream would not be swallowed.
std::optional<std::string> LineSplitter::finish() {
  skip_newline_ = false;
  if (partial_.empty()) return std::nullopt;
  return std::exchange(partial_, std::string());
}

std::vector<SseEvent> SseReader::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  for (const std::string& line : lines_.feed(bytes)) {
    if (std::optional<SseEvent> event = take_line(line)) out.push_back(*std::move(event));
  }
  return out;
}

std::optional<SseEvent> SseReader::finish() {
  if (std::optional<std::string> line = lines_.finish()) {
    // A last line such as "data: x" is merely stored by take_line and yields no event, so the
    // dispatch() below is what delivers it.
    if (std::optional<SseEvent> event = take_line(*line)) return event;
  }
  return dispatch();
}

// Handles one line without its end; a blank one closes the event, any other updates the pending
// fields and returns nothing.
std::optional<SseEvent> SseReader::take_line(std::string_view line) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) return dispatch();
  if (line.front() == ':') return std::nullopt;
  const std::size_t colon = line.find(':');
  // Without a colon, `colon` is npos and substr takes the whole line as the name.
  std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "event") {
    event_ = std::string(value);
  } else if (name == "data") {
    // Tests the flag and not data_.empty(), so an empty first data line counts too: two bare
    // "data" lines give "\n".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    // An id containing a NUL is ignored and the earlier one stays in force.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (name == "retry") {
    // At most 18 digits always fit a long long, so stoll cannot throw for range.
    const bool digits = !value.empty() && value.size() <= 18 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) retry_ = std::stoll(std::string(value));
  }
  return std::nullopt;
}

std::optional<SseEvent> SseReader::dispatch() {
  std::optional<SseEvent> out;
  // The id is copied, not moved, because it carries over to later events. The fields are then
  // cleared whether or not an event came out; for the moved strings this also restores a known
  // empty state.
  if (has_data_) out = SseEvent{std::move(event_), std::move(data_), last_id_, retry_};
  event_.clear();
  data_.clear();
  has_data_ = false;
  retry_.reset();
  return out;
}

}  // namespace quorvia::http_client
