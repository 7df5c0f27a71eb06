/*
 * Checks the knowledge search from its two pure helpers, the tokenisers and the lexical score, up
 * to whole searches over a temporary database. The builder functions make rows that fall inside
 * the scope of the fixture's default request, so a test places a row out of scope by changing one
 * field. A search is judged mostly by its trace: the list of phases shows which stages ran and
 * where it ended, and the response's lists show what each stage kept. Searches run lexically
 * unless a test asks for the model, which is then a local fake server whose queued replies must be
 * pushed in the order the routes call it. The last tests read the requests that server recorded
 * and the spans sent to a bound sink.
 */
#include "app/knowledge/knowledge_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/knowledge/concept_store.h"
#include "app/observability/spans.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/knowledge_fixtures.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::knowledge {
namespace {

using testing::FakeReply;

// The row builders, add_page and request() share these three ids. A row built without further
// changes is therefore visible to a default request, and changing the tenant or the version on it
// is enough to hide it.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kBase = "kb_1";
constexpr const char* kVersion = "kbver_kb_1_1_0_0";

// Pads the minute to two digits, so at(7) gives 08:07:00 and at(30) gives 08:30:00. The parse
// result is dereferenced unchecked, so the minute must stay within 0 to 59. The tests use it only
// to order rows by age, a larger minute being newer.
Timestamp at(int minute) {
  return *timefmt::parse("2026-12-15T08:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00");
}

db::KnowledgeDocument make_document(std::string id, std::string title, Json metadata, int minute = 0) {
  db::KnowledgeDocument doc;
  doc.id = std::move(id);
  doc.tenant_id = kTenant;
  doc.knowledge_base_id = kBase;
  doc.knowledge_base_version_id = kVersion;
  // The title is copied into the filename before it is moved into the row two lines down; swapping
  // the two would leave the filename built from a moved-from string.
  doc.filename = title + ".md";
  doc.file_type = "md";
  doc.title = std::move(title);
  // The search reads documents in this status: ScopeFilters sets another one on a single row and
  // expects it never to be found.
  doc.status = "ready";
  doc.metadata_json = std::move(metadata);
  doc.created_at = doc.updated_at = at(minute);
  return doc;
}

db::KnowledgeBucket make_bucket(std::string id, std::string document_id, std::string title, Json metadata,
                                int minute = 0) {
  db::KnowledgeBucket bucket;
  bucket.id = std::move(id);
  bucket.tenant_id = kTenant;
  bucket.knowledge_base_id = kBase;
  bucket.knowledge_base_version_id = kVersion;
  bucket.document_id = std::move(document_id);
  // Reads the id from the row, as the parameter has been moved from by now. Reusing the id as the
  // key keeps keys distinct as long as the ids are.
  bucket.bucket_key = bucket.id;
  bucket.title = std::move(title);
  bucket.metadata_json = std::move(metadata);
  bucket.created_at = bucket.updated_at = at(minute);
  return bucket;
}

db::KnowledgeChunk make_chunk(std::string id, const db::KnowledgeBucket& bucket, std::int64_t index,
                              std::string content, std::string section_id = "") {
  db::KnowledgeChunk chunk;
  chunk.id = std::move(id);
  chunk.tenant_id = kTenant;
  chunk.knowledge_base_id = kBase;
  chunk.knowledge_base_version_id = kVersion;
  // Of the bucket only the id and the document id are used, so a caller may pass a throwaway
  // bucket carrying just those two, as the model fixture does.
  chunk.document_id = bucket.document_id;
  chunk.bucket_id = bucket.id;
  chunk.chunk_index = index;
  chunk.content = std::move(content);
  // The path always starts with the same two characters and a space, even without a section id. A
  // chunk with no section thus has a slightly shorter path than one in "sec_1", which is what
  // separates c_y1 from c_y0 in ChunkRanking.
  chunk.metadata_json = Json{{"section_id", section_id}, {"section_path", "路径 " + section_id}};
  return chunk;
}

// A section tree of a document: (section id, title, parent id) in tree order.
Json tree(const std::vector<std::tuple<std::string, std::string, std::string>>& nodes) {
  Json out = Json::array();
  for (const auto& [id, title, parent] : nodes) {
    // The level is 1 for a root and 2 for everything below it, whatever the real depth. A
    // grandchild such as sec_3 under sec_2 also says 2, so the depth test can pass only if the
    // expansion follows the parent ids rather than this number.
    out.push_back(Json{{"section_id", id},
                       {"title", title},
                       {"parent_id", parent.empty() ? Json(nullptr) : Json(parent)},
                       {"path", title},
                       {"level", parent.empty() ? 1 : 2},
                       {"summary", title + "摘要"},
                       {"source_span", {{"start_paragraph", 0}, {"end_paragraph", 1}}}});
  }
  return out;
}

std::vector<std::string> phases(const KnowledgeSearchResponse& response) {
  std::vector<std::string> out;
  for (const Json& item : response.trace) out.push_back(item["phase"].get<std::string>());
  return out;
}

// The key differs by list: documents carry "id", expanded sections "section_id" and concept pages
// "concept_id". The order of the items is kept, so comparisons with the result check ranking as
// well as membership.
std::vector<std::string> ids_of(const std::vector<Json>& items, const char* key = "id") {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item[key].get<std::string>());
  return out;
}

std::vector<std::string> chunk_ids(const KnowledgeSearchResponse& response) {
  std::vector<std::string> out;
  for (const KnowledgeChunkRead& chunk : response.chunks) out.push_back(chunk.id);
  return out;
}

std::vector<std::string> bucket_ids(const KnowledgeSearchResponse& response) {
  std::vector<std::string> out;
  for (const KnowledgeBucketRead& bucket : response.selected_buckets) out.push_back(bucket.id);
  return out;
}

// Finds the first entry of a phase, or null when the phase did not run; most callers dereference
// the result at once and so require the phase to be there. The pointer leads into the response's
// own trace and is good only while that response lives. Passing a temporary response works when
// the result is used within the same full expression.
const Json* trace_of(const KnowledgeSearchResponse& response, const std::string& phase) {
  for (const Json& item : response.trace) {
    if (item["phase"] == phase) return &item;
  }
  return nullptr;
}

using Strings = std::vector<std::string>;

// ---- tokenisers and score --------------------------------------------------------------------------------------

TEST(KnowledgeSearchTerms, Tokenisers) {
  struct Case {
    const char* query;
    Strings search;
    Strings concepts;
  };
  // The first case shows the order of the pieces: a run of 6 ideographs yields itself, then 3
  // pieces of four, 4 of three and 5 of two, 13 terms in all. A run of 4 has no four-character
  // piece, as that would repeat the run, and a run of 2 has no pieces. The lone "a" and "退" are
  // too short to be terms.
  const std::vector<Case> cases = {
      {"退款审核流程",
       {"退款审核流程", "退款审核", "款审核流", "审核流程", "退款审", "款审核", "审核流", "核流程", "退款", "款审",
        "审核", "核流", "流程"},
       {}},
      {"退款单", {"退款单", "退款", "款单"}, {}},
      {"退款审核", {"退款审核", "退款审", "款审核", "退款", "款审", "审核"}, {}},
      {"Refund_Policy v2.0 a 退 x-1", {"refund_policy", "v2.0", "x-1"}, {}},
      {"topics/refund-policy http://x.cn",
       {"topics", "refund-policy", "http", "x.cn"},
       {"topics/refund-policy", "http://x.cn"}},
      {"aa AA bb 退款 退款", {"aa", "bb", "退款"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search_terms(c.query), c.search);
    // An empty concept list in a case means that the concept tokeniser is not checked there, not
    // that it should return nothing.
    if (!c.concepts.empty()) {
      EXPECT_EQ(concept_terms(c.query), c.concepts);
    }
  }
  // Builds 120 distinct terms, w0 to w119. Even "w0" has the two characters a term needs, so none
  // is dropped for its length and the first 96 must be w0 to w95.
  std::string many;
  for (int i = 0; i < 120; ++i) many += "w" + std::to_string(i) + " ";
  const Strings terms = search_terms(many);
  ASSERT_EQ(terms.size(), kMaxQueryTerms);
  EXPECT_EQ(terms.back(), "w95");
}

TEST(KnowledgeSearchTerms, LexicalScore) {
  struct Case {
    const char* name;
    const char* text;
    const char* query;
    Strings terms;
    double expected;
  };
  // The query "zz" occurs in none of the texts, which keeps the 5.0 for a whole-query match out of
  // the cases about single terms. For "refund policy" both parts count: 5.0 for the phrase plus
  // 3.4 for each of its two terms gives 11.8. Overlapping matches would find "aa" three times in
  // "aaaa"; counted without overlap it is found twice, hence 4.0.
  const std::vector<Case> cases = {
      {"five times 2.0 is capped at 8", "ab ab ab ab ab", "zz", {"ab"}, 8.0},
      {"twice", "AB x ab", "zz", {"ab"}, 4.0},
      {"non-overlapping count", "aaaa", "zz", {"aa"}, 4.0},
      {"ASCII of 4 weighs 2.0", "abcd", "zz", {"abcd"}, 2.0},
      {"5 or more weighs 3.4", "refund", "zz", {"refund"}, 3.4},
      {"CJK of 3", "退款单", "zz", {"退款单"}, 2.5},
      {"CJK of 4", "退款审核", "zz", {"退款审核"}, 3.0},
      {"CJK of 2", "退款", "zz", {"退款"}, 2.0},
      {"whole query adds 5", "The Refund Policy", "refund policy", search_terms("refund policy"), 11.8},
      {"nothing", "other", "refund", {"refund"}, 0.0},
  };
  for (const Case& c : cases) {
    // Weights such as 3.4 have no exact binary form, so a sum like 5.0 + 3.4 + 3.4 is compared
    // with the few units of rounding that EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(lexical_score(c.text, c.query, c.terms), c.expected) << c.name;
  }
}

// ---- the search over a database --------------------------------------------------------------------------------

class KnowledgeSearchTest : public ::testing::Test {
 protected:
  // The secret context takes its directory from dir_, which has to be constructed first; the order
  // of the member declarations ensures that, not the order written here.
  KnowledgeSearchTest() : secrets_("knowledge-search-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    // The two prompt files hold different texts, so a test can tell from the first message of a
    // recorded request which route sent it. Their paths under the resource directory must match
    // the file names the service looks for.
    resources_.write_file("app/llm/prompts/knowledge_document_route_prompt.md", "选择文档的规则");
    resources_.write_file("app/llm/prompts/knowledge_search_prompt.md", "选择内部索引的规则");
    model_config_.model = "fake-model";
    model_config_.base_url = model_.base_url();
    // The key is encrypted with the same secret context that search() passes to the service, which
    // needs it to get the key back for a model call.
    model_config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
  }

  KnowledgeSearchRequest request(std::string query) const {
    KnowledgeSearchRequest r;
    r.tenant_id = kTenant;
    r.query = std::move(query);
    r.knowledge_base_version_ids = {kVersion};
    return r;
  }

  // Builds a new service for each call, so nothing held in a service object carries over from one
  // search to the next; what persists is the database and the session. Without with_model the
  // service gets no model configuration and both routes are lexical.
  KnowledgeSearchResponse search(const KnowledgeSearchRequest& r, bool with_model = false) {
    KnowledgeService service(session_, settings_, secrets_, resources_.path());
    return service.search(r, with_model ? std::optional<db::ModelConfig>(model_config_) : std::nullopt);
  }

  template <class Row>
  void add(const Row& row) {
    session_.insert(row);
    session_.commit();
  }

  // The page's title and type are not set here: they come from the front matter in the content,
  // and a page under topics/ that names no type is reported as "Topic". The base is kBase even
  // when another version is passed, so such a page is hidden by its version alone. The document id
  // and the source references are what tie a page to documents.
  void add_page(const std::string& concept_id, const std::string& content, std::optional<std::string> document_id,
                Json source_refs = Json::array(), std::optional<std::string> version = kVersion) {
    OkfPageItem item;
    item.concept_id = concept_id;
    item.content_md = content;
    item.document_id = std::move(document_id);
    item.source_refs = std::move(source_refs);
    upsert_concepts(session_, kTenant, kBase, version, {item});
  }

  // The declaration order matters: the session is opened from database_, and secrets_ uses dir_.
  // Members are destroyed in reverse, so the session goes before its database and the secret
  // context before its directory.
  testing::TempDir dir_{"quorvia-search"};
  testing::TempDir resources_{"quorvia-search-resources"};
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  db::Session session_ = database_.db.session();
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig model_config_;
};

// Four headings on three levels give the document its section_count of 4. The third-level heading
// lies under 退款流程, which lies under 退款政策, and 发货 starts a second root.
constexpr const char* kRefundText =
    "# 退款政策\n\n七天无理由退款，需保留发票。\n\n## 退款流程\n\n先提交退款申请，再由客服审核。\n\n"
    "### 审核时限\n\n审核在两个工作日内完成。\n\n# 发货\n\n下单后四十八小时内发货。";

TEST_F(KnowledgeSearchTest, LexicalSearchOverAFixtureDocument) {
  const testing::KnowledgeFixture refund =
      testing::add_knowledge_document(session_, kTenant, kBase, kVersion, "refund.md", kRefundText);
  testing::add_knowledge_document(session_, kTenant, kBase, kVersion, "weather.md", "# 天气\n\n明天晴。");

  // The text holds neither the whole query nor its three- and four-character pieces. The match
  // rests on the pieces 退款 and 审核, which occur apart from each other. The weather document holds
  // no piece at all, so it counts among the 2 candidates but is not selected.
  const KnowledgeSearchResponse response = search(request("退款审核"));
  EXPECT_EQ(phases(response), (Strings{"document_route", "document_route_lexical", "bucket_route",
                                       "bucket_route_lexical", "section_expand", "read_chunks", "evidence_pack"}));
  EXPECT_EQ(response.route_trace, response.trace);
  EXPECT_EQ(*trace_of(response, "document_route"),
            Json::parse(R"({"phase": "document_route", "message": "正在选择知识文档", "candidate_count": 2,
                            "mode": "chat"})"));
  EXPECT_EQ(*trace_of(response, "bucket_route"), (Json{{"phase", "bucket_route"},
                                                       {"message", "正在选择内部索引"},
                                                       {"candidate_count", 2},
                                                       {"selected_document_ids", {refund.document.id}}}));

  ASSERT_EQ(response.selected_documents.size(), 1u);
  const Json& card = response.selected_documents[0];
  EXPECT_EQ(card["id"], refund.document.id);
  EXPECT_EQ(card["title"], "refund");
  EXPECT_EQ(card["section_count"], 4);
  EXPECT_EQ(card["chunk_count"], refund.document.chunk_count);
  EXPECT_EQ(card["outline"].size(), 4u);
  EXPECT_EQ(card["updated_at"], timefmt::to_iso(refund.document.updated_at));

  ASSERT_FALSE(response.selected_buckets.empty());
  EXPECT_EQ(response.selected_buckets[0].id, refund.buckets[0].id);
  const Strings sections = ids_of(response.expanded_sections, "section_id");
  EXPECT_EQ(Strings(sections.begin(), sections.begin() + 3), (Strings{"sec_1", "sec_2", "sec_3"}));
  EXPECT_EQ(response.expanded_sections[0]["reason"], "命中内部索引：退款政策");

  ASSERT_FALSE(response.chunks.empty());
  ASSERT_EQ(response.evidence_pack.size(), response.chunks.size());
  const Json& evidence = response.evidence_pack[0];
  EXPECT_EQ(evidence["chunk_id"], response.chunks[0].id);
  EXPECT_EQ(evidence["content"], response.chunks[0].content);
  EXPECT_EQ(evidence["excerpt"], response.chunks[0].content);
  EXPECT_EQ(evidence["source_path"], response.chunks[0].source_ref.value_or(""));
  EXPECT_EQ(evidence["confidence_reason"], "引用来源摘要、章节路径或正文与查询相关");
  EXPECT_NE(response.chunks[0].content.find("审核"), std::string::npos);

  KnowledgeSearchRequest without_pack = request("退款审核");
  // Turning the pack off leaves the ranking alone: as many chunks come back as before, and the
  // evidence_pack phase is still traced, with a count of 0.
  without_pack.need_evidence_pack = false;
  const KnowledgeSearchResponse no_pack = search(without_pack);
  EXPECT_EQ(no_pack.chunks.size(), response.chunks.size());
  EXPECT_TRUE(no_pack.evidence_pack.empty());
  EXPECT_EQ(*trace_of(no_pack, "evidence_pack"),
            Json::parse(R"({"phase": "evidence_pack", "message": "整理引用来源包", "evidence_count": 0})"));
}

TEST_F(KnowledgeSearchTest, EndsEarly) {
  // An agent with nothing visible is answered without touching the database: this one has no tables.
  testing::TempDatabase empty;
  db::Session bare = empty.db.session();
  KnowledgeSearchRequest agent = request("退款");
  // With an agent id and no versions, the empty scope means that nothing is visible. Without an
  // agent id the same empty list puts no limit on versions, as ScopeFilters checks, so both fields
  // have to be set for this exit. Any query on the bare database would raise for want of tables
  // and fail the test.
  agent.agent_id = "agent_1";
  agent.knowledge_base_version_ids.clear();
  const KnowledgeSearchResponse none =
      KnowledgeService(bare, settings_, secrets_, resources_.path()).search(agent, std::nullopt);
  EXPECT_EQ(
      none.trace,
      (std::vector<Json>{Json::parse(R"({"phase": "no_visible_knowledge", "message": "当前智能体没有可见知识"})")}));
  // A query of blanks and line breaks ends before any phase is recorded, so its trace is empty
  // rather than holding a reason.
  EXPECT_TRUE(KnowledgeService(bare, settings_, secrets_, resources_.path())
                  .search(request("  \n "), std::nullopt)
                  .trace.empty());

  // This search uses the fixture's database, which has its tables but no rows yet; the search gets
  // as far as looking for documents and finds none.
  EXPECT_EQ(phases(search(request("退款"))), (Strings{"no_documents"}));

  testing::add_knowledge_document(session_, kTenant, kBase, kVersion, "refund.md", kRefundText);
  // Neither this query nor any of its pieces, such as 天气 or 预报, occurs in the refund text. The
  // document is still loaded as a candidate, and the search ends only after the lexical route has
  // selected nothing.
  EXPECT_EQ(phases(search(request("天气预报"))),
            (Strings{"document_route", "document_route_lexical", "document_route_no_match"}));

  // A document without buckets.
  add(make_document("kdoc_bare", "空白退款文档", Json::object(), 30));
  KnowledgeSearchRequest only_bare = request("空白退款文档");
  // Narrowing to the bare document keeps the refund document, which has buckets and also matches
  // 退款, from carrying the search on. The chosen document is reported although the search stops at
  // its missing buckets.
  only_bare.document_ids = {"kdoc_bare"};
  const KnowledgeSearchResponse no_buckets = search(only_bare);
  EXPECT_EQ(phases(no_buckets), (Strings{"document_route", "document_route_lexical", "no_buckets"}));
  EXPECT_EQ(ids_of(no_buckets.selected_documents), (Strings{"kdoc_bare"}));
}

TEST_F(KnowledgeSearchTest, ConceptPages) {
  add_page(
      "topics/refund-policy",
      "---\ntitle: Refund Policy\n---\n\n退款规则。\n\n# Citations\n\n[1] [原文](varnak://knowledge/documents/k1)\n"
      "[2] [原文](varnak://knowledge/documents/k1)\n[3] [](http://empty-label)",
      "k1");
  // Body-only hits: 3 + 0.5 x 3 = 4.5 is kept, the same on a source-document page loses 2 and is dropped.
  add_page("topics/misc", "---\ntitle: Misc\n---\n\n关于 qqq 的说明\n\n## More\n\nall of the rest and more",
           std::nullopt);
  add_page("sources/manual", "---\ntype: Source Document\ntitle: Manual\n---\n\n关于 qqq 的说明", std::nullopt);
  add_page("topics/archived", "---\ntitle: Refund Policy\n---\n\n已归档", std::nullopt, Json::array(), "kbver_x");

  const KnowledgeSearchResponse pages = search(request("refund policy"));
  // There are no document rows here, yet the search ends with okf_only and not no_documents,
  // because a page was selected. The archived page matches the query just as well but belongs to
  // another version, which leaves 3 candidates of the 4 pages.
  EXPECT_EQ(phases(pages), (Strings{"okf_concept_route", "okf_only"}));
  EXPECT_EQ(*trace_of(pages, "okf_concept_route"),
            Json::parse(R"({"phase": "okf_concept_route", "message": "正在选择 OKF Wiki 页面", "candidate_count": 3,
                            "selected_count": 1})"));
  ASSERT_EQ(pages.selected_concepts.size(), 1u);
  const Json& card = pages.selected_concepts[0];
  EXPECT_EQ(card["concept_id"], "topics/refund-policy");
  EXPECT_EQ(card["type"], "Topic");
  EXPECT_EQ(card["title"], "Refund Policy");
  // A find at position 0 that returns 0 means "starts with": the card's content begins at the
  // body, with the front matter removed.
  EXPECT_EQ(card["content"].get<std::string>().rfind("退款规则。\n\n# Citations", 0), 0u);
  // One citation per (page, target); an empty label shows the target.
  EXPECT_EQ(pages.okf_citations, (std::vector<Json>{Json{{"concept_id", "topics/refund-policy"},
                                                         {"title", "Refund Policy"},
                                                         {"label", "原文"},
                                                         {"target", "varnak://knowledge/documents/k1"}},
                                                    Json{{"concept_id", "topics/refund-policy"},
                                                         {"title", "Refund Policy"},
                                                         {"label", "http://empty-label"},
                                                         {"target", "http://empty-label"}}}));

  // "zz" occurs on no page, so the whole-query bonus cannot apply and only the term qqq scores.
  // The ordinary page keeps its 4.5 while the source page falls to 4.5 - 2 = 2.5, which puts the
  // cut-off between those two values.
  EXPECT_EQ(ids_of(search(request("qqq zz")).selected_concepts, "concept_id"), (Strings{"topics/misc"}));
  // A body says nothing by its stop words or its two-letter words: not even the whole query found in it selects
  // the page then.
  for (const char* query : {"of", "the", "and", "of the", "the and", "zz of"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ids_of(search(request(query)).selected_concepts, "concept_id"), Strings{});
  }
}

TEST_F(KnowledgeSearchTest, ConceptLimitAndOrder) {
  // Heading hits score alike; the newest comes first, and at most max(max_buckets, 4) are kept.
  for (int i = 0; i < 6; ++i) {
    add_page("topics/fee-" + std::to_string(i), "---\ntitle: Fee " + std::to_string(i) + "\n---\n\n正文", std::nullopt);
  }
  add_page("topics/fee-rules", "---\ntitle: Fee Rules\n---\n\nfee rules 全文", std::nullopt);  // whole query: +10
  KnowledgeSearchRequest r = request("fee rules");
  // max(1, 4) gives 4 places: the page matching the whole query takes the first, and the three
  // newest of the six equal pages follow. With 6 below, six of the seven pages are kept.
  r.max_buckets = 1;
  EXPECT_EQ(ids_of(search(r).selected_concepts, "concept_id"),
            (Strings{"topics/fee-rules", "topics/fee-5", "topics/fee-4", "topics/fee-3"}));
  r.max_buckets = 6;
  EXPECT_EQ(search(r).selected_concepts.size(), 6u);
}

TEST_F(KnowledgeSearchTest, ScopeFilters) {
  // The titles all contain 退款, so the lexical route rejects none of these documents and a missing
  // one can only have been removed by the scope. The rows of the other tenant and of the failed
  // status keep kVersion, so the version filter cannot be what hides them; they appear in no
  // expected list.
  add(make_document("kdoc_a", "退款A", Json::object(), 1));
  add(make_document("kdoc_b", "退款B", Json::object(), 2));
  db::KnowledgeDocument other_version = make_document("kdoc_v", "退款V", Json::object(), 3);
  other_version.knowledge_base_version_id = "kbver_other";
  other_version.knowledge_base_id = "kb_2";
  add(other_version);
  db::KnowledgeDocument other_tenant = make_document("kdoc_t", "退款T", Json::object(), 4);
  other_tenant.tenant_id = "tenant_b";
  add(other_tenant);
  db::KnowledgeDocument failed = make_document("kdoc_f", "退款F", Json::object(), 5);
  failed.status = "failed";
  add(failed);

  struct Case {
    const char* name;
    std::function<void(KnowledgeSearchRequest&)> scope;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"version", [](KnowledgeSearchRequest&) {}, {"kdoc_a", "kdoc_b"}},
      {"no filter restricts nothing",
       [](KnowledgeSearchRequest& r) { r.knowledge_base_version_ids.clear(); },
       {"kdoc_a", "kdoc_b", "kdoc_v"}},
      {"base",
       [](KnowledgeSearchRequest& r) {
         r.knowledge_base_version_ids.clear();
         r.knowledge_base_ids = {"kb_2"};
       },
       {"kdoc_v"}},
      {"documents",
       [](KnowledgeSearchRequest& r) {
         // The default version filter still applies here, so the filters narrow each other: kdoc_v
         // is named but belongs to another version and is not returned.
         r.document_ids = {"kdoc_b", "kdoc_v"};
       },
       {"kdoc_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeSearchRequest r = request("退款");
    c.scope(r);
    const KnowledgeSearchResponse response = search(r);
    // Load order is newest first; the chosen cards keep it.
    Strings expected = c.expected;
    // The cases list their ids oldest first, while the search returns the newest first.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(response.selected_documents), expected);
  }
}

TEST_F(KnowledgeSearchTest, MaxDepthDecidesHowManyLevelsOfChildSectionsAreExpanded) {
  // The bucket names only sec_1. Below it lie sec_2 and sec_4, and sec_3 is one step further down
  // under sec_2; sec_5 is a second root and must not appear at any depth. A negative depth acts
  // like 0. The result follows tree order rather than distance, so at depth 2 sec_3 comes before
  // sec_4.
  const Json sections = tree({{"sec_1", "退款", ""},
                              {"sec_2", "流程", "sec_1"},
                              {"sec_3", "审核", "sec_2"},
                              {"sec_4", "备注", "sec_1"},
                              {"sec_5", "发货", ""}});
  add(make_document("kdoc_a", "退款手册", Json{{"section_tree", sections}}));
  add(make_bucket("kb_a", "kdoc_a", "退款桶", Json{{"section_ids", {"sec_1"}}}));
  struct Case {
    int depth;
    Strings expected;
  };
  for (const Case& c : std::vector<Case>{{0, {"sec_1"}},
                                         {-1, {"sec_1"}},
                                         {1, {"sec_1", "sec_2", "sec_4"}},
                                         {2, {"sec_1", "sec_2", "sec_3", "sec_4"}}}) {
    KnowledgeSearchRequest r = request("退款");
    r.max_depth = c.depth;
    const KnowledgeSearchResponse response = search(r);
    EXPECT_EQ(ids_of(response.expanded_sections, "section_id"), c.expected) << c.depth;
  }
  const KnowledgeSearchResponse response = search(request("退款"));
  EXPECT_EQ(response.expanded_sections[0],
            Json::parse(R"({"document_id": "kdoc_a", "section_id": "sec_1", "title": "退款", "path": "退款",
                "summary": "退款摘要", "level": 1, "source_span": {"start_paragraph": 0, "end_paragraph": 1},
                "reason": "命中内部索引：退款桶"})"));
}

TEST_F(KnowledgeSearchTest, ChunkRanking) {
  // Bucket x is routed before bucket y (it scores higher); an expanded section of document a gives its chunks 2
  // more, never a chunk of document b that carries the same section id.
  add(make_document("kdoc_a", "fee a", Json{{"section_tree", tree({{"sec_1", "s", ""}})}}, 1));
  add(make_document("kdoc_b", "fee b", Json{{"section_tree", tree({{"sec_1", "s", ""}})}}, 2));
  // By title alone x scores 5 + 3 x 2 = 11 and y scores 5 + 2 = 7, so x is routed first although y
  // is newer. Bucket y names no sections, so only document a has an expanded sec_1.
  const db::KnowledgeBucket x = make_bucket("kbucket_x", "kdoc_a", "fee fee fee", Json{{"section_ids", {"sec_1"}}}, 1);
  const db::KnowledgeBucket y = make_bucket("kbucket_y", "kdoc_b", "fee", Json{{"section_ids", Json::array()}}, 2);
  add(x);
  add(y);
  // The chunks are inserted out of index order on purpose, so the expected order cannot come from
  // insertion. "fee" scores 5.0 for the whole query plus 2.0 for the term, and "fee fee" scores
  // 5.0 + 4.0.
  add(make_chunk("c_y1", y, 1, "fee fee"));
  add(make_chunk("c_y0", y, 0, "fee fee", "sec_1"));  // 9.0: no bonus of a's sec_1
  add(make_chunk("c_x1", x, 1, "fee"));               // 7.0
  add(make_chunk("c_x0", x, 0, "fee", "sec_1"));      // 7.0 + 2
  add(make_chunk("c_x2", x, 2, "fee"));               // 7.0
  add(make_chunk("c_x3", x, 3, "nothing"));           // below 2.0

  KnowledgeSearchRequest r = request("fee");
  r.max_chunks = 10;
  const KnowledgeSearchResponse response = search(r);
  EXPECT_EQ(bucket_ids(response), (Strings{"kbucket_x", "kbucket_y"}));
  // The index's relevance weighs in too: "fee fee" matches better than "fee" (c_y1's shorter section path a little
  // better than c_y0's); among the "fee" chunks the expanded section's goes first, then equal ones by index.
  EXPECT_EQ(chunk_ids(response), (Strings{"c_y1", "c_y0", "c_x0", "c_x1", "c_x2"}));
  EXPECT_DOUBLE_EQ(response.evidence_pack[0]["relevance_score"].get<double>(), 9.0);  // the lexical score alone
  // This is c_x0: the 2 points for its expanded section moved it ahead of c_x1 and c_x2 but are
  // not part of the score reported.
  EXPECT_DOUBLE_EQ(response.evidence_pack[2]["relevance_score"].get<double>(), 7.0);
  EXPECT_EQ(response.evidence_pack[2]["section_path"], "路径 sec_1");

  r.max_chunks = 2;
  EXPECT_EQ(chunk_ids(search(r)), (Strings{"c_y1", "c_y0"}));
  // Zero chunks still runs the read_chunks phase and returns nothing, whereas zero buckets, tried
  // next, ends the search at the bucket route before any section or chunk is read.
  r.max_chunks = 0;
  const KnowledgeSearchResponse none = search(r);
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_EQ((*trace_of(none, "read_chunks"))["chunk_count"], 0);
  r.max_chunks = 8;
  r.max_buckets = 0;
  EXPECT_EQ(phases(search(r)), (Strings{"document_route", "document_route_lexical", "bucket_route",
                                        "bucket_route_lexical", "bucket_route_no_match"}));
}

TEST_F(KnowledgeSearchTest, AChunkLateInALargeBucketIsFound) {
  add(make_document("kdoc_a", "员工手册", Json::object()));
  const db::KnowledgeBucket first = make_bucket("kbucket_1", "kdoc_a", "员工手册 总览", Json::object(), 1);
  const db::KnowledgeBucket large = make_bucket("kbucket_2", "kdoc_a", "员工手册 细则", Json::object(), 2);
  add(first);
  add(large);
  for (int i = 0; i < 12; ++i) add(make_chunk("c_first_" + std::to_string(i), first, i, "员工手册 概述"));
  // Chunks in both buckets repeat 员工手册, worth 14 points with its pieces: 3.0 for the run, 2 x 2.5
  // and 3 x 2.0. Number 57 adds 3 x 2.0 for 报销 and 5.0 for the whole query, 25 in all. It sits
  // behind 12 chunks of the older bucket and 57 of its own, so a window filled by position would
  // miss it.
  for (int i = 0; i < 60; ++i) {
    add(make_chunk("c_large_" + std::to_string(i), large, i, i == 57 ? "员工手册 报销 报销 报销" : "员工手册 条款"));
  }
  KnowledgeSearchRequest r = request("员工手册 报销");
  r.max_chunks = 2;
  const KnowledgeSearchResponse response = search(r);
  ASSERT_FALSE(response.chunks.empty());
  EXPECT_EQ(response.chunks[0].id, "c_large_57");
}

// The windows hold the best-matching rows, not the newest: an answer in the oldest of 60 documents, in the text
// alone (its title and card say nothing of it), is found; and a bucket's answer past its first 24 chunks too.
TEST_F(KnowledgeSearchTest, TheWindowsHoldTheBestMatchingRows) {
  // The newest 40 documents would be kdoc_20 to kdoc_59, so kdoc_0 gets into the window only
  // through the text of its chunk. Its bucket has the same title as the others and must likewise
  // be chosen for what its chunk says. The loop stops at 60 because the index is also the minute
  // passed to at().
  for (int i = 0; i < 60; ++i) {
    const std::string id = "kdoc_" + std::to_string(i);
    add(make_document(id, "manual " + std::to_string(i), Json::object(), i));
    const db::KnowledgeBucket bucket = make_bucket("kbucket_" + std::to_string(i), id, "chapter", Json::object(), i);
    add(bucket);
    add(make_chunk("c_" + std::to_string(i), bucket, 0,
                   i == 0 ? "the zebraneedle valve is tightened by hand" : "the pump is tightened by hand"));
  }
  const KnowledgeSearchResponse response = search(request("zebraneedle valve"));
  EXPECT_EQ((*trace_of(response, "document_route"))["candidate_count"], 40);
  EXPECT_EQ(ids_of(response.selected_documents), (Strings{"kdoc_0"}));
  ASSERT_FALSE(response.evidence_pack.empty());
  EXPECT_EQ(response.evidence_pack[0]["chunk_id"], "c_0");

  // A query of no indexed word still reads the newest window.
  EXPECT_EQ((*trace_of(search(request("---")), "document_route"))["candidate_count"], 40);
}

TEST_F(KnowledgeSearchTest, TheChunkWindowHoldsTheBestMatchingChunksOfTheChosenBuckets) {
  add(make_document("kdoc_a", "handbook", Json::object()));
  const db::KnowledgeBucket large = make_bucket("kbucket_a", "kdoc_a", "handbook", Json::object());
  add(large);
  // Each chunk holds "handbook", worth 3.4, while number 30 also holds "expenses" and "refunded"
  // for 10.2. The whole query does not occur in it as one phrase. The other chunks still pass the
  // minimum of 2.0, which is why the count below is 2 rather than 1.
  for (int i = 0; i < 40; ++i) {
    add(make_chunk(
        "c_" + std::to_string(i), large, i,
        i == 30 ? "handbook: expenses are refunded within ten days" : "handbook: general terms " + std::to_string(i)));
  }
  KnowledgeSearchRequest r = request("handbook expenses refunded");
  r.max_chunks = 2;  // a window of 6 chunks
  const KnowledgeSearchResponse response = search(r);
  EXPECT_EQ((*trace_of(response, "read_chunks"))["chunk_count"], 2);
  ASSERT_FALSE(response.chunks.empty());
  EXPECT_EQ(response.chunks[0].id, "c_30");
}

// A search limited to versions or documents reads its newest-first windows from their own index: a tenant's other
// bases, however large and however new, are neither read nor sorted, and the windows hold what they held.
TEST_F(KnowledgeSearchTest, ANarrowScopesWindowsAreReadFromItsOwnIndex) {
  for (int i = 1; i <= 3; ++i) {
    add(make_document("kdoc_" + std::to_string(i), "退款 " + std::to_string(i), Json::object(), i));
  }
  // These 45 documents are newer than the three in scope. Were the window of 40 cut before the
  // scope is applied, they would fill it and the narrow cases would count 0 candidates instead of
  // 3. With both versions in scope there are 48 rows, and the window's limit shows.
  for (int i = 0; i < 45; ++i) {
    db::KnowledgeDocument other =
        make_document("kdoc_o" + std::to_string(i), "退款 o" + std::to_string(i), Json::object(), 10 + i);
    other.knowledge_base_id = "kb_2";
    other.knowledge_base_version_id = "kbver_other";
    add(other);
  }
  struct Case {
    const char* name;
    std::function<void(KnowledgeSearchRequest&)> scope;
    int candidates;
  };
  const std::vector<Case> cases = {
      {"version", [](KnowledgeSearchRequest&) {}, 3},
      {"version and base", [](KnowledgeSearchRequest& r) { r.knowledge_base_ids = {kBase}; }, 3},
      {"base",
       [](KnowledgeSearchRequest& r) {
         r.knowledge_base_version_ids.clear();
         r.knowledge_base_ids = {kBase};
       },
       3},
      {"two versions", [](KnowledgeSearchRequest& r) { r.knowledge_base_version_ids.push_back("kbver_other"); }, 40},
      {"documents",
       [](KnowledgeSearchRequest& r) {
         // kdoc_o1 is outside the default version, so only kdoc_2 is left to count.
         r.document_ids = {"kdoc_2", "kdoc_o1"};
       },
       1},
      {"the tenant", [](KnowledgeSearchRequest& r) { r.knowledge_base_version_ids.clear(); }, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeSearchRequest r = request("退款");
    c.scope(r);
    EXPECT_EQ((*trace_of(search(r), "document_route"))["candidate_count"], c.candidates);
  }

  // The windows' shape, limited to one version: read in order from an index, nothing sorted.
  for (const char* table : {"knowledge_documents", "knowledge_concepts"}) {
    SCOPED_TRACE(table);
    std::string plan;
    // In SQLite a unary plus keeps a column from being matched to an index, so the tenant and
    // status conditions only filter rows and the plan has to search by version. EXPLAIN QUERY PLAN
    // does not run the query, so the bound version "x" needs no rows.
    for (const db::Row& row : session_.rows("EXPLAIN QUERY PLAN SELECT id FROM " + std::string(table) +
                                                " WHERE +tenant_id = ? AND +status = ? AND knowledge_base_version_id"
                                                " IN (?) ORDER BY updated_at DESC, rowid DESC LIMIT 40",
                                            {kTenant, "ready", "x"})) {
      plan += db::as_text(db::get(row, "detail")).value_or("") + "\n";
    }
    // The detail text must show a search by version alone. SQLite reports a separate sort as a
    // temporary B-tree, so its absence means the rows leave the index already in updated_at order
    // and the limit can stop reading early.
    EXPECT_NE(plan.find("(knowledge_base_version_id=?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// Adds two documents to the fixture, each with one bucket, of which only kdoc_a has a card, a
// section tree and a chunk. That contrast serves the lexical tests too: 退款 matches the card of
// kdoc_a and nothing of kdoc_b, while the fake model is free to name either one.
class KnowledgeSearchModelTest : public KnowledgeSearchTest {
 protected:
  KnowledgeSearchModelTest() {
    // The lists are longer than what the route sends. Of the outline only the first two entries
    // are taken, and the blank one is then left out, so a single path remains and 第三项 does not
    // move up into its place; of the key entities three of the four are sent. The card's title
    // also replaces the row's title "refund".
    Json card = Json::parse(R"({"title": "退款手册", "summary": "退款的规则。",
        "outline": [{"path": "退款 / 流程"}, "  ", {"path": "第三项"}],
        "key_entities": ["发票", "客服", "工单", "第四个"], "section_count": 3})");
    add(make_document("kdoc_a", "refund",
                      Json{{"document_card", card}, {"section_tree", tree({{"sec_1", "退款", ""}})}}, 1));
    add(make_document("kdoc_b", "shipping", Json::object(), 2));
    add(make_bucket("kbucket_a", "kdoc_a", "退款桶",
                    Json{{"section_ids", {"sec_1"}}, {"bucket_type", "structure"}, {"quality", {{"status", "ready"}}}},
                    1));
    add(make_bucket("kbucket_b", "kdoc_b", "发货桶", Json::object(), 2));
    add(make_chunk("c_a0", make_bucket("kbucket_a", "kdoc_a", "", Json::object()), 0, "退款需要发票", "sec_1"));
  }

  // The route's input is the last message and is itself JSON held in a string, so it is parsed a
  // second time. The prompt text is the first message.
  static Json user_input(const testing::RecordedRequest& recorded) {
    const Json& messages = recorded.body["messages"];
    return json::parse(messages.back()["content"].get<std::string>());
  }
};

TEST_F(KnowledgeSearchModelTest, RoutesByTheModelKeepOnlyCandidatesInTheModelsOrder) {
  // The replies are queued in call order, the document route's first and the bucket route's
  // second. The first one names an unknown id, names kdoc_b twice and puts it ahead of kdoc_a. The
  // unknown id and the repeat are dropped, and the response's documents still come in load order.
  model_.push(FakeReply::text(R"({"selected_document_ids": ["kdoc_missing", "kdoc_b", "kdoc_a", "kdoc_b"]})"));
  model_.push(FakeReply::text(R"({"selected_bucket_ids": ["kbucket_missing", "kbucket_a"]})"));
  const KnowledgeSearchResponse response = search(request("退款"), true);

  EXPECT_EQ(phases(response),
            (Strings{"document_route", "bucket_route", "section_expand", "read_chunks", "evidence_pack"}));
  // Load order: the matching document first, then the newest of the rest.
  EXPECT_EQ(ids_of(response.selected_documents), (Strings{"kdoc_a", "kdoc_b"}));
  EXPECT_EQ(bucket_ids(response), (Strings{"kbucket_a"}));
  EXPECT_EQ(chunk_ids(response), (Strings{"c_a0"}));

  const std::vector<testing::RecordedRequest> requests = model_.requests();
  // Two requests for the whole search: choosing sections, ranking chunks and building the evidence
  // do not call the model.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body["messages"][0]["content"], "选择文档的规则");
  EXPECT_EQ(requests[0].body["max_tokens"], 2048);
  const Json documents = user_input(requests[0]);
  EXPECT_EQ(documents["query"], "退款");
  EXPECT_EQ(documents["max_documents"], 5);
  ASSERT_EQ(documents["documents"].size(), 2u);
  // The chunk count is 0 although kdoc_a has a chunk, since it comes from the document row, where
  // make_document leaves it unset. A zero is sent, unlike the empty values missing from the second
  // card.
  EXPECT_EQ(documents["documents"][0], Json::parse(R"({"id": "kdoc_a", "knowledge_base_id": "kb_1",
      "title": "退款手册", "filename": "refund.md", "file_type": "md", "summary": "退款的规则。",
      "outline": ["退款 / 流程"], "key_entities": ["发票", "客服", "工单"], "section_count": 3, "chunk_count": 0})"));
  // The gateway leaves empty values out of what it sends.
  EXPECT_EQ(documents["documents"][1], Json::parse(R"({"id": "kdoc_b", "knowledge_base_id": "kb_1",
      "title": "shipping", "filename": "shipping.md", "file_type": "md", "chunk_count": 0})"));

  EXPECT_EQ(requests[1].body["messages"][0]["content"], "选择内部索引的规则");
  EXPECT_EQ(requests[1].body["max_tokens"], 512);
  EXPECT_EQ(user_input(requests[1]), Json::parse(R"({"query": "退款", "max_buckets": 4, "buckets": [
      {"id": "kbucket_a", "title": "退款桶", "document_id": "kdoc_a", "bucket_type": "structure",
       "quality": {"status": "ready"}},
      {"id": "kbucket_b", "title": "发货桶", "document_id": "kdoc_b"}]})"));
}

TEST_F(KnowledgeSearchModelTest, FailedRoutesSelectNothingAndPageDocumentsStillApply) {
  // The page names kdoc_a twice, as its own document and as a source, and also an id that has no
  // row. With both routes failing, these references are all that points the search at documents.
  add_page("topics/refund", "---\ntitle: 退款须知\n---\n\n说明", "kdoc_a",
           Json::parse(R"([{"document_id": "kdoc_a"}, {"document_id": "kdoc_unloaded"}])"));
  // The document route cannot read its prompt; the bucket route's model refuses the key.
  std::filesystem::remove(resources_ / "app/llm/prompts/knowledge_document_route_prompt.md");
  model_.set_fallback(FakeReply::error(401, Json{{"error", {{"message", "bad key"}}}}));
  const KnowledgeSearchResponse response = search(request("退款须知"), true);

  // A failed route does not end this search, because the selected page still supplies documents:
  // it goes on through section_expand to evidence_pack with no bucket chosen.
  EXPECT_EQ(phases(response), (Strings{"okf_concept_route", "document_route", "document_route_failed", "bucket_route",
                                       "bucket_selection_failed", "section_expand", "read_chunks", "evidence_pack"}));
  EXPECT_NE((*trace_of(response, "document_route_failed"))["message"].get<std::string>().find(
                "knowledge_document_route_prompt.md"),
            std::string::npos);
  EXPECT_FALSE((*trace_of(response, "bucket_selection_failed"))["message"].get<std::string>().empty());
  EXPECT_EQ(ids_of(response.selected_documents), (Strings{"kdoc_a"}));
  // The ids taken from the page go to the bucket route as they are, so kdoc_unloaded is listed
  // here, while selected_documents above holds only the document that was loaded. The id named
  // twice appears once.
  EXPECT_EQ((*trace_of(response, "bucket_route"))["selected_document_ids"], Json::array({"kdoc_a", "kdoc_unloaded"}));
  EXPECT_TRUE(response.selected_buckets.empty());
  EXPECT_EQ(response.selected_concepts.size(), 1u);
}

TEST_F(KnowledgeSearchModelTest, AnswersWithoutTheExpectedListSelectNothingSilently) {
  // The three shapes are an object without the expected key, a bare list, and a string where the
  // list belongs. Each parses as JSON, so no document_route_failed is traced. One reply per search
  // is enough, as an empty selection ends it before the bucket route calls the model.
  for (const char* answer : {R"({"ids": ["kdoc_a"]})", R"(["kdoc_a"])", R"({"selected_document_ids": "kdoc_a"})"}) {
    model_.push(FakeReply::text(answer));
    EXPECT_EQ(phases(search(request("退款"), true)), (Strings{"document_route", "document_route_no_match"})) << answer;
  }
}

TEST_F(KnowledgeSearchModelTest, SpansOfASearch) {
  std::vector<Json> events;
  // The sink writes into events through a reference, so events is declared first and outlives it.
  // Spans of other kinds are left out by the prefix test.
  observability::BindSpanSink sink([&](const std::string& type, const Json& payload) {
    if (type.rfind("knowledge_span", 0) == 0) events.push_back(Json{{"type", type}, {"payload", payload}});
  });
  search(request("退款"));

  std::vector<std::string> seen;
  for (const Json& event : events) {
    // "knowledge_span_" is 15 characters long, so cutting it off leaves "started" or "finished" to
    // join with the operation.
    seen.push_back(event["type"].get<std::string>().substr(15) + " " +
                   event["payload"]["operation"].get<std::string>());
  }
  // The steps run one after another, each finishing before the next begins, and all lie inside the
  // search's own span: 1 + 10 x 2 + 1 = 22 events in a fixed order. Nested or overlapping steps
  // would break the comparison.
  Strings expected = {"started knowledge.search"};
  for (const char* step : {"load_concepts", "route_concepts", "load_documents", "route_documents", "load_buckets",
                           "route_buckets", "expand_sections", "load_chunks", "rank_chunks", "build_evidence_pack"}) {
    expected.push_back(std::string("started knowledge.") + step);
    expected.push_back(std::string("finished knowledge.") + step);
  }
  expected.push_back("finished knowledge.search");
  EXPECT_EQ(seen, expected);

  const Json& search_started = events.front()["payload"];
  // Counts characters, not bytes: 退款 is 2 characters but 6 bytes in UTF-8. The three limits after
  // it are the request's defaults, as request() does not set them.
  EXPECT_EQ(search_started["query_chars"], 2);
  EXPECT_EQ(search_started["max_chunks"], 8);
  EXPECT_EQ(search_started["max_buckets"], 4);
  EXPECT_EQ(search_started["max_depth"], 2);
  // Leaves out the first and last events, which belong to the search span itself; the events
  // between them must name that span as their parent.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["payload"]["parent_span_id"], search_started["span_id"]);
  }
  // Returns the payload by value, or a null when the operation did not finish, so a missing span
  // shows up as a failed comparison on the field asked for.
  auto finished = [&](const std::string& operation) {
    for (const Json& event : events) {
      if (event["type"] == "knowledge_span_finished" && event["payload"]["operation"] == operation) {
        return event["payload"];
      }
    }
    return Json();
  };
  auto started = [&](const std::string& operation) {
    for (const Json& event : events) {
      if (event["type"] == "knowledge_span_started" && event["payload"]["operation"] == operation) {
        return event["payload"];
      }
    }
    return Json();
  };
  EXPECT_EQ(started("knowledge.route_documents")["strategy"], "lexical");
  // Both documents are candidates, but only kdoc_a matches 退款. That leaves one bucket to route,
  // its one section to expand and one chunk to rank, which accounts for the counts of 1 below.
  EXPECT_EQ(started("knowledge.route_documents")["candidate_count"], 2);
  EXPECT_EQ(finished("knowledge.load_documents")["candidate_count"], 2);
  EXPECT_EQ(finished("knowledge.route_buckets")["selected_count"], 1);
  EXPECT_EQ(started("knowledge.expand_sections")["bucket_count"], 1);
  EXPECT_EQ(finished("knowledge.expand_sections")["section_count"], 1);
  EXPECT_EQ(finished("knowledge.rank_chunks")["selected_count"], 1);
  EXPECT_EQ(started("knowledge.build_evidence_pack")["enabled"], true);
  EXPECT_EQ(finished("knowledge.build_evidence_pack")["evidence_count"], 1);
}

}  // namespace
}  // namespace quorvia::knowledge
