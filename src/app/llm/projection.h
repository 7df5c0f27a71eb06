// Building a model request from a system prompt and a user payload, and fitting it to the input budget. Shared by
// every model path: prepare, build the list, fit, send; then, once per usable answer, record the exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/llm/payload.h"

namespace quorvia::llm {

inline constexpr std::int64_t kDefaultInputTokenBudget = 32000;
inline constexpr std::string_view kTurnStageMessageMarker = "_agent_turn_message";
inline constexpr std::string_view kTrimMarker = "\n...<输入超过 32k，已省略中间部分>...\n";

// A chat message is a JSON mapping {"role", "content"}; content is a text or a list of content parts.
using Messages = std::vector<Json>;

struct PreparedInput {
  Messages history;          // projected conversation history, then the turn's stage exchanges (marked)
  Json current_input;        // a text or a list of content parts
  bool is_stage_text = false;  // the current input is a rendered stage text
};

// The text of a content (a text, a part, or a list of parts); image parts give nothing.
std::string text_of_content(const Json& content);

PreparedInput prepare_user_input(const Payload& payload);
Messages request_messages(std::string_view system_prompt, const PreparedInput& input);
// A fitted copy; `messages` is left unchanged.
Messages fit_request_messages(const Messages& messages, std::int64_t token_budget = kDefaultInputTokenBudget);
std::int64_t request_tokens(const Messages& messages);
// Appends {user side, trimmed answer} to the payload's turn list; does nothing for other payloads or a blank
// answer; never throws.
void record_stage_exchange(const Payload& payload, std::string_view answer,
                           const std::optional<Json>& request_user_content);

// Cuts a text to at most `max_bytes` UTF-8 bytes: head 70 % and tail 30 % of the kept bytes around the trim
// marker, a broken character left out.
std::string cut_text_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace quorvia::llm
