/*
 * Exercises the shell against a recording platform and a log of the services it calls, so no real
 * Dock, browser or server is involved. Some tests run the event loop, on a helper thread or with a
 * quit already scheduled; others call the shell's methods directly from the test thread. Since the
 * shell detaches its background threads, the tests wait until those threads have reached the log
 * before they check it or let it go out of scope. The update test answers the shell's requests
 * from a small local HTTP server, and the last test checks the resource lookup in a temporary
 * folder.
 */
#include "desktop_launcher/dock_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/testing/launcher_run.h"
#include "app/testing/port_fixtures.h"
#include "app/testing/temp_dir.h"
#include "app/version.h"
#include "desktop_launcher/launcher.h"
#include "desktop_launcher/recording_platform.h"

namespace quorvia::desktop_launcher {
namespace {

using namespace std::chrono_literals;

// What the shell asked of the launcher, recorded from any thread.
struct ServiceLog {
  std::mutex mutex;
  int serves = 0;
  int restarts = 0;
  std::vector<std::string> waited_urls, opened, said;

  // The callbacks capture this log by pointer, so it must outlive every thread the shell has
  // started with them.
  ShellServices services() {
    ShellServices s;
    s.serve = [this] { add([&] { ++serves; }); };
    s.open_browser_when_ready = [this](const std::string& url) { add([&] { waited_urls.push_back(url); }); };
    s.open_browser = [this](const std::string& t) { add([&] { opened.push_back(t); }); };
    s.say = [this](const std::string& m) { add([&] { said.push_back(m); }); };
    s.restart = [this] { add([&] { ++restarts; }); };
    return s;
  }
  // Runs the change with the lock held. The change must not call add() or read() itself, because
  // std::mutex is not recursive.
  void add(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
  }
  template <class T>
  T read(T ServiceLog::*member) {
    // The copy for the return value is made before the guard releases the lock, so callers can
    // inspect a list while other threads go on appending.
    std::lock_guard<std::mutex> lock(mutex);
    return this->*member;
  }
};

// Has no trailing slash: the shell passes it unchanged to the waiting opener and adds "/" itself
// for direct openings.
const std::string kUrl = "http://127.0.0.1:5190";

// The launch threads (server, browser opener) have reached the services: nothing touches the log after this.
bool launch_threads_ran(RecordingDockPlatform& platform, ServiceLog& log, int launches = 1) {
  // The launch count is the total in the log, not that of one platform. When two shells share a
  // log, the wait for the second has to ask for 2.
  return platform.wait_until(
      [&] {
        return log.read(&ServiceLog::serves) == launches &&
               log.read(&ServiceLog::waited_urls).size() == static_cast<std::size_t>(launches);
      },
      std::chrono::seconds(5));
}

// Separators have an empty title, so they are shown as "---" to make their position visible in a
// comparison.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.items) out.push_back(item.separator ? "---" : item.title);
  return out;
}

TEST(DockShell, LaunchInstallsTheStatusItemAndStartsTheServerOnce) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  // run() blocks until the application terminates, so a helper thread plays the main thread while
  // the test looks on.
  std::thread main_thread([&] { EXPECT_EQ(shell.run(), 0); });
  ASSERT_TRUE(launch_threads_ran(platform, log));

  const std::vector<std::string> calls = platform.calls();
  ASSERT_GE(calls.size(), 5u);
  // Without an icon there is no icon call between the policy and the activation. The last two
  // entries come from did_finish_launching and so follow the start of the loop.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"policy:regular", "activate", "run", "url-handler", "status-item"}));
  // The bytes 47 55 52 4C are the letters G, U, R and L, used for both the event class and the
  // event id.
  EXPECT_EQ(platform.url_handlers(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x4755524C, 0x4755524C}}));
  const StatusItem item = platform.status_items().at(0);
  EXPECT_FALSE(item.icon);
  EXPECT_EQ(item.title, "Quorvia") << "without an icon the button shows the title";
  EXPECT_EQ(item.tooltip, "Quorvia");
  EXPECT_EQ(item.menu.title, "Quorvia");
  EXPECT_EQ(titles(item.menu),
            (std::vector<std::string>{"状态：运行中", std::string("版本：") + kAppVersion, "端口：5190", "---",
                                      "打开 Quorvia", "重启服务", "重启并更新", "检查更新…", "隐藏 Dock 图标", "---",
                                      "关于 Quorvia", "退出 Quorvia"}));
  std::vector<std::string> actions;
  std::vector<bool> enabled;
  for (const MenuItem& i : item.menu.items) {
    // Leaving out the two separators reduces the twelve menu items to ten, three info rows and
    // seven commands.
    if (!i.separator) actions.push_back(i.action), enabled.push_back(i.enabled);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"", "", "", "openTavrin:", "restartTavrin:", "applyUpdateAndRestart:",
                                               "checkForUpdate:", "toggleDockIcon:", "showAbout:", "quitTavrin:"}));
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, true, true, true, true, true, true}));
  EXPECT_EQ(log.read(&ServiceLog::waited_urls), std::vector<std::string>{kUrl});
  EXPECT_EQ(log.read(&ServiceLog::said), std::vector<std::string>{"Quorvia 启动中，就绪后将打开：" + kUrl + "/"});

  // The quit item ends the loop; the shell answers "terminate now".
  platform.run_on_main([&] { shell.perform("quitTavrin:"); });
  main_thread.join();
  EXPECT_TRUE(platform.terminated());
  EXPECT_EQ(log.read(&ServiceLog::serves), 1);
}

TEST(DockShell, IconShownInTheStatusItemWhenItLoads) {
  testing::TempDir dir;
  const std::filesystem::path icon = dir.write_file("tavrin.png", "png");
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), icon);
  // The quit is scheduled before run(), so the loop can run on the test's own thread and still
  // come to an end.
  platform.run_on_main([&] { shell.quit(); });
  shell.run();
  ASSERT_TRUE(launch_threads_ran(platform, log));
  // Index 1 is right after the activation policy, which shows that the icon is loaded before the
  // event loop starts.
  EXPECT_EQ(platform.calls().at(1), "icon:" + icon.string());
  EXPECT_EQ(platform.status_items().at(0).icon, icon);
  EXPECT_EQ(platform.status_items().at(0).title, "");

  RecordingDockPlatform broken;
  // The path is still given, but loading fails, so the shell has to fall back to the title.
  broken.icon_loads = false;
  DockShell fallback(broken, 5190, kUrl, log.services(), icon);
  broken.run_on_main([&] { fallback.quit(); });
  fallback.run();
  // The log already holds one launch from the first shell, hence 2.
  ASSERT_TRUE(launch_threads_ran(broken, log, 2));
  EXPECT_FALSE(broken.status_items().at(0).icon);
  EXPECT_EQ(broken.status_items().at(0).title, "Quorvia");
}

TEST(DockShell, DockIconToggleRetitlesTheMenus) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  // Called directly, without an event loop, so the toggles below can run step by step on this
  // thread.
  shell.did_finish_launching();
  ASSERT_TRUE(launch_threads_ran(platform, log));
  const std::size_t toggle = DockShell::kDockToggleIndex;

  shell.perform("toggleDockIcon:");
  EXPECT_FALSE(shell.dock_visible());
  EXPECT_EQ(platform.policies().back(), ActivationPolicy::kAccessory);
  // The status menu was installed once, so its new title comes from the retitling call, while the
  // Dock menu in the next check is built afresh.
  EXPECT_EQ(platform.status_items().back().menu.items[toggle].title, "显示 Dock 图标");
  EXPECT_EQ(shell.dock_menu().items[toggle].title, "显示 Dock 图标");

  const std::vector<std::string> before = platform.calls();
  // Taken while the icon is hidden, so the comparison below shows that bringing it back activates
  // the application exactly once more.
  const auto activations = std::count(before.begin(), before.end(), "activate");
  shell.perform("toggleDockIcon:");
  EXPECT_TRUE(shell.dock_visible());
  EXPECT_EQ(platform.policies().back(), ActivationPolicy::kRegular);
  const std::vector<std::string> calls = platform.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "activate"), activations + 1);
  EXPECT_EQ(platform.status_items().back().menu.items[toggle].title, "隐藏 Dock 图标");
  const Menu dock = shell.dock_menu();
  EXPECT_EQ(dock.items[toggle].title, "隐藏 Dock 图标");
  ASSERT_TRUE(shell.last_dock_menu());
  EXPECT_EQ(titles(*shell.last_dock_menu()), titles(dock));
}

TEST(DockShell, OpeningCommandsReachTheBrowserEveryTime) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  EXPECT_TRUE(shell.should_handle_reopen(false));
  EXPECT_TRUE(shell.should_handle_reopen(true));
  shell.perform("openTavrin:");
  // Two Dock clicks, with and without visible windows, and one menu command make three openings.
  EXPECT_EQ(log.read(&ServiceLog::opened), std::vector<std::string>(3, kUrl + "/"));

  shell.perform("restartTavrin:");
  EXPECT_EQ(log.read(&ServiceLog::restarts), 1);
  // An unknown action must not show an alert: the count below allows only the one from the about
  // command.
  shell.perform("noSuchAction:");

  shell.perform("showAbout:");
  const auto alerts = platform.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert.message_text, "Quorvia");
  EXPECT_EQ(alerts[0].alert.informative_text, std::string("版本：") + kAppVersion + "\n本地服务：" + kUrl);
  EXPECT_EQ(alerts[0].alert.buttons, std::vector<std::string>{"好"});
}

TEST(DockShell, UrlEventsAreLoggedWithoutQueryValuesAndWaitForTheServer) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  shell.handle_url_event("quorvia://login?code=s3cret&state=xyz&flag#done");
  shell.handle_url_event("");
  // The log lines are written on the calling thread before the opener starts, so the waited URLs
  // are what the test has to wait for.
  ASSERT_TRUE(platform.wait_until([&] { return log.read(&ServiceLog::waited_urls).size() == 2; }, 5s));
  EXPECT_EQ(log.read(&ServiceLog::said),
            (std::vector<std::string>{"收到 Quorvia URL Scheme 唤起：quorvia://login?code=&state=&flag#done",
                                      "收到 Quorvia URL Scheme 唤起：<empty>"}));
  EXPECT_EQ(log.read(&ServiceLog::waited_urls), std::vector<std::string>(2, kUrl));
  // The edge cases are a link without a query, one with an empty query, and one with a second "="
  // and an empty pair, where the cut is at the first "=" and both "&" stay.
  EXPECT_EQ(without_query_values("quorvia://open"), "quorvia://open");
  EXPECT_EQ(without_query_values("quorvia://x?"), "quorvia://x?");
  EXPECT_EQ(without_query_values("quorvia://x?a=1=2&&b="), "quorvia://x?a=&&b=");
}

// The menu's update requests run on a background thread and show their alert on the main thread.
TEST(DockShell, UpdateMenuShowsTheApiAnswerOnTheMainThread) {
  const int port = testing::private_port_block(1);
  // Guards the canned answer, which the test changes while the server is up and the handler reads.
  std::mutex mutex;
  int check_status = 200;
  std::string check_body = R"({"available":true,"version":"2.0.0"})";
  testing::FixedPortHttp api(port, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    if (req.path == "/api/update/apply") {
      res.status = 202;
      res.set_content("{}", "application/json");
    } else {
      res.status = check_status;
      res.set_content(check_body, "application/json");
    }
  });
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, port, api.base_url(), log.services(), std::nullopt);

  platform.button_presses = {0};  // "打开 Quorvia"
  shell.perform("checkForUpdate:");
  // No event loop runs here, so the alert that the worker hands over with run_on_main is shown
  // while this call pumps.
  ASSERT_TRUE(platform.pump_until([&] { return platform.alerts().size() == 1; }, 10s));
  auto shown = platform.alerts().back();
  EXPECT_TRUE(shown.on_main_thread);
  EXPECT_EQ(shown.alert.informative_text, "发现新版本 2.0.0，可以在「Quorvia」页面内完成更新。");
  EXPECT_EQ(shown.alert.buttons, (std::vector<std::string>{"打开 Quorvia", "好"}));
  // The simulated press of button 0 leads to one opening of the service's page.
  EXPECT_EQ(log.read(&ServiceLog::opened), std::vector<std::string>{api.base_url() + "/"});

  {
    std::lock_guard<std::mutex> lock(mutex);
    check_body = R"({"available":false,"stale":true})";
  }
  shell.perform("checkForUpdate:");
  ASSERT_TRUE(platform.pump_until([&] { return platform.alerts().size() == 2; }, 10s));
  shown = platform.alerts().back();
  EXPECT_EQ(shown.alert.informative_text, "目前已是最新版本。（更新信息可能过期）");
  // Without an available update the plain alert is used, so there is no button for opening the
  // page.
  EXPECT_EQ(shown.alert.buttons, std::vector<std::string>{"好"});

  shell.perform("applyUpdateAndRestart:");
  ASSERT_TRUE(platform.pump_until([&] { return platform.alerts().size() == 3; }, 10s));
  shown = platform.alerts().back();
  EXPECT_TRUE(shown.on_main_thread);
  EXPECT_EQ(shown.alert.message_text, "Quorvia");
  EXPECT_EQ(shown.alert.informative_text, "更新已开始，Quorvia即将自动重启。");
  EXPECT_EQ(log.read(&ServiceLog::opened).size(), 1u) << "a plain alert opens nothing";
}

TEST(DockShell, QuitRequestTerminatesTheRunningShellThroughItsMainThread) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  std::thread main_thread([&] { shell.run(); });
  ASSERT_TRUE(launch_threads_ran(platform, log));
  int signals = 0;
  // The callback stands for the signal path. With a registered shell the request goes through its
  // terminate instead, so the counter stays at 0.
  request_quit([&] { ++signals; });
  main_thread.join();
  EXPECT_TRUE(platform.terminated());
  EXPECT_EQ(signals, 0);
  // run() has returned by now and its registration is gone, so no shell is found and the callback
  // is used.
  request_quit([&] { ++signals; });
  EXPECT_EQ(signals, 1) << "once the shell has ended, the signal path serves";
}

TEST(DockShell, QuitRequestFallsBackToSigtermWhenTheMainThreadCannotBeReached) {
  RecordingDockPlatform platform;
  ServiceLog log;
  DockShell shell(platform, 5190, kUrl, log.services(), std::nullopt);
  std::thread main_thread([&] { shell.run(); });
  ASSERT_TRUE(launch_threads_ran(platform, log));
  // Scheduling on the main thread now fails, so the terminate request throws although a shell is
  // registered, and request_quit has to fall back to the callback.
  platform.fail_scheduling = true;
  int signals = 0;
  request_quit([&] { ++signals; });
  EXPECT_EQ(signals, 1);
  EXPECT_FALSE(platform.terminated());
  // Has to be reset first: the quit below is itself scheduled on the main thread, and without it
  // the join would not return.
  platform.fail_scheduling = false;
  platform.run_on_main([&] { shell.quit(); });
  main_thread.join();
}

TEST(DockShell, ResourcePathPrefersTheInstalledFolders) {
  testing::TempDir dir;
  const std::filesystem::path rel = "packaging/assets/tavrin.png";
  paths::Platform p;
  p.os = paths::Os::kMacOS;
  p.frozen = true;
  p.executable = dir / "Quorvia.app/Contents/MacOS/quorvia";
  // Nothing has been created yet, so none of the bases holds the file.
  EXPECT_EQ(resource_path(rel, p), std::nullopt);
  std::filesystem::create_directories(dir / "Quorvia.app/Contents/Resources/packaging/assets");
  std::filesystem::create_directories(dir / "Quorvia.app/Contents/MacOS/packaging/assets");
  dir.write_file("Quorvia.app/Contents/Resources/packaging/assets/tavrin.png", "png");
  // The executable's folder exists but lacks the file, so the search moves on to Resources.
  EXPECT_EQ(resource_path(rel, p), dir / "Quorvia.app/Contents/Resources" / rel);
  dir.write_file("Quorvia.app/Contents/MacOS/packaging/assets/tavrin.png", "png");
  // With the file in both places the executable's folder wins, because it is searched first.
  EXPECT_EQ(resource_path(rel, p), dir / "Quorvia.app/Contents/MacOS" / rel);
}

}  // namespace
}  // namespace quorvia::desktop_launcher
