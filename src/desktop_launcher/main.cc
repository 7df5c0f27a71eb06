// Entry point of the desktop launcher (plain process, no shell yet): takes the first free loopback port of the
// candidate range, points the tool base URL and the allowed browser origins at it before the settings are first
// read, and serves the single-port application on the main thread until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/async_jobs/async_jobs.h"
#include "app/common/http_client.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/http/server.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/single_port_app/single_port_app.h"

namespace quorvia::desktop_launcher {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kFirstPort = 5173;
constexpr int kLastPort = 5199;

// A port is taken when a connection to it is accepted within 0.5 s.
bool accepts_connection(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

std::optional<int> first_free_port() {
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (!accepts_connection(kHost, port)) return port;
  }
  return std::nullopt;
}

// The CORS_ORIGINS the settings would read: the environment, else the env file, else the built-in default.
std::string current_cors_origins() {
  if (const char* env = std::getenv("CORS_ORIGINS")) return env;
  for (const auto& [key, value] : config::read_env_file(config::env_file_path())) {
    if (text::iequals_ascii(key, "CORS_ORIGINS")) return value;
  }
  return config::Settings().cors_origins;
}

// Must run before the settings are first read: they are read once per process.
void point_settings_at(const std::string& origin) {
  ::setenv("TOOL_BASE_URL", origin.c_str(), /*overwrite=*/0);
  std::string origins = current_cors_origins();
  for (const std::string& entry : text::split_trimmed(origins, ',')) {
    if (entry == origin) return;
  }
  origins = text::trim(origins).empty() ? origin : origins + "," + origin;
  ::setenv("CORS_ORIGINS", origins.c_str(), 1);
}

}  // namespace

int run() {
  runtime_logging::install_crash_hooks();
  // Signals are taken by one waiting thread; every thread started later inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  http_client::global_init();

  try {
    const std::optional<int> port = first_free_port();
    if (!port) {
      std::cerr << "Quorvia cannot start: no free port between " << kFirstPort << " and " << kLastPort << std::endl;
      return 1;
    }
    const std::string origin = std::string("http://") + kHost + ":" + std::to_string(*port);
    point_settings_at(origin);
    config::get_settings();  // a value that does not convert stops the start here

    http::Router app = single_port_app::build_single_port_app();
    http::Server server(app);

    std::thread signal_waiter([&] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      server.stop();
    });
    signal_waiter.detach();

    std::atomic<bool> finished{false};
    std::thread announcer = runtime_logging::start_thread("quorvia-announce", [&] {
      while (!finished.load()) {
        if (server.is_running()) {
          std::cout << "Quorvia running at " << origin << std::endl;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    bool served = false;
    try {
      served = server.run(kHost, *port);
    } catch (...) {
      finished = true;
      announcer.join();
      throw;
    }
    finished = true;
    announcer.join();
    async_jobs::join_async_jobs();
    if (!served) {
      std::cerr << "Quorvia cannot start: port " << *port << " could not be bound" << std::endl;
      return 1;
    }
    return 0;
  } catch (const config::SettingsError& e) {
    std::cerr << "Quorvia cannot start: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "Quorvia cannot start: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace quorvia::desktop_launcher

int main() { return quorvia::desktop_launcher::run(); }
