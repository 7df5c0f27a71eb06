/*
 * Pins how knowledge results become numbered citations, and how a written reply is cut down to the
 * ones it cites. Small builders put together knowledge results as JSON, and the tests pass them
 * through the public functions, so the private steps (fallback chains, repeat check, numbering)
 * show only in the citations and replies that come back. The title and key tests come first
 * because the later expectations rest on those two rules. The last test feeds made citations into
 * relabelling, joining the two halves. Most tests walk a table of cases and stream the row's input
 * or name, so a failure tells which row broke.
 */
#include "app/knowledge/citations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/text.h"

namespace quorvia::knowledge {
namespace {

Json parse(std::string_view text) { return json::parse(text); }

// One knowledge result with the given lists.
Json result(Json concepts, Json evidence = Json::array(), Json okf = Json::array()) {
  // Callers give the lists in the order the code offers them: concepts, evidence, OKF. A list left
  // out is an empty array, which adds no candidates.
  Json r = Json::object();
  r["selected_concepts"] = std::move(concepts);
  r["evidence_pack"] = std::move(evidence);
  r["okf_citations"] = std::move(okf);
  return r;
}

// Both fields are written even when empty. An empty text counts as missing in the fallback chains,
// so card("", "") ends up with the fallback title.
Json card(std::string concept_id, std::string title) {
  Json c = Json::object();
  c["concept_id"] = std::move(concept_id);
  c["title"] = std::move(title);
  return c;
}

// The summary comes last and is empty by default because it outranks source and excerpt in the
// identity: a row that wants to test "source:excerpt" must leave both section path and summary
// empty.
Json evidence(std::string section_path, std::string source_path, std::string excerpt, std::string summary = "") {
  Json e = Json::object();
  e["section_path"] = std::move(section_path);
  e["source_path"] = std::move(source_path);
  e["summary"] = std::move(summary);
  e["excerpt"] = std::move(excerpt);
  return e;
}

Json okf(std::string concept_id, std::string target) {
  Json o = Json::object();
  // Built before concept_id is moved from on the next line; swapping the two would lose the id
  // from the title. The label and target below depend on the same order.
  o["title"] = "Page " + concept_id;
  o["concept_id"] = std::move(concept_id);
  o["label"] = "label of " + target;
  o["target"] = std::move(target);
  return o;
}

std::vector<std::string> field(const Json& citations, const char* key) {
  std::vector<std::string> out;
  for (const Json& c : citations) out.push_back(c.value(key, std::string("<none>")));
  return out;
}

// Gives the keys in iteration order. The shape tests compare that with the order in which the code
// sets them, so moving an assignment in a candidate builder breaks them even when the values stay
// right.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

using Strings = std::vector<std::string>;

// The limit is 72 characters with the ellipsis included: 72 x's pass whole, while 80 become 71
// plus "…". The row of 80 Chinese characters shows that characters are counted, not bytes. In the
// last row the first 71 characters are 70 a's and a blank, so trimming leaves a title of 71
// characters in all.
TEST(KnowledgeCitations, DisplayTitle) {
  const std::string a70(70, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Refund \n\t policy  ", "Refund policy"},
      {"退款\u3000\u00a0规则", "退款 规则"},
      {"", ""},
      {std::string(72, 'x'), std::string(72, 'x')},
      {std::string(80, 'x'), std::string(71, 'x') + "…"},
      {text::join(std::vector<std::string>(80, "题"), ""), text::join(std::vector<std::string>(71, "题"), "") + "…"},
      // The cut lands after a blank, which is trimmed before the ellipsis.
      {a70 + " bbbbbbbbbb", a70 + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citation_display_title(c.in), c.want) << c.in;
  }
  // 71 characters plus the ellipsis make exactly 72; a byte count would give 74, since "…" takes
  // three bytes in UTF-8.
  EXPECT_EQ(text::length(citation_display_title(std::string(80, 'x'))), 72u);
}

// Keys must keep letters and digits outside ASCII, or Chinese titles would all shrink to the empty
// key and be refused. The last row has nothing but punctuation and blanks and does give the empty
// key, which the citation list turns down as an identity.
TEST(KnowledgeCitations, IdentityKeyKeepsOnlyLettersAndDigitsOfAnyScript) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Refund Policy", "refundpolicy"},
      {"refund_policy", "refundpolicy"},
      {"  REFUND-policy!! ", "refundpolicy"},
      {"退款 政策（2024版）", "退款政策2024版"},
      {"Ünïcode Ä-Ω", "ünïcodeäω"},
      {"١٢٣ — ٤", "١٢٣٤"},
      {"!!! ___ \u3000", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citation_identity_key(c.in), c.want) << c.in;
  }
}

TEST(KnowledgeCitations, ConceptCitationShape) {
  // The concept_id wins over the row's id. Among the source references the text entry is passed
  // over and the first object decides: it has no source_path, so its document_id is used and
  // "later.md" is never reached.
  const Json card_json = parse(R"({
    "id": "kconcept_1", "concept_id": "refund-policy", "type": "Policy", "title": "  Refund   policy ",
    "description": " Money back within 7 days. ", "content": "  # Refund\nBody  ",
    "source_refs": ["not a ref", {"document_id": "kdoc_9"}, {"source_path": "later.md"}]})");
  const Json got = knowledge_citations_from_results(Json::array({result(Json::array({card_json}))}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(keys(got[0]), (Strings{"id", "label", "kind", "title", "source_path", "content", "excerpt", "summary",
                                   "concept_id", "concept_type"}));
  EXPECT_EQ(got[0], parse(R"({"id": "kref_1", "label": "[1]", "kind": "concept", "title": "Refund policy",
    "source_path": "kdoc_9", "content": "# Refund\nBody", "excerpt": "# Refund\nBody",
    "summary": "Money back within 7 days.", "concept_id": "refund-policy", "concept_type": "Policy"})"));
}

TEST(KnowledgeCitations, ConceptFallbacksAndCuts) {
  const std::string long_text(7000, 'w');
  // Each row leaves out what the step before would have used: content falls to content_excerpt,
  // then to description, and a blank text counts as missing. The card with neither title nor ids
  // is still cited, because its fallback title then serves as its identity. A reference with both
  // a path and a document id gives the path.
  struct Case {
    const char* name;
    Json card;
    std::string title, concept_id, content, summary, source_path;
  } cases[] = {
      {"row id stands in for concept id and title", parse(R"({"id": "kconcept_7"})"), "kconcept_7", "kconcept_7", "",
       "", ""},
      {"content excerpt, then description", parse(R"({"concept_id": "c", "content_excerpt": " ex "})"), "c", "c", "ex",
       "", ""},
      {"description as content", parse(R"({"concept_id": "c", "description": "d", "content": "  "})"), "c", "c", "d",
       "d", ""},
      {"no title, no ids", parse(R"({"title": " ", "content": "body"})"), "Wiki 概念", "", "body", "", ""},
      {"source path of first reference", parse(R"({"concept_id": "c", "source_refs": [{"source_path": "a.md",
         "document_id": "kdoc"}]})"),
       "c", "c", "", "", "a.md"},
  };
  for (const Case& c : cases) {
    const Json got = knowledge_citations_from_results(Json::array({result(Json::array({c.card}))}));
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["title"], c.title) << c.name;
    EXPECT_EQ(got[0]["concept_id"], c.concept_id) << c.name;
    EXPECT_EQ(got[0]["content"], c.content) << c.name;
    EXPECT_EQ(got[0]["excerpt"], c.content) << c.name;
    EXPECT_EQ(got[0]["summary"], c.summary) << c.name;
    EXPECT_EQ(got[0]["source_path"], c.source_path) << c.name;
  }

  // 7000 characters exceed both limits, so the same text shows the two cuts apart: 6000 for the
  // content and 800 for the summary.
  Json long_card = card("long", "Long");
  long_card["content"] = long_text;
  long_card["description"] = long_text;
  const Json got = knowledge_citations_from_results(Json::array({result(Json::array({long_card}))}));
  EXPECT_EQ(text::length(got[0]["content"].get<std::string>()), kCitationExcerptCharLimit);
  EXPECT_EQ(text::length(got[0]["summary"].get<std::string>()), kCitationSummaryCharLimit);
}

TEST(KnowledgeCitations, EvidenceCitationShape) {
  // The content wins over the excerpt and fills both keys of the citation. The number 3 becomes
  // the text "3", and relevance_score is not carried over.
  const Json item = parse(R"({
    "chunk_id": "kchunk_1", "document_id": "kdoc_1", "bucket_id": "kbucket_1",
    "source_path": " guide.pdf / 退款 / evidence 1 ", "section_path": "退款 > 时限", "summary": " 七天内 ",
    "content": " 七天内可退款。 ", "excerpt": "unused", "relevance_score": 0.75, "confidence_reason": 3})");
  const Json got = knowledge_citations_from_results(Json::array({result(Json::array(), Json::array({item}))}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(keys(got[0]), (Strings{"id", "label", "kind", "title", "source_path", "section_path", "content", "excerpt",
                                   "summary", "confidence_reason", "document_id", "bucket_id", "chunk_id"}));
  EXPECT_EQ(got[0], parse(R"({"id": "kref_1", "label": "[1]", "kind": "evidence", "title": "退款 > 时限",
    "source_path": "guide.pdf / 退款 / evidence 1", "section_path": "退款 > 时限", "content": "七天内可退款。",
    "excerpt": "七天内可退款。", "summary": "七天内", "confidence_reason": "3", "document_id": "kdoc_1",
    "bucket_id": "kbucket_1", "chunk_id": "kchunk_1"})"));

  // With no section path and no source path, the summary serves as both title and identity.
  const Json bare = knowledge_citations_from_results(
      Json::array({result(Json::array(), Json::array({evidence("", "", "", "only a summary")}))}));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]["title"], "only a summary");
}

TEST(KnowledgeCitations, RepeatsAreCitedOnce) {
  // As long as the part of an excerpt that enters an evidence identity: start + "one" and start +
  // "two" differ only after character 120, so both items get the same identity.
  const std::string start(120, 's');
  // An item is refused when its identity key or its title key has been seen, and both kinds share
  // one set. That is how evidence "refund-policy" meets the concept title "Refund policy": both
  // give "refundpolicy". In the last row the card with no id goes by its fallback title, while
  // "--" and the bare ":" of the empty evidence give empty keys and are dropped.
  struct Case {
    const char* name;
    Json results;
    Strings titles;
  } cases[] = {
      {"concept titles differing in case, blanks and punctuation",
       Json::array({result(Json::array({card("c1", "Refund Policy"), card("c2", "refund  policy!"),
                                        card("c3", "REFUND_POLICY"), card("c4", "Shipping")}))}),
       {"Refund Policy", "Shipping"}},
      {"same concept id, other title",
       Json::array({result(Json::array({card("c1", "One"), card("C-1", "Two")}))}),
       {"One"}},
      {"evidence with the same section path",
       Json::array({result(Json::array(),
                           Json::array({evidence("A > B", "a.md / 1", "x"), evidence(" A  >  B ", "a.md / 2", "y")}))}),
       {"A > B"}},
      {"evidence without section path and summary: same source, same excerpt start",
       Json::array({result(Json::array(),
                           Json::array({evidence("", "a.md", start + "one"), evidence("", "a.md", start + "two")}))}),
       {"a.md"}},
      {"evidence without section path and summary: other source",
       Json::array({result(Json::array(), Json::array({evidence("", "a.md", "same"), evidence("", "b.md", "same")}))}),
       {"a.md", "b.md"}},
      // Identities differ, but the title (the source path) repeats.
      {"evidence without section path and summary: same source, other excerpt",
       Json::array({result(Json::array(), Json::array({evidence("", "a.md", "one"), evidence("", "a.md", "two")}))}),
       {"a.md"}},
      {"evidence repeating a concept title",
       Json::array(
           {result(Json::array({card("c1", "Refund policy")}), Json::array({evidence("refund-policy", "a.md", "x")}))}),
       {"Refund policy"}},
      {"repeats across results",
       Json::array({result(Json::array({card("c1", "One")})), result(Json::array({card("c1", "One again")}))}),
       {"One"}},
      {"candidates without identity",
       Json::array({result(Json::array({card("", ""), card("--", "")}), Json::array({evidence("", "", "")}))}),
       {"Wiki 概念"}},
  };
  for (const Case& c : cases) {
    const Json got = knowledge_citations_from_results(c.results);
    EXPECT_EQ(field(got, "title"), c.titles) << c.name;
  }
}

TEST(KnowledgeCitations, OkfCitationsOnlyWhileNothingElseIsCited) {
  // Whether anything is cited yet is checked once before each result's OKF list, not before each
  // item, so p and q of one result both get in. In the last row p is cited first, a later concept
  // still joins it, and q is then refused.
  struct Case {
    const char* name;
    Json results;
    Strings ids_kinds;
  } cases[] = {
      {"only OKF",
       Json::array({result(Json::array(), Json::array(), Json::array({okf("p", "/a.md"), okf("q", "/b.md")}))}),
       {"kref_1 okf", "kref_2 okf"}},
      {"concept of the same result",
       Json::array({result(Json::array({card("c", "C")}), Json::array(), Json::array({okf("p", "/a.md")}))}),
       {"kref_1 concept"}},
      {"evidence of an earlier result",
       Json::array({result(Json::array(), Json::array({evidence("S", "a", "x")})),
                    result(Json::array(), Json::array(), Json::array({okf("p", "/a.md")}))}),
       {"kref_1 evidence"}},
      {"OKF of an earlier result, concept and OKF later",
       Json::array({result(Json::array(), Json::array(), Json::array({okf("p", "/a.md")})),
                    result(Json::array({card("c", "C")}), Json::array(), Json::array({okf("q", "/q.md")}))}),
       {"kref_1 okf", "kref_2 concept"}},
  };
  for (const Case& c : cases) {
    Strings got;
    for (const Json& citation : knowledge_citations_from_results(c.results)) {
      got.push_back(citation["id"].get<std::string>() + " " + citation["kind"].get<std::string>());
    }
    EXPECT_EQ(got, c.ids_kinds) << c.name;
  }

  // With no title, id or target, the label alone gives this entry an identity (":[3] Manual", key
  // "3manual"). Its "[3]" is plain text and has no say in the citation's own number.
  Json bare = Json::object();
  bare["label"] = " [3] Manual ";
  const Json got = knowledge_citations_from_results(
      Json::array({result(Json::array(), Json::array(), Json::array({okf("refund", "/refund.md"), bare}))}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(keys(got[0]), (Strings{"id", "label", "kind", "title", "source_path", "excerpt", "concept_id"}));
  EXPECT_EQ(got[0], parse(R"({"id": "kref_1", "label": "[1]", "kind": "okf", "title": "Page refund",
    "source_path": "/refund.md", "excerpt": "label of /refund.md", "concept_id": "refund"})"));
  EXPECT_EQ(got[1]["title"], "OKF 引用");
  EXPECT_EQ(got[1]["excerpt"], "[3] Manual");
}

TEST(KnowledgeCitations, LimitCountsEveryKind) {
  // Five distinct candidates against the default limit of four: three concepts and S4 fill the
  // list and S5 is left out. A limit of 0 counts as full from the start.
  const Json results = Json::array({result(Json::array({card("c1", "One"), card("c2", "Two"), card("c3", "Three")}),
                                           Json::array({evidence("S4", "a", "x"), evidence("S5", "b", "y")}))});
  EXPECT_EQ(field(knowledge_citations_from_results(results), "id"), (Strings{"kref_1", "kref_2", "kref_3", "kref_4"}));
  EXPECT_EQ(field(knowledge_citations_from_results(results), "title"), (Strings{"One", "Two", "Three", "S4"}));
  EXPECT_EQ(field(knowledge_citations_from_results(results, 2), "title"), (Strings{"One", "Two"}));
  EXPECT_TRUE(knowledge_citations_from_results(results, 0).empty());
}

TEST(KnowledgeCitations, MalformedResultsGiveFewerCitations) {
  // Wrong types at each level: a text and an object where lists belong, and a number, a null and
  // texts where objects belong. Each is passed over without using up a number, so S and C are
  // still numbered 1 and 2.
  Json odd = Json::object();
  odd["selected_concepts"] = "not a list";
  odd["evidence_pack"] = Json::array({42, nullptr, evidence("S", "a", "x")});
  odd["okf_citations"] = Json::object();
  const Json results = Json::array({"text", 7, odd, result(Json::array({"card?", card("c", "C")}))});
  EXPECT_EQ(field(knowledge_citations_from_results(results), "id"), (Strings{"kref_1", "kref_2"}));
  EXPECT_EQ(field(knowledge_citations_from_results(results), "title"), (Strings{"S", "C"}));
  // Input that is not a list must give an empty array rather than null.
  for (const Json& bad : {Json(), Json::object(), Json("x"), Json::array()}) {
    EXPECT_EQ(knowledge_citations_from_results(bad), Json::array()) << bad.dump();
  }
}

// Labels agree with positions here, so these citations cannot tell numbering by label from
// numbering by position; rows about that difference bring their own lists.
Json three_citations() {
  return parse(R"([
    {"id": "kref_1", "label": "[1]", "kind": "concept", "title": "One"},
    {"id": "kref_2", "label": "[2]", "kind": "evidence", "title": "Two"},
    {"id": "kref_3", "label": "[3]", "kind": "okf", "title": "Three"}])");
}

TEST(KnowledgeCitationLabels, RenumbersByFirstAppearanceInOnePass) {
  // 3 appears first and becomes 1, and 1 becomes 2. Replacing one number after the other would
  // turn the new "[1]" into "[2]" as well, which is why the reply is rewritten in a single pass.
  const auto [reply, kept] = compact_knowledge_citation_labels("见[3]，另见[1]。再看[3][1]。", three_citations());
  EXPECT_EQ(reply, "见[1]，另见[2]。再看[1][2]。");
  EXPECT_EQ(kept, parse(R"([
    {"id": "kref_3", "label": "[1]", "kind": "okf", "title": "Three"},
    {"id": "kref_1", "label": "[2]", "kind": "concept", "title": "One"}])"));
}

TEST(KnowledgeCitationLabels, RewritesOnlyNumbersThatNameACitation) {
  // A citation answers to the number in its label when the trimmed label is exactly "[n]",
  // otherwise to its place in the list, counted from 1 with junk entries included. So "[1]x" in
  // second place answers to 2, and the "[1]" in that reply names nothing and stays as written
  // beside the renumbered "[7]". Numbers are compared as digit texts without leading zeros: "[02]"
  // matches 2, and a huge number cannot overflow into a match.
  struct Case {
    const char* name;
    std::string reply;
    Json citations;
    std::string want_reply;
    Strings want_ids;
  } cases[] = {
      {"no bracketed numbers", "没有引用。", three_citations(), "没有引用。", {}},
      {"only unknown numbers", "见[9]和[0]", three_citations(), "见[9]和[0]", {}},
      {"unknown number stays",
       "[2] and [9] and [x] and [ 1 ]",
       three_citations(),
       "[1] and [9] and [x] and [ 1 ]",
       {"kref_2"}},
      {"in order already", "[1][2]", three_citations(), "[1][2]", {"kref_1", "kref_2"}},
      {"leading zeros name the same citation", "[02] then [2]", three_citations(), "[1] then [1]", {"kref_2"}},
      {"labels not bracketed numbers count by position",
       "[2] [1]",
       parse(R"([{"id": "a", "label": "A"}, {"id": "b"}])"),
       "[1] [2]",
       {"b", "a"}},
      {"positions count items that are not citations",
       "[3]",
       parse(R"([{"id": "a", "label": "x"}, "junk", {"id": "c", "label": 5}])"),
       "[1]",
       {"c"}},
      {"trimmed labels keep their numbers",
       "[7] [1]",
       parse(R"([{"id": "a", "label": " [7] "}, {"id": "b", "label": "[1]x"}])"),
       "[1] [1]",
       {"a"}},
      {"the first citation keeps a repeated number",
       "[1]",
       parse(R"([{"id": "a", "label": "[1]"}, {"id": "b", "label": "[1]"}])"),
       "[1]",
       {"a"}},
      {"a huge number names nothing", "[99999999999999999999999]", three_citations(), "[99999999999999999999999]", {}},
  };
  for (const Case& c : cases) {
    const auto [reply, kept] = compact_knowledge_citation_labels(c.reply, c.citations);
    EXPECT_EQ(reply, c.want_reply) << c.name;
    EXPECT_EQ(field(kept, "id"), c.want_ids) << c.name;
    Strings labels;
    // Kept labels must run from 1 without gaps, whatever numbers the citations came with; when
    // nothing is cited, both lists are empty.
    for (std::size_t i = 1; i <= kept.size(); ++i) labels.push_back("[" + std::to_string(i) + "]");
    EXPECT_EQ(field(kept, "label"), labels) << c.name;
  }
}

TEST(KnowledgeCitationLabels, NoCitationsLeaveTheReply) {
  // The last value is a text that looks like a label; not being a list, it counts as no citations.
  for (const Json& citations : {Json(), Json::array(), Json::object(), Json("[1]")}) {
    const auto [reply, kept] = compact_knowledge_citation_labels("见[1]", citations);
    EXPECT_EQ(reply, "见[1]") << citations.dump();
    EXPECT_EQ(kept, Json::array()) << citations.dump();
  }
}

TEST(KnowledgeCitationLabels, RoundTripWithMadeCitations) {
  // One, Two and S get the numbers 1, 2 and 3, so "[3]" in the reply below names the evidence
  // item.
  const Json made = knowledge_citations_from_results(Json::array(
      {result(Json::array({card("c1", "One"), card("c2", "Two")}), Json::array({evidence("S", "a.md", "x")}))}));
  const auto [reply, kept] = compact_knowledge_citation_labels("Per [3], and [2].", made);
  EXPECT_EQ(reply, "Per [1], and [2].");
  ASSERT_EQ(kept.size(), 2u);
  // Relabelling may change the label and nothing else: the evidence item keeps the id kref_3 while
  // it is now cited as "[1]", so ids and labels need not agree afterwards.
  Json want_first = made[2];
  want_first["label"] = "[1]";
  EXPECT_EQ(kept[0], want_first);
  EXPECT_EQ(kept[1]["id"], "kref_2");
  // Setting a label that exists already must leave it in its place among the keys.
  EXPECT_EQ(keys(kept[0]), keys(made[2]));
}

}  // namespace
}  // namespace quorvia::knowledge
