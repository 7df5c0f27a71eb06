#include "app/scheduled_tasks/worker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/runtime_logging/background_work.h"
#include "app/common/allocator.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/turn_guard.h"
#include "app/db/errors.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/http/errors.h"
#include "app/migration/migration.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/scheduled_tasks/service.h"
#include "app/session/session_schema.h"

namespace quorvia::scheduled_tasks {

namespace {

using std::chrono::seconds;

const logging::Logger& worker_log() {
  static const logging::Logger logger("tavrin.scheduled_tasks");
  return logger;
}

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// ---- finishing an occurrence ----

// Counts the occurrence on the task and, unless it was started by hand, plans the next one from its planned time.
// The task is re-read inside the write transaction that stores the result (committed by the caller), so a delete or
// pause made while the run went is never undone: only a task still "active" is completed or planned again. `task`
// becomes the row as stored; a task that is gone is left alone.
void finish_schedule(db::Session& db, db::ScheduledTask& task, const db::ScheduledTaskRun& run, bool manual) {
  db.flush();
  std::optional<db::ScheduledTask> current = db.find<db::ScheduledTask>(task.id);
  if (!current) return;
  task = *std::move(current);
  const Timestamp now = utc_now();
  task.last_run_at = now;
  task.last_status = run.status;
  task.run_count += 1;
  task.updated_at = now;
  if (manual || task.status != "active") {
    db.update(task, {"last_run_at", "last_status", "run_count", "updated_at"});
    return;
  }
  std::optional<Timestamp> next;
  bool zone_gone = false;
  try {
    next = compute_next_run_at(task, run.scheduled_for + seconds{1});
  } catch (const http::HttpError&) {
    zone_gone = true;  // the stored zone is gone: nothing more is planned
  }
  if (task.max_runs && task.run_count >= *task.max_runs) {
    task.status = "completed";
    task.next_run_at.reset();
  } else if (task.end_at && next && *next > *task.end_at) {
    task.status = "completed";
    task.next_run_at.reset();
  } else {
    task.next_run_at = next;
    // A once task is done after its run; a recurring one when its next occurrence lies past the last storable
    // instant.
    if (!next && (task.schedule_type == "once" || !zone_gone)) task.status = "completed";
  }
  db.update(task, {"last_run_at", "last_status", "run_count", "status", "next_run_at", "updated_at"});
}

std::optional<db::ScheduledTaskRun> run_for(db::Session& db, const std::string& task_id, Timestamp scheduled_for) {
  return db.query<db::ScheduledTaskRun>()
      .where("scheduled_task_id", task_id)
      .where("scheduled_for", scheduled_for)
      .first();
}

// ---- leases ----

// Extends the task's lease by kLeaseSeconds from `now` while `owner` still holds it; whether it does.
bool renew_lease(db::Session& db, const std::string& task_id, const std::string& owner, Timestamp now) {
  return db.execute("UPDATE scheduled_tasks SET lease_until = ? WHERE id = ? AND lease_owner = ?",
                    {now + seconds{kLeaseSeconds}, task_id, owner}) == 1;
}

// A worker's hold on the task of the run it executes; none for a run started by hand, which holds no lease.
struct LeaseHold {
  std::string task_id;
  std::string owner;
};

std::optional<LeaseHold> lease_hold(const db::ScheduledTask& task, bool manual) {
  if (manual || !task.lease_owner) return std::nullopt;
  return LeaseHold{.task_id = task.id, .owner = *task.lease_owner};
}

// ---- preparing ----

db::ScheduledTaskRun new_run(const db::ScheduledTask& task, Timestamp scheduled_for, std::string status) {
  db::ScheduledTaskRun run;
  run.tenant_id = task.tenant_id;
  run.scheduled_task_id = task.id;
  run.agent_id = task.agent_id;
  run.user_id = task.created_by_user_id;
  run.scheduled_for = scheduled_for;
  run.status = std::move(status);
  return run;
}

// Marks a "running" run whose heartbeat stopped (not renewed for `stale_after`) as this worker's; false when it is
// alive, finished, or another worker took it over first.
bool take_over_stopped_run(db::Session& db, db::ScheduledTaskRun& run, std::chrono::seconds stale_after) {
  if (run.status != "running" || !run.session_id) return false;
  const Timestamp now = utc_now();
  const std::int64_t changed =
      db.execute("UPDATE scheduled_task_runs SET updated_at = ? WHERE id = ? AND status = 'running' AND updated_at < ?",
                 {now, run.id, now - stale_after});
  if (changed != 1) return false;
  run.updated_at = now;
  return true;
}

struct PreparedRun {
  db::ScheduledTaskRun run;
  bool execute = false;  // a new run, or a stopped one taken over: this caller executes it
};

PreparedRun prepare_run(db::Session& db, db::ScheduledTask& task, Timestamp scheduled_for, bool manual,
                        std::chrono::seconds stale_after) {
  // The occurrence has its run already: one still executing elsewhere (its heartbeat fresh) is left to it, a
  // finished one stays as it is, and only one whose heartbeat stopped is executed again, same run and session.
  if (std::optional<db::ScheduledTaskRun> existing = run_for(db, task.id, scheduled_for)) {
    const bool execute = take_over_stopped_run(db, *existing, stale_after);
    return {*std::move(existing), execute};
  }

  if (task.concurrency_policy == "forbid" &&
      db.query<db::ScheduledTaskRun>().where("scheduled_task_id", task.id).where("status", "running").exists()) {
    db::ScheduledTaskRun skipped = new_run(task, scheduled_for, "skipped");
    skipped.error = std::string(kForbidSkipError);
    skipped.finished_at = utc_now();
    db.insert(skipped);
    try {
      finish_schedule(db, task, skipped, manual);
      db.commit();
    } catch (const db::IntegrityError& e) {
      if (!e.is_unique()) throw;
      if (std::optional<db::ScheduledTaskRun> winner = run_for(db, task.id, scheduled_for)) return {*winner};
      throw;
    }
    return {skipped};
  }

  db::ScheduledTaskRun run = new_run(task, scheduled_for, "running");
  run.started_at = utc_now();
  db.insert(run);
  try {
    db.commit();
  } catch (const db::IntegrityError& e) {
    if (!e.is_unique()) throw;
    if (std::optional<db::ScheduledTaskRun> winner = run_for(db, task.id, scheduled_for)) return {*winner};
    throw;
  }

  db::ChatSession chat;
  chat.id = new_id("session");
  chat.tenant_id = task.tenant_id;
  chat.user_id = task.created_by_user_id;
  chat.agent_id = task.agent_id;
  chat.title = "自动任务：" + task.title;
  chat.status = "active";
  db.insert(chat);
  db.commit();

  run.session_id = chat.id;
  run.updated_at = utc_now();
  db.update(run, {"session_id", "updated_at"});
  db.commit();
  return {run, true};
}

// ---- executing ----

// Renews the run's heartbeat (its updated_at), and with it the lease of its task while this worker holds it, on a
// session of its own until destroyed.
class Heartbeat {
 public:
  Heartbeat(db::Database database, std::string run_id, std::optional<LeaseHold> lease,
            std::chrono::milliseconds interval)
      : database_(std::move(database)), run_id_(std::move(run_id)), lease_(std::move(lease)), interval_(interval) {
    thread_ = logging::start_thread("sched-heartbeat", [this] { beat(); });
  }
  ~Heartbeat() {
    stop_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void beat() {
    while (!stop_.wait_for(interval_)) {
      try {
        db::Session s = database_.session();
        const Timestamp now = utc_now();
        s.execute("UPDATE scheduled_task_runs SET updated_at = ? WHERE id = ? AND status = 'running'", {now, run_id_});
        if (lease_) renew_lease(s, lease_->task_id, lease_->owner, now);
      } catch (const std::exception& e) {
        worker_log().warning(std::string("Scheduled-task heartbeat failed: ") + e.what());
      }
    }
  }

  db::Database database_;
  std::string run_id_;
  std::optional<LeaseHold> lease_;
  std::chrono::milliseconds interval_;
  StopSignal stop_;
  std::thread thread_;
};

// The run's creator, checked as a creator of the task would be now; the refusal's text otherwise.
void ensure_creator_may_run(db::Session& db, const db::ScheduledTask& task) {
  std::optional<db::User> creator = db.find<db::User>(task.created_by_user_id);
  if (!creator || creator->tenant_id != task.tenant_id) throw std::runtime_error(std::string(kMissingCreatorError));
  try {
    ensure_schedulable_agent(db, task.tenant_id, task.agent_id, *creator);
  } catch (const http::HttpError& e) {
    throw std::runtime_error(e.detail());
  }
}

void store_item(db::Session& db, const db::ScheduledTaskRun& run, int seq, std::string_view event, const Json& data) {
  Json body = data.is_object() ? data : Json{{"value", data}};
  if (!body.contains("sessionId")) body["sessionId"] = *run.session_id;
  db::AgentEvent row;
  row.tenant_id = run.tenant_id;
  row.session_id = *run.session_id;
  row.event_type = std::string(kStreamItemEventType);
  row.payload_json = Json{{"run_id", run.id}, {"seq", seq}, {"event", event}, {"data", std::move(body)}};
  db.insert(row);
  db.commit();
}

session::ChatTurnRequest turn_request(const db::ScheduledTask& task, const db::ScheduledTaskRun& run) {
  session::ChatTurnRequest request;
  request.tenant_id = task.tenant_id;
  request.session_id = run.session_id;
  request.agent_id = task.agent_id;
  request.user_id = task.created_by_user_id;
  request.message = automatic_task_message(task);
  request.channel = "scheduled_task";
  request.interaction_mode = "scheduled_task";
  request.client_timezone = task.timezone;
  return request;
}

// Runs the turn and answers its result; throws with the run's error text.
session::ChatTurnResponse run_turn(db::Session& db, const WorkerOptions& options, const db::ScheduledTask& task,
                                   const db::ScheduledTaskRun& run) {
  if (!run.session_id) throw std::runtime_error(std::string(kMissingSessionError));
  ensure_creator_may_run(db, task);
  core::TurnGuardLease guard = core::TurnGuardLease::try_acquire(task.tenant_id, *run.session_id);
  if (!guard) throw std::runtime_error(std::string(core::kTurnInFlightMessage));
  const session::ChatTurnRequest request = turn_request(task, run);
  std::optional<session::ChatTurnResponse> result;
  int seq = 0;
  core::AgentLoop loop(db, options.context);
  loop.set_stream_pacing(options.stream_pacing);
  loop.handle_turn_stream(request, [&](const core::StreamEvent& item) {
    store_item(db, run, ++seq, item.event, item.data);
    if ((item.event == "done" || item.event == "complete") && item.data.is_object()) {
      session::ChatTurnResponse response;
      std::vector<rec::ValidationIssue> issues;
      if (rec::from_json(item.data, response, issues)) result = std::move(response);
    }
    return true;
  });
  if (!result) throw std::runtime_error(std::string(kIncompleteResultError));
  return *std::move(result);
}

void execute_prepared_run(db::Session& db, const WorkerOptions& options, db::ScheduledTask task,
                          db::ScheduledTaskRun run, bool manual) {
  Heartbeat heartbeat(options.context.database, run.id, lease_hold(task, manual), options.heartbeat_interval);
  try {
    session::ChatTurnResponse response = run_turn(db, options, task, run);
    run.status = "succeeded";
    run.result_summary = text::head(response.reply, kResultSummaryCharLimit);
    run.trace_json = Json{{"router_decision", response.router_decision ? *response.router_decision : Json(nullptr)},
                          {"session_state", rec::to_json(response.session_state)}};
    run.finished_at = utc_now();
    db.update(run, {"status", "result_summary", "trace_json", "finished_at"});
    finish_schedule(db, task, run, manual);
    db.commit();
  } catch (const std::exception& error) {
    const std::string message = error.what();
    if (db.in_write_transaction() || db.pending_count() > 0) db.rollback();
    run.status = "failed";
    run.error = message;
    run.finished_at = utc_now();
    db.update(run, {"status", "error", "finished_at"});
    if (run.session_id) {
      db.commit();
      store_item(db, run, 0, "error", Json{{"message", message}, {"sessionId", *run.session_id}});
    }
    finish_schedule(db, task, run, manual);
    db.commit();
  }
  const Timestamp now = utc_now();
  db.execute("UPDATE scheduled_task_runs SET updated_at = ? WHERE id = ?", {now, run.id});
  db.execute("UPDATE scheduled_tasks SET lease_owner = NULL, lease_until = NULL, updated_at = ? WHERE id = ?",
             {now, task.id});
}

Timestamp planned_time(const db::ScheduledTask& task, std::optional<Timestamp> scheduled_for) {
  if (scheduled_for) return *scheduled_for;
  return task.next_run_at.value_or(utc_now());
}

// ---- manual runs ----


// ---- the background thread ----

std::shared_ptr<StopSignal>& worker_state() {
  static auto state = std::make_shared<StopSignal>();
  return state;
}

// A database refused before anything wrote to it (damaged, read-only) is no worker's either: the refusal is thrown
// on, and no pass runs. Other failures are logged and the passes run.
void prepare_worker_database(const WorkerOptions& options) {
  try {
    migration::prepare_database(options.context.database, options.context.settings, options.context.secrets);
  } catch (const db::DatabaseRefused&) {
    throw;
  } catch (const std::exception& e) {
    worker_log().error(std::string("Scheduled-task worker could not prepare the database: ") + e.what());
  }
  // The tables' declarations, the migration's reads and the seed's are freed by now and not needed again.
  allocator::request_release();
}

}  // namespace

std::vector<db::ScheduledTask> due_scheduled_tasks(db::Session& db, std::optional<Timestamp> now_given, int limit) {
  const Timestamp now = now_given.value_or(utc_now());
  // Stored instants have four-digit years, so text order is time order; a value of another shape (a hand-written
  // "10000-01-01 04:00:00" sorts before every year 2026) is never due.
  constexpr const char* kClaimable =
      "status = 'active' AND next_run_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND next_run_at <= ? "
      "AND (lease_until IS NULL OR lease_until < ?)";
  std::vector<std::string> ids;
  for (const db::Row& row :
       db.rows(std::string("SELECT id FROM scheduled_tasks WHERE ") + kClaimable + " ORDER BY next_run_at, id LIMIT ?",
               {now, now, limit})) {
    if (std::optional<std::string> id = db::as_text(db::get(row, "id"))) ids.push_back(*id);
  }
  if (ids.empty()) return {};
  const std::string owner = host_name() + ":" + new_id("worker");
  const Timestamp lease_until = now + seconds{kLeaseSeconds};
  std::vector<std::string> claimed;
  db.flush();  // one short write transaction for every claim of the call
  for (const std::string& id : ids) {
    const std::int64_t changed =
        db.execute(std::string("UPDATE scheduled_tasks SET lease_owner = ?, lease_until = ?, updated_at = ? "
                               "WHERE id = ? AND ") +
                       kClaimable,
                   {owner, lease_until, now, id, now, now});
    if (changed == 1) claimed.push_back(id);
  }
  if (claimed.empty()) {
    db.rollback();
    return {};
  }
  db.commit();
  std::vector<db::ScheduledTask> out;
  for (const std::string& id : claimed) {
    std::optional<db::ScheduledTask> row = db.find<db::ScheduledTask>(id);
    // An instant that does not read ("2026-02-30 …") plans nothing; its lease keeps it out of the next passes.
    if (row && row->next_run_at) out.push_back(*std::move(row));
  }
  return out;
}

namespace {

// Fails every "running" run last renewed before `cutoff` with `error`, as fail_stale_runs describes.
int fail_runs_renewed_before(db::Session& db, Timestamp cutoff, Timestamp now, std::string_view error) {
  std::vector<db::ScheduledTaskRun> stale = db.query<db::ScheduledTaskRun>()
                                                .where("status", "running")
                                                .where_op("updated_at", "<", cutoff)
                                                .order_by("created_at")
                                                .all();
  int failed = 0;
  for (db::ScheduledTaskRun& run : stale) {
    db.flush();
    // Renewed or finished since the read: left alone.
    const std::int64_t changed = db.execute(
        "UPDATE scheduled_task_runs SET status = 'failed', error = ?, finished_at = ?, updated_at = ? "
        "WHERE id = ? AND status = 'running' AND updated_at < ?",
        {std::string(error), now, now, run.id, cutoff});
    if (changed != 1) {
      db.rollback();
      continue;
    }
    run.status = "failed";
    if (std::optional<db::ScheduledTask> task = db.find<db::ScheduledTask>(run.scheduled_task_id)) {
      // A run of a manual start is the one planned at its own creation moment, never the task's next run.
      const bool manual = !task->next_run_at || run.scheduled_for != *task->next_run_at;
      finish_schedule(db, *task, run, manual);
      task->lease_owner.reset();
      task->lease_until.reset();
      db.update(*task, {"lease_owner", "lease_until"});
    }
    db.commit();
    ++failed;
  }
  return failed;
}

}  // namespace

int fail_stale_runs(db::Session& db, std::chrono::seconds stale_after, std::optional<Timestamp> now_given) {
  const Timestamp now = now_given.value_or(utc_now());
  return fail_runs_renewed_before(db, now - stale_after, now, kStaleRunError);
}

int fail_interrupted_runs(db::Session& db) {
  const Timestamp now = utc_now();
  return fail_runs_renewed_before(db, now + std::chrono::microseconds(1), now, kInterruptedRunError);
}

std::string automatic_task_message(const db::ScheduledTask& task) {
  std::string prompt = text::trim(task.prompt);
  return prompt.empty() ? task.title : prompt;
}

db::ScheduledTaskRun execute_scheduled_task(db::Session& db, const WorkerOptions& options, db::ScheduledTask task,
                                            std::optional<Timestamp> scheduled_for, bool manual) {
  PreparedRun prepared = prepare_run(db, task, planned_time(task, scheduled_for), manual, options.stale_after);
  if (!prepared.execute) return prepared.run;
  const db::ScheduledTaskRun& run = prepared.run;
  execute_prepared_run(db, options, task, run, manual);
  return db.find<db::ScheduledTaskRun>(run.id).value_or(run);
}

db::ScheduledTaskRun start_scheduled_task_async(db::Session& db, const WorkerOptions& options, db::ScheduledTask task,
                                                std::optional<Timestamp> scheduled_for, bool manual) {
  PreparedRun prepared = prepare_run(db, task, planned_time(task, scheduled_for), manual, options.stale_after);
  if (!prepared.execute) return prepared.run;
  const db::ScheduledTaskRun run = std::move(prepared.run);
  const std::string task_id = task.id;
  const std::string run_id = run.id;
  manual_runs().start("sched-run-now", "task " + task_id + " run " + run_id, [options, task_id, run_id, manual] {
    try {
      db::Database database = options.context.database;
      db::Session own = database.session();
      std::optional<db::ScheduledTask> task_row = own.find<db::ScheduledTask>(task_id);
      std::optional<db::ScheduledTaskRun> run_row = own.find<db::ScheduledTaskRun>(run_id);
      if (task_row && run_row) execute_prepared_run(own, options, *task_row, *run_row, manual);
    } catch (const std::exception& e) {
      worker_log().error(std::string("Scheduled-task run failed outside its turn: ") + e.what());
    }
  });
  return run;
}

logging::BackgroundWork& manual_runs() {
  static auto* work = new logging::BackgroundWork();  // never destroyed: detached runs may outlive static teardown
  return *work;
}

bool wait_manual_runs_ended(std::chrono::milliseconds timeout) { return manual_runs().wait_ended(timeout); }

void run_worker_pass(const WorkerOptions& options) {
  try {
    db::Database database = options.context.database;
    db::Session session = database.session();
    fail_stale_runs(session, options.stale_after);
    for (db::ScheduledTask& task : due_scheduled_tasks(session)) {
      try {
        // Each task's lease runs from the start of its own run: one that ended while earlier tasks of the pass ran
        // may have been claimed by another worker, which runs the occurrence instead.
        if (!task.lease_owner || !renew_lease(session, task.id, *task.lease_owner, utc_now())) continue;
        execute_scheduled_task(session, options, task);
      } catch (const std::exception& e) {
        if (session.in_write_transaction() || session.pending_count() > 0) session.rollback();
        worker_log().error("Scheduled task " + task.id + " could not run: " + e.what());
      }
    }
  } catch (const std::exception& e) {
    worker_log().error(std::string("Scheduled-task worker pass failed: ") + e.what());
  }
}

std::chrono::milliseconds worker_pause(double poll_seconds) {
  // At least 1 s, so an idle worker never spins; at most a day, which any clock and duration can hold.
  const double pause = poll_seconds >= 1.0 ? std::min(poll_seconds, kWorkerLongestPauseSeconds) : 1.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(pause * 1000.0));
}

namespace {

// Passes until a stop; with `once` a single pass.
void run_passes(const WorkerOptions& options, StopSignal& stop, bool once, double poll_seconds) {
  const std::chrono::milliseconds pause = worker_pause(poll_seconds);
  while (!stop.stopped()) {
    run_worker_pass(options);
    if (once) return;
    if (stop.wait_for(pause)) break;
  }
}

}  // namespace

void run_worker(const WorkerOptions& options, StopSignal& stop, bool once, double poll_seconds) {
  prepare_worker_database(options);
  run_passes(options, stop, once, poll_seconds);
}

void start_background_worker(const WorkerOptions& options, double poll_seconds) {
  std::shared_ptr<StopSignal> state = worker_state();
  state->reset();  // a worker that is stopping carries on instead
  if (!state->try_begin()) return;
  try {
    logging::start_thread(kWorkerThreadName, [state, options, poll_seconds] {
      try {
        try {
          prepare_worker_database(options);
        } catch (const db::DatabaseRefused& e) {
          worker_log().error(std::string("Scheduled-task worker stopped: ") + e.what());
          state->end();
          return;
        }
        do {
          run_passes(options, *state, false, poll_seconds);
          // A start that came between the stop and this point withdrew it: carry on as asked.
        } while (!state->end_if_stopped());
      } catch (...) {
        state->end();
        throw;
      }
    }).detach();
  } catch (...) {
    state->end();
    throw;
  }
}

void stop_background_worker() { worker_state()->stop(); }

bool wait_background_worker_ended(std::chrono::milliseconds timeout) { return worker_state()->wait_ended(timeout); }

bool background_worker_alive() { return worker_state()->alive(); }

}  // namespace quorvia::scheduled_tasks
