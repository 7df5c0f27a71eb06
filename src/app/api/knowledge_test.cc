// The knowledge routes over real HTTP: uploads of each file kind run through the ingest queue to a searchable
// document, the rights of each scope, the version checks (a staff member's private versions stay hidden from the
// gallery), the edits and their page regeneration, and tolerant reads of stored bytes.
#include "app/api/knowledge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/tools.h"
#include "app/db/search_index.h"
#include "app/http/router.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/testing/api_test_support.h"
#include "app/testing/eventually.h"
#include "app/testing/pdf_fixtures.h"
#include "app/testing/test_server.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::api {
namespace knowledge_test {

using namespace std::chrono_literals;
using testing::HttpResult;
using testing::TestClient;

// The tenant that q() puts into its paths and that owns the fixture's three agents. user_bob is
// the one user inserted below who belongs to a different one, which is what makes his requests a
// tenant mismatch.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kOverall = "agent_tenant_a_overall";
constexpr const char* kMine = "agent_kn_mine";    // owned by the member
constexpr const char* kOther = "agent_kn_other";  // another user's, not shared
constexpr const char* kBase = "/api/enterprise/knowledge";

// Three headings with one short sentence under each. EditsRegeneratePagesAndRebuildBucketText
// blanks the first chunk of the first bucket and then expects that bucket's whole text to be
// empty, so a first section long enough to split into several chunks could break that test.
constexpr std::string_view kMarkdown =
    "# A 总则\n\n本制度适用于公司全体员工的差旅报销。\n\n# B 标准\n\n住宿标准为每晚不超过五百元。\n\n# C 流程\n\n"
    "报销单需在出差结束后十个工作日内提交。";

// GoogleTest builds a new fixture object for each test, so the rows and jobs of one test are not
// there in the next. Exact counts, such as the four jobs in UploadEdgeCases, rest on that.
class KnowledgeApiTest : public testing::ApiTest {
 protected:
  // Seeds and commits the rows first, then registers the routes, then starts the server, so that
  // the first request already finds its users, agents and handlers.
  KnowledgeApiTest() : ApiTest("knowledge-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_member", kTenant, "member"));
    s.insert(user_row("user_bob", "tenant_b", "member"));
    s.insert(agent(kOverall, true, ""));
    s.insert(agent(kMine, false, "user_member"));
    // None of the users inserted above has this owner id. It just has to differ from user_member,
    // so that the member is turned away from this agent as neither its creator nor an
    // administrator.
    s.insert(agent(kOther, false, "someone_else"));
    s.commit();
    register_knowledge_routes(app_, KnowledgeApiOptions{config::Settings{}, secrets_, database_.db, resources_.path()});
    start_server();
  }

  static db::AgentProfile agent(const char* id, bool overall, const std::string& owner) {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    a.is_overall = overall;
    // An agent without an owner gets no owner_user_id key at all rather than an empty one, so the
    // overall agent names no creator.
    if (!owner.empty()) a.metadata_json = {{"owner_user_id", owner}};
    return a;
  }

  // Builds a path in the tenant's scope, and in an agent's scope when one is given. q("/jobs",
  // kMine) gives the base path, then /jobs?tenant_id=tenant_a&agent_id=agent_kn_mine; a path that
  // already has a question mark is continued with an ampersand. Nothing is escaped here, so
  // callers write a space as %20 themselves.
  static std::string q(const std::string& path, const std::string& agent_id = "") {
    std::string out =
        std::string(kBase) + path + (path.find('?') == std::string::npos ? "?" : "&") + "tenant_id=" + kTenant;
    if (!agent_id.empty()) out += "&agent_id=" + agent_id;
    return out;
  }

  // Sends the file in one JSON request and hands back the raw response unchecked, so that refusals
  // can be examined as well as successes. The tenant travels in the body but the agent in the
  // query; an empty agent_id means the gallery. Further body fields, such as title or
  // knowledge_base_id, come in through extra.
  HttpResult upload(const std::string& user, const std::string& filename, std::string_view bytes,
                    const std::string& agent_id = "", Json extra = Json::object()) {
    Json body{{"tenant_id", kTenant}, {"filename", filename}, {"content_base64", enc::base64_encode(bytes)}};
    body = testing::with_fields(body, extra);
    std::string path = std::string(kBase) + "/documents";
    if (!agent_id.empty()) path += "?agent_id=" + agent_id;
    return as(user).post(path, body);
  }

  // The finished job, polled through the job route.
  Json finished(const std::string& job_id, const std::string& agent_id = "") {
    // Declared outside the polling lambda because the failure message and the return value both
    // need the last answer read. The poll runs as the administrator, but a staff job still needs
    // its agent_id: without it the route answers 404, as the branch version test shows.
    Json job;
    EXPECT_TRUE(testing::eventually(
        [&] {
          job = as("user_admin").get(q("/jobs/" + job_id, agent_id)).json();
          // An error body has no status field, so the empty default keeps the poll going and a job
          // that cannot be read ends as a timeout after 20 seconds, with the last answer printed.
          return knowledge::is_terminal_job_status(job.value("status", ""));
        },
        20s, 20ms))
        << job;
    return job;
  }

  // Uploads and then waits in the same agent scope, returning the job in its final state, which
  // may be failed: callers check the status themselves. The check on the upload is an EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value.
  Json ingest(const std::string& filename, std::string_view bytes, const std::string& user = "user_admin",
              const std::string& agent_id = "", Json extra = Json::object()) {
    const HttpResult r = upload(user, filename, bytes, agent_id, std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return finished(r.json()["id"].get<std::string>(), agent_id);
  }

  template <class T>
  T row(const std::string& id) {
    // Opens a session of its own for each call, so it sees what the server has committed by then,
    // and returns a copy that outlives the session. The result of find is dereferenced unchecked,
    // so the id must exist.
    db::Session s = database_.db.session();
    return *s.find<T>(id);
  }

  // Uploads a file in the gallery and follows it to a ready document whose chunks the search finds.
  void expect_searchable(const std::string& filename, const std::string& bytes, const std::string& sentence) {
    struct {
      std::string filename, bytes, sentence;
    } c{filename, bytes, sentence};
    // From here the ids are followed link by link: the job gives the document, the document its
    // buckets, the first bucket its chunks. A fatal ASSERT on the way leaves this helper but not
    // the test that called it.
    const Json job = ingest(c.filename, c.bytes);
    ASSERT_EQ(job["status"], "succeeded") << c.filename << " " << job;
    EXPECT_FALSE(job["metadata"].contains("content_base64"));
    for (const Json& step : job["metadata"]["ingest_steps"]) EXPECT_EQ(step["status"], "done") << c.filename;
    EXPECT_TRUE(job["metadata"]["stage_detail"].get<std::string>().starts_with("完成入库："));

    const std::string doc_id = job["document_id"];
    const Json doc = as("user_admin").get(q("/documents/" + doc_id)).json();
    EXPECT_EQ(doc["status"], "ready") << c.filename;
    EXPECT_GT(doc["bucket_count"].get<int>(), 0);
    EXPECT_GT(doc["chunk_count"].get<int>(), 0);
    const Json buckets = as("user_admin").get(q("/documents/" + doc_id + "/buckets")).json();
    ASSERT_FALSE(buckets.empty());
    EXPECT_EQ(buckets[0]["status"], "ready");
    const Json chunks = as("user_admin").get(q("/buckets/" + buckets[0]["id"].get<std::string>() + "/chunks")).json();
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0]["source_ref"].get<std::string>().starts_with(c.filename + " / "));

    // No agent_id is sent, so the search runs in the gallery scope, the same one the file was
    // uploaded to.
    const Json found =
        as("user_admin").post(std::string(kBase) + "/search", {{"tenant_id", kTenant}, {"query", c.sentence}}).json();
    // Any returned chunk may hold the sentence, so ranking does not matter. The sentence must
    // stand whole inside a single chunk, though: text that extraction has broken by a line break
    // or a chunk boundary would not count as a hit.
    bool hit = false;
    for (const Json& chunk : found["chunks"]) {
      hit = hit || chunk["content"].get<std::string>().find(c.sentence) != std::string::npos;
    }
    EXPECT_TRUE(hit) << c.filename << " " << found;
  }

  // The directory handed to the routes as their resource path. files_ is kept apart from it as the
  // working place of the fixture makers for Word, PDF and zip files.
  testing::TempDir resources_{"quorvia-knowledge-resources"};
  testing::TempDir files_{"quorvia-knowledge-files"};
};

TEST_F(KnowledgeApiTest, MarkdownBecomesASearchableDocument) {
  // The query comes from the second of the three sections, so a hit shows that text beyond the
  // opening of the file was indexed.
  expect_searchable("差旅制度.md", std::string(kMarkdown), "住宿标准为每晚不超过五百元");
}

TEST_F(KnowledgeApiTest, WordWithChapterHeadingsAndATableBecomesASearchableDocument) {
  // The raw string is Python that uses doc without creating it, so make_docx has to supply that
  // object, and the lines must stay unindented because Python gives leading spaces a meaning. The
  // query is the sentence under the second heading; the table's part is to go through ingest
  // without failing the job.
  expect_searchable("采购手册.docx", testing::make_docx(files_, R"PY(
doc.add_heading('第一章 总则', level=1)
doc.add_paragraph('采购申请必须经过部门负责人审批。')
doc.add_heading('第二章 供应商', level=1)
doc.add_paragraph('供应商名录每季度更新一次。')
t = doc.add_table(rows=2, cols=2)
t.cell(0, 0).text = '物品'
t.cell(0, 1).text = '限额'
t.cell(1, 0).text = '办公用品'
t.cell(1, 1).text = '五千元'
)PY"),
                    "供应商名录每季度更新一次");
}

TEST_F(KnowledgeApiTest, PdfBecomesASearchableDocument) {
  expect_searchable("安全规范.pdf", testing::make_pdf(files_, {"第一章 安全\n\n进入机房必须佩戴工牌并登记。"}),
                    "进入机房必须佩戴工牌");
}

TEST_F(KnowledgeApiTest, MarkdownWithACitationNumberPast64BitsBecomesASearchableDocument) {
  // The citation number has twenty digits, while the largest unsigned 64-bit value is
  // 18446744073709551615, so a parser that reads it into an integer overflows. The query is a
  // sentence from the body: the odd citation must not cost the document its ordinary text.
  expect_searchable(
      "引用.md", "# 总则\n\n出差需提前三天申请。\n\n# Citations\n\n[99999999999999999999] [来源](https://example.com)",
      "出差需提前三天申请");
}

// A page too heavy to read is left out of the document, which keeps the other pages and names the one it lost;
// a PDF with no page left to read fails as too long.
TEST_F(KnowledgeApiTest, APdfPageTooHeavyToReadIsSkippedAndNamed) {
  // The argument is 8 × 1,048,576 = 8,388,608, and it is shared by the mixed file below and the
  // one made of heavy pages alone. In the mixed file the heavy page stands in the middle, so the
  // text on both sides has to survive it.
  const std::string heavy = testing::repeated_text_operators(std::size_t{8} << 20);
  const Json job = ingest("炸弹.pdf", testing::make_raw_pdf({"BT /F1 12 Tf 72 720 Td (before the bomb) Tj ET", heavy,
                                                             "BT /F1 12 Tf 72 720 Td (after the bomb) Tj ET"}));
  ASSERT_EQ(job["status"], "succeeded") << job;
  const std::string detail = job["metadata"]["stage_detail"];
  EXPECT_TRUE(detail.starts_with("完成入库：")) << detail;
  // Pages are counted from 1: the heavy page is at index 1 of the list and is reported as page 2,
  // both in this note for the reader and in the document's skipped_pages.
  EXPECT_TRUE(detail.ends_with("（第 2 页文本过长，已跳过）")) << detail;
  const auto doc = row<db::KnowledgeDocument>(job["document_id"].get<std::string>());
  EXPECT_EQ(doc.metadata_json["skipped_pages"], Json::array({2}));
  // The chunks are read straight from the table and limited to this document, so the check does
  // not depend on how a search would rank or trim them.
  db::Session s = database_.db.session();
  for (const char* kept : {"before the bomb", "after the bomb"}) {
    EXPECT_TRUE(s.query<db::KnowledgeChunk>()
                    .where("document_id", doc.id)
                    .where_op("content", "LIKE", "%" + std::string(kept) + "%")
                    .exists())
        << kept;
  }
  // The counterpart: when no page was skipped the key is missing altogether rather than holding an
  // empty array, so its presence alone tells that something was left out.
  const Json light = ingest("轻.pdf", testing::make_raw_pdf({"BT /F1 12 Tf 72 720 Td (light) Tj ET"}));
  EXPECT_FALSE(
      row<db::KnowledgeDocument>(light["document_id"].get<std::string>()).metadata_json.contains("skipped_pages"));

  // The upload itself is still accepted with 200, which ingest() checks. The refusal comes from
  // the worker later and shows as a failed job with its error text, not as an HTTP error.
  const Json refused = ingest("全是炸弹.pdf", testing::make_raw_pdf({heavy, heavy}));
  EXPECT_EQ(refused["status"], "failed") << refused;
  EXPECT_EQ(refused["error"], "文档文本过长，无法入库。") << refused;
}

TEST_F(KnowledgeApiTest, HtmlWithoutScriptsAndStylesBecomesASearchableDocument) {
  expect_searchable("公告.html",
                    "<html><head><style>.x{color:red}</style><script>var secret='脚本内容';</script></head><body>"
                    "<h1>放假通知</h1><p>春节假期从二月八日开始共放假九天。</p></body></html>",
                    "春节假期从二月八日开始");
  // The query is not narrowed to one document. The fixture's database holds nothing but this
  // file's chunks, so a single chunk with the script's text anywhere fails the test.
  db::Session s = database_.db.session();
  EXPECT_FALSE(s.query<db::KnowledgeChunk>().where_op("content", "LIKE", "%脚本内容%").exists());
}

TEST_F(KnowledgeApiTest, UploadScopesAndRights) {
  struct Case {
    std::string user, agent_id, outcome;
  };
  // The outcome is the status, followed by the error detail when the upload is refused. The
  // member's rows differ in the target alone: the gallery, the overall agent, a stranger's agent,
  // the member's own and one that does not exist each give their own answer, so a changed message
  // shows which check took the request.
  const std::vector<Case> cases = {
      {"user_admin", "", "200"},
      {"user_admin", kOverall, "200"},
      {"user_member", "", "403 Only administrator can manage tenant settings"},
      {"user_member", kOverall, "403 Only administrator can manage overall agent"},
      {"user_member", kOther, "403 Only the creator or administrator can manage this staff"},
      {"user_member", kMine, "200"},
      {"user_member", "agent_missing", "404 Agent not found"},
      {"user_bob", "", "403 Tenant mismatch"},
  };
  for (const Case& c : cases) {
    // The three accepted uploads are not followed to their end; this test is about the response to
    // the request.
    const HttpResult r = upload(c.user, "手册.md", kMarkdown, c.agent_id);
    const std::string got =
        r.status == 200 ? "200" : std::to_string(r.status) + " " + r.json()["detail"].get<std::string>();
    EXPECT_EQ(got, c.outcome) << c.user << " " << c.agent_id;
  }
  // Viewer routes.
  EXPECT_EQ(as("user_member").get(q("/jobs", kOther)).status, 403);
  EXPECT_EQ(as("user_member").get(q("/jobs", kMine)).status, 200);
  EXPECT_EQ(as("user_bob").get(q("/documents")).json()["detail"], "Tenant mismatch");
  // One past the limit: UploadEdgeCases lists with limit=50 and gets its rows, while 51 is refused
  // with 422 instead of being cut down to 50.
  EXPECT_EQ(as("user_admin").get(std::string(kBase) + "/jobs?tenant_id=tenant_a&limit=51").status, 422);
}

TEST_F(KnowledgeApiTest, UploadEdgeCases) {
  // New bases are named after the file's stem, made unique with " 2", " 3".
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The title of two spaces is accepted and does not become the name of the base, which still
    // comes from the file name.
    const HttpResult r = upload("user_admin", "报销.md", kMarkdown, "", {{"title", "  "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["status"], "queued");
    EXPECT_FALSE(r.json()["metadata"].contains("content_base64"));
    // The upload response already carries the id of a stored base, so the base and its unique name
    // exist before the job has finished.
    names.push_back(row<db::KnowledgeBase>(r.json()["knowledge_base_id"]).name);
    // Waiting here matters for the status filter further down, which expects these jobs to have
    // ended by then.
    finished(r.json()["id"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"报销", "报销 2", "报销 3"}));

  // An archived base is not a target.
  const Json archived_job = upload("user_admin", "归档.md", kMarkdown).json();
  // Let the job end before its base is archived, so that the worker is not still writing to the
  // base while the row is changed underneath it.
  finished(archived_job["id"]);
  const std::string kb_id = archived_job["knowledge_base_id"];
  {
    // The block ends the session after its commit, so the request that follows meets the archived
    // state with no test session still open.
    db::Session s = database_.db.session();
    db::KnowledgeBase kb = *s.find<db::KnowledgeBase>(kb_id);
    kb.status = "archived";
    s.update(kb);
    s.commit();
  }
  const HttpResult archived = upload("user_admin", "再来.md", kMarkdown, "", {{"knowledge_base_id", kb_id}});
  EXPECT_EQ(archived.status, 404);
  EXPECT_EQ(archived.json()["detail"], "Knowledge base not found");

  // The status filter: items trimmed, empty ones dropped; nothing left is no filter.
  const auto listed = [&](const std::string& status) {
    return as("user_admin").get(q("/jobs?limit=50&status=" + status)).json().size();
  };
  const std::size_t all = listed(",%20,");
  // Three jobs from the naming loop and one from the base archived later make four. The upload
  // refused with 404 left no job row, or this would be five. The filter sent here decodes to a
  // comma, a space and a comma, whose three items all trim to nothing.
  EXPECT_EQ(all, 4u);
  EXPECT_EQ(listed("%20succeeded%20,failed,"), 4u);
  EXPECT_EQ(listed("cancelled"), 0u);
  // An unknown base id in the filter gives an empty list, not a 404 as it does when it is the
  // target of an upload.
  EXPECT_EQ(as("user_admin").get(q("/documents?knowledge_base_id=kb_unseen")).json(), Json::array());
}

// Holds every worker of the process's job queue (four) until it goes, so that jobs queued meanwhile wait.
class HeldJobQueue {
 public:
  // The tasks capture the future and the counter by value and hold no pointer to this object, so a
  // worker that is still waking up after the destructor has run touches nothing that is gone.
  HeldJobQueue() {
    for (int i = 0; i < 4; ++i) {
      async_jobs::enqueue_async_job("test.hold", [gate = gate_, running = running_] {
        ++*running;
        gate.wait();
      });
    }
    // A job merely queued holds no worker. Until the four tasks have all counted themselves in, a
    // job added by the test could still slip onto a free one and run at once.
    EXPECT_TRUE(testing::eventually([this] { return *running_ == 4; }, 10s, 5ms));
    // Checks the assumed number of workers. With four blocked, the probe must stay queued; a fifth
    // worker would normally take it well within the 50 ms. If the size of the pool changes, this
    // fails with a clear message instead of leaving the test below to fail by chance.
    const async_jobs::AsyncJobPtr probe = async_jobs::enqueue_async_job("test.probe", [] {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe->status(), async_jobs::kQueued) << "the queue has more workers than this test holds";
  }
  // Frees the workers even when a failed ASSERT leaves the test early. The queue belongs to the
  // process, so blocked workers would otherwise stall the tests that run after this one.
  ~HeldJobQueue() { release(); }
  void release() {
    // The exchange lets just the first call through. Tests release by hand and the destructor
    // releases again, and a second set_value on the same promise would throw.
    if (!released_.exchange(true)) open_.set_value();
  }

 private:
  // Must stay declared before gate_, whose initialiser takes the future from it; members are
  // initialised in the order of their declaration.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  // Shared with the tasks, which keep the counter alive for as long as they need it.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> released_ = false;
};

// Mode bits of a path; -1 when it is missing.
int mode_of(const std::filesystem::path& path) {
  // lstat looks at the path itself, so a symbolic link in place of the file would show its own
  // mode and not that of its target. The mask drops the file type and keeps the permission bits
  // with setuid, setgid and sticky: 0100600 becomes 0600. A masked mode is not negative, so -1
  // cannot be mistaken for one.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(KnowledgeApiTest, AQueuedJobHoldsItsFileBesideTheRowOwnerOnlyUntilItEnds) {
  // Has to come before the uploads. With free workers the jobs could end, and their files
  // disappear, before the checks on the queued state are made.
  HeldJobQueue held;
  const std::string kept = upload("user_admin", "排队.md", kMarkdown).json()["id"];
  const std::string cancelled = upload("user_admin", "取消.md", kMarkdown).json()["id"];

  // The upload is decoded once into the job's file, owner-only; the row holds no file and no job view shows it.
  const std::filesystem::path jobs = secrets_.data_dir / "knowledge" / "jobs";
  const auto file_of = [&](const std::string& id) { return jobs / (id + ".upload"); };
  EXPECT_FALSE(row<db::KnowledgeIngestJob>(kept).metadata_json.contains("content_base64"));
  // Equal to the original text, so the file holds the decoded bytes and not the base64 that was
  // sent.
  EXPECT_EQ(fs::read_file(file_of(kept)), std::string(kMarkdown));
  EXPECT_EQ(mode_of(file_of(kept)), 0600);
  EXPECT_EQ(mode_of(jobs), 0700);
  const Json read = as("user_admin").get(q("/jobs/" + kept)).json();
  EXPECT_EQ(read["status"], "queued");
  EXPECT_EQ(read["metadata"]["title"], nullptr);
  EXPECT_FALSE(read["metadata"].contains("content_base64"));
  const Json listed = as("user_admin").get(q("/jobs?status=queued")).json();
  // The two uploads. The tasks that hold the workers and the probe sit in the same process queue
  // but have no ingest job row, so they are not listed.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], cancelled);  // newest first
  for (const Json& job : listed) EXPECT_FALSE(job["metadata"].contains("content_base64")) << job;

  // A job cancelled while queued is finalised once more when its worker takes it, and leaves no document.
  const Json stopped =
      as("user_admin").post(std::string(kBase) + "/jobs/" + cancelled + "/cancel?tenant_id=" + kTenant, Json()).json();
  ASSERT_EQ(stopped["status"], "cancelled") << stopped;
  EXPECT_EQ(mode_of(file_of(cancelled)), -1);  // a cancel removes it at once
  // Cancelling one job must not touch the file of another that is still waiting; the kept job
  // needs it as soon as the workers are released.
  EXPECT_EQ(mode_of(file_of(kept)), 0600);
  held.release();
  const Json done = finished(kept);
  ASSERT_EQ(done["status"], "succeeded") << done;
  EXPECT_EQ(row<db::KnowledgeDocument>(done["document_id"]).status, "ready");
  EXPECT_FALSE(row<db::KnowledgeIngestJob>(kept).metadata_json.contains("content_base64"));
  EXPECT_EQ(mode_of(file_of(kept)), -1);
  // The worker's second finalising shows as a cancelled_at that differs from the one in the cancel
  // response. Without this wait the checks below could pass before the worker had reached the job,
  // and would prove nothing about what it does with a cancelled one.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return as("user_admin").get(q("/jobs/" + cancelled)).json()["metadata"]["cancelled_at"] !=
               stopped["metadata"]["cancelled_at"];
      },
      10s, 10ms));
  const db::KnowledgeIngestJob after = row<db::KnowledgeIngestJob>(cancelled);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_FALSE(after.document_id.has_value());
  EXPECT_FALSE(after.metadata_json.contains("content_base64"));
  db::Session s = database_.db.session();
  // Searched by file name as well, because a document left behind without a link from its job
  // would escape the check on document_id.
  EXPECT_EQ(s.query<db::KnowledgeDocument>().where("filename", "取消.md").count(), 0);
}

TEST_F(KnowledgeApiTest, StaffUploadIntoGalleryBaseMakesABranchVersionHiddenFromTheGallery) {
  const Json gallery_job = ingest("差旅制度.md", kMarkdown);
  const std::string kb_id = gallery_job["knowledge_base_id"];
  const std::string gallery_version =
      row<db::KnowledgeDocument>(gallery_job["document_id"]).knowledge_base_version_id.value();
  {
    // Binds the gallery's base to the member's agent, so that the upload below, made in that
    // agent's scope, names a base that belongs to its resources.
    db::Session s = database_.db.session();
    agents::ensure_binding(s, kTenant, kMine, agents::kResourceKnowledgeBase, kb_id);
    s.commit();
  }
  const Json staff_job =
      ingest("补充说明.md", "# 补充\n\n员工自己的补充材料。", "user_member", kMine, {{"knowledge_base_id", kb_id}});
  ASSERT_EQ(staff_job["status"], "succeeded") << staff_job;
  const std::string staff_doc = staff_job["document_id"];
  const std::string staff_version = row<db::KnowledgeDocument>(staff_doc).knowledge_base_version_id.value();
  EXPECT_NE(staff_version, gallery_version);

  // The gallery still reads its current version only, and never opens the branch version by id.
  const Json gallery_docs = as("user_admin").get(q("/documents")).json();
  // One document, although the base by now also holds the branch version with its copy of this
  // document and the staff member's own. The next request shows that include_all_versions does not
  // widen the gallery's view to that branch either.
  ASSERT_EQ(gallery_docs.size(), 1u);
  EXPECT_EQ(gallery_docs[0]["id"], gallery_job["document_id"]);
  EXPECT_EQ(as("user_admin").get(q("/documents?include_all_versions=true")).json().size(), 1u);
  const HttpResult refused = as("user_admin").get(q("/documents/" + staff_doc));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json()["detail"], "Knowledge-base version " + staff_version + " belongs to resource " + kb_id +
                                          ", which is not visible in scope open-gallery");
  // The job follows the same visibility as its document: even the administrator gets 404 without
  // naming the agent.
  EXPECT_EQ(as("user_admin").get(q("/jobs/" + staff_job["id"].get<std::string>())).status, 404);

  // The staff member sees its head (a copy of the gallery document plus its own) and opens the gallery's original.
  EXPECT_EQ(as("user_member").get(q("/documents", kMine)).json().size(), 2u);
  // The two documents of the branch head plus the gallery's original, which is the one the copy
  // was made from. Without the flag the original is left out, since its copy already stands for
  // it.
  EXPECT_EQ(as("user_member").get(q("/documents?include_all_versions=true", kMine)).json().size(), 3u);
  EXPECT_EQ(as("user_member").get(q("/documents/" + gallery_job["document_id"].get<std::string>(), kMine)).status, 200);
}

// The full-text index follows every writer of the rows it covers: an edit through the routes, the copy a branch
// version makes, and deletes; a search then finds the text as it stands now.
TEST_F(KnowledgeApiTest, TheSearchIndexFollowsEditsCopiesAndDeletes) {
  // Counts matching rows, not occurrences. The quotes make the word a literal phrase, and a column
  // name in front restricts the match to that column, so "leaves" with "body" is sent as body :
  // "leaves". The index name is joined into the SQL because a table name cannot be a bound
  // parameter; the search text is bound.
  auto matches = [&](std::string_view index, const std::string& word, const std::string& column = "") {
    db::Session s = database_.db.session();
    const auto rows =
        s.rows("SELECT count(*) AS n FROM " + std::string(index) + " WHERE " + std::string(index) + " MATCH ?",
               {(column.empty() ? "" : column + " : ") + "\"" + word + "\""});
    return db::as_int(db::get(rows[0], "n")).value_or(-1);
  };
  // Two checks for each index. Inserting integrity-check into the column named after the table is
  // SQLite's way of having a full-text index verify its own structure. The _docsize table has one
  // row per indexed row, so comparing its count with the source table also catches rows that were
  // never indexed or never removed.
  auto consistent = [&] {
    db::Session s = database_.db.session();
    for (const db::SearchIndexTable& index : db::search_index_tables()) {
      SCOPED_TRACE(index.name);
      s.execute("INSERT INTO " + index.name + "(" + index.name + ") VALUES ('integrity-check')");
      const auto indexed = s.rows("SELECT count(*) AS n FROM " + index.name + "_docsize");
      const auto stored = s.rows("SELECT count(*) AS n FROM " + index.source);
      EXPECT_EQ(db::as_int(db::get(indexed[0], "n")), db::as_int(db::get(stored[0], "n")));
    }
  };
  // Joins the text of the evidence pack into one string, so that a test can look both for a phrase
  // that must be there and for one that must be gone.
  auto found = [&](const std::string& query, const std::string& agent_id = "") {
    Json body{{"tenant_id", kTenant}, {"query", query}};
    if (!agent_id.empty()) body["agent_id"] = agent_id;
    std::string chunks;
    const Json response = as("user_admin").post(std::string(kBase) + "/search", body).json();
    for (const Json& item : response["evidence_pack"]) {
      chunks += item["content"].get<std::string>() + "\n";
    }
    return chunks;
  };

  const Json job =
      ingest("quokka.md", "# Quokka care\n\nThe quokka eats leaves at dusk.\n\n# 饲养\n\n袋鼠每天喂两次。");
  ASSERT_EQ(job["status"], "succeeded") << job;
  const std::string doc_id = job["document_id"];
  EXPECT_EQ(matches(db::kChunkSearchIndex, "quokka"), 1);
  EXPECT_EQ(matches(db::kChunkSearchIndex, "袋鼠"), 1);  // CJK text as its two-character pieces
  EXPECT_EQ(matches(db::kDocumentSearchIndex, "quokka"), 1);
  EXPECT_NE(found("when does the quokka eat").find("eats leaves at dusk"), std::string::npos);

  // An edited chunk is found by its new words only; an edited title and summary of a bucket as well.
  const Json buckets = as("user_admin").get(q("/documents/" + doc_id + "/buckets")).json();
  // The first bucket comes from the English section, so its first chunk is the quokka text that is
  // about to be replaced.
  const std::string bucket_id = buckets[0]["id"];
  const Json chunks = as("user_admin").get(q("/buckets/" + bucket_id + "/chunks")).json();
  ASSERT_EQ(as("user_admin")
                .put(std::string(kBase) + "/chunks/" + chunks[0]["id"].get<std::string>(),
                     {{"tenant_id", kTenant}, {"content", "The wombat digs burrows at night."}})
                .status,
            200);
  ASSERT_EQ(as("user_admin")
                .put(std::string(kBase) + "/buckets/" + bucket_id,
                     {{"tenant_id", kTenant}, {"title", "Wombat burrows"}, {"summary", "Digging"}})
                .status,
            200);
  EXPECT_EQ(matches(db::kChunkSearchIndex, "wombat"), 1);
  // The edit sent new content but no summary, so the old words may still match through the summary
  // column. Limiting the match to the body tests the edited text itself.
  EXPECT_EQ(matches(db::kChunkSearchIndex, "leaves", "body"), 0);  // its summary was kept
  EXPECT_EQ(matches(db::kBucketSearchIndex, "burrows"), 1);
  EXPECT_EQ(found("where does the wombat dig").find("eats leaves"), std::string::npos);
  EXPECT_NE(found("where does the wombat dig").find("digs burrows at night"), std::string::npos);
  consistent();

  // A staff member's upload into the base copies the gallery's rows into its branch version: the copies are
  // indexed too, and found in the staff member's scope.
  {
    db::Session s = database_.db.session();
    agents::ensure_binding(s, kTenant, kMine, agents::kResourceKnowledgeBase,
                           job["knowledge_base_id"].get<std::string>());
    s.commit();
  }
  // The staff file mentions neither wombat nor quokka, so the counts below can grow only through
  // the copies made for the branch version.
  const Json staff = ingest("补充.md", "# 补充\n\n员工自己的补充材料。", "user_member", kMine,
                            {{"knowledge_base_id", job["knowledge_base_id"]}});
  ASSERT_EQ(staff["status"], "succeeded") << staff;
  // The gallery's chunk and its copy. The copy carries the edited wording, so it was taken from
  // the current rows and not from the file as first uploaded.
  EXPECT_EQ(matches(db::kChunkSearchIndex, "wombat"), 2);
  EXPECT_EQ(matches(db::kDocumentSearchIndex, "quokka"), 2);
  consistent();

  // Deleted rows leave the index, whoever deletes them.
  {
    // Plain SQL that goes through no route, so code in the knowledge routes cannot be what keeps
    // the index in step here. The tenant covers the gallery's rows and the branch copies alike,
    // which is why the counts below fall from two to zero.
    db::Session s = database_.db.session();
    s.execute("DELETE FROM knowledge_chunks WHERE tenant_id = ?", {kTenant});
    s.execute("DELETE FROM knowledge_buckets WHERE tenant_id = ?", {kTenant});
    s.execute("DELETE FROM knowledge_documents WHERE tenant_id = ?", {kTenant});
    s.execute("DELETE FROM knowledge_concepts WHERE tenant_id = ?", {kTenant});
  }
  EXPECT_EQ(matches(db::kChunkSearchIndex, "wombat"), 0);
  EXPECT_EQ(matches(db::kDocumentSearchIndex, "quokka"), 0);
  consistent();
}

TEST_F(KnowledgeApiTest, VersionCheckTexts) {
  db::Session s = database_.db.session();
  // Inserts a bare document row without an upload, so that it can lack a version or name one that
  // has no row. It commits at once because the server reads through a session of its own.
  auto doc = [&](std::optional<std::string> version) {
    db::KnowledgeDocument d;
    d.tenant_id = kTenant;
    d.knowledge_base_id = "kb_none";
    d.knowledge_base_version_id = std::move(version);
    d.filename = "x.md";
    d.file_type = "md";
    s.insert(d);
    s.commit();
    return d.id;
  };
  const auto detail = [&](const std::string& id) {
    return as("user_admin").get(q("/documents/" + id)).json()["detail"];
  };
  // The three cases fail at different points: a document without a version, a version id without a
  // row, and no document at all. Each has its own text, so the check that stopped the request can
  // be told from the answer.
  EXPECT_EQ(detail(doc(std::nullopt)),
            "Knowledge resource has no version binding; re-ingest the document or restore its knowledge-base version");
  EXPECT_EQ(detail(doc("kbver_ghost")), "Knowledge-base version kbver_ghost does not exist in tenant tenant_a");
  EXPECT_EQ(detail("kdoc_missing"), "Knowledge document not found");
  // A private base of the member's staff is not visible in the gallery.
  const Json job = ingest("私有.md", kMarkdown, "user_member", kMine);
  const std::string version = row<db::KnowledgeDocument>(job["document_id"]).knowledge_base_version_id.value();
  // The reader is the tenant's administrator, so it is the gallery scope of the request that hides
  // the document, not a missing role.
  EXPECT_EQ(detail(job["document_id"]), "Knowledge-base version " + version + " belongs to resource " +
                                            job["knowledge_base_id"].get<std::string>() +
                                            ", which is not visible in scope open-gallery");
}

TEST_F(KnowledgeApiTest, EditsRegeneratePagesAndRebuildBucketText) {
  const Json job = ingest("差旅制度.md", kMarkdown);
  const std::string doc_id = job["document_id"];

  // A blank title becomes the file name, in the card too.
  const Json edited = as("user_admin")
                          .put(std::string(kBase) + "/documents/" + doc_id, {{"tenant_id", kTenant}, {"title", "  "}})
                          .json();
  EXPECT_EQ(edited["title"], "差旅制度.md");
  EXPECT_EQ(edited["metadata"]["document_card"]["title"], "差旅制度.md");
  db::Session s = database_.db.session();
  const auto source_page =
      s.query<db::KnowledgeConcept>().where("document_id", doc_id).where("concept_type", "Source Document").all();
  // Exactly one page: the edit replaced the document's page and did not leave the old one beside a
  // new one.
  ASSERT_EQ(source_page.size(), 1u);
  EXPECT_EQ(source_page[0].title, "差旅制度.md");
  // The request names no agent, so it addresses the gallery, where the member may not edit. It is
  // refused although its body would change nothing.
  EXPECT_EQ(as("user_member").put(std::string(kBase) + "/documents/" + doc_id, {{"tenant_id", kTenant}}).status, 403);

  // A bucket with a blank summary lists as incomplete.
  const Json buckets = as("user_admin").get(q("/documents/" + doc_id + "/buckets")).json();
  const std::string bucket_id = buckets[0]["id"];
  const Json bucket = as("user_admin")
                          .put(std::string(kBase) + "/buckets/" + bucket_id, {{"tenant_id", kTenant}, {"summary", " "}})
                          .json();
  EXPECT_EQ(bucket["status"], "incomplete");

  // A chunk edited to blank leaves the bucket's text but keeps its count.
  const Json chunks = as("user_admin").get(q("/buckets/" + bucket_id + "/chunks")).json();
  const std::string chunk_id = chunks[0]["id"];
  const HttpResult chunk =
      as("user_admin").put(std::string(kBase) + "/chunks/" + chunk_id, {{"tenant_id", kTenant}, {"content", "   "}});
  ASSERT_EQ(chunk.status, 200) << chunk.body;
  // Reads the stored row rather than a response. The bucket's text is empty because its one piece
  // of text was blanked, while chunk_count still equals the number of chunks listed before the
  // edit.
  const db::KnowledgeBucket stored = row<db::KnowledgeBucket>(bucket_id);
  EXPECT_EQ(stored.metadata_json["content"], "");
  EXPECT_EQ(stored.metadata_json["chunk_count"], chunks.size());
}

// The pages of an imported bundle are its own: edits of the document, a bucket or a chunk change those rows and
// leave every imported page as it was, none generated in their place.
TEST_F(KnowledgeApiTest, EditsOfAnImportedDocumentKeepItsPages) {
  // Three files, three kinds of page. The first two state their type and title between the dashed
  // lines, and the second sits in a folder named after the first; the third has no such block,
  // just a heading.
  const std::string bundle = testing::make_zip(
      files_, {{"sources/refund.md", "---\ntype: \"Source Document\"\ntitle: \"Refund\"\n---\n\nWithin 7 days."},
               {"sources/refund/sections/steps.md",
                "---\ntype: \"Source Section\"\ntitle: \"Steps\"\n---\n\nAsk first, then refund."},
               {"topics/policy.md", "# Policy\n\nRefunds go back to the card."}});
  const HttpResult imported =
      as("user_admin")
          .post(std::string(kBase) + "/okf/import",
                {{"tenant_id", kTenant}, {"filename", "Refund.zip"}, {"content_base64", enc::base64_encode(bundle)}});
  // The import answers with the ids of the finished document and base, so unlike an upload there
  // is no job to wait for.
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string doc_id = imported.json()["document_id"];
  const std::string kb_id = imported.json()["knowledge_base_id"];
  // Takes a snapshot of the base's pages, keyed by concept_id with type, text and document. It
  // selects by base and not by document, so a page generated under another document or under none
  // would show up too. A new session on each call makes it read the current rows.
  const auto pages = [&] {
    db::Session s = database_.db.session();
    Json out = Json::object();
    for (const db::KnowledgeConcept& page : s.query<db::KnowledgeConcept>().where("knowledge_base_id", kb_id).all()) {
      out[page.concept_id] = {page.concept_type, page.content_md, page.document_id.value_or("")};
    }
    return out;
  };
  const Json before = pages();
  ASSERT_EQ(before.size(), 3u);

  const HttpResult edited =
      as("user_admin").put(std::string(kBase) + "/documents/" + doc_id, {{"tenant_id", kTenant}, {"title", "退款"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["title"], "退款");
  const Json buckets = as("user_admin").get(q("/documents/" + doc_id + "/buckets")).json();
  ASSERT_FALSE(buckets.empty());
  const std::string bucket_id = buckets[0]["id"];
  EXPECT_EQ(as("user_admin")
                .put(std::string(kBase) + "/buckets/" + bucket_id, {{"tenant_id", kTenant}, {"summary", "改过的摘要"}})
                .status,
            200);
  const Json chunks = as("user_admin").get(q("/buckets/" + bucket_id + "/chunks")).json();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(as("user_admin")
                .put(std::string(kBase) + "/chunks/" + chunks[0]["id"].get<std::string>(),
                     {{"tenant_id", kTenant}, {"content", "改过的正文"}})
                .status,
            200);

  // Comparing the whole objects catches a changed page, a lost one and an added one alike. The two
  // checks after it show that the edits did reach their rows, so the pages are not equal merely
  // because nothing was written.
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(row<db::KnowledgeDocument>(doc_id).title, "退款");
  EXPECT_EQ(row<db::KnowledgeBucket>(bucket_id).summary, "改过的摘要");
}

TEST_F(KnowledgeApiTest, TolerantReadsOfStoredBytes) {
  const Json job = ingest("差旅制度.md", kMarkdown);
  const Json buckets =
      as("user_admin").get(q("/documents/" + job["document_id"].get<std::string>() + "/buckets")).json();
  const std::string bucket_id = buckets[0]["id"];
  {
    // Raw SQL puts in what a request could not: a JSON body is UTF-8 and cannot carry these bytes.
    // The cast to BLOB stores them as they are, eight bytes for four characters.
    db::Session s = database_.db.session();
    // "退款说明" in GB 18030, and a metadata column that is no JSON object.
    s.execute("UPDATE knowledge_buckets SET title = CAST(? AS BLOB), metadata_json = 'not json' WHERE id = ?",
              {std::string("\xCD\xCB\xBF\xEE\xCB\xB5\xC3\xF7"), bucket_id});
    s.execute("UPDATE knowledge_chunks SET summary = '' WHERE bucket_id = ?", {bucket_id});
  }
  const Json listed =
      as("user_admin").get(q("/documents/" + job["document_id"].get<std::string>() + "/buckets")).json();
  // The bytes come back as readable text and the broken metadata as an empty object, so one
  // damaged row does not make the whole list fail.
  EXPECT_EQ(listed[0]["title"], "退款说明");
  EXPECT_EQ(listed[0]["metadata"], Json::object());
  const Json chunks = as("user_admin").get(q("/buckets/" + bucket_id + "/chunks")).json();
  EXPECT_TRUE(chunks[0]["summary"].is_null());
}

TEST_F(KnowledgeApiTest, SearchAndDiscoveries) {
  // Nothing has been ingested yet and the version id is made up, so no knowledge is visible. The
  // answer is still a normal search result whose trace gives the reason, under both of its trace
  // keys.
  const Json none = as("user_admin")
                        .post(std::string(kBase) + "/search",
                              {{"tenant_id", kTenant}, {"query", "报销"}, {"knowledge_base_version_ids", {"kbver_x"}}})
                        .json();
  const Json trace = Json::parse(R"([{"phase": "no_visible_knowledge", "message": "当前范围没有可见知识"}])");
  EXPECT_EQ(none["trace"], trace);
  EXPECT_EQ(none["route_trace"], trace);
  // Still without any knowledge in the database, yet the answer is the model error and not the
  // empty trace above: an unknown model config is reported first.
  EXPECT_EQ(
      as("user_admin")
          .post(std::string(kBase) + "/search", {{"tenant_id", kTenant}, {"query", "x"}, {"model_config_id", "m"}})
          .json()["detail"],
      "Model config not found");

  // A suggestion in the member's private base: the base guard lets the member through, reviving a tool does not.
  const Json job = ingest("私有.md", kMarkdown, "user_member", kMine);
  db::Tool tool;
  tool.tenant_id = kTenant;
  tool.name = "invoice_api";
  tool.method = "GET";
  tool.url = "http://x";
  // Starts disabled, so that a confirmed suggestion has something to change. The payload below
  // carries the same name, which leads the confirmation to this tool.
  tool.enabled = false;
  db::KnowledgeDiscoverySuggestion suggestion;
  suggestion.tenant_id = kTenant;
  suggestion.knowledge_base_id = job["knowledge_base_id"];
  // Takes the version of the member's private document, so the suggestion is as hidden from the
  // gallery as that document: the member's scope lists one, the administrator's gallery none.
  suggestion.knowledge_base_version_id = row<db::KnowledgeDocument>(job["document_id"]).knowledge_base_version_id;
  suggestion.document_id = job["document_id"];
  suggestion.suggestion_type = "tool";
  suggestion.title = "发票接口";
  suggestion.payload_json = {{"name", "invoice_api"}};
  {
    db::Session s = database_.db.session();
    s.insert(tool);
    s.insert(suggestion);
    s.commit();
  }
  EXPECT_EQ(as("user_member").get(q("/discoveries?status=pending", kMine)).json().size(), 1u);
  EXPECT_EQ(as("user_admin").get(q("/discoveries")).json(), Json::array());
  const std::string confirm = std::string(kBase) + "/discoveries/" + suggestion.id + "/confirm?tenant_id=" + kTenant;
  const HttpResult member = as("user_member").post(confirm, Json::object());
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.json()["detail"], "Only administrator can manage tenant settings");
  // The result says existing and gives the id of the tool inserted above, so the matching tool was
  // enabled again instead of a second one being created. The member's refused attempt had left the
  // suggestion open to this one.
  const Json admin = as("user_admin").post(confirm, Json::object()).json();
  EXPECT_EQ(admin, (Json{{"status", "confirmed"}, {"result", {{"status", "existing"}, {"tool_id", tool.id}}}}));
  EXPECT_TRUE(row<db::Tool>(tool.id).enabled);
  // The member may reject the same suggestion, since that touches no tool and the guard on the
  // base is enough. It goes through even after the administrator's confirmation.
  EXPECT_EQ(
      as("user_member")
          .post(std::string(kBase) + "/discoveries/" + suggestion.id + "/reject?tenant_id=" + kTenant, Json::object())
          .json(),
      (Json{{"status", "rejected"}}));

  // A confirmation that cannot be carried out: 500 with its message.
  db::KnowledgeDiscoverySuggestion broken = suggestion;
  // Copied from the local object, not from the stored row, so the confirmation and rejection above
  // have not altered it. It needs an id of its own because the first suggestion's row is still
  // there.
  broken.id = "kdisc_broken";
  broken.payload_json = Json::object();
  {
    db::Session s = database_.db.session();
    s.insert(broken);
    s.commit();
  }
  const HttpResult failed =
      as("user_admin")
          .post(std::string(kBase) + "/discoveries/kdisc_broken/confirm?tenant_id=" + kTenant, Json::object());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["detail"], "工具建议缺少 name。");
}

}  // namespace knowledge_test
}  // namespace quorvia::api
