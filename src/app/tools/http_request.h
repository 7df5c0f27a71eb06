// How an HTTP tool's URL is read and completed: the split of a URL into its parts, the placing of GET arguments
// in the query (merged into a query the URL already has), and the origin test of the internal-service header.
// The executor and the tool probe build their requests with these same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/url.h"

namespace quorvia::tools {

using QueryParams = url::QueryParams;

// scheme://netloc/path?query#fragment as the usual URL split reads it: the scheme (lower case) only when a valid
// one precedes ":", the netloc only after "//".
struct UrlParts {
  std::string scheme;
  bool has_netloc = false;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;

  // The host without user info, port or IPv6 brackets, in lower case; empty when there is none.
  std::string hostname() const;
  // The port written in the netloc; nullopt when none is written. `valid` is false for a port that is not a
  // number from 0 to 65535.
  std::optional<int> port(bool* valid = nullptr) const;
};

UrlParts split_url(std::string_view url);
std::string join_url(const UrlParts& parts);

// The URL with surrounding blanks removed; a root-relative one ("/x", not "//x") is joined to the base URL's path
// (url::append_path: its trailing slashes removed, its query kept). Applied at every call, never stored, so such
// tools follow the server's port.
std::string normalize_tool_url(std::string_view url, std::string_view tool_base_url);

// The URL to request and the query parameters the HTTP client is to add for a GET call.
struct PreparedGetRequest {
  std::string url;
  QueryParams params;
};

// Null arguments are dropped. None left: the URL as it is. A URL without a query: the arguments become client
// parameters (a list one parameter per element, booleans "true"/"false"). A URL with a query: the arguments are
// laid over it (an argument replaces a parameter of its key; blank values kept, the last of a repeated key
// counts) and the URL is rebuilt with the merged query form-encoded (booleans "True"/"False"); no client
// parameters then.
PreparedGetRequest prepare_get_request(std::string_view url, const Json& arguments);

// What the HTTP client does with parameters: the URL with them as its query, form-encoded.
std::string url_with_params(std::string_view url, const QueryParams& params);

// True when the internal-service header belongs on a request to `target_url`: its path begins with "/api/mock/"
// and it names no scheme and no host, or the same scheme, host and port as `tool_base_url` (a missing port
// counts as 443 for https and 80 for http).
bool is_internal_service_url(std::string_view target_url, std::string_view tool_base_url);

}  // namespace quorvia::tools
