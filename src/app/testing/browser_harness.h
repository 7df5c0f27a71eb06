// A real browser for tests: Debian's chromium, headless, driven by npm playwright-core (tests/browser, installed
// from its lockfile by scripts/install-test-npm). A test hands a script body to run_browser_script; it runs as an
// async function in a fresh browser with `page`, `context`, `browser`, `args`, `nextUrl` and `saveDownload` in
// scope, and what it returns comes back as JSON.
//
// FakeXdgOpen stands in for the system's opener: an executable `xdg-open` in a folder of its own that appends each
// URL it is given to an inbox file, from which a browser script takes them with `await nextUrl()`.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/browser.h"
#include "app/common/json.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// True when chromium and playwright-core are there (playwright-core is installed from the lockfile on first use
// when missing). Checked once per process.
bool browser_available();
// Why the browser is not available (empty when it is); for GTEST_SKIP.
std::string browser_unavailable_reason();

// Whether `node` is on PATH.
bool test_node_available();
// Runs scripts/install-test-npm (npm ci of every test peer from its lockfile; quick when all are there).
void install_test_npm_peers();
// Whether a test peer's `package` (its package.json under node_modules) is there, after install_test_npm_peers
// when it was missing; what the install throws comes through.
bool test_npm_package_installed(const std::filesystem::path& package);

// Skips the current test when no browser can be had.
#define QUORVIA_REQUIRE_BROWSER()                                                         \
  do {                                                                                    \
    if (!::quorvia::testing::browser_available())                                         \
      GTEST_SKIP() << "no browser: " << ::quorvia::testing::browser_unavailable_reason(); \
  } while (0)

struct BrowserRunOptions {
  // Sent with every request of the context (e.g. {"Authorization", "Bearer ..."}).
  std::map<std::string, std::string> extra_http_headers;
  // Where downloads go; `saveDownload(download)` saves one there under its suggested name. Empty: none.
  std::filesystem::path downloads_dir;
  // The file `nextUrl()` reads URLs from, one a line (FakeXdgOpen::inbox()). Empty: nextUrl() throws.
  std::filesystem::path url_inbox;
  // For the whole run, browser start included; the script's own waits default to just under it.
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};
};

struct BrowserRunResult {
  int exit_code = -1;      // 0 the body returned; 1 it threw; 124 the time limit passed; 2 the browser did not start
  bool timed_out = false;  // also set when the harness had to stop the run itself
  Json output;             // what the body returned (null when it returned nothing or failed)
  std::string stdout_text;
  std::string stderr_text;

  bool ok() const { return exit_code == 0; }
  // A one-line summary for assertion messages.
  std::string describe() const;
};

// Runs `js_body` (the text of an async function body) in a fresh headless chromium. `args` is handed over as
// `args`. Blocks until the run ends.
BrowserRunResult run_browser_script(const std::string& js_body, const Json& args = Json::object(),
                                    const BrowserRunOptions& options = {});

// The same on a thread of its own, for a script that waits (nextUrl) while the test drives the server.
std::future<BrowserRunResult> start_browser_script(std::string js_body, Json args = Json::object(),
                                                   BrowserRunOptions options = {});

// A stand-in `xdg-open`: `dir()/xdg-open URL` appends URL and a line feed to inbox().
class FakeXdgOpen {
 public:
  FakeXdgOpen();
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;
  ~FakeXdgOpen();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / "xdg-open"; }
  std::filesystem::path inbox() const { return dir_.path() / "opened-urls.txt"; }
  // The URLs opened so far, in order.
  std::vector<std::string> urls() const;

  // Puts dir() first on this process's PATH until this object goes away (so browser::Opener::system() finds the
  // fake). Call it before any server thread starts: setenv is not safe against concurrent getenv.
  void put_on_path();

  // An opener for ApplicationConfig that runs the fake program (argv, never a shell) and is never headless.
  browser::Opener opener() const;

 private:
  TempDir dir_;
  std::optional<std::string> saved_path_;
  bool on_path_ = false;
};

}  // namespace quorvia::testing
