#include "app/knowledge/section_tree.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/knowledge/parallel_work.h"

namespace quorvia::knowledge {
namespace {

constexpr std::string_view kGroupTitle = "段落组 ";
constexpr std::size_t kSectionSummaryChars = 260;
constexpr std::size_t kSectionSummaryWithTitleChars = 320;
constexpr std::size_t kMaxAnchorEntities = 40;
constexpr std::size_t kCardSummaryChars = 520;
constexpr std::size_t kCardSummaryNodes = 12;
constexpr std::size_t kCardOutlineNodes = 60;
constexpr std::size_t kCardScenarios = 8;
constexpr std::size_t kCardEntities = 24;
constexpr std::size_t kCardEntityTextChars = 12000;
// Below this much text the work of a document stays on its own thread (starting threads would cost more).
constexpr std::size_t kSpreadTextBytes = 256 * 1024;

bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool finishes_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Strips every leading and trailing character of `chars` (and white space when asked).
std::string strip_chars(std::string_view s, std::u32string_view chars, bool and_space) {
  std::u32string u = text::to_u32(s);
  auto strippable = [&](char32_t c) {
    return chars.find(c) != std::u32string_view::npos || (and_space && text::is_space(c));
  };
  std::size_t begin = 0, end = u.size();
  while (begin < end && strippable(u[begin])) ++begin;
  while (end > begin && strippable(u[end - 1])) --end;
  return text::from_u32(std::u32string_view(u).substr(begin, end - begin));
}

// ---- headings ----

const Regex& markdown_heading() {
  static const Regex re(R"(^(#{1,6})\s+([^\n]+)\z)");
  return re;
}
const Regex& chapter_heading() {
  static const Regex re(R"(^第[一二三四五六七八九十百千万0-9]+[章节篇部分]\s*[：:\-、]?\s*([^\n]*)\z)");
  return re;
}
const Regex& numbered_heading() {
  static const Regex re(R"(^(\d+(?:\.\d+){0,4})[、.\s]+([^\n]{2,80})\z)");
  return re;
}

unsigned char byte_at(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

// A valid three-byte character in U+3000..U+9FFF at pos (CJK punctuation, kana, ideographs): none of them is a
// decimal digit, and only U+3000 is white space.
bool cjk_block_at(std::string_view s, std::size_t pos) {
  const unsigned char b = byte_at(s, pos);
  return b >= 0xE3 && b <= 0xE9 && text::valid_char_length(s, pos) == 3;
}

// Whether the paragraph can start a Markdown, chapter or numbered heading at all: those need "#", "第" or a
// digit (the patterns' \d takes every decimal digit of Unicode), so most body paragraphs are ruled out by their
// first character without running the patterns.
bool may_start_pattern_heading(std::string_view p) {
  const unsigned char b = byte_at(p, 0);
  if (b < 0x80) return b == '#' || (b >= '0' && b <= '9');
  return !cjk_block_at(p, 0) || begins_with(p, "第");
}

// The Markdown heading of the common shape read without the pattern: one to six "#", spaces or tabs, then a
// character that is surely no white space to either the pattern or the trimming, and one valid line. nullopt
// when the paragraph has another shape (the pattern decides then).
std::optional<Heading> plain_markdown_heading(std::string_view p) {
  std::size_t hashes = 0;
  while (hashes < p.size() && p[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  std::size_t pos = hashes;
  while (pos < p.size() && (p[pos] == ' ' || p[pos] == '\t')) ++pos;
  if (pos == hashes || pos == p.size()) return std::nullopt;
  const unsigned char b = byte_at(p, pos);
  const bool surely_text = (b >= 0x21 && b <= 0x7E) || (cjk_block_at(p, pos) && p.substr(pos, 3) != "\u3000");
  if (!surely_text) return std::nullopt;
  const std::string_view title = p.substr(pos);
  if (title.find('\n') != std::string_view::npos || !text::is_valid_utf8(title)) return std::nullopt;
  return Heading{static_cast<int>(hashes), text::trim(title)};
}

// The heading rules of detect_heading on a paragraph that is trimmed already.
std::optional<Heading> heading_of_trimmed(std::string_view paragraph) {
  if (paragraph.empty()) return std::nullopt;
  if (may_start_pattern_heading(paragraph)) {
    if (paragraph[0] == '#') {
      if (std::optional<Heading> h = plain_markdown_heading(paragraph)) return h;
    }
    if (auto m = markdown_heading().find(paragraph)) {
      return Heading{static_cast<int>(m->str(1).size()), text::trim(m->str(2))};
    }
    if (auto m = chapter_heading().find(paragraph)) {
      std::string title = text::trim(m->str(1));
      return Heading{1, title.empty() ? std::string(paragraph) : title};
    }
    if (auto m = numbered_heading().find(paragraph)) {
      const std::string numbers = m->str(1);
      const int level = 1 + static_cast<int>(std::count(numbers.begin(), numbers.end(), '.'));
      return Heading{level, text::trim(m->str(2))};
    }
  }
  if (begins_with(paragraph, "#") ||
      ((finishes_with(paragraph, "：") || finishes_with(paragraph, ":")) && text::length(paragraph) <= 48)) {
    return Heading{2, strip_chars(paragraph, U"#：:", true)};
  }
  return std::nullopt;
}

// ---- paragraphs ----

// The blocks of paragraph_blocks as views into the normalised text.
std::vector<std::string_view> block_views(std::string_view normalized) {
  std::vector<std::string_view> blocks;
  if (normalized.empty()) return blocks;
  auto collect = [&](std::string_view sep) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t hit = normalized.find(sep, start);
      const std::size_t end = hit == std::string_view::npos ? normalized.size() : hit;
      const std::string_view trimmed = text::trim_view(normalized.substr(start, end - start));
      if (!trimmed.empty()) blocks.push_back(trimmed);
      if (hit == std::string_view::npos) break;
      start = hit + sep.size();
    }
  };
  // Normalised text has its blank lines emptied and their runs collapsed, so "\n\n" is every blank line.
  collect("\n\n");
  if (blocks.size() > 1) return blocks;
  blocks.clear();
  collect("\n");
  return blocks;
}

// ---- the tree walk ----

struct LevelEntry {
  int level;
  std::string section_id;
  std::string path;
};

struct OpenSection {
  SectionNode node;
  std::size_t first = 0;
  std::size_t last = 0;
};

// The paragraphs first..last joined by a blank line. They are trimmed and not blank, so the join needs no trimming.
std::string joined_paragraphs(const std::vector<std::string_view>& paragraphs, std::size_t first, std::size_t last) {
  std::size_t bytes = 0;
  for (std::size_t i = first; i <= last; ++i) bytes += paragraphs[i].size() + 2;
  std::string content;
  content.reserve(bytes);
  for (std::size_t i = first; i <= last; ++i) {
    if (!content.empty()) content += "\n\n";
    content += paragraphs[i];
  }
  return content;
}

class TreeBuilder {
 public:
  // Whether a paragraph that is no heading continues the open section in a new node.
  static bool overflows(std::size_t open_chars, std::size_t length) {
    return open_chars + length > kSectionTargetChars;
  }

  void reserve(std::size_t sections) { finished_.reserve(sections); }

  // `length` is the paragraph's length, `heading` what detect_heading finds in it.
  void add(std::size_t index, std::size_t length, std::optional<Heading> heading) {
    if (heading) {
      open_heading(index, std::move(*heading));
    } else if (!open_) {
      open_section(index, 1, std::string(kGroupTitle) + std::to_string(finished_.size() + 1), std::nullopt, "");
    } else if (paragraphs_ > 0 && overflows(chars_, length)) {
      continue_section(index);
    }
    ++paragraphs_;
    chars_ += length;
    open_->last = index;
  }

  std::vector<SectionNode> finish() {
    close();
    return std::move(finished_);
  }

 private:
  void open_heading(std::size_t index, Heading heading) {
    close();
    // The open levels are kept in ascending order: the parent is the last one below the heading's level, and
    // the heading closes every level from its own on.
    std::size_t keep = 0;
    while (keep < by_level_.size() && by_level_[keep].level < heading.level) ++keep;
    std::optional<std::string> parent_id;
    std::string parent_path;
    if (keep > 0) {
      parent_id = by_level_[keep - 1].section_id;
      parent_path = by_level_[keep - 1].path;
    }
    by_level_.resize(keep);
    const int level = heading.level;
    open_section(index, level, std::move(heading.title), std::move(parent_id), parent_path);
    by_level_.push_back(LevelEntry{.level = level, .section_id = open_->node.section_id, .path = open_->node.path});
  }

  // A continuation shares title, level, parent and path with the section it continues: a sibling, not a child.
  void continue_section(std::size_t index) {
    const std::int64_t level = open_->node.level;
    std::string title = open_->node.title;
    std::optional<std::string> parent_id = open_->node.parent_id;
    std::string path = open_->node.path;
    close();
    open_bare(index, level, std::move(title), std::move(parent_id), std::move(path));
  }

  void open_section(std::size_t index, int level, std::string title, std::optional<std::string> parent_id,
                    const std::string& parent_path) {
    std::string path = parent_id ? parent_path + " / " + title : title;
    open_bare(index, level, std::move(title), std::move(parent_id), std::move(path));
  }

  void open_bare(std::size_t index, std::int64_t level, std::string title, std::optional<std::string> parent_id,
                 std::string path) {
    OpenSection& s = open_.emplace();
    const std::size_t position = finished_.size() + 1;
    s.node.section_id = "sec_" + std::to_string(position);
    s.node.section_order = static_cast<std::int64_t>(position);
    s.node.level = level;
    s.node.title = std::move(title);
    s.node.parent_id = std::move(parent_id);
    s.node.path = std::move(path);
    s.first = index;
    s.last = index;
  }

  void close() {
    if (!open_) return;
    OpenSection& s = *open_;
    // Its content is joined later (joined_paragraphs) from the paragraphs first..last, which are all its own.
    s.node.source_span.start_paragraph = static_cast<std::int64_t>(s.first);
    s.node.source_span.end_paragraph = static_cast<std::int64_t>(s.last);
    finished_.push_back(std::move(s.node));
    open_.reset();
    paragraphs_ = 0;
    chars_ = 0;
  }

  std::vector<SectionNode> finished_;
  std::optional<OpenSection> open_;
  // The open section's paragraphs so far and their length (separators not counted).
  std::size_t paragraphs_ = 0;
  std::size_t chars_ = 0;
  std::vector<LevelEntry> by_level_;
};

// ---- sentences and pieces (on valid UTF-8) ----

// s as valid UTF-8: s itself when it is valid, else a copy in `storage` with every invalid byte as U+FFFD.
// Decoding either gives the same code points, which is all the splitting looks at.
std::string_view valid_utf8(std::string_view s, std::string& storage) {
  if (text::is_valid_utf8(s)) return s;
  storage = text::sanitize_utf8(s);
  return storage;
}

// Byte length of a character of valid UTF-8 from its first byte.
std::size_t char_bytes(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Byte length of the sentence mark (。！？；.!?;) at pos of valid text, 0 when the character there is none.
std::size_t sentence_mark_at(std::string_view s, std::size_t pos) {
  const unsigned char b = byte_at(s, pos);
  if (b < 0x80) return b == '.' || b == '!' || b == '?' || b == ';' ? 1 : 0;
  if (pos + 3 > s.size()) return 0;
  const unsigned char b1 = byte_at(s, pos + 1), b2 = byte_at(s, pos + 2);
  if (b == 0xE3) return b1 == 0x80 && b2 == 0x82 ? 3 : 0;                              // U+3002
  if (b == 0xEF && b1 == 0xBC) return b2 == 0x81 || b2 == 0x9F || b2 == 0x9B ? 3 : 0;  // U+FF01, FF1F, FF1B
  return 0;
}

struct Sentence {
  std::string_view text;
  std::size_t chars;
};

// Split after every sentence mark; white space right after a mark is dropped.
std::vector<Sentence> sentences_of(std::string_view v) {
  std::vector<Sentence> out;
  std::size_t start = 0, pos = 0, chars = 0;
  while (pos < v.size()) {
    const std::size_t mark = sentence_mark_at(v, pos);
    pos += mark != 0 ? mark : char_bytes(byte_at(v, pos));
    ++chars;
    if (mark != 0) {
      out.push_back(Sentence{v.substr(start, pos - start), chars});
      chars = 0;
      while (pos < v.size()) {
        const std::size_t blank = text::space_length_at(v, pos);
        if (blank == 0) break;
        pos += blank;
      }
      start = pos;
    }
  }
  if (start < v.size()) out.push_back(Sentence{v.substr(start), chars});
  return out;
}

// Cuts of `limit` characters of valid text, each trimmed, empty ones left out.
void hard_split_valid(std::string_view v, std::size_t limit, std::vector<std::string>& out) {
  limit = std::max<std::size_t>(limit, 1);
  for (std::size_t pos = 0; pos < v.size();) {
    const std::size_t end = pos + text::offset_after_chars(v.substr(pos), limit);
    const std::string_view piece = text::trim_view(v.substr(pos, end - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = end;
  }
}

// The pieces of split_large_paragraph, each handed to emit(piece, its length in characters).
template <class Emit>
void large_paragraph_pieces(std::string_view text, std::size_t limit, Emit&& emit) {
  const std::size_t chars = text::length(text);
  if (chars <= limit) {
    if (!text::is_blank(text)) emit(text, chars);
    return;
  }
  std::string storage;
  const std::string_view v = valid_utf8(text, storage);
  const std::vector<Sentence> sentences = sentences_of(v);
  std::vector<std::string> pieces;
  if (sentences.size() <= 1) {
    hard_split_valid(v, limit, pieces);
  } else {
    std::string current;
    std::size_t current_chars = 0;
    auto push_current = [&] {
      const std::string_view trimmed = text::trim_view(current);
      if (!trimmed.empty()) pieces.emplace_back(trimmed);
    };
    for (const Sentence& sentence : sentences) {
      if (sentence.chars > limit) {
        push_current();
        current.clear();
        current_chars = 0;
        hard_split_valid(sentence.text, limit, pieces);
      } else if (current_chars + sentence.chars > limit) {
        push_current();
        current.assign(sentence.text);
        current_chars = sentence.chars;
      } else {
        current += sentence.text;
        current_chars += sentence.chars;
      }
    }
    push_current();
  }
  for (const std::string& piece : pieces) emit(std::string_view(piece), text::length(piece));
}

// ---- anchor entities ----

// A valid ideograph (text::is_cjk) at pos; every one of them is three bytes long.
bool ideograph_at(std::string_view s, std::size_t pos) {
  if (text::valid_char_length(s, pos) != 3) return false;
  const char32_t cp = (static_cast<char32_t>(byte_at(s, pos) & 0x0F) << 12) |
                      (static_cast<char32_t>(byte_at(s, pos + 1) & 0x3F) << 6) | (byte_at(s, pos + 2) & 0x3F);
  return text::is_cjk(cp);
}

// Whether some "." of the text has a character on each side that may be a decimal digit (an ASCII one, or any
// character outside ASCII and U+3000..U+9FFF): without one the dotted-number pattern cannot match.
bool may_hold_dotted_number(std::string_view s) {
  for (std::size_t dot = s.find('.'); dot != std::string_view::npos; dot = s.find('.', dot + 1)) {
    if (dot == 0 || dot + 1 >= s.size()) continue;
    const unsigned char before = byte_at(s, dot - 1), after = byte_at(s, dot + 1);
    const bool digit_before = before < 0x80 ? before >= '0' && before <= '9' : !(dot >= 3 && cjk_block_at(s, dot - 3));
    if (!digit_before) continue;
    const bool digit_after = after < 0x80 ? after >= '0' && after <= '9' : !cjk_block_at(s, dot + 1);
    if (digit_after) return true;
  }
  return false;
}

// The first distinct entities of one kind, at most kMaxAnchorEntities, as views. A key of each entry's size and
// edge bytes makes the look-up for repeats cheap; equal keys are compared in full.
class EntitySet {
 public:
  bool full() const { return count_ >= kMaxAnchorEntities; }
  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const { return items_[i]; }

  void add(std::string_view entity) {
    if (full()) return;
    const std::uint64_t hash = key(entity);
    for (std::size_t i = 0; i < count_; ++i) {
      if (hashes_[i] == hash && items_[i] == entity) return;
    }
    hashes_[count_] = hash;
    items_[count_++] = entity;
  }

 private:
  static std::uint64_t key(std::string_view e) {
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = std::min<std::size_t>(e.size(), 8);
    std::memcpy(&head, e.data(), n);
    std::memcpy(&tail, e.data() + e.size() - n, n);
    return (head ^ (tail * 0x9E3779B97F4A7C15ull)) + e.size();
  }

  std::array<std::string_view, kMaxAnchorEntities> items_;
  std::array<std::uint64_t, kMaxAnchorEntities> hashes_;
  std::size_t count_ = 0;
};

constexpr unsigned char kWordStart = 1, kWordInner = 2;
// ASCII letters start a word; letters, digits and _ . : / - continue it.
constexpr std::array<unsigned char, 256> kWordByte = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = kWordStart | kWordInner;
  for (int c = '0'; c <= '9'; ++c) t[c] = kWordInner;
  for (char c : std::string_view("_.:/-")) t[static_cast<unsigned char>(c)] = kWordInner;
  return t;
}();

// ---- normalisation ----

// The lines of raw as normalize_text keeps them ("\r\n", "\r" and "\n" all end one): each without its trailing
// white space, a blank one only when the line before was not blank. keep(line, first) gets each (a view into
// raw) and returns false to stop. The whole is trimmed after the join.
template <class Keep>
void kept_lines(std::string_view raw, Keep&& keep) {
  bool previous_blank = false, first = true;
  const char* data = raw.data();
  const std::size_t n = raw.size();
  const bool has_cr = n > 0 && std::memchr(data, '\r', n) != nullptr;  // most texts have "\n" line ends only
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = n;
    if (pos < n) {
      const void* nl = std::memchr(data + pos, '\n', n - pos);
      end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
      if (const void* cr = has_cr ? std::memchr(data + pos, '\r', end - pos) : nullptr) {
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
      }
    }
    const std::string_view line = text::rtrim_view(raw.substr(pos, end - pos));
    const bool blank = line.empty();
    if (!(blank && previous_blank)) {
      if (!keep(line, first)) return;
      first = false;
      previous_blank = blank;
    }
    if (end >= n) return;
    pos = end + (data[end] == '\r' && end + 1 < n && data[end + 1] == '\n' ? 2 : 1);
  }
}

// Trims without a second buffer: a large text is not copied for the blank lines at its ends.
void trim_in_place(std::string& s) {
  const std::string_view trimmed = text::trim_view(s);
  if (trimmed.size() == s.size()) return;
  const std::size_t begin = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - s.data());
  s.resize(begin + trimmed.size());
  s.erase(0, begin);
}

// The normalised text: raw itself when normalising leaves it as it is (the text of a document and its sections
// are), else its normalised copy in `storage`.
std::string_view normalized_view(std::string_view raw, std::string& storage) {
  bool same = true;
  std::size_t at = 0;  // how much of raw the kept lines reproduce so far
  kept_lines(raw, [&](std::string_view line, bool first) {
    if (!first) {
      if (at >= raw.size() || raw[at] != '\n') return same = false;
      ++at;
    }
    if (line.data() != raw.data() + at) return same = false;
    at += line.size();
    return true;
  });
  if (same && at == raw.size() && text::trim_view(raw).size() == raw.size()) return raw;
  storage = normalize_text(raw);
  return storage;
}

}  // namespace

std::string normalize_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  kept_lines(raw, [&out](std::string_view line, bool first) {
    if (!first) out += '\n';
    out += line;
    return true;
  });
  trim_in_place(out);
  return out;
}

void normalize_text_in_place(std::string& buffer) {
  // Every kept line moves to where the text written so far ends, which never lies past the line itself; the
  // scan reads only what lies after it.
  std::size_t written = 0;
  kept_lines(buffer, [&](std::string_view line, bool first) {
    if (!first) buffer[written++] = '\n';
    if (line.data() != buffer.data() + written) std::memmove(buffer.data() + written, line.data(), line.size());
    written += line.size();
    return true;
  });
  buffer.resize(written);
  trim_in_place(buffer);
}

std::vector<std::string> paragraph_blocks(std::string_view raw) {
  std::string storage;
  const std::vector<std::string_view> views = block_views(normalized_view(raw, storage));
  return std::vector<std::string>(views.begin(), views.end());
}

std::optional<Heading> detect_heading(std::string_view raw) { return heading_of_trimmed(text::trim_view(raw)); }

std::vector<SectionNode> build_section_nodes(std::string_view text) {
  std::string storage;
  const std::vector<std::string_view> paragraphs = block_views(normalized_view(text, storage));
  // The lengths and headings first, and with them the number of sections, so the list of nodes is allocated
  // once (the text of a large document has tens of thousands).
  std::vector<std::size_t> lengths(paragraphs.size());
  std::vector<std::pair<std::size_t, Heading>> headings;
  std::size_t sections = 0, open_chars = 0;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    lengths[i] = text::length(paragraphs[i]);
    if (std::optional<Heading> heading = heading_of_trimmed(paragraphs[i])) {
      headings.emplace_back(i, std::move(*heading));
      open_chars = 0;
      ++sections;
    } else if (sections == 0 || TreeBuilder::overflows(open_chars, lengths[i])) {
      open_chars = 0;
      ++sections;
    }
    open_chars += lengths[i];
  }
  TreeBuilder builder;
  builder.reserve(sections);
  std::size_t next_heading = 0;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    std::optional<Heading> heading;
    if (next_heading < headings.size() && headings[next_heading].first == i) {
      heading = std::move(headings[next_heading++].second);
    }
    builder.add(i, lengths[i], std::move(heading));
  }
  std::vector<SectionNode> nodes = builder.finish();
  // Each node's content is its own paragraphs, and its summary and anchor entities depend on its own title and
  // content only: a large text's tens of thousands of nodes are joined and summarised on a few threads.
  parallel_for(nodes.size(), text.size() >= kSpreadTextBytes, [&nodes, &paragraphs](std::size_t i) {
    SectionNode& node = nodes[i];
    node.content = joined_paragraphs(paragraphs, static_cast<std::size_t>(node.source_span.start_paragraph),
                                     static_cast<std::size_t>(node.source_span.end_paragraph));
    if (node.content.empty()) node.content = node.title;
    node.summary = section_summary(node.title, node.content);
    node.anchor_entities = extract_anchor_entities(node.content);
  });
  return nodes;
}

DocumentCard build_document_card(std::string_view title, std::string_view filename, std::string_view file_type,
                                 std::string_view text, const std::vector<SectionNode>& section_nodes) {
  DocumentCard card;
  card.title = std::string(title);
  card.filename = std::string(filename);
  card.file_type = std::string(file_type);
  std::string joined;
  for (std::size_t i = 0; i < section_nodes.size() && i < kCardSummaryNodes; ++i) {
    if (i > 0) joined += '\n';
    joined += section_nodes[i].summary;
  }
  card.summary = summarize_text(joined.empty() ? text : std::string_view(joined), kCardSummaryChars);
  for (std::size_t i = 0; i < section_nodes.size() && i < kCardOutlineNodes; ++i) {
    const SectionNode& n = section_nodes[i];
    card.outline.push_back(OutlineItem{
        .section_id = n.section_id, .title = n.title, .path = n.path, .level = n.level, .summary = n.summary});
  }
  for (const SectionNode& n : section_nodes) {
    if (card.applicable_scenarios.size() >= kCardScenarios) break;
    if (!n.title.empty()) card.applicable_scenarios.push_back(n.title);
  }
  std::vector<std::string> entities =
      extract_anchor_entities(text.substr(0, text::offset_after_chars(text, kCardEntityTextChars)));
  if (entities.size() > kCardEntities) entities.resize(kCardEntities);
  card.key_entities = std::move(entities);
  card.char_count = static_cast<std::int64_t>(text::length(text));
  card.section_count = static_cast<std::int64_t>(section_nodes.size());
  return card;
}

std::string summarize_text(std::string_view raw, std::size_t limit) {
  // The text with its white space collapsed is built only as far as the cut needs: `limit` characters, and
  // the sight of one more tells that it is longer. Invalid bytes become U+FFFD, as decoding reads them. The
  // work happens in a buffer of the thread that keeps its room, so the result is allocated once, to size.
  thread_local std::string out;
  out.clear();
  const std::size_t half = limit / 2;
  const std::size_t n = raw.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t chars = 0;
  // Byte offsets in `out` of the last "。" and the last "；" at a character index of at least half the limit.
  std::size_t period = std::string::npos, semicolon = std::string::npos;
  bool pending_blank = false, longer = false;
  for (std::size_t pos = 0; pos < n;) {
    if (const std::size_t blank = text::space_length_at(raw, pos); blank != 0) {
      pending_blank = chars > 0;
      pos += blank;
      continue;
    }
    // A visible character at pos, and the blank before it when there was one.
    if (chars == limit || (pending_blank && chars + 1 == limit)) {
      longer = true;
      break;
    }
    if (pending_blank) {
      out += ' ';
      ++chars;
      pending_blank = false;
    }
    // Valid characters that are neither white space nor "。" or "；" (whose first bytes are E3 and EF) only need
    // counting: they are copied as one run.
    std::size_t end = pos;
    while (end < n && chars < limit) {
      const unsigned char c = bytes[end];
      if (c == 0xE3 || c == 0xEF || text::space_length_at(raw, end) != 0) break;
      const std::size_t len = c < 0x80 ? 1 : text::valid_char_length(raw, end);
      if (len == 0) break;
      end += len;
      ++chars;
    }
    if (end > pos) {
      out.append(raw.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const std::size_t len = text::valid_char_length(raw, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      if (len == 3 && chars >= half) {
        const std::string_view c = raw.substr(pos, 3);
        if (c == "。") {
          period = out.size();
        } else if (c == "；") {
          semicolon = out.size();
        }
      }
      out.append(raw.substr(pos, len));
      pos += len;
    }
    ++chars;
  }
  if (!longer) return std::string(out);
  std::size_t cut = period != std::string::npos ? period : semicolon != std::string::npos ? semicolon : out.size();
  // The only white space left in collapsed text is single blanks between words.
  if (cut > 0 && out[cut - 1] == ' ') --cut;
  std::string summary;
  summary.reserve(cut + 3);
  summary.append(out, 0, cut);
  summary += "...";
  return summary;
}

std::string section_summary(std::string_view title, std::string_view content) {
  std::string summary = summarize_text(content, kSectionSummaryChars);
  const std::string_view trimmed_title = text::trim_view(title);
  if (!trimmed_title.empty() && summary.find(trimmed_title) == std::string::npos) {
    std::string led;
    led.reserve(trimmed_title.size() + 3 + summary.size());
    led += trimmed_title;
    led += "：";
    led += summary;
    const std::size_t cut = text::offset_after_chars(led, kSectionSummaryWithTitleChars);
    led.resize(cut);
    return led;
  }
  return summary;
}

std::vector<std::string> extract_anchor_entities(std::string_view text) {
  // ASCII words first, then ideograph runs, then dotted numbers. No string of one kind can be one of another
  // (they differ in their first character), so repeats are looked for within a kind only; one pass finds the
  // first two kinds, as views into the text.
  EntitySet words, ideographs;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    if (kWordByte[b] & kWordStart) {
      // [A-Za-z][A-Za-z0-9_.:/\-]{2,}; of the edge punctuation only a trailing "." or ":" can occur in one.
      std::size_t j = i + 1;
      while (j < n && (kWordByte[bytes[j]] & kWordInner)) ++j;
      if (j - i >= 3 && !words.full()) {
        std::size_t end = j;
        while (end > i && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
        if (end - i >= 2) {
          words.add(text.substr(i, end - i));
          if (words.full()) break;  // the list is complete with words alone
        }
      }
      i = j;
    } else if (ideograph_at(text, i)) {
      // Runs of ideographs in pieces of 12, a shorter rest kept from 2 on; no edge punctuation is an ideograph.
      std::size_t start = i, run = 0;
      while (i < n && ideograph_at(text, i)) {
        i += 3;
        if (++run == 12) {
          ideographs.add(text.substr(start, i - start));
          start = i;
          run = 0;
        }
      }
      if (run >= 2) ideographs.add(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  std::vector<std::string> out;
  const std::size_t from_ideographs = std::min(ideographs.size(), kMaxAnchorEntities - words.size());
  out.reserve(words.size() + from_ideographs);
  for (std::size_t k = 0; k < words.size(); ++k) out.emplace_back(words[k]);
  for (std::size_t k = 0; k < from_ideographs; ++k) out.emplace_back(ideographs[k]);
  // Dotted numbers start and end with a digit, so nothing is stripped from them either.
  if (out.size() < kMaxAnchorEntities && may_hold_dotted_number(text)) {
    static const Regex dotted_number(R"(\d+(?:\.\d+)+)");
    EntitySet numbers;
    for (const RegexMatch& m : dotted_number.find_all(text)) {
      numbers.add(text.substr(m.start, m.end - m.start));
      if (out.size() + numbers.size() >= kMaxAnchorEntities) break;
    }
    for (std::size_t k = 0; k < numbers.size(); ++k) out.emplace_back(numbers[k]);
  }
  return out;
}

std::vector<std::string> hard_split_text(std::string_view text, std::size_t limit) {
  std::string storage;
  std::vector<std::string> out;
  hard_split_valid(valid_utf8(text, storage), limit, out);
  return out;
}

std::vector<std::string> split_large_paragraph(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  large_paragraph_pieces(text, limit, [&out](std::string_view piece, std::size_t) { out.emplace_back(piece); });
  return out;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_length = 0;
  auto close = [&] {
    const std::string_view trimmed = text::trim_view(current);
    if (trimmed.size() == current.size()) {
      if (!current.empty()) chunks.push_back(std::move(current));
    } else if (!trimmed.empty()) {
      chunks.emplace_back(trimmed);
    }
    current.clear();
    current_length = 0;
  };
  std::string storage;
  for (std::string_view paragraph : block_views(normalized_view(text, storage))) {
    large_paragraph_pieces(paragraph, limit, [&](std::string_view piece, std::size_t length) {
      if (current_length + 2 + length > limit) close();
      if (current.empty()) {
        current.assign(piece);
        current_length = length;
      } else {
        current += "\n\n";
        current += piece;
        current_length += 2 + length;
      }
    });
  }
  close();
  return chunks;
}

}  // namespace quorvia::knowledge
