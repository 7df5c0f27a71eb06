// Loopback ports in a given state, for tests of code that probes ports: one that accepts connections and closes
// them at once (taken, no HTTP), and a small HTTP server on a chosen port whose answers the test decides.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/common/fs.h"

namespace quorvia::testing {

// Listens on 127.0.0.1:port (throws when it cannot) and closes every accepted connection.
class BusyPort {
 public:
  explicit BusyPort(int port);
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

 private:
  fs::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves every GET and POST on 127.0.0.1:port with `handler`; returns once the port listens (throws when it
// cannot be bound).
class FixedPortHttp {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  FixedPortHttp(int port, Handler handler);
  ~FixedPortHttp();
  FixedPortHttp(const FixedPortHttp&) = delete;
  FixedPortHttp& operator=(const FixedPortHttp&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace quorvia::testing
