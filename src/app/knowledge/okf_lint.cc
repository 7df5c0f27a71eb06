/*
 * Checks the active pages of one knowledge-base version for missing types and citations, broken
 * links, pages nothing links to and shared titles, and keeps the findings as pending suggestions.
 * The work is split in two: linting only reads and returns JSON records, and persisting turns such
 * records into rows and commits. The title built for a record joins the halves, because it is also
 * the key by which a finding already waiting is recognised. Changing the wording of a message
 * therefore makes old findings count as new.
 */
#include "app/knowledge/okf_lint.h"

#include <map>
#include <set>
#include <utility>

#include "app/common/text.h"
#include "app/knowledge/okf_page.h"

namespace quorvia::knowledge {

namespace {

constexpr std::string_view kMissingType = "概念缺少 OKF 必需 type 字段。";
constexpr std::string_view kMissingCitation = "概念没有 # Citations 或外部来源引用。";
// Ends in a colon because the link target is appended; the duplicate-title text is completed with
// the page's title in the same way.
constexpr std::string_view kBrokenLink = "链接目标不存在：";
constexpr std::string_view kOrphan = "概念没有入站链接，可能难以被渐进发现。";
constexpr std::string_view kDuplicateTitle = "存在重复标题：";
constexpr std::string_view kFallbackTitle = "OKF 健康检查";

// substr clamps the length, so a value shorter than the prefix compares unequal instead of
// throwing.
bool has_prefix(std::string_view value, std::string_view prefix) { return value.substr(0, prefix.size()) == prefix; }

// The comparison is case-sensitive, and a target with another scheme is treated as a link to a
// page.
bool is_external_target(std::string_view target) {
  return has_prefix(target, "http://") || has_prefix(target, "https://") || has_prefix(target, "varnak://");
}

// The page id a link target names: one leading "/" and one final ".md" dropped, normalised.
std::string linked_concept_id(std::string target) {
  if (has_prefix(target, "/")) target.erase(0, 1);
  // The size test keeps the unsigned subtraction from wrapping on short targets.
  // "/topics/refund.md" has lost its slash by now and becomes "topics/refund".
  if (target.size() >= 3 && target.compare(target.size() - 3, 3, ".md") == 0) target.resize(target.size() - 3);
  return normalize_concept_id(target);
}

// A type that is null or just whitespace counts as missing.
bool has_type(const Json& frontmatter) {
  const Json& type = json::member(frontmatter, "type");
  return !type.is_null() && !text::trim(json::value_text(type)).empty();
}

// The full title joins page title and message, so the same problem on two differently named pages
// gives two distinct titles.
Json issue(const db::KnowledgeConcept& page, std::string_view issue_type, const std::string& message) {
  return Json{{"issue_type", issue_type},
              {"title", page.title + "：" + message},
              {"message", message},
              {"concept_id", page.concept_id},
              {"concept_type", page.concept_type},
              {"document_id", json::text_or_null(page.document_id)},
              {"knowledge_base_id", page.knowledge_base_id},
              {"knowledge_base_version_id", json::text_or_null(page.knowledge_base_version_id)}};
}

}  // namespace

// Pages are read in row order, so an unchanged base yields its issues in the same order each time.
// That matters when storing, where just the first ones up to a cap are considered.
std::vector<Json> lint_okf_concepts(db::Session& session, const std::string& tenant_id,
                                    const std::string& knowledge_base_id,
                                    const std::optional<std::string>& knowledge_base_version_id) {
  const std::vector<db::KnowledgeConcept> pages = session.query<db::KnowledgeConcept>()
                                                      .where("tenant_id", tenant_id)
                                                      .where("knowledge_base_id", knowledge_base_id)
                                                      .where("knowledge_base_version_id", knowledge_base_version_id)
                                                      .where("status", "active")
                                                      .order_by_rowid()
                                                      .all();
  std::map<std::string, int> incoming;
  // Seeding every page with zero lets the map serve two ends: a lookup tells whether a link target
  // exists, and a count still at zero later marks an orphan.
  for (const db::KnowledgeConcept& page : pages) incoming.emplace(page.concept_id, 0);

  std::vector<Json> issues;
  for (const db::KnowledgeConcept& page : pages) {
    // Tests the page's own front matter, not the concept_type column, which may hold a value even
    // when the front matter has none.
    if (!has_type(page.frontmatter_json)) issues.push_back(issue(page, "missing_type", std::string(kMissingType)));
    const bool cites = page.citations_json.is_array() && !page.citations_json.empty();
    // Topic and Query Analysis pages are allowed to stand without citations.
    if (!cites && page.concept_type != "Topic" && page.concept_type != "Query Analysis") {
      issues.push_back(issue(page, "missing_citation", std::string(kMissingCitation)));
    }
    // Skips nothing but the link check, so a further per-page check belongs above this line.
    if (!page.links_json.is_array()) continue;
    for (const Json& link : page.links_json) {
      const std::string target = json::get_string(link, "target");
      const std::string linked = linked_concept_id(target);
      // A target that normalises to nothing is neither counted nor reported.
      if (linked.empty()) continue;
      // The lookup comes before the test for external targets, which merely decides whether a miss
      // is reported.
      if (auto it = incoming.find(linked); it != incoming.end()) {
        ++it->second;
      } else if (!is_external_target(target)) {
        issues.push_back(issue(page, "broken_link", std::string(kBrokenLink) + target));
      }
    }
  }
  // Needs its own pass: a page may be linked from one that comes later, so the counts are final
  // only after the loop above. Source Document pages are exempt.
  for (const db::KnowledgeConcept& page : pages) {
    if (incoming[page.concept_id] == 0 && page.concept_type != "Source Document") {
      issues.push_back(issue(page, "orphan_concept", std::string(kOrphan)));
    }
  }
  // The map sorts by key, so this list keeps the order in which titles first appear and the issues
  // follow page order.
  std::vector<std::string> title_order;
  // The pointers refer into `pages`, which is const and outlives the map.
  std::map<std::string, std::vector<const db::KnowledgeConcept*>> by_title;
  for (const db::KnowledgeConcept& page : pages) {
    // Case and outer spaces are ignored: " Refund " and "refund" fall into one group.
    std::string key = text::to_lower(text::trim(page.title));
    auto [it, fresh] = by_title.try_emplace(key);
    if (fresh) title_order.push_back(key);
    it->second.push_back(&page);
  }
  for (const std::string& key : title_order) {
    const auto& group = by_title[key];
    if (group.size() < 2) continue;
    // Each page of a group gets its own issue, quoting its title as written rather than the folded
    // key.
    for (const db::KnowledgeConcept* page : group) {
      issues.push_back(issue(*page, "duplicate_title", std::string(kDuplicateTitle) + page->title));
    }
  }
  return issues;
}

std::size_t persist_lint_issues(db::Session& session, const std::string& tenant_id,
                                const std::string& knowledge_base_id,
                                const std::optional<std::string>& knowledge_base_version_id,
                                const std::vector<Json>& issues) {
  // Holds the titles of warnings still pending for this version. A row with another status does
  // not block its title, so a problem that was dealt with and returns is stored again.
  std::set<std::string> pending;
  for (const db::KnowledgeDiscoverySuggestion& row : session.query<db::KnowledgeDiscoverySuggestion>()
                                                         .where("tenant_id", tenant_id)
                                                         .where("knowledge_base_id", knowledge_base_id)
                                                         .where("knowledge_base_version_id", knowledge_base_version_id)
                                                         .where("suggestion_type", "warning")
                                                         .where("status", "pending")
                                                         .all()) {
    pending.insert(row.title);
  }
  std::size_t stored = 0;
  // The cap limits the issues looked at, not the rows written: those skipped as duplicates use it
  // up too.
  for (std::size_t i = 0; i < issues.size() && i < kOkfLintStoredIssues; ++i) {
    const Json& record = issues[i];
    std::string title = json::get_string(record, "title");
    if (title.empty()) title = json::get_string(record, "issue_type");
    if (title.empty()) title = std::string(kFallbackTitle);
    // The insert both tests and records the title, so two issues with one title in the same call,
    // such as a page linking twice to the same missing target, give one row.
    if (!pending.insert(title).second) continue;
    db::KnowledgeDiscoverySuggestion row;
    row.tenant_id = tenant_id;
    row.knowledge_base_id = knowledge_base_id;
    row.knowledge_base_version_id = knowledge_base_version_id;
    row.document_id = json::get_string(record, "document_id");
    row.suggestion_type = "warning";
    row.title = std::move(title);
    row.status = "pending";
    // A record that is not an object is replaced by an empty one, so that the flag below can be
    // set as a key.
    Json payload = record.is_object() ? record : Json::object();
    payload["okf_lint"] = true;
    row.payload_json = std::move(payload);
    row.source_refs_json = Json::array({Json{{"concept_id", json::member(record, "concept_id")}}});
    row.reason = json::get_string(record, "message");
    session.insert(std::move(row));
    ++stored;
  }
  // One commit covers the rows of the whole loop. The result counts new rows, so it is zero when
  // each finding was already pending.
  session.commit();
  return stored;
}

}  // namespace quorvia::knowledge
