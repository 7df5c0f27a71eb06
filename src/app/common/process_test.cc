/*
 * Starts real shell scripts and system tools and compares what the process layer reports with what
 * they did: output text, exit code or signal, truncation and elapsed time. Some tests use run(),
 * which covers a whole process life in one call; the others drive Child directly with write,
 * read_line, pump and stop. The sleeps in the scripts and the time limits in the checks depend on
 * each other, so change them together.
 */
#include "app/common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/testing/mcp_fakes.h"
#include "app/testing/temp_dir.h"

namespace quorvia::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  return o;
}

RunOptions run_sh(const std::string& script, std::chrono::milliseconds timeout = 10s) {
  RunOptions o;
  o.spawn = sh(script);
  o.timeout = timeout;
  return o;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(ProcessRun, CollectsOutputsExitCodeAndFeedsStdin) {
  // cat ends only at end of input, so reaching exit 7 needs stdin closed once the text is written.
  RunOptions o = run_sh("cat; echo err >&2; exit 7");
  o.stdin_data = "héllo\nworld";
  const RunResult r = run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.exit_code, 7);
  EXPECT_EQ(r.stdout_text, "héllo\nworld");
  EXPECT_EQ(r.stderr_text, "err\n");
}

TEST(ProcessRun, ChildSeesOnlyTheExplicitEnvironmentAndCwd) {
  testing::TempDir dir("quorvia-proc");
  ::setenv("QUORVIA_PROCESS_TEST_SECRET", "leak", 1);
  RunOptions o;
  o.spawn.argv = {"env"};  // found through the child's PATH
  o.spawn.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  const RunResult r = run(o);
  ::unsetenv("QUORVIA_PROCESS_TEST_SECRET");
  // ONLY comes before PATH although PATH is listed first above, so the order of the variables is
  // checked too.
  EXPECT_EQ(r.stdout_text, "ONLY=this\nPATH=/usr/bin:/bin\n");

  RunOptions in_dir = run_sh("pwd");
  in_dir.spawn.cwd = dir.path();
  // pwd prints the resolved path here, so a temp directory behind a symlink matches only after
  // canonical().
  EXPECT_EQ(run(in_dir).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, CapsOutputsAndKeepsTheirHeads) {
  // 100000 bytes exceed the usual 64 KiB pipe buffer on Linux: if reading stopped at the cap of
  // 10, tr would block and the run would time out.
  RunOptions o = run_sh("head -c 100000 /dev/zero | tr '\\0' a; head -c 50000 /dev/zero | tr '\\0' b >&2");
  o.stdout_cap = 10;
  o.stderr_cap = 5;
  const RunResult r = run(o);
  EXPECT_EQ(r.stdout_text, "aaaaaaaaaa");
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "bbbbb");
  EXPECT_TRUE(r.stderr_truncated);
  EXPECT_EQ(r.status.exit_code, 0);
}

TEST(ProcessRun, TimeOutStopsTheWholeGroupWithinTheGrace) {
  testing::TempDir dir("quorvia-proc");
  const std::string pid_file = (dir / "pid").string();
  // The shell ignores SIGTERM, so only the kill after the grace ends it; its background sleep must go too.
  RunOptions o = run_sh("trap '' TERM; sleep 300 & echo $! > " + pid_file + "; while :; do sleep 0.05; done", 300ms);
  // 300 ms until the timeout plus 200 ms of grace puts the kill near 0.5 s, well below the 2.0 s
  // limit.
  o.grace = 200ms;
  const auto start = Clock::now();
  const RunResult r = run(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_LT(seconds_since(start), 2.0);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::process_gone(grandchild));
}

TEST(ProcessRun, ChildThatLeavesAGrandchildHoldingThePipesReturnsPromptly) {
  testing::TempDir dir("quorvia-proc");
  const std::string pid_file = (dir / "pid").string();
  const auto start = Clock::now();
  // The background sleep inherits stdout and stderr, so the pipes reach no end of file when the
  // shell exits. Waiting for one would last until the 10 s timeout and miss the 3 s limit.
  const RunResult r = run(run_sh("sleep 300 & echo $! > " + pid_file + "; echo done", 10s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_LT(seconds_since(start), 3.0);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  EXPECT_TRUE(testing::process_gone(grandchild));
}

TEST(ProcessSpawn, MissingProgramIsASpawnError) {
  SpawnOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  // One absolute path and one bare name that has to be searched for in PATH; both must give
  // ENOENT.
  for (const std::string program : {"/no/such/program", "no-such-program-quorvia"}) {
    o.argv = {program};
    try {
      Child::spawn(o);
      ADD_FAILURE() << program;
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code(), ENOENT) << program;
    }
  }
}

TEST(ProcessChild, ReadsLinesAgainstDeadlinesAndHandsOutBufferedLinesAtOnce) {
  // Two lines in one burst, then silence with the process alive, then a last line without line feed.
  Child child = Child::spawn(sh("printf 'one\\ntwo\\n'; sleep 0.6; printf 'tail'"));
  auto r = child.read_line(Clock::now() + 5s);
  EXPECT_EQ(r.status, Child::ReadStatus::kLine);
  EXPECT_EQ(r.line, "one");
  const auto start = Clock::now();
  r = child.read_line(Clock::now() + 5s);  // already received: no wait
  EXPECT_EQ(r.line, "two");
  EXPECT_LT(seconds_since(start), 0.2);
  // The shell is still in its 0.6 s sleep, so 100 ms run out. The timeout must leave the child
  // usable, since the next read expects its last text.
  r = child.read_line(Clock::now() + 100ms);
  EXPECT_EQ(r.status, Child::ReadStatus::kTimeout);
  r = child.read_line(Clock::now() + 5s);
  EXPECT_EQ(r.status, Child::ReadStatus::kLine);
  EXPECT_EQ(r.line, "tail");
  EXPECT_EQ(child.read_line(Clock::now() + 5s).status, Child::ReadStatus::kEof);
  EXPECT_EQ(child.stop().exit_code, 0);
}

TEST(ProcessChild, StderrFloodDoesNotBlockAndItsHeadIsKept) {
  // The shell reaches read only after tr has written all its bytes, so the reply "got ping" shows
  // that stderr is drained while the test waits on stdout.
  SpawnOptions o = sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; read x; echo got $x");
  o.stderr_cap = 100;
  Child child = Child::spawn(o);
  EXPECT_EQ(child.write("ping\n", Clock::now() + 5s), Child::WriteStatus::kOk);
  const auto r = child.read_line(Clock::now() + 10s);
  EXPECT_EQ(r.status, Child::ReadStatus::kLine);
  EXPECT_EQ(r.line, "got ping");
  EXPECT_EQ(child.stderr_text(), std::string(100, 'e'));
  EXPECT_TRUE(child.stderr_truncated());
}

TEST(ProcessChild, StderrIsHandedOutInPiecesWhileTheChildRunsWithinTheKeptHead) {
  SpawnOptions o = sh("printf one >&2; read x; printf 'two-and-more' >&2; read y");
  // Seven bytes hold "one" (3) and the first four of the second text, "two-".
  o.stderr_cap = 7;
  Child child = Child::spawn(o);
  auto take_when_ready = [&child] {
    const auto deadline = Clock::now() + 5s;
    std::string chunk;
    while (chunk.empty() && Clock::now() < deadline) {
      child.pump(Clock::now() + 50ms);
      chunk = child.take_stderr_chunk();
    }
    return chunk;
  };
  EXPECT_EQ(take_when_ready(), "one");
  EXPECT_EQ(child.take_stderr_chunk(), "");
  EXPECT_EQ(child.write("go\n", Clock::now() + 5s), Child::WriteStatus::kOk);
  EXPECT_EQ(take_when_ready(), "two-");  // the rest is beyond the kept head
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stderr_text(), "onetwo-");
  child.stop(100ms);
}

TEST(ProcessChild, WriteToAChildThatStoppedReadingReportsClosed) {
  // The shell closes its own stdin but lives on. Its 5 s sleep outlasts the pause plus the 3 s
  // write deadline, so kClosed cannot come from the child's exit.
  Child child = Child::spawn(sh("exec 0<&-; sleep 5"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child.write(std::string(200000, 'x'), Clock::now() + 3s), Child::WriteStatus::kClosed);
}

TEST(ProcessChild, StopTerminatesGroupAndIsIdempotent) {
  Child child = Child::spawn(sh("sleep 300"));
  EXPECT_TRUE(child.running());
  const auto start = Clock::now();
  const ExitStatus first = child.stop(1s);
  EXPECT_LT(seconds_since(start), 1.0);  // SIGTERM suffices, no wait for the kill
  EXPECT_EQ(first.signal, SIGTERM);
  EXPECT_FALSE(child.running());
  // The process is already gone, so a repeated stop has to report the status of the first one.
  EXPECT_EQ(child.stop().signal, SIGTERM);
}

}  // namespace
}  // namespace quorvia::process
