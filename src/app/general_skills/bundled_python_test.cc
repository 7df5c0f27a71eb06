/*
 * Checks the derived interpreter path for each platform layout, using made-up platforms so that
 * all cases run on any one system.
 */
#include "app/general_skills/bundled_python.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvia::general_skills {
namespace {

TEST(BundledPythonTest, RuntimeFolderBesideTheExecutable) {
  struct Case {
    paths::Os os;
    const char* executable;
    const char* want;
  };
  // The third case sits in a MacOS folder whose parent is not Contents, so it must not be treated
  // as a bundle.
  const std::vector<Case> cases = {
      {paths::Os::kLinux, "/opt/quorvia/quorvia", "/opt/quorvia/runtime/bin/python3"},
      {paths::Os::kMacOS, "/Applications/Q.app/Contents/MacOS/quorvia",
       "/Applications/Q.app/Contents/Resources/runtime/bin/python3"},
      {paths::Os::kMacOS, "/opt/q/MacOS/quorvia", "/opt/q/MacOS/runtime/bin/python3"},
      {paths::Os::kWindows, "/c/Program Files/Q/quorvia.exe", "/c/Program Files/Q/runtime/python.exe"},
  };
  for (const Case& c : cases) {
    paths::Platform platform;
    platform.os = c.os;
    platform.executable = c.executable;
    EXPECT_EQ(bundled_python(platform), std::filesystem::path(c.want)) << c.executable;
  }
}

}  // namespace
}  // namespace quorvia::general_skills
