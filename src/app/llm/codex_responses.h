// The ChatGPT Codex responses path: a model configuration of provider "chatgpt_responses" is served by the Codex
// backend, which speaks the responses protocol and takes the OAuth access token of the user's ChatGPT login. The
// adapter builds and fits requests as the chat path does, translates them, and takes a fresh access token from the
// login's credentials file before every request (refreshing it under a per-configuration lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/llm/client.h"
#include "app/llm/codex_oauth.h"
#include "app/llm/projection.h"
#include "app/security/install_secret.h"

namespace quorvia::llm {

inline constexpr const char* kCodexBaseInstructions =
    "You are a coding agent running in a headless backend. Follow the developer message instructions exactly and "
    "respond in the requested format.";
inline constexpr const char* kCodexOriginator = "codex_cli_rs";
inline constexpr const char* kCodexUserAgent = "codex_cli_rs/0.0.0 (quorvia; experimental)";
inline constexpr const char* kCodexOpenAiBeta = "responses=experimental";
inline constexpr const char* kChatgptNotLoggedInMessage = "尚未用 ChatGPT 登入,或憑證已失效,請重新登入。";

// The chat messages as responses input items: the first system message becomes the "developer" item, users and
// assistants keep their role, everything else is dropped; assistants never carry images.
Json translate_messages_to_input(const Messages& messages);
Json build_responses_payload(const Messages& messages, const std::string& model, bool stream);
http_client::Headers build_headers(const std::string& access_token, const std::optional<std::string>& account_id,
                                   const std::string& session_id);
// The text of a plain answer: the text parts of its message items, else its "output_text".
std::string parse_responses_output(const Json& answer);

// What one event's data means to the stream reader.
struct SseDataStep {
  enum Kind { kSkip, kPiece, kEnd } kind = kSkip;
  std::string piece;
};
// Throws LLMError "[chatgpt_responses:stream_failed] Responses stream failed: ..." for a failure event.
SseDataStep responses_stream_step(const std::string& data);
// The text deltas of event-stream lines, up to the end of the stream (the line form of the reader above).
std::vector<std::string> iter_sse_text_deltas(const std::vector<std::string>& lines);

// The access token a request goes out with.
struct CodexAccess {
  std::string access_token;
  std::optional<std::string> account_id;
};
using CodexTokenProvider = std::function<CodexAccess()>;

// The token of a configuration's login, refreshed (and saved) when it is about to expire; threads that need the
// same refresh wait for the first and use its result. Throws LLMError "not_logged_in" / "refresh_failed"; a
// failed save passes as the file system's error.
CodexAccess resolve_codex_access(const security::SecretContext& secrets, const std::string& model_config_id,
                                 const codex::ChatgptEndpoints& endpoints);

struct CodexAdapterOptions {
  codex::ChatgptEndpoints endpoints;  // refreshes and the span's endpoint label
  CodexTokenProvider token_provider;  // empty: resolve_codex_access
};

class CodexResponsesAdapter : public ResponsesDelegate {
 public:
  CodexResponsesAdapter(const db::ModelConfig& config, security::SecretContext secrets,
                        CodexAdapterOptions options = {});

  std::string generate_text(const std::string& system_prompt, const Payload& user_payload,
                            const std::optional<Json>& response_format, bool record_exchange,
                            std::optional<Json>& last_request_user_content) override;
  void generate_text_stream(const std::string& system_prompt, const Payload& user_payload,
                            const PieceSink& on_piece) override;

 private:
  CodexAccess access() const;
  Json span_attributes(bool stream, int attempt) const;
  http_client::Request request(const Json& body, const CodexAccess& access) const;

  std::string config_id_;
  std::string model_;
  std::string responses_url_;
  std::string endpoint_label_;
  security::SecretContext secrets_;
  CodexAdapterOptions options_;
};

// The responses delegate of a configuration of provider "chatgpt_responses".
std::unique_ptr<ResponsesDelegate> make_responses_delegate(const db::ModelConfig& config,
                                                           const config::Settings& settings,
                                                           const security::SecretContext& secrets);

}  // namespace quorvia::llm
