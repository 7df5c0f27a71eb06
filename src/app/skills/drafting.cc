/*
 * Reads a raw model answer as one JSON object and pushes status and text events into a sink, whose
 * stop signal goes back to the caller as false.
 */
#include "app/skills/drafting.h"

#include <thread>

#include "app/common/text.h"
#include "app/llm/json_parsing.h"

namespace quorvia::skills {

Json read_answer_object(std::string_view answer, std::string_view not_object_message) {
  Json value;
  try {
    value = json::parse(llm::json_parsing::cut_candidate(answer));
  } catch (const json::ParseError& error) {
    throw AnswerFormatError(error.what());
  }
  if (!value.is_object()) throw AnswerFormatError(std::string(not_object_message));
  return value;
}

bool send_chunks(const SkillEventSink& emit, std::string_view event, std::string_view text, std::size_t chunk_size,
                 std::chrono::milliseconds pause) {
  // Cutting by code point keeps multi-byte characters whole: five characters with chunk_size 2 go
  // out as 2, 2 and 1. chunk_size must be above zero, or the loop never advances.
  const std::u32string chars = text::to_u32(text);
  for (std::size_t i = 0; i < chars.size(); i += chunk_size) {
    if (!emit(event, Json{{"content", text::from_u32(chars.substr(i, chunk_size))}})) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

bool send_status(const SkillEventSink& emit, std::string_view text) { return emit("status", Json{{"text", text}}); }

}  // namespace quorvia::skills
