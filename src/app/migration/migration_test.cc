// The start-up migration through init_db() on databases of older releases (built with the sqlite3 C API).
#include "app/migration/migration.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/all.h"
#include "app/db/schema.h"
#include "app/db/search_index.h"
#include "app/migration/migration_steps.h"
#include "app/seed/seed.h"
#include "app/testing/legacy_db.h"
#include "app/testing/temp_dir.h"

namespace quorvia::migration {
namespace {

using testing::LegacyRow;

// Each test builds an old-shaped database file through `old`, runs the migration on it through
// `database`, which opens the same file, and then checks the result with plain SQL. The order
// matters: add() writes through the builder's connection, which migrate() closes for good, so rows
// that a test needs later go in through rows(). Each read opens its own session, and comparing
// full dumps shows whether one more start still changes anything.
class MigrationTest : public ::testing::Test {
 protected:
  // The hook is set through a free function, so it outlives the test that set it. An empty
  // function clears it here even after a failed test; otherwise a hook that throws would break the
  // next test's init_db().
  void TearDown() override { set_migration_step_hook_for_tests({}); }

  // Closes the builder's connection, then runs init_db() as a start would.
  void migrate() {
    // From here on `old` is null, so add() must not be called any more. Tests that skip migrate()
    // and call init_db() themselves reset the builder by hand first.
    old.reset();
    init_db(database);
  }
  // migrate() with the warnings it logs.
  std::string migrate_logged() {
    ::testing::internal::CaptureStderr();
    // googletest allows one capture of stderr at a time, so the capture has to be closed on the
    // error path too. Without the catch, an exception from init_db() would leave it open and the
    // next migrate_logged() would abort the test program.
    try {
      migrate();
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }
  // Usable only until migrate() or old.reset(). Columns that the row leaves out are the builder's
  // business; tests rely on its kLegacyTime for the timestamps they do not give.
  void add(std::string_view table, const LegacyRow& row) { old->insert(table, row); }

  // Also runs UPDATE and INSERT statements: tests use it to edit a migrated database between two
  // starts. The session ends with the call, so the change is in the file before the next init_db()
  // reads it.
  std::vector<db::Row> rows(std::string_view sql, const db::Params& params = {}) {
    db::Session s = database.session();
    return s.rows(sql, params);
  }
  // The first column of the first row (NULL and no row both give nullopt).
  std::optional<std::string> value(std::string_view sql, const db::Params& params = {}) {
    std::vector<db::Row> r = rows(sql, params);
    if (r.empty() || r[0].empty()) return std::nullopt;
    // Numbers come back as text, which is why expectations compare with "8192" or "0". As nullopt
    // may also mean that no row matched, a test that must tell a stored NULL from a missing row
    // has to look at rows() itself.
    return db::as_text(r[0].begin()->second);
  }
  std::set<std::string> column_names(std::string_view table) {
    std::set<std::string> out;
    for (const db::Row& r : rows("PRAGMA table_info(" + std::string(table) + ")"))
      out.insert(*db::as_text(db::get(r, "name")));
    return out;
  }
  // A set, so neither row order nor repeated values are checked; tests that care about a count use
  // rows().size(). A NULL shows up as an empty string.
  std::set<std::string> ids(std::string_view sql, const db::Params& params = {}) {
    std::set<std::string> out;
    for (const db::Row& r : rows(sql, params)) out.insert(db::as_text(r.begin()->second).value_or(""));
    return out;
  }
  // Where there is no row or the column is NULL, value() on the empty optional throws
  // std::bad_optional_access, so the test fails at once instead of going on with a null document.
  Json json_of(std::string_view sql, const db::Params& params = {}) { return json::parse(value(sql, params).value()); }
  std::string dump() { return testing::dump_database(file); }
  // Compares the whole dump before and after one more start, so a step that inserts a row again,
  // or rewrites a stored one, is caught even in tables that the test does not look at otherwise.
  // The database must be migrated and settled first.
  void expect_a_second_start_changes_nothing() {
    const std::string before = dump();
    init_db(database);
    EXPECT_EQ(dump(), before);
  }

  // The order of these members matters. Each initialiser uses the members above it, and
  // destruction runs in reverse, so `database` and the builder go before the directory that holds
  // their file.
  testing::TempDir dir{"quorvia-migration"};
  std::filesystem::path file = dir / "old.db";
  std::unique_ptr<testing::LegacyDb> old = std::make_unique<testing::LegacyDb>(file);
  db::Database database{"sqlite:///" + file.string()};
};

// ---- Driver, ledger, added columns ----

TEST(MigrationFresh, WritesOnlyTheLedgerAndASecondStartAfterTheSeedChangesNothing) {
  // Does without the fixture, whose builder would lay out old-shaped tables. Here init_db() meets
  // an empty file and creates the current schema itself.
  testing::TempDir dir("quorvia-migration");
  const std::filesystem::path file = dir / "fresh.db";
  db::Database database("sqlite:///" + file.string());
  init_db(database);
  {
    db::Session s = database.session();
    // Sorting by id gives the two entries fixed positions. A further step that records itself in
    // the ledger on a fresh database will change both the count and perhaps the positions checked
    // here.
    auto ledger = s.rows("SELECT id FROM app_data_migrations ORDER BY id");
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(db::as_text(db::get(ledger[0], "id")), kDefaultModelOutputTokensMigration);
    EXPECT_EQ(db::as_text(db::get(ledger[1], "id")), kKnowledgeSearchIndexMigration);
    // The seeding steps go by tenant, and an empty database names none, so no default agent or
    // base may appear. A row in one of these tables would mean that a step invents data without a
    // tenant.
    for (const char* table : {"skills", "skill_versions", "agent_profiles", "knowledge_bases", "tools"}) {
      EXPECT_TRUE(s.rows("SELECT 1 FROM " + std::string(table)).empty()) << table;
    }
    seed::seed_demo_data(s, config::Settings{});
  }
  init_db(database);  // the worker's run: the seeded tenant gets its default base now
  const std::string before = testing::dump_database(file);
  // Shows that the second start had real work to do: the seeded tenant `tenant_demo` gives the
  // base id "kb_" + "tenant_demo" + "_default". The dump is taken after that run, so the equality
  // below is about a settled database.
  EXPECT_NE(before.find("kb_tenant_demo_default"), std::string::npos);
  init_db(database);
  EXPECT_EQ(testing::dump_database(file), before);
}

// The rows give little more than ids, so what the migrated columns hold comes from the fill rules.
// Session s1 carries values in the legacy columns and s2 does not, which separates "copied" from
// "copied, then filled by the fallback".
TEST_F(MigrationTest, AddsTheMissingColumnsAndFillsThemFromTheLegacyColumns) {
  add("users", {{"id", "u1"}, {"tenant_id", "t1"}});
  add("model_configs", {{"id", "m1"}, {"tenant_id", "t1"}});
  // The copy takes the legacy values as they are: "sop_refund" and ["sop_a"] keep their prefix in
  // the new columns. Turning "sop_" into "skill_" is done for skill rows and their version rows,
  // not for what a session stores.
  add("sessions",
      {{"id", "s1"}, {"tenant_id", "t1"}, {"active_sop_id", "sop_refund"}, {"sop_stack_json", R"(["sop_a"])"}});
  add("sessions", {{"id", "s2"}, {"tenant_id", "t1"}});
  add("messages", {{"id", "msg1"}, {"tenant_id", "t1"}});
  add("memories", {{"id", "mem1"}, {"tenant_id", "t1"}});
  add("tools", {{"id", "tool1"}, {"tenant_id", "t1"}, {"name", "x"}, {"allowed_sops_json", R"(["sop_a"])"}});
  add("ui_configs", {{"tenant_id", "t1"}});
  add("message_feedback", {{"id", "f1"}, {"tenant_id", "t1"}});
  add("general_skills", {{"id", "g1"}, {"tenant_id", "t1"}});
  migrate();

  struct Case {
    const char* sql;
    std::optional<std::string> expected;
  };
  // One added column per entry, with the text it must hold after the first start.
  // awaiting_input_json is the one that stays NULL, so it must not be given a fallback like its
  // neighbours.
  const Case cases[] = {
      {"SELECT role FROM users", "member"},
      {"SELECT extra_body_json FROM model_configs", "{}"},
      {"SELECT active_skill_id FROM sessions WHERE id = 's1'", "sop_refund"},
      {"SELECT skill_stack_json FROM sessions WHERE id = 's1'", R"(["sop_a"])"},
      // Copied from a legacy column that was null: the fallback fills it.
      {"SELECT skill_stack_json FROM sessions WHERE id = 's2'", "[]"},
      {"SELECT pending_tasks_json FROM sessions WHERE id = 's1'", "[]"},
      {"SELECT awaiting_input_json FROM sessions WHERE id = 's1'", std::nullopt},
      {"SELECT knowledge_context_json FROM sessions WHERE id = 's1'", "[]"},
      {"SELECT context_state_json FROM sessions WHERE id = 's1'", "{}"},
      {"SELECT metadata_json FROM messages", "{}"},
      {"SELECT pinned FROM memories", "0"},
      {"SELECT bucket FROM tools", "未分桶"},
      {"SELECT tool_type FROM tools", "http"},
      {"SELECT config_json FROM tools", "{}"},
      {"SELECT allowed_skills_json FROM tools", R"(["sop_a"])"},
      {"SELECT reflection_max_rounds FROM ui_configs", "1"},
      {"SELECT agent_loop_max_actions FROM ui_configs", "6"},
      {"SELECT analysis_status FROM message_feedback", "pending"},
      {"SELECT analysis_json FROM message_feedback", "{}"},
      {"SELECT skill_files_json FROM general_skills", "[]"},
      {"SELECT metadata_json FROM general_skills", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.sql), c.expected) << c.sql;
  // These two tables hold no rows in this test, so only the presence of the added columns can be
  // checked.
  for (const char* column : {"skill_version", "step_id"}) EXPECT_TRUE(column_names("skill_feedback").contains(column));
  for (const char* column : {"knowledge_base_id", "knowledge_base_version_id"}) {
    EXPECT_TRUE(column_names("knowledge_chunks").contains(column)) << column;
  }
  expect_a_second_start_changes_nothing();
}

// On a fresh database the schema has every column from the start, so add_column() has nothing to
// add and the fill tied to it must not run. A fill that ran on every start would turn a NULL
// written later by the application into "[]".
TEST(MigrationFresh, FillsAColumnOnlyInTheRunThatAddedIt) {
  testing::TempDir dir("quorvia-migration");
  db::Database database("sqlite:///" + (dir / "db").string());
  init_db(database);
  {
    db::Session s = database.session();
    // Raw SQL that leaves out pending_tasks_json, so the row holds a NULL that the current schema
    // permits.
    s.execute(
        "INSERT INTO sessions (id, tenant_id, slots_json, status, created_at, updated_at) VALUES "
        "('s1', 't1', '{}', 'active', '2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')");
  }
  init_db(database);
  db::Session s = database.session();
  // at(0) throws if the row is missing, so this really sees a stored NULL; the fixture's value()
  // could not tell the two apart.
  EXPECT_TRUE(db::is_null(db::get(s.rows("SELECT pending_tasks_json FROM sessions").at(0), "pending_tasks_json")));
}

// The step raises a cap only where the model is a default and still has 2048: m_default goes to
// 8192, while m_other is no default and m_4096 has another cap, so both stay.
TEST_F(MigrationTest, RaisesTheDefaultModelsOutputCapOnceAndKeepsALaterChoice) {
  add("model_configs", {{"id", "m_default"}, {"tenant_id", "t1"}, {"is_default", 1}, {"max_output_tokens", 2048}});
  add("model_configs", {{"id", "m_other"}, {"tenant_id", "t1"}, {"is_default", 0}, {"max_output_tokens", 2048}});
  add("model_configs", {{"id", "m_4096"}, {"tenant_id", "t1"}, {"is_default", 1}, {"max_output_tokens", 4096}});
  migrate();
  EXPECT_EQ(value("SELECT max_output_tokens FROM model_configs WHERE id = 'm_default'"), "8192");
  // The raise counts as a change of the row and moves updated_at, unlike the renaming of skill
  // ids, which leaves that column alone.
  EXPECT_NE(value("SELECT updated_at FROM model_configs WHERE id = 'm_default'"), testing::kLegacyTime);
  EXPECT_EQ(value("SELECT max_output_tokens FROM model_configs WHERE id = 'm_other'"), "2048");
  EXPECT_EQ(value("SELECT max_output_tokens FROM model_configs WHERE id = 'm_4096'"), "4096");

  // Puts back the very value that the step looks for. The row now looks like an unmigrated one, so
  // only the ledger entry of the first start keeps the second from raising it again and overriding
  // the choice.
  rows("UPDATE model_configs SET max_output_tokens = 2048 WHERE id = 'm_default'");
  init_db(database);
  EXPECT_EQ(value("SELECT max_output_tokens FROM model_configs WHERE id = 'm_default'"), "2048");
}

// ---- Tool origins ----

TEST_F(MigrationTest, MarksSeedToolsAndTheirAgentCopiesByNameOnly) {
  // `origin` is what the test writes between the two starts; nullptr means that it leaves the
  // value of the first start in place.
  struct Case {
    const char* name;
    const char* origin;  // before
    std::optional<std::string> expected;
  };
  // A tool counts as seeded when its name is a seed name, or a seed name followed by "-" and a
  // suffix: "order.query-1a2b3c4d" matches, "order.queryX" does not. An empty origin counts as not
  // set and is filled, while "user" is kept even though "order.query-2" fits the pattern.
  const Case cases[] = {
      {"order.query", nullptr, "demo_seed"},
      {"order.query-1a2b3c4d", nullptr, "demo_seed"},
      {"product.price_query-7", "", "demo_seed"},
      // "_" of the seed name is a LIKE wildcard unless escaped.
      {"product.priceXquery-1", nullptr, std::nullopt},
      {"order.queryX", nullptr, std::nullopt},
      {"order.query-2", "user", "user"},
      {"my_tool", nullptr, std::nullopt},
  };
  // The three loops number the cases alike, tool_1 to tool_7, so n has to start from zero before
  // each of them; the ids are the only link between a case and its row.
  int n = 0;
  for (const Case& c : cases) {
    add("tools", {{"id", "tool_" + std::to_string(++n)}, {"tenant_id", "t1"}, {"name", c.name}});
  }
  migrate();
  n = 0;
  for (const Case& c : cases) {
    const std::string id = "tool_" + std::to_string(++n);
    // The origins can be written only now, because the builder's rows do not set the column and
    // the first start has already judged them. For "order.query-2" this replaces the mark of the
    // first start with "user", which the second start must respect.
    if (c.origin != nullptr) {
      rows("UPDATE tools SET origin = ? WHERE id = ?", {c.origin, id});
    }
  }
  init_db(database);
  n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(value("SELECT origin FROM tools WHERE id = ?", {"tool_" + std::to_string(++n)}), c.expected) << c.name;
  }
}

TEST(SeedToolNames, AreTheSevenDemoToolsPlusTheFixturesTools) {
  testing::TempDir dir("quorvia-seed-names");
  // A missing fixture and one that is not JSON both give an empty set instead of an exception, so
  // reading the seed names cannot stop a start.
  EXPECT_TRUE(seed::seed_tool_names(dir / "missing.json").empty());
  EXPECT_TRUE(seed::seed_tool_names(dir.write_file("broken.json", "{not json")).empty());
  // Of the four entries two count: " hr.lookup " is trimmed, the empty name and the entry without
  // a name are skipped, and "it.ticket" is taken as it is.
  const auto fixture = dir.write_file(
      "fixture.json", R"({"tools": [{"name": " hr.lookup "}, {"name": ""}, {"id": "x"}, {"name": "it.ticket"}]})");
  EXPECT_EQ(seed::seed_tool_names(fixture), (std::set<std::string>{"hr.lookup", "it.ticket"}));

  const std::set<std::string> names = seed::demo_seed_tool_names();
  // The loop names the missing tool when it fails. The equality further down adds the other
  // direction: nothing may be in the set beyond these seven and the names of the default fixture.
  for (const char* name : {"order.query", "order.archive_query", "product.purchase", "order.add", "product.price_query",
                           "builtin_demo.echo", "stdio_demo.product_lookup"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  std::set<std::string> expected = seed::seed_tool_names();
  expected.insert({"order.query", "order.archive_query", "product.purchase", "order.add", "product.price_query",
                   "builtin_demo.echo", "stdio_demo.product_lookup"});
  EXPECT_EQ(names, expected);
}

// ---- Skill content ----

TEST(SkillContent, LegacyStepsBecomeAGraphOfTypedNodes) {
  // Each step shows one rule for the node type. Step a asks for user information and becomes
  // "collect_info"; b calls a tool and becomes "tool_call"; c both calls a tool and hands off, and
  // the hand-off wins. The number in c's condition is no text, so it turns into null.
  const Json legacy = json::parse(R"({
    "sop_id": "sop_refund",
    "steps": [
      {"step_id": "a", "name": "收集", "expected_user_info": ["order_id"]},
      {"step_id": "b", "allowed_actions": ["call_tool:order.query"], "retry_policy": {"max_attempts": 2}},
      {"step_id": "c", "allowed_actions": ["call_tool:order.add", "handoff_human"], "condition": 3}
    ]})");
  const Json content = migrate_skill_content(legacy, "skill_refund");
  EXPECT_EQ(content["skill_id"], "sop_refund");  // a legacy sop_id is kept as the skill id of the content
  EXPECT_FALSE(content.contains("sop_id"));
  EXPECT_FALSE(content.contains("steps"));
  ASSERT_EQ(content["nodes"].size(), 3u);
  EXPECT_EQ(content["nodes"][0]["type"], "collect_info");
  EXPECT_EQ(content["nodes"][0]["name"], "收集");
  EXPECT_EQ(content["nodes"][1]["type"], "tool_call");
  // A step without a name takes its step_id as the name. This does not extend to node_id: in the
  // edge cases below, an entry that has only a node_id gets the general name "步骤".
  EXPECT_EQ(content["nodes"][1]["name"], "b");
  EXPECT_EQ(content["nodes"][1]["retry_policy"], Json({{"max_attempts", 2}}));
  EXPECT_EQ(content["nodes"][2]["type"], "handoff");
  EXPECT_TRUE(content["nodes"][2]["condition"].is_null());
  EXPECT_EQ(content["nodes"][2]["optional"], false);
  // Neighbours are linked in order, so three nodes give two edges, and an edge's priority is its
  // position: 0 for a to b, 1 for b to c. Comparing compact text also pins the order of the keys.
  EXPECT_EQ(json::dump_compact(content["edges"]),
            R"([{"source_node_id":"a","next_node_id":"b","priority":0,"label":"默认推进"},)"
            R"({"source_node_id":"b","next_node_id":"c","priority":1,"label":"默认推进"}])");
  EXPECT_EQ(content["start_node_id"], "a");
  EXPECT_EQ(content["terminal_node_ids"], Json::array({"c"}));
  // The converted content is a fixed point: a second start rewrites nothing.
  EXPECT_EQ(migrate_skill_content(content, "sop_refund"), content);
}

// The expected texts include the key order: present keys keep their place and missing ones are
// appended. The input {nodes, steps, start_node_id} thus comes out as nodes, start_node_id,
// skill_id, terminal_node_ids.
TEST(SkillContent, EdgeCasesOfTheGraph) {
  struct Case {
    const char* input;
    const char* skill_id;
    const char* expected;
  };
  // In the first case the 7 is dropped before counting, so the three objects have positions 1, 2
  // and 3: the first becomes step_1, the second keeps n2 but uses up position 2, and the last
  // becomes step_3. Contents that already have nodes get no edges added, their start is the first
  // node with an id, and a present empty terminal list stays empty. Without nodes there is no
  // start_node_id.
  const Case cases[] = {
      // Steps without ids are numbered by position among the object entries, in nodes and edges alike.
      {R"({"skill_id": "old", "steps": [{"name": "x"}, 7, {"node_id": "n2"}, {}]})", "s",
       R"({"skill_id":"s","nodes":[)"
       R"({"node_id":"step_1","type":"response","name":"x","instruction":"","optional":false,"condition":null,)"
       R"("expected_user_info":[],"allowed_actions":[],"knowledge_scope":{},"retry_policy":{},"metadata":{}},)"
       R"({"node_id":"n2","type":"response","name":"步骤","instruction":"","optional":false,"condition":null,)"
       R"("expected_user_info":[],"allowed_actions":[],"knowledge_scope":{},"retry_policy":{},"metadata":{}},)"
       R"({"node_id":"step_3","type":"response","name":"步骤","instruction":"","optional":false,"condition":null,)"
       R"("expected_user_info":[],"allowed_actions":[],"knowledge_scope":{},"retry_policy":{},"metadata":{}}],)"
       R"("edges":[{"source_node_id":"step_1","next_node_id":"n2","priority":0,"label":"默认推进"},)"
       R"({"source_node_id":"n2","next_node_id":"step_3","priority":1,"label":"默认推进"}],)"
       R"("start_node_id":"step_1","terminal_node_ids":["step_3"]})"},
      // Nodes win over steps; present keys stay.
      {R"({"nodes": [{"node_id": "n1"}, {"node_id": "n2"}], "steps": [{"step_id": "x"}], "start_node_id": "n2"})", "s",
       R"({"nodes":[{"node_id":"n1"},{"node_id":"n2"}],"start_node_id":"n2","skill_id":"s","terminal_node_ids":["n2"]})"},
      {R"({"nodes": [{"name": "no id"}, {"node_id": "n1"}], "terminal_node_ids": []})", "s",
       R"({"nodes":[{"name":"no id"},{"node_id":"n1"}],"terminal_node_ids":[],"skill_id":"s","start_node_id":"n1"})"},
      {R"({"steps": []})", "s", R"({"skill_id":"s","nodes":[],"edges":[],"terminal_node_ids":[]})"},
      {R"("not json)", "s", R"({"skill_id":"s","nodes":[],"edges":[],"terminal_node_ids":[]})"},
      {R"([1, 2])", "s", R"({"skill_id":"s","nodes":[],"edges":[],"terminal_node_ids":[]})"},
      {R"({"sop_id": "sop_x"})", "skill_x", R"({"skill_id":"sop_x","nodes":[],"edges":[],"terminal_node_ids":[]})"},
  };
  for (const Case& c : cases) {
    // An input that does not parse is handed over as a JSON string holding the raw text, which is
    // how unreadable stored content is tried out here. It must give the empty graph, like an array
    // does.
    Json input = json::try_parse(c.input).value_or(Json(c.input));
    EXPECT_EQ(json::dump_compact(migrate_skill_content(input, c.skill_id)), c.expected) << c.input;
  }
  // Content stored as a string of JSON text is parsed first, so its steps are converted just like
  // those of an object.
  EXPECT_EQ(migrate_skill_content(Json(R"({"steps":[{"step_id":"a"}]})"), "s")["start_node_id"], "a");
}

// Every start skips the conversion of contents the check calls current, so the check must never call current a
// content that the conversion would change, and should recognise every converted one.
TEST(SkillContent, TheCurrentCheckAgreesWithAFullConversion) {
  // Complete contents, contents that lack one key, contents with leftover steps, wrong types and
  // text in place of an object. No expected answer is written down, so a new input needs only its
  // line; the conversion itself supplies the answer.
  const char* const inputs[] = {
      R"({"skill_id":"s","nodes":[],"edges":[],"terminal_node_ids":[]})",
      R"({"skill_id":"s","nodes":[{"node_id":"a"}],"start_node_id":"a","terminal_node_ids":["a"]})",
      R"({"skill_id":"s","nodes":[{"node_id":"a"}],"start_node_id":"","terminal_node_ids":[],"edges":5})",
      R"({"skill_id":"s","nodes":[{"node_id":"a"}],"terminal_node_ids":["a"]})",
      R"({"skill_id":"s","nodes":[{"node_id":"a"}],"start_node_id":"a"})",
      R"({"skill_id":"s","nodes":[{"node_id":"a"}],"start_node_id":"a","terminal_node_ids":["a"],"steps":[]})",
      R"({"skill_id":"s","nodes":[],"edges":[],"terminal_node_ids":[],"steps":[{"step_id":"x"}]})",
      R"({"skill_id":"s","nodes":[],"edges":[]})",
      R"({"skill_id":"s","nodes":{},"edges":[],"terminal_node_ids":[]})",
      R"({"skill_id":"s","edges":[],"terminal_node_ids":[]})",
      R"({"skill_id":"other","nodes":[],"edges":[],"terminal_node_ids":[]})",
      R"({"skill_id":7,"nodes":[],"edges":[],"terminal_node_ids":[]})",
      R"({"sop_id":"s","nodes":[],"edges":[],"terminal_node_ids":[]})",
      R"({"nodes":[],"edges":[],"terminal_node_ids":[]})",
      R"("{\"skill_id\":\"s\",\"nodes\":[],\"edges\":[],\"terminal_node_ids\":[]}")",
      R"([])",
      R"(null)",
  };
  for (const char* input : inputs) {
    const Json content = json::parse(input);
    // Sorted dumps make the comparison ignore key order, since a mere reordering is no reason to
    // rewrite a row. For example, the input with node a and start_node_id but no terminal_node_ids
    // gains ["a"], so the two dumps differ and the check has to say "not current".
    const bool unchanged = json::dump_sorted(migrate_skill_content(content, "s")) == json::dump_sorted(content);
    EXPECT_EQ(skill_content_is_current(content, "s"), unchanged) << input;
  }
  // What the conversion gives is current.
  EXPECT_TRUE(skill_content_is_current(
      migrate_skill_content(json::parse(R"({"steps":[{"step_id":"a"},{"step_id":"b"}]})"), "s"), "s"));
}

TEST(SkillContent, ExplicitToolNamesComeFromNodesAndLegacySteps) {
  // Blanks around the action and around the name are trimmed, so " call_tool: order.query " gives
  // "order.query". An action with no name after the colon, other actions, the number and the node
  // that is a plain string are skipped. Only the first colon separates, so "a:b" stays whole, and
  // names from nodes come before those from steps.
  const Json content = json::parse(R"({
    "nodes": [{"allowed_actions": [" call_tool: order.query ", "call_tool:", "answer_user", 5]}, "x"],
    "steps": [{"allowed_actions": ["call_tool:a:b"]}]})");
  EXPECT_EQ(explicit_skill_tool_names(content), (std::vector<std::string>{"order.query", "a:b"}));
}

// ---- Legacy SOP records and skill rows ----

TEST_F(MigrationTest, ConvertsLegacySopRecordsIntoSkillsOnce) {
  // The record's id and sop_id both change prefix: row sop_0001 becomes skill_0001, and sop_refund
  // becomes skill_refund. It gives no version or status here, and the skill comes out as 1.0.0 and
  // draft.
  add("sop_skills", {{"id", "sop_0001"},
                     {"tenant_id", "t1"},
                     {"sop_id", "sop_refund"},
                     {"name", "退款"},
                     {"content_json", R"({"sop_id":"sop_refund","steps":[{"step_id":"a","name":"说明"}]})"},
                     {"created_at", "2024-05-01 10:00:00"},
                     {"updated_at", "2024-05-02 10:00:00"}});
  add("sop_skills", {{"id", "sop_0002"}, {"tenant_id", "t1"}, {"sop_id", nullptr}});  // no skill id: skipped
  migrate();
  auto skill = rows("SELECT * FROM skills WHERE id = 'skill_0001'");
  ASSERT_EQ(skill.size(), 1u);
  EXPECT_EQ(db::as_text(db::get(skill[0], "skill_id")), "skill_refund");
  EXPECT_EQ(db::as_text(db::get(skill[0], "version")), "1.0.0");
  EXPECT_EQ(db::as_text(db::get(skill[0], "status")), "draft");
  EXPECT_EQ(db::as_text(db::get(skill[0], "name")), "退款");
  // The new row is written in the stored form of the typed layer, so the record's time gains six
  // fractional digits but stays the same moment.
  EXPECT_EQ(db::as_text(db::get(skill[0], "created_at")), "2024-05-01 10:00:00.000000");
  // Step 7 rewrites the content's skill id to the row's; non-ASCII stays as it is.
  const std::string content = *db::as_text(db::get(skill[0], "content_json"));
  EXPECT_NE(content.find(R"("skill_id":"skill_refund")"), std::string::npos) << content;
  EXPECT_NE(content.find("说明"), std::string::npos);
  EXPECT_EQ(rows("SELECT 1 FROM skills").size(), 1u);
  // The version row is made by a later step of the same run, and its id is "skillver_" plus the id
  // of the skill row, not the skill id.
  EXPECT_EQ(value("SELECT id FROM skill_versions WHERE skill_id = 'skill_refund'"), "skillver_skill_0001");
  EXPECT_EQ(rows("SELECT 1 FROM sop_skills").size(), 2u);  // the legacy table is only read
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, LegacyTargetIdsHeldInTheSameOrAnotherTenant) {
  // Same tenant: the row under the target id is overwritten. Another tenant: a fresh id, and a warning.
  add("skills", {{"id", "skill_0001"}, {"tenant_id", "t1"}, {"skill_id", "placeholder"}});
  // sop_0002 of t1 converts to the id skill_0002, which this row of t2 holds. Overwriting it would
  // move a row from one tenant to the other, so the checks below look at both its skill id and its
  // tenant.
  add("skills", {{"id", "skill_0002"}, {"tenant_id", "t2"}, {"skill_id", "theirs"}, {"content_json", R"({"k":1})"}});
  add("sop_skills", {{"id", "sop_0001"}, {"tenant_id", "t1"}, {"sop_id", "sop_a"}, {"updated_at", "2024-01-01"}});
  add("sop_skills", {{"id", "sop_0002"}, {"tenant_id", "t1"}, {"sop_id", "sop_b"}});
  const std::string log = migrate_logged();

  EXPECT_EQ(value("SELECT skill_id FROM skills WHERE id = 'skill_0001'"), "skill_a");
  // The overwritten row takes over the record's updated_at in the text it was stored in, so the
  // date stays without a time part.
  EXPECT_EQ(value("SELECT updated_at FROM skills WHERE id = 'skill_0001'"), "2024-01-01");
  EXPECT_EQ(value("SELECT skill_id FROM skills WHERE id = 'skill_0002'"), "theirs");
  EXPECT_EQ(value("SELECT tenant_id FROM skills WHERE id = 'skill_0002'"), "t2");
  // The fresh id cannot be predicted, so the row is looked up by tenant and skill id. The next
  // start has to recognise it in a similar way: going by the id skill_0002 alone, it would convert
  // the record a second time.
  const auto converted = value("SELECT id FROM skills WHERE tenant_id = 't1' AND skill_id = 'skill_b'");
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->starts_with("skill_"));
  EXPECT_NE(*converted, "skill_0002");
  EXPECT_NE(log.find("skill_0002"), std::string::npos) << log;
  EXPECT_NE(log.find(*converted), std::string::npos) << log;
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, NormalisesSkillIdsUnlessTheNewIdIsTakenAndNeverTouchesUpdatedAt) {
  // r1 can become skill_free. r2 would become skill_taken, which r3 holds, and although r3 belongs
  // to another tenant the clash counts: r2 keeps its id and its content is not converted either.
  add("skills", {{"id", "r1"}, {"tenant_id", "t1"}, {"skill_id", "sop_free"}});
  add("skills", {{"id", "r2"}, {"tenant_id", "t1"}, {"skill_id", "sop_taken"}, {"content_json", R"({"steps":[]})"}});
  add("skills", {{"id", "r3"}, {"tenant_id", "t2"}, {"skill_id", "skill_taken"}});
  add("skill_versions", {{"id", "v1"}, {"tenant_id", "t1"}, {"skill_id", "sop_free"}, {"version", "1.0.0"}});
  // With the new prefix v2 would have the same tenant, skill id and version as v3, so it keeps
  // sop_x. v1 has no such rival and is renamed along with its skill.
  add("skill_versions", {{"id", "v2"}, {"tenant_id", "t1"}, {"skill_id", "sop_x"}, {"version", "1.0.0"}});
  add("skill_versions", {{"id", "v3"}, {"tenant_id", "t1"}, {"skill_id", "skill_x"}, {"version", "1.0.0"}});
  migrate();
  EXPECT_EQ(value("SELECT skill_id FROM skills WHERE id = 'r1'"), "skill_free");
  EXPECT_EQ(json_of("SELECT content_json FROM skills WHERE id = 'r1'")["skill_id"], "skill_free");
  // Another tenant's row holds skill_taken: r2 is left exactly as it was.
  EXPECT_EQ(value("SELECT skill_id FROM skills WHERE id = 'r2'"), "sop_taken");
  EXPECT_EQ(value("SELECT content_json FROM skills WHERE id = 'r2'"), R"({"steps":[]})");
  // The conversion is not an edit by a user, so even r1, whose id and content were rewritten,
  // still carries the builder's time.
  for (const char* id : {"r1", "r2", "r3"}) {
    EXPECT_EQ(value("SELECT updated_at FROM skills WHERE id = ?", {id}), testing::kLegacyTime) << id;
  }
  EXPECT_EQ(value("SELECT skill_id FROM skill_versions WHERE id = 'v1'"), "skill_free");
  EXPECT_EQ(value("SELECT skill_id FROM skill_versions WHERE id = 'v2'"), "sop_x");  // would duplicate v3's key
  // r2's version row follows its skill row, which kept its old id.
  EXPECT_EQ(value("SELECT skill_id FROM skill_versions WHERE id = 'skillver_r2'"), "sop_taken");
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, AMissingVersionRowWhoseIdIsTakenGetsAFreshIdAndALogLine) {
  // The skill is at 1.1.0 and has no version row for that. The usual id for the new row,
  // skillver_r1, belongs to the row of 1.0.0, which must not be overwritten, so the new row gets
  // another id with the same prefix. A later start must find it by its version, or it would add
  // one more each time.
  add("skills", {{"id", "r1"}, {"tenant_id", "t1"}, {"skill_id", "refund"}, {"version", "1.1.0"}});
  add("skill_versions", {{"id", "skillver_r1"}, {"tenant_id", "t1"}, {"skill_id", "refund"}, {"version", "1.0.0"}});
  const std::string log = migrate_logged();
  const auto id = value("SELECT id FROM skill_versions WHERE version = '1.1.0'");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "skillver_r1");
  EXPECT_TRUE(id->starts_with("skillver_"));
  EXPECT_NE(log.find("skillver_r1"), std::string::npos) << log;
  EXPECT_NE(log.find(*id), std::string::npos) << log;
  expect_a_second_start_changes_nothing();
}

// ---- Tool allow-lists ----

TEST_F(MigrationTest, AllowListsGainTheSkillsThatCallATool) {
  const char* calls_query = R"({"nodes":[{"node_id":"n","allowed_actions":["call_tool:order.query"]}]})";
  // A list that already has entries is extended, not replaced: "other" stays and "refund" is
  // appended. The tool of the same name in t2 is left alone, because skills count only for the
  // tools of their own tenant, and the deleted skill "gone" adds nothing.
  add("tools", {{"id", "tool_q"}, {"tenant_id", "t1"}, {"name", "order.query"}, {"allowed_sops_json", R"(["other"])"}});
  add("tools", {{"id", "tool_q2"}, {"tenant_id", "t2"}, {"name", "order.query"}, {"allowed_sops_json", R"(["x"])"}});
  add("skills", {{"id", "r1"}, {"tenant_id", "t1"}, {"skill_id", "refund"}, {"content_json", calls_query}});
  add("skills",
      {{"id", "r2"}, {"tenant_id", "t1"}, {"skill_id", "gone"}, {"status", "deleted"}, {"content_json", calls_query}});
  migrate();
  EXPECT_EQ(value("SELECT allowed_skills_json FROM tools WHERE id = 'tool_q'"), R"(["other","refund"])");
  EXPECT_EQ(value("SELECT allowed_skills_json FROM tools WHERE id = 'tool_q2'"), R"(["x"])");  // another tenant
  expect_a_second_start_changes_nothing();

  // The lists are brought up to date at each start, not once, so an entry removed by hand comes
  // back as long as the skill's content calls the tool.
  rows("UPDATE tools SET allowed_skills_json = '[\"other\"]' WHERE id = 'tool_q'");
  init_db(database);
  EXPECT_EQ(value("SELECT allowed_skills_json FROM tools WHERE id = 'tool_q'"), R"(["other","refund"])");
  // With the call gone from the content, the list is also put back to ["other"], so this shows
  // that nothing is added any more. It does not say whether a start would remove an outdated
  // entry.
  rows("UPDATE skills SET content_json = '{}' WHERE id = 'r1'");
  rows("UPDATE tools SET allowed_skills_json = '[\"other\"]' WHERE id = 'tool_q'");
  init_db(database);
  EXPECT_EQ(value("SELECT allowed_skills_json FROM tools WHERE id = 'tool_q'"), R"(["other"])");
}

TEST_F(MigrationTest, AnEmptyAllowListGainsEverySkillThatCallsTheToolFromARowOrALiveBranch) {
  // No allow-list is given. Three skills may fill it: skill_buy calls the tool in its own
  // converted content, order_flow only in the branch of the active agent a1, and archived_only
  // only in the branch of the archived a2, which must not count.
  add("tools", {{"id", "tool_p"}, {"tenant_id", "t1"}, {"name", "product.purchase"}});
  add("sop_skills",
      {{"id", "sop_1"},
       {"tenant_id", "t1"},
       {"sop_id", "sop_buy"},
       {"content_json", R"({"steps":[{"step_id":"a","allowed_actions":["call_tool:product.purchase"]}]})"}});
  add("skills", {{"id", "r2"}, {"tenant_id", "t1"}, {"skill_id", "order_flow"}});
  add("skills", {{"id", "r3"}, {"tenant_id", "t1"}, {"skill_id", "archived_only"}});
  add("agent_profiles", {{"id", "a1"}, {"tenant_id", "t1"}, {"name", "客服"}});
  add("agent_profiles", {{"id", "a2"}, {"tenant_id", "t1"}, {"name", "旧员工"}, {"status", "archived"}});
  // The table is created by hand before the start, so that init_db() finds branches already in it
  // whose content differs from that of their skill rows.
  old->exec(
      "CREATE TABLE agent_skill_branches (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, agent_id VARCHAR NOT NULL, "
      "skill_id VARCHAR NOT NULL, source_skill_id VARCHAR NOT NULL, base_version VARCHAR NOT NULL, head_version "
      "VARCHAR NOT NULL, content_json JSON NOT NULL, status VARCHAR NOT NULL, sync_state VARCHAR NOT NULL, "
      "metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))");
  const char* branch_calls = R"({"nodes":[{"node_id":"n","allowed_actions":["call_tool:product.purchase"]}]})";
  for (const auto& [agent, skill] : {std::pair{"a1", "order_flow"}, std::pair{"a2", "archived_only"}}) {
    // The id follows the scheme that the migration uses itself, for example
    // agentbranch_a1_order_flow, so the row is the one that the branch steps look for.
    add("agent_skill_branches", {{"id", agent_skill_branch_id(agent, skill)},
                                 {"tenant_id", "t1"},
                                 {"agent_id", agent},
                                 {"skill_id", skill},
                                 {"source_skill_id", "r"},
                                 {"base_version", "1.0.0"},
                                 {"head_version", "1.0.0"},
                                 {"content_json", branch_calls},
                                 {"status", "active"},
                                 {"sync_state", "synced"}});
  }
  migrate();
  // skill_buy was a legacy record when the start began, so it can be in the list only because the
  // conversion runs before the tool bindings are synced.
  EXPECT_EQ(value("SELECT allowed_skills_json FROM tools"), R"(["skill_buy","order_flow"])");
}

// ---- Knowledge ----

TEST_F(MigrationTest, LegacyKnowledgeRowsAreAttachedToTheTenantsDefaultBase) {
  // No row of `tenants` exists here: t_sessions_only is known from a session and t1 from a
  // document, and both must get a base and an overall agent. The empty tenant id of c_orphan names
  // no tenant, so that chunk stays unattached.
  add("sessions", {{"id", "s1"}, {"tenant_id", "t_sessions_only"}});
  add("knowledge_documents", {{"id", "d1"}, {"tenant_id", "t1"}});
  add("knowledge_chunks", {{"id", "c1"}, {"tenant_id", "t1"}, {"document_id", "d1"}});
  add("knowledge_chunks", {{"id", "c_orphan"}, {"tenant_id", ""}, {"document_id", "d1"}});
  migrate();
  EXPECT_EQ(ids("SELECT id FROM knowledge_bases"),
            (std::set<std::string>{"kb_t1_default", "kb_t_sessions_only_default"}));
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_t1_default'"), "默认知识库");
  EXPECT_EQ(value("SELECT description FROM knowledge_bases WHERE id = 'kb_t1_default'"), "系统默认知识库");
  EXPECT_EQ(ids("SELECT id FROM knowledge_base_versions"),
            (std::set<std::string>{"kbver_kb_t1_default_1_0_0", "kbver_kb_t_sessions_only_default_1_0_0"}));
  // In SQL, joining with NULL gives NULL, so one comparison covers both columns: if either were
  // unset, value() would return nullopt. The version id is "kbver_" plus the base id plus 1.0.0
  // written as 1_0_0.
  for (const char* sql : {"SELECT knowledge_base_id || '|' || knowledge_base_version_id FROM knowledge_documents",
                          "SELECT knowledge_base_id || '|' || knowledge_base_version_id FROM knowledge_chunks "
                          "WHERE id = 'c1'"}) {
    EXPECT_EQ(value(sql), "kb_t1_default|kbver_kb_t1_default_1_0_0") << sql;  // one document: no split
  }
  EXPECT_EQ(value("SELECT knowledge_base_id FROM knowledge_chunks WHERE id = 'c_orphan'"), std::nullopt);
  EXPECT_EQ(ids("SELECT id FROM agent_profiles"),
            (std::set<std::string>{"agent_t1_overall", "agent_t_sessions_only_overall"}));
  expect_a_second_start_changes_nothing();
}

// The full-text index is built from the rows an older database holds, once; a start that finds it damaged (a
// trigger lost) builds it anew.
TEST_F(MigrationTest, BuildsTheKnowledgeSearchIndexFromTheStoredRows) {
  // "水泵" occurs only in the summary inside metadata_json, so finding it later proves that the
  // document index takes in the card and not just the title column.
  add("knowledge_documents",
      {{"id", "d1"},
       {"tenant_id", "t1"},
       {"title", "Pump manual"},
       {"metadata_json", R"({"document_card": {"title": "Pump manual", "summary": "水泵维护"}})"}});
  add("knowledge_chunks", {{"id", "c1"}, {"tenant_id", "t1"}, {"document_id", "d1"}, {"content", "Bleed the valve."}});
  migrate();
  // Index names cannot be bound, so they are joined in from constants. With a full-text table, its
  // own name on the left of MATCH searches all its columns, and the double quotes make the word a
  // phrase rather than query syntax.
  auto count = [&](std::string_view index, std::string_view word) {
    return value("SELECT count(*) FROM " + std::string(index) + " WHERE " + std::string(index) + " MATCH ?",
                 {"\"" + std::string(word) + "\""});
  };
  EXPECT_EQ(count(db::kChunkSearchIndex, "valve"), "1");
  EXPECT_EQ(count(db::kDocumentSearchIndex, "pump"), "1");
  EXPECT_EQ(count(db::kDocumentSearchIndex, "水泵"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM app_data_migrations WHERE id = ?", {kKnowledgeSearchIndexMigration}), "1");
  expect_a_second_start_changes_nothing();

  {
    db::Session s = database.session();
    // Without this trigger the insert below does not reach the index, so the index lacks c2. The
    // ledger still says that the index was built, so the next start has to check the triggers
    // themselves and not rely on that entry.
    s.execute("DROP TRIGGER knowledge_chunk_search_after_insert");
    s.execute(
        "INSERT INTO knowledge_chunks (id, tenant_id, document_id, bucket_id, chunk_index, content, created_at,"
        " updated_at) VALUES ('c2', 't1', 'd1', 'b1', 1, 'Prime the valve.', '2026-01-01', '2026-01-01')");
  }
  init_db(database);
  // Two matches mean c1 once and c2 once: the rebuild took in the chunk missed by the lost trigger
  // and did not count the old one twice.
  EXPECT_EQ(count(db::kChunkSearchIndex, "valve"), "2");
  EXPECT_EQ(count(db::kChunkSearchIndex, "prime"), "1");
}

TEST_F(MigrationTest, LegacyDocumentsMoveToABaseEachWithTheirRows) {
  // Three legacy documents first land in the default base and are then split, each into "kb_doc_"
  // plus its id. Names come from the trimmed title, so " 手册 " and "手册" clash and the later
  // document becomes "手册 2". d3 has no title and takes its file name without the last extension:
  // "规章.v2.docx" gives "规章.v2".
  add("knowledge_documents",
      {{"id", "d1"}, {"tenant_id", "t1"}, {"title", " 手册 "}, {"filename", "a.pdf"}, {"created_at", "2024-01-01"}});
  add("knowledge_documents",
      {{"id", "d2"}, {"tenant_id", "t1"}, {"title", "手册"}, {"filename", "b.pdf"}, {"created_at", "2024-01-02"}});
  add("knowledge_documents", {{"id", "d3"}, {"tenant_id", "t1"}, {"filename", "规章.v2.docx"}});
  // One row for d2 in each table that refers to a document. A table that the split forgot would
  // still point to the default base and fail the check of both columns below.
  for (const char* table : {"knowledge_buckets", "knowledge_chunks", "knowledge_concepts",
                            "knowledge_discovery_suggestions", "knowledge_ingest_jobs"}) {
    add(table, {{"id", std::string(table) + "_d2"}, {"tenant_id", "t1"}, {"document_id", "d2"}});
  }
  migrate();
  struct Expected {
    const char* document;
    const char* name;
    const char* description;
  };
  for (const Expected& e : {Expected{"d1", "手册", "由文档 a.pdf 创建"}, Expected{"d2", "手册 2", "由文档 b.pdf 创建"},
                            Expected{"d3", "规章.v2", "由文档 规章.v2.docx 创建"}}) {
    const std::string base = std::string("kb_doc_") + e.document;
    EXPECT_EQ(value("SELECT knowledge_base_id FROM knowledge_documents WHERE id = ?", {e.document}), base);
    EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = ?", {base}), e.name);
    EXPECT_EQ(value("SELECT description FROM knowledge_bases WHERE id = ?", {base}), e.description);
    EXPECT_EQ(value("SELECT name FROM knowledge_base_versions WHERE id = ?", {"kbver_" + base + "_1_0_0"}), e.name);
    const Json metadata = json_of("SELECT metadata_json FROM knowledge_bases WHERE id = ?", {base});
    EXPECT_EQ(metadata["created_from_document_upload"], true);
    EXPECT_EQ(metadata["source_document_id"], e.document);
    EXPECT_EQ(metadata["split_from_knowledge_base_id"], "kb_t1_default");
  }
  // The new base takes the time of its document, not the time of the start, and the plain date is
  // written out in full.
  EXPECT_EQ(value("SELECT created_at FROM knowledge_bases WHERE id = 'kb_doc_d1'"), "2024-01-01 00:00:00.000000");
  for (const char* table : {"knowledge_buckets", "knowledge_chunks", "knowledge_concepts",
                            "knowledge_discovery_suggestions", "knowledge_ingest_jobs"}) {
    EXPECT_EQ(value("SELECT knowledge_base_id || '|' || knowledge_base_version_id FROM " + std::string(table)),
              "kb_doc_d2|kbver_kb_doc_d2_1_0_0")
        << table;
  }
  // The default base ends up empty but stays active, as the tenant still needs it.
  EXPECT_TRUE(rows("SELECT 1 FROM knowledge_documents WHERE knowledge_base_id = 'kb_t1_default'").empty());
  EXPECT_EQ(value("SELECT status FROM knowledge_bases WHERE id = 'kb_t1_default'"), "active");  // the source stays
  expect_a_second_start_changes_nothing();
}

// Many documents titled alike: each takes the next name that no other base of its tenant holds, and the rows of
// every document, however they interleave, follow their own document only.
TEST_F(MigrationTest, AlikeTitledDocumentsTakeTheNextFreeNamesAndKeepTheirOwnRows) {
  // The tenant's own base holds "手册 2", so the names run: d1 takes "手册", d2 finds both "手册" and
  // "手册 2" taken and gets "手册 3", and d3 gets "手册 4". The "手册" of t2 does not count, as names have
  // to differ within a tenant only.
  add("knowledge_bases", {{"id", "kb_user"}, {"tenant_id", "t1"}, {"name", "手册 2"}});
  add("knowledge_bases", {{"id", "kb_other_tenant"}, {"tenant_id", "t2"}, {"name", "手册"}});
  const char* const documents[] = {"d1", "d2", "d3"};
  for (int i = 0; i < 3; ++i) {
    add("knowledge_documents", {{"id", documents[i]},
                                {"tenant_id", "t1"},
                                {"title", "手册"},
                                {"filename", "x.pdf"},
                                {"created_at", "2024-01-0" + std::to_string(i + 1)}});
  }
  // The outer loop runs over rounds, so the chunks are stored as d1, d2, d3, d1, d2, d3. A move
  // that took neighbouring rows for one document's would mix them up.
  for (int round = 0; round < 2; ++round) {
    for (const char* d : documents) {
      add("knowledge_chunks",
          {{"id", std::string(d) + "_c" + std::to_string(round)}, {"tenant_id", "t1"}, {"document_id", d}});
    }
  }
  // Its document does not exist, so there is no base to follow; the chunk is attached to the
  // tenant's default base and stays there.
  add("knowledge_chunks", {{"id", "orphan"}, {"tenant_id", "t1"}, {"document_id", "d_gone"}});
  migrate();
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_doc_d1'"), "手册");
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_doc_d2'"), "手册 3");
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_doc_d3'"), "手册 4");
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_user'"), "手册 2");
  for (const db::Row& chunk : rows("SELECT id, document_id, knowledge_base_id, knowledge_base_version_id FROM "
                                   "knowledge_chunks WHERE document_id <> 'd_gone'")) {
    const std::string base = "kb_doc_" + *db::as_text(db::get(chunk, "document_id"));
    EXPECT_EQ(db::as_text(db::get(chunk, "knowledge_base_id")), base) << *db::as_text(db::get(chunk, "id"));
    EXPECT_EQ(db::as_text(db::get(chunk, "knowledge_base_version_id")), "kbver_" + base + "_1_0_0");
  }
  EXPECT_EQ(value("SELECT knowledge_base_id FROM knowledge_chunks WHERE id = 'orphan'"), "kb_t1_default");
  // The rows were moved without leaving a table behind in the file.
  EXPECT_TRUE(rows("SELECT 1 FROM sqlite_master WHERE name LIKE '%moved%'").empty());
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, ABaseOfTheKnowledgeApiWithSeveralDocumentsIsLeftAlone) {
  add("knowledge_documents", {{"id", "legacy_1"}, {"tenant_id", "t1"}});
  old.reset();
  init_db(database);  // one legacy document: attached, not split
  // These documents arrive with their base already set, as the application would store them.
  // Together with legacy_1 the default base now holds four, but none was attached by the coming
  // run, so Context::legacy_documents stays empty and the split must not touch them.
  for (const char* id : {"d1", "d2", "d3"}) {
    rows(
        "INSERT INTO knowledge_documents (id, tenant_id, filename, file_type, status, bucket_count, chunk_count, "
        "created_at, updated_at, knowledge_base_id, knowledge_base_version_id) VALUES (?, 't1', 'f.md', 'md', "
        "'ready', 0, 0, '2025-01-01', '2025-01-01', 'kb_t1_default', 'kbver_kb_t1_default_1_0_0')",
        {id});
  }
  const std::string before = dump();
  init_db(database);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(rows("SELECT 1 FROM knowledge_documents WHERE knowledge_base_id = 'kb_t1_default'").size(), 4u);
}

// ---- Agents and bindings ----

TEST_F(MigrationTest, ArchivesTheOldDefaultAgentOnceWithSortedMetadata) {
  add("tenants", {{"id", "t1"}});
  // The two agents differ in their metadata only. {"z":1} says nothing about the administrator or
  // a default employee, so the agent of t1 might be someone's own and stays active; the empty
  // object of t2 is taken as the old default, and the agent is archived.
  add("agent_profiles", {{"id", "agent_t1_default"}, {"tenant_id", "t1"}, {"metadata_json", R"({"z":1})"}});
  add("tenants", {{"id", "t2"}});
  add("agent_profiles", {{"id", "agent_t2_default"}, {"tenant_id", "t2"}, {"metadata_json", "{}"}});
  migrate();
  // Metadata that shows neither the administrator nor a default employee leaves the agent as it is.
  EXPECT_EQ(value("SELECT status FROM agent_profiles WHERE id = 'agent_t1_default'"), "active");
  EXPECT_EQ(value("SELECT status FROM agent_profiles WHERE id = 'agent_t2_default'"), "archived");
  // The comparison is of text, so the keys must be written in sorted order; another order would
  // fail even with the same data.
  EXPECT_EQ(value("SELECT metadata_json FROM agent_profiles WHERE id = 'agent_t2_default'"),
            R"({"archived_by_seed":true,"created_by":"admin","created_by_display_name":"Administrator",)"
            R"("created_by_user_id":"admin","created_by_username":"admin","creator_name":"admin",)"
            R"("hidden_from_tavrin":true,"is_default_employee":true,"owner_display_name":"Administrator",)"
            R"("owner_user_id":"admin","owner_username":"admin"})");
  auto overall = rows("SELECT name, description, is_overall, status FROM agent_profiles WHERE id = 'agent_t2_overall'");
  ASSERT_EQ(overall.size(), 1u);
  EXPECT_EQ(db::as_text(db::get(overall[0], "name")), "整体智能体");
  EXPECT_EQ(db::as_text(db::get(overall[0], "description")), "全局资源池");
  EXPECT_EQ(db::as_int(db::get(overall[0], "is_overall")), 1);
  // An archived agent must not be bound to the tenant's resources, so the binding step has to see
  // the new status within the same run.
  EXPECT_TRUE(rows("SELECT 1 FROM agent_resource_bindings WHERE agent_id = 'agent_t2_default'").empty());
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, AnOwnedDefaultAgentStaysAndIsBoundToItsTenantsResourcesButNotToPrivateOnes) {
  // The owner in the metadata is what keeps this agent from being archived, although its id is
  // that of the old default agent.
  add("agent_profiles", {{"id", "agent_t1_default"},
                         {"tenant_id", "t1"},
                         {"name", "默认员工"},
                         {"metadata_json", R"({"owner_user_id":"u1"})"}});
  // The skill's status decides about its binding: the published r1 is bound as active, r2, which
  // is not published, as inactive, and the deleted r3 not at all.
  add("skills", {{"id", "r1"}, {"tenant_id", "t1"}, {"skill_id", "refund"}, {"status", "published"}});
  add("skills", {{"id", "r2"}, {"tenant_id", "t1"}, {"skill_id", "draft_one"}});
  add("skills", {{"id", "r3"}, {"tenant_id", "t1"}, {"skill_id", "gone"}, {"status", "deleted"}});
  add("general_skills", {{"id", "g1"}, {"tenant_id", "t1"}});
  add("knowledge_bases", {{"id", "kb_shared"}, {"tenant_id", "t1"}, {"name", "共享"}});
  // A base is private when either `scope` or `visibility` says so; the two private bases here use
  // one key each. What matters then is the owner: a base of agent_x is left out, and the agent's
  // own is bound.
  add("knowledge_bases", {{"id", "kb_private_other"},
                          {"tenant_id", "t1"},
                          {"name", "别人的"},
                          {"metadata_json", R"({"scope":"agent_private","owner_agent_id":"agent_x"})"}});
  add("knowledge_bases", {{"id", "kb_private_own"},
                          {"tenant_id", "t1"},
                          {"name", "自己的"},
                          {"metadata_json", R"({"visibility":"agent_private","owner_agent_id":"agent_t1_default"})"}});
  migrate();
  EXPECT_EQ(value("SELECT status FROM agent_profiles WHERE id = 'agent_t1_default'"), "active");
  std::set<std::string> bound;
  for (const db::Row& r : rows("SELECT resource_type, resource_id, status, id FROM agent_resource_bindings "
                               "WHERE agent_id = 'agent_t1_default'")) {
    const std::string type = *db::as_text(db::get(r, "resource_type"));
    const std::string resource = *db::as_text(db::get(r, "resource_id"));
    bound.insert(type + ":" + resource + ":" + *db::as_text(db::get(r, "status")));
    EXPECT_EQ(db::as_text(db::get(r, "id")), agent_resource_binding_id("t1", "agent_t1_default", type, resource));
  }
  // An exact set, so the absence of r3 and kb_private_other is checked too. kb_t1_default was not
  // in the old database: the knowledge step makes it earlier in the same run.
  EXPECT_EQ(bound, (std::set<std::string>{"skill:r1:active", "skill:r2:inactive", "general_skill:g1:active",
                                          "knowledge_base:kb_shared:active", "knowledge_base:kb_t1_default:active",
                                          "knowledge_base:kb_private_own:active"}));
  // The bound skills get branches of the staff member, with their first version row.
  EXPECT_EQ(value("SELECT status FROM agent_skill_branches WHERE id = 'agentbranch_agent_t1_default_refund'"),
            "active");
  EXPECT_EQ(value("SELECT change_summary FROM agent_skill_branch_versions WHERE id = "
                  "'agentbranchver_agent_t1_default_refund_1_0_0'"),
            "初始化分支");
  EXPECT_EQ(value("SELECT status FROM agent_skill_branches WHERE id = 'agentbranch_agent_t1_default_draft_one'"),
            "inactive");
  EXPECT_TRUE(rows("SELECT 1 FROM agent_knowledge_branches WHERE knowledge_base_id = 'kb_private_other'").empty());
  expect_a_second_start_changes_nothing();
}

TEST(CanonicalIds, FollowTheSchemeAndTheBindingIdIsTheSha1OfItsKey) {
  // The expected id is a literal computed outside the code, because comparing the function with
  // itself would prove nothing. Stored rows carry these ids, so a changed key layout or hash would
  // no longer match existing databases.
  EXPECT_EQ(agent_resource_binding_id("t1", "a1", "skill", "r1"), "agentres_37c8d564363dcb4f");  // sha1sum
  EXPECT_EQ(agent_skill_branch_version_id("a1", "refund", "1.0.2"), "agentbranchver_a1_refund_1_0_2");
  // Dots and hyphens of the version both become underscores, so "1.2.0-branch.a-1.3" ends as
  // 1_2_0_branch_a_1_3.
  EXPECT_EQ(knowledge_base_version_id("kb_x", "1.2.0-branch.a-1.3"), "kbver_kb_x_1_2_0_branch_a_1_3");
  EXPECT_EQ(agent_knowledge_branch_id("a1", "kb_x"), "agentkb_a1_kb_x");
  EXPECT_EQ(agent_model_binding_id("a1", "default"), "agentmodel_a1_default");
}

TEST_F(MigrationTest, BindingsTakeTheirCanonicalIdsAndDuplicatesOfAKeyGo) {
  // Three keys, one outcome each: where the canonical row exists, the other goes; where none has
  // the canonical id, one row is renamed and the other goes; where a foreign key holds the id,
  // nothing is renamed yet.
  const std::string canonical = agent_resource_binding_id("t1", "a1", "skill", "r1");
  // key (a1, r1): random id first, canonical second -> the canonical row stays.
  add("agent_resource_bindings", {{"id", "agentres_random1"},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "skill"},
                                  {"resource_id", "r1"},
                                  {"status", "inactive"}});
  add("agent_resource_bindings",
      {{"id", canonical}, {"tenant_id", "t1"}, {"agent_id", "a1"}, {"resource_type", "skill"}, {"resource_id", "r1"}});
  // key (a1, r2): two random ids -> the first met is renamed, the other deleted.
  add("agent_resource_bindings", {{"id", "agentres_random2"},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "skill"},
                                  {"resource_id", "r2"}});
  add("agent_resource_bindings", {{"id", "agentres_random3"},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "skill"},
                                  {"resource_id", "r2"}});
  // key (a1, r3) whose canonical id is held by a row of another key (r4): it keeps its id.
  const std::string r3_canonical = agent_resource_binding_id("t1", "a1", "skill", "r3");
  add("agent_resource_bindings", {{"id", "agentres_random4"},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "skill"},
                                  {"resource_id", "r3"}});
  add("agent_resource_bindings", {{"id", r3_canonical},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "skill"},
                                  {"resource_id", "r4"}});
  const std::string log = migrate_logged();
  EXPECT_EQ(ids("SELECT id FROM agent_resource_bindings WHERE resource_id = 'r1'"), (std::set<std::string>{canonical}));
  // Tells which of the two rows survived: the one with the random id was inserted as inactive, so
  // "active" means that the canonical row was kept, not that the first one was renamed over it.
  EXPECT_EQ(value("SELECT status FROM agent_resource_bindings WHERE resource_id = 'r1'"), "active");
  EXPECT_EQ(ids("SELECT id FROM agent_resource_bindings WHERE resource_id = 'r2'"),
            (std::set<std::string>{agent_resource_binding_id("t1", "a1", "skill", "r2")}));
  // r3 comes first while r4's row holds its canonical id: it keeps its own id this time.
  EXPECT_EQ(ids("SELECT id FROM agent_resource_bindings WHERE resource_id = 'r3'"),
            (std::set<std::string>{"agentres_random4"}));
  // The warning has to name both the row that kept its id and the id that it could not take, so
  // that the clash can be traced.
  EXPECT_NE(log.find("agentres_random4"), std::string::npos) << log;
  EXPECT_NE(log.find(r3_canonical), std::string::npos) << log;
  init_db(database);  // the next start finds r3's canonical id free and takes it
  EXPECT_EQ(ids("SELECT id FROM agent_resource_bindings WHERE resource_id = 'r3'"),
            (std::set<std::string>{r3_canonical}));
  // Placed after the extra start on purpose: r3 takes its id only in the second run, once r4's row
  // has moved to its own canonical id, so a comparison right after the first run would fail.
  expect_a_second_start_changes_nothing();
}

TEST_F(MigrationTest, SeedsBranchesAtTheBasesCurrentVersionAndDefaultModelBindings) {
  add("agent_profiles", {{"id", "a1"}, {"tenant_id", "t1"}, {"name", "客服"}});
  // The base names its current version in the metadata, so the branch has to start with base and
  // head at 1.2.0 and not at the usual 1.0.0. The binding below is inactive, yet the knowledge
  // branch is expected to be active.
  add("knowledge_bases",
      {{"id", "kb1"}, {"tenant_id", "t1"}, {"name", "产品"}, {"metadata_json", R"({"current_version":"1.2.0"})"}});
  add("agent_resource_bindings", {{"id", "b1"},
                                  {"tenant_id", "t1"},
                                  {"agent_id", "a1"},
                                  {"resource_type", "knowledge_base"},
                                  {"resource_id", "kb1"},
                                  {"status", "inactive"}});
  add("skills", {{"id", "r1"}, {"tenant_id", "t1"}, {"skill_id", "refund"}, {"version", "1.0.2"}});
  add("agent_resource_bindings",
      {{"id", "b2"}, {"tenant_id", "t1"}, {"agent_id", "a1"}, {"resource_type", "skill"}, {"resource_id", "r1"}});
  // Two enabled defaults compete, and the one added later, m_new, is chosen. m_off was added last
  // and is a default too, so it shows that a disabled model is passed over.
  add("model_configs", {{"id", "m_old"}, {"tenant_id", "t1"}, {"is_default", 1}});
  add("model_configs", {{"id", "m_new"}, {"tenant_id", "t1"}, {"is_default", 1}});
  add("model_configs", {{"id", "m_off"}, {"tenant_id", "t1"}, {"is_default", 1}, {"enabled", 0}});
  migrate();
  auto branch =
      rows("SELECT base_version, head_version, status FROM agent_knowledge_branches WHERE id = 'agentkb_a1_kb1'");
  ASSERT_EQ(branch.size(), 1u);
  EXPECT_EQ(db::as_text(db::get(branch[0], "base_version")), "1.2.0");
  EXPECT_EQ(db::as_text(db::get(branch[0], "head_version")), "1.2.0");
  EXPECT_EQ(db::as_text(db::get(branch[0], "status")), "active");
  EXPECT_EQ(value("SELECT head_version FROM agent_skill_branches WHERE id = 'agentbranch_a1_refund'"), "1.0.2");
  // Selecting the constant 1 turns value() into a test for existence: it holds a text if the row
  // is there and is empty otherwise.
  EXPECT_TRUE(value("SELECT 1 FROM agent_skill_branch_versions WHERE id = 'agentbranchver_a1_refund_1_0_2'"));
  EXPECT_EQ(ids("SELECT id FROM agent_resource_bindings WHERE agent_id = 'a1'"),
            (std::set<std::string>{agent_resource_binding_id("t1", "a1", "knowledge_base", "kb1"),
                                   agent_resource_binding_id("t1", "a1", "skill", "r1")}));
  // The ordinary agent and the overall agent that the migration created in this run both get the
  // default model, so agents have to be seeded before their model bindings.
  for (const char* agent : {"a1", "agent_t1_overall"}) {
    EXPECT_EQ(value("SELECT model_config_id FROM agent_model_bindings WHERE id = ?",
                    {agent_model_binding_id(agent, "default")}),
              "m_new")
        << agent;
  }
  expect_a_second_start_changes_nothing();
}

// ---- Clashes ----

TEST_F(MigrationTest, TakenCanonicalNamesGiveTheCanonicalRowsTheNextFreeName) {
  add("tenants", {{"id", "t1"}});
  // Both "默认知识库" and "默认知识库 2" are taken, so the canonical base becomes "默认知识库 3"; for the agent
  // one name is taken and " 2" is enough. The existing rows keep their names, and the newcomer
  // with the canonical id gives way.
  add("knowledge_bases", {{"id", "kb_user"}, {"tenant_id", "t1"}, {"name", "默认知识库"}});
  add("knowledge_bases", {{"id", "kb_user2"}, {"tenant_id", "t1"}, {"name", "默认知识库 2"}});
  add("agent_profiles", {{"id", "agent_user"}, {"tenant_id", "t1"}, {"name", "整体智能体"}});
  const std::string log = migrate_logged();
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_t1_default'"), "默认知识库 3");
  EXPECT_EQ(value("SELECT name FROM agent_profiles WHERE id = 'agent_t1_overall'"), "整体智能体 2");
  EXPECT_EQ(value("SELECT name FROM knowledge_bases WHERE id = 'kb_user'"), "默认知识库");
  EXPECT_NE(log.find("kb_t1_default"), std::string::npos) << log;
  EXPECT_NE(log.find("agent_t1_overall"), std::string::npos) << log;
  expect_a_second_start_changes_nothing();
}

// ---- Failure ----

TEST_F(MigrationTest, AnErrorInALateStepLeavesTheDatabaseAsItWasAndReachesTheCaller) {
  // The rows give earlier steps real work: the tool gets an origin, the SOP record becomes a skill
  // and the document is attached to a base. Otherwise there would be little for the rollback to
  // undo.
  add("tools", {{"id", "tool_1"}, {"tenant_id", "t1"}, {"name", "order.query"}});
  add("sop_skills", {{"id", "sop_1"}, {"tenant_id", "t1"}, {"sop_id", "sop_a"}});
  add("knowledge_documents", {{"id", "d1"}, {"tenant_id", "t1"}});
  old.reset();
  {
    // The tables init_db() creates before the migration, so the dump shows the database as the migration finds it.
    db::Session s = database.session();
    create_missing_tables(s, db::all_tables());
  }
  const std::string before = dump();
  set_migration_step_hook_for_tests([](int step) {
    // By step 11 columns have been added and rows inserted, converted and attached, so the error
    // comes at a point where much has to be rolled back.
    if (step == 11) throw std::runtime_error("injected at step 11");
  });
  try {
    init_db(database);
    // Reached only when init_db() returns normally. Without it the test would pass silently if the
    // migration swallowed the error.
    ADD_FAILURE() << "the injected error did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "injected at step 11");
  }
  // SQLite rolls back schema changes along with data, so the whole dump can be compared. The lines
  // below name single traces, the ledger table, added columns and converted skills, so that a
  // failure points to what was left behind.
  EXPECT_EQ(testing::dump_database(file), before);
  EXPECT_TRUE(rows("SELECT 1 FROM sqlite_master WHERE name = 'app_data_migrations'").empty());  // nor its ledger
  EXPECT_FALSE(column_names("tools").contains("allowed_skills_json"));
  EXPECT_FALSE(column_names("knowledge_documents").contains("knowledge_base_id"));
  EXPECT_TRUE(rows("SELECT 1 FROM skills").empty());

  // The hook must go before the retry. The same file then migrates fully, which shows that the
  // failed start left nothing that makes a later one skip its work.
  set_migration_step_hook_for_tests({});
  init_db(database);
  EXPECT_EQ(value("SELECT origin FROM tools"), "demo_seed");
  EXPECT_EQ(value("SELECT skill_id FROM skills"), "skill_a");
}

}  // namespace
}  // namespace quorvia::migration
