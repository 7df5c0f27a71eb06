// Which index leads a query's look-up, on a fresh database (no statistics): one session's rows are found through
// the session's indexes, never the tenant's, however many rows the tenant holds.
#include "app/db/query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

// Builds the value list that where_in takes, with each literal as a std::string.
std::vector<Param> texts(std::initializer_list<const char*> values) {
  std::vector<Param> out;
  for (const char* v : values) out.emplace_back(std::string(v));
  return out;
}

// Twelve events and four messages are stored: two tenants, each with sessions s1 and s2, each
// session with three event types and one message. Both tenants use the same session ids on
// purpose: if the tenant condition were lost, s1 would count six events instead of three.
TEST(QueryPlan, ASessionsRowsAreReadThroughTheSessionsIndexAndStillOnlyTheTenants) {
  testing::TempDatabase t(testing::DbSchema::kInitialized);
  Session s = t.db.session();
  for (const char* tenant : {"t1", "t2"}) {
    for (const char* session : {"s1", "s2"}) {
      for (const char* type : {"user_message_received", "llm_call_finished", "complete"}) {
        s.insert(AgentEvent{.tenant_id = tenant, .session_id = session, .event_type = type});
      }
      s.insert(Message{.tenant_id = tenant, .session_id = session, .role = "user", .content = "hi"});
    }
  }
  // Queries do not see queued rows, so the inserts must be written before any case runs.
  s.commit();

  // Each case holds functions rather than results, so plan and count each build their query anew
  // when the loop runs.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> plan;
    std::function<std::int64_t()> count;
    const char* index;  // the index that must lead
    const char* not_index;
    std::int64_t rows;
  };
  auto events = [&] { return s.query<AgentEvent>().where("tenant_id", "t1").where("session_id", "s1"); };
  auto typed = [&](std::initializer_list<const char*> types) {
    // The type list comes on top of tenant and session, and the ordering is part of what the
    // planner weighs when it picks an index.
    return events().where_in("event_type", texts(types)).order_by("created_at").order_by_rowid();
  };
  auto messages = [&] {
    return s.query<Message>().where("tenant_id", "t1").where("session_id", "s1").order_by("created_at");
  };
  // The counter-case: with no narrower key the tenant's index must still lead, and both sessions
  // of t1 count, 2 * 3 = 6.
  auto tenant_only = [&] { return s.query<AgentEvent>().where("tenant_id", "t1").order_by("created_at"); };
  const std::vector<Case> cases = {
      {"a session's turn rows",
       [&] {
         // Only the first of the two types was inserted, so one row matches; the next two cases
         // also name one type that has no rows.
         return typed({"user_message_received", "assistant_message_created"}).plan();
       },
       [&] {
         return typed({"user_message_received", "assistant_message_created"}).count();
       },
       "ix_agent_events_session", "ix_agent_events_tenant_id", 1},
      {"a session's spans",
       [&] {
         return typed({"llm_call_finished", "knowledge_span_finished"}).plan();
       },
       [&] {
         return typed({"llm_call_finished", "knowledge_span_finished"}).count();
       },
       "ix_agent_events_session", "ix_agent_events_tenant_id", 1},
      {"a turn's terminal events",
       [&] {
         return events().where_in("event_type", texts({"complete", "error_occurred"})).plan();
       },
       [&] {
         return events().where_in("event_type", texts({"complete", "error_occurred"})).count();
       },
       "ix_agent_events_session", "ix_agent_events_tenant_id", 1},
      {"a session's events", [&] { return events().order_by("created_at").plan(); }, [&] { return events().count(); },
       "ix_agent_events_session", "ix_agent_events_tenant_id", 3},
      {"a session's messages", [&] { return messages().plan(); }, [&] { return messages().count(); },
       "ix_messages_session", "ix_messages_tenant_id", 1},
      {"a tenant's events", [&] { return tenant_only().plan(); }, [&] { return tenant_only().count(); },
       "ix_agent_events_tenant_id", "ix_agent_events_session", 6},
  };
  for (const Case& c : cases) {
    // A plan may have several steps; joined into one string, they can be searched together and
    // printed whole on failure.
    const std::string plan = text::join(c.plan(), " | ");
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << ": " << plan;
    // The other index must not appear in any step, not merely fail to come first.
    EXPECT_EQ(plan.find(c.not_index), std::string::npos) << c.name << ": " << plan;
    // The plan alone would not show a wrong result, so the count checks that the rewritten tenant
    // condition still filters.
    EXPECT_EQ(c.count(), c.rows) << c.name;
  }
}

}  // namespace
}  // namespace quorvia::db
