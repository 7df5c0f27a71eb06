// The macOS instance lock: an exclusive, non-blocking advisory lock on "ai.quorvia.desktop.lock" in the temporary
// folder, holding the owner's process id. Two Dock launchers started at once are serialised by it. The descriptor
// is close-on-exec, so the lock also ends when the process replaces itself with a fresh copy of the program.
#pragma once

#include <filesystem>
#include <optional>

#include "app/common/fs.h"

namespace quorvia::desktop_launcher {

class InstanceLock {
 public:
  // The lock file in `dir`: opened for writing (created, emptied), locked, our pid written at its start. nullopt
  // when another open file holds the lock; std::system_error when the file cannot be opened or locked at all.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return lock_.path(); }

 private:
  explicit InstanceLock(fs::FileLock lock) : lock_(std::move(lock)) {}
  fs::FileLock lock_;  // the lock lives as long as this descriptor
};

std::filesystem::path instance_lock_path(const std::filesystem::path& dir);

// True when this process may go on starting: outside the Dock shell at once, and where no advisory lock can be
// had; otherwise when the lock was taken, in which case it is kept for the rest of the process's life.
bool acquire_macos_instance_lock(bool dock_shell, const std::filesystem::path& dir);

}  // namespace quorvia::desktop_launcher
