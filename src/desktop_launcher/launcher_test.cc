/*
 * Checks the launcher's decisions inside the test process: how variables become ports, flags and
 * server settings, which shell applies, when a start gives way to another instance, and how a quit
 * request is passed on. Variables come from a MapEnvironment and the system from platform_of, so a
 * case can pose as any platform. The hand-over tests go through hand_over, which records messages
 * and opened addresses, while real loopback servers and a really held InstanceLock play the other
 * instance. Settings are loaded once per process and stay loaded, so tests that depend on that
 * state must pass it in or bring it about themselves.
 */
#include "desktop_launcher/launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/config/settings.h"
#include "app/testing/launcher_run.h"
#include "app/testing/port_fixtures.h"
#include "app/testing/temp_dir.h"
#include "desktop_launcher/instance_lock.h"

namespace quorvia::desktop_launcher {
namespace launcher_test {

using namespace std::chrono_literals;

// Only LauncherError is turned into text; any other exception passes through and fails the test.
// The marker for a normal return makes a missing throw show up as a plain text mismatch.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LauncherError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(LauncherEnv, EnvIntReadsWholeNumbersAndNamesBadValues) {
  struct Case {
    std::optional<std::string> value;
    long long expected;
  };
  // An empty value counts as unset and gives the fallback 7, while blanks around digits and a
  // single sign are accepted.
  for (const Case& c :
       {Case{std::nullopt, 7}, Case{"", 7}, Case{"8000", 8000}, Case{" 42 ", 42}, Case{"+5", 5}, Case{"-3", -3}}) {
    MapEnvironment env;
    if (c.value) env.set("N", *c.value);
    EXPECT_EQ(env_int(env, "N", 7), c.expected) << c.value.value_or("<unset>");
  }
  // Two blanks are not the same as an empty value: they are refused, and the message quotes them
  // untrimmed. "0x10" fails because only decimal digits count, "+-1" because of its second sign.
  for (const std::string bad : {"abc", "1.5", "  ", "12a", "+-1", "0x10"}) {
    MapEnvironment env({{"VARNAK_PORT", bad}});
    EXPECT_EQ(error_of([&] { env_int(env, "VARNAK_PORT", 0); }), "VARNAK_PORT 必须是整数，当前值：'" + bad + "'");
  }
}

TEST(LauncherEnv, FlagsAreTrueOnlyForTheFourWordsInAnyCase) {
  for (const std::string yes : {"1", "on", "yes", "true", " Yes ", "TRUE", "On"}) {
    EXPECT_TRUE(headless(MapEnvironment({{"TAVRIN_HEADLESS", yes}}))) << yes;
  }
  // "y" and "enabled" look like consent but are not among the four accepted words, so they leave
  // the flag off, as an empty value does.
  for (const std::string no : {"0", "off", "no", "", "y", "enabled"}) {
    EXPECT_FALSE(headless(MapEnvironment({{"TAVRIN_HEADLESS", no}}))) << no;
  }
  EXPECT_FALSE(headless(MapEnvironment()));
}

// Both ends are included, so range(5173, 5199) holds 27 ports; a first port above the last gives
// an empty list.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int p = first; p <= last; ++p) out.push_back(p);
  return out;
}

TEST(LauncherEnv, PortCandidates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<int> expected;
  };
  // A preferred port outside the range comes on top of it: 8000 and then all 27 ports, 28
  // candidates.
  std::vector<int> preferred_outside = {8000};
  for (int p : range(5173, 5199)) preferred_outside.push_back(p);
  // A preferred port inside the range moves to the front and is not tried twice: 5180 and then the
  // other 26, still 27 candidates.
  std::vector<int> preferred_inside = {5180};
  for (int p : range(5173, 5199)) {
    if (p != 5180) preferred_inside.push_back(p);
  }
  const std::vector<Case> cases = {
      {{}, range(5173, 5199)},
      {{{"VARNAK_PORT_RANGE_START", "5199"}, {"VARNAK_PORT_RANGE_END", "5173"}}, range(5173, 5199)},
      {{{"VARNAK_PORT", "8000"}}, preferred_outside},
      {{{"VARNAK_PORT", "5180"}}, preferred_inside},
      {{{"VARNAK_PORT", ""}}, range(5173, 5199)},
      {{{"VARNAK_PORT_RANGE_START", "9000"}, {"VARNAK_PORT_RANGE_END", "9000"}}, {9000}},
  };
  for (const Case& c : cases) EXPECT_EQ(port_candidates(MapEnvironment(c.env)), c.expected);
  // The message must name the variable that is wrong, here the end of the range, since three
  // variables feed the list.
  EXPECT_EQ(error_of([] {
              port_candidates(MapEnvironment({{"VARNAK_PORT_RANGE_END", "x"}}));
            }),
            "VARNAK_PORT_RANGE_END 必须是整数，当前值：'x'");
}

// With a data folder given, VARNAK_DATA_DIR is the one variable the platform answers for; without
// one it answers for none. The lambda keeps its own copy of the path because the returned Platform
// outlives the parameter.
paths::Platform platform_of(paths::Os os, bool frozen, const std::filesystem::path& data_dir = {}) {
  paths::Platform p;
  p.os = os;
  p.frozen = frozen;
  p.home = data_dir;
  p.getenv = [data_dir](const std::string& name) -> std::optional<std::string> {
    if (name == "VARNAK_DATA_DIR" && !data_dir.empty()) return data_dir.string();
    return std::nullopt;
  };
  return p;
}

TEST(LauncherEnv, RuntimeEnvironmentForTheServer) {
  const ServerConfig cfg{"127.0.0.1", 5173, nullptr};
  const std::string origin = "http://127.0.0.1:5173";
  struct Case {
    std::map<std::string, std::string> before;
    std::optional<std::string> tool_base_url;
    std::string cors;
  };
  // An empty TOOL_BASE_URL is present and so stays empty, whereas a blank CORS_ORIGINS is replaced
  // by the origin alone. In the list with blanks around the origin, the entry matches once trimmed
  // and the text is left exactly as it was.
  const std::vector<Case> cases = {
      {{}, origin, origin},
      {{{"TOOL_BASE_URL", ""}}, "", origin},
      {{{"TOOL_BASE_URL", "http://tools:1"}}, "http://tools:1", origin},
      {{{"CORS_ORIGINS", "http://localhost:3000"}}, origin, "http://localhost:3000," + origin},
      {{{"CORS_ORIGINS", "http://a:1, " + origin + " ,http://b:2"}}, origin, "http://a:1, " + origin + " ,http://b:2"},
      // An entry that merely contains the origin (a longer port) is another origin.
      {{{"CORS_ORIGINS", origin + "0"}}, origin, origin + "0," + origin},
      {{{"CORS_ORIGINS", "  "}}, origin, origin},
  };
  for (const Case& c : cases) {
    MapEnvironment env(c.before);
    apply_runtime_env(cfg, env, platform_of(paths::Os::kLinux, false));
    EXPECT_EQ(env.get("TOOL_BASE_URL"), c.tool_base_url);
    EXPECT_EQ(env.get("CORS_ORIGINS"), c.cors);
    EXPECT_FALSE(env.get("VARNAK_DOTENV")) << "a development run keeps the working folder's env file";
  }

  testing::TempDir dir;
  MapEnvironment installed;
  // The loaded state is passed in because another test of this process calls
  // config::get_settings(); asking the process would make the result depend on the order of the
  // tests.
  apply_runtime_env(cfg, installed, platform_of(paths::Os::kMacOS, true, dir / "data"), /*settings_loaded=*/false);
  EXPECT_EQ(installed.get("VARNAK_DOTENV"), (dir / "data" / ".env").string());
  // A VARNAK_DOTENV that is already there wins over the user-data folder.
  MapEnvironment given({{"VARNAK_DOTENV", "/etc/quorvia.env"}});
  apply_runtime_env(cfg, given, platform_of(paths::Os::kWindows, true, dir / "data"), /*settings_loaded=*/false);
  EXPECT_EQ(given.get("VARNAK_DOTENV"), "/etc/quorvia.env");
}

TEST(LauncherEnv, InstalledApplicationStopsWhenTheSettingsWereReadFirst) {
  const ServerConfig cfg{"127.0.0.1", 5173, nullptr};
  testing::TempDir dir;
  config::get_settings();  // this process has built its settings
  MapEnvironment installed;
  // The form without the flag asks the process itself, which is why the settings are loaded just
  // above.
  EXPECT_THROW(apply_runtime_env(cfg, installed, platform_of(paths::Os::kMacOS, true, dir / "data")), std::logic_error);
  EXPECT_TRUE(installed.vars().empty()) << "nothing is set before the refusal";

  // The same loaded settings do not stop a run that is not installed: the refusal depends on the
  // platform's frozen flag as well.
  MapEnvironment development;  // a development run only sets what it can
  EXPECT_NO_THROW(apply_runtime_env(cfg, development, platform_of(paths::Os::kLinux, false)));
  EXPECT_EQ(development.get("CORS_ORIGINS"), std::optional<std::string>("http://127.0.0.1:5173"));
}

// Each refusal changes one condition of an accepted case: the headless switch, the frozen flag or
// the system. An installed Linux application therefore gets no taskbar shell.
TEST(LauncherEnv, WindowShellsOnlyForAnInstalledApplicationThatIsNotHeadless) {
  const MapEnvironment plain;
  const MapEnvironment quiet({{"TAVRIN_HEADLESS", "yes"}});
  EXPECT_TRUE(use_macos_dock_app(plain, platform_of(paths::Os::kMacOS, true)));
  EXPECT_FALSE(use_macos_dock_app(quiet, platform_of(paths::Os::kMacOS, true)));
  EXPECT_FALSE(use_macos_dock_app(plain, platform_of(paths::Os::kMacOS, false)));
  EXPECT_FALSE(use_macos_dock_app(plain, platform_of(paths::Os::kWindows, true)));
  EXPECT_TRUE(use_windows_taskbar_app(plain, platform_of(paths::Os::kWindows, true)));
  EXPECT_FALSE(use_windows_taskbar_app(quiet, platform_of(paths::Os::kWindows, true)));
  EXPECT_FALSE(use_windows_taskbar_app(plain, platform_of(paths::Os::kLinux, true)));
}

// ----- hand-over to a running instance -----

void answer_health(const std::string& app, httplib::Response& res) {
  // The name is pasted between two raw literals without escaping, so it must hold no quote or
  // backslash.
  res.set_content(R"({"status":"ok","app":")" + app + R"("})", "application/json");
}

// An empty status means that the start goes on, the same meaning as in
// hand_over_to_running_instance.
struct HandOverRun {
  std::vector<std::string> said;
  std::vector<std::string> opened;
  std::optional<int> status;
};

HandOverRun hand_over(MapEnvironment& env, const paths::Platform& platform, const std::filesystem::path& lock_dir) {
  HandOverRun run;
  // The context refers to the caller's environment and the callbacks write into the local run, so
  // neither may be used after this function returns. An exception from the launcher passes through
  // to the test.
  LaunchContext ctx{env, platform, lock_dir, [&](const std::string& m) { run.said.push_back(m); },
                    [&](const std::string& t) { run.opened.push_back(t); }};
  run.status = hand_over_to_running_instance(ctx);
  return run;
}

TEST(LauncherHandOver, AnsweringInstanceIsOpenedAndOtherAppsAreSkipped) {
  const int base = testing::private_port_block(3);
  testing::FixedPortHttp other(base,
                               [](const httplib::Request&, httplib::Response& res) { answer_health("Other", res); });
  testing::FixedPortHttp ours(base + 1,
                              [](const httplib::Request&, httplib::Response& res) { answer_health("Quorvia", res); });
  MapEnvironment env(
      {{"VARNAK_PORT_RANGE_START", std::to_string(base)}, {"VARNAK_PORT_RANGE_END", std::to_string(base + 2)}});
  testing::TempDir dir;
  // Not an installed macOS application, so the instance lock plays no part and the answer on base
  // + 1 alone decides.
  const HandOverRun run = hand_over(env, platform_of(paths::Os::kLinux, false), dir.path());
  const std::string url = "http://127.0.0.1:" + std::to_string(base + 1) + "/";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.said, std::vector<std::string>{"Quorvia 已在运行：" + url});
  EXPECT_EQ(run.opened, std::vector<std::string>{url});
}

TEST(LauncherHandOver, NothingRunningGoesOnStarting) {
  const int base = testing::private_port_block(2);
  MapEnvironment env(
      {{"VARNAK_PORT_RANGE_START", std::to_string(base)}, {"VARNAK_PORT_RANGE_END", std::to_string(base + 1)}});
  testing::TempDir dir;
  // Headless, an installed macOS application runs the plain shell: the held lock is never asked for.
  std::optional<InstanceLock> held = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(held);
  // Only the copy is made headless. If the lock were asked for all the same, the start would end
  // with status 0 instead of going on.
  MapEnvironment quiet = env;
  quiet.set("TAVRIN_HEADLESS", "1");
  const HandOverRun run = hand_over(quiet, platform_of(paths::Os::kMacOS, true), dir.path());
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_TRUE(run.said.empty());
}

TEST(LauncherHandOver, HeldLockWaitsForTheStartingInstance) {
  const int base = testing::private_port_block(2);
  MapEnvironment env(
      {{"VARNAK_PORT_RANGE_START", std::to_string(base)}, {"VARNAK_PORT_RANGE_END", std::to_string(base + 1)}});
  testing::TempDir dir;
  // The lock taken here also shuts out the attempt made by hand_over, although both come from the
  // same process.
  std::optional<InstanceLock> held = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(held);

  // The other instance starts listening a moment later, while this one waits.
  std::unique_ptr<testing::FixedPortHttp> late;
  std::thread starter([&] {
    // Late enough for the first look at the ports to find nobody, which the expected text shows:
    // it is the one used after waiting, not the one for an instance found at once. With passes 0.3
    // s apart the server appears after about three of the 20, well before the launcher gives up.
    std::this_thread::sleep_for(900ms);
    late = std::make_unique<testing::FixedPortHttp>(
        base + 1, [](const httplib::Request&, httplib::Response& res) { answer_health("Quorvia", res); });
  });
  const HandOverRun run = hand_over(env, platform_of(paths::Os::kMacOS, true), dir.path());
  // Joined before anything is checked, so the thread has finished writing late before the test can
  // destroy it.
  starter.join();
  const std::string url = "http://127.0.0.1:" + std::to_string(base + 1) + "/";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.said, std::vector<std::string>{"Quorvia 正在运行：" + url});
  EXPECT_EQ(run.opened, std::vector<std::string>{url});
}

TEST(LauncherHandOver, HeldLockWithoutAnswerReportsAStartingInstance) {
  const int base = testing::private_port_block(1);
  MapEnvironment env(
      {{"VARNAK_PORT_RANGE_START", std::to_string(base)}, {"VARNAK_PORT_RANGE_END", std::to_string(base)}});
  testing::TempDir dir;
  std::optional<InstanceLock> held = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(held);
  const auto started = std::chrono::steady_clock::now();
  const HandOverRun run = hand_over(env, platform_of(paths::Os::kMacOS, true), dir.path());
  // Twenty passes have 19 gaps, 19 × 0.3 s = 5.7 s, so a bound of 5.5 s holds whether or not a
  // pause follows the last pass. There is no upper bound, so a slow machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5500ms) << "20 passes 0.3 s apart";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.said, std::vector<std::string>{"Quorvia 已有实例正在启动，当前实例退出。"});
  // No address ever answered, so there is nothing to open even though the status is 0.
  EXPECT_TRUE(run.opened.empty());
}

TEST(LauncherHandOver, BadPortVariableStopsTheStart) {
  MapEnvironment env({{"VARNAK_PORT", "abc"}});
  testing::TempDir dir;
  EXPECT_EQ(error_of([&] { hand_over(env, platform_of(paths::Os::kLinux, false), dir.path()); }),
            "VARNAK_PORT 必须是整数，当前值：'abc'");
}

// ----- quit requests -----

TEST(LauncherQuit, WithoutDockShellTheProcessGetsSigterm) {
  // The counter takes the place of the real signal, which would end the test program. No Dock
  // shell runs in this test, so the request must take the signal path, and exactly once.
  int signals = 0;
  request_quit([&] { ++signals; });
  EXPECT_EQ(signals, 1);
}

}  // namespace launcher_test
}  // namespace quorvia::desktop_launcher
