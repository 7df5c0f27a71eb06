// The launcher's openings of the browser (through the common opener), and waiting for the local server first.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/common/stop_signal.h"
#include "desktop_launcher/launcher.h"

namespace quorvia::desktop_launcher {

// browser::open_browser(target), except that nothing is opened when TAVRIN_HEADLESS is true in `env`; never
// reports a failure.
void open_browser(const std::string& target, const Environment& env);

struct BrowserWait {
  int attempts = 120;
  std::chrono::milliseconds interval{500};
};

// Probes health_ok(url) up to `wait.attempts` times, `wait.interval` apart; on the first success calls
// open("{url}/") and returns. Gives up silently. A set `stop` ends the wait early.
void open_browser_when_ready(const std::string& url, const std::function<void(const std::string&)>& open,
                             BrowserWait wait = {}, StopSignal* stop = nullptr);

}  // namespace quorvia::desktop_launcher
