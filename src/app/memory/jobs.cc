#include "app/memory/jobs.h"

#include <utility>

#include "app/common/record.h"

namespace quorvia::memory {

namespace {

using json::text_or_null;

}  // namespace

Json memory_capture_payload(const session::ChatTurnRequest& request, std::string_view session_id,
                            const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                            std::string_view model_config_id, const std::optional<std::string>& turn_id) {
  return Json{
      {"request", rec::to_json(request)},   {"session_id", session_id},
      {"step_result", step_result},         {"tool_result", tool_result ? tool_result->to_json() : Json(nullptr)},
      {"model_config_id", model_config_id}, {"turn_id", text_or_null(turn_id)}};
}

async_jobs::AsyncJobPtr enqueue_memory_capture(const session::ChatTurnRequest& request, std::string_view session_id,
                                               const Json& step_result,
                                               const std::optional<tools::ToolResult>& tool_result,
                                               std::string_view model_config_id,
                                               const std::optional<std::string>& turn_id,
                                               async_jobs::AsyncJobQueue* queue) {
  Json metadata{
      {"tenant_id", request.tenant_id}, {"session_id", session_id}, {"user_id", text_or_null(request.user_id)}};
  // The job runs on a worker thread after the turn has moved on: it owns its copy of the payload.
  auto run = [payload = memory_capture_payload(request, session_id, step_result, tool_result, model_config_id,
                                               turn_id)] { run_memory_capture_job(payload); };
  if (queue != nullptr)
    return queue->enqueue(std::string(MEMORY_CAPTURE_JOB_NAME), std::move(run), std::move(metadata));
  return async_jobs::enqueue_async_job(std::string(MEMORY_CAPTURE_JOB_NAME), std::move(run), std::move(metadata));
}

void run_memory_capture_job(const Json& /*payload*/) noexcept {}

}  // namespace quorvia::memory
