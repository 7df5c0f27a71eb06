#include "app/db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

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
// tightened here. A file that cannot be made or changed is left to SQLite, which reports what it cannot open.
void make_owner_only(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    warn_not_owner_only(file, errno);
  }
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = file.string() + suffix;
    if (::stat(companion.c_str(), &st) != 0 || (st.st_mode & 0777) == 0600) continue;
    if (::chmod(companion.c_str(), 0600) != 0) warn_not_owner_only(companion, errno);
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
  }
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
