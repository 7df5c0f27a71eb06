/*
 * Exercises the install secret against real files in temporary folders, from creation and trimming
 * to replacement and removal, and then the keys made from it. Returned values are compared with
 * the file's content, because the file is the record that concurrent callers must agree on. Two
 * tests start eight callers together, as threads and as forked processes, and expect a single
 * value. The later tests cover the choice between a configured secret and the file, the prepared
 * HMAC key, and the kept key when the file changes under it.
 */
#include "app/security/install_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/testing/temp_dir.h"

namespace quorvia::security {
namespace {

using testing::TempDir;

std::filesystem::path secret_file(const TempDir& dir) { return dir.path() / "install-secret"; }

// Keeps just the nine permission bits, so the result compares directly with an octal mode. A
// failed stat is recorded as a test failure and yields 0 from the zeroed struct.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(InstallSecretTest, CreatesOwnerOnly64CharSecretAndReusesIt) {
  TempDir dir;
  const std::string first = get_or_create_install_secret(dir.path());
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(file_mode(secret_file(dir)), 0600u);
  EXPECT_EQ(fs::read_file(secret_file(dir)).value(), first);
  EXPECT_EQ(get_or_create_install_secret(dir.path()), first);
}

TEST(InstallSecretTest, ReadsTrimmedAndReplacesEmptyFile) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the text has reached the file
  // before the next line reads it.
  std::ofstream(secret_file(dir)) << "  given-value\n";
  EXPECT_EQ(get_or_create_install_secret(dir.path()), "given-value");

  // Whitespace alone trims to nothing, so this counts as an empty file although it holds two
  // bytes.
  std::ofstream(secret_file(dir), std::ios::trunc) << " \n";
  const std::string replaced = get_or_create_install_secret(dir.path());
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(fs::read_file(secret_file(dir)).value(), replaced);
  // The stream created this file with the process's default mode, normally wider than 0600, so the
  // replacement must narrow it.
  EXPECT_EQ(file_mode(secret_file(dir)), 0600u);
}

TEST(InstallSecretTest, CreatesMissingDataFolder) {
  TempDir dir;
  const std::filesystem::path nested = dir.path() / "a" / "b";
  EXPECT_EQ(get_or_create_install_secret(nested).size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(nested / "install-secret"));
}

TEST(InstallSecretTest, RacingThreadsShareOneValue) {
  TempDir dir;
  // Sized before the threads start: each thread writes its own element through a reference, which
  // a growing vector would invalidate.
  std::vector<std::string> values(8);
  std::vector<std::thread> threads;
  for (std::string& v : values) threads.emplace_back([&dir, &v] { v = get_or_create_install_secret(dir.path()); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u);
  EXPECT_EQ(fs::read_file(secret_file(dir)).value(), values.front());
}

// Processes that start at once must all end up with the winner's value.
TEST(InstallSecretTest, RacingProcessesShareOneValue) {
  TempDir dir;
  constexpr int kChildren = 8;
  // Nothing is ever written to this pipe. Children block reading it until its last write end
  // closes, which is why each child first closes its inherited copy; otherwise the read would
  // never return.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      std::string value;
      // An exception must not unwind into the child's copy of the test runner, so it becomes exit
      // code 2, which the parent reports as a failure.
      try {
        value = get_or_create_install_secret(dir.path());
      } catch (...) {
        ::_exit(2);
      }
      (void)!::write(out[1], value.data(), value.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent's write end is closed before the next fork, so no later child inherits it and
    // this child's exit alone ends the read below.
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::set<std::string> values;
  for (auto [pid, fd] : children) {
    std::string value;
    char buf[128];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) value.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    values.insert(value);
  }
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->size(), 64u);
  EXPECT_EQ(fs::read_file(secret_file(dir)).value(), *values.begin());
}

TEST(EffectiveSecretTest, ConfiguredSecretWinsAndLeavesNoFile) {
  TempDir dir;
  EXPECT_EQ(resolve_effective_secret("my-secret", dir.path()), "my-secret");
  EXPECT_FALSE(std::filesystem::exists(secret_file(dir)));
}

TEST(EffectiveSecretTest, DefaultOrEmptySettingUsesInstallSecret) {
  TempDir dir;
  // The built-in default and the empty setting must both lead to the same file, so the second call
  // finds the value the first one created.
  const std::string by_default = resolve_effective_secret(config::kDefaultAppSecret, dir.path());
  EXPECT_EQ(by_default.size(), 64u);
  EXPECT_EQ(resolve_effective_secret("", dir.path()), by_default);
  EXPECT_EQ(effective_secret(SecretContext(std::string(config::kDefaultAppSecret), dir.path())), by_default);
}

TEST(EffectiveSecretTest, PreparedKeySignsAsHmacDoes) {
  // SHA-256 works on 64-byte blocks, and HMAC zero-pads a key up to that size but hashes a longer
  // one first. Lengths 63, 64 and 65 sit on both sides of that switch.
  for (const std::size_t length : {0u, 1u, 43u, 63u, 64u, 65u, 200u}) {
    std::string secret(length, 'k');
    // Letters cycle by position (index 25 is 'z', 26 is 'a' again), so misplaced key bytes would
    // change the result.
    for (std::size_t i = 0; i < length; ++i) secret[i] = static_cast<char>('a' + i % 26);
    const SecretKey key(secret);
    for (const std::string& message : std::vector<std::string>{"", "abc", std::string(300, 'm')}) {
      const std::array<unsigned char, 32> mac = key.hmac_sha256(message);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.data()), mac.size()), enc::hmac_sha256(secret, message))
          << "key of " << length << " bytes";
    }
  }
}

// The file is the one record of the value: whatever changes it, the next use sees it, also when the value it
// replaces was kept from a file long unchanged.
TEST(EffectiveSecretTest, AChangedFileIsUsedAtOnce) {
  TempDir dir;
  const SecretContext ctx(std::string(config::kDefaultAppSecret), dir.path());
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  std::ofstream(secret_file(dir)) << a;
  EXPECT_EQ(effective_secret_key(ctx)->text(), a);
  // Rewritten in place with as many bytes, within the same moment as the write before.
  std::ofstream(secret_file(dir), std::ios::trunc) << b;
  // Size and file are unchanged and the time stamp may be too, so only reading the content again
  // can reveal the new value.
  EXPECT_EQ(effective_secret_key(ctx)->text(), b);
  // Once the file has settled the value is kept; a rewrite in place still shows at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(effective_secret_key(ctx)->text(), b);
  EXPECT_EQ(effective_secret_key(ctx)->text(), b);
  std::ofstream(secret_file(dir), std::ios::trunc) << c;
  EXPECT_EQ(effective_secret_key(ctx)->text(), c);
  // Replaced by another file, then removed: a new value is made.
  fs::write_file_atomic(secret_file(dir), a);
  EXPECT_EQ(effective_secret(ctx), a);
  std::filesystem::remove(secret_file(dir));
  const std::string made = effective_secret(ctx);
  EXPECT_EQ(made.size(), 64u);
  EXPECT_NE(made, a);
  EXPECT_EQ(fs::read_file(secret_file(dir)).value(), made);
  // Another folder is another secret; a configured secret reads no file.
  TempDir other;
  EXPECT_NE(effective_secret(SecretContext(std::string(config::kDefaultAppSecret), other.path())), made);
  // The folder still holds an install-secret here, so this also shows that a configured value
  // takes precedence over an existing file.
  EXPECT_EQ(effective_secret_key(SecretContext("configured", dir.path()))->text(), "configured");
}

}  // namespace
}  // namespace quorvia::security
