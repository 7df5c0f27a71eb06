/*
 * Turns an uploaded skill file into UTF-8 text. extract_skill_file_text decodes the base64 content
 * under a size limit, hands the bytes to the reader chosen by the file extension and refuses a
 * blank result. Word files of the docx kind go through docreader on that path, while
 * extract_docx_text does the unzipping and the walk over the XML itself. Input that can't be used
 * leaves as an HttpError by way of refuse.
 */
#include "app/skills/skill_file_text.h"

#include <optional>
#include <vector>

#include "app/common/doc_reader.h"
#include "app/common/document_text.h"
#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/word_xml.h"
#include "app/common/zip_reader.h"
#include "app/http/errors.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::skills {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
// A Word upload is at most 5 MiB; its main part may inflate to far more, but not without bound.
constexpr zip::ZipLimits kDocxLimits{
    .max_total_bytes = 64ull << 20, .max_entry_bytes = 32ull << 20, .max_entries = 10000};

// Being noreturn, it lets callers use a value right after its check and lets
// extract_uploaded_skill_file end without a return.
[[noreturn]] void refuse(int status, std::string_view detail) { throw http::HttpError(status, std::string(detail)); }

// Every paragraph in document order, each with the runs of all its descendants (a nested paragraph's text is
// part of both), in one read: the text of a run goes to every paragraph open around it. Elements outside the
// main Word namespace add nothing but are read through.
class ParagraphTexts {
 public:
  // The callbacks capture `this`, so the object must stay in place until the read is over.
  wordxml::Handler handler() {
    return {.enter = [this](const wordxml::Element& e) { return enter(e); },
            .leave = [this](const wordxml::Element& e) { leave(e); },
            .text = [this](const wordxml::Element& parent, std::string_view text) {
              if (in_word(parent) && parent.local_name == "t") add(text);
            }};
  }
  // Moves the list out, so the object is spent afterwards; callers must write std::move(reader).
  std::vector<std::string> paragraphs() && { return std::move(paragraphs_); }

 private:
  static bool in_word(const wordxml::Element& e) { return e.namespace_uri == wordxml::kMainNamespace; }

  wordxml::Visit enter(const wordxml::Element& e) {
    if (!in_word(e)) return wordxml::Visit::kChildren;
    if (e.local_name == "p") {
      // The size before the insertion is the new paragraph's index. Indexes are kept because
      // growing paragraphs_ may move its strings and would leave pointers dangling.
      open_.push_back(paragraphs_.size());
      paragraphs_.emplace_back();
      return wordxml::Visit::kChildren;
    }
    piece_.clear();
    // When this returns no visit, the element is not a mark with its own rule, and its children
    // are read as usual.
    const std::optional<wordxml::Visit> run = wordxml::append_run_mark(e, piece_);
    add(piece_);
    return run.value_or(wordxml::Visit::kChildren);
  }

  void leave(const wordxml::Element& e) {
    if (!in_word(e) || e.local_name != "p") return;
    std::string& text = paragraphs_[open_.back()];
    text = text::trim(text);
    // A last paragraph that stayed empty holds no place for a later one.
    if (text.empty() && open_.back() + 1 == paragraphs_.size()) paragraphs_.pop_back();
    open_.pop_back();
  }

  void add(std::string_view piece) {
    if (piece.empty() || open_.empty()) return;
    // Counts every copy: 10 bytes inside two nested paragraphs add 20. Deep nesting therefore
    // can't multiply a small text past the limit, and the check comes before the copying.
    kept_ += piece.size() * open_.size();
    if (kept_ > kMaxSkillFileTextBytes) refuse(413, "File is too large");
    for (const std::size_t index : open_) paragraphs_[index] += piece;
  }

  std::vector<std::string> paragraphs_;
  std::vector<std::size_t> open_;  // indexes into paragraphs_, outermost first
  // Bytes added so far over all paragraphs; trimming does not lower it.
  std::size_t kept_ = 0;
  std::string piece_;
};

// Tab (9), line feed (10) and carriage return (13) are left out, since the caller treats them as
// blanks and line breaks.
bool is_legacy_control(char32_t cp) { return cp <= 8 || cp == 11 || cp == 12 || (cp >= 14 && cp <= 31); }

}  // namespace

// The order matters: UTF-8 text can often be read as GB18030 too, giving wrong characters, so
// UTF-8 is tried first. If neither fits, the invalid bytes are dropped, so this step does not
// refuse a file.
std::string decode_skill_text_bytes(std::string_view bytes) {
  if (auto utf8 = doctext::decode_utf8(bytes)) return std::move(*utf8);
  if (auto gb = doctext::decode_gb18030(bytes)) return std::move(*gb);
  return text::drop_invalid_utf8(bytes);
}

std::string extract_docx_text(std::string_view bytes) {
  std::optional<std::string> xml;
  try {
    zip::ZipReader archive{std::string(bytes), kDocxLimits};
    xml = archive.read(kDocumentPart);
  } catch (const zip::ZipError&) {
    refuse(400, "Invalid docx file");
  }
  if (!xml) refuse(400, "Invalid docx file");
  ParagraphTexts reader;
  const wordxml::ReadStatus status = wordxml::read(*xml, reader.handler());
  if (status == wordxml::ReadStatus::kTooComplex) refuse(400, docreader::kDocumentTooComplex);
  if (status != wordxml::ReadStatus::kRead) refuse(400, "Invalid docx xml");
  std::vector<std::string> paragraphs = std::move(reader).paragraphs();
  // Empty paragraphs are removed before joining, so the text has no blank lines from them.
  std::erase_if(paragraphs, [](const std::string& p) { return p.empty(); });
  return text::join(paragraphs, "\n");
}

std::string docx_text_in_child(std::string_view bytes) {
  docreader::Reply reply;
  try {
    reply = docreader::run("skill-docx", {}, bytes);
  } catch (const docreader::ReaderFailed& e) {
    // The detail goes to the log only; the user gets the general message of the exception.
    logging::runtime_log().warning("Document reader failed on a skill's Word file (" + std::to_string(bytes.size()) +
                                   " bytes): " + e.detail());
    refuse(400, e.what());
  }
  if (docreader::refused(reply)) {
    // A refusal keeps the status the reader chose; 400 stands in when the header holds no integer.
    const Json& status = json::member(reply.header, "status");
    refuse(status.is_number_integer() ? status.get<int>() : 400, docreader::refusal_message(reply));
  }
  return std::move(reply.text);
}

std::string decode_legacy_doc_text(std::string_view bytes) {
  const std::string decoded = decode_skill_text_bytes(bytes);
  // Control runs and blank runs each become one space; then lines are trimmed and empty ones dropped.
  std::string collapsed;
  collapsed.reserve(decoded.size());
  // A run of blanks and control characters: a lone tab or space stays, anything longer is one space.
  std::string run;
  auto end_run = [&] {
    if (run.empty()) return;
    // The \x01 mark never reaches the output: alone it is neither tab nor space, so it becomes a
    // space too. "a", two zero bytes, a tab and "b" give the run \x01 \t and the text "a b".
    collapsed += run.size() == 1 && (run == "\t" || run == " ") ? run : std::string(" ");
    run.clear();
  };
  for (std::size_t i = 0; i < decoded.size();) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 0x80) {
      if (is_legacy_control(b)) {
        if (run.empty() || run.back() != '\x01') run.push_back('\x01');  // one mark per control run
      } else if (b == ' ' || b == '\t') {
        run.push_back(static_cast<char>(b));
      } else {
        // Line breaks come here as well; they end a run and stay in place for the split below.
        end_run();
        collapsed.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    end_run();
    // The lead byte gives the length of the character, which relies on `decoded` being valid
    // UTF-8.
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    collapsed.append(decoded, i, len);
    i += len;
  }
  end_run();
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    line.clear();
  };
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < collapsed.size() && collapsed[i + 1] == '\n') ++i;
      flush();
    } else {
      line.push_back(c);
    }
  }
  // The last line may have no break after it.
  flush();
  return text::join(lines, "\n");
}

std::string extract_uploaded_skill_file(std::string_view filename, std::string_view bytes) {
  const std::string lower = text::to_lower(filename);
  const std::size_t dot = lower.rfind('.');
  // Only the part after the last dot counts, in lower case: "a.b.DOCX" gives "docx". A name
  // without a dot, or ending in one, gives an empty extension and is refused.
  const std::string extension = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
  if (extension == "md" || extension == "txt") return decode_skill_text_bytes(bytes);
  if (extension == "docx") return docx_text_in_child(bytes);
  if (extension == "doc") return decode_legacy_doc_text(bytes);
  refuse(400, "Unsupported file type");
}

std::string extract_skill_file_text(std::string_view filename, json::BulkText& content_base64) {
  bool too_large = false;
  std::optional<std::string> bytes = json::decode_base64_strict(content_base64, kMaxSkillFileBytes, &too_large);
  // The flag tells oversized content (413) from malformed base64 (400); past both checks `bytes`
  // holds a value.
  if (!bytes && !too_large) refuse(400, "Invalid file content");
  if (too_large) refuse(413, "File is too large");
  std::string text = extract_uploaded_skill_file(filename, *bytes);
  if (text::is_blank(text)) refuse(400, "No readable text found in file");
  return text;
}

}  // namespace quorvia::skills
