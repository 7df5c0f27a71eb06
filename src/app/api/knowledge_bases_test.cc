/*
 * Drives the knowledge-base routes over HTTP as users with different rights and checks both the
 * replies and the rows behind them. The fixture commits users and agents, then starts the server;
 * each test creates its base through the API and puts in documents, bindings or jobs directly
 * where the API is not what is being tested. The scope of a call comes from its agent_id: without
 * one it works on the gallery, with a staff agent's id on that agent's branch. The longer tests
 * are sequences in which each step relies on the state left by the one before, so their statements
 * cannot be reordered freely.
 */
#include "app/api/knowledge_bases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/testing/api_test_support.h"
#include "app/testing/browser_harness.h"
#include "app/testing/knowledge_fixtures.h"
#include "app/testing/python.h"

namespace quorvia::api {
namespace knowledge_bases_test {

using testing::HttpResult;

constexpr const char* kTenant = "tenant_a";
// Naming this agent is not the same as naming none: a delete with this id only hides the base from
// the gallery, while a delete without an agent_id removes it with all its rows.
constexpr const char* kOverall = "agent_tenant_a_overall";
constexpr const char* kMine = "agent_4b00000000000001";  // the member's own staff
constexpr const char* kPub = "agent_4b00000000000002";   // the admin's, published to the gallery
constexpr const char* kPrefix = "/api/enterprise/knowledge-bases";

// Holds one server and database per test. The helpers that read or write rows open a session for
// just that call, so no session of theirs stays open across a request.
class KnowledgeBasesApiTest : public testing::ApiTest {
 protected:
  // The users differ by role, ownership and tenant: user_member and user_viewer have the same
  // role, but only the first owns a staff agent, and user_bob is an administrator of another
  // tenant, which must give him nothing here.
  KnowledgeBasesApiTest() : ApiTest("knowledge-bases-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_viewer", kTenant, "member"));
    s.insert(user_row("user_bob", "tenant_b", "admin"));
    s.insert(agent(kOverall, true, Json::object()));
    // The owner in the metadata is what lets user_member manage this staff; user_viewer, with the
    // same role, is refused.
    s.insert(agent(kMine, false, {{"owner_user_id", "user_member"}}));
    s.insert(agent(kPub, false, {{"owner_user_id", "user_admin"}, {"published_to_gallery", true}}));
    s.commit();
    register_knowledge_base_routes(app_);
    start_server();
  }

  static db::AgentProfile agent(const char* id, bool overall, const Json& metadata) {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    a.is_overall = overall;
    a.metadata_json = metadata;
    return a;
  }

  // Starts the query string, so further parameters are appended with "&". An empty id leaves
  // agent_id out altogether; a request with an empty agent_id has to be spelled out by hand, as
  // the two are answered differently (422 when a sync lacks it, 404 when it is empty).
  static std::string scope(const std::string& agent_id = "") {
    return std::string("?tenant_id=") + kTenant + (agent_id.empty() ? "" : "&agent_id=" + agent_id);
  }

  // A gallery base made through the API by the administrator.
  std::string create_gallery_base(const std::string& name, const std::string& description = "") {
    HttpResult r =
        as("user_admin").post(kPrefix, {{"tenant_id", kTenant}, {"name", name}, {"description", description}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }

  // The tenant goes in the body and only the agent in the query, so scope() does not fit here. The
  // concept id is put into the path as it is, slashes included.
  HttpResult write_page(const char* who, const std::string& kb_id, const std::string& concept_id,
                        const std::string& markdown, const std::string& agent_id = "") {
    return as(who).put(std::string(kPrefix) + "/" + kb_id + "/okf/concepts/" + concept_id +
                           (agent_id.empty() ? "" : "?agent_id=" + agent_id),
                       {{"tenant_id", kTenant}, {"content_md", markdown}});
  }

  // A ready document with buckets and chunks, but no pages yet, in the version.
  testing::KnowledgeFixture add_document(const std::string& kb_id, const std::string& version_id,
                                         const std::string& filename, const std::string& text) {
    db::Session s = database_.db.session();
    return testing::add_knowledge_document(s, kTenant, kb_id, version_id, filename, text);
  }

  // Counts over all versions of the base, gallery and branches together. T must have a
  // knowledge_base_id column, so bindings and the base row itself are checked separately.
  template <class T>
  std::int64_t rows_of(const std::string& kb_id) {
    db::Session s = database_.db.session();
    return s.query<T>().where("knowledge_base_id", kb_id).count();
  }

  // The staff agent's binding of a gallery base, as an import of gallery resources gives it.
  void bind(const std::string& agent_id, const std::string& kb_id) {
    db::Session s = database_.db.session();
    agents::ensure_binding(s, kTenant, agent_id, "knowledge_base", kb_id, "active");
    s.commit();
  }

  // The base must exist, as the result is dereferenced unchecked. The row is returned by value and
  // stays usable after the session has closed.
  db::KnowledgeBase base_row(const std::string& kb_id) {
    db::Session s = database_.db.session();
    return *s.find<db::KnowledgeBase>(kb_id);
  }

  // For use only where a branch must exist: value() has nothing to return for a staff that never
  // branched the base.
  db::AgentKnowledgeBranch branch(const std::string& agent_id, const std::string& kb_id) {
    db::Session s = database_.db.session();
    return agents::find_knowledge_branch(s, kTenant, agent_id, kb_id).value();
  }
};

TEST_F(KnowledgeBasesApiTest, CreateEditAndNameRules) {
  const std::string kb = create_gallery_base("Policies", "desc");
  HttpResult read = as("user_admin").get(std::string(kPrefix) + "/" + kb + scope());
  ASSERT_EQ(read.status, 200);
  // A new base starts at version 1.0.0, which is why other tests can build the id of its first
  // version as "kbver_" + id + "_1_0_0".
  EXPECT_EQ(read.json()["version"], "1.0.0");
  EXPECT_EQ(read.json()["status"], "active");
  EXPECT_EQ(read.json()["document_count"], 0);
  // Null because the gallery scope has no branch; the staff scope gives "synced" or "diverged"
  // here.
  EXPECT_TRUE(read.json()["branch_sync_state"].is_null());

  // An empty detail means that only the status is checked.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string detail;
  };
  // Names are trimmed before both checks: "  " becomes empty and gives 400, and " Policies "
  // becomes "Policies", which is taken, and gives 409. A missing tenant_id is refused as a
  // malformed request, with 422.
  const std::vector<Case> cases = {
      {"blank name", {{"tenant_id", kTenant}, {"name", "  "}}, 400, "Knowledge base name cannot be empty"},
      {"trimmed name taken",
       {{"tenant_id", kTenant}, {"name", " Policies "}},
       409,
       "Knowledge base name already exists"},
      {"no tenant", {{"name", "x"}}, 422, ""},
  };
  for (const Case& c : cases) {
    HttpResult r = as("user_admin").post(kPrefix, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.name;
    }
  }

  // An archived base still holds its name.
  HttpResult archived =
      as("user_admin").put(std::string(kPrefix) + "/" + kb, {{"tenant_id", kTenant}, {"status", "archived"}});
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.json()["status"], "archived");
  EXPECT_EQ(as("user_admin").post(kPrefix, {{"tenant_id", kTenant}, {"name", "Policies"}}).status, 409);

  // A gallery rename checks the other bases.
  create_gallery_base("Other");
  HttpResult clash = as("user_admin").put(std::string(kPrefix) + "/" + kb, {{"tenant_id", kTenant}, {"name", "Other"}});
  EXPECT_EQ(clash.status, 409);
  // The base is still archived at this point, and that does not stop a rename to a free name.
  HttpResult renamed =
      as("user_admin").put(std::string(kPrefix) + "/" + kb, {{"tenant_id", kTenant}, {"name", "Rules"}});
  EXPECT_EQ(renamed.json()["name"], "Rules");
}

// Sends one request per row, in order, to the same base. The promote row that expects "Knowledge
// branch not found" needs kMine to be without a branch, so it must stay ahead of the sync at the
// end, which is the one successful change in that scope.
TEST_F(KnowledgeBasesApiTest, RightsMatrix) {
  const std::string kb = create_gallery_base("Shared");
  ASSERT_EQ(write_page("user_admin", kb, "topics/a", "A page").status, 200);
  // Lets kMine see the gallery base, which the last read in the table depends on. kPub gets no
  // binding, and so its read of the same base gives 404 "Knowledge base version not visible".
  bind(kMine, kb);
  const std::string base = std::string(kPrefix) + "/" + kb;
  struct Case {
    const char* who;
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // Every row that uses this body is refused, so no base called "New" comes into being.
  const Json create_body = {{"tenant_id", kTenant}, {"name", "New"}};
  // Several rows differ in one thing only and so pin the order of the checks. A sync into the
  // overall agent gives user_member 403 but user_admin 400: rights are checked before the question
  // whether the operation makes sense. In the same way user_member's promote fails on rights, and
  // only the administrator's gets as far as the missing branch.
  const std::vector<Case> cases = {
      // viewer routes
      {"user_viewer", "GET", base + scope(), {}, 200, ""},
      {"user_viewer", "GET", base + "/okf/concepts" + scope(kPub), {}, 404, "Knowledge base version not visible"},
      {"user_viewer", "GET", base + scope(kMine), {}, 403, "Cannot access this staff"},
      {"user_viewer", "POST", base + "/okf/lint" + scope(), Json::object(), 200, ""},
      {"user_viewer", "GET", base + "/okf/export" + scope(kOverall), {}, 200, ""},
      {"user_bob", "GET", base + scope(), {}, 403, "Tenant mismatch"},
      {"user_bob", "GET", std::string(kPrefix) + "?tenant_id=tenant_b&agent_id=" + kMine, {}, 404, "Agent not found"},
      {"user_viewer", "GET", std::string(kPrefix) + "/kb_missing" + scope(), {}, 404, "Knowledge base not found"},
      // manager routes
      {"user_member", "POST", std::string(kPrefix), create_body, 403, "Only administrator can manage tenant settings"},
      {"user_member", "POST", std::string(kPrefix) + "?agent_id=" + kOverall, create_body, 403,
       "Only administrator can manage overall agent"},
      {"user_viewer", "POST", std::string(kPrefix) + "?agent_id=" + kMine, create_body, 403,
       "Only the creator or administrator can manage this staff"},
      {"user_bob", "POST", std::string(kPrefix), create_body, 403, "Tenant mismatch"},
      {"user_member",
       "PUT",
       base,
       {{"tenant_id", kTenant}, {"description", "x"}},
       403,
       "Only administrator can manage tenant settings"},
      {"user_member",
       "PUT",
       base + "/okf/concepts/topics/a",
       {{"tenant_id", kTenant}, {"content_md", "x"}},
       403,
       "Only administrator can manage tenant settings"},
      {"user_member", "DELETE", base + scope(), {}, 403, "Only administrator can manage tenant settings"},
      {"user_member", "DELETE", base + scope(kOverall), {}, 403, "Only administrator can manage overall agent"},
      {"user_viewer", "POST", base + "/sync-from-overall" + scope(kMine), Json::object(), 403,
       "Only the creator or administrator can manage this staff"},
      {"user_member", "POST", base + "/sync-from-overall" + scope(kOverall), Json::object(), 403,
       "Only administrator can manage overall agent"},
      {"user_admin", "POST", base + "/sync-from-overall" + scope(kOverall), Json::object(), 400,
       "Overall agent is already the trunk"},
      {"user_admin", "POST", base + "/sync-from-overall?tenant_id=tenant_a&agent_id=", Json::object(), 404,
       "Agent not found"},
      {"user_member", "POST", base + "/promote-to-overall" + scope(kMine), Json::object(), 403,
       "Only administrator can manage tenant settings"},
      {"user_admin", "POST", base + "/promote-to-overall" + scope(kOverall), Json::object(), 400,
       "Overall agent does not have a branch to promote"},
      {"user_admin", "POST", base + "/promote-to-overall" + scope(kMine), Json::object(), 404,
       "Knowledge branch not found"},
      {"user_admin",
       "POST",
       base + "/rollback",
       {{"tenant_id", kTenant}, {"agent_id", kOverall}, {"version", "1"}},
       400,
       "Use overall version management for trunk knowledge base"},
      {"user_viewer",
       "POST",
       base + "/rollback",
       {{"tenant_id", kTenant}, {"agent_id", kMine}, {"version", "1"}},
       403,
       "Only the creator or administrator can manage this staff"},
      {"user_admin", "POST", base + "/sync-from-overall?tenant_id=" + std::string(kTenant), Json::object(), 422, ""},
      // the member manages its own staff
      {"user_member", "POST", base + "/sync-from-overall" + scope(kMine), Json::object(), 200, ""},
      {"user_member", "GET", base + "/okf/concepts/topics/a" + scope(kMine), {}, 200, ""},
  };
  for (const Case& c : cases) {
    // A row with {} holds a null Json and is sent without body or content type, as for the GET and
    // DELETE rows. Json::object() is not null: it dumps to "{}" and goes out as JSON.
    const std::string body = c.body.is_null() ? "" : c.body.dump();
    HttpResult r = as(c.who).send(c.method, c.path, body, body.empty() ? "" : "application/json");
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
    // The detail is compared only if the status was right, so one wrong answer gives one failure.
    // Rows with an empty detail never parse the body, which matters for the export, whose body is
    // a zip.
    if (!c.detail.empty() && r.status == c.status) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.path;
    }
  }
}

// Follows one base through the life of a staff branch: write, sync, promote, roll back, rename and
// delete. The gallery goes from 1.0.0 to 1.1.0 on the way, and most checks compare what the two
// scopes see at the same moment.
TEST_F(KnowledgeBasesApiTest, StaffBranchFlow) {
  const std::string kb = create_gallery_base("Handbook");
  const std::string base = std::string(kPrefix) + "/" + kb;
  ASSERT_EQ(write_page("user_admin", kb, "topics/start", "Gallery text").status, 200);
  bind(kMine, kb);

  // A concept write in the staff scope makes a new branch version as the head.
  HttpResult staff_write = write_page("user_member", kb, "topics/start", "Staff text", kMine);
  ASSERT_EQ(staff_write.status, 200) << staff_write.body;
  db::AgentKnowledgeBranch b = branch(kMine, kb);
  // The administrator's page write above left the gallery at 1.0.0, so a gallery write edits its
  // version in place, while a staff write makes a new one.
  EXPECT_EQ(b.base_version, "1.0.0");
  // Made of the base version, "-branch.", the agent's id and a number, here 1 for the first
  // version of this branch.
  EXPECT_EQ(b.head_version, "1.0.0-branch.agent_4b00000000000001.1");
  EXPECT_EQ(b.sync_state, "diverged");

  HttpResult listed = as("user_member").get(std::string(kPrefix) + scope(kMine));
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0]["branch_head_version"], b.head_version);
  EXPECT_EQ(listed.json()[0]["branch_sync_state"], "diverged");

  // Each scope reads its own version of the page.
  EXPECT_NE(as("user_member")
                .get(base + "/okf/concepts/topics/start" + scope(kMine))
                .json()["content_md"]
                .get<std::string>()
                .find("Staff text"),
            std::string::npos);
  EXPECT_NE(as("user_member")
                .get(base + "/okf/concepts/topics/start" + scope())
                .json()["content_md"]
                .get<std::string>()
                .find("Gallery text"),
            std::string::npos);

  // The staff version list shows the base and the head; the gallery's hides the private branch version.
  HttpResult staff_versions = as("user_member").get(base + "/versions" + scope(kMine));
  ASSERT_EQ(staff_versions.status, 200);
  // Maps each version to its (is_head, is_base) pair. Being sorted by version, the map makes the
  // comparison independent of the order of the list.
  std::map<std::string, std::pair<bool, bool>> marks;
  for (const Json& item : staff_versions.json()) marks[item["version"]] = {item["is_head"], item["is_base"]};
  EXPECT_EQ(marks,
            (std::map<std::string, std::pair<bool, bool>>{{"1.0.0", {false, true}}, {b.head_version, {true, false}}}));
  HttpResult gallery_versions = as("user_member").get(base + "/versions" + scope());
  ASSERT_EQ(gallery_versions.json().size(), 1u);
  EXPECT_EQ(gallery_versions.json()[0]["version"], "1.0.0");
  // A head belongs to a branch, so the gallery's list marks none, not even its current version.
  EXPECT_EQ(gallery_versions.json()[0]["is_head"], false);

  // Sync resets the branch to the gallery.
  HttpResult synced = as("user_member").post(base + "/sync-from-overall" + scope(kMine), Json::object());
  // The head goes back from the branch version to the gallery's 1.0.0, so the "Staff text" page is
  // no longer what this staff reads.
  EXPECT_EQ(synced.json(), Json({{"status", "synced"}, {"knowledge_base_id", kb}, {"head_version", "1.0.0"}}));
  EXPECT_EQ(branch(kMine, kb).sync_state, "synced");

  // Promote: the gallery moves to 1.1.0, and a gallery metadata edit afterwards keeps it.
  ASSERT_EQ(write_page("user_member", kb, "topics/start", "Promoted text", kMine).status, 200);
  // Sent by the administrator because promoting changes the gallery: the staff's own owner is
  // refused with 403.
  HttpResult promoted = as("user_admin").post(base + "/promote-to-overall" + scope(kMine), Json::object());
  // The gallery takes the next minor version, 1.0.0 to 1.1.0, and not the name of the branch
  // version that was promoted.
  EXPECT_EQ(promoted.json(), Json({{"status", "promoted"}, {"knowledge_base_id", kb}, {"version", "1.1.0"}}));
  HttpResult edited = as("user_admin").put(base, {{"tenant_id", kTenant}, {"metadata", {{"note", "x"}}}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["version"], "1.1.0");
  EXPECT_EQ(edited.json()["metadata"]["note"], "x");
  // Read by a user without any staff, through the gallery scope, so the text can only have arrived
  // there by the promotion.
  HttpResult gallery_page = as("user_viewer").get(base + "/okf/concepts/topics/start" + scope());
  EXPECT_NE(gallery_page.json()["content_md"].get<std::string>().find("Promoted text"), std::string::npos);
  EXPECT_EQ(as("user_viewer").get(base + scope()).json()["version"], "1.1.0");

  // Roll back to the first version: diverged from the new base.
  HttpResult rolled =
      as("user_member").post(base + "/rollback", {{"tenant_id", kTenant}, {"agent_id", kMine}, {"version", "1.0.0"}});
  EXPECT_EQ(rolled.json(), Json({{"status", "rolled_back"}, {"knowledge_base_id", kb}, {"head_version", "1.0.0"}}));
  // After the sync the same head, 1.0.0, counted as "synced" because the gallery stood at 1.0.0
  // then. The state depends on the head compared with its base, not on the head alone.
  EXPECT_EQ(branch(kMine, kb).sync_state, "diverged");

  // A staff rename writes the head version only; a staff status edit archives it for the staff alone.
  HttpResult renamed =
      as("user_member")
          .put(base + "?agent_id=" + kMine, {{"tenant_id", kTenant}, {"name", "Mine"}, {"status", "archived"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["name"], "Mine");
  EXPECT_EQ(renamed.json()["status"], "archived");
  // The gallery must keep its own name and status, since other staff read the base through it.
  EXPECT_EQ(as("user_admin").get(base + scope()).json()["name"], "Handbook");
  EXPECT_EQ(as("user_admin").get(base + scope()).json()["status"], "active");
  {
    db::Session s = database_.db.session();
    // The status is stored on the staff's binding under another word: "archived" in the API is
    // "inactive" there.
    EXPECT_EQ(agents::find_binding(s, kTenant, kMine, "knowledge_base", kb)->status, "inactive");
  }
  // Archived is not hidden: the base stays in the staff's list, with its status shown.
  EXPECT_EQ(as("user_member").get(std::string(kPrefix) + scope(kMine)).json()[0]["status"], "archived");

  // A staff delete of a gallery base the staff never branched makes the branch and hides it.
  const std::string other = create_gallery_base("Unbranched");
  // Any delete with an agent_id only hides. kPub had neither branch nor binding for this base, so
  // both rows have to be made in order to carry the "deleted" mark checked below; without them
  // nothing would record that this staff has hidden the base.
  HttpResult hidden = as("user_admin").del(std::string(kPrefix) + "/" + other + scope(kPub));
  EXPECT_EQ(hidden.json(), Json({{"status", "hidden"}}));
  EXPECT_EQ(branch(kPub, other).status, "deleted");
  {
    db::Session s = database_.db.session();
    EXPECT_EQ(agents::find_binding(s, kTenant, kPub, "knowledge_base", other)->status, "deleted");
  }
  EXPECT_EQ(as("user_admin").get(std::string(kPrefix) + "/" + other + scope()).status, 200);  // gallery unaffected
}

// Fills the tables first, then hides, then deletes. The counts taken before the delete are needed,
// since a 0 afterwards proves nothing for a table that was empty all along.
TEST_F(KnowledgeBasesApiTest, GalleryHideAndHardDelete) {
  const std::string kb = create_gallery_base("Doomed");
  const std::string base = std::string(kPrefix) + "/" + kb;
  // The document has to hang on the version the gallery reads, 1.0.0, whose id is built here from
  // the base's id.
  add_document(kb, "kbver_" + kb + "_1_0_0", "guide.md", "# One\n\nFirst part.\n\n# Two\n\nSecond part.");
  ASSERT_EQ(as("user_admin").post(base + "/okf/lint" + scope(), Json::object()).status, 200);
  // The first staff write copies the gallery version into the branch, document included, so the
  // delete must reach the rows of two versions. It also shows that the write needs no binding made
  // beforehand.
  ASSERT_EQ(write_page("user_member", kb, "topics/staff", "Staff page", kMine).status, 200);
  {
    db::Session s = database_.db.session();
    // Put in by hand because no ingest runs in this test and the job table would otherwise be
    // empty.
    db::KnowledgeIngestJob job;
    job.tenant_id = kTenant;
    job.knowledge_base_id = kb;
    job.filename = "x.md";
    s.insert(job);
    s.commit();
  }
  ASSERT_GT(rows_of<db::KnowledgeConcept>(kb), 0);
  ASSERT_GT(rows_of<db::KnowledgeDiscoverySuggestion>(kb), 0);
  ASSERT_EQ(rows_of<db::KnowledgeDocument>(kb), 2);  // the gallery's and the staff branch's copy

  // Hiding through the overall agent keeps every row.
  EXPECT_EQ(as("user_admin").del(base + scope(kOverall)).json(), Json({{"status", "hidden"}}));
  // A second hide finds the base no longer visible in the gallery and is refused, so hiding is not
  // repeatable.
  EXPECT_EQ(as("user_admin").del(base + scope(kOverall)).json()["detail"],
            "Knowledge base not visible in open gallery");
  EXPECT_EQ(rows_of<db::KnowledgeDocument>(kb), 2);
  // A gallery status edit does not publish a hidden base again.
  ASSERT_EQ(as("user_admin").put(base, {{"tenant_id", kTenant}, {"status", "active"}}).status, 200);
  {
    db::Session s = database_.db.session();
    // Visibility is kept in the overall agent's binding, apart from the status of the base, so
    // setting the base to "active" must leave this mark alone.
    EXPECT_EQ(agents::find_binding(s, kTenant, kOverall, "knowledge_base", kb)->status, "deleted");
  }

  // The base is still hidden here: a delete without an agent_id does not require it to be visible.
  EXPECT_EQ(as("user_admin").del(base + scope()).json(), Json({{"status", "deleted"}}));
  // One check per table, so that a failure names the table in which rows were left.
  EXPECT_EQ(rows_of<db::KnowledgeDiscoverySuggestion>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeIngestJob>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeConcept>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeChunk>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeBucket>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeDocument>(kb), 0);
  EXPECT_EQ(rows_of<db::KnowledgeBaseVersion>(kb), 0);
  EXPECT_EQ(rows_of<db::AgentKnowledgeBranch>(kb), 0);
  db::Session s = database_.db.session();
  // Counts bindings of every agent and status, so the overall agent's "deleted" binding seen above
  // must be gone too, not merely marked.
  EXPECT_EQ(s.query<db::AgentResourceBinding>().where("resource_id", kb).count(), 0);
  EXPECT_FALSE(s.find<db::KnowledgeBase>(kb).has_value());
}

TEST_F(KnowledgeBasesApiTest, PagesOnDemandListReadAndExport) {
  // The name has Chinese characters and a space, neither of which can stand unencoded in the
  // export header's filename* parameter.
  const std::string kb = create_gallery_base("退款 知识库", "售后");
  const std::string base = std::string(kPrefix) + "/" + kb;
  testing::KnowledgeFixture doc =
      add_document(kb, "kbver_" + kb + "_1_0_0", "refund.md", "# Rules\n\nWithin 7 days.\n\n# Steps\n\nAsk first.");

  // Two first reads at once store the pages once.
  std::vector<HttpResult> results(2);
  {
    // Each reader writes only its own element of a vector sized beforehand, so no lock is needed.
    // The results are checked after both joins, on the test's own thread.
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
      readers.emplace_back([&, i] { results[i] = as("user_viewer").get(base + "/okf/concepts" + scope()); });
    for (std::thread& t : readers) t.join();
  }
  ASSERT_EQ(results[0].status, 200) << results[0].body;
  ASSERT_EQ(results[1].status, 200) << results[1].body;
  EXPECT_EQ(results[0].json(), results[1].json());
  const std::size_t page_count = results[0].json().size();
  EXPECT_EQ(page_count, 5u);  // the document, two sections, two buckets
  // Five rows, not ten: the reader that came second found the pages and stored nothing.
  EXPECT_EQ(rows_of<db::KnowledgeConcept>(kb), 5);
  // Ordered by type, then id.
  EXPECT_EQ(results[0].json()[0]["concept_type"], "Source Document");
  // Two of the five pages are topics, one for each bucket: topics/rules and topics/steps.
  EXPECT_EQ(as("user_viewer").get(base + "/okf/concepts" + scope() + "&concept_type=Topic").json().size(), 2u);
  // The id in the path is normalised before the lookup: lower case, and without the ".md" ending,
  // so "Sources/Refund.MD" finds "sources/refund".
  EXPECT_EQ(as("user_viewer").get(base + "/okf/concepts/Sources/Refund.MD" + scope()).json()["concept_id"],
            "sources/refund");
  EXPECT_EQ(as("user_viewer").get(base + "/okf/concepts/nope" + scope()).json()["detail"], "OKF concept not found");

  HttpResult exported = as("user_viewer").get(base + "/okf/export" + scope());
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("Content-Type"), "application/zip");
  // The wire form; the test client percent-decodes header values as it reads them.
  const std::string disposition = "attachment; filename=\"" + kb + "-okf-1.0.0.zip\"; filename*=UTF-8''" +
                                  enc::percent_encode("退款 知识库", "") + "-okf-1.0.0.zip";
  // Calls the function directly, since the exact encoded text cannot be seen through the test
  // client.
  EXPECT_EQ(okf_export_content_disposition(base_row(kb), "1.0.0"), disposition);
  EXPECT_EQ(exported.header("Content-Disposition"), enc::percent_decode(disposition));
  testing::TempDir dir;
  const std::string listing =
      testing::run_python({"-c", "import sys, zipfile\nprint(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))\n",
                           dir.write_file("export.zip", exported.body).string()});
  // Seven entries: index.md and log.md first, then one file for each of the five pages, its path
  // being the page id with ".md" added.
  EXPECT_EQ(listing,
            "index.md log.md sources/refund.md sources/refund/sections/sec-1.md sources/refund/sections/sec-2.md "
            "topics/rules.md topics/steps.md");
}

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime: the bytes its heap has mapped.
extern "C" std::size_t __sanitizer_get_heap_size();
#endif

// What a call adds to the process's memory at its peak: under the address sanitizer the growth of its heap
// (large blocks are mapped anew and freed ones stay in quarantine), else the peak resident size over the
// resident size before.
std::size_t peak_memory_growth(const std::function<void()>& call) {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t before = __sanitizer_get_heap_size();
  call();
  return __sanitizer_get_heap_size() - before;
#else
  // Returns bytes, despite its name: "VmRSS:   2048 kB" gives 2048 * 1024 = 2,097,152. stoull
  // skips the blanks after the key and stops at the unit.
  auto status_kib = [](std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    }
    // Written as 0ull so that both returns have the same type, which a lambda without a declared
    // return type requires.
    return 0ull;
  };
  // The temporary stream is closed at the end of this statement, so the reset has been written out
  // before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size
  const std::size_t before = status_kib("VmRSS:");
  call();
  return status_kib("VmHWM:") - before;
#endif
}

// A listing reads the ids of documents without pages and loads only those rows: a document whose pages exist
// costs none of its (large) metadata, and one added later gets its pages on the next listing.
TEST_F(KnowledgeBasesApiTest, PagesOnDemandLoadOnlyDocumentsWithoutPages) {
  const std::string kb = create_gallery_base("Handbook");
  const std::string version = "kbver_" + kb + "_1_0_0";
  const std::string base = std::string(kPrefix) + "/" + kb;
  const testing::KnowledgeFixture first = add_document(kb, version, "first.md", "# Rules\n\nWithin 7 days.");
  // This listing makes the pages of first.md; from here on a further call has nothing to build for
  // that document.
  ASSERT_EQ(as("user_viewer").get(base + "/okf/concepts" + scope()).status, 200);
  const std::int64_t first_pages = rows_of<db::KnowledgeConcept>(kb);
  ASSERT_GT(first_pages, 0);
  // 48 MiB, three times the 16 MiB allowed below, so loading metadata of that size even once would
  // break the limit.
  constexpr std::size_t kPadding = 48u << 20;
  {
    db::Session s = database_.db.session();
    s.execute("UPDATE knowledge_documents SET metadata_json = json_set(metadata_json, '$.padding', ?) WHERE id = ?",
              {std::string(kPadding, 'p'), first.document.id});
  }

  db::Session s = database_.db.session();
  // Called directly rather than through a listing, so that building and sending the JSON reply
  // does not count towards the growth.
  EXPECT_LT(peak_memory_growth([&] { ensure_okf_concepts_for_version(s, kTenant, kb, version); }), 16u << 20)
      << "a document whose pages exist is not loaded";

  add_document(kb, version, "second.md", "# Steps\n\nAsk first.");
  EXPECT_LT(peak_memory_growth([&] { ensure_okf_concepts_for_version(s, kTenant, kb, version); }), 16u << 20)
      << "only the document without pages is loaded";
  // Shows that the second call did its work: without this check, low memory use could also mean
  // that it had done nothing.
  EXPECT_GT(rows_of<db::KnowledgeConcept>(kb), first_pages);
  // One "Source Document" page per document, first.md and second.md. The space in the type has to
  // be percent-encoded in the query.
  EXPECT_EQ(as("user_viewer").get(base + "/okf/concepts" + scope() + "&concept_type=Source%20Document").json().size(),
            2u);
}

TEST_F(KnowledgeBasesApiTest, AVersionTextCannotSplitTheExportHeader) {
  const std::string kb = create_gallery_base("Safe");
  // Holds a quote, a carriage return and a line feed: the first would close the quoted filename
  // and the other two would end the header line, turning the rest into a header of its own.
  const std::string injected = "1.0.0\"\r\nX-Injected: 1";
  // The rollback takes the version text as it is given and makes it the head, and from there it
  // reaches the name of the exported file.
  HttpResult rolled = as("user_member")
                          .post(std::string(kPrefix) + "/" + kb + "/rollback",
                                {{"tenant_id", kTenant}, {"agent_id", kMine}, {"version", injected}});
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  {
    // The staff scope sees the base through its binding.
    db::Session s = database_.db.session();
    agents::ensure_private_resource_binding(s, kTenant, kMine, "knowledge_base", kb);
    s.commit();
  }
  HttpResult exported = as("user_member").get(std::string(kPrefix) + "/" + kb + "/okf/export" + scope(kMine));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.count("Content-Disposition"), 1u);
  EXPECT_FALSE(exported.has_header("X-Injected"));
  // In the plain filename the quote, the carriage return and the line feed each become one "_",
  // hence three in a row, while the colon and space are printable and stay. In filename* nothing
  // is lost: the same characters are written as %22, %0D and %0A, the colon as %3A and the space
  // as %20.
  const std::string disposition =
      "attachment; filename=\"" + kb +
      "-okf-1.0.0___X-Injected: 1.zip\"; filename*=UTF-8''Safe-okf-1.0.0%22%0D%0AX-Injected%3A%201.zip";
  EXPECT_EQ(okf_export_content_disposition(base_row(kb), injected), disposition);
  EXPECT_EQ(exported.header("Content-Disposition"), enc::percent_decode(disposition));
}

// A browser with the bearer header on its context saves the export under the base's own (Chinese) name.
TEST_F(KnowledgeBasesApiTest, ABrowserSavesTheExportUnderTheBaseName) {
  QUORVIA_REQUIRE_BROWSER();
  const std::string kb = create_gallery_base("退款知识库");
  ASSERT_EQ(write_page("user_admin", kb, "topics/refund", "七天内退款").status, 200);
  testing::TempDir downloads("quorvia-downloads");
  testing::BrowserRunOptions options;
  options.extra_http_headers = {{"Authorization", "Bearer " + token_of("user_viewer")}};
  options.downloads_dir = downloads.path();
  // Opening a URL that turns into a download makes goto fail, so its error is swallowed. The wait
  // for the download is started together with the navigation, since an event fired before anyone
  // waits would be missed.
  const testing::BrowserRunResult result = testing::run_browser_script(
      R"JS(
    const [download] = await Promise.all([page.waitForEvent('download'), page.goto(args.url).catch(() => null)]);
    const saved = await saveDownload(download);
    return {name: download.suggestedFilename(), saved};
  )JS",
      Json{{"url", server_->base_url() + kPrefix + "/" + kb + "/okf/export" + scope()}}, options);
  ASSERT_TRUE(result.ok()) << result.describe();
  // The browser prefers filename* to the plain filename: the suggested name has the base's name,
  // not its id.
  EXPECT_EQ(result.output["name"], "退款知识库-okf-1.0.0.zip");
  const std::optional<std::string> bytes = fs::read_file(downloads.path() / "退款知识库-okf-1.0.0.zip");
  ASSERT_TRUE(bytes.has_value());
  // A zip file begins with the letters "PK", so the saved file is the archive and not an error
  // page.
  EXPECT_EQ(bytes->substr(0, 2), "PK");
  // The plain parameter carries the base id.
  EXPECT_NE(as("user_viewer")
                .get(std::string(kPrefix) + "/" + kb + "/okf/export" + scope())
                .header("Content-Disposition")
                .find("filename=\"" + kb + "-okf-1.0.0.zip\""),
            std::string::npos);
}

}  // namespace knowledge_bases_test
}  // namespace quorvia::api
