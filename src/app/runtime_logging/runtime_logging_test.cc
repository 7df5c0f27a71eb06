/*
 * Exercises the log through real files in a temporary folder: which loggers reach it, line format,
 * rotation, dropping at a full queue, switching paths and crash records. Most tests configure the
 * log, write through Logger or let a thread throw, and shut the log down before reading, because
 * only the joined listener guarantees that the lines are in the file. Configuration, drop counter
 * and the standard error switch are shared by the whole process, so the fixture resets what it can
 * after each test. The death test uses a child process, since its crash ends the process.
 */
#include "app/runtime_logging/runtime_logging.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/testing/temp_dir.h"

namespace quorvia::runtime_logging {
namespace {

namespace stdfs = std::filesystem;

class RuntimeLogTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the listener has closed its file by the time temp_
  // goes. The standard error switch is restored here because a failed ASSERT leaves the test body
  // early.
  void TearDown() override {
    shutdown_runtime_logging();
    set_stderr_logging_for_tests(true);
  }

  std::string read(const stdfs::path& path) const { return fs::read_file(path).value_or(""); }

  // Text that ends in a line break splits into one empty piece too many, which is removed so that
  // the size equals the number of lines.
  std::vector<std::string> lines_of(const stdfs::path& path) const {
    std::vector<std::string> lines = text::split(read(path), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // Waits (up to 10 s) until the listener has written something.
  bool wait_for_file_content() const {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (stdfs::file_size(log_path_, ec) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The order of these three members matters: each path is built from the member above it.
  testing::TempDir temp_{"quorvia-runtime-log"};
  const stdfs::path data_dir_ = temp_.path();
  const stdfs::path log_path_ = data_dir_ / "logs" / kLogFileName;
};

std::string pid_text() { return std::to_string(::getpid()); }

TEST_F(RuntimeLogTest, LineFormatAndWhichLoggersReachTheFile) {
  stdfs::path path = configure_runtime_logging(data_dir_);
  EXPECT_EQ(path, stdfs::absolute(log_path_));
  EXPECT_TRUE(path.is_absolute());

  Logger("tavrin.static").warning("static file missing");
  Logger("tavrin.runtime").info("first line\nsecond line");
  Logger("tavrin.runtime").debug("debug is dropped");
  Logger("tavrin.store").error("token=abc must not reach the file");
  Logger("tavrin.security").critical("neither must this");
  Logger("tavrin.crash").error("crash logger reaches it");
  shutdown_runtime_logging();

  std::vector<std::string> lines = lines_of(path);
  // The start line, one warning, a message that spans two lines and the crash record make 1 + 1 +
  // 2 + 1 = 5. The debug record and the two loggers outside the runtime set add nothing. It is an
  // ASSERT because the checks below index into the lines.
  ASSERT_EQ(lines.size(), 5u) << read(path);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  const std::string pid = "\\[" + pid_text() + "\\] ";
  EXPECT_TRUE(Regex(stamp + "INFO " + pid +
                    R"(tavrin\.runtime: Runtime started platform=Linux release=\S+ runtime=\S+ frozen=False pid=)" +
                    pid_text())
                  .full_match(lines[0]))
      << lines[0];
  EXPECT_TRUE(Regex(stamp + "WARNING " + pid + R"(tavrin\.static: static file missing)").full_match(lines[1]))
      << lines[1];
  EXPECT_TRUE(Regex(stamp + "INFO " + pid + R"(tavrin\.runtime: first line)").full_match(lines[2])) << lines[2];
  // A line break inside a message is written as it is, so the second half has no time stamp or
  // level of its own.
  EXPECT_EQ(lines[3], "second line");
  EXPECT_TRUE(Regex(stamp + "ERROR " + pid + R"(tavrin\.crash: crash logger reaches it)").full_match(lines[4]))
      << lines[4];
}

TEST_F(RuntimeLogTest, FormatRecordUsesLocalTimeWithMilliseconds) {
  auto time = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  // The expected text is computed with the machine's own time zone, so the test holds in any zone.
  // The 7 ms must appear padded, as ",007".
  std::time_t seconds = 1700000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(format_record(time, Level::kCritical, "tavrin.crash", "m"),
            std::string(expected) + ",007 CRITICAL [" + pid_text() + "] tavrin.crash: m");
}

TEST_F(RuntimeLogTest, RotatesIntoFiveBackupsNewestFirst) {
  RuntimeLogOptions options;
  options.max_bytes = 400;
  configure_runtime_logging(data_dir_, options);
  Logger log("tavrin.runtime");
  set_stderr_logging_for_tests(false);
  // Each line is longer than 50 bytes, so 200 of them need over 10000 bytes, while six files below
  // 400 bytes hold less than 2400. The oldest records must therefore fall out.
  for (int i = 0; i < 200; ++i) log.info("record " + std::to_string(i));
  shutdown_runtime_logging();

  EXPECT_FALSE(stdfs::exists(log_path_.string() + ".6"));
  std::vector<std::string> all;  // oldest to newest
  for (int i = kLogBackupCount; i >= 0; --i) {
    stdfs::path file = i == 0 ? log_path_ : stdfs::path(log_path_.string() + "." + std::to_string(i));
    ASSERT_TRUE(stdfs::exists(file)) << file;
    EXPECT_LT(stdfs::file_size(file), options.max_bytes) << file;
    for (const std::string& line : lines_of(file)) all.push_back(line);
  }
  // The six files hold the newest records without a gap; older ones were deleted.
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find("record 199"), std::string::npos);
  // The number follows the last space of the line, so "... record 171" gives 171. Each later line
  // must then count up by one, across the file boundaries too.
  int first = std::stoi(all.front().substr(all.front().rfind(' ') + 1));
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].ends_with(": record " + std::to_string(first + static_cast<int>(i)))) << all[i];
  }
}

TEST_F(RuntimeLogTest, FullQueueDropsTheNewRecordWithoutWaiting) {
  configure_runtime_logging(data_dir_);
  ASSERT_TRUE(wait_for_file_content());  // the start line is out: the queue is empty
  pause_listener_for_tests();
  set_stderr_logging_for_tests(false);
  // Earlier tests may have dropped records as well, so only the difference counts.
  std::uint64_t dropped_before = dropped_record_count();

  std::atomic<bool> done{false};
  std::thread writer([&] {
    Logger log("tavrin.runtime");
    // One record more than the queue holds: r1 to r10000 fit, r10001 finds it full and is dropped.
    for (std::size_t i = 1; i <= kLogQueueCapacity + 1; ++i) log.info("r" + std::to_string(i));
    done = true;
  });
  // Polls instead of joining at once, since a writer stuck on the paused listener would hang the
  // test. Resuming before the join lets even such a writer finish, so the test fails instead of
  // hanging.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "a writer waited for the stalled listener";
  resume_listener_for_tests();
  writer.join();
  EXPECT_EQ(dropped_record_count() - dropped_before, 1u);
  shutdown_runtime_logging();

  std::vector<std::string> lines = lines_of(log_path_);
  // The start line was written before the pause, so the file has 1 + 10000 lines and ends with
  // r10000.
  ASSERT_EQ(lines.size(), kLogQueueCapacity + 1);
  EXPECT_TRUE(lines[1].ends_with(": r1"));
  EXPECT_TRUE(lines.back().ends_with(": r" + std::to_string(kLogQueueCapacity)));
}

TEST_F(RuntimeLogTest, ThreadCrashLineHasTypeAndFramesButNoMessage) {
  configure_runtime_logging(data_dir_);
  std::thread worker = start_thread("crash-worker", [] { throw std::runtime_error("secret-value-123"); });
  worker.join();
  shutdown_runtime_logging();

  std::string content = read(log_path_);
  EXPECT_EQ(content.find("secret-value-123"), std::string::npos);
  std::vector<std::string> lines = lines_of(log_path_);
  int crash_lines = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("tavrin.crash") != std::string::npos) {
      ++crash_lines;
      at = i;
    }
  }
  ASSERT_EQ(crash_lines, 1) << content;
  // Matching the end of the line proves that nothing, such as the exception's message, follows the
  // type.
  EXPECT_TRUE(lines[at].ends_with(" CRITICAL [" + pid_text() +
                                  "] tavrin.crash: Unhandled thread exception type=std::runtime_error"))
      << lines[at];
  ASSERT_GT(lines.size(), at + 1);
  // A frame is two spaces, a file name without folders, a line number and the function. Nothing is
  // logged after the crash, so each remaining line must be a frame.
  Regex frame(R"(  [^/\s]+:\d+ in .+)");
  for (std::size_t i = at + 1; i < lines.size(); ++i) EXPECT_TRUE(frame.full_match(lines[i])) << lines[i];
  EXPECT_NE(content.find("crash_hooks.cc:"), std::string::npos) << content;
}

TEST_F(RuntimeLogTest, GuardedBodiesOfAnyExceptionTypeEndCleanly) {
  configure_runtime_logging(data_dir_);
  // An int does not derive from std::exception, so its type has to be found without a what(). The
  // line break in the patterns below pins the end of the type name.
  run_guarded("", [] { throw 42; });
  run_guarded("", [] { throw std::out_of_range("hidden"); });
  bool ran = false;
  run_guarded("", [&] { ran = true; });
  EXPECT_TRUE(ran);
  shutdown_runtime_logging();
  std::string content = read(log_path_);
  EXPECT_NE(content.find("Unhandled thread exception type=int\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Unhandled thread exception type=std::out_of_range\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("hidden"), std::string::npos);
}

TEST_F(RuntimeLogTest, StartThreadNamesTheThreadCutTo15Bytes) {
  std::string name;
  std::thread t = start_thread("varnak-scheduled-task-worker", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  t.join();
  // Linux allows 16 bytes for a thread name with the closing null, which leaves "varnak-schedule",
  // exactly 15. The join above makes reading name here free of a race.
  EXPECT_EQ(name, "varnak-schedule");
}

TEST_F(RuntimeLogTest, ReconfiguringSamePathKeepsTheFileAndAnotherPathSwitches) {
  stdfs::path first = configure_runtime_logging(data_dir_);
  EXPECT_EQ(configure_runtime_logging(data_dir_), first);
  stdfs::path other_dir = data_dir_ / "other";
  stdfs::path second = configure_runtime_logging(other_dir);
  EXPECT_NE(second, first);
  Logger("tavrin.runtime").info("to the second");
  shutdown_runtime_logging();
  shutdown_runtime_logging();  // nothing configured: nothing happens

  std::string one = read(first);
  // The second call for the same path keeps the file but writes its start line again, hence two.
  // The start line of the other folder goes to the other file.
  EXPECT_EQ(Regex("Runtime started").find_all(one).size(), 2u) << one;
  EXPECT_EQ(one.find("to the second"), std::string::npos);
  EXPECT_NE(read(second).find("to the second"), std::string::npos);

  Logger("tavrin.runtime").info("after shut-down");
  EXPECT_EQ(read(second).find("after shut-down"), std::string::npos);
}

TEST(CrashFramesTest, FormatFrames) {
  // No frames give a placeholder rather than empty text; several are joined without a line break
  // after the last.
  EXPECT_EQ(format_frames({}), "<no traceback>");
  EXPECT_EQ(format_frames({{"a.cc", 3, "main()"}, {"b.cc", 10, "quorvia::f()"}}),
            "  a.cc:3 in main()\n  b.cc:10 in quorvia::f()");
}

// Kept out of line so that the function has a frame of its own, which the death test looks for by
// name.
[[noreturn]] __attribute__((noinline)) void throw_uncaught_logic_error() {
  throw std::logic_error("process-secret-456");
}

// The crashing child is a fresh run of this test (not a fork of a process whose other threads may hold the
// allocator's locks, which a forked child would wait on for ever); it writes into the parent's folder, which the
// environment hands it.
TEST(RuntimeLogDeathTest, ProcessHookWritesTheCrashLineBeforeAborting) {
  // This style runs the test binary afresh for the child, which then executes the test from its
  // top and reaches the lines below a second time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVariable = "QUORVIA_CRASH_TEST_DIR";
  std::optional<testing::TempDir> temp;
  stdfs::path dir;
  // The parent finds the variable unset, creates the folder and sets it; the child finds it set.
  // Only the parent fills temp, so the child never owns the folder the parent still has to read.
  if (const char* given = std::getenv(kDirVariable)) {
    dir = given;
  } else {
    temp.emplace("quorvia-runtime-log");
    dir = temp->path();
    ::setenv(kDirVariable, dir.c_str(), 1);
  }
  const stdfs::path log_path = dir / "logs" / kLogFileName;
  EXPECT_EXIT(
      {
        set_stderr_logging_for_tests(false);
        configure_runtime_logging(dir);
        // A bare std::thread has no handler at all, so nothing catches on the way to std::terminate.
        std::thread([] { throw_uncaught_logic_error(); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  ::unsetenv(kDirVariable);
  std::string content = fs::read_file(log_path).value_or("");
  EXPECT_EQ(content.find("process-secret-456"), std::string::npos);
  EXPECT_NE(content.find(" CRITICAL ["), std::string::npos) << content;
  // The line break and two spaces at the end of the pattern require at least one frame below the
  // crash line.
  EXPECT_NE(content.find("tavrin.crash: Unhandled process exception type=std::logic_error\n  "), std::string::npos)
      << content;
  // std::terminate runs before unwinding, so the frames reach down to the throw.
  EXPECT_TRUE(Regex(R"(\n  runtime_logging_test\.cc:\d+ in [^\n]*throw_uncaught_logic_error)").search(content))
      << content;
}

}  // namespace
}  // namespace quorvia::runtime_logging
