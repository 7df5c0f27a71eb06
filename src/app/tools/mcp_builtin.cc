#include "app/tools/mcp_builtin.h"

#include <cstdint>
#include <limits>

#include "app/common/text.h"

namespace quorvia::tools {

namespace {

std::string trimmed_string(const Json& config, std::string_view key) {
  if (!config.is_object()) return "";
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return "";
  return text::trim(it->get<std::string>());
}

std::string server_name(const Json& config) {
  std::string name = trimmed_string(config, "server");
  if (name.empty()) name = trimmed_string(config, "server_id");
  return name;
}

[[noreturn]] void refuse_server(const std::string& name) {
  throw BuiltinMCPError("不支持的内置 MCP server：" + (name.empty() ? std::string("<empty>") : name));
}

// A value read "as text": strings as they are, nothing for null, other values in their JSON form.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_display(value);
}

Json argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? Json(nullptr) : *it;
}

Json echo(const Json& arguments) {
  const std::string value = as_text(argument(arguments, "text"));
  Json out = Json::object();
  out["text"] = value;
  out["length"] = text::length(value);
  return out;
}

// The total of whole numbers, exact: every input fits in 64 bits (signed or not), so a 128-bit sum cannot wrap
// for any list that fits in memory. It stays a whole number while it fits in int64 or uint64, as the inputs do;
// beyond that it becomes the nearest floating-point value.
Json whole_total(const Json& numbers) {
  __int128 total = 0;
  for (const Json& n : numbers) {
    total += n.is_number_unsigned() ? static_cast<__int128>(n.get<std::uint64_t>())
                                    : static_cast<__int128>(n.get<std::int64_t>());
  }
  if (total >= std::numeric_limits<std::int64_t>::min() && total <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(total);
  }
  if (total > 0 && total <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(total);
  return static_cast<double>(total);
}

Json sum(const Json& arguments) {
  const Json numbers = argument(arguments, "numbers");
  if (!numbers.is_array()) throw BuiltinMCPError("sum 工具需要 numbers 数字数组。");
  bool all_whole = true;
  for (const Json& n : numbers) {
    if (!n.is_number()) throw BuiltinMCPError("sum 工具需要 numbers 数字数组。");  // booleans are not numbers
    if (n.is_number_float()) all_whole = false;
  }
  Json total;
  if (all_whole) {
    total = whole_total(numbers);
  } else {
    double fraction = 0;
    for (const Json& n : numbers) fraction += n.get<double>();
    total = fraction;
  }
  Json out = Json::object();
  out["numbers"] = numbers;
  out["total"] = total;
  out["count"] = numbers.size();
  return out;
}

Json catalogue_entry(const char* id, const char* name, double price) {
  Json entry = Json::object();
  entry["found"] = true;
  entry["product_id"] = id;
  entry["display_name"] = name;
  entry["price"] = price;
  entry["currency"] = "CNY";
  return entry;
}

Json product_lookup(const Json& arguments) {
  Json id = argument(arguments, "product_id");
  if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) id = argument(arguments, "product_name");
  const std::string query = text::to_lower(text::trim(as_text(id)));
  if (query == "a1") return catalogue_entry("A1", "A1 标准商品", 129.0);
  if (query == "a3") return catalogue_entry("A3", "A3 高阶商品", 239.0);
  Json out = Json::object();
  out["found"] = false;
  out["query"] = query;
  return out;
}

Json schema(Json properties, Json required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.is_null()) s["required"] = std::move(required);
  return s;
}

Json typed(const char* type) { return Json{{"type", type}}; }

Json definition(const char* name, const char* description, Json input, Json output) {
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = std::move(input);
  d["outputSchema"] = std::move(output);
  return d;
}

}  // namespace

Json execute_builtin_mcp(const Json& config, const Json& arguments) {
  const std::string server = server_name(config);
  if (server != kBuiltinDemoServer) refuse_server(server);
  const std::string tool = trimmed_string(config, "tool");
  if (tool == "echo") return echo(arguments);
  if (tool == "sum") return sum(arguments);
  if (tool == "product_lookup") return product_lookup(arguments);
  throw BuiltinMCPError("不支持的内置 MCP tool：" + (tool.empty() ? std::string("<empty>") : tool));
}

Json builtin_mcp_tool_definitions(const Json& config) {
  const std::string server = server_name(config);
  if (!server.empty() && server != kBuiltinDemoServer) refuse_server(server);
  Json tools = Json::array();
  tools.push_back(definition(
      "echo", "回显输入文本并返回其长度。",
      schema(Json{{"text", Json{{"type", "string"}, {"description", "要回显的文本"}}}}, Json::array({"text"})),
      schema(Json{{"text", typed("string")}, {"length", typed("integer")}}, nullptr)));
  tools.push_back(definition(
      "sum", "对一组数字求和。",
      schema(Json{{"numbers", Json{{"type", "array"}, {"items", typed("number")}}}}, Json::array({"numbers"})),
      schema(Json{{"numbers", typed("array")}, {"total", typed("number")}, {"count", typed("integer")}}, nullptr)));
  tools.push_back(
      definition("product_lookup", "查询 demo 商品价格数据。",
                 schema(Json{{"product_id", Json{{"type", "string"}, {"description", "商品 ID，例如 A1 或 A3"}}}},
                        Json::array({"product_id"})),
                 schema(Json{{"found", typed("boolean")},
                             {"product_id", typed("string")},
                             {"display_name", typed("string")},
                             {"price", typed("number")},
                             {"currency", typed("string")}},
                        nullptr)));
  return tools;
}

}  // namespace quorvia::tools
