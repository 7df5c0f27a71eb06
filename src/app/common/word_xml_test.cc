// The shared Word XML reader: the depth cap at its boundary and far past it, the element floor, namespaces
// resolved from the declarations in scope (and out of scope again after their element), what each visit hands
// over, faults mid-way, declared entities left unexpanded, and the parts it cleans before reading.
#include "app/common/word_xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/testing/zip_fixtures.h"

namespace quorvia::wordxml {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a>";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

ReadStatus read_all(std::string xml) { return read(xml, {}); }

// Every event of a read as a line: "<depth> name@uri" entering, "/name" leaving, "'text' in name".
struct Trace {
  std::vector<std::string> lines;
  ReadStatus status;
};
Trace trace(std::string xml, const std::function<Visit(const Element&)>& visit = {}) {
  Trace out;
  out.status = read(xml, {.enter =
                              [&](const Element& e) {
                                out.lines.push_back(std::to_string(e.depth) + " " + std::string(e.local_name) + "@" +
                                                    std::string(e.namespace_uri));
                                return visit ? visit(e) : Visit::kChildren;
                              },
                          .leave = [&](const Element& e) { out.lines.push_back("/" + std::string(e.local_name)); },
                          .text =
                              [&](const Element& parent, std::string_view text) {
                                out.lines.push_back("'" + std::string(text) + "' in " +
                                                    std::string(parent.local_name));
                              }});
  return out;
}

TEST(WordXmlTest, ReadRefusesElementsPastTheDepthCap) {
  EXPECT_EQ(read_all(nested(kMaxElementDepth, "x")), ReadStatus::kRead);
  // One past the cap is seen by the reader; far past it, libxml2 stops at its own limit first.
  for (const std::size_t depth : {kMaxElementDepth + 1, kMaxElementDepth + 2, std::size_t{50'000}}) {
    EXPECT_EQ(read_all(nested(depth, "x")), ReadStatus::kTooDeep) << depth;
  }
  EXPECT_EQ(read_all("<a><b></a>"), ReadStatus::kMalformed);
  EXPECT_EQ(read_all(""), ReadStatus::kMalformed);
}

// Past the floor, elements that stand for less text than their number are refused at the element that passes it.
TEST(WordXmlTest, ReadRefusesMillionsOfElementsWithoutText) {
  const auto paragraphs = [](std::size_t n, std::string_view each) {
    std::string out;
    out.reserve(n * each.size() + 16);
    out = "<body>";
    for (std::size_t i = 0; i < n; ++i) out += each;
    return out + "</body>";
  };
  // The body counts as one element. The scan of markup that is not parsed draws the same line.
  const std::string past = paragraphs(kMaxElementsWithoutText, "<p/>");
  const std::string at = paragraphs(kMaxElementsWithoutText - 1, "<p/>");
  EXPECT_EQ(read_all(past), ReadStatus::kTooComplex);
  EXPECT_EQ(read_all(at), ReadStatus::kRead);
  EXPECT_TRUE(too_complex(past));
  EXPECT_FALSE(too_complex(at));
  // Text counts wherever it stands, but not its white space.
  EXPECT_EQ(read_all(paragraphs(kMaxElementsWithoutText + 10, "<p>x<![CDATA[y]]></p>")), ReadStatus::kRead);
  EXPECT_EQ(read_all(paragraphs(1000, "<p> <!-- c --></p>")), ReadStatus::kRead);
}

TEST(WordXmlTest, ReadResolvesNamespacesInScopeAndVisitsAsTold) {
  const Trace got = trace(R"(<w:document xmlns:w="urn:main" xmlns="urn:default">)"
                          R"(<w:p><w:r xmlns:w="urn:other"><w:t>in</w:t></w:r><w:t>o<x/>u<![CDATA[t]]></w:t><plain/><x:u/></w:p>)"
                          R"(<skip>s<w:t>hidden</w:t></skip><q xmlns=""/></w:document>)",
                          [](const Element& e) {
                            if (e.local_name == "skip") return Visit::kSkip;
                            return e.local_name == "t" ? Visit::kOwnText : Visit::kChildren;
                          });
  EXPECT_EQ(got.status, ReadStatus::kRead);
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{"0 document@urn:main", "1 p@urn:main", "2 r@urn:other", "3 t@urn:other",
                                      "'in' in t", "/t", "/r", "2 t@urn:main", "'o' in t", "'u' in t", "'t' in t", "/t",
                                      "2 plain@urn:default", "/plain", "2 u@", "/u", "/p", "1 skip@urn:default",
                                      "/skip", "1 q@", "/q", "/document"}));
}

// Attributes by their qualified name while an element is entered.
TEST(WordXmlTest, AttributesByQualifiedName) {
  std::vector<std::string> seen;
  std::string xml = R"(<r xmlns:w="urn:w"><e Type="a/b" w:val="v&amp;w"/><e/></r>)";
  EXPECT_EQ(read(xml, {.enter =
                           [&](const Element& e) {
                             seen.push_back(e.attribute("Type").value_or("-") + " " +
                                            e.attribute("w:val").value_or("-"));
                             return Visit::kChildren;
                           }}),
            ReadStatus::kRead);
  EXPECT_EQ(seen, (std::vector<std::string>{"- -", "a/b v&w", "- -"}));
}

// A fault mid-way ends the read there: what stood before it was handed over (but for the part libxml2 had read
// ahead), nothing after it, and the caller learns that the part is no XML.
TEST(WordXmlTest, AFaultMidWayIsMalformed) {
  std::string before;
  for (int i = 0; i < 5000; ++i) before += "<b>before</b>";
  for (const std::string& fault : {std::string("<b></c>"), std::string("<b attr=x/>"), std::string("&undeclared;"),
                                   std::string("<b>\xFF</b>"), std::string("</a><a>")}) {
    const Trace got = trace("<a>" + before + fault + "<b>after</b></a>");
    EXPECT_EQ(got.status, ReadStatus::kMalformed) << fault;
    ASSERT_GE(got.lines.size(), 3u) << fault;
    EXPECT_EQ(got.lines[2], "'before' in b") << fault;
    for (const std::string& line : got.lines) ASSERT_NE(line, "'after' in b") << fault;
  }
  EXPECT_EQ(trace("<a><b>before</b><b>aft").status, ReadStatus::kMalformed);
}

// A DOCTYPE's entities are never expanded, inside the part or outside it, and nothing is fetched; entities that
// refer to each other past libxml2's amplification bound are too complex.
TEST(WordXmlTest, DeclaredEntitiesAreNotExpanded) {
  const Trace got = trace(
      "<!DOCTYPE a [<!ENTITY inner \"EXPANDED\"><!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]><a x=\"&inner;\">甲&inner;&xxe;&net;乙</a>");
  EXPECT_EQ(got.status, ReadStatus::kRead);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"0 a@", "'甲' in a", "'乙' in a", "/a"}));

  const std::string laughs = testing::entity_expansion_doctype("a", "laugh") + "<a>&e11;</a>";
  const Trace bomb = trace(laughs);
  EXPECT_EQ(bomb.status, ReadStatus::kTooComplex);
  for (const std::string& line : bomb.lines) EXPECT_EQ(line.find("laugh"), std::string::npos);
}

// Control characters that XML does not allow are dropped, as bytes and as references (but not a reference in a
// CDATA section, which is text); a part in UTF-16 is read as it is.
TEST(WordXmlTest, ControlCharactersXmlDoesNotAllowAreDropped) {
  const Trace got = trace(std::string("<a v=\"&#2;1\">甲\x01\x1F乙&#1;&#x1f;&#xD800;&#1114112;丙&#9;&#x4E01;&#65;"
                                      "<![CDATA[&#1;]]><!-- &#1; --></a>"));
  EXPECT_EQ(got.status, ReadStatus::kRead);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"0 a@", "'甲乙丙\t丁A' in a", "'&#1;' in a", "/a"}));

  std::string utf16("\xFF\xFE", 2);
  for (const char c : std::string("<a>x</a>")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(trace(utf16).lines, (std::vector<std::string>{"0 a@", "'x' in a", "/a"}));
}

}  // namespace
}  // namespace quorvia::wordxml
