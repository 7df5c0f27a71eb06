// Counting what the content streams of a PDF page show, for the content scan.
#include "app/common/pdf_content_counter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "app/common/pdf_lexer.h"

namespace quorvia::doctext::pdf {
namespace {

constexpr std::size_t kMaxNamesPerStream = 4096;  // distinct forms one content stream draws
constexpr std::size_t kMaxTokenBytes = 256;

// Comparing with UINT64_MAX - b avoids the sum that would wrap before it could be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

void add(Tally& into, const Tally& more, std::uint64_t times) {
  into.content = saturating_add(into.content, saturating_mul(more.content, times));
  into.shown = saturating_add(into.shown, saturating_mul(more.shown, times));
  // The flag carries over even when `times` is 0.
  into.over = into.over || more.over;
}

bool past(const Tally& t, const PdfPageBudget& budget) {
  // The limits are inclusive: a cost equal to the budget is not past it.
  return t.over || t.content > budget.content_bytes || t.shown > budget.shown_bytes;
}

bool ContentCounter::put(const unsigned char* p, std::size_t n) {
  // The total is held by reference, so counters given the same variable share one scan limit. The
  // whole chunk is charged before any byte is read.
  scanned_ = saturating_add(scanned_, n);
  if (scanned_ > budget_.scan_bytes) tally.over = true;
  for (std::size_t i = 0; i < n && !tally.over; ++i) step(p[i]);
  if (past(tally, budget_)) tally.over = true;
  return !tally.over;
}

// A token is otherwise ended by the byte after it, so a closing "Do" at the end of a stream is
// counted only here. Name and state survive, since one counter may read several streams in turn.
void ContentCounter::finish() { end_token(); }

void ContentCounter::step(unsigned char c) {
  ++tally.content;
  switch (state_) {
    case State::kNormal:
      normal(c);
      return;
    case State::kComment:
      ++tally.shown;
      if (c == '\n' || c == '\r') state_ = State::kNormal;
      return;
    case State::kString:
      ++tally.shown;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '(') {
        // Nested parentheses belong to the string: "(a(b)c)" takes the depth through 1, 2, 1 and
        // 0, and only the last ")" ends it.
        ++depth_;
      } else if (c == ')' && --depth_ == 0) {
        state_ = State::kNormal;
      }
      return;
    case State::kLess:
      if (c == '<') {
        state_ = State::kNormal;  // a dictionary opens
      } else {
        state_ = State::kHex;
        step_hex(c);
      }
      return;
    case State::kHex:
      step_hex(c);
      return;
    case State::kImage:
      step_image(c);  // image data is painted, not shown as text
      return;
  }
}

void ContentCounter::step_hex(unsigned char c) {
  ++tally.shown;
  if (c == '>') state_ = State::kNormal;
}

void ContentCounter::step_image(unsigned char c) {
  // The value is how much of the end mark has matched: 0 nothing, 1 white space, 2 "E", 3 "EI". A
  // mismatch on white space returns to 1, as that byte may begin the real mark.
  switch (image_) {
    case 0:
      if (is_white(c)) image_ = 1;
      return;
    case 1:
      image_ = c == 'E' ? 2 : is_white(c) ? 1 : 0;
      return;
    case 2:
      image_ = c == 'I' ? 3 : is_white(c) ? 1 : 0;
      return;
    default:
      if (is_white(c) || is_delim(c)) {
        state_ = State::kNormal;
        image_ = 0;
        // The byte after "EI" may open a string or a name, so it is read again as normal content.
        // Calling normal() and not step() avoids counting it twice.
        normal(c);
      } else {
        image_ = 0;
      }
  }
}

void ContentCounter::normal(unsigned char c) {
  if (is_regular(c)) {
    if (token_.size() < kMaxTokenBytes) {
      token_ += static_cast<char>(c);
    } else {
      long_token_ = true;
    }
    return;
  }
  // The pending token must be settled first, because the "/" case below overwrites token_.
  end_token();
  switch (c) {
    case '%':
      state_ = State::kComment;
      break;
    case '(':
      state_ = State::kString;
      depth_ = 1;
      break;
    case '<':
      state_ = State::kLess;
      break;
    case '/':
      token_ = "/";
      break;
    default:
      break;
  }
}

void ContentCounter::end_token() {
  if (token_.empty()) return;
  std::string token = std::move(token_);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  token_.clear();
  const bool was_long = long_token_;
  long_token_ = false;
  if (token[0] == '/') {
    name_ = token.substr(1);
    long_name_ = was_long;
    return;
  }
  const char first = token[0];
  // Numbers are operands and leave the name in place; other operators clear it below. In "/F1 12
  // Tf", the name lasts past 12 and is dropped at Tf.
  if (is_digit(static_cast<unsigned char>(first)) || first == '+' || first == '-' || first == '.') return;
  if (token == "Do") {
    // A cut name could stand for several forms, and a new name beyond the cap cannot be recorded,
    // so both count as past the limit. Names already in the map still count when it is full.
    if (long_name_ || (drawn.size() >= kMaxNamesPerStream && !drawn.count(name_))) {
      tally.over = true;
    } else if (!name_.empty()) {
      ++drawn[name_];
    }
  } else if (token == "ID") {
    state_ = State::kImage;
    image_ = 0;
  }
  name_.clear();
  long_name_ = false;
}

}  // namespace quorvia::doctext::pdf
