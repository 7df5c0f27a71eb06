// The plain text of an uploaded process document (Markdown, plain text, Word or legacy Word), so a file can be
// the source text of a distillation. Refusals are http::HttpError with the route's status and detail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/common/bulk_text.h"

namespace quorvia::skills {

inline constexpr std::size_t kMaxSkillFileBytes = 5'242'880;
// The text a Word file may yield, counted as the bytes its paragraphs hold before trimming (a nested paragraph's
// text counts once for each paragraph around it).
inline constexpr std::size_t kMaxSkillFileTextBytes = 32ull << 20;

// Text files: UTF-8 (byte-order mark dropped), else GB 18030, else UTF-8 with undecodable bytes dropped.
std::string decode_skill_text_bytes(std::string_view bytes);

// Every paragraph of word/document.xml in document order, wherever it stands (tables, text boxes; a paragraph
// nested in another is part of both): text runs, tabs and line breaks, each paragraph trimmed, empty ones dropped,
// joined with line breaks. The archive goes through the capped ZIP reader: not a ZIP, no such member or past the
// cap is 400 "Invalid docx file"; XML that does not parse or nests deeper than wordxml::kMaxElementDepth is 400
// "Invalid docx xml"; millions of elements without text, or entities that expand past libxml2's bound, are 400
// docreader::kDocumentTooComplex; paragraphs holding more than kMaxSkillFileTextBytes are 413 "File is too large".
// The part is read as a stream (wordxml::read): no DTD entity is expanded and nothing is fetched.
std::string extract_docx_text(std::string_view bytes);

// extract_docx_text in the document reader's child process; a child past its bounds, or crashed, is 400 with
// docreader::kDocumentTooComplex.
std::string docx_text_in_child(std::string_view bytes);

// Raw bytes decoded as text, runs of control characters as one space, runs of spaces and tabs as one space,
// lines trimmed, empty lines dropped.
std::string decode_legacy_doc_text(std::string_view bytes);

// By the lower-cased extension: md and txt, docx (in the child), doc; else 400 "Unsupported file type".
std::string extract_uploaded_skill_file(std::string_view filename, std::string_view bytes);

// The whole route: strict base64 (400 "Invalid file content"), 413 "File is too large" past 5 MiB, the text by
// type, 400 "No readable text found in file" when it is blank. The text is returned untrimmed.
// The text is used up (a view of the request body's blocks is given back as it is decoded).
std::string extract_skill_file_text(std::string_view filename, json::BulkText& content_base64);

}  // namespace quorvia::skills
