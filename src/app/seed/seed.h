// The demo seed: brings the default content into the database: the demo tenant, its persona, accounts and overall
// agent, five demo skills, five HTTP tools calling the demo backend, two demo MCP servers with a tool each, the
// weather general skill, their gallery bindings, the admin-gallery fixture's staff and an optional default model.
// Every row is found by its fixed key before anything is written, so it runs at every start and leaves what users
// changed as they left it (but for the few fields the seed owns); the pass commits once at its end and throws on
// any failure, and then nothing of the pass is stored.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"

namespace quorvia::config {
struct Settings;
}  // namespace quorvia::config

namespace quorvia::seed {

// The default persona system prompt of a tenant.
inline constexpr const char* kDefaultPersonaPrompt =
    "你是Halvern的智能客服，语气专业、清晰、友好。你需要先理解用户诉求，再基于已配置的技能和工具帮助用户完成业务办理。"
    "不要暴露内部路由、技能 ID、步骤 ID 或工具实现细节。";

inline constexpr const char* kDemoTenantId = "tenant_demo";
inline constexpr const char* kDemoTenantName = "Demo Enterprise";
inline constexpr const char* kDemoUserName = "user_demo";
inline constexpr const char* kAdminUserName = "admin";

// "agent_" + tenant id + "_overall".
std::string overall_agent_id(std::string_view tenant_id);

// The admin-gallery seed fixture: resource_dir()/app/db/seed_fixtures/tavrin_admin_gallery_seed.json.
std::filesystem::path gallery_seed_fixture_path();
// The names (trimmed, empty ones dropped) of every row of the fixture's "tools" list; empty when the fixture is
// missing or is not JSON. Reads only the file.
std::set<std::string> seed_tool_names(const std::filesystem::path& fixture);
std::set<std::string> seed_tool_names();
// The names of every tool the seeds create: the demo HTTP tools, the tools of the seeded MCP servers
// ("server.tool") and the gallery fixture's tools. Reads no database row; never fails for a missing fixture.
std::set<std::string> demo_seed_tool_names();

// Where the seed reads its files and which interpreter runs the stdio demo server.
struct SeedEnvironment {
  std::filesystem::path resource_dir;    // holds mock_servers/ and app/db/seed_fixtures/
  bool frozen = false;                   // an installed application
  std::filesystem::path bundled_python;  // the runtime's interpreter beside the executable
  // Encrypts the default model's key; the installation's own context when absent.
  std::optional<security::SecretContext> secrets;

  std::filesystem::path gallery_fixture() const;
  // The weather skill's sources: a package folder (with a SKILL.md) and a lone markdown file.
  std::filesystem::path weather_package_dir() const;
  std::filesystem::path weather_markdown_file() const;
  std::filesystem::path stdio_mcp_script() const;
  // The bundled interpreter in an installed application when it exists, else the system's python3.
  std::filesystem::path stdio_mcp_python() const;

  // The running program's folders.
  static SeedEnvironment from_paths();
};

// Graph completion of a card: start step, terminal steps and a chain of edges in node order, each only when the
// card has none; keys already present are kept.
Json skill_content_graph(Json content);

// One pass of the seed on the given session, with the passwords and base URLs of `settings`.
void seed_demo_data(db::Session& session, const config::Settings& settings, const SeedEnvironment& environment);
void seed_demo_data(db::Session& session, const config::Settings& settings);

}  // namespace quorvia::seed
