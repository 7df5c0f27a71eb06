/*
 * Checks which memories are recalled or listed, in what order, and how they are merged and
 * printed. The fixture tests write rows to a temporary database and read them back through the
 * service, while the plain tests call the free functions on records held in memory. Results are
 * compared as lists of labels, which the helper stores in the content field. Most expectations
 * rest on the fixture's rising update times: what is added last is listed first among rows with
 * the same pinned state.
 */
#include "app/memory/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/testing/temp_database.h"

namespace quorvia::memory {
namespace {

constexpr const char* kTenant = "tenant_demo";
constexpr const char* kUser = "user_1";

// Dereferences the parse result unchecked, so the text must be a valid time.
Timestamp at(const char* text) { return *timefmt::parse(text); }

// A memory whose content is its label, so a result reads as the list of labels.
db::MemoryRecord memory(std::string label, std::string kind = "fact", Json metadata = Json::object()) {
  // The id is not set here. The keyless cases below hold only if two records made this way have
  // different ids, since the id is then the reading key.
  db::MemoryRecord row;
  row.tenant_id = kTenant;
  row.user_id = kUser;
  row.kind = std::move(kind);
  row.content = std::move(label);
  row.metadata_json = std::move(metadata);
  return row;
}

std::vector<std::string> labels(const std::vector<db::MemoryRecord>& rows) {
  std::vector<std::string> out;
  for (const db::MemoryRecord& row : rows) out.push_back(row.content);
  return out;
}

class MemoryServiceTest : public ::testing::Test {
 protected:
  // The session always belongs to the test user, but its tenant can be changed to show that a
  // session of another tenant gives no ownership.
  void add_session(std::string id, std::optional<std::string> agent_id, std::string tenant = kTenant) {
    db::ChatSession session;
    session.id = std::move(id);
    session.tenant_id = std::move(tenant);
    session.user_id = kUser;
    session.agent_id = std::move(agent_id);
    s_.insert(session);
    s_.commit();
  }
  // Rows get distinct update times in the order given, the last one the newest.
  void add(std::vector<db::MemoryRecord> rows) {
    // The clock runs on across calls: the first row gets 08:00:01, and rows of a later call are
    // newer than those of an earlier one. Without distinct times the expected order would not be
    // defined.
    for (db::MemoryRecord& row : rows) {
      row.updated_at = next_ + std::chrono::seconds(1);
      next_ = row.updated_at;
      s_.insert(row);
    }
    s_.commit();
  }

  // The declaration order matters: the session is opened from the database and the service keeps a
  // pointer to the session, so each must be built after, and destroyed before, the one it uses.
  quorvia::testing::TempDatabase t_{quorvia::testing::DbSchema::kInitialized};
  db::Session s_ = t_.db.session();
  MemoryService service_{s_};
  Timestamp next_ = at("2026-03-01 08:00:00");
};

// Each case pairs a metadata value with a session so that one rule alone decides who owns the
// memory. The same rows are then read for nobody, for two staff members and for one who owns
// nothing.
TEST_F(MemoryServiceTest, RecallsForTheStaffMemberByMetadataElseBySession) {
  add_session("s_a", "agent_a");
  add_session("s_b", "agent_b");
  add_session("s_none", std::nullopt);
  add_session("s_foreign", "agent_a", "tenant_other");  // same staff id, but another tenant's session

  struct Case {
    const char* label;
    Json agent_id;  // metadata agent_id; null leaves it out
    std::optional<std::string> session_id;
  };
  const std::vector<Case> cases = {
      {"meta_a", "agent_a", std::nullopt},
      {"meta_a_padded", " agent_a\t", std::nullopt},
      {"meta_b_in_session_a", "agent_b", "s_a"},  // the metadata wins over the session
      {"session_a", nullptr, "s_a"},
      {"blank_meta_session_a", "  ", "s_a"},  // a blank agent id names nobody
      {"number_meta_session_a", 7, "s_a"},
      {"session_b", nullptr, "s_b"},
      {"session_without_agent", nullptr, "s_none"},
      {"missing_session", nullptr, "s_gone"},
      {"foreign_session", nullptr, "s_foreign"},
      {"no_session", nullptr, std::nullopt},
  };
  std::vector<db::MemoryRecord> rows;
  for (const Case& c : cases) {
    Json metadata = Json::object();
    // Null stands for a missing entry, while the blank text and the number 7 are really stored, so
    // they test the fall back to the session.
    if (!c.agent_id.is_null()) metadata["agent_id"] = c.agent_id;
    db::MemoryRecord row = memory(c.label, "fact", metadata);
    row.session_id = c.session_id;
    // Inserting at the front reverses the table. As add() makes the last row the newest, the first
    // case ends up newest and is listed first.
    rows.insert(rows.begin(), row);  // newest first in the result = the table's order
  }
  add(rows);

  // Without a staff member no ownership rule applies, so all eleven rows come back, even those
  // whose session is missing or foreign.
  const std::vector<std::string> all = labels(service_.context_memories(kTenant, kUser));
  EXPECT_EQ(all.size(), cases.size());
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser, "  ")), all);  // blank: no staff member

  // Two rows match by metadata and three through session s_a. The row in s_foreign is left out
  // although its session names agent_a, because the tenants differ.
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser, "agent_a")),
            (std::vector<std::string>{"meta_a", "meta_a_padded", "session_a", "blank_meta_session_a",
                                      "number_meta_session_a"}));
  // The first row sits in a session of agent_a, yet its metadata gives it to agent_b.
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser, "agent_b")),
            (std::vector<std::string>{"meta_b_in_session_a", "session_b"}));
  EXPECT_TRUE(service_.context_memories(kTenant, kUser, "agent_c").empty());
}

// Eight rows differ in kind, user or tenant, and each query must return only its share, newest
// first, which is the reverse of the order added.
TEST_F(MemoryServiceTest, KindsTenantAndUserScope) {
  db::MemoryRecord other_user = memory("other_user");
  other_user.user_id = "user_2";
  db::MemoryRecord other_tenant = memory("other_tenant");
  other_tenant.tenant_id = "tenant_other";
  add({memory("fact"), memory("profile", "profile"), memory("preference", "preference"),
       memory("conversation", "conversation"), memory("summary", "summary"), memory("note", "note"), other_user,
       other_tenant});

  // The recall returns the allowed kinds only; the general listing leaves out "conversation" alone.
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser)),
            (std::vector<std::string>{"preference", "profile", "fact"}));
  // The "note" kind is not on the allowed list but is still listed. De-duplication is on and
  // changes nothing, as every row left has its own kind.
  EXPECT_EQ(labels(service_.list_memories(kTenant, kUser, std::nullopt, std::nullopt, true)),
            (std::vector<std::string>{"note", "summary", "preference", "profile", "fact"}));
}

// Pinning is the first sort key and the update time the second, for the recall and the general
// listing alike.
TEST_F(MemoryServiceTest, PinnedFirstThenNewestUpdate) {
  db::MemoryRecord old_pinned = memory("old_pinned");
  old_pinned.pinned = true;
  db::MemoryRecord created_last = memory("created_last");
  created_last.created_at = at("2030-01-01 00:00:00");  // creation time does not order the list
  db::MemoryRecord new_pinned = memory("new_pinned");
  new_pinned.pinned = true;
  // The update times rise by a second per row, from 1 to 5. The pinned rows 4 and 1 come first,
  // then 5, 3 and 2, which gives the expected list below.
  add({old_pinned, created_last, memory("middle"), new_pinned, memory("newest")});

  const std::vector<std::string> expected = {"new_pinned", "old_pinned", "newest", "middle", "created_last"};
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser)), expected);
  EXPECT_EQ(labels(service_.list_memories(kTenant, kUser, std::nullopt, std::nullopt, false)), expected);
}

// Two pairs share a key and two rows have none. Each pair is settled by the query order, since the
// row met first is kept.
TEST_F(MemoryServiceTest, RecallKeepsOneMemoryPerKeyAndEveryKeylessOne) {
  db::MemoryRecord pinned_old = memory("name_pinned_old", "profile", {{"key", "preferred_name"}, {"agent_id", "a"}});
  pinned_old.pinned = true;
  add({pinned_old, memory("name_newer", "profile", {{"key", "preferred_name"}, {"agent_id", "a"}}),
       memory("tea_old", "preference", {{"key", "drink"}, {"agent_id", "a"}}),
       memory("tea_new", "preference", {{"key", "drink"}, {"agent_id", "a"}}), memory("keyless_1"),
       memory("keyless_2")});

  // The pinned name wins although the other is newer, because pinned rows sort first; of the
  // unpinned pair the newer wins. The keyless rows name no staff member and have no session, so
  // they do not belong to "a".
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser, "a")),
            (std::vector<std::string>{"name_pinned_old", "tea_new"}));
  // With no staff member asked for, both keyless rows appear, each under its own id. They are
  // newer than tea_new and so come before it.
  EXPECT_EQ(labels(service_.context_memories(kTenant, kUser)),
            (std::vector<std::string>{"name_pinned_old", "keyless_2", "keyless_1", "tea_new"}));
  // Without de-duplication (the capture's listing) every row stays.
  EXPECT_EQ(service_.list_memories(kTenant, kUser, std::nullopt, std::nullopt, false).size(), 6u);
}

// Shows that the number of rows read, not only the number returned, depends on the limit when a
// staff member is given.
TEST_F(MemoryServiceTest, LimitReadsFiveTimesAsManyRowsWhenFilteringByStaffMember) {
  std::vector<db::MemoryRecord> rows;
  rows.push_back(memory("a_sixth", "fact", {{"agent_id", "a"}}));
  rows.push_back(memory("a_fifth", "fact", {{"agent_id", "a"}}));
  for (int i = 0; i < 4; ++i) rows.push_back(memory("b_" + std::to_string(i), "fact", {{"agent_id", "b"}}));
  add(rows);  // newest first: b_3 b_2 b_1 b_0 a_fifth a_sixth

  // A limit of 1 reads five rows: the fifth is staff member a's, the sixth is out of reach.
  EXPECT_EQ(labels(service_.list_memories(kTenant, kUser, "a", 1, false)), (std::vector<std::string>{"a_fifth"}));
  // A limit of 2 reads up to ten rows, which covers all six, so both rows of "a" are found.
  EXPECT_EQ(labels(service_.list_memories(kTenant, kUser, "a", 2, false)),
            (std::vector<std::string>{"a_fifth", "a_sixth"}));
  // With no staff member nothing is filtered out, so the query reads exactly two rows.
  EXPECT_EQ(labels(service_.list_memories(kTenant, kUser, std::nullopt, 2, false)),
            (std::vector<std::string>{"b_3", "b_2"}));
  // Zero and negative limits give an empty list, with or without a staff member.
  EXPECT_TRUE(service_.list_memories(kTenant, kUser, std::nullopt, 0, false).empty());
  EXPECT_TRUE(service_.list_memories(kTenant, kUser, "a", -3, false).empty());
}

// Each case passes two rows that are equal or differ in one respect, and says whether the second
// is dropped. The rows never touch the database, so their order here is the order they are judged
// in.
TEST(MemoryRowsForRead, DropsLaterRowsWithTheSameIdentity) {
  struct Case {
    const char* name;
    db::MemoryRecord first;
    db::MemoryRecord second;
    bool merged;
  };
  // Differs from its partner in the user alone, so the user must be part of the identity.
  db::MemoryRecord other_user = memory("b", "fact", {{"key", "k"}});
  other_user.user_id = "user_2";
  // Both rows are in one session, but only the second names a staff member in its metadata, so
  // their identities differ.
  db::MemoryRecord same_session_a = memory("a", "fact", {{"key", "k"}});
  same_session_a.session_id = "s_a";
  db::MemoryRecord same_session_b = memory("b", "fact", {{"key", "k"}, {"agent_id", "agent_a"}});
  same_session_b.session_id = "s_a";
  // Equal numeric keys do not merge: a key that is not text is ignored and the ids decide. A
  // keyless summary does merge with one keyed "summary", since both have that reading key. The
  // "key trimmed" case ends in a multi-byte character, so trimming must go beyond ASCII spaces.
  const std::vector<Case> cases = {
      {"same kind and key", memory("a", "fact", {{"key", "k"}}), memory("b", "fact", {{"key", "k"}}), true},
      {"key trimmed", memory("a", "fact", {{"key", "k"}}), memory("b", "fact", {{"key", " k\xE3\x80\x80"}}), true},
      {"agent trimmed", memory("a", "fact", {{"key", "k"}, {"agent_id", "x"}}),
       memory("b", "fact", {{"key", "k"}, {"agent_id", " x "}}), true},
      {"blank agent is none", memory("a", "fact", {{"key", "k"}}),
       memory("b", "fact", {{"key", "k"}, {"agent_id", ""}}), true},
      {"other kind", memory("a", "fact", {{"key", "k"}}), memory("b", "profile", {{"key", "k"}}), false},
      {"other user", memory("a", "fact", {{"key", "k"}}), other_user, false},
      {"other agent", memory("a", "fact", {{"key", "k"}, {"agent_id", "x"}}),
       memory("b", "fact", {{"key", "k"}, {"agent_id", "y"}}), false},
      // The session's staff member does not count here: only the metadata names one.
      {"agent only by session", same_session_a, same_session_b, false},
      {"both keyless", memory("a"), memory("b"), false},
      {"blank keys", memory("a", "fact", {{"key", " "}}), memory("b", "fact", {{"key", ""}}), false},
      {"non-text keys", memory("a", "fact", {{"key", 1}}), memory("b", "fact", {{"key", 1}}), false},
      {"keyless summaries", memory("a", "summary"), memory("b", "summary"), true},
      {"summary keyed summary", memory("a", "summary"), memory("b", "summary", {{"key", "summary"}}), true},
      {"summary other key", memory("a", "summary"), memory("b", "summary", {{"key", "weekly"}}), false},
      {"metadata not an object", memory("a", "fact", Json::array({"k"})), memory("b", "fact", nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third row is keyless and must survive in every case, which shows that a dropped row does
    // not end the pass.
    const std::vector<db::MemoryRecord> kept = memory_rows_for_read({c.first, c.second, memory("tail")});
    const std::vector<std::string> expected =
        c.merged ? std::vector<std::string>{"a", "tail"} : std::vector<std::string>{"a", c.second.content, "tail"};
    EXPECT_EQ(labels(kept), expected);
  }
}

// Covers the two functions that read the staff member from metadata alone, so a record that only
// has a session names nobody.
TEST(MemoryAgent, FromMetadataOnly) {
  db::MemoryRecord in_session = memory("s");
  in_session.session_id = "s_a";
  struct Case {
    const char* name;
    db::MemoryRecord record;
    std::optional<std::string> agent;
  };
  // The literal in the first case is split in two because a hex escape takes in every hex digit
  // that follows, and the "a" of "agent_a" is one.
  const std::vector<Case> cases = {
      {"trimmed",
       memory("m", "fact",
              {{"agent_id",
                "\xC2\xA0"
                "agent_a "}}),
       "agent_a"},
      {"blank", memory("m", "fact", {{"agent_id", " \t"}}), std::nullopt},
      {"null", memory("m", "fact", {{"agent_id", nullptr}}), std::nullopt},
      {"not text", memory("m", "fact", {{"agent_id", 3}}), std::nullopt},
      {"session only", in_session, std::nullopt},
      {"metadata null", memory("m", "fact", nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_agent_id(c.record), c.agent);
    EXPECT_TRUE(memory_matches_agent(c.record, std::nullopt));
    EXPECT_TRUE(memory_matches_agent(c.record, " "));
    // Holds because every record in the table names either agent_a or nobody. A case that names
    // someone else would need its own expectation here and on the next line.
    EXPECT_EQ(memory_matches_agent(c.record, "agent_a"), c.agent.has_value());
    EXPECT_FALSE(memory_matches_agent(c.record, "agent_b"));
  }
}

// Compares the printed text as a whole, so the order of the keys is checked as well as their
// values.
TEST(MemoryRead, ShapeAndIsoTimes) {
  db::MemoryRecord row = memory("喜欢乌龙茶", "preference", {{"key", "drink"}, {"agent_id", "agent_a"}});
  row.id = "mem_1";
  row.username = "alice";
  row.session_id = "session_1";
  row.importance = 0.75;
  row.pinned = true;
  row.created_at = at("2026-03-01 08:00:00");
  // The quarter second prints as six digits, ".250000", while the whole second above prints with
  // no fraction.
  row.updated_at = at("2026-03-02 09:10:11.250000");
  EXPECT_EQ(json::dump_compact(memory_read(row)),
            R"({"id":"mem_1","tenant_id":"tenant_demo","user_id":"user_1","username":"alice",)"
            R"("session_id":"session_1","kind":"preference","content":"喜欢乌龙茶","importance":0.75,"pinned":true,)"
            R"("metadata":{"key":"drink","agent_id":"agent_a"},"created_at":"2026-03-01T08:00:00",)"
            R"("updated_at":"2026-03-02T09:10:11.250000"})");

  // The second half covers the fallbacks: unset optional fields read as null, and null metadata
  // reads as an empty object.
  db::MemoryRecord bare = memory("x");
  bare.metadata_json = nullptr;
  const Json read = memory_read(bare);
  EXPECT_TRUE(read["username"].is_null());
  EXPECT_TRUE(read["session_id"].is_null());
  EXPECT_EQ(read["metadata"], Json::object());
  EXPECT_EQ(read["pinned"], false);
}

}  // namespace
}  // namespace quorvia::memory
