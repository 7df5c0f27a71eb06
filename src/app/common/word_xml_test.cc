// The shared Word XML reader: the depth cap at its boundary, namespaces resolved from the declarations in scope
// (and out of scope again after their element), walks that start below the root, and skipped subtrees.
#include "app/common/word_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::wordxml {
namespace {

std::string nested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a>";
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

TEST(WordXmlTest, LoadRefusesElementsPastTheDepthCap) {
  pugi::xml_document doc;
  EXPECT_EQ(load(nested(kMaxElementDepth), doc), LoadStatus::kLoaded);
  EXPECT_EQ(load(nested(kMaxElementDepth + 1), doc), LoadStatus::kTooDeep);
  EXPECT_EQ(load("<a><b></a>", doc), LoadStatus::kMalformed);
  EXPECT_EQ(load("", doc), LoadStatus::kMalformed);
}

// Past the floor, elements that stand for less text than their number are refused before a tree is built.
TEST(WordXmlTest, LoadRefusesMillionsOfElementsWithoutText) {
  pugi::xml_document doc;
  const auto paragraphs = [](std::size_t n, std::string_view each) {
    std::string out = "<body>";
    for (std::size_t i = 0; i < n; ++i) out += each;
    return out + "</body>";
  };
  EXPECT_EQ(load(paragraphs(kMaxElementsWithoutText + 1, "<p/>"), doc), LoadStatus::kTooComplex);
  EXPECT_EQ(load(paragraphs(kMaxElementsWithoutText - 1, "<p/>"), doc), LoadStatus::kLoaded);
  EXPECT_EQ(load(paragraphs(1000, "<p> <!-- c --></p>"), doc), LoadStatus::kLoaded);
}

TEST(WordXmlTest, WalkResolvesNamespacesInScope) {
  pugi::xml_document doc;
  ASSERT_EQ(load(R"(<w:document xmlns:w="urn:main" xmlns="urn:default">)"
                 R"(<w:p><w:r xmlns:w="urn:other"><w:t>in</w:t></w:r><w:t>out</w:t><plain/><x:u/></w:p>)"
                 R"(<skip><w:t>hidden</w:t></skip><q xmlns=""/></w:document>)",
                 doc),
            LoadStatus::kLoaded);
  std::vector<std::string> seen;
  walk(
      doc.document_element(),
      [&](const Element& e) {
        seen.push_back(std::to_string(e.depth) + " " + std::string(e.local_name) + "@" + std::string(e.namespace_uri));
        return e.local_name != "skip";
      },
      [&](const Element& e) { seen.push_back("/" + std::string(e.local_name)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"0 document@urn:main", "1 p@urn:main", "2 r@urn:other", "3 t@urn:other",
                                            "/t", "/r", "2 t@urn:main", "/t", "2 plain@urn:default", "/plain", "2 u@",
                                            "/u", "/p", "1 skip@urn:default", "/skip", "1 q@", "/q", "/document"}));

  // A walk from a paragraph sees the declarations above it.
  seen.clear();
  walk(doc.document_element().first_child(), [&](const Element& e) {
    seen.push_back(std::string(e.local_name) + "@" + std::string(e.namespace_uri));
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"p@urn:main"});
}

}  // namespace
}  // namespace quorvia::wordxml
