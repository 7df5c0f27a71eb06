// The folders the system works from. The operating system and the installed/development distinction are
// injectable (Platform) so every branch can be tested on any machine; the plain functions use the real ones.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvia::paths {

enum class Os { kLinux, kMacOS, kWindows };

struct Platform {
  Os os = Os::kLinux;
  bool frozen = false;
  std::filesystem::path executable;                                      // absolute path of the running program
  std::filesystem::path home;                                            // the user's home folder
  std::function<std::optional<std::string>(const std::string&)> getenv;  // VARNAK_DATA_DIR, APPDATA
  // The source tree of a development run; empty means the tree this program was built from.
  std::filesystem::path source_tree;
};

// The platform of this process.
const Platform& current_platform();

bool is_frozen();
std::filesystem::path app_root();
std::filesystem::path resource_dir();
// Created with all missing parents on every call; a folder created here is owner-only (0700).
std::filesystem::path user_data_dir();

std::filesystem::path app_root(const Platform& p);
std::filesystem::path resource_dir(const Platform& p);
std::filesystem::path user_data_dir(const Platform& p);

}  // namespace quorvia::paths
