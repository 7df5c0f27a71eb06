/*
 * Reads and writes markdown pages with front matter, and generates the pages of an ingested
 * document. Reading splits off the front matter, tries it as bounded YAML, falls back to a
 * line-by-line reading, then fills in defaults and renders the page again, so what is kept has one
 * form. Generation first settles the ids of all pages, because the pages link each other, and then
 * writes the document page, the section pages and the bucket pages from lists that share their
 * indexes. Generated ids, normalized ids and link targets all go through safe_path_segment, so a
 * change there changes which page a link reaches.
 */
#include "app/knowledge/okf_page.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/common/time.h"

namespace quorvia::knowledge {

namespace {

std::string normalized_line_ends(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  // The pair goes first: replacing lone "\r" first would turn each "\r\n" into two line feeds.
  return text::replace_all(text::replace_all(text, "\r\n", "\n"), "\r", "\n");
}

// The page text as a reader takes it: line ends made "\n", trimmed.
std::string page_text(std::string_view content_md) {
  // Without a carriage return there is nothing to rewrite, so the trim works on the view and only
  // the trimmed part is copied.
  if (content_md.find('\r') == std::string_view::npos) return std::string(text::trim_view(content_md));
  return text::trim(normalized_line_ends(content_md));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative, so the comparison needs the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The ASCII blanks of text::is_space.
bool is_ascii_blank(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// safe_path_segment of an ASCII text, byte by byte: the same trim, lower case, ".md" cut, runs and limit.
std::string ascii_safe_path_segment(std::string_view value, std::string_view fallback) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_ascii_blank(value[begin])) ++begin;
  while (end > begin && is_ascii_blank(value[end - 1])) --end;
  // Runs after the trim, so " Guide.MD " loses its extension as well. A value of just ".md"
  // becomes empty and ends in the fallback.
  if (end - begin >= 3 && value[end - 3] == '.' && ascii_lower_char(value[end - 2]) == 'm' &&
      ascii_lower_char(value[end - 1]) == 'd') {
    end -= 3;
  }
  std::string out;
  out.reserve(end - begin);
  // True while the last character written is a dash, so a run of other characters gives a single
  // one: "Hello,  World!.md" becomes "hello-world-" here and "hello-world" once the ends are
  // trimmed.
  bool in_run = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = ascii_lower_char(value[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::size_t start = 0;
  std::size_t stop = out.size();
  while (start < stop && out[start] == '-') ++start;
  while (stop > start && out[stop - 1] == '-') --stop;
  // Nothing but separators, or nothing at all. The fallback is returned as given, neither lowered
  // nor cut, so callers can pass "" to detect this case.
  if (start == stop) return std::string(fallback);
  return out.substr(start, std::min(stop - start, kConceptSegmentMaxChars));
}

// ---- front matter: YAML ------------------------------------------------------------------------------------------

// A whole number written in `digits` (a leading "-" or "+" allowed for base 10); none when it does not fit 64 bits.
std::optional<std::int64_t> whole_number(std::string_view digits, int base = 10) {
  // std::from_chars takes a leading "-" but not a "+".
  if (base == 10 && digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  // The whole text must be consumed, so "12x" gives none rather than 12; an empty text is an error
  // too.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A plain scalar by the YAML 1.2 core schema. Non-finite floats have no JSON form, so they stay text, and numbers
// beyond 64 bits (or beyond a double) are kept as written.
Json core_schema_scalar(const std::string& value) {
  // The empty last alternative makes a plain scalar without text null as well.
  static const Regex null_form("^(?:~|null|Null|NULL|)$");
  static const Regex true_form("^(?:true|True|TRUE)$");
  static const Regex false_form("^(?:false|False|FALSE)$");
  static const Regex decimal_form("^[-+]?[0-9]+$");
  static const Regex octal_form("^0o[0-7]+$");
  static const Regex hex_form("^0x[0-9a-fA-F]+$");
  static const Regex float_form(R"(^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$)");
  if (null_form.full_match(value)) return nullptr;
  if (true_form.full_match(value)) return true;
  if (false_form.full_match(value)) return false;
  const std::string_view view = value;
  std::optional<std::int64_t> integer;
  // Tried before the float form, which also matches bare digits; in the other order "12" would
  // become a double. Leading zeros are still decimal here: "007" is 7.
  if (decimal_form.full_match(value)) {
    integer = whole_number(view);
  } else if (octal_form.full_match(value)) {
    // The two-character prefix is cut off because from_chars does not take it: "0o17" is 15, and
    // "0x1F" in the next branch is 31.
    integer = whole_number(view.substr(2), 8);
  } else if (hex_form.full_match(value)) {
    integer = whole_number(view.substr(2), 16);
  } else if (float_form.full_match(value)) {
    double number = 0;
    // As in whole_number, from_chars would refuse the "+".
    const std::string_view digits = view.starts_with('+') ? view.substr(1) : view;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // "1e400" is out of range for a double and therefore falls through to the text.
    if (error == std::errc() && stop == digits.data() + digits.size() && std::isfinite(number)) return number;
    return value;
  } else {
    return value;
  }
  if (integer) return *integer;
  // Reached when the digits matched a form but did not fit: 9223372036854775808, one above the
  // largest signed 64-bit value, stays text.
  return value;
}

// Converts a YAML tree, whose aliases yaml-cpp shares rather than copies, into JSON, where every reference becomes a
// copy. The copies are counted: a tree past `budget` nodes is given up (nullopt), so a few bytes of nested aliases
// cannot expand into millions of nodes. So is a tree nested deeper than kMaxDepth, which an alias inside its own
// anchor ("&a [*a]") makes without end.
class YamlToJson {
 public:
  // An instance serves one conversion, because the budget is used up and the exhausted mark is
  // never taken back.
  explicit YamlToJson(std::size_t budget) : left_(budget) {}
  static constexpr int kMaxDepth = 64;

  std::optional<Json> convert(const YAML::Node& node) {
    Json out = visit(node);
    // Once exhausted, the tree has nulls and gaps where nodes were not visited, so it is dropped
    // as a whole and never returned in part.
    if (exhausted_) return std::nullopt;
    return out;
  }

 private:
  // Pays for one node. A tree of exactly the budget passes: with 2, the second node leaves 0, and
  // only a third one marks the conversion as exhausted.
  bool take() {
    if (left_ == 0) exhausted_ = true;
    if (exhausted_) return false;
    --left_;
    return true;
  }

  Json visit(const YAML::Node& node, int depth = 0) {
    // Set before take(), which then refuses this node too. The root has depth 0, so the first
    // refused depth is 65.
    if (depth > kMaxDepth) exhausted_ = true;
    if (!take()) return nullptr;
    switch (node.Type()) {
      case YAML::NodeType::Map: {
        Json out = Json::object();
        for (const auto& member : node) {
          // Leaves the loop at once, so giving up does not walk the remaining members of each open
          // level.
          if (exhausted_) break;
          std::string key;
          // Keys are taken by their text without typing, so 1 and "1" are the same key, and the
          // later member replaces the earlier one.
          if (member.first.IsScalar()) {
            key = member.first.Scalar();
          } else {
            // A key that is itself a list or map is written out as YAML, once its nodes are paid for.
            visit(member.first, depth + 1);
            if (exhausted_) break;
            key = YAML::Dump(member.first);
          }
          out[key] = visit(member.second, depth + 1);
        }
        return out;
      }
      case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const auto& item : node) {
          if (exhausted_) break;
          out.push_back(visit(item, depth + 1));
        }
        return out;
      }
      case YAML::NodeType::Scalar:
        // yaml-cpp tags plain scalars "?" and quoted or block ones "!": only plain ones are typed.
        if (node.Tag() == "?") return core_schema_scalar(node.Scalar());
        // A quoted scalar stays text: "12" in quotes is the text, a bare 12 the number.
        return node.Scalar();
      default:
        return nullptr;
    }
  }

  std::size_t left_;
  // Once set it stays set, and each visit() returns null from then on.
  bool exhausted_ = false;
};

// Whether front matter is small and shallow enough to hand to yaml-cpp, which nests its own recursion (and ~140
// bytes of memory) for every bracket before any rule of ours applies: at most kMaxYamlBytes, and flow brackets
// and block levels (indentation steps and "- " items opened on one line) each at most YamlToJson::kMaxDepth
// deep. Quoted strings and comments are skipped; a bracket in a plain scalar counts, which can only send a page to
// the line-by-line reading.
bool yaml_within_bounds(std::string_view text) {
  constexpr std::size_t kMaxYamlBytes = 256 * 1024;
  constexpr std::size_t kMaxDepth = YamlToJson::kMaxDepth;
  if (text.size() > kMaxYamlBytes) return false;
  // Open flow brackets. The count is kept across lines because a flow list or map may span
  // several.
  std::size_t flow = 0;
  std::vector<std::size_t> indents;  // the indentation of each open block level
  std::size_t i = 0;
  while (i < text.size()) {
    // A new line: its indentation and the "- " items it opens.
    std::size_t indent = 0;
    while (i < text.size() && text[i] == ' ') ++indent, ++i;
    // Blank lines and comment lines open no level, and inside brackets the indentation has no
    // block meaning.
    if (i < text.size() && text[i] != '\n' && text[i] != '#' && flow == 0) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      // The levels at or beyond this indentation were closed just above, so the stack stays
      // strictly increasing. Lines indented by 0, 2 and 0 leave [0], then [0, 2], then [0] again.
      indents.push_back(indent);
      std::size_t at = i;
      while (at + 1 < text.size() && text[at] == '-' && text[at + 1] == ' ') {
        // Recorded one past the dash, so an item is deeper than its own line: "- - x" leaves [0,
        // 1, 3]. Only `at` moves ahead; the character scan below still starts from `i`.
        indents.push_back(indent + (at - i) + 1);
        at += 2;
        while (at < text.size() && text[at] == ' ') ++at;
      }
      if (indents.size() > kMaxDepth) return false;
    }
    for (; i < text.size() && text[i] != '\n'; ++i) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        // Runs over line feeds too, since a quoted scalar may span lines. A doubled quote inside
        // single quotes ends one string and starts the next, which skips the same text.
        for (++i; i < text.size() && text[i] != c; ++i) {
          // A backslash escapes only within double quotes; skipping the next character keeps \"
          // from ending the string.
          if (c == '"' && text[i] == '\\') ++i;
        }
        if (i >= text.size()) break;
      } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
        while (i < text.size() && text[i] != '\n') ++i;
        break;
      } else if (c == '[' || c == '{') {
        if (++flow > kMaxDepth) return false;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
    }
    ++i;  // the line feed
  }
  return true;
}

// None covers text out of bounds, a YAML error, a root that is no map (empty text included) and a
// tree over the node limit. The caller then reads the same text line by line.
std::optional<Json> yaml_map(const std::string& text) {
  if (!yaml_within_bounds(text)) return std::nullopt;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return std::nullopt;
    return YamlToJson(kOkfFrontmatterNodeLimit).convert(root);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// ---- front matter: line by line ----------------------------------------------------------------------------------

std::string strip_quote_chars(std::string_view value) {
  // Takes off whole runs of either quote at both ends, matched or not.
  std::size_t start = 0;
  std::size_t end = value.size();
  while (start < end && (value[start] == '"' || value[start] == '\'')) ++start;
  while (end > start && (value[end - 1] == '"' || value[end - 1] == '\'')) --end;
  return std::string(value.substr(start, end - start));
}

Json line_scalar(const std::string& value) {
  // An empty value is an empty text here, whereas the YAML reading makes it null; blank_value
  // treats both as blank.
  if (value.empty()) return "";
  const char first = value.front();
  if (first == '"' || first == '\'' || first == '[' || first == '{') {
    // JSON knows only double quotes, so a value that starts with a single one is rewritten for the
    // attempt: 'a' gives a. For 'it's' the rewritten text does not parse, and stripping the quotes
    // of the original gives it's.
    const std::string candidate = first == '\'' ? text::replace_all(value, "'", "\"") : value;
    if (std::optional<Json> parsed = json::try_parse(candidate)) return *std::move(parsed);
    return strip_quote_chars(value);
  }
  const std::string lowered = text::ascii_lower(value);
  if (lowered == "true") return true;
  if (lowered == "false") return false;
  // Numbers are not typed by this reader, so 12 stays the text "12".
  return value;
}

// Cannot fail: lines without a colon, such as "- item", are dropped, nesting is flattened because
// keys are trimmed, and a repeated key keeps its last value.
Json frontmatter_by_lines(const std::string& text) {
  Json out = Json::object();
  for (const std::string& line : text::split(text, "\n")) {
    if (text::is_blank(line)) continue;
    if (starts_with(text::ltrim(line), "#")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text::trim(std::string_view(line).substr(0, colon));
    if (key.empty()) continue;
    out[key] = line_scalar(text::trim(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

// An absent key arrives here as null from parsed_page, so absent, null and whitespace-only values
// are all given the default.
bool blank_value(const Json& value) { return value.is_null() || text::is_blank(json::value_text(value)); }

// The front-matter lines of render_okf_markdown, each ended by a line break.
void append_frontmatter_lines(std::string& out, const Json& frontmatter) {
  if (!frontmatter.is_object()) return;
  for (auto it = frontmatter.begin(); it != frontmatter.end(); ++it) {
    // Keys are written without quotes, which is why reads_back_from_yaml accepts only the words
    // plain_yaml_key allows.
    out += it.key();
    out += ": ";
    out += json::dump_display(it.value());
    out += '\n';
  }
}

// ---- front matter: known without reading ---------------------------------------------------------------------

// A key that YAML reads as a plain scalar of the same text: an ASCII word.
bool plain_yaml_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits are allowed after the first character: "v2" passes and "2nd" does not. A refusal only
    // costs the full parse.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Text whose JSON form, read as a YAML double-quoted scalar, gives the text back: valid UTF-8 whose only escapes
// are \" and \\, without the characters YAML treats as line breaks, byte-order marks or non-printable ones (C0
// and C1 controls, DEL, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF).
bool text_reads_back_from_yaml(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // Tabs and line feeds are refused here too, because their JSON form needs an escape other
      // than the two allowed.
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    // A nonzero length means the whole character is present, so the lead-byte tests below can read
    // its second and third bytes: C2 starts two bytes, E2 and EF three.
    const std::size_t len = text::valid_char_length(value, i);
    if (len == 0) return false;
    if (c == 0xC2 && p[i + 1] < 0xA0) return false;                                             // U+0080..U+009F
    if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false;  // U+2028, U+2029
    if (c == 0xEF && p[i + 1] == 0xBB && p[i + 2] == 0xBF) return false;                        // U+FEFF
    if (c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return false;  // U+FFFE, U+FFFF
    i += len;
  }
  return true;
}

// A front matter that its rendered lines give back when read as YAML: a non-empty map of plain keys whose values
// are such texts or lists of them.
bool reads_back_from_yaml(const Json& frontmatter) {
  // An empty map is refused because it renders as "---\n---", whose closing mark lies at offset 3,
  // before the offset 4 where parse_okf_markdown starts looking.
  if (!frontmatter.is_object() || frontmatter.empty()) return false;
  for (auto it = frontmatter.begin(); it != frontmatter.end(); ++it) {
    if (!plain_yaml_key(it.key())) return false;
    const Json& value = it.value();
    if (value.is_string()) {
      if (!text_reads_back_from_yaml(value.get_ref<const std::string&>())) return false;
    } else if (value.is_array()) {
      for (const Json& item : value) {
        if (!item.is_string() || !text_reads_back_from_yaml(item.get_ref<const std::string&>())) return false;
      }
    } else {
      // Numbers, booleans, nulls and nested maps take the full parse.
      return false;
    }
  }
  return true;
}

// The parsed page of a read front matter and body: the defaults of `type` and `title` filled in, rendered again.
ParsedOkfDocument parsed_page(std::string_view concept_id, Json frontmatter, std::string body) {
  ParsedOkfDocument parsed;
  // Normalized first, because the default title is made from the last segment of this id:
  // "topics/refund-policy" gives "Refund Policy".
  parsed.concept_id = normalize_concept_id(concept_id);
  if (blank_value(frontmatter.value("type", Json()))) frontmatter["type"] = "Topic";
  if (blank_value(frontmatter.value("title", Json()))) frontmatter["title"] = title_from_concept_id(parsed.concept_id);
  // Must come after the defaults, so the stored text holds them too, and before the moves below,
  // which empty both arguments.
  parsed.content_md = render_okf_markdown(frontmatter, body);
  parsed.frontmatter = std::move(frontmatter);
  parsed.body = std::move(body);
  return parsed;
}

// ---- generated pages ---------------------------------------------------------------------------------------------

std::string file_stem(std::string_view filename) {
  std::string_view name = filename;
  // Both separators count, so Windows paths work as well.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place is part of the name: ".env" stays whole, and "docs/manual.v2.pdf" gives
  // "manual.v2".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

using ConceptIdHeld = std::function<bool(const std::string& concept_id)>;

// Hands out the generated ids of one document: an id held by another document's page, or given earlier in this
// build, takes the first free "-n" on its last segment (kept within the segment's length).
class IdClaims {
 public:
  explicit IdClaims(ConceptIdHeld held = {}) : held_(std::move(held)) {}

  std::string claim(const std::string& wanted) {
    std::string id = wanted;
    // Each try starts again from the wanted id, so the third page asking for "topics/a" gets
    // "topics/a-3" and not "topics/a-2-3".
    for (int n = 2; taken(id); ++n) id = suffixed(wanted, n);
    given_.insert(id);
    return id;
  }

 private:
  // Ids given in this build are checked first, which spares the outside question for them. An
  // empty function means that nothing is held elsewhere.
  bool taken(const std::string& id) const { return given_.count(id) > 0 || (held_ && held_(id)); }

  static std::string suffixed(const std::string& id, int n) {
    const std::size_t slash = id.rfind('/');
    const std::string head = slash == std::string::npos ? "" : id.substr(0, slash + 1);
    const std::string segment = slash == std::string::npos ? id : id.substr(slash + 1);
    const std::string suffix = "-" + std::to_string(n);
    // The base is shortened so that base and suffix together stay within the limit. Dashes left at
    // the end of the cut are removed below, or the id would read "a--2".
    std::string base = text::head(segment, kConceptSegmentMaxChars - suffix.size());
    while (!base.empty() && base.back() == '-') base.pop_back();
    return head + base + suffix;
  }

  ConceptIdHeld held_;
  std::set<std::string> given_;
};

const char* kCitationsHeading = "# Citations";

std::string citations_section(const std::string& document_id) {
  // Written in the shape extract_citations reads back: a level-one heading, then a link with the
  // bracketed number 1.
  return std::string(kCitationsHeading) + "\n\n[1] [Original document](" + document_resource_uri(document_id) + ")";
}

std::string bucket_folder(const std::string& concept_type) {
  if (concept_type == "Playbook") return "playbooks";
  if (concept_type == "Business Rule") return "rules";
  return "topics";
}

std::string bucket_concept_type(const db::KnowledgeBucket& bucket) {
  const std::string given = json::member_text(bucket.metadata_json, "concept_type");
  // An unknown or absent type becomes "Topic", so the folder chosen by bucket_folder and the type
  // on the page agree.
  if (given == "Topic" || given == "Playbook" || given == "Business Rule") return given;
  return "Topic";
}

// The object members of the section tree, in order (the rest is skipped).
std::vector<const Json*> section_node_list(const Json& section_nodes) {
  std::vector<const Json*> out;
  if (!section_nodes.is_array()) return out;
  out.reserve(section_nodes.size());
  for (const Json& node : section_nodes) {
    // Holds pointers into the given JSON, which must outlive the list unchanged. Positions in this
    // list, not in the raw array, are the indexes of the section pages.
    if (node.is_object()) out.push_back(&node);
  }
  return out;
}

// text_member as a view: into the member when it is a string, else into `scratch`.
std::string_view text_member_view(const Json& obj, std::string_view key, std::string& scratch) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get_ref<const std::string&>();
  // The returned view then points into `scratch` and is good only until the next call that writes
  // to the same one.
  scratch = json::value_text(*it);
  return scratch;
}

std::string section_node_id(const Json& node) {
  std::string id = text::trim(json::member_text(node, "section_id"));
  if (!id.empty()) return id;
  // A node without an id is known by its title, and without a usable title as "section". Several
  // such nodes share one node id, and IdClaims keeps their pages apart.
  return safe_path_segment(json::member_text(node, "title"), "section");
}

std::string document_title(const db::KnowledgeDocument& document) {
  // A blank title counts as none. The file name without its extension comes next, and the full
  // name when that leaves nothing.
  if (document.title && !text::is_blank(*document.title)) return text::trim(*document.title);
  const std::string stem = file_stem(document.filename);
  if (!stem.empty()) return stem;
  return document.filename;
}

std::string document_slug(const db::KnowledgeDocument& document) {
  std::string slug = safe_path_segment(document.title.value_or(""), "");
  if (slug.empty()) slug = safe_path_segment(file_stem(document.filename), "");
  if (slug.empty()) slug = safe_path_segment(document.id);
  return slug;
}

std::string document_summary(const db::KnowledgeDocument& document) {
  const Json& metadata = document.metadata_json;
  if (metadata.is_object()) {
    auto card = metadata.find("document_card");
    if (card != metadata.end()) {
      const std::string summary = text::trim(json::member_text(*card, "summary"));
      // The card's summary wins; an empty or blank one falls through to the summary at the top of
      // the metadata.
      if (!summary.empty()) return summary;
    }
  }
  return text::trim(json::member_text(metadata, "summary"));
}

void append_link_line(std::string& out, std::string_view label, std::string_view concept_id) {
  out += "- [";
  out += label;
  out += "](/";
  out += concept_id;
  // No line break is added, so callers can append a summary. The target "/topics/a.md" becomes the
  // id "topics/a" again in normalize_concept_id.
  out += ".md)";
}

// The ids of a document's pages, in the order build_okf_for_document hands them out.
struct PageIds {
  std::string document;
  std::vector<std::string> sections;                   // of the first kOkfSectionPageLimit nodes
  std::map<std::string, std::string> section_by_node;  // node id -> its page id
  std::vector<std::string> buckets;
  // Parallel to `buckets`, and both follow the order of the bucket list they were made from.
  std::vector<std::string> bucket_types;

  std::vector<std::string> all() const {
    std::vector<std::string> out{document};
    out.insert(out.end(), sections.begin(), sections.end());
    out.insert(out.end(), buckets.begin(), buckets.end());
    return out;
  }
};

PageIds claim_page_ids(const db::KnowledgeDocument& document, const std::vector<const Json*>& nodes,
                       const std::vector<db::KnowledgeBucket>& buckets, IdClaims claims) {
  PageIds ids;
  // The order of the claims decides who keeps the plain id when two pages want the same one:
  // document, sections, then buckets. Changing it would rename pages. The section ids are built on
  // the claimed id, suffix included.
  ids.document = claims.claim("sources/" + document_slug(document));
  for (std::size_t i = 0; i < nodes.size() && i < kOkfSectionPageLimit; ++i) {
    const std::string node_id = section_node_id(*nodes[i]);
    const std::string page_id =
        claims.claim(ids.document + "/sections/" + safe_path_segment(text::replace_all(node_id, "_", "-")));
    ids.sections.push_back(page_id);
    // emplace keeps the first page for a repeated node id. The later node still has its own page
    // in `sections`, but links by node id lead to the first.
    ids.section_by_node.emplace(node_id, page_id);
  }
  ids.buckets.reserve(buckets.size());
  ids.bucket_types.reserve(buckets.size());
  for (const db::KnowledgeBucket& bucket : buckets) {
    std::string type = bucket_concept_type(bucket);
    std::string segment = safe_path_segment(bucket.bucket_key, "");
    // The key gives the segment, the title only when the key has no usable character.
    if (segment.empty()) segment = safe_path_segment(bucket.title);
    // Types with different folders cannot collide on the same key; within one folder the second
    // bucket gets "-2".
    ids.buckets.push_back(claims.claim(bucket_folder(type) + "/" + segment));
    ids.bucket_types.push_back(std::move(type));
  }
  return ids;
}

// The ids when nothing is held elsewhere, asked about in one go; only when some are held are they handed out again,
// asking about each suffixed id they then take.
PageIds page_ids(const db::KnowledgeDocument& document, const std::vector<const Json*>& nodes,
                 const std::vector<db::KnowledgeBucket>& buckets, const ConceptIdsHeld& held_elsewhere) {
  PageIds ids = claim_page_ids(document, nodes, buckets, IdClaims());
  if (!held_elsewhere) return ids;
  const std::vector<std::string> wanted = ids.all();
  // One question for the whole batch. If none is held, the ids of the first pass stand.
  const std::set<std::string> held = held_elsewhere(wanted);
  if (held.empty()) return ids;
  const std::set<std::string> asked(wanted.begin(), wanted.end());
  return claim_page_ids(document, nodes, buckets, IdClaims([&](const std::string& id) {
                          // Ids of the first pass are answered from `held`; others are asked one
                          // by one. If "topics/a" is held, "topics/a-2" is a new question unless
                          // the first pass wanted it too. A held document id changes the ids of
                          // its section pages as well.
                          return asked.count(id) > 0 ? held.count(id) > 0 : !held_elsewhere({id}).empty();
                        }));
}

}  // namespace

std::string document_resource_uri(std::string_view document_id) {
  return "varnak://knowledge/documents/" + std::string(document_id);
}

std::string bucket_resource_uri(std::string_view bucket_id) {
  return "varnak://knowledge/buckets/" + std::string(bucket_id);
}

std::string render_okf_markdown(const Json& frontmatter, std::string_view body) {
  // The text starts with "---" and the trimmed body ends with a character that is no blank, so trimming the whole
  // only removes the two line breaks that an empty body leaves after the closing "---".
  const std::string_view trimmed = text::trim_view(body);
  std::string out;
  out.reserve(trimmed.size() + 512);
  out += "---\n";
  append_frontmatter_lines(out, frontmatter);
  out += "---";
  if (!trimmed.empty()) {
    out += "\n\n";
    out += trimmed;
  }
  // The text ends in exactly one line feed, with or without a body.
  out += '\n';
  return out;
}

ParsedOkfDocument parse_okf_markdown(std::string_view concept_id, std::string_view content_md) {
  const std::string text = page_text(content_md);
  std::string_view body = text;
  Json frontmatter = Json::object();
  if (starts_with(text, "---\n")) {
    // The search starts after the opening line and stops at the first later line that begins with
    // "---". If there is none, the whole text is the body and the front matter stays empty.
    const std::size_t end = text.find("\n---", 4);
    if (end != std::string::npos) {
      const std::string matter = text::trim(std::string_view(text).substr(4, end - 4));
      // Steps over the line feed and three dashes. In "---\ntype: X\n---\n\nHi" `end` is 11, the
      // matter is the 7 characters from offset 4, and the body starts at 17 once two line feeds
      // are skipped.
      std::size_t body_start = end + 4;
      while (body_start < text.size() && text[body_start] == '\n') ++body_start;
      body = std::string_view(text).substr(body_start);
      std::optional<Json> as_yaml = yaml_map(matter);
      frontmatter = as_yaml ? *std::move(as_yaml) : frontmatter_by_lines(matter);
    }
  }
  // `body` is a view into the local `text`, so it is copied before returning.
  return parsed_page(concept_id, std::move(frontmatter), std::string(body));
}

ParsedOkfDocument parse_okf_page_item(std::string_view concept_id, const OkfPageItem& item) {
  const std::string_view content = item.content_md;
  // A shortcut that must give what parse_okf_markdown gives. A carriage return rules it out,
  // because the full parse rewrites line ends before it looks for the front matter.
  if (item.frontmatter && content.find('\r') == std::string_view::npos && reads_back_from_yaml(*item.frontmatter)) {
    std::string lead = "---\n";
    append_frontmatter_lines(lead, *item.frontmatter);
    lead += "---";
    // No front-matter line starts with "-" and none holds a line break, so parse_okf_markdown would end the front
    // matter at this closing "---" and read `frontmatter` back from the lines before it.
    if (starts_with(content, lead)) {
      std::size_t body_start = lead.size();
      while (body_start < content.size() && content[body_start] == '\n') ++body_start;
      // Only the end is trimmed, since the content is known to start with "---"; this matches the
      // trim that page_text does on the whole text.
      return parsed_page(concept_id, *item.frontmatter, std::string(text::rtrim_view(content.substr(body_start))));
    }
  }
  return parse_okf_markdown(concept_id, content);
}

std::string okf_page_body(std::string_view content_md) {
  const std::string text = page_text(content_md);
  if (starts_with(text, "---\n")) {
    // Starts at the line feed of the opening line itself, so an empty front matter is cut as well:
    // "---\n---\nbody" gives "body". The front matter is not read, only skipped.
    const std::size_t end = text.find("\n---", 3);
    if (end != std::string::npos) return text::trim(std::string_view(text).substr(end + 4));
  }
  return text;
}

std::string normalize_concept_id(std::string_view value) {
  // Backslashes become slashes before anything is split, so "\Topics\Refund Policy.md" ends as
  // "topics/refund-policy".
  std::string id = text::replace_all(text::trim(value), "\\", "/");
  std::size_t start = 0;
  std::size_t end = id.size();
  while (start < end && id[start] == '/') ++start;
  while (end > start && id[end - 1] == '/') --end;
  id = id.substr(start, end - start);
  if (ends_with(id, ".md")) id.resize(id.size() - 3);
  std::vector<std::string> segments;
  for (const std::string& part : text::split(id, "/")) {
    // Empty parts vanish, so "a//b" is "a/b" and an empty value gives an empty id. A part that has
    // text but no usable character takes safe_path_segment's default instead.
    if (text::is_blank(part)) continue;
    segments.push_back(safe_path_segment(part));
  }
  return text::join(segments, "/");
}

std::string safe_path_segment(std::string_view value, std::string_view fallback) {
  // The byte-wise version must give the same result as the code below, or equal texts could end in
  // different ids. A change to one has to be made in both.
  if (is_ascii(value)) return ascii_safe_path_segment(value, fallback);
  std::string lowered = text::to_lower(text::trim(value));
  if (ends_with(lowered, ".md")) lowered.resize(lowered.size() - 3);
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : text::to_u32(lowered)) {
    // Other letters, accented ones included, count as separators, while CJK characters are kept:
    // "退款 Policy" becomes "退款-policy".
    const bool kept = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || text::is_cjk(cp);
    if (kept) {
      out.push_back(cp);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'-');
      in_run = true;
    }
  }
  std::size_t start = 0;
  std::size_t end = out.size();
  while (start < end && out[start] == U'-') ++start;
  while (end > start && out[end - 1] == U'-') --end;
  // The limit counts code points rather than bytes, so the cut cannot split a character.
  std::u32string segment = out.substr(start, std::min(end - start, kConceptSegmentMaxChars));
  if (segment.empty()) return std::string(fallback);
  return text::from_u32(segment);
}

std::string title_from_concept_id(std::string_view concept_id) {
  const std::size_t slash = concept_id.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? concept_id : concept_id.substr(slash + 1);
  const std::string spaced = text::trim(text::replace_all(last, "-", " "));
  std::string out;
  bool previous_cased = false;
  for (char32_t cp : text::to_u32(spaced)) {
    std::string one;
    text::append_utf8(one, cp);
    const std::string lower = text::to_lower(one);
    const std::string upper = text::to_upper(one);
    // Digits, blanks and CJK characters have no case. They pass unchanged, and the next cased
    // letter is a capital again: "v2beta" gives "V2Beta".
    if (lower == upper) {
      out += one;
      previous_cased = false;
      continue;
    }
    out += previous_cased ? lower : upper;
    previous_cased = true;
  }
  return out;
}

Json extract_links(std::string_view markdown) {
  // The target runs to the first ")". Image links match too, from their "[" on. In "[1]
  // [Original](x)" the "[1]" is no link, because a blank and not "(" follows it.
  static const Regex link(R"(\[([^\]]*)\]\(([^)]*)\))");
  Json out = Json::array();
  for (const RegexMatch& match : link.find_all(markdown)) {
    const std::string target = text::trim(match.str(2));
    if (target.empty()) continue;
    out.push_back(Json{{"label", text::trim(match.str(1))}, {"target", target}});
  }
  return out;
}

Json extract_citations(std::string_view markdown) {
  // Level one only: "## Citations" does not match, since a blank or tab must follow the first "#".
  static const Regex english_heading(R"(^#[ \t]+citations[ \t]*$)", Regex::kIgnoreCase | Regex::kMultiline);
  static const Regex chinese_heading(R"(^#[ \t]+引用[ \t]*$)", Regex::kMultiline);
  static const Regex cited_link(R"((?:\[(\d+)\]\s*)?\[([^\]]*)\]\(([^)]*)\))");
  const std::string text = normalized_line_ends(markdown);
  std::optional<RegexMatch> heading = english_heading.find(text);
  // The Chinese heading is tried only when no English one exists anywhere in the text, even if it
  // stands earlier.
  if (!heading) heading = chinese_heading.find(text);
  Json out = Json::array();
  if (!heading) return out;
  // Runs to the end of the text and not to the next heading, so links in later sections count as
  // citations too.
  const std::string_view section = std::string_view(text).substr(heading->end);
  std::int64_t running = 0;
  for (const RegexMatch& match : cited_link.find_all(section)) {
    // Counts numbered links as well: "[5] [a](x) [b](y)" gives the indexes 5 and 2.
    ++running;
    // A bracketed number beyond 64 bits counts as none.
    std::optional<std::int64_t> number;
    if (match.groups[1]) number = whole_number(*match.groups[1]);
    const std::int64_t index = number.value_or(running);
    out.push_back(Json{{"index", index}, {"label", text::trim(match.str(2))}, {"target", text::trim(match.str(3))}});
  }
  return out;
}

std::string okf_short_summary(std::string_view value, std::size_t limit) {
  const std::string collapsed = text::collapse_whitespace(value);
  if (text::length(collapsed) <= limit) return collapsed;
  // The limit applies before the dots are added, so a shortened text may be three characters
  // longer. With limit 6, "hello world" is cut to "hello ", trimmed and returned as "hello...".
  return text::rtrim(text::head(collapsed, limit)) + "...";
}

std::vector<OkfPageItem> build_okf_for_document(const db::KnowledgeDocument& document, const Json& section_nodes,
                                                const std::vector<db::KnowledgeBucket>& buckets,
                                                const std::set<std::string>& held_elsewhere) {
  // Wraps the set as a question about ids and passes on to the main overload. The set is captured
  // by reference, which suffices because the function is used only during this call.
  return build_okf_for_document(document, section_nodes, buckets,
                                [&held_elsewhere](const std::vector<std::string>& ids) {
                                  std::set<std::string> out;
                                  for (const std::string& id : ids) {
                                    if (held_elsewhere.count(id) > 0) out.insert(id);
                                  }
                                  return out;
                                });
}

Json okf_section_sources(const std::vector<SectionNode>& nodes) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SectionNode& node = nodes[i];
    // Later nodes keep id, title and path, which bucket pages need for their links, and go without
    // the texts that no page would show.
    Json item = Json::object();
    item["section_id"] = node.section_id;
    item["title"] = node.title;
    item["path"] = node.path;
    // The outline of the document page reads the first kOkfOutlineLimit summaries, the section pages more.
    if (i < std::max(kOkfSectionPageLimit, kOkfOutlineLimit)) {
      item["summary"] = node.summary;
      item["content"] = node.content;
    }
    out.push_back(std::move(item));
  }
  return out;
}

bool is_okf_import(const db::KnowledgeDocument& document) {
  // Either mark is enough. The metadata flag must be the boolean true; a text "true" does not
  // count.
  return document.file_type == "okf" || json::member(document.metadata_json, "okf_import") == true;
}

std::vector<OkfPageItem> build_okf_for_document(const db::KnowledgeDocument& document, const Json& section_nodes,
                                                const std::vector<db::KnowledgeBucket>& buckets,
                                                const ConceptIdsHeld& held_elsewhere) {
  // An import gets no generated pages, and the return comes before any id is asked about.
  if (is_okf_import(document)) return {};
  const std::vector<const Json*> nodes = section_node_list(section_nodes);
  // Taken from the stored row and not from the clock, so building twice from the same input gives
  // the same text.
  const std::string timestamp = timefmt::to_iso(document.updated_at);
  const std::string citations = citations_section(document.id);
  const std::string document_resource = document_resource_uri(document.id);

  // Ids first: the document page lists the section and bucket pages, and bucket pages link the section pages.
  const PageIds ids = page_ids(document, nodes, buckets, held_elsewhere);
  const std::string& document_page_id = ids.document;
  const std::vector<std::string>& section_page_ids = ids.sections;
  const std::map<std::string, std::string>& section_page_by_node_id = ids.section_by_node;
  const std::vector<std::string>& bucket_page_ids = ids.buckets;
  const std::vector<std::string>& bucket_types = ids.bucket_types;
  // The first node of each trimmed section id (its path is what a bucket page links with).
  std::unordered_map<std::string, const Json*> node_by_id;
  node_by_id.reserve(nodes.size());
  std::string scratch;
  for (const Json* node : nodes) {
    // The first node wins, as in claim_page_ids, so the path and the page of a repeated id belong
    // together. Nodes without an id share the empty key, which bucket pages never look up.
    node_by_id.try_emplace(text::trim(text_member_view(*node, "section_id", scratch)), node);
  }

  std::vector<OkfPageItem> items;
  items.reserve(1 + section_page_ids.size() + buckets.size());

  // The source-document page.
  {
    const std::string title = document_title(document);
    const std::string summary = document_summary(document);
    std::string body = "# Summary\n\n" + (summary.empty() ? std::string("由原始资料生成的 OKF 文档入口。") : summary);
    body += "\n\n# Outline\n\n";
    // The loop indexes section_page_ids with this count, so kOkfOutlineLimit must not exceed
    // kOkfSectionPageLimit, where that list ends.
    const std::size_t outline = std::min(nodes.size(), kOkfOutlineLimit);
    for (std::size_t i = 0; i < outline; ++i) {
      std::string label = json::member_text(*nodes[i], "title");
      if (label.empty()) label = json::member_text(*nodes[i], "path");
      if (i > 0) body += '\n';
      append_link_line(body, label, section_page_ids[i]);
      body += " - ";
      body += text_member_view(*nodes[i], "summary", scratch);
    }
    if (outline == 0) body += "- 暂无章节结构";
    body += "\n\n# Knowledge Buckets\n\n";
    // Buckets past this limit still get their pages below, but the document page does not link
    // them.
    const std::size_t listed = std::min(buckets.size(), kOkfBucketListLimit);
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) body += '\n';
      append_link_line(body, buckets[i].title, bucket_page_ids[i]);
      body += " - ";
      body += buckets[i].summary;
    }
    if (listed == 0) body += "- 暂无知识桶";
    body += "\n\n";
    body += citations;
    const std::string description = summary.empty() ? "从 " + document.filename + " 生成的原始资料入口页。" : summary;
    Json frontmatter = Json::object();
    frontmatter["type"] = "Source Document";
    frontmatter["title"] = title;
    frontmatter["description"] = description;
    frontmatter["resource"] = document_resource;
    frontmatter["tags"] = Json::array({"source", "business-knowledge"});
    frontmatter["timestamp"] = timestamp;
    OkfPageItem item;
    item.concept_id = document_page_id;
    item.concept_type = "Source Document";
    item.title = title;
    item.description = description;
    item.document_id = document.id;
    item.content_md = render_okf_markdown(frontmatter, body);
    // Moved only after rendering. Handing it over with the text lets parse_okf_page_item skip the
    // YAML reading when the map qualifies, as the text starts with the lines of this very map.
    item.frontmatter = std::move(frontmatter);
    item.source_refs = Json::array({Json{{"document_id", document.id}, {"filename", document.filename}}});
    items.push_back(std::move(item));
  }

  // Section pages.
  for (std::size_t i = 0; i < section_page_ids.size(); ++i) {
    const Json& node = *nodes[i];
    const std::string section_id = section_node_id(node);
    // The path comes before the title here, the reverse of the outline's label, so that equal
    // headings in different chapters get different page titles where their paths differ.
    std::string title = json::member_text(node, "path");
    if (title.empty()) title = json::member_text(node, "title");
    if (title.empty()) title = "未命名章节";
    // The view may point into `scratch`, so nothing may write to `scratch` until the body has been
    // put together.
    const std::string_view content = text_member_view(node, "content", scratch);
    std::string node_summary = json::member_text(node, "summary");
    // Remembered as a flag because node_summary is moved from two lines below; the copy into
    // `summary` has to come first.
    const bool summarised = !node_summary.empty();
    const std::string summary = summarised ? node_summary : okf_short_summary(content, 260);
    std::string description = summarised ? std::move(node_summary) : okf_short_summary(content, 180);
    std::string body;
    body.reserve(content.size() + summary.size() + citations.size() + 32);
    body += "# Summary\n\n";
    body += summary;
    body += "\n\n# Content\n\n";
    body += content;
    body += "\n\n";
    body += citations;
    Json frontmatter = Json::object();
    frontmatter["type"] = "Source Section";
    frontmatter["title"] = title;
    frontmatter["description"] = description;
    frontmatter["resource"] = document_resource + "#section=" + section_id;
    frontmatter["tags"] = Json::array({"source-section"});
    frontmatter["timestamp"] = timestamp;
    frontmatter["source_document"] = document_page_id;
    frontmatter["section_path"] = title;
    OkfPageItem item;
    item.concept_id = section_page_ids[i];
    item.concept_type = "Source Section";
    item.title = title;
    item.description = std::move(description);
    item.document_id = document.id;
    item.content_md = render_okf_markdown(frontmatter, body);
    item.frontmatter = std::move(frontmatter);
    // `title` is moved here, so this must stay its last use.
    item.source_refs = Json::array(
        {Json{{"document_id", document.id}, {"section_id", section_id}, {"section_path", std::move(title)}}});
    items.push_back(std::move(item));
  }

  // Bucket pages.
  const std::string section_page_prefix = document_page_id + "/sections/";
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const db::KnowledgeBucket& bucket = buckets[i];
    const Json& metadata = bucket.metadata_json;
    std::string notes = json::member_text(metadata, "content");
    // Without content of its own the bucket shows its summary a second time, under Notes.
    if (notes.empty()) notes = bucket.summary;
    std::string body = "# Summary\n\n" + bucket.summary + "\n\n# Source Sections\n\n";
    // Each section id the tree knows is linked with its own path, so one missing id cannot shift the others.
    bool linked = false;
    const Json* section_ids = nullptr;
    if (metadata.is_object()) {
      if (auto it = metadata.find("section_ids"); it != metadata.end()) section_ids = &*it;
    }
    if (section_ids != nullptr && section_ids->is_array()) {
      std::string path_scratch;
      for (const Json& raw_id : *section_ids) {
        // An id stored as a number is turned into text, so 12 still finds the section "12".
        const std::string section_id = raw_id.is_string() ? text::trim(raw_id.get_ref<const std::string&>())
                                                          : text::trim(json::value_text(raw_id));
        if (section_id.empty()) continue;
        auto node = node_by_id.find(section_id);
        if (node == node_by_id.end()) continue;
        const std::string_view path = text_member_view(*node->second, "path", path_scratch);
        if (text::is_blank(path)) continue;
        if (linked) body += '\n';
        linked = true;
        auto page = section_page_by_node_id.find(section_id);
        if (page != section_page_by_node_id.end()) {
          append_link_line(body, path, page->second);
        } else {
          // Reached by sections past the page limit. The link carries the id such a page would
          // have wanted, for example "/sources/manual/sections/sec-81.md" for "sec_81". No section
          // page was made for it, so the health check reports a broken link.
          append_link_line(body, path,
                           section_page_prefix + safe_path_segment(text::replace_all(section_id, "_", "-")));
        }
      }
    }
    // With no usable section the bucket page links the document page instead, so the list is not
    // left empty.
    if (!linked) body += "- [Source document](/" + document_page_id + ".md)";
    body += "\n\n# Notes\n\n";
    body += notes;
    body += "\n\n";
    body += citations;
    std::string bucket_type = json::member_text(metadata, "bucket_type");
    if (bucket_type.empty()) bucket_type = "structure";
    Json frontmatter = Json::object();
    frontmatter["type"] = bucket_types[i];
    frontmatter["title"] = bucket.title;
    frontmatter["description"] = bucket.summary;
    frontmatter["resource"] = bucket_resource_uri(bucket.id);
    frontmatter["tags"] = Json::array({"knowledge-bucket", std::move(bucket_type)});
    // The bucket's own time, unlike the section pages, which carry the document's.
    frontmatter["timestamp"] = timefmt::to_iso(bucket.updated_at);
    frontmatter["source_document"] = document_page_id;
    OkfPageItem item;
    item.concept_id = bucket_page_ids[i];
    item.concept_type = bucket_types[i];
    item.title = bucket.title;
    item.description = bucket.summary;
    item.document_id = document.id;
    item.content_md = render_okf_markdown(frontmatter, body);
    item.frontmatter = std::move(frontmatter);
    item.source_refs =
        Json::array({Json{{"document_id", document.id}, {"bucket_id", bucket.id}, {"bucket_key", bucket.bucket_key}}});
    items.push_back(std::move(item));
  }
  // The order is the document page, its sections, then its buckets, the same as in PageIds::all().
  return items;
}

}  // namespace quorvia::knowledge
