// What the content streams of a PDF page would make the reader build, counted for the content scan as the streams
// decode: the bytes of their content, the bytes they show as text, and the forms they draw by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/common/pdf_content_scan.h"
#include "app/common/pdf_stream_decoders.h"

namespace quorvia::doctext::pdf {

// The cost of a page, a form or a content stream.
struct Tally {
  std::uint64_t content = 0;
  std::uint64_t shown = 0;
  bool over = false;  // past a limit, or not measurable
};

// Adds `times` the cost `more`, saturating.
void add(Tally& into, const Tally& more, std::uint64_t times = 1);

bool past(const Tally& t, const PdfPageBudget& budget);

// Reads content-stream operators as they inflate: what strings (and comments) hold counts as shown, inline image
// data only as content, and the forms drawn by name are collected.
class ContentCounter : public Sink {
 public:
  ContentCounter(const PdfPageBudget& budget, std::uint64_t& scanned) : budget_(budget), scanned_(scanned) {}

  bool put(const unsigned char* p, std::size_t n) override;
  void finish() override;

  Tally tally;
  std::map<std::string, std::uint64_t> drawn;  // form name -> times drawn

 private:
  enum class State { kNormal, kComment, kString, kLess, kHex, kImage };

  void step(unsigned char c);
  void step_hex(unsigned char c);
  // Inline image data ends at the first "EI" between white space (or a delimiter after it).
  void step_image(unsigned char c);
  void normal(unsigned char c);
  void end_token();

  const PdfPageBudget& budget_;
  std::uint64_t& scanned_;
  State state_ = State::kNormal;
  int depth_ = 0;
  bool escaped_ = false;
  int image_ = 0;
  std::string token_;
  bool long_token_ = false;
  std::string name_;
  bool long_name_ = false;
};

}  // namespace quorvia::doctext::pdf
