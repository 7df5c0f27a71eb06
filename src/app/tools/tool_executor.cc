/*
 * Runs one configured tool for a tenant and returns the outcome as a ToolResult. execute() passes
 * the call to execute_uncut, which loads the tool row, checks that it is enabled and allowed for
 * the agent and skill, and hands it to the HTTP or the MCP path; the result is then cut to the
 * stored length. Secret placeholders in stored headers and tokens are replaced just before an HTTP
 * request is built. Failures inside these steps come back as results with a code instead of
 * exceptions. Database reads go through the caller's session.
 */
#include "app/tools/tool_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/agents/resource_scope.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/security/internal_service.h"
#include "app/tools/http_request.h"
#include "app/tools/mcp_client.h"

namespace quorvia::tools {
namespace {

// Matches a placeholder anywhere in a text and captures the name. Names are upper case letters,
// digits and underscores, so "${secret.demo}" is left as ordinary text. The static keeps the
// pattern from being compiled on each call.
const Regex& secret_pattern() {
  static const Regex pattern(R"(\$\{secret\.([A-Z0-9_]+)\})");
  return pattern;
}

// Accepts a value made of one placeholder, with at most one word such as a scheme in front:
// "Bearer ${secret.API_KEY}" matches, while "Bearer abc ${secret.API_KEY}" and two placeholders in
// a row do not.
const Regex& placeholder_only_pattern() {
  static const Regex pattern(R"(^\s*(?:[A-Za-z][A-Za-z0-9_-]*\s+)?\$\{secret\.[A-Z0-9_]+\}\s*$)");
  return pattern;
}

// Dict semantics of the stored header map: a name set again replaces the value of exactly that name.
void set_exact(http_client::Headers& headers, const std::string& name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

// Takes the first usable value of "tool" and then "tool_name". Null, empty text and false count as
// not set and let the next key have its turn. An empty return means that no name is configured,
// which execute_mcp passes on as no value.
std::string remote_tool_name(const Json& config) {
  if (!config.is_object()) return "";
  for (const char* key : {"tool", "tool_name"}) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) continue;
    if (it->is_string() && it->get<std::string>().empty()) continue;
    if (it->is_boolean() && !it->get<bool>()) continue;
    return text::trim(header_value_text(*it));
  }
  return "";
}

}  // namespace

EnvironmentLookup process_environment_lookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    // getenv returns null for a variable that is not set, which must not be turned into a string.
    // A variable set to empty text stays distinct from a missing one.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The two size limits are raised to at least 1 before the cast, since a negative setting would
// otherwise turn into a huge unsigned number. Trailing slashes are taken off the base URL, so
// "/api//" ends up as "/api".
ToolExecutorOptions::ToolExecutorOptions(const config::Settings& settings, security::SecretContext secret_context,
                                         EnvironmentLookup env)
    : timeout_seconds(settings.tool_timeout_seconds),
      tool_base_url(settings.tool_base_url),
      secrets(std::move(secret_context)),
      environment(std::move(env)),
      response_max_bytes(static_cast<std::size_t>(std::max(1, settings.tool_response_max_bytes))),
      result_stored_max_chars(static_cast<std::size_t>(std::max(1, settings.tool_result_stored_max_chars))) {
  while (!tool_base_url.empty() && tool_base_url.back() == '/') tool_base_url.pop_back();
}

ToolExecutorOptions ToolExecutorOptions::production() {
  return ToolExecutorOptions(config::get_settings(), security::production_secret_context());
}

bool contains_secret_placeholder(std::string_view value) { return secret_pattern().search(value); }

bool is_placeholder_only(std::string_view value) { return placeholder_only_pattern().search(value); }

// Replaces each placeholder with what the lookup returns for its name. A missing name, or no
// lookup at all, gives empty text, so "a-${secret.X}-b" becomes "a--b" when X is not set.
std::string resolve_secret_placeholders(std::string_view value, const EnvironmentLookup& environment) {
  return secret_pattern().replace_all(value, [&](const RegexMatch& m) {
    std::optional<std::string> found = environment ? environment(m.str(1)) : std::nullopt;
    return found.value_or("");
  });
}

// The one rule for writing a stored JSON value as text, shared by header values, the bearer token,
// the placeholder check and the remote tool name. Booleans and null become "True", "False" and
// "None".
std::string header_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return json::dump_display(value);
}

bool headers_or_auth_hold_placeholder(const Json& headers, const Json& auth) {
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (contains_secret_placeholder(header_value_text(value))) return true;
    }
  }
  // The token is examined whatever the auth "type" says, whereas resolve_headers uses it for
  // "bearer" only.
  if (auth.is_object()) {
    auto token = auth.find("token");
    if (token != auth.end() && !token->is_null() && contains_secret_placeholder(header_value_text(*token))) return true;
  }
  return false;
}

ToolExecutor::ToolExecutor(db::Session& session) : ToolExecutor(session, ToolExecutorOptions::production()) {}

// Only a pointer to the session is kept, so the session has to outlive the executor.
ToolExecutor::ToolExecutor(db::Session& session, ToolExecutorOptions options)
    : session_(&session), options_(std::move(options)) {}

// Builds the headers from the stored row with their secrets filled in. The bearer token comes last
// and so replaces a stored "Authorization" header. A null or empty token adds nothing.
http_client::Headers ToolExecutor::resolve_headers(const Json& headers, const Json& auth) const {
  http_client::Headers out;
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      set_exact(out, name, resolve_secret_placeholders(header_value_text(value), options_.environment));
    }
  }
  if (auth.is_object() && json::get_string(auth, "type") == "bearer") {
    auto token = auth.find("token");
    const std::string token_text = token == auth.end() || token->is_null() ? "" : header_value_text(*token);
    if (!token_text.empty()) {
      set_exact(out, "Authorization", "Bearer " + resolve_secret_placeholders(token_text, options_.environment));
    }
  }
  return out;
}

http_client::Headers ToolExecutor::request_headers(std::string_view url, http_client::Headers headers) const {
  // The internal token is added only when the URL counts as our own service, so other hosts do not
  // receive it. Being set last, it replaces a stored header of that exact name. execute_http
  // passes the normalised URL, the same one that the request is sent to.
  if (is_internal_service_url(url, options_.tool_base_url)) {
    set_exact(headers, std::string(security::kInternalServiceHeader),
              security::internal_service_token(options_.secrets));
  }
  return headers;
}

std::string ToolExecutor::normalize_url(std::string_view url) const {
  return normalize_tool_url(url, options_.tool_base_url);
}

http_client::Request ToolExecutor::build_request(std::string_view method, std::string_view url,
                                                 http_client::Headers headers, const Json& arguments) const {
  http_client::Request request;
  request.method = text::ascii_upper(method);
  // The exception is caught in execute_http and becomes an execution error result.
  if (request.method.empty()) throw std::invalid_argument("The tool has no HTTP method");
  // Fractions of a millisecond are rounded up. The same value limits connecting and silence; no
  // limit on the whole transfer is set here.
  const auto timeout_ms = std::chrono::milliseconds(static_cast<long long>(std::ceil(options_.timeout_seconds * 1000)));
  request.connect_timeout = timeout_ms;
  request.idle_timeout = timeout_ms;
  // A longer body ends in a kTooLarge error, for which execute_http has its own result code.
  request.max_body_bytes = options_.response_max_bytes;
  // A redirect comes back as a plain 3xx response, which execute_http reports as an HTTP error.
  // The resolved secrets are therefore not carried on to another address.
  request.follow_redirects = false;
  if (request.method == "GET") {
    // GET sends no body; the arguments travel in the URL instead.
    PreparedGetRequest prepared = prepare_get_request(url, arguments);
    request.url = url_with_params(prepared.url, prepared.params);
  } else {
    request.url = std::string(url);
    // Arguments that are neither an object nor a list, null among them, are sent as an empty
    // object, so the body is valid JSON in each case.
    request.body = json::dump_compact(arguments.is_object() || arguments.is_array() ? arguments : Json::object());
    if (!http_client::find_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  }
  request.headers = std::move(headers);
  return request;
}

// Data within the limit keeps its JSON structure; longer data turns into a text made of its head
// and the suffix. With a limit of 10, a text of 12 ASCII letters keeps 10 of them plus the suffix,
// and result_bytes is 12. The stored text is thus longer than the limit by the suffix.
ToolResult cut_tool_result(ToolResult result, std::size_t max_chars) {
  if (result.data.is_null()) return result;
  std::string full = result.data.is_string() ? result.data.get<std::string>() : json::dump_display(result.data);
  if (text::length(full) <= max_chars) return result;
  result.result_bytes = static_cast<std::int64_t>(full.size());
  result.data = text::head(full, max_chars) + std::string(kToolResultCutSuffix);
  return result;
}

ToolResult ToolExecutor::execute(std::string_view tenant_id, const ToolCall& call,
                                 const std::optional<std::string>& active_skill_id,
                                 const std::optional<std::string>& agent_id) {
  // The cut is applied here so that it covers each return of execute_uncut.
  return cut_tool_result(execute_uncut(tenant_id, call, active_skill_id, agent_id), options_.result_stored_max_chars);
}

ToolResult ToolExecutor::execute_uncut(std::string_view tenant_id, const ToolCall& call,
                                       const std::optional<std::string>& active_skill_id,
                                       const std::optional<std::string>& agent_id) {
  // Stands outside the try block, so an exception from this check reaches the caller instead of
  // becoming a tool result.
  db::check_no_write_transaction("ToolExecutor::execute");
  try {
    // Queries read committed rows, so changes queued in the caller's session are not flushed by this lookup.
    std::optional<db::Tool> tool =
        session_->query<db::Tool>().where("tenant_id", std::string(tenant_id)).where("name", call.name).first();
    if (!tool) return ToolResult::failure(call.name, codes::kNotFound, "工具不存在或未配置。");
    if (!tool->enabled) return ToolResult::failure(tool->name, codes::kDisabled, "工具当前未启用。");
    // Without an agent id the visibility check is skipped.
    if (agent_id && !agent_id->empty() && !visible_to_agent(tenant_id, *tool, *agent_id)) {
      return ToolResult::failure(tool->name, codes::kNotAllowed, "当前员工未启用该工具。");
    }
    // The skill list restricts a call only when a skill is active and the list has entries. With
    // the list ["a"], active skill "b" is refused, while a call without an active skill passes.
    if (active_skill_id && !active_skill_id->empty() && tool->allowed_skills_json.is_array() &&
        !tool->allowed_skills_json.empty()) {
      bool allowed = false;
      for (const Json& skill : tool->allowed_skills_json) {
        if (skill.is_string() && skill.get<std::string>() == *active_skill_id) allowed = true;
      }
      if (!allowed) return ToolResult::failure(tool->name, codes::kNotAllowed, "当前技能不允许调用该工具。");
    }
    // Rows with an empty type are treated as HTTP tools.
    const std::string type = tool->tool_type.empty() ? "http" : tool->tool_type;
    if (type == "mcp") return execute_mcp(tenant_id, *tool, call);
    if (type != "http") {
      return ToolResult::failure(tool->name, codes::kUnsupportedToolType, "不支持的工具类型：" + tool->tool_type);
    }
    return execute_http(*tool, call);
  } catch (const std::exception& e) {
    // The row is out of scope here and may not have been found, so the name comes from the call.
    return ToolResult::failure(call.name, codes::kExecutionError, e.what());
  }
}

bool ToolExecutor::visible_to_agent(std::string_view tenant_id, const db::Tool& tool, const std::string& agent_id) {
  // Membership is decided by row id among the tools that the agent can see, with inactive ones
  // left out.
  for (const db::Tool& row : agents::visible_tool_rows(*session_, tenant_id, agent_id, /*include_inactive=*/false)) {
    if (row.id == tool.id) return true;
  }
  return false;
}

ToolResult ToolExecutor::execute_http(const db::Tool& tool, const ToolCall& call) {
  try {
    // Normalised first, because both the internal service check and the request itself must work
    // on the final URL.
    const std::string url = normalize_url(tool.url);
    http_client::Headers headers = request_headers(url, resolve_headers(tool.headers_json, tool.auth_json));
    const http_client::Response response =
        http_client::send(build_request(tool.method, url, std::move(headers), call.arguments));
    if (response.status < 200 || response.status > 299) {
      return ToolResult::failure(tool.name, codes::kHttpError,
                                 "工具返回异常状态码：" + std::to_string(response.status));
    }
    // A body that parses as JSON is kept as structured data, so "42" becomes a number. Anything
    // else is stored as text, with its encoding cleaned up so that it can be held as a JSON
    // string.
    if (std::optional<Json> parsed = json::try_parse(response.body)) return ToolResult::ok(tool.name, *parsed);
    return ToolResult::ok(tool.name, text::sanitize_utf8(response.body));
  } catch (const http_client::HttpClientError& e) {
    // Time-outs and oversized bodies get codes of their own so that callers can tell them apart;
    // other transport errors share the general execution code.
    if (e.kind() == http_client::ErrorKind::kTimeout) {
      return ToolResult::failure(tool.name, codes::kTimeout, "工具调用超时。");
    }
    if (e.kind() == http_client::ErrorKind::kTooLarge) {
      return ToolResult::failure(tool.name, codes::kResponseTooLarge,
                                 "工具返回内容过长（" + std::to_string(e.received_bytes()) + " 字节）");
    }
    return ToolResult::failure(tool.name, codes::kExecutionError, e.what());
  } catch (const std::exception& e) {
    return ToolResult::failure(tool.name, codes::kExecutionError, e.what());
  }
}

ToolResult ToolExecutor::execute_mcp(std::string_view tenant_id, const db::Tool& tool, const ToolCall& call) {
  const std::string remote = remote_tool_name(tool.config_json);
  if (!tool.mcp_server_id || tool.mcp_server_id->empty()) {
    return ToolResult::failure(tool.name, codes::kMcpError, "MCP 工具未关联 Server。");
  }
  std::optional<db::MCPServer> server = session_->find<db::MCPServer>(*tool.mcp_server_id);
  // The lookup goes by id alone, so the tenant has to be compared here. A server of another tenant
  // gives the same answer as a missing one and does not reveal that it exists.
  if (!server || server->tenant_id != tenant_id) {
    return ToolResult::failure(tool.name, codes::kMcpError, "MCP 工具关联的 Server 不存在或已删除。");
  }
  try {
    // An empty remote name is passed as no value, not as empty text.
    Json data = execute_mcp_tool(mcp_server_config(*server), call.arguments, options_.timeout_seconds,
                                 remote.empty() ? std::nullopt : std::optional<std::string>(remote));
    return ToolResult::ok(tool.name, std::move(data));
  } catch (const MCPClientError& e) {
    // Errors raised by the MCP client itself get kMcpError, as the missing server cases above do;
    // other exceptions get kMcpExecutionError below.
    return ToolResult::failure(tool.name, codes::kMcpError, e.what());
  } catch (const std::exception& e) {
    return ToolResult::failure(tool.name, codes::kMcpExecutionError, e.what());
  }
}

}  // namespace quorvia::tools
