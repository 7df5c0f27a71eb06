// The demo seed: brings the default content (demo tenant, its persona, accounts and overall agent) into the
// database. Every row is found by its fixed key before anything is written, so it runs at every start and leaves
// what users changed as they left it; the pass commits once at its end and throws on any failure.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "app/db/session.h"

namespace quorvia::config {
struct Settings;
}  // namespace quorvia::config

namespace quorvia::db {

// The default persona system prompt of a tenant.
inline constexpr const char* DEFAULT_PERSONA_PROMPT =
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

// One pass of the seed on the given session, with the passwords and base URLs of `settings`.
void seed_demo_data(Session& session, const config::Settings& settings);
// The same with get_settings().
void seed_demo_data(Session& session);

}  // namespace quorvia::db
