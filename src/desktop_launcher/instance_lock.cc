/*
 * Keeps one process at a time in possession of a lock file, with ownership tied to an open
 * descriptor. try_acquire takes the lock before it writes the pid, and acquire_macos_instance_lock
 * parks the result in a mutex-guarded static.
 */
#include "desktop_launcher/instance_lock.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "desktop_launcher/launcher.h"

namespace quorvia::desktop_launcher {

std::filesystem::path instance_lock_path(const std::filesystem::path& dir) {
  return dir / (std::string(kAppId) + ".lock");
}

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  std::optional<fs::FileLock> lock = fs::FileLock::try_acquire(instance_lock_path(dir));
  if (!lock) return std::nullopt;
  const std::string pid = std::to_string(static_cast<long long>(::getpid()));
  // The pid does not decide ownership: a short or failed write still returns the lock. Truncating
  // drops older digits, as "123" written over "98765" would otherwise read "12365".
  if (::pwrite(lock->fd(), pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    (void)::ftruncate(lock->fd(), static_cast<off_t>(pid.size()));
    (void)::fsync(lock->fd());
  }
  return InstanceLock(std::move(*lock));
}

bool acquire_macos_instance_lock(bool dock_shell, const std::filesystem::path& dir) {
  if (!dock_shell) return true;
  // Held for the life of the process, never released by the program.
  static std::mutex mutex;
  static std::optional<InstanceLock>& held = *new std::optional<InstanceLock>();
  std::lock_guard<std::mutex> lock(mutex);
  // A repeat call must stop here, because a second open of the file would be refused by our own
  // lock.
  if (held) return true;
  try {
    held = InstanceLock::try_acquire(dir);
  } catch (const std::system_error&) {
    return true;  // no advisory lock to be had here: nothing serialises the start
  }
  return held.has_value();
}

}  // namespace quorvia::desktop_launcher
