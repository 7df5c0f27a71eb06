// A fresh, uniquely named folder under the system temp folder for one test; it and everything in it are removed
// when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvia::testing {

class TempDir {
 public:
  // Creates <system temp>/<prefix>-<random hex>; throws std::filesystem::filesystem_error when it cannot.
  explicit TempDir(std::string_view prefix = "quorvia-test");
  // Removes the folder recursively; a failure is ignored, a destructor must not throw.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the folder (nothing is created).
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Writes a file with exactly these bytes inside the folder and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvia::testing
