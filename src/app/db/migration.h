// The start-up migration: brings an older database up to the current tables and records one-off data
// migrations in the ledger app_data_migrations. Runs in one transaction.
#pragma once

#include "app/db/session.h"

namespace quorvia::db {

// The ledger of one-off data migrations (a row: that migration has run and must not run again).
inline constexpr const char* kMigrationLedgerSql =
    "CREATE TABLE IF NOT EXISTS app_data_migrations (\n"
    "\tid VARCHAR NOT NULL,\n"
    "\tapplied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "\tPRIMARY KEY (id)\n"
    ")";

// Runs the whole migration in one write transaction of `session` and commits it; on failure rolls back
// and rethrows.
void run_startup_migration(Session& session);

}  // namespace quorvia::db
