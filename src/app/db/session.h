// The unit of work handed to services. Write-behind: insert/update/remove only queue changes; find<T>() sees
// the queued rows; commit() writes the queue in one short BEGIN IMMEDIATE ... COMMIT, so no write lock is held
// between commits. A constraint clash surfaces at commit as IntegrityError (a unique clash names its table and
// declared constraint); a failed commit rolls back and drops the queue. rollback() and destruction drop the
// queue. A session may commit any number of times.
//
// flush() opens the write transaction early and writes the queue, so the session's own queries see its rows;
// the lock is then held until commit()/rollback(), which must come before any slow call (model, tool, child
// process, network). flush() with an empty queue simply opens the write transaction (used by the start-up
// migration to run its raw SQL in one transaction).
//
// A session holds its own connection; it may be handed to another thread, never used by two at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/errors.h"
#include "app/db/query.h"
#include "app/db/table.h"
#include "app/db/value.h"

namespace quorvia::db {

namespace detail {
class Connection;
class Pool;
struct SessionConnection;  // durability.cc: the level a session's commits are synced at
}  // namespace detail

// True while a write transaction that a session opened on the calling thread is open.
bool thread_holds_write_transaction();
// In test builds (QUORVIA_TEST_BUILD) throws std::logic_error naming `what` when the calling thread holds an
// open write transaction; otherwise does nothing. For the entry points of slow calls.
void check_no_write_transaction(std::string_view what);

class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Queue a new row (the queue keeps a copy: queue update() after further changes).
  template <class T>
  void insert(T row) {
    const TableMeta& m = table_meta<T>();
    auto p = std::make_shared<const T>(std::move(row));
    enqueue(OpKind::kInsert, m, m.key_of(p.get()), p, {});
  }
  // Write a new row at once, inside the write transaction (opened here) and after everything queued, keeping no
  // copy of it: for a large row that the caller goes on using. A failure rolls the transaction back, as flush().
  template <class T>
  void insert_now(const T& row) {
    const TableMeta& m = table_meta<T>();
    write_now(PendingOp{
        OpKind::kInsert, &m, m.key_of(&row), std::shared_ptr<const void>(std::shared_ptr<const void>(), &row), {}, {}});
  }
  // Queue writing every column of the row (matched by its key).
  template <class T>
  void update(T row) {
    const TableMeta& m = table_meta<T>();
    auto p = std::make_shared<const T>(std::move(row));
    enqueue(OpKind::kUpdate, m, m.key_of(p.get()), p, {});
  }
  // Queue writing only the named columns, so a concurrent writer's changes to other columns survive.
  template <class T>
  void update(T row, std::initializer_list<std::string_view> columns) {
    const TableMeta& m = table_meta<T>();
    std::vector<std::size_t> only = column_indexes(m, columns);
    auto p = std::make_shared<const T>(std::move(row));
    enqueue(OpKind::kUpdate, m, m.key_of(p.get()), p, std::move(only));
  }
  // Queue a raw statement with its bound values, run at commit in its place among the queued rows (after those
  // queued before it), without its count of changed rows. find() does not see what it changes. Unlike execute()
  // inside flush(), it takes no write lock before commit(), so the commit may be written by another writer
  // (set_commit_guard).
  void queue_execute(std::string sql, Params params);
  template <class T>
  void remove(const T& row) {
    const TableMeta& m = table_meta<T>();
    enqueue(OpKind::kRemove, m, m.key_of(&row), nullptr, {});
  }
  template <class T>
  void remove(std::string_view key) {
    enqueue(OpKind::kRemove, table_meta<T>(), std::string(key), nullptr, {});
  }

  // The row with this key: the latest queued insert/update of it, none after a queued remove, else the row
  // as the session's connection sees it.
  template <class T>
  std::optional<T> find(std::string_view key) {
    const TableMeta& m = table_meta<T>();
    const PendingOp* op = latest_pending(m, key);
    if (op != nullptr) {
      if (op->kind == OpKind::kRemove) return std::nullopt;
      return *static_cast<const T*>(op->row.get());
    }
    T row;
    if (!load(m, key, &row)) return std::nullopt;
    return row;
  }

  // Get-or-create of a row keyed by its owner (one per tenant): queues `row`, commits, and when a concurrent
  // writer committed a row with the same key first (a unique clash) returns that row instead.
  template <class T>
  T commit_new_or_existing(T row) {
    insert(row);
    try {
      commit();
    } catch (const IntegrityError& e) {
      if (!e.is_unique()) throw;
      if (std::optional<T> winner = find<T>(table_meta<T>().key_of(&row))) return *std::move(winner);
      throw;
    }
    return row;
  }

  // Get-or-create inside a longer unit of work: what `lookup` finds (an optional row), looked up once more
  // inside the write transaction (flush() opens it) when the first look finds nothing. A row the caller then
  // inserts cannot clash with a concurrent creator's: that one holds the lock until it commits, and the second
  // look sees its row. A look that finds the row takes no lock.
  template <class F>
  auto find_or_lock(F&& lookup) -> decltype(lookup()) {
    if (auto found = lookup()) return found;
    flush();
    return lookup();
  }

  template <class T>
  Query<T> query() {
    return Query<T>(*this);
  }

  void flush();
  void commit();
  void rollback();

  // A check that every commit() runs inside its write transaction, after the queue is written and before COMMIT.
  // When it throws, the transaction rolls back (the queue is dropped) and the exception reaches the caller. It
  // ties a long unit of work to a condition that another session may change between its commits (an ingest
  // job's status), so code that commits through this session is guarded without knowing it. The check may read
  // (rows(), find()) but must not queue or commit. An empty function removes it.
  //
  // This session's commits may be written by another writer of the process in its write transaction while this one
  // waits (connection.h, WriteGate); the guard then runs on that writer's thread, inside its transaction, after this
  // session's rows. A guard that reads the database (`reads_database`) then runs with the session's statements
  // (rows(), find(), execute()) on that writer's connection, so it sees exactly what the commit will be checked
  // against: the rows of the commits written before it in that transaction included.
  void set_commit_guard(std::function<void(Session&)> guard, bool reads_database = true) {
    commit_guard_ = std::move(guard);
    guard_reads_database_ = reads_database && commit_guard_ != nullptr;
  }

  bool in_write_transaction() const { return in_transaction_; }
  std::size_t pending_count() const { return queue_.size(); }
  // How many statements the session's connection has compiled in its life; its statement cache serves the
  // rest (pooled connections keep their cache from session to session).
  std::uint64_t statements_prepared() const;

  // Raw SQL with bound values, on the session's connection (inside its write transaction when one is open).
  // execute() returns the number of rows changed; rows() returns every result row.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  std::vector<Row> rows(std::string_view sql, const Params& params = {});

 private:
  friend class Database;
  friend class detail::QueryCore;
  friend struct detail::SessionConnection;

  enum class OpKind { kInsert, kUpdate, kRemove, kStatement };
  struct PendingOp {
    OpKind kind;
    const TableMeta* table;  // null for kStatement
    std::string key;         // the row's key; for kStatement the SQL text
    std::shared_ptr<const void> row;
    std::vector<std::size_t> only_columns;  // update of these columns only; empty: every column
    Params params;                          // kStatement's bound values
  };

  Session(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> connection);

  static std::vector<std::size_t> column_indexes(const TableMeta& m, std::initializer_list<std::string_view> names);
  void enqueue(OpKind kind, const TableMeta& m, std::string key, std::shared_ptr<const void> row,
               std::vector<std::size_t> only_columns);
  const PendingOp* latest_pending(const TableMeta& m, std::string_view key) const;
  bool load(const TableMeta& m, std::string_view key, void* out);
  // The connection the session's statements run on: its own, or the one lent to it while its guard runs in
  // another writer's transaction.
  detail::Connection& connection();
  detail::Connection& own_connection();

  void begin_write(bool gate_tried = false);
  void write_queue();
  void write_now(const PendingOp& op);
  void write_checked(detail::Connection& conn, const PendingOp& op);
  void write_op(detail::Connection& conn, const PendingOp& op);
  std::string clashing_constraint(detail::Connection& conn, const PendingOp& op, int code);
  // The commits that this session's write transaction writes for other sessions (WriteGate).
  struct Joined;
  // commit() of a session whose rows another writer may write: true when they were written so (it throws as
  // commit() would when they failed). Otherwise *gate_tried tells whether the gate was waited for; the turn is
  // then held when it came.
  bool commit_joined(bool* gate_tried);
  // Writes the waiting commits that may join this session's write transaction, each in a savepoint of its own.
  void write_joined(Joined& joined);
  void end_write(bool commit, Joined* joined = nullptr);
  // A raw statement run outside a write transaction commits on its own: synced as a commit() would be.
  void sync_autocommit_write();
  void fail_write();

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> connection_;
  std::vector<PendingOp> queue_;
  bool in_transaction_ = false;
  std::shared_ptr<std::atomic<int>> write_count_;  // of the thread that opened the write transaction
  std::function<void(Session&)> commit_guard_;
  bool guard_reads_database_ = false;
  detail::Connection* lent_ = nullptr;  // the writer's connection while this session's guard runs on it
};

}  // namespace quorvia::db
