// Test support: a database on a file in a fresh temporary folder, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "app/common/ids.h"
#include "app/db/database.h"

namespace quorvia::db::testing {

struct TempDatabase {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvia-db-" + uuid4_hex());
  std::filesystem::path file = (std::filesystem::create_directories(dir), dir / "test.db");
  Database db{"sqlite:///" + file.string()};

  TempDatabase() = default;
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  ~TempDatabase() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace quorvia::db::testing
