/*
 * Turns the worker's command-line arguments into a WorkerCommandLine and builds its usage text.
 * Parsing stops at the first bad argument and reports it through the error field, so a caller
 * checks that before using the rest. The poll value is kept as typed; pause() is where limits
 * apply to it.
 */
#include "app/scheduled_tasks/worker_cli.h"

#include <cmath>
#include <cstdlib>

#include "app/scheduled_tasks/worker.h"

namespace quorvia::scheduled_tasks {

namespace {

// Accepts finite numbers only and leaves `out` untouched on failure. Empty text needs its own
// check: strtod would stop at once on the terminator, which looks like a complete parse of 0.
bool read_number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
  out = value;
  return true;
}

}  // namespace

std::chrono::milliseconds WorkerCommandLine::pause() const { return worker_pause(poll_seconds); }

WorkerCommandLine parse_worker_command_line(const std::vector<std::string>& args) {
  WorkerCommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--once") {
      out.once = true;
    } else if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "--poll-seconds" || arg.rfind("--poll-seconds=", 0) == 0) {
      std::string value;
      if (arg == "--poll-seconds") {
        if (i + 1 >= args.size()) {
          out.error = "argument --poll-seconds: expected one argument";
          return out;
        }
        // The next argument is taken whatever it looks like, so "-7" is read as a number and
        // "--once" here is an invalid value, not the switch.
        value = args[++i];
      } else {
        value = arg.substr(std::string("--poll-seconds=").size());
      }
      if (!read_number(value, out.poll_seconds)) {
        out.error = "argument --poll-seconds: invalid float value: '" + value + "'";
        return out;
      }
    } else {
      out.error = "unrecognized arguments: " + arg;
      return out;
    }
  }
  return out;
}

std::string worker_usage(const std::string& program) {
  return "usage: " + program + " [-h] [--once] [--poll-seconds POLL_SECONDS]\n\n" + kWorkerProgramDescription +
         "\n\noptions:\n  -h, --help            show this help message and exit\n"
         "  --once                scan and execute due tasks once, then exit\n"
         "  --poll-seconds POLL_SECONDS\n"
         "                        seconds between passes (default 5, at least 1)\n";
}

}  // namespace quorvia::scheduled_tasks
