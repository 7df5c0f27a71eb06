#include "app/core/agent_loop.h"

#include <utility>

#include "app/main.h"

namespace quorvia::core {

AgentLoopContext AgentLoopContext::from_application(const ApplicationConfig& app, std::filesystem::path resource_dir) {
  return AgentLoopContext{app.settings, app.secrets, app.database, std::move(resource_dir)};
}

AgentLoop::AgentLoop(db::Session& session, AgentLoopContext context)
    : session_(session),
      context_(std::move(context)),
      events_(session),
      tool_executor_(session, tools::ToolExecutorOptions(context_.settings, context_.secrets)) {}

}  // namespace quorvia::core
