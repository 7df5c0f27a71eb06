// The platform's disk-image and signature tools, run by path with their documented arguments (hdiutil attach and
// detach, codesign --verify --strict), and the bundle facts the updater reads (its root, its version). The tool
// paths and time-outs come from the context, so a test can put programs of its own there.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/updater/context.h"

namespace quorvia::updater {

// A tool run that went past its time-out (it was stopped).
class ToolTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolOutcome {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
  // The trimmed error output, else the trimmed standard output, else "exit={code}".
  std::string detail() const;
};

// Runs the tool with PATH and HOME only; throws ToolTimeout past `timeout`, process::SpawnError when it cannot
// start.
ToolOutcome run_tool(const UpdaterContext& ctx, const std::filesystem::path& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout);

// hdiutil attach -nobrowse -readonly -mountpoint M IMAGE; throws std::runtime_error "hdiutil attach 失敗:…".
void attach_image(const UpdaterContext& ctx, const std::filesystem::path& image, const std::filesystem::path& mount);

// hdiutil detach up to `tries` times (a pause after each failed try but the last), then once with -force. A tool
// that exits with an error only logs; one that passes its time-out throws ToolTimeout.
void detach_image(const UpdaterContext& ctx, const std::filesystem::path& mount, int tries = 3);

// codesign --verify --strict B; nullopt when it passes, else the reason (its error output, or why it could not run).
std::optional<std::string> codesign_problem(const UpdaterContext& ctx, const std::filesystem::path& bundle);

// CFBundleShortVersionString of B/Contents/Info.plist; nullopt when the value is not text. Throws
// std::runtime_error when the property list cannot be read.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// The path itself or its nearest ancestor whose name ends in ".app".
std::optional<std::filesystem::path> find_bundle_root(const std::filesystem::path& path);

}  // namespace quorvia::updater
