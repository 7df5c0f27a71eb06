// Server-sent events on a streaming response: one frame is the optional "id: ", "event: " and "data: " lines and
// a blank line, nothing added of our own (no comment pings, no retry field).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"

namespace quorvia::http::sse {

inline constexpr std::string_view kContentType = "text/event-stream";

struct Frame {
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::optional<std::string> data;  // a text with line breaks becomes one "data: " line per line
  bool operator==(const Frame&) const = default;
};

// The frame's text: "id: 1\nevent: delta\ndata: {...}\n\n".
std::string format_frame(const Frame& frame);

// Writes one frame; false once the client is gone (nothing more should be written).
bool write_frame(StreamWriter& writer, const Frame& frame);
bool write_event(StreamWriter& writer, std::string_view event, std::string_view data);

// Response headers usual for event streams (Cache-Control: no-cache, X-Accel-Buffering: no) are left to the
// caller; this gives the streaming response with the event-stream content type.
Response stream(StreamProducer producer, int status = 200);

// Splits an event-stream text into frames (for tests and clients): fields "id", "event", "data" (several data
// lines joined with "\n"); comment lines and unknown fields are skipped; a trailing frame without its blank line
// is left out.
std::vector<Frame> parse_frames(std::string_view text);

}  // namespace quorvia::http::sse
