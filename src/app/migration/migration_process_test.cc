// The start-up migration across processes: killed mid-transaction, served by the real executable, and running
// again while requests are made.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/migration/migration.h"
#include "app/testing/launcher_run.h"
#include "app/testing/legacy_db.h"
#include "app/testing/temp_dir.h"

namespace quorvia::migration {
namespace {

using namespace std::chrono_literals;

// An old database with something for every step: seed tools, a legacy SOP record, two legacy documents with
// their rows, an old default agent, a staff member with a binding under a random id, a default model.
void build_legacy_fixture(const std::filesystem::path& file) {
  // The old handle lives only as long as this function, so the tests open the finished file
  // through their own Database.
  testing::LegacyDb old(file);
  old.insert("tenants", {{"id", "tenant_demo"}, {"name", "Demo Enterprise"}});
  old.insert("users", {{"id", "u1"}, {"tenant_id", "tenant_demo"}, {"username", "zhang"}});
  old.insert("model_configs", {{"id", "m1"}, {"tenant_id", "tenant_demo"}, {"is_default", 1}});
  old.insert("sessions", {{"id", "s1"}, {"tenant_id", "tenant_demo"}, {"active_sop_id", "sop_refund"}});
  old.insert("tools", {{"id", "tool_1"}, {"tenant_id", "tenant_demo"}, {"name", "order.query-1a2b"}});
  old.insert("tools", {{"id", "tool_2"}, {"tenant_id", "tenant_demo"}, {"name", "order.query"}});
  // Both ids change in the migration: the row id sop_0001 becomes skill_0001 and sop_refund
  // becomes skill_refund. The binding at the end of this fixture already points at skill_0001, the
  // id the record has after the conversion.
  old.insert("sop_skills",
             {{"id", "sop_0001"},
              {"tenant_id", "tenant_demo"},
              {"sop_id", "sop_refund"},
              {"name", "退款"},
              {"status", "published"},
              {"content_json", R"({"steps":[{"step_id":"a","allowed_actions":["call_tool:order.query"]}]})"}});
  // Two documents are the least that makes the split act, since a base with a single document is
  // left alone. They share a title and have no filename, so their new bases compete for one name
  // and the second has to take "手册 2".
  for (const char* doc : {"d1", "d2"}) {
    old.insert("knowledge_documents", {{"id", doc}, {"tenant_id", "tenant_demo"}, {"title", "手册"}});
    old.insert("knowledge_chunks",
               {{"id", std::string("chunk_") + doc}, {"tenant_id", "tenant_demo"}, {"document_id", doc}});
  }
  old.insert("agent_profiles", {{"id", "agent_tenant_demo_default"}, {"tenant_id", "tenant_demo"}, {"name", "默认"}});
  old.insert("agent_profiles", {{"id", "a1"}, {"tenant_id", "tenant_demo"}, {"name", "客服"}});
  old.insert("agent_resource_bindings", {{"id", "agentres_random"},
                                         {"tenant_id", "tenant_demo"},
                                         {"agent_id", "a1"},
                                         {"resource_type", "skill"},
                                         {"resource_id", "skill_0001"}});
}

// Every row of every table, without the columns that hold times: what two runs must agree on.
std::string rows_without_times(db::Database& database) {
  db::Session s = database.session();
  std::string out;
  // Ordinary tables only: a full-text index and its shadow tables are built from these rows.
  for (const db::Row& t :
       s.rows("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' ORDER BY name")) {
    const std::string table = *db::as_text(db::get(t, "name"));
    out += "## " + table + "\n";
    // Rowid order makes the order of insertion part of the comparison, not only the contents of
    // the rows.
    for (const db::Row& row : s.rows("SELECT * FROM " + table + " ORDER BY rowid")) {
      for (const auto& [column, value] : row) {
        // The two databases are migrated at different moments, so times are bound to differ. Ids
        // do stay in the text: a step that gave a row a random id would make the two dumps
        // unequal.
        if (column.ends_with("_at")) continue;
        out += column + "=" + db::as_text(value).value_or("NULL") + "|";
      }
      out += "\n";
    }
  }
  return out;
}

bool column_exists(db::Database& database, const std::string& table, const std::string& column) {
  db::Session s = database.session();
  for (const db::Row& r : s.rows("PRAGMA table_info(" + table + ")")) {
    if (db::as_text(db::get(r, "name")) == column) return true;
  }
  return false;
}

// Waits for one byte on `fd`; false at the time-out.
bool wait_for_byte(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A time-out gives 0 and an error gives -1, and both count as no byte.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char c = 0;
  // When the child dies before writing, poll still wakes up because the pipe was hung up, and read
  // then returns 0. The wait ends at once with false, provided the parent has closed its own write
  // end.
  return ::read(fd, &c, 1) == 1;
}

TEST(MigrationProcess, AKillInsideTheTransactionLeavesTheOldShapeAndTheNextStartFinishesTheJob) {
  testing::TempDir dir("quorvia-migration-kill");
  const std::filesystem::path killed_file = dir / "killed.db";
  const std::filesystem::path clean_file = dir / "clean.db";
  build_legacy_fixture(killed_file);
  build_legacy_fixture(clean_file);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // No Database is open on the file yet: a SQLite connection must not be carried across a fork.
  // Each process opens its own further down.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    const int ready = fds[1];
    // The hook is set in the child alone, so the later init_db calls of the parent run through
    // without stopping.
    set_migration_step_hook_for_tests([ready](int step) {
      if (step != 10) return;
      (void)!::write(ready, "x", 1);
      // pause returns after a handled signal, hence the loop. The child holds its transaction open
      // here until SIGKILL, which gives it no chance to roll back or clean up.
      for (;;) ::pause();
    });
    db::Database database("sqlite:///" + killed_file.string());
    init_db(database);
    ::_exit(3);  // not reached: the hook never returns
  }
  ::close(fds[1]);
  const bool paused = wait_for_byte(fds[0], 30s);
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  // The child is killed and reaped before anything is asserted: a failed ASSERT returns from the
  // test and would otherwise leave the paused process behind, still holding the database.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(paused) << "the child never reached the paused step";
  // An ordinary exit, such as the code 3 after init_db, would mean that the kill did not hit a
  // running migration.
  ASSERT_TRUE(WIFSIGNALED(status));

  // SQLite drops the uncommitted transaction when the file is used again, so what follows must
  // show the old shape: added columns gone, the legacy column still there.
  db::Database killed("sqlite:///" + killed_file.string());
  EXPECT_FALSE(column_exists(killed, "tools", "allowed_skills_json"));
  EXPECT_FALSE(column_exists(killed, "knowledge_documents", "knowledge_base_id"));
  EXPECT_TRUE(column_exists(killed, "sessions", "active_sop_id"));
  {
    // The block ends this session before init_db needs the same database below.
    db::Session s = killed.session();
    EXPECT_EQ(s.rows("SELECT id FROM tools").size(), 2u);
    EXPECT_TRUE(s.rows("SELECT 1 FROM skills").empty());
  }

  init_db(killed);
  db::Database clean("sqlite:///" + clean_file.string());
  init_db(clean);
  const std::string expected = rows_without_times(clean);
  // Equal dumps would prove little if neither run had done the work. The base kb_doc_d2 exists
  // only when the split has run for the second document.
  EXPECT_NE(expected.find("id=kb_doc_d2|"), std::string::npos);
  EXPECT_EQ(rows_without_times(killed), expected);
}

TEST(MigrationProcess, TheRealServerServesAMigratedDatabaseAndTheAdministratorLogsIn) {
  testing::TempDir dir("quorvia-migration-serve");
  build_legacy_fixture(dir / "quorvia.db");  // the database the launcher's environment names
  const int port = testing::private_port_block(1);
  testing::LauncherRun run(testing::quorvia_binary(), testing::launcher_env(dir, port, port), dir);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(run.wait_healthy(origin)) << run.stderr_text();

  http_client::Request login;
  login.method = "POST";
  login.url = origin + "/api/auth/login";
  login.headers = {{"Content-Type", "application/json"}};
  // The fixture's only user is zhang, so the administrator who logs in here must have been created
  // during start-up.
  login.body = R"({"tenant_id": "tenant_demo", "username": "admin", "password": "plokt"})";
  login.total_timeout = 30s;
  const http_client::Response answer = http_client::send(login);
  EXPECT_EQ(answer.status, 200) << answer.body;
  const Json body = json::parse(answer.body);
  EXPECT_TRUE(body.contains("token")) << answer.body;
  EXPECT_EQ(body["user"]["role"], "admin") << answer.body;

  // The server has to be gone before the test opens the file itself, so that the rows read below
  // are its final state.
  run.signal(SIGTERM);
  EXPECT_TRUE(run.wait_exit(30s).has_value());
  db::Database database("sqlite:///" + (dir / "quorvia.db").string());
  db::Session s = database.session();
  EXPECT_EQ(db::as_text(db::get(s.rows("SELECT role FROM users WHERE id = 'admin'").at(0), "role")), "admin");
  EXPECT_EQ(db::as_text(db::get(s.rows("SELECT skill_id FROM skills WHERE id = 'skill_0001'").at(0), "skill_id")),
            "skill_refund");
}

TEST(MigrationProcess, RequestsDuringALaterRunAreNeverRefusedForALock) {
  testing::TempDir dir("quorvia-migration-overlap");
  build_legacy_fixture(dir / "db");
  db::Database database("sqlite:///" + (dir / "db").string());
  // This first run does the real conversion. The runs in the thread then meet a migrated database,
  // as an ordinary later start does.
  init_db(database);

  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) init_db(database);
    done = true;
  });
  int requests = 0;
  std::string failure;
  // The loop stops at the first failure and keeps its text, which the expectation below prints.
  while (!done && failure.empty()) {
    try {
      db::Session s = database.session();
      db::Message message;
      message.tenant_id = "tenant_demo";
      message.session_id = "s1";
      message.role = "user";
      message.content = "你好";
      s.insert(message);
      s.commit();
      s.rows("SELECT id FROM skills");
      ++requests;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The join is reached after a failure too, because the loop catches its exceptions. Destroying a
  // thread that is still joinable would terminate the process.
  worker.join();
  EXPECT_EQ(failure, "");
  // Without this check the test would also pass if the worker finished before a single request was
  // made.
  EXPECT_GT(requests, 0);
}

}  // namespace
}  // namespace quorvia::migration
