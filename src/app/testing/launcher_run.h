// Runs the real `quorvia` executable for a test: a given environment (nothing inherited), standard output and
// error captured in files, waits with time-outs, signals, and a kill on destruction. Also hands out blocks of
// loopback ports private to the calling test process, so parallel tests never choose the same ports.
//
//   testing::TempDir dir;
//   testing::LauncherRun run(testing::quorvia_binary(), testing::launcher_env(dir, first_port, last_port), dir);
//   ASSERT_TRUE(run.wait_for_stdout("headless", 20s));
//   run.signal(SIGTERM);
//   EXPECT_EQ(run.wait_exit(10s), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// QUORVIA_TEST_BINARY_DIR + "/quorvia".
std::filesystem::path quorvia_binary();
// QUORVIA_TEST_BINARY_DIR + "/quorvia-scheduled-task-worker".
std::filesystem::path scheduled_task_worker_binary();

// The environment of a private run: HOME, the data folder, the database and the env file inside `dir`, the port
// range first..last, TAVRIN_HEADLESS=1, and this process's PATH (and sanitizer options).
std::map<std::string, std::string> launcher_env(const TempDir& dir, int first_port, int last_port);

// The first of `count` consecutive loopback ports that nobody listens on and that can be bound right now, taken
// from a block derived from this process's id below the ephemeral range.
int private_port_block(int count);

class LauncherRun {
 public:
  // Starts `program` with `args` and exactly `env`; output goes to files in `output_dir`.
  LauncherRun(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
              const TempDir& output_dir, const std::vector<std::string>& args = {});
  ~LauncherRun();  // kills and reaps a process still running
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Polls the captured output until it contains `needle`; false at the time-out or when the process ended first
  // without writing it.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);

  // The exit status (128 + n for a process killed by signal n), or nullopt at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  void signal(int sig) const;

  // Polls `origin`'s health route until it answers (true), the process ends or the time-out passes (false).
  bool wait_healthy(const std::string& origin, std::chrono::milliseconds timeout = std::chrono::seconds(90));

 private:
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quorvia::testing
