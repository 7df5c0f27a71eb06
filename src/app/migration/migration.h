// The start-up migration: brings an older database up to the current tables (added columns, legacy SOP skills,
// knowledge bases per tenant and per document, the overall and old default agents, bindings, branches and
// canonical row ids) and records one-off data migrations in the ledger app_data_migrations. Runs in one write
// transaction: any failure rolls every step back and reaches the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"

namespace quorvia::migration {

// Makes the database ready, in this order: refuse a damaged or read-only file before anything writes to it
// (Database::check_before_first_write); load the table declarations; for SQLite set WAL and the busy
// time-out; create every missing table with its indexes and unique constraints (existing tables are left
// exactly as they are); run the start-up migration (SQLite only). Idempotent.
void init_db(db::Database& database);

// init_db and the seed, the default model's key encrypted with `secrets`; throws what they throw, a DatabaseError
// naming the database file. The application's start-up hook and the scheduled-task worker both make the database
// ready with it.
void prepare_database(db::Database database, const config::Settings& settings, const security::SecretContext& secrets);

// The ledger of one-off data migrations (a row: that migration has run and must not run again).
inline constexpr const char* kMigrationLedgerSql =
    "CREATE TABLE IF NOT EXISTS app_data_migrations (\n"
    "\tid VARCHAR NOT NULL,\n"
    "\tapplied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "\tPRIMARY KEY (id)\n"
    ")";

// Default model configurations capped at 2048 output tokens were raised to 8192.
inline constexpr const char* kDefaultModelOutputTokensMigration = "20260712_default_model_output_tokens_8192";
// The knowledge rows' full-text index was built from the stored rows (its triggers keep it since). A change of
// what the index holds takes a new id, so that the next start builds it anew.
inline constexpr const char* kKnowledgeSearchIndexMigration = "20261217_knowledge_search_index";

// Runs the whole migration in one write transaction of `session` and commits it; on failure rolls back
// and rethrows. Tables (and columns) that an old database lacks are skipped by the steps that need them.
void run_startup_migration(db::Session& session);

// Canonical row ids: the one place where ids are formed from other ids instead of drawn at random.
std::string default_knowledge_base_id(std::string_view tenant_id);
// "." and "-" of the version become "_".
std::string knowledge_base_version_id(std::string_view knowledge_base_id, std::string_view version);
std::string document_knowledge_base_id(std::string_view document_id);
std::string default_agent_id(std::string_view tenant_id);
std::string agent_skill_branch_id(std::string_view agent_id, std::string_view skill_id);
std::string agent_skill_branch_version_id(std::string_view agent_id, std::string_view skill_id,
                                          std::string_view version);
std::string agent_knowledge_branch_id(std::string_view agent_id, std::string_view knowledge_base_id);
// "agentres_" + the first 16 hex digits of SHA-1("{tenant}:{agent}:{type}:{resource}").
std::string agent_resource_binding_id(std::string_view tenant_id, std::string_view agent_id,
                                      std::string_view resource_type, std::string_view resource_id);
std::string agent_model_binding_id(std::string_view agent_id, std::string_view role);

// Test hook: called inside the migration's transaction after each step with the step's number (1 to 12), so a
// test can fail a late step or pause the process mid-transaction. Empty: no hook. Not for production code.
void set_migration_step_hook_for_tests(std::function<void(int step)> hook);

}  // namespace quorvia::migration
