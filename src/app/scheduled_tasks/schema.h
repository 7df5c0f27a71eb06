// The records of scheduled tasks: the API's requests and read forms of tasks and runs, and the draft records of
// the chat view. The value sets of status and policies are record rules (a 422); the schedule kind is checked by
// normalize_schedule (its 400), since a draft may carry any kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"

namespace quorvia::scheduled_tasks {

// Stands in for a blank zone name when a task is saved, and for a blank or unknown one where
// known_time_zone_or_default is used.
inline constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";
// The service's TimeOfDay starts at the same 9:00 for stored schedules it cannot read. Change the
// two together, or saving and planning will disagree.
inline constexpr std::string_view kDefaultTaskTime = "09:00";
// A new kind needs more than an entry here: normalize_schedule, build_rrule and
// compute_next_run_at each branch on these names, and a kind without a branch there gets no rule
// and no next run.
inline constexpr std::array<std::string_view, 4> kScheduleTypes = {"once", "daily", "weekly", "monthly"};

// "active" is the one status for which the service plans a next run; saving a task with another
// status clears that time.
inline rec::OneOf task_statuses() { return rec::one_of({"active", "paused", "completed", "archived"}); }
// The service stores this choice and the next one with the task and takes no decision on them
// itself.
inline rec::OneOf concurrency_policies() { return rec::one_of({"forbid", "allow"}); }
inline rec::OneOf misfire_policies() { return rec::one_of({"coalesce", "skip"}); }

// Tenant, agent, title and prompt must be sent; the rest has defaults, which together describe an
// active daily task at 09:00 in the default zone. Passing the record rules is not enough to be
// saved: the service also checks the agent, the zone and the schedule, and refuses a title or
// prompt that is blank.
struct ScheduledTaskCreateRequest {
  std::string tenant_id;
  std::string agent_id;
  std::string title;
  std::string prompt;
  std::optional<std::string> description;
  std::string schedule_type = "daily";
  Json schedule = Json::object();
  std::string timezone = std::string(kDefaultTimezone);
  // Text that is not blank is stored as the rule after trimming; otherwise the rule is built from
  // the normalized schedule.
  std::optional<std::string> rrule;
  std::string status = "active";
  std::string concurrency_policy = "forbid";
  std::string misfire_policy = "coalesce";
  std::optional<std::int64_t> max_runs;
  // Stays text in the request because a local time can be resolved only with the task's zone,
  // which the service does when saving. Blank text means no end.
  std::optional<std::string> end_at;
  std::optional<std::string> source_session_id;
  Json metadata = Json::object();

  // Ties each JSON name to its member and its rule. A member missing from this list takes no part
  // in the record's JSON, so a new one must be added here as well.
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id, rec::required);
    v("title", title, rec::required);
    v("prompt", prompt, rec::required);
    v("description", description);
    v("schedule_type", schedule_type);
    v("schedule", schedule, rec::check(rec::json_object));
    v("timezone", timezone);
    v("rrule", rrule);
    v("status", status, task_statuses());
    v("concurrency_policy", concurrency_policy, concurrency_policies());
    v("misfire_policy", misfire_policy, misfire_policies());
    v("max_runs", max_runs);
    v("end_at", end_at);
    v("source_session_id", source_session_id);
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

// Every field but the tenant is optional; an absent (or null) one leaves the stored value unchanged.
struct ScheduledTaskUpdateRequest {
  // Used to look up a newly chosen agent; access to the task itself is decided from the stored
  // row.
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> description;
  std::optional<std::string> schedule_type;
  // An empty object is not the same as an absent one: it keeps the stored values but has them
  // normalized again and the rule rebuilt, unless a rule is sent too.
  std::optional<Json> schedule;
  std::optional<std::string> timezone;
  std::optional<std::string> rrule;
  std::optional<std::string> status;
  std::optional<std::string> concurrency_policy;
  std::optional<std::string> misfire_policy;
  std::optional<std::int64_t> max_runs;
  // Blank text removes the stored end, while an absent value keeps it.
  std::optional<std::string> end_at;
  std::optional<Json> metadata;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("title", title);
    v("prompt", prompt);
    v("description", description);
    v("schedule_type", schedule_type);
    v("schedule", schedule, rec::check(rec::json_object_or_null));
    v("timezone", timezone);
    v("rrule", rrule);
    v("status", status, task_statuses());
    v("concurrency_policy", concurrency_policy, concurrency_policies());
    v("misfire_policy", misfire_policy, misfire_policies());
    v("max_runs", max_runs);
    v("end_at", end_at);
    v("metadata", metadata, rec::check(rec::json_object_or_null));
  }
};

// Built from a stored row by scheduled_task_read. Times are instants here, not the texts of the
// requests, and the fields carry no value rules because they are filled from the database.
struct ScheduledTaskRead {
  std::string id;
  std::string tenant_id;
  std::string agent_id;
  std::string created_by_user_id;
  std::string title;
  std::string prompt;
  std::optional<std::string> description;
  std::string schedule_type;
  Json schedule = Json::object();
  std::string timezone;
  std::optional<std::string> rrule;
  std::string status;
  std::string concurrency_policy;
  std::string misfire_policy;
  std::optional<std::int64_t> max_runs;
  std::optional<Timestamp> end_at;
  // None while the task is not active, and also when the schedule has no later occurrence, such as
  // a "once" task whose time has passed.
  std::optional<Timestamp> next_run_at;
  std::optional<Timestamp> last_run_at;
  std::optional<std::string> last_status;
  std::int64_t run_count = 0;
  std::optional<std::string> source_session_id;
  Json metadata = Json::object();
  Timestamp created_at{};
  Timestamp updated_at{};

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("agent_id", agent_id);
    v("created_by_user_id", created_by_user_id);
    v("title", title);
    v("prompt", prompt);
    v("description", description);
    v("schedule_type", schedule_type);
    v("schedule", schedule);
    v("timezone", timezone);
    v("rrule", rrule);
    v("status", status);
    v("concurrency_policy", concurrency_policy);
    v("misfire_policy", misfire_policy);
    v("max_runs", max_runs);
    v("end_at", end_at);
    v("next_run_at", next_run_at);
    v("last_run_at", last_run_at);
    v("last_status", last_status);
    v("run_count", run_count);
    v("source_session_id", source_session_id);
    v("metadata", metadata);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

// One run of a task, joined with a little of the task itself so that a list of runs can be shown
// without a second lookup.
struct ScheduledTaskRunRead {
  std::string id;
  std::string tenant_id;
  std::string scheduled_task_id;
  // This and the status come from the task, not the run, and stay none when no task was handed to
  // scheduled_task_run_read.
  std::optional<std::string> task_title;
  std::optional<std::string> task_status;
  std::string agent_id;
  std::string user_id;
  std::optional<std::string> session_id;
  Timestamp scheduled_for{};
  std::string status;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::string> result_summary;
  std::optional<std::string> error;
  Json trace = Json::object();
  Timestamp created_at{};
  Timestamp updated_at{};

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("scheduled_task_id", scheduled_task_id);
    v("task_title", task_title);
    v("task_status", task_status);
    v("agent_id", agent_id);
    v("user_id", user_id);
    v("session_id", session_id);
    v("scheduled_for", scheduled_for);
    v("status", status);
    v("started_at", started_at);
    v("finished_at", finished_at);
    v("result_summary", result_summary);
    v("error", error);
    v("trace", trace);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

// Matches the detector's arguments except for the user, who is not part of the body.
struct ScheduledTaskDraftRequest {
  std::string tenant_id;
  std::string agent_id;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> timezone;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id, rec::required);
    v("session_id", session_id);
    v("message", message, rec::required);
    v("timezone", timezone);
  }
};

// Its JSON form is what the chat stores in message metadata and event rows, so a renamed field no
// longer matches drafts already saved. The task fields have the same names and types as in
// ScheduledTaskCreateRequest, which lets a confirmed draft be sent on as a create request.
struct ScheduledTaskDraftRead {
  bool should_create = false;
  std::string tenant_id;
  std::string agent_id;
  std::string title;
  std::string prompt;
  std::optional<std::string> description;
  std::string schedule_type = "daily";
  Json schedule = Json::object();
  std::string timezone = std::string(kDefaultTimezone);
  std::optional<std::string> rrule;
  double confidence = 0.0;
  std::optional<std::string> reason;
  std::optional<std::string> source_session_id;

  template <class V>
  void fields(V& v) {
    // Required here although the member has a default: a draft that does not say whether to create
    // a task is not accepted.
    v("should_create", should_create, rec::required);
    v("tenant_id", tenant_id);
    v("agent_id", agent_id);
    v("title", title);
    v("prompt", prompt);
    v("description", description);
    v("schedule_type", schedule_type);
    v("schedule", schedule, rec::check(rec::json_object));
    v("timezone", timezone);
    v("rrule", rrule);
    v("confidence", confidence);
    v("reason", reason);
    v("source_session_id", source_session_id);
  }
};

// The model's answer to the draft detection, read leniently (model answers write numbers and flags as texts).
struct ScheduledTaskDraftModelAnswer {
  // Lets a flag sent as the text "true" count as true. The request records above do not set this.
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  // An answer that leaves the flag out keeps false and so gives no draft.
  bool should_create = false;
  // Title and prompt may be missing; the detector then takes them from the user's message.
  std::string title;
  std::string prompt;
  std::optional<std::string> description;
  std::string schedule_type = "daily";
  Json schedule = Json::object();
  // Optional here, unlike in the draft, so that an answer naming no zone can be told from one that
  // names the default.
  std::optional<std::string> timezone;
  std::optional<std::string> rrule;
  double confidence = 0.0;
  std::optional<std::string> reason;

  template <class V>
  void fields(V& v) {
    v("should_create", should_create);
    v("title", title);
    v("prompt", prompt);
    v("description", description);
    v("schedule_type", schedule_type);
    v("schedule", schedule, rec::check(rec::json_object));
    v("timezone", timezone);
    v("rrule", rrule);
    v("confidence", confidence);
    v("reason", reason);
  }
};

}  // namespace quorvia::scheduled_tasks
