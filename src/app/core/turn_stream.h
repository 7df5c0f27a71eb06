// The streamed turn as the stages that write to it directly see it (the direct general-skill answer, the streamed
// follow-up runner): hand an event out (storing it under the stream rules), announce a stored status, pause after a
// reply chunk, and check for a stop. The streamed turn implements it; nothing else does.
#pragma once

#include <string_view>

#include "app/common/json.h"
#include "app/core/agent_loop.h"

namespace quorvia::core {

class TurnStream {
 public:
  virtual ~TurnStream() = default;

  // Hands the event out with the turn keys added; `stored` false: the stage already wrote this kind itself.
  virtual void emit(std::string_view kind, const Json& payload, bool stored = true) = 0;
  // A status recorded as "stream_status" (committed) before it is handed out.
  virtual void status(std::string_view phase, std::string_view text, const Json& extra = Json::object()) = 0;
  // The pause after a reply chunk.
  virtual void pace() = 0;
  // True when the turn was stopped (the stop is then recorded and the turn must end at once).
  virtual bool stop_check() = 0;

  // What a stage left for the stream, handed out in order and emptied: a general-skill tool call records its
  // trace items as they come, so the stream only shows those.
  void hand_out(StreamItems& items) {
    for (const auto& [kind, payload] : items) emit(kind, payload, kind != "general_skill_trace");
    items.clear();
  }
  // Fixed text in 8-character pieces, each paced.
  void emit_text_chunks(std::string_view text);
};

}  // namespace quorvia::core
