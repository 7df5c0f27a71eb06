// A base fixture for route tests over real HTTP: an initialised temporary database, a secret context on a
// temporary data folder, a Router that authenticates bearer tokens as the application does, and the tenant and
// user rows and signed-in clients those tests share. A derived fixture seeds rows, registers its routes on app_
// and then calls start_server().
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/session.h"
#include "app/http/router.h"
#include "app/security/install_secret.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
struct RelayTimings;
}  // namespace quorvia::api

namespace quorvia::testing {

class ApiTest : public ::testing::Test {
 protected:
  // The secret keys the tokens of as() and token_of(); the Router gets the database and the authenticator here.
  explicit ApiTest(std::string app_secret);

  // Serves app_ with the routes registered so far.
  void start_server();

  // Inserts one tenant a id (its name is the id); the caller commits.
  static void add_tenants(db::Session& s, std::initializer_list<const char*> ids = {"tenant_a", "tenant_b"});
  // A user row with the username (the id when empty); the password hash is a placeholder nobody logs in with.
  static db::User user_row(const std::string& id, const std::string& tenant_id, const std::string& role,
                           const std::string& username = "");
  // A staff member row whose metadata names its owner; every other field keeps its default.
  static db::AgentProfile staff_row(const std::string& id, const std::string& tenant_id, const std::string& name,
                                    const std::string& owner_user_id);

  // A fresh access token for a stored user.
  std::string token_of(const std::string& user_id);
  // A client that sends that user's token.
  TestClient as(const std::string& user_id);

  TempDatabase database_{DbSchema::kInitialized};
  TempDir data_dir_;
  security::SecretContext secrets_;
  http::Router app_;
  std::unique_ptr<TestServer> server_;
};

// `body` with every field of `extra` set over it.
Json with_fields(Json body, const Json& extra);

// Relay timings for whole chat turns in a test: a pass every 5 ms, no heartbeat or idle end a test would meet
// (10 min each), 2 s for the turn's session to become known.
api::RelayTimings fast_relay_timings();

}  // namespace quorvia::testing
