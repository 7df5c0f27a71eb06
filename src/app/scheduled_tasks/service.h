// Scheduled tasks: the normalised schedule of the four kinds, the calendar rule text kept beside it, user
// date-times, the next run time, the read forms, and creating and changing tasks on behalf of a user (who may
// schedule work for which staff member). Refusals are http::HttpError values; nothing is stored when one is thrown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/scheduled.h"
#include "app/db/session.h"
#include "app/scheduled_tasks/schema.h"

namespace date {
class time_zone;
}  // namespace date

namespace quorvia::scheduled_tasks {

ScheduledTaskRead scheduled_task_read(const db::ScheduledTask& row);
// task_title and task_status from `task` when given.
ScheduledTaskRunRead scheduled_task_run_read(const db::ScheduledTaskRun& row, const db::ScheduledTask* task);

// The zone of a name ("Asia/Shanghai" for an empty one); 400 "无效时区" for a name the zone list does not know.
const date::time_zone& require_time_zone(std::string_view name);
// The trimmed name when the zone list knows it, else "Asia/Shanghai".
std::string known_time_zone_or_default(const std::optional<std::string>& name);

// The stored form of a schedule of `kind` in the zone; 400 with the schedule's detail text when it is invalid.
Json normalize_schedule(std::string_view kind, const Json& schedule, std::string_view timezone);
// "FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0" and its weekly and monthly forms; none for "once" and unknown kinds.
std::optional<std::string> build_rrule(std::string_view kind, const Json& schedule);
// A date or date-time from a user: "Z" read as +00:00, a value without offset as local time of the zone; none for
// empty or unreadable text. The result is naive UTC.
std::optional<Timestamp> parse_user_datetime(std::string_view text, std::string_view timezone = kDefaultTimezone);
// The first planned time strictly after `after` (default now), none when nothing is planned or the next occurrence
// lies past timefmt::latest().
std::optional<Timestamp> compute_next_run_at(const db::ScheduledTask& task, std::optional<Timestamp> after = {});

// The staff member a user may schedule for: active, not the overall agent, of the tenant (404 "员工不可用"); an
// administrator any such one, anybody else their own or one published to the gallery (403 "无权为该员工设置自动任务").
db::AgentProfile ensure_schedulable_agent(db::Session& db, std::string_view tenant_id, std::string_view agent_id,
                                          const db::User& user);
// An administrator any task of the tenant, anybody else only their own (403 "无权访问该自动任务").
void ensure_task_access(const db::ScheduledTask& task, const db::User& user);

// Both commit and return the stored row.
db::ScheduledTask create_scheduled_task(db::Session& db, const ScheduledTaskCreateRequest& request,
                                        const db::User& user);
db::ScheduledTask update_scheduled_task(db::Session& db, db::ScheduledTask row,
                                        const ScheduledTaskUpdateRequest& request, const db::User& user);

}  // namespace quorvia::scheduled_tasks
