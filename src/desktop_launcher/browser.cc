#include "desktop_launcher/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "app/runtime_logging/crash_hooks.h"
#include "desktop_launcher/instance_probe.h"

extern char** environ;

namespace quorvia::desktop_launcher {

namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Starts the opener with an argument vector and reaps it on a thread of its own, since an opener may wait for
// the browser it started. The launcher blocks SIGTERM and SIGINT in every thread; the child gets a clean mask.
void spawn_opener(const std::string& target) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::string program = kOpener;
  std::string argument = target;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return;
  try {
    runtime_logging::start_thread("browser-reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread to reap with: the finished opener stays a zombie until the process ends.
  }
}

}  // namespace

void open_browser(const std::string& target, const Environment& env) {
  if (headless(env)) return;
  try {
    spawn_opener(target);
  } catch (...) {
    // Opening the browser is a convenience; its failure changes nothing for the caller.
  }
}

void open_browser_when_ready(const std::string& url, const std::function<void(const std::string&)>& open,
                             BrowserWait wait, StopSignal* stop) {
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (stop != nullptr && stop->stopped()) return;
    if (health_ok(url)) {
      open(url + "/");
      return;
    }
    if (stop != nullptr ? stop->wait_for(wait.interval) : (std::this_thread::sleep_for(wait.interval), false)) return;
  }
}

}  // namespace quorvia::desktop_launcher
