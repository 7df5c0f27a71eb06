/*
 * Runs the permission checks against a seeded database and compares each outcome as text, either
 * "ok" or the status and message of the refusal. The two agent-scope tests are tables giving the
 * expected outcome for a member and for an administrator of the same tenant. The remaining tests
 * cover the tenant administrator checks, the ownership rule on its own and the tenant lookup.
 */
#include "app/security/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "app/security/security_test_util.h"
#include "app/security/tenant.h"
#include "app/testing/http_outcome.h"
#include "app/testing/temp_database.h"

namespace quorvia::security {
namespace {

using test_util::make_user;
using testing::http_outcome;

// Uses the id as the name too, so the rows differ just in what the permission checks read: tenant,
// overall flag and metadata.
db::AgentProfile make_agent(std::string id, std::string tenant_id, bool overall, Json metadata) {
  db::AgentProfile a;
  a.id = std::move(id);
  a.tenant_id = std::move(tenant_id);
  a.name = a.id;
  a.is_overall = overall;
  a.metadata_json = std::move(metadata);
  return a;
}

// GoogleTest builds a new fixture for each test, so each one starts from its own freshly seeded
// database. Both users belong to tenant_a and differ in role.
class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Session s = database_.db.session();
    s.insert(db::Tenant{.id = "tenant_a", .name = "A"});
    s.insert(make_agent("agent_overall", "tenant_a", true, Json::object()));
    s.insert(make_agent("agent_owned", "tenant_a", false, {{"owner_user_id", "user_member"}}));
    s.insert(make_agent("agent_published", "tenant_a", false,
                        {{"owner_user_id", "user_other"}, {"published_to_gallery", true}}));
    // Holds the text "true" instead of the boolean, which must not count as published.
    s.insert(make_agent("agent_published_text", "tenant_a", false,
                        {{"owner_user_id", "user_other"}, {"published_to_gallery", "true"}}));
    s.insert(make_agent("agent_private", "tenant_a", false, {{"owner_user_id", "user_other"}}));
    // Names user_member as owner but sits in another tenant, so a check that looked at ownership
    // before the tenant would wrongly let it through.
    s.insert(make_agent("agent_foreign", "tenant_b", false, {{"owner_user_id", "user_member"}}));
    // The tests open sessions of their own, so the rows have to be committed to be seen there.
    s.commit();
  }

  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  const db::User admin_ = make_user("user_admin", "tenant_a", "user_admin", kAdminRole);
  const db::User member_ = make_user("user_member", "tenant_a", "user_member", kMemberRole);
};

TEST_F(PermissionsTest, AgentScopeViewer) {
  struct Case {
    std::optional<std::string> agent_id;
    std::string member, admin;
  };
  // The administrator column differs from the member's just where rights decide. A missing or
  // foreign agent is 404 for both, since the lookup comes before the role.
  const Case cases[] = {
      {std::nullopt, "ok", "ok"},
      {"", "ok", "ok"},
      {"agent_overall", "ok", "ok"},
      {"agent_owned", "ok", "ok"},
      {"agent_published", "ok", "ok"},
      {"agent_published_text", "403 Cannot access this staff", "ok"},
      {"agent_private", "403 Cannot access this staff", "ok"},
      {"agent_missing", "404 Agent not found", "404 Agent not found"},
      {"agent_foreign", "404 Agent not found", "404 Agent not found"},
  };
  db::Session s = database_.db.session();
  for (const Case& c : cases) {
    const std::string label = c.agent_id.value_or("<none>");
    // The inner expectation checks the returned user; a refusal throws past it and is compared as
    // text instead.
    EXPECT_EQ(
        http_outcome([&] { EXPECT_EQ(require_agent_scope_viewer(s, "tenant_a", c.agent_id, member_).id, member_.id); }),
        c.member)
        << label;
    EXPECT_EQ(http_outcome([&] { require_agent_scope_viewer(s, "tenant_a", c.agent_id, admin_); }), c.admin) << label;
  }
  // The member owns this agent, yet the mismatch between tenant_b and the user's own tenant is
  // reported before any lookup.
  EXPECT_EQ(http_outcome([&] { require_agent_scope_viewer(s, "tenant_b", "agent_foreign", member_); }),
            "403 Tenant mismatch");
}

TEST_F(PermissionsTest, AgentScopeManager) {
  struct Case {
    std::optional<std::string> agent_id;
    std::string member, admin;
  };
  // Publishing an agent opens it to viewers but gives no right to manage it: agent_published
  // passes for the member in the viewer table and is refused here.
  const Case cases[] = {
      {std::nullopt, "none", "none"},
      {"agent_overall", "403 Only administrator can manage overall agent", "agent_overall"},
      {"agent_owned", "agent_owned", "agent_owned"},
      {"agent_published", "403 Only the creator or administrator can manage this staff", "agent_published"},
      {"agent_private", "403 Only the creator or administrator can manage this staff", "agent_private"},
      {"agent_missing", "404 Agent not found", "404 Agent not found"},
      {"agent_foreign", "404 Agent not found", "404 Agent not found"},
  };
  db::Session s = database_.db.session();
  // Folds the three possible results into one string: the agent's id, "none" when no agent was
  // asked for, or the refusal. When the call throws, result stays empty and the refusal is
  // returned.
  auto run = [&](const std::optional<std::string>& agent_id, const db::User& user) {
    std::string result;
    std::string refusal = http_outcome([&] {
      std::optional<db::AgentProfile> agent = ensure_agent_scope_manager(s, "tenant_a", agent_id, user);
      result = agent ? agent->id : "none";
    });
    return refusal == "ok" ? result : refusal;
  };
  for (const Case& c : cases) {
    const std::string label = c.agent_id.value_or("<none>");
    EXPECT_EQ(run(c.agent_id, member_), c.member) << label;
    EXPECT_EQ(run(c.agent_id, admin_), c.admin) << label;
  }
  // Even without an agent id, and for an administrator, the tenant check still applies.
  EXPECT_EQ(http_outcome([&] { ensure_agent_scope_manager(s, "tenant_b", std::nullopt, admin_); }),
            "403 Tenant mismatch");
}

TEST_F(PermissionsTest, TenantAdminChecks) {
  EXPECT_TRUE(is_admin_user(admin_));
  EXPECT_FALSE(is_admin_user(member_));
  const std::string refused = "403 Only administrator can manage tenant settings";
  EXPECT_EQ(http_outcome([&] { ensure_tenant_admin("tenant_a", admin_); }), "ok");
  EXPECT_EQ(http_outcome([&] { ensure_tenant_admin("tenant_a", member_); }), refused);
  // The user is an administrator, but of tenant_a, so the message is the tenant one and not the
  // role one.
  EXPECT_EQ(http_outcome([&] { ensure_tenant_admin("tenant_b", admin_); }), "403 Tenant mismatch");
  EXPECT_EQ(http_outcome([&] { ensure_open_gallery_admin("tenant_a", member_); }), refused);
  EXPECT_EQ(http_outcome([&] { ensure_open_gallery_admin("tenant_a", admin_); }), "ok");
  EXPECT_EQ(require_tenant_admin("tenant_a", admin_).id, "user_admin");
  EXPECT_EQ(http_outcome([&] { require_tenant_admin("tenant_a", member_); }), refused);
}

TEST_F(PermissionsTest, AgentOwnedByUser) {
  const db::User m = member_;
  EXPECT_TRUE(agent_owned_by_user(make_agent("a", "tenant_a", false, {{"owner_user_id", "user_member"}}), m));
  EXPECT_FALSE(agent_owned_by_user(make_agent("a", "tenant_a", false, {{"owner_user_id", "user_admin"}}), m));
  // An object without the owner key and metadata that is null both mean that nobody owns the
  // agent.
  EXPECT_FALSE(agent_owned_by_user(make_agent("a", "tenant_a", false, Json::object()), m));
  EXPECT_FALSE(agent_owned_by_user(make_agent("a", "tenant_a", false, nullptr), m));
}

TEST_F(PermissionsTest, EnsureTenant) {
  db::Session s = database_.db.session();
  EXPECT_EQ(ensure_tenant(s, "tenant_a").name, "A");
  // The message repeats the requested id, so the expected text includes it.
  EXPECT_EQ(http_outcome([&] { ensure_tenant(s, "tenant_zz"); }), "404 Tenant not found: tenant_zz");
}

}  // namespace
}  // namespace quorvia::security
