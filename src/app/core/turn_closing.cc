// The texts a closing turn writes besides its rows: the reply's citations and labels, the fallback title.
#include "app/core/turn_closing.h"

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/common/json.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/knowledge/citations.h"

namespace quorvia::core {

namespace {

// Applied after the end marks are stripped, so they do not use up any of the length.
constexpr std::size_t kFallbackTitleChars = 28;
// Also bounds the labels, which run from [1] to [4] at most.
constexpr std::size_t kMaxKeptCitations = 4;

// Compiled on the first call and then shared. Group 1 holds the digits without the brackets.
const Regex& bracketed_number() {
  static const Regex re(R"(\[([0-9]+)\])");
  return re;
}

// The first non-empty of the citation's naming fields, blank runs collapsed, lower-cased.
std::string citation_identity(const Json& citation) {
  // The order decides what counts as the same source: two citations with equal titles are one even
  // if their ids differ, and `id` matters only when the six fields before it are missing or blank.
  static constexpr std::array<std::string_view, 7> kKeys = {"title",       "section_path", "summary", "excerpt",
                                                            "source_path", "concept_id",   "id"};
  for (std::string_view key : kKeys) {
    auto it = citation.find(key);
    if (it == citation.end()) continue;
    std::string identity = text::to_lower(text::collapse_whitespace(json::value_text(*it)));
    if (!identity.empty()) return identity;
  }
  return {};
}

// The knowledge request ({} when none): `query` of the first result that holds it as an object.
Json first_knowledge_query(const Json& knowledge_results) {
  if (!knowledge_results.is_array()) return Json::object();
  for (const Json& result : knowledge_results) {
    if (!result.is_object()) continue;
    auto it = result.find("query");
    // A result whose `query` is plain text is passed over, so a later one with an object can still
    // be used.
    if (it != result.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// Whether the bracketed number is a label of one of `count` citations; digit texts are compared without overflow.
bool label_in_range(std::string_view digits, std::size_t count) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return false;  // [0], [00]
  digits.remove_prefix(first);
  // Nine digits at most fit an unsigned long on each platform, so `stoul` below cannot throw.
  // Leading zeros are already gone: [007] is compared as 7.
  if (digits.size() > 9) return false;
  return std::stoul(std::string(digits)) <= count;
}

}  // namespace

Json assistant_message_metadata(const Json& step_result, const db::ChatSession& /*chat_session*/,
                                std::optional<std::string_view> /*source_message*/) {
  // A named local, because `results` is a reference and may refer to it until the function
  // returns.
  const Json no_results = Json::array();
  const Json& results = step_result.is_object() && step_result.contains("knowledge_results")
                            ? step_result["knowledge_results"]
                            : no_results;
  Json citations = dedupe_knowledge_citations(knowledge::knowledge_citations_from_results(results));
  // Without citations the query is left out too, so the two keys appear together or not at all.
  if (citations.empty()) return Json::object();
  return Json{{"knowledge_citations", std::move(citations)}, {"knowledge_query", first_knowledge_query(results)}};
}

Json dedupe_knowledge_citations(const Json& citations) {
  Json kept = Json::array();
  if (!citations.is_array()) return kept;
  std::unordered_set<std::string> seen;
  for (const Json& citation : citations) {
    // Counts kept citations, so duplicates and nameless ones do not take up a place.
    if (kept.size() >= kMaxKeptCitations) break;
    if (!citation.is_object()) continue;
    std::string identity = citation_identity(citation);
    if (identity.empty() || !seen.insert(std::move(identity)).second) continue;
    Json copy = citation;
    // Replaces an existing label by the position among the kept ones: if the second of three is a
    // duplicate, the third becomes [2].
    copy["label"] = "[" + std::to_string(kept.size() + 1) + "]";
    kept.push_back(std::move(copy));
  }
  return kept;
}

std::string fallback_session_title_from_message(std::string_view message) {
  static constexpr std::array<std::string_view, 5> kMarks = {"。", "！", "？", "!", "?"};
  std::string title = text::collapse_whitespace(message);
  bool cut = true;
  // Repeats until a pass strips nothing, since the marks are tried in a fixed order. For "你好！？"
  // the first pass removes only ？, the second ！. A message made of marks alone ends as an empty
  // title.
  while (cut) {
    cut = false;
    for (std::string_view mark : kMarks) {
      if (title.starts_with(mark)) {
        title.erase(0, mark.size());
        cut = true;
      }
      if (title.ends_with(mark)) {
        title.resize(title.size() - mark.size());
        cut = true;
      }
    }
  }
  // A blank next to a stripped mark ("你好 ？") would otherwise stay at the title's end.
  return text::rtrim(text::head(text::trim(title), kFallbackTitleChars));
}

std::string normalize_reply_citation_labels(std::string_view reply, const Json& citations) {
  // Leaves the reply unchanged when there is nothing to cite; otherwise `last_label` would become
  // [0].
  if (!citations.is_array() || citations.empty()) return std::string(reply);
  const std::size_t count = citations.size();
  const std::string last_label = "[" + std::to_string(count) + "]";
  // With three citations "[2] [7] [0]" becomes "[2] [3] [3]": a number out of range is pointed at
  // the last citation instead of being removed.
  return bracketed_number().replace_all(
      reply, [&](const RegexMatch& m) { return label_in_range(m.str(1), count) ? m.str() : last_label; });
}

std::string strip_trailing_citation_summary(std::string_view reply) {
  // Anchored at the very end, so a source list followed by more text stays. "答案。 参考资料：[1][2]"
  // becomes "答案。".
  static const Regex trailing_list(R"(\s{0,3}(?:参考资料|引用来源|资料来源)\s*[:：]\s*(?:\[[0-9]+\]\s*)+\z)");
  std::string text = text::rtrim(reply);
  if (std::optional<RegexMatch> m = trailing_list.find(text))
    text = text::rtrim(std::string_view(text).substr(0, m->start));
  return text;
}

}  // namespace quorvia::core
