/*
 * Opens the browser for the launcher, either at once or after polling the local server until its
 * health check succeeds.
 */
#include "desktop_launcher/browser.h"

#include <thread>

#include "app/common/browser.h"
#include "desktop_launcher/instance_probe.h"

namespace quorvia::desktop_launcher {

void open_browser(const std::string& target, const Environment& env) {
  if (headless(env)) return;
  try {
    browser::open_browser(target);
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
    // With a stop signal, a true result of wait_for ends the wait early. Without one the thread
    // just sleeps, and the comma expression yields false so that the loop goes on.
    if (stop != nullptr ? stop->wait_for(wait.interval) : (std::this_thread::sleep_for(wait.interval), false)) return;
  }
}

}  // namespace quorvia::desktop_launcher
