/*
 * Builds the surroundings of a chat turn: placeholder prompt files on disk, and a default model
 * configuration whose base URL is the fake model server. context() and request() then hand the
 * same tenant, secrets and folders to the code under test. The query helpers open a session of
 * their own, so they read what has been committed.
 */
#include "app/testing/turn_fixture.h"

#include <filesystem>
#include <utility>

#include "app/core/step_agent.h"
#include "app/db/query.h"
#include "app/security/encryption.h"

namespace quorvia::testing {

namespace {

constexpr const char* kSecret = "turn-fixture-secret";

}  // namespace

// secrets takes data_dir's path, so data_dir must stay declared before it in the class.
TurnFixture::TurnFixture() : secrets(kSecret, data_dir.path()) {
  // write_file() creates no parent folders, so the nested prompt folder has to exist first.
  std::filesystem::create_directories(resources / "app/llm/prompts");
  for (const char* name :
       {"unified_agent_prompt.md", "general_skill_selector_prompt.md", "router_prompt.md", "step_agent_prompt.md",
        "reflection_prompt.md", "response_generator_prompt.md", "context_summary_prompt.md"}) {
    // Each prompt holds its own file name, so the text tells the stages' prompts apart.
    resources.write_file(std::string("app/llm/prompts/") + name, std::string("提示 ") + name + "\n");
  }
  for (const core::StepRuleFile& rule : core::kRulePaths) {
    resources.write_file(std::string("app/llm/prompts/") + std::string(rule.file), "规则\n");
  }
  db::ModelConfig config;
  config.tenant_id = scope.tenant_id;
  config.name = "fake";
  config.model = "fake-model";
  config.base_url = model.base_url();
  // Encrypted with the same secrets that context() passes on, so the turn can decrypt the key.
  config.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets);
  config.is_default = true;
  // The row returned by the commit is kept, so tests see the configuration as stored.
  model_config = scope.commit_row(config);
}

core::AgentLoopContext TurnFixture::context() {
  return core::AgentLoopContext{
      .settings = settings, .secrets = secrets, .database = scope.database(), .resource_dir = resources.path()};
}

session::ChatTurnRequest TurnFixture::request(std::string message, std::optional<std::string> session_id) const {
  session::ChatTurnRequest r;
  r.tenant_id = scope.tenant_id;
  r.user_id = scope.member.id;
  r.agent_id = scope.overall.id;
  r.session_id = std::move(session_id);
  r.message = std::move(message);
  return r;
}

// The skill is first stored by the scope, then its card is written in a second commit that names
// content_json as the one column to update.
db::Skill TurnFixture::add_scene_skill(const std::string& skill_id, const Json& card) {
  db::Skill skill = scope.add_skill(skill_id);
  skill.content_json = card;
  db::Session s = scope.session();
  s.update(skill, {"content_json"});
  s.commit();
  return skill;
}

std::vector<db::AgentEvent> TurnFixture::events(const std::string& session_id) {
  db::Session s = scope.session();
  // Events can share a created_at value; ordering by id as well keeps their sequence the same on
  // every read.
  return s.query<db::AgentEvent>().where("session_id", session_id).order_by("created_at").order_by("id").all();
}

std::vector<std::string> TurnFixture::event_types(const std::string& session_id) {
  std::vector<std::string> types;
  for (const db::AgentEvent& event : events(session_id)) types.push_back(event.event_type);
  return types;
}

std::vector<db::Message> TurnFixture::messages(const std::string& session_id) {
  db::Session s = scope.session();
  return s.query<db::Message>().where("session_id", session_id).order_by("created_at").all();
}

}  // namespace quorvia::testing
