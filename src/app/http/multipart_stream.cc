/*
 * Parses a multipart body with a small state machine over a buffer that is refilled from the
 * reader. read_multipart_stream() takes the boundary from the content type, and
 * StreamParser::run() then goes from delimiter to part header to content and round again until the
 * closing delimiter, calling the handler on the way. Each delimiter and header is erased from the
 * front of the buffer once read, so the next state starts at position 0. A body that breaks off or
 * a part header that is too long ends in the same HttpError 400.
 */
#include "app/http/multipart_stream.h"

#include <optional>
#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/http/errors.h"

namespace quorvia::http {

namespace {

// Bounds a part's header and also the rest of a delimiter's line: without it, a body that never
// sends the awaited line break would pile up in the buffer.
constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
constexpr std::size_t kPartReadPiece = 256 * 1024;
constexpr std::string_view kInvalid = "Invalid multipart body";

// Being [[noreturn]], it can stand as a plain check: the code after a call may rely on the
// condition it tested.
[[noreturn]] void invalid() { throw HttpError(400, std::string(kInvalid)); }

std::optional<std::string> boundary_of(std::string_view content_type) {
  if (!is_multipart_form(content_type)) return std::nullopt;
  for (const std::string& piece : text::split(content_type, ";")) {
    const std::string item = text::trim(piece);
    const std::size_t eq = item.find('=');
    // Pieces without "=" (the media type itself) are skipped, and the first parameter named
    // boundary, in either case of letters, decides.
    if (eq == std::string::npos || !text::iequals_ascii(text::trim(item.substr(0, eq)), "boundary")) continue;
    std::string value = text::trim(item.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one;
    // boundary="abc" gives abc.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 200) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// One part's header lines read by the buffered parser, so both readers agree on names, file names and types: the
// lines are wrapped as a one-part body with an empty content.
FormPart part_header(std::string_view lines) {
  static const std::string kBoundary = "quorvia-part-header-9f1c2e7a";
  std::string body = "--" + kBoundary + "\r\n";
  body.append(lines);
  // The first two line breaks end the header, the third belongs to the closing delimiter, so the
  // content between them is empty.
  body += "\r\n\r\n\r\n--" + kBoundary + "--\r\n";
  std::vector<FormPart> parts;
  if (!parse_multipart(body, "multipart/form-data; boundary=" + kBoundary, parts) || parts.size() != 1) invalid();
  return parts.front();
}

class StreamParser {
 public:
  StreamParser(BodyReader& reader, std::string boundary, const MultipartStreamHandler& handler)
      : reader_(reader), delimiter_("\r\n--" + std::move(boundary)), handler_(handler) {
    // The first delimiter may stand at the very start of the body: a line break before it makes every delimiter
    // look alike.
    buffer_ = "\r\n";
  }

  void run() {
    enum class State { kPreamble, kAfterDelimiter, kHeader, kContent, kDone } state = State::kPreamble;
    while (state != State::kDone) {
      switch (state) {
        case State::kPreamble: {
          const std::size_t at = buffer_.find(delimiter_);
          if (at == std::string::npos) {
            // The tail that stays may hold the first bytes of a delimiter cut in two by the read;
            // the rest of the preamble is dropped.
            keep_tail(delimiter_.size());
            fill_or_fail();
            break;
          }
          buffer_.erase(0, at + delimiter_.size());
          state = State::kAfterDelimiter;
          break;
        }
        case State::kAfterDelimiter: {
          if (buffer_.size() < 2) {
            fill_or_fail();
            break;
          }
          // Two bytes must be present before this test, since "--" right after the boundary is
          // what tells the closing delimiter from one that opens a part.
          if (buffer_.compare(0, 2, "--") == 0) {
            state = State::kDone;
            break;
          }
          const std::size_t line_end = buffer_.find("\r\n");
          if (line_end == std::string::npos) {
            if (buffer_.size() > kMaxPartHeaderBytes) invalid();
            fill_or_fail();
            break;
          }
          buffer_.erase(0, line_end + 2);
          state = State::kHeader;
          break;
        }
        case State::kHeader: {
          const std::size_t head_end = buffer_.find("\r\n\r\n");
          if (head_end == std::string::npos) {
            if (buffer_.size() > kMaxPartHeaderBytes) invalid();
            fill_or_fail();
            break;
          }
          // Checked again although the end was found: one read can bring far more than the cap,
          // with the end of the header well beyond it.
          if (head_end > kMaxPartHeaderBytes) invalid();
          const FormPart header = part_header(std::string_view(buffer_).substr(0, head_end));
          buffer_.erase(0, head_end + 4);
          if (handler_.begin) handler_.begin(header);
          state = State::kContent;
          break;
        }
        case State::kContent: {
          const std::size_t at = buffer_.find(delimiter_);
          if (at != std::string::npos) {
            emit(std::string_view(buffer_).substr(0, at));
            buffer_.erase(0, at + delimiter_.size());
            if (handler_.end) handler_.end();
            state = State::kAfterDelimiter;
            break;
          }
          // Everything but a possible start of the delimiter goes to the handler now.
          if (buffer_.size() >= delimiter_.size()) {
            // The last delimiter_.size() - 1 bytes may be the start of a delimiter and wait for
            // the next read. With boundary abc the delimiter is 7 bytes long, so of 100 buffered
            // bytes 94 go out and 6 stay.
            const std::size_t safe = buffer_.size() - (delimiter_.size() - 1);
            emit(std::string_view(buffer_).substr(0, safe));
            buffer_.erase(0, safe);
          }
          fill_or_fail();
          break;
        }
        case State::kDone:
          break;
      }
    }
    // Whatever follows the closing delimiter (an epilogue) is read and dropped.
    while (!reader_.read(kPartReadPiece).empty()) {
    }
  }

 private:
  void emit(std::string_view bytes) {
    // Callbacks that are not set are skipped, and an empty part gives begin and end with no data
    // call between them.
    if (!bytes.empty() && handler_.data) handler_.data(bytes);
  }
  void keep_tail(std::size_t n) {
    if (buffer_.size() > n) buffer_.erase(0, buffer_.size() - n);
  }
  void fill_or_fail() {
    const std::string piece = reader_.read(kPartReadPiece);
    // An empty read means the end of the body, and each caller still needs bytes at this point, so
    // the body was cut short.
    if (piece.empty()) invalid();
    buffer_ += piece;
  }

  // The reader and the handler are held by reference and must outlive the parser, which lives only
  // for the run() call below.
  BodyReader& reader_;
  const std::string delimiter_;
  const MultipartStreamHandler& handler_;
  std::string buffer_;
};

}  // namespace

void read_multipart_stream(BodyReader& reader, std::string_view content_type, const MultipartStreamHandler& handler) {
  const std::optional<std::string> boundary = boundary_of(content_type);
  // Refused before a single byte of the body is read.
  if (!boundary) invalid();
  StreamParser(reader, *boundary, handler).run();
}

}  // namespace quorvia::http
