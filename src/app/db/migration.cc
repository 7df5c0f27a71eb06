/*
 * Flushes the session, then creates the ledger table and commits; only failures after the flush
 * reach the rollback.
 */
#include "app/db/migration.h"

namespace quorvia::db {

void run_startup_migration(Session& session) {
  session.flush();
  try {
    session.execute(kMigrationLedgerSql);
    session.commit();
  } catch (...) {
    session.rollback();
    throw;
  }
}

}  // namespace quorvia::db
