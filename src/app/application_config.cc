/*
 * Builds the production configuration from process-wide settings and supplies a general-skill
 * runner on demand.
 */
#include "app/application_config.h"

#include <cstdlib>

#include "app/general_skills/runner.h"
#include "app/paths/paths.h"

namespace quorvia {

ApplicationConfig ApplicationConfig::production() {
  const config::Settings& settings = config::get_settings();
  const char* host = std::getenv("VARNAK_HOST");
  // Only an unset variable falls back to loopback; an empty one stays empty.
  return ApplicationConfig{settings, security::SecretContext(settings, paths::user_data_dir()), db::engine(),
                           host != nullptr ? std::string(host) : std::string("127.0.0.1")};
}

std::shared_ptr<general_skills::Runner> ApplicationConfig::general_skill_runner_or_new() const {
  if (general_skill_runner) return general_skill_runner;
  // The new runner is not stored, so each such call makes another.
  return general_skills::make_application_runner(settings, secrets, paths::resource_dir());
}

}  // namespace quorvia
