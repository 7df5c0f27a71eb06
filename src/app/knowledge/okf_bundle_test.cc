/*
 * Checks that knowledge pages survive the trip into an OKF bundle and back, and that stored pages
 * turn into searchable buckets and chunks. Small builders make database rows in memory; the index
 * and log texts are compared byte for byte, while finished archives are read by Python's zipfile
 * and by unzip, so the writer is not judged by the project's own reader alone. Reading is then
 * tested on archives and single pages, with refusals listed in a table. The last test needs a real
 * temporary database, because evidence rows are built from stored pages and must replace those of
 * an earlier run.
 */
#include "app/knowledge/okf_bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/knowledge/concept_store.h"
#include "app/testing/python.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::knowledge {
namespace {

// The id and tenant are fixed; name and description are the parts that the index front matter
// shows, so tests vary just these.
db::KnowledgeBase base(std::string name, std::optional<std::string> description) {
  db::KnowledgeBase kb;
  kb.id = "kb_fixture";
  kb.tenant_id = "t1";
  kb.name = std::move(name);
  kb.description = std::move(description);
  return kb;
}

// Builds a row without storing it. The Markdown is rendered from type and title alone, so a
// description lives in the column and not in the page text. `day` must be a valid YYYY-MM-DD date,
// because the parse result is dereferenced unchecked; it decides the day heading under which the
// log lists the page.
db::KnowledgeConcept page(const std::string& id, const std::string& type, const std::string& title,
                          std::optional<std::string> description, const std::string& day = "2026-03-01") {
  db::KnowledgeConcept row;
  row.concept_id = id;
  row.concept_type = type;
  row.title = title;
  row.description = std::move(description);
  row.content_md = render_okf_markdown(Json{{"type", type}, {"title", title}}, "正文 " + title);
  row.updated_at = *timefmt::parse(day + " 08:00:00");
  return row;
}

// The archive's entry names in order and each entry's compression, as Python's zipfile reads them.
std::string python_listing(const testing::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.write_file("bundle.zip", bytes).string();
  return testing::run_python({"-c",
                              "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print(';'.join(i.filename + ':' + str(i.compress_type) for i in z.infolist()))\n",
                              path});
}

// The "|" written after the entry marks where its text ends, so a final newline in the archive
// stays visible in the comparison instead of being lost with the output's own line ending.
std::string python_entry(const testing::TempDir& dir, const std::string& bytes, const std::string& name) {
  const std::string path = dir.write_file("entry.zip", bytes).string();
  return testing::run_python(
      {"-c", "import sys, zipfile\nsys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode() + '|')\n",
       path, name});
}

// The pages are given out of order on purpose: types must come out as Business Rule, Playbook,
// Source Document, Topic, and playbooks/a must precede playbooks/b although b is given first. The
// page with an empty type belongs under Topic, not under a heading of its own.
TEST(OkfBundle, IndexListsTypesInCodePointOrderByteForByte) {
  const std::vector<db::KnowledgeConcept> pages = {
      page("topics/refund", "Topic", "退款", "退款说明"),
      page("sources/manual", "Source Document", "手册", std::nullopt),
      page("rules/limit", "Business Rule", "额度", std::nullopt),
      page("playbooks/b", "Playbook", "B 流程", "b"),
      page("playbooks/a", "Playbook", "A 流程", std::nullopt),
      page("topics/blank-type", "", "无类型", std::nullopt),
  };
  // The description column is empty here and the text sits in the front matter JSON, which covers
  // the fallback from the one to the other.
  db::KnowledgeConcept from_frontmatter = page("topics/fm", "Topic", "前言", std::nullopt);
  from_frontmatter.frontmatter_json = Json{{"description", "来自前言"}};
  std::vector<db::KnowledgeConcept> all = pages;
  all.push_back(from_frontmatter);

  // Quotes in the base's name must arrive escaped in the front matter. A page without a
  // description still gets its "- " with the trailing space, so trimming line ends would break
  // this comparison.
  EXPECT_EQ(build_index_markdown(base("售后 \"知识\"", "说明"), all),
            "---\n"
            "okf_version: \"0.1\"\n"
            "title: \"售后 \\\"知识\\\"\"\n"
            "description: \"说明\"\n"
            "---\n"
            "\n"
            "# Business Rule\n"
            "\n"
            "* [额度](rules/limit.md) - \n"
            "\n"
            "# Playbook\n"
            "\n"
            "* [A 流程](playbooks/a.md) - \n"
            "* [B 流程](playbooks/b.md) - b\n"
            "\n"
            "# Source Document\n"
            "\n"
            "* [手册](sources/manual.md) - \n"
            "\n"
            "# Topic\n"
            "\n"
            "* [无类型](topics/blank-type.md) - \n"
            "* [前言](topics/fm.md) - 来自前言\n"
            "* [退款](topics/refund.md) - 退款说明\n");
}

// Covers both sources of log lines: page updates when no entries are given, and explicit entries
// otherwise. An entry's date may carry a time; "2026-01-02T10:00:00" and "2026-01-02" share one
// day heading and keep the order in which they were given.
TEST(OkfBundle, LogGroupsByDayLatestFirst) {
  // The latest day sits in the middle, so neither the given order nor its reverse would pass. A
  // and C share a day and must stay in that order below B.
  const std::vector<db::KnowledgeConcept> pages = {page("a", "Topic", "A", std::nullopt, "2026-03-01"),
                                                   page("b", "Topic", "B", std::nullopt, "2026-03-05"),
                                                   page("c", "Topic", "C", std::nullopt, "2026-03-01")};
  EXPECT_EQ(build_log_markdown({}, pages),
            "# Knowledge Bundle Update Log\n\n"
            "## 2026-03-05\n"
            "* **Update**: Maintained [B](b.md).\n\n"
            "## 2026-03-01\n"
            "* **Update**: Maintained [A](a.md).\n"
            "* **Update**: Maintained [C](c.md).\n");

  // Given entries replace the page lines; no date is today's, no message "Update".
  EXPECT_EQ(
      build_log_markdown({{"2026-01-02T10:00:00", "导入"}, {"", ""}, {"2026-01-02", "复核"}}, pages, "2026-04-01"),
      "# Knowledge Bundle Update Log\n\n"
      "## 2026-04-01\n"
      "* Update\n\n"
      "## 2026-01-02\n"
      "* 导入\n"
      "* 复核\n");

  // Only the first 20 pages give a line.
  std::vector<db::KnowledgeConcept> many;
  // Ids run from p0 to p24, so p19 is the twentieth page and the last to get a line, and p20 is
  // the first left out. Searching for the whole link target with its brackets avoids a match on
  // part of another id.
  for (int i = 0; i < 25; ++i) many.push_back(page("p" + std::to_string(i), "Topic", "P", std::nullopt));
  const std::string log = build_log_markdown({}, many);
  EXPECT_NE(log.find("(p19.md)"), std::string::npos);
  EXPECT_EQ(log.find("(p20.md)"), std::string::npos);
}

// A base without pages still exports both generated entries. The missing description becomes an
// empty quoted string rather than dropping its key, and no type heading follows the front matter.
TEST(OkfBundle, EmptyExportHoldsFrontMatterOnlyIndexAndBareLog) {
  testing::TempDir dir;
  const std::string bytes = export_okf_bundle(base("空", std::nullopt), {});
  EXPECT_EQ(python_listing(dir, bytes), "index.md:8;log.md:8");  // 8: deflate
  EXPECT_EQ(python_entry(dir, bytes, "index.md"),
            "---\nokf_version: \"0.1\"\ntitle: \"空\"\ndescription: \"\"\n---\n|");
  EXPECT_EQ(python_entry(dir, bytes, "log.md"), "# Knowledge Bundle Update Log\n|");
}

TEST(OkfBundle, ExportNamesAreNormalisedIdsAndTheBundleReadsBack) {
  testing::TempDir dir;
  std::vector<db::KnowledgeConcept> pages = {page("topics/refund", "Topic", "退款", "说明"),
                                             page("rules/limit", "Business Rule", "额度", std::nullopt)};
  // This id normalises to "concept/x": the page stays in the archive, but under a name that cannot
  // climb out of the target folder.
  db::KnowledgeConcept climbing = page("../x", "Topic", "X", std::nullopt);
  // An id of slashes alone normalises to nothing, so this page must be missing from the listing
  // below.
  db::KnowledgeConcept nameless = page("///", "Topic", "Nothing", std::nullopt);
  pages.push_back(climbing);
  pages.push_back(nameless);
  const std::string bytes = export_okf_bundle(base("库", "d"), pages);

  EXPECT_EQ(python_listing(dir, bytes), "index.md:8;log.md:8;topics/refund.md:8;rules/limit.md:8;concept/x.md:8");
  // A second, independent tool tests the archive. With check=True a non-zero exit of unzip raises
  // in the script, so a damaged archive cannot pass as mere odd output.
  const std::string zip_path = dir.write_file("check.zip", bytes).string();
  EXPECT_NE(testing::run_python({"-c",
                                 "import subprocess, sys\n"
                                 "print(subprocess.run(['unzip', '-t', sys.argv[1]], capture_output=True, "
                                 "check=True).stdout.decode())\n",
                                 zip_path})
                .find("No errors detected"),
            std::string::npos);

  // Reading returns entries by sorted name, not in export order: concept/x comes first although it
  // was written last. That is why the indexes into `back` and `pages` differ in the comparisons
  // below, where the Markdown must come back unchanged.
  const std::vector<ParsedOkfDocument> back = parse_okf_bundle("back.zip", bytes);
  ASSERT_EQ(back.size(), 3u);  // sorted names, index and log skipped
  EXPECT_EQ(back[0].concept_id, "concept/x");
  EXPECT_EQ(back[1].concept_id, "rules/limit");
  EXPECT_EQ(back[1].content_md, pages[1].content_md);
  EXPECT_EQ(back[2].concept_id, "topics/refund");
  EXPECT_EQ(back[2].content_md, pages[0].content_md);
}

TEST(OkfBundle, ReadsBundlesAndSinglePages) {
  testing::TempDir dir;
  // Of the five entries only topics/A.MD is a page. The nested guides/index.md shows that the
  // reserved names are skipped in subfolders too, and the capital extension that the suffix is
  // matched without regard to case.
  const std::string five = testing::make_zip(dir, {{"index.md", "# i"},
                                                   {"log.md", "# l"},
                                                   {"guides/index.md", "# g"},
                                                   {"topics/A.MD", "---\ntitle: \"甲\"\n---\n\n正文"},
                                                   {"topics/notes.txt", "text"}});
  std::vector<ParsedOkfDocument> pages = parse_okf_bundle("bundle.ZIP", five);
  ASSERT_EQ(pages.size(), 1u);
  // The id is lower-cased on the way in: "topics/A.MD" becomes "topics/a".
  EXPECT_EQ(pages[0].concept_id, "topics/a");
  EXPECT_EQ(pages[0].frontmatter["title"], "甲");
  // The page's front matter gives no type, so reading must have filled in Topic.
  EXPECT_EQ(pages[0].frontmatter["type"], "Topic");

  // Without front matter the file name supplies both values: the title keeps "Refund Policy" as
  // written, the id becomes "refund-policy".
  pages = parse_okf_bundle("Refund Policy.md", "Refunds within 7 days.");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].concept_id, "refund-policy");
  EXPECT_EQ(pages[0].frontmatter["title"], "Refund Policy");
  EXPECT_EQ(pages[0].body, "Refunds within 7 days.");

  // "退款" in GB18030, and a UTF-8 page with a byte-order mark.
  pages = parse_okf_bundle("gb.markdown", "\xcd\xcb\xbf\xee");
  // These four bytes are not valid UTF-8, since 0xCD must be followed by a continuation byte and
  // 0xCB is none, so decoding has to move on to GB18030.
  EXPECT_EQ(pages.at(0).body, "退款");
  pages = parse_okf_bundle("bom.md", "\xef\xbb\xbf---\ntitle: \"T\"\n---\n\nbody");
  // Had the mark been left in place, the text would not begin with "---"; finding the title T
  // shows that it was dropped before the front matter was read.
  EXPECT_EQ(pages.at(0).frontmatter["title"], "T");
}

TEST(OkfBundle, RefusalsCarryTheReaderText) {
  testing::TempDir dir;
  // Lowered caps let the limits be reached with tiny inputs: 65 characters against 64 per entry,
  // and three entries against two.
  zip::ZipLimits small = okf_bundle_limits();
  small.max_entry_bytes = 64;
  zip::ZipLimits few = okf_bundle_limits();
  few.max_entries = 2;
  struct Case {
    const char* name;
    std::string filename;
    std::string content;
    zip::ZipLimits limits;
    std::string message_part;
  };
  // The page cap is tried both inside an archive and on a lone .md file, as a single page must
  // obey it although no ZIP is opened. The "not a zip" row has an empty message part because its
  // wording is not pinned down.
  const std::vector<Case> cases = {
      {"txt", "notes.txt", "x", okf_bundle_limits(), std::string(kOkfUnsupportedFile)},
      {"no extension", "bundle", "x", okf_bundle_limits(), std::string(kOkfUnsupportedFile)},
      {"climbing entry", "b.zip", testing::make_zip(dir, {{"ok.md", "a"}, {"../x.md", "b"}}), okf_bundle_limits(),
       "unsafe entry name: ../x.md"},
      {"not a zip", "b.zip", "PK but not really", okf_bundle_limits(), ""},
      {"page past its cap", "b.zip", testing::make_zip(dir, {{"big.md", std::string(65, 'a')}}), small,
       "entry too large"},
      {"single page past its cap", "big.md", std::string(65, 'a'), small, "entry too large"},
      {"too many entries", "b.zip", testing::make_zip(dir, {{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}}), few,
       "too many entries"},
  };
  for (const Case& c : cases) {
    try {
      parse_okf_bundle(c.filename, c.content, c.limits);
      // Reached when the call returns normally, which would otherwise let the case pass without a
      // single check.
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const OkfBundleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
      // An empty message part is found in any string, so for "not a zip" this is the check that
      // counts: the caller needs some text to show.
      EXPECT_FALSE(std::string(e.what()).empty()) << c.name;
    }
  }
}

// The limit covers the two newlines between paragraphs. In "packed", 3 + 2 + 3 = 8 fits into 10,
// but adding "ccc" would make 13; "exact fit" takes all 10. Twelve x at limit 5 give slices of 5,
// 5 and 2. The Chinese case needs 5 + 2 + 1 = 8 characters against 7, so it splits in two; counted
// in bytes, its first paragraph would have been sliced as well.
TEST(OkfBundle, ChunkSplitPacksParagraphsAndSlicesLongOnes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"packed", "aaa\n\nbbb\n \t\nccc", 10, {"aaa\n\nbbb", "ccc"}},
      {"exact fit", "aaaa\n\nbbbb", 10, {"aaaa\n\nbbbb"}},
      {"long paragraph closes the chunk",
       "ab\n\n" + std::string(12, 'x') + "\n\ncd",
       5,
       {"ab", "xxxxx", "xxxxx", "xx", "cd"}},
      {"counts characters, not bytes", "退款退款退\n\n退", 7, {"退款退款退", "退"}},
      {"lines inside a paragraph stay", "line one\nline two", 900, {"line one\nline two"}},
      {"blank", " \n\n\t", 900, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(okf_chunk_split(c.text, c.limit), c.chunks) << c.name;
}

TEST(OkfBundle, EvidenceRowsMakeOneBucketPerPageWithABody) {
  testing::TempDatabase database(testing::DbSchema::kInitialized);
  db::Session s = database.db.session();
  db::KnowledgeDocument document;
  document.tenant_id = "t1";
  document.knowledge_base_id = "kb1";
  document.knowledge_base_version_id = "kbver_kb1_1_0_0";
  document.filename = "bundle.zip";
  document.file_type = "okf";
  s.insert(document);
  s.commit();

  // The first paragraph is 50 characters over the chunk size and is sliced into 900 and 50. The
  // last paragraph then forms a chunk of its own, although it would fit beside the 50, which makes
  // three chunks.
  const std::string long_body = std::string(950, 'x') + "\n\n尾段";
  // The second page has front matter but no body: it is stored like the others, yet must produce
  // no bucket.
  std::vector<OkfPageItem> items = {
      {"topics/refund",
       "---\ntitle: \"退款\"\ndescription: \"退款规则\"\n---\n\n第一段\n\n第二段",
       {},
       {},
       {},
       {},
       {},
       {}},
      {"topics/empty", "---\ntitle: \"空\"\n---\n", {}, {}, {}, {}, {}, {}},
      {"rules/long", "---\ntype: \"Business Rule\"\ntitle: \"长\"\n---\n\n" + long_body, {}, {}, {}, {}, {}, {}},
  };
  std::vector<db::KnowledgeConcept> stored = upsert_concepts(s, "t1", "kb1", document.knowledge_base_version_id, items);
  ASSERT_EQ(stored.size(), 3u);

  for (int run = 0; run < 2; ++run) {  // a second run replaces the rows of the first
    // Both runs get the same `document` value, not the row returned by the first, so the second
    // has to find and remove the old rows by itself.
    db::KnowledgeDocument ready =
        create_concept_evidence_rows(s, "t1", "kb1", document.knowledge_base_version_id, document, stored);
    EXPECT_EQ(ready.status, "ready");
    EXPECT_EQ(ready.bucket_count, 2);
    EXPECT_EQ(ready.chunk_count, 4);  // one for the refund page; 900 + 50 characters and the last paragraph
  }
  // Sorting by key puts rules-long before topics-refund, whatever order the pages were stored in;
  // the key is the page id with its slash turned into a hyphen.
  auto buckets = s.query<db::KnowledgeBucket>().where("document_id", document.id).order_by("bucket_key").all();
  ASSERT_EQ(buckets.size(), 2u);
  const db::KnowledgeBucket& rule = buckets[0];
  EXPECT_EQ(rule.bucket_key, "rules-long");
  EXPECT_EQ(rule.title, "长");
  // The estimate is half the number of characters: 950 + 2 + 2 = 954 gives 477.
  EXPECT_EQ(rule.token_estimate, static_cast<std::int64_t>(text::length(long_body) / 2));
  EXPECT_EQ(rule.metadata_json["concept_type"], "Business Rule");
  EXPECT_EQ(rule.metadata_json["chunk_count"], 3);
  EXPECT_EQ(rule.metadata_json["representative_chunk_ids"].size(), 3u);
  EXPECT_EQ(buckets[1].bucket_key, "topics-refund");
  EXPECT_EQ(buckets[1].summary, "退款规则");
  EXPECT_EQ(buckets[1].metadata_json["content"], "第一段\n\n第二段");

  auto chunks = s.query<db::KnowledgeChunk>().where("bucket_id", rule.id).order_by("chunk_index").all();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(text::length(chunks[0].content), 900u);
  EXPECT_EQ(chunks[2].content, "尾段");
  // The number in the reference counts from one, so the chunk at position 2 is evidence 3.
  EXPECT_EQ(chunks[2].source_ref, "OKF / rules/long.md / evidence 3");
  EXPECT_EQ(chunks[2].metadata_json["node_type"], "okf_concept_chunk");
  EXPECT_EQ(chunks[2].metadata_json["section_path"], "rules/long");
  // Counts over the whole document: 3 + 1 chunks. Rows left behind by the first run would make it
  // 8.
  EXPECT_EQ(s.query<db::KnowledgeChunk>().where("document_id", document.id).count(), 4);
}

}  // namespace
}  // namespace quorvia::knowledge
