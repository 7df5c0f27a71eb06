// The structure of a document's text: normalisation, paragraph blocks, headings, the section tree and the
// document card, and the text functions that ingest and search share (summaries, anchor entities, splitting).
// Everything here is deterministic and counts code points; CJK ideographs are U+4E00..U+9FFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/knowledge/knowledge_schema.h"

namespace quorvia::knowledge {

// Size at which a section is continued in a new node, and the size of an evidence chunk.
inline constexpr std::size_t kSectionTargetChars = 1400;
inline constexpr std::size_t kEvidenceChunkChars = 900;

// Line ends made "\n", trailing white space of every line removed, each run of blank lines made one empty
// line, the whole trimmed.
std::string normalize_text(std::string_view text);
// The same in the caller's buffer, for a large text that is not needed as it was (no second copy is made).
void normalize_text_in_place(std::string& text);

// The normalised text split at blank lines into trimmed, non-empty blocks; a text of a single block gives one
// paragraph per non-blank line instead.
std::vector<std::string> paragraph_blocks(std::string_view text);

struct Heading {
  int level = 1;
  std::string title;
  bool operator==(const Heading&) const = default;
};

// The first heading rule that matches the trimmed paragraph (Markdown, chapter, numbered, short label); nullopt
// for a body paragraph.
std::optional<Heading> detect_heading(std::string_view paragraph);

// The section tree of a normalised, non-empty text, in document order.
std::vector<SectionNode> build_section_nodes(std::string_view text);

DocumentCard build_document_card(std::string_view title, std::string_view filename, std::string_view file_type,
                                 std::string_view text, const std::vector<SectionNode>& section_nodes);

// White space collapsed; a text longer than `limit` is cut after its last "。" (else "；") in the first `limit`
// characters when that mark lies at or after limit/2, else at `limit`, and "..." is appended.
std::string summarize_text(std::string_view text, std::size_t limit);

// The content's summary at 260, led by the title and "：" (cut to 320) when the summary does not contain it.
std::string section_summary(std::string_view title, std::string_view content);

// ASCII words, then runs of 2..12 ideographs, then dotted numbers; edge punctuation stripped, short ones and
// repeats dropped, at most 40.
std::vector<std::string> extract_anchor_entities(std::string_view text);

// Pieces of at most about `limit` characters: paragraphs packed into chunks joined by blank lines; a long
// paragraph split into sentences; a long sentence (or a paragraph without sentence marks) cut hard.
std::vector<std::string> chunk_text(std::string_view text, std::size_t limit);
std::vector<std::string> split_large_paragraph(std::string_view text, std::size_t limit);
std::vector<std::string> hard_split_text(std::string_view text, std::size_t limit);

}  // namespace quorvia::knowledge
