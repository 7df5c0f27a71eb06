// Runs of the real executable, each on ports private to this test process and with its own data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "app/common/fs.h"
#include "app/testing/launcher_run.h"
#include "app/testing/port_fixtures.h"
#include "app/testing/temp_dir.h"
#include "desktop_launcher/instance_probe.h"

namespace quorvia::desktop_launcher {
namespace {

using namespace std::chrono_literals;

// The form origin_of gives, with no trailing slash; the expectations below add the slash where the
// launcher prints or opens a page address.
std::string origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A folder with an `xdg-open` that appends its arguments to `record`, put first on the run's PATH.
void use_fake_opener(const testing::TempDir& dir, std::map<std::string, std::string>& env,
                     const std::filesystem::path& record) {
  std::filesystem::create_directories(dir / "bin");
  // One line per argument, appended: a second opening would lengthen the record and break the
  // exact comparison in wait_for_file. The record's path stands in single quotes inside the
  // script, so it must not hold one itself.
  const std::filesystem::path opener =
      dir.write_file("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  // Put first so that this xdg-open wins over an installed one, while the rest of PATH stays
  // usable.
  env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
  env.erase("TAVRIN_HEADLESS");
}

// Compares the whole file, so a half-written record only means another pass. A file that is
// missing reads as empty text; with a timeout of zero the file is not read at all.
bool wait_for_file(const std::filesystem::path& path, const std::string& content, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::read_file(path).value_or("") == content) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(LauncherProcess, FirstFreePortThenASecondStartHandsOverAndSigtermShutsDownOnce) {
  const int base = testing::private_port_block(3);
  // The lowest port is taken by a program whose health answer names another application. The first
  // start must therefore settle on base + 1, and the second must pass over base when it looks for
  // a running instance.
  testing::FixedPortHttp other(base, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","app":"Other"})", "application/json");
  });
  testing::TempDir dir;
  testing::LauncherRun first(testing::quorvia_binary(), testing::launcher_env(dir, base, base + 2), dir);
  // Waiting for the line break ensures the exact comparison below sees a finished line.
  ASSERT_TRUE(first.wait_for_stdout("\n", 15s)) << first.stderr_text();
  EXPECT_EQ(first.stdout_text(), "Quorvia headless 启动中：" + origin(base + 1) + "\n");
  // The start-up line comes out before the server answers. The second start must wait for a
  // healthy first one, or its probe could find nobody and it would start a server on base + 2.
  ASSERT_TRUE(first.wait_healthy(origin(base + 1), 15s)) << first.stderr_text();

  testing::TempDir second_dir;
  std::map<std::string, std::string> env = testing::launcher_env(second_dir, base, base + 2);
  use_fake_opener(second_dir, env, second_dir / "opened.txt");
  testing::LauncherRun second(testing::quorvia_binary(), env, second_dir);
  EXPECT_EQ(second.wait_exit(10s), 0) << second.stderr_text();
  EXPECT_EQ(second.stdout_text(), "Quorvia 已在运行：" + origin(base + 1) + "/\n");
  // The opener is a process of its own and may still be writing when the launcher has exited, so
  // its record is polled for.
  EXPECT_TRUE(wait_for_file(second_dir / "opened.txt", origin(base + 1) + "/\n", 5s));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), 0) << first.stderr_text();
  // Counted rather than merely found, so that a shutdown sequence run twice fails the test.
  EXPECT_EQ(count_of(first.stderr_text(), "tavrin.runtime: Application shutdown complete"), 1u) << first.stderr_text();
}

TEST(LauncherProcess, BrowserOpensThroughXdgOpenOnceTheServerAnswers) {
  const int base = testing::private_port_block(2);
  testing::BusyPort busy(base);
  testing::TempDir dir;
  // The start is base + 1 and the end is base; once swapped, the candidates are base, which is
  // busy, and then base + 1.
  std::map<std::string, std::string> env = testing::launcher_env(dir, base + 1, base);  // reversed on purpose
  use_fake_opener(dir, env, dir / "opened.txt");
  testing::LauncherRun run(testing::quorvia_binary(), env, dir);
  ASSERT_TRUE(run.wait_for_stdout("\n", 15s)) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "Quorvia 启动中，就绪后将打开：" + origin(base + 1) + "/\n");
  EXPECT_TRUE(wait_for_file(dir / "opened.txt", origin(base + 1) + "/\n", 15s)) << run.stderr_text();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait_exit(10s), 0) << run.stderr_text();
}

TEST(LauncherProcess, StartsThatStopBeforeServing) {
  const int base = testing::private_port_block(3);
  // The first two ports fill the whole range; the third is the preferred port of the last case and
  // lies outside it.
  testing::BusyPort busy_first(base);
  testing::BusyPort busy_second(base + 1);
  testing::BusyPort busy_preferred(base + 2);
  struct Case {
    int first, last;
    std::map<std::string, std::string> extra;
    std::string message;
  };
  const std::string range_text = std::to_string(base) + "-" + std::to_string(base + 1);
  // The exhausted text names the first and last candidates, not the lowest and highest: with base
  // 40000 and 40002 preferred, the list is 40002, 40000, 40001 and the text says "40002-40001". A
  // bad number is quoted with its blanks.
  const std::vector<Case> cases = {
      {base, base + 1, {{"VARNAK_PORT", "abc"}}, "VARNAK_PORT 必须是整数，当前值：'abc'"},
      {base, base + 1, {{"VARNAK_PORT_RANGE_START", " 12x "}}, "VARNAK_PORT_RANGE_START 必须是整数，当前值：' 12x '"},
      {base, base + 1, {}, "Quorvia 可用端口耗尽：" + range_text + " 都已被占用"},
      {base + 1, base, {}, "Quorvia 可用端口耗尽：" + range_text + " 都已被占用"},
      {base,
       base + 1,
       {{"VARNAK_PORT", std::to_string(base + 2)}},
       "Quorvia 可用端口耗尽：" + std::to_string(base + 2) + "-" + std::to_string(base + 1) + " 都已被占用"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::map<std::string, std::string> env = testing::launcher_env(dir, c.first, c.last);
    for (const auto& [name, value] : c.extra) env[name] = value;
    testing::LauncherRun run(testing::quorvia_binary(), env, dir);
    EXPECT_EQ(run.wait_exit(10s), 1) << c.message;
    // The line break pins the end of the message, while log lines may stand before it.
    EXPECT_NE(run.stderr_text().find(c.message + "\n"), std::string::npos) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "quorvia.db")) << "nothing was built";
  }
}

}  // namespace
}  // namespace quorvia::desktop_launcher
