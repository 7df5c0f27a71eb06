#include "app/knowledge/text_extraction.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/common/doc_reader.h"
#include "app/common/document_text.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/word_xml.h"
#include "app/common/zip_reader.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::knowledge {
namespace {

// ---- text pieces between tags (the fallback of HTML and Word) ----

// The non-blank text pieces between tags, trimmed, one per line, in one pass that keeps nothing of the markup (a
// "<" that no ">" closes is text). For HTML (`html`) the contents of script, style and noscript elements are no text.
std::string text_pieces_between_tags(std::string_view markup, bool html = false) {
  std::string out;
  const auto add = [&](std::string_view piece) {
    const std::string_view trimmed = text::trim_view(piece);
    if (trimmed.empty()) return;
    if (!out.empty()) out += '\n';
    out += trimmed;
  };
  std::size_t at = 0;
  while (at < markup.size()) {
    const std::size_t open = markup.find('<', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = markup.find('>', open + 1);
    if (close == std::string_view::npos) break;
    add(markup.substr(at, open - at));
    at = close + 1;
    if (!html) continue;
    for (std::string_view raw : {"script", "style", "noscript"}) {
      const std::string_view tag = markup.substr(open + 1, close - open - 1);
      if (tag.size() < raw.size() || text::ascii_lower(tag.substr(0, raw.size())) != raw) continue;
      if (tag.size() > raw.size() && tag[raw.size()] != ' ' && tag[raw.size()] != '\t' && tag[raw.size()] != '\n' &&
          tag[raw.size()] != '\r' && tag[raw.size()] != '/') {
        continue;
      }
      if (tag.back() == '/') break;  // <script/> holds nothing
      // Up to the end tag, whatever stands between.
      const std::string end = "</" + std::string(raw);
      std::size_t from = at;
      for (;;) {
        const std::size_t next = markup.find("</", from);
        if (next == std::string_view::npos) {
          at = markup.size();
          break;
        }
        if (text::ascii_lower(markup.substr(next, end.size())) == end) {
          const std::size_t end_close = markup.find('>', next);
          at = end_close == std::string_view::npos ? markup.size() : end_close + 1;
          break;
        }
        from = next + 2;
      }
      break;
    }
  }
  if (at < markup.size()) add(markup.substr(at));
  return out;
}

// Whether markup holds more than a million element starts and fewer bytes of text than element starts: read
// linearly instead of as a tree.
bool markup_without_text(std::string_view markup) { return wordxml::too_complex(markup); }

// ---- HTML ----

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserFree {
  void operator()(htmlParserCtxt* parser) const { htmlFreeParserCtxt(parser); }
};

bool skipped_html_element(const xmlChar* name) {
  if (name == nullptr) return false;
  const std::string lower = text::ascii_lower(reinterpret_cast<const char*>(name));
  return lower == "script" || lower == "style" || lower == "noscript";
}

// A page's text as libxml2's HTML parser hands it over, without a tree: each run of character data between two
// other events (an element's start or end, a comment, a processing instruction) is one piece, as one text node
// of the parsed tree would be, and a CDATA section is a piece of its own; what stands inside script, style and
// noscript is left out. Markup costs only the elements open at one time (the parser's own stack).
struct HtmlPieces {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t skipped = 0;  // depth inside script, style and noscript
  bool saw_element = false;

  static HtmlPieces& of(void* context) {
    return *static_cast<HtmlPieces*>(static_cast<htmlParserCtxt*>(context)->_private);
  }
  void cut() {
    if (current.empty()) return;
    pieces.push_back(std::move(current));
    current.clear();
  }

  static void start(void* context, const xmlChar* name, const xmlChar**) {
    HtmlPieces& self = of(context);
    self.cut();
    self.saw_element = true;
    if (self.skipped > 0 || skipped_html_element(name)) ++self.skipped;
  }
  static void end(void* context, const xmlChar*) {
    HtmlPieces& self = of(context);
    self.cut();
    if (self.skipped > 0) --self.skipped;
  }
  static void characters(void* context, const xmlChar* text, int length) {
    HtmlPieces& self = of(context);
    if (self.skipped == 0 && length > 0) self.current.append(reinterpret_cast<const char*>(text), length);
  }
  static void cdata(void* context, const xmlChar* text, int length) {
    HtmlPieces& self = of(context);
    self.cut();
    if (self.skipped == 0 && length > 0) self.pieces.emplace_back(reinterpret_cast<const char*>(text), length);
  }
  static void other(void* context, const xmlChar*) { of(context).cut(); }
  static void instruction(void* context, const xmlChar*, const xmlChar*) { of(context).cut(); }

  void install(htmlParserCtxt& parser) {
    xmlSAXHandler& sax = *parser.sax;
    sax.startElement = &start;
    sax.endElement = &end;
    sax.characters = &characters;
    sax.cdataBlock = &cdata;
    sax.comment = &other;
    sax.processingInstruction = &instruction;
    sax.ignorableWhitespace = nullptr;  // the tree leaves white space between blocks out too
    sax.internalSubset = nullptr;
    sax.externalSubset = nullptr;
    sax.reference = nullptr;
    parser._private = this;
  }
};

// ---- Word ----

// A part nested past the depth cap refuses the whole file, as does one of millions of elements without text;
// false when the part is no XML.
bool read_part(std::string& xml, const wordxml::Handler& handler) {
  const wordxml::ReadStatus status = wordxml::read(xml, handler);
  if (status == wordxml::ReadStatus::kTooDeep) throw KnowledgeParseError(std::string(kDocxUnreadable));
  if (status == wordxml::ReadStatus::kTooComplex) {
    throw KnowledgeParseError(std::string(docreader::kDocumentTooComplex));
  }
  return status == wordxml::ReadStatus::kRead;
}

// The main document part as the package relationships name it.
std::optional<std::string> main_part_name(zip::ZipReader& archive) {
  if (!archive.contains("[Content_Types].xml")) return std::nullopt;
  std::optional<std::string> rels = archive.read("_rels/.rels");
  if (!rels) return std::nullopt;
  std::optional<std::string> target;
  const bool read = read_part(*rels, {.enter = [&](const wordxml::Element& e) {
    if (e.depth == 0) return wordxml::Visit::kChildren;
    if (target || e.local_name != "Relationship") return wordxml::Visit::kSkip;
    const std::string type = e.attribute("Type").value_or("");
    if (!type.ends_with("/officeDocument")) return wordxml::Visit::kSkip;
    std::string name = e.attribute("Target").value_or("");
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (!name.empty()) target = std::move(name);
    return wordxml::Visit::kSkip;
  }});
  return read ? target : std::nullopt;
}

// The lines of a document's text, each appended where it goes: the body's paragraphs, then the table rows. The
// characters are counted as they are kept (control characters left out, as the text is checked), and the
// document is refused once they pass the limit.
class KeptText {
 public:
  void paragraph(std::string_view line) { add(paragraphs_, line); }
  void row(std::string_view line) { add(rows_, line); }
  std::string text() && {
    if (!paragraphs_.empty() && !rows_.empty()) paragraphs_ += '\n';
    paragraphs_ += rows_;
    return std::move(paragraphs_);
  }

 private:
  void add(std::string& lines, std::string_view line) {
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      if ((b & 0xC0) != 0x80 && b != 0x7F && (b >= 0x20 || c == '\t' || c == '\n' || c == '\r')) ++chars_;
    }
    if (lines_++ > 0) ++chars_;  // the line break before it
    if (chars_ > kMaxDocumentTextChars) throw KnowledgeParseError(std::string(kDocumentTextTooLong));
    if (!lines.empty()) lines += '\n';
    lines += line;
  }

  std::string paragraphs_, rows_;
  std::size_t chars_ = 0, lines_ = 0;
};

// The body's paragraphs that are not blank, then the rows of its tables, in one read of the part. A paragraph's
// text is the text of its runs (hyperlinks and tracked insertions included); properties, deleted text, text boxes
// and the fallback copies of alternate content are left out. A row is its cells' trimmed texts that are not empty,
// joined by " | "; a cell's text is its paragraphs' joined by line breaks.
class DocumentText {
 public:
  wordxml::Handler handler() {
    return {.enter = [this](const wordxml::Element& e) { return enter(e); },
            .leave = [this](const wordxml::Element& e) { leave(e); },
            .text = [this](const wordxml::Element& parent, std::string_view text) {
              if (in_paragraph_ && parent.local_name == "t") paragraph_ += text;
            }};
  }
  // nullopt when the part holds no Word document and body.
  std::optional<std::string> text() && {
    if (!document_ || !body_) return std::nullopt;
    return std::move(kept_).text();
  }

 private:
  wordxml::Visit enter(const wordxml::Element& e) {
    using wordxml::Visit;
    const std::string_view name = e.local_name;
    if (in_paragraph_) {
      if (const std::optional<Visit> run = wordxml::append_run_mark(e, paragraph_)) return *run;
      const bool left_out = name == "pPr" || name == "rPr" || name == "del" || name == "txbxContent" || name == "Fallback";
      return left_out ? Visit::kSkip : Visit::kChildren;
    }
    switch (e.depth) {
      case 0:
        document_ = name == "document";
        return document_ ? Visit::kChildren : Visit::kSkip;
      case 1:
        if (body_ || name != "body") return Visit::kSkip;
        body_ = true;
        return Visit::kChildren;
      case 2:
        if (name == "tbl") return Visit::kChildren;
        return name == "p" ? open_paragraph(e) : Visit::kSkip;
      case 3:
        return name == "tr" ? Visit::kChildren : Visit::kSkip;
      case 4:
        if (name != "tc") return Visit::kSkip;
        cell_paragraphs_.clear();
        return Visit::kChildren;
      case 5:
        return name == "p" ? open_paragraph(e) : Visit::kSkip;
      default:
        return Visit::kSkip;
    }
  }

  wordxml::Visit open_paragraph(const wordxml::Element& e) {
    in_paragraph_ = true;
    paragraph_depth_ = e.depth;
    paragraph_.clear();
    return wordxml::Visit::kChildren;
  }

  void leave(const wordxml::Element& e) {
    if (in_paragraph_) {
      if (e.depth != paragraph_depth_) return;
      in_paragraph_ = false;
      if (e.depth == 5) {
        cell_paragraphs_.push_back(std::move(paragraph_));
      } else if (!text::is_blank(paragraph_)) {
        kept_.paragraph(paragraph_);
      }
      return;
    }
    if (e.depth == 4 && e.local_name == "tc") {
      std::string cell = text::trim(text::join(cell_paragraphs_, "\n"));
      if (!cell.empty()) cells_.push_back(std::move(cell));
    } else if (e.depth == 3 && e.local_name == "tr") {
      std::string row = text::join(cells_, " | ");
      cells_.clear();
      if (!row.empty()) kept_.row(row);
    }
  }

  bool document_ = false, body_ = false;
  bool in_paragraph_ = false;
  std::size_t paragraph_depth_ = 0;
  std::string paragraph_;  // the text of the paragraph being read
  std::vector<std::string> cell_paragraphs_, cells_;
  KeptText kept_;
};

// nullopt when the archive does not hold a readable Word document.
std::optional<std::string> word_document_text(zip::ZipReader& archive) {
  std::optional<std::string> part = main_part_name(archive);
  if (!part) return std::nullopt;
  std::optional<std::string> xml = archive.read(*part);
  if (!xml) return std::nullopt;
  DocumentText document;  // the read drops the control characters XML does not allow
  if (!read_part(*xml, document.handler())) return std::nullopt;
  return std::move(document).text();
}

}  // namespace

std::string file_extension(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return "";
  return text::to_lower(name.substr(dot));
}

std::string file_stem(std::string_view filename) {
  std::string_view name = filename;
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  const std::string ext = file_extension(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

std::string html_text(std::string_view html) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // No network, no entity substitution beyond HTML's own character references, no DTD loading.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  // Markup of millions of elements without text (a page of nothing but line breaks) would cost a tree of them all.
  if (html.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) || markup_without_text(html)) {
    return text_pieces_between_tags(html, true);
  }
  std::unique_ptr<htmlParserCtxt, ParserFree> parser(htmlNewParserCtxt());
  if (!parser) throw std::bad_alloc();
  HtmlPieces read;
  read.install(*parser);
  // The document the parser returns has no elements: the handler above builds none.
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlCtxtReadMemory(parser.get(), html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
  // A parser that halted (elements nested past libxml2's depth limit, a text node past its size limit) has not
  // handed over the whole page: its text is read between the tags instead. The limit stays at libxml2's own,
  // since an end tag that matches no open element costs it a scan of every open one.
  if (parser->instate == XML_PARSER_EOF || !read.saw_element) return text_pieces_between_tags(html, true);
  read.cut();
  return text::join(read.pieces, "\n");
}

ExtractedText pdf_text(std::string_view pdf_bytes) {
  // Reading stops one character past the limit; a document whose text was cut there is refused rather than kept
  // without it. A page too heavy to read costs the document that page only, unless nothing else is left.
  const doctext::PdfText pdf = doctext::pdf_page_texts(
      pdf_bytes, {.max_pages = std::nullopt, .max_chars = kMaxDocumentTextChars + 1, .skip_heavy_pages = true});
  if (pdf.cut) throw KnowledgeParseError(std::string(kDocumentTextTooLong));
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < pdf.pages.size(); ++i) {
    if (text::is_blank(pdf.pages[i])) continue;
    pages.push_back("[Page " + std::to_string(i + 1) + "]\n" + pdf.pages[i]);
  }
  if (pages.empty() && !pdf.skipped.empty()) throw KnowledgeParseError(std::string(kDocumentTextTooLong));
  ExtractedText out{.text = text::join(pages, "\n\n"), .file_type = "pdf"};
  for (std::size_t index : pdf.skipped) out.skipped_pages.push_back(index + 1);
  return out;
}

std::string word_text(std::string_view docx_bytes, std::uint64_t max_inflated_bytes) {
  try {
    zip::ZipReader archive(std::string(docx_bytes), zip::ZipLimits{.max_total_bytes = max_inflated_bytes,
                                                                   .max_entry_bytes = max_inflated_bytes});
    std::optional<std::string> body;
    try {
      body = word_document_text(archive);
    } catch (const zip::ZipError& e) {
      // A broken part means the package is no Word document; the fallback may still read its text. The cap
      // holds for the fallback as well, so running out of it ends here.
      if (e.kind() == zip::ZipError::Kind::kTooLarge) throw;
    }
    if (body) return *body;
    std::optional<std::string> xml = archive.read("word/document.xml");
    if (!xml) throw KnowledgeParseError(std::string(kDocxUnreadable));
    drop_control_characters(*xml);
    if (wordxml::too_complex(*xml)) throw KnowledgeParseError(std::string(docreader::kDocumentTooComplex));
    return text_pieces_between_tags(doctext::decode_utf8_dropping_invalid(*xml));
  } catch (const zip::ZipError&) {
    // Not a ZIP, an unsafe name, past the inflate cap or a broken entry: all the same to the user.
    throw KnowledgeParseError(std::string(kDocxUnreadable));
  }
}

namespace {

ExtractedText text_of_type(std::string_view filename, std::string_view content) {
  const std::string ext = file_extension(filename);
  if (ext == ".txt" || ext == ".md" || ext == ".markdown") return {doctext::decode_text_bytes(content), ext.substr(1)};
  if (ext == ".html" || ext == ".htm") {
    std::string page = doctext::decode_text_bytes(content);
    drop_control_characters(page);  // no parse ends early at a NUL
    return {html_text(page), "html"};
  }
  if (ext == ".pdf") return pdf_text(content);
  if (ext == ".docx") return {word_text(content), "docx"};
  if (ext == ".doc") throw KnowledgeParseError(std::string(kDocRefusal));
  throw KnowledgeParseError("暂不支持 " + (ext.empty() ? std::string("unknown") : ext) + " 文件格式。");
}

}  // namespace

void drop_control_characters(std::string& text) {
  // These are single bytes that never stand inside a UTF-8 sequence, so the text stays valid.
  std::erase_if(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
  });
}

namespace {

ExtractedText checked(ExtractedText extracted) {
  drop_control_characters(extracted.text);
  if (extracted.text.size() > kMaxDocumentTextChars && text::length(extracted.text) > kMaxDocumentTextChars) {
    throw KnowledgeParseError(std::string(kDocumentTextTooLong));
  }
  return extracted;
}

}  // namespace

namespace {

bool is_text_kind(std::string_view ext) { return ext == ".txt" || ext == ".md" || ext == ".markdown"; }

// A text file's text here: in UTF-8 it is its own text, and the bytes become it where they lie (the BOM taken off
// the front).
ExtractedText text_file_text(std::string_view ext, std::string&& content) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const std::size_t bom = std::string_view(content).starts_with(kBom) ? kBom.size() : 0;
  if (!text::is_valid_utf8(std::string_view(content).substr(bom))) {
    return checked(ExtractedText{doctext::decode_text_bytes(content), std::string(ext.substr(1))});
  }
  content.erase(0, bom);
  return checked(ExtractedText{std::move(content), std::string(ext.substr(1))});
}

// The kinds read by a library, in the reader's child; its refusals thrown again as they were raised there.
ExtractedText text_in_child(std::string_view filename, std::string_view content) {
  docreader::Reply reply;
  try {
    reply = docreader::run("knowledge", {std::string(filename)}, content);
  } catch (const docreader::ReaderFailed& e) {
    logging::runtime_log().warning("Document reader failed on a knowledge file (" + std::to_string(content.size()) +
                                   " bytes): " + e.detail());
    throw;
  }
  if (docreader::refused(reply)) {
    const std::string kind = docreader::refusal_kind(reply);
    const std::string message = docreader::refusal_message(reply);
    if (kind == "parse") throw KnowledgeParseError(message);
    if (kind == "pdf") throw doctext::PdfError(message);
    throw std::runtime_error(message);
  }
  ExtractedText out{.text = std::move(reply.text), .file_type = json::get_string(reply.header, "file_type")};
  for (const Json& page : json::member(reply.header, "skipped_pages")) {
    if (page.is_number_unsigned()) out.skipped_pages.push_back(page.get<std::size_t>());
  }
  return out;
}

}  // namespace

ExtractedText extract_text(std::string_view filename, std::string_view content) {
  const std::string ext = file_extension(filename);
  if (ext == ".html" || ext == ".htm" || ext == ".pdf" || ext == ".docx") return text_in_child(filename, content);
  return checked(text_of_type(filename, content));
}

ExtractedText extract_text_in_place(std::string_view filename, std::string&& content) {
  const std::string ext = file_extension(filename);
  if (!is_text_kind(ext)) return extract_text(filename, std::string_view(content));
  return text_file_text(ext, std::move(content));
}

ExtractedText extract_text_in_process(std::string_view filename, std::string&& content) {
  const std::string ext = file_extension(filename);
  if (is_text_kind(ext)) return text_file_text(ext, std::move(content));
  return checked(text_of_type(filename, std::string_view(content)));
}

}  // namespace quorvia::knowledge
