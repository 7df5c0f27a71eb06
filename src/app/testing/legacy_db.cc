/*
 * Builds a SQLite file with an older table layout and fills it through raw SQL, so that a test can
 * start from such a database. The LegacyDb constructor opens the file and runs the whole of
 * kLegacySchema; insert then completes a partial row from the defaults table and a fixed time,
 * while exec runs other statements. They share the handle db_, which close releases and sets to
 * null, so writing has to happen before close. dump_database needs no LegacyDb: it takes a path
 * and has the sqlite3 command-line program write the content out as SQL.
 */
#include "app/testing/legacy_db.h"

#include <map>
#include <stdexcept>

#include "app/common/process.h"

namespace quorvia::testing {

namespace {

// The old release's tables. Only the shape matters: step-2 columns absent, legacy columns present.
constexpr const char* kLegacySchema[] = {
    "CREATE TABLE IF NOT EXISTS tenants (id VARCHAR NOT NULL, name VARCHAR NOT NULL, created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS users (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, username VARCHAR NOT NULL, "
    "display_name VARCHAR, password_hash VARCHAR NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
    "NULL, PRIMARY KEY (id), CONSTRAINT uq_user_tenant_username UNIQUE (tenant_id, username))",
    "CREATE TABLE IF NOT EXISTS ui_configs (tenant_id VARCHAR NOT NULL, show_thinking_trace BOOLEAN NOT NULL, "
    "show_skill_trace BOOLEAN NOT NULL, show_tool_trace BOOLEAN NOT NULL, created_at DATETIME NOT NULL, updated_at "
    "DATETIME NOT NULL, PRIMARY KEY (tenant_id))",
    "CREATE TABLE IF NOT EXISTS model_configs (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, name VARCHAR NOT "
    "NULL, provider VARCHAR NOT NULL, base_url VARCHAR, api_key_encrypted VARCHAR NOT NULL, model VARCHAR NOT NULL, "
    "temperature FLOAT NOT NULL, max_output_tokens INTEGER NOT NULL, is_default BOOLEAN NOT NULL, enabled BOOLEAN "
    "NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS sessions (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, user_id VARCHAR, "
    "active_sop_id VARCHAR, active_step_id VARCHAR, slots_json JSON, sop_stack_json JSON, resume_after_answer_json "
    "JSON, summary VARCHAR, last_agent_question VARCHAR, status VARCHAR NOT NULL, created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS messages (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, session_id VARCHAR NOT "
    "NULL, role VARCHAR NOT NULL, content VARCHAR NOT NULL, created_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS memories (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, user_id VARCHAR NOT NULL, "
    "username VARCHAR, session_id VARCHAR, kind VARCHAR NOT NULL, content VARCHAR NOT NULL, importance FLOAT NOT "
    "NULL, metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS tools (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, name VARCHAR NOT NULL, "
    "display_name VARCHAR, description VARCHAR, method VARCHAR NOT NULL, url VARCHAR NOT NULL, headers_json JSON, "
    "auth_json JSON, input_schema JSON, output_schema JSON, allowed_sops_json JSON, enabled BOOLEAN NOT NULL, "
    "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id), CONSTRAINT uq_tool_tenant_name "
    "UNIQUE (tenant_id, name))",
    "CREATE TABLE IF NOT EXISTS skill_feedback (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, skill_id VARCHAR "
    "NOT NULL, session_id VARCHAR NOT NULL, message_id VARCHAR NOT NULL, user_id VARCHAR NOT NULL, rating VARCHAR "
    "NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS message_feedback (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, session_id "
    "VARCHAR NOT NULL, message_id VARCHAR NOT NULL, user_id VARCHAR NOT NULL, rating VARCHAR NOT NULL, created_at "
    "DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS general_skills (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, slug VARCHAR NOT "
    "NULL, name VARCHAR NOT NULL, description VARCHAR, homepage VARCHAR, skill_markdown VARCHAR NOT NULL, status "
    "VARCHAR NOT NULL, permissions_json JSON, runtime_config_json JSON, created_at DATETIME NOT NULL, updated_at "
    "DATETIME NOT NULL, PRIMARY KEY (id), CONSTRAINT uq_general_skill_tenant_slug UNIQUE (tenant_id, slug))",
    "CREATE TABLE IF NOT EXISTS sop_skills (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, sop_id VARCHAR, "
    "version VARCHAR, name VARCHAR, business_domain VARCHAR, description VARCHAR, content_json JSON, status VARCHAR, "
    "created_at DATETIME, updated_at DATETIME, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS skills (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, skill_id VARCHAR NOT NULL, "
    "version VARCHAR NOT NULL, name VARCHAR NOT NULL, business_domain VARCHAR, description VARCHAR, content_json "
    "JSON NOT NULL, status VARCHAR NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY "
    "(id), CONSTRAINT uq_skill_tenant_skill_id UNIQUE (tenant_id, skill_id))",
    "CREATE TABLE IF NOT EXISTS skill_versions (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, skill_id VARCHAR NOT "
    "NULL, version VARCHAR NOT NULL, name VARCHAR NOT NULL, business_domain VARCHAR, description VARCHAR, "
    "content_json JSON NOT NULL, status VARCHAR NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
    "NULL, PRIMARY KEY (id), CONSTRAINT uq_skill_version UNIQUE (tenant_id, skill_id, version))",
    "CREATE TABLE IF NOT EXISTS agent_profiles (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, name VARCHAR NOT "
    "NULL, description VARCHAR, persona_prompt VARCHAR, is_overall BOOLEAN NOT NULL, status VARCHAR NOT NULL, "
    "metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id), CONSTRAINT "
    "uq_agent_profile_tenant_name UNIQUE (tenant_id, name))",
    // Before canonical ids a binding's key was not unique.
    "CREATE TABLE IF NOT EXISTS agent_resource_bindings (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, agent_id "
    "VARCHAR NOT NULL, resource_type VARCHAR NOT NULL, resource_id VARCHAR NOT NULL, status VARCHAR NOT NULL, "
    "metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_bases (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, name VARCHAR NOT "
    "NULL, description VARCHAR, status VARCHAR NOT NULL, metadata_json JSON, created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, PRIMARY KEY (id), CONSTRAINT uq_knowledge_base_tenant_name UNIQUE (tenant_id, "
    "name))",
    "CREATE TABLE IF NOT EXISTS knowledge_documents (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, filename "
    "VARCHAR NOT NULL, file_type VARCHAR NOT NULL, title VARCHAR, status VARCHAR NOT NULL, bucket_count INTEGER NOT "
    "NULL, chunk_count INTEGER NOT NULL, metadata_json JSON, error VARCHAR, created_at DATETIME NOT NULL, updated_at "
    "DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_buckets (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, document_id "
    "VARCHAR NOT NULL, bucket_key VARCHAR NOT NULL, title VARCHAR NOT NULL, summary VARCHAR NOT NULL, "
    "token_estimate INTEGER NOT NULL, metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
    "NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_chunks (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, document_id "
    "VARCHAR NOT NULL, bucket_id VARCHAR NOT NULL, chunk_index INTEGER NOT NULL, content VARCHAR NOT NULL, summary "
    "VARCHAR, source_ref VARCHAR, metadata_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
    "PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_concepts (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, document_id "
    "VARCHAR, concept_id VARCHAR NOT NULL, concept_type VARCHAR NOT NULL, title VARCHAR NOT NULL, description "
    "VARCHAR, content_md VARCHAR NOT NULL, frontmatter_json JSON, links_json JSON, citations_json JSON, "
    "source_refs_json JSON, status VARCHAR NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
    "PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_discovery_suggestions (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, "
    "document_id VARCHAR NOT NULL, bucket_id VARCHAR, suggestion_type VARCHAR NOT NULL, title VARCHAR NOT NULL, "
    "status VARCHAR NOT NULL, payload_json JSON, source_refs_json JSON, reason VARCHAR, created_at DATETIME NOT "
    "NULL, updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE TABLE IF NOT EXISTS knowledge_ingest_jobs (id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, document_id "
    "VARCHAR, filename VARCHAR NOT NULL, status VARCHAR NOT NULL, stage VARCHAR NOT NULL, progress FLOAT NOT NULL, "
    "error VARCHAR, metadata_json JSON, started_at DATETIME, finished_at DATETIME, created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, PRIMARY KEY (id))",
    "CREATE INDEX IF NOT EXISTS ix_knowledge_buckets_document_id ON knowledge_buckets (document_id)",
    "CREATE INDEX IF NOT EXISTS ix_knowledge_chunks_document_id ON knowledge_chunks (document_id)",
    "CREATE INDEX IF NOT EXISTS ix_knowledge_concepts_document_id ON knowledge_concepts (document_id)",
    "CREATE INDEX IF NOT EXISTS ix_knowledge_discovery_suggestions_document_id ON knowledge_discovery_suggestions "
    "(document_id)",
    "CREATE INDEX IF NOT EXISTS ix_knowledge_ingest_jobs_document_id ON knowledge_ingest_jobs (document_id)",
};

using Defaults = std::vector<std::pair<const char*, LegacyValue>>;

// Holds the string alternative of LegacyValue, which insert later binds as text. JSON columns are
// filled this way too, with text such as "{}".
LegacyValue text(const char* v) { return std::string(v); }
// The parameter type makes number(1) a 64-bit integer rather than a double. Flags such as enabled
// are stored this way as 0 or 1, since SQLite has no boolean storage class.
LegacyValue number(std::int64_t v) { return v; }

// Values for the NOT NULL columns that a test does not care about.
const std::map<std::string, Defaults, std::less<>>& defaults() {
  // Built on first use and shared by later inserts; std::less<> allows a lookup by string_view
  // without making a string. Some NOT NULL columns are left to the caller on purpose of the row's
  // identity: id and tenant_id everywhere they exist, the name of a tool, and skill_id in skills
  // and skill_versions. An insert that omits one of them fails on the constraint. A new NOT NULL
  // column in kLegacySchema needs a value here, or existing callers that do not set it start to
  // fail.
  static const std::map<std::string, Defaults, std::less<>> table = {
      {"tenants", {{"name", text("租户")}}},
      {"users", {{"username", text("user")}, {"password_hash", text("x")}}},
      {"ui_configs",
       {{"show_thinking_trace", number(1)}, {"show_skill_trace", number(1)}, {"show_tool_trace", number(1)}}},
      {"model_configs",
       {{"name", text("model")},
        {"provider", text("openai_compatible")},
        {"api_key_encrypted", text("")},
        {"model", text("m")},
        {"temperature", 0.2},
        {"max_output_tokens", number(2048)},
        {"is_default", number(0)},
        {"enabled", number(1)}}},
      {"sessions", {{"status", text("active")}}},
      {"messages", {{"session_id", text("s")}, {"role", text("user")}, {"content", text("hi")}}},
      {"memories", {{"user_id", text("u")}, {"kind", text("fact")}, {"content", text("c")}, {"importance", 0.5}}},
      {"tools", {{"method", text("POST")}, {"url", text("http://127.0.0.1/x")}, {"enabled", number(1)}}},
      {"skill_feedback",
       {{"skill_id", text("s")},
        {"session_id", text("s")},
        {"message_id", text("m")},
        {"user_id", text("u")},
        {"rating", text("up")}}},
      {"message_feedback",
       {{"session_id", text("s")}, {"message_id", text("m")}, {"user_id", text("u")}, {"rating", text("up")}}},
      {"general_skills",
       {{"slug", text("g")}, {"name", text("g")}, {"skill_markdown", text("# g")}, {"status", text("active")}}},
      {"sop_skills", {}},
      {"skills",
       {{"version", text("1.0.0")}, {"name", text("技能")}, {"content_json", text("{}")}, {"status", text("draft")}}},
      {"skill_versions",
       {{"version", text("1.0.0")}, {"name", text("技能")}, {"content_json", text("{}")}, {"status", text("draft")}}},
      {"agent_profiles", {{"name", text("员工")}, {"is_overall", number(0)}, {"status", text("active")}}},
      {"agent_resource_bindings",
       {{"agent_id", text("a")},
        {"resource_type", text("skill")},
        {"resource_id", text("r")},
        {"status", text("active")}}},
      {"knowledge_bases", {{"name", text("知识库")}, {"status", text("active")}, {"metadata_json", text("{}")}}},
      {"knowledge_documents",
       {{"filename", text("doc.md")},
        {"file_type", text("md")},
        {"status", text("ready")},
        {"bucket_count", number(0)},
        {"chunk_count", number(0)}}},
      {"knowledge_buckets",
       {{"document_id", text("d")},
        {"bucket_key", text("b")},
        {"title", text("b")},
        {"summary", text("")},
        {"token_estimate", number(0)}}},
      {"knowledge_chunks",
       {{"document_id", text("d")}, {"bucket_id", text("b")}, {"chunk_index", number(0)}, {"content", text("c")}}},
      {"knowledge_concepts",
       {{"concept_id", text("c")},
        {"concept_type", text("topic")},
        {"title", text("c")},
        {"content_md", text("")},
        {"status", text("active")}}},
      {"knowledge_discovery_suggestions",
       {{"document_id", text("d")}, {"suggestion_type", text("t")}, {"title", text("s")}, {"status", text("pending")}}},
      {"knowledge_ingest_jobs",
       {{"filename", text("doc.md")}, {"status", text("done")}, {"stage", text("done")}, {"progress", 1.0}}},
  };
  return table;
}

// Tables whose rows carry the two date-time columns (messages only the first).
bool has_updated_at(std::string_view table) { return table != "messages" && table != "sop_skills"; }

// Success has several codes: sqlite3_prepare_v2 returns SQLITE_OK, a finished INSERT gives
// SQLITE_DONE, and SQLITE_ROW means that a step has a row to deliver. Any other code becomes an
// exception that starts with `what`; insert passes its SQL text there, so the message names the
// table and columns.
void check(int rc, sqlite3* db, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  // sqlite3_errmsg describes the latest failure on the connection, so call check before another
  // statement uses db.
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

LegacyDb::LegacyDb(const std::filesystem::path& file) {
  int rc = sqlite3_open(file.c_str(), &db_);
  // A failed open usually still hands back a handle, which carries the message and has to be
  // closed. The message is copied first, because closing the handle frees it. A null handle means
  // that SQLite could not allocate one.
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + file.string() + ": " + message);
  }
  // The statements say IF NOT EXISTS, so opening a file that already has these tables keeps their
  // rows. The order matters: the indexes stand at the end of the list because each needs its table
  // to exist.
  for (const char* sql : kLegacySchema) exec(sql);
}

LegacyDb::~LegacyDb() { close(); }

// The null handle makes a second call, or the destructor after an explicit close, return at once
// instead of closing the same connection twice. Nothing reopens the file, so this object cannot
// write any more afterwards.
void LegacyDb::close() {
  if (db_ == nullptr) return;
  sqlite3_close(db_);
  db_ = nullptr;
}

// The text may hold several statements separated by semicolons. They run in order up to the first
// failure, and those already finished stay in effect unless the text opened a transaction itself.
// With no callback passed, rows of a SELECT are dropped.
void LegacyDb::exec(std::string_view sql) {
  char* error = nullptr;
  // A string_view need not end in a zero byte, which sqlite3_exec relies on, hence the copy.
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // SQLite allocates this text, so it is copied and then released with sqlite3_free. It can be
    // null, in which case the general text for the code is used; sqlite3_free accepts null.
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw std::runtime_error(std::string(sql) + ": " + message);
  }
}

// Builds one INSERT from the defaults, the times and the caller's cells, in that order. A default
// is left out when the row names its column, so the two never collide. For example, a messages row
// with id, tenant_id and content gets the columns session_id, role, created_at, id, tenant_id,
// content and six marks: the default content gives way to the caller's, and messages has no
// updated_at.
void LegacyDb::insert(std::string_view table, const LegacyRow& row) {
  std::vector<std::pair<std::string, LegacyValue>> cells;
  // A cell holding null counts as given, so a test can store NULL in a nullable column in place of
  // its default. Names are compared with their case, unlike in SQLite, so write them as the schema
  // does.
  auto given = [&](std::string_view column) {
    for (const LegacyCell& c : row) {
      if (c.column == column) return true;
    }
    return false;
  };
  // Defaults are the same for each row, so unique keys need care: two users of one tenant that
  // both take the default username break uq_user_tenant_username. The same goes for the slug of
  // general_skills and the names of agent_profiles and knowledge_bases. A table without an entry
  // here simply gets no defaults.
  if (auto it = defaults().find(table); it != defaults().end()) {
    for (const auto& [column, value] : it->second) {
      if (!given(column)) cells.emplace_back(column, value);
    }
  }
  // The times in sop_skills may be NULL and stay so unless the row sets them. Any other table gets
  // created_at, even one absent from the defaults, so a table that a test creates with exec needs
  // both time columns to be usable here.
  if (table != "sop_skills") {
    if (!given("created_at")) cells.emplace_back("created_at", std::string(kLegacyTime));
    if (has_updated_at(table) && !given("updated_at")) cells.emplace_back("updated_at", std::string(kLegacyTime));
  }
  // The caller's cells are not checked against the schema; SQLite refuses an unknown column when
  // the statement is prepared.
  for (const LegacyCell& c : row) cells.emplace_back(c.column, c.value);

  std::string names;
  std::string marks;
  // One mark is added per name, so the nth mark belongs to the nth cell. Only values can be bound:
  // the table and column names go into the SQL as they are, without quotes, and must therefore be
  // plain identifiers.
  for (const auto& [column, value] : cells) {
    names += (names.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  const std::string sql = "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")";
  sqlite3_stmt* stmt = nullptr;
  // The -1 reads the SQL up to its closing zero byte. A failed prepare leaves stmt null, so there
  // is nothing to finalize when check throws.
  check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), db_, sql);
  // SQLite numbers parameters from 1. The loop walks the cells in the order in which their names
  // were written above.
  int index = 1;
  for (const auto& [column, value] : cells) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      sqlite3_bind_null(stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      sqlite3_bind_double(stmt, index, *d);
    } else {
      // Text is the one alternative left here. Another type added to LegacyValue needs its own
      // branch, as std::get would throw for it at run time.
      const std::string& s = std::get<std::string>(value);
      // The pointer is not null even for an empty string, so SQLite stores empty text rather than
      // NULL; NOT NULL columns such as the summary of knowledge_buckets depend on that for their
      // defaults. SQLITE_TRANSIENT makes SQLite take its own copy.
      sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    ++index;
  }
  // A single step carries out the whole INSERT, so a broken NOT NULL or UNIQUE constraint shows up
  // here and not at the prepare.
  int rc = sqlite3_step(stmt);
  // Finalizing before the check keeps a throw from leaving the statement open, which would make a
  // later sqlite3_close fail with SQLITE_BUSY. After a failed step, finalize reports the same
  // error again, so check still finds the right message.
  sqlite3_finalize(stmt);
  check(rc, db_, sql);
}

// Sees only what has been committed to the file. Rows from insert qualify as soon as it returns,
// unless the test opened a transaction through exec and has not ended it.
std::string dump_database(const std::filesystem::path& file) {
  process::RunOptions options;
  options.spawn.argv = {"sqlite3", file.string(), ".dump"};
  options.spawn.env = process::base_child_environment();
  options.stdout_cap = 256 * 1024 * 1024;
  process::RunResult result = process::run(options);
  // A dump cut off at the cap counts as a failure even when the program exits with 0: two
  // shortened dumps could compare equal although the databases differ further on.
  if (result.status.exit_code != 0 || result.stdout_truncated) {
    throw std::runtime_error("sqlite3 .dump failed: " + result.stderr_text);
  }
  return result.stdout_text;
}

}  // namespace quorvia::testing
