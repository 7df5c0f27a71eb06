// The scheduled-task worker and its runs. A pass fails runs whose heartbeat stopped, claims the due tasks with a
// time-limited lease (a conditional update per task, so two workers never claim one occurrence) and runs each
// claimed occurrence in turn: a run row, a fresh chat session of the task's owner, and one streamed turn of the
// task's staff member whose every item is stored as an event of that session. The worker runs as one background
// thread of the server or in the foreground of the stand-alone program; run-now starts one run on a thread of its
// own. Everything comes in through WorkerOptions: nothing here reaches for the process defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_logging/background_work.h"
#include "app/common/stop_signal.h"
#include "app/common/time.h"
#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/db/database.h"
#include "app/db/models/scheduled.h"
#include "app/db/session.h"

namespace quorvia::scheduled_tasks {

inline constexpr int kLeaseSeconds = 900;
inline constexpr double kWorkerSleepSeconds = 5;
inline constexpr double kWorkerLongestPauseSeconds = 24 * 60 * 60;
inline constexpr int kClaimLimit = 10;
inline constexpr const char* kWorkerThreadName = "varnak-scheduled-task-worker";
inline constexpr std::string_view kStreamItemEventType = "scheduled_task_stream_event";
inline constexpr std::string_view kForbidSkipError = "上一轮自动任务仍在执行，已按 forbid 策略跳过本次唤醒。";
inline constexpr std::string_view kMissingSessionError = "自动任务缺少独立会话";
inline constexpr std::string_view kIncompleteResultError = "自动任务执行未返回完整结果";
inline constexpr std::string_view kMissingCreatorError = "自动任务创建者不可用";
inline constexpr std::string_view kStaleRunError = "自动任务执行中断，请重新运行。";
inline constexpr std::string_view kInterruptedRunError = "进程中断";
inline constexpr std::size_t kResultSummaryCharLimit = 500;

// What the runs need of the application.
struct WorkerOptions {
  core::AgentLoopContext context;  // settings, secrets, database and resource folder of the turns
  // A running run renews its row's updated_at this often; a pass fails a running run not renewed for `stale_after`.
  std::chrono::milliseconds heartbeat_interval{60000};
  std::chrono::seconds stale_after{900};
  std::chrono::microseconds stream_pacing = core::kStreamChunkInterval;
};

// The claimed tasks (all tenants), earliest next_run_at first; one lease owner "<host>:worker_<hex>" per call.
std::vector<db::ScheduledTask> due_scheduled_tasks(db::Session& db, std::optional<Timestamp> now = std::nullopt,
                                                   int limit = kClaimLimit);
// Fails every "running" run whose updated_at is older than `stale_after`, finishing its occurrence as a failed one
// and freeing its task's lease; answers how many.
int fail_stale_runs(db::Session& db, std::chrono::seconds stale_after, std::optional<Timestamp> now = std::nullopt);
// The same for every "running" run, with the error "进程中断": at start-up, before the worker starts, when no run
// of this server can be running yet.
int fail_interrupted_runs(db::Session& db);

// Its trimmed prompt, or its title when the prompt is blank.
std::string automatic_task_message(const db::ScheduledTask& task);

// Runs one occurrence (planned time: the given one, else the task's next_run_at, else now) on the calling thread
// and answers the run row. An occurrence whose run exists already, or that is skipped under "forbid", is answered
// without executing anything, unless that run is "running" with a heartbeat older than `stale_after`: its process
// ended, and this call executes it again (same run, same session). A claimed task's lease is renewed with the
// run's heartbeat.
db::ScheduledTaskRun execute_scheduled_task(db::Session& db, const WorkerOptions& options, db::ScheduledTask task,
                                            std::optional<Timestamp> scheduled_for = std::nullopt, bool manual = false);
// Prepares the run on the calling thread and executes it on a daemon thread of its own (its own database session,
// task and run reloaded by id); answers the prepared run at once.
db::ScheduledTaskRun start_scheduled_task_async(db::Session& db, const WorkerOptions& options, db::ScheduledTask task,
                                                std::optional<Timestamp> scheduled_for = std::nullopt,
                                                bool manual = false);
// Runs started by start_scheduled_task_async still executing, each under its task and run id, and a bounded wait
// for them (shut-down and tests).
runtime_logging::BackgroundWork& manual_runs();
bool wait_manual_runs_ended(std::chrono::milliseconds timeout);

// One pass on a session of its own: stale runs, claims, the claimed occurrences one after another, each one's lease
// renewed as its run starts (a task whose lease another worker took meanwhile is left to it). Never throws.
void run_worker_pass(const WorkerOptions& options);
// The loop: init_db and the seed, then passes until `stop` is set (one pass with `once`), pausing poll_seconds
// between them, at least 1 s and at most a day; a stop wakes the pause. Throws db::DatabaseRefused, running no pass,
// for a database refused before anything wrote to it (damaged, read-only).
void run_worker(const WorkerOptions& options, StopSignal& stop, bool once = false,
                double poll_seconds = kWorkerSleepSeconds);
std::chrono::milliseconds worker_pause(double poll_seconds);

// Clears the stop flag and, unless the worker thread is alive, starts it; returns at once.
void start_background_worker(const WorkerOptions& options, double poll_seconds = kWorkerSleepSeconds);
// Sets the stop flag and returns at once, without joining; the thread ends after its current pass.
void stop_background_worker();
// Waits up to `timeout` for the worker thread to end (after a stop); whether it ended.
bool wait_background_worker_ended(std::chrono::milliseconds timeout);
bool background_worker_alive();

}  // namespace quorvia::scheduled_tasks
