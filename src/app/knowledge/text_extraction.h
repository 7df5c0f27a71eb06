// The plain text of an uploaded knowledge file, chosen by the lower-cased extension of its name: text files
// decoded, HTML without its scripts and styles, PDF page by page, Word paragraphs and tables. HTML and Word are
// outside input: nothing is fetched, no entity is expanded, and a Word file may not inflate past a cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::knowledge {

// A refused or unreadable file; what() is the message shown to the user.
class KnowledgeParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDocRefusal = "暂不支持旧版 .doc 二进制格式，请转换为 .docx 后上传。";
inline constexpr std::string_view kDocxUnreadable = "无法解析 docx 文档。";

inline constexpr std::string_view kDocumentTextTooLong = "文档文本过长，无法入库。";

// The most characters (code points) a document's extracted text may hold.
inline constexpr std::size_t kMaxDocumentTextChars = 33'554'432;

// What reading a Word file may inflate in all.
inline constexpr std::uint64_t kDocxMaxInflatedBytes = 64ull << 20;

struct ExtractedText {
  std::string text;
  std::string file_type;  // "txt", "md", "markdown", "html", "pdf" or "docx"
  // The PDF pages (numbered from 1) left out because their text would take more than a page may; the text holds
  // the other pages'. Empty for every other kind.
  std::vector<std::size_t> skipped_pages = {};
};

// Throws KnowledgeParseError for refused kinds, unreadable Word files and texts longer than
// kMaxDocumentTextChars; the PDF reader's doctext::PdfError passes through with its own message. Control
// characters are no document text: every format's text comes without them (see drop_control_characters).
// HTML, PDF and Word files are read in the document reader's child process (app/common/doc_reader.h): one that
// passes its memory or time bounds, or crashes, is docreader::ReaderFailed (docreader::kDocumentTooComplex).
// Text files are decoded here. Never call it inside a write transaction.
ExtractedText extract_text(std::string_view filename, std::string_view content);
// The same, taking the bytes: a text file in UTF-8 becomes the text in place, without a copy of it.
ExtractedText extract_text_in_place(std::string_view filename, std::string&& content);
// The same reading in this process, whatever the kind: the child's side of extract_text.
ExtractedText extract_text_in_process(std::string_view filename, std::string&& content);

// Drops code points 0-8, 11, 12, 14-31 and 127 in place (tab, line feed and carriage return stay).
void drop_control_characters(std::string& text);

// The extension of the file name's last segment, with its dot, lower-cased; "" when there is none (also for
// ".profile" and "name.").
std::string file_extension(std::string_view filename);
// The file name's last segment ("/" or "\\" ends a folder) without its extension (as file_extension gives it).
std::string file_stem(std::string_view filename);

// Text nodes outside script, style and noscript, one per line; markup that yields no document tree, or whose
// parser halted before the end (elements nested past its depth limit, a text node past its size limit), gives
// its non-blank text pieces between tags instead, so no page loses text.
std::string html_text(std::string_view html_utf8);

// Body paragraphs that are not blank, then table rows of trimmed cell texts joined by " | ", one per line.
// Refuses (KnowledgeParseError) an archive that is no ZIP, holds an unsafe name or inflates past the cap, and a
// package part whose elements nest deeper than wordxml::kMaxElementDepth.
std::string word_text(std::string_view docx_bytes, std::uint64_t max_inflated_bytes = kDocxMaxInflatedBytes);

// "[Page n]" and the text of every page that has any, n counted over all pages; pages joined by a blank line. A
// page too heavy to read is left out and named in `skipped_pages`. Refuses (KnowledgeParseError,
// kDocumentTextTooLong) a PDF whose pages hold more than kMaxDocumentTextChars characters, and one with a page
// too heavy to read whose other pages hold no text.
ExtractedText pdf_text(std::string_view pdf_bytes);

}  // namespace quorvia::knowledge
