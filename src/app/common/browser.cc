#include "app/common/browser.h"

#include <cstdlib>

#include "app/common/process.h"
#include "app/common/text.h"

namespace quorvia::browser {

namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool flag_is_true(std::string_view value) {
  const std::string flag = text::ascii_lower(text::trim(value));
  return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

bool headless() {
  const char* value = std::getenv("TAVRIN_HEADLESS");
  return value != nullptr && flag_is_true(value);
}

// The opener may wait for the browser it started, so it runs detached and is reaped on a thread of its own. The
// launcher blocks SIGTERM and SIGINT in every thread; the child starts with default signals and a clean mask.
void open_browser(const std::string& target) {
  process::SpawnOptions options;
  options.argv = {kOpener, target};
  options.env = process::current_environment();
  process::spawn_detached(options);
}

Opener Opener::system() {
  return Opener{[] { return browser::headless(); }, [](const std::string& t) { browser::open_browser(t); }};
}

}  // namespace quorvia::browser
