// The site-chat proxy: every GET, POST and OPTIONS below /api/site-chat/ is forwarded with its query and body to a
// separately running site-chat service, and the answer streams back unbuffered, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace quorvia::http {
class Router;
}

namespace quorvia::single_port_app {

inline constexpr const char* kDefaultSiteChatUpstream = "http://127.0.0.1:10187";

// Headers of one connection that are never passed on (compared lower-case).
bool is_hop_by_hop_header(std::string_view name);

// TAVRIN_SITE_CHAT_UPSTREAM (default kDefaultSiteChatUpstream) without trailing "/".
std::string site_chat_upstream_from_env();

// Adds the proxy routes, forwarding to `upstream` (an origin such as "http://127.0.0.1:10187").
void register_site_chat_proxy(http::Router& router, std::string upstream);

}  // namespace quorvia::single_port_app
