// One resource row of any of the four bound types (skill, general skill, knowledge base, tool), found within a
// tenant by its row id or by the name an import may give for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/agents/resource_scope.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

struct ResourceRow {
  std::string type;
  std::optional<db::Skill> skill;
  std::optional<db::GeneralSkill> general_skill;
  std::optional<db::KnowledgeBase> knowledge_base;
  std::optional<db::Tool> tool;

  const std::string& id() const;
  const std::string& name() const;
  // skill: its skill_id; general skill: its slug; knowledge base: its row id; tool: its name.
  const std::string& display_id() const;
  ResourceRef ref() const;
  // Usable where it stands: a skill or general skill "published", a knowledge base "active", a tool enabled.
  bool enabled_in_gallery() const;
};

// The row of that type and id in the tenant (rows of another tenant count as missing).
std::optional<ResourceRow> find_resource(db::Session& session, std::string_view tenant_id, std::string_view type,
                                         std::string_view id);
// By row id, else by the type's natural key (skill: skill_id; general skill: slug; knowledge base and tool: name).
std::optional<ResourceRow> resolve_resource(db::Session& session, std::string_view tenant_id, std::string_view type,
                                            std::string_view identifier);

}  // namespace quorvia::agents
