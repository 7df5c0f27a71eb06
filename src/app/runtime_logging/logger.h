// The logging facade of the whole system. Every logger writes INFO and above to standard error; only the three
// runtime loggers (tavrin.runtime, tavrin.static, tavrin.crash) reach the runtime log file, and only while it is
// configured (their records then go to the file alone), so records of areas that handle credentials never land
// in a file. Messages are plain text:
// callers format them themselves.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvia::runtime_logging {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string name);

  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::kDebug, message); }
  void info(std::string_view message) const { log(Level::kInfo, message); }
  void warning(std::string_view message) const { log(Level::kWarning, message); }
  void error(std::string_view message) const { log(Level::kError, message); }
  void critical(std::string_view message) const { log(Level::kCritical, message); }

 private:
  std::string name_;
  bool reaches_runtime_log_;
};

// The logger "tavrin.runtime": what the program itself reports about its run.
const Logger& runtime_log();

// One record as a line, without the line break: "YYYY-MM-DD HH:MM:SS,mmm LEVEL [pid] logger.name: message",
// the time in local time.
std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view logger_name,
                          std::string_view message);

// Test hook: keeps bulk logging of a test off standard error. On by default.
void set_stderr_logging_for_tests(bool enabled);

}  // namespace quorvia::runtime_logging

namespace quorvia {
namespace logging = runtime_logging;
}  // namespace quorvia
