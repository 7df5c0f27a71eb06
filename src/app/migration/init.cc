#include "app/migration/migration.h"
#include "app/seed/seed.h"

namespace quorvia::migration {

void init_db(db::Database& database) {
  database.check_before_first_write();
  db::create_tables(database);
  if (database.is_sqlite()) {
    db::Session s = database.session();
    run_startup_migration(s);
  }
}

void prepare_database(db::Database database, const config::Settings& settings, const security::SecretContext& secrets) {
  try {
    init_db(database);
    db::Session session = database.session();
    seed::SeedEnvironment environment = seed::SeedEnvironment::from_paths();
    environment.secrets = secrets;  // the default model's key must open with the application's own context
    seed::seed_demo_data(session, settings, environment);
  } catch (const db::DatabaseRefused&) {
    throw;  // names the file already
  } catch (const db::DatabaseError& e) {
    // SQLite's text alone ("disk I/O error") does not say which file the start stopped on.
    if (database.file_path().empty()) throw;
    throw db::DatabaseError(e.code(), "database " + database.file_path().string() + ": " + e.what());
  }
}

}  // namespace quorvia::migration
