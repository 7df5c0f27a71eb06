/*
 * Checks the folder functions against hand-built Platform values, so Linux, macOS and Windows
 * rules all run on one machine. The fixture places the home folder under a temporary root and
 * answers environment lookups from a map. The user_data_dir tests create real folders there and
 * look at path, mode and failure, while app_root and resource_dir only compute paths and need no
 * folder for their results. The last test alone reads the platform of the running process.
 */
#include "app/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/testing/temp_dir.h"
#include "app/testing/shapes.h"

namespace quorvia::paths {
namespace {

namespace stdfs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  // create_directory makes one level only, so the root must exist by now; as a fixture member it
  // is built before SetUp runs.
  void SetUp() override { stdfs::create_directory(root_ / "home"); }

  Platform platform(Os os, std::map<std::string, std::string> env = {}) {
    Platform p;
    p.os = os;
    p.home = root_ / "home";
    // The map moves into the closure, so a Platform stays usable after this call returns. A name
    // not in the map gives nullopt, and variables set on the test machine never show through.
    p.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }

  testing::TempDir root_{"quorvia-paths"};
};

TEST_F(PathsTest, UserDataDirPerSystemIsCreated) {
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    stdfs::path expected;  // relative to the temp root
  };
  // The values are trimmed first, so blanks around a path vanish and a value of blanks alone falls
  // back to the default. "~/data/q" loses its first two characters and the rest is joined to home;
  // "~" alone is home itself.
  const std::vector<Case> cases = {
      {Os::kLinux, {}, "home/.local/share/Quorvia"},
      {Os::kMacOS, {}, "home/Library/Application Support/Quorvia"},
      {Os::kWindows, {}, "home/Quorvia"},
      {Os::kWindows, {{"APPDATA", (root_ / "roaming").string()}}, "roaming/Quorvia"},
      {Os::kLinux, {{"VARNAK_DATA_DIR", "  " + (root_ / "custom" / "deep").string() + "\t"}}, "custom/deep"},
      {Os::kMacOS, {{"VARNAK_DATA_DIR", "   "}}, "home/Library/Application Support/Quorvia"},
      {Os::kLinux, {{"VARNAK_DATA_DIR", "~/data/q"}}, "home/data/q"},
      {Os::kWindows, {{"VARNAK_DATA_DIR", "~"}}, "home"},
  };
  for (const Case& c : cases) {
    stdfs::path dir = user_data_dir(platform(c.os, c.env));
    EXPECT_EQ(dir, root_ / c.expected);
    EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
  }
}

TEST_F(PathsTest, UserDataDirIsRecreatedOnEveryCall) {
  Platform p = platform(Os::kLinux, {{"VARNAK_DATA_DIR", (root_ / "d").string()}});
  stdfs::path dir = user_data_dir(p);
  // Removing the folder between two calls shows that the result is not cached: the second call has
  // to create it again.
  stdfs::remove_all(dir);
  EXPECT_EQ(user_data_dir(p), dir);
  EXPECT_TRUE(stdfs::is_directory(dir));
}

using testing::mode_of;
using testing::ScopedUmask;

TEST_F(PathsTest, UserDataDirMadeHereIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
  // With a fixed umask the modes can be predicted: ordinary parents get 0777 & ~022 = 0755,
  // whatever the caller's umask was.
  ScopedUmask umask(022);
  const stdfs::path made = user_data_dir(platform(Os::kLinux));
  EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(made.parent_path()), 0755u) << "parents are ordinary folders";

  // A path ending in a slash has no filename, and its parent_path is the folder itself. Unless the
  // slash is dropped first, "s" would be made as an ordinary parent and miss its 0700.
  const stdfs::path slashed = user_data_dir(platform(Os::kLinux, {{"VARNAK_DATA_DIR", (root_ / "s").string() + "/"}}));
  EXPECT_EQ(mode_of(root_ / "s"), 0700u) << slashed;

  const stdfs::path shared = root_ / "shared";
  stdfs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  // An existing folder returns early, before mkdir and chmod, so 0755 must survive.
  user_data_dir(platform(Os::kLinux, {{"VARNAK_DATA_DIR", shared.string()}}));
  EXPECT_EQ(mode_of(shared), 0755u);
}

TEST_F(PathsTest, UserDataDirFailsWhenItCannotBeCreated) {
  stdfs::path file = root_.write_file("a-file", "x");
  // The parent of "below" is a regular file, so no folder can be made under it. A filesystem_error
  // would pass as well, as it derives from std::system_error.
  Platform p = platform(Os::kLinux, {{"VARNAK_DATA_DIR", (file / "below").string()}});
  EXPECT_THROW(user_data_dir(p), std::system_error);
}

TEST_F(PathsTest, DevelopmentRootsAreInTheSourceTree) {
  Platform p = platform(Os::kMacOS);
  p.source_tree = root_ / "tree";
  EXPECT_EQ(app_root(p), root_ / "tree" / "src");
  EXPECT_EQ(resource_dir(p), root_ / "tree" / "resources");

  // With source_tree left empty the compiled-in QUORVIA_SOURCE_DIR is used, so that tree must
  // still be on disk for the check of src/app.
  Platform built_here = platform(Os::kLinux);
  EXPECT_EQ(app_root(built_here), stdfs::path(QUORVIA_SOURCE_DIR) / "src");
  EXPECT_TRUE(stdfs::is_directory(app_root(built_here) / "app"));
}

TEST_F(PathsTest, InstalledRoots) {
  Platform mac = platform(Os::kMacOS);
  mac.frozen = true;
  // Two parent_path steps lead from the program through MacOS to Contents, and Resources is added
  // there.
  mac.executable = "/Applications/Quorvia.app/Contents/MacOS/Quorvia";
  EXPECT_EQ(app_root(mac), "/Applications/Quorvia.app/Contents/Resources");
  EXPECT_EQ(resource_dir(mac), "/Applications/Quorvia.app/Contents/Resources");

  for (Os os : {Os::kWindows, Os::kLinux}) {
    Platform p = platform(os);
    p.frozen = true;
    p.executable = "/opt/quorvia/quorvia";
    EXPECT_EQ(app_root(p), "/opt/quorvia");
    EXPECT_EQ(resource_dir(p), "/opt/quorvia");
  }
}

TEST_F(PathsTest, CurrentPlatformOfThisBuild) {
  const Platform& p = current_platform();
  EXPECT_EQ(p.os, Os::kLinux);
#if defined(QUORVIA_FROZEN) && QUORVIA_FROZEN
  EXPECT_TRUE(is_frozen());
#else
  EXPECT_FALSE(is_frozen());
  EXPECT_EQ(resource_dir(), stdfs::path(QUORVIA_SOURCE_DIR) / "resources");
#endif
  // A failed read of /proc/self/exe leaves an empty path, which is not absolute and so fails here
  // too.
  EXPECT_TRUE(p.executable.is_absolute());
}

}  // namespace
}  // namespace quorvia::paths
