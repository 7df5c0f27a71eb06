// The admin-gallery seed with a small fixture of its own: which agents and resources are selected, the rows a
// user's natural key keeps out, the metadata forms, branch versions, publishing, re-stamping, and what a second
// run resets, keeps or brings back.
#include "app/seed/gallery_seed.h"

#include <gtest/gtest.h>

#include <string>

#include "app/agents/resource_scope.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/seed/seed.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::seed {
namespace {

// Writes a file below the folder, making its parent folders first.
std::filesystem::path put(const testing::TempDir& dir, const std::filesystem::path& name, std::string_view content) {
  // The gallery fixture sits several folders deep in a new temp directory, so its parents have to
  // exist before the write. For a bare name such as other.json the parent is the temp directory
  // itself, and create_directories accepts one that already exists.
  std::filesystem::create_directories((dir / name).parent_path());
  return dir.write_file(name, content);
}

// The status defaults to active, so a call in the fixture spells it out where the binding is meant
// to be ignored, as b_inactive does.
Json binding(const char* id, const char* agent, const char* type, const char* resource, const char* status = "active") {
  return {{"id", id}, {"agent_id", agent}, {"resource_type", type}, {"resource_id", resource}, {"status", status}};
}

// Rows refer to each other by id or business key, so one skipped parent tests a whole chain: a_hr
// leads through b_clash to s_clash, whose key user_skill also ties in sv_clash and br_clash. Many
// columns are left out on purpose, because the tests check the values the seed fills in. JSON
// columns come both as text (the metadata of a_hr) and as nested objects (the metadata of kb_hr).
Json fixture() {
  return {
      {"agent_profiles",
       {{{"id", "a_hr"}, {"name", "人事"}, {"persona_prompt", "我是人事"}, {"metadata_json", R"({"scope": "x"})"}},
        {{"id", "a_fin"}, {"name", "财务"}, {"status", "active"}},
        {{"id", "a_it"}, {"name", " IT"}},
        {{"id", "a_other"}, {"name", "其他"}},
        "not a row"}},
      {"agent_resource_bindings",
       {binding("b_skill", "a_hr", "skill", "s_hr"), binding("b_clash", "a_hr", "skill", "s_clash"),
        binding("b_tool", "a_hr", "tool", "t_hr"), binding("b_gs", "a_hr", "general_skill", "g_hr"),
        binding("b_kb", "a_hr", "knowledge_base", "kb_hr"),
        binding("b_inactive", "a_fin", "skill", "s_fin", "inactive"), binding("b_it", "a_it", "tool", "t_it"),
        binding("b_empty", "a_hr", "", "s_hr")}},
      {"skills",
       {{{"id", "s_hr"},
         {"skill_id", " hr_onboard "},
         {"name", "入职办理"},
         {"content_json", R"({"nodes": [], "skill_id": "old"})"}},
        {{"id", "s_clash"}, {"skill_id", "user_skill"}, {"name", "冲突"}},
        {{"id", "s_fin"}, {"skill_id", "fin_pay"}, {"name", "报销"}}}},
      {"skill_versions",
       {{{"id", "sv_hr"}, {"skill_id", "hr_onboard"}, {"name", "入职办理"}},
        {{"id", "sv_clash"}, {"skill_id", "user_skill"}, {"version", "2.0.0"}}}},
      {"general_skills", {{{"id", "g_hr"}, {"slug", "hr-guide"}, {"skill_files_json", "[1"}}}},
      {"tools",
       {{{"id", "t_hr"},
         {"name", "hr.lookup"},
         {"url", "/api/mock/member/benefit-reconcile"},
         {"input_schema", R"({"type": "object"})"}},
        {{"id", "t_it"}, {"name", "it.reset"}}}},
      {"knowledge_bases", {{{"id", "kb_hr"}, {"name", "人事制度"}, {"metadata_json", {{"current_version", "9"}}}}}},
      {"knowledge_base_versions",
       {{{"id", "kv_main"}, {"knowledge_base_id", "kb_hr"}, {"version", "1.0.0"}},
        {{"id", "kv_branch"}, {"knowledge_base_id", "kb_hr"}, {"version", "branch.a_hr.1"}},
        {{"id", "kv_orphan"}, {"knowledge_base_id", "kb_none"}, {"version", "1.0.0"}}}},
      {"knowledge_documents",
       {{{"id", "d_main"}, {"knowledge_base_id", "kb_hr"}, {"knowledge_base_version_id", "kv_main"}},
        {{"id", "d_branch"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"chunk_count", 1}}}},
      {"knowledge_buckets",
       {{{"id", "bk"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"document_id", "d_branch"}}}},
      {"knowledge_chunks",
       {{{"id", "c1"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"document_id", "d_branch"},
         {"bucket_id", "bk"},
         {"content", "年假五天"}},
        {{"id", "c_orphan"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"document_id", "d_branch"},
         {"bucket_id", "bk_none"}}}},
      {"knowledge_concepts",
       {{{"id", "cp"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"concept_id", "annual-leave"}}}},
      {"knowledge_discovery_suggestions",
       {{{"id", "sg"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"document_id", "d_branch"},
         {"suggestion_type", "skill"},
         {"status", "pending"}}}},
      {"knowledge_ingest_jobs",
       {{{"id", "job"},
         {"knowledge_base_id", "kb_hr"},
         {"knowledge_base_version_id", "kv_branch"},
         {"document_id", "d_branch"},
         {"started_at", "not a time"},
         {"finished_at", "2026-01-02T03:04:05"}}}},
      {"agent_skill_branches",
       {{{"id", "br"}, {"agent_id", "a_hr"}, {"skill_id", "hr_onboard"}, {"content_json", {{"k", 1}}}},
        {{"id", "br_clash"}, {"agent_id", "a_hr"}, {"skill_id", "user_skill"}}}},
      {"agent_skill_branch_versions",
       {{{"id", "bv"}, {"agent_id", "a_hr"}, {"skill_id", "hr_onboard"}, {"version", "1.0.1"}},
        {{"id", "bv_none"}, {"agent_id", "a_fin"}, {"skill_id", "hr_onboard"}}}},
  };
}

// GoogleTest builds a new object of this class for each test, so database, files and settings are
// not shared between tests. The members below are initialised before the constructor body runs,
// which is why it can already use them.
class GallerySeedTest : public ::testing::Test {
 protected:
  GallerySeedTest() {
    environment.resource_dir = resources.path();
    // This path has to be the one the environment resolves from resource_dir. A mismatch would
    // look like a missing fixture, which seeds nothing without an error.
    put(resources, "app/db/seed_fixtures/tavrin_admin_gallery_seed.json", fixture().dump());
    db::Session s = database.db.session();
    db::Tenant tenant;
    tenant.id = "tenant_demo";
    tenant.name = "Demo Enterprise";
    s.insert(tenant);
    // This row takes the business id user_skill in the same tenant before any seeding, under an id
    // that differs from the fixture's s_clash. The clash is therefore on the natural key and not
    // on the primary key.
    db::Skill user_skill;
    user_skill.id = "user_made";
    user_skill.tenant_id = "tenant_demo";
    user_skill.skill_id = "user_skill";
    user_skill.name = "mine";
    s.insert(user_skill);
    // The tests work through sessions of their own, so these rows must be committed to be visible
    // there.
    s.commit();
  }

  // Runs the whole demo seed, not just the gallery part, so the admin account and the overall
  // agent exist as well. Nothing is committed here; the tests read the result through a new
  // session and so rely on seed_demo_data having committed.
  void seed() {
    db::Session s = database.db.session();
    seed_demo_data(s, settings, environment);
  }

  // Looks up the binding that publishes a resource, which belongs to the overall agent. It is
  // separate from the staff member's own binding to the same resource, such as b_skill.
  std::optional<db::AgentResourceBinding> gallery(db::Session& s, std::string_view type, std::string_view id) {
    return agents::find_binding(s, "tenant_demo", "agent_tenant_demo_overall", type, id);
  }

  testing::TempDatabase database{testing::DbSchema::kInitialized};
  testing::TempDir resources{"quorvia-gallery-res"};
  config::Settings settings;
  SeedEnvironment environment;
};

TEST_F(GallerySeedTest, SeedsTheSelectedStaffAndWhatTheirActiveBindingsName) {
  seed();
  db::Session s = database.db.session();
  db::AgentProfile hr = *s.find<db::AgentProfile>("a_hr");
  EXPECT_EQ(hr.persona_prompt, "我是人事");
  // The fixture gives this agent the scope "x" as JSON text. The key must be dropped while the
  // seed's own marks are added.
  EXPECT_FALSE(hr.metadata_json.contains("scope"));
  EXPECT_EQ(hr.metadata_json["published_to_gallery"], true);
  EXPECT_EQ(hr.metadata_json["seed_source"], "tavrin_admin_gallery_seed");
  EXPECT_EQ(hr.metadata_json["owner_display_name"], "Administrator");
  // Agents are selected by name and not by their bindings: this one is seeded although its single
  // binding is inactive.
  EXPECT_TRUE(s.find<db::AgentProfile>("a_fin"));
  // The fixture name is " IT" with a leading space, which does not count as a match.
  EXPECT_FALSE(s.find<db::AgentProfile>("a_it"));
  EXPECT_FALSE(s.find<db::AgentProfile>("a_other"));

  db::Skill skill = *s.find<db::Skill>("s_hr");
  // The fixture holds " hr_onboard " with spaces. Versions and branches refer to the trimmed form,
  // so they would not find their skill if the spaces were kept.
  EXPECT_EQ(skill.skill_id, "hr_onboard");
  EXPECT_EQ(skill.status, "published");
  EXPECT_EQ(skill.version, "1.0.0");
  // The text is parsed, nodes is kept, the stale skill_id "old" is replaced by the row's own, and
  // name and version are filled in.
  EXPECT_EQ(skill.content_json,
            Json({{"nodes", Json::array()}, {"skill_id", "hr_onboard"}, {"name", "入职办理"}, {"version", "1.0.0"}}));
  EXPECT_TRUE(s.find<db::SkillVersion>("sv_hr"));
  // A user's skill holds the business id: the fixture's skill and all that hangs on it stay out.
  EXPECT_FALSE(s.find<db::Skill>("s_clash"));
  EXPECT_EQ(s.find<db::Skill>("user_made")->name, "mine");
  EXPECT_FALSE(s.find<db::SkillVersion>("sv_clash"));
  EXPECT_FALSE(s.find<db::AgentResourceBinding>("b_clash"));
  EXPECT_FALSE(s.find<db::AgentSkillBranch>("br_clash"));
  // Only an inactive binding names this skill, so nothing selects it, even though its agent is
  // seeded.
  EXPECT_FALSE(s.find<db::Skill>("s_fin"));
  // The binding to this tool is active, but its agent a_it was not selected.
  EXPECT_FALSE(s.find<db::Tool>("t_it"));

  db::Tool tool = *s.find<db::Tool>("t_hr");
  EXPECT_EQ(tool.origin, "demo_seed");
  EXPECT_EQ(tool.url, "/api/mock/member/benefit-reconcile");
  EXPECT_EQ(tool.input_schema, Json({{"type", "object"}}));
  EXPECT_EQ(tool.bucket, "未分桶");
  db::GeneralSkill general = *s.find<db::GeneralSkill>("g_hr");
  // The fixture row has no name, so the slug stands in for it.
  EXPECT_EQ(general.name, "hr-guide");
  // The fixture text "[1" does not parse. The column falls back to an empty array and the row is
  // still seeded.
  EXPECT_EQ(general.skill_files_json, Json::array());
  EXPECT_EQ(general.metadata_json["scope"], "open_gallery");
  EXPECT_EQ(general.metadata_json["managed_by_seed"], true);

  for (const char* id : {"b_skill", "b_tool", "b_gs", "b_kb"}) {
    std::optional<db::AgentResourceBinding> b = s.find<db::AgentResourceBinding>(id);
    // ASSERT stops the test here, so b is not dereferenced below when the binding is absent.
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(b->agent_id, "a_hr") << id;
    EXPECT_EQ(b->metadata_json["scope"], "agent_private") << id;
    EXPECT_EQ(b->metadata_json["owner_agent_id"], "a_hr") << id;
  }
  EXPECT_FALSE(s.find<db::AgentResourceBinding>("b_inactive"));
  EXPECT_FALSE(s.find<db::AgentResourceBinding>("b_it"));
  EXPECT_EQ(gallery(s, "skill", "s_hr")->status, "active");
  EXPECT_EQ(gallery(s, "tool", "t_hr")->status, "active");
  EXPECT_EQ(gallery(s, "general_skill", "g_hr")->status, "active");
  EXPECT_EQ(gallery(s, "knowledge_base", "kb_hr")->metadata_json["seed_source"], "tavrin_admin_gallery_seed");

  db::AgentSkillBranch branch = *s.find<db::AgentSkillBranch>("br");
  // The fixture branch gives neither a source skill nor a head version; they come out as its own
  // skill_id and 1.0.0.
  EXPECT_EQ(branch.source_skill_id, "hr_onboard");
  EXPECT_EQ(branch.head_version, "1.0.0");
  EXPECT_EQ(branch.content_json, Json({{"k", 1}}));
  EXPECT_EQ(s.find<db::AgentSkillBranchVersion>("bv")->sync_state, "synced");
  // Both a_fin and hr_onboard are seeded, but the fixture has no branch joining them, so this
  // version has no parent.
  EXPECT_FALSE(s.find<db::AgentSkillBranchVersion>("bv_none"));
}

TEST_F(GallerySeedTest, KnowledgeRowsFollowTheirParentsAndTheBranchVersionIsTheAgents) {
  seed();
  db::Session s = database.db.session();
  EXPECT_FALSE(s.find<db::KnowledgeBaseVersion>("kv_orphan"));
  EXPECT_EQ(s.find<db::KnowledgeDocument>("d_main")->status, "ready");
  EXPECT_EQ(s.find<db::KnowledgeDocument>("d_branch")->chunk_count, 1);
  // Without a bucket_key in the fixture, the row's id is used.
  EXPECT_EQ(s.find<db::KnowledgeBucket>("bk")->bucket_key, "bk");
  EXPECT_EQ(s.find<db::KnowledgeChunk>("c1")->content, "年假五天");
  // Its base, version and document all exist; the unknown bucket bk_none alone keeps the chunk
  // out.
  EXPECT_FALSE(s.find<db::KnowledgeChunk>("c_orphan"));
  EXPECT_EQ(s.find<db::KnowledgeConcept>("cp")->title, "annual-leave");
  EXPECT_EQ(s.find<db::KnowledgeDiscoverySuggestion>("sg")->suggestion_type, "skill");
  db::KnowledgeIngestJob job = *s.find<db::KnowledgeIngestJob>("job");
  EXPECT_EQ(job.status, "succeeded");
  EXPECT_EQ(job.stage, "done");
  EXPECT_EQ(job.progress, 1.0);
  // A time that cannot be parsed leaves the field empty and does not reject the job.
  EXPECT_FALSE(job.started_at);
  EXPECT_EQ(timefmt::to_iso(*job.finished_at), "2026-01-02T03:04:05");

  // The fixture has no table for these branches. The seed derives this one from the version string
  // branch.a_hr.1, which contains the agent's id.
  db::AgentKnowledgeBranch branch = *s.query<db::AgentKnowledgeBranch>().where("agent_id", std::string("a_hr")).first();
  EXPECT_EQ(branch.knowledge_base_id, "kb_hr");
  EXPECT_EQ(branch.head_version, "branch.a_hr.1");
  EXPECT_EQ(branch.base_version, "branch.a_hr.1");
  // The fixture claims "9", which matches none of its versions; the agent's branch version
  // replaces it.
  EXPECT_EQ(s.find<db::KnowledgeBase>("kb_hr")->metadata_json["current_version"], "branch.a_hr.1");
}

TEST_F(GallerySeedTest, ALaterRunResetsSeededRowsKeepsToolEditsAndRestampsTheAdmin) {
  seed();
  {
    // The inner block ends this session before the second run opens its own.
    db::Session s = database.db.session();
    db::Skill skill = *s.find<db::Skill>("s_hr");
    skill.name = "edited";
    skill.status = "archived";
    s.update(skill);
    db::Tool tool = *s.find<db::Tool>("t_hr");
    // The counterpart to the skill edit above: a changed tool has to survive the next run, while
    // the skill is reset.
    tool.display_name = "mine now";
    s.update(tool);
    db::KnowledgeBase kb = *s.find<db::KnowledgeBase>("kb_hr");
    // The base and part of its content are deleted, but the agent's knowledge branch stays, so the
    // second run must restore the rows without adding another branch.
    s.remove(kb);
    s.remove<db::KnowledgeBaseVersion>("kv_branch");
    s.remove<db::KnowledgeDocument>("d_branch");
    s.remove<db::KnowledgeChunk>("c1");
    db::User admin = *s.find<db::User>("admin");
    admin.display_name = "Boss";
    s.update(admin);
    s.commit();
  }
  seed();
  db::Session s = database.db.session();
  db::Skill skill = *s.find<db::Skill>("s_hr");
  EXPECT_EQ(skill.name, "入职办理");
  EXPECT_EQ(skill.status, "published");
  EXPECT_EQ(s.find<db::Tool>("t_hr")->display_name, "mine now");
  EXPECT_TRUE(s.find<db::KnowledgeBase>("kb_hr"));
  EXPECT_TRUE(s.find<db::KnowledgeBaseVersion>("kv_branch"));
  EXPECT_TRUE(s.find<db::KnowledgeDocument>("d_branch"));
  EXPECT_TRUE(s.find<db::KnowledgeChunk>("c1"));
  // The new admin name reaches the agent, while the general skill checked next keeps the constant.
  EXPECT_EQ(s.find<db::AgentProfile>("a_hr")->metadata_json["owner_display_name"], "Boss");
  EXPECT_EQ(s.find<db::GeneralSkill>("g_hr")->metadata_json["owner_display_name"], "Administrator");
  EXPECT_EQ(s.query<db::AgentKnowledgeBranch>().count(), 1);
  EXPECT_EQ(s.query<db::Skill>().where("skill_id", std::string("hr_onboard")).count(), 1);
}

TEST_F(GallerySeedTest, WithoutAnAdminAccountAgentsKeepTheConstantOwner) {
  db::Session s = database.db.session();
  // Calling the gallery seed directly skips the rest of the demo seed, so the database has the
  // tenant but no admin account and no overall agent.
  seed_tavrin_admin_gallery(s, environment.gallery_fixture());
  s.commit();
  db::AgentProfile hr = *s.find<db::AgentProfile>("a_hr");
  EXPECT_EQ(hr.metadata_json["owner_user_id"], "admin");
  EXPECT_EQ(hr.metadata_json["owner_display_name"], "Administrator");
  // No overall agent: nothing is published.
  EXPECT_EQ(s.query<db::AgentResourceBinding>().where("agent_id", std::string("agent_tenant_demo_overall")).count(), 0);
}

TEST_F(GallerySeedTest, AMissingOrBrokenFixtureSeedsNothing) {
  // The last text is valid JSON but an array, not an object keyed by table name, and must be
  // treated like the broken ones.
  for (const char* text : {"", "{broken", "[1, 2]"}) {
    // A new database per text keeps one case from affecting the count of the next.
    testing::TempDatabase fresh{testing::DbSchema::kInitialized};
    const std::filesystem::path path = put(resources, "other.json", text);
    db::Session s = fresh.db.session();
    seed_tavrin_admin_gallery(s, path);
    seed_tavrin_admin_gallery(s, resources / "absent.json");
    s.commit();
    EXPECT_EQ(s.query<db::AgentProfile>().count(), 0) << text;
  }
}

}  // namespace
}  // namespace quorvia::seed
