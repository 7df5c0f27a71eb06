/*
 * Drives the import route over HTTP against a test server and then checks the outcome, partly
 * through the knowledge base routes and partly by reading the database directly. The fixture seeds
 * the users and agents and registers both sets of routes; each test then builds an archive or page
 * in memory, imports it and compares the answer, the stored rows and the listed pages. The cases
 * cover a plain bundle, refused uploads, an export and import round trip, deleted pages, a staff
 * member's own agent, and oversized citation numbers and nested aliases.
 */
#include "app/api/knowledge_okf_import.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/api/knowledge_bases.h"
#include "app/common/encoding.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/http/router.h"
#include "app/testing/api_test_support.h"
#include "app/testing/knowledge_fixtures.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::api {
namespace {

using testing::HttpResult;

constexpr const char* kTenant = "tenant_a";
constexpr const char* kMine = "agent_5c00000000000001";
constexpr const char* kImport = "/api/enterprise/knowledge/okf/import";
constexpr const char* kBases = "/api/enterprise/knowledge-bases";

// Rows are committed and routes registered before the server starts, so every request of a test
// finds them in place. No knowledge base is seeded, which is what lets a test expect a count of
// zero.
class OkfImportApiTest : public testing::ApiTest {
 protected:
  OkfImportApiTest() : ApiTest("okf-import-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    db::AgentProfile overall;
    overall.id = "agent_tenant_a_overall";
    overall.tenant_id = kTenant;
    overall.name = "overall";
    overall.is_overall = true;
    s.insert(overall);
    db::AgentProfile mine;
    mine.id = kMine;
    mine.tenant_id = kTenant;
    mine.name = "mine";
    // Ties this agent to user_member. The staff test imports under its id, and the same user
    // without an agent id is refused.
    mine.metadata_json = {{"owner_user_id", "user_member"}};
    s.insert(mine);
    s.commit();
    // The route registers only "/okf/import"; the prefix and the bearer requirement come from this
    // router, so the full path matches kImport.
    http::Router knowledge("/api/enterprise/knowledge", http::RouteOptions().auth());
    register_okf_import_route(knowledge);
    app_.include(knowledge);
    // Supplies the routes that the tests use to create bases, list and write pages, and export.
    register_knowledge_base_routes(app_);
    start_server();
  }

  // Encodes the raw bytes itself, so it cannot send malformed base64; a test that needs that posts
  // its own body. The extra fields are merged only when given as an object, so the default sends
  // just the three basic ones.
  HttpResult import(const char* who, const std::string& filename, const std::string& bytes, Json extra = {}) {
    Json body = {{"tenant_id", kTenant}, {"filename", filename}, {"content_base64", enc::base64_encode(bytes)}};
    if (extra.is_object()) body = testing::with_fields(body, extra);
    return as(who).post(kImport, body);
  }

  // Opens a new session for each count, so the result comes from the database and not from objects
  // held by a test.
  std::int64_t count_bases() {
    db::Session s = database_.db.session();
    return s.query<db::KnowledgeBase>().where("tenant_id", kTenant).count();
  }
  std::int64_t count_documents() {
    db::Session s = database_.db.session();
    return s.query<db::KnowledgeDocument>().where("tenant_id", kTenant).count();
  }

  // Lists the pages as the administrator. An empty agent leaves agent_id out of the query; a given
  // one asks for the pages as that agent sees them. The status check is an EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  Json concepts(const std::string& kb_id, const std::string& agent = "") {
    HttpResult r = as("user_admin")
                       .get(std::string(kBases) + "/" + kb_id + "/okf/concepts?tenant_id=" + kTenant +
                            (agent.empty() ? "" : "&agent_id=" + agent));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  testing::TempDir dir_;
};

TEST_F(OkfImportApiTest, ABundleBecomesOneReadyDocumentWithItsPages) {
  // Five entries but one page: index.md and log.md are skipped, index.md in a subfolder too, and
  // the .txt file is ignored. The upper-case "A.MD" still counts as a page and gets the lower-case
  // id "topics/a".
  const std::string bundle = testing::make_zip(dir_, {{"index.md", "# index"},
                                                      {"log.md", "# log"},
                                                      {"guides/index.md", "# guide index"},
                                                      {"topics/A.MD",
                                                       "---\ntitle: \"甲\"\ndescription: \"第一\"\n---\n\n"
                                                       "正文一\n\n正文二"},
                                                      {"topics/b.txt", "not a page"}});
  HttpResult r = import("user_admin", "My Bundle.zip", bundle);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer["status"], "imported");
  // With no agent id, the import lands in the first version of the new base and not in a branch.
  EXPECT_EQ(answer["version"], "1.0.0");
  EXPECT_EQ(answer["concept_count"], 1);

  db::Session s = database_.db.session();
  const db::KnowledgeBase base = *s.find<db::KnowledgeBase>(answer["knowledge_base_id"].get<std::string>());
  EXPECT_EQ(base.name, "My Bundle");
  EXPECT_EQ(base.metadata_json["okf_import"], true);
  EXPECT_EQ(base.metadata_json["source_filename"], "My Bundle.zip");
  const db::KnowledgeDocument document = *s.find<db::KnowledgeDocument>(answer["document_id"].get<std::string>());
  EXPECT_EQ(document.file_type, "okf");
  EXPECT_EQ(document.title, "My Bundle");
  // The handler inserts the row as "processing", so "ready" and the two counts show that the
  // evidence step has run and updated it.
  EXPECT_EQ(document.status, "ready");
  EXPECT_EQ(document.bucket_count, 1);
  EXPECT_EQ(document.chunk_count, 1);
  EXPECT_EQ(document.knowledge_base_version_id, answer["knowledge_base_version_id"]);
  EXPECT_EQ(document.metadata_json["okf"], Json({{"version", "0.1"}, {"concept_count", 1}}));
  const Json& card = document.metadata_json["document_card"];
  EXPECT_EQ(card["summary"], "从 OKF bundle 导入 1 个概念页。");
  EXPECT_EQ(
      card["outline"][0],
      Json({{"section_id", "topics/a"}, {"title", "甲"}, {"path", "topics/a"}, {"level", 1}, {"summary", "第一"}}));
  // The page's front matter has no type, so the card falls back to "Topic".
  EXPECT_EQ(card["key_entities"], Json::array({"Topic"}));

  const Json pages = concepts(base.id);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["concept_id"], "topics/a");
  EXPECT_EQ(pages[0]["document_id"], document.id);
  EXPECT_EQ(pages[0]["source_refs"],
            Json::parse(R"([{"document_id": ")" + document.id + R"(", "okf_file": "topics/a.md"}])"));
}

TEST_F(OkfImportApiTest, RefusedBundlesStoreNothing) {
  struct Case {
    const char* name;
    std::string filename;
    std::string bytes;
    std::string detail;  // a prefix of the answer's detail
  };
  // Each refusal concerns the whole upload: in the climbing case the valid "ok.md" is not imported
  // either. The big page is 16 * 1048576 + 1 = 16777217 bytes, one past the limit. For the broken
  // archive only the common prefix is compared, leaving the reader's own wording open.
  const std::vector<Case> cases = {
      {"text file", "notes.txt", "x", "OKF import failed: OKF 导入仅支持 .zip 或 .md 文件。"},
      {"climbing entry", "b.zip", testing::make_zip(dir_, {{"ok.md", "a"}, {"../x.md", "b"}}),
       "OKF import failed: unsafe entry name: ../x.md"},
      {"not a zip", "b.zip", "just text", "OKF import failed: "},
      {"page past 16 MiB", "b.zip", testing::make_zip(dir_, {{"big.md", std::string((16 << 20) + 1, 'a')}}),
       "OKF import failed: entry too large: big.md"},
      {"no pages", "b.zip", testing::make_zip(dir_, {{"index.md", "# i"}, {"log.md", "# l"}}),
       "OKF bundle does not contain concept markdown files"},
  };
  for (const Case& c : cases) {
    HttpResult r = import("user_admin", c.filename, c.bytes);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    // rfind with position 0 can match only at the start, so this is a prefix test; a detail that
    // differs gives npos.
    EXPECT_EQ(r.json()["detail"].get<std::string>().rfind(c.detail, 0), 0u) << c.name << ": " << r.body;
  }
  // Posted directly, since the import helper would encode the text and make it valid.
  Json bad = {{"tenant_id", kTenant}, {"filename", "a.md"}, {"content_base64", "not base64!"}};
  EXPECT_EQ(as("user_admin").post(kImport, bad).json()["detail"].get<std::string>().rfind("OKF import failed: ", 0),
            0u);
  // Checked once after all the refusals, so a row left by any of them fails the test.
  EXPECT_EQ(count_bases(), 0);
  EXPECT_EQ(count_documents(), 0);
}

TEST_F(OkfImportApiTest, AnExportImportedIntoAnotherBaseGivesTheSamePages) {
  HttpResult source = as("user_admin").post(kBases, {{"tenant_id", kTenant}, {"name", "Source"}});
  HttpResult target = as("user_admin").post(kBases, {{"tenant_id", kTenant}, {"name", "Target"}});
  const std::string source_id = source.json()["id"];
  const std::string target_id = target.json()["id"];
  {
    db::Session s = database_.db.session();
    // The version id is spelled out by hand and has to match the 1.0.0 version made along with the
    // base, or the document would not belong to it.
    testing::add_knowledge_document(s, kTenant, source_id, "kbver_" + source_id + "_1_0_0", "refund.md",
                                    "# Rules\n\nWithin 7 days.\n\n# Steps\n\nAsk first, then refund.");
  }
  const Json before = concepts(source_id);
  // Fixes the number of pages first, so the comparison loop below cannot pass on an empty list.
  ASSERT_EQ(before.size(), 5u);
  HttpResult exported =
      as("user_admin").get(std::string(kBases) + "/" + source_id + "/okf/export?tenant_id=" + kTenant);
  ASSERT_EQ(exported.status, 200);

  // The exported body is the archive itself and is sent back unchanged. Naming the target base
  // keeps the import from creating a third one.
  HttpResult imported = import("user_admin", "Source.zip", exported.body, {{"knowledge_base_id", target_id}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["knowledge_base_id"], target_id);
  EXPECT_EQ(imported.json()["concept_count"], 5);
  const Json after = concepts(target_id);
  ASSERT_EQ(after.size(), before.size());
  // Compares by position, so the listing order has to survive the round trip as well. Document ids
  // are left out, because the imported pages belong to the new document.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i]["concept_id"], before[i]["concept_id"]);
    EXPECT_EQ(after[i]["content_md"], before[i]["content_md"]);
    EXPECT_EQ(after[i]["concept_type"], before[i]["concept_type"]);
  }
}

// Pages are built on demand for the ready documents of a version that have none, but an imported document's pages
// are only ever the imported ones: with them deleted, none is generated in their place.
TEST_F(OkfImportApiTest, NoPagesAreGeneratedForAnImportedDocument) {
  HttpResult r = import("user_admin", "b.zip",
                        testing::make_zip(dir_, {{"sources/refund.md", "---\ntype: \"Source Document\"\n---\n\nA"},
                                                 {"topics/b.md", "B"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string kb_id = r.json()["knowledge_base_id"];
  // Confirms that both pages were there, so the empty list at the end is the result of the
  // deletion.
  ASSERT_EQ(concepts(kb_id).size(), 2u);
  {
    db::Session s = database_.db.session();
    // Removes only the pages; the document row stays, which is the state in which pages might
    // otherwise be built.
    s.execute("DELETE FROM " + std::string(db::KnowledgeConcept::kTable) + " WHERE document_id = ?",
              {r.json()["document_id"].get<std::string>()});
    s.commit();
  }
  EXPECT_EQ(concepts(kb_id), Json::array());
}

TEST_F(OkfImportApiTest, ASinglePageAndAStaffScope) {
  // A bare Markdown file without front matter takes its names from the file: "Refund Policy.md"
  // gives the id "refund-policy" and the title "Refund Policy".
  HttpResult r = import("user_member", "Refund Policy.md", "Refunds within 7 days.", {{"agent_id", kMine}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A new base of the staff member: private, and the import went into a new branch version.
  EXPECT_EQ(r.json()["version"], std::string("1.0.0-branch.") + kMine + ".1");
  const std::string kb_id = r.json()["knowledge_base_id"];
  // Passes the agent id because the pages were written to that agent's branch version.
  const Json pages = concepts(kb_id, kMine);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["concept_id"], "refund-policy");
  EXPECT_EQ(pages[0]["title"], "Refund Policy");
  db::Session s = database_.db.session();
  EXPECT_EQ(s.find<db::KnowledgeBase>(kb_id)->metadata_json["owner_agent_id"], kMine);

  // The gallery needs its administrator.
  EXPECT_EQ(import("user_member", "x.md", "x").json()["detail"], "Only administrator can manage tenant settings");
}

// Pages from outside with citation numbers past 64 bits and front matters of nested aliases: each route that reads
// a page (a single page, a page inside a bundle, the concept write) stores it, the numbers taken as absent and the
// aliases, past the node limit, read line by line.
TEST_F(OkfImportApiTest, HostilePagesAreStoredWithinBounds) {
  // The number has twenty digits, about 10^20, while the largest unsigned 64-bit value is
  // 18446744073709551615, about 1.8 * 10^19.
  const std::string cited = "# Citations\n\n[99999999999999999999] [Doc](varnak://x)\n";
  const std::string bomb = testing::okf_alias_bomb_page(6);
  HttpResult single = import("user_admin", "Cited.md", cited);
  ASSERT_EQ(single.status, 200) << single.body;
  const std::string kb_id = single.json()["knowledge_base_id"];
  // This and the later imports name the first base, so one listing at the end covers the pages
  // from every route.
  HttpResult bundle =
      import("user_admin", "b.zip", testing::make_zip(dir_, {{"topics/bomb.md", bomb}, {"c.md", cited}}),
             {{"knowledge_base_id", kb_id}});
  ASSERT_EQ(bundle.status, 200) << bundle.body;
  HttpResult alone = import("user_admin", "Alone Bomb.md", bomb, {{"knowledge_base_id", kb_id}});
  ASSERT_EQ(alone.status, 200) << alone.body;
  for (const char* id : {"topics/written-bomb", "topics/written-cited"}) {
    HttpResult written =
        as("user_admin")
            .put(std::string(kBases) + "/" + kb_id + "/okf/concepts/" + id,
                 {{"tenant_id", kTenant}, {"content_md", std::string(id).ends_with("bomb") ? bomb : cited}});
    ASSERT_EQ(written.status, 200) << written.body;
  }

  std::size_t bombs = 0;
  std::size_t citing = 0;
  for (const Json& page : concepts(kb_id)) {
    const std::string id = page["concept_id"];
    SCOPED_TRACE(id);
    if (id.ends_with("bomb")) {
      ++bombs;
      EXPECT_EQ(page["title"], "Bomb");
      // The value is the literal text of its line, with the ten aliases left as written and not
      // replaced by what they point to.
      EXPECT_EQ(page["frontmatter"]["l6"], "&l6 [*l5,*l5,*l5,*l5,*l5,*l5,*l5,*l5,*l5,*l5]");
      // The stored page stays about as small as its source; expanded aliases would push it far
      // past this bound.
      EXPECT_LT(page["content_md"].get<std::string>().size(), 1024u);
    } else {
      ++citing;
      // The oversized number is dropped, and the entry gets index 1 as the only citation, with
      // label and target intact.
      EXPECT_EQ(page["citations"], Json::parse(R"([{"index": 1, "label": "Doc", "target": "varnak://x"}])"));
    }
  }
  // Three of each: one page imported alone, one from the bundle and one written through the
  // concept route. Without these counts, a missing page would go unnoticed by the loop.
  EXPECT_EQ(bombs, 3u);
  EXPECT_EQ(citing, 3u);
}

}  // namespace
}  // namespace quorvia::api
