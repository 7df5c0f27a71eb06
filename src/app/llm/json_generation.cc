// LLMClient::generate_json: an answer that must be data. The model is asked in JSON mode, its answer is read
// tolerantly, and an unreadable answer is shown back to the model with the parser's complaint, at most
// kJsonRepairAttempts times. Every answer is recorded once, here, into the turn's stage exchanges.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/text.h"
#include "app/llm/client.h"
#include "app/llm/json_parsing.h"
#include "app/llm/projection.h"
#include "app/observability/spans.h"

namespace quorvia::llm {

namespace {

constexpr int kMaxAnswers = kJsonRepairAttempts + 1;
constexpr std::size_t kPreviewChars = 1200;
constexpr std::string_view kRepairKey = "_json_repair";
constexpr std::string_view kRepairInstruction =
    "上一轮输出不是合法 JSON。请基于原始任务上下文重新输出完整、可解析的 JSON object。"
    "字符串内部的双引号必须转义；不要输出 Markdown、解释、代码块或额外文本。";
constexpr std::array<std::string_view, 7> kRejectionPhrases = {"unsupported",      "not support",
                                                               "not_supported",    "unknown parameter",
                                                               "unrecognized",     "extra inputs are not permitted",
                                                               "invalid parameter"};

const Json& json_request_format() {
  static const Json kFormat = [] {
    Json format = Json::object();
    format["type"] = "json_object";
    return format;
  }();
  return kFormat;
}

// The provider (or the model itself) says it does not take a response_format.
bool signals_format_rejection(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  if (lower.find("response_format") == std::string::npos) return false;
  for (std::string_view phrase : kRejectionPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool is_empty_answer_failure(std::string_view message) {
  return text::ascii_lower(message).find(text::ascii_lower(kEmptyResponseMessage)) != std::string::npos;
}

std::string preview(std::string_view answer) {
  if (text::length(answer) <= kPreviewChars) return std::string(answer);
  return text::head(answer, kPreviewChars) + "\n...<truncated>";
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// A quoted literal: single quotes, or double quotes when the text holds a single quote and no double quote.
std::string quoted_literal(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out;
  out += static_cast<char>(quote);
  for (char32_t cp : text::to_u32(s)) {
    if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == quote) {
      out += '\\';
      out += static_cast<char>(quote);
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      append_hex_escape(out, cp);
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string failure_text(const std::vector<std::string>& previews) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < previews.size(); ++i) {
    items.push_back("attempt_" + std::to_string(i + 1) + "_preview=" + quoted_literal(previews[i]));
  }
  return "Model did not return valid JSON after " + std::to_string(kJsonRepairAttempts) + " repair attempts; " +
         text::join(items, "; ");
}

// A fresh copy of the caller's payload (never of an earlier repair payload) carrying the repair object. A stage
// payload keeps the caller's context pointer, so the repair request sees the exchanges recorded so far.
Payload repair_payload(const Payload& original, int attempt, const std::string& previous_output,
                       const std::string& parser_error) {
  Payload next(original.value, original.conversation_context);
  next.turn_context = original.turn_context;
  if (!next.value.is_object()) return next;  // a text payload has no place for the repair object
  Json repair = Json::object();
  repair["attempt"] = attempt;
  repair["max_attempts"] = kJsonRepairAttempts;
  repair["previous_output"] = previous_output;
  repair["parser_error"] = parser_error;
  repair["instruction"] = kRepairInstruction;
  next.value[std::string(kRepairKey)] = std::move(repair);
  return next;
}

Json span_attributes(int answer) {
  Json attributes = Json::object();
  attributes["response_mode"] = "json";
  attributes["json_attempt"] = answer;
  attributes["json_retry_count"] = answer - 1;
  attributes["json_max_attempts"] = kMaxAnswers;
  return attributes;
}

// Recording is JSON generation's own for the whole of one answer, also when the answer fails.
class DeferRecording {
 public:
  explicit DeferRecording(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
  ~DeferRecording() { flag_ = previous_; }
  DeferRecording(const DeferRecording&) = delete;
  DeferRecording& operator=(const DeferRecording&) = delete;

 private:
  bool& flag_;
  bool previous_;
};

}  // namespace

Json LLMClient::generate_json(const std::string& system_prompt, const Payload& user_payload) {
  bool json_mode = true;

  auto candidate_for = [&](const Payload& request, int answer) -> std::string {
    observability::LlmSpanAttributes attributes(span_attributes(answer));
    DeferRecording defer(defer_recording_);
    last_request_user_content_.reset();
    std::string candidate;
    if (json_mode) {
      try {
        candidate = generate_text(system_prompt, request, json_request_format());
      } catch (const LLMError& error) {
        if (signals_format_rejection(error.what())) {
          candidate = error.what();
        } else if (is_empty_answer_failure(error.what())) {
          candidate = generate_text(system_prompt, request);
        } else {
          throw;
        }
      }
    } else {
      candidate = generate_text(system_prompt, request);
    }
    if (json_mode && signals_format_rejection(candidate)) {
      json_mode = false;
      last_request_user_content_.reset();
      candidate = generate_text(system_prompt, request);
    }
    return candidate;
  };

  Payload request = user_payload;
  std::vector<std::string> previews;
  for (int answer = 1; answer <= kMaxAnswers; ++answer) {
    const std::string candidate = candidate_for(request, answer);
    try {
      Json value = loads_llm_json(candidate);
      record_stage_exchange(request, candidate, last_request_user_content_);
      return value;
    } catch (const LlmJsonParseError& error) {
      // The broken answer stands in the turn's stage messages, so the repair request shows it in context.
      record_stage_exchange(request, candidate, last_request_user_content_);
      previews.push_back(preview(candidate));
      if (answer < kMaxAnswers) request = repair_payload(user_payload, answer, previews.back(), error.what());
    }
  }
  throw LLMError(failure_text(previews));
}

}  // namespace quorvia::llm
