// Test support for the security tests: a private temporary data folder and a shell-free runner of Debian's
// python3 for cross-checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/common/ids.h"

namespace quorvia::security::test_util {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("quorvia-security-" + uuid4_hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs /usr/bin/python3 with the given argv (no shell) and returns its standard output; fails the test when
// python exits non-zero.
inline std::string run_python(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string exe = "/usr/bin/python3";
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string result;
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  while ((n = ::read(out[0], buf.data(), buf.size())) > 0) result.append(buf.data(), static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed; is python3-cryptography installed?";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

}  // namespace quorvia::security::test_util
