/*
 * Builds two request filters as closures around the rest of the handling, which they reach through
 * next(). The host filter decides before that call and answers 400 itself; the origin filter
 * answers preflights itself and otherwise adds its fields to the finished answer. Each closure
 * owns its configured list and only reads it afterwards.
 */
#include "app/http/middleware.h"

#include <algorithm>

#include "app/common/text.h"

namespace quorvia::http {

std::string host_without_port(std::string_view host_header) {
  std::string_view host = host_header;
  // A bracketed IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8080"
  // gives "[::1]", and "Example.com:80" gives "example.com".
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  return text::ascii_lower(host);
}

Middleware trusted_host(std::vector<std::string> allowed_hosts) {
  bool allow_any = false;
  for (std::string& h : allowed_hosts) {
    // Lowered once here because the request's host is lowered too; the comparison itself is exact.
    h = text::ascii_lower(h);
    if (h == "*") allow_any = true;
  }
  return [allowed = std::move(allowed_hosts), allow_any](RequestContext& ctx, const Next& next) -> Response {
    // With "*" even a request without a Host field passes; otherwise an empty host is refused.
    if (allow_any) return next();
    const std::string host = host_without_port(ctx.header("host").value_or(""));
    if (!host.empty() && std::find(allowed.begin(), allowed.end(), host) != allowed.end()) return next();
    return Response::text("Invalid host header", 400);
  };
}

namespace {

constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

void add_vary_origin(Headers& headers) {
  std::optional<std::string> vary = headers.get("vary");
  headers.set("vary", vary && !vary->empty() ? *vary + ", Origin" : std::string("Origin"));
}

}  // namespace

Middleware cors(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](RequestContext& ctx, const Next& next) -> Response {
    const std::optional<std::string> origin = ctx.header("origin");
    if (!origin) return next();
    const bool origin_allowed = std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
    const std::optional<std::string> requested_method = ctx.header("access-control-request-method");
    // A preflight never reaches next(). An OPTIONS request without the requested method is handled
    // like any other.
    if (ctx.method() == "OPTIONS" && requested_method) {
      Response r = origin_allowed ? Response::text("OK", 200) : Response::text("Disallowed CORS origin", 400);
      r.headers.add("vary", "Origin");
      r.headers.add("access-control-allow-methods", std::string(kAllowMethods));
      r.headers.add("access-control-max-age", "600");
      r.headers.add("access-control-allow-credentials", "true");
      if (origin_allowed) r.headers.add("access-control-allow-origin", *origin);
      if (std::optional<std::string> requested_headers = ctx.header("access-control-request-headers")) {
        r.headers.add("access-control-allow-headers", *requested_headers);
      }
      return r;
    }
    // The request runs even for an origin not on the list; its answer just lacks the allow-origin
    // field. Using set() afterwards replaces any value a handler wrote.
    Response r = next();
    r.headers.set("access-control-allow-credentials", "true");
    if (origin_allowed) {
      r.headers.set("access-control-allow-origin", *origin);
      add_vary_origin(r.headers);
    }
    return r;
  };
}

}  // namespace quorvia::http
