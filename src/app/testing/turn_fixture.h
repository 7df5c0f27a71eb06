// Everything a whole chat turn needs in a test: the scope tenant of ScopeFixture, a scripted model server behind
// the tenant's default model configuration, a resource folder holding every stage's prompt file, and the
// settings, secrets and context an AgentLoop is built with.
#pragma once

#include <string>
#include <vector>

#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/security/install_secret.h"
#include "app/session/session_schema.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/scope_fixture.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

class TurnFixture {
 public:
  TurnFixture();

  core::AgentLoopContext context();
  // A turn request of the fixture's member to the overall agent.
  session::ChatTurnRequest request(std::string message, std::optional<std::string> session_id = std::nullopt) const;

  // A published scene skill with this card, offered in the gallery.
  db::Skill add_scene_skill(const std::string& skill_id, const Json& card);

  // Stored rows of a chat session, oldest first.
  std::vector<db::AgentEvent> events(const std::string& session_id);
  std::vector<std::string> event_types(const std::string& session_id);
  std::vector<db::Message> messages(const std::string& session_id);

  ScopeFixture scope;
  FakeModelServer model;
  TempDir data_dir{"quorvia-turn-data"};
  TempDir resources{"quorvia-turn-resources"};
  config::Settings settings;
  security::SecretContext secrets;
  db::ModelConfig model_config;  // the tenant's enabled default, talking to `model`
};

// A finished turn queues its memory capture, which runs in the background and writes rows of its own (its model
// call's spans, "memory_saved" or "memory_error") whenever it gets there: tests of a turn's own rows leave them out.
inline std::vector<std::string> without_memory_job_rows(std::vector<std::string> kinds) {
  std::erase_if(kinds, [](const std::string& kind) {
    return kind == "memory_error" || kind == "memory_saved" || kind.starts_with("llm_call_");
  });
  return kinds;
}

}  // namespace quorvia::testing
