// The records of one tool call and its outcome. A failed call is a ToolResult with an upper-case error code,
// never an exception; its JSON form keeps the key order tool_name, success, data, error.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/common/json.h"
#include "app/common/record.h"

namespace quorvia::tools {

// One invocation: the tool's name within the tenant and its arguments (the query of a GET request, the JSON body
// of any other method, the arguments of an MCP tools/call).
struct ToolCall {
  std::string name;
  Json arguments = Json::object();

  template <class V>
  void fields(V& v) {
    v("name", name, rec::required);
    v("arguments", arguments);
  }
};

struct ToolError {
  std::string code;
  std::string message;

  template <class V>
  void fields(V& v) {
    v("code", code, rec::required);
    v("message", message, rec::required);
  }
};

struct ToolResult {
  std::string tool_name;
  bool success = false;
  Json data;  // null when the call failed (or the answer was null)
  std::optional<ToolError> error;
  // Set when `data` is the cut text of a longer result: the full result's size in bytes.
  std::optional<std::int64_t> result_bytes;

  template <class V>
  void fields(V& v) {
    v("tool_name", tool_name, rec::required);
    v("success", success, rec::required);
    v("data", data);
    v("error", error);
    v("result_bytes", result_bytes, rec::omit_when_empty);
  }

  static ToolResult ok(std::string tool_name, Json data) {
    return ToolResult{.tool_name = std::move(tool_name),
                      .success = true,
                      .data = std::move(data),
                      .error = std::nullopt,
                      .result_bytes = std::nullopt};
  }
  static ToolResult failure(std::string tool_name, std::string code, std::string message) {
    return failure_with_data(std::move(tool_name), nullptr, ToolError{std::move(code), std::move(message)});
  }
  // A failed call that still hands its caller what it knows (the reason of a refusal, a script's answer).
  static ToolResult failure_with_data(std::string tool_name, Json data, ToolError error) {
    return ToolResult{.tool_name = std::move(tool_name),
                      .success = false,
                      .data = std::move(data),
                      .error = std::move(error),
                      .result_bytes = std::nullopt};
  }

  Json to_json() const { return rec::to_json(*this); }
};

// Error codes of the executor.
namespace codes {
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kDisabled = "DISABLED";
inline constexpr const char* kNotAllowed = "NOT_ALLOWED";
inline constexpr const char* kMcpError = "MCP_ERROR";
inline constexpr const char* kMcpExecutionError = "MCP_EXECUTION_ERROR";
inline constexpr const char* kUnsupportedToolType = "UNSUPPORTED_TOOL_TYPE";
inline constexpr const char* kTimeout = "TIMEOUT";
inline constexpr const char* kHttpError = "HTTP_ERROR";
inline constexpr const char* kExecutionError = "EXECUTION_ERROR";
inline constexpr const char* kResponseTooLarge = "RESPONSE_TOO_LARGE";
}  // namespace codes

}  // namespace quorvia::tools
