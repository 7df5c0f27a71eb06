// The chat view's staff picker under /api/chat/agents and the mark that a user has started to use a staff member.
#pragma once

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

void register_chat_agent_routes(http::Router& router);

}  // namespace quorvia::api
