#include "app/knowledge/citations.h"

#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia::knowledge {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kConceptFallbackTitle = "Wiki 概念";
constexpr std::string_view kEvidenceFallbackTitle = "知识片段";
constexpr std::string_view kOkfFallbackTitle = "OKF 引用";
// How much of an evidence excerpt tells two items apart when they have neither section path nor summary.
constexpr std::size_t kEvidenceIdentityExcerptChars = 120;

// UCP mode makes \W cover every script's letters and digits, so only punctuation, symbols and blanks go.
const Regex& non_word_runs() {
  static const Regex re(R"([\W_]+)");
  return re;
}

// ASCII digits only: the labels are ours ("[1]"), and a model writing other digits is not citing them.
const Regex& bracketed_number() {
  static const Regex re(R"(\[([0-9]+)\])");
  return re;
}

const Json& empty_list() {
  static const Json empty = Json::array();
  return empty;
}

const Json& list_field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty_list();
}

// Every text taken from a result is trimmed; a non-text value counts by its JSON form, null as empty.
std::string text_field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text::trim(json::value_text(*it));
}

std::string first_non_empty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string titled(std::string_view text, std::string_view fallback) {
  std::string title = citation_display_title(text);
  return title.empty() ? std::string(fallback) : title;
}

// Leading zeros do not change which citation a number names; comparing digit texts avoids any overflow.
std::string normalised_number(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Identity and label are filled in when the candidate is accepted and its number is known; they are created here
// so that they lead the citation's keys.
Json citation_head(std::string_view kind, std::string title) {
  Json c = Json::object();
  c["id"] = "";
  c["label"] = "";
  c["kind"] = kind;
  c["title"] = std::move(title);
  return c;
}

struct Candidate {
  std::string identity;
  Json citation;
};

std::string first_source_reference_path(const Json& card) {
  for (const Json& ref : list_field(card, "source_refs")) {
    if (ref.is_object()) return first_non_empty({text_field(ref, "source_path"), text_field(ref, "document_id")});
  }
  return {};
}

Candidate concept_candidate(const Json& card) {
  const std::string concept_id = first_non_empty({text_field(card, "concept_id"), text_field(card, "id")});
  const std::string description = text_field(card, "description");
  const std::string content =
      text::head(first_non_empty({text_field(card, "content"), text_field(card, "content_excerpt"), description}),
                 kCitationExcerptCharLimit);
  Json c =
      citation_head("concept", titled(first_non_empty({text_field(card, "title"), concept_id}), kConceptFallbackTitle));
  c["source_path"] = first_source_reference_path(card);
  c["content"] = content;
  c["excerpt"] = content;
  c["summary"] = text::head(description, kCitationSummaryCharLimit);
  c["concept_id"] = concept_id;
  c["concept_type"] = text_field(card, "type");
  std::string identity = concept_id.empty() ? c["title"].get<std::string>() : concept_id;
  return {std::move(identity), std::move(c)};
}

std::string evidence_identity(const std::string& section_path, const std::string& summary,
                              const std::string& source_path, const std::string& excerpt) {
  const std::string excerpt_start = source_path + ":" + text::head(excerpt, kEvidenceIdentityExcerptChars);
  return text::collapse_whitespace(first_non_empty({section_path, summary, excerpt_start}));
}

Candidate evidence_candidate(const Json& item) {
  const std::string section_path = text_field(item, "section_path");
  const std::string source_path = text_field(item, "source_path");
  const std::string summary = text_field(item, "summary");
  const std::string content = text::head(first_non_empty({text_field(item, "content"), text_field(item, "excerpt")}),
                                         kCitationExcerptCharLimit);
  Json c =
      citation_head("evidence", titled(first_non_empty({section_path, source_path, summary}), kEvidenceFallbackTitle));
  c["source_path"] = source_path;
  c["section_path"] = section_path;
  c["content"] = content;
  c["excerpt"] = content;
  c["summary"] = text::head(summary, kCitationSummaryCharLimit);
  c["confidence_reason"] = text_field(item, "confidence_reason");
  c["document_id"] = text_field(item, "document_id");
  c["bucket_id"] = text_field(item, "bucket_id");
  c["chunk_id"] = text_field(item, "chunk_id");
  return {evidence_identity(section_path, summary, source_path, content), std::move(c)};
}

Candidate okf_candidate(const Json& okf) {
  const std::string concept_id = text_field(okf, "concept_id");
  const std::string target = text_field(okf, "target");
  const std::string label = text_field(okf, "label");
  Json c = citation_head("okf", titled(first_non_empty({text_field(okf, "title"), concept_id}), kOkfFallbackTitle));
  c["source_path"] = target;
  c["excerpt"] = text::head(label, kCitationExcerptCharLimit);
  c["concept_id"] = concept_id;
  return {concept_id + ":" + first_non_empty({target, label}), std::move(c)};
}

// Collects accepted candidates; identity keys and title keys share one seen-set, so a page and an evidence item
// that name the same thing are cited once.
class CitationList {
 public:
  explicit CitationList(std::size_t limit) : limit_(limit) {}

  bool full() const { return citations_.size() >= limit_; }
  bool empty() const { return citations_.empty(); }

  void offer(Candidate candidate) {
    if (full()) return;
    const std::string identity_key = citation_identity_key(candidate.identity);
    if (identity_key.empty() || seen_.count(identity_key)) return;
    const std::string title_key = citation_identity_key(candidate.citation["title"].get<std::string>());
    if (!title_key.empty() && seen_.count(title_key)) return;
    seen_.insert(identity_key);
    if (!title_key.empty()) seen_.insert(title_key);
    const std::string n = std::to_string(citations_.size() + 1);
    candidate.citation["id"] = "kref_" + n;
    candidate.citation["label"] = "[" + n + "]";
    citations_.push_back(std::move(candidate.citation));
  }

  template <class MakeCandidate>
  void offer_each(const Json& items, MakeCandidate make) {
    for (const Json& item : items) {
      if (full()) return;
      if (item.is_object()) offer(make(item));
    }
  }

  Json take() { return std::move(citations_); }

 private:
  std::size_t limit_;
  Json citations_ = Json::array();
  std::unordered_set<std::string> seen_;
};

// Step 2 of relabelling: the number each citation answers to, the first citation keeping a number that repeats.
std::unordered_map<std::string, std::size_t> number_citations(const Json& citations) {
  std::unordered_map<std::string, std::size_t> by_number;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const Json& c = citations[i];
    if (!c.is_object()) continue;
    const std::string label = text_field(c, "label");
    const auto m = bracketed_number().find(label);
    const bool numbered = m && m->start == 0 && m->end == label.size();
    by_number.emplace(numbered ? normalised_number(m->str(1)) : std::to_string(i + 1), i);
  }
  return by_number;
}

}  // namespace

std::string citation_display_title(std::string_view text) {
  std::string title = text::collapse_whitespace(text);
  if (text::length(title) <= kCitationTitleCharLimit) return title;
  title = text::rtrim(text::head(title, kCitationTitleCharLimit - 1));
  title += kEllipsis;
  return title;
}

std::string citation_identity_key(std::string_view text) {
  return non_word_runs().replace_all(text::to_lower(text), "");
}

Json knowledge_citations_from_results(const Json& knowledge_results, std::size_t limit) {
  CitationList list(limit);
  if (!knowledge_results.is_array()) return list.take();
  for (const Json& result : knowledge_results) {
    if (list.full()) break;
    if (!result.is_object()) continue;
    list.offer_each(list_field(result, "selected_concepts"), concept_candidate);
    list.offer_each(list_field(result, "evidence_pack"), evidence_candidate);
    // OKF citations only stand in for a search that found neither pages nor evidence.
    if (list.empty()) list.offer_each(list_field(result, "okf_citations"), okf_candidate);
  }
  return list.take();
}

std::pair<std::string, Json> compact_knowledge_citation_labels(std::string_view content, const Json& citations) {
  if (!citations.is_array() || citations.empty()) return {std::string(content), Json::array()};
  const auto by_number = number_citations(citations);

  // Collect the cited numbers in order of first appearance.
  std::unordered_map<std::string, std::size_t> new_number;
  std::vector<std::size_t> cited;
  for (const RegexMatch& m : bracketed_number().find_all(content)) {
    std::string number = normalised_number(m.str(1));
    auto it = by_number.find(number);
    if (it == by_number.end() || new_number.count(number)) continue;
    cited.push_back(it->second);
    new_number.emplace(std::move(number), cited.size());
  }
  if (cited.empty()) return {std::string(content), Json::array()};

  // One left-to-right pass, so a label already rewritten is never rewritten again.
  std::string reply = bracketed_number().replace_all(content, [&](const RegexMatch& m) {
    auto it = new_number.find(normalised_number(m.str(1)));
    return it == new_number.end() ? m.str() : "[" + std::to_string(it->second) + "]";
  });

  Json kept = Json::array();
  for (std::size_t i = 0; i < cited.size(); ++i) {
    Json c = citations[cited[i]];
    c["label"] = "[" + std::to_string(i + 1) + "]";
    kept.push_back(std::move(c));
  }
  return {std::move(reply), std::move(kept)};
}

}  // namespace quorvia::knowledge
