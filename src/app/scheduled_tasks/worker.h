// The scheduled-task worker: one background thread that makes the database ready and seeds it once, then runs a
// pass every few seconds until stopped. Stand-in: the passes do nothing yet (no due-task scan).
#pragma once

#include <chrono>

#include "app/config/settings.h"
#include "app/db/database.h"

namespace quorvia::scheduled_tasks {

inline constexpr int WORKER_SLEEP_SECONDS = 5;
inline constexpr const char* kWorkerThreadName = "varnak-scheduled-task-worker";

// Clears the stop flag and, unless the worker thread is alive, starts it on `database` (a copy sharing its
// connections) with a copy of `settings`; returns at once. The pause between passes is the larger of 1 s and
// poll_seconds.
void start_background_worker(const db::Database& database, const config::Settings& settings,
                             int poll_seconds = WORKER_SLEEP_SECONDS);
// The same on the process database (db::engine()) and settings (get_settings()).
void start_background_worker(int poll_seconds = WORKER_SLEEP_SECONDS);

// Sets the stop flag and returns at once, without joining; the thread ends at its next pause.
void stop_background_worker();

// Waits up to `timeout` for the worker thread to end (after a stop): a process that exits while the worker is mid-
// pass would pull its statics and database away under it. Returns whether it ended.
bool wait_background_worker_ended(std::chrono::milliseconds timeout);

// Whether the worker thread is running (for status checks and tests).
bool background_worker_alive();

}  // namespace quorvia::scheduled_tasks
