#include "app/db/durability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/db/models/all.h"
#include "app/testing/sync_levels.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

using Levels = std::vector<std::pair<std::string, int>>;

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
