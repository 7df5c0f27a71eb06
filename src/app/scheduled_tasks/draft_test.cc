// The draft detector against the fake model: what an answer gives, and every way of giving no draft.
#include "app/scheduled_tasks/draft.h"

#include <gtest/gtest.h>

#include "app/testing/turn_fixture.h"

namespace quorvia::scheduled_tasks {
namespace {

// One fixture serves the whole test, so the count of model requests runs on from case to case. The
// table cases come first because the last part removes the model configuration they depend on.
TEST(ScheduledTaskDraftTest, ReadsTheAnswerOrGivesNoDraft) {
  testing::TurnFixture fx;
  const DraftModelAccess access{fx.settings, fx.secrets};
  db::Session db = fx.scope.session();
  // The run of blanks inside and the "。" at the end tell the two fallbacks apart: the prompt keeps
  // both, while the title has one blank and no final mark.
  const std::string message = "  每周   整理一次销售数据，发到群里。 ";
  struct Case {
    Json answer;
    Json expected;  // null: no draft
  };
  const std::vector<Case> cases = {
      {{{"should_create", true}, {"schedule_type", "weekly"}, {"schedule", {{"time", "10:00"}}}},
       {{"title", "每周 整理一次销售数据，发到群里"},
        {"prompt", "每周   整理一次销售数据，发到群里。"},
        {"schedule", {{"time", "10:00"}, {"weekdays", {0}}}},
        {"rrule", "FREQ=WEEKLY;BYDAY=MO;BYHOUR=10;BYMINUTE=0;BYSECOND=0"}}},
      {{{"should_create", "true"},
        {"title", " 销售周报 "},
        {"prompt", "整理销售数据"},
        {"schedule_type", "daily"},
        {"timezone", "Nowhere/City"},
        {"rrule", "KEEP"}},
       {{"title", "销售周报"}, {"prompt", "整理销售数据"}, {"schedule", {{"time", "09:00"}}}, {"rrule", "KEEP"}}},
      {{{"should_create", false}, {"schedule_type", "daily"}}, nullptr},
      {{{"should_create", true}, {"schedule_type", "hourly"}}, nullptr},
      {{{"should_create", true}, {"schedule_type", "once"}, {"schedule", Json::object()}}, nullptr},
      {{{"should_create", true}, {"schedule_type", "daily"}, {"schedule", {{"time", "25:00"}}}}, nullptr},
      {{{"should_create", true}, {"title", nullptr}}, nullptr},  // does not fit the answer record
  };
  for (const Case& c : cases) {
    // The reply is queued before the call, one for each case, so a detection that asked twice
    // would upset the count checked after the loop.
    fx.model.push(testing::FakeReply::text(c.answer.dump()));
    const std::optional<ScheduledTaskDraftRead> draft =
        detect_scheduled_task_draft(db, access, fx.scope.tenant_id, fx.scope.staff_a.id, fx.scope.member.id, message,
                                    std::string("session_src"), std::string("  "));
    if (c.expected.is_null()) {
      EXPECT_FALSE(draft.has_value()) << c.answer.dump();
      continue;
    }
    // The assertion stops the test here, since the lines below dereference the draft.
    ASSERT_TRUE(draft.has_value()) << c.answer.dump();
    EXPECT_TRUE(draft->should_create);
    EXPECT_EQ(draft->title, c.expected["title"]);
    EXPECT_EQ(draft->prompt, c.expected["prompt"]);
    EXPECT_EQ(draft->schedule, c.expected["schedule"]);
    EXPECT_EQ(draft->rrule, c.expected["rrule"].get<std::string>());
    EXPECT_EQ(draft->timezone, "Asia/Shanghai");
    EXPECT_EQ(draft->source_session_id, "session_src");
    EXPECT_EQ(draft->agent_id, fx.scope.staff_a.id);
  }
  // Refused answers cost one call too. This is an assertion because the next check reads the first
  // request.
  ASSERT_EQ(fx.model.request_count(), cases.size());
  // Each call asked with the default zone for the blank browser zone.
  EXPECT_NE(fx.model.requests()[0].raw_body.find("Asia/Shanghai"), std::string::npos);

  // The overall agent and a staff member without any model: no draft and no model call.
  EXPECT_FALSE(detect_scheduled_task_draft(db, access, fx.scope.tenant_id, fx.scope.overall.id, fx.scope.member.id,
                                           message, std::nullopt, std::nullopt));
  {
    // The removal is committed through a session of its own, so the detection below finds no model
    // configuration.
    db::Session s = fx.scope.session();
    s.remove(fx.model_config);
    s.commit();
  }
  EXPECT_FALSE(detect_scheduled_task_draft(db, access, fx.scope.tenant_id, fx.scope.staff_a.id, fx.scope.member.id,
                                           message, std::nullopt, std::nullopt));
  // An unchanged count shows that both refusals came before the model was asked.
  EXPECT_EQ(fx.model.request_count(), cases.size());
  EXPECT_EQ(compact_task_title(" ，。 "), "自动任务");
}

}  // namespace
}  // namespace quorvia::scheduled_tasks
