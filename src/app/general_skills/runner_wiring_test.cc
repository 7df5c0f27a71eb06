// The application's turns and chat routes run general skills with the script runner.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api/chat.h"
#include "app/core/agent_loop.h"
#include "app/general_skills/runner.h"
#include "app/main.h"
#include "app/testing/application_fixture.h"

namespace quorvia::general_skills {
namespace {

// Builds the chat options and the agent loop context from one fixture application and checks that
// the runner in both is a GeneralSkillRunner, found by dynamic_cast on the pointer they hold. The
// loop context and the loop itself are then compared by identity, which shows that the runner is
// passed along.
TEST(GeneralSkillRunnerWiring, ApplicationTurnsGetTheScriptRunner) {
  testing::ApplicationFixture fixture;
  const ApplicationConfig app = fixture.app_config();

  const api::ChatApiOptions chat = api::ChatApiOptions::from_application(app);
  const auto* runner = dynamic_cast<const GeneralSkillRunner*>(chat.general_skill_runner.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->options().runs_dir, std::filesystem::temp_directory_path()) << "not in the data folder";
  EXPECT_EQ(runner->options().sandbox, sandbox_available());
  // Compares the pointers: a second runner with equal options would fail here.
  EXPECT_EQ(chat.loop_context().general_skill_runner, chat.general_skill_runner);

  const core::AgentLoopContext context = agent_loop_context(app, fixture.data_dir.path());
  // An assertion, because the loop below is built from this context.
  ASSERT_NE(dynamic_cast<const GeneralSkillRunner*>(context.general_skill_runner.get()), nullptr);
  db::Session session = fixture.database.db.session();
  core::AgentLoop loop(session, context);
  EXPECT_EQ(&loop.general_skill_runner(), context.general_skill_runner.get());
}

}  // namespace
}  // namespace quorvia::general_skills
