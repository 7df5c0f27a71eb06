/*
 * Checks the demo seed against a real temporary database: what a first pass creates, what a second
 * pass leaves alone, and how existing accounts are recognised. Each test runs seed(), which works
 * in a session of its own, and then reads the result through a new session, so only committed data
 * is seen.
 */
#include "app/db/seed.h"

#include <gtest/gtest.h>

#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/security/passwords.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

// GoogleTest builds the fixture anew for each test, so every test starts without seeded rows and
// with default settings.
class SeedTest : public ::testing::Test {
 protected:
  // Stands for one start of the program. The session ends with the call, before the test opens the
  // next one.
  void seed() {
    Session s = database.db.session();
    seed_demo_data(s, settings);
  }
  testing::TempDatabase database{testing::DbSchema::kInitialized};
  config::Settings settings;
};

TEST_F(SeedTest, CreatesTheDemoTenantAccountsPersonaAndOverallAgent) {
  seed();
  Session s = database.db.session();
  EXPECT_EQ(s.find<Tenant>("tenant_demo")->name, "Demo Enterprise");
  EXPECT_EQ(s.find<PersonaConfig>("tenant_demo")->system_prompt, DEFAULT_PERSONA_PROMPT);

  std::optional<User> user = s.find<User>("user_demo");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "user_demo");
  EXPECT_EQ(user->display_name, "Demo User");
  // The seed sets no role for this user, so this is the default of the User model.
  EXPECT_EQ(user->role, "member");
  EXPECT_TRUE(security::verify_password("vrmq", user->password_hash, settings));

  std::optional<User> admin = s.find<User>("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->display_name, "Administrator");
  EXPECT_EQ(admin->role, "admin");
  EXPECT_TRUE(security::verify_password("plokt", admin->password_hash, settings));

  std::optional<AgentProfile> overall = s.find<AgentProfile>("agent_tenant_demo_overall");
  ASSERT_TRUE(overall);
  EXPECT_EQ(overall->name, "整体智能体");
  EXPECT_EQ(overall->description, "全局资源池");
  EXPECT_TRUE(overall->is_overall);
  EXPECT_EQ(overall->status, "active");
  EXPECT_EQ(overall->metadata_json, Json({{"owner_user_id", "admin"},
                                          {"owner_username", "admin"},
                                          {"owner_display_name", "Administrator"},
                                          {"created_by_user_id", "admin"},
                                          {"created_by_username", "admin"},
                                          {"created_by", "admin"},
                                          {"created_by_display_name", "Administrator"},
                                          {"creator_name", "admin"}}));
}

TEST_F(SeedTest, ASecondPassKeepsWhatUsersChangedButRestoresTheAdminRole) {
  seed();
  // A date far in the past makes the later comparison of updated_at hold however coarse the clock
  // is.
  const Timestamp long_ago = *timefmt::parse("2020-01-01 00:00:00");
  {
    // The block closes this session before seed() opens its own.
    Session s = database.db.session();
    User admin = *s.find<User>("admin");
    admin.role = "member";
    admin.updated_at = long_ago;
    s.update(admin);
    User user = *s.find<User>("user_demo");
    user.display_name = "Renamed";
    s.update(user);
    PersonaConfig persona = *s.find<PersonaConfig>("tenant_demo");
    persona.system_prompt = "custom";
    s.update(persona);
    AgentProfile overall = *s.find<AgentProfile>("agent_tenant_demo_overall");
    overall.status = "archived";
    s.update(overall);
    s.commit();
  }
  // Different passwords for the second pass: the checks below still expect the first ones, which
  // shows that existing hashes are not rewritten.
  settings.demo_user_password = "changed";
  settings.demo_admin_password = "changed";
  seed();

  Session s = database.db.session();
  // The counts show that the second pass added no duplicates: one tenant, the demo user and the
  // admin, and one agent.
  EXPECT_EQ(s.query<Tenant>().count(), 1);
  EXPECT_EQ(s.query<User>().count(), 2);
  EXPECT_EQ(s.query<AgentProfile>().count(), 1);
  User admin = *s.find<User>("admin");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_GT(admin.updated_at, long_ago);
  EXPECT_TRUE(security::verify_password("plokt", admin.password_hash, settings));
  User user = *s.find<User>("user_demo");
  EXPECT_EQ(user.display_name, "Renamed");
  EXPECT_TRUE(security::verify_password("vrmq", user.password_hash, settings));
  EXPECT_EQ(s.find<PersonaConfig>("tenant_demo")->system_prompt, "custom");
  // An archived agent is neither reactivated nor replaced, because it is found by id whatever its
  // status.
  EXPECT_EQ(s.find<AgentProfile>("agent_tenant_demo_overall")->status, "archived");
}

TEST_F(SeedTest, AccountsAreFoundByTenantAndUsernameWhateverTheirId) {
  {
    Session s = database.db.session();
    User admin;
    // The id differs from the username on purpose: a lookup by the id "admin" would miss this row.
    admin.id = "user_0123456789abcdef";
    admin.tenant_id = "tenant_demo";
    admin.username = "admin";
    admin.role = "member";
    admin.password_hash = "x";
    s.insert(admin);
    s.commit();
  }
  seed();
  Session s = database.db.session();
  // No second admin was added under the seed's own id; the existing row got the role instead.
  EXPECT_FALSE(s.find<User>("admin"));
  EXPECT_EQ(s.find<User>("user_0123456789abcdef")->role, "admin");
  // The admin inserted above and the demo user the seed added.
  EXPECT_EQ(s.query<User>().count(), 2);
}

}  // namespace
}  // namespace quorvia::db
