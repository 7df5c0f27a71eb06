#include "app/db/session.h"

#include <sqlite3.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/common/process.h"
#include "app/db/connection.h"

namespace quorvia::db {

namespace {

// The open write transactions of the calling thread. A session keeps the count of the thread that opened its
// transaction, so one that ends on another thread (a session handed over) still clears the right count.
const std::shared_ptr<std::atomic<int>>& thread_write_count() {
  thread_local const auto count = std::make_shared<std::atomic<int>>(0);
  return count;
}

// BEGIN, COMMIT and ROLLBACK from the connection's statement cache: compiling them for every transaction cost more
// than many a transaction's own rows.
void run_cached(detail::Connection& connection, std::string_view sql) { connection.prepare(sql).step(); }

// Ends the write transaction's turn at the gate, once its lock is released (or was never taken).
void release_write_gate(detail::Pool* pool, detail::Connection* connection) {
  if (connection == nullptr || pool == nullptr || !connection->holds_write_gate) return;
  connection->holds_write_gate = false;
  pool->write_gate().release();
}

}  // namespace

bool thread_holds_write_transaction() { return thread_write_count()->load() > 0; }

void check_no_write_transaction([[maybe_unused]] std::string_view what) {
#ifdef QUORVIA_TEST_BUILD
  if (thread_holds_write_transaction()) {
    throw std::logic_error("write transaction held across " + std::string(what));
  }
#endif
}

namespace {
// Starting a program is a slow call: Child::spawn makes the same check.
const bool kSpawnCheckInstalled = (process::set_spawn_check(&check_no_write_transaction), true);
}  // namespace

Session::Session(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Session::Session(Session&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      queue_(std::move(other.queue_)),
      in_transaction_(other.in_transaction_),
      write_count_(std::move(other.write_count_)),
      commit_guard_(std::move(other.commit_guard_)),
      guard_reads_database_(other.guard_reads_database_) {
  other.in_transaction_ = false;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session previous(std::move(*this));  // ends this session's own work when it goes out of scope
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    queue_ = std::move(other.queue_);
    in_transaction_ = other.in_transaction_;
    write_count_ = std::move(other.write_count_);
    commit_guard_ = std::move(other.commit_guard_);
    guard_reads_database_ = other.guard_reads_database_;
    other.in_transaction_ = false;
  }
  return *this;
}

Session::~Session() {
  queue_.clear();
  if (connection_ == nullptr) return;
  if (in_transaction_) {
    try {
      end_write(false);
    } catch (...) {
      // The connection is dropped below instead of going back to the pool.
    }
  }
  if (pool_ != nullptr) pool_->release(std::move(connection_));
}

detail::Connection& Session::connection() {
  if (lent_ != nullptr) return *lent_;
  return own_connection();
}

detail::Connection& Session::own_connection() {
  if (connection_ == nullptr) throw std::logic_error("session was moved from");
  return *connection_;
}

std::uint64_t Session::statements_prepared() const {
  return connection_ != nullptr ? connection_->statements_prepared() : 0;
}

std::vector<std::size_t> Session::column_indexes(const TableMeta& m, std::initializer_list<std::string_view> names) {
  std::vector<std::size_t> out;
  for (auto name : names) {
    const ColumnMeta& c = m.require_column(name);
    if (c.primary_key) continue;
    out.push_back(static_cast<std::size_t>(&c - m.columns.data()));
  }
  if (out.empty()) throw std::invalid_argument("update of table " + m.table + " names no column to write");
  return out;
}

void Session::enqueue(OpKind kind, const TableMeta& m, std::string key, std::shared_ptr<const void> row,
                      std::vector<std::size_t> only_columns) {
  queue_.push_back(PendingOp{kind, &m, std::move(key), std::move(row), std::move(only_columns), {}});
}

void Session::queue_execute(std::string sql, Params params) {
  queue_.push_back(PendingOp{OpKind::kStatement, nullptr, std::move(sql), nullptr, {}, std::move(params)});
}

const Session::PendingOp* Session::latest_pending(const TableMeta& m, std::string_view key) const {
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->table == &m && it->key == key) return &*it;
  }
  return nullptr;
}

bool Session::load(const TableMeta& m, std::string_view key, void* out) {
  auto stmt = connection().prepare(m.select_by_key_sql);
  stmt.bind(1, std::string(key));
  if (!stmt.step()) return false;
  for (std::size_t i = 0; i < m.columns.size(); ++i) m.columns[i].set(out, stmt.column(static_cast<int>(i)));
  return true;
}

void Session::begin_write(bool gate_tried) {
  if (in_transaction_) return;
  detail::Connection& conn = connection();
  // A thread that holds another write transaction could never get its turn: it goes to SQLite's lock at once.
  if (pool_ != nullptr && !gate_tried && !thread_holds_write_transaction()) {
    detail::WriteGate& gate = pool_->write_gate();
    conn.holds_write_gate = gate.try_acquire() || gate.acquire(conn.busy_timeout());
  }
  try {
    run_cached(conn, "BEGIN IMMEDIATE");
  } catch (...) {
    release_write_gate(pool_.get(), connection_.get());
    if (pool_ != nullptr) pool_->checkpoint_if_due(conn);
    throw;
  }
  in_transaction_ = true;
  write_count_ = thread_write_count();
  ++*write_count_;
}

void Session::write_queue() {
  for (const PendingOp& op : queue_) write_checked(connection(), op);
  queue_.clear();
}

void Session::write_checked(detail::Connection& conn, const PendingOp& op) {
  try {
    write_op(conn, op);
  } catch (const IntegrityError& e) {
    if (!e.is_unique() || op.table == nullptr) throw;
    throw IntegrityError(e.code(), e.what(), op.table->table, clashing_constraint(conn, op, e.code()));
  }
}

void Session::write_now(const PendingOp& op) {
  flush();
  try {
    write_checked(connection(), op);
  } catch (...) {
    fail_write();
    throw;
  }
}

void Session::write_op(detail::Connection& conn, const PendingOp& op) {
  if (op.kind == OpKind::kStatement) {
    auto stmt = conn.prepare(op.key);
    stmt.bind_all(op.params);
    while (stmt.step()) {
    }
    return;
  }
  const TableMeta& m = *op.table;
  // The column values live until the statement is done with them, so a large one is bound without a copy.
  std::vector<Value> values;
  std::string only_sql;
  const std::string* sql = &only_sql;
  if (op.kind == OpKind::kRemove) {
    sql = &m.delete_sql;
  } else if (op.kind == OpKind::kInsert) {
    sql = &m.insert_sql;
    values.reserve(m.columns.size());
    for (const ColumnMeta& c : m.columns) values.push_back(c.get(op.row.get()));
  } else if (op.only_columns.empty()) {
    sql = &m.update_sql;
    values.reserve(m.columns.size());
    for (const ColumnMeta& c : m.columns) {
      if (!c.primary_key) values.push_back(c.get(op.row.get()));
    }
  } else {
    only_sql = "UPDATE " + m.table + " SET ";
    for (std::size_t i = 0; i < op.only_columns.size(); ++i) {
      if (i > 0) only_sql += ", ";
      only_sql += m.columns[op.only_columns[i]].name + " = ?";
    }
    only_sql += " WHERE " + m.key().name + " = ?";
    values.reserve(op.only_columns.size());
    for (std::size_t index : op.only_columns) values.push_back(m.columns[index].get(op.row.get()));
  }
  if (op.kind != OpKind::kInsert) values.emplace_back(op.key);
  auto stmt = conn.prepare(*sql);
  for (std::size_t i = 0; i < values.size(); ++i) stmt.bind_in_place(static_cast<int>(i) + 1, values[i]);
  stmt.step();
}

// SQLite names only the columns of a unique clash, in a message; the declared constraint is found by looking
// for the other row that holds the queued row's values, still inside the write transaction that failed.
std::string Session::clashing_constraint(detail::Connection& conn, const PendingOp& op, int code) {
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY) return IntegrityError::kPrimaryKey;
  if (op.row == nullptr) return "";
  const TableMeta& m = *op.table;
  for (const UniqueMeta& unique : m.uniques) {
    std::string sql = "SELECT 1 FROM " + m.table + " WHERE " + m.key().name + " <> ?";
    std::vector<Value> values;
    for (const std::string& name : unique.columns) {
      Value value = m.require_column(name).get(op.row.get());
      if (is_null(value)) break;  // a NULL never clashes
      sql += " AND " + name + " = ?";
      values.push_back(std::move(value));
    }
    if (values.size() != unique.columns.size()) continue;
    auto stmt = conn.prepare(sql + " LIMIT 1");
    stmt.bind(1, op.key);
    for (std::size_t i = 0; i < values.size(); ++i) stmt.bind(static_cast<int>(i) + 2, values[i]);
    if (stmt.step()) return unique.name;
  }
  return "";
}

struct Session::Joined {
  // Enough to empty the line of a loaded server in a transaction that still takes only a few milliseconds.
  static constexpr std::size_t kMost = 64;

  detail::WriteGate* gate = nullptr;
  std::vector<detail::WriteGate::Waiter*> taken;
  std::vector<bool> told;

  Joined() = default;
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    if (taken.empty()) return;
    fail(std::make_exception_ptr(DatabaseError(SQLITE_ABORT, "the transaction that carried this commit ended")));
  }

  static detail::WriteGate::Joinable& commit_of(detail::WriteGate::Waiter* waiter) { return *waiter->commit; }
  // A told waiter may have gone (its commit lived on its stack): only the others are looked at.
  bool wants_sync() const {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!told[i] && !commit_of(taken[i]).error && commit_of(taken[i]).full_sync) return true;
    }
    return false;
  }
  // Ends the waits of the written commits: those that need no sync, or all.
  void tell(bool synced_ones) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (told[i]) continue;
      const detail::WriteGate::Joinable& c = commit_of(taken[i]);
      if (!synced_ones && !c.error && c.full_sync) continue;
      told[i] = true;
      gate->finish(taken[i]);
    }
  }
  // Ends every wait not ended yet with `error`.
  void fail(const std::exception_ptr& error) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (told[i]) continue;
      if (!commit_of(taken[i]).error) commit_of(taken[i]).error = error;
      told[i] = true;
      gate->finish(taken[i]);
    }
  }
};

bool Session::commit_joined(bool* gate_tried) {
  *gate_tried = false;
  if (pool_ == nullptr || in_transaction_ || queue_.empty() || thread_holds_write_transaction()) {
    return false;
  }
  detail::Connection& conn = connection();
  detail::WriteGate& gate = pool_->write_gate();
  *gate_tried = true;
  if (gate.try_acquire()) {
    conn.holds_write_gate = true;
    return false;
  }
  if (conn.has_temp_triggers()) {
    *gate_tried = false;
    return false;
  }
  detail::WriteGate::Joinable mine;
  // A synced commit whose connection has the log open syncs it itself once written: the writer that writes it may
  // be relaxed, and would otherwise wait for a sync of its own for this one's sake.
  const bool syncs_itself = conn.full_sync && conn.syncs_wal_itself() && conn.wal_file() != nullptr;
  mine.full_sync = conn.full_sync && !syncs_itself;
  // Runs on the writer's thread while this one waits for it.
  mine.write = [this](detail::Connection& holder) {
    for (const PendingOp& op : queue_) write_checked(holder, op);
    if (!commit_guard_) return;
    if (!guard_reads_database_) {
      commit_guard_(*this);
      return;
    }
    struct Lend {
      Session& session;
      ~Lend() { session.lent_ = nullptr; }
    } lend{*this};
    lent_ = &holder;
    commit_guard_(*this);
  };
  switch (gate.acquire_or_join(conn.busy_timeout(), mine)) {
    case detail::WriteGate::Turn::kGranted:
      conn.holds_write_gate = true;
      return false;
    case detail::WriteGate::Turn::kTimedOut:
      return false;
    case detail::WriteGate::Turn::kWritten:
      break;
  }
  queue_.clear();
  if (mine.error) std::rethrow_exception(mine.error);
  if (syncs_itself) {
    conn.note_wal_commit_elsewhere();
    pool_->sync_committed(conn);
  }
  return true;
}

void Session::write_joined(Joined& joined) {
  detail::Connection& conn = connection();
  if (pool_ == nullptr || !conn.holds_write_gate || !pool_->write_gate().has_joinable() || conn.has_temp_triggers()) {
    return;
  }
  joined.gate = &pool_->write_gate();
  joined.taken = joined.gate->take_joinable(Joined::kMost);
  joined.told.assign(joined.taken.size(), false);
  // Cached statements: one compile per connection, not three per commit.
  auto run = [&conn](std::string_view sql) { conn.prepare(sql).step(); };
  for (detail::WriteGate::Waiter* waiter : joined.taken) {
    run("SAVEPOINT joined_commit");
    try {
      Joined::commit_of(waiter).write(conn);
      run("RELEASE joined_commit");
    } catch (...) {
      Joined::commit_of(waiter).error = std::current_exception();
      run("ROLLBACK TO joined_commit");
      run("RELEASE joined_commit");
    }
  }
}

void Session::end_write(bool commit, Joined* joined) {
  if (!in_transaction_) return;
  in_transaction_ = false;
  struct CheckpointAfter {
    detail::Pool* pool;
    detail::Connection* connection;
    ~CheckpointAfter() {
      if (pool != nullptr && connection != nullptr) pool->checkpoint_if_due(*connection);
    }
  } checkpoint_after{pool_.get(), connection_.get()};
  {
    struct GateRelease {
      detail::Pool* pool;
      detail::Connection* connection;
      ~GateRelease() { release_write_gate(pool, connection); }
    } gate_release{pool_.get(), connection_.get()};
    if (write_count_ != nullptr) --*write_count_;
    write_count_.reset();
    if (commit) {
      try {
        run_cached(connection(), "COMMIT");
      } catch (...) {
        // COMMIT can fail (e.g. busy); the transaction must still end so no lock outlives the call.
        if (!connection().autocommit()) run_cached(connection(), "ROLLBACK");
        throw;
      }
    } else if (!connection().autocommit()) {
      run_cached(connection(), "ROLLBACK");
    }
  }
  if (!commit) return;
  const bool sync_for_others = joined != nullptr && joined->wants_sync();
  if (joined != nullptr) joined->tell(false);
  // After the lock is free, before the checkpoint: a commit that must be on the disk waits for its sync here.
  if (pool_ != nullptr) {
    try {
      pool_->sync_committed(*connection_, sync_for_others);
    } catch (...) {
      if (joined != nullptr) joined->fail(std::current_exception());
      if (connection_->full_sync) throw;
    }
  }
  if (joined != nullptr) joined->tell(true);
}

void Session::fail_write() {
  queue_.clear();
  try {
    end_write(false);
  } catch (...) {
    // The first failure is the one the caller hears about.
  }
}

void Session::flush() {
  try {
    begin_write();
    write_queue();
  } catch (...) {
    fail_write();
    throw;
  }
}

void Session::commit() {
  if (queue_.empty() && !in_transaction_) return;
  bool gate_tried = false;
  if (commit_joined(&gate_tried)) return;
  Joined joined;
  try {
    begin_write(gate_tried);
    write_queue();
    if (commit_guard_) commit_guard_(*this);
    write_joined(joined);
    end_write(true, &joined);
  } catch (...) {
    joined.fail(std::current_exception());
    fail_write();
    throw;
  }
}

void Session::rollback() {
  queue_.clear();
  end_write(false);
}

// A statement that writes outside a transaction takes its turn at the write gate as a transaction does. Left to
// SQLite's own busy wait, which sleeps between its looks at the lock, it can wait seconds behind a writer that ends
// one transaction and begins the next at once (an ingest writing its batches), since it is never first in line.
class AutocommitTurn {
 public:
  AutocommitTurn(detail::Pool* pool, detail::Connection& conn, sqlite3_stmt* stmt) {
    if (pool == nullptr || conn.holds_write_gate || !conn.autocommit() || sqlite3_stmt_readonly(stmt) != 0 ||
        thread_holds_write_transaction()) {
      return;
    }
    detail::WriteGate& gate = pool->write_gate();
    // A wait that ends without the turn goes on to SQLite's own, as a transaction's begin does.
    if (gate.try_acquire() || gate.acquire(conn.busy_timeout())) {
      pool_ = pool;
      conn_ = &conn;
      conn.holds_write_gate = true;
    }
  }
  AutocommitTurn(const AutocommitTurn&) = delete;
  AutocommitTurn& operator=(const AutocommitTurn&) = delete;
  ~AutocommitTurn() { release(); }

  void release() {
    release_write_gate(pool_, conn_);
    pool_ = nullptr;
    conn_ = nullptr;
  }

 private:
  detail::Pool* pool_ = nullptr;
  detail::Connection* conn_ = nullptr;
};

std::int64_t Session::execute(std::string_view sql, const Params& params) {
  std::int64_t changed = 0;
  {
    std::optional<AutocommitTurn> turn;  // outlives the statement: the gate is given back once its lock is
    auto stmt = connection().prepare(sql);
    stmt.bind_all(params);
    if (!in_transaction_ && lent_ == nullptr) turn.emplace(pool_.get(), connection(), stmt.raw());
    while (stmt.step()) {
    }
    changed = connection().changes();
  }
  sync_autocommit_write();
  return changed;
}

void Session::sync_autocommit_write() {
  // A lent connection is inside its writer's transaction.
  if (!in_transaction_ && lent_ == nullptr && pool_ != nullptr) pool_->sync_committed(connection());
}

std::vector<Row> Session::rows(std::string_view sql, const Params& params) {
  std::vector<Row> out;
  {
    std::optional<AutocommitTurn> turn;  // a statement that writes and returns rows (RETURNING)
    auto stmt = connection().prepare(sql);
    stmt.bind_all(params);
    if (!in_transaction_ && lent_ == nullptr) turn.emplace(pool_.get(), connection(), stmt.raw());
    std::vector<std::string> names;
    while (stmt.step()) {
      if (names.empty()) {
        for (int i = 0; i < stmt.column_count(); ++i) names.push_back(stmt.column_name(i));
      }
      Row row;
      for (int i = 0; i < static_cast<int>(names.size()); ++i) row[names[i]] = stmt.column(i);
      out.push_back(std::move(row));
    }
  }
  sync_autocommit_write();
  return out;
}

}  // namespace quorvia::db
