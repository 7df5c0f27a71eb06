// The real quorvia executable serving a private data folder on a given port, for tests that need the whole
// program (start-up hooks, restarts, a kill): started headless with `launcher_env` plus any extra variables,
// waited for until its health route answers (at most 90 s, or until it exits), and spoken to over HTTP.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/common/http_client.h"
#include "app/testing/launcher_run.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

class ServedQuorvia {
 public:
  ServedQuorvia(const TempDir& dir, int port, const std::map<std::string, std::string>& extra_env = {});

  bool up() const;
  std::string log() const { return run_->stderr_text(); }
  const std::string& origin() const { return origin_; }
  LauncherRun& run() { return *run_; }

  // A JSON request to the server, with the bearer token once login_admin() has run.
  http_client::Response call(const std::string& method, const std::string& path, const std::string& body = "");
  // Signs in as the seeded administrator of the demo tenant (a test failure when that is refused).
  void login_admin();
  // SIGTERM, then a test failure unless the program ends within 30 s.
  void stop();

 private:
  std::string origin_;
  std::unique_ptr<LauncherRun> run_;
  std::string token_;
};

}  // namespace quorvia::testing
