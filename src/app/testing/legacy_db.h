// Databases of older releases for tests of the start-up migration, written with the sqlite3 C API alone (the
// typed layer cannot write old-shaped tables). The tables are a frozen picture of an old release: no columns that
// the migration adds, sessions with active_sop_id and sop_stack_json, tools with allowed_sops_json, the table
// sop_skills, knowledge rows without their base and version columns, and bindings without their unique key. The
// tables of later releases (branches, versions, model bindings) are left to init_db().
//
//   testing::LegacyDb old(file);
//   old.insert("tools", {{"id", "tool_1"}, {"tenant_id", "t1"}, {"name", "order.query-1a2b"}});
//   old.close();
//   migration::init_db(database);
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvia::testing {

using LegacyValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One column value of a row; text from string literals, integers from int.
struct LegacyCell {
  LegacyCell(std::string_view column_name, const char* text) : column(column_name), value(std::string(text)) {}
  LegacyCell(std::string_view column_name, std::string text) : column(column_name), value(std::move(text)) {}
  LegacyCell(std::string_view column_name, int number) : column(column_name), value(std::int64_t{number}) {}
  LegacyCell(std::string_view column_name, std::int64_t number) : column(column_name), value(number) {}
  LegacyCell(std::string_view column_name, double number) : column(column_name), value(number) {}
  LegacyCell(std::string_view column_name, std::nullptr_t) : column(column_name), value(nullptr) {}
  std::string column;
  LegacyValue value;
};
using LegacyRow = std::vector<LegacyCell>;

// The time every defaulted date-time column gets.
inline constexpr const char* kLegacyTime = "2025-03-01 08:00:00.000000";

class LegacyDb {
 public:
  // Opens (creating) the file and creates the old-shaped tables that it lacks.
  explicit LegacyDb(const std::filesystem::path& file);
  ~LegacyDb();
  LegacyDb(const LegacyDb&) = delete;
  LegacyDb& operator=(const LegacyDb&) = delete;

  // Runs SQL without values (DDL, transactions); throws std::runtime_error with SQLite's message.
  void exec(std::string_view sql);
  // Inserts a row: the given cells over the table's defaults for its NOT NULL columns (ids excepted), all bound.
  void insert(std::string_view table, const LegacyRow& row);
  // Many rows in one transaction (for large fixtures).
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  // Ends the connection (the destructor does it too).
  void close();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The `sqlite3` command-line shell's ".dump" of the database file (schema and every row, in a stable order), for
// proving that a run changed nothing; throws std::runtime_error when the shell fails.
std::string dump_database(const std::filesystem::path& file);

}  // namespace quorvia::testing
