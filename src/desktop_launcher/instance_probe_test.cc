/*
 * Exercises the port probes, the health check, the instance lock and the browser opener against
 * real local sockets and files. Ports come from private_port_block, and in-process HTTP servers
 * play this application, a foreign one or a slow one. Environments are in-memory maps, so the
 * process's own variables do not affect the candidate list. Several checks depend on elapsed time,
 * with margins between the limit under test and the bound asserted.
 */
#include "desktop_launcher/instance_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/common/fs.h"
#include "app/testing/launcher_run.h"
#include "app/testing/port_fixtures.h"
#include "app/testing/temp_dir.h"
#include "desktop_launcher/browser.h"
#include "desktop_launcher/instance_lock.h"

namespace quorvia::desktop_launcher {
namespace {

using namespace std::chrono_literals;

// VARNAK_PORT is left unset, so the candidates are exactly the range; a test that wants a
// preferred port sets it afterwards.
MapEnvironment range_env(int first, int last) {
  return MapEnvironment(
      {{"VARNAK_PORT_RANGE_START", std::to_string(first)}, {"VARNAK_PORT_RANGE_END", std::to_string(last)}});
}

// Only LauncherError is caught, so another exception type fails the test. The fallback text cannot
// equal an expected message, which makes a missing throw visible.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LauncherError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(LauncherPorts, TakenPortsAreSkippedAndExhaustionNamesTheCandidates) {
  // Roles in the block: base is busy, base + 1 serves a foreign application, base + 2 stays free
  // and base + 3 later becomes the preferred port.
  const int base = testing::private_port_block(4);
  EXPECT_FALSE(port_in_use("127.0.0.1", base));
  EXPECT_FALSE(port_in_use("no-such-host.invalid", base));
  testing::BusyPort busy(base);
  testing::FixedPortHttp other(base + 1, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","app":"Other"})", "application/json");
  });
  EXPECT_TRUE(port_in_use("127.0.0.1", base));
  EXPECT_EQ(find_available_port("127.0.0.1", range_env(base, base + 2)), base + 2);
  // A reversed range is walked from its low end.
  EXPECT_EQ(find_available_port("127.0.0.1", range_env(base + 2, base)), base + 2);

  EXPECT_EQ(error_of([&] { find_available_port("127.0.0.1", range_env(base + 1, base)); }),
            "Quorvia 可用端口耗尽：" + std::to_string(base) + "-" + std::to_string(base + 1) + " 都已被占用");
  testing::BusyPort busy_preferred(base + 3);
  MapEnvironment with_preferred = range_env(base, base + 1);
  with_preferred.set("VARNAK_PORT", std::to_string(base + 3));
  // The preferred port leads the list, giving base + 3, base, base + 1. The message therefore
  // names base + 3 and base + 1, the ends of the search order and not the lowest and highest port.
  EXPECT_EQ(error_of([&] { find_available_port("127.0.0.1", with_preferred); }),
            "Quorvia 可用端口耗尽：" + std::to_string(base + 3) + "-" + std::to_string(base + 1) + " 都已被占用");
  // base + 1 answers with status "ok" but names another application, so being in use and healthy
  // is not enough.
  EXPECT_EQ(find_existing_app_url("127.0.0.1", range_env(base, base + 1)), std::nullopt);
}

TEST(LauncherPorts, HealthAnswerMustNameThisApplication) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {200, R"({"status":"ok","app":"Quorvia"})", true},
      {200, R"({"app":"Quorvia","status":"ok","extra":1})", true},
      {200, R"({"status":"ok","app":"Other"})", false},
      {200, R"({"status":"starting","app":"Quorvia"})", false},
      {500, R"({"status":"ok","app":"Quorvia"})", false},
      {200, "<html>ok</html>", false},
      {200, R"(["ok","Quorvia"])", false},
  };
  const int port = testing::private_port_block(1);
  // Atomic because the server's handler reads these while the test thread changes them between
  // requests.
  std::atomic<std::size_t> current{0};
  std::atomic<bool> slow{false};
  testing::FixedPortHttp server(port, [&](const httplib::Request& req, httplib::Response& res) {
    if (slow) std::this_thread::sleep_for(3000ms);
    const Case& c = cases[current];
    // Any other path gets 404, so the passing cases also prove that health_ok asks for
    // /api/health.
    res.status = req.path == "/api/health" ? c.status : 404;
    res.set_content(c.body, "application/json");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    current = i;
    EXPECT_EQ(health_ok(server.base_url()), cases[i].ok) << cases[i].status << " " << cases[i].body;
  }
  // Back to the case that passes, so that only the delay can turn the result false.
  current = 0;
  slow = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(health_ok(server.base_url())) << "answers later than 1 s do not count";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // the 1 s limit, not the 3 s answer
  slow = false;
  EXPECT_FALSE(health_ok("http://127.0.0.1:" + std::to_string(testing::private_port_block(1) + 1)));
}

TEST(LauncherLock, OneHolderAtATimeWritingItsPid) {
  testing::TempDir dir;
  std::optional<InstanceLock> first = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), dir / "ai.quorvia.desktop.lock");
  EXPECT_EQ(fs::read_file(first->path()), std::to_string(::getpid()));
  EXPECT_FALSE(InstanceLock::try_acquire(dir.path())) << "a second open file of the same lock is refused";
  // Destroying the holder closes its descriptor. The lock file itself is not deleted here, so the
  // next attempt shows that a leftover file with a pid in it does not block a new owner.
  first.reset();
  EXPECT_TRUE(InstanceLock::try_acquire(dir.path())) << "the lock ends with its descriptor";
  // A false dock_shell returns before the process-wide static is touched, so this call leaves no
  // lock held.
  EXPECT_TRUE(acquire_macos_instance_lock(/*dock_shell=*/false, dir / "missing")) << "outside the Dock shell";
}

TEST(LauncherBrowser, OpensOnceWhenTheServerAnswersAndGivesUpSilently) {
  const int port = testing::private_port_block(1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> opened;
  std::unique_ptr<testing::FixedPortHttp> server;
  // The server appears only after about 300 ms, while 40 waits of 50 ms allow about 2 s. The
  // opener thus has to outlast early failures and then open the page exactly once.
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    server = std::make_unique<testing::FixedPortHttp>(port, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","app":"Quorvia"})", "application/json");
    });
  });
  open_browser_when_ready(
      url, [&](const std::string& t) { opened.push_back(t); }, BrowserWait{40, 50ms});
  // The starter thread assigns server, so it must be joined before this thread resets it.
  starter.join();
  EXPECT_EQ(opened, std::vector<std::string>{url + "/"});

  server.reset();
  opened.clear();
  const auto started = std::chrono::steady_clock::now();
  open_browser_when_ready(
      url, [&](const std::string& t) { opened.push_back(t); }, BrowserWait{5, 50ms});
  EXPECT_TRUE(opened.empty());
  // Five waits of 50 ms make the 250 ms lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "every attempt waits its interval";

  // The signal is set before the call. Were it ignored, 1000 waits of 1 s would hold the test for
  // over 16 minutes.
  StopSignal stop;
  stop.stop();
  open_browser_when_ready(
      url, [&](const std::string& t) { opened.push_back(t); }, BrowserWait{1000, 1s}, &stop);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace quorvia::desktop_launcher
