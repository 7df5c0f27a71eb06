#include "app/paths/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "app/common/fs.h"
#include "app/common/text.h"

namespace quorvia::paths {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kAppFolderName = "Quorvia";

Os this_os() {
#if defined(__APPLE__)
  return Os::kMacOS;
#elif defined(_WIN32)
  return Os::kWindows;
#else
  return Os::kLinux;
#endif
}

stdfs::path this_executable() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : exe;
}

stdfs::path source_tree(const Platform& p) {
  if (!p.source_tree.empty()) return p.source_tree;
#ifdef QUORVIA_SOURCE_DIR
  return stdfs::path(QUORVIA_SOURCE_DIR);
#else
  return stdfs::current_path();
#endif
}

std::optional<std::string> lookup_env(const Platform& p, const std::string& name) {
  if (!p.getenv) return std::nullopt;
  return p.getenv(name);
}

// The folder of the installed program's read-only files: inside the bundle on macOS
// (X.app/Contents/MacOS/program -> X.app/Contents/Resources), beside the program elsewhere.
stdfs::path installed_resource_dir(const Platform& p) {
  stdfs::path exe_dir = p.executable.parent_path();
  if (p.os == Os::kMacOS) return exe_dir.parent_path() / "Resources";
  return exe_dir;
}

// "~" alone or followed by a separator stands for the platform's home folder.
stdfs::path expand_home(const std::string& value, const Platform& p) {
  if (value.empty() || value[0] != '~') return stdfs::path(value);
  if (value.size() == 1) return p.home;
  char next = value[1];
  if (next == '/' || (p.os == Os::kWindows && next == '\\')) {
    std::string_view rest = std::string_view(value).substr(2);
    return rest.empty() ? p.home : p.home / stdfs::path(rest);
  }
  return stdfs::path(value);
}

stdfs::path default_user_data_dir(const Platform& p) {
  switch (p.os) {
    case Os::kMacOS:
      return p.home / "Library" / "Application Support" / kAppFolderName;
    case Os::kWindows: {
      std::optional<std::string> appdata = lookup_env(p, "APPDATA");
      if (appdata && !appdata->empty()) return stdfs::path(*appdata) / kAppFolderName;
      return p.home / kAppFolderName;
    }
    case Os::kLinux:
      break;
  }
  return p.home / ".local" / "share" / kAppFolderName;
}

// The data folder holds the database (secrets of tools and MCP servers in plain text), the install secret and the
// runtime log, so a folder made here is the user's alone. A folder that exists already, perhaps one the user chose
// and shares, keeps its mode.
void ensure_private_dir(stdfs::path dir) {
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "x/" names the folder x
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) fs::ensure_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // a umask may have taken more than the group and other bits away
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create folder " + dir.string());
  fs::ensure_dir(dir);  // another creator won, or the name is taken by something that is not a folder
}

}  // namespace

const Platform& current_platform() {
  static const Platform platform = [] {
    Platform p;
    p.os = this_os();
#if defined(QUORVIA_FROZEN) && QUORVIA_FROZEN
    p.frozen = true;
#endif
    p.executable = this_executable();
    p.home = fs::home_dir();
    p.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    return p;
  }();
  return platform;
}

bool is_frozen() { return current_platform().frozen; }
stdfs::path app_root() { return app_root(current_platform()); }
stdfs::path resource_dir() { return resource_dir(current_platform()); }
stdfs::path user_data_dir() { return user_data_dir(current_platform()); }

stdfs::path app_root(const Platform& p) {
  if (p.frozen) return installed_resource_dir(p);
  return source_tree(p) / "src";
}

stdfs::path resource_dir(const Platform& p) {
  if (p.frozen) return installed_resource_dir(p);
  return source_tree(p) / "resources";
}

stdfs::path user_data_dir(const Platform& p) {
  std::optional<std::string> configured = lookup_env(p, "VARNAK_DATA_DIR");
  std::string trimmed = configured ? text::trim(*configured) : std::string();
  stdfs::path dir = trimmed.empty() ? default_user_data_dir(p) : expand_home(trimmed, p);
  ensure_private_dir(dir);
  return dir;
}

}  // namespace quorvia::paths
