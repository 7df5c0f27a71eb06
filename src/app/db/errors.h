// Failures of the storage layer. Each carries SQLite's extended result code so callers can recognise a lock
// time-out (SQLITE_BUSY) or a unique-key clash (SQLITE_CONSTRAINT_UNIQUE) by code, never by message text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvia::db {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The extended result code (e.g. 2067 for SQLITE_CONSTRAINT_UNIQUE); primary_code() is its low byte.
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  bool is_busy() const;    // SQLITE_BUSY or SQLITE_LOCKED, any variant
  bool is_unique() const;  // a UNIQUE or PRIMARY KEY clash

 private:
  int code_;
};

// The database was refused before anything of this start wrote to it (damaged, read-only). The message names the
// file and why; the file is as it was found.
class DatabaseRefused : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// SQLite's name of a result code ("SQLITE_READONLY", "SQLITE_IOERR_WRITE"), for log lines; the primary code's
// name for an extended code it does not know, "SQLITE_<number>" for none.
std::string result_code_name(int code);

// A constraint failed (unique key, NOT NULL, ...); raised when the session writes its queue. For a unique
// clash the session names the table and the declared unique constraint the queued row clashed on (kPrimaryKey
// for its key), so a route can answer the clash it expects; both are empty when it cannot tell.
class IntegrityError : public DatabaseError {
 public:
  static constexpr const char* kPrimaryKey = "PRIMARY KEY";

  using DatabaseError::DatabaseError;
  IntegrityError(int code, const std::string& message, std::string table, std::string constraint)
      : DatabaseError(code, message), table_(std::move(table)), constraint_(std::move(constraint)) {}

  const std::string& table() const { return table_; }
  const std::string& constraint() const { return constraint_; }

 private:
  std::string table_;
  std::string constraint_;
};

}  // namespace quorvia::db
