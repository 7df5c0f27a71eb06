// The command line of the stand-alone scheduled-task worker ("Run Quorvia scheduled task worker"):
//   quorvia-scheduled-task-worker [--once] [--poll-seconds SECONDS]
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvia::scheduled_tasks {

inline constexpr const char* kWorkerProgramDescription = "Run Quorvia scheduled task worker";

struct WorkerCommandLine {
  bool once = false;
  double poll_seconds = 5;
  bool help = false;  // -h / --help: print the usage and exit 0
  std::string error;  // non-empty: a usage error (exit 2)

  // The pause between passes: the larger of 1 s and poll_seconds.
  std::chrono::milliseconds pause() const;
};

// The arguments after the program name.
WorkerCommandLine parse_worker_command_line(const std::vector<std::string>& args);
std::string worker_usage(const std::string& program);

}  // namespace quorvia::scheduled_tasks
