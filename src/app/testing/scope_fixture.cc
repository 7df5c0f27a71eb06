/*
 * Fills a temporary database with committed rows for scope tests. The constructor writes the
 * tenant, then the users, then the agents, since later rows carry values of earlier ones. The
 * builders each commit one row through commit_row and return it; those with an in_gallery flag
 * then commit a second row, which binds the new one to the overall agent through bind. Rows go
 * under tenant_id, except that add_model takes its tenant as an argument.
 */
#include "app/testing/scope_fixture.h"

namespace quorvia::testing {

namespace {

Json gallery_metadata() { return Json{{"scope", "open_gallery"}, {"visibility", "open_gallery"}}; }

// Copies the id and username as they are now, so the user must be committed first, and later
// changes to the user do not reach this metadata.
Json owner_metadata(const db::User& user) {
  return Json{{"owner_user_id", user.id}, {"owner_username", user.username}, {"creator_name", user.username}};
}

}  // namespace

ScopeFixture::ScopeFixture() {
  commit_row(db::Tenant{.id = tenant_id, .name = "Tenant One"});
  admin.tenant_id = tenant_id;
  admin.username = "admin";
  admin.display_name = "Administrator";
  admin.role = "admin";
  admin.password_hash = "x";
  // The returned row replaces the member, so that whatever the insert sets on it is kept for later
  // use.
  admin = commit_row(admin);
  member.tenant_id = tenant_id;
  member.username = "member";
  member.role = "member";
  member.password_hash = "x";
  member = commit_row(member);

  // The overall agent has a fixed id, which tests can name directly; the gallery bindings refer to
  // it through overall.id.
  overall.id = "agent_t1_overall";
  overall.tenant_id = tenant_id;
  overall.name = "整体智能体";
  overall.is_overall = true;
  overall = commit_row(overall);
  staff_a = add_agent("staff_a", "active", owner_metadata(member));
  staff_b = add_agent("staff_b", "active", owner_metadata(admin));
}

// Leaves id and is_overall as the row type sets them, so ownership comes only from the metadata
// passed in.
db::AgentProfile ScopeFixture::add_agent(std::string_view name, std::string_view status, const Json& metadata) {
  db::AgentProfile agent;
  agent.tenant_id = tenant_id;
  agent.name = std::string(name);
  agent.status = std::string(status);
  agent.metadata_json = metadata;
  return commit_row(agent);
}

db::Skill ScopeFixture::add_skill(std::string_view skill_id, std::string_view status, bool in_gallery,
                                  std::string_view version) {
  db::Skill skill;
  skill.tenant_id = tenant_id;
  skill.skill_id = std::string(skill_id);
  skill.version = std::string(version);
  skill.name = "技能 " + std::string(skill_id);
  skill.status = std::string(status);
  // The id, version and name stand both in the row and in this content and have to agree. For
  // example, add_skill("refund") gives version "1.0.0" and the name "技能 refund" in both places.
  skill.content_json = Json{{"skill_id", skill_id},
                            {"version", version},
                            {"name", skill.name},
                            {"nodes", Json::array({Json{{"node_id", "start"}}})}};
  skill = commit_row(skill);
  // The binding takes the id of the row, not skill_id. It is active whatever the status of the
  // skill, so an unpublished skill can be in the gallery too.
  if (in_gallery) bind(overall.id, "skill", skill.id, "active", gallery_metadata());
  return skill;
}

// The slug also serves as the name and as the heading of the markdown. The metadata given here
// goes to the skill's row; the gallery binding gets its own.
db::GeneralSkill ScopeFixture::add_general_skill(std::string_view slug, std::string_view status, bool in_gallery,
                                                 const Json& metadata) {
  db::GeneralSkill general_skill;
  general_skill.tenant_id = tenant_id;
  general_skill.slug = std::string(slug);
  general_skill.name = std::string(slug);
  general_skill.skill_markdown = "# " + std::string(slug);
  general_skill.status = std::string(status);
  general_skill.metadata_json = metadata;
  general_skill = commit_row(general_skill);
  if (in_gallery) bind(overall.id, "general_skill", general_skill.id, "active", gallery_metadata());
  return general_skill;
}

db::KnowledgeBase ScopeFixture::add_knowledge_base(std::string_view name, std::string_view status, bool in_gallery,
                                                   const Json& metadata) {
  db::KnowledgeBase kb;
  kb.tenant_id = tenant_id;
  kb.name = std::string(name);
  kb.description = "about " + std::string(name);
  kb.status = std::string(status);
  kb.metadata_json = metadata;
  kb = commit_row(kb);
  if (in_gallery) bind(overall.id, "knowledge_base", kb.id, "active", gallery_metadata());
  return kb;
}

db::Tool ScopeFixture::add_tool(std::string_view name, std::string_view bucket, bool enabled, bool in_gallery) {
  db::Tool tool;
  tool.tenant_id = tenant_id;
  tool.name = std::string(name);
  tool.bucket = std::string(bucket);
  tool.method = "GET";
  tool.url = "http://127.0.0.1:1/" + std::string(name);
  tool.enabled = enabled;
  tool = commit_row(tool);
  if (in_gallery) bind(overall.id, "tool", tool.id, "active", gallery_metadata());
  return tool;
}

// Inserts without looking up the agent, the resource or an earlier binding, so the caller must
// pass matching ids and a type such as "skill" or "tool".
db::AgentResourceBinding ScopeFixture::bind(std::string_view agent_id, std::string_view resource_type,
                                            std::string_view resource_id, std::string_view status,
                                            const Json& metadata) {
  db::AgentResourceBinding binding;
  binding.tenant_id = tenant_id;
  binding.agent_id = std::string(agent_id);
  binding.resource_type = std::string(resource_type);
  binding.resource_id = std::string(resource_id);
  binding.status = std::string(status);
  binding.metadata_json = metadata;
  return commit_row(binding);
}

// The tenant argument lets a test place a model outside the fixture's tenant. Asking for a default
// does not clear the flag on configurations added before.
db::ModelConfig ScopeFixture::add_model(std::string_view name, bool is_default, bool enabled,
                                        std::string_view model_tenant_id) {
  db::ModelConfig config;
  config.tenant_id = std::string(model_tenant_id);
  config.name = std::string(name);
  config.api_key_encrypted = "x";
  config.model = std::string(name);
  config.is_default = is_default;
  config.enabled = enabled;
  return commit_row(config);
}

// The binding is filed under the fixture's tenant even when the model was added under another;
// model_id is the id of the configuration row, not its name.
db::AgentModelBinding ScopeFixture::bind_model(std::string_view agent_id, std::string_view role,
                                               std::string_view model_id) {
  db::AgentModelBinding binding;
  binding.tenant_id = tenant_id;
  binding.agent_id = std::string(agent_id);
  binding.role = std::string(role);
  binding.model_config_id = std::string(model_id);
  return commit_row(binding);
}

}  // namespace quorvia::testing
