/*
 * Fills an UpdaterContext from the running process and supplies the system calls behind its
 * function members. The quit handler is process-wide state behind a mutex, and the context looks
 * it up when a quit is requested, so the launcher may install it before or after production()
 * runs.
 */
#include "app/updater/context.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/config/settings.h"
#include "app/db/database_url.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/updater.h"
#include "app/version.h"

namespace quorvia::updater {
namespace {

std::mutex& quit_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& quit_handler() {
  static std::function<void()> handler;
  return handler;
}

}  // namespace

// Removes repeated slashes too: "feed//" becomes "feed", and an address made only of slashes ends
// up empty.
std::string UpdaterContext::feed_base() const {
  std::string base = feed_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void set_quit_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(quit_mutex());
  quit_handler() = std::move(handler);
}

UpdaterContext UpdaterContext::production(const config::Settings& settings, std::filesystem::path data_dir) {
  UpdaterContext ctx;
  ctx.app_version = kAppVersion;
  ctx.frozen = paths::is_frozen();
  const char* headless = std::getenv("TAVRIN_HEADLESS");
  ctx.headless = headless != nullptr && headless_flag(headless);
  ctx.executable = paths::current_platform().executable;
  ctx.pid = ::getpid();
  const char* home = std::getenv("HOME");
  ctx.home = home != nullptr ? home : "";
  ctx.data_dir = std::move(data_dir);
  ctx.resource_dir = paths::resource_dir();
  ctx.feed_url = settings.update_feed_url;
  // A database address that cannot be resolved does not stop the updater; database_url stays empty
  // and the warning says that the backup is skipped.
  try {
    ctx.database_url = db::process_database_url(settings.database_url);
  } catch (const std::exception& e) {
    static const logging::Logger logger("tavrin.updater");
    logger.warning(std::string("取不到資料庫路徑,略過備份:") + e.what());
  }
  ctx.request_quit = [] {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(quit_mutex());
      // Copied out so that the handler runs with the mutex released; a handler that calls
      // set_quit_handler would otherwise deadlock.
      handler = quit_handler();
    }
    if (!handler) throw std::runtime_error("no quit handler is installed");
    handler();
  };
  ctx.free_space = [](const std::filesystem::path& p) -> std::uintmax_t {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
    // f_bavail counts blocks of f_frsize bytes; widening before the multiplication keeps the
    // product from overflowing a narrower type.
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
  };
  ctx.device_id = [](const std::filesystem::path& p) -> std::uintmax_t {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
    return static_cast<std::uintmax_t>(st.st_dev);
  };
  ctx.writable = [](const std::filesystem::path& p) { return ::access(p.c_str(), W_OK) == 0; };
  return ctx;
}

}  // namespace quorvia::updater
