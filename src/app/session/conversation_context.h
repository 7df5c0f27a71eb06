// The conversation context of a chat turn: every stored message of the session projected into one object that
// every model stage receives (messages, summaries, the compaction state, metadata). A long history is folded into a
// long-term and a medium-term summary; a cursor in the session's context state remembers what is folded already.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/common/json.h"

namespace quorvia::session {

inline constexpr std::int64_t kDefaultContextTokenBudget = 32000;
inline constexpr double kCompactionTriggerRatio = 0.7;
inline constexpr int kRecentRoundLimit = 6;
inline constexpr std::int64_t kLongSummaryTokenBudget = 4000;
inline constexpr std::int64_t kMediumSummaryTokenBudget = 4000;
inline constexpr std::string_view kLongSummaryPrefix = "历史的信息可以被总结为：";
inline constexpr std::string_view kMediumSummaryPrefix = "近期的历史信息总结为：";

// Token estimates of the context: a text counts max(1, ceil(UTF-8 bytes / 4)); a message its role plus its content
// plus 6 (image parts count nothing).
std::int64_t estimate_text_tokens(std::string_view text);
std::int64_t estimate_message_tokens(const Json& message);
std::int64_t estimate_messages_tokens(const Json& messages);

// A text within the budget as it is; otherwise its first max(4, budget * 4) bytes (a broken last character
// dropped), trailing blanks removed and "..." appended.
std::string cut_text_to_tokens(std::string_view text, std::int64_t token_budget);

// Writes one summary: (label, source, token budget) -> text. Empty answers and failures fall back to the
// mechanical summary.
using SummaryBuilder =
    std::function<std::string(std::string_view label, std::string_view source, std::int64_t token_budget)>;

// Builds the context from message entries ({id, role, content, created_at, images?}) and the stored context state
// (anything not an object counts as empty); without a summary builder summaries are made mechanically.
Json build_conversation_context(const Json& messages, std::int64_t token_budget = kDefaultContextTokenBudget,
                                const Json& context_state = nullptr, const SummaryBuilder& summary_builder = nullptr);

}  // namespace quorvia::session
