// Word XML that comes from outside (the parts of an uploaded .docx), read as a stream: libxml2's text reader
// hands each element and each piece of character data to the caller in document order and frees what it has
// passed, so a part costs the memory of the elements open at one time and of the text the caller keeps, not of
// its elements. The read is bounded by how deep elements nest and by how many elements stand for how little text;
// the callers bound the text they keep and stop the read (by throwing) when it passes their budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct _xmlTextReader;

namespace quorvia::wordxml {

// The main WordprocessingML namespace of Office Open XML.
inline constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The deepest an element may stand; the document element stands at depth 1. This is libxml2's own limit when
// its "huge" option is off (as here): past it the parser stops, and the read says so as kTooDeep.
inline constexpr std::size_t kMaxElementDepth = 256;

// Past this many elements, a part must have read at least as many bytes of character data (white space aside)
// as it has elements: millions of empty paragraphs are refused once the floor is passed, at the element that
// passes it.
inline constexpr std::size_t kMaxElementsWithoutText = 1'000'000;

enum class ReadStatus {
  kRead,
  kMalformed,  // no XML, or not UTF-8 (or the encoding it declares), or a text node past libxml2's 10 MB limit
  kTooDeep,
  kTooComplex,  // past the element floor, or entities that refer to each other past libxml2's bound
};

// What the read does inside an entered element.
enum class Visit {
  kChildren,  // its child elements are entered and its character data is handed over
  kOwnText,   // only its own character data is handed over; its child elements are read past
  kSkip,      // nothing inside it is handed over
};

struct Element {
  std::string_view local_name;     // the name after its prefix, whether or not the prefix is declared
  std::string_view namespace_uri;  // empty when the element's prefix (or the default) is not declared
  std::size_t depth = 0;           // 0 for the document element

  // The value of the attribute of this qualified name (as written, e.g. "Type" or "w:val"), while the element is
  // being entered; nullopt when it has none.
  std::optional<std::string> attribute(std::string_view qualified_name) const;

  _xmlTextReader* reader = nullptr;  // set while the element is being entered, for attribute()
};

struct Handler {
  // Called for each element in document order whose parent was entered with kChildren (the document element
  // always); says what to do inside it.
  std::function<Visit(const Element&)> enter = {};
  // Called for each entered element after what stands inside it.
  std::function<void(const Element&)> leave = {};
  // Character data (text, CDATA, white space) standing directly in `parent`, an entered element that is not
  // skipped; one piece of text may come in several calls. Entity references are no text: a DOCTYPE's entities
  // are never expanded, and nothing outside the part is read.
  std::function<void(const Element& parent, std::string_view text)> text = {};
};

// Reads the part, calling the handler; an exception thrown by the handler ends the read and passes through. The
// part is cleaned first, in place: control characters that XML does not allow, written as bytes or as character
// references, are dropped, so no parse ends at one. kRead only when the whole part was read: a read that ended
// otherwise has called the handler for what stood before the fault.
ReadStatus read(std::string& xml, const Handler& handler);

// The linear scan of the element floor over markup that is not parsed (the fallback readings of Word and HTML):
// true when it holds more than kMaxElementsWithoutText element starts and fewer bytes of text between tags than
// element starts.
bool too_complex(std::string_view xml);

// What a run element adds to its paragraph's text, by local name: `tab` a tab and `br` and `cr` a line break,
// appended to `out` (kSkip); `t` its own text, which comes as its character data (kOwnText). nullopt for any other
// element (nothing appended).
std::optional<Visit> append_run_mark(const Element& element, std::string& out);

// Elements read on this thread so far.
std::uint64_t elements_visited();

}  // namespace quorvia::wordxml
