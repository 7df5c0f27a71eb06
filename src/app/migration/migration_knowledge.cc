// Step 4 of the start-up migration: every tenant gets its default knowledge base, knowledge rows of older
// databases are attached to a base and its first version, and the legacy documents that sat together in one
// base get a base each.
#include <filesystem>
#include <map>

#include "app/common/text.h"
#include "app/db/models/knowledge.h"
#include "app/db/search_index.h"
#include "app/migration/migration.h"
#include "app/migration/migration_steps.h"

namespace quorvia::migration {

namespace {

constexpr const char* kDefaultBaseName = "默认知识库";
constexpr const char* kDefaultBaseDescription = "系统默认知识库";
constexpr const char* kUnnamedBase = "未命名知识库";

// The six tables of knowledge rows, in the order the step treats them.
constexpr const char* kKnowledgeTables[] = {"knowledge_documents",
                                            "knowledge_buckets",
                                            "knowledge_chunks",
                                            "knowledge_concepts",
                                            "knowledge_discovery_suggestions",
                                            "knowledge_ingest_jobs"};
// The tables whose rows follow their document when it moves to a base of its own.
constexpr const char* kDocumentRowTables[] = {"knowledge_buckets", "knowledge_chunks", "knowledge_concepts",
                                              "knowledge_discovery_suggestions", "knowledge_ingest_jobs"};

std::string version_id_1_0_0(std::string_view knowledge_base_id) {
  return knowledge_base_version_id(knowledge_base_id, "1.0.0");
}

// A knowledge base of the tenant with the given id, named `name` or, when another base of the tenant holds that
// name, the first free "name 2", "name 3", ...
std::string free_base_name(Context& ctx, const std::string& tenant, const std::string& name, const std::string& id) {
  return first_free_name(name, [&](const std::string& n) { return name_taken(ctx, "knowledge_bases", tenant, n, id); });
}

void seed_default_knowledge_bases(Context& ctx) {
  for (const std::string& tenant : ctx.tenant_ids()) {
    const std::string id = default_knowledge_base_id(tenant);
    if (id_exists(ctx, "knowledge_bases", id)) continue;
    db::KnowledgeBase base;
    base.id = id;
    base.tenant_id = tenant;
    base.name = free_base_name(ctx, tenant, kDefaultBaseName, id);
    if (base.name != kDefaultBaseName) {
      warn("knowledge_bases: the name " + std::string(kDefaultBaseName) + " is taken in tenant " + tenant + "; " + id +
           " is named " + base.name);
    }
    base.description = kDefaultBaseDescription;
    base.status = "active";
    base.created_at = base.updated_at = ctx.now;
    insert_row(ctx, base);
  }
}

bool blank_column_sql_matches(Context& ctx, const std::string& table, const char* column) {
  return !ctx.s.rows("SELECT 1 FROM " + table + " WHERE " + column + " IS NULL OR " + column + " = '' LIMIT 1").empty();
}

void attach_rows_to_default_bases(Context& ctx) {
  for (const char* t : kKnowledgeTables) {
    const std::string table = t;
    if (!ctx.has_table(table)) continue;
    ctx.add_column(table, "knowledge_base_id", "VARCHAR");
    if (!ctx.has_column(table, "tenant_id") || !blank_column_sql_matches(ctx, table, "knowledge_base_id")) continue;
    const std::string blank = " (knowledge_base_id IS NULL OR knowledge_base_id = '')";
    if (table == "knowledge_documents") {
      for (const db::Row& row : ctx.s.rows("SELECT id FROM knowledge_documents WHERE" + blank +
                                           " AND tenant_id IS NOT NULL AND tenant_id <> ''")) {
        ctx.legacy_documents.insert(text_of(row, "id"));
      }
    }
    for (const db::Row& row : ctx.s.rows("SELECT DISTINCT tenant_id FROM " + table + " WHERE" + blank +
                                         " AND tenant_id IS NOT NULL AND tenant_id <> ''")) {
      const std::string tenant = text_of(row, "tenant_id");
      ctx.s.execute("UPDATE " + table + " SET knowledge_base_id = ? WHERE tenant_id = ? AND" + blank,
                    {default_knowledge_base_id(tenant), tenant});
    }
  }
}

// Inserts "kbver_{base}_1_0_0" unless a row holds that id or the base's version 1.0.0 exists under another id.
void ensure_first_version(Context& ctx, const std::string& base_id, const std::string& tenant, const std::string& name,
                          const std::optional<std::string>& description, const std::string& status,
                          const Json& metadata) {
  const std::string id = version_id_1_0_0(base_id);
  if (id_exists(ctx, "knowledge_base_versions", id)) return;
  auto existing = ctx.s.rows(
      "SELECT id FROM knowledge_base_versions WHERE tenant_id = ? AND knowledge_base_id = ? AND version = ? LIMIT 1",
      {tenant, base_id, "1.0.0"});
  if (!existing.empty()) {
    warn("knowledge_base_versions: version 1.0.0 of " + base_id + " is held by " + text_of(existing[0], "id") +
         ", not " + id + "; kept as it is");
    return;
  }
  db::KnowledgeBaseVersion version;
  version.id = id;
  version.tenant_id = tenant;
  version.knowledge_base_id = base_id;
  version.version = "1.0.0";
  version.name = name;
  version.description = description;
  version.status = status;
  version.metadata_json = metadata;
  version.created_at = version.updated_at = ctx.now;
  insert_row(ctx, version);
}

void seed_first_versions(Context& ctx) {
  if (!ctx.has_table("knowledge_base_versions")) return;
  for (const db::Row& base : ctx.s.rows(
           "SELECT id, tenant_id, name, description, status, metadata_json FROM knowledge_bases ORDER BY rowid")) {
    std::string status = text_of(base, "status");
    const db::Value& metadata = db::get(base, "metadata_json");
    ensure_first_version(ctx, text_of(base, "id"), text_of(base, "tenant_id"), text_of(base, "name"),
                         optional_text(base, "description"), status.empty() ? "active" : status,
                         db::is_null(metadata) ? Json::object() : json_value(metadata));
  }
}

void attach_rows_to_first_versions(Context& ctx) {
  for (const char* t : kKnowledgeTables) {
    const std::string table = t;
    if (!ctx.has_table(table)) continue;
    ctx.add_column(table, "knowledge_base_version_id", "VARCHAR");
    if (!ctx.has_column(table, "knowledge_base_id")) continue;
    for (const db::Row& row : ctx.s.rows("SELECT DISTINCT knowledge_base_id FROM " + table +
                                         " WHERE knowledge_base_id IS NOT NULL AND knowledge_base_id <> '' AND "
                                         "(knowledge_base_version_id IS NULL OR knowledge_base_version_id = '')")) {
      const std::string base = text_of(row, "knowledge_base_id");
      ctx.s.execute("UPDATE " + table +
                        " SET knowledge_base_version_id = ? WHERE knowledge_base_id = ? AND "
                        "(knowledge_base_version_id IS NULL OR knowledge_base_version_id = '')",
                    {version_id_1_0_0(base), base});
    }
  }
}

// ---- The split ----

std::string document_base_name(const db::Row& document) {
  std::string title = text::trim(text_of(document, "title"));
  if (!title.empty()) return title;
  const std::string filename = text_of(document, "filename");
  std::string stem = text::trim(std::filesystem::path(filename).stem().string());
  if (!stem.empty()) return stem;
  if (!filename.empty()) return filename;
  return kUnnamedBase;
}

// The names of the tenant's knowledge bases, read once for the split: a thousand documents titled alike would
// otherwise ask the database for every "name 2", "name 3", ... of every one of them.
class BaseNames {
 public:
  BaseNames(Context& ctx, const std::string& tenant) {
    for (const db::Row& row : ctx.s.rows("SELECT id, name FROM knowledge_bases WHERE tenant_id = ?", {tenant})) {
      if (auto name = optional_text(row, "name")) holders_[*name].insert(text_of(row, "id"));
    }
  }

  // As free_base_name: `name`, or the first free "name 2", "name 3", ... among the bases other than `id`.
  std::string free_name(const std::string& name, const std::string& id) const {
    return first_free_name(name, [&](const std::string& n) {
      auto it = holders_.find(n);
      return it != holders_.end() && (it->second.size() > 1 || !it->second.contains(id));
    });
  }

  void add(const std::string& name, const std::string& id) { holders_[name].insert(id); }

 private:
  std::map<std::string, NameSet, std::less<>> holders_;
};

// The document's rows move to its base: one UPDATE per table for all moved documents, since old tables have no
// index on document_id and a statement per document would read the whole table each time.
struct MovedDocument {
  std::string document_id;
  std::string base_id;
};

void move_document_knowledge_rows(Context& ctx, const std::vector<MovedDocument>& moved) {
  if (moved.empty()) return;
  // A table of the connection's temporary schema: it never reaches the database file.
  ctx.s.execute("DROP TABLE IF EXISTS temp.migration_moved_documents");
  ctx.s.execute(
      "CREATE TEMP TABLE migration_moved_documents (document_id TEXT PRIMARY KEY, base_id TEXT, version_id TEXT)");
  for (const MovedDocument& m : moved) {
    const std::string version_id = version_id_1_0_0(m.base_id);
    ctx.s.execute("UPDATE knowledge_documents SET knowledge_base_id = ?, knowledge_base_version_id = ? WHERE id = ?",
                  {m.base_id, version_id, m.document_id});
    ctx.s.execute(
        "INSERT OR IGNORE INTO temp.migration_moved_documents (document_id, base_id, version_id) VALUES (?, ?, ?)",
        {m.document_id, m.base_id, version_id});
  }
  for (const char* t : kDocumentRowTables) {
    const std::string table = t;
    if (!ctx.has_table(table) || !ctx.has_column(table, "document_id")) continue;
    ctx.s.execute("UPDATE " + table +
                  " SET knowledge_base_id = m.base_id, knowledge_base_version_id = m.version_id FROM "
                  "temp.migration_moved_documents AS m WHERE " +
                  table + ".document_id = m.document_id");
  }
  ctx.s.execute("DROP TABLE temp.migration_moved_documents");
}

void split_one_base(Context& ctx, const db::Row& source, const std::vector<db::Row>& documents,
                    std::map<std::string, BaseNames>& names_by_tenant, std::vector<MovedDocument>& moved) {
  const std::string source_id = text_of(source, "id");
  const std::string tenant = text_of(source, "tenant_id");
  const Json source_metadata = json_object(db::get(source, "metadata_json"));
  BaseNames& names = names_by_tenant.try_emplace(tenant, ctx, tenant).first->second;
  for (const db::Row& document : documents) {
    const std::string document_id = text_of(document, "id");
    if (!ctx.legacy_documents.contains(document_id)) continue;
    const std::string target = document_knowledge_base_id(document_id);
    const std::string filename = text_of(document, "filename");
    const std::string name = names.free_name(document_base_name(document), target);
    Json metadata = source_metadata;
    metadata["created_from_document_upload"] = true;
    metadata["source_document_id"] = document_id;
    metadata["source_filename"] = filename;
    metadata["split_from_knowledge_base_id"] = source_id;
    const std::string description = "由文档 " + (filename.empty() ? document_id : filename) + " 创建";
    if (!id_exists(ctx, "knowledge_bases", target)) {
      db::KnowledgeBase base;
      base.id = target;
      base.tenant_id = tenant;
      base.name = name;
      base.description = description;
      base.status = "active";
      base.metadata_json = metadata;
      base.created_at = timestamp_of(document, "created_at", timestamp_of(source, "created_at", ctx.now));
      base.updated_at = ctx.now;
      insert_row(ctx, base);
      names.add(name, target);
    }
    ensure_first_version(ctx, target, tenant, name, description, "active", metadata);
    moved.push_back({.document_id = document_id, .base_id = target});
  }
}

// Only bases that hold documents of the legacy shape attached in this run are split, and only those documents
// move: a base of the knowledge API holds several current documents in normal use and stays as it is.
void split_document_backed_knowledge_bases(Context& ctx) {
  if (!ctx.has_table("knowledge_documents") || !ctx.has_table("knowledge_base_versions") ||
      ctx.legacy_documents.empty()) {
    return;
  }
  std::map<std::string, std::vector<db::Row>> documents_by_base;
  for (db::Row& row : ctx.s.rows("SELECT id, knowledge_base_id, title, filename, created_at FROM knowledge_documents "
                                 "ORDER BY created_at, id")) {
    documents_by_base[text_of(row, "knowledge_base_id")].push_back(std::move(row));
  }
  std::map<std::string, BaseNames> names_by_tenant;
  std::vector<MovedDocument> moved;
  for (const auto& [base_id, documents] : documents_by_base) {
    if (documents.size() <= 1) continue;
    bool has_legacy = false;
    for (const db::Row& d : documents) has_legacy = has_legacy || ctx.legacy_documents.contains(text_of(d, "id"));
    if (!has_legacy) continue;
    auto source =
        ctx.s.rows("SELECT id, tenant_id, metadata_json, created_at FROM knowledge_bases WHERE id = ?", {base_id});
    if (source.empty()) continue;
    split_one_base(ctx, source[0], documents, names_by_tenant, moved);
  }
  move_document_knowledge_rows(ctx, moved);
}

}  // namespace

void migrate_knowledge_base_schema(Context& ctx) {
  if (ctx.has_table("knowledge_bases")) seed_default_knowledge_bases(ctx);
  attach_rows_to_default_bases(ctx);
  if (ctx.has_table("knowledge_bases")) seed_first_versions(ctx);
  attach_rows_to_first_versions(ctx);
  if (ctx.has_table("knowledge_bases")) split_document_backed_knowledge_bases(ctx);
}

// Step 13: the full-text index of the knowledge rows, built once from what is stored (its triggers keep it in step
// afterwards), and built again when its tables or triggers were lost. A database whose knowledge tables lack a
// column the index reads is left without it; the search then reads its windows in storage order.
void build_knowledge_search_index(Context& ctx) {
  for (const db::SearchIndexTable& index : db::search_index_tables()) {
    if (!ctx.has_table(index.source)) return;
    for (const std::string& column : index.watched) {
      if (!ctx.has_column(index.source, column)) return;
    }
  }
  ctx.s.execute(kMigrationLedgerSql);
  const bool recorded =
      !ctx.s.rows("SELECT 1 FROM app_data_migrations WHERE id = ?", {kKnowledgeSearchIndexMigration}).empty();
  if (recorded && db::search_index_ready(ctx.s)) return;
  db::rebuild_search_index(ctx.s);
  if (!recorded) {
    ctx.s.execute("INSERT INTO app_data_migrations (id, applied_at) VALUES (?, ?)",
                  {kKnowledgeSearchIndexMigration, ctx.now});
  }
}

}  // namespace quorvia::migration
