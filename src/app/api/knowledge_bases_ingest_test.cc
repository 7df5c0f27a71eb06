// The knowledge-bases API against the real ingest pipeline: a document ingested through the knowledge API, its
// pages listed and exported; and a hard delete while the ingest waits on the model.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/api/knowledge.h"
#include "app/api/knowledge_bases.h"
#include "app/api/knowledge_okf_import.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/encoding.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/model_configs.h"
#include "app/http/router.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/python.h"

namespace quorvia::api {
namespace knowledge_bases_ingest_test {

using testing::HttpResult;

constexpr const char* kTenant = "tenant_a";
constexpr const char* kBases = "/api/enterprise/knowledge-bases";

class KnowledgeBasesIngestTest : public testing::ApiTest {
 protected:
  KnowledgeBasesIngestTest() : ApiTest("knowledge-bases-ingest-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    db::AgentProfile overall;
    overall.id = "agent_tenant_a_overall";
    overall.tenant_id = kTenant;
    overall.name = "overall";
    overall.is_overall = true;
    s.insert(overall);
    db::ModelConfig model;
    model.tenant_id = kTenant;
    model.name = "fake";
    model.base_url = model_.base_url();
    // Encrypted with the same secrets_ that the knowledge routes get in their options below; with
    // other secrets the ingest could not read the key back.
    model.api_key_encrypted = security::encrypt_secret("sk-test", secrets_);
    model.model = "fake-model";
    model.is_default = true;
    s.insert(model);
    // The routes and the ingest work through sessions of their own, which see these rows only once
    // they are committed.
    s.commit();
    KnowledgeApiOptions options{config::Settings{}, secrets_, database_.db,
                                std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources"};
    register_knowledge_routes(app_, options);  // with /okf/import
    register_knowledge_base_routes(app_);
    start_server();
  }

  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value; after a
  // failed create the run goes on with whatever "id" the body holds.
  std::string create_base(const std::string& name) {
    HttpResult r = as("user_admin").post(kBases, {{"tenant_id", kTenant}, {"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }

  // The id returned is that of the ingest job, not of the document: the document does not exist in
  // its final form yet, and the outcome is read from the job or from the document row later.
  std::string upload(const std::string& kb_id, const std::string& filename, const std::string& text) {
    HttpResult r = as("user_admin")
                       .post("/api/enterprise/knowledge/documents", {{"tenant_id", kTenant},
                                                                     {"knowledge_base_id", kb_id},
                                                                     {"filename", filename},
                                                                     {"content_base64", enc::base64_encode(text)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }

  // The queue's record of the ingest of `filename`, once it has ended.
  bool wait_ingest_finished(const std::string& filename) {
    // Twenty seconds is the upper limit for one ingest; past it the function returns false and the
    // caller's ASSERT ends the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const async_jobs::AsyncJobPtr& job : async_jobs::get_async_job_queue().list_recent(500)) {
        // Jobs are matched by kind and filename alone, so each upload in these tests uses a
        // filename of its own. Finished means ended, not succeeded: the undecodable "bad.md" also
        // gives true, which is why callers check the status themselves.
        if (job->name() == "knowledge_ingest" && json::get_string(job->metadata(), "filename") == filename &&
            job->finished()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Adds up what is left of a base over all the tables listed, its bindings and its own row, so a
  // single 0 proves that nothing remains.
  std::int64_t rows_of_base(const std::string& kb_id) {
    db::Session s = database_.db.session();
    std::int64_t n = 0;
    for (const char* table :
         {"knowledge_discovery_suggestions", "knowledge_ingest_jobs", "knowledge_concepts", "knowledge_chunks",
          "knowledge_buckets", "knowledge_documents", "knowledge_base_versions", "agent_knowledge_branches"}) {
      // A table name cannot be a bound parameter, so it is joined in from the fixed list above
      // while the id is bound. COUNT(*) gives one row even for an empty table, so front() has a
      // row to return.
      n += db::as_int(db::get(s.rows(std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE knowledge_base_id = ?",
                                     {kb_id})
                                  .front(),
                              "n"))
               .value_or(0);
    }
    // Bindings hold the base under resource_id and the base row under id, so neither fits the loop
    // over knowledge_base_id.
    n += s.query<db::AgentResourceBinding>().where("resource_id", kb_id).count();
    n += s.query<db::KnowledgeBase>().where("id", kb_id).count();
    return n;
  }

  // A member is built before the constructor body runs, so its base_url() can already be stored in
  // the model row there.
  testing::FakeModelServer model_;
};

TEST_F(KnowledgeBasesIngestTest, AnIngestedDocumentIsListedAndExported) {
  // An empty JSON object is enough of an answer: the document must still become "ready" and get
  // its pages when the model contributes nothing.
  model_.set_fallback(testing::FakeReply::text("{}"));
  const std::string kb = create_base("Ingested");
  upload(kb, "guide.md", "# Refunds\n\nRefunds within 7 days.\n\n# Shipping\n\nShipping takes 3 days.");
  ASSERT_TRUE(wait_ingest_finished("guide.md"));
  {
    db::Session s = database_.db.session();
    auto doc = s.query<db::KnowledgeDocument>().where("knowledge_base_id", kb).first();
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->status, "ready") << doc->error.value_or("");
  }
  HttpResult pages = as("user_admin").get(std::string(kBases) + "/" + kb + "/okf/concepts?tenant_id=" + kTenant);
  ASSERT_EQ(pages.status, 200) << pages.body;
  // The lower bound counts the document's page and one for each of its two headings; pages for
  // buckets come on top, and their number depends on how the pipeline splits the text.
  ASSERT_GE(pages.json().size(), 3u);
  HttpResult exported = as("user_admin").get(std::string(kBases) + "/" + kb + "/okf/export?tenant_id=" + kTenant);
  ASSERT_EQ(exported.status, 200);
  testing::TempDir dir;
  // Python's zipfile reads the archive independently of the code that wrote it. testzip() returns
  // None only when every entry's checksum matches, and the slice pins the order of the first two
  // entries.
  const std::string names = testing::run_python(
      {"-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(z.namelist()[:2])\n",
       dir.write_file("e.zip", exported.body).string()});
  EXPECT_EQ(names, "['index.md', 'log.md']");

  // Imported into another base: the same page ids and texts.
  const std::string copy = create_base("Copy");
  HttpResult imported =
      as("user_admin")
          .post("/api/enterprise/knowledge/okf/import", {{"tenant_id", kTenant},
                                                         {"knowledge_base_id", copy},
                                                         {"filename", "Ingested.zip"},
                                                         {"content_base64", enc::base64_encode(exported.body)}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  HttpResult copied = as("user_admin").get(std::string(kBases) + "/" + copy + "/okf/concepts?tenant_id=" + kTenant);
  // Must stop the test on a mismatch, since the loop indexes the copy by the size of the original
  // list.
  ASSERT_EQ(copied.json().size(), pages.json().size());
  for (std::size_t i = 0; i < pages.json().size(); ++i) {
    EXPECT_EQ(copied.json()[i]["concept_id"], pages.json()[i]["concept_id"]);
    EXPECT_EQ(copied.json()[i]["content_md"], pages.json()[i]["content_md"]);
  }
}

// Bodies over a megabyte are read where they were received: the upload of a file that size is ingested as sent,
// and one that is no base64 is taken as a job that fails as undecodable, as a small one is.
TEST_F(KnowledgeBasesIngestTest, AnUploadLargerThanABodyBlockIsIngestedAsSent) {
  model_.set_fallback(testing::FakeReply::text("{}"));
  const std::string kb = create_base("Large");
  // The 1,433,600 newlines bring the text to 1,433,648 bytes, about 1.9 million characters in
  // base64, well over a megabyte. Words stand only at the two ends, so finding both shows that
  // neither the start nor the tail was lost, and the tail also has multi-byte characters.
  const std::string text = "# Start\n\nFirst words.\n" + std::string(1400 * 1024, '\n') + "# 结尾\n\n最后的话。\n";
  upload(kb, "large.md", text);
  ASSERT_TRUE(wait_ingest_finished("large.md"));
  db::Session s = database_.db.session();
  const auto doc = s.query<db::KnowledgeDocument>().where("knowledge_base_id", kb).first();
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->status, "ready") << doc->error.value_or("");
  std::string chunks;
  for (const db::KnowledgeChunk& chunk : s.query<db::KnowledgeChunk>().where("document_id", doc->id).all()) {
    chunks += chunk.content + "\n";
  }
  EXPECT_NE(chunks.find("First words."), std::string::npos) << chunks;
  EXPECT_NE(chunks.find("最后的话。"), std::string::npos) << chunks;

  // The '*' replaces the character at index 1,024,000 of about 1.9 million, so the fault lies deep
  // inside the body. The upload is still answered with 200; the failure appears only in the job
  // row.
  const HttpResult bad = as("user_admin")
                             .post("/api/enterprise/knowledge/documents",
                                   {{"tenant_id", kTenant},
                                    {"knowledge_base_id", kb},
                                    {"filename", "bad.md"},
                                    {"content_base64", enc::base64_encode(text).replace(1000 * 1024, 1, "*")}});
  ASSERT_EQ(bad.status, 200) << bad.body;
  ASSERT_TRUE(wait_ingest_finished("bad.md"));
  const auto job = s.find<db::KnowledgeIngestJob>(bad.json()["id"].get<std::string>());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, "failed");
}

TEST_F(KnowledgeBasesIngestTest, AHardDeleteDuringAnIngestLeavesNoRow) {
  // Every model call waits until the test lets it go.
  model_.set_fallback(testing::FakeReply::text("{}").after_gate("hold"));
  const std::string kb = create_base("Doomed");
  upload(kb, "held.md", "# One\n\nFirst part of the text.\n\n# Two\n\nSecond part of the text.");
  // Makes sure the ingest is inside a model call before the delete is sent; otherwise the delete
  // could run before the ingest had started and the overlap would not be tested.
  ASSERT_TRUE(model_.wait_for_requests(1));

  // Without an agent_id the delete removes the base itself, hence "deleted" and not "hidden".
  HttpResult deleted = as("user_admin").del(std::string(kBases) + "/" + kb + "?tenant_id=" + kTenant);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["status"], "deleted");
  // Opened only after the delete has been answered, so the ingest wakes up to a base that is
  // already gone and must not write its results.
  model_.open_gate("hold");

  ASSERT_TRUE(wait_ingest_finished("held.md"));
  // Counted after the job has ended, because a row written late by the ingest would otherwise be
  // missed. The sum includes the ingest's own job row.
  EXPECT_EQ(rows_of_base(kb), 0);
}

}  // namespace knowledge_bases_ingest_test
}  // namespace quorvia::api
