// The privacy-scoped runtime log of the installed application: records of the three runtime loggers go through a
// bounded queue (a full queue drops the new record, so no application thread ever waits for the disk) to one
// listener thread that writes them in order to logs/tavrin.log in the user-data folder, rotated at 5 MiB into
// tavrin.log.1 (newest) .. tavrin.log.5 (oldest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/runtime_logging/logger.h"

namespace quorvia::runtime_logging {

inline constexpr const char* kLogFileName = "tavrin.log";
inline constexpr std::uintmax_t kMaxLogBytes = 5242880;
inline constexpr int kLogBackupCount = 5;
inline constexpr std::size_t kLogQueueCapacity = 10000;
inline constexpr std::array<std::string_view, 3> kRuntimeLoggerNames = {"tavrin.runtime", "tavrin.static",
                                                                        "tavrin.crash"};

bool is_runtime_logger_name(std::string_view name);

// logs/tavrin.log in the user-data folder (or in the given data folder).
std::filesystem::path runtime_log_path();
std::filesystem::path runtime_log_path(const std::filesystem::path& data_dir);

// Limits of one configuration; the defaults are the constants above (tests shrink them).
struct RuntimeLogOptions {
  std::uintmax_t max_bytes = kMaxLogBytes;
  int backup_count = kLogBackupCount;
  std::size_t queue_capacity = kLogQueueCapacity;
};

// Sets the log up for the user-data folder (or the given data folder) and returns the absolute path of the file.
// Configuring again for the same path keeps the file and listener; another path shuts the old set down first.
// Also installs the crash hooks, gives a closed stdout/stderr a discarding stand-in and writes "Runtime started".
// Throws when the folder or the file cannot be created.
std::filesystem::path configure_runtime_logging();
std::filesystem::path configure_runtime_logging(const std::filesystem::path& data_dir,
                                                const RuntimeLogOptions& options = {});

// Writes everything queued, then closes the file. Does nothing when the log is not configured. Runs at exit.
void shutdown_runtime_logging();

// Records dropped because the queue was full (kept, never reported).
std::uint64_t dropped_record_count();

// Hands a record of a runtime logger to the queue when the log is configured; never waits. Returns whether
// the log is configured (a record dropped at a full queue still counts as handed over).
bool submit_runtime_record(std::string line);

// Test hooks: a paused listener takes nothing from the queue until resumed (shut-down resumes it).
void pause_listener_for_tests();
void resume_listener_for_tests();

}  // namespace quorvia::runtime_logging
