// Test support: a fresh database the demo seed has filled from the running program's own resources, with an
// install secret of its own so the seeded default model key is encrypted as an installation would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/config/settings.h"
#include "app/db/query.h"
#include "app/migration/migration.h"
#include "app/security/install_secret.h"
#include "app/seed/seed.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

class SeededDemoTest : public ::testing::Test {
 protected:
  // `name` names the test's data folder and its install secret.
  explicit SeededDemoTest(const std::string& name)
      : data_("quorvia-" + name), secrets_(name + "-secret", data_.path()) {
    environment_.secrets = secrets_;
    migration::init_db(database_.db);
    seed();
  }

  // One more pass of the seed over the same database.
  void seed() {
    db::Session s = database_.db.session();
    seed::seed_demo_data(s, settings_, environment_);
  }

  TempDatabase database_;
  TempDir data_;
  config::Settings settings_;
  security::SecretContext secrets_;
  seed::SeedEnvironment environment_ = seed::SeedEnvironment::from_paths();
};

}  // namespace quorvia::testing
