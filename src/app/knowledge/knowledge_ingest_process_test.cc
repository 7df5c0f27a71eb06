// An ingest job whose server dies: the real executable is killed while its upload waits in the bucket model call,
// and the next server on that data folder finalises the job as failed and removes the partial document.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "app/common/encoding.h"
#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/db/database.h"
#include "app/db/session.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/launcher_run.h"
#include "app/testing/served_quorvia.h"
#include "app/testing/temp_dir.h"

namespace quorvia::knowledge {
namespace {

using namespace std::chrono_literals;

// The server of the test, with a read of one ingest job through the knowledge API.
class Server : public testing::ServedQuorvia {
 public:
  using ServedQuorvia::ServedQuorvia;

  // An answer other than 200 is recorded with its body but does not stop the test, and a body that
  // is no JSON comes back as an empty value.
  Json job(const std::string& id) {
    const http_client::Response answer = call("GET", "/api/enterprise/knowledge/jobs/" + id + "?tenant_id=tenant_demo");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::try_parse(answer.body).value_or(Json());
  }
};

// The table and column names are pasted into the SQL, so they must be literals of the test; only
// the id is bound. A count that is no integer becomes -1, which no check for 0 rows can mistake
// for success.
std::int64_t count_where(db::Session& s, const std::string& table, const std::string& column, const std::string& id) {
  return db::as_int(
             db::get(s.rows("SELECT COUNT(*) AS n FROM " + table + " WHERE " + column + " = ?", {id}).at(0), "n"))
      .value_or(-1);
}

// Both servers get the same folder, port and environment, one after the other, so the second finds
// just what the first left on disk.
TEST(KnowledgeIngestProcess, AJobOfAKilledServerEndsFailedOnTheNextStart) {
  testing::TempDir dir("quorvia-ingest-crash");
  testing::FakeModelServer model;
  // The delay is longer than the 30 s wait for the request, so the worker is still inside the
  // model call when the kill comes.
  model.set_fallback(testing::FakeReply::text(R"({"buckets": []})").after(60s));  // the bucket call never returns
  const std::map<std::string, std::string> env = {
      {"DEMO_MODEL_BASE_URL", model.base_url()}, {"DEMO_MODEL_NAME", "fake-model"}, {"DEMO_MODEL_API_KEY", "sk-test"}};
  const int port = testing::private_port_block(2);

  std::string job_id;
  std::string document_id;
  {
    Server first(dir, port, env);
    ASSERT_TRUE(first.up()) << first.log();
    first.login_admin();
    const std::string body = json::dump_compact(
        Json{{"tenant_id", "tenant_demo"},
             {"filename", "差旅制度.md"},
             {"content_base64",
              enc::base64_encode("# 总则\n\n本制度适用于全体员工。\n\n# 标准\n\n住宿每晚不超过五百元。")}});
    const http_client::Response uploaded = first.call("POST", "/api/enterprise/knowledge/documents", body);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    job_id = json::parse(uploaded.body)["id"].get<std::string>();
    // The bucket call follows the commit of the document row, so once the model has the request
    // there is a partial document to clean up.
    ASSERT_TRUE(model.wait_for_requests(1, 30s));
    const Json running = first.job(job_id);
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["stage"], "bucketing");
    document_id = running["document_id"].get<std::string>();
    // SIGKILL cannot be caught: no shutdown code runs, the row stays "running", and the system
    // frees the instance lock.
    first.run().signal(SIGKILL);
    // The exit is awaited first, because the second server needs the port, and the job is an
    // orphan only once the lock is free.
    ASSERT_TRUE(first.run().wait_exit(20s).has_value());
  }

  Server second(dir, port, env);
  ASSERT_TRUE(second.up()) << second.log();
  second.login_admin();
  // Read once, without polling: start-up or this job route has to finalise the orphan before the
  // answer is given.
  const Json failed = second.job(job_id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "入库任务因服务中断未完成，请重新上传。");

  db::Database database("sqlite:///" + (dir / "quorvia.db").string());
  db::Session s = database.session();
  const std::vector<db::Row> rows = s.rows(
      "SELECT json_extract(metadata_json, '$.content_base64') AS content FROM knowledge_ingest_jobs WHERE id = ?",
      {job_id});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(db::is_null(db::get(rows[0], "content")));
  EXPECT_EQ(count_where(s, "knowledge_documents", "id", document_id), 0);
  // The rows that hang on the document are counted one table at a time, so a failure names the
  // table that kept some.
  for (const char* table :
       {"knowledge_buckets", "knowledge_chunks", "knowledge_concepts", "knowledge_discovery_suggestions"}) {
    EXPECT_EQ(count_where(s, table, "document_id", document_id), 0) << table;
  }
}

}  // namespace
}  // namespace quorvia::knowledge
