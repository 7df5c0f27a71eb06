// Test support: what the whole application needs to run in a test, all of it temporary — an empty database
// (the start-up hook creates the tables and seeds it), a data folder for install-secret, and default settings.
#pragma once

#include "app/config/settings.h"
#include "app/main.h"
#include "app/security/install_secret.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

struct ApplicationFixture {
  TempDatabase database;
  TempDir data_dir{"quorvia-data"};
  config::Settings settings;

  ApplicationConfig app_config() const {
    return ApplicationConfig{settings, security::SecretContext(settings, data_dir.path()), database.db, "127.0.0.1"};
  }
};

}  // namespace quorvia::testing
