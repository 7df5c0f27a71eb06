/*
 * Passes site-chat requests to the upstream and relays the answer chunk by chunk. forward() builds
 * the outgoing request, opens the upstream stream, copies status and headers, and leaves a
 * callback that reads the body after the handler has returned. The stream is therefore owned
 * jointly by handler and callback. Headers that belong to one connection are dropped in both
 * directions.
 */
#include "app/single_port_app/site_chat_proxy.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/common/encoding.h"
#include "app/common/http_client.h"
#include "app/common/text.h"
#include "app/http/router.h"

namespace quorvia::single_port_app {
namespace {

// Entries must be lower-case, because only the name being looked up is lowered before the
// comparison.
constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "keep-alive", "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",        "upgrade",           "connection"};

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(600);

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The decoded rest of the path, encoded again with its slashes kept.
std::string encode_path(std::string_view decoded) { return enc::percent_encode(decoded, "-._~/"); }

// Removes every earlier value, whatever its case, so a forwarded header sent by the client cannot
// remain beside the proxy's own.
void set_header(http_client::Headers& headers, const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
  headers.emplace_back(name, std::move(value));
}

http_client::Request upstream_request(const http::RequestContext& ctx, const std::string& upstream) {
  http_client::Request out;
  out.method = ctx.method();
  // The path parameter is decoded, so "a/b c" becomes "a/b%20c" again; a decoded "?" is encoded
  // too and cannot start a query.
  out.url = upstream + "/api/site-chat/" + encode_path(ctx.path_param("rest"));
  if (!ctx.raw_query().empty()) out.url += "?" + ctx.raw_query();
  for (const auto& [name, value] : ctx.headers()) {
    // Host is left out so that the request carries the upstream's own; the original goes into
    // x-forwarded-host below.
    if (is_hop_by_hop_header(name) || text::iequals_ascii(name, "host")) continue;
    out.headers.emplace_back(name, value);
  }
  set_header(out.headers, "x-forwarded-host", ctx.header("host").value_or(""));
  set_header(out.headers, "x-forwarded-proto", ctx.request().scheme);
  if (!ctx.remote_addr().empty()) set_header(out.headers, "x-forwarded-for", ctx.remote_addr());
  out.body = ctx.body_bytes();
  out.connect_timeout = kConnectTimeout;
  out.idle_timeout = kIdleTimeout;
  return out;
}

// Status and headers of the upstream's answer; the content type goes in its own field of the response.
http::Response answer_head(const http_client::ResponseHead& head) {
  http::Response out;
  out.status = head.status;
  for (const auto& [name, value] : head.headers) {
    if (is_hop_by_hop_header(name)) continue;
    if (text::iequals_ascii(name, "content-type")) {
      out.content_type = value;
      continue;
    }
    out.headers.add(name, value);
  }
  // Tells an nginx in front not to buffer the answer, which would hold back streamed events.
  out.headers.set("x-accel-buffering", "no");
  return out;
}

http::Response forward(http::RequestContext& ctx, const std::string& upstream) {
  // No answer head (refused, time-out): the error ends the request with 500.
  auto stream = std::make_shared<std::unique_ptr<http_client::Stream>>(
      std::make_unique<http_client::Stream>(upstream_request(ctx, upstream)));
  const http_client::ResponseHead& head = (*stream)->head();
  http::Response out = answer_head(head);
  if (ctx.method() == "HEAD" || head.status == 204 || head.status == 304) {
    return out;  // an answer without a body cannot be sent chunked
  }
  const std::string content_type = out.content_type;
  // The callback's copy of the pointer keeps the upstream stream open after this function returns.
  out.stream = [stream](http::StreamWriter& writer) {
    // An upstream cut off mid-body throws, so the browser sees the answer end abnormally, not as complete.
    for (std::string chunk = (*stream)->read(); !chunk.empty(); chunk = (*stream)->read()) {
      // A failed write ends the loop, so no more is read from the upstream for a client that is
      // gone.
      if (!writer.write(chunk)) break;
    }
    // Closes the upstream stream now, even if the response object holding this callback lives
    // longer.
    stream->reset();
  };
  out.content_type = content_type;
  return out;
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view h : kHopByHopHeaders) {
    if (lower == h) return true;
  }
  return false;
}

std::string site_chat_upstream_from_env() {
  const char* value = std::getenv("TAVRIN_SITE_CHAT_UPSTREAM");
  return strip_trailing_slashes(value != nullptr ? value : kDefaultSiteChatUpstream);
}

void register_site_chat_proxy(http::Router& router, std::string upstream) {
  upstream = strip_trailing_slashes(std::move(upstream));
  router.route({"GET", "POST", "OPTIONS"}, "/api/site-chat/{rest:path}", {},
               [upstream](http::RequestContext& ctx) { return forward(ctx, upstream); });
}

}  // namespace quorvia::single_port_app
