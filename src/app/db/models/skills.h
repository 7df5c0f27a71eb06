// Structured skills with their versions, per-agent skill branches, and general skill packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// A structured skill of the tenant's open gallery; content_json is its skill card.
struct Skill {
  static constexpr std::string_view kTable = "skills";
  static constexpr std::string_view kIdPrefix = "skill";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  // The skill's identifier within the tenant, as opposed to the generated row id. The unique keys
  // of SkillVersion and of both branch tables are built on tenant_id and a skill_id as well, so
  // changing this text on a stored skill affects more than one table.
  std::string skill_id;
  std::string version = "1.0.0";
  std::string name;
  std::optional<std::string> business_domain;
  std::optional<std::string> description;
  Json content_json = Json::object();
  std::string status = "draft";
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &Skill::id, primary_key);
    v.column("tenant_id", &Skill::tenant_id, indexed);
    v.column("skill_id", &Skill::skill_id, indexed);
    v.column("version", &Skill::version);
    v.column("name", &Skill::name);
    v.column("business_domain", &Skill::business_domain);
    v.column("description", &Skill::description);
    // Marked not_null, a flag the other JSON columns in this file don't have. The member starts as
    // an empty object, so a new skill meets the constraint before its card is filled in; a
    // successful insert doesn't show that the card is complete.
    v.column("content_json", &Skill::content_json, not_null);
    v.column("status", &Skill::status, indexed);
    v.column("created_at", &Skill::created_at);
    v.column("updated_at", &Skill::updated_at);
    // Version isn't part of this key, so the table holds one row per skill, while skill_versions
    // adds the version to its key. A skill that goes from 1.0.0 to 1.1.0 stays one row here and
    // can be two rows there. Moving to a new version therefore updates this row instead of
    // inserting another.
    v.unique("uq_skill_tenant_skill_id", {"tenant_id", "skill_id"});
  }
};

// A stored version of a skill.
struct SkillVersion {
  static constexpr std::string_view kTable = "skill_versions";
  static constexpr std::string_view kIdPrefix = "skillver";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string skill_id;
  // Has no default text, unlike Skill::version, so the code storing a version has to set it. Two
  // rows of one skill left without it would share the empty text and clash on the unique key.
  std::string version;
  std::string name;
  std::optional<std::string> business_domain;
  std::optional<std::string> description;
  Json content_json = Json::object();
  std::string status = "draft";
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &SkillVersion::id, primary_key);
    v.column("tenant_id", &SkillVersion::tenant_id, indexed);
    v.column("skill_id", &SkillVersion::skill_id, indexed);
    v.column("version", &SkillVersion::version, indexed);
    v.column("name", &SkillVersion::name);
    v.column("business_domain", &SkillVersion::business_domain);
    v.column("description", &SkillVersion::description);
    v.column("content_json", &SkillVersion::content_json, not_null);
    v.column("status", &SkillVersion::status, indexed);
    v.column("created_at", &SkillVersion::created_at);
    v.column("updated_at", &SkillVersion::updated_at);
    v.unique("uq_skill_version", {"tenant_id", "skill_id", "version"});
  }
};

// A staff member's own branch of a gallery skill.
struct AgentSkillBranch {
  static constexpr std::string_view kTable = "agent_skill_branches";
  static constexpr std::string_view kIdPrefix = "agentbranch";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  std::string skill_id;
  // Kept apart from skill_id and not part of the unique key: an agent can have two branches from
  // one source skill if their skill_id values differ.
  std::string source_skill_id;
  std::string base_version = "1.0.0";
  std::string head_version = "1.0.0";
  // The branch has its own card, so an edit here doesn't touch the Skill row. It starts as an
  // empty object, and nothing in this struct copies the source card in.
  Json content_json = Json::object();
  std::string status = "active";
  // A new branch starts synced, while the default in AgentSkillBranchVersion is diverged. Neither
  // is worked out from base_version and head_version, so code that changes the content has to set
  // the state itself.
  std::string sync_state = "synced";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentSkillBranch::id, primary_key);
    v.column("tenant_id", &AgentSkillBranch::tenant_id, indexed);
    v.column("agent_id", &AgentSkillBranch::agent_id, indexed);
    v.column("skill_id", &AgentSkillBranch::skill_id, indexed);
    v.column("source_skill_id", &AgentSkillBranch::source_skill_id, indexed);
    v.column("base_version", &AgentSkillBranch::base_version);
    v.column("head_version", &AgentSkillBranch::head_version);
    v.column("content_json", &AgentSkillBranch::content_json, not_null);
    v.column("status", &AgentSkillBranch::status, indexed);
    v.column("sync_state", &AgentSkillBranch::sync_state, indexed);
    v.column("metadata_json", &AgentSkillBranch::metadata_json);
    v.column("created_at", &AgentSkillBranch::created_at);
    v.column("updated_at", &AgentSkillBranch::updated_at);
    v.unique("uq_agent_skill_branch", {"tenant_id", "agent_id", "skill_id"});
  }
};

// A stored version of a skill branch.
struct AgentSkillBranchVersion {
  static constexpr std::string_view kTable = "agent_skill_branch_versions";
  static constexpr std::string_view kIdPrefix = "agentbranchver";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string agent_id;
  std::string skill_id;
  std::string source_skill_id;
  std::string version;
  // Doesn't follow the branch by itself: for a branch whose base_version is 1.3.0, the creator has
  // to set 1.3.0 here, or the row records 1.0.0.
  std::string base_version = "1.0.0";
  Json content_json = Json::object();
  std::string status = "active";
  std::string sync_state = "diverged";
  std::optional<std::string> change_summary;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentSkillBranchVersion::id, primary_key);
    v.column("tenant_id", &AgentSkillBranchVersion::tenant_id, indexed);
    v.column("agent_id", &AgentSkillBranchVersion::agent_id, indexed);
    v.column("skill_id", &AgentSkillBranchVersion::skill_id, indexed);
    v.column("source_skill_id", &AgentSkillBranchVersion::source_skill_id, indexed);
    v.column("version", &AgentSkillBranchVersion::version, indexed);
    v.column("base_version", &AgentSkillBranchVersion::base_version);
    v.column("content_json", &AgentSkillBranchVersion::content_json, not_null);
    v.column("status", &AgentSkillBranchVersion::status, indexed);
    v.column("sync_state", &AgentSkillBranchVersion::sync_state, indexed);
    v.column("change_summary", &AgentSkillBranchVersion::change_summary);
    v.column("created_at", &AgentSkillBranchVersion::created_at);
    v.column("updated_at", &AgentSkillBranchVersion::updated_at);
    // Versions are separate per agent, so two agents can each store a 1.0.1 of the same skill. The
    // row has no branch id; its branch is found through tenant_id, agent_id and skill_id, which
    // are unique together in agent_skill_branches.
    v.unique("uq_agent_skill_branch_version", {"tenant_id", "agent_id", "skill_id", "version"});
  }
};

// An imported general skill package.
struct GeneralSkill {
  static constexpr std::string_view kTable = "general_skills";
  static constexpr std::string_view kIdPrefix = "genskill";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::string skill_markdown;
  // A list, while the metadata, permissions and runtime settings are objects, so code adding files
  // to a new row appends to it. The text in skill_markdown is a field of its own.
  Json skill_files_json = Json::array();
  Json metadata_json = Json::object();
  std::string status = "draft";
  Json permissions_json = Json::object();
  Json runtime_config_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &GeneralSkill::id, primary_key);
    v.column("tenant_id", &GeneralSkill::tenant_id, indexed);
    v.column("slug", &GeneralSkill::slug, indexed);
    v.column("name", &GeneralSkill::name);
    v.column("description", &GeneralSkill::description);
    v.column("homepage", &GeneralSkill::homepage);
    v.column("skill_markdown", &GeneralSkill::skill_markdown);
    v.column("skill_files_json", &GeneralSkill::skill_files_json);
    v.column("metadata_json", &GeneralSkill::metadata_json);
    v.column("status", &GeneralSkill::status, indexed);
    v.column("permissions_json", &GeneralSkill::permissions_json);
    v.column("runtime_config_json", &GeneralSkill::runtime_config_json);
    v.column("created_at", &GeneralSkill::created_at);
    v.column("updated_at", &GeneralSkill::updated_at);
    // One row per slug and tenant, with no version in the key: importing a package whose slug is
    // already there has to update that row or choose another slug.
    v.unique("uq_general_skill_tenant_slug", {"tenant_id", "slug"});
  }
};

}  // namespace quorvia::db
