#include "app/db/session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/db/database.h"
#include "app/db/models/all.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

// A plain connection that never waits for a lock, to probe who holds the write lock.
class Probe {
 public:
  explicit Probe(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 0);
  }
  ~Probe() { sqlite3_close_v2(db_); }
  // True when this connection could take the write lock (it is released again at once).
  bool can_write() {
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return false;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DbSessionTest : public ::testing::Test {
 protected:
  Session session() { return t_.db.session(); }
  static User user(const std::string& name, const std::string& tenant = "tenant_demo") {
    User u;
    u.tenant_id = tenant;
    u.username = name;
    u.password_hash = "h";
    return u;
  }
  testing::TempDatabase t_{testing::DbSchema::kInitialized};
};

TEST_F(DbSessionTest, QueuedChangesStayInvisibleToOthersUntilCommit) {
  Session a = session();
  Session b = session();
  User u = user("alice");
  a.insert(u);
  EXPECT_EQ(a.pending_count(), 1u);
  EXPECT_FALSE(b.find<User>(u.id).has_value());
  EXPECT_EQ(b.query<User>().count(), 0);
  // The session's own queries read committed data; only find() sees the queue.
  EXPECT_EQ(a.query<User>().count(), 0);
  EXPECT_FALSE(a.in_write_transaction());

  a.commit();
  EXPECT_EQ(a.pending_count(), 0u);
  auto seen = b.find<User>(u.id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->username, "alice");

  // A session commits again and again.
  u.display_name = "Alice";
  a.update(u);
  a.commit();
  a.insert(user("bob"));
  a.commit();
  EXPECT_EQ(b.find<User>(u.id)->display_name, "Alice");
  EXPECT_EQ(b.query<User>().count(), 2);
}

TEST_F(DbSessionTest, FindSeesTheLatestQueuedChange) {
  Session a = session();
  User u = user("carol");
  a.insert(u);
  EXPECT_EQ(a.find<User>(u.id)->username, "carol");
  u.role = "admin";
  a.update(u);
  EXPECT_EQ(a.find<User>(u.id)->role, "admin");
  a.remove(u);
  EXPECT_FALSE(a.find<User>(u.id).has_value());
  a.insert(u);
  EXPECT_TRUE(a.find<User>(u.id).has_value());
  a.commit();

  Session b = session();
  EXPECT_EQ(b.find<User>(u.id)->role, "admin");
  b.remove<User>(u.id);
  EXPECT_FALSE(b.find<User>(u.id).has_value());
  EXPECT_TRUE(a.find<User>(u.id).has_value());
  b.commit();
  EXPECT_FALSE(a.find<User>(u.id).has_value());
}

TEST_F(DbSessionTest, RollbackAndDestructionDropTheQueue) {
  User u1 = user("dave");
  User u2 = user("erin");
  {
    Session a = session();
    a.insert(u1);
    a.rollback();
    EXPECT_FALSE(a.find<User>(u1.id).has_value());
    a.commit();  // nothing left to write
    a.insert(u2);
  }
  Session b = session();
  EXPECT_EQ(b.query<User>().count(), 0);

  // A flushed but uncommitted session rolls back when it ends, and releases the lock.
  {
    Session a = session();
    a.insert(u1);
    a.flush();
    EXPECT_TRUE(thread_holds_write_transaction());
  }
  EXPECT_FALSE(thread_holds_write_transaction());
  EXPECT_EQ(b.query<User>().count(), 0);
  EXPECT_TRUE(Probe(t_.file).can_write());
}

struct ClashCase {
  const char* name;
  std::function<void(Session&)> first;
  std::function<void(Session&)> second;
  const char* constraint;  // the declared constraint the clash is reported on
};

TEST_F(DbSessionTest, UniqueClashSurfacesAtCommit) {
  Timestamp due = *timefmt::parse("2026-07-01 08:00:00.000000");
  auto run = [due](const std::string& tenant) {
    ScheduledTaskRun r;
    r.tenant_id = tenant;
    r.scheduled_task_id = "sched_1";
    r.agent_id = "agent_1";
    r.user_id = "user_1";
    r.scheduled_for = due;
    return r;
  };
  auto feedback = [](const std::string& rating) {
    MessageFeedback f;
    f.tenant_id = "tenant_demo";
    f.session_id = "session_1";
    f.message_id = "msg_1";
    f.user_id = "user_1";
    f.rating = rating;
    return f;
  };
  const ClashCase cases[] = {
      {"users", [](Session& s) { s.insert(user("frank")); }, [](Session& s) { s.insert(user("frank")); },
       "uq_user_tenant_username"},
      // Without the tenant: one due time of a task runs at most once.
      {"scheduled_task_runs", [&](Session& s) { s.insert(run("t1")); }, [&](Session& s) { s.insert(run("t2")); },
       "uq_scheduled_task_run_due_time"},
      {"message_feedback", [&](Session& s) { s.insert(feedback("up")); },
       [&](Session& s) { s.insert(feedback("down")); }, "uq_feedback_message_user"},
      // An update into a taken name clashes as an insert does.
      {"users (rename)", [](Session& s) { s.insert(user("grace")); },
       [](Session& s) {
         User other = user("gus");
         s.insert(other);
         s.commit();
         other.username = "grace";
         s.update(other, {"username"});
       },
       "uq_user_tenant_username"},
      {"tenants (key)", [](Session& s) { s.insert(Tenant{.id = "t_same", .name = "a"}); },
       [](Session& s) { s.insert(Tenant{.id = "t_same", .name = "b"}); }, IntegrityError::kPrimaryKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session a = session();
    c.first(a);
    a.commit();

    c.second(a);
    a.insert(user(std::string("bystander-") + c.name));  // dropped with the failed commit
    try {
      a.commit();
      ADD_FAILURE() << "expected IntegrityError";
    } catch (const IntegrityError& e) {
      EXPECT_TRUE(e.is_unique());
      EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
      EXPECT_EQ(e.table(), std::string(c.name).substr(0, std::string(c.name).find(' ')));
      EXPECT_EQ(e.constraint(), c.constraint);
    }
    EXPECT_EQ(a.pending_count(), 0u);
    EXPECT_FALSE(a.in_write_transaction());
    EXPECT_FALSE(thread_holds_write_transaction());
    EXPECT_EQ(a.query<User>().where("username", std::string("bystander-") + c.name).count(), 0);

    // The session stays usable.
    a.insert(user(std::string("after-") + c.name));
    a.commit();
    EXPECT_EQ(a.query<User>().where("username", std::string("after-") + c.name).count(), 1);
  }

  // Both rows queued in one commit clash as well; nothing of that commit is kept.
  Session a = session();
  a.insert(user("gina", "t9"));
  a.insert(user("gina", "t9"));
  try {
    a.commit();
    ADD_FAILURE() << "expected IntegrityError";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(e.constraint(), "uq_user_tenant_username");
  }
  EXPECT_EQ(a.query<User>().where("tenant_id", "t9").count(), 0);

  // A clash written early by flush() names its constraint too.
  a.insert(user("frank"));
  try {
    a.flush();
    ADD_FAILURE() << "expected IntegrityError";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.constraint(), "uq_user_tenant_username");
  }
  EXPECT_FALSE(a.in_write_transaction());
}

TEST_F(DbSessionTest, FindOrLockLooksAgainInsideTheWriteTransaction) {
  Probe probe(t_.file);
  Session a = session();
  User u = user("kate");
  auto lookup = [&] { return a.query<User>().where("username", "kate").first(); };
  EXPECT_FALSE(a.find_or_lock(lookup).has_value());
  EXPECT_TRUE(a.in_write_transaction());  // the caller inserts under the lock
  EXPECT_FALSE(probe.can_write());
  a.rollback();

  // A creator that committed meanwhile is seen by the second look.
  int looks = 0;
  auto racing_lookup = [&]() -> std::optional<User> {
    if (++looks == 1) {
      Session b = session();
      b.insert(u);
      b.commit();
      return std::nullopt;  // as read just before b's commit
    }
    return lookup();
  };
  EXPECT_EQ(a.find_or_lock(racing_lookup)->id, u.id);
  EXPECT_EQ(looks, 2);
  a.rollback();

  // A first look that finds the row takes no lock.
  EXPECT_TRUE(a.find_or_lock(lookup).has_value());
  EXPECT_FALSE(a.in_write_transaction());
}

TEST_F(DbSessionTest, APooledConnectionReusesItsPreparedStatements) {
  {
    Session a = session();
    a.insert(user("lena"));
    a.commit();
  }
  std::uint64_t warm = 0;
  {
    Session a = session();
    EXPECT_TRUE(a.query<User>().where("username", "lena").first().has_value());
    EXPECT_FALSE(a.find<User>("user_none").has_value());
    warm = a.statements_prepared();
    // Other values, the same texts.
    EXPECT_FALSE(a.query<User>().where("username", "lou").first().has_value());
    EXPECT_FALSE(a.find<User>("user_other").has_value());
    EXPECT_EQ(a.statements_prepared(), warm);
  }
  {
    Session b = session();  // the connection a gave back
    EXPECT_FALSE(b.find<User>("user_third").has_value());
    EXPECT_EQ(b.statements_prepared(), warm);
  }

  // A cache filled with one-off texts still takes in a text that repeats: the least recently used make room.
  Session c = session();
  for (int i = 0; i < 300; ++i) c.rows("SELECT " + std::to_string(i));
  c.query<User>().where("role", "admin").count();
  const std::uint64_t once = c.statements_prepared();
  c.query<User>().where("role", "admin").count();
  EXPECT_EQ(c.statements_prepared(), once);
}

// BEGIN, COMMIT and ROLLBACK stay compiled in the statement cache. A deferred foreign key makes the COMMIT itself
// refuse: the transaction still ends with nothing written and no lock held, and the kept statements serve the
// transactions after it.
TEST_F(DbSessionTest, TransactionsCompileTheirStatementsOnceAndAFailedCommitEndsThem) {
  Probe probe(t_.file);
  Session s = session();
  s.execute("PRAGMA foreign_keys = ON");
  s.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  s.execute(
      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id)"
      " DEFERRABLE INITIALLY DEFERRED)");
  const auto commit_child = [&](int id, int parent_id) {
    s.flush();
    s.execute("INSERT INTO child VALUES (?, ?)", {id, parent_id});
    s.commit();
  };
  s.execute("INSERT INTO parent VALUES (1)");
  commit_child(1, 1);
  s.flush();
  s.rollback();
  const std::uint64_t warm = s.statements_prepared();

  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(commit_child(10 + i, 99), IntegrityError);
    EXPECT_FALSE(s.in_write_transaction());
    EXPECT_FALSE(thread_holds_write_transaction());
    EXPECT_TRUE(probe.can_write());
  }
  commit_child(2, 1);
  s.insert(user("nora"));
  s.commit();
  s.insert(user("noah"));
  s.commit();
  s.flush();
  s.rollback();
  EXPECT_EQ(s.statements_prepared(), warm + 1);  // the users' insert only

  Session other = session();
  EXPECT_EQ(as_int(get(other.rows("SELECT count(*) AS n FROM child").front(), "n")), 2);
  EXPECT_EQ(other.query<User>().count(), 2);
}

// Rows of about 1 KB each: `rows` of them take about that many KB of pages.
void add_notes(detail::Connection& c, const std::string& table, int rows) {
  c.exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, body TEXT)");
  c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO " + table + " (body) SELECT printf('%.1000c', 'x') FROM n");
}

int read_all(detail::Connection& c, const std::string& table) {
  detail::Statement statement = c.prepare("SELECT body FROM " + table);
  int rows = 0;
  while (statement.step()) ++rows;
  return rows;
}

TEST(DbPool, IdleConnectionsHoldingMorePagesThanTheirPlaceAllowsDropThem) {
  testing::TempDir dir("quorvia-pool");
  detail::Pool pool((dir / "pool.db").string(), false, false);
  {
    std::unique_ptr<detail::Connection> c = pool.acquire();
    add_notes(*c, "notes", 200);
    add_notes(*c, "big", 1500);  // more than an idle connection keeps
    pool.release(std::move(c));
  }
  const std::size_t after_writing = pool.idle_page_cache_bytes();

  std::unique_ptr<detail::Connection> c = pool.acquire();
  EXPECT_EQ(read_all(*c, "notes"), 200);
  pool.release(std::move(c));
  const std::size_t one = pool.idle_page_cache_bytes();  // the pages of "notes", kept
  EXPECT_LT(after_writing, one);

  // A burst: only the first connections back keep as many pages.
  {
    std::vector<std::unique_ptr<detail::Connection>> burst;
    for (std::size_t i = 0; i < detail::Pool::kWarmIdle + 4; ++i) {
      burst.push_back(pool.acquire());
      EXPECT_EQ(read_all(*burst.back(), "notes"), 200);
    }
    for (std::unique_ptr<detail::Connection>& b : burst) pool.release(std::move(b));
  }
  const std::size_t after_burst = pool.idle_page_cache_bytes();
  EXPECT_GE(after_burst, detail::Pool::kWarmIdle * one * 9 / 10);
  EXPECT_LT(after_burst, (detail::Pool::kWarmIdle + 1) * one);

  // The first connection back, with more pages than even a warm one keeps, drops them all and reads again later.
  std::vector<std::unique_ptr<detail::Connection>> taken;
  for (std::size_t i = 0; i < detail::Pool::kWarmIdle + 4; ++i) taken.push_back(pool.acquire());
  EXPECT_EQ(pool.idle_page_cache_bytes(), 0u);
  EXPECT_EQ(read_all(*taken.front(), "big"), 1500);
  pool.release(std::move(taken.front()));
  EXPECT_LT(pool.idle_page_cache_bytes(), one);
  c = pool.acquire();
  EXPECT_EQ(read_all(*c, "notes"), 200);
}

// SQLite keeps no memory statistics (their global mutex was taken on every allocation). The check runs in a
// fresh process: the setting only takes when the storage layer is the first to use SQLite.
TEST(DbConnectionDeathTest, SqliteKeepsNoMemoryStatistics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          // Gone before the exit, which runs no destructor of this block: its folder is removed.
          testing::TempDatabase t{testing::DbSchema::kInitialized};
          Session s = t.db.session();
          s.insert(Tenant{.id = "t1", .name = "one"});
          s.commit();
          code = sqlite3_memory_used() == 0 ? 0 : 1;
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DbSessionTest, NoWriteLockBetweenCommitsAndFlushHoldsItUntilCommit) {
  Probe probe(t_.file);
  Session a = session();
  Session b = session();
  User u = user("hank");
  a.insert(u);
  EXPECT_TRUE(probe.can_write());
  EXPECT_FALSE(thread_holds_write_transaction());

  a.flush();
  EXPECT_TRUE(a.in_write_transaction());
  EXPECT_TRUE(thread_holds_write_transaction());
  EXPECT_THROW(check_no_write_transaction("a model call"), std::logic_error);
  EXPECT_FALSE(probe.can_write());
  EXPECT_EQ(a.query<User>().where("username", "hank").count(), 1);  // its own rows, through its transaction
  EXPECT_EQ(b.query<User>().count(), 0);                            // WAL: readers go on meanwhile

  // Changes queued after the flush are written at commit, in the same transaction.
  u.display_name = "H";
  a.update(u);
  a.commit();
  EXPECT_FALSE(a.in_write_transaction());
  EXPECT_FALSE(thread_holds_write_transaction());
  EXPECT_NO_THROW(check_no_write_transaction("a model call"));
  EXPECT_TRUE(probe.can_write());
  EXPECT_EQ(b.find<User>(u.id)->display_name, "H");
}

TEST_F(DbSessionTest, WriteTransactionFlagIsPerThread) {
  Session a = session();
  a.flush();
  bool other_thread_sees = true;
  std::thread([&] { other_thread_sees = thread_holds_write_transaction(); }).join();
  EXPECT_FALSE(other_thread_sees);
  EXPECT_TRUE(thread_holds_write_transaction());
  a.rollback();
  EXPECT_FALSE(thread_holds_write_transaction());
}

TEST_F(DbSessionTest, ASecondWriterWaitsForTheFirst) {
  Session a = session();
  a.insert(user("ivy"));
  a.flush();
  std::thread writer([&] {
    Session b = session();
    b.insert(user("jack"));
    b.commit();  // waits for a's lock (busy time-out), then succeeds
  });
  std::this_thread::sleep_for(200ms);
  a.commit();
  writer.join();
  EXPECT_EQ(a.query<User>().count(), 2);
}

TEST_F(DbSessionTest, PartialUpdateKeepsAnotherWritersColumns) {
  ChatSession cs;
  cs.tenant_id = "t";
  {
    Session s = session();
    s.insert(cs);
    s.commit();
  }
  Session turn = session();
  ChatSession mine = *turn.find<ChatSession>(cs.id);
  {
    Session titler = session();
    ChatSession other = *titler.find<ChatSession>(cs.id);
    other.title = "退款咨询";
    titler.update(other, {"title"});
    titler.commit();
  }
  mine.status = "running";
  mine.updated_at = utc_now();
  turn.update(mine, {"status", "updated_at"});
  turn.commit();
  auto now = session().find<ChatSession>(cs.id);
  EXPECT_EQ(now->title, "退款咨询");
  EXPECT_EQ(now->status, "running");
  EXPECT_THROW(turn.update(mine, {"no_such_column"}), std::invalid_argument);
}

TEST_F(DbSessionTest, QueryBuilder) {
  Session s = session();
  Timestamp t0 = *timefmt::parse("2026-01-01 00:00:00");
  for (int i = 0; i < 5; ++i) {
    AgentEvent e;
    e.tenant_id = i < 4 ? "t" : "other";
    e.session_id = "s1";
    e.event_type = i % 2 == 0 ? "step" : "tool";
    e.created_at = t0 + std::chrono::seconds(i);
    e.payload_json = Json{{"i", i}};
    s.insert(e);
  }
  MessageFeedback f;
  f.tenant_id = "t";
  s.insert(f);
  s.commit();

  auto base = [&] { return s.query<AgentEvent>().where("tenant_id", "t").where("session_id", "s1"); };
  EXPECT_EQ(base().count(), 4);
  auto rows = base().where_in("event_type", {"step", "other"}).order_by_desc("created_at").order_by("id").all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].payload_json["i"], 2);
  EXPECT_EQ(rows[1].payload_json["i"], 0);
  auto later = base().where_op("created_at", ">=", t0 + 2s).order_by("created_at").limit(1).offset(1).all();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].payload_json["i"], 3);
  EXPECT_EQ(base().order_by("created_at").first()->payload_json["i"], 0);
  EXPECT_FALSE(base().where("event_type", "none").first().has_value());
  EXPECT_EQ(base().where_in("event_type", {}).count(), 0);
  EXPECT_EQ(base().where_not_in("event_type", {}).count(), 4);
  EXPECT_EQ(base().where_not_in("event_type", {"tool"}).count(), 2);
  EXPECT_EQ(base().where_op("event_type", "LIKE", "st%").count(), 2);

  // A null value compares with IS NULL.
  EXPECT_EQ(s.query<MessageFeedback>().where("analysis_bucket", std::optional<std::string>{}).count(), 1);
  EXPECT_EQ(s.query<MessageFeedback>().where_null("analysis_bucket").count(), 1);
  EXPECT_EQ(s.query<MessageFeedback>().where_not_null("analysis_bucket").count(), 0);
  EXPECT_EQ(s.query<MessageFeedback>().where("analysis_status", "pending").exists(), true);

  // Identifiers come only from declarations; values are always bound.
  EXPECT_THROW(s.query<AgentEvent>().where("tenant_id = 't' OR 1", "x"), std::invalid_argument);
  EXPECT_THROW(s.query<AgentEvent>().order_by("updated_at"), std::invalid_argument);
  EXPECT_THROW(s.query<AgentEvent>().where_op("tenant_id", "; DROP", "x"), std::invalid_argument);
  EXPECT_EQ(base().where("event_type", "x' OR '1'='1").count(), 0);
}

TEST_F(DbSessionTest, RawStatementsBindTheirValues) {
  Session s = session();
  s.insert(Tenant{.id = "t1", .name = "一"});
  s.insert(Tenant{.id = "t2", .name = "二"});
  s.commit();
  EXPECT_EQ(s.execute("UPDATE tenants SET name = ? WHERE id = ?", {"uno", "t1"}), 1);
  auto rows = s.rows("SELECT id, name, 7 AS n, NULL AS z FROM tenants WHERE id IN (?, ?) ORDER BY id", {"t1", "t2"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(as_text(get(rows[0], "name")), "uno");
  EXPECT_EQ(as_int(get(rows[0], "n")), 7);
  EXPECT_TRUE(is_null(get(rows[0], "z")));
  EXPECT_TRUE(is_null(get(rows[0], "missing")));
  EXPECT_THROW(s.rows("SELECT * FROM tenants WHERE id = ?", {}), DatabaseError);
  EXPECT_THROW(s.execute("SELECT * FROM no_such_table"), DatabaseError);

  // The migration pattern: flush() opens the write transaction, raw SQL runs in it, commit() ends it.
  s.flush();
  s.execute("DELETE FROM tenants WHERE id = ?", {"t2"});
  s.rollback();
  EXPECT_EQ(s.rows("SELECT id FROM tenants").size(), 2u);
}

// A queued statement takes no lock and changes nothing until commit(), where it runs in its place after the rows
// queued before it; one that fails (a key clash) fails the commit with SQLite's error, and nothing of the queue lands.
TEST_F(DbSessionTest, AQueuedStatementRunsAtCommitInItsPlace) {
  Probe probe(t_.file);
  Session s = session();
  s.insert(Tenant{.id = "t1", .name = "一"});
  s.queue_execute("UPDATE tenants SET name = name || ? WHERE id = ?", {"+", "t1"});
  s.update(Tenant{.id = "t1", .name = "二"}, {"name"});
  s.queue_execute("UPDATE tenants SET name = name || ? WHERE id = ?", {"+", "t1"});
  EXPECT_TRUE(probe.can_write());
  EXPECT_EQ(session().find<Tenant>("t1"), std::nullopt);
  s.commit();
  EXPECT_EQ(session().find<Tenant>("t1")->name, "二+");

  s.insert(Tenant{.id = "t2", .name = "三"});
  s.queue_execute("UPDATE tenants SET id = ? WHERE id = ?", {"t1", "t2"});
  try {
    s.commit();
    ADD_FAILURE() << "a statement that breaks a constraint committed";
  } catch (const IntegrityError& e) {
    EXPECT_TRUE(e.is_unique());
    EXPECT_EQ(e.table(), "");  // a statement names no table of its own
  }
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_FALSE(s.in_write_transaction());
  EXPECT_EQ(session().find<Tenant>("t2"), std::nullopt);
  EXPECT_EQ(session().find<Tenant>("t1")->name, "二+");
  EXPECT_TRUE(probe.can_write());
}

TEST_F(DbSessionTest, RowidCursorReturnsARowCommittedLateWithAnEarlierTime) {
  Session reader = session();
  Session slow_writer = session();
  Timestamp t0 = *timefmt::parse("2026-05-01 10:00:00.000000");

  AgentEvent late;  // built first (earlier created_at), committed last
  late.tenant_id = "t";
  late.session_id = "s1";
  late.event_type = "tool_result";
  late.created_at = t0;

  {
    Session fast = session();
    AgentEvent early;
    early.tenant_id = "t";
    early.session_id = "s1";
    early.event_type = "token";
    early.created_at = t0 + 1s;
    fast.insert(early);
    fast.commit();
  }
  auto first_page =
      reader.query<AgentEvent>().where("session_id", "s1").after_rowid(0).order_by_rowid().all_with_rowid();
  ASSERT_EQ(first_page.size(), 1u);
  std::int64_t cursor = first_page.back().first;
  EXPECT_EQ(cursor, reader.query<AgentEvent>().where("session_id", "s1").last_rowid());
  Timestamp seen_time = first_page.back().second.created_at;

  slow_writer.insert(late);
  slow_writer.commit();

  auto next =
      reader.query<AgentEvent>().where("session_id", "s1").after_rowid(cursor).order_by_rowid().all_with_rowid();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].second.id, late.id);
  EXPECT_GT(next[0].first, cursor);
  // A (created_at, id) cursor would have skipped it.
  EXPECT_EQ(reader.query<AgentEvent>().where("session_id", "s1").where_op("created_at", ">", seen_time).count(), 0);
  EXPECT_EQ(reader.query<AgentEvent>().where("session_id", "nothing").last_rowid(), 0);
}

}  // namespace
}  // namespace quorvia::db
