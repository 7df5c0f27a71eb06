// The demo MCP server that lives inside the process ("builtin.demo"): three small tools (echo, sum,
// product_lookup) for trying MCP tools without starting anything.
#pragma once

#include <stdexcept>
#include <string>

#include "app/common/json.h"

namespace quorvia::tools {

// A refusal of the demo server (unknown server or tool, bad input); the MCP client passes it on as an
// MCPClientError with the same text.
class BuiltinMCPError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kBuiltinDemoServer = "builtin.demo";

// Runs config["tool"] of the server config["server"] (else "server_id"), which must be "builtin.demo".
Json execute_builtin_mcp(const Json& config, const Json& arguments);

// The demo server's tool list in MCP form (name, description, inputSchema, outputSchema). An empty server name
// means the demo server; any other name is refused.
Json builtin_mcp_tool_definitions(const Json& config);

}  // namespace quorvia::tools
