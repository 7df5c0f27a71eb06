#include "desktop_launcher/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "desktop_launcher/launcher.h"

namespace quorvia::desktop_launcher {

std::filesystem::path instance_lock_path(const std::filesystem::path& dir) {
  return dir / (std::string(APP_ID) + ".lock");
}

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = instance_lock_path(dir);
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "flock " + path.string());
  }
  const std::string pid = std::to_string(static_cast<long long>(::getpid()));
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    (void)::ftruncate(fd.get(), static_cast<off_t>(pid.size()));
    (void)::fsync(fd.get());
  }
  return InstanceLock(std::move(fd), path);
}

bool acquire_macos_instance_lock(bool dock_shell, const std::filesystem::path& dir) {
  if (!dock_shell) return true;
  // Held for the life of the process, never released by the program.
  static std::mutex mutex;
  static std::optional<InstanceLock>& held = *new std::optional<InstanceLock>();
  std::lock_guard<std::mutex> lock(mutex);
  if (held) return true;
  try {
    held = InstanceLock::try_acquire(dir);
  } catch (const std::system_error&) {
    return true;  // no advisory lock to be had here: nothing serialises the start
  }
  return held.has_value();
}

}  // namespace quorvia::desktop_launcher
