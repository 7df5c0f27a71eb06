// The database of the process: connections on a normalised database URL (SQLite only), sessions, and
// create_tables(), the storage half of making a database ready (WAL, missing tables); init_db() in
// app/migration/ adds the start-up migration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/db/session.h"

namespace quorvia::db {

namespace detail {
class Pool;
}  // namespace detail

// The database URL made independent of the working folder: a relative SQLite path (percent-decoded) is joined to
// the user-data folder of an installed application, else to the application root, and made absolute. Absolute
// paths, in-memory databases and URLs of other database kinds come back unchanged.
std::string normalize_database_url(std::string_view url, bool frozen, const std::filesystem::path& user_data_dir,
                                   const std::filesystem::path& app_root);

class Database {
 public:
  // `url` as normalize_database_url gives it ("sqlite:///<path>", "sqlite:///:memory:"). Nothing is opened yet;
  // a URL of another database kind is accepted here and fails when a session is opened.
  explicit Database(std::string url);

  const std::string& url() const { return url_; }
  bool is_sqlite() const { return sqlite_; }
  bool is_memory() const { return memory_; }
  // The database file of a file-backed SQLite URL; empty otherwise.
  const std::filesystem::path& file_path() const { return file_path_; }

  // Closes the idle connections that a burst left beyond the few kept warm, once no session has opened or ended
  // for `quiet` (Pool::close_surplus_after), and then opens kQuietIdle fresh ones in place of the warm ones, closing
  // those: the burst's threads opened them amid their short-lived blocks, which they would keep from going back. Two,
  // not as many as were warm: each parsed schema is some thousand blocks, which lie in the free gaps the burst left and
  // keep those pages; a quiet server needs few, and the next burst opens what it needs. Cheap to call every second:
  // it does something only once a burst has left a surplus. Returns how many were closed beyond the warm ones.
  static constexpr std::chrono::milliseconds kIdleSpell{20000};
  static constexpr std::size_t kQuietIdle = 2;
  std::size_t close_idle_surplus(std::chrono::milliseconds quiet = kIdleSpell);
  // Whether close_idle_surplus(quiet) would do something now; cheap. The caller may then run it on a thread that ends
  // after it (allocator::run_on_passing_thread), so that the blocks of the closed connections do not stay in the
  // caller's allocator cache.
  bool idle_surplus_due(std::chrono::milliseconds quiet = kIdleSpell);
  // The connections waiting in the pool now (for tests).
  std::size_t idle_connections() const;

  // A session on a connection of its own (busy time-out 30 s). Throws DatabaseError when the database cannot
  // be opened or is not SQLite. The first one makes the database's files owner-only (0600), creating the main
  // file when it is missing.
  Session session();
  // A session on a connection opened for it, never one of the pool's: what a writer retrying after a failed
  // write takes, so a connection left in a bad state by the failure is not used again.
  Session fresh_session();

  // Before anything of a start writes to the file (the WAL switch rewrites a rollback-journal file's header; the
  // migration and the seed write on every start), once per database and its copies while it passes: a file that
  // exists and is not empty must be one this process may write (else DatabaseRefused naming the file and "只读")
  // and a sound database (else DatabaseRefused naming the file and saying it was not changed). Soundness is
  // PRAGMA quick_check on a read-only connection for a file below kQuickCheckMaxBytes; a larger one (whose check
  // would hold the start for seconds) only has its header and schema read, and the skip is logged. A missing or
  // empty file is a new database; an in-memory one passes.
  void check_before_first_write();
  // quick_check reads every page: about 1 s a gigabyte from the file system's cache, 20 s from a cold disk of
  // 50 MB/s (measured on a 1 GB database), so larger files would hold the start too long.
  static constexpr std::uintmax_t kQuickCheckMaxBytes = 256ull * 1024 * 1024;

 private:
  Session open_session(bool fresh);

  std::string url_;
  bool sqlite_ = false;
  bool memory_ = false;
  std::filesystem::path file_path_;
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<std::once_flag> file_prepared_;  // shared by copies, as the pool is
  std::shared_ptr<std::once_flag> file_checked_;   // likewise; a refused check runs again next time
};

// The one database of the process, built on first use from the settings' database URL.
Database& engine();

// The first steps of making the database ready, in this order: load the table declarations; for SQLite set WAL
// and the busy time-out; create every missing table with its indexes and unique constraints (existing tables are
// left exactly as they are). Idempotent.
void create_tables(Database& database);

}  // namespace quorvia::db
