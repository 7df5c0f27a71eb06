#include "app/knowledge/concept_store.h"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/batch_pacer.h"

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

// The stored pages of the version that hold the items' ids, read in one query instead of one per item. The ids
// come as one JSON list whose members drive look-ups on the version's unique page index (CROSS JOIN keeps that
// order); an IN list would build a temporary index of its values first, which costs more than the look-ups.
// The call only queues rows between the read and its last take(), so each take() gives what a look-up of its own
// would have found at the time of the read.
class StoredPages {
 public:
  StoredPages(db::Session& session, const std::string& tenant_id,
              const std::optional<std::string>& knowledge_base_version_id, const std::vector<std::string>& ids)
      : session_(session), tenant_id_(tenant_id), version_id_(knowledge_base_version_id) {
    std::unordered_set<std::string_view> seen;
    Json list = Json::array();
    for (const std::string& id : ids) {
      if (!id.empty() && seen.insert(id).second) list.push_back(id);
    }
    if (list.empty()) return;
    const db::TableMeta& meta = db::table_meta<db::KnowledgeConcept>();
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < meta.columns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += "c." + meta.columns[i].name + " AS " + meta.columns[i].name;
    }
    sql += " FROM json_each(?) AS j CROSS JOIN " + meta.table +
           " AS c ON c.tenant_id = ? AND c.knowledge_base_version_id IS ? AND c.concept_id = j.value";
    // Normalised ids are valid UTF-8 (ASCII, ideographs, "-" and "/"), so the list holds them as they are.
    for (const db::Row& found : session_.rows(sql, {json::dump_compact(list), tenant_id_, version_id_})) {
      db::KnowledgeConcept page;
      for (const db::ColumnMeta& column : meta.columns) column.set(&page, db::get(found, column.name));
      const std::string id = page.concept_id;
      if (!by_id_.try_emplace(id, std::move(page)).second) shared_.insert(id);
    }
  }

  // The stored page of the id, once.
  std::optional<db::KnowledgeConcept> take(const std::string& concept_id) {
    // Only pages without a version can share an id (no unique index covers them): that id is looked up alone,
    // which picks the same one of them as a look-up always did.
    if (shared_.count(concept_id) > 0) {
      return session_.query<db::KnowledgeConcept>()
          .where("tenant_id", tenant_id_)
          .where("knowledge_base_version_id", version_id_)
          .where("concept_id", concept_id)
          .first();
    }
    auto it = by_id_.find(concept_id);
    if (it == by_id_.end()) return std::nullopt;
    std::optional<db::KnowledgeConcept> page(std::move(it->second));
    by_id_.erase(it);
    return page;
  }

 private:
  db::Session& session_;
  const std::string& tenant_id_;
  const std::optional<std::string>& version_id_;
  std::unordered_map<std::string, db::KnowledgeConcept> by_id_;
  std::unordered_set<std::string> shared_;
};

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
                                                  const std::vector<OkfPageItem>& items,
                                                  std::size_t rows_per_commit) {
  // The normalised id of each item; empty for an item that is skipped.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const OkfPageItem& item : items) {
    std::string id = normalize_concept_id(item.concept_id);
    if (item.content_md.empty()) id.clear();
    ids.push_back(std::move(id));
  }
  StoredPages pages(session, tenant_id, knowledge_base_version_id, ids);

  std::vector<db::KnowledgeConcept> stored;
  stored.reserve(items.size());
  db::BatchPacer pacer(rows_per_commit == 0 ? items.size() + 1 : rows_per_commit);
  auto began = db::BatchPacer::Clock::now();
  // Pages queued by this call, by concept id: a later item of the same id replaces the queued row, which a query
  // (committed data only) would not see.
  std::unordered_map<std::string, std::size_t> queued;
  bool repeated = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const OkfPageItem& item = items[i];
    const std::string& concept_id = ids[i];
    if (concept_id.empty()) continue;
    ParsedOkfDocument parsed = parse_okf_page_item(concept_id, item);

    const auto earlier = queued.find(concept_id);
    std::optional<db::KnowledgeConcept> existing =
        earlier != queued.end() ? std::optional<db::KnowledgeConcept>(stored[earlier->second]) : pages.take(concept_id);

    const bool known = existing.has_value();
    db::KnowledgeConcept row = known ? *std::move(existing) : db::KnowledgeConcept{};
    if (known) {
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

    if (known) {
      session.update(row);
    } else {
      session.insert(row);
    }
    if (earlier != queued.end()) {
      stored[earlier->second] = row;
      repeated = true;
    } else {
      queued.emplace(concept_id, stored.size());
    }
    stored.push_back(std::move(row));
    if (rows_per_commit != 0 && session.pending_count() >= pacer.rows()) {
      const std::size_t rows = session.pending_count();
      session.commit();
      pacer.wrote(rows, db::BatchPacer::Clock::now() - began);
      began = db::BatchPacer::Clock::now();
    }
  }
  session.commit();
  // A page stored twice in one call is returned in both places as it was stored last.
  if (repeated) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t first = queued.at(stored[i].concept_id);
      if (first != i) stored[i] = stored[first];
    }
  }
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

std::set<std::string> concept_ids_held_elsewhere(db::Session& session, const std::string& tenant_id,
                                                 const std::optional<std::string>& knowledge_base_version_id,
                                                 const std::string& document_id,
                                                 const std::vector<std::string>& concept_ids) {
  std::set<std::string> held;
  if (concept_ids.empty()) return held;
  static const std::string sql = "SELECT concept_id FROM " + std::string(db::KnowledgeConcept::kTable) +
                                 " WHERE tenant_id = ? AND knowledge_base_version_id IS ? AND concept_id IN"
                                 " (SELECT value FROM json_each(?)) AND document_id IS NOT NULL AND document_id != ?";
  const Json ids(concept_ids);
  for (const db::Row& row :
       session.rows(sql, {tenant_id, knowledge_base_version_id, json::dump_compact(ids), document_id})) {
    if (std::optional<std::string> id = db::as_text(db::get(row, "concept_id"))) held.insert(*id);
  }
  return held;
}

namespace {

// The page lock of one knowledge-base version in this process, made on first use and kept.
std::mutex& version_page_lock(const std::string& tenant_id, const std::optional<std::string>& version_id) {
  static std::mutex table_lock;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();  // lives until the process ends
  std::lock_guard guard(table_lock);
  std::unique_ptr<std::mutex>& lock = (*locks)[tenant_id + '\n' + version_id.value_or("")];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

std::vector<db::KnowledgeConcept> store_document_pages(
    db::Session& session, const db::KnowledgeDocument& document,
    const std::function<std::vector<OkfPageItem>(const ConceptIdsHeld& held_elsewhere)>& build) {
  constexpr std::size_t kRowsPerCommit = 512;
  const ConceptIdsHeld held = [&](const std::vector<std::string>& ids) {
    return concept_ids_held_elsewhere(session, document.tenant_id, document.knowledge_base_version_id, document.id,
                                      ids);
  };
  session.commit();  // what was queued before is not part of the pages
  std::lock_guard lock(version_page_lock(document.tenant_id, document.knowledge_base_version_id));
  try {
    return upsert_concepts(session, document.tenant_id, document.knowledge_base_id,
                           document.knowledge_base_version_id, build(held), kRowsPerCommit);
  } catch (...) {
    session.rollback();
    throw;
  }
}

}  // namespace quorvia::knowledge
