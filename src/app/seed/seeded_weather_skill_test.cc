// The weather general skill as the demo seed leaves it from the program's own resources: its package files read
// back as general-skill file records, and a turn offers it to the overall agent and to a staff member made through
// the agents service, but not to a gallery staff member whose bindings name no general skill.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/agents/agent_service.h"
#include "app/common/record.h"
#include "app/core/agent_loop.h"
#include "app/db/models/accounts.h"
#include "app/db/models/skills.h"
#include "app/db/query.h"
#include "app/general_skills/schema.h"
#include "app/seed/seed.h"
#include "app/testing/seeded_demo_test.h"

namespace quorvia::seed {
namespace {

class SeededWeatherSkillTest : public testing::SeededDemoTest {
 protected:
  SeededWeatherSkillTest() : SeededDemoTest("seeded-weather") {}

  // The slugs a turn of this staff member (none: the overall agent) is offered.
  std::vector<std::string> offered(std::optional<std::string> agent_id) {
    db::Session s = database_.db.session();
    core::AgentLoop loop(s, core::AgentLoopContext{.settings = settings_,
                                                   .secrets = secrets_,
                                                   .database = database_.db,
                                                   .resource_dir = environment_.resource_dir});
    std::vector<std::string> slugs;
    const auto agent = agent_id ? std::optional<std::string_view>(*agent_id) : std::nullopt;
    for (const db::GeneralSkill& skill : loop._list_published_general_skills(kDemoTenantId, agent)) {
      slugs.push_back(skill.slug);
    }
    return slugs;
  }

  bool offers_weather(std::optional<std::string> agent_id) {
    const std::vector<std::string> slugs = offered(std::move(agent_id));
    return std::find(slugs.begin(), slugs.end(), "weather-zh") != slugs.end();
  }
};

TEST_F(SeededWeatherSkillTest, ItsPackageFilesReadBackAsFileRecords) {
  db::Session s = database_.db.session();
  const std::optional<db::GeneralSkill> weather = s.query<db::GeneralSkill>()
                                                      .where("tenant_id", std::string(kDemoTenantId))
                                                      .where("slug", std::string("weather-zh"))
                                                      .first();
  ASSERT_TRUE(weather.has_value());
  EXPECT_EQ(weather->status, "published");
  EXPECT_EQ(weather->name, "中国城市天气");
  ASSERT_TRUE(weather->skill_files_json.is_array());
  std::vector<std::string> paths;
  for (const Json& item : weather->skill_files_json) {
    general_skills::GeneralSkillFile file;
    std::vector<rec::ValidationIssue> issues;
    ASSERT_TRUE(rec::from_json(item, file, issues)) << item.dump();
    EXPECT_FALSE(file.content.empty()) << file.path;
    EXPECT_EQ(file.size, static_cast<std::int64_t>(file.content.size())) << file.path;
    EXPECT_EQ(file.mime_type, file.path.ends_with(".md") ? "text/markdown" : "text/plain") << file.path;
    paths.push_back(file.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "scripts/weather.sh"}));
  EXPECT_EQ(weather->runtime_config_json["runtime"], "bash");
}

TEST_F(SeededWeatherSkillTest, TheOverallAgentAndANewStaffMemberAreOfferedItButNotAGalleryStaffMember) {
  EXPECT_TRUE(offers_weather(std::nullopt));
  EXPECT_TRUE(offers_weather(overall_agent_id(kDemoTenantId)));

  db::Session s = database_.db.session();
  const db::User admin = *s.query<db::User>().where("username", std::string(kAdminUserName)).first();
  agents::AgentProfileCreateRequest request;
  request.tenant_id = kDemoTenantId;
  request.name = "天气助理";
  const agents::AgentProfileRead made = agents::create_agent(s, admin, request);
  EXPECT_TRUE(offers_weather(made.id));

  // A gallery staff member has only what its bindings name, and none names a general skill.
  EXPECT_FALSE(offers_weather(std::string("agent_seed_hr")));
}

}  // namespace
}  // namespace quorvia::seed
