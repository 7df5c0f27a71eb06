/*
 * Runs the interpreter as a child process and collects its standard output through a pipe. The
 * order matters: the output is read to its end before the child is waited for, because a child
 * facing a full pipe would never exit.
 */
#include "app/testing/python.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorvia::testing {

std::string run_python(const std::vector<std::string>& args) {
  static constexpr const char* kPython = "/usr/bin/python3";
  // argv is built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> copy = args;
  std::string exe = kPython;
  // These pointers lead into exe and copy, which must stay unchanged until execv.
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ADD_FAILURE() << "fork failed";
    return "";
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now; while it stayed open, read would never report the
  // end.
  std::string result;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) {
      result.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed execv also lands here, as exit code 127. The output read so far is still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed; is python3-cryptography installed?";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

}  // namespace quorvia::testing
