/*
 * Checks, against a temporary database, which turn keys record adds to a payload, in what order
 * they land, and when the queued rows can be seen. One test runs a table of payloads and bindings
 * through a single record call each. The others follow the queue on the session: through a commit
 * seen by a second session, through a rollback, and after a refused payload.
 */
#include "app/observability/event_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/testing/temp_database.h"

namespace quorvia::observability {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each gets its own TempDatabase and
  // the counts of 0 below are not disturbed by rows of another test.
  quorvia::testing::TempDatabase t_{quorvia::testing::DbSchema::kInitialized};
};

struct TurnKeysCase {
  const char* name;
  std::optional<std::string> turn_id;
  std::optional<std::string> client_turn_id;
  Json payload;
  Json expected;  // compared by its compact dump, so key order counts
};

TEST_F(EventLogTest, AddsTurnKeysWhereAbsentInOrder) {
  const std::vector<TurnKeysCase> cases = {
      {"both bound, trimmed", " turn_1 ", "\tct_1\n", Json{{"a", 1}},
       Json{{"a", 1}, {"turn_id", "turn_1"}, {"user_message_id", "turn_1"}, {"client_turn_id", "ct_1"}}},
      {"present keys kept", "turn_1", "ct_1", Json{{"turn_id", "mine"}, {"x", 2}},
       Json{{"turn_id", "mine"}, {"x", 2}, {"user_message_id", "turn_1"}, {"client_turn_id", "ct_1"}}},
      {"every key present", "turn_1", "ct_1", Json{{"client_turn_id", "c"}, {"user_message_id", "u"}, {"turn_id", "t"}},
       Json{{"client_turn_id", "c"}, {"user_message_id", "u"}, {"turn_id", "t"}}},
      {"no client turn", "turn_1", std::nullopt, Json{{"a", 1}},
       Json{{"a", 1}, {"turn_id", "turn_1"}, {"user_message_id", "turn_1"}}},
      {"blanks bind none (U+3000, U+00A0)", " \xE3\x80\x80", "\xC2\xA0", Json{{"a", 1}}, Json{{"a", 1}}},
      {"nothing bound, null payload", std::nullopt, std::nullopt, Json(nullptr), Json::object()},
  };
  for (const TurnKeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    db::Session session = t_.db.session();
    EventLog log(session);
    log.bind_turn("earlier", "earlier");  // a new bind replaces the old one
    // Has to clear "earlier" as well as set new ids: the case with nothing bound expects an empty
    // object, which an id left over from the first bind would spoil.
    log.bind_turn(c.turn_id, c.client_turn_id);
    const Json before = c.payload;
    db::AgentEvent row = log.record("tenant_demo", "session_1", "stream_status", c.payload);
    EXPECT_EQ(json::dump_compact(row.payload_json), json::dump_compact(c.expected));
    EXPECT_EQ(c.payload, before);  // the caller's object is not changed
  }
}

TEST_F(EventLogTest, RecordQueuesWithoutCommitAndStoresKeyOrder) {
  db::Session writer = t_.db.session();
  db::Session reader = t_.db.session();
  EventLog log(writer);
  log.bind_turn("turn_1", "ct_1");
  db::AgentEvent row = log.record("tenant_demo", "session_1", "delta", Json{{"z", 1}, {"a", "文"}});
  // rfind with position 0 can match only at the very start, so this tests for the prefix.
  EXPECT_EQ(row.id.rfind("evt_", 0), 0u);
  EXPECT_EQ(row.tenant_id, "tenant_demo");
  EXPECT_EQ(row.session_id, "session_1");
  EXPECT_EQ(row.event_type, "delta");
  EXPECT_FALSE(writer.in_write_transaction());
  EXPECT_EQ(writer.pending_count(), 1u);
  // The second session sees no row while the event is merely queued on the writer; after the
  // commit below it finds the row by the id that record returned.
  EXPECT_EQ(reader.query<db::AgentEvent>().count(), 0);

  writer.commit();
  std::optional<db::AgentEvent> stored = reader.find<db::AgentEvent>(row.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::dump_compact(stored->payload_json),
            R"({"z":1,"a":"文","turn_id":"turn_1","user_message_id":"turn_1","client_turn_id":"ct_1"})");
}

TEST_F(EventLogTest, RolledBackSessionLosesItsEvents) {
  db::Session writer = t_.db.session();
  EventLog log(writer);
  log.record("tenant_demo", "session_1", "delta", Json::object());
  writer.rollback();
  // Committing after the rollback shows that the event was dropped, not just held back: a row
  // still in the queue would be written here and make the count 1.
  writer.commit();
  EXPECT_EQ(t_.db.session().query<db::AgentEvent>().count(), 0);
}

TEST_F(EventLogTest, NonObjectPayloadIsRefused) {
  db::Session session = t_.db.session();
  EventLog log(session);
  EXPECT_THROW(log.record("t", "s", "delta", Json::array({1})), std::invalid_argument);
  // The payload check throws before the insert, so a refused event leaves nothing behind in the
  // queue.
  EXPECT_EQ(session.pending_count(), 0u);
}

}  // namespace
}  // namespace quorvia::observability
