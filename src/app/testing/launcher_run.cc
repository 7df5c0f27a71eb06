/*
 * Starts a program as a child process with its own environment and with its output sent to files,
 * then lets a test follow it by polling. A test usually takes a port block, turns it into an
 * environment and passes that to LauncherRun, whose constructor spawns the child. The other waits
 * use wait_exit to notice that the child has ended, and wait_exit records the result in status_.
 * Once status_ is set the child has been reaped and its pid may be reused, so signal and the
 * destructor no longer touch it.
 */
#include "app/testing/launcher_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/common/process.h"
#include "desktop_launcher/instance_probe.h"

namespace quorvia::testing {

namespace {

// A loopback port that refuses connections and can be bound (SO_REUSEADDR, as the server binds).
bool port_is_free(int port) {
  fs::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The connect finds a listener; the bind below, on a fresh socket, also catches a port that is
  // held without listening.
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
  fs::UniqueFd bind_test(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  ::setsockopt(bind_test.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Both sockets close on return, so the answer holds for this moment only and reserves nothing.
  return ::bind(bind_test.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::filesystem::path quorvia_binary() { return std::filesystem::path(QUORVIA_TEST_BINARY_DIR) / "quorvia"; }

std::filesystem::path scheduled_task_worker_binary() {
  return std::filesystem::path(QUORVIA_TEST_BINARY_DIR) / "quorvia-scheduled-task-worker";
}

std::map<std::string, std::string> launcher_env(const TempDir& dir, int first_port, int last_port) {
  std::map<std::string, std::string> env = {
      {"HOME", dir.path().string()},
      {"VARNAK_DATA_DIR", (dir / "data").string()},
      {"DATABASE_URL", "sqlite:///" + (dir / "quorvia.db").string()},
      {"VARNAK_DOTENV", (dir / "absent.env").string()},
      {"TMPDIR", dir.path().string()},
      {"VARNAK_PORT_RANGE_START", std::to_string(first_port)},
      {"VARNAK_PORT_RANGE_END", std::to_string(last_port)},
      {"TAVRIN_HEADLESS", "1"},
  };
  // merge adds only names that the map does not have yet, so the values set above win.
  env.merge(process::inherited_environment({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}));
  return env;
}

int private_port_block(int count) {
  // Blocks of 16 ports in 12000..31999, below the ephemeral range; the process id picks the first block tried, and
  // each later call in the process starts one block further on, so a test never gets the ports that the one before
  // it in the same process has just let go (they may still linger in TIME_WAIT).
  constexpr int kBase = 12000, kBlock = 16, kBlocks = 1250;
  static std::atomic<int> calls{0};
  // With process id 1000 the first call gives 37000 % 1250 = 750, so the search starts at port
  // 12000 + 750 * 16 = 24000; the second call starts at 24016. Process 1001 starts 37 blocks
  // further on.
  const int first_block = (static_cast<int>(::getpid()) * 37 + calls.fetch_add(1)) % kBlocks;
  for (int i = 0; i < kBlocks; ++i) {
    const int start = kBase + ((first_block + i) % kBlocks) * kBlock;
    bool all_free = true;
    // Keep count at 16 or less, or the range runs into the next block, which another process may
    // have picked.
    for (int p = start; p < start + count && all_free; ++p) all_free = port_is_free(p);
    if (all_free) return start;
  }
  throw std::runtime_error("no free block of loopback ports");
}

LauncherRun::LauncherRun(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                         const TempDir& output_dir, const std::vector<std::string>& args) {
  // The number keeps runs that share an output folder from truncating each other's files.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  stdout_path_ = output_dir / ("launcher-" + tag + ".out");
  stderr_path_ = output_dir / ("launcher-" + tag + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  // The child would otherwise inherit the signals blocked in the calling thread, and a blocked
  // SIGTERM would stay pending instead of stopping it.
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_lines;
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into env_lines, which must be complete by now: adding a line later could
  // move the strings. The same holds for arg_texts below.
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<std::string> arg_texts(args);
  std::vector<char*> argv = {program_text.data()};
  for (std::string& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so program must be a usable path. It returns the error
  // number, and both helper objects are destroyed before that is checked so that the throw does
  // not skip them.
  const int spawned = posix_spawn(&pid_, program_text.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + program_text);
}

LauncherRun::~LauncherRun() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait ends soon; it is repeated only when a signal
    // interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string LauncherRun::stdout_text() const { return fs::read_file(stdout_path_).value_or(""); }
std::string LauncherRun::stderr_text() const { return fs::read_file(stderr_path_).value_or(""); }

bool LauncherRun::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (stdout_text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The file is read again after the exit, as the child may have written the needle between the
    // read above and its end.
    if (wait_exit(std::chrono::milliseconds(0))) return stdout_text().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::optional<int> LauncherRun::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // WNOHANG makes this a single poll, so a time-out of zero asks once and returns without
    // sleeping.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3, and a kill by SIGTERM (15) gives 143. Later calls return the
      // stored value, since a child can be reaped only once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool LauncherRun::wait_healthy(const std::string& origin, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!desktop_launcher::health_ok(origin)) {
    // The health check comes first, so even a time-out of zero makes one attempt. Asking for the
    // exit here spares the test the full wait when the child dies during start-up.
    if (std::chrono::steady_clock::now() >= deadline || wait_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void LauncherRun::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace quorvia::testing
