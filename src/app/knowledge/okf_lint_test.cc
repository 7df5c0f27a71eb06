/*
 * Runs the health check against real rows in a temporary database. The fixture stores pages
 * through upsert_concepts, lints them under one fixed tenant, knowledge base and version, and
 * counts the warning rows that persist_lint_issues leaves behind. The first three tests write
 * their pages by hand to pin the order, texts, limit and title matching of the findings. The last
 * one feeds pages from build_okf_for_document into the check, so a change to page generation can
 * fail here too.
 */
#include "app/knowledge/okf_lint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/knowledge/concept_store.h"
#include "app/knowledge/okf_page.h"
#include "app/testing/knowledge_fixtures.h"
#include "app/testing/temp_database.h"

namespace quorvia::knowledge {
namespace okf_lint_test {

constexpr const char* kVersion = "kbver_kb1_1_0_0";

class OkfLint : public ::testing::Test {
 protected:
  std::vector<Json> lint() { return lint_okf_concepts(s, "t1", "kb1", std::string(kVersion)); }

  void store(const std::vector<OkfPageItem>& items) { upsert_concepts(s, "t1", "kb1", std::string(kVersion), items); }

  // Sets only the id and the text, so a page without a front-matter title gets one made from its
  // id: "topics/p0" becomes "P0" in the titles expected below.
  static OkfPageItem item(const std::string& id, const std::string& content) {
    OkfPageItem page;
    page.concept_id = id;
    page.content_md = content;
    return page;
  }

  // A type without findings gets no entry at all, which is why tests can ask count() for its
  // absence and compare whole maps.
  static std::map<std::string, int> count_by_type(const std::vector<Json>& issues) {
    std::map<std::string, int> out;
    for (const Json& issue : issues) ++out[issue["issue_type"].get<std::string>()];
    return out;
  }

  std::int64_t stored_warnings() {
    return s.query<db::KnowledgeDiscoverySuggestion>()
        .where("knowledge_base_version_id", std::string(kVersion))
        .where("suggestion_type", "warning")
        .count();
  }

  // Declared before the session, which is made from it: members are built in this order and
  // destroyed in reverse, so the session ends first.
  testing::TempDatabase database{testing::DbSchema::kInitialized};
  db::Session s = database.db.session();
};

TEST_F(OkfLint, FiveRulesInTheirOrderWithTheirTexts) {
  // Of the four links in sources/doc only /topics/gone.md may be reported: one target exists, one
  // is external and one is a resource URI. Nothing links to sources/doc itself, yet no orphan
  // issue is expected for it.
  store({item("sources/doc",
              "---\ntype: \"Source Document\"\ntitle: \"Doc\"\n---\n\n[A](/topics/a.md) "
              "[ext](https://x.test/a.md) [res](varnak://knowledge/documents/1) [gone](/topics/gone.md)\n\n"
              "# Citations\n\n[1] [Original](varnak://knowledge/documents/1)"),
         item("topics/a", "---\ntitle: \"Same\"\n---\n\n[self](topics/a)"),
         item("rules/r", "---\ntype: \"Business Rule\"\ntitle: \"same \"\n---\n\nno citations"),
         item("rules/cited",
              "---\ntype: \"Business Rule\"\ntitle: \"Cited\"\n---\n\n# Citations\n\n[1] [src](varnak://x)")});
  // A page stored without a type by some older writer.
  db::KnowledgeConcept untyped = *s.query<db::KnowledgeConcept>().where("concept_id", "rules/cited").first();
  // Storing text without a type fills in "Topic", so the missing_type rule can only be reached by
  // erasing the key from the stored row.
  untyped.frontmatter_json.erase("type");
  s.update(untyped);
  s.commit();

  const std::vector<Json> issues = lint();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& issue : issues) seen.emplace_back(issue["issue_type"], issue["concept_id"]);
  // Pages follow the order in which they were stored, not the order of their ids. "Same" and "same
  // " count as one title, so blanks at the ends and letter case do not matter.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"broken_link", "sources/doc"}, {"missing_citation", "rules/r"},   {"missing_type", "rules/cited"},
      {"orphan_concept", "rules/r"},  {"orphan_concept", "rules/cited"}, {"duplicate_title", "topics/a"},
      {"duplicate_title", "rules/r"},
  };
  // Comparing the whole list checks the order and also that no further issue turns up.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(issues[0]["message"], "链接目标不存在：/topics/gone.md");
  EXPECT_EQ(issues[0]["title"], "Doc：链接目标不存在：/topics/gone.md");
  EXPECT_EQ(issues[1]["message"], "概念没有 # Citations 或外部来源引用。");
  EXPECT_EQ(issues[2]["message"], "概念缺少 OKF 必需 type 字段。");
  EXPECT_EQ(issues[3]["message"], "概念没有入站链接，可能难以被渐进发现。");
  EXPECT_EQ(issues[5]["message"], "存在重复标题：Same");
  EXPECT_EQ(issues[6]["message"], "存在重复标题：same");
  EXPECT_EQ(issues[0]["knowledge_base_version_id"], kVersion);
  // A page without a document gives null here, while the suggestion stored from such an issue
  // holds an empty string, as the next test checks.
  EXPECT_TRUE(issues[0]["document_id"].is_null());
}

TEST_F(OkfLint, PersistingStoresEachPendingTitleOnceAndAtMostAHundred) {
  std::vector<OkfPageItem> items;
  for (int i = 0; i < 60; ++i)
    items.push_back(item("topics/p" + std::to_string(i), "[x](/missing-" + std::to_string(i) + ")"));
  store(items);

  const std::vector<Json> issues = lint();
  // 60 broken links, then 60 orphans: the first 100 hold every broken link and 40 orphans.
  EXPECT_EQ(issues.size(), 120u);
  EXPECT_EQ(persist_lint_issues(s, "t1", "kb1", std::string(kVersion), issues), 100u);
  EXPECT_EQ(stored_warnings(), 100);

  // Again: the first 100 titles are pending already; nothing new is stored.
  EXPECT_EQ(persist_lint_issues(s, "t1", "kb1", std::string(kVersion), lint()), 0u);
  // The limit is applied before the skipping: the 20 orphans past the first 100 issues do not move
  // up to fill the places of skipped titles.
  EXPECT_EQ(stored_warnings(), 100);

  const db::KnowledgeDiscoverySuggestion first =
      *s.query<db::KnowledgeDiscoverySuggestion>().where("title", "P0：链接目标不存在：/missing-0").first();
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.document_id, "");
  EXPECT_EQ(first.payload_json["okf_lint"], true);
  EXPECT_EQ(first.payload_json["issue_type"], "broken_link");
  EXPECT_EQ(first.source_refs_json, Json::parse(R"([{"concept_id": "topics/p0"}])"));
  EXPECT_EQ(first.reason, "链接目标不存在：/missing-0");
}

TEST_F(OkfLint, EqualIssueTitlesAreStoredOnce) {
  // Same page title and same missing target, so the six issues share three titles, one per issue
  // type, and three rows are stored.
  store({item("topics/twin-a", "---\ntitle: \"Twin\"\n---\n\n[t](/twin-gone)"),
         item("topics/twin-b", "---\ntitle: \"Twin\"\n---\n\n[t](/twin-gone)")});
  const std::vector<Json> issues = lint();
  EXPECT_EQ(count_by_type(issues),
            (std::map<std::string, int>{{"broken_link", 2}, {"orphan_concept", 2}, {"duplicate_title", 2}}));
  EXPECT_EQ(persist_lint_issues(s, "t1", "kb1", std::string(kVersion), issues), 3u);
}

// Pages generated for an ingested document: the 80-section and 30-bucket limits show in the health check.
TEST_F(OkfLint, GeneratedPagesOfADocumentPassUpToTheirLimits) {
  // Each call uses a version of its own, so the pages of the small document cannot add links or
  // titles to the large one.
  auto generate = [&](int sections, const std::string& version) {
    std::string text;
    for (int i = 1; i <= sections; ++i)
      text += "# Part " + std::to_string(i) + "\n\nText of part " + std::to_string(i) + ".\n\n";
    testing::KnowledgeFixture fixture =
        testing::add_knowledge_document(s, "t1", "kb1", version, "manual-" + version + ".md", text);
    std::vector<OkfPageItem> items =
        build_okf_for_document(fixture.document, fixture.document.metadata_json["section_tree"], fixture.buckets);
    upsert_concepts(s, "t1", "kb1", version, items);
    return count_by_type(lint_okf_concepts(s, "t1", "kb1", version));
  };

  std::map<std::string, int> small = generate(12, "v_small");
  EXPECT_EQ(small.count("broken_link"), 0u);
  EXPECT_EQ(small.count("missing_citation"), 0u);
  EXPECT_EQ(small.count("orphan_concept"), 0u);

  // 85 sections, one bucket each: the buckets past the 80th link sections without pages; the buckets past the
  // 30th are not listed by the document page.
  std::map<std::string, int> large = generate(85, "v_large");
  // Sections 81 to 85 have no page, and each is linked by its one bucket: 85 - 80 = 5.
  EXPECT_EQ(large["broken_link"], 5);
  // Only the bucket pages past the 30th lack a link to them: 85 - 30 = 55. Section pages add none.
  EXPECT_EQ(large["orphan_concept"], 55);
  EXPECT_EQ(large.count("missing_citation"), 0u);
}

}  // namespace okf_lint_test
}  // namespace quorvia::knowledge
