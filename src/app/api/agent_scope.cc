/*
 * Registers two routes that pass the session, the user and the request's values on to the agents
 * functions: the scope view, which wraps the result of list_agents with its tenant id, and the
 * import, which goes on a router chosen by the caller.
 */
#include "app/api/agent_scope.h"

#include <string>

#include "app/agents/agent_records.h"
#include "app/agents/agent_service.h"
#include "app/common/record.h"
#include "app/http/router.h"

namespace quorvia::api {

void register_agent_scope_routes(http::Router& router) {
  http::Router r("/api/enterprise/agent-scope", http::RouteOptions().auth());
  r.get("", http::RouteOptions().query("tenant_id", rec::required), [](http::RequestContext& ctx) {
    const std::string tenant_id = ctx.query_or("tenant_id");
    agents::AgentScopeRead scope{tenant_id, agents::list_agents(ctx.session(), ctx.user(), tenant_id)};
    return rec::to_json(scope);
  });
  router.include(r);
}

void register_agent_import_route(http::Router& router, agents::ImportRetryPolicy policy) {
  // The handler captures the policy by value because it runs after this function has returned.
  router.post<agents::AgentResourceImportRequest>(
      "/{agent_id}/resources/import", http::RouteOptions().auth(),
      [policy](http::RequestContext& ctx, agents::AgentResourceImportRequest& body) {
        return agents::import_agent_resources(ctx.session(), ctx.user(), ctx.path_param("agent_id"), body, policy);
      });
}

}  // namespace quorvia::api
