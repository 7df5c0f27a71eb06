#include "app/knowledge/concept_store.h"

#include <map>
#include <utility>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"

namespace quorvia::knowledge {

namespace {

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string frontmatter_text(const Json& frontmatter, std::string_view key) {
  auto it = frontmatter.find(key);
  if (it == frontmatter.end() || it->is_null()) return "";
  return text::trim(json::value_text(*it));
}

// The columns a page item and its parsed text give, whether the page is new or replaced.
void fill_page(db::KnowledgeConcept& row, const OkfPageItem& item, ParsedOkfDocument parsed) {
  std::string type = frontmatter_text(parsed.frontmatter, "type");
  row.concept_type = type.empty() ? "Topic" : std::move(type);
  row.title = frontmatter_text(parsed.frontmatter, "title");
  std::string description = frontmatter_text(parsed.frontmatter, "description");
  if (description.empty() && item.description) description = text::trim(*item.description);
  row.description = description.empty() ? std::nullopt : std::optional<std::string>(std::move(description));
  row.document_id = non_empty_trimmed(item.document_id);
  row.links_json = extract_links(parsed.body);
  row.citations_json = extract_citations(parsed.body);
  row.source_refs_json = item.source_refs && item.source_refs->is_array() ? *item.source_refs : Json::array();
  row.content_md = std::move(parsed.content_md);
  row.frontmatter_json = std::move(parsed.frontmatter);
}

}  // namespace

std::vector<db::KnowledgeConcept> upsert_concepts(db::Session& session, const std::string& tenant_id,
                                                  const std::string& knowledge_base_id,
                                                  const std::optional<std::string>& knowledge_base_version_id,
                                                  const std::vector<OkfPageItem>& items) {
  std::vector<db::KnowledgeConcept> stored;
  // Pages queued by this call, by concept id: a later item of the same id replaces the queued row, which a query
  // (committed data only) would not see.
  std::map<std::string, std::size_t> queued;
  for (const OkfPageItem& item : items) {
    const std::string concept_id = normalize_concept_id(item.concept_id);
    if (concept_id.empty() || item.content_md.empty()) continue;
    ParsedOkfDocument parsed = parse_okf_markdown(concept_id, item.content_md);

    std::optional<db::KnowledgeConcept> existing;
    if (auto it = queued.find(concept_id); it != queued.end()) {
      existing = stored[it->second];
    } else {
      existing = session.query<db::KnowledgeConcept>()
                     .where("tenant_id", tenant_id)
                     .where("knowledge_base_version_id", knowledge_base_version_id)
                     .where("concept_id", concept_id)
                     .first();
    }

    db::KnowledgeConcept row;
    if (existing) {
      row = *std::move(existing);
      if (item.status) row.status = *item.status;
      row.updated_at = utc_now();
    } else {
      row.tenant_id = tenant_id;
      row.knowledge_base_version_id = knowledge_base_version_id;
      row.concept_id = concept_id;
      row.status = item.status.value_or("active");
    }
    row.knowledge_base_id = knowledge_base_id;
    fill_page(row, item, std::move(parsed));

    const bool known = existing.has_value();
    if (known) {
      session.update(row);
    } else {
      session.insert(row);
    }
    if (auto it = queued.find(concept_id); it != queued.end()) {
      stored[it->second] = row;
      stored.push_back(row);
    } else {
      queued.emplace(concept_id, stored.size());
      stored.push_back(row);
    }
  }
  session.commit();
  // A page stored twice in one call is returned in both places as it was stored last.
  for (db::KnowledgeConcept& row : stored) row = stored[queued.at(row.concept_id)];
  return stored;
}

std::set<std::string> concept_ids_held_elsewhere(db::Session& session, const std::string& tenant_id,
                                                 const std::optional<std::string>& knowledge_base_version_id,
                                                 const std::string& document_id) {
  const std::string sql = "SELECT concept_id FROM " + std::string(db::KnowledgeConcept::kTable) +
                          " WHERE tenant_id = ? AND knowledge_base_version_id IS ? AND document_id IS NOT NULL"
                          " AND document_id != ?";
  std::set<std::string> held;
  for (const db::Row& row : session.rows(sql, {tenant_id, knowledge_base_version_id, document_id})) {
    if (std::optional<std::string> id = db::as_text(db::get(row, "concept_id"))) held.insert(*id);
  }
  return held;
}

bool concept_id_held_elsewhere(db::Session& session, const std::string& tenant_id,
                               const std::optional<std::string>& knowledge_base_version_id,
                               const std::string& document_id, const std::string& concept_id) {
  const std::string sql = "SELECT 1 FROM " + std::string(db::KnowledgeConcept::kTable) +
                          " WHERE tenant_id = ? AND knowledge_base_version_id IS ? AND concept_id = ?"
                          " AND document_id IS NOT NULL AND document_id != ? LIMIT 1";
  return !session.rows(sql, {tenant_id, knowledge_base_version_id, concept_id, document_id}).empty();
}

}  // namespace quorvia::knowledge
