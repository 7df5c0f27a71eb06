// RAII over SQLite handles: a connection with a small cache of prepared statements, statements that reset
// themselves when released, and the pool of idle connections of one database. Internal to the db folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvia::db::detail {

// Throws DatabaseError, or IntegrityError for a constraint failure, with the connection's message.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const;
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class Connection;

// A prepared statement in use. Cached statements go back to the cache, reset and unbound, when this ends.
class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* cached, StmtPtr owned);
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  void bind(int index, const Value& value);  // 1-based, as SQLite counts
  void bind_all(const Params& params);
  // true: a row is ready; false: done. Throws on failure.
  bool step();
  int column_count() const;
  std::string column_name(int i) const;
  Value column(int i) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_;
  StmtPtr owned_;
  bool cached_;
};

class Connection {
 public:
  // Opens (creating when missing) with the busy time-out set; `uri` lets SQLite read `filename` as a URI.
  static std::unique_ptr<Connection> open(const std::string& filename, bool uri);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Statement prepare(std::string_view sql);
  // Statements without values (BEGIN, COMMIT, DDL from declarations).
  void exec(const std::string& sql);
  bool autocommit() const;
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  struct CacheEntry {
    StmtPtr stmt;
    bool in_use = false;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  void release(sqlite3_stmt* stmt);

  static constexpr std::size_t kMaxCached = 128;

  sqlite3* db_;
  std::map<std::string, CacheEntry, std::less<>> cache_;
};

// Idle connections of one database, handed out one per session.
class Pool {
 public:
  Pool(std::string filename, bool uri, bool keep_anchor);
  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> connection);

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::string filename_;
  bool uri_;
  std::mutex mutex_;
  // An in-memory database lives only while a connection to it is open.
  std::unique_ptr<Connection> anchor_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace quorvia::db::detail
