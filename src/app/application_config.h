// What the HTTP application depends on, given whole so that tests run the application on their own database and
// data folder: settings, secrets, the database, the trusted host name, the browser opener, the store, the model
// providers, the remote general-skill sources and the one general-skill runner.
#pragma once

#include <memory>
#include <string>

#include "app/common/browser.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/general_skills/remote_source.h"
#include "app/llm/provider_endpoints.h"
#include "app/security/install_secret.h"

namespace quorvia {

struct ApplicationConfig {
  config::Settings settings;
  security::SecretContext secrets;  // signs and checks bearer tokens
  db::Database database;            // every request, the hooks and the scheduled-task worker use it
  std::string trusted_host;         // VARNAK_HOST: a Host name admitted besides the loopback names
  // How the logins open the user's browser; tests record the URLs instead.
  browser::Opener opener = browser::Opener::system();
  // The store's base URL; empty: QUORVIA_STORE_URL, else the maker's store (store::store_base_url).
  std::string store_url{};
  // The model providers' addresses (the model logins and the ChatGPT responses path); tests use loopback fakes.
  llm::ProviderEndpoints providers{};
  // Where general skills are imported from (GitHub, the skill hub) and the download time limit; tests use fakes.
  general_skills::RemoteSkillEndpoints remote_skill_sources{};
  // The one runner of general skills for chat turns, scheduled runs and the general-skill routes, so that the
  // shut-down stops every run; empty: build_application makes the script runner.
  std::shared_ptr<general_skills::Runner> general_skill_runner{};

  // get_settings(), the user-data folder, db::engine() and the VARNAK_HOST environment variable.
  static ApplicationConfig production();

  // general_skill_runner, else a new script runner (for a config used without build_application).
  std::shared_ptr<general_skills::Runner> general_skill_runner_or_new() const;
};

}  // namespace quorvia
