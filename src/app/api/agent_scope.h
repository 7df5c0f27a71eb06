// The staff scope view (GET /api/enterprise/agent-scope: the agents a caller may see, with their resources) and
// the import of resources between agents (POST /api/enterprise/agents/{agent_id}/resources/import).
#pragma once

#include "app/agents/resource_import.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

void register_agent_scope_routes(http::Router& router);
// The import route, placed on the staff router; `policy` sets the retries on a busy database.
void register_agent_import_route(http::Router& router, agents::ImportRetryPolicy policy = {});

}  // namespace quorvia::api
