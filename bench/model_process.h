// The instant fake model of the chat benches, in a child process of its own as a model provider would be: its
// threads, connections and allocations are not the measured server's.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "app/testing/fake_model_server.h"

namespace quorvia::bench {

// Forked before this process starts a thread; streams "你好，" and `reply` (or answers as `script` sets its fake
// up, in the child). It serves until the parent's end of its pipe closes, forgetting the requests it recorded
// once a second.
class ModelProcess {
 public:
  explicit ModelProcess(const char* reply)
      : ModelProcess([reply](testing::FakeModelServer& model) {
          model.set_fallback(testing::FakeReply::stream_text({"你好，", reply}));
        }) {}
  explicit ModelProcess(const std::function<void(testing::FakeModelServer&)>& script) {
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      serve(port_pipe[1], stop_pipe[0], script);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    report_fd_ = port_pipe[0];
    if (::read(report_fd_, &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) std::abort();
  }
  ~ModelProcess() { stop(); }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Ends the child; the model calls it answered (-1 once stopped before).
  long stop() {
    if (pid_ < 0) return -1;
    ::close(stop_fd_);
    long served = -1;
    if (::read(report_fd_, &served, sizeof served) != static_cast<ssize_t>(sizeof served)) served = -1;
    ::close(report_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return served;
  }

 private:
  [[noreturn]] static void serve(int report_fd, int stop_fd,
                                 const std::function<void(testing::FakeModelServer&)>& script) {
    long served = 0;
    {
      testing::FakeModelServer model;
      script(model);
      const int port = model.port();
      if (::write(report_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
      pollfd stop{stop_fd, POLLIN, 0};
      while (::poll(&stop, 1, 1000) == 0) {
        served += static_cast<long>(model.request_count());
        model.clear_requests();
      }
      served += static_cast<long>(model.request_count());
    }
    if (::write(report_fd, &served, sizeof served) != static_cast<ssize_t>(sizeof served)) ::_exit(1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int report_fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvia::bench
