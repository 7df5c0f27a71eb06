#include "app/db/durability.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/db/models/all.h"
#include "app/testing/sync_levels.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

using Levels = std::vector<std::pair<std::string, int>>;

// While it lives, the default VFS of the process: the system's own, noting what is written to each WAL file and
// what of it a sync has made durable. Databases opened meanwhile use it; close them before it ends.
class WalSyncWatch {
 public:
  WalSyncWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "wal-sync-watch";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  WalSyncWatch(const WalSyncWatch&) = delete;
  WalSyncWatch& operator=(const WalSyncWatch&) = delete;
  ~WalSyncWatch() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }

  // Whether some WAL write has not been covered by a sync that began after it.
  bool unsynced() {
    std::lock_guard lock(mutex_);
    for (const auto& [name, wal] : wals_) {
      if (wal.written > wal.synced) return true;
    }
    return false;
  }

 private:
  struct Wal {
    std::uint64_t written = 0;  // writes so far, numbered
    std::uint64_t synced = 0;   // every write up to this one is on the disk
  };
  struct File {
    sqlite3_file base;
    WalSyncWatch* watch;
    Wal* wal;  // null: not a WAL file
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* watch = static_cast<WalSyncWatch*>(vfs->pAppData);
    File* file = of(f);
    file->watch = watch;
    file->wal = nullptr;
    file->base.pMethods = nullptr;
    const int rc = watch->base_->xOpen(watch->base_, name, file->real(), flags, out_flags);
    if (rc != SQLITE_OK || file->real()->pMethods == nullptr) return rc;
    if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
      std::lock_guard lock(watch->mutex_);
      file->wal = &watch->wals_[name];
    }
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* f) { return of(f)->real()->pMethods->xClose(of(f)->real()); };
      m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return of(f)->real()->pMethods->xRead(of(f)->real(), b, n, o);
      };
      m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        File* file = of(f);
        const int rc = file->real()->pMethods->xWrite(file->real(), b, n, o);
        if (file->wal != nullptr) {
          std::lock_guard lock(file->watch->mutex_);
          ++file->wal->written;
        }
        return rc;
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
        return of(f)->real()->pMethods->xTruncate(of(f)->real(), s);
      };
      m.xSync = [](sqlite3_file* f, int flags) {
        File* file = of(f);
        std::uint64_t covers = 0;
        if (file->wal != nullptr) {
          std::lock_guard lock(file->watch->mutex_);
          covers = file->wal->written;
        }
        const int rc = file->real()->pMethods->xSync(file->real(), flags);
        if (rc == SQLITE_OK && file->wal != nullptr) {
          std::lock_guard lock(file->watch->mutex_);
          file->wal->synced = std::max(file->wal->synced, covers);
        }
        return rc;
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
        return of(f)->real()->pMethods->xFileSize(of(f)->real(), s);
      };
      m.xLock = [](sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); };
      m.xUnlock = [](sqlite3_file* f, int l) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), l); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), r);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, a);
      };
      m.xSectorSize = [](sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
      };
      m.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
        return of(f)->real()->pMethods->xShmMap(of(f)->real(), r, s, e, p);
      };
      m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return of(f)->real()->pMethods->xShmLock(of(f)->real(), o, n, fl);
      };
      m.xShmBarrier = [](sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); };
      m.xShmUnmap = [](sqlite3_file* f, int d) { return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), d); };
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return of(f)->real()->pMethods->xFetch(of(f)->real(), o, n, p);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return of(f)->real()->pMethods->xUnfetch(of(f)->real(), o, p);
      };
      return m;
    }();
    file->base.pMethods = &methods;
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::map<std::string, Wal> wals_;
};

class DurabilityTest : public ::testing::Test {
 protected:
  static Tenant tenant(const std::string& id) { return Tenant{.id = id, .name = id}; }
  static int level(Session& s) { return durability(s) == Durability::kFull ? 2 : 1; }
  testing::TempDatabase t_{testing::DbSchema::kInitialized};
};

TEST_F(DurabilityTest, RelaxedCommitsSkipTheSyncAndASyncedCommitKeepsIt) {
  Session s = t_.db.session();
  testing::SyncLevelProbe probe(s, "tenants", "id");
  s.insert(tenant("before"));
  s.commit();
  set_durability(s, Durability::kNormal);
  EXPECT_EQ(durability(s), Durability::kNormal);
  s.insert(tenant("relaxed"));
  s.commit();
  s.insert(tenant("reply"));
  commit_synced(s);
  EXPECT_EQ(durability(s), Durability::kNormal);  // the session stays relaxed after its synced commit
  s.insert(tenant("after"));
  s.commit();
  EXPECT_EQ(probe.levels(), (Levels{{"before", 2}, {"relaxed", 1}, {"reply", 2}, {"after", 1}}));

  // A full session's synced commit is a plain commit.
  set_durability(s, Durability::kFull);
  s.insert(tenant("full"));
  commit_synced(s);
  EXPECT_EQ(probe.levels().back(), (std::pair<std::string, int>{"full", 2}));
}

// What the levels promise, watched at the WAL file: a synced commit has its frames on the disk when it returns, also
// when the sync ran after the write lock was given up; a relaxed one leaves them to a later sync.
TEST_F(DurabilityTest, ASyncedCommitIsOnTheDiskWhenItReturnsARelaxedOneIsNot) {
  WalSyncWatch watch;
  testing::TempDatabase t(testing::DbSchema::kInitialized);
  Session s = t.db.session();
  s.insert(tenant("first"));
  s.commit();  // a connection's first commit may still be SQLite's own
  for (int i = 0; i < 3; ++i) {
    set_durability(s, Durability::kNormal);
    s.insert(tenant("relaxed" + std::to_string(i)));
    s.commit();
    EXPECT_TRUE(watch.unsynced()) << i;
    s.insert(tenant("reply" + std::to_string(i)));
    commit_synced(s);
    EXPECT_FALSE(watch.unsynced()) << i;
    set_durability(s, Durability::kFull);
    s.execute("UPDATE tenants SET name = ? WHERE id = ?", {std::string("raw"), std::string("first")});
    EXPECT_FALSE(watch.unsynced()) << "a raw write outside a transaction commits synced";
  }
}

// SQLite's automatic checkpoint would take the WAL hook that tells the connection of its commits, and every later
// commit would go unsynced without an error: the statement is refused, in whatever form it comes, and the next
// synced commit is on the disk.
TEST_F(DurabilityTest, TheAutomaticCheckpointCannotTakeTheCommitHook) {
  WalSyncWatch watch;
  testing::TempDatabase t(testing::DbSchema::kInitialized);
  Session s = t.db.session();
  s.insert(tenant("first"));
  s.commit();
  set_durability(s, Durability::kNormal);
  for (const char* sql : {"PRAGMA wal_autocheckpoint = 16384", "pragma WAL_AUTOCHECKPOINT", "PRAGMA main.wal_autocheckpoint=0"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(s.rows(sql), DatabaseError);
    EXPECT_THROW(s.execute(sql), DatabaseError);
  }
  s.insert(tenant("relaxed"));
  s.commit();
  EXPECT_TRUE(watch.unsynced());
  s.insert(tenant("reply"));
  commit_synced(s);
  EXPECT_FALSE(watch.unsynced());
}

// A commit that waits for the write lock may be written by the holder inside the holder's transaction. Either way
// each commit keeps its own outcome: a synced one is on the disk when it returns although the holder is relaxed, a
// clashing one fails alone with the clash named, and the others land.
TEST_F(DurabilityTest, CommitsWaitingBehindAHolderKeepTheirOwnSyncAndFailure) {
  WalSyncWatch watch;
  testing::TempDatabase t(testing::DbSchema::kInitialized);
  Session holder = t.db.session();
  set_durability(holder, Durability::kNormal);
  holder.insert(tenant("held"));
  holder.flush();

  std::atomic<bool> synced_unsynced_at_return{true};
  std::string clash_table;
  std::atomic<int> landed{0};
  std::atomic<int> committing{0};  // writers about to commit: each then waits at the gate within microseconds
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    Session s = t.db.session();
    s.insert(tenant("synced"));
    ++committing;
    s.commit();
    synced_unsynced_at_return = watch.unsynced();
  });
  writers.emplace_back([&] {
    Session s = t.db.session();
    s.insert(tenant("held"));
    ++committing;
    try {
      s.commit();
    } catch (const IntegrityError& e) {
      clash_table = e.table();
    }
  });
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      Session s = t.db.session();
      set_durability(s, Durability::kNormal);
      s.insert(tenant("relaxed" + std::to_string(i)));
      ++committing;
      s.commit();
      ++landed;
    });
  }
  // Every writer waits at the gate before the holder commits, however slowly a loaded machine starts threads.
  while (committing < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.commit();
  for (std::thread& w : writers) w.join();

  EXPECT_FALSE(synced_unsynced_at_return.load());
  EXPECT_EQ(clash_table, "tenants");
  EXPECT_EQ(landed.load(), 4);
  Session check = t.db.session();
  for (const char* id : {"held", "synced", "relaxed0", "relaxed1", "relaxed2", "relaxed3"}) {
    EXPECT_TRUE(check.find<Tenant>(id).has_value()) << id;
  }
}

// A commit whose guard reads the database, or that holds a queued statement, may also be written by the holder: the
// guard then runs on the holder's thread with its reads on the holder's connection, so it sees the holder's rows not
// yet committed (and its own), and a guard that throws fails its own commit alone. A queued statement runs in its
// place after the rows before it. A synced commit is on the disk when it returns although the holder is relaxed.
TEST_F(DurabilityTest, ACommitWithAReadingGuardOrAQueuedStatementJoinsTheHoldersTransaction) {
  WalSyncWatch watch;
  testing::TempDatabase t(testing::DbSchema::kInitialized);
  Session holder = t.db.session();
  set_durability(holder, Durability::kNormal);
  holder.insert(tenant("held"));
  holder.flush();
  const std::thread::id holder_thread = std::this_thread::get_id();

  struct Writer {
    std::thread::id guard_thread;
    bool saw_held = false;
    bool saw_own = false;
    std::string error;
    bool unsynced_at_return = true;
  };
  Writer passing, refusing, renaming;
  std::atomic<int> ready{0};
  auto run = [&](Writer& w, const std::function<void(Session&)>& queue, bool refuse) {
    Session s = t.db.session();
    s.find<Tenant>("none");  // a read first: the connection has the log open
    s.set_commit_guard([&w, refuse](Session& g) {
      w.guard_thread = std::this_thread::get_id();
      w.saw_held = g.find<Tenant>("held").has_value();
      w.saw_own = !g.rows("SELECT 1 FROM tenants WHERE id LIKE 'own%'").empty();
      if (refuse) throw std::runtime_error("refused by its guard");
    });
    queue(s);
    ++ready;
    try {
      s.commit();
    } catch (const std::exception& e) {
      w.error = e.what();
    }
    w.unsynced_at_return = watch.unsynced();
  };
  struct Case {
    Writer* writer;
    std::function<void(Session&)> queue;
    bool refuse;
  };
  const std::vector<Case> cases = {
      {&passing, [](Session& s) { s.insert(tenant("own_passing")); }, false},
      {&refusing, [](Session& s) { s.insert(tenant("own_refusing")); }, true},
      {&renaming,
       [](Session& s) {
         s.insert(tenant("own_renaming"));
         s.queue_execute("UPDATE tenants SET name = ? WHERE id IN ('held', 'own_renaming')", {"renamed"});
       },
       false},
  };
  std::vector<std::thread> writers;
  for (const Case& c : cases) writers.emplace_back([&run, &c] { run(*c.writer, c.queue, c.refuse); });
  while (ready.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they wait at the gate by now
  holder.commit();
  for (std::thread& w : writers) w.join();

  for (const Writer* w : {&passing, &refusing, &renaming}) {
    EXPECT_EQ(w->guard_thread, holder_thread);
    EXPECT_TRUE(w->saw_held);
    EXPECT_TRUE(w->saw_own);
  }
  EXPECT_EQ(passing.error, "");
  EXPECT_EQ(renaming.error, "");
  EXPECT_EQ(refusing.error, "refused by its guard");
  EXPECT_FALSE(passing.unsynced_at_return);
  EXPECT_FALSE(renaming.unsynced_at_return);
  Session check = t.db.session();
  EXPECT_TRUE(check.find<Tenant>("own_passing"));
  EXPECT_FALSE(check.find<Tenant>("own_refusing"));
  EXPECT_EQ(check.find<Tenant>("held")->name, "renamed");
  EXPECT_EQ(check.find<Tenant>("own_renaming")->name, "renamed");
}

// The holder takes the waiting commits that may join out of the line and ends their waits itself; a waiter that may
// not join keeps its place and gets its own turn; a joinable one that nobody takes gives up at its time-out.
TEST(WriteGateTest, TheHolderTakesJoinableWaitersAndTheOthersKeepTheirTurn) {
  using detail::WriteGate;
  WriteGate gate;
  ASSERT_TRUE(gate.try_acquire());
  WriteGate::Joinable joinable;
  std::atomic<int> joined_turn{-1};
  std::atomic<bool> plain_turn{false};
  std::thread joiner([&] { joined_turn = static_cast<int>(gate.acquire_or_join(std::chrono::seconds(30), joinable)); });
  std::thread plain([&] {
    plain_turn = gate.acquire(std::chrono::seconds(30));
    if (plain_turn) gate.release();
  });
  std::vector<WriteGate::Waiter*> taken;
  while (taken.empty()) {
    taken = gate.take_joinable(8);
    std::this_thread::yield();
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->commit, &joinable);
  gate.finish(taken[0]);
  joiner.join();
  EXPECT_EQ(joined_turn.load(), static_cast<int>(WriteGate::Turn::kWritten));
  gate.release();
  plain.join();
  EXPECT_TRUE(plain_turn.load());

  ASSERT_TRUE(gate.try_acquire());
  EXPECT_EQ(gate.acquire_or_join(std::chrono::milliseconds(20), joinable), WriteGate::Turn::kTimedOut);
  EXPECT_TRUE(gate.take_joinable(8).empty());  // the timed-out waiter left the line
  gate.release();
  EXPECT_TRUE(gate.try_acquire());
  gate.release();
}

TEST_F(DurabilityTest, TheLevelChangesOnlyOutsideAWriteTransaction) {
  Session s = t_.db.session();
  s.flush();
  EXPECT_THROW(set_durability(s, Durability::kNormal), DatabaseError);
  {
    RelaxedDurabilityScope relaxed(s);  // begun inside the transaction: changes nothing
    s.rollback();
  }
  EXPECT_EQ(level(s), 2);

  set_durability(s, Durability::kNormal);
  s.insert(tenant("t1"));
  s.flush();
  // Its transaction began relaxed: a synced commit now could not sync.
  EXPECT_THROW(commit_synced(s), std::logic_error);
  s.rollback();
}

TEST_F(DurabilityTest, NoSessionInheritsAnotherSessionsRelaxedConnection) {
  {
    Session s = t_.db.session();
    RelaxedDurabilityScope relaxed(s);
    EXPECT_EQ(level(s), 1);
  }
  {
    Session s = t_.db.session();
    { RelaxedDurabilityScope relaxed(s); }
    EXPECT_EQ(level(s), 2);  // the scope's end
    set_durability(s, Durability::kNormal);
  }
  // The pool hands out its most recent connection first: the one just left relaxed, put back to full.
  Session next = t_.db.session();
  EXPECT_EQ(level(next), 2);
}

// In-process writers take turns at the pool's gate instead of sleeping in SQLite's busy handler; every commit
// still lands and none sees "database is locked".
TEST_F(DurabilityTest, ManyConcurrentWritersAllCommit) {
  constexpr int kWriters = 16;
  constexpr int kCommits = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Session s = t_.db.session();
      set_durability(s, w % 2 == 0 ? Durability::kNormal : Durability::kFull);
      for (int i = 0; i < kCommits; ++i) {
        try {
          s.insert(tenant("w" + std::to_string(w) + "_" + std::to_string(i)));
          s.commit();
        } catch (const DatabaseError&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  Session check = t_.db.session();
  EXPECT_EQ(check.query<Tenant>().count(), kWriters * kCommits);
}

// A statement that writes outside a transaction waits in line at the write gate as a transaction does. Behind a
// writer that begins its next transaction the moment it ends the last, SQLite's own busy wait, sleeping between
// its looks at the lock, would hardly ever find it free: the statement is served at one of the next turns instead.
TEST_F(DurabilityTest, AStatementOutsideATransactionTakesItsTurnBehindAWriterThatNeverPauses) {
  std::atomic<bool> stop{false};
  std::atomic<int> transactions{0};
  std::thread busy([&] {
    Session s = t_.db.session();
    set_durability(s, Durability::kNormal);  // no sync between the end of one and the start of the next
    while (!stop) {
      s.flush();  // holds the lock until its commit
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.commit();
      ++transactions;
    }
  });
  while (transactions < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Session other = t_.db.session();
  const int before = transactions;
  EXPECT_EQ(other.execute("INSERT INTO tenants (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                          {std::string("raw"), std::string("raw"), std::string("2026-01-01 00:00:00"),
                           std::string("2026-01-01 00:00:00")}),
            1);
  const std::vector<Row> returned = other.rows(
      "UPDATE tenants SET name = 'returned' WHERE id = 'raw' RETURNING name");
  const int waited = transactions - before;
  stop = true;
  busy.join();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_LE(waited, 4) << "the statements waited out this many of the writer's transactions";
  EXPECT_EQ(other.find<Tenant>("raw")->name, "returned");
}

// A writer whose turn does not come within its busy time-out fails busy, as it did against SQLite's lock alone:
// one on the holder's own thread (which could never get the turn) and one on another thread (which waits for it).
TEST_F(DurabilityTest, AWriterThatCannotGetItsTurnFailsBusyAfterItsTimeOut) {
  auto blocked_commit = [&] {
    Session second = t_.db.session();
    second.execute("PRAGMA busy_timeout = 50");
    second.insert(tenant("t2"));
    bool busy = false;
    try {
      second.commit();
    } catch (const DatabaseError& e) {
      busy = e.is_busy();
    }
    second.execute("PRAGMA busy_timeout = 30000");
    return busy;
  };
  Session holder = t_.db.session();
  holder.flush();
  EXPECT_TRUE(blocked_commit()) << "same thread";
  bool other_thread_busy = false;
  std::thread([&] { other_thread_busy = blocked_commit(); }).join();
  EXPECT_TRUE(other_thread_busy) << "other thread";
  holder.rollback();

  Session after = t_.db.session();
  after.insert(tenant("t3"));
  after.commit();  // the gate is free again
  EXPECT_TRUE(after.find<Tenant>("t3").has_value());
}

}  // namespace
}  // namespace quorvia::db
