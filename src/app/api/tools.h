// The workbench's interface to the tenant's HTTP tools (/api/enterprise/tools: list, buckets, create, probe,
// read, update with a private copy for staff, delete in three senses, test through the executor) and MCP servers
// (/api/enterprise/mcp-servers: register, read, update, delete, discover and sync their tools into tool rows).
// Reads never show a stored secret: header values, bearer tokens and MCP environment values are masked unless
// they are secret placeholders, and a masked value sent back on update keeps the stored one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"
#include "app/tools/tool_executor.h"
#include "app/tools/tool_schema.h"

namespace quorvia::db {
struct Tool;
struct MCPServer;
class Session;
}  // namespace quorvia::db
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

// A JSON object member (headers, auth, schemas, configurations).
std::optional<std::string> require_object(const Json& value);
// An object whose values are all texts.
std::optional<std::string> require_text_object(const Json& value);

// What describes an HTTP or MCP tool, as create, update and probe take it.
struct ToolDefinition {
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket;
  std::string tool_type = "http";
  std::string method = "POST";
  std::string url;
  Json headers = Json::object();
  Json auth = Json::object();
  Json mcp_config = Json::object();
  Json input_schema = Json::object();
  Json output_schema = Json::object();

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name, rec::required);
    v("display_name", display_name);
    v("description", description);
    v("bucket", bucket);
    v("tool_type", tool_type, rec::one_of({"http", "mcp"}));
    v("method", method, rec::one_of({"GET", "POST", "PUT", "PATCH", "DELETE"}));
    v("url", url, rec::required);
    v("headers", headers, rec::check(require_text_object));
    v("auth", auth, rec::check(require_object));
    v("mcp_config", mcp_config, rec::check(require_object));
    v("input_schema", input_schema, rec::check(require_object));
    v("output_schema", output_schema, rec::check(require_object));
  }

 protected:
  explicit ToolDefinition(std::string default_bucket) : bucket(std::move(default_bucket)) {}
};

struct ToolCreateRequest : ToolDefinition {
  ToolCreateRequest() : ToolDefinition("未分桶") {}

  std::vector<std::string> allowed_skills;
  bool enabled = true;

  template <class V>
  void fields(V& v) {
    ToolDefinition::fields(v);
    v("allowed_skills", allowed_skills);
    v("enabled", enabled);
  }
};

using ToolUpdateRequest = ToolCreateRequest;

struct ToolRead {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket;
  std::string tool_type;
  std::string method;
  std::string url;
  Json headers = Json::object();
  Json auth = Json::object();
  Json mcp_config = Json::object();
  Json input_schema = Json::object();
  Json output_schema = Json::object();
  Json allowed_skills = Json::array();
  std::optional<std::string> mcp_server_id;
  std::optional<std::string> origin;
  bool enabled = true;
  Json metadata = Json::object();
  Timestamp created_at;
  Timestamp updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("name", name);
    v("display_name", display_name);
    v("description", description);
    v("bucket", bucket);
    v("tool_type", tool_type);
    v("method", method);
    v("url", url);
    v("headers", headers);
    v("auth", auth);
    v("mcp_config", mcp_config);
    v("input_schema", input_schema);
    v("output_schema", output_schema);
    v("allowed_skills", allowed_skills);
    v("mcp_server_id", mcp_server_id);
    v("origin", origin);
    v("enabled", enabled);
    v("metadata", metadata);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct ToolBucketRead {
  std::string bucket;
  int total = 0;
  int enabled_count = 0;
  int disabled_count = 0;
  std::vector<std::string> tool_ids;

  template <class V>
  void fields(V& v) {
    v("bucket", bucket);
    v("total", total);
    v("enabled_count", enabled_count);
    v("disabled_count", disabled_count);
    v("tool_ids", tool_ids);
  }
};

struct ToolTestRequest {
  std::string tenant_id;
  Json arguments = Json::object();

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("arguments", arguments, rec::check(require_object));
  }
};

struct ToolProbeRequest : ToolDefinition {
  ToolProbeRequest() : ToolDefinition("技能自发现工具") {}

  Json sample_arguments = Json::object();

  template <class V>
  void fields(V& v) {
    ToolDefinition::fields(v);
    v("sample_arguments", sample_arguments, rec::check(require_object));
  }
};

struct ToolProbeResponse {
  bool success = false;
  std::optional<int> status_code;
  Json data_preview;
  Json inferred_output_schema = Json::object();
  std::optional<tools::ToolError> error;

  template <class V>
  void fields(V& v) {
    v("success", success);
    v("status_code", status_code);
    v("data_preview", data_preview);
    v("inferred_output_schema", inferred_output_schema);
    v("error", error);
  }
};

struct MCPServerConnection {
  std::string transport = "streamable_http";
  std::optional<std::string> url;
  Json headers = Json::object();
  std::optional<std::string> command;
  std::vector<std::string> args;
  Json env = Json::object();
  std::optional<std::string> cwd;

  template <class V>
  void fields(V& v) {
    v("transport", transport, rec::one_of({"stdio", "streamable_http", "sse", "builtin"}));
    v("url", url);
    v("headers", headers, rec::check(require_text_object));
    v("command", command);
    v("args", args);
    v("env", env, rec::check(require_text_object));
    v("cwd", cwd);
  }
};

struct MCPServerCreateRequest {
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket = "MCP 工具";
  MCPServerConnection connection;
  bool enabled = true;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name, rec::required);
    v("display_name", display_name);
    v("description", description);
    v("bucket", bucket);
    v("connection", connection);
    v("enabled", enabled);
  }
};

using MCPServerUpdateRequest = MCPServerCreateRequest;

struct MCPServerRead {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket;
  MCPServerConnection connection;
  bool enabled = true;
  std::optional<std::string> last_synced_at;
  int tool_count = 0;
  Timestamp created_at;
  Timestamp updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("name", name);
    v("display_name", display_name);
    v("description", description);
    v("bucket", bucket);
    v("connection", connection);
    v("enabled", enabled);
    v("last_synced_at", last_synced_at);
    v("tool_count", tool_count);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct MCPDiscoverRequest {
  std::string tenant_id;
  std::optional<MCPServerConnection> connection;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("connection", connection);
  }
};

struct MCPDiscoveredTool {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
  Json output_schema = Json::object();
  bool imported = false;
  std::optional<std::string> tool_id;
  std::optional<bool> enabled;

  template <class V>
  void fields(V& v) {
    v("name", name);
    v("description", description);
    v("input_schema", input_schema);
    v("output_schema", output_schema);
    v("imported", imported);
    v("tool_id", tool_id);
    v("enabled", enabled);
  }
};

struct MCPDiscoverResponse {
  bool success = false;
  std::vector<MCPDiscoveredTool> tools;
  std::optional<::quorvia::tools::ToolError> error;

  template <class V>
  void fields(V& v) {
    v("success", success);
    v("tools", tools);
    v("error", error);
  }
};

struct MCPSyncRequest {
  std::string tenant_id;
  std::optional<std::vector<std::string>> tool_names;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("tool_names", tool_names);
  }
};

struct MCPSyncResponse {
  bool success = false;
  std::vector<std::string> imported;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::optional<tools::ToolError> error;

  template <class V>
  void fields(V& v) {
    v("success", success);
    v("imported", imported);
    v("updated", updated);
    v("removed", removed);
    v("error", error);
  }
};

// {"type": "object", "properties": ..., "required": [every key]} for objects, "array" with the first item's
// schema, and "boolean", "integer", "number", "null" or "string" for the rest.
Json infer_json_schema(const Json& value);

// The read form of a value that may hold a secret: a placeholder-only value as it is, else masked.
std::string masked_secret_text(const Json& value);
// Header-like objects for reads (every value masked unless placeholder-only).
Json mask_secret_map(const Json& values);
// An incoming object with each value that equals the masked form of the stored value of its key replaced by
// that stored value, so a read sent back unchanged keeps the secrets.
Json restore_masked_map(const Json& incoming, const Json& stored);
// The auth object for reads (its "token" masked) and back (a masked token keeps the stored one).
Json mask_auth(const Json& auth);
Json restore_masked_auth(const Json& incoming, const Json& stored);

// The read record of a tool with the scope's binding metadata (masked secrets).
ToolRead tool_read(const db::Tool& tool, const Json& metadata);
MCPServerRead mcp_server_read(db::Session& session, const db::MCPServer& server);
// The flat MCP client configuration of a connection record.
Json connection_to_client_config(const MCPServerConnection& connection);

// The routes; without options, ToolExecutorOptions::production() is taken at each request that calls out.
void register_tool_routes(http::Router& router, std::optional<tools::ToolExecutorOptions> options = std::nullopt);
void register_mcp_server_routes(http::Router& router, std::optional<tools::ToolExecutorOptions> options = std::nullopt);

}  // namespace quorvia::api
