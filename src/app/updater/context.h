// Everything the self-updater takes from its surroundings, in one value: the build's version, where the program
// and its data live, the release feed, the quit request, the clock, the delays and the platform tools. Production
// builds it from the process (UpdaterContext::production); tests build their own, so no step reaches for the
// process defaults behind the caller's back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/common/time.h"

namespace quorvia::config {
struct Settings;
}

namespace quorvia::updater {

struct UpdaterContext {
  std::string app_version;
  bool frozen = false;
  bool headless = false;
  std::filesystem::path executable;  // the running program (its bundle is the one being replaced)
  pid_t pid = 0;
  std::string home;  // HOME of the helper; "/" when empty
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;
  std::string feed_url;  // UPDATE_FEED_URL as set (a trailing "/" is dropped where it is used)
  std::string database_url;  // the engine's address: relative SQLite paths made absolute; empty when unknown

  // Asks the application to quit; supplied by the launcher. Throws (or is empty) when it cannot.
  std::function<void()> request_quit;
  std::function<Timestamp()> now = [] { return utc_now(); };

  std::chrono::milliseconds check_delay{5000};
  std::chrono::milliseconds quit_delay{1500};
  std::chrono::milliseconds fetch_timeout{10000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds read_timeout{30};
  std::chrono::milliseconds tool_timeout{60000};
  std::chrono::milliseconds detach_retry_delay{1000};
  std::chrono::milliseconds codesign_timeout{60000};

  std::filesystem::path hdiutil{"/usr/bin/hdiutil"};
  std::filesystem::path codesign{"/usr/bin/codesign"};

  // Free bytes for unprivileged users on the volume of a path; throws when they cannot be read.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
  // The device id of a path; throws when it cannot be read.
  std::function<std::uintmax_t(const std::filesystem::path&)> device_id;
  // Whether this process may create entries in a folder.
  std::function<bool(const std::filesystem::path&)> writable;

  // The feed address without its trailing "/".
  std::string feed_base() const;
  std::filesystem::path state_path() const { return data_dir / "update-state.json"; }

  // The process's own context for the application's data folder: kAppVersion, is_frozen(), the running
  // program, getpid(), HOME, resource_dir(), the settings' feed address, the settings' database address as the
  // engine resolves it (db::process_database_url), TAVRIN_HEADLESS, the quit handler the launcher set
  // (set_quit_handler), the real clock, statvfs, stat and access.
  static UpdaterContext production(const config::Settings& settings, std::filesystem::path data_dir);
};

// The launcher's quit request for the production context (headless: its SIGTERM path). Until one is set, a quit
// request fails.
void set_quit_handler(std::function<void()> handler);

}  // namespace quorvia::updater
