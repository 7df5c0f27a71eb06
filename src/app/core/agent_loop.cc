#include "app/core/agent_loop.h"

#include <utility>

#include "app/main.h"

namespace quorvia::core {

AgentLoopContext AgentLoopContext::from_application(const ApplicationConfig& app, std::filesystem::path resource_dir) {
  AgentLoopContext context{app.settings, app.secrets, app.database, resource_dir};
  context.general_skill_runner = app.general_skill_runner_or_new();
  return context;
}

AgentLoop::AgentLoop(db::Session& session, AgentLoopContext context)
    : session_(session),
      context_(std::move(context)),
      events_(session),
      tool_executor_(session, tools::ToolExecutorOptions(context_.settings, context_.secrets)) {
  if (context_.general_skill_runner) general_skill_runner_ = context_.general_skill_runner;
}

}  // namespace quorvia::core
