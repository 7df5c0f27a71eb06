// The one way this program starts another program: posix_spawn with an argument vector (never a shell string) and
// an explicit environment, in a process group of its own, with pipes that no other child inherits. A child is
// either run to completion with a time-out and output caps, or driven interactively line by line against
// deadlines. Its error output is drained whenever the runner waits, so a chatty child never blocks on a full pipe.
// Stopping a child terminates its whole group, kills what is left after a grace period, and reaps the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/common/fs.h"

namespace quorvia::process {

using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

// The child could not be started (no such program, not executable, bad working folder, ...). code() is the errno.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The named variables of this process's environment that are set (in the order given, missing ones left out).
Environment inherited_environment(const std::vector<std::string>& names);

// The base environment of children that must not see the server's secrets: PATH, HOME, LANG and TMPDIR as this
// process has them.
Environment base_child_environment();

struct SpawnOptions {
  // argv[0] is the program: a name without "/" is looked up in the PATH of `env` (not of this process); a path
  // with "/" is used as given (relative to `cwd` when one is set).
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited beyond it.
  Environment env;
  std::optional<std::filesystem::path> cwd;
  // Bytes of error output kept (the head); the rest is read and dropped.
  std::size_t stderr_cap = 64 * 1024;
  // A line of standard output longer than this ends reading as kTooLong (protects memory against a child that
  // never writes a line feed).
  std::size_t max_line_bytes = 64 * 1024 * 1024;
};

// Every variable of this process's environment, for children that act for the user (a browser opener).
Environment current_environment();

// Starts a program that outlives the call and is not stopped with it (its own descendants, a browser, may stay):
// standard input from /dev/null, output and errors shared with this process, no process group of its own. It is
// reaped on a thread of its own. Throws SpawnError when it cannot be started.
void spawn_detached(const SpawnOptions& options);

// How a detached program is cut loose from this one.
struct DetachOptions {
  // A session (and so a process group) of its own: this process's end, or a signal to its group, does not reach it.
  bool new_session = false;
  // When set, the program's standard output and error go to this descriptor (e.g. a log opened for appending);
  // this process keeps its own copy and closes it as it likes.
  int output_fd = -1;
};

// spawn_detached with the given detachment; returns the program's process id.
pid_t spawn_detached(const SpawnOptions& options, const DetachOptions& detach);

struct ExitStatus {
  std::optional<int> exit_code;  // set when the child exited by itself
  std::optional<int> signal;     // set when a signal ended it
};

// A running child. Destroying it stops it (see stop()).
class Child {
 public:
  enum class ReadStatus { kLine, kEof, kTimeout, kTooLong };
  struct ReadResult {
    ReadStatus status;
    std::string line;  // kLine: the line without its line feed
  };
  enum class WriteStatus { kOk, kClosed, kTimeout };

  // Starts the child; throws SpawnError. Asserts (test builds) that the thread holds no write transaction.
  static Child spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input, reading its output meanwhile. kClosed when the child no
  // longer reads its input (it ended or closed it).
  WriteStatus write(std::string_view data, Clock::time_point deadline);
  // Writes what the pipe takes of `data` until `deadline` (reading the output meanwhile); the bytes written.
  std::size_t write_some(std::string_view data, Clock::time_point deadline);
  void close_stdin();
  bool stdin_open() const { return stdin_.valid(); }

  // The next line of standard output. Lines already received are handed out without waiting; otherwise it waits
  // at most until `deadline`, also for the rest of an unfinished line. kEof once the output has ended (a last line
  // without line feed is handed out first).
  ReadResult read_line(Clock::time_point deadline);

  // Reads the error output until it ends or `deadline` passes (for reporting after standard output ended).
  void drain_stderr(Clock::time_point deadline);
  // The head of the error output received so far (at most stderr_cap bytes).
  const std::string& stderr_text() const { return stderr_; }
  bool stderr_truncated() const { return stderr_truncated_; }
  // The error output kept since the previous call (the part of the head not handed out yet), so both streams can
  // be relayed in pieces while the child runs; stderr_text() keeps the whole head all the same.
  std::string take_stderr_chunk();

  // True while the child itself has not ended (it is never reaped before stop()).
  bool running();
  // Waits until the child ends or `deadline` passes, draining its output; its status when it ended.
  std::optional<ExitStatus> wait_until(Clock::time_point deadline);

  // Ends the child and everything in its process group: SIGTERM to the group while the child runs, `grace` for it
  // to end, then SIGKILL to the group (which also takes grandchildren that outlived the child) and a reap. Safe to
  // call again; later calls return the first status.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

  // Standard output received but not yet handed out as lines (run_to_completion takes it whole).
  std::string take_stdout_buffer();
  bool stdout_ended() const { return !stdout_.valid(); }
  bool stderr_ended() const { return !stderr_fd_.valid(); }
  // Reads whatever output is available, waiting at most until `deadline` for some to arrive.
  void pump(Clock::time_point deadline);

 private:
  Child() = default;
  // One poll over the open pipes: stdout into the line buffer, stderr into its head, and (when given) as much of
  // `pending` written to stdin as the pipe takes. Returns false when nothing was ready before the deadline.
  bool poll_once(Clock::time_point deadline, std::string_view* pending);
  void read_stdout();
  void read_stderr();

  pid_t pid_ = -1;
  fs::UniqueFd stdin_;
  fs::UniqueFd stdout_;
  fs::UniqueFd stderr_fd_;
  fs::UniqueFd pidfd_;  // readable once the child ended
  std::string out_buffer_;
  std::size_t scan_from_ = 0;  // bytes of out_buffer_ known to hold no line feed
  std::string stderr_;
  bool stderr_truncated_ = false;
  std::size_t stderr_taken_ = 0;  // bytes of stderr_ handed out by take_stderr_chunk()
  std::size_t stderr_cap_ = 0;
  std::size_t max_line_bytes_ = 0;
  std::optional<ExitStatus> status_;  // set once reaped
  bool exited_ = false;               // the child ended (a zombie until stop() reaps it)
};

struct RunOptions {
  SpawnOptions spawn;
  std::string stdin_data;  // written, then standard input is closed
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t stdout_cap = 1024 * 1024;  // bytes of standard output kept (the head)
  std::size_t stderr_cap = 1024 * 1024;
  std::chrono::milliseconds grace{std::chrono::seconds(1)};
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs a child to its end: writes stdin_data, collects both outputs (capped), and stops the group when the time-out
// passes (timed_out then). Grandchildren still running when the child ends are stopped with the group. Throws
// SpawnError when the child cannot be started.
RunResult run(const RunOptions& options);

// What the layers above install (this file depends on nothing else of the program), each at most once, before
// the first program is started. The spawn check runs at the start of Child::spawn with the name of the entry point
// and may throw to refuse the spawn (the storage layer refuses one while the calling thread holds a write
// transaction, in test builds). The thread starter starts the thread that reaps a detached program (the runtime
// log's guarded start). Unset: nothing is checked; no reaper is started and a finished detached program stays a
// zombie until this process ends.
using SpawnCheck = void (*)(std::string_view what);
using ThreadStarter = auto(*)(std::string name, std::function<void()> body) -> std::thread;
void set_spawn_check(SpawnCheck check);
void set_thread_starter(ThreadStarter starter);

}  // namespace quorvia::process
