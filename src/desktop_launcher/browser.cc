#include "desktop_launcher/browser.h"

#include <thread>

#include "app/common/process.h"
#include "desktop_launcher/instance_probe.h"

namespace quorvia::desktop_launcher {

namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// The opener may wait for the browser it started, so it runs detached and is reaped on a thread of its own. The
// launcher blocks SIGTERM and SIGINT in every thread; the child starts with default signals and a clean mask.
void spawn_opener(const std::string& target) {
  process::SpawnOptions options;
  options.argv = {kOpener, target};
  options.env = process::current_environment();
  process::spawn_detached(options);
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
