/*
 * Sends a system prompt and a payload to a chat-completions endpoint and returns the answer as one
 * text or in pieces through a sink. Both paths build the request once in chat_request and send the
 * same body for up to kMaxAttempts attempts, with one span per attempt. Only an answer without
 * visible text leads to another attempt; a provider failure ends the call as LLMError. A client
 * set up for chatgpt_responses hands its calls to a delegate and has no connection of its own.
 * Calls on one client share last_request_user_content_, which chat_request resets and the
 * recording of a stage exchange uses afterwards.
 */
#include "app/llm/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/http_client.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/db/session.h"
#include "app/llm/codex_responses.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/security/encryption.h"

namespace quorvia::llm {
namespace {

constexpr int kMaxAttempts = kEmptyResponseRetries + 1;
constexpr const char* kDefaultChatBaseUrl = "https://api.openai.com/v1";
constexpr std::size_t kMaxErrorBodyBytes = 256 * 1024;

// ---- small values ---------------------------------------------------------------------------------------------

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The shortest text that reads back as the same number, with ".0" on whole numbers ("600.0").
std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // The search includes the letter n so that inf and nan stay as they are: 600 becomes 600.0,
  // while 0.5 and 1e+20 are left alone.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Gives null for a value that is no object as well as for an absent key, so lookups can follow one
// another on answers of any shape. The pointer refers into obj and must not outlive it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The member as text when it is set (neither absent nor null).
std::optional<std::string> member_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return value_text(*v);
}

// Any other word becomes the empty string, which the client reads as no choice made.
std::string normalize_mode(std::string_view value) {
  std::string mode = text::to_lower(text::trim(value));
  return mode == "enabled" || mode == "disabled" ? mode : std::string();
}

// ---- usage and reasoning --------------------------------------------------------------------------------------

// A whole number from the first member that holds a number (true and false count as unknown; fractions cut).
std::optional<std::int64_t> first_count(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = member(obj, key);
    // An unusable value does not end the search: with prompt_tokens null and input_tokens 12 the
    // result is 12.
    if (v == nullptr || v->is_boolean() || !v->is_number()) continue;
    if (v->is_number_float()) return static_cast<std::int64_t>(std::trunc(v->get<double>()));
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

// Maps the different usage names of providers to one set of span attributes. Counts that were not
// reported are left out instead of set to zero, so merging a later stream chunk overwrites only
// what that chunk carries.
Json usage_metrics(const Json& usage) {
  Json out = Json::object();
  if (!usage.is_object()) return out;
  const std::optional<std::int64_t> input = first_count(usage, {"prompt_tokens", "input_tokens"});
  const std::optional<std::int64_t> output = first_count(usage, {"completion_tokens", "output_tokens"});
  const std::optional<std::int64_t> total = first_count(usage, {"total_tokens"});
  std::optional<std::int64_t> cached;
  const Json* details = member(usage, "prompt_tokens_details");
  if (details == nullptr || !details->is_object()) details = member(usage, "input_tokens_details");
  if (details != nullptr && details->is_object()) {
    cached = first_count(*details, {"cached_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  }
  // The top-level names are tried only when the details gave no count; a detailed count of 0 is a
  // value and ends the search.
  if (!cached) cached = first_count(usage, {"cached_tokens", "prompt_cache_hit_tokens", "cache_read_input_tokens"});
  if (input) out["input_tokens"] = *input;
  if (output) out["output_tokens"] = *output;
  if (total) out["total_tokens"] = *total;
  if (cached) out["cached_input_tokens"] = *cached;
  // Input 1200 with 1000 cached gives 200; a cached count above the input gives 0 instead of a
  // negative number.
  if (input && cached) out["uncached_input_tokens"] = std::max<std::int64_t>(0, *input - *cached);
  return out;
}

// The first key with text wins, so reasoning that is repeated under two keys is counted once.
// Serves whole messages and stream deltas alike.
std::string reasoning_text(const Json& message) {
  for (std::string_view key : {"reasoning_content", "reasoning", "thinking"}) {
    const Json* v = member(message, key);
    if (v == nullptr) continue;
    std::string t = v->is_string() ? v->get<std::string>() : text_of_content(*v);
    if (!t.empty()) return t;
  }
  return "";
}

// A shallow merge in which extra wins: a key present in both is replaced whole, nested objects
// included.
void merge_into(Json& target, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) target[it.key()] = it.value();
}

// ---- the chat connection --------------------------------------------------------------------------------------

// A failed exchange with the provider, as the chat connection reports it.
struct ProviderFailure {
  std::string error_type;
  std::string message;
  // Unset for transport failures and for errors reported inside a stream chunk.
  std::optional<int> status_code;
  Json body;  // the provider's error body when it was JSON
  std::optional<std::string> request_id;
};

class ProviderError : public std::runtime_error {
 public:
  // The base class is initialised before the member, so f.message is read before f is moved from.
  explicit ProviderError(ProviderFailure f) : std::runtime_error(f.message), failure(std::move(f)) {}
  ProviderFailure failure;
};

std::string status_kind(int status) {
  switch (status) {
    case 400:
      return "BadRequestError";
    case 401:
      return "AuthenticationError";
    case 403:
      return "PermissionDeniedError";
    case 404:
      return "NotFoundError";
    case 409:
      return "ConflictError";
    case 422:
      return "UnprocessableEntityError";
    case 429:
      return "RateLimitError";
    default:
      // Unlisted codes from 500 up share one name, so 502 and 503 look alike here, while 418 or a
      // redirect such as 302 gives APIStatusError.
      return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

// Leaves the request id empty, as there may be no answer at all; the stream reader adds it when
// the head had already arrived.
ProviderFailure transport_failure(const http_client::HttpClientError& e) {
  const bool timed_out = e.kind() == http_client::ErrorKind::kTimeout;
  return ProviderFailure{.error_type = timed_out ? "APITimeoutError" : "APIConnectionError",
                         .message = e.what(),
                         .status_code = std::nullopt,
                         .body = Json(),
                         .request_id = std::nullopt};
}

ProviderFailure status_failure(const http_client::ResponseHead& head, const std::string& body) {
  ProviderFailure f;
  f.error_type = status_kind(head.status);
  f.status_code = head.status;
  f.request_id = head.header("x-request-id");
  // A body that is not JSON becomes null, which provider_failure_text takes as having no
  // structured details.
  f.body = json::try_parse(body).value_or(Json());
  f.message = "HTTP " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
  // A body the provider did not write as a JSON mapping is the only account of the failure: keep it in the text.
  if (!f.body.is_object() && !text::is_blank(body)) f.message += " - " + body;
  return f;
}

// A model answer over the answer limit: a model error of its own, never retried.
[[noreturn]] void answer_too_long(std::size_t bytes) {
  throw LLMError("模型返回内容过长（" + std::to_string(bytes) + " 字节）");
}

// Holds what each exchange with one endpoint needs. HTTP and transport errors leave it as
// ProviderError, an over-long blocking answer as LLMError; repeating a request is left to the
// client.
class ChatConnection {
 public:
  ChatConnection(std::string api_key, const std::optional<std::string>& base_url, double timeout_seconds,
                 std::size_t max_body_bytes)
      : api_key_(std::move(api_key)), timeout_seconds_(timeout_seconds), max_body_bytes_(max_body_bytes) {
    // Only the endpoint's path is appended, so a configured base has to bring its own prefix, such
    // as the /v1 of the default.
    url_ = url::append_path(base_url ? *base_url : std::string(kDefaultChatBaseUrl), "/chat/completions");
  }

  // The answer body of a completed exchange; ProviderError for anything else.
  Json complete(const Json& body) const {
    http_client::Response response;
    try {
      response = http_client::send(request(body, false));
    } catch (const http_client::HttpClientError& e) {
      // Tested before the general mapping, because an over-long answer is no connection failure
      // and must not be reported as one.
      if (e.kind() == http_client::ErrorKind::kTooLarge) answer_too_long(e.received_bytes());
      throw ProviderError(transport_failure(e));
    }
    if (response.status < 200 || response.status >= 300) throw ProviderError(status_failure(response, response.body));
    std::optional<Json> parsed = json::try_parse(response.body);
    // A success status is not enough: the callers look up members of the answer, so a web page or
    // a JSON array is turned into a failure here, with its status and request id kept.
    if (!parsed || !parsed->is_object()) {
      throw ProviderError(ProviderFailure{.error_type = "APIResponseValidationError",
                                          .message = "the answer body is not a JSON object",
                                          .status_code = response.status,
                                          .body = Json(),
                                          .request_id = response.header("x-request-id")});
    }
    return *std::move(parsed);
  }

  // Opens a streamed exchange and returns once its head arrived with a success status.
  std::unique_ptr<http_client::Stream> open_stream(const Json& body) const {
    try {
      auto stream = std::make_unique<http_client::Stream>(request(body, true));
      const http_client::ResponseHead& head = stream->head();
      // The body of an accepted stream is still unread; the caller takes ownership and reads it.
      if (head.status >= 200 && head.status < 300) return stream;
      std::string error_body;
      // The size is tested before each append, so the text can pass the limit by part of one
      // chunk, after which reading stops.
      for (std::string chunk = stream->read(); !chunk.empty() && error_body.size() < kMaxErrorBodyBytes;
           chunk = stream->read()) {
        error_body += chunk;
      }
      throw ProviderError(status_failure(head, error_body));
    } catch (const http_client::HttpClientError& e) {
      throw ProviderError(transport_failure(e));
    }
  }

 private:
  http_client::Request request(const Json& body, bool streamed) const {
    http_client::Request r;
    r.method = "POST";
    r.url = url_;
    r.headers = {{"Authorization", "Bearer " + api_key_},
                 {"Content-Type", "application/json"},
                 {"Accept", streamed ? "text/event-stream" : "application/json"}};
    r.body = json::dump_compact(body);
    // Rounded up so that a tiny positive time-out does not become zero: 0.0004 s gives 1 ms, 1.5 s
    // gives 1500 ms.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_seconds_ * 1000.0)));
    // Connecting gets at most ten seconds of a longer time-out, and no more than the time-out
    // itself when that is shorter.
    r.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
    if (streamed) {
      // A stream may run long: a stall ends it here, the reader bounds the time without content and the whole.
      r.idle_timeout = timeout;
    } else {
      r.total_timeout = timeout;
      r.max_body_bytes = max_body_bytes_;
    }
    return r;
  }

  std::string api_key_;
  // In seconds; bounds the whole of a blocking exchange but only the idle time of a streamed one.
  double timeout_seconds_;
  std::size_t max_body_bytes_;
  std::string url_;
};

// ---- failure texts --------------------------------------------------------------------------------------------

std::string model_label(const std::string& model) {
  std::string m = safe_fragment(model, 80);
  return m.empty() ? "unknown" : m;
}

// Builds the line that serves both as the span's message and as the LLMError text. What comes from
// the provider passes through safe_fragment, which masks key-like words and limits the length;
// optional parts without a value are left out.
std::string provider_failure_text(const ProviderFailure& f, const std::string& model, const std::string& endpoint,
                                  double timeout_seconds) {
  std::string message = safe_fragment(f.message, 240);
  if (message.empty()) message = "no provider error message";
  std::optional<std::string> provider_code;
  if (f.body.is_object()) {
    const Json* error = member(f.body, "error");
    // Details come from a nested error object when there is one, otherwise from the top level of
    // the body.
    const Json& err = error != nullptr && error->is_object() ? *error : f.body;
    std::optional<std::string> code = member_text(err, "code");
    // A null code counts as absent, so the type is reported in its place.
    if (!code) code = member_text(err, "type");
    if (code) {
      std::string cleaned = safe_fragment(*code, 64);
      if (!cleaned.empty()) provider_code = cleaned;
    }
    if (std::optional<std::string> pm = member_text(err, "message")) {
      const std::string provider_message = safe_fragment(*pm, 160);
      // Left out when the message already contains it, as with a short error from a stream chunk,
      // where both texts come from the same field.
      if (!provider_message.empty() && message.find(provider_message) == std::string::npos) {
        message += "; provider_message=" + provider_message;
      }
    }
  }
  std::vector<std::string> parts = {"LLM provider request failed (" + f.error_type + ")", "message=" + message,
                                    "model=" + model_label(model), "endpoint=" + endpoint};
  if (f.status_code) parts.push_back("status_code=" + std::to_string(*f.status_code));
  if (provider_code) parts.push_back("provider_code=" + *provider_code);
  if (f.request_id) {
    std::string id = safe_fragment(*f.request_id, 64);
    if (!id.empty()) parts.push_back("request_id=" + id);
  }
  parts.push_back("timeout_seconds=" + float_text(timeout_seconds));
  return text::join(parts, "; ");
}

// Used only after every attempt came back without visible text, so the number of attempts named is
// the maximum.
std::string empty_answer_text(const std::string& model, const std::string& endpoint,
                              const std::vector<std::string>& diagnostics) {
  return std::string(kEmptyResponseMessage) + " after " + std::to_string(kMaxAttempts) +
         " attempts; provider returned no usable message.content; model=" + model_label(model) +
         "; endpoint=" + endpoint + "; " + text::join(diagnostics, " | ");
}

// Describes the content without quoting it. Three blanks give "string(3 chars whitespace)"; an
// absent member and an explicit null both give "null".
std::string content_shape(const Json* content) {
  if (content == nullptr || content->is_null()) return "null";
  if (content->is_string()) {
    const std::string& s = content->get_ref<const std::string&>();
    return "string(" + std::to_string(text::length(s)) + " chars" +
           (!s.empty() && text::is_blank(s) ? " whitespace" : "") + ")";
  }
  const std::size_t text_chars = text::length(text_of_content(*content));
  if (content->is_array()) {
    // Parts and text are counted separately, so an array of two non-text parts can be told from an
    // empty one.
    return "list(" + std::to_string(content->size()) + " parts, " + std::to_string(text_chars) + " text_chars)";
  }
  return std::string(content->type_name()) + "(" + std::to_string(text_chars) + " text_chars)";
}

std::string or_missing(const std::string& s) { return s.empty() ? "missing" : s; }

// Summarises one blocking attempt without visible text, so the final error can tell a refusal, a
// used-up token budget and an answer of reasoning alone apart.
std::string plain_attempt_diagnostic(int attempt, const Json& answer) {
  const std::string head = "attempt_" + std::to_string(attempt) +
                           ": response_id=" + or_missing(safe_fragment(member_text(answer, "id").value_or(""), 48));
  const Json* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return head + ", choices=0";
  const Json& first = (*choices)[0];
  const Json* message_ptr = member(first, "message");
  const Json message = message_ptr != nullptr && message_ptr->is_object() ? *message_ptr : Json::object();
  const Json* tool_calls = member(message, "tool_calls");
  std::vector<std::string> parts = {
      head,
      "choices=" + std::to_string(choices->size()),
      "finish_reason=" + or_missing(safe_fragment(member_text(first, "finish_reason").value_or(""), 32)),
      "content=" + content_shape(member(message, "content")),
      "reasoning_chars=" + std::to_string(text::length(reasoning_text(message))),
      "tool_calls=" + std::to_string(tool_calls != nullptr && tool_calls->is_array() ? tool_calls->size() : 0),
  };
  if (std::optional<std::string> refusal = member_text(message, "refusal")) {
    parts.push_back("refusal=" + safe_fragment(*refusal, 80));
  }
  if (const Json* usage = member(answer, "usage")) {
    if (std::optional<std::string> tokens = member_text(*usage, "completion_tokens")) {
      parts.push_back("completion_tokens=" + *tokens);
    }
  }
  return text::join(parts, ", ");
}

// The set has already sorted the items and dropped repeats: stop, length and stop again give
// "length,stop".
std::string sorted_joined(const std::set<std::string>& items) {
  return items.empty() ? "missing" : text::join(std::vector<std::string>(items.begin(), items.end()), ",");
}

// Unlike sorted_joined, an empty set stays empty here and gets no placeholder.
Json sorted_list(const std::set<std::string>& items) {
  Json out = Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// ---- request shape --------------------------------------------------------------------------------------------

// The first 16 hex digits of a running SHA-256 over the messages so far, one per message: equal leading
// fingerprints of two requests show a shared prefix (what provider-side prompt caches reuse).
Json prefix_fingerprints(const Messages& messages) {
  Json out = Json::array();
  std::string fed;
  for (const Json& m : messages) {
    // Sorted keys make equal messages give equal text whatever order their members were added in.
    // Members other than content and role do not influence the fingerprint.
    fed += json::dump_sorted(Json{{"content", json::member(m, "content")}, {"role", json::member(m, "role")}});
    fed += '\n';
    // Each entry hashes all text up to its message, so two requests that first differ in their
    // third message agree in the first two entries.
    out.push_back(enc::sha256_hex(fed).substr(0, 16));
  }
  return out;
}

// Records sizes, roles and fingerprints, but no message text. The prompt, context and payload
// numbers describe the input before fitting and the request numbers the messages as sent, so the
// two can be compared.
Json request_shape(const std::string& system_prompt, const PreparedInput& input, const Messages& fitted) {
  std::size_t context_chars = 0;
  for (const Json& m : input.history) context_chars += text::length(text_of_content(m.value("content", Json())));
  Json roles = Json::array();
  Json chars = Json::array();
  std::size_t request_chars = 0;
  for (const Json& m : fitted) {
    const std::size_t n = text::length(text_of_content(m.value("content", Json())));
    // Both arrays get one entry per message, so the same index in roles and chars means the same
    // message.
    roles.push_back(m.value("role", ""));
    chars.push_back(n);
    request_chars += n;
  }
  return Json{{"system_prompt_chars", text::length(system_prompt)},
              {"context_message_count", input.history.size()},
              {"context_text_chars", context_chars},
              {"payload_chars", text::length(text_of_content(input.current_input))},
              {"request_text_chars", request_chars},
              {"request_message_count", fitted.size()},
              {"request_message_roles", std::move(roles)},
              {"request_message_chars", std::move(chars)},
              {"request_prefix_fingerprints", prefix_fingerprints(fitted)}};
}

}  // namespace

// ---- public helpers -------------------------------------------------------------------------------------------

std::int64_t operation_output_tokens(std::string_view operation, std::int64_t configured_tokens) {
  // Upper limits, not defaults: session.title with 4000 configured tokens gets 512, with 300 it
  // gets 300. Names must match exactly, so renaming an operation without changing this table
  // removes its cap.
  static const std::vector<std::pair<std::string_view, std::int64_t>> caps = {
      {"router.scene", 4096},
      {"step_agent.run", 4096},
      {"step_agent.repair", 4096},
      {"response.generate", 4096},
      {"response.generate_stream", 4096},
      {"context.compact", 2048},
      {"reflection.review", 2048},
      {"general_skill.select", 2048},
      {"general_skill.plan", 8192},
      {"general_skill.repair", 8192},
      {"general_skill.review", 2048},
      {"general_skill.reply", 2048},
      {"knowledge.document_route", 2048},
      {"knowledge.bucket_route", 512},
      {"knowledge.discovery", 4096},
      {"knowledge.ingest_bucket", 8192},
      {"memory.capture", 1024},
      {"session.title", 512},
      {"scheduled_task.detect", 1024},
      {"feedback.analyze", 1024},
  };
  // Zero and negative settings are raised to 1, so the result is at least one token.
  const std::int64_t configured = std::max<std::int64_t>(1, configured_tokens);
  for (const auto& [name, cap] : caps) {
    if (name == operation) return std::min(configured, cap);
  }
  return configured;
}

// Keeps the prefix, so sk-abcdefgh becomes sk-***. Fewer than eight characters after the hyphen do
// not match, and the word boundary leaves task-abcdefgh alone.
std::string mask_api_key_words(std::string_view value) {
  static const Regex key_word(R"(\b(sk|pt)-[\w-]{8,})");
  return key_word.replace_all(value, "$1-***");
}

// The order matters: masking works on the full text and the cut comes last. Cut to 8 characters
// first, sk-abcdefgh would be sk-abcde, which the key pattern no longer matches.
std::string safe_fragment(std::string_view value, std::size_t limit) {
  // The value runs to the next ampersand, white space or semicolon, so token=abc&page=2 becomes
  // token=***&page=2.
  static const Regex key_pair(
      R"(((?:api_key|api-key|apikey|authorization|access_token|access-token|accesstoken|token)=)[^&\s;]+)",
      Regex::kIgnoreCase);
  std::string out = text::collapse_whitespace(value);
  out = mask_api_key_words(out);
  out = key_pair.replace_all(out, "$1***");
  return text::head(out, limit);
}

// Reduces a base URL to scheme, host, port and path for spans and error texts. User info, query
// and fragment are dropped because they can carry credentials. Input that cannot be taken apart
// gives a fixed word instead of the raw text.
std::string endpoint_label(std::string_view base_url) {
  std::string url = text::trim(base_url);
  if (url.empty()) return "unknown";
  std::string_view rest = url;
  std::string scheme;
  const std::size_t colon = rest.find(':');
  // A bare localhost:8080 passes this test too, with localhost as its scheme, and is then turned
  // away below for lack of the two slashes.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    const bool scheme_chars = std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme_chars) {
      scheme = text::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (!rest.starts_with("//")) return "configured-endpoint";
  rest.remove_prefix(2);
  // The authority ends at the first of these characters, so an @ or a colon further on is not
  // taken for user info or a port.
  const std::size_t netloc_end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, netloc_end);
  std::string_view after = netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  // The last @ is the divider, so user info that contains an @ itself is removed whole.
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  // An IPv6 host contains colons, so its brackets are matched before a port is looked for:
  // [::1]:8080 gives host ::1 and port 8080.
  if (netloc.starts_with('[')) {
    const std::size_t close = netloc.find(']');
    if (close == std::string_view::npos) return "configured-endpoint";
    host = netloc.substr(1, close - 1);
    std::string_view tail = netloc.substr(close + 1);
    if (tail.starts_with(':')) port_text = tail.substr(1);
  } else {
    const std::size_t port_colon = netloc.find(':');
    host = netloc.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = netloc.substr(port_colon + 1);
  }
  if (host.empty()) return "configured-endpoint";
  std::string port;
  if (!port_text.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The number has to use up the whole text, which rejects 80a. Printing the parsed value also
    // drops leading zeros, so 0443 is shown as 443.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value < 0 || value > 65535) {
      return "configured-endpoint";
    }
    port = ":" + std::to_string(value);
  }
  std::string trimmed_path(path);
  while (trimmed_path.ends_with('/')) trimmed_path.pop_back();
  const std::string label =
      (scheme.empty() ? std::string("http") : scheme) + "://" + text::to_lower(host) + port + trimmed_path;
  return safe_fragment(label, 160);
}

// ---- the client -----------------------------------------------------------------------------------------------

struct LLMClient::Connection {
  ChatConnection chat;
  // The label for spans and error texts; requests go to the address held by chat.
  std::string endpoint;
};

LLMClient::LLMClient(const db::ModelConfig& config, const config::Settings& settings,
                     const security::SecretContext& secrets)
    : model_(config.model), temperature_(config.temperature), max_output_tokens_(config.max_output_tokens) {
  // Returns before any key is read and leaves connection_ null, so the generate methods have to
  // test responses_ before they touch the connection.
  if (config.provider == "chatgpt_responses") {
    responses_ = make_responses_delegate(config, settings, secrets);
    return;
  }
  std::string api_key = security::decrypt_secret(config.api_key_encrypted, secrets);
  if (api_key.empty()) throw LLMError("Model API key is not configured");
  // Zero stands for not set and selects the default; it does not mean unlimited.
  timeout_seconds_ =
      settings.model_api_timeout_seconds == 0 ? kDefaultModelApiTimeoutSeconds : settings.model_api_timeout_seconds;
  // The lower bound comes before the cast, since a negative setting turned into size_t would
  // become an enormous limit.
  max_response_bytes_ = static_cast<std::size_t>(std::max(1, settings.model_response_max_bytes));
  std::optional<std::string> base_url;
  // An empty base URL counts as none: the connection then uses its default address, while the
  // label reads "unknown".
  if (config.base_url && !config.base_url->empty()) base_url = config.base_url;
  connection_ = std::make_unique<Connection>(
      Connection{ChatConnection(std::move(api_key), base_url, timeout_seconds_, max_response_bytes_),
                 endpoint_label(base_url.value_or(""))});
  if (config.extra_body_json.is_object()) extra_body_ = config.extra_body_json;

  // The configuration's own choice wins over the settings, which may limit theirs to some models.
  if (const Json* thinking = member(extra_body_, "thinking"); thinking != nullptr && thinking->is_object()) {
    if (const Json* type = member(*thinking, "type"); type != nullptr && type->is_string()) {
      // Any type other than the two known modes leaves the mode empty, so the settings decide
      // below. If they give none either, request_body sends the configured thinking object as it
      // is.
      thinking_mode_ = normalize_mode(type->get<std::string>());
    }
  }
  if (thinking_mode_.empty()) {
    const std::string mode = normalize_mode(settings.model_thinking_mode);
    const std::vector<std::string> models = text::split_trimmed(settings.model_thinking_models);
    const std::string own = text::to_lower(text::trim(model_));
    // An empty list means that the setting applies to every model.
    const bool listed = models.empty() || std::any_of(models.begin(), models.end(),
                                                      [&](const std::string& m) { return text::to_lower(m) == own; });
    if (listed) thinking_mode_ = mode;
  }
}

// Defined where Connection is complete, as a unique_ptr needs when it deletes its object.
LLMClient::~LLMClient() = default;

namespace {

// The request body shared by the blocking and the streamed path (the stream flag is added by the caller).
Json request_body(const std::string& model, const Messages& messages, double temperature, std::int64_t max_tokens,
                  const std::optional<Json>& response_format, bool stream, const Json& extra_body,
                  const std::string& thinking_mode) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array();
  for (const Json& m : messages) body["messages"].push_back(m);
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  if (response_format) body["response_format"] = *response_format;
  if (stream) body["stream"] = true;
  Json extra = extra_body;
  if (!thinking_mode.empty()) {
    // Other members of a configured thinking object are kept and only its type is replaced.
    Json thinking = extra.contains("thinking") && extra["thinking"].is_object() ? extra["thinking"] : Json::object();
    thinking["type"] = thinking_mode;
    extra["thinking"] = std::move(thinking);
  }
  // Merged last, so the configured extra members override the standard ones: an extra max_tokens
  // of 9000 is sent even when the operation's cap is 512.
  merge_into(body, extra);
  return body;
}

// Attributes known before the request goes out. Attempts count from 1, so attempt 2 is reported
// with a retry_count of 1; without a chosen thinking mode the span says provider_default.
Json start_attributes(const std::string& model, const std::string& endpoint, bool stream, int attempt,
                      std::int64_t output_tokens, const std::string& thinking_mode, const Json& shape) {
  Json a{{"model", model},
         {"endpoint", endpoint},
         {"request_kind", "chat.completions"},
         {"stream", stream},
         {"attempt", attempt},
         {"retry_count", attempt - 1},
         {"max_attempts", kMaxAttempts},
         {"max_output_tokens", output_tokens},
         {"thinking_mode", thinking_mode.empty() ? std::string("provider_default") : thinking_mode}};
  merge_into(a, shape);
  return a;
}

}  // namespace

// What one chat-completions call sends (the same for every attempt of it).
struct LLMClient::ChatRequest {
  std::int64_t output_tokens = 0;  // the operation's output budget
  Json shape;                      // the request's shape, for the call spans
  Json body;
};

// Body and shape are built from the same fitted messages, so the spans describe what is really
// sent. The token budget depends on the current operation, so this has to run within that
// operation.
LLMClient::ChatRequest LLMClient::chat_request(const std::string& system_prompt, const Payload& user_payload,
                                               const std::optional<Json>& response_format, bool stream) {
  ChatRequest request;
  request.output_tokens = operation_output_tokens(observability::current_llm_operation(), max_output_tokens_);
  const PreparedInput input = prepare_user_input(user_payload);
  const Messages fitted = fit_request_messages(request_messages(system_prompt, input));
  // Cleared on each call, so a payload that is no stage payload does not leave an earlier call's
  // content behind.
  last_request_user_content_.reset();
  // Takes the last message after fitting, so the content kept for recording has the form in which
  // it was sent.
  if (user_payload.is_stage_payload() && !fitted.empty())
    last_request_user_content_ = fitted.back().value("content", Json());
  request.shape = request_shape(system_prompt, input, fitted);
  request.body = request_body(model_, fitted, temperature_, request.output_tokens, response_format, stream, extra_body_,
                              thinking_mode_);
  return request;
}

std::string LLMClient::generate_text(const std::string& system_prompt, const Payload& user_payload,
                                     const std::optional<Json>& response_format) {
  // Comes before the choice of path, so it covers the delegate too. A model call can last its
  // whole time-out, which is too long to keep a write transaction open.
  db::check_no_write_transaction("a model call");
  // chat_request does not run on this path, so the delegate is handed the recording choice and
  // last_request_user_content_ itself.
  if (responses_) {
    return responses_->generate_text(system_prompt, user_payload, response_format, !defer_recording_,
                                     last_request_user_content_);
  }
  const ChatRequest request = chat_request(system_prompt, user_payload, response_format, false);
  const std::string& endpoint = connection_->endpoint;

  std::vector<std::string> diagnostics;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    observability::ManualSpan span = observability::start_llm_call(
        start_attributes(model_, endpoint, false, attempt, request.output_tokens, thinking_mode_, request.shape));
    Json answer;
    try {
      answer = connection_->chat.complete(request.body);
    } catch (const ProviderError& e) {
      const std::string message = provider_failure_text(e.failure, model_, endpoint, timeout_seconds_);
      span.fail(e.failure.error_type, message);
      // Leaves the loop, so a rate limit or a server error is not retried here.
      throw LLMError(message);
    } catch (const http_client::TransferStopped&) {
      // A stopped transfer is rethrown as it is and not turned into LLMError, so callers can tell
      // it from a model failure.
      span.fail(std::string(kCallCancelledReason), kCallCancelledReason, Json{{"reason", kCallCancelledReason}});
      throw;
    } catch (const std::exception& e) {
      span.fail(e);
      throw;
    }
    // A blocking answer arrives whole, so the time to its first token is that of the entire
    // exchange.
    const double ttft_ms = span.elapsed_ms();
    const Json* choices = member(answer, "choices");
    // Only the first choice is used. Missing or misshapen parts become empty objects, so such an
    // answer counts as empty and leads to another attempt instead of a type error.
    const Json first = choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()
                           ? (*choices)[0]
                           : Json::object();
    const Json* message_ptr = member(first, "message");
    const Json message = message_ptr != nullptr && message_ptr->is_object() ? *message_ptr : Json::object();
    const std::string text = text_of_content(message.value("content", Json()));

    Json completion = Json::object();
    std::optional<std::string> response_id = member_text(answer, "id");
    completion["provider_response_id"] = response_id ? Json(safe_fragment(*response_id, 48)) : Json();
    std::optional<std::string> finish_reason = member_text(first, "finish_reason");
    completion["finish_reason"] = finish_reason ? Json(safe_fragment(*finish_reason, 32)) : Json();
    completion["reasoning_chars"] = text::length(reasoning_text(message));
    merge_into(completion, usage_metrics(answer.value("usage", Json())));

    // White space alone is no answer: two line feeds are reported as empty with output_chars 0.
    const bool usable = !text::is_blank(text);
    Json ending{{"ttft_ms", ttft_ms}, {"output_chars", usable ? text::length(text) : 0}};
    merge_into(ending, completion);
    span.finish(usable ? "success" : "empty", ending);
    if (usable) {
      // Recording waits for a usable text, so an empty attempt leaves no stage exchange behind.
      if (!defer_recording_) record_stage_exchange(user_payload, text, last_request_user_content_);
      return text;
    }
    diagnostics.push_back(plain_attempt_diagnostic(attempt, answer));
  }
  throw LLMError(empty_answer_text(model_, endpoint, diagnostics));
}

namespace {

// What one streamed attempt has seen so far.
struct StreamTally {
  std::size_t chunks = 0;
  // Counts choices, not chunks: a chunk with two choices adds 2.
  std::size_t choice_chunks = 0;
  std::size_t reasoning_chars = 0;
  std::size_t output_chars = 0;
  std::set<std::string> finish_reasons;
  // A set, since the same id commonly comes with each chunk of a stream.
  std::set<std::string> response_ids;
  // Later counts replace earlier ones; they are not added up.
  Json usage = Json::object();
  std::optional<double> provider_setup_ms;
  // Set by the first non-empty content piece, even one of white space; reasoning does not set it.
  std::optional<double> ttft_ms;

  // Reports how far the attempt got; a null provider_setup_ms means that the stream was never
  // opened.
  Json failure_attributes() const {
    Json a{{"provider_setup_ms", provider_setup_ms ? Json(*provider_setup_ms) : Json()},
           {"ttft_ms", ttft_ms ? Json(*ttft_ms) : Json()},
           {"output_chars", output_chars},
           {"stream_chunks", chunks},
           {"reasoning_chars", reasoning_chars}};
    merge_into(a, usage);
    return a;
  }

  Json end_attributes(double elapsed_ms, bool any_text) const {
    Json a{{"provider_setup_ms", provider_setup_ms ? Json(*provider_setup_ms) : Json()}};
    if (any_text) {
      a["ttft_ms"] = ttft_ms ? Json(*ttft_ms) : Json();
      // Runs from the first piece: 1250 ms elapsed with the first piece at 200 ms gives 1050.
      a["stream_duration_ms"] = round3(elapsed_ms - ttft_ms.value_or(0.0));
      a["output_chars"] = output_chars;
    } else {
      // Blank pieces may have set the tally's time and character count; without visible text both
      // are reported as if nothing had come.
      a["ttft_ms"] = nullptr;
      a["stream_duration_ms"] = round3(elapsed_ms);
      a["output_chars"] = 0;
    }
    a["stream_chunks"] = chunks;
    a["choice_chunks"] = choice_chunks;
    a["reasoning_chars"] = reasoning_chars;
    a["finish_reasons"] = sorted_list(finish_reasons);
    a["provider_response_ids"] = sorted_list(response_ids);
    merge_into(a, usage);
    return a;
  }

  // The text count is fixed at 0 because this is used only for attempts that handed out no visible
  // text.
  std::string diagnostic(int attempt) const {
    return "attempt_" + std::to_string(attempt) + ": stream_chunks=" + std::to_string(chunks) +
           ", choice_chunks=" + std::to_string(choice_chunks) + ", finish_reason=" + sorted_joined(finish_reasons) +
           ", text_chars=0, reasoning_chars=" + std::to_string(reasoning_chars) +
           ", response_id=" + sorted_joined(response_ids);
  }
};

// How a streamed attempt ended.
enum class StreamEnd { kEnded, kConsumerStopped };

// Hands pieces to the caller: leading white-space pieces are held back and joined to the first piece with text.
class PieceGate {
 public:
  explicit PieceGate(const PieceSink& sink) : sink_(sink) {}
  // False when the caller wants no more.
  bool take(const std::string& piece) {
    // After the first text, white space passes straight through, as it may separate words or
    // paragraphs.
    if (handed_out_) return sink_(piece);
    // A blank, a line feed and "Hi" reach the sink as one piece. If the stream ends while only
    // blanks are held, the sink gets nothing and the attempt can be repeated.
    held_ += piece;
    if (text::is_blank(held_)) return true;
    handed_out_ = true;
    return sink_(std::exchange(held_, std::string()));
  }
  bool handed_out() const { return handed_out_; }

 private:
  // A reference, so the sink has to outlive the gate.
  const PieceSink& sink_;
  std::string held_;
  bool handed_out_ = false;
};

// Raised by a caller's sink; passes through the client unchanged.
struct SinkFailure {
  // The wrapper is no std::exception, so the handlers for provider and general errors do not catch
  // it.
  std::exception_ptr error;
};

}  // namespace

void LLMClient::generate_text_stream(const std::string& system_prompt, const Payload& user_payload,
                                     const PieceSink& on_piece) {
  db::check_no_write_transaction("a model call");
  if (responses_) {
    responses_->generate_text_stream(system_prompt, user_payload, on_piece);
    return;
  }
  const ChatRequest request = chat_request(system_prompt, user_payload, std::nullopt, true);
  const std::string& endpoint = connection_->endpoint;

  std::vector<std::string> diagnostics;
  // Another round starts only while the sink has received nothing, so a caller never gets the text
  // of two attempts.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    observability::ManualSpan span = observability::start_llm_call(
        start_attributes(model_, endpoint, true, attempt, request.output_tokens, thinking_mode_, request.shape));
    StreamTally tally;
    PieceGate gate(on_piece);
    std::string recorded;
    std::unique_ptr<http_client::Stream> stream;
    // Besides the transfer's idle limit: the time without content (comments and empty chunks are none) is bounded
    // by the time-out, and the whole call by ten times it, at least kStreamCallMinLimit.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_seconds_ * 1000.0)));
    // A time-out of 30 s allows 30 s without content and, for the whole, the larger of 300 s and
    // kStreamCallMinLimit. Each attempt gets its own deadline.
    const auto call_deadline =
        std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit * 10, kStreamCallMinLimit);
    auto renew_content_deadline = [&] {
      // The earlier deadline applies, so steady content moves the limit on but never past
      // call_deadline.
      if (stream) stream->set_deadline(std::min(call_deadline, std::chrono::steady_clock::now() + limit));
    };
    std::size_t raw_bytes = 0;

    // Hands a piece on; a sink that throws is failed in the span and its exception passes to the caller.
    auto hand_out = [&](const std::string& piece) -> bool {
      try {
        return gate.take(piece);
      } catch (...) {
        // Wrapped so that the handlers below cannot mistake an exception of the sink for a failure
        // of the provider.
        throw SinkFailure{std::current_exception()};
      }
    };
    // One parsed chunk; false when the caller stopped reading.
    auto take_chunk = [&](const Json& chunk) -> bool {
      ++tally.chunks;
      // An error can still arrive after a success status, inside the stream; a null error member
      // is none.
      if (const Json* error = member(chunk, "error"); error != nullptr && !error->is_null()) {
        const std::string message =
            error->is_object() ? member_text(*error, "message").value_or("") : value_text(*error);
        throw ProviderError(ProviderFailure{.error_type = "APIError",
                                            .message = message,
                                            .status_code = std::nullopt,
                                            .body = Json{{"error", *error}},
                                            .request_id = std::nullopt});
      }
      // Read before the choices, because usage may come in a chunk with an empty choices list,
      // which returns early below.
      if (const Json* usage = member(chunk, "usage")) merge_into(tally.usage, usage_metrics(*usage));
      if (std::optional<std::string> id = member_text(chunk, "id"); id && !id->empty()) {
        tally.response_ids.insert(safe_fragment(*id, 48));
      }
      const Json* choices = member(chunk, "choices");
      if (choices == nullptr || !choices->is_array() || choices->empty()) return true;
      tally.choice_chunks += choices->size();
      const Json& first = (*choices)[0];
      if (std::optional<std::string> reason = member_text(first, "finish_reason"); reason && !reason->empty()) {
        tally.finish_reasons.insert(safe_fragment(*reason, 32));
      }
      const Json* delta_ptr = member(first, "delta");
      const Json delta = delta_ptr != nullptr && delta_ptr->is_object() ? *delta_ptr : Json::object();
      tally.reasoning_chars += text::length(reasoning_text(delta));
      const std::string piece = text_of_content(delta.value("content", Json()));
      // Returns before the deadline is renewed, so reasoning or empty deltas alone do not keep the
      // stream open past the content limit.
      if (piece.empty()) return true;
      // Tested before appending, so recorded stays within the limit: with 90 bytes held and a
      // limit of 100, a piece of 11 ends the call.
      if (recorded.size() + piece.size() > max_response_bytes_) answer_too_long(recorded.size() + piece.size());
      renew_content_deadline();
      recorded += piece;
      tally.output_chars += text::length(piece);
      if (!tally.ttft_ms) tally.ttft_ms = span.elapsed_ms();
      return hand_out(piece);
    };

    StreamEnd end = StreamEnd::kEnded;
    try {
      stream = connection_->chat.open_stream(request.body);
      // Has to follow the assignment of stream, as the lambda does nothing without one.
      renew_content_deadline();
      tally.provider_setup_ms = span.elapsed_ms();
      http_client::SseReader reader;
      bool done = false;
      auto take_event = [&](const http_client::SseEvent& event) -> bool {
        const std::string data = text::trim(event.data);
        if (data.empty()) return true;
        // The end marker is not JSON, so it is recognised before parsing. The result is still
        // true, because false means that the caller stopped.
        if (data == "[DONE]") {
          done = true;
          return true;
        }
        std::optional<Json> chunk = json::try_parse(data);
        // Fails the attempt instead of skipping the chunk, which could leave a gap in the text.
        if (!chunk || !chunk->is_object()) {
          throw ProviderError(ProviderFailure{.error_type = "APIResponseValidationError",
                                              .message = "a stream chunk is not a JSON object",
                                              .status_code = stream->head().status,
                                              .body = Json(),
                                              .request_id = stream->head().header("x-request-id")});
        }
        return take_chunk(*chunk);
      };
      while (!done && end == StreamEnd::kEnded) {
        std::string bytes;
        try {
          bytes = stream->read();
        } catch (const http_client::HttpClientError& e) {
          // Mapped here and not in open_stream, since the head has arrived and its request id can
          // be added.
          ProviderFailure f = transport_failure(e);
          f.request_id = stream->head().header("x-request-id");
          throw ProviderError(std::move(f));
        }
        // What an unfinished event holds is bounded too: the framing of the answer's text, however it is cut.
        raw_bytes += bytes.size();
        if (raw_bytes > max_response_bytes_ * kStreamFramingFactor) answer_too_long(raw_bytes);
        std::vector<http_client::SseEvent> events;
        // An empty read is the end of the body. The reader may still hold a last event, and a
        // stream that ends without the marker is accepted as complete.
        if (bytes.empty()) {
          if (std::optional<http_client::SseEvent> last = reader.finish()) events.push_back(*std::move(last));
          done = true;
        } else {
          events = reader.feed(bytes);
        }
        for (const http_client::SseEvent& event : events) {
          if (!take_event(event)) {
            end = StreamEnd::kConsumerStopped;
            break;
          }
          // Events that follow the end marker in the same read are dropped.
          if (done) break;
        }
      }
    } catch (const ProviderError& e) {
      const std::string message = provider_failure_text(e.failure, model_, endpoint, timeout_seconds_);
      span.fail(e.failure.error_type, message, tally.failure_attributes());
      // Pieces already handed out cannot be taken back, so a caller may hold part of an answer
      // when this arrives.
      throw LLMError(message);
    } catch (const http_client::TransferStopped&) {
      Json attributes = tally.failure_attributes();
      attributes["reason"] = kCallCancelledReason;
      span.fail(std::string(kCallCancelledReason), kCallCancelledReason, attributes);
      throw;
    } catch (const SinkFailure& f) {
      // Rethrown once to learn its type for the span, then again below so that the caller receives
      // the same exception.
      try {
        std::rethrow_exception(f.error);
      } catch (const std::exception& e) {
        span.fail(e, tally.failure_attributes());
      } catch (...) {
        span.fail("unknown", "", tally.failure_attributes());
      }
      std::rethrow_exception(f.error);
    } catch (const std::exception& e) {
      span.fail(e, tally.failure_attributes());
      throw;
    }

    // A stop by the caller returns normally, but the span is failed and nothing is recorded, as
    // the text is incomplete.
    if (end == StreamEnd::kConsumerStopped) {
      span.fail("StreamClosed", "the caller stopped reading", tally.failure_attributes());
      return;
    }
    // Asks the gate and not recorded, which can hold blanks from an attempt without visible text.
    const bool any_text = gate.handed_out();
    span.finish(any_text ? "success" : "empty", tally.end_attributes(span.elapsed_ms(), any_text));
    if (any_text) {
      if (!defer_recording_) record_stage_exchange(user_payload, recorded, last_request_user_content_);
      return;
    }
    diagnostics.push_back(tally.diagnostic(attempt));
  }
  // Reached only when no attempt gave visible text, so the sink has not been called at all.
  throw LLMError(empty_answer_text(model_, endpoint, diagnostics));
}

}  // namespace quorvia::llm
