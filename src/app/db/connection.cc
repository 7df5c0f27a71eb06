#include "app/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/db/errors.h"
#include "app/db/json_members.h"
#include "app/db/search_index.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::db {

bool DatabaseError::is_busy() const {
  int primary = primary_code();
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool DatabaseError::is_unique() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::string result_code_name(int code) {
#define QUORVIA_CODE(name) \
  { name, #name }
  static constexpr std::pair<int, const char*> kNames[] = {
      QUORVIA_CODE(SQLITE_OK),
      QUORVIA_CODE(SQLITE_ERROR),
      QUORVIA_CODE(SQLITE_INTERNAL),
      QUORVIA_CODE(SQLITE_PERM),
      QUORVIA_CODE(SQLITE_ABORT),
      QUORVIA_CODE(SQLITE_BUSY),
      QUORVIA_CODE(SQLITE_LOCKED),
      QUORVIA_CODE(SQLITE_NOMEM),
      QUORVIA_CODE(SQLITE_READONLY),
      QUORVIA_CODE(SQLITE_INTERRUPT),
      QUORVIA_CODE(SQLITE_IOERR),
      QUORVIA_CODE(SQLITE_CORRUPT),
      QUORVIA_CODE(SQLITE_NOTFOUND),
      QUORVIA_CODE(SQLITE_FULL),
      QUORVIA_CODE(SQLITE_CANTOPEN),
      QUORVIA_CODE(SQLITE_PROTOCOL),
      QUORVIA_CODE(SQLITE_EMPTY),
      QUORVIA_CODE(SQLITE_SCHEMA),
      QUORVIA_CODE(SQLITE_TOOBIG),
      QUORVIA_CODE(SQLITE_CONSTRAINT),
      QUORVIA_CODE(SQLITE_MISMATCH),
      QUORVIA_CODE(SQLITE_MISUSE),
      QUORVIA_CODE(SQLITE_NOLFS),
      QUORVIA_CODE(SQLITE_AUTH),
      QUORVIA_CODE(SQLITE_FORMAT),
      QUORVIA_CODE(SQLITE_RANGE),
      QUORVIA_CODE(SQLITE_NOTADB),
      QUORVIA_CODE(SQLITE_NOTICE),
      QUORVIA_CODE(SQLITE_WARNING),
      QUORVIA_CODE(SQLITE_ROW),
      QUORVIA_CODE(SQLITE_DONE),
      QUORVIA_CODE(SQLITE_IOERR_READ),
      QUORVIA_CODE(SQLITE_IOERR_SHORT_READ),
      QUORVIA_CODE(SQLITE_IOERR_WRITE),
      QUORVIA_CODE(SQLITE_IOERR_FSYNC),
      QUORVIA_CODE(SQLITE_IOERR_DIR_FSYNC),
      QUORVIA_CODE(SQLITE_IOERR_TRUNCATE),
      QUORVIA_CODE(SQLITE_IOERR_FSTAT),
      QUORVIA_CODE(SQLITE_IOERR_UNLOCK),
      QUORVIA_CODE(SQLITE_IOERR_RDLOCK),
      QUORVIA_CODE(SQLITE_IOERR_DELETE),
      QUORVIA_CODE(SQLITE_IOERR_NOMEM),
      QUORVIA_CODE(SQLITE_IOERR_ACCESS),
      QUORVIA_CODE(SQLITE_IOERR_LOCK),
      QUORVIA_CODE(SQLITE_IOERR_CLOSE),
      QUORVIA_CODE(SQLITE_IOERR_SHMOPEN),
      QUORVIA_CODE(SQLITE_IOERR_SHMSIZE),
      QUORVIA_CODE(SQLITE_IOERR_SHMMAP),
      QUORVIA_CODE(SQLITE_IOERR_SEEK),
      QUORVIA_CODE(SQLITE_IOERR_MMAP),
      QUORVIA_CODE(SQLITE_IOERR_GETTEMPPATH),
      QUORVIA_CODE(SQLITE_IOERR_DATA),
      QUORVIA_CODE(SQLITE_IOERR_CORRUPTFS),
      QUORVIA_CODE(SQLITE_LOCKED_SHAREDCACHE),
      QUORVIA_CODE(SQLITE_BUSY_RECOVERY),
      QUORVIA_CODE(SQLITE_BUSY_SNAPSHOT),
      QUORVIA_CODE(SQLITE_BUSY_TIMEOUT),
      QUORVIA_CODE(SQLITE_CANTOPEN_NOTEMPDIR),
      QUORVIA_CODE(SQLITE_CANTOPEN_ISDIR),
      QUORVIA_CODE(SQLITE_CANTOPEN_FULLPATH),
      QUORVIA_CODE(SQLITE_CORRUPT_VTAB),
      QUORVIA_CODE(SQLITE_CORRUPT_SEQUENCE),
      QUORVIA_CODE(SQLITE_CORRUPT_INDEX),
      QUORVIA_CODE(SQLITE_READONLY_RECOVERY),
      QUORVIA_CODE(SQLITE_READONLY_CANTLOCK),
      QUORVIA_CODE(SQLITE_READONLY_ROLLBACK),
      QUORVIA_CODE(SQLITE_READONLY_DBMOVED),
      QUORVIA_CODE(SQLITE_READONLY_CANTINIT),
      QUORVIA_CODE(SQLITE_READONLY_DIRECTORY),
      QUORVIA_CODE(SQLITE_ABORT_ROLLBACK),
      QUORVIA_CODE(SQLITE_CONSTRAINT_CHECK),
      QUORVIA_CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
      QUORVIA_CODE(SQLITE_CONSTRAINT_NOTNULL),
      QUORVIA_CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
      QUORVIA_CODE(SQLITE_CONSTRAINT_TRIGGER),
      QUORVIA_CODE(SQLITE_CONSTRAINT_UNIQUE),
      QUORVIA_CODE(SQLITE_CONSTRAINT_DATATYPE),
  };
#undef QUORVIA_CODE
  for (const auto& [value, name] : kNames) {
    if (value == code) return name;
  }
  for (const auto& [value, name] : kNames) {
    if (value == (code & 0xff)) return name;
  }
  return "SQLITE_" + std::to_string(code);
}

namespace detail {

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr const char* kSyncLevelSql = "PRAGMA synchronous";
// PRAGMA synchronous levels.
constexpr std::int64_t kNormalLevel = 1;
constexpr std::int64_t kFullLevel = 2;

// Whether `sql` mentions `word` (lower case letters and '_'), in any case.
bool mentions(std::string_view sql, std::string_view word) {
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (sql[i + k] | 0x20) == (word[k] | 0x20)) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Whether `sql` may read or set the synchronous level (any mention counts).
bool names_sync_level(std::string_view sql) { return mentions(sql, "synchronous"); }

// SQLite's PRAGMA wal_autocheckpoint puts its own WAL hook in place of the connection's, and the connection learns
// of its commits through that hook: every commit after it would go unsynced, with no error. The connection runs
// the checkpoints itself (Pool::checkpoint_if_due), so the statement is refused.
void refuse_wal_hook_change(std::string_view sql) {
  if (mentions(sql, "wal_autocheckpoint")) {
    throw DatabaseError(SQLITE_MISUSE, "PRAGMA wal_autocheckpoint is not available: the pool runs the checkpoints");
  }
}

std::int64_t read_sync_level(Connection& connection, std::int64_t fallback) {
  Statement stmt = connection.prepare(kSyncLevelSql);
  return stmt.step() ? sqlite3_column_int64(stmt.raw(), 0) : fallback;
}

bool in_wal_mode(Connection& connection) {
  Statement stmt = connection.prepare("PRAGMA journal_mode");
  return stmt.step() && sqlite3_column_type(stmt.raw(), 0) == SQLITE_TEXT &&
         std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), 0))) == "wal";
}

void sql_commit_sync_level(sqlite3_context* context, int, sqlite3_value**) {
  const auto* connection = static_cast<const Connection*>(sqlite3_user_data(context));
  sqlite3_result_int(context, connection->full_sync ? static_cast<int>(kFullLevel) : static_cast<int>(kNormalLevel));
}

// sqlite3_config only works before the library initialises, which the first open does; it is not thread-safe,
// so it runs once, before any connection of the process exists. When something else initialised SQLite
// first, the call is refused and the library keeps its statistics (slower, still correct).
//
// Statement journals keep SQLite's own spill size (64 KiB in memory, then a temporary file). A larger one is not
// safe with this SQLite: the in-memory journal moves to its file in writes of a whole spill size each, and the unix
// VFS writes no more than 128 KiB in one call, so a statement whose journal outgrew a larger size failed "database
// or disk is full" with no system call failing (at 4 MiB, one that rewrote 8 MB of rows).
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // No page-cache slab per connection: by default each connection's first page read allocates room for 20
    // pages at once (about 86 KB), which it keeps for its life, however often its pages are released. A pool
    // of 150 idle connections held 12 MB so. Pages are allocated one by one instead, and released pages go back.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
}

struct ReadOnlyOpens {
  std::mutex mutex;
  std::unordered_map<std::string, int> left;  // by filename
};

ReadOnlyOpens& read_only_opens() {
  static ReadOnlyOpens* opens = new ReadOnlyOpens();  // never destroyed: threads may open connections at exit
  return *opens;
}

bool take_read_only_open(const std::string& filename) {
  ReadOnlyOpens& opens = read_only_opens();
  std::lock_guard lock(opens.mutex);
  auto it = opens.left.find(filename);
  if (it == opens.left.end()) return false;
  if (--it->second <= 0) opens.left.erase(it);
  return true;
}

}  // namespace

void open_read_only_for_tests(const std::string& filename, int count) {
  ReadOnlyOpens& opens = read_only_opens();
  std::lock_guard lock(opens.mutex);
  if (count <= 0) {
    opens.left.erase(filename);
  } else {
    opens.left[filename] = count;
  }
}

void throw_sqlite_error(sqlite3* db, int rc) {
  int code = rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) code = sqlite3_extended_errcode(db);
  if ((code & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(code, message);
  throw DatabaseError(code, message);
}

void StmtDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement::Statement(Connection& connection, CachedStatement* cached, StmtPtr owned)
    : connection_(&connection),
      stmt_(cached != nullptr ? cached->stmt.get() : owned.get()),
      owned_(std::move(owned)),
      cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), owned_(std::move(other.owned_)), cached_(other.cached_) {
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement::~Statement() {
  if (cached_ != nullptr) connection_->release(cached_);
}

void Statement::bind(int index, const Value& value) { bind_value(index, value, false); }

void Statement::bind_in_place(int index, const Value& value) { bind_value(index, value, true); }

void Statement::bind_value(int index, const Value& value, bool in_place) {
  // Below this size a copy costs less than it saves.
  constexpr std::size_t kInPlaceBytes = 64 * 1024;
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const std::string& s = std::get<std::string>(value);
    const bool keep = in_place && s.size() >= kInPlaceBytes;
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), keep ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw_sqlite_error(connection_->raw(), rc);
}

void Statement::bind_all(const Params& params) {
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
    throw DatabaseError(SQLITE_RANGE, "statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                                          " values, got " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind_in_place(static_cast<int>(i) + 1, params[i].value());
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset now so a failed statement does not keep the transaction busy.
  sqlite3_reset(stmt_);
  connection_->note_failure(rc);
  throw_sqlite_error(connection_->raw(), rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return Value{};
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    default: {
      const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return std::string(text != nullptr ? text : "", static_cast<std::size_t>(n));
    }
  }
}

std::unique_ptr<Connection> Connection::open(const std::string& filename, bool uri) {
  configure_library_once();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
  if (take_read_only_open(filename)) flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  std::unique_ptr<Connection> conn(new Connection(db));
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  register_json_member_functions(db);
  register_search_index_functions(db);
  rc = sqlite3_create_function_v2(db, "commit_sync_level", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, conn.get(),
                                  &sql_commit_sync_level, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
  conn->restore_checkpoint_hook();
  try {
    conn->opened_sync_level_ = read_sync_level(*conn, conn->opened_sync_level_);
    conn->full_sync = conn->opened_sync_level_ >= kFullLevel;
    if (in_wal_mode(*conn)) conn->take_over_wal_sync();
  } catch (const DatabaseError&) {
    // Not readable yet (a file that is no database): its first statement reports that; FULL is SQLite's default.
  }
  return conn;
}

Connection::~Connection() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    it->second.last_used = ++uses_;
    sync_level_touched_ = sync_level_touched_ || it->second.names_sync_level;
    return Statement(*this, &it->second, nullptr);
  }
  refuse_wal_hook_change(sql);
  const bool names_sync = names_sync_level(sql);
  sync_level_touched_ = sync_level_touched_ || names_sync;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
  if (stmt == nullptr) throw DatabaseError(SQLITE_MISUSE, "empty statement");
  ++prepared_;
  // The cached one is busy (a nested use of the same text), or every cached statement is.
  if (it != cache_.end() || (cache_.size() >= kMaxCached && !evict_one())) {
    return Statement(*this, nullptr, std::move(stmt));
  }
  CachedStatement& entry = cache_[std::string(sql)];
  entry.stmt = std::move(stmt);
  entry.in_use = true;
  entry.last_used = ++uses_;
  entry.names_sync_level = names_sync;
  return Statement(*this, &entry, nullptr);
}

bool Connection::evict_one() {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (!it->second.in_use && (oldest == cache_.end() || it->second.last_used < oldest->second.last_used)) oldest = it;
  }
  if (oldest == cache_.end()) return false;
  cache_.erase(oldest);
  return true;
}

void Connection::release(CachedStatement* entry) {
  sqlite3_reset(entry->stmt.get());
  sqlite3_clear_bindings(entry->stmt.get());
  entry->in_use = false;
}

void Connection::release_page_cache() { sqlite3_db_release_memory(db_); }

void Connection::release_caches() {
  std::erase_if(cache_, [](const auto& entry) { return !entry.second.in_use; });
  release_page_cache();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
}

std::size_t Connection::statement_bytes() const {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_STMT_USED, &current, &highest, 0);
  return static_cast<std::size_t>(current);
}

std::size_t Connection::page_cache_bytes() const {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return static_cast<std::size_t>(current);
}

void Connection::exec(const std::string& sql) {
  refuse_wal_hook_change(sql);
  sync_level_touched_ = sync_level_touched_ || names_sync_level(sql);
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    note_failure(rc);
    throw_sqlite_error(db_, rc);
  }
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::refuses_writes() const { return write_refused_ || sqlite3_db_readonly(db_, "main") == 1; }

void Connection::note_failure(int rc) {
  if ((rc & 0xff) == SQLITE_READONLY) write_refused_ = true;
}

int Connection::on_wal_commit(void* self, sqlite3*, const char*, int pages) {
  auto* connection = static_cast<Connection*>(self);
  connection->wal_committed_ = true;
  if (pages >= Checkpointer::kCheckpointPages) connection->checkpoint_due_ = pages;
  return SQLITE_OK;
}

bool Connection::take_wal_commit() { return std::exchange(wal_committed_, false); }

void Connection::take_over_wal_sync() {
  // Only from SQLite's FULL: a connection opened at another level keeps it, and SQLite keeps syncing.
  if (syncs_wal_ || opened_sync_level_ != kFullLevel || !autocommit()) return;
  exec("PRAGMA synchronous = NORMAL");
  syncs_wal_ = true;
}

sqlite3_file* Connection::wal_file() {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK) return nullptr;
  return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

int Connection::take_checkpoint_due() { return std::exchange(checkpoint_due_, 0); }

namespace {

// A restart's wait for the readers of older snapshots: it looks again every kLookEvery until its deadline, where
// SQLite's own busy handler sleeps 1, 2, 5, 10 ms and longer between its looks while every writer of the process
// waits at the gate, and readers under load each end within a millisecond.
struct ReaderWait {
  static constexpr std::chrono::microseconds kLookEvery{100};
  std::chrono::steady_clock::time_point deadline;

  static int look_again(void* arg, int) {
    const auto* wait = static_cast<const ReaderWait*>(arg);
    if (std::chrono::steady_clock::now() >= wait->deadline) return 0;
    std::this_thread::sleep_for(kLookEvery);
    return 1;
  }
};

}  // namespace

Checkpointer::Checkpointer(std::string filename, bool uri, WriteGate* gate, std::chrono::milliseconds idle_exit)
    : filename_(std::move(filename)), uri_(uri), gate_(gate), idle_exit_(idle_exit) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::request(int wal_pages) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // A smaller WAL was started again from its beginning; a larger one is due for what was added since.
    if (wal_pages >= copied_pages_ && wal_pages - copied_pages_ < kCheckpointPages) return;
    requested_ = true;
    if (idle_ended_) {
      thread_.join();  // it ended idle and takes the lock no more
      idle_ended_ = false;
    }
    if (!thread_.joinable()) thread_ = runtime_logging::start_thread("quorvia-ckpt", [this] { run(); });
  }
  cv_.notify_one();
}

std::uint64_t Checkpointer::runs() {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool Checkpointer::thread_running() {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !idle_ended_;
}

void Checkpointer::run() {
  std::unique_ptr<Connection> connection;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!cv_.wait_for(lock, idle_exit_, [this] { return requested_ || stopping_; })) {
      // Idle: the connection closes (outside the lock) and the thread ends, unless a request came meanwhile.
      lock.unlock();
      connection.reset();
      lock.lock();
      if (requested_ || stopping_) continue;
      idle_ended_ = true;
      return;
    }
    if (stopping_) break;
    requested_ = false;
    lock.unlock();
    int wal_pages = 0;
    int copied = 0;
    try {
      if (connection == nullptr) connection = Connection::open(filename_, uri_);
      // Passive: copies what no reader still needs and waits for nobody; a failure leaves it to the next one.
      if (sqlite3_wal_checkpoint_v2(connection->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &wal_pages, &copied) !=
          SQLITE_OK) {
        wal_pages = 0;
      }
      // A log restarted by the last run that no writer has started again yet shows its old size: not due again.
      if (wal_pages < restarted_log_) restarted_log_ = 0;
      if (wal_pages >= kRestartPages && wal_pages != restarted_log_) restart(*connection, &wal_pages, &copied);
    } catch (const DatabaseError&) {
      connection.reset();  // opened again for the next request
    }
    // One opened while the file was read-only could never copy into it: the next run opens another.
    if (connection != nullptr && connection->refuses_writes()) connection.reset();
    lock.lock();
    copied_pages_ = wal_pages > 0 ? copied : 0;
    ++runs_;
  }
  lock.unlock();
  connection.reset();
}

void Checkpointer::restart(Connection& connection, int* wal_pages, int* copied) {
  if (gate_ != nullptr && !gate_->acquire(kRestartGateWait)) return;
  sqlite3* db = connection.raw();
  ReaderWait wait{std::chrono::steady_clock::now() + kRestartReaderWait};
  sqlite3_busy_handler(db, &ReaderWait::look_again, &wait);
  int pages = 0;
  int done = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &pages, &done);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (gate_ != nullptr) gate_->release();
  if (rc == SQLITE_OK) {
    *wal_pages = pages;
    *copied = done;
    restarted_log_ = pages;
  }
}

bool Connection::has_temp_triggers() {
  Statement stmt = prepare("SELECT 1 FROM temp.sqlite_master WHERE type = 'trigger' LIMIT 1");
  return stmt.step();
}

std::chrono::milliseconds Connection::busy_timeout() {
  Statement stmt = prepare("PRAGMA busy_timeout");
  return std::chrono::milliseconds(stmt.step() ? sqlite3_column_int64(stmt.raw(), 0) : kBusyTimeoutMs);
}

bool WriteGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

bool WriteGate::acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return wait_turn(lock, wait, nullptr) == Turn::kGranted;
}

WriteGate::Turn WriteGate::acquire_or_join(std::chrono::milliseconds wait, Joinable& commit) {
  std::unique_lock lock(mutex_);
  return wait_turn(lock, wait, &commit);
}

WriteGate::Turn WriteGate::wait_turn(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait,
                                     Joinable* commit) {
  if (!held_ && queue_.empty()) {
    held_ = true;
    return Turn::kGranted;
  }
  Waiter self;
  self.commit = commit;
  queue_.push_back(&self);
  if (!self.cv.wait_for(lock, wait, [&] { return self.state != Waiter::State::kWaiting; })) {
    std::erase(queue_, &self);
    return Turn::kTimedOut;
  }
  // Taken by the holder: its transaction decides, however long it takes.
  self.cv.wait(lock, [&] { return self.state != Waiter::State::kTaken; });
  return self.state == Waiter::State::kGranted ? Turn::kGranted : Turn::kWritten;
}

bool WriteGate::has_joinable() {
  std::lock_guard lock(mutex_);
  return std::any_of(queue_.begin(), queue_.end(), [](const Waiter* w) { return w->commit != nullptr; });
}

std::vector<WriteGate::Waiter*> WriteGate::take_joinable(std::size_t most) {
  std::vector<Waiter*> taken;
  std::lock_guard lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end() && taken.size() < most;) {
    if ((*it)->commit == nullptr) {
      ++it;
      continue;
    }
    (*it)->state = Waiter::State::kTaken;
    taken.push_back(*it);
    it = queue_.erase(it);
  }
  return taken;
}

void WriteGate::finish(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiter->state = Waiter::State::kWritten;
  waiter->cv.notify_one();
}

void WriteGate::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // The gate stays held: the turn passes straight to the longest waiter.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->state = Waiter::State::kGranted;
  next->cv.notify_one();
}

void WalSync::sync_written(sqlite3_file* wal) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++requested_;
  while (synced_ < ticket) {
    if (syncing_) {
      synced_cv_.wait(lock);
      continue;
    }
    // Covers every caller so far: each came after its COMMIT had written its frames.
    const std::uint64_t covers = requested_;
    syncing_ = true;
    lock.unlock();
    // The flags SQLite's own WAL sync at synchronous=FULL uses (fdatasync on Linux).
    const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
    lock.lock();
    syncing_ = false;
    if (rc == SQLITE_OK) synced_ = std::max(synced_, covers);
    synced_cv_.notify_all();
    if (rc != SQLITE_OK) throw DatabaseError(rc, "cannot sync the write-ahead log: " + std::string(sqlite3_errstr(rc)));
  }
}

void Connection::restore_checkpoint_hook() { sqlite3_wal_hook(db_, &Connection::on_wal_commit, this); }

bool Connection::restore_sync_level() {
  full_sync = opened_sync_level_ >= kFullLevel;
  if (!sync_level_touched_) return true;
  const std::int64_t level = syncs_wal_ ? kNormalLevel : opened_sync_level_;
  try {
    if (read_sync_level(*this, level) != level) exec("PRAGMA synchronous = " + std::to_string(level));
    sync_level_touched_ = false;
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Pool::Pool(std::string filename, bool uri, bool keep_anchor)
    : filename_(std::move(filename)), uri_(uri), checkpointer_(filename_, uri_, &write_gate_) {
  if (keep_anchor) anchor_ = Connection::open(filename_, uri_);
}

void Pool::sync_committed(Connection& connection, bool for_others) {
  if (!connection.take_wal_commit()) return;  // no WAL (an in-memory database) or a rollback journal
  if (!connection.syncs_wal_itself()) {
    // SQLite synced this commit at its own level; the next ones are ours to sync.
    connection.take_over_wal_sync();
    return;
  }
  if (!connection.full_sync && !for_others) return;
  sqlite3_file* wal = connection.wal_file();
  if (wal == nullptr) throw DatabaseError(SQLITE_IOERR_FSYNC, "no write-ahead log to sync after a commit");
  wal_sync_.sync_written(wal);
}

void Pool::checkpoint_if_due(Connection& connection) {
  if (const int wal_pages = connection.take_checkpoint_due()) checkpointer_.request(wal_pages);
}

std::unique_ptr<Connection> Pool::acquire() {
  {
    std::lock_guard lock(mutex_);
    last_use_ = std::chrono::steady_clock::now();
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (warm_idle_ > 0) --warm_idle_;  // the warm ones lie on top
      return conn;
    }
  }
  return open_fresh();
}

std::unique_ptr<Connection> Pool::open_fresh() { return Connection::open(filename_, uri_); }

void Pool::release(std::unique_ptr<Connection> connection) {
  if (connection == nullptr || !connection->autocommit()) return;  // never reuse one left inside a transaction
  // Closed: the next session opens a connection of its own, which writes once the file is writable again.
  if (connection->refuses_writes()) return;
  if (!connection->restore_sync_level()) return;
  connection->restore_checkpoint_hook();
  checkpoint_if_due(*connection);
  bool warm = false;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) return;
    warm = warm_idle_ < kWarmIdle;
  }
  // Outside the lock: these free pages (and statements).
  if (!warm) {
    connection->release_caches();
  } else if (connection->page_cache_bytes() > kMaxWarmPageCache) {
    connection->release_page_cache();
  }
  std::unique_lock lock(mutex_);
  last_use_ = std::chrono::steady_clock::now();
  if (idle_.size() >= kMaxIdle) return;
  if (warm && warm_idle_ >= kWarmIdle) {
    // Others came back warm meanwhile: this one joins the cold ones, without its caches.
    lock.unlock();
    connection->release_caches();
    lock.lock();
    if (idle_.size() >= kMaxIdle) return;
    warm = false;
  }
  if (warm) {
    idle_.push_back(std::move(connection));
    ++warm_idle_;
  } else {
    idle_.insert(idle_.end() - static_cast<std::ptrdiff_t>(warm_idle_), std::move(connection));
  }
}

std::size_t Pool::close_surplus_after(std::chrono::milliseconds quiet) {
  std::vector<std::unique_ptr<Connection>> surplus;
  {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() - last_use_ < quiet || idle_.size() <= warm_idle_) return 0;
    // The cold ones lie below the warm ones.
    const auto cold_end = idle_.end() - static_cast<std::ptrdiff_t>(warm_idle_);
    surplus.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(cold_end));
    idle_.erase(idle_.begin(), cold_end);
  }
  return surplus.size();  // closed here, outside the lock
}

bool Pool::surplus_due(std::chrono::milliseconds quiet) {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() - last_use_ >= quiet && idle_.size() > warm_idle_;
}

std::size_t Pool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t Pool::idle_page_cache_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const std::unique_ptr<Connection>& connection : idle_) bytes += connection->page_cache_bytes();
  return bytes;
}

}  // namespace detail
}  // namespace quorvia::db
