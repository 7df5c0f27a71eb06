// Test support for the self-updater on a machine without disk images or code signatures: the stand-ins for the
// platform tools built from tests/platform_tools (an "image" is a ZIP archive that attach unpacks into the mount
// point keeping modes, times and links; detach empties it; the "signature" is the list of SHA-256 digests of every
// file and link of a bundle in Contents/_CodeSignature/CodeResources), application bundles whose MacOS/quorvia is
// a script that notes its start, and a context that points everything into one temporary folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/temp_dir.h"
#include "app/updater/context.h"

namespace quorvia::testing {

enum class ToolBehaviour { kWorks, kFails, kHangs };

// Writes an executable script (mode 0755) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// hdiutil stand-in: a script at `path` that appends each call's arguments to `<path>.calls` and runs the built
// hdiutil program; kFails exits 1 with "attach failed" on attach; kHangs sleeps on every call first.
std::filesystem::path write_fake_hdiutil(const std::filesystem::path& path,
                                         ToolBehaviour behaviour = ToolBehaviour::kWorks);
// codesign stand-in (--verify --strict B and --sign - B as above): the built program itself, no script.
std::filesystem::path fake_codesign();

// Makes <parent>/<name> with Contents/Info.plist (CFBundleShortVersionString = version), Contents/MacOS/quorvia
// (a script appending "<version> <args>" to `start_log`), a read-only resource file, a link and fixed times.
// Signed with the codesign stand-in when `codesign` is given.
std::filesystem::path make_bundle(const std::filesystem::path& parent, const std::string& name,
                                  const std::string& version, const std::filesystem::path& start_log,
                                  const std::filesystem::path& codesign = {});

// One entry of a ZIP written by write_unix_zip: `mode` is the whole Unix mode (its type bits say folder, file or
// link) kept in the external attributes; a link's `data` is its target text, a folder's is ignored. Without
// `mtime` the entry keeps libzip's own time and no extended timestamp.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0;
  std::optional<std::time_t> mtime;
};

// Writes `entries` in order to a ZIP at `path` (replacing it); throws std::runtime_error when libzip fails.
void write_unix_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// A ZIP "image" (Unix modes in the external attributes, modification times, links as their target text) of everything
// in `folder` (the bundles at its top level), written through write_unix_zip to <folder>.zip beside it; returns its
// bytes.
std::string make_image(const std::filesystem::path& folder);

// One temporary world: data/, Applications/Quorvia.app (version 1.4.0, signed), tools/ with the hdiutil stand-in,
// the built codesign stand-in, and a context on it (frozen, version 1.4.0, plenty of free space, one volume,
// writable, quick delays).
struct UpdateWorld {
  TempDir temp{"quorvia-update"};
  std::filesystem::path data_dir;
  std::filesystem::path installed_app;
  std::filesystem::path start_log;
  std::filesystem::path hdiutil;
  std::filesystem::path codesign;
  updater::UpdaterContext ctx;

  UpdateWorld();
};

}  // namespace quorvia::testing
