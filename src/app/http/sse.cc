/*
 * Converts between Frame values and event-stream text. On the way out, write_event builds a Frame,
 * write_frame formats it and hands it to the StreamWriter in one write; parse_frames reads frames
 * back from buffered text. Both directions split with lines_of, so line breaks inside data come
 * back as "\n".
 */
#include "app/http/sse.h"

namespace quorvia::http::sse {

namespace {

// The lines of a text split at "\r\n", "\r" and "\n", as event-stream readers split them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Runs even with nothing left, so the result is never empty, which the pop_back in parse_frames
  // needs: "a\n" gives "a" and "".
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::string format_frame(const Frame& frame) {
  std::string out;
  if (frame.id) out += "id: " + *frame.id + "\n";
  if (frame.event) out += "event: " + *frame.event + "\n";
  if (frame.data) {
    // Each line needs its own prefix, since a blank line inside the data would otherwise end the
    // frame early.
    for (std::string_view line : lines_of(*frame.data)) {
      out += "data: ";
      out += line;
      out += "\n";
    }
  }
  out += "\n";
  return out;
}

bool write_frame(StreamWriter& writer, const Frame& frame) { return writer.write(format_frame(frame)); }

bool write_event(StreamWriter& writer, std::string_view event, std::string_view data) {
  return write_frame(writer, Frame{std::nullopt, std::string(event), std::string(data)});
}

Response stream(StreamProducer producer, int status) {
  return Response::streaming(std::move(producer), std::string(kContentType), status);
}

std::vector<Frame> parse_frames(std::string_view text) {
  std::vector<Frame> frames;
  Frame current;
  bool any = false;
  std::vector<std::string_view> lines = lines_of(text);
  // The piece after the last line break is an unfinished line.
  lines.pop_back();
  for (std::string_view line : lines) {
    if (line.empty()) {
      // Blank lines in a row or comment-only blocks add no frame; one still open when the text
      // ends is dropped.
      if (any) frames.push_back(current);
      current = Frame{};
      any = false;
      continue;
    }
    if (line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "id") {
      current.id = std::string(value);
    } else if (field == "event") {
      current.event = std::string(value);
    } else if (field == "data") {
      // Testing the optional, not its text, keeps an empty first line: "data:" then "data: x"
      // gives "\nx".
      current.data = current.data ? *current.data + "\n" + std::string(value) : std::string(value);
    } else {
      continue;
    }
    any = true;
  }
  return frames;
}

}  // namespace quorvia::http::sse
