/*
 * Builds the texts shown or stored when a turn or tool call fails. The model and tool variants
 * only pick title, code and suggestion; format_runtime_failure_reply puts the parts together, and
 * sends detail and code through public_error_detail first. The type name and traceback helpers
 * serve error rows and share that same clean-up for the message.
 */
#include "app/core/failure_reply.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/common/text.h"
#include "app/llm/client.h"

namespace quorvia::core {

namespace {

constexpr std::string_view kToolFailureTitle = "工具调用失败：";
constexpr std::string_view kToolGaveNothing = "工具未返回可用结果";

// The reply ends the detail with its own "。", so the detail's own closing marks would double it.
std::string without_closing_marks(std::string detail) {
  // Compared as UTF-8 strings: the full-width marks take three bytes each, so the cut goes by the
  // size of the mark, never by one byte.
  static constexpr std::array<std::string_view, 4> kMarks = {"。", ".", "!", "！"};
  bool cut = true;
  // Mixed marks need several passes: "了。!！." loses "." and "！" in the first, "!" in the second,
  // "。" in the third, and the fourth finds nothing and ends the loop.
  while (cut) {
    cut = false;
    for (std::string_view mark : kMarks) {
      if (detail.ends_with(mark)) {
        detail.resize(detail.size() - mark.size());
        cut = true;
      }
    }
  }
  return detail;
}

}  // namespace

std::string public_error_detail(std::string_view value, std::string_view fallback) {
  // Masking comes before the cut; the other way round, a key split at the limit could leave a
  // piece too short to be recognised as a key.
  std::string detail = llm::mask_api_key_words(text::collapse_whitespace(value));
  if (detail.empty()) return std::string(fallback);
  return text::head(detail, kPublicErrorDetailCharLimit);
}

std::string format_runtime_failure_reply(std::string_view title, std::string_view detail, std::string_view code,
                                         std::string_view suggestion) {
  std::string shown = without_closing_marks(public_error_detail(detail));
  // A detail of nothing but full stops would leave "：。" behind.
  if (shown.empty()) shown = std::string(kDefaultErrorDetail);
  // The empty fallback keeps a blank code empty, so the parentheses are dropped instead of showing
  // the default detail as a code.
  const std::string code_text = text::trim(public_error_detail(code, ""));
  std::string advice = text::trim(suggestion);
  if (advice.empty()) advice = std::string(kDefaultFailureSuggestion);

  std::string reply(title);
  if (!code_text.empty()) reply += "（" + code_text + "）";
  reply += "：" + shown + "。" + advice;
  return reply;
}

std::string model_failure_suggestion(std::string_view /*detail*/) { return std::string(kModelFailureSuggestion); }

std::string model_failure_reply(std::string_view detail) {
  return format_runtime_failure_reply(kModelFailureTitle, detail, kModelFailureCode, kModelFailureSuggestion);
}

std::string tool_failure_reply(const tools::ToolResult& result) {
  const std::string title = std::string(kToolFailureTitle) + result.tool_name;
  if (!result.error) return format_runtime_failure_reply(title, kToolGaveNothing, {}, kToolFailureSuggestion);
  return format_runtime_failure_reply(title, result.error->message, result.error->code, kToolFailureSuggestion);
}

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle returns a malloc buffer, hence std::free as the deleter. On failure the mangled
  // name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string error_traceback(const std::exception& error, std::size_t limit) {
  // The message has at most 500 characters by now, so keeping the tail sacrifices the front of the
  // type name first.
  return text::tail(error_type_name(error) + ": " + public_error_detail(error.what(), ""), limit);
}

}  // namespace quorvia::core
