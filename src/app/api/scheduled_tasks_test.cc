// The scheduled-tasks API over real HTTP: the access rules and refusal texts of every route as one table, the
// service's update rules, lists and runs by role, archive and run now, the draft marker of the chat create route
// and the draft route's refusals.
#include "app/api/scheduled_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/scheduled.h"
#include "app/db/query.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/fake_model_server.h"

namespace quorvia::api {
namespace scheduled_tasks_test {

using namespace std::chrono_literals;
using testing::HttpResult;

// The tenant the tests act in; tenant_b only supplies foreign rows.
constexpr const char* kTenant = "tenant_a";
// Taken from the source tree through a build definition, so the tests do not depend on the working
// directory.
const std::filesystem::path kResourceDir = std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources";

// Seeds two tenants, their users, one agent for each access rule and a default model configuration
// that points at a fake model server, then serves the three route groups. Tests send requests as a
// named user and look into database_ directly for what the API does not show.
class ScheduledTasksApiTest : public testing::ApiTest {
 protected:
  ScheduledTasksApiTest() : ApiTest("scheduled-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    // user_member is the usual caller, user_other a colleague whose tasks and private agent must
    // stay out of reach, user_admin sees the whole tenant, and user_b owns the foreign agent.
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_other", kTenant, "member"));
    s.insert(user_row("user_b", "tenant_b", "admin"));
    s.insert(agent("agent_own", "user_member"));
    s.insert(agent("agent_private", "user_other"));
    // Owned by user_other like agent_private; the gallery flag alone is what lets user_member
    // schedule it.
    db::AgentProfile shared = agent("agent_shared", "user_other");
    shared.metadata_json["published_to_gallery"] = true;
    s.insert(shared);
    db::AgentProfile overall = agent("agent_overall", "user_admin");
    // Refused even to the administrator who owns it, which shows that the rule is about the kind
    // of agent and not about access.
    overall.is_overall = true;
    s.insert(overall);
    db::AgentProfile inactive = agent("agent_inactive", "user_member");
    // The owner is user_member, so a refusal can only come from the status.
    inactive.status = "inactive";
    s.insert(inactive);
    db::AgentProfile foreign = agent("agent_b", "user_b");
    // The helper puts each agent into tenant_a, so the foreign one is moved afterwards.
    foreign.tenant_id = "tenant_b";
    s.insert(foreign);
    db::ModelConfig config;
    config.tenant_id = kTenant;
    config.name = "fake";
    config.model = "fake-model";
    config.base_url = model_.base_url();
    // Encrypted with the same secrets that the worker and the draft route receive below.
    config.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    config.is_default = true;
    s.insert(config);
    s.commit();
    // Lets any run finish with a short text, without each test having to script a reply.
    model_.set_fallback(testing::FakeReply::stream_text({"完成"}));
    scheduled_tasks::WorkerOptions worker{core::AgentLoopContext{
        .settings = settings_, .secrets = secrets_, .database = database_.db, .resource_dir = kResourceDir}};
    // No delay between streamed pieces, so that runs end quickly.
    worker.stream_pacing = 0us;
    register_scheduled_task_routes(app_, worker);
    register_chat_scheduled_task_routes(app_);
    register_scheduled_task_draft_routes(app_, {settings_, secrets_});
    // Comes last, so the first request finds the rows and routes in place.
    start_server();
  }
  // Run now works on a thread of its own that uses the fixture's database, settings and model
  // server. A destructor body runs before the members are destroyed, so waiting here keeps them
  // alive for that thread, also when a test stops early on a failed ASSERT.
  ~ScheduledTasksApiTest() override { EXPECT_TRUE(scheduled_tasks::wait_manual_runs_ended(20s)); }

  static db::AgentProfile agent(const std::string& id, const std::string& owner) {
    return staff_row(id, kTenant, id, owner);
  }
  // The smallest accepted body. It names no schedule or time zone, so the defaults apply: daily,
  // Asia/Shanghai. Fields in extra are added or replace those given here, for example another
  // tenant_id.
  static Json create_body(const Json& extra = Json::object()) {
    return testing::with_fields(
        Json{{"tenant_id", kTenant}, {"agent_id", "agent_own"}, {"title", "日报"}, {"prompt", "汇总订单"}}, extra);
  }
  // Creates a task as `user` and answers its read form.
  Json create(const std::string& user, const Json& extra = Json::object()) {
    HttpResult r = as(user).post("/api/enterprise/scheduled-tasks", create_body(extra));
    // The ASSERT macros cannot be used in a function that returns a value, so a refused create is
    // reported here and its error body goes back to the test.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Folds a response into one comparable string, such as "403 Cannot access another tenant". A
  // detail that is not a string leaves the status and a space, "422 ".
  static std::string outcome(const HttpResult& r) {
    if (r.status == 200) return "200";
    Json body = r.json();
    return std::to_string(r.status) + " " + (body["detail"].is_string() ? body["detail"].get<std::string>() : "");
  }

  config::Settings settings_;
  testing::FakeModelServer model_;
};

// One request per row, compared by status and text. Some rows are accepted creates, set beside the
// refusals to show where each rule ends; the counts at the end prove that nothing else was stored.
TEST_F(ScheduledTasksApiTest, EveryRouteRefusesWithItsTextAndStoresNothing) {
  const std::string own = create("user_member")["id"];
  const std::string others = create("user_other", {{"agent_id", "agent_shared"}})["id"];
  // Stored directly, to have a foreign task with a known id. Asking for it under tenant_a gives
  // 404, under its own tenant 403, because the caller's tenant is checked before the task is
  // looked up.
  db::ScheduledTask in_b;
  in_b.tenant_id = "tenant_b";
  in_b.agent_id = "agent_b";
  in_b.created_by_user_id = "user_b";
  in_b.title = "b";
  in_b.prompt = "b";
  {
    db::Session s = database_.db.session();
    s.insert(in_b);
    s.commit();
  }
  const std::string base = "/api/enterprise/scheduled-tasks";
  // A null body means that the request is sent without one. An expected "422 " compares the status
  // only.
  struct Case {
    const char* user;
    const char* method;
    std::string path;
    Json body;
    std::string expected;
  };
  // Rows run in order against the same database. Every PUT on the member's own task must be
  // refused, since that task is checked for changes afterwards. The limits 0 and 501 lie just
  // outside the allowed 1 to 500.
  const std::vector<Case> cases = {
      {"user_member", "GET", base + "?tenant_id=tenant_b", nullptr, "403 Cannot access another tenant"},
      {"user_member", "POST", base, create_body({{"tenant_id", "tenant_b"}}), "403 Cannot access another tenant"},
      {"user_member", "GET", base + "/" + in_b.id + "?tenant_id=tenant_a", nullptr, "404 自动任务不存在"},
      {"user_member", "GET", base + "/" + in_b.id + "?tenant_id=tenant_b", nullptr, "403 Cannot access another tenant"},
      {"user_member", "GET", base + "/sched_missing?tenant_id=tenant_a", nullptr, "404 自动任务不存在"},
      {"user_member", "GET", base + "/" + others + "?tenant_id=tenant_a", nullptr, "403 无权访问该自动任务"},
      {"user_member", "PUT", base + "/" + others, Json{{"tenant_id", kTenant}, {"title", "x"}},
       "403 无权访问该自动任务"},
      {"user_member", "DELETE", base + "/" + others + "?tenant_id=tenant_a", nullptr, "403 无权访问该自动任务"},
      {"user_member", "GET", base + "/" + others + "/runs?tenant_id=tenant_a", nullptr, "403 无权访问该自动任务"},
      {"user_member", "POST", base + "/" + others + "/run-now?tenant_id=tenant_a", Json::object(),
       "403 无权访问该自动任务"},
      {"user_admin", "GET", base + "/" + others + "?tenant_id=tenant_a", nullptr, "200"},
      {"user_member", "GET", base + "/runs?tenant_id=tenant_a&limit=0", nullptr, "422 "},
      {"user_member", "GET", base + "/runs?tenant_id=tenant_a&limit=501", nullptr, "422 "},
      {"user_member", "POST", base, create_body({{"agent_id", "agent_private"}}), "403 无权为该员工设置自动任务"},
      {"user_admin", "POST", base, create_body({{"agent_id", "agent_private"}}), "200"},
      {"user_member", "POST", base, create_body({{"agent_id", "agent_shared"}}), "200"},
      {"user_admin", "POST", base, create_body({{"agent_id", "agent_overall"}}), "404 员工不可用"},
      {"user_member", "POST", base, create_body({{"agent_id", "agent_inactive"}}), "404 员工不可用"},
      {"user_member", "POST", base, create_body({{"agent_id", "agent_b"}}), "404 员工不可用"},
      {"user_member", "PUT", base + "/" + own, Json{{"tenant_id", kTenant}, {"agent_id", "agent_private"}},
       "403 无权为该员工设置自动任务"},
      {"user_member", "POST", base, create_body({{"title", "   "}}), "400 自动任务名称不能为空"},
      {"user_member", "POST", base, create_body({{"prompt", ""}}), "400 自动任务描述不能为空"},
      {"user_member", "POST", base, create_body({{"schedule_type", "hourly"}}), "400 不支持的自动任务调度类型"},
      {"user_member", "POST", base, create_body({{"schedule_type", "once"}}), "400 一次性自动任务需要填写执行时间"},
      {"user_member", "POST", base, create_body({{"schedule", {{"time", "24:00"}}}}), "400 时间格式需要为 HH:mm"},
      {"user_member", "POST", base, create_body({{"timezone", "Mars/Base"}}), "400 无效时区"},
      {"user_member", "POST", base, create_body({{"status", "deleted"}}), "422 "},
      {"user_member", "POST", base, create_body({{"concurrency_policy", "queue"}}), "422 "},
      {"user_member", "PUT", base + "/" + own, Json{{"tenant_id", kTenant}, {"misfire_policy", "later"}}, "422 "},
      {"user_member", "PUT", base + "/" + own,
       Json{{"tenant_id", kTenant}, {"schedule_type", "weekly"}, {"schedule", {{"weekdays", {9}}}}},
       "400 每周自动任务需要 0-6 的星期设置"},
      {"user_ghost", "GET", base + "?tenant_id=tenant_ghost", nullptr, "404 Tenant not found: tenant_ghost"},
  };
  {
    db::Session s = database_.db.session();
    // This user's tenant has no row of its own. The request names that same tenant, so it passes
    // the caller check and reaches the tenant lookup, the only way to see that 404.
    s.insert(user_row("user_ghost", "tenant_ghost", "member"));
    s.commit();
  }
  // Counted after the setup, so it covers the three tasks made above: two through the API and the
  // one in tenant_b.
  const std::int64_t tasks_before = [&] {
    db::Session s = database_.db.session();
    return s.query<db::ScheduledTask>().count();
  }();
  int created = 0;
  for (const Case& c : cases) {
    testing::TestClient client = as(c.user);
    // An empty object is not null: the run-now row does send "{}" as its body.
    HttpResult r = c.body.is_null() ? client.send(c.method, c.path)
                                    : client.send(c.method, c.path, c.body.dump(), "application/json");
    std::string got = outcome(r);
    // The wording of validation errors is not compared, only the status and the space after it.
    if (c.expected == "422 ") got = got.substr(0, 4);
    EXPECT_EQ(got, c.expected) << c.method << " " << c.path << " " << c.body.dump() << " as " << c.user;
    // The exact path leaves out run-now, which is a POST too. Two rows are accepted creates, so
    // the final count is 3 + 2 = 5.
    if (std::string(c.method) == "POST" && c.path == base && r.status == 200) ++created;
  }
  db::Session s = database_.db.session();
  EXPECT_EQ(s.query<db::ScheduledTask>().count(), tasks_before + created);
  // The refused updates tried to set agent_private and a weekly schedule; neither may have been
  // stored in part.
  EXPECT_EQ(s.find<db::ScheduledTask>(own)->agent_id, "agent_own");
  EXPECT_EQ(s.find<db::ScheduledTask>(own)->schedule_type, "daily");
}

// Works on one task through a chain of updates, each building on what the last one left, so the
// steps cannot be reordered freely.
TEST_F(ScheduledTasksApiTest, CreateAndUpdateKeepThePlanInStepWithTheStoredSchedule) {
  // Each field is given in a form the service has to tidy: a title of 100 characters is cut to 80,
  // a blank description becomes null, "9:5" becomes "09:05" and the unknown schedule key is
  // dropped.
  Json task = create("user_member", {{"title", std::string(100, 'a')},
                                     {"description", "  "},
                                     {"schedule", {{"time", "9:5"}, {"stray", true}}},
                                     {"max_runs", 0}});
  EXPECT_EQ(task["title"].get<std::string>().size(), 80u);
  EXPECT_TRUE(task["description"].is_null());
  EXPECT_EQ(task["schedule"], (Json{{"time", "09:05"}}));
  EXPECT_EQ(task["rrule"], "FREQ=DAILY;BYHOUR=9;BYMINUTE=5;BYSECOND=0");
  EXPECT_EQ(task["max_runs"], 0);  // as given, not range-checked
  EXPECT_EQ(task["run_count"], 0);
  EXPECT_EQ(task["created_by_user_id"], "user_member");
  // An ASSERT, since the next line reads the value as a string and would throw on null.
  ASSERT_TRUE(task["next_run_at"].is_string());
  EXPECT_EQ(task["next_run_at"].get<std::string>().find('+'), std::string::npos);  // naive UTC
  const std::string path = "/api/enterprise/scheduled-tasks/" + task["id"].get<std::string>();
  // Sends only the named fields with the tenant, so whatever a step leaves out should keep its
  // stored value unless it is derived.
  auto put = [&](const Json& fields) {
    HttpResult r = as("user_member").put(path, testing::with_fields(Json{{"tenant_id", kTenant}}, fields));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };

  // Only the time zone: the stored schedule is renormalised and planned at 09:05 in the new zone.
  Json moved = put({{"timezone", "America/New_York"}});
  EXPECT_EQ(moved["schedule"], (Json{{"time", "09:05"}}));
  const std::string next = moved["next_run_at"];
  // 09:05 in New York is 13:05 UTC in summer time (UTC-4) and 14:05 in standard time (UTC-5).
  // Accepting both lets the test pass at any time of year.
  EXPECT_TRUE(next.find("T13:05:00") != std::string::npos || next.find("T14:05:00") != std::string::npos) << next;
  // A given rrule with a new schedule is kept as given; without one it is rebuilt; alone it is trimmed, blank none.
  EXPECT_EQ(put({{"schedule", {{"time", "10:00"}}}, {"rrule", "CUSTOM"}})["rrule"], "CUSTOM");
  // The custom rule from the step before does not survive a new schedule.
  EXPECT_EQ(put({{"schedule", {{"time", "11:00"}}}})["rrule"], "FREQ=DAILY;BYHOUR=11;BYMINUTE=0;BYSECOND=0");
  EXPECT_EQ(put({{"rrule", "  MINE  "}})["rrule"], "MINE");
  EXPECT_TRUE(put({{"rrule", ""}})["rrule"].is_null());
  // An empty schedule object renormalises the stored one for a new kind.
  Json weekly = put({{"schedule_type", "weekly"}, {"schedule", Json::object()}});
  // The time 11:00 comes from the schedule stored two updates ago; a daily schedule has no
  // weekdays, so weekday 0 is filled in.
  EXPECT_EQ(weekly["schedule"], (Json{{"time", "11:00"}, {"weekdays", {0}}}));
  // Paused: no plan; active again: planned from now. end_at set, then removed by an empty text.
  EXPECT_TRUE(put({{"status", "paused"}})["next_run_at"].is_null());
  EXPECT_TRUE(put({{"status", "active"}})["next_run_at"].is_string());
  // Read back without the Z, as naive UTC like next_run_at.
  EXPECT_TRUE(put({{"end_at", "2030-01-01T00:00:00Z"}})["end_at"] == "2030-01-01T00:00:00");
  EXPECT_TRUE(put({{"end_at", ""}})["end_at"].is_null());
  // max_runs cannot be cleared; metadata is replaced whole.
  EXPECT_EQ(put({{"max_runs", 3}, {"metadata", {{"a", 1}}}})["max_runs"], 3);
  Json kept = put({{"max_runs", nullptr}, {"metadata", {{"b", 2}}}});
  EXPECT_EQ(kept["max_runs"], 3);
  EXPECT_EQ(kept["metadata"], (Json{{"b", 2}}));

  // Paused at creation, and a once task in the past: no plan, status kept.
  EXPECT_TRUE(create("user_member", {{"status", "paused"}})["next_run_at"].is_null());
  Json past = create("user_member", {{"schedule_type", "once"}, {"schedule", {{"run_at", "2020-01-01T08:00:00"}}}});
  EXPECT_EQ(past["status"], "active");
  EXPECT_TRUE(past["next_run_at"].is_null());
  // The given time has no offset. It is read in the default zone, Asia/Shanghai, and stored with
  // that zone's +08:00.
  EXPECT_EQ(past["schedule"]["run_at"], "2020-01-01T08:00:00+08:00");
}

// What counts is the instant in UTC, not the year written in the request: it has to fall within
// the years 1 to 9999.
TEST_F(ScheduledTasksApiTest, OnceTimesAtTheEdgesOfTheStorableYearsAreRefusedOrPlannedWithinThem) {
  struct Case {
    const char* zone;
    const char* run_at;
    std::string outcome;
    // Null for refusals, where it is not compared, and for an accepted time in the past, where it
    // is.
    Json next_run_at;  // of an accepted task
  };
  const std::string refused = "400 一次性自动任务需要填写执行时间";
  // Worked in UTC: 23:00 on the last day of 9999 at UTC-5 is 04:00 on the first day of year 10000,
  // refused; 18:59:59 is 23:59:59, the last second that fits. At the other end, midnight of year 1
  // in Shanghai less 08:05:43 is 15:54:17 the day before, and 03:00 at +05:00 is 22:00 the day
  // before, both refused.
  const std::vector<Case> cases = {
      // A local time, and a time with an offset, whose instant lies past 9999, and the last ones before it.
      {"America/New_York", "9999-12-31T23:00:00", refused, nullptr},
      {"UTC", "9999-12-31T23:00:00-05:00", refused, nullptr},
      {"UTC", "99999-01-01T00:00:00", refused, nullptr},
      {"America/New_York", "9999-12-31T18:59:59", "200", "9999-12-31T23:59:59"},
      {"UTC", "9999-12-31T18:59:59-05:00", "200", "9999-12-31T23:59:59"},
      // Stored as the local "10000-01-01T07:00:00+08:00", which reads back as its instant.
      {"Asia/Shanghai", "9999-12-31T23:00:00Z", "200", "9999-12-31T23:00:00"},
      // The same before the year 1 (Shanghai kept its local mean time, +08:05:43, then).
      {"Asia/Shanghai", "0001-01-01T00:00:00", refused, nullptr},
      {"UTC", "0001-01-01T03:00:00+05:00", refused, nullptr},
      {"UTC", "0001-01-01T00:00:00Z", "200", nullptr},  // in the past: nothing planned
  };
  for (const Case& c : cases) {
    HttpResult r =
        as("user_member")
            .post("/api/enterprise/scheduled-tasks",
                  create_body({{"schedule_type", "once"}, {"timezone", c.zone}, {"schedule", {{"run_at", c.run_at}}}}));
    EXPECT_EQ(outcome(r), c.outcome) << c.zone << " " << c.run_at;
    // A refusal has no task to look at.
    if (r.status != 200) continue;
    EXPECT_EQ(r.json()["next_run_at"], c.next_run_at) << c.zone << " " << c.run_at;
    EXPECT_EQ(r.json()["status"], "active");
  }
  db::Session s = database_.db.session();
  // Reads the column as stored text, so that a five-digit year or a wrong format would show. The
  // three tasks planned in 9999 are checked; the one in year 1 has no plan.
  for (const db::Row& row : s.rows("SELECT next_run_at FROM scheduled_tasks WHERE next_run_at IS NOT NULL", {})) {
    EXPECT_EQ(db::as_text(db::get(row, "next_run_at")).value_or("").substr(0, 5), "9999-");
  }
  // The accepted rows: three in 9999 and one in year 1.
  EXPECT_EQ(s.query<db::ScheduledTask>().count(), 4);  // nothing stored for a refusal
}

// Three tasks cover the combinations: the member's own on their agent, the member's paused one on
// the shared agent, and a colleague's on that same shared agent.
TEST_F(ScheduledTasksApiTest, ListsAndRunsFollowTheCallersRole) {
  const std::string mine = create("user_member")["id"];
  const std::string paused = create("user_member", {{"status", "paused"}, {"agent_id", "agent_shared"}})["id"];
  const std::string theirs = create("user_other", {{"agent_id", "agent_shared"}})["id"];
  // Sorted, because the order of tasks created this close together is not what is tested here.
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& t : list) out.push_back(t["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Ids are generated, so the expected lists are sorted in the same way before comparing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string base = "/api/enterprise/scheduled-tasks?tenant_id=tenant_a";
  EXPECT_EQ(ids(as("user_member").get(base).json()), sorted({mine, paused}));
  EXPECT_EQ(ids(as("user_admin").get(base).json()), sorted({mine, paused, theirs}));
  // Two tasks use agent_shared and only one of them is paused, so both filters have to apply.
  EXPECT_EQ(ids(as("user_admin").get(base + "&agent_id=agent_shared&status=paused").json()), sorted({paused}));
  // The colleague's task on the same agent must not appear in the member's chat list.
  EXPECT_EQ(ids(as("user_member").get("/api/chat/scheduled-tasks?tenant_id=tenant_a&agent_id=agent_shared").json()),
            sorted({paused}));

  // Runs: a member sees only the runs of their own tasks, each with its task's title and status.
  for (const std::string& id : {mine, theirs}) {
    HttpResult r =
        as("user_admin").post("/api/enterprise/scheduled-tasks/" + id + "/run-now?tenant_id=tenant_a", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer is sent while the run is still going on its own thread.
    EXPECT_EQ(r.json()["status"], "running");
    EXPECT_EQ(r.json()["task_title"], "日报");
  }
  // Without this wait the status read below could still be "running".
  ASSERT_TRUE(scheduled_tasks::wait_manual_runs_ended(20s));
  Json member_runs = as("user_member").get("/api/enterprise/scheduled-tasks/runs?tenant_id=tenant_a").json();
  ASSERT_EQ(member_runs.size(), 1u);
  EXPECT_EQ(member_runs[0]["scheduled_task_id"], mine);
  // The administrator started this run, yet it is recorded for the member: the run belongs to the
  // task's user, not to whoever asked for it.
  EXPECT_EQ(member_runs[0]["user_id"], "user_member");
  EXPECT_EQ(member_runs[0]["task_status"], "active");
  EXPECT_EQ(member_runs[0]["status"], "succeeded");
  // Two runs exist by now, so a single result shows that the limit is applied.
  EXPECT_EQ(as("user_admin").get("/api/enterprise/scheduled-tasks/runs?tenant_id=tenant_a&limit=1").json().size(), 1u);
  EXPECT_EQ(as("user_admin").get("/api/enterprise/scheduled-tasks/runs?tenant_id=tenant_a").json().size(), 2u);
  EXPECT_EQ(as("user_member").get("/api/enterprise/scheduled-tasks/" + mine + "/runs?tenant_id=tenant_a").json().size(),
            1u);
}

// The task is created without a concurrency policy, so it also shows that "forbid" is what applies
// by default.
TEST_F(ScheduledTasksApiTest, ArchiveAndRunNowUnderForbid) {
  const std::string id = create("user_member")["id"];
  const std::string path = "/api/enterprise/scheduled-tasks/" + id;
  // A run still running: run now under "forbid" answers a skipped run.
  {
    db::Session s = database_.db.session();
    db::ScheduledTaskRun run;
    run.tenant_id = kTenant;
    run.scheduled_task_id = id;
    run.agent_id = "agent_own";
    run.user_id = "user_member";
    run.scheduled_for = utc_now() - 1h;
    // Written by hand with no thread behind it, so it stays "running" for the whole test and the
    // skip does not depend on timing.
    run.status = "running";
    s.insert(run);
    s.commit();
  }
  HttpResult skipped = as("user_member").post(path + "/run-now?tenant_id=tenant_a", Json::object());
  // A skip is a normal answer with its own run record, not an HTTP error.
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.json()["status"], "skipped");
  EXPECT_EQ(skipped.json()["error"], "上一轮自动任务仍在执行，已按 forbid 策略跳过本次唤醒。");

  HttpResult archived = as("user_member").del(path + "?tenant_id=tenant_a");
  ASSERT_EQ(archived.status, 200);
  EXPECT_EQ(archived.json(), (Json{{"ok", true}}));
  // Archiving keeps the row, so it can still be read.
  Json read = as("user_member").get(path + "?tenant_id=tenant_a").json();
  EXPECT_EQ(read["status"], "archived");
  EXPECT_TRUE(read["next_run_at"].is_null());
  // The unfinished run is still there, but the archived check comes first: a 400, not another
  // skipped run.
  EXPECT_EQ(outcome(as("user_member").post(path + "/run-now?tenant_id=tenant_a", Json::object())),
            "400 已删除的自动任务不能运行");
}

// Three sessions test one rule each: how far back the search goes, which of several drafts wins,
// and whose session may be marked.
TEST_F(ScheduledTasksApiTest, ChatCreateMarksTheNewestDraftMessageOfTheCallersOwnSession) {
  // Session of the member: an old draft message, then 20 newer plain replies; a second session with a fresh draft.
  auto add_session = [&](const std::string& id, const std::string& user) {
    db::ChatSession chat;
    chat.id = id;
    chat.tenant_id = kTenant;
    chat.user_id = user;
    db::Session s = database_.db.session();
    s.insert(chat);
    s.commit();
  };
  // The creation time is passed in, so the age order of the messages is exact and does not depend
  // on how fast the inserts run.
  auto add_reply = [&](const std::string& session_id, bool draft, Timestamp at) {
    db::Message m;
    m.tenant_id = kTenant;
    m.session_id = session_id;
    m.role = "assistant";
    m.content = "回复";
    if (draft) m.metadata_json = Json{{"scheduled_task_draft", {{"title", "日报"}}}};
    m.created_at = at;
    db::Session s = database_.db.session();
    s.insert(m);
    s.commit();
    return m.id;
  };
  const Timestamp t0 = utc_now() - 1h;
  add_session("session_old", "user_member");
  const std::string old_draft = add_reply("session_old", true, t0);
  // Twenty plain replies, 1 to 20 seconds after the draft, make it the 21st newest, one past the
  // search limit. With 19 it would be marked.
  for (int i = 1; i <= 20; ++i) add_reply("session_old", false, t0 + std::chrono::seconds(i));
  add_session("session_fresh", "user_member");
  const std::string older = add_reply("session_fresh", true, t0);
  const std::string newest = add_reply("session_fresh", true, t0 + 5s);
  // Newer than both drafts and without one itself, so the search has to step over it instead of
  // stopping at the latest reply.
  add_reply("session_fresh", false, t0 + 10s);
  add_session("session_theirs", "user_other");
  const std::string theirs = add_reply("session_theirs", true, t0);

  // Expects 200 for every session: a message that cannot be marked does not fail the creation.
  auto chat_create = [&](const std::string& session_id) {
    HttpResult r =
        as("user_member").post("/api/chat/scheduled-tasks", create_body({{"source_session_id", session_id}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  auto marked = [&](const std::string& message_id) {
    db::Session s = database_.db.session();
    return s.find<db::Message>(message_id)->metadata_json.contains("scheduled_task_created");
  };
  const Json created = chat_create("session_fresh");
  EXPECT_TRUE(marked(newest));
  EXPECT_FALSE(marked(older));
  {
    db::Session s = database_.db.session();
    // The marker has to hold the very task this request created, not just be present.
    EXPECT_EQ(s.find<db::Message>(newest)->metadata_json["scheduled_task_created"]["id"], created["id"]);
  }
  chat_create("session_old");
  EXPECT_FALSE(marked(old_draft));  // older than the newest 20 replies
  const Json foreign = chat_create("session_theirs");
  EXPECT_FALSE(marked(theirs));  // another user's session is never marked
  // The task is created all the same and keeps the session id as given.
  EXPECT_EQ(foreign["source_session_id"], "session_theirs");
}

// The default model configuration and the fallback reply are in place, so a model call would go
// through and be counted.
TEST_F(ScheduledTasksApiTest, DraftRouteAnswersNoDraftForAnAgentOutOfReachWithoutAModelCall) {
  // In turn: an overall agent, a colleague's unpublished one, an inactive one of the member's own,
  // and an id with no row.
  for (const char* agent_id : {"agent_overall", "agent_private", "agent_inactive", "agent_missing"}) {
    HttpResult r = as("user_member")
                       .post("/api/chat/scheduled-task-drafts", Json{{"tenant_id", kTenant},
                                                                     {"agent_id", agent_id},
                                                                     {"session_id", "session_x"},
                                                                     {"message", "每天九点汇总"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json draft = r.json();
    EXPECT_EQ(draft["should_create"], false);
    EXPECT_EQ(draft["tenant_id"], kTenant);
    EXPECT_EQ(draft["agent_id"], agent_id);
    EXPECT_EQ(draft["source_session_id"], "session_x");
    // The request sends neither a schedule nor a time zone; these are the defaults of the empty
    // draft record.
    EXPECT_EQ(draft["schedule_type"], "daily");
    EXPECT_EQ(draft["timezone"], "Asia/Shanghai");
  }
  // Covers all four requests above.
  EXPECT_EQ(model_.request_count(), 0u);
  // Naming a foreign tenant is refused outright, unlike an agent out of reach within the caller's
  // own tenant, which gets an empty draft.
  EXPECT_EQ(outcome(as("user_member")
                        .post("/api/chat/scheduled-task-drafts",
                              Json{{"tenant_id", "tenant_b"}, {"agent_id", "agent_b"}, {"message", "x"}})),
            "403 Cannot access another tenant");
}

}  // namespace scheduled_tasks_test
}  // namespace quorvia::api
