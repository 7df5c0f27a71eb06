// Word XML that comes from outside (the parts of an uploaded .docx): one loader that bounds how deep elements may
// nest, and one iterative walk that resolves each element's namespace from the declarations in scope as it goes,
// so no element costs a climb to the root. Both count the elements they visit on the calling thread, which is the
// work a Word file costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace quorvia::wordxml {

// The main WordprocessingML namespace of Office Open XML.
inline constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The deepest an element may stand; the document element stands at depth 1.
inline constexpr std::size_t kMaxElementDepth = 1000;

// Past this many elements, a part must hold at least as many bytes of character data as it has elements.
inline constexpr std::size_t kMaxElementsWithoutText = 1'000'000;

enum class LoadStatus { kLoaded, kMalformed, kTooDeep, kTooComplex };

// Parses the XML into `doc`: no entity a DOCTYPE declares is expanded and nothing is fetched; text of only
// white space is kept. A document whose elements nest deeper than kMaxElementDepth is kTooDeep. The text is
// scanned first, without building anything: more than kMaxElementsWithoutText elements that stand for less text
// than their number (millions of empty paragraphs) is kTooComplex, refused before the tree is built.
LoadStatus load(std::string_view xml, pugi::xml_document& doc);
// The scan of load(): true when the markup is kTooComplex.
bool too_complex(std::string_view xml);

struct Element {
  pugi::xml_node node;
  std::string_view local_name;
  std::string_view namespace_uri;  // empty when the element's prefix (or the default) is not declared
  std::size_t depth = 0;           // 0 for the walk's root
};

// Returns whether the element's descendants are walked.
using EnterElement = std::function<bool(const Element&)>;
using LeaveElement = std::function<void(const Element&)>;

// Every element of the subtree of `root` (root included) in document order, without recursion. `leave` (when
// given) is called for each entered element after its descendants, also when they were skipped. Declarations
// on root's ancestors count, so a walk may start at any element.
void walk(const pugi::xml_node& root, const EnterElement& enter, const LeaveElement& leave = {});

// The text children (character data and CDATA) of a node, appended to `out`.
void append_text(const pugi::xml_node& node, std::string& out);

// What a run element adds to its paragraph's text, by local name: `t` its text, `tab` a tab, `br` and `cr` a
// line break. Returns false for any other element (nothing appended).
bool append_run_text(const Element& element, std::string& out);

// Elements the loader and the walk have visited on this thread so far.
std::uint64_t elements_visited();

}  // namespace quorvia::wordxml
