#include "app/common/word_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvia::wordxml {
namespace {

thread_local std::uint64_t visited = 0;

// No network, no DTD loaded or applied, no entity substituted, and libxml2's own limits (nesting depth, text node
// size, entity amplification) kept: no XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE.
constexpr int kReaderOptions = XML_PARSE_NONET;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The length of a character reference at `at` ("&#" digits ";" or "&#x" hex digits ";") to a code point that XML
// does not allow; 0 when there is none there.
std::size_t disallowed_reference(std::string_view xml, std::size_t at) {
  if (xml.compare(at, 2, "&#") != 0) return 0;
  std::size_t i = at + 2;
  const bool hex = i < xml.size() && xml[i] == 'x';
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint32_t value = 0;
  for (; i < xml.size() && xml[i] != ';'; ++i) {
    const char c = xml[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return 0;
    value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (i == digits || i >= xml.size()) return 0;
  return is_xml_char(value) ? 0 : i + 1 - at;
}

// Whether the part is written in UTF-16, where its ASCII bytes stand beside zero bytes.
bool utf16(std::string_view xml) {
  return xml.starts_with("\xFE\xFF") || xml.starts_with("\xFF\xFE") || xml.starts_with(std::string_view("<\0", 2)) ||
         xml.starts_with(std::string_view("\0<", 2));
}

bool allowed_byte(unsigned char b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

// Drops, in place, the control characters XML does not allow: as bytes anywhere, and as character references
// outside CDATA sections and comments (where a reference is no reference but text). One pass over the bytes.
void drop_disallowed_characters(std::string& xml) {
  if (utf16(xml)) return;
  const std::string_view in = xml;
  const char* const bytes = in.data();
  char* const out = xml.data();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < in.size();) {
    const char c = bytes[i];
    if (!allowed_byte(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '&') {
      if (const std::size_t drop = disallowed_reference(in, i); drop > 0) {
        i += drop;
        continue;
      }
    } else if (c == '<' && i + 1 < in.size() && bytes[i + 1] == '!') {
      const std::string_view close = in.compare(i, 9, "<![CDATA[") == 0 ? "]]>"
                                     : in.compare(i, 4, "<!--") == 0    ? "-->"
                                                                        : "";
      if (!close.empty()) {
        const std::size_t found = in.find(close, i + 4);
        const std::size_t to = found == std::string_view::npos ? in.size() : found + close.size();
        for (; i < to; ++i) {
          if (allowed_byte(static_cast<unsigned char>(bytes[i]))) out[kept++] = bytes[i];
        }
        continue;
      }
    }
    out[kept++] = c;
    ++i;
  }
  xml.resize(kept);
}

struct ReaderFree {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// What libxml2 reported of the faults that end a read but are no malformed XML.
struct Faults {
  bool too_deep = false;     // its own nesting limit
  bool entity_loop = false;  // entities that refer to each other, or expand, past its bound
};

// libxml2 reports its faults here instead of on standard error.
void on_error(void* faults, xmlErrorPtr error) {
  if (error == nullptr || error->domain != XML_FROM_PARSER) return;
  auto& found = *static_cast<Faults*>(faults);
  if (error->code == XML_ERR_ENTITY_LOOP) found.entity_loop = true;
  if (error->code == XML_ERR_INTERNAL_ERROR && error->message != nullptr &&
      std::string_view(error->message).starts_with("Excessive depth")) {
    found.too_deep = true;
  }
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

std::optional<std::string> Element::attribute(std::string_view qualified_name) const {
  if (reader == nullptr) return std::nullopt;
  const std::string name(qualified_name);
  xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name.c_str()));
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

ReadStatus read(std::string& xml, const Handler& handler) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  drop_disallowed_characters(xml);
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return ReadStatus::kTooComplex;
  std::unique_ptr<xmlTextReader, ReaderFree> owner(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kReaderOptions));
  if (!owner) return ReadStatus::kMalformed;
  xmlTextReader* const reader = owner.get();
  Faults faults;
  xmlTextReaderSetStructuredErrorHandler(reader, on_error, &faults);

  struct Frame {
    Element element;
    Visit visit;
  };
  std::vector<Frame> open;   // the entered elements around the reader's position, outermost first
  std::size_t passed = 0;    // open elements inside one that is not entered with kChildren
  std::uint64_t elements = 0, text_bytes = 0;
  int step = 0;
  while ((step = xmlTextReaderRead(reader)) == 1) {
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT: {
        ++visited;
        ++elements;
        const auto depth = static_cast<std::size_t>(xmlTextReaderDepth(reader));
        if (depth + 1 > kMaxElementDepth) return ReadStatus::kTooDeep;
        if (elements > kMaxElementsWithoutText && elements > text_bytes) return ReadStatus::kTooComplex;
        const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
        if (passed > 0 || (!open.empty() && open.back().visit != Visit::kChildren)) {
          if (!empty) ++passed;
          break;
        }
        std::string_view name = view(xmlTextReaderConstLocalName(reader));
        if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        Frame frame{Element{name, view(xmlTextReaderConstNamespaceUri(reader)), depth, reader}, Visit::kChildren};
        if (handler.enter) frame.visit = handler.enter(frame.element);
        frame.element.reader = nullptr;  // attributes are read while entering only
        if (empty) {
          if (handler.leave) handler.leave(frame.element);
        } else {
          open.push_back(frame);
        }
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (passed > 0) {
          --passed;
        } else if (!open.empty()) {
          const Element element = open.back().element;
          open.pop_back();
          if (handler.leave) handler.leave(element);
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const std::string_view text = view(xmlTextReaderConstValue(reader));
        for (const char c : text) text_bytes += is_space(c) ? 0 : 1;
        if (passed == 0 && !open.empty() && open.back().visit != Visit::kSkip && handler.text) {
          handler.text(open.back().element, text);
        }
        break;
      }
      default:
        break;  // entity references, comments, processing instructions, the DOCTYPE
    }
  }
  if (faults.too_deep) return ReadStatus::kTooDeep;
  if (faults.entity_loop) return ReadStatus::kTooComplex;
  return step == 0 && open.empty() && passed == 0 ? ReadStatus::kRead : ReadStatus::kMalformed;
}

bool too_complex(std::string_view xml) {
  std::size_t elements = 0, text_bytes = 0;
  bool in_tag = false;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '<') {
      in_tag = true;
      if (i + 1 < xml.size()) {
        const char n = xml[i + 1];
        if (n != '/' && n != '!' && n != '?') ++elements;
      }
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && !is_space(c)) {
      ++text_bytes;
    }
  }
  return elements > kMaxElementsWithoutText && elements > text_bytes;
}

std::optional<Visit> append_run_mark(const Element& element, std::string& out) {
  if (element.local_name == "t") return Visit::kOwnText;
  if (element.local_name == "tab") {
    out += '\t';
  } else if (element.local_name == "br" || element.local_name == "cr") {
    out += '\n';
  } else {
    return std::nullopt;
  }
  return Visit::kSkip;
}

std::uint64_t elements_visited() { return visited; }

}  // namespace quorvia::wordxml
