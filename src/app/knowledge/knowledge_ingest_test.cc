/*
 * Runs ingest jobs against a real database, a temporary data folder and a scripted model server,
 * then checks the rows and files they leave. Most tests store a job, call the worker's entry point
 * directly, on the test's thread or on one of their own, and read the results back through fresh
 * sessions. A commit hook lets a test watch, count, alter or fail the commits of a chosen phase,
 * and a gated model reply holds a worker still while the test cancels its job. The last tests
 * confirm suggestions and list readable versions without running a job.
 */
#include "app/knowledge/knowledge_ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/durability.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/knowledge_search.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/text_extraction.h"
#include "app/knowledge/version_visibility.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/http_outcome.h"
#include "app/testing/scope_fixture.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::knowledge {
namespace {

using namespace std::chrono_literals;

// Three top-level headings with one short paragraph each. They give three sections and three
// structure buckets, the numbers that the row and page counts of the tests below rest on.
constexpr std::string_view kMarkdown =
    "# A 总则\n\n本制度适用于公司全体员工的差旅报销。\n\n# B 标准\n\n住宿标准为每晚不超过五百元。\n\n# C 流程\n\n"
    "报销单需在出差结束后十个工作日内提交。";

// The stage updates write the steps list as text; it must be the compact dump of the list, for every stage and
// status a job can be written with.
TEST(IngestSteps, TextIsTheCompactDumpOfTheList) {
  // The ten stages of the table plus the two end stages that are not in it, each of those with a
  // progress at which a job could have stopped: 0.36 is bucketing, 0.62 is chunking. With six
  // statuses this compares 72 texts.
  std::vector<std::pair<std::string, double>> stages;
  for (const IngestStage& row : kIngestStages) stages.emplace_back(std::string(row.key), row.progress);
  stages.emplace_back("failed", 0.36);
  stages.emplace_back("cancelled", 0.62);
  for (const auto& [stage, progress] : stages) {
    for (std::string_view status : {"queued", "running", "cancel_requested", "cancelled", "succeeded", "failed"}) {
      EXPECT_EQ(ingest_steps_text(stage, progress, status), json::dump_compact(ingest_steps(stage, progress, status)))
          << stage << " " << status;
    }
  }
}

// Everything a worker needs, with fresh storage for each test: the database comes from fx_, and
// the uploads and instance locks lie under data_. No model is configured until a test calls
// add_default_model, so by default the pipeline works from the document's structure alone.
class IngestTest : public ::testing::Test {
 protected:
  IngestTest() : secrets_("ingest-test-secret", data_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    // Both prompt files have to exist. ask_model reads the prompt before it calls the model and
    // turns a failed read into "no answer", so without them the model tests would see no request
    // at all.
    resources_.write_file("app/llm/prompts/knowledge_bucket_prompt.md", "规划任务桶");
    resources_.write_file("app/llm/prompts/knowledge_discovery_prompt.md", "发现建议");
    base_ = fx_.add_knowledge_base("差旅库");
  }

  // commit_hook_ is copied as it stands at this call, so a test sets its hook before it starts the
  // run; a later change does not reach a running job.
  IngestContext context() {
    return IngestContext{fx_.database(), settings_, secrets_, resources_.path(), commit_hook_};
  }

  void add_default_model() {
    db::ModelConfig config;
    config.tenant_id = fx_.tenant_id;
    config.name = "默认模型";
    config.model = "fake-model";
    config.base_url = model_.base_url();
    // Encrypted with the same secrets that context() hands to the pipeline, which has to decrypt
    // the key before it can call the model.
    config.api_key_encrypted = security::encrypt_secret("sk-test", secrets_);
    config.is_default = true;
    fx_.commit_row(config);
  }

  // Stores the job and its upload but queues nothing: the job stays queued until a test runs it,
  // cancels it or edits its row. Without a title the document takes the file name without its
  // extension, so "差旅制度.md" becomes "差旅制度".
  db::KnowledgeIngestJob create(std::string_view filename, std::optional<std::string> content,
                                std::optional<std::string> title = std::nullopt) {
    db::Session s = fx_.session();
    IngestPayload payload;
    payload.tenant_id = fx_.tenant_id;
    payload.knowledge_base_id = base_.id;
    payload.filename = std::string(filename);
    payload.content_base64 = content ? enc::base64_encode(*content) : "";
    payload.title = std::move(title);
    payload.metadata = Json{{"owner_user_id", "user_admin"}};
    return KnowledgeService(s, settings_, secrets_, resources_.path()).create_ingest_job(payload);
  }

  // Runs the job on the calling thread, so it has ended when the call returns. The result is read
  // from the database and not from the copy made at creation, which still shows the queued state.
  db::KnowledgeIngestJob run(std::string_view filename, std::optional<std::string> content) {
    const db::KnowledgeIngestJob job = create(filename, std::move(content));
    run_ingest_job(context(), job.id);
    return job_row(job.id);
  }

  // Opens a new session for each read, so it sees what a worker on another thread has committed by
  // now. The id must name a stored job: the result is dereferenced unchecked.
  db::KnowledgeIngestJob job_row(const std::string& id) {
    db::Session s = fx_.session();
    return *s.find<db::KnowledgeIngestJob>(id);
  }

  // Works for the row types that carry a document_id column: buckets, chunks, concept pages and
  // suggestions.
  template <class T>
  std::int64_t count_of(const std::string& document_id) {
    db::Session s = fx_.session();
    return s.query<T>().where("document_id", document_id).count();
  }

  // The document row plus its rows in the four dependent tables. Zero means that nothing of the
  // document is left, which is what the cancel and orphan tests ask for; a ready document without
  // dependents would give 1.
  std::int64_t rows_of_document(const std::string& document_id) {
    db::Session s = fx_.session();
    std::int64_t n = s.query<db::KnowledgeDocument>().where("id", document_id).count();
    return n + count_of<db::KnowledgeBucket>(document_id) + count_of<db::KnowledgeChunk>(document_id) +
           count_of<db::KnowledgeConcept>(document_id) + count_of<db::KnowledgeDiscoverySuggestion>(document_id);
  }

  // The service works in the caller's session, so that session has to outlive it.
  KnowledgeService service(db::Session& s) { return KnowledgeService(s, settings_, secrets_, resources_.path()); }

  // Spells out the layout by hand instead of asking the code under test, so a change of folder or
  // suffix shows up as a failing test.
  std::filesystem::path upload_path(const std::string& job_id) const {
    return data_.path() / "knowledge" / "jobs" / (job_id + ".upload");
  }
  bool has_upload(const std::string& job_id) const { return std::filesystem::exists(upload_path(job_id)); }

  // The job's document id as the worker recorded it (waits for the row while the worker runs).
  std::string wait_for_document(const std::string& job_id) {
    // 500 tries with a pause of 10 ms wait for at least five seconds. After that the empty string
    // is returned, which the callers check before they go on.
    for (int i = 0; i < 500; ++i) {
      if (auto id = job_row(job_id).document_id) return *id;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Shortens a step list to the first letter of each status: "d" for done, "r" for running, "p"
  // for pending. Ten finished stages read as "dddddddddd".
  static std::string statuses(const Json& steps) {
    std::string out;
    for (const Json& step : steps) out += step["status"].get<std::string>().substr(0, 1);
    return out;
  }

  testing::ScopeFixture fx_;
  // Has to stay above secrets_: members are initialised in the order of their declaration, and the
  // constructor builds secrets_ from this folder's path.
  testing::TempDir data_{"quorvia-ingest-data"};
  testing::TempDir resources_{"quorvia-ingest-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::KnowledgeBase base_;
  // Empty unless a test sets it. It runs inside the commit guard, before COMMIT, so what it throws
  // fails that commit and what it writes through the session goes in with it.
  std::function<void(std::string_view, db::Session&)> commit_hook_;
};

// The plain run from start to end. It fixes the final job row, the document's metadata keys and
// the counts that follow from three headings; later tests vary one condition of it.
TEST_F(IngestTest, MarkdownWithoutModelBecomesAReadyDocument) {
  const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  EXPECT_EQ(job.stage, "done");
  EXPECT_DOUBLE_EQ(job.progress, 1.0);
  EXPECT_TRUE(job.started_at && job.finished_at);
  EXPECT_FALSE(job.metadata_json.contains("content_base64"));
  // The job was stored and run in this process, so the stamp in its row must be the instance that
  // this process holds for the data folder.
  EXPECT_EQ(job.metadata_json[kWorkerInstanceKey], ingest_instance_id(data_.path()));
  EXPECT_EQ(statuses(job.metadata_json["ingest_steps"]), "dddddddddd");
  EXPECT_EQ(job.metadata_json["stage_label"], "完成入库");
  EXPECT_TRUE(json::get_string(job.metadata_json, "stage_detail").starts_with("完成入库：")) << job.metadata_json;
  ASSERT_TRUE(job.document_id);

  db::Session s = fx_.session();
  const db::KnowledgeDocument doc = *s.find<db::KnowledgeDocument>(*job.document_id);
  EXPECT_EQ(doc.status, "ready");
  EXPECT_EQ(doc.title, "差旅制度");
  EXPECT_EQ(doc.knowledge_base_version_id, default_version_id(base_.id));
  EXPECT_EQ(doc.bucket_count, 3);
  EXPECT_EQ(doc.metadata_json["owner_user_id"], "user_admin");
  for (const char* key :
       {"char_count", "document_card", "section_tree", "section_stats", "chunk_stats", "bucket_quality", "okf"}) {
    EXPECT_TRUE(doc.metadata_json.contains(key)) << key;
  }
  const auto buckets = s.query<db::KnowledgeBucket>().where("document_id", doc.id).order_by("created_at").all();
  ASSERT_EQ(buckets.size(), 3u);
  // With no model there are no proposals beyond those taken from the section tree, so "task"
  // buckets cannot appear here.
  for (const auto& b : buckets) EXPECT_EQ(b.metadata_json["bucket_type"], "structure");
  const auto chunks = s.query<db::KnowledgeChunk>().where("document_id", doc.id).all();
  // The count kept on the document is compared with the rows really stored, as it is a separate
  // value that could drift from them.
  EXPECT_EQ(doc.chunk_count, static_cast<std::int64_t>(chunks.size()));
  for (const auto& c : chunks) {
    // 900 is the upper bound for one chunk as text::length measures it. The source reference
    // starts with the file name, which lets a citation be traced to its upload.
    EXPECT_LE(text::length(c.content), 900u);
    EXPECT_TRUE(c.source_ref && c.source_ref->starts_with("差旅制度.md / ")) << c.source_ref.value_or("");
  }
  const std::int64_t pages = count_of<db::KnowledgeConcept>(doc.id);
  EXPECT_EQ(pages, 1 + 3 + 3);  // source page, three sections, three buckets
  EXPECT_EQ(doc.metadata_json["okf"]["concept_count"], pages);
  EXPECT_EQ(job.metadata_json["stage_stats"],
            (Json{{"concept_count", pages}, {"bucket_count", 3}, {"chunk_count", chunks.size()}}));
  // Shows that the run without a model is truly offline: the fake server was there to be called
  // and got nothing.
  EXPECT_EQ(model_.request_count(), 0u);
}

// The document's metadata and the chunk rows are written as text straight from their records: the stored texts
// are the compact dumps of what the builders make, byte for byte.
TEST_F(IngestTest, StoredTextsAreThoseOfTheBuiltRows) {
  // Quotes, a backslash and a tab in a heading, and a control character in the bodies below, are
  // what a JSON writer has to escape. Text written by hand would differ from the dump here first.
  std::string markdown = "# 总则 \"引号\" \\ 反斜杠\t制表\n\n";
  for (int i = 0; i < 40; ++i)
    markdown += "## 第" + std::to_string(i) + "节\n\n" + std::string(30, 'x') + "规则说明。\x01\n\n";
  markdown += "## 长节\n\n";
  // 200 sentences of 10 to 12 characters make 2,290 characters in a single paragraph, well over
  // the 900 of one chunk, so this section also covers a bucket section that is cut into several
  // chunks.
  for (int i = 0; i < 200; ++i) markdown += "长段落内容说明，" + std::to_string(i) + "。";
  const db::KnowledgeIngestJob job = run("规则.md", markdown);
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");

  db::Session s = fx_.session();
  // Reads the column as raw text by SQL. Going through the model row would parse the JSON, and
  // dumping it again would hide any difference in spacing, escaping or key order.
  const auto stored_text = [&](std::string_view table, const std::string& id) {
    return db::as_text(
               db::get(s.rows("SELECT metadata_json FROM " + std::string(table) + " WHERE id = ?", {id}).front(),
                       "metadata_json"))
        .value_or("");
  };
  const db::KnowledgeDocument doc = *s.find<db::KnowledgeDocument>(*job.document_id);
  // Repeats the steps of the pipeline with the same builders: extract, normalise, split into
  // sections, then card and structure. The order counts, because the sections are built from the
  // normalised text.
  std::string text = extract_text("规则.md", markdown).text;
  normalize_text_in_place(text);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  Json expected = document_structure_metadata(Json{{"owner_user_id", "user_admin"}}, nodes,
                                              build_document_card("规则", "规则.md", "md", text, nodes));
  // The completion adds these three keys, so they are copied from the stored document. The
  // comparison thus checks their place and encoding but not their values; the loop order has to
  // match the order in which they are stored.
  for (const char* key : {"chunk_stats", "bucket_quality", "okf"}) expected[key] = doc.metadata_json[key];
  EXPECT_EQ(stored_text(db::KnowledgeDocument::kTable, doc.id), json::dump_compact(expected));

  std::size_t compared = 0;
  for (db::KnowledgeBucket& bucket : s.query<db::KnowledgeBucket>().where("document_id", doc.id).all()) {
    // The chunks are built a second time from the stored bucket and the rebuilt sections, in chunk
    // order, and compared with the stored rows one by one.
    const std::vector<db::KnowledgeChunk> built = evidence_chunks(doc, bucket, nodes);
    const auto rows = s.query<db::KnowledgeChunk>().where("bucket_id", bucket.id).order_by("chunk_index").all();
    ASSERT_EQ(rows.size(), built.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].chunk_index, built[i].chunk_index);
      EXPECT_EQ(rows[i].content, built[i].content);
      EXPECT_EQ(rows[i].summary, built[i].summary);
      EXPECT_EQ(rows[i].source_ref, built[i].source_ref);
      EXPECT_EQ(stored_text(db::KnowledgeChunk::kTable, rows[i].id), json::dump_compact(built[i].metadata_json));
      ++compared;
    }
    // The count is written into the bucket's metadata while its chunks are cut, and the bucket row
    // is updated along with them.
    EXPECT_EQ(bucket.metadata_json["chunk_count"], built.size());
  }
  // Keeps the loops above from passing on nothing: forty short sections and a long one must give
  // more than 40 compared chunks.
  EXPECT_GT(compared, 40u);
}

// The pipeline asks the model twice, first for buckets and then for discoveries, and the scripted
// replies are taken in the order they are pushed. Swapping the two pushes would give each step the
// other's answer.
TEST_F(IngestTest, ModelBucketsAndDiscoveriesAreAdded) {
  add_default_model();
  // Indexes count from 0 and section ids from 1, so [1, 2] means sec_2 and sec_3. The second
  // proposal covers only sec_1, which a structure bucket already has, and is dropped: three
  // structure buckets plus one make the four checked below.
  model_.push(testing::FakeReply::text(json::dump_compact(Json::parse(R"({"buckets": [
      {"title": "报销要点", "bucket_key": "expense_points", "section_indexes": [1, 2], "concept_type": "Playbook"},
      {"title": "重复的总则", "section_ids": ["sec_1"]}]})"))));
  // Types are matched exactly, so "Tool" with a capital is left out and two of the three rows are
  // stored. The skill is kept in spite of its empty draft, since a card is validated only when the
  // suggestion is confirmed.
  model_.push(testing::FakeReply::text(json::dump_compact(Json::parse(R"({"discoveries": [
      {"suggestion_type": "Tool", "title": "大写的类型"},
      {"suggestion_type": "skill", "title": "报销流程", "payload": {"draft_skill": {}}, "reason": "流程清楚"},
      {"suggestion_type": "warning", "title": "标准需复核"}]})"))));
  const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  ASSERT_EQ(model_.request_count(), 2u);
  // The second message of the request carries the model's input as JSON text, so it has to be
  // parsed once more after the request body.
  const Json bucket_input = json::parse(model_.requests()[0].body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(bucket_input["sections"].size(), 3u);
  EXPECT_EQ(bucket_input["sections"][0]["section_id"], "sec_1");

  db::Session s = fx_.session();
  const auto buckets = s.query<db::KnowledgeBucket>().where("document_id", *job.document_id).all();
  ASSERT_EQ(buckets.size(), 4u);
  const auto model_bucket = s.query<db::KnowledgeBucket>().where("bucket_key", "expense_points").first();
  ASSERT_TRUE(model_bucket);
  EXPECT_EQ(model_bucket->metadata_json["section_ids"], Json::parse(R"(["sec_2", "sec_3"])"));
  EXPECT_EQ(model_bucket->metadata_json["bucket_type"], "task");
  // The page id joins a folder for the concept type with the bucket key, whose underscore becomes
  // a hyphen: Playbook and expense_points give playbooks/expense-points.
  EXPECT_TRUE(s.query<db::KnowledgeConcept>().where("concept_id", "playbooks/expense-points").exists());
  const auto suggestions = s.query<db::KnowledgeDiscoverySuggestion>().where("document_id", *job.document_id).all();
  ASSERT_EQ(suggestions.size(), 2u);
  for (const auto& row : suggestions) EXPECT_NE(row.suggestion_type, "Tool");
}

// The model only adds to the document, so its failure must not fail the job: ask_model turns each
// error into "no answer", and the run ends as it would with no model.
TEST_F(IngestTest, FailingModelLeavesStructureBuckets) {
  add_default_model();
  model_.set_fallback(testing::FakeReply::error(500, Json{{"error", {{"message", "boom"}}}}));
  const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  // A lower bound, one request for each of the two steps, so the test still holds if the client
  // repeats a failed call.
  EXPECT_GE(model_.request_count(), 2u);
  EXPECT_EQ(count_of<db::KnowledgeBucket>(*job.document_id), 3);
  EXPECT_EQ(count_of<db::KnowledgeDiscoverySuggestion>(*job.document_id), 0);
}

// A Word body of `bytes` of empty paragraphs.
std::string empty_paragraphs_xml(std::size_t bytes) {
  // The size is a floor: paragraphs of six bytes are added until it is reached, and the closing
  // tags come on top.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  while (xml.size() < bytes) xml += "<w:p/>";
  return xml + "</w:body></w:document>";
}

// Covers failures on both sides of the document row. The table holds inputs that fail before it is
// written; the part after the loop fails a later stage, when the document already exists and must
// show the same error as the job.
TEST_F(IngestTest, FailuresEndJobAndDocumentFailed) {
  struct Case {
    std::string filename;
    std::optional<std::string> content;
    std::string error;
    bool has_document;
  };
  // None of these files gets as far as a document row, so has_document is false throughout. The
  // error texts are compared whole, since they are what the job shows to the user.
  const std::vector<Case> cases = {
      {"旧格式.doc", std::string("binary"), "暂不支持旧版 .doc 二进制格式，请转换为 .docx 后上传。", false},
      {"空白.txt", std::nullopt, "文档没有可用文本内容。", false},
      {"空白.html", std::string("<html><script>x()</script></html>"), "文档没有可用文本内容。", false},
      {"空白.docx", std::nullopt, "无法解析 docx 文档。", false},
      // Control characters are no text: a Word part of nothing else has none.
      {"零字节.docx", testing::make_zip(data_, {{"word/document.xml", std::string(1u << 20, '\0')}}),
       "文档没有可用文本内容。", false},
      // 30 MiB of empty paragraphs in a small file: the reader is stopped at its bounds, the server goes on.
      {"空段落.docx", testing::make_zip(data_, {{"word/document.xml", empty_paragraphs_xml(30u << 20)}}),
       "文档过大或结构过于复杂，无法解析。", false},
  };
  for (const Case& c : cases) {
    const db::KnowledgeIngestJob job = run(c.filename, c.content);
    EXPECT_EQ(job.status, "failed") << c.filename;
    EXPECT_EQ(job.stage, "failed") << c.filename;
    EXPECT_EQ(job.error, c.error) << c.filename;
    EXPECT_EQ(job.metadata_json["stage_label"], "failed");
    // The message is stored twice, in the error column and as the stage detail, and the two must
    // agree.
    EXPECT_EQ(job.metadata_json["stage_detail"], c.error);
    EXPECT_FALSE(job.metadata_json.contains("content_base64"));
    EXPECT_TRUE(job.finished_at);
    EXPECT_EQ(job.document_id.has_value(), c.has_document) << c.filename;
  }

  // A page-store commit that fails: the document exists and fails with the job; steps below the progress done.
  commit_hook_ = [](std::string_view phase, db::Session&) {
    // Throwing from the hook stands in for a database error: it rolls back the page-store
    // transaction alone, as the batches before it have been committed.
    if (phase == "concepts") throw std::runtime_error("页面写入失败");
  };
  const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, "页面写入失败");
  // The progress stays at the last stage begun, chunking at 0.62, because the pages fail before
  // the next one starts. The six stages below 0.62 count as done; chunking itself and the three
  // after it are pending, since a failed job has no running step.
  EXPECT_DOUBLE_EQ(job.progress, 0.62);
  EXPECT_EQ(statuses(job.metadata_json["ingest_steps"]), "ddddddpppp");
  ASSERT_TRUE(job.document_id);
  db::Session s = fx_.session();
  const db::KnowledgeDocument doc = *s.find<db::KnowledgeDocument>(*job.document_id);
  EXPECT_EQ(doc.status, "failed");
  EXPECT_EQ(doc.error, "页面写入失败");
  EXPECT_EQ(count_of<db::KnowledgeConcept>(doc.id), 0);
  EXPECT_GT(count_of<db::KnowledgeChunk>(doc.id), 0);  // written before the failure, kept
}

// The pipeline asks the store about each page id it would give; a second upload of the same file must still get
// pages of its own, suffixed, and leave the first document's pages as they were.
TEST_F(IngestTest, ASecondUploadOfTheSameFileGetsPagesOfItsOwn) {
  const db::KnowledgeIngestJob first = run("差旅制度.md", std::string(kMarkdown));
  const db::KnowledgeIngestJob second = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(first.status, "succeeded");
  ASSERT_EQ(second.status, "succeeded");
  db::Session s = fx_.session();
  auto pages_of = [&](const std::string& document_id) {
    std::set<std::string> ids;
    for (const db::KnowledgeConcept& page : s.query<db::KnowledgeConcept>().where("document_id", document_id).all()) {
      ids.insert(page.concept_id);
    }
    return ids;
  };
  const std::set<std::string> first_pages = pages_of(*first.document_id);
  const std::set<std::string> second_pages = pages_of(*second.document_id);
  ASSERT_FALSE(first_pages.empty());
  // The same text gives the same number of pages; only their ids may differ.
  EXPECT_EQ(first_pages.size(), second_pages.size());
  EXPECT_TRUE(first_pages.count("sources/差旅制度"));
  // The source page's id is taken from the title. The first upload holds "sources/差旅制度", so the
  // second gets the next free suffix, "-2".
  EXPECT_TRUE(second_pages.count("sources/差旅制度-2"));
  for (const std::string& id : second_pages) EXPECT_FALSE(first_pages.count(id)) << id;
}

// The pipeline tunes its own connection (syncing, page cache); whatever the job's end, the pooled connection
// goes back with the settings it had.
TEST_F(IngestTest, ThePipelineConnectionIsPutBackAsItWas) {
  auto settings_of_next_session = [&] {
    db::Session s = fx_.session();
    return std::make_pair(db::durability(s) == db::Durability::kFull,
                          db::as_int(s.rows("PRAGMA cache_size").front().begin()->second));
  };
  const auto before = settings_of_next_session();
  // One job that succeeds and one that fails while its text is read, because the settings must be
  // restored on the error path too.
  for (const auto& [filename, content] : std::vector<std::pair<std::string, std::string>>{
           {"差旅制度.md", std::string(kMarkdown)}, {"旧格式.doc", "binary"}}) {
    const db::KnowledgeIngestJob job = create(filename, content);
    run_ingest_job(context(), job.id);
    EXPECT_EQ(settings_of_next_session(), before) << filename;
  }
}

// The file leaves the row with the first stage update, so no later one rewrites it; the stage updates commit
// without syncing and the job's last update syncs.
TEST_F(IngestTest, TheFileLeavesTheRowAtParsingAndTheEndIsSynced) {
  std::vector<std::string> seen;
  // The query runs on the pipeline's own session inside the open transaction, so it sees the
  // update that is about to be committed. The newest job row is the right one, as the test stores
  // a single job.
  commit_hook_ = [&](std::string_view phase, db::Session& session) {
    const db::Row row = session
                            .rows(
                                "SELECT json_type(metadata_json, '$.content_base64') AS file, status"
                                " FROM knowledge_ingest_jobs ORDER BY created_at DESC LIMIT 1")
                            .at(0);
    seen.push_back(std::string(phase) + (db::is_null(db::get(row, "file")) ? " no file" : " file") +
                   (db::durability(session) == db::Durability::kFull ? " full" : " normal"));
  };
  const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  // With at least three entries the first, a middle and the last commit are different ones, and
  // the loop below has something to check.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "parsing no file normal");
  // The cut starts at the first space and so drops the phase name: "chunks no file normal" is
  // compared as " no file normal". The loop leaves out the last commit, which is the only one to
  // sync.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].substr(seen[i].find(' ')), " no file normal");
  EXPECT_EQ(seen.back(), "done no file full");
}

// The parsing update and the document's completion write metadata merged from what the worker holds while the row
// is as it was written; a row that another writer changed meanwhile (its update time moved) is merged as stored,
// so that writer's keys stay.
TEST_F(IngestTest, MetadataWrittenByOthersMeanwhileSurvivesTheMergesOfTheRun) {
  // As stored, the document's metadata is its compact text with the completion's keys last.
  {
    const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
    ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
    db::Session s = fx_.session();
    // Taken as text, because parsing and dumping it again must give the same bytes back; that
    // shows the stored form is compact and keeps its key order.
    const std::string text = *db::as_text(
        db::get(s.rows("SELECT metadata_json FROM knowledge_documents WHERE id = ?", {*job.document_id}).at(0),
                "metadata_json"));
    const Json metadata = Json::parse(text);
    EXPECT_EQ(json::dump_compact(metadata), text);
    std::vector<std::string> keys;
    for (const auto& item : metadata.items()) keys.push_back(item.key());
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"chunk_stats", "bucket_quality", "okf"}));
  }
  // A job row changed after the worker took it (as the upload handed it over) keeps the change.
  {
    db::KnowledgeIngestJob job = create("差旅制度.md", std::string(kMarkdown));
    // Only the row is handed over. The base64 member stays empty, as for each job of the present
    // form, and the worker reads the upload from its file.
    StoredJob stored;
    stored.job = job;
    {
      db::Session s = fx_.session();
      // The edit comes after `job` was copied, so the worker holds a row without the note. Moving
      // updated_at a full second ahead makes the change visible to it even if both writes fall on
      // the same clock tick.
      s.execute(
          "UPDATE knowledge_ingest_jobs SET metadata_json = json_set(metadata_json, '$.note', 'kept'),"
          " updated_at = ? WHERE id = ?",
          {utc_now() + std::chrono::seconds(1), job.id});
    }
    run_ingest_job(context(), std::move(stored));
    const db::KnowledgeIngestJob done = job_row(job.id);
    ASSERT_EQ(done.status, "succeeded") << done.error.value_or("");
    EXPECT_EQ(json::get_string(done.metadata_json, "note"), "kept");
    EXPECT_FALSE(done.metadata_json.contains("content_base64"));
  }
  // A document edited while it was processed keeps the edit next to the completion's keys.
  {
    commit_hook_ = [](std::string_view phase, db::Session& session) {
      // Only the page-store phase is used: by then the document row exists and is still
      // processing, and its completion has yet to merge the metadata.
      if (phase != "concepts") return;
      // Runs in the pipeline's own transaction and is committed with the pages. The status picks
      // out this run's document, since those of the two blocks above are ready by now.
      session.execute(
          "UPDATE knowledge_documents SET metadata_json = json_set(metadata_json, '$.edited', 1),"
          " updated_at = ? WHERE status = 'processing'",
          {utc_now() + std::chrono::seconds(1)});
    };
    const db::KnowledgeIngestJob job = run("差旅制度.md", std::string(kMarkdown));
    ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
    db::Session s = fx_.session();
    const db::KnowledgeDocument doc = *s.find<db::KnowledgeDocument>(*job.document_id);
    EXPECT_EQ(doc.status, "ready");
    EXPECT_EQ(json::member(doc.metadata_json, "edited"), 1);
    EXPECT_TRUE(doc.metadata_json.contains("okf"));
    EXPECT_TRUE(doc.metadata_json.contains("section_tree"));
  }
}

// Jobs run side by side, as the queue's workers run them, commit into each other's write transactions; each still
// ends as it would alone: a job asked to stop (its guard reads the request on whichever connection writes its
// commit) ends cancelled without rows, and the others end ready with the rows of a run on its own.
TEST_F(IngestTest, JobsRunSideBySideEndAsEachWouldAlone) {
  const db::KnowledgeIngestJob alone = run("差旅制度.md", std::string(kMarkdown));
  ASSERT_EQ(alone.status, "succeeded") << alone.error.value_or("");
  // The yardstick for the parallel runs: document, buckets, chunks and pages of a single run of
  // the same text.
  const std::int64_t alone_rows = rows_of_document(*alone.document_id);

  // The same headings in every file: each job's pages take ids of their own beside the others' pages.
  std::vector<db::KnowledgeIngestJob> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(create("制度" + std::to_string(i) + ".md", std::string(kMarkdown)));
  {
    db::Session s = fx_.session();
    // Takes jobs 0, 3 and 6, so three of the eight are to be cancelled and five are to succeed.
    // The checks below use the same step of three.
    for (std::size_t i = 0; i < jobs.size(); i += 3) {
      s.execute("UPDATE knowledge_ingest_jobs SET status = 'cancel_requested' WHERE id = ?", {jobs[i].id});
    }
  }
  std::vector<std::thread> workers;
  for (const db::KnowledgeIngestJob& job : jobs) {
    // The id is captured by value, so the thread does not depend on the loop variable. Each thread
    // builds its own context, and with it its own session.
    workers.emplace_back([this, id = job.id] { run_ingest_job(context(), id); });
  }
  for (std::thread& worker : workers) worker.join();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const db::KnowledgeIngestJob job = job_row(jobs[i].id);
    if (i % 3 == 0) {
      EXPECT_EQ(job.status, "cancelled") << i;
      // A cancelled job keeps no document id, so the check for leftovers further down goes by file
      // name instead.
      EXPECT_FALSE(job.document_id) << i;
      continue;
    }
    ASSERT_EQ(job.status, "succeeded") << i << " " << job.error.value_or("");
    EXPECT_DOUBLE_EQ(job.progress, 1.0);
    EXPECT_EQ(statuses(job.metadata_json["ingest_steps"]), "dddddddddd") << i;
    EXPECT_EQ(job.metadata_json["stage_label"], alone.metadata_json["stage_label"]) << i;
    ASSERT_TRUE(job.document_id) << i;
    // The ids of the pages differ between the jobs, but none may be lost or doubled when the
    // commits interleave, so the totals are equal.
    EXPECT_EQ(rows_of_document(*job.document_id), alone_rows) << i;
  }
  db::Session s = fx_.session();
  for (std::size_t i = 0; i < jobs.size(); i += 3) {
    EXPECT_EQ(s.query<db::KnowledgeDocument>().where("filename", jobs[i].filename).count(), 0) << i;
  }
}

// A document of 50,000 headings (7,143 top-level parts of seven sections each): its buckets and chunks go in as
// many short commits, so another writer's commit lands while the chunks are still being written, and a cancel
// made meanwhile (asked, or asked and forced) leaves no row of the document.
class ManyHeadingsIngestTest : public IngestTest {
 protected:
  // 600 parts with one top-level and six second-level headings make 4,200 headings and 600
  // buckets. One commit takes at most 512 rows, so even the buckets need two or more, which the
  // tests below rely on.
  static constexpr int kParts = 600;
  static std::string many_headings() {
    std::string out;
    for (int part = 0; part < kParts; ++part) {
      out += "# 第" + std::to_string(part) + "部分\n";
      for (int k = 0; k < 6; ++k) out += "## 节" + std::to_string(part) + "." + std::to_string(k) + "\n内容\n";
    }
    return out;
  }

  // Counts the run's commits by phase (the guard may run on another writer's thread).
  void count_commits() {
    commit_hook_ = [this](std::string_view phase, db::Session&) {
      // The test's thread reads the counters while the run adds to them, so both sides take the
      // lock.
      std::lock_guard lock(mutex_);
      ++commits_[std::string(phase)];
    };
  }
  int commits(const std::string& phase) {
    std::lock_guard lock(mutex_);
    // A phase that has not committed yet reads as 0, because the map creates the entry on first
    // access.
    return commits_[phase];
  }

  std::mutex mutex_;
  std::map<std::string, int> commits_;
};

// The pipeline runs on its own thread while this one commits to the same database as another user
// would. If the chunks were written in one long transaction, no commit could land between two of
// them and the last check would fail.
TEST_F(ManyHeadingsIngestTest, OtherWritersCommitWhileChunksAreWritten) {
  count_commits();
  const db::KnowledgeIngestJob created = create("标题.md", many_headings());
  // Set by the worker as its last step and polled by the writing loop, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    run_ingest_job(context(), created.id);
    done = true;
  });
  // Another writer commits again and again; it notes how far the chunk writing had come at each of its commits.
  std::vector<int> chunk_commits_at_write;
  while (!done) {
    db::Session s = fx_.session();
    s.execute("UPDATE knowledge_bases SET updated_at = ? WHERE id = ?", {utc_now(), base_.id});
    s.commit();
    // Read after the commit has returned, so the number says how many chunk commits had begun by
    // then.
    chunk_commits_at_write.push_back(commits("chunks"));
    std::this_thread::sleep_for(2ms);
  }
  worker.join();
  const db::KnowledgeIngestJob job = job_row(created.id);
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  EXPECT_EQ(job.metadata_json["stage_stats"]["bucket_count"], kParts) << job.metadata_json;
  const int chunk_commits = commits("chunks");
  EXPECT_GT(commits("buckets"), 1);
  EXPECT_GT(chunk_commits, 1);
  // One commit strictly inside the chunk phase is enough. If the run took 9 chunk commits, a note
  // of 4 passes, while 0 came before the phase and 9 came after its last commit had begun.
  EXPECT_TRUE(std::any_of(chunk_commits_at_write.begin(), chunk_commits_at_write.end(),
                          [&](int seen) { return seen > 0 && seen < chunk_commits; }))
      << "no write landed while the chunks were written (" << chunk_commits << " commits)";
}

// Cancels a large job when part of its chunks is already committed, so that the clean-up has real
// rows to remove. It runs once with a single request, which the worker carries out, and once with
// a second one that finalises the job from the request's side.
TEST_F(ManyHeadingsIngestTest, ACancelWhileChunksAreWrittenLeavesNoRows) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "asked and forced" : "asked");
    commit_hook_ = {};
    const db::KnowledgeIngestJob created = create("标题.md", many_headings());
    std::thread worker([&] { run_ingest_job(context(), created.id); });
    const std::string document_id = wait_for_document(created.id);
    ASSERT_FALSE(document_id.empty());
    std::int64_t chunks_at_cancel = 0;
    // Waits for the first committed chunks, up to 3000 tries with 2 ms between them. Cancelling
    // earlier would only test a document without chunks.
    for (int i = 0; i < 3000 && chunks_at_cancel == 0; ++i) {
      chunks_at_cancel = count_of<db::KnowledgeChunk>(document_id);
      if (chunks_at_cancel == 0) std::this_thread::sleep_for(2ms);
    }
    {
      db::Session s = fx_.session();
      service(s).cancel_ingest_job(created.id, fx_.tenant_id);
      // The first request on a running job only marks the row; repeating it cancels at once. If
      // the worker stops between the two calls, the job is cancelled just the same and the
      // expected status holds.
      if (force) {
        EXPECT_EQ(service(s).cancel_ingest_job(created.id, fx_.tenant_id)->status, "cancelled");
      }
    }
    worker.join();
    // Proves that the cancel came while chunks were there; otherwise the count of 0 below would
    // say little.
    EXPECT_GT(chunks_at_cancel, 0);
    EXPECT_EQ(job_row(created.id).status, "cancelled");
    EXPECT_EQ(rows_of_document(document_id), 0);
  }
}

// The two states in which no worker is busy with the job. Requests against a running job are
// tested further down, where the worker is held in a known place.
TEST_F(IngestTest, CancelRequestsByJobState) {
  // Queued: cancelled at once; a worker that takes it later finalises it again.
  {
    const db::KnowledgeIngestJob job = create("差旅制度.md", std::string(kMarkdown));
    db::Session s = fx_.session();
    const auto cancelled = service(s).cancel_ingest_job(job.id, fx_.tenant_id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(cancelled->metadata_json["stage_label"], "已取消");
    EXPECT_EQ(cancelled->metadata_json["stage_detail"], "入库任务已取消");
    EXPECT_FALSE(cancelled->metadata_json.contains("content_base64"));
    // The queue may still hand out a job that was cancelled while it waited. The worker has to
    // find the status and leave the job cancelled, without making a document.
    run_ingest_job(context(), job.id);
    EXPECT_EQ(job_row(job.id).status, "cancelled");
    // A job is looked up within its tenant, so another tenant's request finds nothing and gets an
    // empty answer.
    EXPECT_FALSE(service(s).cancel_ingest_job(job.id, "other_tenant"));
  }
  // Succeeded: unchanged.
  {
    const db::KnowledgeIngestJob done = run("差旅制度.md", std::string(kMarkdown));
    db::Session s = fx_.session();
    const auto same = service(s).cancel_ingest_job(done.id, fx_.tenant_id);
    EXPECT_EQ(same->status, "succeeded");
    // An unmoved update time shows that the row was not written at all, not merely that its status
    // stayed the same.
    EXPECT_EQ(same->updated_at, done.updated_at);
  }
}

// The worker is held inside the bucket model call while the test cancels.
class HeldIngestTest : public IngestTest {
 protected:
  // When this returns, the document row is committed and the worker waits for the bucket reply, so
  // a test can act without racing it. It goes on only when release() opens the gate.
  void start_held() {
    add_default_model();
    model_.push(testing::FakeReply::text(R"({"buckets": []})").after_gate("bucket"));
    model_.push(testing::FakeReply::text(R"({"discoveries": []})"));
    job_ = create("差旅制度.md", std::string(kMarkdown));
    worker_ = std::thread([this] { run_ingest_job(context(), job_.id); });
    ASSERT_TRUE(model_.wait_for_requests(1));
    document_id_ = wait_for_document(job_.id);
    ASSERT_FALSE(document_id_.empty());
  }

  // Lets the model answer, waits for the worker to end and then reads the final row. It can be
  // called once for each start, since a thread cannot be joined twice.
  db::KnowledgeIngestJob release() {
    model_.open_gate("bucket");
    worker_.join();
    return job_row(job_.id);
  }

  // A test that leaves early still has a running worker. It is released and joined here, before
  // the members it uses are destroyed; destroying a joinable std::thread would end the whole test
  // program.
  ~HeldIngestTest() override {
    if (worker_.joinable()) release();
  }

  db::KnowledgeIngestJob job_;
  // Kept apart from the job, because a cancelled job's row no longer has its document id and the
  // rows must still be looked up.
  std::string document_id_;
  std::thread worker_;
};

// The cooperative way: the request changes only the job row, and the worker removes the document
// when it comes to its next check.
TEST_F(HeldIngestTest, RunningJobStopsAtItsNextCheck) {
  start_held();
  db::Session s = fx_.session();
  const auto requested = service(s).cancel_ingest_job(job_.id, fx_.tenant_id);
  EXPECT_EQ(requested->status, "cancel_requested");
  EXPECT_EQ(requested->metadata_json["stage_label"], "取消中");
  EXPECT_EQ(requested->metadata_json["stage_detail"], "已收到取消请求，正在停止当前入库阶段");
  EXPECT_TRUE(requested->metadata_json.contains("cancel_requested_at"));
  EXPECT_FALSE(requested->metadata_json.contains("content_base64"));  // the worker holds it since parsing
  // The partial document is still there. Deleting it is left to the worker, which has not yet seen
  // the request.
  EXPECT_GT(rows_of_document(document_id_), 0);

  // With the reply delivered, build_buckets runs its cancellation check before it writes any
  // bucket, so the job stops there.
  const db::KnowledgeIngestJob job = release();
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.metadata_json["cancelled_document_id"], document_id_);
  EXPECT_FALSE(job.document_id);
  EXPECT_FALSE(job.metadata_json.contains("content_base64"));
  EXPECT_EQ(rows_of_document(document_id_), 0);
}

TEST_F(HeldIngestTest, SecondRequestFinalisesAtOnceAndTheWorkerWritesNothingAfter) {
  start_held();
  db::Session s = fx_.session();
  service(s).cancel_ingest_job(job_.id, fx_.tenant_id);
  const auto forced = service(s).cancel_ingest_job(job_.id, fx_.tenant_id);
  EXPECT_EQ(forced->status, "cancelled");
  EXPECT_EQ(forced->metadata_json["cancelled_document_id"], document_id_);
  // The rows are gone while the worker still sits in the model call; the request's thread has
  // deleted them by itself.
  EXPECT_EQ(rows_of_document(document_id_), 0);

  // The woken worker finds the job cancelled at its check or in its commit guard. Nothing it had
  // prepared may reach the database, so the second count must be 0 as well.
  const db::KnowledgeIngestJob job = release();
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(rows_of_document(document_id_), 0);
}

// A request that no worker answers in time is finalised by the routine check. The worker here is
// alive but held, which looks the same from outside.
TEST_F(HeldIngestTest, StaleRequestIsFinalisedByTheListCheck) {
  start_held();
  db::Session s = fx_.session();
  service(s).cancel_ingest_job(job_.id, fx_.tenant_id);
  EXPECT_TRUE(service(s).finalize_stale_cancel_requested_jobs(fx_.tenant_id).empty());  // fresh: left alone
  // Backdates the request instead of waiting: 16 seconds is old enough to count as stale, while
  // the fresh one above was left alone.
  s.execute("UPDATE knowledge_ingest_jobs SET updated_at = ? WHERE id = ?", {utc_now() - 16s, job_.id});
  const auto finalised = service(s).finalize_stale_cancel_requested_jobs(fx_.tenant_id);
  ASSERT_EQ(finalised.size(), 1u);
  EXPECT_EQ(finalised[0].status, "cancelled");
  EXPECT_EQ(rows_of_document(document_id_), 0);
  EXPECT_EQ(release().status, "cancelled");
  EXPECT_EQ(rows_of_document(document_id_), 0);
}

// Orphans are told by their instance lock alone: a free lock or no instance name means that the
// owner is dead. What becomes of the job then depends on its status and on the state of its
// document.
TEST_F(IngestTest, OrphansOfDeadProcessesAreFinalised) {
  // Jobs as a dead process left them: one mid-bucketing with a processing document, one asked to stop, one whose
  // document was already ready, and one of a process that is alive (its lock is held).
  db::Session s = fx_.session();
  // Stores a real job, upload included, and rewrites its row to look abandoned in mid-run. An
  // empty instance removes the stamp that creation put there; a given document status adds a
  // document and links it to the job.
  auto orphan = [&](std::string status, std::string instance, std::optional<std::string> doc_status) {
    db::KnowledgeIngestJob job = create("差旅制度.md", std::string(kMarkdown));
    job.status = std::move(status);
    job.stage = "bucketing";
    job.progress = 0.36;
    if (instance.empty()) {
      job.metadata_json.erase(kWorkerInstanceKey);
    } else {
      job.metadata_json[kWorkerInstanceKey] = instance;
    }
    if (doc_status) {
      db::KnowledgeDocument doc;
      doc.tenant_id = job.tenant_id;
      doc.knowledge_base_id = job.knowledge_base_id;
      doc.knowledge_base_version_id = job.knowledge_base_version_id;
      doc.filename = job.filename;
      doc.file_type = "md";
      doc.status = *doc_status;
      s.insert(doc);
      job.document_id = doc.id;
    }
    s.update(job);
    s.commit();
    return job;
  };
  const auto running = orphan("running", "ingestinst_dead", "processing");
  const auto asked = orphan("cancel_requested", "ingestinst_dead", std::nullopt);
  const auto ready = orphan("running", "", "ready");
  std::filesystem::create_directories(data_.path() / "knowledge");
  // Stands for a living server: the lock is held until the end of the test, so the job stamped
  // with this instance must not be touched.
  fs::FileLock alive = fs::FileLock::acquire(ingest_instance_lock_path(data_.path(), "ingestinst_alive"));
  const auto other_server = orphan("running", "ingestinst_alive", "processing");

  const auto finalised = service(s).finalize_orphaned_ingest_jobs();
  EXPECT_EQ(finalised.size(), 3u);
  const db::KnowledgeIngestJob failed = job_row(running.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "入库任务因服务中断未完成，请重新上传。");
  EXPECT_FALSE(failed.metadata_json.contains("content_base64"));
  // The unfinished document goes with the failed job, so no half-made document can turn up in a
  // search.
  EXPECT_EQ(rows_of_document(*running.document_id), 0);
  // A job that was asked to stop ends as cancelled and not as failed, although its process died.
  EXPECT_EQ(job_row(asked.id).status, "cancelled");
  EXPECT_EQ(job_row(ready.id).status, "failed");
  // A document that had become ready is complete and stays, even though its job could not record
  // the success.
  EXPECT_EQ(rows_of_document(*ready.document_id), 1);
  EXPECT_EQ(job_row(other_server.id).status, "running");
  // Finalising leaves no lock file behind for the dead instance, while the file of the living one
  // stays in place.
  EXPECT_FALSE(std::filesystem::exists(ingest_instance_lock_path(data_.path(), "ingestinst_dead")));
  EXPECT_TRUE(std::filesystem::exists(ingest_instance_lock_path(data_.path(), "ingestinst_alive")));
  for (const auto* job : {&running, &asked, &ready}) EXPECT_FALSE(has_upload(job->id)) << job->status;
  EXPECT_TRUE(has_upload(other_server.id));
}

// The upload is a file beside the row, owner-only, and no end of a job leaves it behind.
TEST_F(IngestTest, TheUploadIsAnOwnerOnlyFileThatNoEndOfTheJobLeaves) {
  const db::KnowledgeIngestJob queued = create("差旅制度.md", std::string(kMarkdown));
  {
    db::Session s = fx_.session();
    const db::Row row = s.rows("SELECT metadata_json FROM knowledge_ingest_jobs WHERE id = ?", {queued.id}).at(0);
    // Searches the raw text, so the key would be found at any depth of the metadata.
    EXPECT_EQ(db::as_text(db::get(row, "metadata_json")).value_or("").find("content_base64"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(upload_path(queued.id).c_str(), &st), 0);
  // The mask keeps the permission bits alone, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(upload_path(queued.id).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file holds the decoded bytes, not the base64 text that was uploaded.
  EXPECT_EQ(fs::read_file(upload_path(queued.id)), std::string(kMarkdown));

  // Success and failure.
  run_ingest_job(context(), queued.id);
  EXPECT_EQ(job_row(queued.id).status, "succeeded");
  EXPECT_FALSE(has_upload(queued.id));
  const db::KnowledgeIngestJob failed = run("旧格式.doc", "binary");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_FALSE(has_upload(failed.id));

  db::Session s = fx_.session();
  // A cancel of a queued job.
  const db::KnowledgeIngestJob cancelled = create("取消.md", std::string(kMarkdown));
  ASSERT_TRUE(has_upload(cancelled.id));
  EXPECT_EQ(service(s).cancel_ingest_job(cancelled.id, fx_.tenant_id)->status, "cancelled");
  EXPECT_FALSE(has_upload(cancelled.id));
  // A stale cancel request, finalised.
  const db::KnowledgeIngestJob stale = create("停止.md", std::string(kMarkdown));
  // Puts the job straight into an old cancel request. No worker ever takes it, so the finalisation
  // alone has to remove the file.
  s.execute("UPDATE knowledge_ingest_jobs SET status = 'cancel_requested', updated_at = ? WHERE id = ?",
            {utc_now() - 16s, stale.id});
  ASSERT_EQ(service(s).finalize_stale_cancel_requested_jobs(fx_.tenant_id).size(), 1u);
  EXPECT_FALSE(has_upload(stale.id));

  // At start-up, files whose job has ended go, and so do old ones that no row names; a new one may be an upload
  // whose row is being written.
  const db::KnowledgeIngestJob ended = create("结束.md", std::string(kMarkdown));
  // Ends the job by SQL, so no worker has removed its upload. This is the state after a process
  // died between the last update and the removal.
  s.execute("UPDATE knowledge_ingest_jobs SET status = 'succeeded' WHERE id = ?", {ended.id});
  const std::filesystem::path old_stray = upload_path("kjob_stray_old");
  const std::filesystem::path new_stray = upload_path("kjob_stray_new");
  for (const auto& path : {old_stray, new_stray}) fs::write_file_atomic(path, "x");
  // Two hours is past the age at which a file without a row counts as abandoned. The other stray
  // was just written and has to survive.
  std::filesystem::last_write_time(old_stray, std::filesystem::file_time_type::clock::now() - 2h);
  service(s).finalize_orphaned_ingest_jobs();
  EXPECT_FALSE(has_upload(ended.id));
  EXPECT_FALSE(std::filesystem::exists(old_stray));
  EXPECT_TRUE(std::filesystem::exists(new_stray));
}

// A job whose file is gone fails clearly; rows of older versions, which hold the file as base64 text, still run
// (or fail as undecodable), and so does an upload that was no base64.
TEST_F(IngestTest, JobsWithoutTheirFileOrOfTheOlderRowFormRunOrFailClearly) {
  const db::KnowledgeIngestJob lost = create("丢失.md", std::string(kMarkdown));
  // Removed before the run, so the worker finds neither a file nor base64 text in the row. The job
  // has to end with a message of its own instead of as an empty document.
  std::filesystem::remove(upload_path(lost.id));
  run_ingest_job(context(), lost.id);
  EXPECT_EQ(job_row(lost.id).status, "failed");
  EXPECT_EQ(job_row(lost.id).error, std::string(kIngestUploadMissingText));

  const std::string undecodable = "Invalid base64-encoded string: the stored file cannot be decoded";
  // The same old row form with a text that decodes and one that does not. The second must give the
  // same error as a new upload that is no base64, which the end of the test checks.
  for (const auto& [stored, status, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {enc::base64_encode(kMarkdown), "succeeded", ""}, {"not base64!", "failed", undecodable}}) {
    const db::KnowledgeIngestJob old = create("旧版.md", std::string(kMarkdown));
    std::filesystem::remove(upload_path(old.id));
    {
      db::Session s = fx_.session();
      // Replaces the whole metadata by the older shape, with the file inside. The instance stamp
      // is carried over, so the job still belongs to this process.
      s.execute(
          "UPDATE knowledge_ingest_jobs SET metadata_json = json_object('content_base64', ?, 'title', NULL,"
          " 'metadata', json('{}'), 'worker_instance', json_extract(metadata_json, '$.worker_instance'))"
          " WHERE id = ?",
          {stored, old.id});
    }
    run_ingest_job(context(), old.id);
    const db::KnowledgeIngestJob done = job_row(old.id);
    EXPECT_EQ(done.status, status) << stored;
    EXPECT_EQ(done.error.value_or(""), error);
    EXPECT_FALSE(done.metadata_json.contains("content_base64"));
  }

  db::Session s = fx_.session();
  IngestPayload payload;
  payload.tenant_id = fx_.tenant_id;
  payload.knowledge_base_id = base_.id;
  payload.filename = "坏.md";
  payload.content_base64 = "not base64!";
  // The upload is accepted although it cannot be decoded: the job is stored without a file, and
  // the error appears only when the worker runs it.
  const db::KnowledgeIngestJob bad = service(s).create_ingest_job(payload);
  EXPECT_FALSE(has_upload(bad.id));
  run_ingest_job(context(), bad.id);
  EXPECT_EQ(job_row(bad.id).status, "failed");
  EXPECT_EQ(job_row(bad.id).error, undecodable);
}

// ---- Confirmation of suggestions ----

class ConfirmTest : public IngestTest {
 protected:
  // Stores a suggestion as discovery would. Its document id names no stored document, which does
  // not matter here, as confirming reads only the suggestion. Title and reason are the values that
  // a tool falls back on when its payload has none.
  db::KnowledgeDiscoverySuggestion suggestion(std::string type, Json payload) {
    db::KnowledgeDiscoverySuggestion row;
    row.tenant_id = fx_.tenant_id;
    row.knowledge_base_id = base_.id;
    row.knowledge_base_version_id = default_version_id(base_.id);
    row.document_id = "kdoc_x";
    row.suggestion_type = std::move(type);
    row.title = "建议标题";
    row.reason = "文档里写了";
    row.payload_json = std::move(payload);
    return fx_.commit_row(row);
  }

  // Each confirmation gets a session of its own, so what a refused one had not committed is
  // dropped when the exception closes it.
  Json confirm(const db::KnowledgeDiscoverySuggestion& row, const db::User& caller) {
    db::Session s = fx_.session();
    return service(s).confirm_discovery(row, caller);
  }

  // A small card that passes validation: its one node is both the start and the only end, and
  // there are no edges.
  static Json card(std::string skill_id, std::string name) {
    return Json{{"skill_id", std::move(skill_id)},
                {"name", std::move(name)},
                {"version", "1.2.0"},
                {"description", "按流程报销"},
                {"nodes", Json::parse(R"([{"node_id": "start", "type": "start", "name": "开始"}])")},
                {"edges", Json::array()},
                {"start_node_id", "start"},
                {"terminal_node_ids", Json::parse(R"(["start"])")}};
  }
};

// The payload gives only a padded tool_name and a lower-case method, so the created tool shows the
// fallbacks: trimmed name, upper-case method, title as display name, reason as description and the
// default bucket. A plain member may create a tool but not revive one.
TEST_F(ConfirmTest, ToolSuggestions) {
  const auto created =
      confirm(suggestion("tool", Json{{"tool_name", " expense_lookup "}, {"method", "get"}}), fx_.member);
  EXPECT_EQ(created["status"], "created");
  db::Session s = fx_.session();
  const db::Tool tool = *s.find<db::Tool>(created["tool_id"].get<std::string>());
  EXPECT_EQ(tool.name, "expense_lookup");
  EXPECT_EQ(tool.method, "GET");
  EXPECT_EQ(tool.display_name, "建议标题");
  EXPECT_EQ(tool.description, "文档里写了");
  EXPECT_EQ(tool.bucket, "知识自发现工具");
  EXPECT_EQ(tool.origin, "user");

  // An existing disabled tool: re-enabled by an administrator only, nothing else changed.
  db::Tool disabled = fx_.add_tool("invoice_api", "财务", false);
  // The differing URL shows that confirming does not overwrite an existing tool: only its enabled
  // flag and update time are written.
  const auto row = suggestion("tool", Json{{"name", "invoice_api"}, {"url", "http://changed"}});
  // The permission check comes before the first write, so after the refusal the tool is still
  // disabled and the suggestion still pending, and an administrator can confirm it.
  EXPECT_EQ(testing::http_outcome([&] { confirm(row, fx_.member); }),
            "403 Only administrator can manage tenant settings");
  EXPECT_FALSE(s.find<db::Tool>(disabled.id)->enabled);
  EXPECT_EQ(s.find<db::KnowledgeDiscoverySuggestion>(row.id)->status, "pending");
  EXPECT_EQ(confirm(row, fx_.admin), (Json{{"status", "existing"}, {"tool_id", disabled.id}}));
  const db::Tool enabled = *s.find<db::Tool>(disabled.id);
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.url, disabled.url);
  EXPECT_EQ(enabled.bucket, "财务");
  EXPECT_EQ(s.find<db::KnowledgeDiscoverySuggestion>(row.id)->status, "confirmed");

  const auto nameless = suggestion("tool", Json::object());
  // The inner catch checks the message and throws again, because EXPECT_THROW sees only the type.
  EXPECT_THROW(
      {
        try {
          confirm(nameless, fx_.admin);
        } catch (const DiscoveryConfirmError& e) {
          EXPECT_STREQ(e.what(), "工具建议缺少 name。");
          throw;
        }
      },
      DiscoveryConfirmError);
  EXPECT_EQ(s.find<db::KnowledgeDiscoverySuggestion>(nameless.id)->status, "pending");
}

// A member's confirmation adds an unpublished draft, whereas a card whose skill_id exists replaces
// the stored one and is kept to administrators. The skill_id decides between the two, not the
// row's id.
TEST_F(ConfirmTest, SkillSuggestions) {
  const auto created =
      confirm(suggestion("skill", Json{{"draft_skill", card("expense_flow", "报销流程")}}), fx_.member);
  EXPECT_EQ(created["status"], "created");
  db::Session s = fx_.session();
  const db::Skill skill = *s.find<db::Skill>(created["skill_id"].get<std::string>());
  EXPECT_EQ(skill.status, "draft");
  EXPECT_EQ(skill.version, "1.2.0");
  EXPECT_EQ(skill.content_json["skill_id"], "expense_flow");
  // Listed in the gallery as a gallery create of a draft would be.
  const auto binding = agents::find_binding(s, fx_.tenant_id, fx_.overall.id, agents::kResourceSkill, skill.id);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->status, "inactive");
  EXPECT_EQ(binding->metadata_json["scope"], "open_gallery");

  // The same business id again overwrites the card, keeps the status, and needs an administrator.
  db::Skill published = skill;
  // Published by hand, so the overwrite below can show that it changes the card but leaves the
  // status alone.
  published.status = "published";
  s.update(published);
  s.commit();
  // Here the payload is the card itself, without a draft_skill member; confirm_discovery accepts
  // both forms.
  const auto again = suggestion("skill", card("expense_flow", "报销流程二版"));
  EXPECT_EQ(testing::http_outcome([&] { confirm(again, fx_.member); }),
            "403 Only administrator can manage tenant settings");
  EXPECT_EQ(confirm(again, fx_.admin), (Json{{"status", "updated"}, {"skill_id", skill.id}}));
  const db::Skill updated = *s.find<db::Skill>(skill.id);
  EXPECT_EQ(updated.name, "报销流程二版");
  EXPECT_EQ(updated.status, "published");

  // Without a skill_id the card fails validation, and the validator's message becomes the error. A
  // suggestion that is neither tool nor skill is only marked as confirmed and creates nothing.
  EXPECT_THROW(confirm(suggestion("skill", Json{{"name", "缺少 id"}}), fx_.admin), DiscoveryConfirmError);
  EXPECT_EQ(confirm(suggestion("warning", Json::object()), fx_.member), (Json{{"status", "confirmed"}}));
}

// ---- Readable versions ----

TEST_F(IngestTest, ReadableVersionsOfAScope) {
  db::Session s = fx_.session();
  // The gallery version is made first, as it is the one that each scope of the tenant can read,
  // whatever branches exist.
  const db::KnowledgeBaseVersion gallery = agents::ensure_knowledge_base_version(s, base_);
  // staff_a makes two branch versions by uploads, staff_b one.
  agents::ensure_binding(s, fx_.tenant_id, fx_.staff_a.id, agents::kResourceKnowledgeBase, base_.id);
  agents::ensure_binding(s, fx_.tenant_id, fx_.staff_b.id, agents::kResourceKnowledgeBase, base_.id);
  const Json stamps{{"owner_user_id", "user_member"}};  // as the upload route passes them
  // Each call makes a further version on the branch of the given agent: a1 and a2 belong to
  // staff_a, b1 to staff_b.
  const auto a1 = agents::knowledge_version_for_upload(s, fx_.tenant_id, base_.id, fx_.staff_a.id, stamps);
  const auto a2 = agents::knowledge_version_for_upload(s, fx_.tenant_id, base_.id, fx_.staff_a.id, stamps);
  const auto b1 = agents::knowledge_version_for_upload(s, fx_.tenant_id, base_.id, fx_.staff_b.id, stamps);
  s.commit();

  // Collected into a set, so the order of the versions plays no part in the comparisons.
  auto ids = [&](std::string_view agent) {
    std::set<std::string> out;
    for (auto& id : readable_knowledge_base_version_ids(s, fx_.tenant_id, base_.id, agent)) out.insert(id);
    return out;
  };
  // An agent reads the gallery and the versions of its own branch, older ones included, but not
  // those of another agent. No agent, or the overall one, leaves only the gallery.
  EXPECT_EQ(ids(fx_.staff_a.id), (std::set<std::string>{gallery.id, a1.id, a2.id}));
  EXPECT_EQ(ids(fx_.staff_b.id), (std::set<std::string>{gallery.id, b1.id}));
  EXPECT_EQ(ids(""), (std::set<std::string>{gallery.id}));
  EXPECT_EQ(ids(fx_.overall.id), (std::set<std::string>{gallery.id}));

  EXPECT_TRUE(is_knowledge_version_readable(s, fx_.tenant_id, a1.id, fx_.staff_a.id));
  EXPECT_FALSE(is_knowledge_version_readable(s, fx_.tenant_id, a1.id, ""));
  EXPECT_FALSE(is_knowledge_version_readable(s, fx_.tenant_id, a1.id, fx_.staff_b.id));
  // The tenant is checked even for the gallery version, which is readable to everyone within its
  // own tenant.
  EXPECT_FALSE(is_knowledge_version_readable(s, "other_tenant", gallery.id, ""));

  KnowledgeVersionScope scope;
  readable_knowledge_base_versions(s, fx_.tenant_id, base_.id, fx_.staff_a.id, &scope);
  ASSERT_TRUE(scope.branch);
  // The branch points to its newest version, so after two uploads both the head and the visible
  // version are those of a2.
  EXPECT_EQ(scope.branch->head_version, a2.version);
  EXPECT_EQ(scope.visible_version_id, a2.id);
}

}  // namespace
}  // namespace quorvia::knowledge
