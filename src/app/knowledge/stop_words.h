#pragma once

#include <string_view>

namespace quorvia::knowledge {

// True for a common English word (lower-case ASCII) that says nothing about what a text is about: "the", "of",
// "and", ... A fixed list of 114 words; a query made of them alone still searches on them.
bool is_stop_word(std::string_view lowered);

}  // namespace quorvia::knowledge
