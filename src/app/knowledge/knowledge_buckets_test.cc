/*
 * Checks how a document's text becomes buckets and evidence chunks, with no database or model
 * call: model answers are JSON literals in the tests. Most tests take one path: normalize_text,
 * build_section_nodes, structure_bucket_proposals (joined with model proposals by
 * drop_repeated_proposals), bucket_row, then evidence_chunks. The order matters, since section ids
 * come from the nodes, and evidence_chunks completes the metadata of the bucket that bucket_row
 * made. Where a fast path exists (texts written directly, work on threads, moved lists), its
 * result is compared with that of the plain path. The last tests cover discovery suggestions and
 * the progress steps of an ingest.
 */
#include "app/knowledge/knowledge_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/knowledge/compact_text.h"
#include "app/knowledge/knowledge_ingest.h"
#include "app/knowledge/okf_page.h"
#include "app/knowledge/section_tree.h"

namespace quorvia::knowledge {
namespace {

// A count of 0 gives an empty string; the large-document test relies on this where `i % 7` is 0.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Sets only the fields below. The file name matters to the expectations, because it opens the
// `source_ref` of each chunk ("手册.md / 总章 / evidence 1"); a test that changes it must change those
// strings too.
db::KnowledgeDocument document_for(std::string_view filename = "手册.md") {
  db::KnowledgeDocument doc;
  doc.tenant_id = "t1";
  doc.knowledge_base_id = "kb1";
  doc.knowledge_base_version_id = "kbver_kb1_1_0_0";
  doc.filename = std::string(filename);
  doc.file_type = "md";
  doc.title = "手册";
  return doc;
}

// In the first title the runs "Order" and "Query" are all that survives, giving "order_query". In
// the second, underscores are not letters or digits, so they only separate the runs. The third is
// 70 characters and is cut to 64. In none of them is the fallback "x" used.
TEST(KnowledgeBucketKey, FollowsTheKeyRules) {
  struct Case {
    std::string title, fallback, expected;
  } cases[] = {
      {"退款 Order 查询 Query 说明", "x", "order_query"},
      {"__Refund__Policy 2024__", "x", "refund_policy_2024"},
      {std::string(70, 'a'), "x", std::string(64, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_key(c.title, c.fallback), c.expected) << c.title;

  // Ideographs alone: a number below 100000 from the title, the same on every call and in every process.
  const std::string key = safe_key("退款政策", "x");
  // An assertion that ends the test, because the next line parses what follows the seven
  // characters of "bucket_" and std::stoi throws when it finds no number there.
  ASSERT_TRUE(key.starts_with("bucket_")) << key;
  EXPECT_LT(std::stoi(key.substr(7)), 100000);
  // A different fallback must not change the key: the number from the title already makes it
  // non-empty, so the fallback is not reached.
  EXPECT_EQ(key, safe_key("退款政策", "y"));
  EXPECT_NE(key, safe_key("发票规则", "x"));
}

// "A1" has the path "A / A1", whose first segment is "A", so it joins the bucket of its parent
// instead of opening one. Four sections therefore give three proposals, and the first names both
// sec_1 and sec_2.
TEST(KnowledgeStructureBuckets, OnePerTopLevelPartInOrder) {
  const std::string text = normalize_text(
      "# A\n\n总则第一段，说明适用范围。\n\n## A1\n\nA 下面的细则。\n\n# B\n\nB 的内容。\n\n# C\n\nC 的内容。");
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  const std::vector<BucketProposal> proposals = structure_bucket_proposals(nodes);
  ASSERT_EQ(proposals.size(), 3u);
  EXPECT_EQ(proposals[0].title, "A");
  EXPECT_EQ(proposals[1].title, "B");
  EXPECT_EQ(proposals[2].title, "C");
  EXPECT_EQ(proposals[0].section_ids, (std::vector<std::string>{"sec_1", "sec_2"}));
  EXPECT_EQ(proposals[0].section_paths, (std::vector<std::string>{"A", "A / A1"}));
  EXPECT_EQ(proposals[0].bucket_key, "a");
  EXPECT_EQ(proposals[0].bucket_type, "structure");
  EXPECT_EQ(proposals[0].applicable_query_types, (std::vector<std::string>{"answer", "policy_check"}));
}

TEST(KnowledgeStructureBuckets, LongPartKeepsSixThousandCharactersButChunksCoverAll) {
  std::string raw = "# 总章\n\n";
  // Each subsection holds 7 characters repeated 100 times, so the twelve bodies alone come to 8400
  // characters, well past the 6000 that a proposal keeps as content.
  for (int i = 0; i < 12; ++i) raw += "## 小节" + std::to_string(i) + "\n\n" + repeat("规则内容说明。", 100) + "\n\n";
  const std::string text = normalize_text(raw);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  const std::vector<BucketProposal> proposals = structure_bucket_proposals(nodes);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(text::length(proposals[0].content), kBucketSectionChars);

  const db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  db::KnowledgeBucket bucket = bucket_row(proposals[0], 0, doc, text, card, nodes);
  // The bucket is passed by reference and changed: `chunk_count` and `representative_chunk_ids`
  // are there to be checked only after this call.
  const std::vector<db::KnowledgeChunk> chunks = evidence_chunks(doc, bucket, nodes);
  std::size_t covered = 0;
  for (const db::KnowledgeChunk& chunk : chunks) {
    EXPECT_LE(text::length(chunk.content), kEvidenceChunkChars);
    covered += text::length(chunk.content);
  }
  EXPECT_GT(covered, 12u * 700u);  // every section, not only the stored 6000
  EXPECT_EQ(bucket.metadata_json["chunk_count"], chunks.size());
  // More than 8400 characters in chunks of at most 900 need at least ten chunks, yet the bucket
  // lists the ids of three only.
  EXPECT_EQ(bucket.metadata_json["representative_chunk_ids"].size(), 3u);
  // The evidence number in the reference counts from 1 while `chunk_index` counts from 0, so
  // chunks[1] has index 1 and would be evidence 2.
  EXPECT_EQ(chunks[0].source_ref, "手册.md / 总章 / evidence 1");
  EXPECT_EQ(chunks[1].chunk_index, 1);
  EXPECT_EQ(chunks[0].metadata_json["node_type"], "evidence_chunk");
}

// Structure proposals with only their keys and one section each, as clashing titles give them.
std::vector<BucketProposal> structure_with_keys(const std::vector<std::string>& keys) {
  std::vector<BucketProposal> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    BucketProposal proposal;
    proposal.bucket_key = keys[i];
    // Each proposal gets a section id of its own. With a shared one, the later proposal would be
    // dropped for repeating the sections, and the test would never reach the choice of a suffix.
    proposal.section_ids = {"sec_" + std::to_string(i + 1)};
    proposal.bucket_type = "structure";
    out.push_back(std::move(proposal));
  }
  return out;
}

std::vector<std::string> keys_of(const std::vector<BucketProposal>& proposals) {
  std::vector<std::string> keys;
  for (const BucketProposal& proposal : proposals) keys.push_back(proposal.bucket_key);
  return keys;
}

TEST(KnowledgeStructureBuckets, ClashingKeysTakeTheFirstFreeSuffix) {
  const std::string a64(64, 'a');
  // A cut at 62 characters that ends in "_" drops it rather than write "__2".
  const std::string underscore_at_cut = std::string(61, 'b') + "_cc";
  // The keys go in as structure proposals in this order, and each looks at the keys already given
  // out. With gui, gui, gui_2 the second takes gui_2, so the third finds its own key taken and
  // becomes gui_2_2. With two keys of 64 characters the second keeps 62 of them, leaving room for
  // the two of "_2".
  struct Case {
    std::string name;
    std::vector<std::string> keys, expected;
  } cases[] = {
      {"a clash", {"gui", "gui"}, {"gui", "gui_2"}},
      {"three of a kind", {"gui", "gui", "gui"}, {"gui", "gui_2", "gui_3"}},
      {"a suffix already taken is skipped", {"gui_2", "gui", "gui"}, {"gui_2", "gui", "gui_3"}},
      {"a suffixed key clashes in turn", {"gui", "gui", "gui_2"}, {"gui", "gui_2", "gui_2_2"}},
      {"the key is cut so the suffix fits", {a64, a64}, {a64, a64.substr(0, 62) + "_2"}},
      {"no run of _ where the cut meets the suffix",
       {underscore_at_cut, underscore_at_cut},
       {underscore_at_cut, std::string(61, 'b') + "_2"}},
      {"trimmed keys compare", {"gui", " gui "}, {"gui", "gui_2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_of(drop_repeated_proposals(structure_with_keys(c.keys), {})), c.expected) << c.name;
  }

  // Two-digit suffixes cut one character more.
  const std::vector<std::string> ten =
      keys_of(drop_repeated_proposals(structure_with_keys(std::vector<std::string>(10, a64)), {}));
  ASSERT_EQ(ten.size(), 10u);
  // The first proposal keeps the plain key and the next eight take _2 to _9, so the tenth takes
  // _10. That suffix has three characters, which leaves 61 of the key: 61 + 3 = 64.
  EXPECT_EQ(ten[9], a64.substr(0, 61) + "_10");
  for (const std::string& key : ten) EXPECT_LE(key.size(), 64u) << key;
}

// Keys keep only ASCII letters and digits, so these four Chinese titles give two keys; every part keeps its bucket
// and all of its chunks, while model buckets that repeat a key (a suffixed one too) are still dropped.
TEST(KnowledgeStructureBuckets, ChineseTitlesSharingALatinWordKeepEveryPart) {
  const std::string text =
      normalize_text("# GUI（图形界面）\n\n图形界面的正文。\n\n# GUI 使用说明\n\n" + repeat("使用说明的正文。", 150) +
                     "\n\n# 使用 CTEX 宏包\n\n宏包的正文。\n\n# CTEX 的安装\n\n安装的正文。");
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  // The first two buckets name section sets that no structure bucket has, so only their keys can
  // drop them: "gui_2" was given to the second part as a suffixed key, and "GUI 总览" has no key of
  // its own and gets "gui" from its title. The third has both a new key and a new set, and stays.
  const Json answer = Json::parse(R"({"buckets": [
      {"title": "界面", "bucket_key": "gui_2", "section_ids": ["sec_1", "sec_3"]},
      {"title": "GUI 总览", "section_ids": ["sec_1", "sec_4"]},
      {"title": "排版", "bucket_key": "typesetting", "section_ids": ["sec_3", "sec_4"]}]})");
  const std::vector<BucketProposal> kept =
      drop_repeated_proposals(structure_bucket_proposals(nodes), model_bucket_proposals(answer, nodes));
  EXPECT_EQ(keys_of(kept), (std::vector<std::string>{"gui", "gui_2", "ctex", "ctex_2", "typesetting"}));
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[1].title, "GUI 使用说明");
  EXPECT_EQ(kept[3].title, "CTEX 的安装");

  const db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  // Only the four structure buckets are walked; the fifth, "typesetting", comes from the model and
  // repeats sections that these already cover.
  for (std::size_t i = 0; i < 4; ++i) {
    db::KnowledgeBucket bucket = bucket_row(kept[i], i, doc, text, card, nodes);
    EXPECT_EQ(bucket.bucket_key, kept[i].bucket_key);
    std::vector<std::string> contents;
    for (const db::KnowledgeChunk& chunk : evidence_chunks(doc, bucket, nodes)) contents.push_back(chunk.content);
    std::vector<std::string> expected;
    for (const std::string& id : kept[i].section_ids) {
      const auto node =
          std::find_if(nodes.begin(), nodes.end(), [&](const SectionNode& n) { return n.section_id == id; });
      ASSERT_NE(node, nodes.end()) << id;
      // The expected chunks are cut from the section contents directly, not from the bucket's
      // stored content. The second part has 1200 characters of body, more than one chunk of 900
      // can hold, so the order of pieces within a section is compared as well.
      for (std::string& piece : chunk_text(node->content, kEvidenceChunkChars)) expected.push_back(std::move(piece));
    }
    EXPECT_EQ(contents, expected) << kept[i].title;
  }
}

// Whatever the extractor kept reaches the chunks: every paragraph of a document with many top-level parts (titles
// whose keys clash, Chinese and English, repeated titles, parts that continue over several sections, paragraphs
// longer than a chunk or a section) lies, up to white space, in the chunks of one section.
TEST(KnowledgeEvidenceChunks, EveryParagraphOfTheTextLandsInAChunk) {
  // "TCP / IP" and "TCP / UDP" contain " / ", the same text that separates the segments of a path,
  // so grouping by first segment meets titles that look like paths. "概述" appears twice, so two
  // separate parts also share a whole title.
  const std::vector<std::string> titles = {"GUI（图形界面）",
                                           "GUI 使用说明",
                                           "使用 CTEX 宏包",
                                           "CTEX 的安装",
                                           "FAQ",
                                           "FAQ？",
                                           "Installation",
                                           "Installation (Linux)",
                                           "概述",
                                           "退款政策",
                                           "发票规则",
                                           "概述",
                                           "TCP / IP",
                                           "TCP / UDP",
                                           "1. 总则",
                                           "第二章 细则",
                                           "附录 A",
                                           "附录 B"};
  std::string raw = "前言在第一个标题之前。\n\n";
  for (std::size_t t = 0; t < titles.size(); ++t) {
    // The part number goes into the opening and closing paragraphs, so those of different parts
    // are different text. The search below accepts a paragraph found in any section; without the
    // number, a lost opening could be found in another part.
    const std::string n = std::to_string(t);
    raw += "# " + titles[t] + "\n\n本部分（" + n + "）的开头。\n\n";
    if (t % 3 == 0) raw += "## 小节 " + n + "\n\n" + "Subsection " + n + " body, in English words.\n\n";
    if (t % 4 == 1) {
      // A part that continues: 500 characters a paragraph, over 1400 a section.
      for (int p = 0; p < 5; ++p) raw += repeat("续" + n + "段" + std::to_string(p) + "内容。", 50) + "\n\n";
    }
    if (t % 5 == 2) raw += repeat("A long English sentence of part " + n + ". ", 60) + "\n\n";
    // Parts 3, 9 and 15 get one paragraph of 2400 or 2700 characters with no punctuation, so there
    // is no sentence end to cut at, and the 900-character chunks must still carry all of it.
    if (t % 6 == 3) raw += repeat("无标点的长段落" + n, 300) + "\n\n";
    raw += "注意：\n\n本部分（" + n + "）的结尾。\n\n";
  }
  const std::string text = normalize_text(raw);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  const db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  const std::vector<BucketProposal> proposals = drop_repeated_proposals(structure_bucket_proposals(nodes), {});
  // The document has what the test is about: parts whose keys clash, and parts that continue over sections.
  const std::vector<std::string> keys = keys_of(proposals);
  // A test of the test's own input: "GUI（图形界面）" and "GUI 使用说明" both reduce to "gui", and likewise
  // the CTEX and FAQ pairs. If the titles are edited so that no keys clash, this fails instead of
  // letting the case go untested.
  for (const char* key : {"gui_2", "ctex_2", "faq_2"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  EXPECT_NE(std::adjacent_find(nodes.begin(), nodes.end(),
                               [](const SectionNode& a, const SectionNode& b) { return a.path == b.path; }),
            nodes.end());

  // Each section's chunks joined, white space left out (the splits drop and trim white space).
  const auto squeezed = [](std::string_view s) { return text::join(text::split_whitespace(s), ""); };
  // The pieces are appended in chunk order under their section's id, so a paragraph cut across two
  // chunks is whole again when it is searched for.
  std::map<std::string, std::string> by_section;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    db::KnowledgeBucket bucket = bucket_row(proposals[i], i, doc, text, card, nodes);
    for (const db::KnowledgeChunk& chunk : evidence_chunks(doc, bucket, nodes)) {
      by_section[json::get_string(chunk.metadata_json, "section_id")] += squeezed(chunk.content);
    }
  }
  // Equal sizes mean that each section gave at least one chunk and that no chunk carries an id
  // from outside the tree, as the fallback text of a bucket without known sections would.
  EXPECT_EQ(by_section.size(), nodes.size());
  const std::vector<std::string> paragraphs = paragraph_blocks(text);
  // Keeps the loop below from passing on a text that was split into a few blocks or none.
  ASSERT_GT(paragraphs.size(), 100u);
  for (const std::string& paragraph : paragraphs) {
    const std::string wanted = squeezed(paragraph);
    const bool found = std::any_of(by_section.begin(), by_section.end(), [&](const auto& section) {
      return section.second.find(wanted) != std::string::npos;
    });
    EXPECT_TRUE(found) << text::head(paragraph, 80);
  }
}

// The bucket summary joins only as many section summaries as it reads: it must be the summary of all of them.
TEST(KnowledgeStructureBuckets, SummaryIsTheSummaryOfEverySectionSummary) {
  // The cases sit around the limit of 420 characters: a summary that fills it exactly, one
  // followed by a single further character, and ones a character or two short, where the joining
  // line break and blank summaries decide what still fits. Others put white space, wide characters
  // and broken UTF-8 at or near the cut. One splits the bytes of a character over two summaries,
  // which must not become one character, since a line break goes between them.
  const std::string at_limit(kBucketSummaryChars, 'a');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"短句。"},
      std::vector<std::string>(200, "短句。"),
      {at_limit},
      {at_limit, "x"},
      {at_limit.substr(1), "", "y"},
      {at_limit.substr(2), " ", "y z"},
      {" ", "\n\n", std::string(200, 'b'), "   ", std::string(300, 'c')},
      {repeat("规则说明", 50) + "。", repeat("细则", 200)},
      {repeat("规则说明", 60), "；", repeat("细则", 200)},
      {std::string(kBucketSummaryChars - 1, 'a'), "\xe4\xb8", std::string("\xb8") + "b", "tail"},
      std::vector<std::string>(150, "a   b\t\tc\u3000"),
      {"\xff\xfe", std::string(500, ' '), repeat("é", 430)},
  };
  for (const std::vector<std::string>& summaries : cases) {
    std::vector<SectionNode> nodes;
    // At least one node is made even for the empty case, because without nodes there would be no
    // proposal to look at; that node has an empty summary.
    for (std::size_t i = 0; i < std::max<std::size_t>(summaries.size(), 1); ++i) {
      SectionNode node;
      node.section_id = "sec_" + std::to_string(i + 1);
      node.title = "部分";
      // All paths begin with "部分", so the nodes form one group and give one proposal, however many
      // summaries the case has.
      node.path = i == 0 ? "部分" : "部分 / 小节";
      node.summary = i < summaries.size() ? summaries[i] : "";
      node.content = "正文";
      nodes.push_back(std::move(node));
    }
    const std::vector<BucketProposal> proposals = structure_bucket_proposals(nodes);
    ASSERT_EQ(proposals.size(), 1u);
    std::vector<std::string> all;
    for (const SectionNode& node : nodes) all.push_back(node.summary);
    EXPECT_EQ(proposals[0].summary, summarize_text(text::join(all, "\n"), kBucketSummaryChars))
        << summaries.size() << " summaries";
  }
}

// The first two paragraphs have 600 characters each, together more than a chunk's 900, so the
// first section must give several chunks and shared metadata can be seen on each. Only the first
// proposal becomes a bucket, so the appendix plays no part.
TEST(KnowledgeEvidenceChunks, EveryChunkOfASectionCarriesItsMetadata) {
  const std::string text =
      normalize_text("# 总章\n\n" + repeat("第一段规则内容说明。", 60) + "\n\n" + repeat("第二段规则内容说明。", 60) +
                     "\n\n" + repeat("第三段。", 300) + "\n\n# 附录\n\n短");
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  const db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  db::KnowledgeBucket bucket = bucket_row(structure_bucket_proposals(nodes)[0], 0, doc, text, card, nodes);
  const std::vector<db::KnowledgeChunk> chunks = evidence_chunks(doc, bucket, nodes);
  ASSERT_GE(chunks.size(), 3u);
  const SectionNode& first = nodes[0];
  std::size_t of_first = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Json& metadata = chunks[i].metadata_json;
    if (json::get_string(metadata, "section_id") != first.section_id) continue;
    ++of_first;
    // The evidence number is the chunk's place in the whole bucket, not in its section. Here `i +
    // 1` fits both, since the first section's chunks lead the list.
    EXPECT_EQ(chunks[i].source_ref, "手册.md / " + first.path + " / evidence " + std::to_string(i + 1));
    // Comparing the whole object also catches a key too many. `context_window` is the summary of
    // the full section at 260 characters, so it is the same for each of the section's chunks and
    // does not depend on the piece that a chunk holds.
    EXPECT_EQ(metadata, (Json{{"node_type", "evidence_chunk"},
                              {"section_id", first.section_id},
                              {"section_path", first.path},
                              {"section_title", first.title},
                              {"bucket_title", bucket.title},
                              {"source_span", rec::to_json(first.source_span)},
                              {"context_window", summarize_text(first.content, 260)}}))
        << i;
  }
  EXPECT_EQ(of_first, chunk_text(first.content, kEvidenceChunkChars).size());
  EXPECT_GE(of_first, 2u);
}

// The stored texts written straight from the records are the compact dumps of their JSON values, byte for byte:
// escapes, invalid UTF-8, empty lists, null parents, and caller keys that the structure keys overwrite in place.
TEST(KnowledgeStoredText, WrittenTextsAreTheCompactDumpsOfTheirValues) {
  const std::string tricky = "引号\"反斜杠\\制表\t换行\n控制\x01\x7f 坏字节\xff\xfe 表情\U0001F600 </script>";
  std::vector<SectionNode> nodes = build_section_nodes(normalize_text(
      "# 总章 " + tricky + "\n\n" + repeat("规则内容说明。", 300) + "\n\n## 小节\n\nabc.def 1.2.3 " + tricky));
  // Three nodes are needed because nodes[1] is read below and the last node is altered. The first
  // part's 2100-character body and the subsection supply them.
  ASSERT_GE(nodes.size(), 3u);
  // Emptied by hand so that an empty list is certain to be among the written values, whatever
  // entities were found in the text.
  nodes.back().anchor_entities.clear();
  const DocumentCard card = build_document_card("手册 " + tricky, "手册.md", "md", tricky, nodes);
  // The second caller already has `section_tree` and `char_count`, which the structure keys must
  // replace; its other keys, nested values and null must come through unchanged. The third has
  // keys that do not clash with the structure's, one of them not ASCII.
  const Json callers[] = {
      Json::object(),
      Json{{"section_tree", "caller's"}, {"owner", tricky}, {"char_count", -1}, {"nested", {{"a", {1, 2.5, nullptr}}}}},
      Json{{"okf", true}, {"键", Json::array()}},
  };
  for (const Json& caller : callers) {
    EXPECT_EQ(document_structure_text(document_structure_outline(caller, nodes, card), nodes),
              json::dump_compact(document_structure_metadata(caller, nodes, card)))
        << caller;
  }

  EvidenceChunkMetadata metadata;
  metadata.section_id = "sec_1";
  metadata.section_path = "总章 / " + tricky;
  metadata.context_window = tricky;
  // Both forms of the span are written: the empty object that is the default, and a real one taken
  // from a node. The section and bucket titles stay empty, so empty strings are covered too.
  for (const Json& span : {Json::object(), rec::to_json(nodes[1].source_span)}) {
    metadata.source_span = span;
    std::string text;
    append_compact_value(text, metadata);
    EXPECT_EQ(text, json::dump_compact(rec::to_json(metadata)));
  }
}

// A large document's text work is spread over threads: its tree text (written in parts), its nodes' summaries and
// its chunks (sections cut a stretch at a time) are those that one thread gives, in order, across part and stretch
// boundaries.
TEST(KnowledgeStoredText, ALargeDocumentGivesWhatOneThreadGives) {
  std::string raw = "# 总章\n\n";
  for (int i = 0; i < 5000; ++i) {
    // The body varies from 0 to 6 repeats, so sections differ in length. Each 500th section, ten
    // in all, gets a further 2400 characters, which makes it continue over more than one node;
    // this is why more than 5000 nodes are expected below.
    raw += "## 条款 " + std::to_string(i) + "\n\n第" + std::to_string(i) + "条 引号\"与换行。" +
           repeat("规则说明。", i % 7) + (i % 500 == 0 ? repeat("长段落内容。", 400) : "") + "\n\n";
  }
  const std::string text = normalize_text(raw);
  // Counts bytes, not characters: at least 262144. Making the document smaller would leave the
  // test passing on input that no longer counts as large.
  ASSERT_GE(text.size(), 256u * 1024);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  ASSERT_GT(nodes.size(), 5000u);
  // Every paragraph lies in one node, in order: the nodes' contents (joined on the threads) are the paragraphs.
  std::vector<std::string> contents;
  for (const SectionNode& node : nodes) contents.push_back(node.content);
  EXPECT_EQ(text::join(contents, "\n\n"), text::join(paragraph_blocks(text), "\n\n"));
  // Summaries and entities are compared at four places only, including both ends; each is worked
  // out again here from the node's own title and content.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, nodes.size() - 1}) {
    EXPECT_EQ(nodes[i].summary, section_summary(nodes[i].title, nodes[i].content)) << i;
    EXPECT_EQ(nodes[i].anchor_entities, extract_anchor_entities(nodes[i].content)) << i;
  }
  const DocumentCard card = build_document_card("手册", "手册.md", "md", text, nodes);
  const Json caller{{"owner", "u"}};
  EXPECT_EQ(document_structure_text(document_structure_outline(caller, nodes, card), nodes),
            json::dump_compact(document_structure_metadata(caller, nodes, card)));

  const db::KnowledgeDocument doc = document_for();
  db::KnowledgeBucket bucket = bucket_row(structure_bucket_proposals(nodes)[0], 0, doc, text, card, nodes);
  const std::vector<db::KnowledgeChunk> chunks = evidence_chunks(doc, bucket, nodes);
  std::vector<std::string> expected;
  // Every section lies under the one heading "总章", so the first proposal covers the whole tree and
  // the expected chunks can be cut from all nodes in order.
  for (const SectionNode& node : nodes) {
    for (std::string& piece : chunk_text(node.content, kEvidenceChunkChars)) expected.push_back(std::move(piece));
  }
  ASSERT_EQ(chunks.size(), expected.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Assertions that end the test are used inside these loops, so one shift in the order gives a
    // single failure, not one for each of the thousands of chunks after it.
    ASSERT_EQ(chunks[i].chunk_index, static_cast<std::int64_t>(i));
    ASSERT_EQ(chunks[i].content, expected[i]) << i;
    ASSERT_EQ(chunks[i].summary, summarize_text(expected[i], 180)) << i;
  }
  EXPECT_EQ(json::member(bucket.metadata_json, "chunk_count"), static_cast<std::int64_t>(chunks.size()));

  // The same chunks as rows (made on the threads as well): each row is what an insert of its chunk writes, the
  // metadata as its compact text; only the ids and times are the row's own.
  db::KnowledgeBucket row_bucket = bucket;
  const db::TableMeta& meta = db::table_meta<db::KnowledgeChunk>();
  std::vector<db::Value> values;
  // An empty `check` is passed, so nothing can cancel the work. The rows come a section at a time
  // and are collected into one flat list, in which chunk i starts at i times the number of
  // columns.
  each_evidence_chunk_rows(doc, row_bucket, nodes, {}, [&](std::vector<db::Value>& rows) {
    // Inside a lambda this assertion leaves only the lambda, not the test. The size check after
    // the call is what stops the test before the list is indexed.
    ASSERT_EQ(rows.size() % meta.columns.size(), 0u);
    values.insert(values.end(), rows.begin(), rows.end());
  });
  ASSERT_EQ(values.size(), chunks.size() * meta.columns.size());
  const std::size_t id_column = stored_column<db::KnowledgeChunk>("id");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    db::KnowledgeChunk chunk = chunks[i];
    // The sink gets the metadata as text, not as a JSON value. The expected row is therefore made
    // without metadata, and its column is then filled with the compact dump of the chunk's own
    // metadata.
    chunk.metadata_json = nullptr;
    std::vector<db::Value> expected_row = stored_values(chunk);
    expected_row[stored_column<db::KnowledgeChunk>("metadata_json")] = json::dump_compact(chunks[i].metadata_json);
    for (std::size_t c = 0; c < meta.columns.size(); ++c) {
      const std::string& name = meta.columns[c].name;
      if (name == "id" || name == "created_at" || name == "updated_at") continue;
      ASSERT_EQ(values[i * meta.columns.size() + c], expected_row[c]) << i << " " << name;
    }
  }
  // The ids are made anew for these rows, so they cannot be compared with those of `chunks`.
  // Instead the bucket must name the ids found in its own first three rows, which ties the stored
  // references to rows that are really inserted.
  Json first_ids = Json::array();
  for (std::size_t i = 0; i < 3; ++i)
    first_ids.push_back(std::get<std::string>(values[i * meta.columns.size() + id_column]));
  EXPECT_EQ(row_bucket.metadata_json["representative_chunk_ids"], first_ids);
  EXPECT_EQ(row_bucket.metadata_json["chunk_count"], bucket.metadata_json["chunk_count"]);
}

// The ingest builds the concept pages from what it keeps of the sections, not from the stored tree: the pages are
// the same, past the section-page limit as well (bucket pages link every section they name).
TEST(KnowledgeStoredText, PagesFromTheSectionSourcesAreThoseOfTheTree) {
  std::string raw = "# 总章\n\n序言。\n\n";
  for (int i = 0; i < 90; ++i) raw += "## 小节" + std::to_string(i) + "\n\n第" + std::to_string(i) + "条规则说明。\n\n";
  raw += "# 附录\n\n附录内容。";
  const std::string text = normalize_text(raw);
  const std::vector<SectionNode> nodes = build_section_nodes(text);
  // The ninety small sections and the two top-level parts must exceed the page limit, or the part
  // of the claim about sections beyond it would go untested.
  ASSERT_GT(nodes.size(), kOkfSectionPageLimit);
  db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  doc.metadata_json = document_structure_metadata(Json::object(), nodes, card);
  std::vector<db::KnowledgeBucket> buckets;
  for (const BucketProposal& proposal : structure_bucket_proposals(nodes)) {
    // `buckets.size()` is read before the new bucket is added, so it is the position from 0 that
    // bucket_row expects.
    buckets.push_back(bucket_row(proposal, buckets.size(), doc, text, card, nodes));
  }
  const std::vector<OkfPageItem> from_tree = build_okf_for_document(doc, doc.metadata_json["section_tree"], buckets);
  const std::vector<OkfPageItem> from_sources = build_okf_for_document(doc, okf_section_sources(nodes), buckets);
  ASSERT_EQ(from_sources.size(), from_tree.size());
  for (std::size_t i = 0; i < from_tree.size(); ++i) {
    EXPECT_EQ(from_sources[i].concept_id, from_tree[i].concept_id);
    EXPECT_EQ(from_sources[i].content_md, from_tree[i].content_md) << from_tree[i].concept_id;
    EXPECT_EQ(from_sources[i].title, from_tree[i].title);
    EXPECT_EQ(from_sources[i].description, from_tree[i].description);
    EXPECT_EQ(from_sources[i].source_refs, from_tree[i].source_refs);
  }
}

// Three top-level parts with one section each: sec_1 (退款), sec_2 (发票) and sec_3 (物流). `text` must
// stay declared before `nodes`, because members are initialised in that order and the nodes are
// built from the text.
class ModelBuckets : public ::testing::Test {
 protected:
  const std::string text =
      normalize_text("# 退款\n\n退款规则正文。\n\n# 发票\n\n发票规则正文。\n\n# 物流\n\n物流说明正文。");
  const std::vector<SectionNode> nodes = build_section_nodes(text);
};

// Indexes count from 0, so 0 and 2 mean sec_1 and sec_3; 9 is past the end and is left out without
// losing the bucket. The list entry that is not an object is skipped. The answer gives no type and
// no query types, so the last checks on those see the defaults.
TEST_F(ModelBuckets, SectionIndexesNameTreePositions) {
  const Json answer = Json::parse(R"({"buckets": [{"title": "售后", "section_indexes": [0, 2, 9]}, "not an object"]})");
  const std::vector<BucketProposal> proposals = model_bucket_proposals(answer, nodes);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].section_ids, (std::vector<std::string>{"sec_1", "sec_3"}));
  EXPECT_EQ(proposals[0].bucket_type, "task");
  EXPECT_EQ(proposals[0].applicable_query_types.size(), 4u);
  EXPECT_NE(proposals[0].content.find("物流说明正文"), std::string::npos);
}

// The unknown id stays in `section_ids`, but it has no path and no text. bucket_row then falls
// back to the whole document text, and the chunks are cut from that. Lacking a section, the chunk
// takes an id made from the bucket key: "ghost" gives "ghost_content".
TEST_F(ModelBuckets, UnknownSectionsTakeTheDocumentText) {
  const Json answer = Json::parse(R"({"buckets": [{"title": "Ghost", "section_ids": ["sec_404"]}]})");
  const std::vector<BucketProposal> proposals = model_bucket_proposals(answer, nodes);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].section_ids, (std::vector<std::string>{"sec_404"}));
  EXPECT_TRUE(proposals[0].section_paths.empty());
  const db::KnowledgeDocument doc = document_for();
  const DocumentCard card = build_document_card("手册", doc.filename, "md", text, nodes);
  db::KnowledgeBucket bucket = bucket_row(proposals[0], 3, doc, text, card, nodes);
  EXPECT_EQ(bucket.metadata_json["content"], text);
  const std::vector<db::KnowledgeChunk> chunks = evidence_chunks(doc, bucket, nodes);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, text);
  EXPECT_EQ(chunks[0].metadata_json["section_id"], "ghost_content");
}

// The structure buckets take the sets {sec_1}, {sec_2} and {sec_3}. The first model bucket repeats
// {sec_2} and goes. "Refund again" brings the new set {sec_1, sec_3} and stays. The third has a
// new set but the key "bucket_dup" again. "Mixed" lists the sections in reverse, yet once sorted
// they are the set already taken. So 3 + 1 = 4 remain.
TEST_F(ModelBuckets, RepeatsOfStructureBucketsAreDropped) {
  const Json answer = Json::parse(R"({"buckets": [
      {"title": "同一组章节", "section_ids": ["sec_2"]},
      {"title": "Refund again", "bucket_key": "bucket_dup", "section_ids": ["sec_1", "sec_3"]},
      {"title": "重复键", "bucket_key": "bucket_dup", "section_ids": ["sec_2", "sec_3"]},
      {"title": "Mixed", "section_ids": ["sec_3", "sec_1"]}]})");
  const std::vector<BucketProposal> structure = structure_bucket_proposals(nodes);
  const std::vector<BucketProposal> kept = drop_repeated_proposals(structure, model_bucket_proposals(answer, nodes));
  ASSERT_EQ(kept.size(), 4u);  // three structure buckets and "Refund again"
  EXPECT_EQ(kept[3].title, "Refund again");

  // Moving the lists keeps the same proposals.
  const std::vector<BucketProposal> moved =
      drop_repeated_proposals(structure_bucket_proposals(nodes), model_bucket_proposals(answer, nodes));
  ASSERT_EQ(moved.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(moved[i].bucket_key, kept[i].bucket_key);
    EXPECT_EQ(moved[i].title, kept[i].title);
    EXPECT_EQ(moved[i].content, kept[i].content);
    EXPECT_EQ(moved[i].section_ids, kept[i].section_ids);
  }
}

// Position 1 is shown as number 2 in both the key and the title. The row's summary is filled from
// the document text, yet "missing_summary" is still reported: the warning speaks of the proposal,
// not of the finished row. Of the card, only title and summary go into the metadata.
TEST(KnowledgeBucketRow, QualityAndFallbacks) {
  const db::KnowledgeDocument doc = document_for();
  BucketProposal proposal;  // no key, title, summary or sections
  DocumentCard card;
  card.title = "手册";
  card.filename = "手册.md";
  card.file_type = "md";
  card.summary = "卡片摘要";
  const db::KnowledgeBucket bucket = bucket_row(proposal, 1, doc, "短文本", card, std::vector<SectionNode>{});
  EXPECT_EQ(bucket.bucket_key, "bucket_2");
  EXPECT_EQ(bucket.title, "知识主题 2");
  EXPECT_EQ(bucket.summary, "短文本");
  EXPECT_EQ(bucket.token_estimate, 1);
  EXPECT_EQ(bucket.metadata_json["quality"]["status"], "warning");
  EXPECT_EQ(bucket.metadata_json["quality"]["warnings"],
            Json::parse(R"(["missing_source_section", "missing_summary", "content_too_short"])"));
  EXPECT_EQ(bucket.metadata_json["document_card"], Json::parse(R"({"title": "手册", "summary": "卡片摘要"})"));
}

// The match is case-sensitive but made after trimming: "Tool" is dropped while " tool " is kept. A
// blank bucket id becomes no value. A payload that is not an object and references that are not a
// list become empty ones, so a malformed field does not cost the suggestion its row.
TEST(KnowledgeDiscoveryRows, OnlyExactTypesAreKept) {
  const Json answer = Json::parse(R"({"discoveries": [
      {"suggestion_type": "Tool", "title": "大写类型"},
      {"suggestion_type": " tool ", "title": "  查询订单 ", "payload": {"name": "order_lookup"}, "bucket_id": " ",
       "reason": " 文档描述了接口 ", "source_refs": [{"bucket_id": "b1"}]},
      {"suggestion_type": "warning", "payload": "not an object", "source_refs": "nope"},
      {"suggestion_type": "workflow", "title": "未知类型"}]})");
  const std::vector<db::KnowledgeDiscoverySuggestion> rows = discovery_rows(answer, document_for());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].suggestion_type, "tool");
  EXPECT_EQ(rows[0].title, "查询订单");
  EXPECT_FALSE(rows[0].bucket_id.has_value());
  EXPECT_EQ(rows[0].reason, "文档描述了接口");
  EXPECT_EQ(rows[1].title, "未命名建议");
  EXPECT_EQ(rows[1].payload_json, Json::object());
  EXPECT_EQ(rows[1].source_refs_json, Json::array());
  EXPECT_EQ(rows[1].status, "pending");
}

// Each step's status is shortened to its first letter, so the ten steps read as one string. At
// "bucketing" with 0.36, four steps are behind and the fifth is the running one. At 0.62 six are
// behind whether the stage says "failed" or "chunking", and since the job has stopped, no step is
// shown as running.
TEST(KnowledgeIngestSteps, StatusesFollowStageAndProgress) {
  auto statuses = [](const Json& steps) {
    std::string out;
    for (const Json& step : steps) out += step["status"].get<std::string>().substr(0, 1);
    return out;
  };
  EXPECT_EQ(statuses(ingest_steps("bucketing", 0.36, "running")), "ddddrppppp");
  EXPECT_EQ(statuses(ingest_steps("done", 1.0, "succeeded")), "dddddddddd");
  EXPECT_EQ(statuses(ingest_steps("failed", 0.62, "failed")), "ddddddpppp");
  EXPECT_EQ(statuses(ingest_steps("chunking", 0.62, "cancelled")), "ddddddpppp");
  EXPECT_EQ(ingest_steps("queued", 0.0, "queued")[0]["label"], "排队中");
}

}  // namespace
}  // namespace quorvia::knowledge
