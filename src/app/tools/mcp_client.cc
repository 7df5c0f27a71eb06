/*
 * Turns a loose JSON configuration into one transport, then either calls the demo server in the
 * process or opens a session for a single operation. Session::run fixes the order of that
 * operation: open, initialise, send the request, close, with the close also made on failure.
 * Remote call results are unwrapped by extract_tool_result and listed tools are brought to one
 * form by normalize_definition, so callers see the same shapes whatever the transport. Refusals of
 * the demo server are rethrown as MCPClientError.
 */
#include "app/tools/mcp_client.h"

#include <utility>

#include "app/common/text.h"
#include "app/db/models/tools.h"
#include "app/tools/mcp_builtin.h"
#include "app/tools/mcp_session.h"

namespace quorvia::tools {

namespace {

// A configuration that is not an object, a missing key and a null all give "", so callers can
// treat them like a blank value. A value that is not a string is turned into text first.
std::string trimmed_text(const Json& config, std::string_view key) {
  if (!config.is_object()) return "";
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return "";
  return text::trim(mcp::as_text(*it));
}

// Unlike trimmed_text this accepts values of other types: a command given as a non-empty list
// counts as present, while "  ", [] and {} do not. A number or boolean counts whatever its value,
// even 0 or false.
bool has_value(const Json& config, std::string_view key) {
  if (!config.is_object()) return false;
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return false;
  if (it->is_string()) return !text::is_blank(it->get<std::string>());
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

std::string first_of(const Json& config, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = trimmed_text(config, key);
    if (!value.empty()) return value;
  }
  return "";
}

std::unique_ptr<mcp::Session> open_session(const std::string& transport, const Json& config, double timeout) {
  if (transport == "stdio") return mcp::make_stdio_session(config, timeout);
  if (transport == "http") return mcp::make_http_session(config, timeout);
  if (transport == "sse") return mcp::make_sse_session(config, timeout);
  throw MCPClientError("不支持的 MCP transport：" + transport);
}

// The camel-case key wins, but only if it holds an object; otherwise the snake-case key gets its
// turn. The item itself must be an object, which list_mcp_tools checks beforehand.
Json object_or_empty(const Json& item, std::string_view camel, std::string_view snake) {
  for (std::string_view key : {camel, snake}) {
    const auto it = item.find(key);
    if (it != item.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// All four keys are set even when the server left them out, so a reader can index them without
// checking.
Json normalize_definition(const Json& item) {
  Json d = Json::object();
  d["name"] = trimmed_text(item, "name");
  d["description"] = trimmed_text(item, "description");
  d["input_schema"] = object_or_empty(item, "inputSchema", "input_schema");
  d["output_schema"] = object_or_empty(item, "outputSchema", "output_schema");
  return d;
}

// A text content item: blank gives "", JSON text gives its value, anything else the text as it came.
Json text_item_value(const Json& item) {
  const auto it = item.find("text");
  const std::string raw = it != item.end() && !it->is_null() ? mcp::as_text(*it) : std::string();
  const std::string trimmed = text::trim(raw);
  if (trimmed.empty()) return "";
  if (auto parsed = json::try_parse(trimmed)) return *parsed;
  // The untrimmed text is returned: "  plain words  " keeps its outer blanks, which were removed
  // only for the attempt to parse.
  return raw;
}

bool is_text_item(const Json& item) { return item.is_object() && json::get_string(item, "type") == "text"; }

}  // namespace

std::string normalize_transport(const Json& config) {
  const std::string transport = text::to_lower(trimmed_text(config, "transport"));
  if (!transport.empty()) return transport == "streamable_http" ? "http" : transport;
  if (first_of(config, {"server", "server_id"}) == kBuiltinDemoServer) return "builtin";
  if (has_value(config, "command")) return "stdio";
  if (has_value(config, "url") || has_value(config, "endpoint")) return "http";
  return "builtin";
}

Json extract_tool_result(const Json& result) {
  if (!result.is_object()) return result;
  if (json::is_true(result, "isError")) {
    std::vector<std::string> texts;
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        // Only text items feed the message, and empty ones are dropped before joining: "bad", ""
        // and "worse" give "bad\nworse", without an empty line between.
        if (!is_text_item(item)) continue;
        const auto t = item.find("text");
        const std::string value = t != item.end() && !t->is_null() ? mcp::as_text(*t) : std::string();
        if (!value.empty()) texts.push_back(value);
      }
    }
    const std::string message = text::join(texts, "\n");
    throw MCPClientError(message.empty() ? "MCP tool returned isError=true。" : message);
  }
  const auto content = result.find("content");
  // Without a content array there is nothing to unwrap, so the whole result object goes back to
  // the caller.
  if (content == result.end() || !content->is_array()) return result;
  Json values = Json::array();
  for (const Json& item : *content) values.push_back(is_text_item(item) ? text_item_value(item) : item);
  // A single item is returned bare, while none gives [] and several give an array. One text item
  // "[1,2]" therefore yields the same value as the two text items "1" and "2".
  if (values.size() == 1) return values[0];
  return values;
}

Json execute_mcp_tool(const Json& config, const Json& arguments, double timeout_seconds,
                      const std::optional<std::string>& tool_name) {
  // A blank argument counts as no argument, so the name in the configuration is used then.
  std::string name = tool_name ? text::trim(*tool_name) : std::string();
  if (name.empty()) name = first_of(config, {"tool", "tool_name", "name"});
  if (name.empty()) throw MCPClientError("MCP 调用缺少 tool 名称。");
  const Json args = arguments.is_null() ? Json::object() : arguments;
  const std::string transport = normalize_transport(config);
  if (transport == "builtin") {
    // Works on a copy, and replaces a configuration that is not an object, because a key is about
    // to be written. The resolved name overwrites any "tool" already there, so an explicit
    // argument wins here too.
    Json builtin_config = config.is_object() ? config : Json::object();
    builtin_config["tool"] = name;
    try {
      return execute_builtin_mcp(builtin_config, args);
    } catch (const BuiltinMCPError& e) {
      throw MCPClientError(e.what());
    }
  }
  auto session = open_session(transport, config, timeout_seconds);
  return extract_tool_result(session->call_tool(name, args));
}

Json list_mcp_tools(const Json& config, double timeout_seconds) {
  const std::string transport = normalize_transport(config);
  Json tools;
  if (transport == "builtin") {
    try {
      tools = builtin_mcp_tool_definitions(config);
    } catch (const BuiltinMCPError& e) {
      throw MCPClientError(e.what());
    }
  } else {
    // The temporary session lives until the end of this statement, so the result is held by value.
    // An answer without "tools" leaves the list null, which ends as an empty array below.
    const Json result = open_session(transport, config, timeout_seconds)->list_tools();
    if (result.is_object() && result.contains("tools")) tools = result["tools"];
  }
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const Json& item : tools) {
    if (item.is_object()) out.push_back(normalize_definition(item));
  }
  return out;
}

Json mcp_flat_config(const std::string& transport, const std::optional<std::string>& url, const Json& headers,
                     const std::optional<std::string>& command, const Json& args, const Json& env,
                     const std::optional<std::string>& cwd) {
  Json config = Json::object();
  const std::string kind = transport.empty() ? std::string("streamable_http") : transport;
  config["transport"] = kind;
  // The kind is compared exactly as given, without trimming or changing case. Any kind outside
  // these branches produces a configuration with "transport" alone.
  if (kind == "sse" || kind == "streamable_http") {
    config["url"] = url.value_or("");
    if (headers.is_object() && !headers.empty()) config["headers"] = headers;
  } else if (kind == "stdio") {
    config["command"] = command.value_or("");
    config["args"] = args.is_null() ? Json::array() : args;
    if (env.is_object() && !env.empty()) config["env"] = env;
    // Presence decides here, not content: an empty directory text is still written, whereas empty
    // headers and env are left out.
    if (cwd) config["cwd"] = *cwd;
  } else if (kind == "builtin") {
    config["server"] = kBuiltinDemoServer;
  }
  return config;
}

Json mcp_server_config(const db::MCPServer& server) {
  return mcp_flat_config(server.transport, server.url, server.headers_json, server.command, server.args_json,
                         server.env_json, server.cwd);
}

namespace mcp {

// A string comes back without quotes; dumping it would put them into names and error messages.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_display(value);
}

std::string endpoint_of(const Json& config) { return first_of(config, {"url", "endpoint"}); }

Json Session::call_tool(const std::string& name, const Json& arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments;
  return run("tools/call", params);
}

Json Session::list_tools() { return run("tools/list", Json::object()); }

// The catch-all matters because not every failure is an MCPClientError: a stopped transfer or a
// program that cannot start must also lead to a close before it travels on. It covers open() as
// well, so close() has to cope with a session that was opened only partly.
Json Session::run(const std::string& method, const Json& params) {
  try {
    open();
    initialize();
    Json result = request(method, params);
    close();
    return result;
  } catch (...) {
    close();
    throw;
  }
}

// The reply's content is not used, but it must arrive before the notification goes out; an error
// reply ends the operation here. This request takes the first id, so the actual operation carries
// the second.
void Session::initialize() {
  Json params = Json::object();
  params["protocolVersion"] = kMcpProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "Quorvia"}, {"version", "0.1.0"}};
  request("initialize", params);
  notify("notifications/initialized", Json::object());
}

Json Session::request(const std::string& method, const Json& params) {
  const long long id = next_id_++;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  const Json response = exchange(message, id);
  if (response.contains("error")) {
    const Json& error = response["error"];
    // The server's own message is preferred. Without a usable one the whole error is shown as
    // JSON, so {"code": -32000} still tells the user something.
    if (error.is_object()) {
      const auto m = error.find("message");
      if (m != error.end() && !m->is_null()) {
        const std::string text = as_text(*m);
        if (!text.empty()) throw MCPClientError(text);
      }
    }
    throw MCPClientError(as_text(error));
  }
  const auto result = response.find("result");
  // A reply with neither error nor result counts as null; a call then returns null and a listing
  // an empty array.
  return result == response.end() ? Json(nullptr) : *result;
}

// The message carries no id, which in JSON-RPC marks it as a notification that gets no reply, so
// nothing is waited for.
void Session::notify(const std::string& method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  send_notification(message);
}

}  // namespace mcp
}  // namespace quorvia::tools
