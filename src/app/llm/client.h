// LLMClient: the one gateway to a language model. It speaks OpenAI-compatible chat completions to the
// configuration's endpoint, or hands every operation to the responses adapter for provider "chatgpt_responses".
// A client serves one caller at a time (it keeps the user side of its last stage request); make one per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/llm/errors.h"
#include "app/llm/payload.h"
#include "app/security/install_secret.h"

namespace quorvia::llm {

inline constexpr int kEmptyResponseRetries = 2;
inline constexpr std::string_view kEmptyResponseMessage = "Model returned an empty response";
inline constexpr double kDefaultModelApiTimeoutSeconds = 600.0;
// The failure reason of the span of a call that the caller's stop ended in flight.
inline constexpr std::string_view kCallCancelledReason = "cancelled";
// The shortest whole-call limit of a streamed call (else ten times the time-out).
inline constexpr std::chrono::minutes kStreamCallMinLimit{10};
// A stream's raw bytes may be this many times the answer limit (its framing) before the answer counts as too long.
inline constexpr std::size_t kStreamFramingFactor = 8;
inline constexpr int kJsonRepairAttempts = 3;

// The output-token limit of a request: max(1, configured), lowered to the operation's cap when it has one.
std::int64_t operation_output_tokens(std::string_view operation, std::int64_t configured_tokens);

// A provider-supplied piece made fit for a failure text or a span: white-space runs become one blank, the ends
// are trimmed, key-like words ("sk-…", "pt-…") and the values of key-like name=value pairs become "***", and the
// result is cut to `limit` characters.
std::string safe_fragment(std::string_view value, std::size_t limit);

// Every word that looks like a secret API key of the providers in use ("sk-" or "pt-" followed by at least 8
// letters, digits, "_" or "-") becomes its prefix followed by "***". Shared by every text shown to users.
std::string mask_api_key_words(std::string_view value);

// The endpoint as failure texts and spans show it: scheme, host, port and path, never credentials, query or
// fragment. "unknown" for an empty base URL, "configured-endpoint" for one without a host or with a bad port.
std::string endpoint_label(std::string_view base_url);

// Receives each streamed piece as soon as it is complete; returning false stops the stream quietly.
using PieceSink = std::function<bool(std::string_view piece)>;

// What the ChatGPT responses path offers the client (the adapter itself lives in its own module).
class ResponsesDelegate {
 public:
  virtual ~ResponsesDelegate() = default;
  virtual std::string generate_text(const std::string& system_prompt, const Payload& user_payload,
                                    const std::optional<Json>& response_format, bool record_exchange,
                                    std::optional<Json>& last_request_user_content) = 0;
  virtual void generate_text_stream(const std::string& system_prompt, const Payload& user_payload,
                                    const PieceSink& on_piece) = 0;
};

class LLMClient {
 public:
  // `config` is copied: the client never touches a session. Throws LLMError "Model API key is not configured"
  // for an empty key, and security::SecretDecryptError (not an LLMError) for a key that does not open.
  LLMClient(const db::ModelConfig& config, const config::Settings& settings, const security::SecretContext& secrets);
  ~LLMClient();
  LLMClient(const LLMClient&) = delete;
  LLMClient& operator=(const LLMClient&) = delete;

  // The answer as received (not trimmed). `response_format` is sent as the request's "response_format".
  std::string generate_text(const std::string& system_prompt, const Payload& user_payload,
                            const std::optional<Json>& response_format = std::nullopt);
  // Blocks the calling thread between pieces; the request is made at once.
  void generate_text_stream(const std::string& system_prompt, const Payload& user_payload, const PieceSink& on_piece);
  // An answer parsed tolerantly as JSON, with up to kJsonRepairAttempts repair requests.
  Json generate_json(const std::string& system_prompt, const Payload& user_payload);

  const std::string& model() const { return model_; }
  const std::string& thinking_mode() const { return thinking_mode_; }
  double timeout_seconds() const { return timeout_seconds_; }
  const Json& extra_body() const { return extra_body_; }

 private:
  struct Connection;   // the chat-completions connection (key, base URL, time-out)
  struct ChatRequest;  // one call's body, output budget and span shape

  // Prepares a call's request from the prompt and payload; notes the user content a stage payload records.
  ChatRequest chat_request(const std::string& system_prompt, const Payload& user_payload,
                           const std::optional<Json>& response_format, bool stream);

  std::string model_;
  double temperature_ = 0.2;
  std::int64_t max_output_tokens_ = 8192;
  Json extra_body_ = Json::object();
  std::string thinking_mode_;
  double timeout_seconds_ = kDefaultModelApiTimeoutSeconds;
  std::size_t max_response_bytes_ = 4194304;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ResponsesDelegate> responses_;

  // Between generate_json and generate_text: JSON generation records each answer itself.
  bool defer_recording_ = false;
  std::optional<Json> last_request_user_content_;
};

}  // namespace quorvia::llm
