// The two middleware every request passes, outermost first: the trusted-host check (against DNS rebinding) and
// CORS for the allowed browser origins (credentials allowed, every method and request header allowed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/http/router.h"

namespace quorvia::http {

// The host name of a Host header, without its port and lower-cased; a bracketed IPv6 address keeps its brackets
// ("[::1]:5173" gives "[::1]").
std::string host_without_port(std::string_view host_header);

// Refuses a request whose Host name is not one of `allowed_hosts` (compared lower-case; "*" allows every host)
// with 400 "Invalid host header" as text/plain; a missing Host header is refused too.
Middleware trusted_host(std::vector<std::string> allowed_hosts);

// Answers preflights (OPTIONS with Origin and Access-Control-Request-Method): 200 "OK" for an allowed origin,
// 400 "Disallowed CORS origin" otherwise, both with the allowed methods, max-age 600, credentials and
// "Vary: Origin". Other requests with an Origin get "Access-Control-Allow-Credentials: true", and when the origin
// is allowed "Access-Control-Allow-Origin" = the origin and "Vary: Origin".
Middleware cors(std::vector<std::string> allowed_origins);

}  // namespace quorvia::http
