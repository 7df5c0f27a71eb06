#pragma once

// Helpers for the SQL functions this program adds to every connection.

#include <sqlite3.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "app/db/errors.h"

namespace quorvia::db {

// A value's bytes as SQLite holds them (empty for NULL).
inline std::string_view sql_text_of(sqlite3_value* value) {
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
  const int size = sqlite3_value_bytes(value);
  return bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(size));
}

// Runs a SQL function's body: nothing may unwind into SQLite, so running out of memory becomes SQLite's own error
// and any other exception the function's error.
template <typename Body>
void run_sql_function(sqlite3_context* context, Body&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

struct SqlFunction {
  const char* name;
  int arguments;
  void (*function)(sqlite3_context*, int, sqlite3_value**);
};

// Adds deterministic, innocuous functions to a connection; throws DatabaseError when SQLite refuses one.
inline void register_sql_functions(sqlite3* db, std::initializer_list<SqlFunction> functions) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const SqlFunction& f : functions) {
    const int rc =
        sqlite3_create_function_v2(db, f.name, f.arguments, kFlags, nullptr, f.function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw DatabaseError(rc, std::string("cannot register ") + f.name + ": " + sqlite3_errstr(rc));
  }
}

}  // namespace quorvia::db
