/*
 * Turns a log call into one line of text and hands it to the runtime log or to stderr. Each Logger
 * decides at construction, from its name, whether the runtime log is tried at all. When it is not,
 * or when submit_runtime_record returns false, the line goes to stderr unless that output is
 * switched off.
 */
#include "app/runtime_logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "app/common/fs.h"
#include "app/runtime_logging/runtime_logging.h"

namespace quorvia::runtime_logging {

namespace {

std::atomic<bool> g_stderr_enabled{true};

std::mutex& stderr_mutex() {
  // Allocated and never deleted, so a thread that still logs while statics are being destroyed
  // finds a live mutex.
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

// One write per line (under a lock), so lines of different threads never interleave.
void write_stderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(stderr_mutex());
  fs::write_fully(STDERR_FILENO, text);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "INFO";
}

std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view logger_name,
                          std::string_view message) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The remainder keeps the sign of the count, so a time before the epoch needs the correction
  // below: -250 ms gives -250, then 750.
  auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  // Fills the caller's own struct, unlike localtime with its shared one, so threads can format at
  // the same time.
  localtime_r(&seconds, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[96];
  // The precision n limits the read to what strftime wrote, even when it returns 0 and the
  // buffer's contents are unspecified. 45 ms is padded to ",045".
  std::snprintf(prefix, sizeof prefix, "%.*s,%03d ", static_cast<int>(n), stamp, static_cast<int>(millis));
  std::string line(prefix);
  line.append(level_name(level));
  line += " [";
  line += std::to_string(static_cast<long long>(::getpid()));
  line += "] ";
  line.append(logger_name);
  line += ": ";
  line.append(message);
  return line;
}

// The check reads name_, as the parameter has been moved from; it therefore depends on name_ being
// initialized first.
Logger::Logger(std::string name) : name_(std::move(name)), reaches_runtime_log_(is_runtime_logger_name(name_)) {}

void Logger::log(Level level, std::string_view message) const {
  if (level < Level::kInfo) return;
  // The line break is added before either destination is tried, so both receive the same complete
  // line.
  std::string line = format_record(std::chrono::system_clock::now(), level, name_, message);
  line += '\n';
  // The runtime loggers do not propagate while the file takes their records, as the other loggers' console
  // output is not where an installed application's diagnostics belong.
  if (reaches_runtime_log_ && submit_runtime_record(line)) return;
  // Relaxed order is enough, since the flag guards no other data.
  if (g_stderr_enabled.load(std::memory_order_relaxed)) write_stderr(line);
}

void set_stderr_logging_for_tests(bool enabled) { g_stderr_enabled.store(enabled); }

const Logger& runtime_log() {
  static const Logger logger("tavrin.runtime");
  return logger;
}

}  // namespace quorvia::runtime_logging
