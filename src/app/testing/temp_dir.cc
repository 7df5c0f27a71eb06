/*
 * Ties a uniquely named folder to an object's lifetime: the constructor creates it, write_file()
 * fills it and the destructor deletes it. write_file() creates no parent folders, so a nested name
 * needs its folder made first.
 */
#include "app/testing/temp_dir.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "app/common/ids.h"

namespace quorvia::testing {

TempDir::TempDir(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // create_directory reports whether it made the folder, so a name that exists already is never shared.
  do {
    path_ = base / (std::string(prefix) + "-" + uuid4_hex());
  } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes buffered bytes, so the one check below covers a failed open, a failed write
  // and a failed flush.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  return file;
}

}  // namespace quorvia::testing
