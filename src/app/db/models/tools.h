// HTTP and MCP tools and the MCP servers they are discovered on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// An HTTP tool or a tool discovered on an MCP server.
struct Tool {
  static constexpr std::string_view kTable = "tools";
  static constexpr std::string_view kIdPrefix = "tool";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  // The Chinese text says not bucketed. It is stored as data in the row, so changing or
  // translating it here leaves existing rows under the old label and splits the group.
  std::string bucket = "未分桶";
  std::string tool_type = "http";
  // Not optional, and neither is url, so a tool discovered on an MCP server has strings here as
  // well; check tool_type before using them for a request.
  std::string method;
  std::string url;
  Json headers_json = Json::object();
  Json auth_json = Json::object();
  Json config_json = Json::object();
  Json input_schema = Json::object();
  Json output_schema = Json::object();
  Json allowed_skills_json = Json::array();
  // Empty for a tool that has no MCP server. No foreign key is declared, so this description
  // doesn't make removing an MCPServer row remove its tools.
  std::optional<std::string> mcp_server_id;
  std::optional<std::string> origin;
  bool enabled = true;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &Tool::id, primary_key);
    v.column("tenant_id", &Tool::tenant_id, indexed);
    v.column("name", &Tool::name, indexed);
    v.column("display_name", &Tool::display_name);
    v.column("description", &Tool::description);
    v.column("bucket", &Tool::bucket, indexed);
    v.column("tool_type", &Tool::tool_type, indexed);
    v.column("method", &Tool::method);
    v.column("url", &Tool::url);
    v.column("headers_json", &Tool::headers_json);
    v.column("auth_json", &Tool::auth_json);
    v.column("config_json", &Tool::config_json);
    v.column("input_schema", &Tool::input_schema);
    v.column("output_schema", &Tool::output_schema);
    v.column("allowed_skills_json", &Tool::allowed_skills_json);
    v.column("mcp_server_id", &Tool::mcp_server_id, indexed);
    v.column("origin", &Tool::origin, indexed);
    v.column("enabled", &Tool::enabled);
    v.column("created_at", &Tool::created_at);
    v.column("updated_at", &Tool::updated_at);
    // HTTP and MCP tools share these names. If two servers of a tenant both offer a tool called
    // search, the second can't be stored under that name, so the code storing it has to pick
    // another.
    v.unique("uq_tool_tenant_name", {"tenant_id", "name"});
  }
};

// A connection to an MCP server.
struct MCPServer {
  static constexpr std::string_view kTable = "mcp_servers";
  static constexpr std::string_view kIdPrefix = "mcpsrv";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket = "MCP 工具";
  // Decides which fields apply: the streamable HTTP transport uses url and headers_json, while
  // MCP's stdio transport starts a local process from command, args_json, env_json and cwd. Both
  // url and command are optional, and nothing here checks that the one needed is set.
  std::string transport = "streamable_http";
  std::optional<std::string> url;
  Json headers_json = Json::object();
  std::optional<std::string> command;
  Json args_json = Json::array();
  Json env_json = Json::object();
  std::optional<std::string> cwd;
  // Kept apart from the Tool rows: writing this list doesn't change them, and last_synced_at
  // doesn't move by itself, so a sync has to write each of these it wants updated.
  Json discovered_tools_json = Json::array();
  std::optional<Timestamp> last_synced_at;
  bool enabled = true;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &MCPServer::id, primary_key);
    v.column("tenant_id", &MCPServer::tenant_id, indexed);
    v.column("name", &MCPServer::name, indexed);
    v.column("display_name", &MCPServer::display_name);
    v.column("description", &MCPServer::description);
    v.column("bucket", &MCPServer::bucket, indexed);
    v.column("transport", &MCPServer::transport, indexed);
    v.column("url", &MCPServer::url);
    v.column("headers_json", &MCPServer::headers_json);
    v.column("command", &MCPServer::command);
    v.column("args_json", &MCPServer::args_json);
    v.column("env_json", &MCPServer::env_json);
    v.column("cwd", &MCPServer::cwd);
    v.column("discovered_tools_json", &MCPServer::discovered_tools_json);
    v.column("last_synced_at", &MCPServer::last_synced_at);
    v.column("enabled", &MCPServer::enabled);
    v.column("created_at", &MCPServer::created_at);
    v.column("updated_at", &MCPServer::updated_at);
    v.unique("uq_mcp_server_tenant_name", {"tenant_id", "name"});
  }
};

}  // namespace quorvia::db
