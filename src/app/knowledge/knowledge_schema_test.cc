/*
 * Tests for the conversions between stored knowledge rows, request JSON and the API's records.
 * Rows are filled in memory and passed through the read functions, whose results are compared as
 * fields or as JSON, so no database is opened. Requests go the other way, from JSON through
 * validation, which either fills defaults or reports issues. The tests share no state and can run
 * in any order.
 */
#include "app/knowledge/knowledge_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::knowledge {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that parse.
Timestamp at(const char* text) { return *timefmt::parse(text); }

TEST(KnowledgeSchemaTest, BucketReadChunkCountFallbacks) {
  struct Case {
    const char* name;
    Json metadata;
    std::int64_t chunk_count;
  };
  // A positive numeric count wins over the id list: 5 stands although three ids are listed. A
  // count of 0 or the string "7" gives way to the list's length, here 1 and 2, and with neither
  // source the result is 0.
  const std::vector<Case> cases = {
      {"stored count", Json{{"chunk_count", 5}, {"representative_chunk_ids", {"a", "b", "c"}}}, 5},
      {"zero count falls back to the representatives", Json{{"chunk_count", 0}, {"representative_chunk_ids", {"a"}}},
       1},
      {"no count, three representatives", Json{{"representative_chunk_ids", {"a", "b", "c"}}}, 3},
      {"a count that is no number", Json{{"chunk_count", "7"}, {"representative_chunk_ids", {"a", "b"}}}, 2},
      {"neither", Json::object(), 0},
      {"metadata that is no object", Json::array({1, 2}), 0},
  };
  for (const Case& c : cases) {
    db::KnowledgeBucket row;
    row.metadata_json = c.metadata;
    const KnowledgeBucketRead read = bucket_read(row);
    // The case name is streamed because one loop runs the whole table and a bare failure would not
    // tell which row broke.
    EXPECT_EQ(read.chunk_count, c.chunk_count) << c.name;
    EXPECT_EQ(read.status, "ready") << c.name;
    EXPECT_TRUE(read.metadata.is_object()) << c.name;
  }
}

TEST(KnowledgeSchemaTest, ReadFormsOfRows) {
  db::KnowledgeBucket bucket;
  bucket.id = "kbucket_1";
  bucket.tenant_id = "t1";
  bucket.knowledge_base_id = "kb_1";
  // Set on the row but absent from the expected JSON below: the whole-object comparison fails if
  // the version id ever appears in the output.
  bucket.knowledge_base_version_id = "kbver_1";
  bucket.document_id = "kdoc_1";
  bucket.bucket_key = "refund";
  bucket.title = "退款";
  bucket.summary = "摘要";
  bucket.token_estimate = 12;
  bucket.metadata_json = Json{{"chunk_count", 2}};
  // The two times differ in their fraction on purpose: .123456 is kept in the ISO text, while
  // .000000 is dropped.
  bucket.created_at = at("2026-12-15 06:43:09.123456");
  bucket.updated_at = at("2026-12-15 06:43:10.000000");
  EXPECT_EQ(rec::to_json(bucket_read(bucket)), Json::parse(R"({
    "id": "kbucket_1", "tenant_id": "t1", "knowledge_base_id": "kb_1", "document_id": "kdoc_1",
    "bucket_key": "refund", "title": "退款", "summary": "摘要", "token_estimate": 12, "chunk_count": 2,
    "status": "ready", "metadata": {"chunk_count": 2},
    "created_at": "2026-12-15T06:43:09.123456", "updated_at": "2026-12-15T06:43:10"})"));

  db::KnowledgeChunk chunk;
  chunk.id = "kchunk_1";
  chunk.chunk_index = 3;
  chunk.content = "正文";
  // Null metadata must read as an empty object, whereas the unset summary stays null.
  chunk.metadata_json = nullptr;
  const Json read = rec::to_json(chunk_read(chunk));
  EXPECT_EQ(read["metadata"], Json::object());
  EXPECT_EQ(read["summary"], nullptr);
  EXPECT_EQ(read["chunk_index"], 3);

  db::KnowledgeIngestJob job;
  job.status = "running";
  // The uploaded content must not come back in a job's metadata, while its other members, such as
  // the stage label, pass through.
  job.metadata_json = Json{{"content_base64", "SGVsbG8="}, {"title", nullptr}, {"stage_label", "规范化 Source"}};
  const Json job_read = rec::to_json(ingest_job_read(job));
  EXPECT_FALSE(job_read["metadata"].contains("content_base64"));
  EXPECT_EQ(job_read["metadata"]["stage_label"], "规范化 Source");
}

TEST(KnowledgeSchemaTest, RequestDefaultsAndClosedValues) {
  KnowledgeSearchRequest search =
      rec::from_json_or_throw<KnowledgeSearchRequest>(Json{{"tenant_id", "t1"}, {"query", "退款"}});
  EXPECT_EQ(search.mode, "chat");
  EXPECT_EQ(search.max_buckets, 4);
  EXPECT_EQ(search.max_chunks, 8);
  EXPECT_EQ(search.max_depth, 2);
  EXPECT_TRUE(search.need_evidence_pack);
  EXPECT_TRUE(search.knowledge_base_version_ids.empty());

  std::vector<rec::ValidationIssue> issues;
  KnowledgeSearchRequest bad;
  EXPECT_FALSE(rec::from_json(Json{{"tenant_id", "t1"}, {"query", "q"}, {"mode", "fast"}}, bad, issues));
  // ASSERT stops the test here, since the next lines index issues[0].
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, Json::array({"mode"}));
  EXPECT_EQ(issues[0].type, "literal_error");

  KnowledgeConceptUpdateRequest page =
      rec::from_json_or_throw<KnowledgeConceptUpdateRequest>(Json{{"tenant_id", "t1"}, {"content_md", "# x"}});
  EXPECT_EQ(page.status, "active");
  issues.clear();
  EXPECT_FALSE(rec::from_json(Json{{"tenant_id", "t1"}, {"content_md", "x"}, {"status", "deleted"}}, page, issues));

  issues.clear();
  KnowledgeDocumentUploadRequest upload;
  EXPECT_FALSE(rec::from_json(
      Json{{"tenant_id", "t1"}, {"filename", "a.txt"}, {"content_base64", ""}, {"metadata", {1}}}, upload, issues));
  // The id is built around the base id: "kbver_", then kb_abc, then "_1_0_0".
  EXPECT_EQ(default_version_id("kb_abc"), "kbver_kb_abc_1_0_0");
}

}  // namespace
}  // namespace quorvia::knowledge
