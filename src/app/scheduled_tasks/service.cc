/*
 * Checks, stores and plans scheduled tasks. Create and update follow the same path: permission
 * first, then normalize_schedule brings the loose schedule JSON into one fixed shape, from which
 * the rule text is built and the next run computed before the row is written and committed. Input
 * is read strictly and refused with a 400, while stored schedules are read leniently with
 * defaults, so an odd old row can still be planned. Planning works in the task's own zone and
 * converts to UTC last, which keeps the local time of day steady when the zone's offset changes.
 */
#include "app/scheduled_tasks/service.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "app/common/text.h"
#include "app/common/time_range.h"
#include "app/common/time_zone.h"
#include "app/http/errors.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::scheduled_tasks {

namespace {

// Longer texts are cut to these limits, not refused.
constexpr std::size_t kTitleLimit = 80;
constexpr std::size_t kPromptLimit = 10000;
// The position is the stored weekday number, Monday 0 to Sunday 6, the same numbering as
// weekday_index.
constexpr std::array<std::string_view, 7> kWeekdayCodes = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Marked as not returning, so callers can dereference an optional right after `if (!x)
// refuse(...)`.
[[noreturn]] void refuse(std::string_view detail) { throw http::HttpError(400, std::string(detail)); }

struct TimeOfDay {
  int hour = 9;
  int minute = 0;
};

// Empty text is not a number here. Together with the length checks of the callers this keeps
// std::stoi and std::stoll from throwing.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "H", "HH", "H:M", "HH:MM" (no seconds), hour 0..23 and minute 0..59.
std::optional<TimeOfDay> read_time(std::string_view raw) {
  const std::string t = text::trim(raw);
  const std::size_t colon = t.find(':');
  // Without a colon `find` gives npos and the whole text is the hour. So "9" is 09:00 and "9:5" is
  // 09:05, but "9:" fails on its empty minutes and "10:00:00" on the second colon within them.
  const std::string hours = t.substr(0, colon);
  const std::string minutes = colon == std::string::npos ? std::string() : t.substr(colon + 1);
  if (!all_digits(hours) || hours.size() > 2) return std::nullopt;
  if (colon != std::string::npos && (!all_digits(minutes) || minutes.size() > 2)) return std::nullopt;
  TimeOfDay out{std::stoi(hours), minutes.empty() ? 0 : std::stoi(minutes)};
  if (out.hour > 23 || out.minute > 59) return std::nullopt;
  return out;
}

std::string time_text(const TimeOfDay& t) {
  char buf[8];
  // Two digits each, so 9 and 5 become "09:05". The values come from read_time, within 23:59,
  // which fits the buffer with its end mark.
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  return buf;
}

// The schedule's `time`, "09:00" when missing or empty.
std::string normalized_time(const Json& schedule) {
  const Json& value = json::member(schedule, "time");
  if (!json::truthy(value)) return std::string(kDefaultTaskTime);
  std::optional<TimeOfDay> t = read_time(json::value_text(value));
  if (!t) refuse("时间格式需要为 HH:mm");
  return time_text(*t);
}

// A stored time, read leniently: 09:00 when it is missing or unreadable.
TimeOfDay stored_time(const Json& schedule) {
  // Used for rules and planning, where a refusal would block a task over its old data. New input
  // goes through normalized_time, which does refuse.
  const Json& value = json::member(schedule, "time");
  if (!json::truthy(value)) return {};
  return read_time(json::value_text(value)).value_or(TimeOfDay{});
}

// A whole number from a JSON number or a digit text (a sign allowed); none otherwise.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound keeps the cast in range; the fraction is then dropped, so 2.9 gives 2.
    if (!std::isfinite(d) || std::fabs(d) > 1e12) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    std::string t = text::trim(value.get<std::string>());
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Twelve digits at most, so the conversion cannot overflow. One sign has been taken off for
    // this check only; std::stoll reads the full text with it.
    if (!all_digits(digits) || digits.size() > 12) return std::nullopt;
    return std::stoll(t);
  }
  // Null, booleans, arrays and objects are not numbers here.
  return std::nullopt;
}

Json normalized_weekdays(const Json& schedule) {
  constexpr std::string_view kRefusal = "每周自动任务需要 0-6 的星期设置";
  Json raw = json::member(schedule, "weekdays");
  // A missing list means Monday, and a single value is wrapped into a list, so 3 and [3] come out
  // the same.
  if (!json::truthy(raw)) raw = Json::array({0});
  if (!raw.is_array()) raw = Json::array({raw});
  // The set removes duplicates and sorts: ["4", 1, 4] becomes [1, 4].
  std::set<long long> days;
  for (const Json& item : raw) {
    if (item.is_null() || (item.is_string() && text::is_blank(item.get<std::string>()))) continue;
    std::optional<long long> n = whole_number(item);
    if (!n) refuse(kRefusal);
    days.insert(*n);
  }
  // The set is sorted, so checking its two ends covers the days between. The test for empty must
  // come first. A list holding nothing but blanks ends here with a refusal, not with the Monday
  // default.
  if (days.empty() || *days.begin() < 0 || *days.rbegin() > 6) refuse(kRefusal);
  Json out = Json::array();
  for (long long d : days) out.push_back(d);
  return out;
}

long long normalized_day_of_month(const Json& schedule) {
  constexpr std::string_view kRefusal = "每月执行日需要在 1 到 31 之间";
  const Json& raw = json::member(schedule, "day_of_month");
  if (!json::truthy(raw)) return 1;
  std::optional<long long> n = whole_number(raw);
  if (!n) refuse(kRefusal);
  // Catches a zero sent as text, such as "0", which would otherwise fail the range check below.
  if (*n == 0) return 1;
  // Day 31 is accepted for every month; next_monthly fits it to shorter ones.
  if (*n < 1 || *n > 31) refuse(kRefusal);
  return *n;
}

// Fills in the default only. Whether the zone exists is decided by require_time_zone.
std::string zone_name_or_default(std::string_view name) {
  std::string trimmed = text::trim(name);
  return trimmed.empty() ? std::string(kDefaultTimezone) : trimmed;
}

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

tz::LocalTime local_at(date::local_days day, const TimeOfDay& t) {
  return tz::LocalTime{day} + hours{t.hour} + minutes{t.minute};
}

std::optional<Timestamp> next_daily(const date::time_zone& zone, const TimeOfDay& t, Timestamp after) {
  const date::local_days today = date::floor<days>(tz::to_local(zone, after));
  // A candidate must be strictly later than `after`. At exactly 09:00 local time a 09:00 task is
  // planned for tomorrow, so a run that has just come due is not planned again.
  for (int offset = 0; offset <= 1; ++offset) {
    const Timestamp candidate = tz::to_utc(zone, local_at(today + days{offset}, t));
    if (candidate > after) return candidate;
  }
  return tz::to_utc(zone, local_at(today + days{2}, t));
}

// Monday 0 .. Sunday 6.
int weekday_index(date::local_days day) { return static_cast<int>(date::weekday{day}.iso_encoding()) - 1; }

std::optional<Timestamp> next_weekly(const date::time_zone& zone, const Json& schedule, const TimeOfDay& t,
                                     Timestamp after) {
  const date::local_days today = date::floor<days>(tz::to_local(zone, after));
  std::set<long long> listed;
  const Json& weekdays = json::member(schedule, "weekdays");
  if (weekdays.is_array()) {
    for (const Json& item : weekdays) {
      // Entries that are not numbers are skipped, since this reads stored data.
      if (std::optional<long long> n = whole_number(item)) listed.insert(*n);
    }
  }
  // With no readable day the task runs on the weekday of `after`.
  if (listed.empty()) listed.insert(weekday_index(today));
  // Eight days, not seven: on a Monday at 10:00, a task for Mondays at 09:00 fails at offset 0 and
  // is found at offset 7.
  for (int offset = 0; offset <= 7; ++offset) {
    const date::local_days day = today + days{offset};
    if (!listed.contains(weekday_index(day))) continue;
    const Timestamp candidate = tz::to_utc(zone, local_at(day, t));
    if (candidate > after) return candidate;
  }
  return std::nullopt;
}

std::optional<Timestamp> next_monthly(const date::time_zone& zone, const Json& schedule, const TimeOfDay& t,
                                      Timestamp after) {
  const date::local_days today = date::floor<days>(tz::to_local(zone, after));
  const date::year_month_day ymd{today};
  long long wanted = whole_number(json::member(schedule, "day_of_month")).value_or(1);
  if (wanted < 1) wanted = 1;
  date::year_month month = ymd.year() / ymd.month();
  // Steps through year and month without a day, because adding a month to January 31 would give a
  // date that does not exist.
  for (int i = 0; i < 14; ++i, month += date::months{1}) {
    const unsigned last = static_cast<unsigned>(date::year_month_day_last{month / date::last}.day());
    // The wanted day is limited to 31 before the cast, so a huge stored number cannot wrap, and
    // then to the month's last day. Day 31 gives April 30 and then May 31 again, because each
    // month starts from the wanted day and not from the previous result.
    const unsigned day = std::min<unsigned>(static_cast<unsigned>(std::min<long long>(wanted, 31)), last);
    const date::local_days date_of{month / date::day{day}};
    const Timestamp candidate = tz::to_utc(zone, local_at(date_of, t));
    if (candidate > after) return candidate;
  }
  return std::nullopt;
}

std::string required_text(const std::string& value, std::size_t limit, std::string_view refusal) {
  std::string trimmed = text::trim(value);
  // Checked after trimming, so a text of blanks is refused as well.
  if (trimmed.empty()) refuse(refusal);
  return text::head(trimmed, limit);
}

// The request's rule text when it has one, else the one built from the schedule.
std::optional<std::string> rule_text(const std::optional<std::string>& given, std::string_view kind,
                                     const Json& schedule) {
  // A rule sent by the client wins over the built one. It does not move the next run, which
  // compute_next_run_at takes from the schedule.
  if (std::optional<std::string> t = text::trimmed_or_none(given)) return t;
  return build_rrule(kind, schedule);
}

}  // namespace

ScheduledTaskRead scheduled_task_read(const db::ScheduledTask& row) {
  ScheduledTaskRead r;
  r.id = row.id;
  r.tenant_id = row.tenant_id;
  r.agent_id = row.agent_id;
  r.created_by_user_id = row.created_by_user_id;
  r.title = row.title;
  r.prompt = row.prompt;
  r.description = row.description;
  r.schedule_type = row.schedule_type;
  // Readers can rely on an object here, as for `metadata` below: a column holding other JSON is
  // shown as {}.
  r.schedule = row.schedule_json.is_object() ? row.schedule_json : Json::object();
  r.timezone = row.timezone;
  r.rrule = row.rrule;
  r.status = row.status;
  r.concurrency_policy = row.concurrency_policy;
  r.misfire_policy = row.misfire_policy;
  r.max_runs = row.max_runs;
  r.end_at = row.end_at;
  r.next_run_at = row.next_run_at;
  r.last_run_at = row.last_run_at;
  r.last_status = row.last_status;
  r.run_count = row.run_count;
  r.source_session_id = row.source_session_id;
  r.metadata = row.metadata_json.is_object() ? row.metadata_json : Json::object();
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

ScheduledTaskRunRead scheduled_task_run_read(const db::ScheduledTaskRun& row, const db::ScheduledTask* task) {
  ScheduledTaskRunRead r;
  r.id = row.id;
  r.tenant_id = row.tenant_id;
  r.scheduled_task_id = row.scheduled_task_id;
  // The caller pairs the run with its task, or passes null when there is none to show.
  if (task != nullptr) {
    r.task_title = task->title;
    r.task_status = task->status;
  }
  r.agent_id = row.agent_id;
  r.user_id = row.user_id;
  r.session_id = row.session_id;
  r.scheduled_for = row.scheduled_for;
  r.status = row.status;
  r.started_at = row.started_at;
  r.finished_at = row.finished_at;
  r.result_summary = row.result_summary;
  r.error = row.error;
  r.trace = row.trace_json.is_object() ? row.trace_json : Json::object();
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

const date::time_zone& require_time_zone(std::string_view name) {
  // A blank name gives the default zone; only a name that is filled in but unknown is refused.
  const date::time_zone* zone = tz::find_zone(zone_name_or_default(name));
  if (zone == nullptr) refuse("无效时区");
  return *zone;
}

std::string known_time_zone_or_default(const std::optional<std::string>& name) {
  if (name) {
    std::string trimmed = text::trim(*name);
    // Unlike require_time_zone this never refuses, which suits zone names that are merely
    // suggested, such as the browser's or the model's.
    if (tz::is_known_time_zone(trimmed)) return trimmed;
  }
  return std::string(kDefaultTimezone);
}

// Checks the kind first, then the zone, then the values, so the first problem in that order is the
// one reported. The result is built anew from the keys the kind uses; other keys of the input are
// dropped.
Json normalize_schedule(std::string_view kind, const Json& schedule, std::string_view timezone) {
  if (std::find(kScheduleTypes.begin(), kScheduleTypes.end(), kind) == kScheduleTypes.end()) {
    refuse("不支持的自动任务调度类型");
  }
  const date::time_zone& zone = require_time_zone(timezone);
  const Json& given = schedule.is_object() ? schedule : Json::object();
  if (kind == "once") {
    std::optional<Timestamp> at;
    // The first of these keys with a value decides, in this order. A later one is not tried even
    // if the first gives no time.
    for (const char* key : {"run_at", "datetime", "start_at"}) {
      const Json& value = json::member(given, key);
      if (!json::truthy(value)) continue;
      at = parse_user_datetime(json::value_text(value), zone.name());
      break;
    }
    if (!at) refuse("一次性自动任务需要填写执行时间");
    // Stored with its offset, so 09:00 in Asia/Shanghai carries +08:00. The text then names one
    // instant, which stays the same when it is normalized again after a change of zone.
    return Json{{"run_at", tz::local_iso_with_offset(zone, *at)}};
  }
  Json out{{"time", normalized_time(given)}};
  if (kind == "weekly") out["weekdays"] = normalized_weekdays(given);
  if (kind == "monthly") out["day_of_month"] = normalized_day_of_month(given);
  return out;
}

// Expects a normalized schedule. Weekly at 10:00 on [0, 2] gives
// "FREQ=WEEKLY;BYDAY=MO,WE;BYHOUR=10;BYMINUTE=0;BYSECOND=0"; "once" does not repeat and has no
// rule.
std::optional<std::string> build_rrule(std::string_view kind, const Json& schedule) {
  const TimeOfDay t = stored_time(schedule);
  const std::string clock =
      ";BYHOUR=" + std::to_string(t.hour) + ";BYMINUTE=" + std::to_string(t.minute) + ";BYSECOND=0";
  if (kind == "daily") return "FREQ=DAILY" + clock;
  if (kind == "weekly") {
    std::vector<std::string> codes;
    const Json& weekdays = json::member(schedule, "weekdays");
    if (weekdays.is_array()) {
      for (const Json& item : weekdays) {
        std::optional<long long> n = whole_number(item);
        // The range is checked before the number is used as an index.
        if (n && *n >= 0 && *n <= 6) codes.emplace_back(kWeekdayCodes[static_cast<std::size_t>(*n)]);
      }
    }
    return "FREQ=WEEKLY;BYDAY=" + text::join(codes, ",") + clock;
  }
  if (kind == "monthly") {
    const long long day = whole_number(json::member(schedule, "day_of_month")).value_or(1);
    return "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(day) + clock;
  }
  return std::nullopt;
}

std::optional<Timestamp> parse_user_datetime(std::string_view text, std::string_view timezone) {
  const std::string trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The UTC mark "Z" is rewritten as a numeric offset before parsing. The zone is checked even
  // when the text brings its own offset.
  return tz::parse_in_zone(text::replace_all(trimmed, "Z", "+00:00"), require_time_zone(timezone));
}

// Gives the first occurrence strictly after the given instant, or after now. The task's status is
// the caller's matter: create and update ask only for active tasks.
std::optional<Timestamp> compute_next_run_at(const db::ScheduledTask& task, std::optional<Timestamp> after_given) {
  const Timestamp after = after_given.value_or(utc_now());
  const date::time_zone& zone = require_time_zone(task.timezone);
  const Json& schedule = task.schedule_json.is_object() ? task.schedule_json : Json::object();
  if (task.schedule_type == "once") {
    std::optional<Timestamp> at = parse_user_datetime(json::value_text(json::member(schedule, "run_at")), zone.name());
    // A single run whose time has come or gone has no next one.
    if (at && *at > after) return at;
    return std::nullopt;
  }
  const TimeOfDay t = stored_time(schedule);
  std::optional<Timestamp> next;
  // At most one of these applies; a kind not listed leaves `next` empty.
  if (task.schedule_type == "daily") next = next_daily(zone, t, after);
  if (task.schedule_type == "weekly") next = next_weekly(zone, schedule, t, after);
  if (task.schedule_type == "monthly") next = next_monthly(zone, schedule, t, after);
  // An occurrence past the last storable instant is never planned.
  if (next && !timefmt::in_range(*next)) return std::nullopt;
  return next;
}

db::AgentProfile ensure_schedulable_agent(db::Session& db, std::string_view tenant_id, std::string_view agent_id,
                                          const db::User& user) {
  std::optional<db::AgentProfile> agent = db.find<db::AgentProfile>(agent_id);
  // A missing agent, one of another tenant, the overall agent and an inactive one get the same
  // 404, so the answer does not reveal which it was.
  if (!agent || agent->tenant_id != tenant_id || agent->is_overall || agent->status != "active") {
    throw http::HttpError(404, "员工不可用");
  }
  // Being an admin counts within the user's own tenant only. Anyone else must own the agent, or it
  // must be published to the gallery.
  if (security::is_admin_user(user) && user.tenant_id == tenant_id) return *std::move(agent);
  if (security::agent_owned_by_user(*agent, user) || json::is_true(agent->metadata_json, "published_to_gallery")) {
    return *std::move(agent);
  }
  throw http::HttpError(403, "无权为该员工设置自动任务");
}

void ensure_task_access(const db::ScheduledTask& task, const db::User& user) {
  // The tenant is compared as well, so an admin elsewhere needs to be the task's creator like any
  // other user.
  if (security::is_admin_user(user) && user.tenant_id == task.tenant_id) return;
  if (task.created_by_user_id == user.id) return;
  throw http::HttpError(403, "无权访问该自动任务");
}

db::ScheduledTask create_scheduled_task(db::Session& db, const ScheduledTaskCreateRequest& request,
                                        const db::User& user) {
  security::ensure_tenant(db, request.tenant_id);
  // Called for its refusals; the returned agent is not needed.
  ensure_schedulable_agent(db, request.tenant_id, request.agent_id, user);
  const std::string zone = zone_name_or_default(request.timezone);
  // Also confirms that the zone exists, before it is used for the end time and stored.
  const Json schedule = normalize_schedule(request.schedule_type, request.schedule, zone);
  std::optional<Timestamp> end_at;
  if (request.end_at) end_at = parse_user_datetime(*request.end_at, zone);

  db::ScheduledTask row;
  row.tenant_id = request.tenant_id;
  row.agent_id = request.agent_id;
  row.created_by_user_id = user.id;
  row.title = required_text(request.title, kTitleLimit, "自动任务名称不能为空");
  row.prompt = required_text(request.prompt, kPromptLimit, "自动任务描述不能为空");
  row.description = text::trimmed_or_none(request.description);
  row.schedule_type = request.schedule_type;
  row.schedule_json = schedule;
  row.timezone = zone;
  row.rrule = rule_text(request.rrule, row.schedule_type, schedule);
  row.status = request.status;
  row.concurrency_policy = request.concurrency_policy;
  row.misfire_policy = request.misfire_policy;
  row.max_runs = request.max_runs;
  row.end_at = end_at;
  row.source_session_id = request.source_session_id;
  row.metadata_json = request.metadata.is_object() ? request.metadata : Json::object();
  // One reading serves both row times and the planning, so they agree exactly.
  const Timestamp now = utc_now();
  row.created_at = now;
  row.updated_at = now;
  // Must follow the kind, schedule and zone, which are read from the row.
  row.next_run_at = row.status == "active" ? compute_next_run_at(row, now) : std::nullopt;
  db.insert(row);
  db.commit();
  return row;
}

// Works on its own copy of the row, so a refusal halfway leaves the stored task as it was. The
// caller must go on with the returned row.
db::ScheduledTask update_scheduled_task(db::Session& db, db::ScheduledTask row,
                                        const ScheduledTaskUpdateRequest& request, const db::User& user) {
  ensure_task_access(row, user);
  // The agent is checked only when it changes, so a task can still be edited after its present
  // agent has become unavailable.
  if (request.agent_id && *request.agent_id != row.agent_id) {
    ensure_schedulable_agent(db, request.tenant_id, *request.agent_id, user);
    row.agent_id = *request.agent_id;
  }
  if (request.title) row.title = required_text(*request.title, kTitleLimit, "自动任务名称不能为空");
  if (request.prompt) row.prompt = required_text(*request.prompt, kPromptLimit, "自动任务描述不能为空");
  if (request.description) row.description = text::trimmed_or_none(request.description);
  // Zone and kind are set before the schedule, because normalizing below reads both from the row.
  if (request.timezone) row.timezone = zone_name_or_default(*request.timezone);
  if (request.schedule_type) row.schedule_type = *request.schedule_type;

  const bool schedule_given = request.schedule && request.schedule->is_object() && !request.schedule->empty();
  if (request.schedule || request.schedule_type || request.timezone) {
    // Without new values the stored ones are fitted to the new kind: changing a daily {"time":
    // "10:00"} to weekly adds weekdays [0]. Changing it to "once" is refused, as there is no run
    // time to take over.
    const Json& source = schedule_given ? *request.schedule : row.schedule_json;
    row.schedule_json = normalize_schedule(row.schedule_type, source, row.timezone);
    // The old rule would describe the old schedule, so it is replaced even when the request does
    // not mention it.
    row.rrule = request.rrule ? request.rrule : build_rrule(row.schedule_type, row.schedule_json);
  } else if (request.rrule) {
    // A rule sent alone changes just the text, and blank text removes it.
    row.rrule = text::trimmed_or_none(request.rrule);
  }

  if (request.status) row.status = *request.status;
  if (request.concurrency_policy) row.concurrency_policy = *request.concurrency_policy;
  if (request.misfire_policy) row.misfire_policy = *request.misfire_policy;
  if (request.max_runs) row.max_runs = request.max_runs;
  if (request.metadata) row.metadata_json = request.metadata->is_object() ? *request.metadata : Json::object();
  if (request.end_at) {
    // Read in the zone set above, so a request changing both has its end time understood in the
    // new zone.
    row.end_at = text::is_blank(*request.end_at) ? std::nullopt : parse_user_datetime(*request.end_at, row.timezone);
  }
  const Timestamp now = utc_now();
  row.updated_at = now;
  // Planned afresh on each update, whichever fields changed: pausing clears the time, and
  // activating again plans from now without making up for occurrences in between.
  row.next_run_at = row.status == "active" ? compute_next_run_at(row, now) : std::nullopt;
  // The worker's columns (lease, counts, last run) are left to it.
  db.update(row, {"agent_id", "title", "prompt", "description", "schedule_type", "schedule_json", "timezone", "rrule",
                  "status", "concurrency_policy", "misfire_policy", "max_runs", "end_at", "metadata_json",
                  "next_run_at", "updated_at"});
  db.commit();
  return row;
}

}  // namespace quorvia::scheduled_tasks
