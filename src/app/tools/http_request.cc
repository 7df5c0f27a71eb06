#include "app/tools/http_request.h"

#include <cctype>
#include <cstdint>
#include <map>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/http/message.h"

namespace quorvia::tools {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The part of the netloc after any user info.
std::string_view host_port(std::string_view netloc) {
  const std::size_t at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// Python's repr of a value inside a container (texts quoted), used for nested values in a query.
std::string python_repr(const Json& value);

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
  return python_repr(value);
}

std::string python_repr(const Json& value) {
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
    for (const Json& item : value) items.push_back(python_repr(item));
    return "[" + text::join(items, ", ") + "]";
  }
  if (value.is_object()) {
    std::vector<std::string> items;
    for (const auto& [k, v] : value.items()) items.push_back(python_repr(Json(k)) + ": " + python_repr(v));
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

std::string UrlParts::hostname() const {
  std::string_view hp = host_port(netloc);
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t close = hp.find(']');
    host = close == std::string_view::npos ? hp.substr(1) : hp.substr(1, close - 1);
  } else {
    const std::size_t colon = hp.find(':');
    host = colon == std::string_view::npos ? hp : hp.substr(0, colon);
  }
  return text::ascii_lower(host);
}

std::optional<int> UrlParts::port(bool* valid) const {
  if (valid != nullptr) *valid = true;
  std::string_view hp = host_port(netloc);
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t close = hp.find(']');
    hp = close == std::string_view::npos ? std::string_view() : hp.substr(close + 1);
  }
  const std::size_t colon = hp.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = hp.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
      if (valid != nullptr) *valid = false;
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) {
    if (valid != nullptr) *valid = false;
    return std::nullopt;
  }
  return static_cast<int>(value);
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
    parts.scheme = text::ascii_lower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    parts.has_netloc = true;
    rest = rest.substr(2);
    const std::size_t end = rest.find_first_of("/?#");
    parts.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string join_url(const UrlParts& parts) {
  std::string out;
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  if (parts.has_netloc || !parts.netloc.empty()) out += "//" + parts.netloc;
  out += parts.path;
  if (!parts.query.empty()) out += "?" + parts.query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

std::string normalize_tool_url(std::string_view url, std::string_view tool_base_url) {
  std::string target = text::trim(url);
  if (!target.empty() && target[0] == '/' && (target.size() == 1 || target[1] != '/')) {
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
  UrlParts parts = split_url(url);
  if (parts.query.empty()) {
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
  for (auto& [k, v] : http::parse_query(parts.query)) put(k, Json(v));
  for (const auto& [k, v] : args) put(k, v);
  QueryParams flat;
  for (const auto& [k, v] : merged) add_param(flat, k, v, false);
  parts.query = url::form_encode(flat);
  prepared.url = join_url(parts);
  return prepared;
}

std::string url_with_params(std::string_view url, const QueryParams& params) {
  if (params.empty()) return std::string(url);
  UrlParts parts = split_url(url);
  const std::string encoded = url::form_encode(params);
  parts.query = parts.query.empty() ? encoded : parts.query + "&" + encoded;
  return join_url(parts);
}

bool is_internal_service_url(std::string_view target_url, std::string_view tool_base_url) {
  const UrlParts target = split_url(target_url);
  if (target.path.rfind("/api/mock/", 0) != 0) return false;
  const std::string host = target.hostname();
  if (target.scheme.empty() && host.empty()) return true;
  const UrlParts base = split_url(tool_base_url);
  auto effective_port = [](const UrlParts& p) -> std::optional<int> {
    bool valid = true;
    std::optional<int> port = p.port(&valid);
    if (!valid) return -1;  // never equal to a real port
    if (port) return port;
    if (p.scheme == "https") return 443;
    if (p.scheme == "http") return 80;
    return std::nullopt;
  };
  const std::optional<int> target_port = effective_port(target);
  const std::optional<int> base_port = effective_port(base);
  if (target_port == std::optional<int>(-1) || base_port == std::optional<int>(-1)) return false;
  return target.scheme == base.scheme && host == base.hostname() && target_port == base_port;
}

}  // namespace quorvia::tools
