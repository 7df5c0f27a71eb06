// The user-visible texts of a failed turn or tool call, and the fixed replies of the turn engine. A failure reply
// reads "<title>（<code>）：<detail>。<suggestion>": the detail is made fit to show (one line, no API keys, at most
// 500 characters), the code part is left out without a code.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "app/tools/tool_schema.h"

namespace quorvia::core {

inline constexpr std::string_view kFallbackReply =
    "抱歉，我暂时无法处理这个问题。您可以换个说法，或者我可以帮您转人工。";
inline constexpr std::string_view kModelFailureSuggestion = "请检查模型配置、API Key、网络或模型服务状态后重试。";
inline constexpr std::string_view kToolFailureSuggestion = "请检查工具配置、调用参数或外部服务状态后重试。";
// The suggestion of a failure reply that names none.
inline constexpr std::string_view kDefaultFailureSuggestion = "请稍后重试，或联系管理员查看执行记录。";
inline constexpr std::string_view kDefaultErrorDetail = "未知原因";
// The reply's last resorts when the model gives nothing usable: the first only once the skill has all it needs,
// the second whenever nothing better is at hand.
inline constexpr std::string_view kCompletionFallbackReply = "已记录完整信息。请问还有其他需要帮助的吗？";
inline constexpr std::string_view kSessionFallbackReply = "请您再补充一下具体诉求，我会继续帮您处理。";
inline constexpr std::size_t kPublicErrorDetailCharLimit = 500;
inline constexpr std::string_view kModelFailureTitle = "模型调用失败";
inline constexpr std::string_view kModelFailureCode = "LLM_ERROR";
inline constexpr std::string_view kConfigurationFailureTitle = "系统配置错误";
inline constexpr std::string_view kConfigurationFailureSuggestion = "请在管理端补齐配置后重试。";
inline constexpr std::string_view kAgentLoopFailureTitle = "Agent Loop 出错";
inline constexpr std::string_view kAgentLoopFailureCode = "AGENT_LOOP_ERROR";
inline constexpr std::string_view kAgentLoopFailureSuggestion = "请查看执行记录或服务日志定位具体原因。";

// The text with white-space runs made one blank, trimmed, API-key words masked after their prefix, cut to its first
// 500 characters; `fallback` when nothing is left.
std::string public_error_detail(std::string_view value, std::string_view fallback = kDefaultErrorDetail);

// Title, code part, "：", detail, "。", suggestion, without blanks between them. The detail loses its trailing
// full stops and exclamation marks (the reply adds its own "。"); an empty code means none (no parentheses) and an
// empty suggestion gives kDefaultFailureSuggestion.
std::string format_runtime_failure_reply(std::string_view title, std::string_view detail, std::string_view code = {},
                                         std::string_view suggestion = {});

// Whatever went wrong with the model, the advice is the same.
std::string model_failure_suggestion(std::string_view detail = {});

// The reply of a turn whose model call failed: "模型调用失败（LLM_ERROR）：<detail>。<suggestion>".
std::string model_failure_reply(std::string_view detail);

// The failure reply of a failed tool call: "工具调用失败：<tool name>", the error's code and message (a result without
// an error reads "工具未返回可用结果") and kToolFailureSuggestion.
std::string tool_failure_reply(const tools::ToolResult& result);

// The type name of an exception, demangled ("quorvia::llm::LLMError").
std::string error_type_name(const std::exception& error);
// What stands in for a stack trace in stored error rows: the type name, ": " and the message made fit to show as
// public_error_detail does, cut to its last `limit` characters. C++ keeps no trace of where an exception was
// thrown, and a trace taken inside the handler would only show the handler.
std::string error_traceback(const std::exception& error, std::size_t limit = 6000);

}  // namespace quorvia::core
