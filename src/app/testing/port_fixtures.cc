/*
 * Two loopback servers for tests, each served by a thread that its constructor starts and its
 * destructor joins. The port is claimed on the caller's thread, so a port that cannot be had
 * raises an exception before any thread exists.
 */
#include "app/testing/port_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quorvia::testing {

BusyPort::BusyPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int yes = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 64) != 0) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 50 ms timeout makes the loop reread stop_ even when nobody connects; without it the
      // join in the destructor could wait forever.
      if (::poll(&p, 1, 50) == 1) {
        const int client = ::accept(fd_.get(), nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
    }
  });
}

BusyPort::~BusyPort() {
  stop_ = true;
  thread_.join();
}

FixedPortHttp::FixedPortHttp(int port, Handler handler) : port_(port) {
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind port " + std::to_string(port));
  // The constructor returns only once the server runs, so the first request is not sent too early.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FixedPortHttp::~FixedPortHttp() {
  server_.stop();
  thread_.join();
}

}  // namespace quorvia::testing
