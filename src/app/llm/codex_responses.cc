/*
 * Sends chat requests to a Responses backend with a ChatGPT login and turns the answers back into
 * plain text. Messages are fitted, translated into one payload and sent with an access token; the
 * reply is then read as one JSON body, with retries on empty text, or as server-sent events passed
 * piece by piece to the caller's sink. Tokens come from a provider in the options or from the
 * stored credentials, which are refreshed when due under a lock per model configuration and saved
 * before use. Transport, status and login failures surface as LLMError with a bracketed code,
 * while a sink's own exception passes through unchanged.
 */
#include "app/llm/codex_responses.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/llm/errors.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::llm {
namespace {

// The first try plus the retries; a retry setting of 2 would give 3 attempts. An empty answer is
// what uses them up, since errors leave the loop at once.
constexpr int kPlainAttempts = kEmptyResponseRetries + 1;
constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;
// Checked before each append, so the collected error body can pass 262144 bytes by up to one
// chunk.
constexpr std::size_t kMaxCodexErrorBodyBytes = 256 * 1024;

// Built on first use, so it does not depend on the order in which globals are initialised.
const logging::Logger& adapter_log() {
  static const logging::Logger logger("tavrin.llm");
  return logger;
}

// Puts the code into the message text itself: fail("bad_response", "x") reads
// "[chatgpt_responses:bad_response] x". As it never returns, callers need no return after it.
[[noreturn]] void fail(const std::string& code, const std::string& message) {
  throw LLMError("[chatgpt_responses:" + code + "] " + message);
}

// The pointer leads into obj and is valid only as long as obj lives unchanged. A member that holds
// JSON null still gives a non-null pointer, so callers that care test is_null as well.
const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A failure as one short line: white space collapsed, cut to 200 characters, the kind's name when it says nothing.
std::string compact_text(std::string_view what, std::string_view kind) {
  std::string out = text::head(text::trim(text::collapse_whitespace(what)), 200);
  return out.empty() ? std::string(kind) : out;
}

std::string compact_text(const std::exception& e) { return compact_text(e.what(), "Exception"); }

// The status failure: "http_<status>", and the provider's own code when its body names one.
[[noreturn]] void fail_status(int status, const std::string& body) {
  std::optional<std::string> provider_code;
  if (std::optional<Json> parsed = json::try_parse(body); parsed && parsed->is_object()) {
    const Json* error = find_member(*parsed, "error");
    // The nested "error" object is preferred; when it is missing or not an object the top level is
    // searched, which finds the code in a body such as {"detail": "x"}.
    const Json& err = error != nullptr && error->is_object() ? *error : *parsed;
    // The first member that is present and not null wins: {"code": null, "type": "limit"} gives
    // "limit". If its text is empty the search still stops, and the message carries the status
    // alone.
    for (std::string_view key : {"code", "type", "detail"}) {
      const Json* v = find_member(err, key);
      if (v == nullptr || v->is_null()) continue;
      provider_code = json::value_text(*v);
      break;
    }
  }
  std::string message = "Responses 端點回 HTTP " + std::to_string(status);
  if (provider_code && !provider_code->empty()) message += "(" + text::head(*provider_code, 160) + ")";
  fail("http_" + std::to_string(status), message);
}

// The fixed label spans carry: the backend's host and its path, never a query or credentials.
std::string backend_label(const codex::ChatgptEndpoints& endpoints) {
  // When the base does not parse, the label is just the path.
  const std::optional<url::Address> base = url::parse_address(endpoints.backend_base);
  return (base ? base->host_port() : std::string()) + codex::kBackendPath;
}

// ---- refresh locks --------------------------------------------------------------------------------------------

std::mutex& refresh_lock_of(const std::string& model_config_id) {
  static std::mutex map_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // kept for the life of the process
  std::lock_guard<std::mutex> guard(map_lock);
  std::unique_ptr<std::mutex>& lock = locks[model_config_id];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

CodexAccess access_of(const codex::CodexCredentials& creds) {
  return CodexAccess{creds.access_token, creds.account_id};
}

// Merges a refresh reply into the stored credentials: the refresh token, account and id token fall
// back to the old values when the reply lacks them, since a refresh need not repeat them.
codex::CodexCredentials refreshed_credentials(const codex::CodexCredentials& old, const codex::TokenBundle& bundle) {
  codex::CodexCredentials out;
  out.access_token = bundle.access_token;
  out.refresh_token = bundle.refresh_token.empty() ? old.refresh_token : bundle.refresh_token;
  out.account_id = bundle.account_id ? bundle.account_id : old.account_id;
  // Not inherited, because the old expiry belongs to the old access token. Without a new one it
  // stays unset, and needs_refresh then asks for another refresh next time.
  out.access_expires_at = bundle.access_expires_at;
  out.id_token = bundle.id_token ? bundle.id_token : old.id_token;
  out.last_refresh = codex::epoch_seconds();
  return out;
}

// ---- request pieces ---------------------------------------------------------------------------------------------

Json text_part(const std::string& role, std::string text) {
  // The part type follows the author of the message: text the model wrote earlier goes back as
  // output_text, everything else as input_text.
  return Json{{"type", role == "assistant" ? "output_text" : "input_text"}, {"text", std::move(text)}};
}

// The image URL of an image part ("image_url" as a mapping with "url", or as text); empty when there is none.
std::string image_url_of(const Json& part) {
  const Json* image = find_member(part, "image_url");
  if (image == nullptr) return "";
  if (image->is_string()) return image->get<std::string>();
  return json::get_string(*image, "url");
}

// Turns content given as a string or as a list of parts into Responses parts. Unknown part types,
// images without a URL and images in assistant messages are dropped.
Json content_parts(const std::string& role, const Json& content) {
  Json parts = Json::array();
  if (content.is_string()) {
    parts.push_back(text_part(role, content.get<std::string>()));
  } else if (content.is_array()) {
    for (const Json& part : content) {
      const std::string type = json::get_string(part, "type");
      if (type == "text") {
        parts.push_back(text_part(role, json::get_string(part, "text")));
      } else if (type == "image_url" && role != "assistant") {
        std::string url = image_url_of(part);
        if (!url.empty()) parts.push_back(Json{{"type", "input_image"}, {"image_url", std::move(url)}});
      }
    }
  }
  // Keeps the list from being empty: null content, or content whose parts were all dropped,
  // becomes one empty text part.
  if (parts.empty()) parts.push_back(text_part(role, ""));
  return parts;
}

}  // namespace

// Only a system message in first place is kept, as "developer". Later system messages and roles
// other than user and assistant are skipped: system, user, system, tool, assistant becomes
// developer, user, assistant.
Json translate_messages_to_input(const Messages& messages) {
  Json items = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string role = json::get_string(messages[i], "role");
    std::string item_role;
    if (i == 0 && role == "system") {
      item_role = "developer";
    } else if (role == "user" || role == "assistant") {
      item_role = role;
    } else {
      continue;
    }
    const Json* content = find_member(messages[i], "content");
    items.push_back(Json{{"type", "message"},
                         {"role", item_role},
                         {"content", content_parts(role, content != nullptr ? *content : Json())}});
  }
  return items;
}

// The instructions member holds a fixed text; the caller's system prompt travels inside input as
// the developer message. Tools are switched off, so the answer to expect is text.
Json build_responses_payload(const Messages& messages, const std::string& model, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  body["instructions"] = kCodexBaseInstructions;
  body["input"] = translate_messages_to_input(messages);
  body["tools"] = Json::array();
  body["tool_choice"] = "none";
  body["parallel_tool_calls"] = false;
  body["store"] = false;
  body["stream"] = stream;
  body["include"] = Json::array();
  return body;
}

// Asks for an event stream in plain calls too. The account header is left out when the account is
// unknown or empty, so no blank value is sent.
http_client::Headers build_headers(const std::string& access_token, const std::optional<std::string>& account_id,
                                   const std::string& session_id) {
  http_client::Headers headers = {{"Authorization", "Bearer " + access_token},
                                  {"Content-Type", "application/json"},
                                  {"Accept", "text/event-stream"},
                                  {"User-Agent", kCodexUserAgent},
                                  {"originator", kCodexOriginator},
                                  {"OpenAI-Beta", kCodexOpenAiBeta},
                                  {"session_id", session_id}};
  if (account_id && !account_id->empty()) headers.emplace_back("ChatGPT-Account-ID", *account_id);
  return headers;
}

// Joins the text parts of all message items without a separator, so "ab" and "cd" give "abcd".
// Other items and malformed parts are skipped, and an answer without text gives an empty string,
// which generate_text treats as a reason to retry.
std::string parse_responses_output(const Json& answer) {
  std::string out;
  bool found = false;
  if (const Json* output = find_member(answer, "output"); output != nullptr && output->is_array()) {
    for (const Json& item : *output) {
      if (!item.is_object() || json::get_string(item, "type") != "message") continue;
      const Json* content = find_member(item, "content");
      if (content == nullptr || !content->is_array()) continue;
      for (const Json& part : *content) {
        const std::string type = json::get_string(part, "type");
        const Json* text = find_member(part, "text");
        if ((type == "text" || type == "output_text") && text != nullptr && text->is_string()) {
          out += text->get<std::string>();
          found = true;
        }
      }
    }
  }
  // Tests found, not whether out is empty: a text part that is present but empty still counts as
  // the answer and keeps the top-level output_text from being used.
  if (!found) {
    if (const Json* text = find_member(answer, "output_text"); text != nullptr && text->is_string()) return *text;
  }
  return out;
}

// Maps one event's data to a piece, the end, or a default step that callers pass over; a reported
// failure throws. Empty data, broken JSON and unknown event types give the default step, so they
// do not abort the stream.
SseDataStep responses_stream_step(const std::string& raw) {
  const std::string data = text::trim(raw);
  if (data.empty()) return {};
  if (data == "[DONE]") return {SseDataStep::kEnd, ""};
  std::optional<Json> event = json::try_parse(data);
  if (!event || !event->is_object()) return {};
  const std::string type = json::get_string(*event, "type");
  if (type == "response.output_text.delta") {
    std::string delta = json::get_string(*event, "delta");
    if (delta.empty()) return {};
    return {SseDataStep::kPiece, std::move(delta)};
  }
  // Ends without reading the text in this event, as the deltas have already delivered it; adding
  // it would double the answer.
  if (type == "response.completed") return {SseDataStep::kEnd, ""};
  if (type == "response.error" || type == "response.failed" || type == "error") {
    const Json* error = find_member(*event, "error");
    if (error == nullptr || error->is_null()) error = find_member(*event, "response");
    std::string detail;
    if (error != nullptr && error->is_object()) {
      detail = json::get_string(*error, "message");
      if (detail.empty()) detail = json::get_string(*error, "code");
    }
    // The limit covers the fixed words as well: "Responses stream failed: " takes 25 characters
    // and leaves 215 for the detail.
    fail("stream_failed", text::head("Responses stream failed: " + detail, 240));
  }
  return {};
}

// Works on lines already collected and treats each data line as a whole event. Lines after the end
// marker are ignored, and a failure event throws, so the pieces gathered before it are lost to the
// caller.
std::vector<std::string> iter_sse_text_deltas(const std::vector<std::string>& lines) {
  std::vector<std::string> pieces;
  for (const std::string& raw : lines) {
    const std::string line = text::trim(raw);
    if (!line.starts_with("data:")) continue;
    // Skips the five characters of "data:"; a space after the colon is trimmed by the step itself.
    SseDataStep step = responses_stream_step(line.substr(5));
    if (step.kind == SseDataStep::kEnd) break;
    if (step.kind == SseDataStep::kPiece) pieces.push_back(std::move(step.piece));
  }
  return pieces;
}

// Gives a token for the model configuration, refreshing it if due. The first check runs without a
// lock, so calls with a fresh token do not wait for each other; load and check are repeated under
// the lock before anything is refreshed.
CodexAccess resolve_codex_access(const security::SecretContext& secrets, const std::string& model_config_id,
                                 const codex::ChatgptEndpoints& endpoints) {
  std::optional<codex::CodexCredentials> creds = codex::load_codex_credentials(secrets, model_config_id);
  if (!creds) fail("not_logged_in", kChatgptNotLoggedInMessage);
  if (!codex::needs_refresh(creds->access_expires_at)) return access_of(*creds);

  // Held through the refresh and the save, so a thread that waited finds the new tokens in the
  // file and does not spend the refresh token again. It binds the threads of this process only.
  std::lock_guard<std::mutex> guard(refresh_lock_of(model_config_id));
  // Another thread may have refreshed while this one waited: the file then holds its fresh tokens.
  if (std::optional<codex::CodexCredentials> again = codex::load_codex_credentials(secrets, model_config_id)) {
    creds = std::move(again);
  }
  if (!codex::needs_refresh(creds->access_expires_at)) return access_of(*creds);
  // Without a refresh token the backend judges the old access token.
  if (creds->refresh_token.empty()) return access_of(*creds);
  codex::TokenBundle bundle;
  try {
    bundle = codex::refresh_access_token(endpoints, creds->refresh_token);
  } catch (const codex::CodexOAuthError& e) {
    // The log line gets just the code; the full message goes to the caller in the LLMError.
    adapter_log().info("Codex 續期失敗:" + e.code());
    fail("refresh_failed", e.what());
  }
  const codex::CodexCredentials fresh = refreshed_credentials(*creds, bundle);
  // Saved before the token is handed out, because the reply may hold a new refresh token that the
  // next refresh will need.
  codex::save_codex_credentials(secrets, model_config_id, fresh);
  return access_of(fresh);
}

CodexResponsesAdapter::CodexResponsesAdapter(const db::ModelConfig& config, security::SecretContext secrets,
                                             CodexAdapterOptions options)
    : config_id_(config.id), model_(config.model), secrets_(std::move(secrets)), options_(std::move(options)) {
  // An empty base_url counts as unset. All trailing slashes are then removed, so "base//" becomes
  // "base" before the path is added.
  std::string base = config.base_url && !config.base_url->empty() ? *config.base_url : codex::kInferenceBaseUrl;
  while (base.ends_with('/')) base.pop_back();
  responses_url_ = base + codex::kResponsesPath;
  // Built from the endpoints in the options, not from base_url, so a custom base_url changes where
  // requests go but not this label. It reads options_ because the parameter has been moved from.
  endpoint_label_ = backend_label(options_.endpoints);
}

// Called once for each attempt, so a retry picks up a token that was refreshed in the meantime. A
// provider in the options bypasses the stored credentials altogether.
CodexAccess CodexResponsesAdapter::access() const {
  if (options_.token_provider) return options_.token_provider();
  return resolve_codex_access(secrets_, config_id_, options_.endpoints);
}

Json CodexResponsesAdapter::span_attributes(bool stream, int attempt) const {
  return Json{{"model", model_},
              {"endpoint", endpoint_label_},
              {"request_kind", "responses"},
              {"stream", stream},
              {"attempt", attempt},
              {"provider", "chatgpt_responses"},
              {"model_family", codex::kProviderLabel}};
}

// Builds the request shared by plain and streaming calls. The session id is new each time, so
// retries do not share one.
http_client::Request CodexResponsesAdapter::request(const Json& body, const CodexAccess& access) const {
  http_client::Request r;
  r.method = "POST";
  r.url = responses_url_;
  r.headers = build_headers(access.access_token, access.account_id, "sess_" + uuid4_hex());
  r.body = json::dump_compact(body);
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(codex::kHttpTimeoutSeconds * 1000));
  r.connect_timeout = timeout;
  // The cast drops a fraction of a second: a timeout of 2.5 would give 2500 ms to connect but 2 s
  // idle.
  r.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  r.max_body_bytes = kMaxBodyBytes;
  return r;
}

namespace {

struct PreparedRequest {
  Messages fitted;
  std::optional<Json> user_content;  // the user side a stage payload records
};

// Fits the messages first and then takes the content of the last one, so the recorded user side is
// what was really sent, after any shortening. For a payload that is not a stage payload it stays
// unset.
PreparedRequest prepare(const std::string& system_prompt, const Payload& user_payload) {
  PreparedRequest out;
  const PreparedInput input = prepare_user_input(user_payload);
  out.fitted = fit_request_messages(request_messages(system_prompt, input));
  if (user_payload.is_stage_payload() && !out.fitted.empty()) {
    out.user_content = out.fitted.back().value("content", Json());
  }
  return out;
}

}  // namespace

// Repeats the request until an answer has text that is not blank, and fails with "empty_response"
// when the attempts run out. The response_format argument has no effect here.
std::string CodexResponsesAdapter::generate_text(const std::string& system_prompt, const Payload& user_payload,
                                                 const std::optional<Json>& /*response_format*/, bool record_exchange,
                                                 std::optional<Json>& last_request_user_content) {
  const PreparedRequest prepared = prepare(system_prompt, user_payload);
  // Set before anything is sent, so the caller has it even when the call throws.
  last_request_user_content = prepared.user_content;
  const Json body = build_responses_payload(prepared.fitted, model_, false);

  std::vector<std::string> diagnostics;
  for (int attempt = 1; attempt <= kPlainAttempts; ++attempt) {
    observability::ManualSpan span = observability::start_llm_call(span_attributes(false, attempt));
    Json answer;
    try {
      // Fetched inside the try block, so a login or refresh failure also marks this attempt's span
      // as failed.
      const CodexAccess token = access();
      http_client::Response response;
      try {
        response = http_client::send(request(body, token));
      } catch (const http_client::HttpClientError& e) {
        fail("request_failed", compact_text(e));
      }
      if (response.status != 200) fail_status(response.status, response.body);
      std::optional<Json> parsed = json::try_parse(response.body);
      if (!parsed) fail("bad_response", "Responses 回應非 JSON。");
      answer = *std::move(parsed);
    } catch (const LLMError& e) {
      // Both handlers rethrow the original exception, which keeps its type and leaves the loop
      // without a retry.
      span.fail("LLMError", e.what());
      throw;
    } catch (const std::exception& e) {
      span.fail(e);
      throw;
    }
    // Read once the whole body has arrived and been parsed, as a plain call has no first piece to
    // time.
    const double ttft_ms = span.elapsed_ms();
    const std::string text = parse_responses_output(answer);
    // Text of white space alone is treated as empty and leads to another attempt.
    if (!text::is_blank(text)) {
      span.finish("success", Json{{"ttft_ms", ttft_ms}, {"output_chars", text::length(text)}});
      if (record_exchange) record_stage_exchange(user_payload, text, prepared.user_content);
      return text;
    }
    span.finish("empty", Json{{"ttft_ms", ttft_ms}, {"output_chars", 0}});
    diagnostics.push_back("attempt_" + std::to_string(attempt) + ": empty output_text");
  }
  // Lists every attempt after the fixed message, as in "attempt_1: empty output_text; attempt_2:
  // empty output_text".
  fail("empty_response", std::string(kEmptyResponseMessage) + "; " + text::join(diagnostics, "; "));
}

namespace {

// A caller's sink failed: its exception passes through unchanged.
struct CodexSinkFailure {
  std::exception_ptr error;
};

}  // namespace

// Makes a single attempt, since pieces already handed to the sink cannot be taken back. An empty
// stream or a sink that stops is a normal return, not an error.
void CodexResponsesAdapter::generate_text_stream(const std::string& system_prompt, const Payload& user_payload,
                                                 const PieceSink& on_piece) {
  const PreparedRequest prepared = prepare(system_prompt, user_payload);
  const Json body = build_responses_payload(prepared.fitted, model_, true);
  observability::ManualSpan span = observability::start_llm_call(span_attributes(true, 1));
  std::string collected;
  bool consumer_stopped = false;
  try {
    const CodexAccess token = access();
    std::unique_ptr<http_client::Stream> stream;
    try {
      stream = std::make_unique<http_client::Stream>(request(body, token));
      // The status is settled before any event is read, so an error body is never parsed as a
      // stream.
      if (stream->head().status != 200) {
        std::string error_body;
        for (std::string chunk = stream->read(); !chunk.empty() && error_body.size() < kMaxCodexErrorBodyBytes;
             chunk = stream->read()) {
          error_body += chunk;
        }
        fail_status(stream->head().status, error_body);
      }
    } catch (const http_client::HttpClientError& e) {
      fail("stream_failed", compact_text(e));
    }
    http_client::SseReader reader;
    bool ended = false;
    // One event's data; false once the stream is over for the reader (its end, or a caller that stopped).
    auto take = [&](const http_client::SseEvent& event) -> bool {
      SseDataStep step = responses_stream_step(event.data);
      if (step.kind == SseDataStep::kEnd) return false;
      if (step.kind != SseDataStep::kPiece) return true;
      // Added before the sink is called, so output_chars also counts the piece at which the sink
      // stopped or threw.
      collected += step.piece;
      bool more = true;
      try {
        more = on_piece(step.piece);
      } catch (...) {
        throw CodexSinkFailure{std::current_exception()};
      }
      if (!more) consumer_stopped = true;
      return more;
    };
    while (!ended) {
      std::string chunk;
      try {
        chunk = stream->read();
      } catch (const http_client::HttpClientError& e) {
        fail("stream_failed", compact_text(e));
      }
      if (chunk.empty()) {
        // At the end of the body the reader may still hold an event that was not closed by a blank
        // line. The result of take is not needed, as the loop ends either way.
        if (std::optional<http_client::SseEvent> last = reader.finish()) take(*last);
        break;
      }
      // One chunk may complete several events or none. The first event that ends the stream also
      // discards those behind it in the same chunk.
      for (const http_client::SseEvent& event : reader.feed(chunk)) {
        if (!take(event)) {
          ended = true;
          break;
        }
      }
    }
  } catch (const CodexSinkFailure& f) {
    // The span gets a fixed text in place of the sink's own message; the caller still receives the
    // original exception.
    span.fail("SinkError", "the caller's sink failed", Json{{"output_chars", text::length(collected)}});
    std::rethrow_exception(f.error);
  } catch (const LLMError& e) {
    span.fail("LLMError", e.what(), Json{{"output_chars", text::length(collected)}});
    throw;
  } catch (const std::exception& e) {
    span.fail("LLMError", e.what(), Json{{"output_chars", text::length(collected)}});
    // Thrown from inside a handler, so the LLMError handler above does not see it and the span is
    // not failed twice.
    fail("stream_failed", compact_text(e));
  }
  // A partial answer is not recorded as a stage exchange, even if much of it had arrived.
  if (consumer_stopped) {
    span.fail("StreamStopped", "the caller stopped reading", Json{{"output_chars", text::length(collected)}});
    return;
  }
  const bool any_text = !collected.empty();
  span.finish(any_text ? "success" : "empty",
              Json{{"ttft_ms", span.elapsed_ms()}, {"output_chars", text::length(collected)}});
  if (any_text) record_stage_exchange(user_payload, collected, prepared.user_content);
}

// An auth base in the settings replaces only that endpoint; the backend base keeps its default.
// The adapter takes its own copy of secrets, so the reference need not outlive this call.
std::unique_ptr<ResponsesDelegate> make_responses_delegate(const db::ModelConfig& config,
                                                           const config::Settings& settings,
                                                           const security::SecretContext& secrets) {
  CodexAdapterOptions options;
  if (!settings.chatgpt_auth_base.empty()) options.endpoints.auth_base = settings.chatgpt_auth_base;
  return std::make_unique<CodexResponsesAdapter>(config, secrets, std::move(options));
}

}  // namespace quorvia::llm
