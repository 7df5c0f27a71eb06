// The tenant of the skills route tests: an administrator, the owner of one staff member, another member, the
// overall agent, the owner's staff member, a staff member of the administrator's (not shared) and an archived
// staff member; the skills router served with its own job queue and stream-job store.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/skills.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/skills/stream_jobs.h"
#include "app/testing/api_test_support.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"

namespace quorvia::api::skills_test {

// Sets up one small tenant with a running skills server and gives the tests short calls for cards,
// requests and replies. The fixture's constructor commits users and agents and writes the prompt
// files; serve, called later by a derived fixture, registers the routes with options_ and starts
// the server. A request helper takes the acting user and may take a staff id to address that
// member's branch; without one it addresses the gallery. Replies can then go through outcome, so
// that a test compares a single string.
inline constexpr const char* kTenant = "tenant_a";
inline constexpr const char* kOverall = "agent_5c00000000000001";
inline constexpr const char* kStaff = "agent_5c00000000000002";       // the owner's
inline constexpr const char* kAdminStaff = "agent_5c00000000000003";  // the administrator's, not shared
inline constexpr const char* kArchived = "agent_5c00000000000004";    // the owner's, archived
inline constexpr const char* kAdmin = "user_admin";
inline constexpr const char* kOwner = "user_owner";
inline constexpr const char* kMember = "user_member";

inline Json node(const std::string& id, const std::vector<std::string>& actions) {
  return Json{{"node_id", id}, {"name", id}, {"instruction", "做 " + id}, {"allowed_actions", actions}};
}

// A card with a "collect" step calling the tools and an "answer" step.
inline Json card(const std::string& skill_id, const std::vector<std::string>& tools = {},
                 const std::string& version = "1.0.0", const std::string& name = "") {
  // ask_user is present even without tools, so the step has at least one action. A named tool
  // becomes call_tool:name, while the star gives the bare call_tool: the tools a and * yield
  // ask_user, call_tool:a, call_tool.
  std::vector<std::string> actions = {"ask_user"};
  for (const std::string& tool : tools) actions.push_back(tool == "*" ? "call_tool" : "call_tool:" + tool);
  // The brace levels matter: in edges the innermost pairs are the keys and values of one object,
  // and the outermost level makes an array with that single edge. One level fewer would give an
  // object instead of a list.
  return Json{{"skill_id", skill_id},
              {"name", name.empty() ? "技能 " + skill_id : name},
              {"version", version},
              {"description", "描述 " + skill_id},
              {"nodes", {node("collect", actions), node("answer", {"answer_user"})}},
              {"edges", {{{"source_node_id", "collect"}, {"next_node_id", "answer"}}}},
              {"start_node_id", "collect"},
              {"terminal_node_ids", {"answer"}}};
}

// Validation errors arrive as a list, not a string, so they come back as the bare status, such as
// 422. A body that cannot be parsed ends the same way, through the empty catch.
inline std::string outcome(const testing::HttpResult& r) {
  if (r.status == 200) return "200";
  try {
    const Json body = r.json();
    if (body.contains("detail") && body["detail"].is_string()) {
      return std::to_string(r.status) + " " + body["detail"].get<std::string>();
    }
  } catch (...) {
  }
  return std::to_string(r.status);
}

class SkillsApiFixture : public testing::ApiTest {
 protected:
  SkillsApiFixture() : ApiTest("skills-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row(kAdmin, kTenant, "admin"));
    s.insert(user_row(kOwner, kTenant, "member"));
    s.insert(user_row(kMember, kTenant, "member"));
    // An administrator of the other tenant, so that a tenant refusal cannot be mistaken for a
    // missing role.
    s.insert(user_row("user_b", "tenant_b", "admin"));
    s.insert(agent(kOverall, true, ""));
    s.insert(agent(kStaff, false, kOwner));
    s.insert(agent(kAdminStaff, false, kAdmin));
    s.insert(agent(kArchived, false, kOwner, "archived"));
    s.commit();
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    for (const char* name : {"skill_distiller_prompt.md", "skill_reflection_prompt.md", "skill_editor_prompt.md"}) {
      resources_.write_file(std::filesystem::path("app/llm/prompts") / name, std::string("prompt ") + name);
    }
    // Must be set before serve, which hands options_ to the route registration.
    options_.resource_dir = resources_.path();
  }
  // Streams and queued jobs use the store and queue below: stop the server and drain the queue first.
  ~SkillsApiFixture() override {
    // Members of this class are destroyed before the base destructor runs, so the server cannot be
    // left for the base to stop. server_ is null when serve was not called.
    if (server_) server_->stop();
    queue_.shutdown();
    queue_.join();
  }

  // Registers the routes and serves them; derived fixtures may change options_ first.
  void serve() {
    register_skill_routes(app_, options_);
    start_server();
  }

  static db::AgentProfile agent(const char* id, bool overall, const std::string& owner,
                                const std::string& status = "active") {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    a.is_overall = overall;
    a.status = status;
    // Ownership is recorded just in this metadata key; an empty owner, as for the overall agent,
    // leaves the metadata untouched.
    if (!owner.empty()) a.metadata_json = {{"owner_user_id", owner}};
    return a;
  }

  // The default empty list admits every skill. The tool is committed before returning, so the next
  // request can see it.
  db::Tool add_tool(const std::string& name, Json allowed = Json::array(), bool enabled = true) {
    db::Tool tool;
    tool.tenant_id = kTenant;
    tool.name = name;
    tool.method = "POST";
    tool.url = "http://127.0.0.1:9/" + name;
    tool.allowed_skills_json = std::move(allowed);
    tool.enabled = enabled;
    db::Session s = database_.db.session();
    s.insert(tool);
    s.commit();
    return tool;
  }

  Json allowed(const std::string& tool_name) {
    db::Session s = database_.db.session();
    auto tool = s.query<db::Tool>().where("tenant_id", kTenant).where("name", tool_name).first();
    // A missing tool gives null and an empty allow-list gives [], so a test can tell the two
    // apart.
    return tool ? tool->allowed_skills_json : Json();
  }

  static std::string scope(const std::string& agent_id = "") {
    // Begins with the question mark, so it has to follow the complete path.
    return std::string("?tenant_id=") + kTenant + (agent_id.empty() ? "" : "&agent_id=" + agent_id);
  }
  static std::string skill_path(const std::string& skill_id, const std::string& suffix = "",
                                const std::string& agent_id = "") {
    // The suffix goes before the query: flow with /versions gives
    // /api/enterprise/skills/flow/versions?tenant_id=tenant_a.
    return "/api/enterprise/skills/" + skill_id + suffix + scope(agent_id);
  }

  testing::HttpResult create(const char* who, const Json& content, const std::string& status = "draft",
                             const std::string& agent_id = "") {
    // The tenant travels in the body here, not in the query as with scope(). The default draft
    // status lets a card name tools that do not exist yet.
    return as(who).post("/api/enterprise/skills" + (agent_id.empty() ? "" : "?agent_id=" + agent_id),
                        {{"tenant_id", kTenant}, {"content", content}, {"status", status}});
  }
  testing::HttpResult update(const char* who, const Json& content, const std::string& agent_id = "",
                             const Json& status = Json()) {
    Json body{{"tenant_id", kTenant}, {"content", content}};
    // A null status leaves the key out of the body, which is a different request from sending one.
    if (!status.is_null()) body["status"] = status;
    // The path id is taken from the card, so the two agree; a test of a mismatch has to write its
    // own request.
    return as(who).put("/api/enterprise/skills/" + content["skill_id"].get<std::string>() +
                           (agent_id.empty() ? "" : "?agent_id=" + agent_id),
                       body);
  }
  testing::HttpResult act(const char* who, const std::string& skill_id, const std::string& action,
                          const std::string& agent_id = "") {
    // The action may span several path segments, such as versions/2.0.0/rollback.
    return as(who).post(skill_path(skill_id, "/" + action, agent_id), Json::object());
  }

  testing::TempDir resources_;  // the prompt files of the drafting pipeline
  async_jobs::AsyncJobQueue queue_{4, 500};
  skills::SkillStreamJobStore jobs_{200};
  // Filled by position, so the order must follow SkillApiOptions. It keeps the addresses of queue_
  // and jobs_ and is declared after them, so it is also destroyed before them.
  SkillApiOptions options_{
      config::Settings{},          secrets_, database_.db, {}, &queue_, &jobs_, std::chrono::milliseconds(20),
      std::chrono::milliseconds(0)};
};

}  // namespace quorvia::api::skills_test
