/*
 * Probes TCP ports in two stages: a connection attempt shows whether anything listens, then an
 * HTTP health request shows whether it is this application. Both searches walk port_candidates in
 * order. find_available_port takes the first port that refuses the connection stage, while
 * find_existing_app_url needs a port that passes both. Nothing is cached, so each call reflects
 * the moment it runs.
 */
#include "desktop_launcher/instance_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/json.h"

namespace quorvia::desktop_launcher {

namespace {

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Connects without blocking so that the wait is bounded by poll and not by the system's own
// connect timeout. The descriptor closes on every return, so a successful probe leaves no
// connection open.
bool connects_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  fs::UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  // A signal must not make a port look free, so an interrupted poll is repeated.
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  // A socket also turns writable when its connect fails, so SO_ERROR has to tell an accepted
  // connection from a refused one.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool port_in_use(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  AddrInfoPtr addresses(found, &::freeaddrinfo);
  // The timeout applies to each resolved address: with the default 500 ms, a host with two silent
  // addresses takes about 1 s to be reported free.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    if (connects_within(*a, timeout)) return true;
  }
  return false;
}

int find_available_port(const std::string& host, const Environment& env) {
  const std::vector<int> candidates = port_candidates(env);
  for (int port : candidates) {
    if (!port_in_use(host, port)) return port;
  }
  // front() and back() are valid because port_candidates swaps a reversed range and so yields at
  // least one port.
  throw LauncherError("Quorvia 可用端口耗尽：" + std::to_string(candidates.front()) + "-" +
                      std::to_string(candidates.back()) + " 都已被占用");
}

bool health_ok(const std::string& url) {
  http_client::Request request;
  request.url = url + "/api/health";
  request.connect_timeout = std::chrono::milliseconds(1000);
  request.total_timeout = std::chrono::milliseconds(1000);
  try {
    const http_client::Response response = http_client::send(request);
    if (response.status < 200 || response.status >= 300) return false;
    const std::optional<Json> body = json::try_parse(response.body);
    if (!body || !body->is_object()) return false;
    const auto status = body->find("status");
    const auto app = body->find("app");
    return status != body->end() && *status == "ok" && app != body->end() && *app == kAppName;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> find_existing_app_url(const std::string& host, const Environment& env) {
  for (int port : port_candidates(env)) {
    // The connection probe comes first so that a free port costs no HTTP request.
    if (!port_in_use(host, port)) continue;
    const std::string url = origin_of(host, port);
    if (health_ok(url)) return url;
  }
  return std::nullopt;
}

std::optional<std::string> wait_for_existing_app_url(const std::string& host, const Environment& env, int attempts,
                                                     std::chrono::milliseconds delay) {
  // With the defaults the pauses alone add up to 20 x 300 ms = 6 s, and the probes come on top.
  // Zero attempts return nullopt without probing.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (std::optional<std::string> url = find_existing_app_url(host, env)) return url;
    std::this_thread::sleep_for(delay);
  }
  return std::nullopt;
}

}  // namespace quorvia::desktop_launcher
