// Memory capture as a background job: after an answered turn the job "memory.capture_turn" goes on the shared job
// queue with a copy of everything the capture needs, so the turn never waits for it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/memory/capture.h"
#include "app/observability/spans.h"
#include "app/session/session_schema.h"
#include "app/tools/tool_schema.h"

namespace quorvia::memory {

inline constexpr std::string_view kMemoryCaptureJobName = "memory.capture_turn";
// A resumed handoff stores the operator's text as the requester's message: neither it nor its reply is the
// user's own words.
inline constexpr std::string_view kHandoffResumeChannel = "human_handoff_resume";
inline constexpr std::size_t kMemoryCaptureMessageWindow = 100;
inline constexpr std::size_t kMemoryCaptureMessageLimit = 12;
inline constexpr std::string_view kMemoryJobMissingRowsMessage = "后台 Memory 任务缺少 session 或 model_config。";
inline constexpr std::string_view kMemoryJobNoHistoryMessage = "后台 Memory 任务未找到本轮已落库的完整消息历史。";

// The job's payload: {request, session_id, step_result, tool_result (null without one), model_config_id, turn_id
// (null without one)}. The turn id names the turn exactly, so the capture prefers it to guessing the turn from the
// session's latest messages.
Json memory_capture_payload(const session::ChatTurnRequest& request, std::string_view session_id,
                            const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                            std::string_view model_config_id, const std::optional<std::string>& turn_id);

// Queues run_memory_capture_job with that payload and `context` on `queue` (the process's queue unless given), job
// metadata {tenant_id, session_id, user_id}, and returns the job record at once. Throws what the queue throws (a
// closed queue refuses new work).
async_jobs::AsyncJobPtr enqueue_memory_capture(const MemoryJobContext& context, const session::ChatTurnRequest& request,
                                               std::string_view session_id, const Json& step_result,
                                               const std::optional<tools::ToolResult>& tool_result,
                                               std::string_view model_config_id,
                                               const std::optional<std::string>& turn_id,
                                               async_jobs::AsyncJobQueue* queue = nullptr);
// The same with a context that the queued jobs share instead of each holding a copy of it (settings and all):
// what a busy server queues in a burst then costs only the payloads.
async_jobs::AsyncJobPtr enqueue_memory_capture(std::shared_ptr<const MemoryJobContext> context,
                                               const session::ChatTurnRequest& request, std::string_view session_id,
                                               const Json& step_result,
                                               const std::optional<tools::ToolResult>& tool_result,
                                               std::string_view model_config_id,
                                               const std::optional<std::string>& turn_id,
                                               async_jobs::AsyncJobQueue* queue = nullptr);

// The job body, on a session of its own on the context's database: finds the turn (the payload's turn id, else
// the session's newest "user_message_received" row, that of the request's client turn id when it has one), its
// conversation (the turn's reply and what came before it, at most 12 messages), captures with the model's span
// events recorded as rows of the turn, and records "memory_saved" for the rows it upserted. Every failure ends in
// one "memory_error" row; a resumed handoff's turn captures nothing. It never throws.
void run_memory_capture_job(const MemoryJobContext& context, const Json& payload) noexcept;

// A span sink for a background job: each span event becomes a row of the session (with the turn's ids when a turn
// is given, added where absent), committed at once on a session of its own, since the job's own session may hold
// queued writes. A failing write is logged and dropped.
observability::SpanSink job_span_sink(db::Database database, const std::string& tenant_id,
                                      const std::string& session_id, const std::optional<std::string>& turn_id,
                                      const std::optional<std::string>& client_turn_id);

// The turn's conversation for the extractor: of the session's latest 100 messages, the user and assistant
// messages with text up to and including the last reply of the turn, without the messages of resumed handoffs,
// as {role, content}, the last 12. [] when the turn has no stored reply.
Json memory_capture_conversation(db::Session& db, const std::string& session_id, const std::string& turn_id);

}  // namespace quorvia::memory
