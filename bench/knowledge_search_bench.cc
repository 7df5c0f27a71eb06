// Knowledge search without model routing over corpora of 10, 100 and 1,000 documents (20 evidence chunks each, in
// 4 buckets, with their generated concept pages): p50 and p99 per size. The document window keeps the search's
// cost nearly flat from 100 to 1,000 documents; the recall line shows that the window holds the best-matching
// documents, not the newest: a needle that sits only in the 41st-newest document is found.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/knowledge.h"
#include "app/knowledge/concept_store.h"
#include "app/knowledge/knowledge_search.h"
#include "app/knowledge/okf_page.h"
#include "app/migration/migration.h"
#include "app/security/install_secret.h"
#include "bench_support.h"

namespace {

using namespace quorvia;

// Builds one throwaway SQLite file per corpus size and times in-process searches against it. For
// each size, main migrates a fresh file, fills it through add_document and hands it to the measure
// lambda. That lambda prints the latency row and returns the answer to one extra, untimed search
// for the needle word, which main scans to report recall. A last file puts a second, larger
// knowledge base beside the searched one. All files share one temporary directory, removed at the
// end.
constexpr const char* kTenant = "tenant_bench";
constexpr const char* kBase = "kb_bench";
constexpr const char* kVersion = "kbver_kb_bench_1_0_0";
// This count drives the sections as well as the buckets, because bucket b is built from section b
// + 1. With five chunks each, a document has 4 * 5 = 20 chunks; the table heading in main spells
// that 20 out as text and does not follow a change here.
constexpr int kBucketsPerDocument = 4;
constexpr int kChunksPerBucket = 5;
// Occurs in none of the topics or sentence templates, so a returned chunk containing it can only
// come from the marked document.
constexpr const char* kNeedle = "zebraneedle";

// Sixteen topics, reused in a cycle: with 1,000 documents each topic leads 62 or 63 of them, so a
// query has many near-equal candidates to rank.
const std::vector<std::string> kTopics = {"退款", "发货", "发票", "会员", "积分", "售后", "保修", "价格",
                                          "库存", "物流", "优惠", "合同", "审批", "报销", "考勤", "培训"};

// Wraps around, so callers may pass index plus an offset: topic(15 + 1) is the first topic again.
// The index must not be negative.
std::string topic(int i) { return kTopics[static_cast<std::size_t>(i) % kTopics.size()]; }

// One document with its card, section tree, buckets, chunks and generated pages, queued in the session.
void add_document(db::Session& session, int index, int total, const std::string& base = kBase,
                  const std::string& version = kVersion) {
  // Creation times rise with the index, so total - 1 is the newest. For 1,000 documents the needle
  // is index 959, with 40 newer ones after it; for 10 the result is -31 and no document matches.
  const bool needle = index == total - 41;
  // The leading space keeps the needle a separate word; for other documents the marker is empty
  // and their texts stay unchanged.
  const std::string marker = needle ? std::string(" ") + kNeedle : "";
  db::KnowledgeDocument doc;
  doc.tenant_id = kTenant;
  doc.knowledge_base_id = base;
  doc.knowledge_base_version_id = version;
  doc.filename = "manual_" + std::to_string(index) + ".md";
  doc.file_type = "md";
  doc.title = topic(index) + "手册 " + std::to_string(index) + marker;
  doc.status = "ready";
  // A fixed start plus one second per index gives every document of a corpus its own time and the
  // same order on each run.
  doc.created_at = doc.updated_at = timefmt::from_unix_seconds(1'700'000'000 + index);

  Json tree = Json::array();
  Json outline = Json::array();
  for (int s = 1; s <= kBucketsPerDocument; ++s) {
    const std::string id = "sec_" + std::to_string(s);
    // Shifted by s, so the sections cover the four topics after the document's own: document 0 is
    // titled with topic 0 while its sections use topics 1 to 4.
    const std::string title = topic(index + s) + "规则 " + std::to_string(s);
    Json node{{"section_id", id},
              {"node_type", "section"},
              {"level", 1},
              {"title", title},
              {"parent_id", nullptr},
              {"path", title},
              {"section_order", s},
              {"summary", title + "的说明与适用范围。"},
              {"content", "# " + title + "\n\n" + title + "的详细条款。"},
              {"source_span", {{"start_paragraph", s - 1}, {"end_paragraph", s - 1}}},
              {"anchor_entities", {title}}};
    // Has to come before the move below, since it still reads the summary out of node.
    outline.push_back(
        Json{{"section_id", id}, {"title", title}, {"path", title}, {"level", 1}, {"summary", node["summary"]}});
    tree.push_back(std::move(node));
  }
  // The card carries the marker in both title and summary, so the needle document can be matched
  // at document level too. The character count is a fixed figure, not measured from the texts.
  doc.metadata_json = Json{{"char_count", 4000},
                           {"document_card",
                            {{"title", *doc.title},
                             {"filename", doc.filename},
                             {"file_type", "md"},
                             {"summary", topic(index) + "相关的业务规则、流程与注意事项。" + marker},
                             {"outline", outline},
                             {"applicable_scenarios", Json::array()},
                             {"key_entities", {topic(index), topic(index + 1)}},
                             {"char_count", 4000},
                             {"section_count", kBucketsPerDocument}}},
                           {"section_tree", tree}};
  // Written ahead of the rows they count; both must agree with the loops below.
  doc.chunk_count = kBucketsPerDocument * kChunksPerBucket;
  doc.bucket_count = kBucketsPerDocument;
  session.insert(doc);

  std::vector<db::KnowledgeBucket> buckets;
  for (int b = 0; b < kBucketsPerDocument; ++b) {
    db::KnowledgeBucket bucket;
    bucket.tenant_id = kTenant;
    bucket.knowledge_base_id = base;
    bucket.knowledge_base_version_id = version;
    bucket.document_id = doc.id;
    bucket.bucket_key = "part_" + std::to_string(b + 1);
    // The tree is zero-based while section ids start at 1, so tree[0] is sec_1 and becomes part_1.
    bucket.title = tree[b]["title"].get<std::string>();
    bucket.summary = tree[b]["summary"].get<std::string>();
    bucket.created_at = bucket.updated_at = doc.updated_at;
    Json representative = Json::array();
    for (int c = 0; c < kChunksPerBucket; ++c) {
      db::KnowledgeChunk chunk;
      chunk.tenant_id = kTenant;
      chunk.knowledge_base_id = base;
      chunk.knowledge_base_version_id = version;
      chunk.document_id = doc.id;
      // Read before the bucket is inserted, as chunk.id is below, so this code relies on ids
      // existing from construction.
      chunk.bucket_id = bucket.id;
      chunk.chunk_index = c;
      // Chunk c mentions topic index + c, so one bucket touches five topics. The marker goes into
      // the third chunk of each bucket, which gives the needle document four chunks that contain
      // it.
      chunk.content = bucket.title + "：第 " + std::to_string(c + 1) + " 条，" + topic(index + c) +
                      "需在三个工作日内完成审核，逾期自动关闭。" + (needle && c == 2 ? marker : "");
      chunk.summary = bucket.title + " 第 " + std::to_string(c + 1) + " 条";
      chunk.source_ref = doc.filename + " / " + bucket.title + " / evidence " + std::to_string(c + 1);
      chunk.metadata_json = Json{{"node_type", "evidence_chunk"},
                                 {"section_id", "sec_" + std::to_string(b + 1)},
                                 {"section_path", bucket.title}};
      chunk.created_at = chunk.updated_at = doc.updated_at;
      // Keeps the first three chunks, which include the one that may carry the marker.
      if (representative.size() < 3) representative.push_back(chunk.id);
      session.insert(chunk);
    }
    // Filled in after the chunk loop because the representative ids are complete only then; that
    // is why a bucket is inserted after its chunks.
    bucket.metadata_json =
        Json{{"content", tree[b]["content"]},   {"bucket_type", "structure"},
             {"concept_type", "Topic"},         {"section_ids", {"sec_" + std::to_string(b + 1)}},
             {"section_paths", {bucket.title}}, {"representative_chunk_ids", representative},
             {"chunk_count", kChunksPerBucket}, {"quality", {{"status", "ready"}, {"warnings", Json::array()}}}};
    session.insert(bucket);
    buckets.push_back(std::move(bucket));
  }
  // The document, buckets and chunks are committed before the concept pages are generated. The
  // pages are built from the objects in memory, which is why buckets are collected in a vector.
  session.commit();
  knowledge::upsert_concepts(session, kTenant, base, version, knowledge::build_okf_for_document(doc, tree, buckets));
}

// Limits the search to kVersion, so documents stored under another version are outside the
// request.
knowledge::KnowledgeSearchRequest request(std::string query) {
  knowledge::KnowledgeSearchRequest r;
  r.tenant_id = kTenant;
  r.query = std::move(query);
  r.knowledge_base_version_ids = {kVersion};
  return r;
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-knowledge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const config::Settings settings;
  const security::SecretContext secrets("knowledge-bench-secret", dir);
  std::printf("knowledge search without model routing (20 chunks and 10 concept pages per document)\n");
  std::printf("%10s %12s %12s %12s\n", "documents", "p50 ms", "p99 ms", "chunks");
  // All topics named here already occur in the 10-document corpus: the last one, 报销, is topic 13,
  // reached by section 4 of document 9.
  const std::vector<std::string> queries = {"退款审核时限", "发货 规则", "会员积分 三个工作日", "报销审批逾期"};
  const auto measure = [&](db::Database& database, const std::string& label, int size) {
    db::Session session = database.session();
    knowledge::KnowledgeService service(session, settings, secrets, dir);
    // Three untimed searches, all with the first query, keep first-use costs out of the figures.
    for (int warm = 0; warm < 3; ++warm) service.search(request(queries[0]), std::nullopt);
    std::vector<double> times;
    std::size_t chunks = 0;
    // Both counts divide by the four queries, giving 50 or 100 runs of each. One percent of 200
    // runs is two samples, so p99 at the largest size rests on very few searches.
    const int runs = size >= 1000 ? 200 : 400;
    for (int i = 0; i < runs; ++i) {
      // The timed span includes building the request but not destroying the response, which is
      // still alive when the clock is read.
      const auto start = std::chrono::steady_clock::now();
      const knowledge::KnowledgeSearchResponse response =
          service.search(request(queries[static_cast<std::size_t>(i) % queries.size()]), std::nullopt);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      chunks += response.chunks.size();
    }
    std::printf("%10s %12.2f %12.2f %12.1f\n", label.c_str(), bench::percentile(times, 0.50),
                bench::percentile(times, 0.99), static_cast<double>(chunks) / runs);
    // Uses a new service on the same session, after the figures are printed, so the needle search
    // affects no timing.
    return knowledge::KnowledgeService(session, settings, secrets, dir).search(request(kNeedle), std::nullopt);
  };
  for (int size : {10, 100, 1000}) {
    const std::filesystem::path file = dir / ("bench_" + std::to_string(size) + ".db");
    db::Database database("sqlite:///" + file.string());
    migration::init_db(database);
    {
      // The inner scope ends the filling session before measure opens its own.
      db::Session session = database.session();
      for (int i = 0; i < size; ++i) add_document(session, i, size);
    }
    const knowledge::KnowledgeSearchResponse needle = measure(database, std::to_string(size), size);
    // Smaller corpora hold no needle, so their result is ignored.
    if (size >= 41) {
      bool found = false;
      for (const knowledge::KnowledgeChunkRead& chunk : needle.chunks) {
        // Only chunk text counts: a hit on the document's title or card alone would not set found.
        found = found || chunk.content.find(kNeedle) != std::string::npos;
      }
      std::printf(
          "%10s needle in the 41st-newest of %d documents: recall %d/1 (expected 1: the window holds the "
          "best-matching documents)\n",
          "", size, found ? 1 : 0);
    }
  }
  // The searched version's 100 documents in a tenant whose other base holds 2,000 newer ones: the search is
  // limited to the version, so its cost should stay that of 100 documents.
  {
    constexpr int kOwn = 100;
    constexpr int kOthers = 2000;
    const std::filesystem::path file = dir / "bench_crowded.db";
    db::Database database("sqlite:///" + file.string());
    migration::init_db(database);
    {
      db::Session session = database.session();
      for (int i = 0; i < kOwn; ++i) add_document(session, i, kOwn);
      for (int i = 0; i < kOthers; ++i) {
        // Indexes from 100 up make these documents newer than all of the searched version's. The
        // huge total puts the needle index at 1,073,741,783, far past 2,099, so none of them
        // carries the needle.
        add_document(session, kOwn + i, 1 << 30, "kb_other", "kbver_kb_other_1_0_0");
      }
    }
    measure(database, "100+2000", kOwn);
    std::printf("%10s the version's 100 documents beside 2,000 newer ones of another base in the tenant\n", "");
  }
  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
