/*
 * Wires a router to a temporary database and real token checks, then builds rows and signed-in
 * clients for route tests. The order matters: rows are inserted and committed, routes registered,
 * start_server() called, and then as() can make clients. Tokens are signed with the same secrets_
 * that the authenticator verifies with.
 */
#include "app/testing/api_test_support.h"

#include <chrono>
#include <optional>
#include <utility>

#include "app/api/chat_stream.h"
#include "app/common/time.h"
#include "app/security/auth.h"

namespace quorvia::testing {

// secrets_ reads data_dir_ here, so data_dir_ must stay declared before it in the class.
ApiTest::ApiTest(std::string app_secret) : secrets_(std::move(app_secret), data_dir_.path()) {
  app_.set_database(database_.db);
  app_.set_authenticator([ctx = secrets_](db::Session& session, const std::optional<std::string>& header) {
    return security::get_current_user(session, header, ctx, timefmt::now_unix_seconds());
  });
}

void ApiTest::start_server() { server_ = std::make_unique<TestServer>(app_); }

void ApiTest::add_tenants(db::Session& s, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    db::Tenant t;
    t.id = id;
    t.name = id;
    s.insert(t);
  }
}

db::User ApiTest::user_row(const std::string& id, const std::string& tenant_id, const std::string& role,
                           const std::string& username) {
  db::User u;
  u.id = id;
  u.tenant_id = tenant_id;
  u.username = username.empty() ? id : username;
  u.role = role;
  u.password_hash = "unused";
  return u;
}

db::AgentProfile ApiTest::staff_row(const std::string& id, const std::string& tenant_id, const std::string& name,
                                    const std::string& owner_user_id) {
  db::AgentProfile a;
  a.id = id;
  a.tenant_id = tenant_id;
  a.name = name;
  a.metadata_json = Json{{"owner_user_id", owner_user_id}};
  return a;
}

std::string ApiTest::token_of(const std::string& user_id) {
  db::Session s = database_.db.session();
  // The user row must already be committed: this separate session looks it up and the result is
  // dereferenced directly.
  return security::create_access_token(*s.find<db::User>(user_id), secrets_, timefmt::now_unix_seconds());
}

TestClient ApiTest::as(const std::string& user_id) {
  // Needs start_server() first, as server_ is null until then.
  TestClient c = server_->client();
  c.bearer(token_of(user_id));
  return c;
}

Json with_fields(Json body, const Json& extra) {
  // Replacement is by top-level key, without merging: {"a":{"x":1}} with {"a":{"y":2}} gives
  // {"a":{"y":2}}.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

api::RelayTimings fast_relay_timings() {
  using namespace std::chrono_literals;
  return api::RelayTimings{5ms, 10min, 10min, 2s};
}

}  // namespace quorvia::testing
