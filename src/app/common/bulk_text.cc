#include "app/common/bulk_text.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "app/common/encoding.h"

namespace quorvia::json {

namespace {

// The characters a large member's string takes as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> plain_characters() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[c] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kPlain = plain_characters();

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char simple_escape(int c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a PieceSource byte by byte across its pieces.
class Cursor {
 public:
  explicit Cursor(const PieceSource& source) {
    pieces_.reserve(source.count());
    for (std::size_t i = 0; i < source.count(); ++i) pieces_.push_back(source.piece(i));
    skip_empty_pieces();
  }

  bool at_end() const { return p_ >= pieces_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(pieces_[p_][o_]); }
  void advance() {
    if (++o_ >= pieces_[p_].size()) {
      ++p_;
      o_ = 0;
      skip_empty_pieces();
    }
  }
  bool take(int c) {
    if (peek() != c) return false;
    advance();
    return true;
  }
  void skip_blanks() {
    while (is_blank(peek())) advance();
  }
  std::size_t piece() const { return p_; }
  std::size_t offset() const { return o_; }

  // Past the plain characters of a large string, a piece at a time.
  void skip_plain() {
    while (!at_end()) {
      const std::string_view piece = pieces_[p_];
      std::size_t i = o_;
      while (i < piece.size() && kPlain[static_cast<unsigned char>(piece[i])]) ++i;
      if (i < piece.size()) {
        o_ = i;
        return;
      }
      ++p_;
      o_ = 0;
      skip_empty_pieces();
    }
  }

 private:
  void skip_empty_pieces() {
    while (p_ < pieces_.size() && pieces_[p_].empty()) ++p_;
  }

  std::vector<std::string_view> pieces_;
  std::size_t p_ = 0;
  std::size_t o_ = 0;
};

// Copies a string from its opening quote through its closing one as written; false when the body ends first.
bool copy_string(Cursor& in, std::string& out) {
  out += '"';
  in.advance();
  for (;;) {
    const int c = in.peek();
    if (c < 0) return false;
    out += static_cast<char>(c);
    in.advance();
    if (c == '"') return true;
    if (c == '\\') {
      if (in.peek() < 0) return false;
      out += static_cast<char>(in.peek());
      in.advance();
    }
  }
}

// Copies one value as written: a string, a nested array or object to its matching bracket (strings in it
// skipped whole), or a literal or number up to the next delimiter. Whether it is valid JSON is the parse's to say.
bool copy_value(Cursor& in, std::string& out) {
  std::size_t depth = 0;
  for (;;) {
    const int c = in.peek();
    if (c < 0) return false;
    if (c == '"') {
      if (!copy_string(in, out)) return false;
      if (depth == 0) return true;
      continue;
    }
    if (depth == 0 && (c == ',' || c == '}' || c == ']' || is_blank(c))) return !out.empty() && out.back() != ':';
    out += static_cast<char>(c);
    in.advance();
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      return true;
    }
  }
}

// A key's characters as written (escapes left as they are); false when the body ends first.
bool read_key(Cursor& in, std::string& key, bool& escaped) {
  in.advance();  // the opening quote
  escaped = false;
  for (;;) {
    const int c = in.peek();
    if (c < 0) return false;
    in.advance();
    if (c == '"') return true;
    key += static_cast<char>(c);
    if (c == '\\') {
      escaped = true;
      if (in.peek() < 0) return false;
      key += static_cast<char>(in.peek());
      in.advance();
    }
  }
}

// The large member's string from after its opening quote to its closing quote; nullopt for a character this
// reading leaves to the ordinary parse (a raw control character, a byte beyond ASCII, an escape of a character
// beyond U+007F, a malformed escape) or an unterminated string.
std::optional<PieceSpan> scan_large_string(Cursor& in) {
  in.advance();  // the opening quote
  PieceSpan span;
  span.first_piece = in.piece();
  span.first_offset = in.offset();
  for (;;) {
    in.skip_plain();
    const int c = in.peek();
    if (c == '"') {
      span.end_piece = in.piece();
      span.end_offset = in.offset();
      in.advance();
      return span;
    }
    if (c != '\\') return std::nullopt;
    span.escaped = true;
    in.advance();
    const int e = in.peek();
    if (e < 0) return std::nullopt;
    in.advance();
    if (simple_escape(e) != 0) continue;
    if (e != 'u') return std::nullopt;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(in.peek());
      if (digit < 0) return std::nullopt;
      code = code * 16 + digit;
      in.advance();
    }
    if (code >= 0x80) return std::nullopt;
  }
}

// Resolves the escapes of a large member's characters as they come, across pieces.
class Unescaper {
 public:
  // Appends the characters of `chars` to `out`, escapes resolved (they were checked by the scan).
  void feed(std::string_view chars, std::string& out) {
    for (const char ch : chars) {
      const int c = static_cast<unsigned char>(ch);
      if (hex_left_ > 0) {
        code_ = code_ * 16 + hex_value(c);
        if (--hex_left_ == 0) out += static_cast<char>(code_);
      } else if (after_backslash_) {
        after_backslash_ = false;
        if (c == 'u') {
          hex_left_ = 4;
          code_ = 0;
        } else {
          out += simple_escape(c);
        }
      } else if (c == '\\') {
        after_backslash_ = true;
      } else {
        out += ch;
      }
    }
  }

 private:
  bool after_backslash_ = false;
  int hex_left_ = 0;
  int code_ = 0;
};

}  // namespace

std::string take_all(PieceSource& source) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < source.count(); ++i) size += source.piece(i).size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < source.count(); ++i) {
    out += source.piece(i);
    source.release_before(i + 1);
  }
  return out;
}

// ---- BulkText ----

BulkText::BulkText(std::shared_ptr<PieceSource> source, PieceSpan span) : source_(std::move(source)), span_(span) {}

BulkText::BulkText(const BulkText& other) : text_(other.text_), span_(other.span_) {
  if (other.source_) throw std::logic_error("a text left in a request body is read once and not copied");
}

BulkText& BulkText::operator=(const BulkText& other) {
  if (this != &other) *this = BulkText(other);
  return *this;
}

bool BulkText::empty() const {
  if (!source_) return text_.empty();
  return span_.first_piece == span_.end_piece && span_.first_offset == span_.end_offset;
}

std::size_t BulkText::held_bytes() const { return source_ ? source_->held_bytes() : text_.capacity(); }

void BulkText::consume(const std::function<bool(std::string_view chars)>& reader) {
  if (!source_) {
    const std::string text = std::exchange(text_, std::string());
    for (std::size_t at = 0; at < text.size(); at += kReadPiece) {
      if (!reader(std::string_view(text).substr(at, kReadPiece))) return;
    }
    return;
  }
  const std::shared_ptr<PieceSource> source = std::exchange(source_, nullptr);
  // What lies before the text was read when the body was scanned, and the rest of it is taken as the text is.
  source->release_before(span_.first_piece);
  Unescaper unescaper;
  std::string resolved;
  bool reading = true;
  for (std::size_t p = span_.first_piece; reading && p <= span_.end_piece && p < source->count(); ++p) {
    const std::string_view piece = source->piece(p);
    const std::size_t from = p == span_.first_piece ? span_.first_offset : 0;
    const std::size_t to = p == span_.end_piece ? span_.end_offset : piece.size();
    const std::string_view chars = piece.substr(from, to - from);
    for (std::size_t at = 0; reading && at < chars.size(); at += kReadPiece) {
      const std::string_view slice = chars.substr(at, kReadPiece);
      if (!span_.escaped) {
        reading = reader(slice);
        continue;
      }
      resolved.clear();
      unescaper.feed(slice, resolved);
      reading = reader(resolved);
    }
    source->release_before(p + 1);
  }
  source->release_before(source->count());
}

std::string BulkText::take() {
  std::string out;
  if (!source_) return std::exchange(text_, std::string());
  consume([&out](std::string_view chars) {
    out += chars;
    return true;
  });
  return out;
}

void TextPieces::release_before(std::size_t i) {
  for (std::size_t j = 0; j < i && j < pieces_.size(); ++j) std::string().swap(pieces_[j]);
}

std::size_t TextPieces::held_bytes() const {
  std::size_t held = 0;
  for (const std::string& piece : pieces_) held += piece.size();
  return held;
}

// ---- base64 ----

namespace {

// Decodes into `sink` until it returns false; false then, and at a fault.
bool decode_into(BulkText& text, const std::function<bool(std::string_view bytes)>& sink) {
  enc::Base64StrictDecoder decoder;
  std::string bytes;
  bool ok = true;
  text.consume([&](std::string_view chars) {
    bytes.clear();
    ok = decoder.update(chars, bytes) && sink(bytes);
    return ok;
  });
  return ok && decoder.finish();
}

}  // namespace

bool decode_base64_strict(BulkText& text, const std::function<void(std::string_view bytes)>& sink) {
  return decode_into(text, [&sink](std::string_view bytes) {
    sink(bytes);
    return true;
  });
}

std::optional<std::string> decode_base64_strict(BulkText& text, std::size_t max_bytes, bool* too_large) {
  std::string out;
  bool over = false;
  // Past the cap the text is still read to its end: a text that is no base64 is told as that, whatever its size.
  const bool ok = decode_into(text, [&](std::string_view bytes) {
    over = over || bytes.size() > max_bytes - out.size();
    if (!over) out += bytes;
    return true;
  });
  if (too_large != nullptr) *too_large = ok && over;
  if (!ok || over) return std::nullopt;
  return out;
}

// ---- the scan of a body ----

std::optional<ScannedObject> scan_object_member(const PieceSource& source, std::string_view name) {
  Cursor in(source);
  ScannedObject out;
  out.rest = "{";
  in.skip_blanks();
  if (!in.take('{')) return std::nullopt;
  in.skip_blanks();
  bool first = true;
  bool seen = false;  // the member
  if (!in.take('}')) {
    for (;;) {
      if (in.peek() != '"') return std::nullopt;
      std::string key;
      bool key_escaped = false;
      if (!read_key(in, key, key_escaped)) return std::nullopt;
      in.skip_blanks();
      if (!in.take(':')) return std::nullopt;
      in.skip_blanks();
      // A key written with escapes may still name the member: the ordinary parse tells.
      if (key_escaped) return std::nullopt;
      if (!first) out.rest += ',';
      first = false;
      out.rest += '"';
      out.rest += key;
      out.rest += "\":";
      if (key == name) {
        if (seen) return std::nullopt;  // the member twice: the parse's rule for duplicates decides
        seen = true;
        if (in.peek() == '"') {
          out.member = scan_large_string(in);
          if (!out.member) return std::nullopt;
          out.rest += "\"\"";
        } else if (!copy_value(in, out.rest)) {
          return std::nullopt;
        }
      } else if (!copy_value(in, out.rest)) {
        return std::nullopt;
      }
      in.skip_blanks();
      if (in.take(',')) {
        in.skip_blanks();
        continue;
      }
      if (in.take('}')) break;
      return std::nullopt;
    }
  }
  in.skip_blanks();
  if (!in.at_end()) return std::nullopt;
  out.rest += '}';
  return out;
}

}  // namespace quorvia::json
