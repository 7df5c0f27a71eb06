// Writes that race over real HTTP: many clients at once, each on its own connection. A create that loses to a
// concurrent one of the same name answers the route's 409 (never a 500) and exactly one row is stored; writes
// that make a row of one key on demand all succeed on one row; and a tenant's model configurations keep exactly
// one default whatever mix of creates, updates and set-defaults runs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/api/agent_scope.h"
#include "app/api/agents.h"
#include "app/api/auth.h"
#include "app/api/model_configs.h"
#include "app/api/persona.h"
#include "app/api/tools.h"
#include "app/api/ui_config.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/testing/api_test_support.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace concurrent_writes_test {

using testing::HttpResult;
using testing::TestClient;

constexpr const char* kTenant = "tenant_a";
constexpr const char* kEmptyTenant = "tenant_b";  // no overall agent, no model configuration, no persona
constexpr const char* kOverall = "agent_tenant_a_overall";
constexpr const char* kStaff = "agent_race_staff";

config::Settings test_settings() {
  config::Settings s;
  s.app_secret = "concurrent-writes-secret";
  return s;
}

// status -> how many requests answered it, with the detail of each non-200 answer.
struct Tally {
  std::map<int, int> statuses;
  std::map<std::string, int> details;
  int count(int status) const {
    auto it = statuses.find(status);
    return it == statuses.end() ? 0 : it->second;
  }
};

class ConcurrentWritesTest : public testing::ApiTest {
 protected:
  ConcurrentWritesTest() : ApiTest(test_settings().app_secret) {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_admin_b", kEmptyTenant, "admin"));
    db::AgentProfile overall;
    overall.id = kOverall;
    overall.tenant_id = kTenant;
    overall.name = "Overall";
    overall.is_overall = true;
    s.insert(overall);
    db::AgentProfile staff;
    staff.id = kStaff;
    staff.tenant_id = kTenant;
    staff.name = "Staff";
    staff.metadata_json = {{"owner_user_id", "user_admin"}};
    s.insert(staff);
    // A published gallery skill, so a copied staff member takes a binding (written by a flush) before its commit.
    db::GeneralSkill weather;
    weather.id = "gs_weather";
    weather.tenant_id = kTenant;
    weather.slug = "weather";
    weather.name = "Weather";
    weather.status = "published";
    s.insert(weather);
    db::Skill refund;
    refund.id = "skill_row_refund";
    refund.tenant_id = kTenant;
    refund.skill_id = "refund";
    refund.version = "1.0.0";
    refund.name = "Refund";
    refund.status = "published";
    refund.content_json = {{"name", "Refund"}, {"version", "1.0.0"}};
    s.insert(refund);
    s.commit();  // the gallery bindings look the overall agent up
    EXPECT_TRUE(agents::ensure_open_gallery_binding(s, kTenant, agents::kResourceGeneralSkill, weather.id));
    EXPECT_TRUE(agents::ensure_open_gallery_binding(s, kTenant, agents::kResourceSkill, refund.id));
    // Bound to the staff member without its branch: the first view of its skills makes the branch.
    agents::ensure_private_resource_binding(s, kTenant, kStaff, agents::kResourceSkill, refund.id);
    db::ModelConfig config;
    config.id = "cfg_race";
    config.tenant_id = kTenant;
    config.name = "Model";
    config.model = "m";
    s.insert(config);
    s.commit();

    const config::Settings settings = test_settings();
    register_auth_routes(app_, AccountKeys{settings, secrets_});
    register_model_config_routes(app_, ModelConfigKeys{settings, secrets_});
    register_tool_routes(app_, tools::ToolExecutorOptions(settings, secrets_));
    register_mcp_server_routes(app_, tools::ToolExecutorOptions(settings, secrets_));
    register_agent_routes(app_);
    register_agent_scope_routes(app_);
    register_persona_routes(app_);
    register_ui_config_routes(app_);
    start_server();
  }

  // `n` requests sent at once by `user_id`, each from its own client; send(client, i) makes the i-th.
  Tally race(int n, const std::string& user_id, const std::function<HttpResult(const TestClient&, int)>& send) {
    std::vector<TestClient> clients;
    for (int i = 0; i < n; ++i) clients.push_back(as(user_id));
    std::vector<HttpResult> results(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < n) std::this_thread::yield();
        results[i] = send(clients[i], i);
      });
    }
    for (std::thread& t : threads) t.join();
    Tally tally;
    for (const HttpResult& r : results) {
      ++tally.statuses[r.status];
      if (r.status != 200) ++tally.details[std::to_string(r.status) + " " + r.body];
    }
    return tally;
  }

  template <class T>
  std::int64_t rows(const char* column, const std::string& value, const char* tenant = kTenant) {
    db::Session s = database_.db.session();
    return s.query<T>().where("tenant_id", tenant).where(column, value).count();
  }

  // The ids of the tenant's configurations flagged default.
  std::vector<std::string> defaults(const char* tenant) {
    db::Session s = database_.db.session();
    std::vector<std::string> out;
    for (const db::ModelConfig& c : s.query<db::ModelConfig>().where("tenant_id", tenant).all()) {
      if (c.is_default) out.push_back(c.id);
    }
    return out;
  }

  static Json model_config_body(const char* tenant, const std::string& name, Json extra = Json::object()) {
    return testing::with_fields(
        {{"tenant_id", tenant}, {"name", name}, {"api_key", "sk-race-0123456789"}, {"model", "fake-model"}}, extra);
  }
};

std::string expectation(const Tally& t) {
  std::string out;
  for (const auto& [status, n] : t.statuses) out += std::to_string(n) + " x " + std::to_string(status) + "; ";
  for (const auto& [detail, n] : t.details) out += std::to_string(n) + " x " + detail + "; ";
  return out;
}

TEST_F(ConcurrentWritesTest, SameNameCreatesStoreOneRowAndAnswerTheRoutes409) {
  struct Case {
    const char* name;
    const char* user;
    int clients;
    std::function<HttpResult(const TestClient&, int)> send;
    std::function<std::int64_t()> stored;
    const char* conflict;  // the 409 body every loser gets
  };
  const Case cases[] = {
      {"account", "user_admin", 32,
       [](const TestClient& c, int) {
         return c.post("/api/auth/users", {{"tenant_id", kTenant}, {"username", "racer"}, {"password", "pw-123456"}});
       },
       [this] { return rows<db::User>("username", "racer"); }, R"({"detail":"Account already exists"})"},
      {"gallery tool", "user_admin", 32,
       [](const TestClient& c, int) {
         return c.post("/api/enterprise/tools",
                       {{"tenant_id", kTenant}, {"name", "race_tool"}, {"url", "http://127.0.0.1:9/x"}});
       },
       [this] { return rows<db::Tool>("name", "race_tool"); },
       R"({"detail":"Tool name already exists for this tenant"})"},
      {"staff tool", "user_admin", 16,
       [](const TestClient& c, int) {
         return c.post(std::string("/api/enterprise/tools?agent_id=") + kStaff,
                       {{"tenant_id", kTenant}, {"name", "race_staff_tool"}, {"url", "http://127.0.0.1:9/x"}});
       },
       [this] { return rows<db::Tool>("name", "race_staff_tool"); },
       R"({"detail":"Tool name already exists for this tenant"})"},
      {"MCP server", "user_admin", 16,
       [](const TestClient& c, int) {
         return c.post("/api/enterprise/mcp-servers",
                       {{"tenant_id", kTenant},
                        {"name", "race_server"},
                        {"connection", {{"transport", "streamable_http"}, {"url", "http://127.0.0.1:9/mcp"}}}});
       },
       [this] { return rows<db::MCPServer>("name", "race_server"); },
       R"({"detail":"MCP server name already exists for this tenant"})"},
      {"copied staff member", "user_admin", 16,
       [](const TestClient& c, int) {
         return c.post("/api/enterprise/agents", {{"tenant_id", kTenant}, {"name", "Racer"}, {"source_mode", "copy"}});
       },
       [this] { return rows<db::AgentProfile>("name", "Racer"); }, R"({"detail":"Agent name already exists"})"},
      // No unique key: the one overall agent of a tenant is checked inside the write transaction.
      {"overall agent", "user_admin_b", 16,
       [](const TestClient& c, int i) {
         return c.post("/api/enterprise/agents",
                       {{"tenant_id", kEmptyTenant}, {"name", "Overall " + std::to_string(i)}, {"is_overall", true}});
       },
       [this] {
         db::Session s = database_.db.session();
         return s.query<db::AgentProfile>().where("tenant_id", kEmptyTenant).where("is_overall", true).count();
       },
       R"({"detail":"Overall agent already exists"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tally tally = race(c.clients, c.user, c.send);
    EXPECT_EQ(tally.count(200), 1) << expectation(tally);
    EXPECT_EQ(tally.count(409), c.clients - 1) << expectation(tally);
    EXPECT_EQ(tally.details.size(), 1u) << expectation(tally);
    if (!tally.details.empty()) {
      EXPECT_EQ(tally.details.begin()->first, std::string("409 ") + c.conflict);
    }
    EXPECT_EQ(c.stored(), 1);
  }
}

TEST_F(ConcurrentWritesTest, FirstWritesAndBindingsOfOneKeyAllSucceedOnOneRow) {
  // Get-or-create rows written by write routes: the losers update the winner's row instead of clashing with it.
  const Tally persona = race(16, "user_admin_b", [](const TestClient& c, int i) {
    return c.put("/api/enterprise/persona", {{"tenant_id", kEmptyTenant}, {"system_prompt", "p" + std::to_string(i)}});
  });
  EXPECT_EQ(persona.count(200), 16) << expectation(persona);

  const Tally ui = race(16, "user_admin_b", [](const TestClient& c, int i) {
    return c.put("/api/enterprise/ui-config", {{"tenant_id", kEmptyTenant}, {"reflection_max_rounds", i % 5}});
  });
  EXPECT_EQ(ui.count(200), 16) << expectation(ui);

  const Tally models = race(16, "user_admin", [](const TestClient& c, int) {
    return c.put(std::string("/api/enterprise/agents/") + kStaff + "/models",
                 {{"tenant_id", kTenant}, {"bindings", {{{"role", "router"}, {"model_config_id", "cfg_race"}}}}});
  });
  EXPECT_EQ(models.count(200), 16) << expectation(models);

  const Tally imports = race(16, "user_admin", [](const TestClient& c, int) {
    return c.post(std::string("/api/enterprise/agents/") + kStaff + "/resources/import",
                  {{"tenant_id", kTenant},
                   {"source_agent_id", kOverall},
                   {"resource_type", "general_skill"},
                   {"resource_ids", {"gs_weather"}}});
  });
  EXPECT_EQ(imports.count(200), 16) << expectation(imports);

  const Tally views = race(16, "user_admin", [](const TestClient& c, int) {
    return c.get(std::string("/api/enterprise/agents/") + kStaff + "/skills?tenant_id=" + kTenant);
  });
  EXPECT_EQ(views.count(200), 16) << expectation(views);

  db::Session s = database_.db.session();
  EXPECT_EQ(s.query<db::AgentModelBinding>().where("agent_id", kStaff).where("role", "router").count(), 1);
  EXPECT_EQ(s.query<db::AgentResourceBinding>().where("agent_id", kStaff).where("resource_id", "gs_weather").count(),
            1);
  EXPECT_EQ(s.query<db::AgentSkillBranch>().where("agent_id", kStaff).where("skill_id", "refund").count(), 1);
  EXPECT_EQ(s.query<db::AgentSkillBranchVersion>().where("agent_id", kStaff).where("skill_id", "refund").count(), 1);
}

TEST_F(ConcurrentWritesTest, ATenantKeepsExactlyOneDefaultModelConfiguration) {
  // Every first configuration of an empty tenant claims the default; one keeps it.
  const Tally first = race(16, "user_admin_b", [](const TestClient& c, int i) {
    return c.post("/api/enterprise/model-configs", model_config_body(kEmptyTenant, "first " + std::to_string(i)));
  });
  EXPECT_EQ(first.count(200), 16) << expectation(first);
  EXPECT_EQ(defaults(kEmptyTenant).size(), 1u);

  // Then each configuration is made the default at once, half by set-default, half by an update.
  std::vector<std::string> ids;
  {
    db::Session s = database_.db.session();
    for (const db::ModelConfig& c : s.query<db::ModelConfig>().where("tenant_id", kEmptyTenant).all()) {
      ids.push_back(c.id);
    }
  }
  ASSERT_EQ(ids.size(), 16u);
  const Tally moves = race(16, "user_admin_b", [&ids](const TestClient& c, int i) {
    const std::string path = "/api/enterprise/model-configs/" + ids[i];
    if (i % 2 == 0) return c.post(path + "/set-default?tenant_id=" + kEmptyTenant, Json::object());
    return c.put(path, {{"tenant_id", kEmptyTenant}, {"is_default", true}, {"name", "moved " + std::to_string(i)}});
  });
  EXPECT_EQ(moves.count(200), 16) << expectation(moves);
  EXPECT_EQ(defaults(kEmptyTenant).size(), 1u);

  // New configurations that ask for the default, racing updates that rename (and so rewrite) the others.
  const Tally mixed = race(16, "user_admin_b", [&ids](const TestClient& c, int i) {
    if (i % 2 == 0) {
      return c.post("/api/enterprise/model-configs",
                    model_config_body(kEmptyTenant, "late " + std::to_string(i), {{"is_default", true}}));
    }
    return c.put("/api/enterprise/model-configs/" + ids[i], {{"tenant_id", kEmptyTenant}, {"name", "renamed"}});
  });
  EXPECT_EQ(mixed.count(200), 16) << expectation(mixed);
  EXPECT_EQ(defaults(kEmptyTenant).size(), 1u);
}

}  // namespace concurrent_writes_test
}  // namespace quorvia::api
