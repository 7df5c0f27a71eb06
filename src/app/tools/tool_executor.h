// Runs one tool call for a tenant, an agent and the active skill of a conversation, and always answers with a
// ToolResult: every failure becomes a result with its upper-case code, never an exception. HTTP tools send one
// request to the row's endpoint; MCP tools make one call on their saved server. An executor lives for one turn
// (or one test request) on its caller's session and keeps nothing between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/security/install_secret.h"
#include "app/tools/tool_schema.h"

namespace quorvia::db {
class Session;
struct Tool;
}  // namespace quorvia::db

namespace quorvia::tools {

// Looks up an environment variable by its exact name; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, read at each lookup.
EnvironmentLookup process_environment_lookup();

// What an executor reads once, when it is built.
struct ToolExecutorOptions {
  double timeout_seconds = 20.0;    // each phase of an HTTP request; each wait of an MCP session
  std::string tool_base_url;        // trailing slashes removed
  security::SecretContext secrets;  // keys the internal-service token
  EnvironmentLookup environment;    // fills secret placeholders at call time
  std::size_t response_max_bytes = 1048576;      // an HTTP tool's body beyond this fails the call
  std::size_t result_stored_max_chars = 65536;   // a longer result is cut to this many characters

  ToolExecutorOptions(const config::Settings& settings, security::SecretContext secret_context,
                      EnvironmentLookup env = process_environment_lookup());
  // get_settings(), the production secret context and the process environment.
  static ToolExecutorOptions production();
};

// "${secret.NAME}" with NAME of upper-case ASCII letters, digits and underscores.
bool contains_secret_placeholder(std::string_view value);
// True when the value is one placeholder, optionally after a scheme word ("Bearer ${secret.X}").
bool is_placeholder_only(std::string_view value);
// Every placeholder replaced by its variable's value, or by "" when the variable is unset.
std::string resolve_secret_placeholders(std::string_view value, const EnvironmentLookup& environment);

// The header values and the bearer token of a request body or row; for the placeholder rule of the routes.
bool headers_or_auth_hold_placeholder(const Json& headers, const Json& auth);

// A value of a JSON object as the text a header carries (texts as they are, other values in their plain form).
std::string header_value_text(const Json& value);

// The end of a tool result cut to the stored length.
inline constexpr std::string_view kToolResultCutSuffix = "…（结果过长，已截断）";

// A result whose data (a text as it is, other values in their display JSON) is longer than `max_chars`
// characters: its data becomes the first `max_chars` of them followed by kToolResultCutSuffix, and
// `result_bytes` the full size in bytes. Others unchanged.
ToolResult cut_tool_result(ToolResult result, std::size_t max_chars);

class ToolExecutor {
 public:
  explicit ToolExecutor(db::Session& session);  // ToolExecutorOptions::production()
  ToolExecutor(db::Session& session, ToolExecutorOptions options);

  // The checks in order (tool of that name, enabled, visible as active to the agent, allowed for the active
  // skill), then the MCP or the HTTP path. Blocks until the request or the MCP session has ended. The active
  // skill id is the business skill_id; an empty agent id or skill id skips its check.
  ToolResult execute(std::string_view tenant_id, const ToolCall& call,
                     const std::optional<std::string>& active_skill_id = std::nullopt,
                     const std::optional<std::string>& agent_id = std::nullopt);

  // Stored headers (values as text, placeholders filled) plus "Authorization: Bearer <token>" for a bearer auth
  // object with a non-empty token, replacing a stored header of exactly that name.
  http_client::Headers resolve_headers(const Json& headers, const Json& auth) const;
  // The headers with the internal-service header added when `url` is the system's own demo backend.
  http_client::Headers request_headers(std::string_view url, http_client::Headers headers) const;
  // The URL to request for a stored tool URL: root-relative ones take the tool base URL.
  std::string normalize_url(std::string_view url) const;
  // One request as a tool sends it: the method in upper case, GET arguments in the query, other methods'
  // arguments as the JSON body ({} when none), each phase bounded by the time-out, redirects not followed.
  http_client::Request build_request(std::string_view method, std::string_view url, http_client::Headers headers,
                                     const Json& arguments) const;

  const ToolExecutorOptions& options() const { return options_; }

 private:
  ToolResult execute_uncut(std::string_view tenant_id, const ToolCall& call,
                           const std::optional<std::string>& active_skill_id,
                           const std::optional<std::string>& agent_id);
  ToolResult execute_http(const db::Tool& tool, const ToolCall& call);
  ToolResult execute_mcp(std::string_view tenant_id, const db::Tool& tool, const ToolCall& call);
  bool visible_to_agent(std::string_view tenant_id, const db::Tool& tool, const std::string& agent_id);

  db::Session* session_;
  ToolExecutorOptions options_;
};

}  // namespace quorvia::tools
