/*
 * Answers whether a lower-cased word is in a fixed table of common English words, by binary search
 * over an array built at compile time, whose order the compiler itself checks, so a lookup
 * allocates nothing and needs no set-up.
 */
#include "app/knowledge/stop_words.h"

#include <algorithm>
#include <array>

namespace quorvia::knowledge {

namespace {

// Sorted, so that a lookup is a binary search.
constexpr std::array<std::string_view, 114> kStopWords = {
    "a",     "about", "above",  "after", "again",  "all",    "also",  "am",    "an",      "and",   "any",     "are",
    "as",    "at",    "be",     "been",  "before", "being",  "below", "both",  "but",     "by",    "can",     "could",
    "did",   "do",    "does",   "doing", "down",   "during", "each",  "few",   "for",     "from",  "further", "had",
    "has",   "have",  "having", "he",    "her",    "here",   "hers",  "him",   "his",     "how",   "i",       "if",
    "in",    "into",  "is",     "it",    "its",    "just",   "may",   "me",    "more",    "most",  "must",    "my",
    "no",    "nor",   "not",    "now",   "of",     "off",    "on",    "once",  "only",    "or",    "other",   "our",
    "out",   "over",  "own",    "same",  "she",    "should", "so",    "some",  "such",    "than",  "that",    "the",
    "their", "them",  "then",   "there", "these",  "they",   "this",  "those", "through", "to",    "too",     "under",
    "until", "up",    "very",   "was",   "we",     "were",   "what",  "when",  "where",   "which", "while",   "who",
    "why",   "will",  "with",   "would", "you",    "your"};

// Comparing neighbours is enough, since the order is transitive. An array size larger than the
// list fails too: the spare slots are empty views, and "your" < "" is false.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kStopWords.size(); ++i) {
    // Strictly less, so a repeated word fails as well; a prefix sorts first, as "it" before "its".
    if (!(kStopWords[i - 1] < kStopWords[i])) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the stop words must stay sorted and unique");

}  // namespace

// The match is exact and by bytes: "the" is found, while "The", "the " and an empty view give
// false, so the caller lower-cases and splits first.
bool is_stop_word(std::string_view lowered) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), lowered);
}

}  // namespace quorvia::knowledge
