#include "app/db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/db/connection.h"
#include "app/db/durability.h"
#include "app/db/models/all.h"
#include "app/db/schema.h"
#include "app/migration/migration.h"
#include "app/testing/eventually.h"
#include "app/testing/shapes.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::db {
namespace {

using testing::TempDatabase;

std::set<std::string> names_of(Session& s, const std::string& type, const std::string& like = "%") {
  std::set<std::string> out;
  for (const Row& r : s.rows("SELECT name FROM sqlite_master WHERE type = ? AND name LIKE ?", {type, like})) {
    out.insert(*as_text(get(r, "name")));
  }
  return out;
}

std::string table_sql(Session& s, const std::string& table) {
  auto rows = s.rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return rows.empty() ? "" : as_text(get(rows[0], "sql")).value_or("");
}

std::string whole_schema(Session& s) {
  std::string out;
  for (const Row& r : s.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += as_text(get(r, "name")).value_or("") + ":" + as_text(get(r, "sql")).value_or("") + "\n";
  }
  return out;
}

const std::set<std::string> kTables = {"tenants",
                                       "users",
                                       "persona_configs",
                                       "ui_configs",
                                       "model_configs",
                                       "agent_profiles",
                                       "agent_usages",
                                       "agent_model_bindings",
                                       "agent_resource_bindings",
                                       "tools",
                                       "mcp_servers",
                                       "skills",
                                       "skill_versions",
                                       "agent_skill_branches",
                                       "agent_skill_branch_versions",
                                       "general_skills",
                                       "sessions",
                                       "messages",
                                       "agent_events",
                                       "human_handoff_requests",
                                       "message_feedback",
                                       "skill_feedback",
                                       "memories",
                                       "scheduled_tasks",
                                       "scheduled_task_runs",
                                       "knowledge_bases",
                                       "knowledge_base_versions",
                                       "agent_knowledge_branches",
                                       "knowledge_documents",
                                       "knowledge_buckets",
                                       "knowledge_chunks",
                                       "knowledge_concepts",
                                       "knowledge_discovery_suggestions",
                                       "knowledge_ingest_jobs",
                                       "mock_orders"};

struct UniqueCase {
  const char* table;
  const char* constraint;
};
const UniqueCase kUniques[] = {
    {"users", "CONSTRAINT uq_user_tenant_username UNIQUE (tenant_id, username)"},
    {"agent_profiles", "CONSTRAINT uq_agent_profile_tenant_name UNIQUE (tenant_id, name)"},
    {"agent_usages", "CONSTRAINT uq_agent_usage_user_agent UNIQUE (tenant_id, user_id, agent_id)"},
    {"agent_model_bindings", "CONSTRAINT uq_agent_model_binding UNIQUE (tenant_id, agent_id, role)"},
    {"agent_resource_bindings",
     "CONSTRAINT uq_agent_resource UNIQUE (tenant_id, agent_id, resource_type, resource_id)"},
    {"tools", "CONSTRAINT uq_tool_tenant_name UNIQUE (tenant_id, name)"},
    {"mcp_servers", "CONSTRAINT uq_mcp_server_tenant_name UNIQUE (tenant_id, name)"},
    {"skills", "CONSTRAINT uq_skill_tenant_skill_id UNIQUE (tenant_id, skill_id)"},
    {"skill_versions", "CONSTRAINT uq_skill_version UNIQUE (tenant_id, skill_id, version)"},
    {"agent_skill_branches", "CONSTRAINT uq_agent_skill_branch UNIQUE (tenant_id, agent_id, skill_id)"},
    {"agent_skill_branch_versions",
     "CONSTRAINT uq_agent_skill_branch_version UNIQUE (tenant_id, agent_id, skill_id, version)"},
    {"general_skills", "CONSTRAINT uq_general_skill_tenant_slug UNIQUE (tenant_id, slug)"},
    {"message_feedback", "CONSTRAINT uq_feedback_message_user UNIQUE (tenant_id, message_id, user_id)"},
    {"skill_feedback", "CONSTRAINT uq_skill_feedback_message_user UNIQUE (tenant_id, message_id, user_id)"},
    {"scheduled_task_runs", "CONSTRAINT uq_scheduled_task_run_due_time UNIQUE (scheduled_task_id, scheduled_for)"},
    {"knowledge_bases", "CONSTRAINT uq_knowledge_base_tenant_name UNIQUE (tenant_id, name)"},
    {"knowledge_base_versions", "CONSTRAINT uq_knowledge_base_version UNIQUE (tenant_id, knowledge_base_id, version)"},
    {"agent_knowledge_branches",
     "CONSTRAINT uq_agent_knowledge_branch UNIQUE (tenant_id, agent_id, knowledge_base_id)"},
    {"knowledge_concepts",
     "CONSTRAINT uq_knowledge_concept_version_path UNIQUE (tenant_id, knowledge_base_version_id, concept_id)"},
};

TEST(DbInit, CreatesEveryTableWithConstraintsAndIndexesAndIsIdempotent) {
  TempDatabase t;
  migration::init_db(t.db);
  Session s = t.db.session();

  std::set<std::string> expected = kTables;
  expected.insert("app_data_migrations");
  // The knowledge rows' full-text index: four FTS5 tables with their shadow tables (only the document index keeps
  // a content table of its own), and the triggers that keep them.
  std::set<std::string> triggers;
  for (const char* index :
       {"knowledge_chunk_search", "knowledge_document_search", "knowledge_bucket_search", "knowledge_concept_search"}) {
    for (const char* shadow : {"", "_config", "_data", "_docsize", "_idx"})
      expected.insert(index + std::string(shadow));
    for (const char* trigger : {"_after_insert", "_after_delete", "_after_update"}) {
      triggers.insert(index + std::string(trigger));
    }
  }
  expected.insert("knowledge_document_search_content");
  EXPECT_EQ(names_of(s, "table"), expected);
  EXPECT_EQ(names_of(s, "trigger"), triggers);
  EXPECT_EQ(all_tables().size(), 35u);

  for (const auto& u : kUniques) {
    EXPECT_NE(table_sql(s, u.table).find(u.constraint), std::string::npos) << u.table << ": " << u.constraint;
  }
  // Unique constraints show up as unique indexes of the table.
  auto users_indexes = s.rows("PRAGMA index_list(users)");
  EXPECT_EQ(std::count_if(users_indexes.begin(), users_indexes.end(),
                          [](const Row& r) { return as_text(get(r, "origin")) == "u"; }),
            1);

  EXPECT_EQ(names_of(s, "index", "ix_users_%"),
            (std::set<std::string>{"ix_users_tenant_id", "ix_users_username", "ix_users_role"}));
  EXPECT_EQ(names_of(s, "index", "ix_tools_%"),
            (std::set<std::string>{"ix_tools_tenant_id", "ix_tools_name", "ix_tools_bucket", "ix_tools_tool_type",
                                   "ix_tools_mcp_server_id", "ix_tools_origin"}));
  EXPECT_EQ(
      names_of(s, "index", "ix_agent_events_%"),
      (std::set<std::string>{"ix_agent_events_tenant_id", "ix_agent_events_session_id", "ix_agent_events_event_type",
                             "ix_agent_events_session_type_created", "ix_agent_events_skill_starts"}));
  EXPECT_EQ(names_of(s, "index", "ix_%").size(), 168u);

  // Column forms: NOT NULL for required, nullable for "or null" and JSON, content_json NOT NULL, no defaults.
  std::string skills = table_sql(s, "skills");
  EXPECT_NE(skills.find("content_json JSON NOT NULL"), std::string::npos) << skills;
  EXPECT_NE(skills.find("business_domain VARCHAR,"), std::string::npos) << skills;
  EXPECT_NE(skills.find("PRIMARY KEY (id)"), std::string::npos) << skills;
  std::string mc = table_sql(s, "model_configs");
  for (const char* part : {"temperature FLOAT NOT NULL", "max_output_tokens INTEGER NOT NULL",
                           "enabled BOOLEAN NOT NULL", "extra_body_json JSON,", "created_at DATETIME NOT NULL"}) {
    EXPECT_NE(mc.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(mc.find("DEFAULT"), std::string::npos);
  EXPECT_NE(table_sql(s, "persona_configs").find("PRIMARY KEY (tenant_id)"), std::string::npos);
  EXPECT_NE(table_sql(s, "mock_orders").find("PRIMARY KEY (order_id)"), std::string::npos);
  EXPECT_NE(table_sql(s, "app_data_migrations").find("DEFAULT CURRENT_TIMESTAMP"), std::string::npos);

  auto mode = s.rows("PRAGMA journal_mode");
  EXPECT_EQ(as_text(get(mode.at(0), "journal_mode")), "wal");

  Tenant tenant{.id = "tenant_x", .name = "租户"};
  s.insert(tenant);
  s.execute("INSERT INTO app_data_migrations (id) VALUES ('m1')");
  s.commit();
  std::string schema_before = whole_schema(s);

  migration::init_db(t.db);

  EXPECT_EQ(whole_schema(s), schema_before);
  auto again = s.find<Tenant>("tenant_x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "租户");
  EXPECT_EQ(again->created_at, tenant.created_at);
  // m1 and the two ledger rows of the start-up migration itself, written at the first start.
  EXPECT_EQ(s.rows("SELECT id FROM app_data_migrations").size(), 3u);
}

TEST(DbInit, LeavesAnOldTableAsItIs) {
  TempDatabase t;
  {
    Session s = t.db.session();
    // A table that the start-up migration has no columns to add to (it changes the shape of others).
    s.execute("CREATE TABLE mock_orders (order_id VARCHAR NOT NULL, user_id VARCHAR, PRIMARY KEY (order_id))");
    s.execute("INSERT INTO mock_orders (order_id, user_id) VALUES ('o1', 'old')");
  }
  std::string before;
  {
    Session s = t.db.session();
    before = table_sql(s, "mock_orders");
  }
  ASSERT_NO_THROW(migration::init_db(t.db));
  Session s = t.db.session();
  EXPECT_EQ(table_sql(s, "mock_orders"), before);
  EXPECT_TRUE(names_of(s, "index", "ix_mock_orders_%").empty());
  EXPECT_EQ(names_of(s, "table").size(), 57u);  // 36 and the full-text index's 21
  EXPECT_EQ(s.rows("SELECT user_id FROM mock_orders").size(), 1u);
}

TEST(DbInit, GivesAnOlderTableTheMultiColumnIndexesDeclaredSince) {
  TempDatabase t;
  {
    Session s = t.db.session();
    s.execute(create_table_sql(table_meta<AgentEvent>()));
    s.execute(
        "INSERT INTO agent_events (id, tenant_id, session_id, event_type, payload_json, created_at) VALUES "
        "('evt_1', 't', 's', 'skill_started', '{\"to_skill_id\": \"a\"}', '2026-01-01 00:00:00.000000'), "
        "('evt_2', 't', 's', 'skill_started', 'not json', '2026-01-01 00:00:00.000000')");
  }
  ASSERT_NO_THROW(migration::init_db(t.db));
  Session s = t.db.session();
  EXPECT_EQ(names_of(s, "index", "ix_agent_events_%"),
            (std::set<std::string>{"ix_agent_events_session_type_created", "ix_agent_events_skill_starts"}));
  EXPECT_EQ(s.rows("SELECT id FROM agent_events").size(), 2u);
  // A session's latest event of a type is one index look-up, not a walk over the type's rows.
  const std::vector<Row> plan = s.rows(
      "EXPLAIN QUERY PLAN SELECT id FROM agent_events WHERE session_id = 's' AND event_type = 'x' AND tenant_id = 't' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(as_text(get(plan.at(0), "detail")).value_or("").find("ix_agent_events_session_type_created"),
            std::string::npos);
}

TEST(DbInit, SharesAnInMemoryDatabaseBetweenSessions) {
  Database db("sqlite:///:memory:");
  EXPECT_TRUE(db.is_memory());
  migration::init_db(db);
  {
    Session a = db.session();
    a.insert(Tenant{.id = "t1", .name = "one"});
    a.commit();
  }
  Session b = db.session();
  EXPECT_TRUE(b.find<Tenant>("t1").has_value());
  // Another in-memory database is a database of its own.
  Database other("sqlite:///:memory:");
  migration::init_db(other);
  EXPECT_FALSE(other.session().find<Tenant>("t1").has_value());
}

TEST(DbInit, RefusesAnotherDatabaseKindWithoutLeakingTheUrl) {
  Database db("postgresql://admin:hunter2@db.example/app");
  EXPECT_FALSE(db.is_sqlite());
  try {
    migration::init_db(db);
    FAIL() << "expected DatabaseError";
  } catch (const DatabaseError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("only SQLite"), std::string::npos) << what;
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
  }
}

TEST(DbInit, FailsWhenTheFileCannotBeCreated) {
  TempDatabase t;
  Database db("sqlite:///" + (t.dir / "missing-folder" / "x.db").string());
  EXPECT_THROW(migration::init_db(db), DatabaseError);
}

using testing::mode_of;
using testing::ScopedUmask;

TEST(DbFiles, AreOwnerOnlyFromTheStartAndThoseOfAnEarlierRunAreTightened) {
  ScopedUmask umask(022);
  TempDatabase t;
  const std::string file = t.file.string();
  const std::vector<std::string> files = {file, file + "-wal", file + "-shm"};
  migration::init_db(t.db);
  {
    Session s = t.db.session();
    s.insert(Tenant{.id = "t1", .name = "one"});
    s.commit();
  }
  // The pool keeps its connections open, so the -wal and -shm files are still there.
  for (const std::string& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;

  for (const std::string& f : files) ::chmod(f.c_str(), 0644);
  Database again("sqlite:///" + file);
  migration::init_db(again);
  for (const std::string& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;
  EXPECT_TRUE(again.session().find<Tenant>("t1").has_value());
}

// Tightening takes only the group's and others' bits: what the owner took from themselves stays taken.
TEST(DbFiles, TighteningNeverGivesTheOwnerABitBack) {
  struct Case {
    unsigned given, expected;
  };
  for (const Case& c :
       {Case{0644, 0600}, Case{0640, 0600}, Case{0444, 0400}, Case{0604, 0600}, Case{0400, 0400}, Case{0600, 0600}}) {
    TempDatabase t;
    const std::string file = t.file.string();
    { Session s = Database("sqlite:///" + file).session(); }
    for (const std::string& f : {file, file + "-journal"}) {
      std::ofstream(f, std::ios::app).flush();
      ::chmod(f.c_str(), c.given);
    }
    { Session s = t.db.session(); }
    for (const std::string& f : {file, file + "-journal"}) {
      EXPECT_EQ(mode_of(f), c.expected) << std::oct << c.given << " " << f;
    }
  }
}

// A connection that SQLite opened read-only (as it does, without an error, when the file is not writable at the
// open) never writes, even once the file is writable again: it is closed instead of pooled, so the next session,
// on a connection of its own, writes. One that only read is not kept either.
TEST(DbPool, AConnectionOpenedReadOnlyIsClosedAndTheNextSessionWrites) {
  TempDatabase t(testing::DbSchema::kInitialized);
  Database db("sqlite:///" + t.file.string());  // a pool of its own, with no idle connection yet
  detail::open_read_only_for_tests(t.file.string(), 2);
  {
    Session reader = db.session();
    EXPECT_FALSE(reader.find<Tenant>("t0").has_value());
  }
  {
    Session s = db.session();
    s.insert(Tenant{.id = "t1", .name = "one"});
    try {
      s.commit();
      ADD_FAILURE() << "a read-only connection wrote";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_READONLY) << e.what();
    }
  }
  for (int i = 2; i < 6; ++i) {
    Session s = db.session();
    s.insert(Tenant{.id = "t" + std::to_string(i), .name = "n"});
    EXPECT_NO_THROW(s.commit()) << "write " << i;
  }
  EXPECT_EQ(db.session().query<Tenant>().count(), 4);
  detail::open_read_only_for_tests(t.file.string(), 0);
}

// A write that fails read-only on a connection opened writable marks it too: it is closed, not pooled.
TEST(DbPool, AConnectionWhoseWriteFailedReadOnlyIsNotKept) {
  testing::TempDir dir("quorvia-pool");
  detail::Pool pool((dir / "pool.db").string(), false, false);
  std::unique_ptr<detail::Connection> c = pool.acquire();
  c->exec("CREATE TABLE notes (body TEXT)");
  c->exec("PRAGMA query_only = 1");  // writes now fail with SQLITE_READONLY
  EXPECT_FALSE(c->refuses_writes());
  EXPECT_THROW(c->exec("INSERT INTO notes VALUES ('a')"), DatabaseError);
  EXPECT_TRUE(c->refuses_writes());
  detail::Connection* refused = c.get();
  pool.release(std::move(c));
  std::unique_ptr<detail::Connection> next = pool.acquire();
  EXPECT_NE(next.get(), refused);
  EXPECT_NO_THROW(next->exec("INSERT INTO notes VALUES ('b')"));
}

// The start refuses a file that is no database, naming the file and leaving it as it was; a missing or empty
// file is a new database.
TEST(DbStartCheck, RefusesWhatIsNoDatabaseAndTakesAMissingOrEmptyFileAsNew) {
  {
    TempDatabase t;
    const std::string junk(8192, 'j');
    std::ofstream(t.file, std::ios::binary) << junk;
    try {
      migration::init_db(t.db);
      ADD_FAILURE() << "a file that is no database was taken";
    } catch (const DatabaseRefused& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_NOTADB) << e.what();
      EXPECT_NE(std::string(e.what()).find(t.file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not changed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::read_file(t.file).value_or(""), junk);
  }
  {
    TempDatabase t;
    std::ofstream(t.file).flush();
    ASSERT_EQ(std::filesystem::file_size(t.file), 0u);
    EXPECT_NO_THROW(migration::init_db(t.db));
    EXPECT_EQ(t.db.session().query<Tenant>().count(), 0);
  }
}

// The start refuses a file it may not write, naming it and saying it is read-only: the migration and the seed
// write on every start. Here SQLite opens the file read-only as it does for a file without write permission.
TEST(DbStartCheck, RefusesAReadOnlyFileNamingIt) {
  TempDatabase made(testing::DbSchema::kInitialized);
  const std::string path = made.file.string();
  Database db("sqlite:///" + path);
  detail::open_read_only_for_tests(path, 1);
  try {
    migration::init_db(db);
    ADD_FAILURE() << "a read-only database was taken";
  } catch (const DatabaseRefused& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_READONLY);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("只读"), std::string::npos) << e.what();
  }
  detail::open_read_only_for_tests(path, 0);
  EXPECT_NO_THROW(migration::init_db(db));  // writable again: the check runs again and passes
}

// The same with the file's write permission taken away, as its owner would: refused, and the mode left alone.
TEST(DbStartCheck, RefusesAWriteProtectedFileAndLeavesItsMode) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a write-protected file; the read-only open is tested above";
  TempDatabase made(testing::DbSchema::kInitialized);
  const std::string path = made.file.string();
  ::chmod(path.c_str(), 0444);
  Database db("sqlite:///" + path);
  try {
    migration::init_db(db);
    ADD_FAILURE() << "a write-protected database was taken";
  } catch (const DatabaseRefused& e) {
    EXPECT_NE(std::string(e.what()).find("只读"), std::string::npos) << e.what();
  }
  EXPECT_EQ(mode_of(path), 0444u);
}

std::uintmax_t file_bytes(const std::filesystem::path& file) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(file, ignored);
  return size == static_cast<std::uintmax_t>(-1) ? 0 : size;
}

// Waits up to 20 s for the database file to reach `bytes`: the WAL's pages copied into it by a checkpoint.
bool grows_to(const std::filesystem::path& file, std::uintmax_t bytes) {
  for (int i = 0; i < 2000 && file_bytes(file) < bytes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return file_bytes(file) >= bytes;
}

// A database of one table t(x TEXT) in WAL mode without automatic checkpoints, opened with SQLite's own API (no
// connection of the pool's) and holding one row `first_row` (an SQL value); nullptr when that fails.
sqlite3* open_raw_wal(const std::string& file, const std::string& first_row) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return nullptr;
  }
  const std::string sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x TEXT);"
                          "INSERT INTO t VALUES (" + first_row + ");";
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return nullptr;
  }
  return raw;
}

constexpr std::size_t kLargeText = 6 * 1024 * 1024;  // 1,500 pages: past the automatic checkpoint size

// A commit that leaves the WAL past its checkpoint size is copied into the database file by the checkpoint thread,
// with no later commit or call of the session's; the rows read the same afterwards.
TEST(DbCheckpoint, ALargeCommitIsCopiedIntoTheDatabaseFileByTheCheckpointThread) {
  TempDatabase t(testing::DbSchema::kInitialized);
  Session s = t.db.session();
  s.execute("CREATE TABLE notes(body TEXT)");
  const std::uintmax_t before = file_bytes(t.file);
  s.flush();
  s.execute("INSERT INTO notes VALUES (?)", {std::string(kLargeText, 'n')});
  s.commit();
  EXPECT_TRUE(grows_to(t.file, before + kLargeText));
  Session reader = t.db.session();
  EXPECT_EQ(as_int(get(reader.rows("SELECT length(body) AS n FROM notes").at(0), "n")),
            static_cast<std::int64_t>(kLargeText));
}

// Under steady load (readers whose snapshots always overlap, a writer committing without a pause) the WAL is still
// copied whole and started again from its beginning now and then, so its file stays bounded; every row is there.
TEST(DbCheckpoint, TheWalStaysBoundedUnderReadersAndWritersThatNeverPause) {
  TempDatabase t(testing::DbSchema::kInitialized);
  {
    Session s = t.db.session();
    s.execute("CREATE TABLE notes(body TEXT)");
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Session reader = t.db.session();
        reader.rows("SELECT count(*) AS n FROM notes");
      }
    });
  }
  const std::filesystem::path wal = t.file.string() + "-wal";
  // Room for a checkpointer that falls behind on a loaded machine; the old one let this WAL grow past 150 MB.
  const std::uintmax_t bound = 3 * static_cast<std::uintmax_t>(detail::Checkpointer::kRestartPages) * 4096;
  constexpr int kRows = 3000;  // 40 KB each: almost five times the size at which the WAL is started again
  std::uintmax_t largest = 0;
  Session writer = t.db.session();
  set_durability(writer, Durability::kNormal);
  for (int i = 0; i < kRows; ++i) {
    writer.queue_execute("INSERT INTO notes VALUES (?)", {std::string(40000, static_cast<char>('a' + i % 26))});
    writer.commit();
    largest = std::max(largest, file_bytes(wal));
  }
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_LT(largest, bound) << "the WAL grew to " << largest << " bytes";
  EXPECT_EQ(as_int(get(writer.rows("SELECT count(*) AS n FROM notes").at(0), "n")), kRows);
}

// Statements inside a longer write transaction that rewrite more than a statement journal holds in memory (SQLite
// moves the journal to a temporary file): one commits, and one that fails part-way undoes only its own changes.
TEST(DbStatementJournal, AStatementRewritingMegabytesInsideATransactionCommits) {
  TempDatabase t(testing::DbSchema::kInitialized);
  Session s = t.db.session();
  s.execute("CREATE TABLE docs(id TEXT PRIMARY KEY, status TEXT NOT NULL, body TEXT)");
  s.execute("INSERT INTO docs VALUES ('a', 'processing', ?), ('b', 'processing', ?)",
            {std::string(kLargeText, 'a'), std::string(kLargeText, 'b')});
  s.flush();
  s.execute("INSERT INTO docs VALUES ('c', 'new', 'c')");
  EXPECT_EQ(s.execute("UPDATE docs SET status = 'ready', body = body || '.' WHERE id <> 'c'"), 2);
  // Rows a and b are rewritten before c fails: undoing them reads their megabytes back from the journal.
  EXPECT_THROW(s.execute("UPDATE docs SET body = '', status = CASE id WHEN 'c' THEN NULL ELSE 'gone' END"),
               IntegrityError);
  s.commit();
  Session reader = t.db.session();
  const std::vector<Row> rows = reader.rows("SELECT id, status, length(body) AS n FROM docs ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(as_text(get(rows[i], "status")), "ready");
    EXPECT_EQ(as_int(get(rows[i], "n")), static_cast<std::int64_t>(kLargeText + 1));
  }
  EXPECT_EQ(as_text(get(rows[2], "status")), "new");
}

// The checkpointer on its own: a request is served on its thread; ending it, with or without a request served,
// waits for its thread and closes its connection (the files can go at once).
TEST(DbCheckpoint, CheckpointerServesRequestsAndEndsCleanly) {
  testing::TempDir dir("quorvia-ckpt");
  const std::string file = (dir / "raw.db").string();
  sqlite3* raw = open_raw_wal(file, "hex(zeroblob(3145728))");
  ASSERT_NE(raw, nullptr);
  const std::uintmax_t before = file_bytes(file);
  { detail::Checkpointer idle(file, false); }  // never asked: no thread, nothing to wait for
  {
    detail::Checkpointer checkpointer(file, false);
    checkpointer.request(1536);
    EXPECT_TRUE(grows_to(file, before + kLargeText));
    for (int i = 0; i < 2000 && checkpointer.runs() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(checkpointer.runs(), 1u);
    checkpointer.request(4096);  // ending right after a request waits for, or drops, that run
  }
  sqlite3_close(raw);
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::remove(file, ignored));
}

// A checkpointer left idle closes its connection and ends its thread; the next request starts it again and is served.
TEST(DbCheckpoint, AnIdleCheckpointerEndsItsThreadAndTheNextRequestStartsItAgain) {
  testing::TempDir dir("quorvia-ckpt");
  const std::string file = (dir / "raw.db").string();
  sqlite3* raw = open_raw_wal(file, "hex(zeroblob(3145728))");
  ASSERT_NE(raw, nullptr);
  const auto write_large = [&] {
    return sqlite3_exec(raw, "INSERT INTO t VALUES (hex(zeroblob(3145728)));", nullptr, nullptr, nullptr);
  };
  {
    detail::Checkpointer checkpointer(file, false, nullptr, std::chrono::milliseconds(20));
    for (std::uint64_t round = 1; round <= 2; ++round) {
      const std::uintmax_t before = file_bytes(file);
      checkpointer.request(static_cast<int>(round) * 4096);  // beyond what the last run copied
      EXPECT_TRUE(grows_to(file, before + kLargeText)) << "round " << round;
      EXPECT_TRUE(quorvia::testing::eventually([&] { return checkpointer.runs() == round; }));
      EXPECT_TRUE(quorvia::testing::eventually([&] { return !checkpointer.thread_running(); })) << "round " << round;
      ASSERT_EQ(write_large(), SQLITE_OK);  // the WAL starts again from its beginning, as large
    }
  }
  sqlite3_close(raw);
}

// With no idle spell at all the checkpoint thread ends after each run, often just as the next request comes (while it
// closes its connection, or after it has ended and before it is joined): every request is still served, and
// requests from several threads at once while it ends and starts again leave it to end cleanly.
TEST(DbCheckpoint, RequestsThatComeAsTheCheckpointThreadEndsAreServed) {
  testing::TempDir dir("quorvia-ckpt");
  const std::string file = (dir / "raw.db").string();
  sqlite3* raw = open_raw_wal(file, "'x'");
  ASSERT_NE(raw, nullptr);
  constexpr int kDue = 1 << 20;  // far beyond what any run copied: each request is due
  {
    detail::Checkpointer checkpointer(file, false, nullptr, std::chrono::milliseconds(0));
    for (std::uint64_t round = 1; round <= 100; ++round) {
      checkpointer.request(kDue);
      ASSERT_TRUE(quorvia::testing::eventually([&] { return checkpointer.runs() == round; })) << "round " << round;
    }
    const std::uint64_t served = checkpointer.runs();
    std::vector<std::thread> requesters;
    for (int t = 0; t < 3; ++t) {
      requesters.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          checkpointer.request(kDue);
          if (i % 4 == 0) std::this_thread::yield();
        }
      });
    }
    for (std::thread& requester : requesters) requester.join();
    // Requests that come while one runs are served by one more run after it; the last one is never lost.
    EXPECT_TRUE(quorvia::testing::eventually([&] { return checkpointer.runs() > served; }));
    const std::uint64_t after = checkpointer.runs();
    checkpointer.request(kDue);
    EXPECT_TRUE(quorvia::testing::eventually([&] { return checkpointer.runs() > after; }));
    checkpointer.request(kDue);  // ending while it may be starting again
  }
  sqlite3_close(raw);
}

struct UrlCase {
  const char* url;
  bool frozen;
  const char* expected;
};

// A burst that held more connections than the pool keeps warm: all of them come back (none is closed and opened
// again for the next burst), the first ones with their statements, the rest with only the open handle, and those
// compile their statements again and work as before. The warm ones are handed out first.
TEST(DbPool, KeepsABurstsConnectionsAndOnlyTheFirstOnesKeepTheirStatements) {
  testing::TempDir dir("quorvia-pool");
  detail::Pool pool((dir / "pool.db").string(), false, false);
  {
    std::unique_ptr<detail::Connection> c = pool.acquire();
    c->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    c->exec("INSERT INTO notes (body) VALUES ('a'), ('b')");
    pool.release(std::move(c));
  }
  auto count_notes = [](detail::Connection& c) {
    detail::Statement stmt = c.prepare("SELECT count(*) FROM notes WHERE body <> ''");
    return stmt.step() ? sqlite3_column_int64(stmt.raw(), 0) : -1;
  };
  const std::size_t burst = detail::Pool::kWarmIdle + 8;
  std::vector<std::unique_ptr<detail::Connection>> held;
  std::set<detail::Connection*> opened;
  for (std::size_t i = 0; i < burst; ++i) {
    held.push_back(pool.acquire());
    opened.insert(held.back().get());
    EXPECT_EQ(count_notes(*held.back()), 2);
  }
  for (std::unique_ptr<detail::Connection>& c : held) pool.release(std::move(c));

  // Requests one at a time after the burst: each finds a connection that kept its statements, and leaves it so.
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<detail::Connection> c = pool.acquire();
    const std::uint64_t compiled = c->statements_prepared();
    EXPECT_EQ(count_notes(*c), 2);
    EXPECT_EQ(c->statements_prepared(), compiled) << "request " << i << " compiled its statement again";
    pool.release(std::move(c));
  }

  // The warm ones first, then the cold ones.
  held.clear();
  for (std::size_t i = 0; i < burst; ++i) {
    held.push_back(pool.acquire());
    EXPECT_TRUE(opened.count(held.back().get())) << "connection " << i << " was opened again";
    const bool warm = i < detail::Pool::kWarmIdle;
    EXPECT_EQ(held.back()->statement_bytes() > 0, warm) << "connection " << i;
    const std::uint64_t compiled = held.back()->statements_prepared();
    EXPECT_EQ(count_notes(*held.back()), 2 + static_cast<std::int64_t>(i));  // and the rows written since
    EXPECT_EQ(held.back()->statements_prepared(), compiled + (warm ? 0 : 1)) << "connection " << i;
    detail::Statement write = held.back()->prepare("INSERT INTO notes (body) VALUES ('c')");
    EXPECT_FALSE(write.step());
  }
  EXPECT_EQ(count_notes(*held.front()), 2 + static_cast<std::int64_t>(burst));
}

// Once the pool has been quiet for the spell, the idle connections a burst left beyond the warm ones are closed;
// the warm ones stay, and a pool in use keeps them all.
TEST(DbPool, AQuietSpellClosesTheConnectionsABurstLeftBeyondTheWarmOnes) {
  testing::TempDir dir("quorvia-pool");
  detail::Pool pool((dir / "pool.db").string(), false, false);
  const std::size_t burst = detail::Pool::kWarmIdle + 8;
  std::vector<std::unique_ptr<detail::Connection>> held;
  for (std::size_t i = 0; i < burst; ++i) held.push_back(pool.acquire());
  for (std::unique_ptr<detail::Connection>& c : held) pool.release(std::move(c));
  EXPECT_EQ(pool.close_surplus_after(std::chrono::hours(1)), 0u);
  EXPECT_EQ(pool.idle_count(), burst);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.close_surplus_after(std::chrono::milliseconds(10)), 8u);
  EXPECT_EQ(pool.idle_count(), detail::Pool::kWarmIdle);
  EXPECT_EQ(pool.close_surplus_after(std::chrono::milliseconds(0)), 0u);
  std::unique_ptr<detail::Connection> again = pool.acquire();
  again->exec("CREATE TABLE t (x)");
}

// After a burst and a quiet spell, the connections kept warm are not those the burst's threads opened: a few fresh
// ones take their place (so the burst's memory can go back), and they, with as many more as are asked for, serve
// sessions as before.
TEST(DbPool, AQuietSpellAfterABurstPutsFreshConnectionsInPlaceOfTheWarmOnes) {
  testing::TempDir dir("quorvia-pool");
  Database db("sqlite:///" + (dir / "renew.db").string());
  auto cache_size = [](Session& s) { return *as_int(s.rows("PRAGMA cache_size").front().begin()->second); };
  {
    Session s = db.session();
    s.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    s.commit();
  }
  const std::size_t burst = detail::Pool::kWarmIdle + 8;
  {
    // Each connection of the burst marked by a setting of its own.
    std::vector<Session> held;
    for (std::size_t i = 0; i < burst; ++i) {
      held.push_back(db.session());
      held.back().execute("PRAGMA cache_size = -1234");
    }
  }
  EXPECT_EQ(db.close_idle_surplus(std::chrono::hours(1)), 0u) << "not quiet yet";
  EXPECT_EQ(db.close_idle_surplus(std::chrono::milliseconds(0)), burst - detail::Pool::kWarmIdle);
  EXPECT_EQ(db.close_idle_surplus(std::chrono::milliseconds(0)), 0u) << "renewed once, not at every look";
  EXPECT_EQ(db.idle_connections(), Database::kQuietIdle);

  std::vector<Session> held;
  for (std::size_t i = 0; i < detail::Pool::kWarmIdle; ++i) {
    held.push_back(db.session());
    EXPECT_NE(cache_size(held.back()), -1234) << "session " << i << " got a connection of the burst";
  }
  held.front().execute("INSERT INTO notes (body) VALUES ('a')");
  held.front().commit();
  EXPECT_EQ(*as_int(held.back().rows("SELECT count(*) AS n FROM notes").front().at("n")), 1);
}

TEST(DbUrl, Cases) {
  const UrlCase cases[] = {
      {"sqlite:///./skill_agent_loop.db", true, "sqlite:////data/user/skill_agent_loop.db"},
      {"sqlite:///./skill_agent_loop.db", false, "sqlite:////src/root/skill_agent_loop.db"},
      {"sqlite:///sub/dir/app.db", true, "sqlite:////data/user/sub/dir/app.db"},
      {"sqlite:///my%20data/app.db", true, "sqlite:////data/user/my data/app.db"},
      {"sqlite:///../up.db", false, "sqlite:////src/up.db"},
      {"sqlite:////var/lib/app.db", true, "sqlite:////var/lib/app.db"},
      {"sqlite:///:memory:", true, "sqlite:///:memory:"},
      {"sqlite:///%3Amemory%3A", true, "sqlite:///%3Amemory%3A"},
      {"sqlite:///", true, "sqlite:///"},
      {"sqlite://", true, "sqlite://"},
      {"postgresql://u:p@host/db", true, "postgresql://u:p@host/db"},
      {"mysql+pymysql://h/db", false, "mysql+pymysql://h/db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_database_url(c.url, c.frozen, "/data/user", "/src/root"), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace quorvia::db
