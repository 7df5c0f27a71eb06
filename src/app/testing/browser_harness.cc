/*
 * Runs JavaScript test bodies in a real Chromium through a node runner, and offers a fake xdg-open
 * that records the URLs it is given. A run first checks availability, then writes its request to a
 * temporary JSON file, starts the runner and picks the result out of the marked lines on its
 * stdout. Availability is worked out once per process and shared by the runs. FakeXdgOpen works on
 * its own, either through PATH or through the opener it returns.
 */
#include "app/testing/browser_harness.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "app/common/fs.h"
#include "app/common/process.h"

namespace quorvia::testing {

namespace {

namespace stdfs = std::filesystem;

// Prefix that tells the result line from other stdout output; its trailing space is included, so
// what follows is pure JSON.
constexpr std::string_view kMarker = "QUORVIA_BROWSER_RESULT ";

stdfs::path browser_dir() { return stdfs::path(QUORVIA_SOURCE_DIR) / "tests/browser"; }
stdfs::path runner_script() { return browser_dir() / "run_script.js"; }
stdfs::path playwright_package() { return browser_dir() / "node_modules/playwright-core/package.json"; }

// The browser binary itself: Debian's /usr/bin/chromium is a shell wrapper that reads desktop settings first.
std::optional<stdfs::path> find_chromium() {
  // A non-empty override is decisive: if it is not executable, no browser is reported, rather than
  // falling back to the system paths.
  if (const char* env = std::getenv("QUORVIA_CHROMIUM"); env != nullptr && *env != '\0') {
    if (::access(env, X_OK) == 0) return stdfs::path(env);
    return std::nullopt;
  }
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return stdfs::path(candidate);
  }
  return std::nullopt;
}

bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream parts(path);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (!dir.empty() && ::access((stdfs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct Availability {
  bool available = false;
  std::string reason;
  stdfs::path chromium;
};

const Availability& availability() {
  // The npm check comes last because it may start an install lasting minutes. Its exceptions are
  // turned into a reason here; one that escaped would leave the static uninitialised and repeat
  // the attempt on the next call.
  static const Availability value = [] {
    Availability a;
    const auto chromium = find_chromium();
    if (!chromium) {
      a.reason = "chromium is not installed (scripts/install-deps installs it)";
      return a;
    }
    a.chromium = *chromium;
    if (!test_node_available()) {
      a.reason = "node is not installed";
      return a;
    }
    try {
      if (!test_npm_package_installed(playwright_package())) {
        a.reason = "playwright-core could not be installed (scripts/install-test-npm)";
        return a;
      }
    } catch (const std::exception& e) {
      a.reason = std::string("playwright-core could not be installed: ") + e.what();
      return a;
    }
    a.available = true;
    return a;
  }();
  return value;
}

}  // namespace

bool test_node_available() { return program_on_path("node"); }

// Once across the parallel test processes: they wait for each other on a lock file.
void install_test_npm_peers() {
  const stdfs::path lock_path = stdfs::temp_directory_path() / "quorvia-test-npm-install.lock";
  fs::FileLock lock = fs::FileLock::acquire(lock_path);
  process::RunOptions run;
  run.spawn.argv = {"/bin/sh", (stdfs::path(QUORVIA_SOURCE_DIR) / "scripts/install-test-npm").string()};
  run.spawn.env = process::base_child_environment();
  run.timeout = std::chrono::minutes(3);
  // The run's result is dropped; test_npm_package_installed() looks for the package file again to
  // learn whether it worked.
  process::run(run);
}

bool test_npm_package_installed(const stdfs::path& package) {
  if (!stdfs::exists(package)) install_test_npm_peers();
  return stdfs::exists(package);
}

bool browser_available() { return availability().available; }

std::string browser_unavailable_reason() { return availability().reason; }

std::string BrowserRunResult::describe() const {
  std::string text = "browser exit " + std::to_string(exit_code);
  if (timed_out) text += " (timed out)";
  // Invalid UTF-8 is replaced rather than thrown on, so describing a failed run cannot itself fail
  // on odd page text.
  text += "; output " + output.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!stderr_text.empty()) text += "; stderr: " + stderr_text;
  return text;
}

BrowserRunResult run_browser_script(const std::string& js_body, const Json& args, const BrowserRunOptions& options) {
  BrowserRunResult result;
  if (!browser_available()) {
    // A missing browser is reported as an ordinary failed result with the reason in stderr_text,
    // not as an exception.
    result.exit_code = 2;
    result.stderr_text = browser_unavailable_reason();
    return result;
  }
  TempDir work("quorvia-browser");
  Json request{{"body", js_body},
               {"args", args},
               {"executablePath", availability().chromium.string()},
               {"timeoutMs", options.timeout.count()},
               {"headers", Json::object()}};
  for (const auto& [name, value] : options.extra_http_headers) request["headers"][name] = value;
  // Made absolute so that the path does not depend on the runner's working folder.
  if (!options.downloads_dir.empty()) request["downloadsDir"] = stdfs::absolute(options.downloads_dir).string();
  if (!options.url_inbox.empty()) request["inbox"] = stdfs::absolute(options.url_inbox).string();
  const stdfs::path request_file =
      work.write_file("request.json", request.dump(-1, ' ', false, Json::error_handler_t::replace));

  process::RunOptions run;
  run.spawn.argv = {"node", runner_script().string(), request_file.string()};
  run.spawn.env = process::base_child_environment();
  // Lets require() find the packages installed under tests/browser wherever the requiring script
  // lies.
  run.spawn.env["NODE_PATH"] = (browser_dir() / "node_modules").string();
  // The script stops itself at its time limit; this margin only covers a runner that hangs in its shutdown.
  run.timeout = options.timeout + std::chrono::seconds(5);
  run.grace = std::chrono::milliseconds(500);
  const process::RunResult done = process::run(run);

  result.timed_out = done.timed_out;
  // A signal is mapped as shells do it, for example SIGKILL (9) to 137; with neither an exit code
  // nor a signal the value is -1.
  result.exit_code = done.status.exit_code.value_or(done.status.signal ? 128 + *done.status.signal : -1);
  // Exit code 124 counts as a timeout too, even when process::run did not reach its own longer
  // limit.
  if (result.exit_code == 124) result.timed_out = true;
  result.stdout_text = done.stdout_text;
  result.stderr_text = done.stderr_text;
  std::istringstream lines(done.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kMarker, 0) == 0) {
      // The last marked line wins. Broken JSON gives a discarded value instead of throwing, and
      // without a marked line output keeps its default.
      result.output = Json::parse(line.substr(kMarker.size()), nullptr, false);
    }
  }
  return result;
}

std::future<BrowserRunResult> start_browser_script(std::string js_body, Json args, BrowserRunOptions options) {
  // The task owns its arguments, so the caller's may go away while it runs. Destroying the
  // returned future waits for the script to end, so keep it for as long as the test must act
  // alongside the browser.
  return std::async(std::launch::async,
                    [js_body = std::move(js_body), args = std::move(args), options = std::move(options)] {
                      return run_browser_script(js_body, args, options);
                    });
}

// ---- FakeXdgOpen -------------------------------------------------------------------------------------------

FakeXdgOpen::FakeXdgOpen() : dir_("quorvia-xdg-open") {
  // The inbox path is a temp folder of our own making (hex name, no quote), safe inside single quotes.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + inbox().string() + "'\n";
  // The script appends its first argument as one line, so repeated opens pile up in order for
  // urls() to read.
  dir_.write_file("xdg-open", script);
  // The execute bit is needed for the script to be started as a program.
  stdfs::permissions(program(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
}

FakeXdgOpen::~FakeXdgOpen() {
  if (!on_path_) return;
  if (saved_path_) {
    ::setenv("PATH", saved_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::vector<std::string> FakeXdgOpen::urls() const {
  std::vector<std::string> out;
  const auto content = fs::read_file(inbox());
  // No inbox file yet means that nothing was opened, which gives an empty list.
  if (!content) return out;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void FakeXdgOpen::put_on_path() {
  // A second call must not save the already changed PATH, or the destructor would restore the fake
  // folder instead of the original.
  if (on_path_) return;
  const char* current = std::getenv("PATH");
  if (current != nullptr) saved_path_ = std::string(current);
  // With PATH "/usr/bin" this gives "<dir>:/usr/bin", so the fake is found first. An unset or
  // empty PATH gives the folder alone, as a trailing colon would also mean the current directory.
  const std::string value = dir().string() + (current != nullptr && *current != '\0' ? ":" + *saved_path_ : "");
  ::setenv("PATH", value.c_str(), 1);
  on_path_ = true;
}

browser::Opener FakeXdgOpen::opener() const {
  // The path is copied into the callback, which therefore does not refer to this object and works
  // without put_on_path().
  const std::string program_path = program().string();
  return browser::Opener{[] { return false; },
                         [program_path](const std::string& target) {
                           process::RunOptions run;
                           run.spawn.argv = {program_path, target};
                           run.spawn.env = process::base_child_environment();
                           run.timeout = std::chrono::seconds(5);
                           const process::RunResult done = process::run(run);
                           // A run that ends without an exit code, such as by a signal, counts as
                           // -1 and so throws as well.
                           if (done.status.exit_code.value_or(-1) != 0) {
                             throw std::runtime_error("the fake opener failed");
                           }
                         }};
}

}  // namespace quorvia::testing
