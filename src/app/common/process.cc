#include "app/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvia::process {

namespace {

std::atomic<SpawnCheck>& spawn_check() {
  static std::atomic<SpawnCheck> check{nullptr};
  return check;
}

std::atomic<ThreadStarter>& thread_starter() {
  static std::atomic<ThreadStarter> starter{nullptr};
  return starter;
}

}  // namespace

void set_spawn_check(SpawnCheck check) { spawn_check().store(check); }
void set_thread_starter(ThreadStarter starter) { thread_starter().store(starter); }

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(int code) { return std::strerror(code); }

// Non-blocking pipe ends for the parent; the child's ends are dup2'ed onto 0/1/2 (which clears O_CLOEXEC there).
struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int code = errno;
    throw SpawnError(code, "pipe: " + errno_text(code));
  }
  return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so that a wait never ends just before its deadline and spins.
  return static_cast<int>(std::min<long long>(left + 1, 60 * 60 * 1000));
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: a name without "/" is searched in the child's own PATH.
std::string resolve_program(const std::string& program, const Environment& env) {
  if (program.empty()) throw SpawnError(ENOENT, "cannot start an empty program name");
  if (program.find('/') != std::string::npos) return program;
  const auto it = env.find("PATH");
  const std::string path = it == env.end() ? std::string("/usr/bin:/bin") : it->second;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw SpawnError(ENOENT, program + ": " + errno_text(ENOENT));
}

ExitStatus decode_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Writes with SIGPIPE held back on this thread, so a child that closed its input yields EPIPE instead of ending
// this process; a SIGPIPE raised by this write is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// RAII over the two posix_spawn attribute objects.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Environment inherited_environment(const std::vector<std::string>& names) {
  Environment env;
  for (const std::string& name : names) {
    if (const char* value = std::getenv(name.c_str())) env[name] = value;
  }
  return env;
}

Environment base_child_environment() { return inherited_environment({"PATH", "HOME", "LANG", "TMPDIR"}); }

namespace {

// Starts the program with the file actions the caller has set for descriptors 0 to 2: every other descriptor is
// closed, the working folder set, signals reset to their defaults with none blocked, and the environment exactly
// the one given. `own_group` puts the child at the head of a process group of its own.
pid_t start_program(const SpawnOptions& options, SpawnAttributes& sa, bool own_group, bool new_session = false) {
  if (options.argv.empty()) throw SpawnError(ENOENT, "cannot start a program without argv");
  const std::string program = resolve_program(options.argv[0], options.env);
  // Descriptors that some other code opened without O_CLOEXEC must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : options.env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) throw SpawnError(rc, options.argv[0] + ": " + errno_text(rc));
  return pid;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

void spawn_detached(const SpawnOptions& options) { spawn_detached(options, DetachOptions{}); }

pid_t spawn_detached(const SpawnOptions& options, const DetachOptions& detach) {
  SpawnAttributes sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (detach.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&sa.actions, detach.output_fd, 1);
    posix_spawn_file_actions_adddup2(&sa.actions, detach.output_fd, 2);
  }
  const pid_t pid = start_program(options, sa, /*own_group=*/false, detach.new_session);
  const ThreadStarter starter = thread_starter().load();
  if (starter == nullptr) return pid;
  try {
    starter("process-reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap with: the finished program stays a zombie until this process ends.
  }
  return pid;
}

Child Child::spawn(const SpawnOptions& options) {
  if (const SpawnCheck check = spawn_check().load()) check("process::Child::spawn");
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  SpawnAttributes sa;
  posix_spawn_file_actions_adddup2(&sa.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err.write.get(), 2);
  const pid_t pid = start_program(options, sa, /*own_group=*/true);

  Child child;
  child.pid_ = pid;
  // Close-on-exec; none (-1) on kernels without pidfds. Through syscall(): glibc 2.36's <sys/pidfd.h> declares
  // pidfd_open without C linkage, so C++ cannot link against it.
  child.pidfd_ = fs::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_fd_ = std::move(err.read);
  child.stderr_cap_ = options.stderr_cap;
  child.max_line_bytes_ = options.max_line_bytes;
  set_nonblocking(child.stdin_.get());
  set_nonblocking(child.stdout_.get());
  set_nonblocking(child.stderr_fd_.get());
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_fd_ = std::move(other.stderr_fd_);
    pidfd_ = std::move(other.pidfd_);
    out_buffer_ = std::move(other.out_buffer_);
    scan_from_ = std::exchange(other.scan_from_, 0);
    stderr_ = std::move(other.stderr_);
    stderr_truncated_ = other.stderr_truncated_;
    stderr_taken_ = std::exchange(other.stderr_taken_, 0);
    stderr_cap_ = other.stderr_cap_;
    max_line_bytes_ = other.max_line_bytes_;
    status_ = std::move(other.status_);
    exited_ = other.exited_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop();
}

void Child::read_stdout() {
  std::array<char, kReadChunk> buf;
  for (;;) {
    const ssize_t n = ::read(stdout_.get(), buf.data(), buf.size());
    if (n > 0) {
      out_buffer_.append(buf.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < buf.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    stdout_.reset();  // end of output, or an error that ends it all the same
    return;
  }
}

void Child::read_stderr() {
  std::array<char, kReadChunk> buf;
  for (;;) {
    const ssize_t n = ::read(stderr_fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::size_t room = stderr_cap_ > stderr_.size() ? stderr_cap_ - stderr_.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      stderr_.append(buf.data(), keep);
      if (keep < static_cast<std::size_t>(n)) stderr_truncated_ = true;
      if (static_cast<std::size_t>(n) < buf.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    stderr_fd_.reset();
    return;
  }
}

bool Child::poll_once(Clock::time_point deadline, std::string_view* pending) {
  std::array<pollfd, 3> fds{};
  nfds_t count = 0;
  int out_index = -1, err_index = -1, in_index = -1;
  if (stdout_.valid()) {
    out_index = static_cast<int>(count);
    fds[count++] = pollfd{stdout_.get(), POLLIN, 0};
  }
  if (stderr_fd_.valid()) {
    err_index = static_cast<int>(count);
    fds[count++] = pollfd{stderr_fd_.get(), POLLIN, 0};
  }
  if (pending && !pending->empty() && stdin_.valid()) {
    in_index = static_cast<int>(count);
    fds[count++] = pollfd{stdin_.get(), POLLOUT, 0};
  }
  if (count == 0) {
    // Nothing left to watch but the child's end: wait for it on its pidfd (readable once it ended), so that a
    // caller waiting for the exit status hears of it at once; without one, sleep out the wait rather than spin.
    if (pidfd_.valid() && !exited_) {
      pollfd end{pidfd_.get(), POLLIN, 0};
      if (::poll(&end, 1, std::min(poll_timeout_ms(deadline), 20)) <= 0) return false;
      exited_ = true;  // still a zombie: its pid stays ours until stop() reaps it
      return true;
    }
    const auto left = deadline - Clock::now();
    if (left > Clock::duration::zero())
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    return false;
  }
  const int rc = ::poll(fds.data(), count, poll_timeout_ms(deadline));
  if (rc <= 0) return false;
  if (out_index >= 0 && fds[out_index].revents) read_stdout();
  if (err_index >= 0 && fds[err_index].revents) read_stderr();
  if (in_index >= 0 && fds[in_index].revents) {
    if (fds[in_index].revents & (POLLERR | POLLHUP)) {
      stdin_.reset();
    } else {
      const ssize_t n = write_no_sigpipe(stdin_.get(), pending->data(), pending->size());
      if (n > 0) {
        pending->remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        stdin_.reset();
      }
    }
  }
  return true;
}

void Child::pump(Clock::time_point deadline) { poll_once(deadline, nullptr); }

Child::WriteStatus Child::write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!stdin_.valid()) return WriteStatus::kClosed;
    if (!poll_once(deadline, &data) && Clock::now() >= deadline) return WriteStatus::kTimeout;
  }
  return WriteStatus::kOk;
}

std::size_t Child::write_some(std::string_view data, Clock::time_point deadline) {
  const std::size_t size = data.size();
  while (!data.empty() && stdin_.valid()) {
    if (!poll_once(deadline, &data) && Clock::now() >= deadline) break;
  }
  return size - data.size();
}

void Child::close_stdin() { stdin_.reset(); }

Child::ReadResult Child::read_line(Clock::time_point deadline) {
  for (;;) {
    const std::size_t nl = out_buffer_.find('\n', scan_from_);
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      scan_from_ = 0;
      return {ReadStatus::kLine, std::move(line)};
    }
    scan_from_ = out_buffer_.size();
    if (out_buffer_.size() > max_line_bytes_) return {ReadStatus::kTooLong, {}};
    if (!stdout_.valid()) {
      if (!out_buffer_.empty()) {
        std::string line = std::move(out_buffer_);
        out_buffer_.clear();
        scan_from_ = 0;
        return {ReadStatus::kLine, std::move(line)};
      }
      return {ReadStatus::kEof, {}};
    }
    if (Clock::now() >= deadline) return {ReadStatus::kTimeout, {}};
    poll_once(deadline, nullptr);
  }
}

void Child::drain_stderr(Clock::time_point deadline) {
  while (stderr_fd_.valid() && Clock::now() < deadline) poll_once(deadline, nullptr);
}

std::string Child::take_stderr_chunk() {
  std::string chunk = stderr_.substr(std::min(stderr_taken_, stderr_.size()));
  stderr_taken_ = stderr_.size();
  return chunk;
}

std::string Child::take_stdout_buffer() {
  scan_from_ = 0;
  return std::exchange(out_buffer_, std::string());
}

bool Child::running() {
  if (pid_ <= 0 || exited_) return false;
  // WNOWAIT leaves the zombie in place: its pid, and so the group id, cannot be reused before stop() reaps it.
  siginfo_t info{};
  const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc == 0 && info.si_pid == pid_) exited_ = true;
  if (rc != 0 && errno == ECHILD) exited_ = true;  // somebody else reaped it
  return !exited_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Output is drained while waiting; once both pipes are closed, poll_once waits for the child's end.
    poll_once(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)), nullptr);
  }
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
      s.exit_code = info.si_status;
    } else {
      s.signal = info.si_status;
    }
    return s;
  }
  return ExitStatus{};
}

ExitStatus Child::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  stdin_.reset();
  if (running()) {
    ::kill(-pid_, SIGTERM);
    wait_until(Clock::now() + grace);
  }
  // Whatever of the group outlived the child (or ignored SIGTERM) is killed; the zombie keeps the group id ours.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  status_ = rc == pid_ ? decode_status(status) : ExitStatus{};
  exited_ = true;
  stdout_.reset();
  stderr_fd_.reset();
  pidfd_.reset();
  return *status_;
}

RunResult run(const RunOptions& options) {
  SpawnOptions spawn = options.spawn;
  spawn.stderr_cap = options.stderr_cap;
  Child child = Child::spawn(spawn);
  const Clock::time_point deadline = Clock::now() + options.timeout;
  RunResult result;

  auto collect_stdout = [&] {
    std::string chunk = child.take_stdout_buffer();
    const std::size_t room =
        options.stdout_cap > result.stdout_text.size() ? options.stdout_cap - result.stdout_text.size() : 0;
    if (chunk.size() > room) {
      result.stdout_truncated = true;
      chunk.resize(room);
    }
    result.stdout_text += chunk;
  };

  if (!options.stdin_data.empty()) {
    if (child.write(options.stdin_data, deadline) == Child::WriteStatus::kTimeout) result.timed_out = true;
    collect_stdout();
  }
  child.close_stdin();

  // After the child ends, its pipes get a short while to close: a grandchild that still holds them open must
  // not keep the call waiting until the time-out.
  std::optional<Clock::time_point> pipes_deadline;
  while (!result.timed_out) {
    if (child.stdout_ended() && child.stderr_ended() && !child.running()) break;
    if (!pipes_deadline && !child.running()) pipes_deadline = Clock::now() + std::chrono::milliseconds(200);
    if (pipes_deadline && Clock::now() >= *pipes_deadline) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    // Short steps: the child's end is noticed even while a grandchild keeps the pipes open and quiet.
    child.pump(std::min(deadline, now + std::chrono::milliseconds(50)));
    collect_stdout();
  }
  result.status = child.stop(options.grace);
  collect_stdout();
  result.stderr_text = child.stderr_text();
  result.stderr_truncated = child.stderr_truncated();
  return result;
}

}  // namespace quorvia::process
