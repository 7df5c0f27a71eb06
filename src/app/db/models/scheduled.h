// Scheduled tasks and their runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// A prompt a staff member runs on a schedule.
struct ScheduledTask {
  static constexpr std::string_view kTable = "scheduled_tasks";
  static constexpr std::string_view kIdPrefix = "sched";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  std::string created_by_user_id;
  std::string title;
  std::string prompt;
  std::optional<std::string> description;
  std::string schedule_type = "daily";
  Json schedule_json = Json::object();
  // An IANA zone name, which turns a local time of day into a point in time. Shanghai is UTC+8 all
  // year, so a daily 09:00 there falls at 01:00 UTC; in a zone with daylight saving the UTC time
  // would shift with the season.
  std::string timezone = "Asia/Shanghai";
  std::optional<std::string> rrule;
  std::string status = "active";
  std::string concurrency_policy = "forbid";
  std::string misfire_policy = "coalesce";
  std::optional<std::int64_t> max_runs;
  std::optional<Timestamp> end_at;
  // Empty on a new task: building the struct doesn't work out a due time from schedule_json or
  // rrule. In SQL a null fails a test such as next_run_at <= now, so a query of that kind passes
  // over a task without one.
  std::optional<Timestamp> next_run_at;
  std::optional<Timestamp> last_run_at;
  std::optional<std::string> last_status;
  std::int64_t run_count = 0;
  // A lease is an owner plus an expiry in lease_until. Both start empty, so a new task is
  // unclaimed, and they have to be written and cleared together, or one would name a claim without
  // its end.
  std::optional<std::string> lease_owner;
  std::optional<Timestamp> lease_until;
  std::optional<std::string> source_session_id;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &ScheduledTask::id, primary_key);
    v.column("tenant_id", &ScheduledTask::tenant_id, indexed);
    v.column("agent_id", &ScheduledTask::agent_id, indexed);
    v.column("created_by_user_id", &ScheduledTask::created_by_user_id, indexed);
    v.column("title", &ScheduledTask::title);
    v.column("prompt", &ScheduledTask::prompt);
    v.column("description", &ScheduledTask::description);
    v.column("schedule_type", &ScheduledTask::schedule_type, indexed);
    v.column("schedule_json", &ScheduledTask::schedule_json);
    v.column("timezone", &ScheduledTask::timezone, indexed);
    v.column("rrule", &ScheduledTask::rrule);
    v.column("status", &ScheduledTask::status, indexed);
    v.column("concurrency_policy", &ScheduledTask::concurrency_policy, indexed);
    v.column("misfire_policy", &ScheduledTask::misfire_policy, indexed);
    v.column("max_runs", &ScheduledTask::max_runs);
    v.column("end_at", &ScheduledTask::end_at, indexed);
    v.column("next_run_at", &ScheduledTask::next_run_at, indexed);
    v.column("last_run_at", &ScheduledTask::last_run_at, indexed);
    v.column("last_status", &ScheduledTask::last_status, indexed);
    v.column("run_count", &ScheduledTask::run_count);
    v.column("lease_owner", &ScheduledTask::lease_owner, indexed);
    v.column("lease_until", &ScheduledTask::lease_until, indexed);
    v.column("source_session_id", &ScheduledTask::source_session_id, indexed);
    v.column("metadata_json", &ScheduledTask::metadata_json);
    v.column("created_at", &ScheduledTask::created_at);
    v.column("updated_at", &ScheduledTask::updated_at);
  }
};

// One run of a scheduled task; one due time of a task runs at most once.
struct ScheduledTaskRun {
  static constexpr std::string_view kTable = "scheduled_task_runs";
  static constexpr std::string_view kIdPrefix = "schedrun";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string scheduled_task_id;
  std::string agent_id;
  std::string user_id;
  std::optional<std::string> session_id;
  // Value-initialised, not set to the current time, so the creator has to fill in the due time.
  // Two runs of one task left at the initial value would be equal here and collide on the unique
  // key below.
  Timestamp scheduled_for{};
  std::string status = "queued";
  // When work began, as opposed to when it was due: a run due at 09:00 and begun at 09:02 keeps
  // both times, and the due time is the one in the unique key.
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::string> result_summary;
  std::optional<std::string> error;
  Json trace_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &ScheduledTaskRun::id, primary_key);
    v.column("tenant_id", &ScheduledTaskRun::tenant_id, indexed);
    v.column("scheduled_task_id", &ScheduledTaskRun::scheduled_task_id, indexed);
    v.column("agent_id", &ScheduledTaskRun::agent_id, indexed);
    v.column("user_id", &ScheduledTaskRun::user_id, indexed);
    v.column("session_id", &ScheduledTaskRun::session_id, indexed);
    v.column("scheduled_for", &ScheduledTaskRun::scheduled_for, indexed);
    v.column("status", &ScheduledTaskRun::status, indexed);
    v.column("started_at", &ScheduledTaskRun::started_at, indexed);
    v.column("finished_at", &ScheduledTaskRun::finished_at, indexed);
    v.column("result_summary", &ScheduledTaskRun::result_summary);
    v.column("error", &ScheduledTaskRun::error);
    v.column("trace_json", &ScheduledTaskRun::trace_json);
    v.column("created_at", &ScheduledTaskRun::created_at);
    v.column("updated_at", &ScheduledTaskRun::updated_at);
    // This pair enforces the once-only rule in the database. If two workers both try to add the
    // 09:00 run of a task, the first insert succeeds and the second breaks the key, so the loser
    // has to skip it. Status isn't part of the key, so a retry has to reuse the existing row.
    v.unique("uq_scheduled_task_run_due_time", {"scheduled_task_id", "scheduled_for"});
  }
};

}  // namespace quorvia::db
