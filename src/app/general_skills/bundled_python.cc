/*
 * Derives the interpreter's path from the executable's path and the platform's folder layout,
 * without looking for the interpreter itself.
 */
#include "app/general_skills/bundled_python.h"

#include <system_error>

namespace quorvia::general_skills {

namespace stdfs = std::filesystem;

stdfs::path bundled_python(const paths::Platform& platform) {
  std::error_code ec;
  stdfs::path executable = stdfs::weakly_canonical(platform.executable, ec);
  // If the path cannot be resolved, it is used as given, so the function still returns a path
  // instead of throwing.
  if (ec || executable.empty()) executable = platform.executable;
  const stdfs::path folder = executable.parent_path();
  stdfs::path runtime = folder / "runtime";
  // Both folder names must match; a plain folder called MacOS keeps the runtime beside the
  // executable.
  if (platform.os == paths::Os::kMacOS && folder.filename() == "MacOS" &&
      folder.parent_path().filename() == "Contents") {
    runtime = folder.parent_path() / "Resources" / "runtime";
  }
  if (platform.os == paths::Os::kWindows) return runtime / "python.exe";
  return runtime / "bin" / "python3";
}

stdfs::path bundled_python() { return bundled_python(paths::current_platform()); }

}  // namespace quorvia::general_skills
