// What the drafting pipeline (distiller, editor, self-review) shares: its push-style event sink, the strict
// reading of a model answer as one JSON object, and the re-sending of a text as paced chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/common/json.h"

namespace quorvia::skills {

// Receives one event (`status`, `chunk`, `message_chunk`, `chunk_reset`, `complete`, ...). Returning false asks
// the producer to stop: it returns at once, makes no further model request and sends nothing more.
using SkillEventSink = std::function<bool(std::string_view event, const Json& data)>;

// The pause after each re-sent chunk.
inline constexpr double kStreamIntervalSeconds = 0.035;
inline constexpr std::chrono::milliseconds kStreamInterval{35};

// A model answer that is not one JSON object. Counts as an unusable answer, like a card validation failure.
class AnswerFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer cut out of its code fence and surrounding text, parsed strictly; anything but an object throws
// AnswerFormatError with `not_object_message` (a text that is no JSON at all throws it with the parser's reason).
Json read_answer_object(std::string_view answer, std::string_view not_object_message);

// Emits `text` as `event` {"content": piece} in pieces of `chunk_size` characters, pausing after each. False when
// the sink asked to stop.
bool send_chunks(const SkillEventSink& emit, std::string_view event, std::string_view text, std::size_t chunk_size,
                 std::chrono::milliseconds pause);

// `status` {"text": text}.
bool send_status(const SkillEventSink& emit, std::string_view text);

}  // namespace quorvia::skills
