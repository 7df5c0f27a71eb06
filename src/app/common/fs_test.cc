/*
 * Tests the file helpers against a real temporary directory: atomic replacement, exclusive
 * creation, file locks, reading, folder creation and home-path expansion. The fixture counts what
 * a test leaves in its directory and reads permission bits back through stat. Where the behaviour
 * depends on separate processes, a test forks children that report through exit codes or a pipe,
 * and the parent checks both those reports and the files on disk.
 */
#include "app/common/fs.h"

#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "app/testing/temp_dir.h"

namespace quorvia::fs {
namespace {

class CommonFs : public ::testing::Test {
 protected:
  // Counts direct children, folders included, without descending, so a stray temporary file beside
  // the target shows up as an extra entry.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator()));
  }
  // The mask drops the file-type bits of st_mode, so the result compares directly with a value
  // such as 0600u.
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  testing::TempDir dir_{"quorvia-common-fs"};
};

TEST_F(CommonFs, AtomicWriteIsOwnerOnlyAndReplaces) {
  const stdfs::path p = dir_ / "secret.json";
  write_file_atomic(p, "first");
  EXPECT_EQ(read_file(p), "first");
  EXPECT_EQ(mode_of(p), 0600u);
  // The explicit length carries the content past the embedded NUL, where a plain C string would
  // end.
  write_file_atomic(p, std::string("二\0nd", 5));
  EXPECT_EQ(read_file(p), std::string("二\0nd", 5));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(CommonFs, AtomicWriteModeIgnoresUmask) {
  const stdfs::path p = dir_ / "shared.txt";
  // The umask belongs to the whole process, so it is changed in a child. Applied to 0644, a umask
  // of 077 would leave 0600, which the last check would catch.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::umask(077);
    // An exception must not unwind into the test runner's copy in the child; it becomes exit code
    // 2 instead.
    try {
      write_file_atomic(p, "x", 0644);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_of(p), 0644u);
}

TEST_F(CommonFs, AtomicWriteFailureThrowsAndLeavesNothing) {
  EXPECT_THROW(write_file_atomic(dir_ / "missing" / "f.txt", "x"), std::system_error);
  stdfs::create_directory(dir_ / "taken");
  EXPECT_THROW(write_file_atomic(dir_ / "taken", "x"), std::system_error);  // cannot rename a file over a folder
  // The one entry is the folder "taken": neither failed write left a temporary file.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(CommonFs, AtomicWriteOfALongFileName) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "名";  // 240 bytes: a longer temporary name would exceed NAME_MAX
  write_file_atomic(dir_ / name, "x");
  EXPECT_EQ(read_file(dir_ / name), "x");
  EXPECT_TRUE(create_file_exclusive(dir_ / (name + "!"), "y"));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(CommonFs, CreateExclusiveOnlyOnce) {
  const stdfs::path p = dir_ / "once.txt";
  EXPECT_TRUE(create_file_exclusive(p, "a"));
  EXPECT_FALSE(create_file_exclusive(p, "b"));
  EXPECT_EQ(read_file(p), "a");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(CommonFs, CreateExclusiveRaceHasOneWinner) {
  const stdfs::path p = dir_ / "lock.json";
  constexpr int kRacers = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child closes its inherited write end, since a copy left open would keep the read below
    // from seeing the end of the pipe.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together once the pipe closes
      // Exit codes: 0 created the file, 1 found it taken, 3 threw. A 3 counts as neither winner
      // nor loser, so the totals below expose it.
      int code = 3;
      try {
        code = create_file_exclusive(p, "racer " + std::to_string(i)) ? 0 : 1;
      } catch (...) {
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int winners = 0, losers = 0, winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) {
      ++winners;
      winner = i;
    } else if (WEXITSTATUS(status) == 1) {
      ++losers;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kRacers - 1);
  EXPECT_EQ(read_file(p), "racer " + std::to_string(winner));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(CommonFs, FileLockIsExclusiveAndFreedOnRelease) {
  const stdfs::path p = dir_ / "worker.lock";
  {
    std::optional<FileLock> held = FileLock::try_acquire(p);
    ASSERT_TRUE(held.has_value());
    // The refusal comes within one process, so the lock has to belong to the open file and not to
    // the process.
    EXPECT_FALSE(FileLock::try_acquire(p).has_value()) << "a second open file is refused while the first holds it";
    // A child blocks in acquire() until the holder lets go.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      ::close(held->fd());  // the inherited copy shares the holder's lock: only the parent's copy may hold it
      FileLock mine = FileLock::acquire(p);
      (void)!::write(done[1], "x", 1);
      ::_exit(0);
    }
    ::close(done[1]);
    struct timeval none {};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(done[0], &set);
    none.tv_usec = 200000;
    // A result of 0 means 200 ms went by without the child's byte, so it is still blocked.
    EXPECT_EQ(::select(done[0] + 1, &set, nullptr, nullptr, &none), 0) << "the child waits while the lock is held";
    held.reset();
    char c = 0;
    EXPECT_EQ(::read(done[0], &c, 1), 1);
    ::close(done[0]);
    int status = 0;
    // The child leaves through _exit without running the destructor of its lock, so it holds the
    // lock until it is gone; the check after this block depends on this wait.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(FileLock::try_acquire(p).has_value()) << "free again once the child exited";
  EXPECT_THROW(FileLock::try_acquire(dir_ / "missing" / "x.lock"), std::system_error);
}

TEST_F(CommonFs, ReadFileAndEnsureDir) {
  EXPECT_FALSE(read_file(dir_ / "nope").has_value());
  EXPECT_FALSE(read_file(dir_.path()).has_value());
  ensure_dir(dir_ / "a" / "b");
  ensure_dir(dir_ / "a" / "b");
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b"));
  write_file_atomic(dir_ / "file", "");
  // An empty file gives an engaged, empty string, unlike the missing file and the folder above,
  // which give no value.
  EXPECT_EQ(read_file(dir_ / "file"), "");
  EXPECT_THROW(ensure_dir(dir_ / "file"), std::system_error);
}

TEST(CommonFsPaths, ExpandUser) {
  const std::string home = home_dir().string();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(expand_user("~").string(), home);
  // With "/" as home, plain joining would give "//x/y", so the expected prefix is dropped.
  EXPECT_EQ(expand_user("~/x/y").string(), (home == "/" ? "" : home) + "/x/y");
  EXPECT_EQ(expand_user("/abs/~").string(), "/abs/~");
  EXPECT_EQ(expand_user("rel").string(), "rel");
  EXPECT_EQ(expand_user("~other/x").string(), "~other/x");
}

}  // namespace
}  // namespace quorvia::fs
