// What the benches share: percentiles of measured times, and the timing of one GET route served in process by a
// router with the application's bearer check, as a signed-in user of the bench's database.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/time.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/security/install_secret.h"

namespace quorvia::bench {

// The value at fraction `p` (0..1) of the sorted values, nearest rank; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// The bench's tenant and its one user "user_bench" (username "bench") with `role`, inserted but not committed.
inline void add_tenant_and_user(db::Session& s, const std::string& tenant_id, const std::string& role) {
  db::Tenant tenant;
  tenant.id = tenant_id;
  tenant.name = tenant_id;
  s.insert(tenant);
  db::User user;
  user.id = "user_bench";
  user.tenant_id = tenant_id;
  user.username = "bench";
  user.password_hash = "unused";
  user.role = role;
  s.insert(user);
}

// A chat staff member `agent_id` of the tenant, owned by "user_bench", and the tenant's default model at
// `model_base_url`; inserted but not committed.
inline void add_chat_agent(db::Session& s, const std::string& tenant_id, const std::string& agent_id,
                           const std::string& model_base_url, const security::SecretContext& secrets) {
  db::AgentProfile agent;
  agent.id = agent_id;
  agent.tenant_id = tenant_id;
  agent.name = "bench staff";
  agent.metadata_json = Json{{"owner_user_id", "user_bench"}};
  s.insert(agent);
  db::ModelConfig model;
  model.tenant_id = tenant_id;
  model.name = "bench model";
  model.base_url = model_base_url;
  model.api_key_encrypted = security::encrypt_secret("sk-bench", secrets);
  model.model = "fake";
  model.is_default = true;
  s.insert(model);
}

// A bearer token of "user_bench" (committed before).
inline std::string bench_user_token(const db::Database& database, const security::SecretContext& secrets) {
  db::Database db = database;
  db::Session s = db.session();
  return security::create_access_token(*s.find<db::User>("user_bench"), secrets, timefmt::now_unix_seconds());
}

// A router on `database` whose requests are signed in by bearer tokens of `secrets`; the bench adds its routes.
inline http::Router bearer_router(const db::Database& database, const security::SecretContext& secrets) {
  http::Router app;
  app.set_database(database);
  app.set_authenticator([secrets](db::Session& session, const std::optional<std::string>& header) {
    return security::get_current_user(session, header, secrets, timefmt::now_unix_seconds());
  });
  return app;
}

// `requests` sequential GETs of `path`?`raw_query` as the user `user_id`, each time in milliseconds. Prints the size
// of the first answer; stops, with a line naming it, at an answer other than 200.
inline std::vector<double> time_gets(http::Router& app, db::Database& database, const security::SecretContext& secrets,
                                     const std::string& user_id, const std::string& path, const std::string& raw_query,
                                     int requests) {
  std::string token;
  {
    db::Session s = database.session();
    token = security::create_access_token(*s.find<db::User>(user_id), secrets, timefmt::now_unix_seconds());
  }
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    http::Request request;
    request.method = "GET";
    request.path = path;
    request.raw_query = raw_query;
    request.query_params = http::parse_query(request.raw_query);
    request.headers.add("Authorization", "Bearer " + token);
    const auto begin = std::chrono::steady_clock::now();
    const http::Response response = app.handle(std::move(request));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (response.status != 200) {
      std::printf("request %d answered %d: %s\n", i, response.status, response.body.substr(0, 200).c_str());
      break;
    }
    if (i == 0) std::printf("answer: %zu bytes\n", response.body.size());
  }
  return times;
}

// The resident memory of this process in KB, from /proc/self/status; -1 when it cannot be read.
inline long resident_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace quorvia::bench
