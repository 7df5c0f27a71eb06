// Schedules: normalisation with its refusals, the rule text, user date-times and the next run time, including the
// wall-clock times that daylight saving skips or repeats.
#include "app/scheduled_tasks/service.h"

#include <gtest/gtest.h>

#include "app/http/errors.h"

namespace quorvia::scheduled_tasks {
namespace {

// The parse result is dereferenced unchecked, so the text must be a readable instant. Written
// without an offset, it stands for naive UTC, the form in which the service returns its times.
Timestamp at(const char* iso) { return *timefmt::parse(iso); }

// Builds a row in memory with just the kind, schedule and zone set. It is never stored, so the
// next-run cases need no database session.
db::ScheduledTask task(const std::string& kind, Json schedule, const std::string& zone = "Asia/Shanghai") {
  db::ScheduledTask t;
  t.schedule_type = kind;
  t.schedule_json = std::move(schedule);
  t.timezone = zone;
  return t;
}

// Turns the optional result into text, so a table row can expect "none" in the same column as an
// instant and a failure prints readable times.
std::string next_iso(const db::ScheduledTask& t, const char* after) {
  std::optional<Timestamp> next = compute_next_run_at(t, at(after));
  return next ? timefmt::to_iso(*next) : std::string("none");
}

// Returns the detail text of the HttpError. A schedule that passes gives "accepted", which equals
// none of the expected texts, so a lost refusal fails its test instead of going unnoticed.
std::string refusal(const std::string& kind, const Json& schedule, const std::string& zone = "Asia/Shanghai") {
  try {
    normalize_schedule(kind, schedule, zone);
  } catch (const http::HttpError& e) {
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value; the detail is still returned and compared.
    EXPECT_EQ(e.status(), 400);
    return e.detail();
  }
  return "accepted";
}

TEST(ScheduleNormalizationTest, StoresTheNormalisedFormOfEachKind) {
  struct Case {
    const char* kind;
    Json given;
    Json stored;
  };
  // An hour alone gets minutes 00, and single digits are padded. Weekdays may be a single number
  // or numeric strings; they come out sorted without duplicates, so 3, 1, 3 is stored as 1, 3. Day
  // 0 is stored as 1.
  const std::vector<Case> cases = {
      {"daily", Json::object(), {{"time", "09:00"}}},
      {"daily", {{"time", "9"}, {"extra", 1}}, {{"time", "09:00"}}},
      {"daily", {{"time", " 9:5 "}}, {{"time", "09:05"}}},
      {"weekly", Json::object(), {{"time", "09:00"}, {"weekdays", {0}}}},
      {"weekly", {{"weekdays", {3, 1, 3}}}, {{"time", "09:00"}, {"weekdays", {1, 3}}}},
      {"weekly", {{"weekdays", 4}, {"time", "18:30"}}, {{"time", "18:30"}, {"weekdays", {4}}}},
      {"weekly", {{"weekdays", {"2", " ", "5"}}}, {{"time", "09:00"}, {"weekdays", {2, 5}}}},
      {"monthly", {{"day_of_month", 0}}, {{"time", "09:00"}, {"day_of_month", 1}}},
      {"monthly", {{"day_of_month", "31"}, {"time", "23:59"}}, {{"time", "23:59"}, {"day_of_month", 31}}},
      // Z is +00:00: 08:00 UTC is 16:00 in Shanghai.
      {"once", {{"run_at", "2026-05-01T08:00:00Z"}}, {{"run_at", "2026-05-01T16:00:00+08:00"}}},
      // Without an offset the time is local; datetime and start_at stand in for run_at.
      {"once", {{"datetime", "2026-05-01 08:00"}}, {{"run_at", "2026-05-01T08:00:00+08:00"}}},
      {"once", {{"start_at", "2026-05-01"}}, {{"run_at", "2026-05-01T00:00:00+08:00"}}},
  };
  // Whole objects are compared, so a key that normalisation should have dropped, such as "extra",
  // fails the case.
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_schedule(c.kind, c.given, "Asia/Shanghai"), c.stored) << c.kind << " " << c.given.dump();
  }
}

TEST(ScheduleNormalizationTest, RefusesWithTheTextOfTheFirstProblem) {
  EXPECT_EQ(refusal("hourly", Json::object()), "不支持的自动任务调度类型");
  EXPECT_EQ(refusal("hourly", Json::object(), "Mars/Base"), "不支持的自动任务调度类型");  // the kind comes first
  EXPECT_EQ(refusal("daily", Json::object(), "Mars/Base"), "无效时区");
  // 24:00 and 9:60 lie one past the last valid hour and minute. Seconds and a dot separator are
  // refused too, and so is "123", although a bare "9" is accepted as an hour.
  for (const char* time : {"24:00", "9:60", "09:00:00", "9.5", "ab", "123"}) {
    EXPECT_EQ(refusal("daily", {{"time", time}}), "时间格式需要为 HH:mm") << time;
  }
  EXPECT_EQ(refusal("once", Json::object()), "一次性自动任务需要填写执行时间");
  // An unreadable run time is refused with the same text as a missing one.
  EXPECT_EQ(refusal("once", {{"run_at", "next tuesday"}}), "一次性自动任务需要填写执行时间");
  EXPECT_EQ(refusal("weekly", {{"weekdays", {7}}}), "每周自动任务需要 0-6 的星期设置");
  // Blank entries are skipped, but a list with nothing else in it is refused, whereas a schedule
  // without the weekdays key gets Monday.
  EXPECT_EQ(refusal("weekly", {{"weekdays", {"", " "}}}), "每周自动任务需要 0-6 的星期设置");
  EXPECT_EQ(refusal("weekly", {{"weekdays", {"monday"}}}), "每周自动任务需要 0-6 的星期设置");
  EXPECT_EQ(refusal("monthly", {{"day_of_month", 32}}), "每月执行日需要在 1 到 31 之间");
  // Negative days are refused, while 0 is accepted and stored as 1.
  EXPECT_EQ(refusal("monthly", {{"day_of_month", -1}}), "每月执行日需要在 1 到 31 之间");
}

TEST(ScheduleRuleTextTest, WritesHoursAndMinutesWithoutLeadingZeros) {
  // Weekday numbers start at Monday: 0 becomes MO and 4 becomes FR.
  EXPECT_EQ(build_rrule("weekly", {{"time", "08:30"}, {"weekdays", {0, 4}}}),
            "FREQ=WEEKLY;BYDAY=MO,FR;BYHOUR=8;BYMINUTE=30;BYSECOND=0");
  EXPECT_EQ(build_rrule("daily", {{"time", "09:05"}}), "FREQ=DAILY;BYHOUR=9;BYMINUTE=5;BYSECOND=0");
  // Without a time the rule falls back to 09:00, the same default that normalisation stores.
  EXPECT_EQ(build_rrule("daily", Json::object()), "FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0");
  EXPECT_EQ(build_rrule("monthly", {{"time", "00:00"}, {"day_of_month", 15}}),
            "FREQ=MONTHLY;BYMONTHDAY=15;BYHOUR=0;BYMINUTE=0;BYSECOND=0");
  EXPECT_EQ(build_rrule("weekly", {{"time", "10:00"}, {"weekdays", {5, 6}}}),
            "FREQ=WEEKLY;BYDAY=SA,SU;BYHOUR=10;BYMINUTE=0;BYSECOND=0");
  EXPECT_EQ(build_rrule("once", {{"run_at", "2026-05-01T16:00:00+08:00"}}), std::nullopt);
}

TEST(UserDateTimeTest, ReadsOffsetsAndLocalTimesAndNeverFails) {
  EXPECT_EQ(parse_user_datetime("2026-05-01T08:00:00Z"), at("2026-05-01T08:00:00"));
  // Surrounding blanks are ignored and the written offset decides: 08:00 at +02:00 is 06:00 UTC.
  EXPECT_EQ(parse_user_datetime(" 2026-05-01T08:00:00+02:00 "), at("2026-05-01T06:00:00"));
  EXPECT_EQ(parse_user_datetime("2026-05-01T08:00", "Asia/Shanghai"), at("2026-05-01T00:00:00"));
  // A bare date means local midnight; New York is four hours behind UTC in May, hence 04:00.
  EXPECT_EQ(parse_user_datetime("2026-05-01", "America/New_York"), at("2026-05-01T04:00:00"));
  EXPECT_EQ(parse_user_datetime(""), std::nullopt);
  EXPECT_EQ(parse_user_datetime("tomorrow"), std::nullopt);
  // A day the month lacks is unreadable; it does not roll over into March.
  EXPECT_EQ(parse_user_datetime("2026-02-30"), std::nullopt);
  // Local times whose instant falls outside the years 1 to 9999 are unreadable.
  EXPECT_EQ(parse_user_datetime("9999-12-31T23:00:00", "America/New_York"), std::nullopt);
  // The last representable second: 18:59:59 plus the five winter hours is 23:59:59 UTC, so any
  // later local second that day would fall in year 10000.
  EXPECT_EQ(parse_user_datetime("9999-12-31T18:59:59", "America/New_York"), at("9999-12-31T23:59:59"));
  EXPECT_EQ(parse_user_datetime("0001-01-01T00:00:00", "Asia/Shanghai"), std::nullopt);
  // The limit applies to the instant and not to the local year: 07:00 minus eight hours is still
  // 23:00 on the last day of 9999.
  EXPECT_EQ(parse_user_datetime("10000-01-01T07:00:00", "Asia/Shanghai"), at("9999-12-31T23:00:00"));
}

TEST(NextRunTest, FollowsEachKindInItsZone) {
  struct Case {
    db::ScheduledTask task;
    const char* after;
    const char* next;
  };
  const Json daily9{{"time", "09:00"}};
  // Both instants of a case are UTC, so 09:00 in Shanghai appears as 01:00. The February case that
  // starts exactly on its occurrence moves to 31 March, showing that the lowered day does not
  // stick. In New York the skipped 02:30 runs at 07:30 UTC, which is 03:30 local, and the second
  // 01:30 on 1 November is passed over for the next day.
  const std::vector<Case> cases = {
      // 08:30 local: today at 09:00 local; exactly 09:00 local: tomorrow.
      {task("daily", daily9), "2026-03-02T00:30:00", "2026-03-02T01:00:00"},
      {task("daily", daily9), "2026-03-02T01:00:00", "2026-03-03T01:00:00"},
      // 2026-03-02 is a Monday: after its time the next Monday (offset 7).
      {task("weekly", {{"time", "09:00"}, {"weekdays", {0}}}), "2026-03-02T02:00:00", "2026-03-09T01:00:00"},
      {task("weekly", {{"time", "09:00"}, {"weekdays", {2, 4}}}), "2026-03-02T02:00:00", "2026-03-04T01:00:00"},
      // An empty weekday list means the weekday of "after".
      {task("weekly", {{"time", "09:00"}, {"weekdays", Json::array()}}), "2026-03-02T00:00:00", "2026-03-02T01:00:00"},
      // Day 31 is lowered to the month's last day.
      {task("monthly", {{"time", "09:00"}, {"day_of_month", 31}}), "2026-02-01T00:00:00", "2026-02-28T01:00:00"},
      {task("monthly", {{"time", "09:00"}, {"day_of_month", 31}}), "2028-02-01T00:00:00", "2028-02-29T01:00:00"},
      {task("monthly", {{"time", "09:00"}, {"day_of_month", 31}}), "2026-02-28T01:00:00", "2026-03-31T01:00:00"},
      {task("once", {{"run_at", "2026-05-01T16:00:00+08:00"}}), "2026-05-01T07:59:59", "2026-05-01T08:00:00"},
      {task("once", {{"run_at", "2026-05-01T16:00:00+08:00"}}), "2026-05-01T08:00:00", "none"},
      {task("hourly", daily9), "2026-05-01T08:00:00", "none"},
      // New York: 02:30 does not exist on 2026-03-08 and moves forward by the gap; 01:30 on 2026-11-01 happens
      // twice and takes the earlier instant.
      {task("daily", {{"time", "02:30"}}, "America/New_York"), "2026-03-08T06:00:00", "2026-03-08T07:30:00"},
      {task("daily", {{"time", "01:30"}}, "America/New_York"), "2026-11-01T04:00:00", "2026-11-01T05:30:00"},
      {task("daily", {{"time", "01:30"}}, "America/New_York"), "2026-11-01T05:30:00", "2026-11-02T06:30:00"},
      // Nothing is planned past the last instant of 9999: 09:00 of 10000-01-01 in Shanghai is 01:00 UTC of that
      // day; a once run time written in the local year 10000 is an instant of 9999.
      {task("daily", daily9), "9999-12-31T00:00:00", "9999-12-31T01:00:00"},
      {task("daily", daily9), "9999-12-31T01:00:00", "none"},
      {task("weekly", {{"time", "09:00"}, {"weekdays", {0, 1, 2, 3, 4, 5, 6}}}), "9999-12-31T01:00:00", "none"},
      {task("monthly", {{"time", "09:00"}, {"day_of_month", 1}}), "9999-12-01T02:00:00", "none"},
      {task("once", {{"run_at", "10000-01-01T07:00:00+08:00"}}), "9999-12-31T00:00:00", "9999-12-31T23:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_iso(c.task, c.after), c.next)
        << c.task.schedule_type << " " << c.task.schedule_json.dump() << " after " << c.after;
  }
}

// The refusal must be thrown and not returned as none, because finish_schedule tells the two
// apart: with none it completes the task, while a recurring task whose zone is gone stays active
// without a next run unless max_runs is reached.
TEST(NextRunTest, AVanishedZoneIsTheZoneRefusal) {
  try {
    compute_next_run_at(task("daily", {{"time", "09:00"}}, "Gone/Zone"), at("2026-01-01T00:00:00"));
    FAIL() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.detail(), "无效时区");
  }
}

}  // namespace
}  // namespace quorvia::scheduled_tasks
