// RAII over SQLite handles: a connection with a cache of prepared statements, statements that reset
// themselves when released, and the pool of idle connections of one database. Internal to the db folder.
//
// Connections are opened without SQLite's per-connection mutex and the library runs without its global
// memory statistics: a connection belongs to one session, and a session to one thread at a time, so those
// locks only ever cost (every allocation took the statistics mutex). Sessions may move between threads, never
// be used from two at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/db/value.h"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace quorvia::db::detail {

// Throws DatabaseError, or IntegrityError for a constraint failure, with the connection's message.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

// For tests: the next `count` connections opened on `filename` open read-only, as SQLite opens a file it may not
// write (without saying so). A count of 0 ends it.
void open_read_only_for_tests(const std::string& filename, int count);

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const;
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class Connection;
struct CachedStatement;

// A prepared statement in use. Cached statements go back to the cache, reset and unbound, when this ends.
class Statement {
 public:
  Statement(Connection& connection, CachedStatement* cached, StmtPtr owned);
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  void bind(int index, const Value& value);  // 1-based, as SQLite counts
  // As bind(), but a long text is read where it lies instead of being copied: the value must outlive this
  // statement (its reset drops the binding). For rows and documents of many megabytes.
  void bind_in_place(int index, const Value& value);
  // Binds every value in place (bind_in_place): the params must outlive the statement.
  void bind_all(const Params& params);
  // true: a row is ready; false: done. Throws on failure.
  bool step();
  int column_count() const;
  std::string column_name(int i) const;
  Value column(int i) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void bind_value(int index, const Value& value, bool in_place);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  StmtPtr owned_;
  CachedStatement* cached_;
};

struct CachedStatement {
  StmtPtr stmt;
  bool in_use = false;
  std::uint64_t last_used = 0;    // the connection's use counter when it was last handed out
  bool names_sync_level = false;  // its text mentions the synchronous level
};

class Connection {
 public:
  // Opens (creating when missing) with the busy time-out set; `uri` lets SQLite read `filename` as a URI. The
  // connection has the SQL function commit_sync_level(): 2 while its commits are synced (full_sync), else 1, for
  // tests that record from a trigger the level each row was written at.
  static std::unique_ptr<Connection> open(const std::string& filename, bool uri);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The cached statement of this SQL text when it is free; else a new one, kept in the cache (the least
  // recently used free entry makes room when it is full) unless the cached one of the text is in use.
  Statement prepare(std::string_view sql);
  // Statements without values (BEGIN, COMMIT, DDL from declarations).
  void exec(const std::string& sql);
  bool autocommit() const;
  // Whether this connection can never write: SQLite opened the file read-only (it does so, without an error, when
  // the file is not writable at the open), or a write through it failed with SQLITE_READONLY. Either stays so for
  // the connection's life, even once the file is writable again, so such a connection is closed, never pooled.
  bool refuses_writes() const;
  std::int64_t changes() const;
  // Whether a TEMP trigger exists on this connection: rows written here fire it, rows written for this
  // connection's session on another connection would not.
  bool has_temp_triggers();
  // How long SQLite waits for a lock on this connection (PRAGMA busy_timeout).
  std::chrono::milliseconds busy_timeout();
  // Whether the write transaction open on this connection took its turn at its pool's WriteGate.
  bool holds_write_gate = false;
  // The WAL's size in pages after the last commit of this connection that left it at SQLite's automatic checkpoint
  // size (1000 pages) or more, since the last call; 0 when none did. Clears the mark. SQLite would run that
  // checkpoint inside the COMMIT; here the pool's Checkpointer runs it on a thread of its own
  // (Pool::checkpoint_if_due), so neither the committing thread nor the next writer waits for its copying and syncs.
  int take_checkpoint_due();
  sqlite3* raw() const { return db_; }
  // How many statements this connection has compiled; cache hits do not count.
  std::uint64_t statements_prepared() const { return prepared_; }
  // Whether the commits of this connection's session are to be on the disk when they return (durability.h). A
  // session sets it outside its write transactions only; the pool puts back the level the connection was opened
  // with.
  bool full_sync = true;
  // Whether this connection's commits to the WAL reach the disk through Pool::sync_committed() rather than through
  // SQLite, which then runs at synchronous=NORMAL (it writes the WAL without syncing it and still syncs around
  // each checkpoint). Set once the database is known to be in WAL mode; before that SQLite syncs at its own level,
  // which the connection keeps from its opening.
  bool syncs_wal_itself() const { return syncs_wal_; }
  // After a COMMIT: whether it went to the WAL (SQLite calls the WAL hook then); clears the mark.
  bool take_wal_commit();
  // Marks a commit of this connection's session that another connection wrote to the WAL (WriteGate), so that
  // Pool::sync_committed() syncs it as one of this connection's.
  void note_wal_commit_elsewhere() { wal_committed_ = true; }
  // Hands the WAL's syncing over from SQLite to this connection, when the database is in WAL mode and this
  // connection is outside a transaction. Does nothing otherwise.
  void take_over_wal_sync();
  // The WAL file as SQLite holds it open for this connection; null when none is open.
  sqlite3_file* wal_file();
  // Puts back the full_sync level and the SQLite synchronous level the connection works at, when a session
  // changed them (durability.h); false when that failed.
  bool restore_sync_level();
  // Takes the checkpoint back from SQLite's automatic one, which a session's PRAGMA wal_autocheckpoint installs in
  // its place.
  void restore_checkpoint_hook();
  // Frees the database pages this connection caches and no statement holds (they are read again when needed);
  // its schema and statements stay.
  void release_page_cache();
  // For an idle connection: finalizes its cached statements that are not in use, frees its pages and gives back its
  // lookaside buffer (when nothing holds a slot of it; its small allocations go to the allocator from then on),
  // leaving the open handle and its parsed schema. Statements are compiled, and pages read, again when needed.
  void release_caches();
  // The bytes of its cached statements now (SQLite's count).
  std::size_t statement_bytes() const;
  // The bytes of the pages it caches now.
  std::size_t page_cache_bytes() const;

  static constexpr std::size_t kMaxCached = 128;

 private:
  friend class Statement;
  // Notes a failure of a statement of this connection (SQLITE_READONLY marks it as refusing writes).
  void note_failure(int rc);
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  void release(CachedStatement* entry);
  // Drops the least recently used statement that is not in use; false when every one is in use.
  bool evict_one();

  // SQLite's hook after each commit: notes a due checkpoint instead of running it.
  static int on_wal_commit(void* self, sqlite3* db, const char* schema, int pages);

  sqlite3* db_;
  bool write_refused_ = false;
  std::int64_t opened_sync_level_ = 2;  // SQLite's FULL, read at open
  bool syncs_wal_ = false;
  bool wal_committed_ = false;
  // Some statement run since the level was last put back may have changed it. Reading the level costs a
  // compile each time (SQLite runs a PRAGMA only once per compile), so a connection that ran none skips it.
  bool sync_level_touched_ = false;
  int checkpoint_due_ = 0;  // the WAL's pages at the commit that made a checkpoint due
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
  std::uint64_t uses_ = 0;
  std::uint64_t prepared_ = 0;
};

// The write transactions of this process on one database take turns here, first come first served, before
// SQLite's own write lock. A writer that finds that lock taken polls it from SQLite's busy handler, which sleeps
// 1, 2, 5, 10 ... up to 100 ms between tries: far longer than a commit holds the lock, so under many writers a
// commit of a millisecond waited tens or hundreds, and a writer could lose every race for seconds. Here the turn
// passes to the longest waiter the moment the holder ends. SQLite's lock still decides (other processes, raw
// writes outside a transaction); a writer whose turn does not come within its wait goes on to SQLite's lock
// without it.
//
// A waiting commit that is only row writes may be written by the holder instead, inside the holder's own write
// transaction (each in a savepoint of its own, so that a failing one changes nothing), and ends when that
// transaction does: under many writers one transaction and one hand-over serve many commits, whose threads then
// go on together instead of one after the other.
class WriteGate {
 public:
  // A commit that another writer may write.
  struct Joinable {
    // Writes the commit's rows on `holder`, inside its write transaction; throws what the commit would throw.
    std::function<void(Connection& holder)> write;
    bool full_sync = true;     // it returns once on the disk
    std::exception_ptr error;  // set by the writer when it failed; its rows are then not written
  };
  enum class Turn { kGranted, kWritten, kTimedOut };

  // The turn when nobody holds it or waits for it.
  bool try_acquire();
  // false: the wait ended first, the caller has no turn.
  bool acquire(std::chrono::milliseconds wait);
  // As acquire(), but the holder may write `commit` instead (kWritten: ended, failed when commit.error is set).
  // A commit taken by a holder is waited for past `wait`.
  Turn acquire_or_join(std::chrono::milliseconds wait, Joinable& commit);
  void release();

  struct Waiter {
    enum class State { kWaiting, kGranted, kTaken, kWritten };
    std::condition_variable cv;
    State state = State::kWaiting;
    Joinable* commit = nullptr;
  };
  // Whether a commit that may be written by the holder waits now.
  bool has_joinable();
  // For the holder: up to `most` waiting commits that it may write, taken out of the line in arrival order.
  std::vector<Waiter*> take_joinable(std::size_t most);
  // Ends a taken commit's wait.
  void finish(Waiter* waiter);

 private:
  Turn wait_turn(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait, Joinable* commit);

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> queue_;  // in arrival order; each lives on its waiting thread's stack
};

// The syncs of the commits that must be on the disk when they return, shared: a commit's frames are written to
// the WAL under the write lock without a sync, and the committing thread then waits here, after the lock is
// free, until a sync of the WAL that began after its COMMIT has ended. One thread syncs at a time; the commits
// that end while it syncs wait for its end and are then covered by the next sync, which one of them runs for all.
// So the write lock is never held across a sync, and many concurrent synced commits share few syncs.
class WalSync {
 public:
  // Returns once everything written to the WAL before the call is on the disk, syncing `wal` when no running
  // sync covers it. Throws DatabaseError when a sync fails.
  void sync_written(sqlite3_file* wal);

 private:
  std::mutex mutex_;
  std::condition_variable synced_cv_;
  std::uint64_t requested_ = 0;  // calls so far; each is a ticket
  std::uint64_t synced_ = 0;     // every ticket up to this one is on the disk
  bool syncing_ = false;
};

// The WAL checkpoints of one database, run on a thread of its own ("quorvia-ckpt", started on the first request)
// with a connection of its own. Requests that come while one runs are served by one more run after it, so a burst
// of large commits costs a checkpoint or two, never one each. After kIdleExit without a request the thread closes its
// connection and ends, and the next request starts it again: opened during a burst, the connection's schema and the
// thread's allocator cache (blocks it freed last) would otherwise keep pages of the burst's arenas for the process's
// life. A checkpoint is passive: it copies what no reader
// still needs and waits for nobody; what it leaves is copied by a later one. Ending the checkpointer waits for the
// checkpoint in progress and closes its connection.
//
// Under steady load a passive checkpoint never catches up: writers add frames while it copies and readers keep
// their snapshots in the WAL, so no writer can start the WAL again from its beginning and it grows without end
// (a gigabyte in half a minute of fifty chat turns), and with it the shared index every page read searches. So a
// WAL of kRestartPages or more is copied whole and started again: the checkpointer takes the turn at the
// process's WriteGate (its writers wait there, not in SQLite's lock) and waits up to kRestartReaderWait for the
// readers of older snapshots to end. When they do not, the passive copies go on and the next run tries again.
// Once restarted, the next writer writes the WAL again from its first frame: the file keeps the size it reached
// (about kRestartPages pages) and is not cut, since cutting a file just written waits for its writeback (40-55 ms
// under fifty chat turns, measured) while every writer of the process waits at the gate.
class Checkpointer {
 public:
  Checkpointer(std::string filename, bool uri, WriteGate* gate = nullptr,
               std::chrono::milliseconds idle_exit = kIdleExit);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();

  // SQLite's automatic checkpoint size, in pages of the WAL not yet copied into the database file.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kRestartPages = 8 * kCheckpointPages;
  static constexpr std::chrono::milliseconds kRestartReaderWait{100};
  static constexpr std::chrono::milliseconds kRestartGateWait{2000};
  static constexpr std::chrono::milliseconds kIdleExit{10000};

  // Asks for a checkpoint of a WAL of `wal_pages` pages; returns at once. A WAL that no writer could start again
  // from its beginning since the last checkpoint (a writer came before the copy ended) keeps the pages that one
  // copied: it is due again once kCheckpointPages more than those are in it, not at every commit.
  void request(int wal_pages);
  // How many checkpoints have run, and whether its thread runs now (for tests).
  std::uint64_t runs();
  bool thread_running();

 private:
  void run();
  // The whole WAL copied and started again, under the gate; the WAL's pages and those copied, as a checkpoint gives
  // them.
  void restart(Connection& connection, int* wal_pages, int* copied);

  std::string filename_;
  bool uri_;
  WriteGate* gate_;
  std::chrono::milliseconds idle_exit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool stopping_ = false;
  bool idle_ended_ = false;  // the thread ended after an idle spell and is not joined yet
  int copied_pages_ = 0;     // the WAL's pages that the last checkpoint copied
  int restarted_log_ = 0;    // the WAL's pages when this thread last restarted it; 0 once a writer started it again
  std::uint64_t runs_ = 0;
  std::thread thread_;
};

// Idle connections of one database, handed out one per session: the warm ones first (those that kept their
// statements and pages), most recently used first among them, then the cold ones.
class Pool {
 public:
  Pool(std::string filename, bool uri, bool keep_anchor);
  std::unique_ptr<Connection> acquire();
  // A connection opened now, whatever the idle ones are.
  std::unique_ptr<Connection> open_fresh();
  // Keeps the connection for a later session unless it is left inside a transaction, refuses writes
  // (Connection::refuses_writes) or is at another session's synchronous level that cannot be put back.
  void release(std::unique_ptr<Connection> connection);
  WriteGate& write_gate() { return write_gate_; }
  // Hands the checkpoint that a commit of `connection` made due to the Checkpointer.
  void checkpoint_if_due(Connection& connection);
  Checkpointer& checkpointer() { return checkpointer_; }
  // After a COMMIT of `connection`, outside the write lock: returns once that commit is on the disk when the
  // connection's session wanted a synced commit (or `for_others`: commits it wrote for others did) and SQLite did
  // not sync it itself. Throws DatabaseError when the sync fails (the commit is then in the WAL, visible, and may
  // be lost at a power cut).
  void sync_committed(Connection& connection, bool for_others = false);
  // The bytes of the pages that the idle connections cache.
  std::size_t idle_page_cache_bytes();
  // Once no session has taken or given back a connection for `quiet`: closes the idle connections beyond the
  // kWarmIdle warm ones, which a burst left and a quiet server does not need (each holds its parsed schema and
  // SQLite's state, about 200 KB: 38 MB for the 192 that 150 concurrent chat turns leave). Returns how many.
  std::size_t close_surplus_after(std::chrono::milliseconds quiet);
  // Whether close_surplus_after(quiet) would close any now.
  bool surplus_due(std::chrono::milliseconds quiet);
  std::size_t idle_count();

  // Enough for every connection a loaded server holds at its peak to come back from the pool (50 concurrent
  // chat turns hold about three each: the turn's, its relay's and its title's or span rows'): a new one costs the
  // open, the schema parse on its first statement and a cold statement cache, and a surplus that is closed frees
  // all of that again, which over a long run leaves the heap strewn with free chunks the allocator cannot hand
  // back. A surplus beyond this is closed, and so are all but the warm ones once the pool has been quiet for a
  // while (close_surplus_after): a quiet server needs few.
  static constexpr std::size_t kMaxIdle = 192;
  // Up to kWarmIdle idle connections keep their statements and up to kMaxWarmPageCache of their cached pages
  // (SQLite's default lets each cache 2 MB), and are handed out first, so that the requests after a burst still
  // find them and keep them warm. One that holds more pages drops them all (start-up creates every table and
  // seeds them on one connection; a chat turn reads many pages), while one that reads a few pages per request (a
  // token check) keeps them. The rest, which a burst left, keep only the open handle and the parsed
  // schema (release_caches): a chat turn's connection caches about 400 KB of statements, its schema takes about
  // 75 KB. So what idle connections hold stays bounded however far the database grows and however many requests
  // ran at once. A connection without pages reads them again from the file system's cache.
  static constexpr std::size_t kWarmIdle = 8;
  static constexpr std::size_t kMaxWarmPageCache = 1024 * 1024;

 private:
  std::string filename_;
  bool uri_;
  std::mutex mutex_;
  // An in-memory database lives only while a connection to it is open.
  std::unique_ptr<Connection> anchor_;
  std::vector<std::unique_ptr<Connection>> idle_;  // the cold ones below, the warm_idle_ warm ones on top
  std::size_t warm_idle_ = 0;
  std::chrono::steady_clock::time_point last_use_ = std::chrono::steady_clock::now();
  WriteGate write_gate_;
  WalSync wal_sync_;
  Checkpointer checkpointer_;  // last: its thread ends before the rest goes
};

}  // namespace quorvia::db::detail
