/*
 * Turns uploaded bytes into a ChatAttachmentRead, and turns stored records back into prompt text
 * and image parts. Parsing settles the name and type first, tries image, PDF and text in that
 * order with binary as the rest, cuts what was extracted, and writes the summary last, because the
 * summary reads the final type and text. The context side starts from message metadata, keeps the
 * entries that validate and cuts their text again, since a stored record need not obey the upload
 * limits.
 */
#include "app/session/attachments.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include "app/common/doc_reader.h"
#include "app/common/document_text.h"
#include "app/common/encoding.h"
#include "app/common/ids.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/http/message.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::session {
namespace {

constexpr std::string_view kAttachmentIdPrefix = "file";
constexpr std::string_view kDefaultFilename = "uploaded-file";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPdfFailurePrefix = "PDF 解析失败：";
constexpr std::string_view kNoTextSummary = "未抽取到可直接阅读的文本正文。";
constexpr std::string_view kImageContextLine =
    "图片附件已上传，可在前端消息中查看；如当前模型支持视觉输入，请结合图片内容回答。";
// Delimiter detection sees only this many leading lines, so a table that becomes irregular further
// down is still reported.
constexpr std::size_t kTableSampleLines = 20;
constexpr std::size_t kTableColumnNames = 6;
constexpr std::size_t kJsonKeyNames = 8;

// The comparison is exact and the lists hold lower-case entries, so a caller that wants to ignore
// case lower-cases the value first.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- names and types ---------------------------------------------------------------------------------------

std::string last_path_part(std::string_view filename) {
  // Both separators are cut whatever the platform, so a Windows path ending in \me\notes.txt gives
  // notes.txt.
  const std::size_t cut = filename.find_last_of("/\\");
  if (cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string name = text::trim(filename);
  // A name with nothing behind its last separator, such as "dir/", takes the default.
  return name.empty() ? std::string(kDefaultFilename) : name;
}

// The text after the last point of the lower-cased name, with the point.
std::optional<std::string> extension_of(std::string_view name) {
  const std::string lower = text::to_lower(name);
  const std::size_t point = lower.rfind('.');
  if (point == std::string::npos) return std::nullopt;
  // archive.tar.gz gives .gz, and .profile gives .profile as a whole.
  return lower.substr(point);
}

std::optional<std::string> guess_from_name(std::string_view name) {
  return http::known_content_type(std::filesystem::path(std::string(name)));
}

bool is_supported_image_type(std::string_view type) {
  return contains(kSupportedImageContentTypes, text::ascii_lower(type));
}

bool has_image_extension(const std::optional<std::string>& extension) {
  return extension && contains(kSupportedImageExtensions, *extension);
}

// Covers each entry of kSupportedImageExtensions; an extension added there needs an entry here
// too, or settled_image_type can fall back to the declared type.
std::optional<std::string> image_type_by_ending(const std::optional<std::string>& extension) {
  static const std::map<std::string, std::string, std::less<>> kByEnding = {
      {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".bmp", "image/bmp"}};
  if (!extension) return std::nullopt;
  auto it = kByEnding.find(*extension);
  if (it == kByEnding.end()) return std::nullopt;
  return it->second;
}

struct Detected {
  std::string name;
  std::string type;
  std::optional<std::string> extension;
};

// A declared type is kept as sent, including its case; the name is asked only when the type is
// absent or empty. The name is reduced first, so the guess and the extension both come from the
// stored name.
Detected detect(std::string_view filename, const std::optional<std::string>& content_type) {
  Detected d;
  d.name = last_path_part(filename);
  if (content_type && !content_type->empty()) {
    d.type = *content_type;
  } else {
    d.type = guess_from_name(d.name).value_or(std::string(kOctetStream));
  }
  d.extension = extension_of(d.name);
  return d;
}

// Either sign is enough: photo.jpg sent as application/octet-stream is an image, and so is
// shot.bin sent as IMAGE/PNG.
bool is_image(const Detected& d) { return is_supported_image_type(d.type) || has_image_extension(d.extension); }

// Comparing an empty optional with a string gives false, so a name without a point is judged by
// its type alone.
bool is_pdf(const Detected& d) { return d.extension == ".pdf" || text::ascii_lower(d.type) == "application/pdf"; }

bool is_text(const Detected& d) {
  // Unlike in the image and PDF checks, the type is compared in the case it was sent in, so
  // Application/JSON without a listed extension is not text.
  return (d.extension && contains(kTextExtensions, *d.extension)) || d.type.rfind("text/", 0) == 0 ||
         contains(kTextContentTypes, d.type);
}

// A browser often sends images as application/octet-stream; the name then settles the type.
std::string settled_image_type(const Detected& d) {
  if (is_supported_image_type(d.type)) return d.type;
  if (auto guess = guess_from_name(d.name); guess && is_supported_image_type(*guess)) return *guess;
  // Once is_image holds and the type is not a supported one, the extension must be, so the table
  // has an entry and the declared type is not reached.
  return image_type_by_ending(d.extension).value_or(d.type);
}

// ---- extraction --------------------------------------------------------------------------------------------

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The text of the first pages, or the reader's failure in `error`. Reading stops one character past what an
// attachment keeps, or at a page too heavy to read; `cut` tells that the text is cut.
std::string pdf_text(std::string_view data, std::optional<std::string>& error, bool& cut) {
  try {
    // The extra character tells a text that exactly fills the 24000 kept from one that goes on.
    const doctext::PdfText pdf =
        docreader::read_pdf_pages(data, {.max_pages = kMaxPdfPages, .max_chars = kMaxExtractedTextChars + 1});
    std::vector<std::string> pages;
    for (const std::string& page : pdf.pages) {
      std::string trimmed = text::trim(page);
      // Pages without text are dropped, so they leave no run of blank lines between their
      // neighbours.
      if (!trimmed.empty()) pages.push_back(std::move(trimmed));
    }
    std::string out = text::join(pages, "\n\n");
    cut = pdf.cut;
    // A cut text gets the truncation marker from cut_attachment_text instead of this note. A
    // short-worded document of 40 pages gets the note, naming 40 and 30.
    if (!cut && static_cast<std::size_t>(pdf.page_count) > kMaxPdfPages) {
      out += "\n\n... PDF 共 " + std::to_string(pdf.page_count) + " 页，仅提取前 " + std::to_string(kMaxPdfPages) +
             " 页。";
    }
    return out;
  } catch (const docreader::ReaderFailed& e) {
    // The reader's detail goes only to the log, while the record's error carries what().
    logging::runtime_log().warning("Document reader failed on a PDF attachment (" + std::to_string(data.size()) +
                                   " bytes): " + e.detail());
    error = std::string(kPdfFailurePrefix) + e.what();
    // cut is still false here, so the empty result becomes no text at all instead of a lone
    // truncation marker.
    return {};
  } catch (const std::exception& e) {
    error = std::string(kPdfFailurePrefix) + e.what();
    return {};
  }
}

// ---- summary -----------------------------------------------------------------------------------------------

bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// The lines of a text: each of \n, \r, U+000B, U+000C, U+001C to U+001E, U+0085, U+2028 and U+2029 ends a line
// ("\r\n" counts as one break), and a break at the very end opens no further line.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  // Code points keep breaks such as U+0085 and U+2028 whole, which take several bytes in UTF-8.
  const std::u32string cps = text::to_u32(s);
  std::u32string current;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!is_line_break(cps[i])) {
      current.push_back(cps[i]);
      continue;
    }
    // Skipping the \n makes the pair one break; otherwise each "\r\n" would add an empty line.
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    lines.push_back(text::from_u32(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(text::from_u32(current));
  return lines;
}

// The records of a CSV sample with the delimiter counted outside double quotes; a quoted field may span lines.
std::vector<std::size_t> delimiter_counts(std::string_view sample, char delimiter) {
  std::vector<std::size_t> counts;
  std::size_t count = 0;
  bool quoted = false;
  bool blank = true;
  auto end_record = [&] {
    // Blank records are left out, which hides a trailing line break and the empty record between
    // \r and \n: "a,b\r\n1,2\r\n" gives the comma counts 1 and 1.
    if (!blank) counts.push_back(count);
    count = 0;
    blank = true;
  };
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const char c = sample[i];
    if (c == '"') {
      // A doubled quote inside a field toggles twice and so leaves the state as it was.
      quoted = !quoted;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      end_record();
      continue;
    } else if (!quoted && c == delimiter) {
      ++count;
    }
    // A line of nothing but tabs stays blank, and is skipped, even when the tab is the delimiter.
    if (c != ' ' && c != '\t') blank = false;
  }
  end_record();
  return counts;
}

// The dialect detector: the delimiter that occurs the same non-zero number of times in (nearly) every record of
// the sample. Several that do: the most consistent, then the first of comma, tab, semicolon and "|". JSON
// documents and JSON lines, whose commas are as regular as a table's, are no tables.
std::optional<char> sniff_delimiter(std::string_view sample) {
  constexpr std::array<char, 4> kDelimiters = {',', '\t', ';', '|'};
  constexpr double kMinConsistency = 0.9;
  const std::string start = text::trim(sample);
  if (!start.empty() && (start.front() == '{' || start.front() == '[')) return std::nullopt;
  std::optional<char> best;
  double best_consistency = 0;
  for (char delimiter : kDelimiters) {
    const std::vector<std::size_t> counts = delimiter_counts(sample, delimiter);
    if (counts.empty()) continue;
    std::map<std::size_t, std::size_t> frequency;
    for (std::size_t n : counts) {
      // Records without the delimiter stay out of this map but remain in the divisor below, so
      // they lower the consistency.
      if (n > 0) ++frequency[n];
    }
    std::size_t mode_frequency = 0;
    for (const auto& [n, f] : frequency) mode_frequency = std::max(mode_frequency, f);
    // In a semicolon table with decimal commas, comma counts of 0, 1 and 1 give 2/3, below 0.9,
    // while the semicolon reaches 1. Of 20 records, 18 must agree.
    const double consistency = static_cast<double>(mode_frequency) / static_cast<double>(counts.size());
    // The strict comparison with the best so far lets the earlier delimiter keep a tie.
    if (consistency >= kMinConsistency && consistency > best_consistency) {
      best = delimiter;
      best_consistency = consistency;
    }
  }
  return best;
}

// The fields of the sample's first record, double quotes respected ("" inside quotes is one quote).
std::vector<std::string> first_row(std::string_view sample, char delimiter) {
  // Only a quote at the very start of a field opens quoting; one inside an unquoted field is kept
  // as text. kAfterQuote waits for the next character to tell a closing quote from the first half
  // of a doubled one.
  enum class State { kFieldStart, kUnquoted, kQuoted, kAfterQuote };
  std::vector<std::string> fields;
  std::string field;
  State state = State::kFieldStart;
  for (const char c : sample) {
    const bool line_end = c == '\n' || c == '\r';
    // Comes before the line-end and delimiter tests, because inside quotes both belong to the
    // field.
    if (state == State::kQuoted) {
      if (c == '"') {
        state = State::kAfterQuote;
      } else {
        field += c;
      }
      continue;
    }
    if (state == State::kAfterQuote && c == '"') {
      field += '"';
      state = State::kQuoted;
      continue;
    }
    if (line_end) break;
    if (c == delimiter) {
      fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      field.clear();
      state = State::kFieldStart;
    } else if (state == State::kFieldStart && c == '"') {
      state = State::kQuoted;
    } else {
      field += c;
      state = State::kUnquoted;
    }
  }
  // The last field has no delimiter behind it and is added here.
  fields.push_back(std::move(field));
  return fields;
}

// Gives an empty string when no table is found. The column count is that of the first record and
// includes the fields beyond the six that are named.
std::string table_summary(std::string_view text) {
  std::vector<std::string> lines = split_lines(text);
  if (lines.size() > kTableSampleLines) lines.resize(kTableSampleLines);
  const std::string sample = text::join(lines, "\n");
  if (text::is_blank(sample)) return {};
  const std::optional<char> delimiter = sniff_delimiter(sample);
  if (!delimiter) return {};
  const std::vector<std::string> row = first_row(sample, *delimiter);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < row.size() && i < kTableColumnNames; ++i) names.push_back(text::trim(row[i]));
  return "检测到表格结构，约 " + std::to_string(row.size()) + " 列；前几列：" + text::join(names, ", ") + "。";
}

std::string json_summary(std::string_view text) {
  const std::string trimmed = text::trim(text);
  // The first character rules out scalars and prose before a parse is tried.
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return {};
  // A text cut at the upload limit ends with the marker and is no longer valid JSON, so a long
  // document gets no JSON summary.
  const std::optional<Json> value = json::try_parse(trimmed);
  if (!value) return {};
  if (value->is_object()) {
    std::vector<std::string> keys;
    for (auto it = value->begin(); it != value->end() && keys.size() < kJsonKeyNames; ++it) keys.push_back(it.key());
    return "检测到 JSON 对象，顶层字段：" + text::join(keys, ", ") + "。";
  }
  if (value->is_array()) return "检测到 JSON 数组，元素数量：" + std::to_string(value->size()) + "。";
  return {};
}

// filename, size, content_type and text must be set before the call. The counts describe the
// stored text, marker included: 30000 characters cut at 24000 are reported as 24011.
std::string python_summary(const ChatAttachmentRead& record) {
  std::vector<std::string> parts;
  parts.push_back("文件 " + record.filename + "，" + std::to_string(record.size) + " bytes，MIME " +
                  record.content_type + "。");
  if (!record.text) {
    parts.emplace_back(kNoTextSummary);
    return text::join(parts, " ");
  }
  const std::string& body = *record.text;
  parts.push_back("解析得到 " + std::to_string(text::length(body)) + " 个字符、" +
                  std::to_string(split_lines(body).size()) + " 行、约 " +
                  std::to_string(text::split_whitespace(body).size()) + " 个词。");
  // part is a copy, because the elements of an initializer list are const and cannot be moved
  // from.
  for (std::string part : {table_summary(body), json_summary(body)}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return text::join(parts, " ");
}

// ---- model context -----------------------------------------------------------------------------------------


bool is_vision_image(const ChatAttachmentRead& a) {
  // Tested afresh, because the record may come from message metadata. Name or type alone is
  // enough, but without a data URL there is nothing to send.
  return a.kind == "image" &&
         (has_image_extension(extension_of(a.filename)) || is_supported_image_type(a.content_type)) &&
         text::is_present(a.data_url);
}

// The result refers into metadata or to the static empty list, so metadata must outlive it. The
// value found may be no list; valid_attachments then gives no attachments.
const Json& attachments_of(const Json& metadata) {
  static const Json kNone = Json::array();
  if (!metadata.is_object()) return kNone;
  auto it = metadata.find("attachments");
  return it == metadata.end() ? kNone : *it;
}

}  // namespace

std::string cut_attachment_text(std::string_view value, std::size_t max_chars, bool cut) {
  // The explicit length 1 matters: a view made from "\0" alone would stop at the NUL and be empty.
  // Cleaning comes first, so removed characters do not count towards the limit.
  std::string cleaned = text::trim(text::replace_all(value, std::string_view("\0", 1), ""));
  if (!cut && text::length(cleaned) <= max_chars) return cleaned;
  // The limit is on the kept text; the result can be longer by the 11 characters of the marker.
  return text::rtrim(text::head(cleaned, max_chars)) + std::string(kTruncatedMarker);
}

ChatAttachmentRead parse_chat_attachment(std::string_view filename, const std::optional<std::string>& content_type,
                                         std::string_view data) {
  const Detected d = detect(filename, content_type);
  ChatAttachmentRead record;
  record.id = new_id(kAttachmentIdPrefix);
  record.filename = d.name;
  record.content_type = d.type;
  record.size = static_cast<std::int64_t>(data.size());

  std::optional<std::string> extracted;
  bool cut = false;
  // The order decides mixed cases: a .svg sent as text/xml is an image, and a .pdf sent as
  // text/plain is a PDF.
  if (is_image(d)) {
    record.kind = "image";
    // Must come before the data URL, which embeds this type.
    record.content_type = settled_image_type(d);
    // A larger image keeps its record and preview, but is_vision_image then leaves it out of the
    // model's image parts.
    if (data.size() <= kImageDataUrlLimitBytes) {
      record.data_url = "data:" + record.content_type + ";base64," + enc::base64_encode(data);
    }
    record.preview = std::string(kImagePreview);
  } else if (is_pdf(d)) {
    record.kind = "pdf";
    extracted = pdf_text(data, record.error, cut);
  } else if (is_text(d)) {
    record.kind = "text";
    extracted = doctext::decode_text_bytes(data);
  } else {
    record.kind = "binary";
    record.preview = std::string(kBinaryPreview);
  }
  if (extracted) {
    // A failed PDF arrives as an empty string, which non_empty turns into an absent text and
    // preview.
    record.text = non_empty(cut_attachment_text(*extracted, kMaxExtractedTextChars, cut));
    record.preview = non_empty(cut_attachment_text(*extracted, kMaxPreviewChars, cut));
  }
  record.python_summary = python_summary(record);
  return record;
}

std::vector<ChatAttachmentRead> valid_attachments(const Json& items) {
  std::vector<ChatAttachmentRead> out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    ChatAttachmentRead record;
    std::vector<rec::ValidationIssue> issues;
    // The issues are dropped, so one malformed entry does not cost the message its other
    // attachments.
    if (item.is_object() && rec::from_json(item, record, issues)) out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::string> attachment_context_lines(const std::vector<ChatAttachmentRead>& attachments) {
  std::vector<std::string> lines;
  if (attachments.empty()) return lines;
  lines.emplace_back("上传附件上下文：");
  std::size_t n = 0;
  for (const ChatAttachmentRead& a : attachments) {
    // The number counts validated records, so entries dropped by valid_attachments leave no gap.
    lines.push_back(std::to_string(++n) + ". 文件名：" + a.filename + "；类型：" + a.kind + "/" + a.content_type +
                    "；大小：" + std::to_string(a.size) + " bytes");
    if (text::is_present(a.python_summary)) lines.push_back("Python理解摘要：" + *a.python_summary);
    if (text::is_present(a.text)) {
      lines.emplace_back("可读取正文：");
      // An upload of 24000 characters plus marker is over the limit, loses the marker here and
      // gets it back. A longer text from metadata is brought down to size.
      lines.push_back(cut_attachment_text(*a.text, kMaxExtractedTextChars));
    } else if (text::is_present(a.preview)) {
      // The preview stands in only when there is no text. Parsed images carry a preview too, so
      // the fixed image line below serves image records without one.
      lines.push_back("预览：" + *a.preview);
    } else if (a.kind == "image") {
      lines.emplace_back(kImageContextLine);
    }
  }
  return lines;
}

std::vector<std::string> attachment_context_lines(const Json& attachments) {
  return attachment_context_lines(valid_attachments(attachments));
}

std::string message_content_with_attachment_context(std::string_view content, const Json& metadata) {
  const std::vector<std::string> lines = attachment_context_lines(attachments_of(metadata));
  // Returned untrimmed; blanks around the content go only when context follows.
  if (lines.empty()) return std::string(content);
  std::string head = text::trim(content);
  if (head.empty()) head = std::string(kAttachmentOnlyMessage);
  return head + "\n\n" + text::join(lines, "\n");
}

Json image_payloads_from_attachments(const std::vector<ChatAttachmentRead>& attachments) {
  Json parts = Json::array();
  for (const ChatAttachmentRead& a : attachments) {
    if (!is_vision_image(a)) continue;
    // The data URL can be dereferenced because is_vision_image has tested that it is present.
    Json part = {{"type", "image_url"}, {"image_url", {{"url", *a.data_url}, {"detail", "auto"}}}};
    parts.push_back(std::move(part));
  }
  return parts;
}

Json image_payloads_from_attachments(const Json& attachments) {
  return image_payloads_from_attachments(valid_attachments(attachments));
}

Json message_images_from_metadata(const Json& metadata) {
  // Uses the same lookup and validation as the text context, so a message's images and its lines
  // come from the same records.
  return image_payloads_from_attachments(attachments_of(metadata));
}

}  // namespace quorvia::session
