// The tenant's UI configuration: the chat view's three trace switches and the agent-loop limits. Any user of the
// tenant reads it on the workbench and chat routes (a missing row is made with the defaults); an administrator
// replaces the whole configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/common/record.h"
#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct UIConfigRead {
  std::string tenant_id;
  bool show_thinking_trace = true;
  bool show_skill_trace = true;
  bool show_tool_trace = true;
  std::int64_t reflection_max_rounds = 1;
  std::int64_t agent_loop_max_actions = 6;
  std::string updated_at;  // ISO 8601

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("show_thinking_trace", show_thinking_trace, rec::required);
    v("show_skill_trace", show_skill_trace, rec::required);
    v("show_tool_trace", show_tool_trace, rec::required);
    v("reflection_max_rounds", reflection_max_rounds, rec::required);
    v("agent_loop_max_actions", agent_loop_max_actions, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// Every field left out takes its default: a write replaces the whole configuration.
struct UIConfigUpdateRequest {
  std::string tenant_id;
  bool show_thinking_trace = true;
  bool show_skill_trace = true;
  bool show_tool_trace = true;
  std::int64_t reflection_max_rounds = 1;
  std::int64_t agent_loop_max_actions = 6;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("show_thinking_trace", show_thinking_trace);
    v("show_skill_trace", show_skill_trace);
    v("show_tool_trace", show_tool_trace);
    v("reflection_max_rounds", reflection_max_rounds, rec::range(0, 5));
    v("agent_loop_max_actions", agent_loop_max_actions, rec::range(1, 20));
  }
};

UIConfigRead ui_config_read(const db::UIConfig& row);

// Tenant check, tenant exists, then the row (created with the defaults and committed when missing).
UIConfigRead read_ui_config(db::Session& session, const db::User& caller, std::string_view tenant_id);
// Administrator of the tenant, tenant exists; all five values of the request are stored.
UIConfigRead write_ui_config(db::Session& session, const db::User& caller, const UIConfigUpdateRequest& request);

// GET and PUT /api/enterprise/ui-config (the workbench).
void register_ui_config_routes(http::Router& router);
// GET /api/chat/ui-config (the chat view).
void register_chat_ui_config_routes(http::Router& router);

}  // namespace quorvia::api
