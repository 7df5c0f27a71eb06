#include "app/tools/http_request.h"

#include <map>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/http/message.h"

namespace quorvia::tools {
namespace {

// "/x", not "//host/x": joined to the tool base URL where it is sent.
bool is_root_relative(std::string_view url) { return url.starts_with('/') && !url.starts_with("//"); }

// The text of a value inside a list or object of a query argument: texts in single quotes (quote and backslash
// escaped), lists as "[a, b]", objects as "{'k': v}", other values in their plain text form ("True", "None", 42).
std::string nested_text(const Json& value);

// The plain text form of a value; `json_booleans` writes "true"/"false" as the HTTP client writes parameters,
// otherwise "True"/"False" as the form encoder writes them.
std::string plain_text(const Json& value, bool json_booleans) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) {
    if (json_booleans) return value.get<bool>() ? "true" : "false";
    return value.get<bool>() ? "True" : "False";
  }
  if (value.is_null()) return json_booleans ? "" : "None";
  if (value.is_number()) return value.dump();
  return nested_text(value);
}

std::string nested_text(const Json& value) {
  if (value.is_string()) {
    std::string out = "'";
    for (char c : value.get<std::string>()) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const Json& item : value) items.push_back(nested_text(item));
    return "[" + text::join(items, ", ") + "]";
  }
  if (value.is_object()) {
    std::vector<std::string> items;
    for (const auto& [k, v] : value.items()) items.push_back(nested_text(Json(k)) + ": " + nested_text(v));
    return "{" + text::join(items, ", ") + "}";
  }
  return plain_text(value, false);
}

// Appends one parameter per list element, one for any other value.
void add_param(QueryParams& out, const std::string& key, const Json& value, bool json_booleans) {
  if (value.is_array()) {
    for (const Json& item : value) out.emplace_back(key, plain_text(item, json_booleans));
  } else {
    out.emplace_back(key, plain_text(value, json_booleans));
  }
}

}  // namespace

std::string normalize_tool_url(std::string_view url, std::string_view tool_base_url) {
  std::string target = text::trim(url);
  if (is_root_relative(target)) {
    target = quorvia::url::append_path(tool_base_url, target);
  }
  return target;
}

PreparedGetRequest prepare_get_request(std::string_view url, const Json& arguments) {
  std::vector<std::pair<std::string, Json>> args;
  if (arguments.is_object()) {
    for (const auto& [k, v] : arguments.items()) {
      if (!v.is_null()) args.emplace_back(k, v);
    }
  }
  PreparedGetRequest prepared{std::string(url), {}};
  if (args.empty()) return prepared;
  const std::optional<url::Address> address = url::parse_address(url);
  if (!address || address->query.empty()) {
    for (const auto& [k, v] : args) add_param(prepared.params, k, v, true);
    return prepared;
  }
  // A key keeps the place of its first appearance; its value is the last one given, an argument last of all.
  std::vector<std::pair<std::string, Json>> merged;
  std::map<std::string, std::size_t> index;
  auto put = [&](const std::string& key, Json value) {
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, merged.size());
      merged.emplace_back(key, std::move(value));
    } else {
      merged[it->second].second = std::move(value);
    }
  };
  for (auto& [k, v] : http::parse_query(address->query)) put(k, Json(v));
  for (const auto& [k, v] : args) put(k, v);
  QueryParams flat;
  for (const auto& [k, v] : merged) add_param(flat, k, v, false);
  prepared.url = url::with_query(*address, url::form_encode(flat));
  return prepared;
}

std::string url_with_params(std::string_view url, const QueryParams& params) {
  if (params.empty()) return std::string(url);
  const std::optional<url::Address> address = url::parse_address(url);
  if (!address) return std::string(url);
  const std::string encoded = url::form_encode(params);
  return url::with_query(*address, address->query.empty() ? encoded : address->query + "&" + encoded);
}

bool is_internal_service_url(std::string_view target_url, std::string_view tool_base_url) {
  constexpr std::string_view kMockPath = "/api/mock/";
  const std::optional<url::Address> target = url::parse_address(target_url);
  if (!target) {
    if (!is_root_relative(target_url)) return false;
    // The path as a request reads it (dot segments resolved), whatever origin it is joined to.
    const std::optional<url::Address> joined = url::resolve_address("http://localhost", target_url);
    return joined && joined->path.starts_with(kMockPath);
  }
  if (!target->path.starts_with(kMockPath)) return false;
  const std::optional<url::Address> base = url::parse_address(tool_base_url);
  return base && url::same_origin(*target, *base);
}

}  // namespace quorvia::tools
