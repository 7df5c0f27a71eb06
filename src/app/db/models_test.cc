/*
 * These tests pin how the model structs behave on their own and how they look once stored. One
 * builds structs without a database and checks their defaults. Another writes rows through one
 * session, commits, and compares what a second session reads back. The last reads the stored
 * columns with plain SQL, then damages a row to see how loading copes. Each test that needs a
 * database makes its own temporary one with the schema in place, so no rows pass between them.
 */
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "app/db/models/all.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

using testing::DbSchema;
using testing::TempDatabase;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals known to parse. Both
// "2026-03-04 05:06:07" and a form with six fraction digits are used here.
Timestamp at(const char* stored) { return *timefmt::parse(stored); }

// "YYYY-MM-DD HH:MM:SS.ffffff"
bool has_stored_form(const std::string& s) {
  // A 'd' stands for one digit and any other character for itself, 26 characters in all. Only the
  // form is checked: a month of 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  // Equal lengths keep shape[i] in range below, and already reject a date-time without fraction,
  // which has 19 characters.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(DbModels, ProgramSideDefaults) {
  User u;
  EXPECT_EQ(u.role, "member");
  EXPECT_TRUE(u.id.starts_with("user_"));
  // Five characters of "user_" plus 16 generated ones, 21 in all.
  EXPECT_EQ(u.id.size(), 5u + 16u);
  EXPECT_FALSE(u.display_name.has_value());

  ModelConfig m;
  EXPECT_DOUBLE_EQ(m.temperature, 0.2);
  EXPECT_EQ(m.max_output_tokens, 8192);
  EXPECT_TRUE(m.enabled);
  EXPECT_FALSE(m.is_default);
  EXPECT_EQ(m.provider, "openai_compatible");
  EXPECT_EQ(m.extra_body_json, Json::object());

  ChatSession s;
  EXPECT_TRUE(s.id.starts_with("session_"));
  EXPECT_EQ(s.slots_json, Json::object());
  EXPECT_EQ(s.context_state_json, Json::object());
  EXPECT_EQ(s.skill_stack_json, Json::array());
  EXPECT_EQ(s.pending_tasks_json, Json::array());
  EXPECT_EQ(s.knowledge_context_json, Json::array());
  EXPECT_TRUE(s.resume_after_answer_json.is_null());
  EXPECT_TRUE(s.awaiting_input_json.is_null());
  EXPECT_EQ(s.status, "active");

  // Taken before the Tool is built, so created_at must fall between this moment and five seconds
  // later; the default is thus the time of construction, not a fixed value.
  Timestamp before = utc_now();
  Tool tool;
  EXPECT_GE(tool.created_at, before);
  EXPECT_LE(tool.created_at - before, 5s);
  EXPECT_EQ(tool.bucket, "未分桶");
  EXPECT_EQ(MCPServer{}.bucket, "MCP 工具");
  EXPECT_EQ(ScheduledTask{}.timezone, "Asia/Shanghai");
  EXPECT_EQ(AgentSkillBranchVersion{}.sync_state, "diverged");
  EXPECT_EQ(MockOrder{}.currency, "CNY");
  // Unlike User and ChatSession above, these two get no generated id: it stays empty until the
  // caller sets it.
  EXPECT_TRUE(MockOrder{}.order_id.empty());
  EXPECT_TRUE(Tenant{}.id.empty());
}

TEST(DbModels, EveryColumnTypeRoundTrips) {
  TempDatabase t(DbSchema::kInitialized);
  Session w = t.db.session();

  ScheduledTask task;
  task.tenant_id = "tenant_demo";
  task.agent_id = "agent_1";
  task.created_by_user_id = "user_1";
  task.title = "每日报告 🚀";
  task.prompt = "总结一下\n\"引号\" and \\ backslash";
  task.max_runs = 7;
  // A fraction with six different digits shows up any rounding to milliseconds; the .000001 of
  // created_at below shows up lost leading zeros.
  task.next_run_at = at("2026-12-15 06:43:09.123456");
  task.end_at = std::nullopt;
  task.run_count = -3;
  // The first key would sort last by bytes, after "days" and "nested", so finding it first after
  // loading proves insertion order was kept.
  task.schedule_json = Json{{"时间", "08:00"}, {"days", {1, 2, 3}}, {"nested", {{"x", nullptr}}}};
  task.created_at = at("2026-01-02 03:04:05.000001");

  MemoryRecord mem;
  mem.tenant_id = "tenant_demo";
  mem.user_id = "user_1";
  mem.content = "喜欢绿茶";
  // 0.875 and the 0.25 below are exact in binary, so a difference after loading cannot be blamed
  // on decimal rounding.
  mem.importance = 0.875;
  mem.pinned = true;

  MessageFeedback fb;
  fb.tenant_id = "tenant_demo";
  fb.session_id = "s";
  fb.message_id = "m";
  fb.user_id = "u";
  fb.rating = "down";
  fb.analysis_confidence = 0.25;
  MessageFeedback fb_null = fb;
  // The copy carries the id of fb, and two rows cannot share a primary key.
  fb_null.id = new_id("fb");
  fb_null.user_id = "u2";
  fb_null.analysis_confidence.reset();

  ChatSession cs;
  cs.tenant_id = "tenant_demo";
  cs.awaiting_input_json = Json{{"fields", Json::array({"订单号"})}};

  w.insert(task);
  w.insert(mem);
  w.insert(fb);
  w.insert(fb_null);
  w.insert(cs);
  w.commit();

  Session r = t.db.session();
  auto task2 = r.find<ScheduledTask>(task.id);
  ASSERT_TRUE(task2.has_value());
  EXPECT_EQ(task2->title, task.title);
  EXPECT_EQ(task2->prompt, task.prompt);
  // Never set above, so it must come back as absent and not as an empty string.
  EXPECT_EQ(task2->description, std::nullopt);
  EXPECT_EQ(task2->max_runs, 7);
  EXPECT_EQ(task2->next_run_at, task.next_run_at);
  EXPECT_EQ(task2->end_at, std::nullopt);
  EXPECT_EQ(task2->run_count, -3);
  EXPECT_EQ(task2->schedule_json, task.schedule_json);
  EXPECT_EQ(task2->schedule_json.begin().key(), "时间");  // key order kept
  EXPECT_EQ(task2->created_at, task.created_at);
  EXPECT_EQ(task2->updated_at, task.updated_at);

  auto mem2 = r.find<MemoryRecord>(mem.id);
  ASSERT_TRUE(mem2.has_value());
  EXPECT_DOUBLE_EQ(mem2->importance, 0.875);
  EXPECT_TRUE(mem2->pinned);
  EXPECT_EQ(mem2->kind, "conversation");
  EXPECT_EQ(mem2->username, std::nullopt);

  EXPECT_EQ(r.find<MessageFeedback>(fb.id)->analysis_confidence, 0.25);
  EXPECT_EQ(r.find<MessageFeedback>(fb_null.id)->analysis_confidence, std::nullopt);

  auto cs2 = r.find<ChatSession>(cs.id);
  ASSERT_TRUE(cs2.has_value());
  EXPECT_EQ(cs2->awaiting_input_json, cs.awaiting_input_json);
  // Null and an empty array stay distinct: this field was left null, the next one left at its
  // empty array.
  EXPECT_TRUE(cs2->resume_after_answer_json.is_null());
  EXPECT_EQ(cs2->skill_stack_json, Json::array());
}

TEST(DbModels, StoredForms) {
  TempDatabase t(DbSchema::kInitialized);
  Session s = t.db.session();
  AgentProfile a;
  a.tenant_id = "t";
  a.name = "客服";
  a.is_overall = true;
  a.metadata_json = Json{{"owner_user_id", "用户"}, {"published_to_gallery", true}};
  a.created_at = at("2026-03-04 05:06:07");
  ChatSession cs;
  cs.tenant_id = "t";
  s.insert(a);
  s.insert(cs);
  s.commit();

  // typeof reports SQLite's own storage class, which shows that the bool is stored as an integer
  // and not as text.
  auto row = s.rows(
                  "SELECT created_at, updated_at, is_overall, typeof(is_overall) AS t, metadata_json "
                  "FROM agent_profiles WHERE id = ?",
                  {a.id})
                 .at(0);
  // The missing fraction is padded to six zeros. With one fixed width, comparing the stored texts
  // also compares the times.
  EXPECT_EQ(as_text(get(row, "created_at")), "2026-03-04 05:06:07.000000");
  EXPECT_TRUE(has_stored_form(*as_text(get(row, "updated_at")))) << *as_text(get(row, "updated_at"));
  EXPECT_EQ(as_text(get(row, "t")), "integer");
  EXPECT_EQ(as_int(get(row, "is_overall")), 1);
  EXPECT_EQ(as_text(get(row, "metadata_json")), R"({"owner_user_id":"用户","published_to_gallery":true})");
  auto cs_row = s.rows("SELECT awaiting_input_json, slots_json FROM sessions WHERE id = ?", {cs.id}).at(0);
  // A null JSON value becomes SQL NULL, while an empty object is stored as the text {}.
  EXPECT_TRUE(is_null(get(cs_row, "awaiting_input_json")));
  EXPECT_EQ(as_text(get(cs_row, "slots_json")), "{}");

  // Rows written by raw SQL may hold a date-time without fraction; unreadable JSON reads as null.
  s.execute("UPDATE agent_profiles SET updated_at = '2025-05-06 07:08:09', metadata_json = '{broken' WHERE id = ?",
            {a.id});
  auto back = s.find<AgentProfile>(a.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->updated_at, at("2025-05-06 07:08:09.000000"));
  // The column reads as null, not as its default, and the rest of the row still loads, as the name
  // shows.
  EXPECT_TRUE(back->metadata_json.is_null());
  EXPECT_EQ(back->name, "客服");
}

}  // namespace
}  // namespace quorvia::db
