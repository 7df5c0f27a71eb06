/*
 * Builds an agent loop around one session; context_ must be declared before tool_executor_, whose
 * options are read from the moved-in context.
 */
#include "app/core/agent_loop.h"

#include <utility>

namespace quorvia::core {

AgentLoop::AgentLoop(db::Session& session, AgentLoopContext context)
    : session_(session),
      context_(std::move(context)),
      events_(session),
      tool_executor_(session, tools::ToolExecutorOptions(context_.settings, context_.secrets)) {
  if (context_.general_skill_runner) general_skill_runner_ = context_.general_skill_runner;
}

}  // namespace quorvia::core
