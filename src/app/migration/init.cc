#include "app/migration/migration.h"
#include "app/seed/seed.h"

namespace quorvia::db {

void init_db(Database& database) {
  database.check_before_first_write();
  create_tables(database);
  if (database.is_sqlite()) {
    Session s = database.session();
    run_startup_migration(s);
  }
}

void prepare_database(Database database, const config::Settings& settings, const security::SecretContext& secrets) {
  try {
    init_db(database);
    Session session = database.session();
    SeedEnvironment environment = SeedEnvironment::from_paths();
    environment.secrets = secrets;  // the default model's key must open with the application's own context
    seed_demo_data(session, settings, environment);
  } catch (const DatabaseRefused&) {
    throw;  // names the file already
  } catch (const DatabaseError& e) {
    // SQLite's text alone ("disk I/O error") does not say which file the start stopped on.
    if (database.file_path().empty()) throw;
    throw DatabaseError(e.code(), "database " + database.file_path().string() + ": " + e.what());
  }
}

}  // namespace quorvia::db
