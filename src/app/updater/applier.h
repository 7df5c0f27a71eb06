// Carrying a staged update into place. The swap helper is copied out of the bundle into helper/ and checked
// against the bundle's digest list, then started detached with everything on its command line; only after it
// started is the application asked to quit. At the next start the finaliser trusts only what is installed,
// verifies it again, keeps the old bundle in rollback/ and records the outcome in the state file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/updater/context.h"

namespace quorvia::updater {

inline constexpr const char* kHelperScriptName = "swap-helper.sh";
inline constexpr const char* kHelperBinaryName = "atomic-swap";
inline constexpr const char* kChecksumsName = "CHECKSUMS";
inline constexpr int kHelperTimeoutSeconds = 120;
inline constexpr const char* kHelperPath = "/usr/bin:/bin:/usr/sbin:/sbin";

class HelperPrepareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SwapLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::filesystem::path helper_runtime_dir(const UpdaterContext& ctx) { return ctx.data_dir / "helper"; }
inline std::filesystem::path retain_dir(const UpdaterContext& ctx) { return ctx.data_dir / "rollback"; }
inline std::filesystem::path journal_path(const UpdaterContext& ctx) { return ctx.data_dir / "swap-journal"; }
inline std::filesystem::path helper_log_path(const UpdaterContext& ctx) { return ctx.data_dir / "swap-helper.log"; }

// File name to lower-case digest, from `shasum -a 256` lines.
std::map<std::string, std::string> parse_checksums(std::string_view text);
// key=value lines; a later key wins.
std::map<std::string, std::string> parse_journal(std::string_view text);

// The copied script and program; throws HelperPrepareError (leaving no copy behind).
std::pair<std::filesystem::path, std::filesystem::path> prepare_helper(const UpdaterContext& ctx);

// The database file the helper backs up: the file of the context's SQLite address (percent-decoded), else
// skill_agent_loop.db in the data folder.
std::filesystem::path database_file(const UpdaterContext& ctx);

// Starts the helper; throws SwapLaunchError or HelperPrepareError, and then no helper runs.
void launch_swap(const UpdaterContext& ctx, const std::filesystem::path& staged_app_path,
                 const std::string& new_version, const std::optional<std::string>& old_version = std::nullopt);

// Calls the context's request_quit on a timer thread after the delay (the context's quit_delay by default).
void request_app_quit(const UpdaterContext& ctx, std::optional<std::chrono::milliseconds> delay = std::nullopt);

// Records the outcome of an update applied before this start. Never throws.
void finalize_after_restart(const UpdaterContext& ctx);

}  // namespace quorvia::updater
