// The knowledge the program seeds from the admin-gallery fixture, on a fresh database seeded with the program's
// own resources: every staff member's branch stands on the seeded version, the gallery reads it, a search over a
// seeded base finds its chunks, a deleted base comes back whole, and a finished seeded job keeps its document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/db/models/knowledge.h"
#include "app/db/query.h"
#include "app/knowledge/knowledge_search.h"
#include "app/seed/seed.h"
#include "app/testing/seeded_demo_test.h"

namespace quorvia::seed {
namespace {

// Checks seeded knowledge through the database rows and through the search and cancel calls of the
// knowledge service. One table of bases, each with its holder, a question and a phrase from its
// document, drives both the row checks and the search checks. The other two tests each work on one
// base and change state: one deletes its rows, commits and seeds again, the other cancels a job
// that has already finished. Both then read the outcome through a newly opened session.
struct SeededBase {
  std::string id;
  std::string agent_id;  // the staff member holding it
  std::string question;
  std::string expected_text;  // a phrase of its document the answer must carry
};

// Six bases are spread over five staff members: agent_seed_admin holds both kb_seed_admin and
// kb_seed_demo_policy. A branch is therefore identified by agent and base together, not by the
// agent alone.
const std::vector<SeededBase>& seeded_bases() {
  static const std::vector<SeededBase> bases = {
      {"kb_seed_hr", "agent_seed_hr", "年假有几天", "年假按司龄计算"},
      {"kb_seed_legal", "agent_seed_legal", "合同审查要点有哪些", "违约金"},
      {"kb_seed_admin", "agent_seed_admin", "会议室怎么预订", "会议室通过行政系统预订"},
      {"kb_seed_finance", "agent_seed_finance", "出差住宿标准是多少", "住宿标准"},
      {"kb_seed_it", "agent_seed_it", "忘记密码怎么重置", "忘记密码"},
      {"kb_seed_demo_policy", "agent_seed_admin", "Demo Policy 退款审核", "签收后七天内"},
  };
  return bases;
}

class SeededKnowledgeTest : public testing::SeededDemoTest {
 protected:
  SeededKnowledgeTest() : SeededDemoTest("seeded-knowledge") {}

  // Loads the matching rows and counts them, so T must be a model whose table has a
  // knowledge_base_id column.
  template <class T>
  int count_of(db::Session& s, const std::string& base_id) {
    return static_cast<int>(s.query<T>().where("knowledge_base_id", base_id).all().size());
  }
};

TEST_F(SeededKnowledgeTest, EachStaffBranchAndTheGalleryReadTheSeededVersion) {
  db::Session s = database_.db.session();
  for (const SeededBase& seeded : seeded_bases()) {
    SCOPED_TRACE(seeded.id);
    const std::optional<db::KnowledgeBase> base = s.find<db::KnowledgeBase>(seeded.id);
    // The base is dereferenced below, so a missing one has to end the test here; the bases after
    // it in the table are then not checked.
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->metadata_json["current_version"], "1.0.0");
    // The gallery lists a base by its version row: it carries the base's name and description.
    const std::optional<db::KnowledgeBaseVersion> version =
        s.query<db::KnowledgeBaseVersion>().where("knowledge_base_id", seeded.id).where("version", "1.0.0").first();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->name, base->name);
    EXPECT_EQ(version->description, base->description);
    // The equality above also holds when both descriptions are absent, so presence needs its own
    // check.
    EXPECT_TRUE(base->description.has_value());
    const std::optional<db::AgentKnowledgeBranch> branch = s.query<db::AgentKnowledgeBranch>()
                                                               .where("agent_id", seeded.agent_id)
                                                               .where("knowledge_base_id", seeded.id)
                                                               .first();
    ASSERT_TRUE(branch.has_value());
    EXPECT_EQ(branch->base_version, "1.0.0");
    EXPECT_EQ(branch->head_version, "1.0.0");
    EXPECT_GT(count_of<db::KnowledgeChunk>(s, seeded.id), 0);
    // A base without ingest jobs passes this loop; only jobs that exist must have succeeded.
    for (const db::KnowledgeIngestJob& job :
         s.query<db::KnowledgeIngestJob>().where("knowledge_base_id", seeded.id).all()) {
      EXPECT_EQ(job.status, "succeeded");
    }
  }
  // The graph demo's knowledge step names this bucket.
  EXPECT_TRUE(s.query<db::KnowledgeBucket>()
                  .where("knowledge_base_id", std::string("kb_seed_demo_policy"))
                  .where("bucket_key", std::string("demo_policy"))
                  .first()
                  .has_value());
}

TEST_F(SeededKnowledgeTest, ASearchOverEachSeededBaseFindsItsDocument) {
  db::Session s = database_.db.session();
  knowledge::KnowledgeService service(s, settings_, secrets_, environment_.resource_dir);
  for (const SeededBase& seeded : seeded_bases()) {
    SCOPED_TRACE(seeded.id);
    knowledge::KnowledgeSearchRequest request;
    request.tenant_id = kDemoTenantId;
    request.query = seeded.question;
    // Limiting the request to one base keeps a similar text in another base from answering the
    // question.
    request.knowledge_base_ids = {seeded.id};
    const knowledge::KnowledgeSearchResponse answer = service.search(request, std::nullopt);
    ASSERT_FALSE(answer.chunks.empty());
    bool found = false;
    for (const knowledge::KnowledgeChunkRead& chunk : answer.chunks) {
      EXPECT_EQ(chunk.knowledge_base_id, seeded.id);
      // One chunk carrying the phrase is enough, since a document may be split and the phrase may
      // sit in only one of the pieces.
      found = found || chunk.content.find(seeded.expected_text) != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(SeededKnowledgeTest, ADeletedSeededBaseComesBackWithAllItsRows) {
  const std::string id = "kb_seed_it";
  // The counts are kept outside the block so that they outlive the session that deletes the rows.
  int documents = 0, buckets = 0, chunks = 0, concepts = 0, jobs = 0;
  {
    db::Session s = database_.db.session();
    documents = count_of<db::KnowledgeDocument>(s, id);
    buckets = count_of<db::KnowledgeBucket>(s, id);
    chunks = count_of<db::KnowledgeChunk>(s, id);
    concepts = count_of<db::KnowledgeConcept>(s, id);
    jobs = count_of<db::KnowledgeIngestJob>(s, id);
    // The product is positive only if all four counts are: 1 * 2 * 3 * 0 gives 0 and stops the
    // test. Concepts are left out, so a base may have none, and the later comparison is then 0
    // with 0.
    ASSERT_GT(documents * buckets * chunks * jobs, 0);
    // Rows that refer to the base go before the base itself, and chunks before documents, so that
    // no foreign key is left pointing at a deleted row. Table names are joined into the text
    // because a placeholder can bind only a value.
    for (const char* table : {"knowledge_chunks", "knowledge_buckets", "knowledge_concepts", "knowledge_ingest_jobs",
                              "knowledge_documents", "knowledge_base_versions", "agent_knowledge_branches"}) {
      s.execute(std::string("DELETE FROM ") + table + " WHERE knowledge_base_id = ?", {id});
    }
    s.execute("DELETE FROM knowledge_bases WHERE id = ?", {id});
    // Seeding must find the base gone, so the deletes are committed before it runs.
    s.commit();
  }
  seed();
  db::Session s = database_.db.session();
  ASSERT_TRUE(s.find<db::KnowledgeBase>(id).has_value());
  // Exact equality catches rows that are missing as well as rows added twice: 3 chunks before must
  // be 3 again, neither 0 nor 6.
  EXPECT_EQ(count_of<db::KnowledgeDocument>(s, id), documents);
  EXPECT_EQ(count_of<db::KnowledgeBucket>(s, id), buckets);
  EXPECT_EQ(count_of<db::KnowledgeChunk>(s, id), chunks);
  EXPECT_EQ(count_of<db::KnowledgeConcept>(s, id), concepts);
  EXPECT_EQ(count_of<db::KnowledgeIngestJob>(s, id), jobs);
  // The staff branch was deleted too, so it must return, with its head at the seeded version.
  EXPECT_TRUE(s.query<db::AgentKnowledgeBranch>()
                  .where("knowledge_base_id", id)
                  .where("head_version", std::string("1.0.0"))
                  .first());
}

TEST_F(SeededKnowledgeTest, CancellingAFinishedSeededJobLeavesItsDocument) {
  db::Session s = database_.db.session();
  const std::optional<db::KnowledgeIngestJob> job =
      s.query<db::KnowledgeIngestJob>().where("knowledge_base_id", std::string("kb_seed_hr")).first();
  ASSERT_TRUE(job.has_value());
  // The document id is optional on a job and is dereferenced after the cancel.
  ASSERT_TRUE(job->document_id.has_value());
  knowledge::KnowledgeService service(s, settings_, secrets_, environment_.resource_dir);
  const std::optional<db::KnowledgeIngestJob> answered = service.cancel_ingest_job(job->id, kDemoTenantId);
  ASSERT_TRUE(answered.has_value());
  // Cancelling a finished job still answers with the job, its status unchanged, rather than with
  // an empty result.
  EXPECT_EQ(answered->status, "succeeded");
  // A second session looks the document up anew instead of relying on the one the service worked
  // with.
  db::Session fresh = database_.db.session();
  EXPECT_TRUE(fresh.find<db::KnowledgeDocument>(*job->document_id).has_value());
  EXPECT_GT(count_of<db::KnowledgeChunk>(fresh, "kb_seed_hr"), 0);
}

}  // namespace
}  // namespace quorvia::seed
