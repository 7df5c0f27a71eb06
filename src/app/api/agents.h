// The workbench's staff routes under /api/enterprise/agents: list, create, read, edit and delete agents, their
// resource bindings (with the import between agents), their skill branches, model roles and work record.
#pragma once

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

void register_agent_routes(http::Router& router);

}  // namespace quorvia::api
