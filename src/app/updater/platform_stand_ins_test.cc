// The test machine's stand-ins for the disk-image and signature tools: an image that tries to write outside its
// mount point is refused with nothing written, and a signature notices every changed, added or removed file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/common/process.h"
#include "app/testing/temp_dir.h"
#include "app/testing/update_fixtures.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;

// One archive member before its Unix mode is chosen; write_zip derives that mode from the link
// flag alone.
struct Entry {
  std::string name;
  std::string data;
  bool link = false;  // data is the link's target
};

stdfs::path tool(const char* name) { return stdfs::path(QUORVIA_TEST_BINARY_DIR) / "platform_tools" / name; }

void write_zip(const stdfs::path& path, const std::vector<Entry>& entries) {
  std::vector<testing::ZipEntry> zipped;
  for (const Entry& e : entries) {
    // The file-type bits of the mode are what make an archive member a symbolic link, with its
    // data read as the target; without S_IFLNK the link cases would unpack as plain files.
    zipped.push_back({e.name, e.data, e.link ? (S_IFLNK | 0777u) : (S_IFREG | 0644u), std::nullopt});
  }
  testing::write_unix_zip(path, zipped);
}

// A run without an exit code becomes -1, so it cannot pass for success.
int run_tool(const std::vector<std::string>& argv) {
  process::RunOptions options;
  options.spawn.argv = argv;
  options.spawn.env = {{"PATH", "/usr/bin:/bin"}};
  return process::run(options).status.exit_code.value_or(-1);
}

// is_empty throws when the folder is missing, so this also requires the mount point itself to be
// left in place.
bool empty_folder(const stdfs::path& folder) { return stdfs::is_empty(folder); }

TEST(PlatformStandIns, AnImageReachingOutsideItsMountPointIsRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // Four cases put a harmless member first. A tool that checked members one by one while unpacking
  // would leave that one behind, and the empty-mount check would catch it.
  const Case cases[] = {
      {"absolute name", {{"Quorvia.app/ok", "x"}, {"/tmp/quorvia-pwned-absolute", "x"}}},
      {"parent step", {{"Quorvia.app/ok", "x"}, {"Quorvia.app/../../pwned", "x"}}},
      {"escaping link", {{"Quorvia.app/ok", "x"}, {"esc", "../../outside", true}}},
      {"absolute link", {{"Quorvia.app/ok", "x"}, {"esc", "/etc", true}}},
      {"write through a link", {{"esc", "..", true}, {"esc/pwned", "x"}}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("quorvia-image");
    // Two levels under the temporary folder keep the relative escapes inside it: from a/mount,
    // "Quorvia.app/../../pwned" and "esc/pwned" both land on a/pwned, and "../../outside" points
    // beside a.
    const stdfs::path mount = dir / "a" / "mount";
    stdfs::create_directories(mount);
    write_zip(dir / "image.zip", c.entries);
    EXPECT_NE(run_tool({tool("hdiutil"), "attach", "-nobrowse", "-readonly", "-mountpoint", mount,
                        (dir / "image.zip").string()}),
              0)
        << c.name;
    EXPECT_TRUE(empty_folder(mount)) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "pwned")) << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "a" / "pwned")) << c.name;
    EXPECT_FALSE(stdfs::exists("/tmp/quorvia-pwned-absolute")) << c.name;
  }
}

TEST(PlatformStandIns, ASignatureNoticesEveryChangedAddedOrRemovedFile) {
  struct Case {
    const char* name;
    // A plain function pointer, so the changes are lambdas without captures and get the bundle as
    // their argument.
    void (*change)(const stdfs::path& bundle);
  };
  const auto write = [](const stdfs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const Case cases[] = {
      {"changed", [](const stdfs::path& b) { std::ofstream(b / "Contents" / "MacOS" / "quorvia") << "other"; }},
      {"added", [](const stdfs::path& b) { std::ofstream(b / "Contents" / "extra") << "x"; }},
      {"removed", [](const stdfs::path& b) { stdfs::remove(b / "Contents" / "Info.plist"); }},
  };
  for (const Case& c : cases) {
    // Each case signs a fresh bundle, so one case's change cannot make the next one fail.
    testing::TempDir dir("quorvia-sign");
    const stdfs::path bundle = dir / "Quorvia.app";
    stdfs::create_directories(bundle / "Contents" / "MacOS");
    write(bundle / "Contents" / "MacOS" / "quorvia", "#!/bin/sh\n");
    write(bundle / "Contents" / "Info.plist", "<plist/>");
    // The test stops here if signing fails, because a later refusal would then say nothing about
    // the change.
    ASSERT_EQ(run_tool({tool("codesign"), "--sign", "-", bundle}), 0);
    // The untouched bundle has to verify first; only then can the failure after the change be put
    // down to the change.
    EXPECT_EQ(run_tool({tool("codesign"), "--verify", "--strict", bundle}), 0) << c.name;
    c.change(bundle);
    EXPECT_NE(run_tool({tool("codesign"), "--verify", "--strict", bundle}), 0) << c.name;
  }
}

}  // namespace
}  // namespace quorvia::updater
