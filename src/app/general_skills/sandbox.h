// The unprivileged sandbox (bubblewrap) that general-skill runner programs run in where it works: no namespaces
// shared with the server except the network, /usr, the Python runtime and a short list of /etc (name resolution,
// CA bundles, locales, /etc/alternatives) read-only, and of the rest of the file system only the run folder
// (which holds the restored skill) writable. A script therefore cannot read the
// database, install-secret or anything else of the data folder. Whether the sandbox works here is probed once per
// process; where it does not, scripts run with their explicit environment alone and one warning is logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvia::general_skills {

inline constexpr const char* kDefaultBwrap = "/usr/bin/bwrap";

struct SandboxLayout {
  std::filesystem::path bwrap = kDefaultBwrap;
  std::filesystem::path run_folder;              // bound read-write at its own path
  std::vector<std::filesystem::path> read_only;  // further folders bound read-only (the Python runtime)
  std::filesystem::path working_folder;          // inside run_folder
};

// The argument vector that runs `argv` inside the sandbox described by `layout`.
std::vector<std::string> sandboxed_argv(const SandboxLayout& layout, const std::vector<std::string>& argv);

// Whether a trivial program runs inside the sandbox built by `bwrap` (a fresh probe on every call).
bool probe_sandbox(const std::filesystem::path& bwrap = kDefaultBwrap);

// probe_sandbox() once per process; the first call that finds no sandbox logs one warning.
bool sandbox_available();

}  // namespace quorvia::general_skills
