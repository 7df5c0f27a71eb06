// The client side of the Model Context Protocol: every operation opens one session to a server (a child process
// on stdin/stdout, streamable HTTP, or HTTP with server-sent events; or the in-process demo server), initialises
// it, sends one request and closes the session again. Nothing is kept between calls.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/json.h"

namespace quorvia::db {
struct MCPServer;
}

namespace quorvia::tools {

// Every failure the client recognises: connection, protocol, time-out, the remote tool's own error. Failures
// outside the protocol (a program that cannot be started: process::SpawnError; an SSE stream that cannot be
// opened: http_client::HttpClientError or std::runtime_error) reach the caller as their own exceptions.
class MCPClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";

// The transport a flat configuration asks for: "stdio", "http", "sse", "builtin", or an unknown value as given
// (lower case, trimmed), which the operations refuse.
std::string normalize_transport(const Json& config);

// One tools/call of `tool_name` (else the configuration's "tool", "tool_name" or "name") with `arguments`; returns
// the extracted result. `timeout_seconds` bounds each wait for a response (stdio, SSE) or each phase of an HTTP
// exchange (streamable HTTP).
Json execute_mcp_tool(const Json& config, const Json& arguments, double timeout_seconds = 10,
                      const std::optional<std::string>& tool_name = std::nullopt);

// One tools/list (no further pages): the normalised definitions {name, description, input_schema,
// output_schema} of the object items of the server's "tools".
Json list_mcp_tools(const Json& config, double timeout_seconds = 10);

// The flat configuration of a connection: "transport" ("streamable_http" when empty); for "sse" and
// "streamable_http" also "url" and (when not empty) "headers"; for "stdio" "command", "args", and (when given)
// "env" and "cwd"; for "builtin" "server" = "builtin.demo".
Json mcp_flat_config(const std::string& transport, const std::optional<std::string>& url, const Json& headers,
                     const std::optional<std::string>& command, const Json& args, const Json& env,
                     const std::optional<std::string>& cwd);
// The same for a saved server row, as the tool executor and the discovery routes use it.
Json mcp_server_config(const db::MCPServer& server);

// The extracted value of a tools/call result (text items parsed as JSON where they are JSON; isError refused).
Json extract_tool_result(const Json& result);

}  // namespace quorvia::tools
