#include "app/db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/encoding.h"
#include "app/config/settings.h"
#include "app/db/connection.h"
#include "app/db/database_url.h"
#include "app/db/models/all.h"
#include "app/db/schema.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";
constexpr std::string_view kMemoryUrl = "sqlite:///:memory:";

bool used_as_given(std::string_view url) {
  return !url.starts_with(kSqlitePrefix) || url.starts_with("sqlite:////") || url == kMemoryUrl;
}

// Each in-memory Database gets a database of its own, shared by its connections (memdb VFS).
std::string memory_database_name() {
  static std::atomic<unsigned long> counter{0};
  return "file:/quorvia-memory-" + std::to_string(counter.fetch_add(1)) + "?vfs=memdb";
}

const logging::Logger& db_log() {
  static const logging::Logger logger("tavrin.db");
  return logger;
}

void warn_not_owner_only(const fs::path& file, int err) {
  db_log().warning("cannot make the database file owner-only (" + std::string(std::strerror(err)) +
                   "): " + file.string());
}

// The database keeps the header values and bearer tokens of tools and the environments of MCP servers in plain
// text, so its files are the user's alone. The main file is made (or tightened) before SQLite opens it: SQLite
// gives the -wal, -shm and journal files it creates the main file's mode; ones left by an earlier run are
// tightened here. Tightening only takes the group's and others' bits away: a bit the owner took from themselves
// (a write-protected 0444 file) stays away, so such a database fails its writes instead of being made writable.
// A file that cannot be made or changed is left to SQLite, which reports what it cannot open.
void make_owner_only(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    warn_not_owner_only(file, errno);
  }
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = file.string() + suffix;
    if (::stat(companion.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    if (::chmod(companion.c_str(), st.st_mode & 07700) != 0) warn_not_owner_only(companion, errno);
  }
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

[[noreturn]] void refuse_damaged(const fs::path& file, int code, const std::string& detail) {
  throw DatabaseRefused(code, "database file is damaged and was not changed: " + file.string() + " (" + detail + ")");
}

// Whether the file is sound as far as `sql` reads it (its first row "ok" for a check, any row for a read).
void read_checked(sqlite3* db, const fs::path& file, const char* sql, bool check) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    if (!check) return;
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const std::string line = first != nullptr ? first : "";
    if (line == "ok") return;
    constexpr std::size_t kDetailBytes = 200;  // SQLite's own text of a page fault, never row data
    refuse_damaged(file, SQLITE_CORRUPT, "quick_check: " + line.substr(0, kDetailBytes));
  }
  if (rc == SQLITE_DONE) return;
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  if (primary == SQLITE_READONLY) {
    // A journal of an interrupted write that only a writer may roll back: SQLite's own recovery comes first.
    db_log().warning("quick_check skipped: the database needs SQLite's recovery first: " + file.string());
    return;
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) refuse_damaged(file, code, sqlite3_errmsg(db));
  throw DatabaseError(code, "cannot check the database file " + file.string() + ": " + sqlite3_errmsg(db));
}

void check_file(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(file, ec);
  if (ec || bytes == 0) return;  // a new database (or no regular file: the open names what it finds)
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    throw DatabaseError(rc, "cannot open the database file " + file.string() + ": " +
                                (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 30000);
  if (bytes < Database::kQuickCheckMaxBytes) {
    read_checked(raw, file, "PRAGMA quick_check(1)", true);
  } else {
    db_log().info("quick_check skipped for a database of " + std::to_string(bytes / (1024 * 1024)) +
                  " MB (checked below " + std::to_string(Database::kQuickCheckMaxBytes / (1024 * 1024)) +
                  " MB); its header and schema were read: " + file.string());
    read_checked(raw, file, "SELECT count(*) FROM sqlite_schema", false);
  }
  db.reset();
  // SQLite opens a file it may not write read-only, without an error: the connection says so.
  if (detail::Connection::open(file.string(), false)->refuses_writes()) {
    throw DatabaseRefused(SQLITE_READONLY, "数据库文件是只读的，启动时需要写入它（未作任何更改）：" + file.string());
  }
}

}  // namespace

std::string normalize_database_url(std::string_view url, bool frozen, const fs::path& user_data_dir,
                                   const fs::path& app_root) {
  if (used_as_given(url)) return std::string(url);
  std::string path = enc::percent_decode(url.substr(kSqlitePrefix.size()));
  if (path.empty() || path == ":memory:") return std::string(url);
  if (fs::path(path).is_absolute()) return std::string(url);
  fs::path base = frozen ? user_data_dir : app_root;
  fs::path absolute = fs::absolute(base / fs::path(path)).lexically_normal();
  return std::string(kSqlitePrefix) + absolute.string();
}

std::string process_database_url(std::string_view url) {
  const bool frozen = paths::is_frozen();
  return normalize_database_url(url, frozen, frozen ? paths::user_data_dir() : fs::path{}, paths::app_root());
}

fs::path sqlite_file_path(std::string_view url) {
  if (!url.starts_with("sqlite://")) return {};
  std::string_view rest = url.substr(std::string_view("sqlite://").size());
  if (rest.starts_with("/")) rest.remove_prefix(1);
  std::string path = enc::percent_decode(rest);
  if (path == ":memory:") return {};
  return fs::path(std::move(path));
}

Database::Database(std::string url) : url_(std::move(url)) {
  sqlite_ = url_.starts_with("sqlite://");
  if (!sqlite_) return;
  file_path_ = sqlite_file_path(url_);
  memory_ = file_path_.empty();
  if (memory_) {
    pool_ = std::make_shared<detail::Pool>(memory_database_name(), true, true);
  } else {
    pool_ = std::make_shared<detail::Pool>(file_path_.string(), false, false);
    file_prepared_ = std::make_shared<std::once_flag>();
    file_checked_ = std::make_shared<std::once_flag>();
  }
}

namespace {

// The idle connections a burst left warm were opened, and their statements prepared, by the burst's threads, their
// blocks strewn among the burst's short-lived ones over every arena the burst used: kept, those blocks hold pages of
// all these arenas after the rest is freed (about 10 MB after 150 concurrent chat turns). Opened again here, one
// after the other on the calling thread, Database::kQuietIdle fresh ones lie together, mostly in pages that are
// resident anyway; closing the old ones then lets the allocator hand the burst's pages back. The fresh ones have their
// schema parsed (the open reads it) but no statements: the first requests after the quiet spell prepare theirs again.
// When none can be opened now, the old ones stay where they are.
void renew_idle_connections(detail::Pool& pool) {
  const std::size_t old_count = pool.idle_count();
  const std::size_t count = std::min(old_count, Database::kQuietIdle);
  std::vector<std::unique_ptr<detail::Connection>> fresh;
  fresh.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) fresh.push_back(pool.open_fresh());
  } catch (const std::exception& e) {
    db_log().warning(std::string("cannot open a fresh connection after a quiet spell: ") + e.what());
  }
  // The old ones out and closed, warm ones first (the pool's order); when a request took one meanwhile, acquire
  // opens one that is closed at once, and the request's own comes back as it would have.
  const std::size_t closing = fresh.empty() ? 0 : old_count;
  for (std::size_t i = 0; i < closing; ++i) pool.acquire().reset();
  for (std::unique_ptr<detail::Connection>& connection : fresh) pool.release(std::move(connection));
}

}  // namespace

std::size_t Database::close_idle_surplus(std::chrono::milliseconds quiet) {
  if (pool_ == nullptr) return 0;
  const std::size_t closed = pool_->close_surplus_after(quiet);
  if (closed > 0) renew_idle_connections(*pool_);
  return closed;
}

std::size_t Database::idle_connections() const { return pool_ == nullptr ? 0 : pool_->idle_count(); }

bool Database::idle_surplus_due(std::chrono::milliseconds quiet) {
  return pool_ != nullptr && pool_->surplus_due(quiet);
}

void Database::check_before_first_write() {
  if (file_checked_) std::call_once(*file_checked_, [this] { check_file(file_path_); });
}

Session Database::session() { return open_session(false); }

Session Database::fresh_session() { return open_session(true); }

Session Database::open_session(bool fresh) {
  if (!sqlite_) {
    std::string kind = url_.substr(0, url_.find(':'));
    throw DatabaseError(SQLITE_ERROR,
                        "unsupported database kind \"" + kind + "\": only SQLite databases are supported");
  }
  if (file_prepared_) std::call_once(*file_prepared_, [this] { make_owner_only(file_path_); });
  return Session(pool_, fresh ? pool_->open_fresh() : pool_->acquire());
}

Database& engine() {
  static Database database(process_database_url(config::get_settings().database_url));
  return database;
}

namespace {

// journal_mode cannot change inside a transaction, so this runs in autocommit; WAL is kept in the file.
void set_sqlite_pragmas(Database& database) {
  Session s = database.session();
  s.rows("PRAGMA journal_mode=WAL");
  s.execute("PRAGMA busy_timeout = 30000");
}

}  // namespace

void create_tables(Database& database) {
  const std::vector<const TableMeta*>& tables = all_tables();
  if (database.is_sqlite()) set_sqlite_pragmas(database);
  Session s = database.session();
  create_missing_tables(s, tables);
}

}  // namespace quorvia::db
