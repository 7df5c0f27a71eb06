// How an HTTP tool's URL is completed: the placing of GET arguments in the query (merged into a query the URL
// already has) and the origin test of the internal-service header, both on the address as the HTTP client reads
// it (url::parse_address). The executor and the tool probe build their requests with these same rules.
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

// What the HTTP client does with parameters: the URL with them as its query, form-encoded. A URL the client cannot
// read is left as it is (its request fails).
std::string url_with_params(std::string_view url, const QueryParams& params);

// True when the internal-service header belongs on a request to `target_url`: its path begins with "/api/mock/"
// and it is root-relative (no scheme, no host), or it names the same scheme, host and port as `tool_base_url` (a
// missing port counts as 443 for https and 80 for http), host and port being the ones the request connects to.
bool is_internal_service_url(std::string_view target_url, std::string_view tool_base_url);

}  // namespace quorvia::tools
