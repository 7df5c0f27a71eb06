// The plain text of an uploaded knowledge file, chosen by the lower-cased extension of its name: text files
// decoded, HTML without its scripts and styles, PDF page by page, Word paragraphs and tables. HTML and Word are
// outside input: nothing is fetched, no entity is expanded, and a Word file may not inflate past a cap.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvia::knowledge {

// A refused or unreadable file; what() is the message shown to the user.
class KnowledgeParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DOC_REFUSAL = "暂不支持旧版 .doc 二进制格式，请转换为 .docx 后上传。";
inline constexpr std::string_view DOCX_UNREADABLE = "无法解析 docx 文档。";

// What reading a Word file may inflate in all.
inline constexpr std::uint64_t DOCX_MAX_INFLATED_BYTES = 64ull << 20;

struct ExtractedText {
  std::string text;
  std::string file_type;  // "txt", "md", "markdown", "html", "pdf" or "docx"
};

// Throws KnowledgeParseError for refused kinds and unreadable Word files; the PDF reader's doctext::PdfError
// passes through with its own message.
ExtractedText extract_text(std::string_view filename, std::string_view content);

// The extension of the file name's last segment, with its dot, lower-cased; "" when there is none (also for
// ".profile" and "name.").
std::string file_extension(std::string_view filename);
// The file name's last segment ("/" or "\\" ends a folder) without its extension (as file_extension gives it).
std::string file_stem(std::string_view filename);

// Text nodes outside script, style and noscript, one per line; markup that yields no document tree gives its
// non-blank text pieces between tags instead.
std::string html_text(std::string_view html_utf8);

// Body paragraphs that are not blank, then table rows of trimmed cell texts joined by " | ", one per line.
// Refuses (KnowledgeParseError) an archive that is no ZIP, holds an unsafe name or inflates past the cap.
std::string word_text(std::string_view docx_bytes, std::uint64_t max_inflated_bytes = DOCX_MAX_INFLATED_BYTES);

// "[Page n]" and the text of every page that has any, n counted over all pages; pages joined by a blank line.
std::string pdf_text(std::string_view pdf_bytes);

}  // namespace quorvia::knowledge
