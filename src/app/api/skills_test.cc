// The skills routes over real HTTP: check orders and rights per scope, the unknown-tool guard, allow-lists across
// the gallery row and staff branches (and their two concurrency faults), snapshots and branch versions, deletes in
// their three senses, invalid stored content and the statistics of the read records.
#include "app/api/skills.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/api/skills_test_support.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/skills.h"
#include "app/skills/skill_schema.h"

namespace quorvia::api {
namespace {

using namespace skills_test;
using testing::HttpResult;

// Drives the skills routes on a live server and checks both the replies and the rows they leave. A
// test builds its state through create, update and act, then compares replies through outcome,
// which folds status and detail text into one string. Where no route shows or accepts a state, the
// test opens its own database session, as skill_row and plant_skill do, and planted rows must be
// committed before the next request can see them. The server starts in the constructor, so
// options_ keeps the fixture's defaults in these tests.
class SkillsApiTest : public SkillsApiFixture {
 protected:
  SkillsApiTest() { serve(); }

  // Uses a fresh session, so it sees what the server has committed. The result is empty when there
  // is no row; a caller that dereferences it at once relies on the skill existing.
  std::optional<db::Skill> skill_row(const std::string& skill_id) {
    db::Session s = database_.db.session();
    return s.query<db::Skill>().where("tenant_id", kTenant).where("skill_id", skill_id).first();
  }
  // Ids keep the order of the reply, and tests compare that order too. The status is checked with
  // EXPECT because ASSERT needs a void function.
  std::vector<std::string> listed(const char* who, const std::string& agent_id = "") {
    HttpResult r = as(who).get("/api/enterprise/skills" + scope(agent_id));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    for (const Json& item : r.json()) ids.push_back(item["skill_id"].get<std::string>());
    return ids;
  }
  // A skill row stored as a seed would store it: no allow-list sync, in the gallery.
  void plant_skill(const std::string& skill_id, const Json& content, const std::string& status = "published") {
    db::Session s = database_.db.session();
    db::Skill row;
    row.tenant_id = kTenant;
    row.skill_id = skill_id;
    row.name = skill_id;
    // The version column is left at the model's default, whatever version the content names; the
    // snapshot test relies on that difference.
    row.content_json = content;
    row.status = status;
    s.insert(row);
    // Row and gallery binding land in one commit, so a request cannot see the skill without its
    // place in the gallery.
    agents::ensure_open_gallery_binding(s, kTenant, agents::kResourceSkill, row.id, agents::kBindingActive);
    s.commit();
  }
};

// The refusal text tells which check fired, so a request that breaks several rules at once shows
// which is tested first: rights, then the id, then the tools.
TEST_F(SkillsApiTest, CreateChecksRightsBeforeTheIdAndTheToolGuard) {
  // A draft is enough to take the id, for published creates and staff creates alike.
  ASSERT_EQ(create(kAdmin, card("taken"), "draft").status, 200);
  struct Case {
    const char* who;
    std::string agent_id;
    Json content;
    std::string status;
    std::string tenant;
    std::string expected;
  };
  // The first row breaks three rules, with a member publishing a taken id that calls an unknown
  // tool, yet only the rights are reported. From the administrator the same content gets as far as
  // the 409, still ahead of the 422. In the last row the tools are sent as z_tool, a_tool and must
  // be named in sorted order.
  const std::vector<Case> cases = {
      // a member learns nothing about gallery ids or tool names
      {kMember, "", card("taken", {"ghost"}), "published", kTenant,
       "403 Only administrator can manage tenant settings"},
      {kOwner, kOverall, card("taken"), "draft", kTenant, "403 Only administrator can manage overall agent"},
      {kMember, kStaff, card("taken"), "draft", kTenant, "403 Only the creator or administrator can manage this staff"},
      {kAdmin, "agent_nope", card("fresh"), "draft", kTenant, "404 Agent not found"},
      {kAdmin, "", card("fresh"), "draft", "tenant_b", "403 Tenant mismatch"},
      {kAdmin, "", card("taken", {"ghost"}), "published", kTenant, "409 Skill ID already exists for this tenant"},
      {kOwner, kStaff, card("taken"), "draft", kTenant, "409 Skill ID already exists for this tenant"},
      {kAdmin, "", card("fresh", {"z_tool", "a_tool"}), "published", kTenant,
       "422 SOP references tools that do not exist: a_tool, z_tool. Create these tools first, or remove the "
       "matching call_tool actions."},
  };
  for (const Case& c : cases) {
    HttpResult r = as(c.who).post("/api/enterprise/skills" + (c.agent_id.empty() ? "" : "?agent_id=" + c.agent_id),
                                  {{"tenant_id", c.tenant}, {"content", c.content}, {"status", c.status}});
    EXPECT_EQ(outcome(r), c.expected) << c.who << " " << c.agent_id;
  }
  // Three of the refused cases used this id, so a row here would mean that a refusal had still
  // stored something.
  EXPECT_FALSE(skill_row("fresh"));
  Json broken = card("broken");
  // The card goes in as a draft and is still refused: a draft is excused from the tool check, not
  // from being a valid graph.
  broken["start_node_id"] = "nowhere";
  EXPECT_EQ(create(kAdmin, broken).status, 422);
  // A draft may call tools that do not exist yet; a bare call_tool names none.
  EXPECT_EQ(outcome(create(kAdmin, card("drafted", {"ghost"}), "draft")), "200");
  // card() turns the star into a bare call_tool action, so publishing passes although the tenant
  // has no tools.
  EXPECT_EQ(outcome(create(kAdmin, card("any_tool", {"*"}), "published")), "200");
}

TEST_F(SkillsApiTest, ReadRightsAndScopes) {
  ASSERT_EQ(create(kAdmin, card("gallery_skill"), "published").status, 200);
  ASSERT_EQ(create(kOwner, card("own_skill"), "published", kStaff).status, 200);
  // The two scopes do not mix: the private skill is missing from the gallery list, and the staff
  // list does not add the gallery skill, for which no staff branch was made.
  EXPECT_EQ(listed(kMember), std::vector<std::string>{"gallery_skill"});
  EXPECT_EQ(listed(kOwner, kStaff), std::vector<std::string>{"own_skill"});
  // an archived staff member reads as the gallery
  EXPECT_EQ(listed(kOwner, kArchived), std::vector<std::string>{"gallery_skill"});
  EXPECT_EQ(outcome(as(kMember).get("/api/enterprise/skills" + scope(kAdminStaff))), "403 Cannot access this staff");
  EXPECT_EQ(outcome(as(kMember).get("/api/enterprise/skills" + scope("agent_nope"))), "404 Agent not found");
  // user_b is an administrator, but of another tenant, so the role does not help.
  EXPECT_EQ(outcome(as("user_b").get("/api/enterprise/skills" + scope())), "403 Tenant mismatch");
  // Without agent_id the read looks in the gallery, so even the owner gets a 404 for the private
  // skill.
  EXPECT_EQ(outcome(as(kOwner).get(skill_path("own_skill"))), "404 Skill not found");
  HttpResult own = as(kOwner).get(skill_path("own_skill", "", kStaff));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["agent_id"], kStaff);
  EXPECT_EQ(own.json()["branch_status"], "active");
  EXPECT_EQ(own.json()["metadata"]["scope"], "agent_private");
  // the draft route refuses staff scopes even to an administrator
  EXPECT_EQ(outcome(act(kAdmin, "own_skill", "draft", kStaff)), "403 Only overall SOPs can be moved to draft");
  // a skill private to one staff member is not there for another
  EXPECT_EQ(outcome(act(kAdmin, "own_skill", "publish", kAdminStaff)), "404 Skill not visible to this agent");
}

TEST_F(SkillsApiTest, PublishGuardsToolsAndAllowListsFollowEveryLiveVariant) {
  ASSERT_EQ(create(kAdmin, card("refund", {"refund_api"}), "draft").status, 200);
  // The draft was stored with its missing tool; the check comes at publish, and the same skill can
  // be published once the tool exists.
  EXPECT_EQ(outcome(act(kAdmin, "refund", "publish")),
            "422 SOP references tools that do not exist: refund_api. Create these tools first, or remove the matching "
            "call_tool actions.");
  add_tool("refund_api");
  add_tool("other_api", Json::array({"someone", " "}));
  ASSERT_EQ(outcome(act(kAdmin, "refund", "publish")), "200");
  EXPECT_EQ(allowed("refund_api"), Json::array({"refund"}));

  // the staff branch keeps calling the tool after the gallery content stops
  ASSERT_EQ(outcome(act(kOwner, "refund", "publish", kStaff)), "200");
  // The gallery content now calls other_api while the staff branch still carries the old content,
  // so both tools must list the skill.
  ASSERT_EQ(outcome(update(kAdmin, card("refund", {"other_api"}))), "200");
  EXPECT_EQ(allowed("refund_api"), Json::array({"refund"}));
  EXPECT_EQ(allowed("other_api"), Json::array({"someone", "refund"}));
  // once the branch is gone, so is the entry; entries of other skills (blank ones too) stay as stored
  ASSERT_EQ(as(kOwner).del(skill_path("refund", "", kStaff)).json(), (Json{{"status", "hidden"}}));
  EXPECT_EQ(allowed("refund_api"), Json::array());
  EXPECT_EQ(allowed("other_api"), Json::array({"someone", "refund"}));

  ASSERT_EQ(as(kAdmin).del(skill_path("refund")).json(), (Json{{"status", "deleted"}}));
  EXPECT_EQ(allowed("other_api"), Json::array({"someone"}));
  EXPECT_FALSE(skill_row("refund"));
}

// An empty allow-list admits every skill, so writing just the newly published id would shut out
// skills already calling the tool. The first entry therefore brings the other callers with it: []
// becomes [seeded, newer], not [newer].
TEST_F(SkillsApiTest, FirstEntryOfAnEmptyListBringsInEveryOtherCaller) {
  add_tool("lookup");
  plant_skill("seeded", card("seeded", {"lookup"}));  // stored without a sync: the empty list admits it
  ASSERT_EQ(create(kAdmin, card("newer", {"lookup"}), "published").status, 200);
  EXPECT_EQ(allowed("lookup"), Json::array({"seeded", "newer"}));
}

// Both publishes extend the allow-list of one tool row. If each read the old list before the other
// had written, the later write would drop an id; several rounds give that overlap more chances to
// happen.
TEST_F(SkillsApiTest, ConcurrentPublishesOfTwoSkillsCallingOneToolKeepBothIds) {
  add_tool("shared");
  for (int round = 0; round < 3; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    ASSERT_EQ(create(kAdmin, card(a, {"shared"})).status, 200);
    ASSERT_EQ(create(kAdmin, card(b, {"shared"})).status, 200);
    // EXPECT is used inside the threads because a failed ASSERT would leave just the lambda, not
    // the test.
    std::thread ta([&] { EXPECT_EQ(outcome(act(kAdmin, a, "publish")), "200"); });
    std::thread tb([&] { EXPECT_EQ(outcome(act(kAdmin, b, "publish")), "200"); });
    ta.join();
    tb.join();
    const Json list = allowed("shared");
    // Membership is checked rather than the whole list: the order depends on which thread came
    // first, and ids of earlier rounds are still there.
    EXPECT_NE(std::find(list.begin(), list.end(), Json(a)), list.end()) << list;
    EXPECT_NE(std::find(list.begin(), list.end(), Json(b)), list.end()) << list;
  }
}

// Both requests may find the id free before either has inserted, so the loser must still end in
// the ordinary 409 rather than a server error.
TEST_F(SkillsApiTest, ConcurrentCreatesOfOneIdGiveOneSkillAndOne409) {
  for (int round = 0; round < 3; ++round) {
    const std::string id = "race" + std::to_string(round);
    // Each thread writes its own string and both are read after the joins, so no lock is needed.
    std::string first, second;
    std::thread ta([&] { first = outcome(create(kAdmin, card(id), "published")); });
    std::thread tb([&] { second = outcome(create(kAdmin, card(id), "published")); });
    ta.join();
    tb.join();
    std::vector<std::string> got = {first, second};
    // Sorting makes the comparison independent of which request won.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"200", "409 Skill ID already exists for this tenant"}));
  }
}

TEST_F(SkillsApiTest, StaffUpdatesTakeTheirVersionsAndTheGuardOnlyForLiveBranches) {
  add_tool("known");
  ASSERT_EQ(create(kAdmin, card("flow", {"known"}), "published").status, 200);
  ASSERT_EQ(outcome(act(kOwner, "flow", "publish", kStaff)), "200");
  std::vector<std::string> heads;
  for (const std::string version : {"1.0.0", "2.0.0", "2.0.0"}) {
    HttpResult r = update(kOwner, card("flow", {"known"}, version, "分支 " + version), kStaff, "archived");
    ASSERT_EQ(r.status, 200) << r.body;
    heads.push_back(r.json()["version"].get<std::string>());
    EXPECT_EQ(r.json()["status"], "published");  // the status field is ignored
    EXPECT_EQ(r.json()["branch_sync_state"], "diverged");
  }
  // A requested version is kept when the branch does not have it yet; otherwise the minor number
  // goes up. 1.0.0 is the branch's first version, so the first update becomes 1.1.0; 2.0.0 is free
  // and kept; the second 2.0.0 is taken and becomes 2.1.0.
  EXPECT_EQ(heads, (std::vector<std::string>{"1.1.0", "2.0.0", "2.1.0"}));
  EXPECT_EQ(skill_row("flow")->version, "1.0.0");  // the gallery row is not touched

  HttpResult versions = as(kOwner).get(skill_path("flow", "/versions", kStaff));
  ASSERT_EQ(versions.status, 200) << versions.body;
  std::vector<std::string> listed_versions;
  for (const Json& v : versions.json()) listed_versions.push_back(v["version"].get<std::string>());
  // Newest first. The publish created 1.0.0, so three updates leave four entries.
  EXPECT_EQ(listed_versions, (std::vector<std::string>{"2.1.0", "2.0.0", "1.1.0", "1.0.0"}));
  // The route adjusts the version but not the name: head 2.1.0 came from the third card, which was
  // still named for 2.0.0.
  EXPECT_EQ(versions.json()[0]["name"], "分支 2.0.0");
  EXPECT_EQ(outcome(as(kOwner).get(skill_path("flow", "/versions/9.9.9", kStaff))), "404 Skill version not found");

  // live branch: unknown tools refused; archived branch: accepted
  EXPECT_EQ(update(kOwner, card("flow", {"ghost"}), kStaff).status, 422);
  // The card just refused with 422 is sent again after archiving, so the state of the branch is
  // the one thing that changed.
  ASSERT_EQ(outcome(act(kOwner, "flow", "archive", kStaff)), "200");
  EXPECT_EQ(outcome(update(kOwner, card("flow", {"ghost"}), kStaff)), "200");
  // flow2 names no skill, so a 400 instead of a 404 shows that the ids in path and content are
  // compared before the skill is looked up.
  Json renamed = card("flow");
  EXPECT_EQ(outcome(as(kOwner).put("/api/enterprise/skills/flow2?agent_id=" + std::string(kStaff),
                                   {{"tenant_id", kTenant}, {"content", renamed}})),
            "400 SOP skill_id cannot be modified");

  // staff rollback to 2.0.0: head back, diverged from its base 1.0.0
  HttpResult back = act(kOwner, "flow", "versions/2.0.0/rollback", kStaff);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["version"], "2.0.0");
  EXPECT_EQ(back.json()["branch_sync_state"], "diverged");
  EXPECT_EQ(outcome(act(kOwner, "flow", "versions/7.0.0/rollback", kStaff)), "404 Branch version not found");
}

// All four cards ask for 1.0.0, which the branch already has, so each update needs a version of
// its own, worked out from a head that the others are moving too.
TEST_F(SkillsApiTest, ConcurrentStaffUpdatesOfOneBranchBothLand) {
  ASSERT_EQ(create(kAdmin, card("busy"), "published").status, 200);
  ASSERT_EQ(outcome(act(kOwner, "busy", "publish", kStaff)), "200");
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> out(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back(
        [&, i] { out[i] = outcome(update(kOwner, card("busy", {}, "1.0.0", "并发 " + std::to_string(i)), kStaff)); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& o : out) EXPECT_EQ(o, "200");
  db::Session s = database_.db.session();
  // Four replies of 200 would not reveal an update that overwrote another; the count does.
  EXPECT_EQ(agents::branch_versions(s, kTenant, kStaff, "busy").size(), 5u);  // the first and four updates
}

TEST_F(SkillsApiTest, GallerySnapshotsVersionsAndRollback) {
  ASSERT_EQ(create(kAdmin, card("doc", {}, "1.0.0", "一")).status, 200);
  ASSERT_EQ(update(kAdmin, card("doc", {}, "1.0.0", "二")).status, 200);  // same version: overwritten
  ASSERT_EQ(update(kAdmin, card("doc", {}, "1.1.0", "三"), "", "published").status, 200);
  HttpResult versions = as(kAdmin).get(skill_path("doc", "/versions"));
  // Three writes leave two snapshots, since a gallery update that repeats the version replaces its
  // snapshot. A staff update would have been given a new version instead.
  ASSERT_EQ(versions.json().size(), 2u) << versions.body;
  EXPECT_EQ(versions.json()[0]["version"], "1.1.0");
  EXPECT_EQ(versions.json()[1]["name"], "二");
  // The gallery row holds 1.1.0 at this point, which is what protects that snapshot.
  EXPECT_EQ(outcome(as(kAdmin).del(skill_path("doc", "/versions/1.1.0"))),
            "409 Cannot delete the active skill version");
  EXPECT_EQ(outcome(as(kOwner).del(skill_path("doc", "/versions/1.0.0"))),
            "403 Only administrator can manage tenant settings");

  // rollback keeps the status, writes no snapshot and needs no tool to exist
  ASSERT_EQ(update(kAdmin, card("doc", {"gone_tool"}, "1.2.0", "四"), "", "draft").status, 200);
  ASSERT_EQ(update(kAdmin, card("doc", {}, "1.3.0", "五"), "", "published").status, 200);
  HttpResult back = act(kAdmin, "doc", "versions/1.2.0/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["version"], "1.2.0");
  // The 1.2.0 snapshot is a draft, as checked below, so this status comes from the row and not
  // from the snapshot.
  EXPECT_EQ(back.json()["status"], "published");
  EXPECT_EQ(back.json()["content"]["name"], "四");
  EXPECT_EQ(allowed("gone_tool"), Json());  // no such tool row: nothing to align
  {
    db::Session s = database_.db.session();
    // These are 1.0.0, 1.1.0, 1.2.0 and 1.3.0, so the rollback added none.
    EXPECT_EQ(s.query<db::SkillVersion>().where("skill_id", "doc").count(), 4);
    auto snapshot = s.query<db::SkillVersion>().where("skill_id", "doc").where("version", "1.2.0").first();
    EXPECT_EQ(snapshot->status, "draft");
  }
  // Allowed because the current version is 1.2.0. Repeating the delete is a 404, not a silent
  // success.
  EXPECT_EQ(outcome(as(kAdmin).del(skill_path("doc", "/versions/1.0.0"))), "200");
  EXPECT_EQ(outcome(as(kAdmin).del(skill_path("doc", "/versions/1.0.0"))), "404 Skill version not found");

  // a current version without a snapshot gets one when the versions are listed
  plant_skill("planted", card("planted", {}, "3.0.0"));
  HttpResult planted = as(kMember).get(skill_path("planted", "/versions"));
  ASSERT_EQ(planted.json().size(), 1u) << planted.body;
  // The content says 3.0.0, but plant_skill leaves the column at its default, and the snapshot is
  // filed under the column.
  EXPECT_EQ(planted.json()[0]["version"], "1.0.0");  // the row's own version column
}

// A 422 alone would not prove that nothing was written, so each case also compares the row and the
// tool's allow-list after the refusal.
TEST_F(SkillsApiTest, RollbackToAnInvalidSnapshotIsRefusedAndChangesNothing) {
  add_tool("stamp.tool");
  ASSERT_EQ(create(kAdmin, card("doc", {}, "2.0.0", "现行"), "published").status, 200);
  Json no_start = card("doc", {"stamp.tool"}, "1.0.0");
  no_start.erase("start_node_id");
  Json dangling = card("doc", {"stamp.tool"}, "1.1.0");
  // All the fields are present here and the mismatch lies between edges and nodes, so the error is
  // located at the content as a whole rather than at one key.
  dangling["edges"][0]["next_node_id"] = "nowhere";
  struct Case {
    std::string version;
    Json content;
    Json first_loc;
  };
  const std::vector<Case> cases = {
      {"1.0.0", no_start, Json({"content", "start_node_id"})},
      {"1.1.0", dangling, Json({"content"})},
      {"1.2.0", Json("not a card"), Json({"content", "skill_id"})},
  };
  {
    // Written straight to the table, because create refuses invalid cards.
    db::Session s = database_.db.session();
    for (const Case& c : cases) {
      db::SkillVersion snapshot;
      snapshot.tenant_id = kTenant;
      snapshot.skill_id = "doc";
      snapshot.version = c.version;
      snapshot.name = "旧 " + c.version;
      snapshot.content_json = c.content;
      snapshot.status = "published";
      s.insert(snapshot);
    }
    s.commit();
  }
  const db::Skill before = *skill_row("doc");
  for (const Case& c : cases) {
    HttpResult r = act(kAdmin, "doc", "versions/" + c.version + "/rollback");
    ASSERT_EQ(r.status, 422) << c.version << " " << r.body;
    const Json detail = r.json()["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << r.body;
    EXPECT_EQ(detail[0]["loc"], c.first_loc) << r.body;
    const db::Skill after = *skill_row("doc");
    EXPECT_EQ(after.version, "2.0.0") << c.version;
    EXPECT_EQ(after.name, "现行") << c.version;
    EXPECT_EQ(after.content_json, before.content_json) << c.version;
    // The timestamp is compared as well, to catch a save that left the other fields alike.
    EXPECT_EQ(after.updated_at, before.updated_at) << c.version;
    // Two of the snapshots call this tool, so an entry here would mean that the allow-lists had
    // been aligned to refused content.
    EXPECT_EQ(allowed("stamp.tool"), Json::array()) << c.version;
  }
  HttpResult current = as(kAdmin).get(skill_path("doc"));
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.json()["version"], "2.0.0");
}

TEST_F(SkillsApiTest, HidingForTheOverallAgentKeepsTheRowAndHardDeleteClearsStaffCopies) {
  ASSERT_EQ(create(kAdmin, card("hidden_one"), "published").status, 200);
  EXPECT_EQ(outcome(as(kOwner).del(skill_path("hidden_one", "", kOverall))),
            "403 Only administrator can manage overall agent");
  // Hiding keeps the row. A second hide therefore finds nothing visible to act on, and creating
  // the id again still meets the 409.
  ASSERT_EQ(as(kAdmin).del(skill_path("hidden_one", "", kOverall)).json(), (Json{{"status", "hidden"}}));
  EXPECT_EQ(outcome(as(kAdmin).del(skill_path("hidden_one", "", kOverall))), "404 Skill not visible in open gallery");
  EXPECT_EQ(outcome(create(kAdmin, card("hidden_one"))), "409 Skill ID already exists for this tenant");
  ASSERT_EQ(outcome(act(kAdmin, "hidden_one", "publish")), "200");
  // Publishing succeeds on the hidden skill but does not bring it back into the gallery list.
  EXPECT_TRUE(listed(kAdmin).empty());

  // re-created after a hard delete, a staff member sees the new content, not its old branch
  ASSERT_EQ(create(kAdmin, card("again", {}, "1.0.0", "旧"), "published").status, 200);
  ASSERT_EQ(outcome(act(kOwner, "again", "publish", kStaff)), "200");
  // The branch gets a name and version that the re-created skill will not have, so a surviving
  // branch would show in the final read.
  ASSERT_EQ(update(kOwner, card("again", {}, "5.0.0", "旧分支"), kStaff).status, 200);
  ASSERT_EQ(as(kAdmin).del(skill_path("again")).json(), (Json{{"status", "deleted"}}));
  ASSERT_EQ(create(kAdmin, card("again", {}, "1.0.0", "新"), "published").status, 200);
  ASSERT_EQ(outcome(act(kOwner, "again", "publish", kStaff)), "200");
  HttpResult seen = as(kOwner).get(skill_path("again", "", kStaff));
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.json()["name"], "新");
  EXPECT_EQ(seen.json()["version"], "1.0.0");
}

TEST_F(SkillsApiTest, InvalidStoredContentIsSkippedInListsAnd500OnReads) {
  Json extra_keys = card("legacy");
  extra_keys["legacy_field"] = "kept out of the card";
  plant_skill("legacy", extra_keys);
  Json broken = card("broken");
  broken.erase("start_node_id");
  plant_skill("broken", broken);
  // One unreadable row must not cost the caller the whole list, so it is left out; a direct read
  // has nothing else to return and reports the 500.
  EXPECT_EQ(listed(kAdmin), std::vector<std::string>{"legacy"});
  HttpResult legacy = as(kAdmin).get(skill_path("legacy"));
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_FALSE(legacy.json()["content"].contains("legacy_field"));
  EXPECT_EQ(outcome(as(kAdmin).get(skill_path("broken"))), "500 Stored skill content is invalid");
}

TEST_F(SkillsApiTest, ReadRecordsCarryVersionTotalAndRecentStatistics) {
  ASSERT_EQ(create(kAdmin, card("stat", {}, "1.0.0"), "published").status, 200);
  // This makes four versions, one more than the recent statistics cover, so 1.0.0 must fall
  // outside them.
  for (const std::string v : {"1.1.0", "1.2.0", "1.3.0"}) {
    ASSERT_EQ(update(kAdmin, card("stat", {}, v), "", "published").status, 200);
  }
  {
    db::Session s = database_.db.session();
    auto event = [&](const Json& payload, const std::string& type = "skill_started") {
      db::AgentEvent e;
      e.tenant_id = kTenant;
      e.session_id = "session_1";
      e.event_type = type;
      e.payload_json = payload;
      s.insert(e);
    };
    // Calls add up to three for 1.3.0, one for 1.0.0, whose resumed event keeps its version under
    // skill_version, and one without a version: 3 for the current version and 5 in total. The
    // event of another type counts nowhere.
    for (int i = 0; i < 3; ++i) event({{"to_skill_id", "stat"}, {"to_skill_version", "1.3.0"}});
    event({{"to_skill_id", "stat"}, {"skill_version", "1.0.0"}}, "skill_resumed");
    event({{"to_skill_id", "stat"}});  // no version: totals only
    event({{"to_skill_id", "stat"}, {"to_skill_version", "1.3.0"}}, "other_event");
    auto rate = [&](const std::string& session_id, const std::string& user, const std::string& rating,
                    const std::optional<std::string>& version) {
      db::SkillFeedback f;
      f.tenant_id = kTenant;
      f.skill_id = "stat";
      f.session_id = session_id;
      f.message_id = new_id("msg");
      f.user_id = user;
      f.rating = rating;
      f.skill_version = version;
      s.insert(f);
    };
    // Feedback is counted per flow, not per rating: two downs and an up in s1 give one negative
    // and no positive, and s2 gives one positive. s3 has no version and adds just to the total,
    // which becomes 2.
    rate("s1", "u1", "down", "1.3.0");  // one flow: negative
    rate("s1", "u1", "down", "1.3.0");
    rate("s1", "u1", "up", "1.3.0");
    rate("s2", "u1", "up", "1.3.0");  // another session: a positive flow
    rate("s3", "u2", "up", std::nullopt);
    s.commit();
    // a payload that is not JSON is skipped
    s.execute(
        "INSERT INTO agent_events (id, tenant_id, session_id, event_type, payload_json, created_at) "
        "VALUES ('evt_bad', ?, 's', 'skill_started', 'not json', '2026-01-01 00:00:00.000000')",
        {kTenant});
  }
  HttpResult r = as(kAdmin).get(skill_path("stat"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json read = r.json();
  EXPECT_EQ(read["call_count"], 3);
  EXPECT_EQ(read["negative_feedback_count"], 1);
  EXPECT_EQ(read["positive_feedback_count"], 1);
  // One negative flow over 3 calls, rounded to four places. The total rate below is 2 positives
  // over 5 calls, or 0.4.
  EXPECT_DOUBLE_EQ(read["negative_rate"].get<double>(), 0.3333);
  EXPECT_EQ(read["total_call_count"], 5);
  EXPECT_EQ(read["total_positive_feedback_count"], 2);
  EXPECT_DOUBLE_EQ(read["total_positive_rate"].get<double>(), 0.4);
  EXPECT_EQ(read["recent_versions"], Json::array({"1.3.0", "1.2.0", "1.1.0"}));
  // The three recent versions add up as 3 + 0 + 0; the resumed call of 1.0.0 is left out.
  EXPECT_EQ(read["recent_call_count"], 3);
  HttpResult versions = as(kAdmin).get(skill_path("stat", "/versions"));
  // The list runs newest first, so the last entry is the first version. Its one call is the
  // resumed event, and without ratings its positive rate is 0 of 1.
  const Json oldest = versions.json().back();
  EXPECT_EQ(oldest["version"], "1.0.0");
  EXPECT_EQ(oldest["call_count"], 1);
  EXPECT_EQ(oldest["positive_rate"], 0.0);
}

}  // namespace
}  // namespace quorvia::api
