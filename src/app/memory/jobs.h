// Memory capture as a background job: after an answered turn the job "memory.capture_turn" goes on the shared job
// queue with a copy of everything the capture needs, so the turn never waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/session/session_schema.h"
#include "app/tools/tool_schema.h"

namespace quorvia::memory {

inline constexpr std::string_view MEMORY_CAPTURE_JOB_NAME = "memory.capture_turn";

// The job's payload: {request, session_id, step_result, tool_result (null without one), model_config_id, turn_id
// (null without one)}. The turn id names the turn exactly, so the capture prefers it to guessing the turn from the
// session's latest messages.
Json memory_capture_payload(const session::ChatTurnRequest& request, std::string_view session_id,
                            const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                            std::string_view model_config_id, const std::optional<std::string>& turn_id);

// Queues run_memory_capture_job with that payload on `queue` (the process's queue unless given), job metadata
// {tenant_id, session_id, user_id}, and returns the job record at once. Throws what the queue throws (a closed
// queue refuses new work).
async_jobs::AsyncJobPtr enqueue_memory_capture(const session::ChatTurnRequest& request, std::string_view session_id,
                                               const Json& step_result,
                                               const std::optional<tools::ToolResult>& tool_result,
                                               std::string_view model_config_id,
                                               const std::optional<std::string>& turn_id,
                                               async_jobs::AsyncJobQueue* queue = nullptr);

// The job body. It captures nothing yet: the extractor and the memory rows it writes are still to come. It never
// throws.
void run_memory_capture_job(const Json& payload) noexcept;

}  // namespace quorvia::memory
