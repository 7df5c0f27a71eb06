// The delegate for provider "chatgpt_responses" until the ChatGPT responses adapter exists: it has no login to
// use, so every call fails as a missing login does ("[chatgpt_responses:not_logged_in] ...").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/llm/client.h"

namespace quorvia::llm {

inline constexpr const char* kChatgptNotLoggedInMessage = "尚未用 ChatGPT 登入,或憑證已失效,請重新登入。";

class ResponsesStandin : public ResponsesDelegate {
 public:
  std::string generate_text(const std::string& system_prompt, const Payload& user_payload,
                            const std::optional<Json>& response_format, bool record_exchange,
                            std::optional<Json>& last_request_user_content) override;
  void generate_text_stream(const std::string& system_prompt, const Payload& user_payload,
                            const PieceSink& on_piece) override;
};

// The responses delegate of a configuration of provider "chatgpt_responses". Decrypts nothing.
std::unique_ptr<ResponsesDelegate> make_responses_delegate(const db::ModelConfig& config,
                                                           const config::Settings& settings);

}  // namespace quorvia::llm
