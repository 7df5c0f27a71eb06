#include "app/knowledge/section_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "app/common/regex.h"
#include "app/common/text.h"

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

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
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

// ---- the tree walk ----

struct LevelEntry {
  std::string section_id;
  std::string path;
};

struct OpenSection {
  SectionNode node;
  std::vector<std::string> paragraphs;
  std::size_t chars = 0;  // paragraph lengths, separators not counted
  std::size_t first = 0;
  std::size_t last = 0;
};

class TreeBuilder {
 public:
  void add(std::size_t index, const std::string& paragraph) {
    const std::size_t length = text::length(paragraph);
    if (std::optional<Heading> heading = detect_heading(paragraph)) {
      open_heading(index, std::move(*heading));
    } else if (!open_) {
      open_section(index, 1, std::string(kGroupTitle) + std::to_string(finished_.size() + 1), std::nullopt, "");
    } else if (!open_->paragraphs.empty() && open_->chars + length > SECTION_TARGET_CHARS) {
      continue_section(index);
    }
    open_->paragraphs.push_back(paragraph);
    open_->chars += length;
    open_->last = index;
  }

  std::vector<SectionNode> finish() {
    close();
    return std::move(finished_);
  }

 private:
  void open_heading(std::size_t index, Heading heading) {
    close();
    std::optional<LevelEntry> parent;
    for (const auto& [level, entry] : by_level_) {
      if (level < heading.level) parent = entry;  // the map is ordered: the last lower level is the greatest
    }
    by_level_.erase(by_level_.lower_bound(heading.level), by_level_.end());
    std::optional<std::string> parent_id;
    std::string parent_path;
    if (parent) {
      parent_id = parent->section_id;
      parent_path = parent->path;
    }
    open_section(index, heading.level, std::move(heading.title), std::move(parent_id), parent_path);
    by_level_[heading.level] = LevelEntry{open_->node.section_id, open_->node.path};
  }

  // A continuation shares title, level, parent and path with the section it continues: a sibling, not a child.
  void continue_section(std::size_t index) {
    SectionNode previous = open_->node;
    close();
    open_bare(index, previous.level, previous.title, previous.parent_id, previous.path);
  }

  void open_section(std::size_t index, int level, std::string title, std::optional<std::string> parent_id,
                    const std::string& parent_path) {
    std::string path = parent_id ? parent_path + " / " + title : title;
    open_bare(index, level, std::move(title), std::move(parent_id), std::move(path));
  }

  void open_bare(std::size_t index, std::int64_t level, std::string title, std::optional<std::string> parent_id,
                 std::string path) {
    OpenSection s;
    const std::size_t position = finished_.size() + 1;
    s.node.section_id = "sec_" + std::to_string(position);
    s.node.section_order = static_cast<std::int64_t>(position);
    s.node.level = level;
    s.node.title = std::move(title);
    s.node.parent_id = std::move(parent_id);
    s.node.path = std::move(path);
    s.first = index;
    s.last = index;
    open_ = std::move(s);
  }

  void close() {
    if (!open_) return;
    OpenSection& s = *open_;
    std::vector<std::string> kept;
    for (const std::string& p : s.paragraphs) {
      if (!text::is_blank(p)) kept.push_back(p);
    }
    std::string content = text::trim(text::join(kept, "\n\n"));
    if (content.empty()) content = s.node.title;
    s.node.summary = section_summary(s.node.title, content);
    s.node.anchor_entities = extract_anchor_entities(content);
    s.node.content = std::move(content);
    s.node.source_span.start_paragraph = static_cast<std::int64_t>(s.first);
    s.node.source_span.end_paragraph = static_cast<std::int64_t>(s.last);
    finished_.push_back(std::move(s.node));
    open_.reset();
  }

  std::vector<SectionNode> finished_;
  std::optional<OpenSection> open_;
  std::map<int, LevelEntry> by_level_;
};

// ---- sentences ----

bool is_sentence_mark(char32_t c) {
  switch (c) {
    case U'。':
    case U'！':
    case U'？':
    case U'.':
    case U'!':
    case U'?':
    case U'；':
    case U';':
      return true;
    default:
      return false;
  }
}

// Split after every sentence mark; white space right after a mark is dropped.
std::vector<std::u32string> sentences_of(const std::u32string& u) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (std::size_t i = 0; i < u.size(); ++i) {
    current.push_back(u[i]);
    if (is_sentence_mark(u[i])) {
      out.push_back(std::move(current));
      current.clear();
      while (i + 1 < u.size() && text::is_space(u[i + 1])) ++i;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void push_trimmed(std::vector<std::string>& out, std::u32string_view piece) {
  std::string trimmed = text::trim(text::from_u32(piece));
  if (!trimmed.empty()) out.push_back(std::move(trimmed));
}

}  // namespace

std::string normalize_text(std::string_view raw) {
  std::string unified = text::replace_all(text::replace_all(raw, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines;
  bool previous_blank = false;
  for (const std::string& line : text::split(unified, "\n")) {
    std::string trimmed = text::rtrim(line);
    const bool blank = trimmed.empty();
    if (blank && previous_blank) continue;
    lines.push_back(std::move(trimmed));
    previous_blank = blank;
  }
  return text::trim(text::join(lines, "\n"));
}

std::vector<std::string> paragraph_blocks(std::string_view raw) {
  const std::string normalized = normalize_text(raw);
  std::vector<std::string> blocks;
  if (normalized.empty()) return blocks;
  // Normalised text has its blank lines emptied and their runs collapsed, so "\n\n" is every blank line.
  for (const std::string& block : text::split(normalized, "\n\n")) {
    std::string trimmed = text::trim(block);
    if (!trimmed.empty()) blocks.push_back(std::move(trimmed));
  }
  if (blocks.size() > 1) return blocks;
  std::vector<std::string> lines;
  for (const std::string& line : text::split(normalized, "\n")) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

std::optional<Heading> detect_heading(std::string_view raw) {
  const std::string paragraph = text::trim(raw);
  if (auto m = markdown_heading().find(paragraph)) {
    return Heading{static_cast<int>(m->str(1).size()), text::trim(m->str(2))};
  }
  if (auto m = chapter_heading().find(paragraph)) {
    std::string title = text::trim(m->str(1));
    return Heading{1, title.empty() ? paragraph : title};
  }
  if (auto m = numbered_heading().find(paragraph)) {
    const std::string numbers = m->str(1);
    const int level = 1 + static_cast<int>(std::count(numbers.begin(), numbers.end(), '.'));
    return Heading{level, text::trim(m->str(2))};
  }
  if (starts_with(paragraph, "#") ||
      (text::length(paragraph) <= 48 && (ends_with(paragraph, "：") || ends_with(paragraph, ":")))) {
    return Heading{2, strip_chars(paragraph, U"#：:", true)};
  }
  return std::nullopt;
}

std::vector<SectionNode> build_section_nodes(std::string_view text) {
  TreeBuilder builder;
  const std::vector<std::string> paragraphs = paragraph_blocks(text);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) builder.add(i, paragraphs[i]);
  return builder.finish();
}

std::size_t paragraph_count(std::string_view text) { return paragraph_blocks(text).size(); }

DocumentCard build_document_card(std::string_view title, std::string_view filename, std::string_view file_type,
                                 std::string_view text, const std::vector<SectionNode>& section_nodes) {
  DocumentCard card;
  card.title = std::string(title);
  card.filename = std::string(filename);
  card.file_type = std::string(file_type);
  std::vector<std::string> summaries;
  for (std::size_t i = 0; i < section_nodes.size() && i < kCardSummaryNodes; ++i) {
    summaries.push_back(section_nodes[i].summary);
  }
  std::string joined = text::join(summaries, "\n");
  card.summary = summarize_text(joined.empty() ? text : std::string_view(joined), kCardSummaryChars);
  for (std::size_t i = 0; i < section_nodes.size() && i < kCardOutlineNodes; ++i) {
    const SectionNode& n = section_nodes[i];
    card.outline.push_back(OutlineItem{n.section_id, n.title, n.path, n.level, n.summary});
  }
  for (const SectionNode& n : section_nodes) {
    if (card.applicable_scenarios.size() >= kCardScenarios) break;
    if (!n.title.empty()) card.applicable_scenarios.push_back(n.title);
  }
  std::vector<std::string> entities = extract_anchor_entities(text::head(text, kCardEntityTextChars));
  if (entities.size() > kCardEntities) entities.resize(kCardEntities);
  card.key_entities = std::move(entities);
  card.char_count = static_cast<std::int64_t>(text::length(text));
  card.section_count = static_cast<std::int64_t>(section_nodes.size());
  return card;
}

std::string summarize_text(std::string_view raw, std::size_t limit) {
  const std::u32string u = text::to_u32(text::collapse_whitespace(raw));
  if (u.size() <= limit) return text::from_u32(u);
  const std::u32string_view window = std::u32string_view(u).substr(0, limit);
  const std::size_t half = limit / 2;
  std::size_t cut = window.rfind(U'。');
  if (cut == std::u32string_view::npos || cut < half) {
    cut = window.rfind(U'；');
    if (cut == std::u32string_view::npos || cut < half) cut = limit;
  }
  return text::trim(text::from_u32(window.substr(0, cut))) + "...";
}

std::string section_summary(std::string_view title, std::string_view content) {
  std::string summary = summarize_text(content, kSectionSummaryChars);
  const std::string trimmed_title = text::trim(title);
  if (!trimmed_title.empty() && summary.find(trimmed_title) == std::string::npos) {
    return text::head(trimmed_title + "：" + summary, kSectionSummaryWithTitleChars);
  }
  return summary;
}

std::vector<std::string> extract_anchor_entities(std::string_view text) {
  static const Regex ascii_word(R"([A-Za-z][A-Za-z0-9_.:/\-]{2,})");
  static const Regex ideographs(R"([\x{4e00}-\x{9fff}]{2,12})");
  static const Regex dotted_number(R"(\d+(?:\.\d+)+)");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Regex* re : {&ascii_word, &ideographs, &dotted_number}) {
    for (const RegexMatch& m : re->find_all(text)) {
      std::string entity = strip_chars(m.str(), U".,，。；;：:()（）[]【】", false);
      if (text::length(entity) < 2 || !seen.insert(entity).second) continue;
      out.push_back(std::move(entity));
      if (out.size() >= kMaxAnchorEntities) return out;
    }
  }
  return out;
}

std::vector<std::string> hard_split_text(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  const std::u32string u = text::to_u32(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < u.size(); i += limit) push_trimmed(out, std::u32string_view(u).substr(i, limit));
  return out;
}

std::vector<std::string> split_large_paragraph(std::string_view text, std::size_t limit) {
  const std::u32string u = text::to_u32(text);
  if (u.size() <= limit) {
    if (text::is_blank(text)) return {};
    return {std::string(text)};
  }
  const std::vector<std::u32string> sentences = sentences_of(u);
  if (sentences.size() <= 1) return hard_split_text(text, limit);
  std::vector<std::string> out;
  std::u32string current;
  for (const std::u32string& sentence : sentences) {
    if (sentence.size() > limit) {
      push_trimmed(out, current);
      current.clear();
      for (std::string& piece : hard_split_text(text::from_u32(sentence), limit)) out.push_back(std::move(piece));
    } else if (current.size() + sentence.size() > limit) {
      push_trimmed(out, current);
      current = sentence;
    } else {
      current += sentence;
    }
  }
  push_trimmed(out, current);
  return out;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_length = 0;
  auto close = [&] {
    std::string trimmed = text::trim(current);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
    current.clear();
    current_length = 0;
  };
  for (const std::string& paragraph : paragraph_blocks(text)) {
    for (std::string& piece : split_large_paragraph(paragraph, limit)) {
      const std::size_t length = text::length(piece);
      if (current_length + 2 + length > limit) close();
      if (current.empty()) {
        current = std::move(piece);
        current_length = length;
      } else {
        current += "\n\n";
        current += piece;
        current_length += 2 + length;
      }
    }
  }
  close();
  return chunks;
}

}  // namespace quorvia::knowledge
