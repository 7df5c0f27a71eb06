// Builds the knowledge rows of the admin-gallery fixture from the Markdown sources beside it: every source is
// ingested by the real ingest pipeline, without a model (structure buckets only), into a throw-away database, and
// the rows it wrote (bases, versions, documents, buckets, chunks, concept pages, suggestions, jobs) replace the
// knowledge lists of the fixture, together with the staff bindings that give each base to its staff member.
// Run by hand after editing a source; the application never runs it.
//
//   ninja -C build/<dir> knowledge_fixture_generator
//   build/<dir>/knowledge_fixture_generator [<seed_fixtures folder>]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/time.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/db/value.h"
#include "app/knowledge/knowledge_ingest.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/knowledge/knowledge_search.h"
#include "app/migration/migration.h"
#include "app/security/install_secret.h"

namespace quorvia::seed_tools {
namespace {

constexpr std::string_view kTenant = "tenant_demo";

// One seeded base: its staff member and its one source document.
struct SeedBase {
  std::string_view id;
  std::string_view version_id;
  std::string_view name;
  std::string_view description;
  std::string_view agent_id;
  std::string_view binding_id;
  std::string_view source;  // below knowledge/
  std::string_view title;
};

constexpr SeedBase kBases[] = {
    {"kb_seed_hr", "kbver_kb_seed_hr_1_0_0", "人事制度知识库", "请假、入职和考勤制度。", "agent_seed_hr",
     "binding_seed_kb_hr", "hr_handbook.md", "人事制度手册"},
    {"kb_seed_legal", "kbver_kb_seed_legal_1_0_0", "法务合同知识库", "合同审查范围、要点和时限。", "agent_seed_legal",
     "binding_seed_kb_legal", "legal_contract_guide.md", "合同审查指引"},
    {"kb_seed_admin", "kbver_kb_seed_admin_1_0_0", "行政服务知识库", "会议室、办公用品和快递配送。", "agent_seed_admin",
     "binding_seed_kb_admin", "admin_office_guide.md", "行政服务指南"},
    {"kb_seed_finance", "kbver_kb_seed_finance_1_0_0", "财务报销知识库", "报销范围、差旅标准和时限。",
     "agent_seed_finance", "binding_seed_kb_finance", "finance_reimbursement_policy.md", "财务报销制度"},
    {"kb_seed_it", "kbver_kb_seed_it_1_0_0", "IT 支持知识库", "密码重置、账号和设备报修。", "agent_seed_it",
     "binding_seed_kb_it", "it_support_guide.md", "IT 支持手册"},
    // The graph demo's knowledge step searches the bucket "demo_policy"; the seed takes only bound resources, so
    // one staff member holds it.
    {"kb_seed_demo_policy", "kbver_kb_seed_demo_policy_1_0_0", "演示处理依据", "图结构可视化验证流程的处理依据。",
     "agent_seed_admin", "binding_seed_kb_demo_policy", "demo_policy.md", "Demo Policy"},
};

// The fixture lists written here, with the column that ties a row to its base.
struct ExportedTable {
  std::string_view table;
  std::string_view base_column;
};
constexpr ExportedTable kTables[] = {
    {"knowledge_bases", "id"},
    {"knowledge_base_versions", "knowledge_base_id"},
    {"knowledge_documents", "knowledge_base_id"},
    {"knowledge_buckets", "knowledge_base_id"},
    {"knowledge_chunks", "knowledge_base_id"},
    {"knowledge_concepts", "knowledge_base_id"},
    {"knowledge_discovery_suggestions", "knowledge_base_id"},
    {"knowledge_ingest_jobs", "knowledge_base_id"},
};

// A stored value as the fixture holds it: JSON columns as JSON, date-times as ISO 8601 text.
Json fixture_value(std::string_view column, const db::Value& value) {
  if (db::is_null(value)) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  const std::string& text = std::get<std::string>(value);
  if (column.ends_with("_json") || column == "input_schema" || column == "output_schema") {
    std::optional<Json> parsed = json::try_parse(text, json::kStoredMaxDepth);
    return parsed ? *parsed : Json(text);
  }
  if (column.ends_with("_at")) {
    if (std::optional<Timestamp> at = timefmt::parse(text)) return timefmt::to_iso(*at);
  }
  return text;
}

std::vector<Json> export_rows(db::Session& session, const ExportedTable& table) {
  std::string sql = "SELECT * FROM " + std::string(table.table) + " WHERE " + std::string(table.base_column) + " IN (";
  db::Params params;
  for (const SeedBase& base : kBases) {
    sql += params.empty() ? "?" : ", ?";
    params.push_back(std::string(base.id));
  }
  sql += ") ORDER BY rowid";
  std::vector<Json> rows;
  for (const db::Row& row : session.rows(sql, params)) {
    Json out = Json::object();
    for (const auto& [column, value] : row) out[column] = fixture_value(column, value);
    rows.push_back(std::move(out));
  }
  return rows;
}

// A finished seeded job: "succeeded", so no cancel or orphan rule ever removes its document, and without the
// upload's bytes and the instance of the throw-away process.
void finish_job_row(Json& job) {
  job["status"] = "succeeded";
  job["error"] = nullptr;
  Json& metadata = job["metadata_json"];
  if (!metadata.is_object()) metadata = Json::object();
  metadata.erase("content_base64");
  metadata.erase(std::string(knowledge::kWorkerInstanceKey));
}

void ingest_sources(const std::filesystem::path& fixtures, const std::filesystem::path& work) {
  const config::Settings settings;
  const security::SecretContext secrets("knowledge-fixture-generator", work);
  const std::filesystem::path resources = fixtures.parent_path().parent_path().parent_path();
  db::Database database("sqlite:///" + (work / "fixture.db").string());
  migration::init_db(database);
  for (const SeedBase& seed : kBases) {
    const std::optional<std::string> text = fs::read_file(fixtures / "knowledge" / seed.source);
    if (!text) throw std::runtime_error("cannot read source " + std::string(seed.source));
    {
      db::Session s = database.session();
      db::KnowledgeBase base;
      base.id = seed.id;
      base.tenant_id = kTenant;
      base.name = seed.name;
      base.description = std::string(seed.description);
      base.metadata_json = Json{{"current_version", "1.0.0"}};
      s.insert(base);
      db::KnowledgeBaseVersion version;
      version.id = seed.version_id;
      version.tenant_id = kTenant;
      version.knowledge_base_id = seed.id;
      version.version = "1.0.0";
      version.name = "1.0.0";
      s.insert(version);
      s.commit();
    }
    db::Session s = database.session();
    knowledge::IngestPayload payload;
    payload.tenant_id = kTenant;
    payload.knowledge_base_id = seed.id;
    payload.knowledge_base_version_id = std::string(seed.version_id);
    payload.filename = seed.source;
    payload.content_base64 = enc::base64_encode(*text);
    payload.title = std::string(seed.title);
    const db::KnowledgeIngestJob job =
        knowledge::KnowledgeService(s, settings, secrets, resources).create_ingest_job(payload);
    knowledge::run_ingest_job(knowledge::IngestContext{database, settings, secrets, resources, {}}, job.id);
    const std::optional<db::KnowledgeIngestJob> done = database.session().find<db::KnowledgeIngestJob>(job.id);
    if (!done || done->status != "succeeded") {
      throw std::runtime_error("ingest of " + std::string(seed.source) + " ended as " +
                               (done ? done->status : std::string("missing")) + ": " +
                               (done && done->error ? *done->error : std::string()));
    }
  }

  const std::filesystem::path fixture_path = fixtures / "tavrin_admin_gallery_seed.json";
  const std::optional<std::string> fixture_text = fs::read_file(fixture_path);
  if (!fixture_text) throw std::runtime_error("cannot read " + fixture_path.string());
  Json fixture = json::parse(*fixture_text);
  db::Session s = database.session();
  for (const ExportedTable& table : kTables) {
    std::vector<Json> rows = export_rows(s, table);
    if (table.table == "knowledge_ingest_jobs") {
      for (Json& job : rows) finish_job_row(job);
    }
    fixture[std::string(table.table)] = rows;
  }
  Json bindings = Json::array();
  std::set<std::string> ours;
  for (const SeedBase& seed : kBases) ours.insert(std::string(seed.binding_id));
  for (const Json& binding : fixture.value("agent_resource_bindings", Json::array())) {
    if (!ours.contains(binding.value("id", std::string()))) bindings.push_back(binding);
  }
  for (const SeedBase& seed : kBases) {
    bindings.push_back({{"id", seed.binding_id},
                        {"agent_id", seed.agent_id},
                        {"resource_type", "knowledge_base"},
                        {"resource_id", seed.id},
                        {"status", "active"},
                        {"metadata_json", Json::object()}});
  }
  fixture["agent_resource_bindings"] = std::move(bindings);
  fs::write_file_atomic(fixture_path, fixture.dump(2) + "\n", 0644);
  std::cout << "wrote " << fixture_path << "\n";
}

}  // namespace
}  // namespace quorvia::seed_tools

int main(int argc, char** argv) {
  namespace fsys = std::filesystem;
  const fsys::path fixtures =
      argc > 1 ? fsys::path(argv[1]) : fsys::path(QUORVIA_SOURCE_DIR) / "resources" / "app" / "db" / "seed_fixtures";
  char work_template[] = "/tmp/quorvia-knowledge-fixture-XXXXXX";
  const char* work = mkdtemp(work_template);
  if (work == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  try {
    quorvia::seed_tools::ingest_sources(fsys::absolute(fixtures), work);
  } catch (const std::exception& e) {
    std::cerr << "knowledge_fixture_generator: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fsys::remove_all(work, ec);
  return status;
}
