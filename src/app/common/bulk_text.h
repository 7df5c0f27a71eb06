// A large text member of a JSON body (a file carried as base64) left where the body was received: the body's
// blocks are not joined, no JSON tree holds the text, and each block goes back as soon as the text's characters
// in it have been read. A record declares such a member with the type json::BulkText; the router then reads the
// body's other members as usual and hands the record this member as a view of the received blocks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::json {

// Bytes held as a run of pieces in order (a request body as the blocks it was received in), read once from the
// front: the pieces before a point may be given back while the rest is still read.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  virtual std::size_t count() const = 0;
  // The bytes of piece i; empty once it was given back.
  virtual std::string_view piece(std::size_t i) const = 0;
  // Pieces before `i` are not read again: their memory goes back.
  virtual void release_before(std::size_t i) = 0;
  // The memory the pieces not given back hold.
  virtual std::size_t held_bytes() const = 0;
};

// All the bytes as one text, each piece given back once copied.
std::string take_all(PieceSource& source);

// Where a JSON string's characters (between its quotes, escapes as written) lie in a PieceSource.
struct PieceSpan {
  std::size_t first_piece = 0;
  std::size_t first_offset = 0;
  std::size_t end_piece = 0;   // the piece of the closing quote
  std::size_t end_offset = 0;  // the closing quote's offset in it
  bool escaped = false;        // the characters hold escapes (only of characters below U+0080)
};

// The characters of one large text: a text of its own (a body that was parsed whole, or a value built by the
// program), or a span of a body's pieces. Read once: consume() and the decoders use it up.
class BulkText {
 public:
  // Characters handed to a reader at a time, at most.
  static constexpr std::size_t kReadPiece = 64 * 1024;

  BulkText() = default;
  BulkText(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor): a value like a text
  BulkText(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  BulkText(std::shared_ptr<PieceSource> source, PieceSpan span);
  BulkText(BulkText&&) noexcept = default;
  BulkText& operator=(BulkText&&) noexcept = default;
  // A copy of a text of its own; std::logic_error for a span of a body, whose pieces are read only once.
  BulkText(const BulkText& other);
  BulkText& operator=(const BulkText& other);

  // Whether the text has no characters (a span is looked at without being read).
  bool empty() const;
  // Whether the text lies in a body's pieces: its characters are then printable ASCII (and those its ASCII escapes
  // give).
  bool in_pieces() const { return source_ != nullptr; }
  // Memory held for the text: the pieces not given back yet, or the own text's.
  std::size_t held_bytes() const;

  // Hands the characters (escapes resolved) to `reader` in order, at most kReadPiece at a time, giving back each
  // piece of the source once read; the text is empty afterwards. `reader` returns false to stop early.
  void consume(const std::function<bool(std::string_view chars)>& reader);
  // The characters as one text (for a caller that needs them whole); the text is empty afterwards.
  std::string take();

 private:
  std::string text_;
  std::shared_ptr<PieceSource> source_;
  PieceSpan span_;
};

// Decodes the text as strict base64 (enc::base64_decode_strict's rules) into `sink`, a piece at a time of at most
// about BulkText::kReadPiece bytes, never the whole decoded file at once; the text is used up. False at the first
// fault, when the sink may have had the bytes before it.
bool decode_base64_strict(BulkText& text, const std::function<void(std::string_view bytes)>& sink);
// The same into one text; nullopt when it is no strict base64, or when it is but its bytes pass `max_bytes`
// (`too_large` then tells so, when given; no more than max_bytes are ever held).
std::optional<std::string> decode_base64_strict(BulkText& text, std::size_t max_bytes = std::string::npos,
                                                bool* too_large = nullptr);

// A JSON object read from pieces for one large text member, without building that member's text.
struct ScannedObject {
  // The object's other members as JSON text, each as it was written, with the member (when it was a string)
  // as "" in its place: for the ordinary parse and record reading.
  std::string rest;
  // Where the member's characters lie, when the object has it as a string.
  std::optional<PieceSpan> member;
};

// Reads `source` as one JSON object (white space around allowed) and finds the string member `name`. nullopt when
// the body is of any other shape than this scanner takes, for the ordinary parse to answer: no object, a malformed
// structure, the member twice, or the member's string holding a byte outside printable ASCII or an escape of a
// character beyond U+007F. The values of the other members are copied as written, not validated: `rest` is parsed
// next, and it is valid JSON exactly when the whole body is.
std::optional<ScannedObject> scan_object_member(const PieceSource& source, std::string_view name);

// PieceSource over texts held by the caller (tests, and texts split on purpose).
class TextPieces : public PieceSource {
 public:
  explicit TextPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::size_t count() const override { return pieces_.size(); }
  std::string_view piece(std::size_t i) const override { return pieces_[i]; }
  void release_before(std::size_t i) override;
  std::size_t held_bytes() const override;

 private:
  std::vector<std::string> pieces_;
};

}  // namespace quorvia::json
