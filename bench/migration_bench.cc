// The start-up migration on a large database of an older release: 10,000 skills (half legacy SOP records, half
// skill rows with legacy ids, all calling tools) and 100,000 knowledge rows (1,000 legacy documents with 99 chunks
// each, all in the tenant's one base). Prints the first run (which converts everything) and the second run (which
// must find nothing to do); targets: first under 30 s, second under 1 s. Never fails the build.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/db/database.h"
#include "app/migration/migration.h"
#include "app/testing/legacy_db.h"
#include "app/testing/temp_dir.h"

namespace {

using quorvia::testing::LegacyDb;

// Writes a legacy-format database file, then times the same migration call on it twice. build
// fills the file through LegacyDb in one transaction and returns before main opens the file as a
// Database. Both runs use that one Database, so the second meets exactly what the first left
// behind. Missing a target only adds a word to the printed line.
constexpr int kLegacySops = 5000;
constexpr int kSkillRows = 5000;
constexpr int kDocuments = 1000;
// Together with its document row this makes 100 rows per document, so 1,000 documents give the
// 100,000 knowledge rows printed in main.
constexpr int kChunksPerDocument = 99;
constexpr int kTools = 20;
constexpr int kBoundSkills = 1000;

// Wraps at kTools, so skill 23 calls tool.3. The tools loop in build inserts all 20 names, so no
// skill refers to a tool that is absent.
std::string tool_name(int i) { return "tool." + std::to_string(i % kTools); }

// Three steps: collect a value, call a tool, answer. The tool name is spliced into the action
// string, so i = 23 gives "call_tool:tool.3".
std::string legacy_content(int i) {
  return R"({"steps":[{"step_id":"collect","name":"收集信息","expected_user_info":["order_id"]},)"
         R"({"step_id":"query","allowed_actions":["call_tool:)" +
         tool_name(i) + R"("]},{"step_id":"reply","allowed_actions":["answer_user"]}]})";
}

// Everything goes between one begin and one commit: about 111,000 inserts committed one by one
// would make SQLite finish a transaction for each.
void build(const std::filesystem::path& file) {
  LegacyDb old(file);
  old.begin();
  old.insert("tenants", {{"id", "t1"}});
  old.insert("model_configs", {{"id", "m1"}, {"tenant_id", "t1"}, {"is_default", 1}});
  for (int i = 0; i < kTools; ++i) {
    old.insert("tools", {{"id", "tool_" + std::to_string(i)}, {"tenant_id", "t1"}, {"name", tool_name(i)}});
  }
  // The row id (sop_7) and the skill's own id (sop_legacy_7) differ. The rows of the next loop use
  // row_7 and sop_row_7, so the two halves share no id.
  for (int i = 0; i < kLegacySops; ++i) {
    const std::string n = std::to_string(i);
    old.insert("sop_skills", {{"id", "sop_" + n},
                              {"tenant_id", "t1"},
                              {"sop_id", "sop_legacy_" + n},
                              {"name", "流程 " + n},
                              {"status", "published"},
                              {"content_json", legacy_content(i)}});
  }
  for (int i = 0; i < kSkillRows; ++i) {
    const std::string n = std::to_string(i);
    old.insert("skills", {{"id", "row_" + n},
                          {"tenant_id", "t1"},
                          {"skill_id", "sop_row_" + n},
                          {"status", "published"},
                          {"content_json", legacy_content(i)}});
  }
  old.insert("agent_profiles", {{"id", "a1"}, {"tenant_id", "t1"}, {"name", "客服"}});
  // Bindings point at the row id, not at skill_id, and cover the first 1,000 of the 5,000 skill
  // rows.
  for (int i = 0; i < kBoundSkills; ++i) {
    const std::string n = std::to_string(i);
    old.insert("agent_resource_bindings", {{"id", "binding_" + n},
                                           {"tenant_id", "t1"},
                                           {"agent_id", "a1"},
                                           {"resource_type", "skill"},
                                           {"resource_id", "row_" + n}});
  }
  // These rows name a tenant but no knowledge base.
  for (int d = 0; d < kDocuments; ++d) {
    const std::string doc = "doc_" + std::to_string(d);
    old.insert("knowledge_documents",
               {{"id", doc}, {"tenant_id", "t1"}, {"title", "手册"}, {"filename", doc + ".pdf"}});
    for (int c = 0; c < kChunksPerDocument; ++c) {
      // Chunk ids include the document id, as chunk_index restarts at 0 for each document.
      old.insert("knowledge_chunks", {{"id", doc + "_chunk_" + std::to_string(c)},
                                      {"tenant_id", "t1"},
                                      {"document_id", doc},
                                      {"chunk_index", c},
                                      {"content", "段落内容 " + std::to_string(c)}});
    }
  }
  old.commit();
}

// Uses the steady clock, so a change of the system time during a long run cannot distort the
// result.
double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  quorvia::testing::TempDir dir("quorvia-migration-bench");
  const std::filesystem::path file = dir / "legacy.db";
  const double build_s = seconds_of([&] { build(file); });
  // Constructed outside the timed calls, so neither run's figure includes it.
  quorvia::db::Database database("sqlite:///" + file.string());
  const double first_s = seconds_of([&] { quorvia::migration::init_db(database); });
  const double second_s = seconds_of([&] { quorvia::migration::init_db(database); });
  std::printf("migration_bench: legacy database of %d skills and %d knowledge rows built in %.2f s\n",
              kLegacySops + kSkillRows, kDocuments * (kChunksPerDocument + 1), build_s);
  std::printf("migration_bench: first run  %.2f s (target < 30 s)%s\n", first_s, first_s < 30 ? "" : "  OVER");
  std::printf("migration_bench: second run %.3f s (target < 1 s)%s\n", second_s, second_s < 1 ? "" : "  OVER");
  return 0;
}
