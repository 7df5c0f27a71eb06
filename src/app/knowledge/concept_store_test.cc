/*
 * Runs the page store against a real database and checks how pages are inserted or replaced by
 * their normalised id, and how ids held by other documents are found. Tests write through the
 * fixture's store() or a session of their own and then read the table back with all_pages(), so
 * returned rows are checked against committed ones. Some feed the held ids into
 * build_okf_for_document to follow the choice of a free suffix. Two tests add a second thread: in
 * one, two writers collide on the unique index; in the other, the version's page lock keeps two
 * ingests apart.
 */
#include "app/knowledge/concept_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/errors.h"
#include "app/testing/temp_database.h"

namespace quorvia::knowledge {
namespace {

constexpr const char* kTenant = "tenant_a";
constexpr const char* kBase = "kb_1";
constexpr const char* kVersion = "kbver_kb_1_1_0_0";

// Status, description, source references and front matter stay unset, so the defaults of
// upsert_concepts apply: a new page becomes "active" and its front matter is read from the text.
OkfPageItem page(std::string id, std::string content, std::optional<std::string> document_id = std::nullopt) {
  OkfPageItem item;
  item.concept_id = std::move(id);
  item.content_md = std::move(content);
  item.document_id = std::move(document_id);
  return item;
}

// The result is only handed to the builders and to store_document_pages; no test inserts it. Every
// document lands in kVersion, so two with one title compete for the same page id.
db::KnowledgeDocument document(std::string id, std::string title) {
  db::KnowledgeDocument doc;
  doc.id = std::move(id);
  doc.tenant_id = kTenant;
  doc.knowledge_base_id = kBase;
  doc.knowledge_base_version_id = kVersion;
  doc.title = std::move(title);
  doc.filename = "guide.md";
  doc.file_type = "md";
  return doc;
}

class ConceptStoreTest : public ::testing::Test {
 protected:
  // Opens a session per call, so a second store() finds the pages of the first by reading
  // committed rows. rows_per_commit stays 0, which makes upsert_concepts commit the whole list
  // once at its end.
  std::vector<db::KnowledgeConcept> store(const std::vector<OkfPageItem>& items,
                                          std::optional<std::string> version = kVersion) {
    db::Session session = database_.db.session();
    return upsert_concepts(session, kTenant, kBase, version, items);
  }

  // A new session sees committed rows only. There is no filter on version, so pages of all
  // versions come back. The order by concept id is what lets tests index the rows directly; rows
  // that share an id have no set order between them.
  std::vector<db::KnowledgeConcept> all_pages() {
    db::Session session = database_.db.session();
    return session.query<db::KnowledgeConcept>().order_by("concept_id").all();
  }

  // gtest builds a new fixture for each test, so the tests share no rows and can assert exact row
  // counts.
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
};

TEST_F(ConceptStoreTest, NewPagesAreParsedIntoTheirColumns) {
  // The id normalises to topics/refund-policy: the backslash becomes a slash, letters are lowered,
  // the space becomes a hyphen and ".md" goes. The document id carries spaces because fill_page
  // must trim it.
  OkfPageItem item = page("Topics\\Refund Policy.md",
                          "---\ndescription: \"  退款说明  \"\ntags: [\"a\"]\n---\n\n正文 [指南](/topics/guide.md)\n\n"
                          "# Citations\n\n[3] [原文](varnak://knowledge/documents/kdoc_1)",
                          " kdoc_1 ");
  item.source_refs = Json::parse(R"([{"document_id": "kdoc_1"}])");
  item.description = "ignored: the front matter has one";
  // Two of the three items are skipped: one has no id, the other no text, for which
  // upsert_concepts clears the id. Skipped items leave no gap in the result, so its indexes can
  // differ from those of the items.
  const std::vector<db::KnowledgeConcept> stored = store({item, page("", "x"), page("topics/empty", "")});
  ASSERT_EQ(stored.size(), 1u);
  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 1u);
  const db::KnowledgeConcept& row = rows[0];
  EXPECT_EQ(row.id, stored[0].id);
  EXPECT_EQ(row.concept_id, "topics/refund-policy");
  // The front matter names neither type nor title. The defaults, "Topic" and a title made from the
  // id, go into the columns, the front matter JSON and the stored text alike.
  EXPECT_EQ(row.concept_type, "Topic");
  EXPECT_EQ(row.title, "Refund Policy");
  EXPECT_EQ(row.description, "退款说明");
  EXPECT_EQ(row.document_id, "kdoc_1");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.knowledge_base_version_id, kVersion);
  // The JSON keeps the spaces around the description as written; only the column is trimmed.
  EXPECT_EQ(row.frontmatter_json, Json::parse(R"({"description": "  退款说明  ", "tags": ["a"], "type": "Topic",
      "title": "Refund Policy"})"));
  // The link on the citation line counts as an ordinary link too, so it shows up here and in
  // citations_json.
  EXPECT_EQ(row.links_json, Json::parse(R"([{"label": "指南", "target": "/topics/guide.md"},
      {"label": "原文", "target": "varnak://knowledge/documents/kdoc_1"}])"));
  EXPECT_EQ(row.citations_json, Json::parse(R"([{"index": 3, "label": "原文",
      "target": "varnak://knowledge/documents/kdoc_1"}])"));
  EXPECT_EQ(row.source_refs_json, Json::parse(R"([{"document_id": "kdoc_1"}])"));
  // rfind from position 0 is a starts-with check: the keys that were given stay first, in their
  // order, and the added type follows them.
  EXPECT_EQ(row.content_md.rfind("---\ndescription: \"  退款说明  \"\ntags: [\"a\"]\ntype: \"Topic\"\n", 0), 0u);

  // Without a description in the front matter the item's counts; an explicit status is kept.
  OkfPageItem other = page("topics/other", "body");
  other.description = "  条目说明 ";
  other.status = "archived";
  const db::KnowledgeConcept second = store({other})[0];
  EXPECT_EQ(second.description, "条目说明");
  EXPECT_EQ(second.status, "archived");
  EXPECT_EQ(second.source_refs_json, Json::array());
}

TEST_F(ConceptStoreTest, AnExistingPageIsReplacedInItsOwnVersionOnly) {
  OkfPageItem first = page("topics/fees", "---\ntitle: 费用\n---\n\n旧正文", "kdoc_1");
  first.status = "archived";
  const db::KnowledgeConcept original = store({first})[0];
  // The look-up matches on the version as well as the id, so it finds no page here and a second
  // row is inserted.
  const db::KnowledgeConcept elsewhere = store({page("topics/fees", "别的版本")}, "kbver_other")[0];
  EXPECT_NE(elsewhere.id, original.id);

  // No status: the stored one stays; no document id: the page's is cleared.
  const db::KnowledgeConcept replaced = store({page("topics/fees", "---\ntype: Playbook\n---\n\n新正文")})[0];
  EXPECT_EQ(replaced.id, original.id);
  EXPECT_EQ(replaced.status, "archived");
  EXPECT_EQ(replaced.document_id, std::nullopt);
  EXPECT_EQ(replaced.concept_type, "Playbook");
  // The old title came from front matter that the new text lacks. It is not carried over; the
  // title is made from the id again.
  EXPECT_EQ(replaced.title, "Fees");
  // Not strictly greater: both stores may fall within one tick of the clock.
  EXPECT_GE(replaced.updated_at, original.updated_at);

  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 2u);
  // Both rows have the concept id topics/fees, so the sort does not decide which comes first; the
  // row id tells them apart.
  for (const db::KnowledgeConcept& row : rows) {
    if (row.id == original.id) {
      EXPECT_EQ(row.content_md, "---\ntype: \"Playbook\"\ntitle: \"Fees\"\n---\n\n新正文\n");
      EXPECT_EQ(row.document_id, std::nullopt);
    } else {
      EXPECT_EQ(row.knowledge_base_version_id, "kbver_other");
    }
  }
}

// "Topics/A.md" normalises to topics/a, which the call has already queued at index 0. The third
// item starts from that queued row, keeps its id and is written as an update. Without the queued
// map it would count as new, and its insert would break the uniqueness of the id.
TEST_F(ConceptStoreTest, OneIdTwiceInACallIsOnePageStoredLast) {
  const std::vector<db::KnowledgeConcept> stored =
      store({page("topics/a", "一", "kdoc_1"), page("topics/b", "b"), page("Topics/A.md", "二", "kdoc_2")});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, stored[2].id);
  EXPECT_EQ(stored[0].document_id, "kdoc_2");
  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].concept_id, "topics/a");
  EXPECT_EQ(rows[0].document_id, "kdoc_2");
  EXPECT_NE(rows[0].content_md.find("二"), std::string::npos);
}

// The second call mixes the cases: topics/b and topics/a are taken from the stored pages, topics/c
// is new, and "Topics/B.md" starts from the row queued at index 0, because take() has already
// given topics/b away.
TEST_F(ConceptStoreTest, StoredAndNewPagesMixedInOneCall) {
  const std::vector<db::KnowledgeConcept> first =
      store({page("topics/a", "甲一", "kdoc_1"), page("topics/b", "乙一", "kdoc_1")});
  const std::vector<db::KnowledgeConcept> stored =
      store({page("topics/b", "乙二"), page("topics/c", "丙"), page("topics/a", "甲二", "kdoc_2"),
             page("Topics/B.md", "乙三", "kdoc_3")});
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].id, first[1].id);
  EXPECT_EQ(stored[3].id, first[1].id);
  EXPECT_EQ(stored[2].id, first[0].id);
  EXPECT_NE(stored[1].id, first[0].id);
  EXPECT_NE(stored[1].id, first[1].id);
  EXPECT_EQ(stored[0].content_md, stored[3].content_md);
  EXPECT_EQ(stored[0].document_id, "kdoc_3");
  const std::vector<db::KnowledgeConcept> rows = all_pages();
  // Sorted by concept id, the rows are a, b, c, whatever their order in the call.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].content_md.find("甲二"), std::string::npos);
  EXPECT_NE(rows[1].content_md.find("乙三"), std::string::npos);
  EXPECT_EQ(rows[1].document_id, "kdoc_3");
  EXPECT_EQ(rows[2].concept_id, "topics/c");
}

// No unique index covers pages without a version, so two may hold one id: the one replaced is the one a look-up
// of that id finds.
TEST_F(ConceptStoreTest, PagesWithoutVersionSharingAnIdReplaceTheOneALookUpFinds) {
  {
    db::Session session = database_.db.session();
    // Inserted straight through the session, since upsert_concepts would replace the first page
    // with the second. The version stays null, and SQLite's unique indexes treat nulls as
    // distinct, so both rows can be committed.
    for (const char* text : {"一", "二"}) {
      db::KnowledgeConcept row;
      row.tenant_id = kTenant;
      row.knowledge_base_id = kBase;
      row.concept_id = "topics/shared";
      row.concept_type = "Topic";
      row.title = "Shared";
      row.content_md = text;
      session.insert(row);
    }
    session.commit();
  }
  db::Session session = database_.db.session();
  // The same query that StoredPages::take() runs for a shared id, made before the store, so it
  // names the row that has to be replaced.
  const std::optional<db::KnowledgeConcept> found = session.query<db::KnowledgeConcept>()
                                                        .where("tenant_id", kTenant)
                                                        .where("knowledge_base_version_id", std::nullopt)
                                                        .where("concept_id", "topics/shared")
                                                        .first();
  ASSERT_TRUE(found.has_value());
  const std::vector<db::KnowledgeConcept> stored =
      store({page("topics/shared", "三"), page("topics/new", "四")}, std::nullopt);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, found->id);
  for (const db::KnowledgeConcept& row : all_pages()) {
    // Three pages exist by now: the one found must hold the new text, its twin must have kept its
    // own, and topics/new falls in neither branch.
    if (row.id == found->id) {
      EXPECT_NE(row.content_md.find("三"), std::string::npos);
    } else if (row.concept_id == "topics/shared") {
      EXPECT_NE(row.content_md, "三");
      EXPECT_EQ(row.content_md.find("三"), std::string::npos);
    }
  }
}

// The pages of an ingested document carry their front matter and are stored without reading it again: every
// column must be what storing their texts alone gives.
TEST_F(ConceptStoreTest, GeneratedPagesStoreAsTheirTextsAlone) {
  // The texts of this test are awkward in front matter: quotes, a backslash and a line separator
  // here, and below "true", "null", "a: b" and leading "#" or "-", which unquoted YAML would read
  // as something else. If writing and reading treated one of them differently, the two runs would
  // disagree.
  db::KnowledgeDocument doc = document("kdoc_1", " \"引号\" 与 \\ 反斜线\u2028 ");
  doc.metadata_json = Json{{"document_card", {{"summary", "摘要 [链接](/topics/x.md)"}}}};
  const Json nodes = Json::parse(R"json([
    {"section_id": "sec_1", "title": "true", "path": "# 退款: 总则", "summary": "", "content": "七天内可退。\r\n见 [规则](/rules/r.md)"},
    {"section_id": "sec_2", "title": "", "path": "", "summary": "null", "content": "# Citations\n\n[2] [原文](x)"}])json");
  db::KnowledgeBucket bucket;
  bucket.id = "kbucket_1";
  bucket.bucket_key = "rules";
  bucket.title = "  - 规则  ";
  bucket.summary = "";
  bucket.metadata_json = Json{{"section_ids", {"sec_1", "sec_2"}}, {"bucket_type", "a: b"}};
  const std::vector<OkfPageItem> items = build_okf_for_document(doc, nodes, {bucket});
  std::vector<OkfPageItem> texts_alone = items;
  // Without the carried front matter the store has to read it from the text, which is the path to
  // compare with.
  for (OkfPageItem& item : texts_alone) item.frontmatter.reset();

  const std::vector<db::KnowledgeConcept> carried = store(items);
  // A version of its own makes this run insert new pages too; in kVersion it would replace those
  // of the first run and keep their status.
  const std::vector<db::KnowledgeConcept> read = store(texts_alone, std::string("kbver_other"));
  ASSERT_EQ(carried.size(), items.size());
  ASSERT_EQ(read.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].concept_id);
    EXPECT_EQ(carried[i].concept_id, read[i].concept_id);
    EXPECT_EQ(carried[i].concept_type, read[i].concept_type);
    EXPECT_EQ(carried[i].title, read[i].title);
    EXPECT_EQ(carried[i].description, read[i].description);
    EXPECT_EQ(carried[i].document_id, read[i].document_id);
    EXPECT_EQ(carried[i].content_md, read[i].content_md);
    // Compared as written text, so a difference that equality of values might pass over shows as
    // well.
    EXPECT_EQ(carried[i].frontmatter_json.dump(), read[i].frontmatter_json.dump());
    EXPECT_EQ(carried[i].links_json, read[i].links_json);
    EXPECT_EQ(carried[i].citations_json, read[i].citations_json);
    EXPECT_EQ(carried[i].source_refs_json, read[i].source_refs_json);
    EXPECT_EQ(carried[i].status, read[i].status);
  }
}

TEST_F(ConceptStoreTest, TwoWritersOfOneNewIdCollideAtTheSecondCommit) {
  // The first writer has written the page and holds the write lock; the second looks, finds no page (it is not
  // committed yet), queues a new one and waits for the lock at its commit, which then clashes.
  db::Session first = database_.db.session();
  first.insert([] {
    db::KnowledgeConcept row;
    row.tenant_id = kTenant;
    row.knowledge_base_id = kBase;
    row.knowledge_base_version_id = kVersion;
    row.concept_id = "topics/race";
    row.content_md = "甲";
    return row;
  }());
  // flush() rather than commit(): the row is written, but the other session cannot see it yet.
  first.flush();

  std::optional<std::string> failure;
  std::thread second_writer([&] {
    db::Session second = database_.db.session();
    try {
      upsert_concepts(second, kTenant, kBase, kVersion, {page("topics/race", "乙")});
    } catch (const db::IntegrityError& error) {
      // An integrity error of another kind leaves its message here, so the failed assertion shows
      // what happened.
      failure = error.is_unique() ? "unique" : error.what();
    }
  });
  // Gives the second writer time to look before the first commits. If it looked afterwards, it
  // would find the page, update it and raise no error.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  first.commit();
  second_writer.join();

  // Read only after join(), so the two threads never touch the value at once.
  EXPECT_EQ(failure, "unique");
  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content_md, "甲");
}

TEST_F(ConceptStoreTest, ALaterDocumentOfTheSameTitleGetsPagesOfItsOwn) {
  db::Session session = database_.db.session();
  const db::KnowledgeDocument first = document("kdoc_1", "Guide");
  const db::KnowledgeDocument second = document("kdoc_2", "Guide");
  upsert_concepts(session, kTenant, kBase, kVersion,
                  build_okf_for_document(first, Json::array(), {},
                                         concept_ids_held_elsewhere(session, kTenant, kVersion, first.id)));
  // Ingesting the first document again keeps its ids: its own pages are not held elsewhere.
  EXPECT_TRUE(concept_ids_held_elsewhere(session, kTenant, kVersion, first.id).empty());
  const std::set<std::string> held = concept_ids_held_elsewhere(session, kTenant, kVersion, second.id);
  // The first document's page has document id kdoc_1, which differs from kdoc_2, so its id counts
  // as held for the second document but not for the first.
  EXPECT_EQ(held, (std::set<std::string>{"sources/guide"}));
  const std::vector<db::KnowledgeConcept> stored =
      upsert_concepts(session, kTenant, kBase, kVersion, build_okf_for_document(second, Json::array(), {}, held));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].concept_id, "sources/guide-2");

  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].concept_id, "sources/guide");
  EXPECT_EQ(rows[0].document_id, "kdoc_1");
  EXPECT_EQ(rows[1].document_id, "kdoc_2");
  // Other versions hold nothing here.
  EXPECT_TRUE(concept_ids_held_elsewhere(session, kTenant, std::string("kbver_other"), second.id).empty());
}

// Two documents of one title ingested at the same time: the second looks for the ids held elsewhere while the
// first is storing its pages. Each keeps pages of its own: the second takes the next free suffix instead of taking
// the first's page over or clashing with it. Other writers are not held off meanwhile.
TEST_F(ConceptStoreTest, TwoDocumentsOfOneTitleStoredAtOnceBothGetPagesOfTheirOwn) {
  const db::KnowledgeDocument first = document("kdoc_1", "Guide");
  const db::KnowledgeDocument second = document("kdoc_2", "Guide");
  // Set inside the first build, so while that thread holds the version's page lock. The main
  // thread waits for it, which makes its own store the second one for certain.
  std::atomic<bool> first_building{false};
  std::thread first_writer([&] {
    db::Session session = database_.db.session();
    store_document_pages(session, first, [&](const ConceptIdsHeld& held_elsewhere) {
      std::vector<OkfPageItem> pages = build_okf_for_document(first, Json::array(), {}, held_elsewhere);
      first_building = true;
      // Keeps the lock held after the first look-up and before the write, the moment at which a
      // second ingest without the lock would find sources/guide still free.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return pages;
    });
  });
  while (!first_building) std::this_thread::yield();
  db::Session session = database_.db.session();
  {
    db::Session other = database_.db.session();
    // The update matches no row but still needs SQLite's write lock, which store_document_pages
    // leaves free during a build.
    other.execute("UPDATE knowledge_documents SET updated_at = updated_at WHERE id = 'none'");
    other.commit();
    EXPECT_TRUE(first_building);
  }
  int builds = 0;
  const std::vector<db::KnowledgeConcept> stored =
      store_document_pages(session, second, [&](const ConceptIdsHeld& held_elsewhere) {
        ++builds;
        EXPECT_FALSE(session.in_write_transaction());  // the version's page lock holds the others off, not SQLite's
        return build_okf_for_document(second, Json::array(), {}, held_elsewhere);
      });
  first_writer.join();
  // One build is enough: it starts only after the first document's pages are committed, so its
  // look-up already finds sources/guide taken.
  EXPECT_EQ(builds, 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].concept_id, "sources/guide-2");
  EXPECT_FALSE(session.in_write_transaction());
  const std::vector<db::KnowledgeConcept> rows = all_pages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].concept_id, "sources/guide");
  EXPECT_EQ(rows[0].document_id, "kdoc_1");
  EXPECT_EQ(rows[1].concept_id, "sources/guide-2");
  EXPECT_EQ(rows[1].document_id, "kdoc_2");

  // A build that fails leaves no transaction open and nothing written.
  EXPECT_THROW(store_document_pages(session, document("kdoc_3", "Guide"),
                                    [](const ConceptIdsHeld&) -> std::vector<OkfPageItem> {
                                      // Thrown while the argument of upsert_concepts is being
                                      // made, so no page is queued. store_document_pages rolls
                                      // back and rethrows, and the page lock is released on the
                                      // way out.
                                      throw std::runtime_error("stopped");
                                    }),
               std::runtime_error);
  EXPECT_FALSE(session.in_write_transaction());
  EXPECT_EQ(all_pages().size(), 2u);
}

// The pipeline asks about the ids a document would take; its answers must be the whole-set read's, or a later
// document would take (or skip) a suffix it should not.
TEST_F(ConceptStoreTest, LookingUpSomeIdsAgreesWithTheHeldSet) {
  db::Session session = database_.db.session();
  upsert_concepts(
      session, kTenant, kBase, kVersion,
      {page("sources/first", "甲", std::string("kdoc_1")), page("topics/shared", "乙", std::string("kdoc_1")),
       page("sources/second", "丙", std::string("kdoc_2")), page("topics/loose", "丁")});
  const std::vector<std::string> ids = {"sources/first", "topics/shared", "sources/second", "topics/loose",
                                        "topics/none"};
  // kdoc_1 meets only sources/second, kdoc_2 meets sources/first and topics/shared, and kdoc_3,
  // which has no page yet, meets all three.
  for (const std::string doc : {"kdoc_1", "kdoc_2", "kdoc_3"}) {
    std::set<std::string> expected;
    for (const std::string& id : concept_ids_held_elsewhere(session, kTenant, kVersion, doc)) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) expected.insert(id);
    }
    EXPECT_EQ(concept_ids_held_elsewhere(session, kTenant, kVersion, doc, ids), expected) << doc;
  }
  EXPECT_EQ(concept_ids_held_elsewhere(session, kTenant, kVersion, "kdoc_2", ids),
            (std::set<std::string>{"sources/first", "topics/shared"}));  // topics/loose has no document
  EXPECT_TRUE(concept_ids_held_elsewhere(session, kTenant, std::string("kbver_other"), "kdoc_2", ids).empty());
  // An empty list returns at once, without a query.
  EXPECT_TRUE(concept_ids_held_elsewhere(session, kTenant, kVersion, "kdoc_2", {}).empty());

  // Given as a look-up, the pages of a later document of the same title still take the first free suffix, asked
  // about once for the ids wanted and once for the suffixed one.
  upsert_concepts(session, kTenant, kBase, kVersion, {page("sources/first-2", "戊", std::string("kdoc_3"))});
  const db::KnowledgeDocument later = document("kdoc_4", "First");
  // Keeps the ids of each look-up in order, to check how often the builder asks as well as what it
  // picks.
  std::vector<std::vector<std::string>> asked;
  const std::vector<OkfPageItem> items =
      build_okf_for_document(later, Json::array(), {}, [&](const std::vector<std::string>& some) {
        asked.push_back(some);
        return concept_ids_held_elsewhere(session, kTenant, kVersion, later.id, some);
      });
  ASSERT_EQ(items.size(), 1u);
  // sources/first belongs to kdoc_1 and sources/first-2 to kdoc_3, so both are held against kdoc_4
  // and "-3" is the first free suffix.
  EXPECT_EQ(items[0].concept_id, "sources/first-3");
  EXPECT_EQ(asked,
            (std::vector<std::vector<std::string>>{{"sources/first"}, {"sources/first-2"}, {"sources/first-3"}}));
}

}  // namespace
}  // namespace quorvia::knowledge
