// quorvia-scheduled-task-worker: the scheduled-task worker in the foreground, on the server's settings and data
// folder. SIGTERM and SIGINT end it after its current pass (exit 0); a usage error exits 2.
#include "app/main.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/common/stop_signal.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/scheduled_tasks/worker.h"
#include "app/scheduled_tasks/worker_cli.h"

int main(int argc, char** argv) {
  using namespace quorvia;
  const std::string program = argc > 0 ? std::string(argv[0]) : std::string("quorvia-scheduled-task-worker");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const scheduled_tasks::WorkerCommandLine line = scheduled_tasks::parse_worker_command_line(args);
  if (line.help) {
    std::fputs(scheduled_tasks::worker_usage(program).c_str(), stdout);
    return 0;
  }
  if (!line.error.empty()) {
    const std::string usage = scheduled_tasks::worker_usage(program);
    std::fputs(usage.substr(0, usage.find('\n') + 1).c_str(), stderr);  // the usage line, as a usage error shows it
    std::fprintf(stderr, "%s: error: %s\n", program.c_str(), line.error.c_str());
    return 2;
  }

  // The signals are taken by a thread of their own (sigwait), which sets the stop flag outside a signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  StopSignal stop;
  runtime_logging::start_thread("worker-signals", [&stop, signals] {
    int received = 0;
    if (sigwait(&signals, &received) == 0) stop.stop();
  }).detach();

  try {
    const scheduled_tasks::WorkerOptions options = worker_options(ApplicationConfig::production());
    scheduled_tasks::run_worker(options, stop, line.once, line.poll_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scheduled task worker failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
