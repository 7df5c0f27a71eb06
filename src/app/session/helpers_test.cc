/*
 * Checks public_session from both sides: a filled row must give exactly the expected JSON, and
 * null, empty or misshapen columns must give empty values that still pass the record's own
 * validation.
 */
#include "app/session/helpers.h"

#include <gtest/gtest.h>

#include "app/common/record.h"

namespace quorvia::session {
namespace {

TEST(PublicSessionTest, CopiesTheRowInTheClientOrder) {
  db::ChatSession row;
  row.id = "session_0123456789abcdef";
  row.tenant_id = "tenant_demo";
  row.user_id = "user_1";
  row.agent_id = "agent_1";
  row.title = "退货咨询";
  row.active_skill_id = "skill_return";
  row.active_step_id = "collect_order";
  // The underscore slot must come through, since the view does no filtering of slot names.
  row.slots_json = Json::parse(R"({"order_id": "A1", "_handoff_id": "handoff_1"})");
  row.pending_tasks_json = Json::parse(R"([{"id": "task_1", "status": "queued"}])");
  row.awaiting_input_json = Json::parse(R"({"slot": "phone"})");
  row.knowledge_context_json = Json::parse(R"([{"kref": "kref_1"}])");
  // This column has no counterpart in SessionPublic, so any trace of it in the output would break
  // the comparison below.
  row.context_state_json = Json::parse(R"({"not": "shown"})");
  row.summary = "用户要退货";
  row.last_agent_question = "请提供手机号";
  row.status = "handoff";

  const Json expected = Json::parse(R"({
    "session_id": "session_0123456789abcdef", "tenant_id": "tenant_demo", "user_id": "user_1",
    "agent_id": "agent_1", "title": "退货咨询", "active_skill_id": "skill_return", "active_step_id": "collect_order",
    "slots": {"order_id": "A1", "_handoff_id": "handoff_1"},
    "pending_tasks": [{"id": "task_1", "status": "queued"}],
    "awaiting_input": {"slot": "phone"},
    "knowledge_context": [{"kref": "kref_1"}],
    "summary": "用户要退货", "last_agent_question": "请提供手机号", "status": "handoff"
  })");
  // Comparing the dumped text makes key order count as well as the values; the order comes from
  // SessionPublic::fields.
  EXPECT_EQ(rec::to_json(public_session(row)).dump(), expected.dump());
}

TEST(PublicSessionTest, EmptyOrMisshapenColumnsReadAsEmpty) {
  struct Case {
    const char* name;
    Json slots, pending, awaiting, knowledge;
  };
  // The four values of a case are slots, pending, awaiting and knowledge, in that order.
  const std::vector<Case> cases = {
      {"null columns", Json(nullptr), Json(nullptr), Json(nullptr), Json(nullptr)},
      {"empty columns", Json::object(), Json::array(), Json(nullptr), Json::array()},
      {"wrong shapes", Json::array({1}), Json::object(), Json::array(), Json("text")},
  };
  for (const Case& c : cases) {
    db::ChatSession row;
    row.tenant_id = "t";
    row.slots_json = c.slots;
    row.pending_tasks_json = c.pending;
    row.awaiting_input_json = c.awaiting;
    row.knowledge_context_json = c.knowledge;
    const SessionPublic view = public_session(row);
    EXPECT_EQ(view.slots, Json::object()) << c.name;
    EXPECT_TRUE(view.pending_tasks.empty()) << c.name;
    // For awaiting_input the empty value is nullopt, unlike slots, where it is {}.
    EXPECT_EQ(view.awaiting_input, std::nullopt) << c.name;
    EXPECT_TRUE(view.knowledge_context.empty()) << c.name;
    // public_session copies row.status over the record's own default, so this "active" is the
    // initial value of db::ChatSession.
    EXPECT_EQ(view.status, "active") << c.name;
    // The view always validates as the record the client reads.
    std::vector<rec::ValidationIssue> issues;
    SessionPublic back;
    EXPECT_TRUE(rec::from_json(rec::to_json(view), back, issues)) << c.name;
  }

  db::ChatSession mixed;
  // Only the first of the three items is an object.
  mixed.pending_tasks_json = Json::parse(R"([{"id": "task_1"}, "stray", 3])");
  ASSERT_EQ(public_session(mixed).pending_tasks.size(), 1u) << "items that are no objects are left out";
}

}  // namespace
}  // namespace quorvia::session
