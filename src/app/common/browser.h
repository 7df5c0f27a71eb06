// Opening the user's default web browser from the server: the store and provider logins send the user to an
// authorisation page. The launcher's own openings go through the same opener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvia::browser {

// True when the text, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool flag_is_true(std::string_view value);

// TAVRIN_HEADLESS of the process environment, read at each call.
bool headless();

// Opens `target` with the system's opener (xdg-open; `open` on macOS), started with an argument vector, never
// through a shell, and not waited for. Throws process::SpawnError when the opener cannot be started.
void open_browser(const std::string& target);

// The opener the application uses; tests put a recorder in its place.
struct Opener {
  std::function<bool()> headless;                       // whether no browser may be opened now
  std::function<void(const std::string& target)> open;  // throws when the browser cannot be opened

  // headless() and open_browser() above.
  static Opener system();
};

}  // namespace quorvia::browser
