/*
 * Builds a small Markdown document through the fixture helper and checks it twice: first the
 * returned rows, then the same rows read through a second session, which shows that they were
 * committed.
 */
#include "app/testing/knowledge_fixtures.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/text.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/testing/temp_database.h"

namespace quorvia::testing {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(KnowledgeFixturesTest, OneBucketPerTopSectionWithBoundedChunks) {
  TempDatabase database(DbSchema::kInitialized);
  db::Session session = database.db.session();
  // The repeated sentence has 7 characters, so the first section holds 2100 and cannot fit in one
  // chunk of 900.
  const std::string text = "# Refund 退款\n\n" + repeat("退款规则说明。", 300) +
                           "\n\n## 细则\n\n签收七天内。\n\n# 发货\n\n四十八小时内发货。";
  const KnowledgeFixture f =
      add_knowledge_document(session, "t1", "kb_1", "kbver_1", "policy.md", text, {.metadata = {{"owner", "me"}}});

  ASSERT_EQ(f.buckets.size(), 2u);
  EXPECT_EQ(f.buckets[0].title, "Refund 退款");
  EXPECT_EQ(f.buckets[0].bucket_key, "refund");
  EXPECT_EQ(f.buckets[1].bucket_key, knowledge::safe_key("发货", "structure_2"));  // ideographs only: a hashed key
  // Three headings give four sections, because the long text under the first heading accounts for
  // two entries with the same path.
  EXPECT_EQ(f.buckets[0].metadata_json["section_paths"],
            Json::array({"Refund 退款", "Refund 退款", "Refund 退款 / 细则"}));
  for (const auto& c : f.chunks) EXPECT_LE(text::length(c.content), 900u) << c.source_ref.value_or("");
  EXPECT_EQ(f.chunks.front().source_ref, "policy.md / Refund 退款 / evidence 1");

  db::Session reader = database.db.session();
  auto doc = reader.find<db::KnowledgeDocument>(f.document.id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->status, "ready");
  EXPECT_EQ(doc->title, "policy");
  EXPECT_EQ(doc->metadata_json["owner"], "me");
  EXPECT_EQ(doc->metadata_json["section_tree"].size(), 4u);
  EXPECT_EQ(doc->metadata_json["document_card"]["section_count"], 4);
  auto bucket = reader.find<db::KnowledgeBucket>(f.buckets[0].id);
  ASSERT_TRUE(bucket.has_value());
  const auto read = knowledge::bucket_read(*bucket);
  // The short second part makes one chunk, so the first bucket owns all the others.
  EXPECT_EQ(read.chunk_count, static_cast<std::int64_t>(f.chunks.size()) - 1);
  EXPECT_EQ(bucket->metadata_json["representative_chunk_ids"].size(), 3u);
  // Chunks are listed bucket by bucket, so the last one shows that the second bucket's chunks were
  // stored too.
  EXPECT_TRUE(reader.find<db::KnowledgeChunk>(f.chunks.back().id).has_value());
}

}  // namespace
}  // namespace quorvia::testing
