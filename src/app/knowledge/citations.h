// Numbered knowledge citations of a chat turn: the short list made from the turn's knowledge results that the
// reply stage cites as "[1]", "[2]", ..., and the pass over a written reply that keeps only the cited ones and
// renumbers them by first appearance.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/common/json.h"

namespace quorvia::knowledge {

// Cut of a citation's content and excerpt; other readers of knowledge text (search cards, re-read citations) cut
// at the same length so a citation shows what they show.
inline constexpr std::size_t kCitationExcerptCharLimit = 6000;
inline constexpr std::size_t kCitationSummaryCharLimit = 800;
inline constexpr std::size_t kCitationTitleCharLimit = 72;
inline constexpr std::size_t kDefaultCitationLimit = 4;

// White-space runs made one blank and trimmed; longer than 72 characters gives the first 71, right-trimmed, and
// "…".
std::string citation_display_title(std::string_view text);

// The text lower-cased, with white space, underscores and every character that is neither a letter nor a digit of
// any script removed: titles that differ only in case, blanks or punctuation share one key.
std::string citation_identity_key(std::string_view text);

// Citations from a list of knowledge results (objects with `selected_concepts`, `evidence_pack` and
// `okf_citations`): concept cards, then evidence items of each result in turn; OKF citations only while nothing
// else has been cited. At most `limit`, repeats (by identity or by title) left out, numbered from 1. Malformed
// input gives fewer citations, never an error.
Json knowledge_citations_from_results(const Json& knowledge_results, std::size_t limit = kDefaultCitationLimit);

// The reply with its bracketed numbers renumbered in order of first appearance, and copies of the cited citations
// in that order with their new labels (ids and other keys unchanged). A bracketed number that names no citation
// stays as written; a reply that cites none comes back unchanged with an empty list.
std::pair<std::string, Json> compact_knowledge_citation_labels(std::string_view content, const Json& citations);

}  // namespace quorvia::knowledge
