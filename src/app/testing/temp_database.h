// A database on a file in a fresh temporary folder, removed afterwards; optionally made ready by init_db().
#pragma once

#include <filesystem>

#include "app/db/database.h"
#include "app/migration/migration.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// Whether the database starts as an empty file or with the tables init_db() creates.
enum class DbSchema { kEmpty, kInitialized };

struct TempDatabase {
  explicit TempDatabase(DbSchema schema = DbSchema::kEmpty) {
    if (schema == DbSchema::kInitialized) migration::init_db(db);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  TempDir dir{"quorvia-db"};
  std::filesystem::path file = dir / "test.db";
  db::Database db{"sqlite:///" + file.string()};
};

}  // namespace quorvia::testing
