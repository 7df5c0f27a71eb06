// The memories routes over real HTTP: who sees whose memories (members, staff owners, administrators), the agent
// filter by metadata and by session, dedupe and search after the limit, edits and pins, and the deletes.
#include "app/api/memories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/session.h"
#include "app/testing/api_test_support.h"

namespace quorvia::api {
namespace memories_test {

constexpr const char* kTenant = "tenant_a";
constexpr const char* kAgentX = "agent_x";  // owned by user_owner
constexpr const char* kAgentY = "agent_y";

// Seeds two tenants' users, two agents and one session for each agent, then serves the memory
// routes from a live server. GoogleTest builds a new fixture object for each test, so next_ starts
// again at the same time in each. Tests write rows straight to the database with add(), act
// through HTTP as a chosen user, and check the outcome with ids() or stored().
class MemoriesApiTest : public testing::ApiTest {
 protected:
  // The rows are committed and the routes registered before the server starts, so the first
  // request already finds both.
  MemoriesApiTest() : ApiTest("memories-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member", "member"));
    s.insert(user_row("user_owner", kTenant, "member", "owner"));
    // The only user seeded here outside tenant_a. Both agents belong to tenant_a, so for this user
    // they must look as if they did not exist.
    s.insert(user_row("user_bob", "tenant_b", "member"));
    s.insert(agent(kAgentX, "user_owner"));
    // No owner: nobody but an administrator gets at other people's memories of this agent, not
    // even user_owner.
    s.insert(agent(kAgentY, ""));
    s.insert(chat_session("session_x", kAgentX));
    s.insert(chat_session("session_y", kAgentY));
    s.commit();
    register_memory_routes(app_);
    start_server();
  }

  static db::AgentProfile agent(const char* id, const std::string& owner) {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    // Without an owner the key is left out altogether, rather than stored as an empty string.
    if (!owner.empty()) a.metadata_json = {{"owner_user_id", owner}};
    return a;
  }
  static db::ChatSession chat_session(const char* id, const char* agent_id) {
    db::ChatSession c;
    c.id = id;
    c.tenant_id = kTenant;
    // Both sessions belong to user_member, so a memory tied to session_x reaches user_owner only
    // through the agent of that session.
    c.user_id = "user_member";
    c.agent_id = agent_id;
    return c;
  }

  // Rows get update times one second apart in the order added, the last the newest.
  db::MemoryRecord add(const std::string& id, const std::string& user_id, const std::string& content,
                       Json metadata = Json::object(), std::optional<std::string> session_id = std::nullopt,
                       const std::string& kind = "fact", bool pinned = false) {
    db::MemoryRecord row;
    row.id = id;
    row.tenant_id = kTenant;
    row.user_id = user_id;
    // Drops the five characters of "user_", so "user_member" gives "member". A user id shorter
    // than five characters would throw std::out_of_range.
    row.username = user_id.substr(5);
    row.kind = kind;
    row.content = content;
    row.metadata_json = std::move(metadata);
    row.session_id = std::move(session_id);
    row.pinned = pinned;
    // Stepped before use: the first row of a test gets 08:00:01, the second 08:00:02. Distinct
    // times make the newest-first order of the lists predictable.
    next_ = next_ + std::chrono::seconds(1);
    row.created_at = next_;
    row.updated_at = next_;
    db::Session s = database_.db.session();
    s.insert(row);
    s.commit();
    return row;
  }

  // Returns the ids in the order of the answer, since the tests compare order as well as content.
  // Any status but 200 records a failure and gives an empty list, so an error can't pass for an
  // expected empty answer.
  std::vector<std::string> ids(const testing::HttpResult& r) {
    std::vector<std::string> out;
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return out;
    for (const Json& item : r.json()) out.push_back(item.value("id", ""));
    return out;
  }
  // Reads through a session of its own, so it sees what the server committed rather than what the
  // answer claimed. A deleted row gives nullopt.
  std::optional<db::MemoryRecord> stored(const std::string& id) {
    db::Session s = database_.db.session();
    return s.find<db::MemoryRecord>(id);
  }

  Timestamp next_ = *timefmt::parse("2026-05-01 08:00:00");
};

using Ids = std::vector<std::string>;

// Runs one set of rows past several callers and filters. The rows cover the ways a memory relates
// to an agent: not at all (mem_m1), by metadata (mem_m_x) and by session (mem_m_sx).
TEST_F(MemoriesApiTest, WhoSeesWhichMemories) {
  add("mem_m1", "user_member", "我喜欢绿茶");
  add("mem_m_x", "user_member", "X 的事", {{"agent_id", kAgentX}});
  add("mem_m_sx", "user_member", "会话 X 的事", Json::object(), "session_x");
  add("mem_o1", "user_owner", "owner 的事", {{"agent_id", kAgentX}});
  add("mem_o_y", "user_owner", "Y 的事", {{"agent_id", kAgentY}});
  // The newest row of user_member, yet no case expects it: memories of kind "conversation" stay
  // out of the list, whoever asks.
  add("mem_conv", "user_member", "对话", Json::object(), std::nullopt, "conversation");

  struct Case {
    const char* who;
    std::string query;
    Ids expected;
  };
  // Expected ids run from newest to oldest. For the owner of X that is mem_o1 (fourth added),
  // mem_m_sx (third), mem_m_x (second). The search cases show that the term is trimmed and matched
  // without regard to case, and that a blank term filters nothing.
  const std::vector<Case> cases = {
      {"user_member", "", {"mem_m_sx", "mem_m_x", "mem_m1"}},
      {"user_member", "&user_id=user_owner", {}},  // another user's: empty, not an error
      {"user_member", "&username=owner", {}},
      {"user_member", "&user_id=user_member", {"mem_m_sx", "mem_m_x", "mem_m1"}},
      {"user_admin", "&user_id=user_owner", {"mem_o_y", "mem_o1"}},
      {"user_admin", "&username=member", {"mem_m_sx", "mem_m_x", "mem_m1"}},
      // The owner of X sees everyone's memories of X, by metadata and by session.
      {"user_owner", "&agent_id=agent_x", {"mem_o1", "mem_m_sx", "mem_m_x"}},
      // Not the owner of Y: only their own memories of Y.
      {"user_member", "&agent_id=agent_y", {}},
      {"user_owner", "&agent_id=agent_y", {"mem_o_y"}},
      {"user_member", "&agent_id=agent_x", {"mem_m_sx", "mem_m_x"}},
      {"user_member", "&q=%20%E7%BB%BF%E8%8C%B6%20", {"mem_m1"}},  // " 绿茶 "
      {"user_admin", "&q=OWNER", {"mem_o_y", "mem_o1"}},           // the username matches too
      {"user_member", "&q=%20%20", {"mem_m_sx", "mem_m_x", "mem_m1"}},
  };
  for (const Case& c : cases) {
    // Names the caller and query in a failure, as all cases share the one expectation below.
    SCOPED_TRACE(std::string(c.who) + c.query);
    EXPECT_EQ(ids(as(c.who).get("/api/enterprise/memories?tenant_id=tenant_a" + c.query)), c.expected);
  }
}

// A memory linked to an agent only by its session is answered with that agent filled into its
// metadata. The test compares the answer with the stored row to show that listing writes nothing
// back.
TEST_F(MemoriesApiTest, AgentInferenceIsInTheAnswerOnly) {
  // Added first, so it is the older of the two and comes at index 1 in both lists below.
  add("mem_sx", "user_member", "会话 X 的事", {{"key", "k"}}, "session_x");
  add("mem_meta", "user_member", "X 的事", {{"agent_id", kAgentX}});
  const Json list = as("user_owner").get("/api/enterprise/memories?tenant_id=tenant_a&agent_id=agent_x").json();
  // Stops the test on a wrong size, because the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "mem_sx");
  // Comparing the dumped text also pins the order of the keys: the stored ones first, the inferred
  // ones after them. The agent_id_source entry tells an inferred agent from a stored one, which
  // the next line shows without it.
  EXPECT_EQ(list[1]["metadata"].dump(), R"({"key":"k","agent_id":"agent_x","agent_id_source":"session"})");
  EXPECT_EQ(list[0]["metadata"].dump(), R"({"agent_id":"agent_x"})");
  EXPECT_EQ(stored("mem_sx")->metadata_json.dump(), R"({"key":"k"})");
  // Without a filter nothing is inferred.
  const Json plain = as("user_member").get("/api/enterprise/memories?tenant_id=tenant_a").json();
  EXPECT_EQ(plain[1]["metadata"].dump(), R"({"key":"k"})");
}

// The order before dedupe is mem_pinned_key, mem_nokey_2, mem_nokey_1, mem_profile_key,
// mem_old_key: the pinned row first, then by time. Dedupe keeps the first row of each kind and
// key, and the limit counts rows of this order before any are dropped.
TEST_F(MemoriesApiTest, DedupeAndSearchWorkAfterTheLimit) {
  add("mem_old_key", "user_member", "旧名字", {{"key", "preferred_name"}});
  // The blanks around the key must not matter: trimmed, it equals the key of mem_profile_key. That
  // row is newer, but the pinned one comes first and so wins.
  add("mem_pinned_key", "user_member", "置顶名字", {{"key", " preferred_name "}}, std::nullopt, "profile", true);
  add("mem_profile_key", "user_member", "新名字", {{"key", "preferred_name"}}, std::nullopt, "profile");
  add("mem_nokey_1", "user_member", "无键一");
  add("mem_nokey_2", "user_member", "无键二");
  const std::string base = "/api/enterprise/memories?tenant_id=tenant_a";
  // The pinned one leads; the profile row of the same key is dropped; rows without keys are all kept; the fact
  // row with that key is another kind and stays.
  EXPECT_EQ(ids(as("user_member").get(base)), (Ids{"mem_pinned_key", "mem_nokey_2", "mem_nokey_1", "mem_old_key"}));
  // The limit is taken before the dedupe: four rows read, one of them a duplicate, so three answered.
  EXPECT_EQ(ids(as("user_member").get(base + "&limit=4")), (Ids{"mem_pinned_key", "mem_nokey_2", "mem_nokey_1"}));
  // ... and before the search: the match beyond the limit is not found.
  EXPECT_EQ(ids(as("user_member").get(base + "&limit=2&q=%E6%97%A7")), Ids{});  // "旧"
}

// Covers the refusals with their status and detail, and at the end the two answers that do not fit
// the table.
TEST_F(MemoriesApiTest, RefusalsOfTheList) {
  struct Case {
    const char* who;
    std::string path;
    int status;
    std::string detail;  // empty: a 422
  };
  // The limits 0 and 501 lie just outside the accepted range. The last case leaves out tenant_id,
  // which is required.
  const std::vector<Case> cases = {
      {"user_member", "?tenant_id=tenant_b", 403, "Tenant mismatch"},
      {"user_bob", "?tenant_id=tenant_b&agent_id=agent_x", 404, "Agent not found"},  // another tenant's agent
      {"user_member", "?tenant_id=tenant_a&agent_id=agent_gone", 404, "Agent not found"},
      {"user_member", "?tenant_id=tenant_a&limit=0", 422, ""},
      {"user_member", "?tenant_id=tenant_a&limit=501", 422, ""},
      {"user_member", "", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const testing::HttpResult r = as(c.who).get("/api/enterprise/memories" + c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  // An administrator's filter on an unknown staff member is just a filter.
  EXPECT_EQ(ids(as("user_admin").get("/api/enterprise/memories?tenant_id=tenant_a&agent_id=agent_gone")), Ids{});
  // A bare client instead of as(), so the request comes without a signed-in user.
  EXPECT_EQ(testing::TestClient(server_->port()).get("/api/enterprise/memories?tenant_id=tenant_a").status, 401);
}

// Follows one memory through a pin, a content edit and two refused edits. The steps build on each
// other: the pin set first must survive the edit.
TEST_F(MemoriesApiTest, EditCutsMarksAndKeepsUpdatedAtForAPin) {
  const db::MemoryRecord row = add("mem_1", "user_member", "原文", {{"key", "k"}});
  const std::string path = "/api/enterprise/memories/mem_1?tenant_id=tenant_a";

  testing::HttpResult pinned = as("user_member").patch(path, Json{{"pinned", true}});
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.json()["pinned"], true);
  // A pin alone is not an edit: the time stays as add() set it, and the next check shows that no
  // user_edited mark appears.
  EXPECT_EQ(stored("mem_1")->updated_at, row.updated_at);
  EXPECT_EQ(stored("mem_1")->metadata_json.dump(), R"({"key":"k"})");

  std::string long_text;
  // Each of these characters takes three bytes in UTF-8, so the text is 4500 bytes long. A limit
  // counted in bytes would leave far fewer than the 1200 characters expected below.
  for (int i = 0; i < 1500; ++i) long_text += "字";
  testing::HttpResult edited = as("user_member").patch(path, Json{{"content", "  " + long_text + "  "}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  const db::MemoryRecord after = *stored("mem_1");
  EXPECT_EQ(text::length(after.content), 1200u);
  // The mark is added to the metadata and the existing key stays.
  EXPECT_EQ(after.metadata_json.dump(), R"({"key":"k","user_edited":true})");
  EXPECT_GT(after.updated_at, row.updated_at);
  EXPECT_TRUE(after.pinned);
  EXPECT_EQ(edited.json()["content"], after.content);

  // U+3000 is the ideographic space. It counts as blank like the ASCII spaces around it, so
  // nothing is left of the content.
  testing::HttpResult blank = as("user_member").patch(path, Json{{"content", " \u3000 "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["detail"], "Memory content cannot be empty");
  EXPECT_EQ(as("user_member").patch(path, Json{{"pinned", "maybe"}}).status, 422);
}

// Tries the same edit as different callers. One's own memory needs no agent lookup, so the
// vanished agent_gone doesn't stop user_member, while user_owner gets a 404 for that agent.
TEST_F(MemoriesApiTest, WhoMayWriteAMemory) {
  add("mem_member_x", "user_member", "会话 X", Json::object(), "session_x");
  add("mem_member_y", "user_member", "Y 的事", {{"agent_id", kAgentY}});
  add("mem_member_gone", "user_member", "不存在的员工", {{"agent_id", "agent_gone"}});
  add("mem_conv", "user_member", "对话", Json::object(), std::nullopt, "conversation");
  struct Case {
    const char* who;
    const char* memory;
    int status;
    const char* detail;
  };
  // The cases share the rows and run in order, so an accepted edit stays in place for the later
  // ones. A conversation row answers 404 even to its own user, just like an id that does not
  // exist.
  const std::vector<Case> cases = {
      {"user_member", "mem_conv", 404, "Memory not found"},
      {"user_member", "mem_none", 404, "Memory not found"},
      {"user_owner", "mem_member_y", 403, "Cannot manage this memory"},
      {"user_owner", "mem_member_gone", 404, "Agent not found"},
      {"user_owner", "mem_member_x", 200, ""},  // the owner of the session's staff member
      {"user_admin", "mem_member_y", 200, ""},
      {"user_member", "mem_member_gone", 200, ""},  // one's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.memory);
    const testing::HttpResult r = as(c.who).patch(
        std::string("/api/enterprise/memories/") + c.memory + "?tenant_id=tenant_a", Json{{"content", "改了"}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  EXPECT_EQ(stored("mem_member_y")->content, "改了");  // the administrator's edit
  // The memory exists and belongs to the caller, but the tenant in the query is not the caller's,
  // and that alone refuses the request.
  EXPECT_EQ(as("user_member").patch("/api/enterprise/memories/mem_member_x?tenant_id=tenant_b", Json::object()).status,
            403);
}

// The deletes run one after another on the same rows, so each count depends on what the earlier
// steps left behind.
TEST_F(MemoriesApiTest, DeletesOneAndTheCallersOwn) {
  add("mem_x", "user_member", "X", {{"agent_id", kAgentX}});
  add("mem_sx", "user_member", "会话 X", Json::object(), "session_x");
  add("mem_y", "user_member", "Y", {{"agent_id", kAgentY}});
  add("mem_plain", "user_member", "无员工");
  add("mem_conv", "user_member", "对话", Json::object(), std::nullopt, "conversation");
  add("mem_other", "user_owner", "别人的", {{"agent_id", kAgentX}});

  testing::HttpResult mine_x = as("user_member").del("/api/enterprise/memories/me?tenant_id=tenant_a&agent_id=agent_x");
  ASSERT_EQ(mine_x.status, 200) << mine_x.body;
  // The two are mem_x, by its metadata, and mem_sx, by its session. mem_other concerns the same
  // agent but belongs to user_owner, so it must survive.
  EXPECT_EQ(mine_x.json().dump(), R"({"deleted":2})");
  EXPECT_FALSE(stored("mem_x"));
  EXPECT_FALSE(stored("mem_sx"));
  EXPECT_TRUE(stored("mem_other"));

  EXPECT_EQ(as("user_member").del("/api/enterprise/memories/me?tenant_id=tenant_b").status, 403);
  testing::HttpResult mine = as("user_member").del("/api/enterprise/memories/me?tenant_id=tenant_a");
  // What remained of the caller's own was mem_y and mem_plain. The count of 2 also shows that the
  // refused request before it deleted nothing and that the conversation row isn't counted.
  EXPECT_EQ(mine.json().dump(), R"({"deleted":2})");
  EXPECT_TRUE(stored("mem_conv"));

  EXPECT_EQ(as("user_member").del("/api/enterprise/memories/mem_other?tenant_id=tenant_a").status, 403);
  testing::HttpResult one = as("user_owner").del("/api/enterprise/memories/mem_other?tenant_id=tenant_a");
  EXPECT_EQ(one.json().dump(), R"({"deleted":1})");
  EXPECT_FALSE(stored("mem_other"));
  // The conversation row is still stored, as checked above, but this route treats it as not found.
  EXPECT_EQ(as("user_member").del("/api/enterprise/memories/mem_conv?tenant_id=tenant_a").status, 404);
}

}  // namespace memories_test
}  // namespace quorvia::api
