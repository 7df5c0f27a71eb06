// A small tenant for resource-scope scenarios, in a temporary database: tenant "t1" with an administrator and a
// member, the overall agent, two staff agents (staff_a owned by the member, staff_b by the administrator), and
// builders for skills, general skills, knowledge bases, tools, bindings and model configurations. Every builder
// writes its row in a session of its own and commits, so the code under test starts from committed data.
#pragma once

#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/testing/temp_database.h"

namespace quorvia::testing {

class ScopeFixture {
 public:
  ScopeFixture();

  db::Session session() { return database_.db.session(); }
  db::Database& database() { return database_.db; }

  // Gallery membership: an active binding of the overall agent with open-gallery metadata.
  db::Skill add_skill(std::string_view skill_id, std::string_view status = "published", bool in_gallery = true,
                      std::string_view version = "1.0.0");
  db::GeneralSkill add_general_skill(std::string_view slug, std::string_view status = "published",
                                     bool in_gallery = true, const Json& metadata = Json::object());
  db::KnowledgeBase add_knowledge_base(std::string_view name, std::string_view status = "active",
                                       bool in_gallery = true, const Json& metadata = Json::object());
  db::Tool add_tool(std::string_view name, std::string_view bucket = "未分桶", bool enabled = true,
                    bool in_gallery = true);
  db::AgentResourceBinding bind(std::string_view agent_id, std::string_view resource_type, std::string_view resource_id,
                                std::string_view status = "active", const Json& metadata = Json::object());
  db::AgentProfile add_agent(std::string_view name, std::string_view status = "active",
                             const Json& metadata = Json::object());
  db::ModelConfig add_model(std::string_view name, bool is_default = false, bool enabled = true,
                            std::string_view tenant_id = "t1");
  db::AgentModelBinding bind_model(std::string_view agent_id, std::string_view role, std::string_view model_id);

  template <class T>
  T commit_row(T row) {
    db::Session s = session();
    s.insert(row);
    s.commit();
    return row;
  }

  const std::string tenant_id = "t1";
  db::User admin;
  db::User member;
  db::AgentProfile overall;
  db::AgentProfile staff_a;
  db::AgentProfile staff_b;

 private:
  TempDatabase database_{DbSchema::kInitialized};
};

}  // namespace quorvia::testing
