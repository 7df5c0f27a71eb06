/*
 * Exposes the agent list and the use mark to signed-in users; both handlers pass the request's
 * database session, the caller and the required tenant_id to the agents module and return its
 * result as JSON.
 */
#include "app/api/chat_agents.h"

#include "app/agents/chat_agents.h"
#include "app/common/record.h"
#include "app/http/router.h"

namespace quorvia::api {

void register_chat_agent_routes(http::Router& router) {
  http::Router r("/api/chat/agents", http::RouteOptions().auth());
  r.get("", http::RouteOptions().query("tenant_id", rec::required), [](http::RequestContext& ctx) {
    // Starts as an array, so a caller with no agents gets [] and not null.
    Json out = Json::array();
    for (const agents::AgentProfileRead& agent :
         agents::chat_agents(ctx.session(), ctx.user(), ctx.query_or("tenant_id"))) {
      out.push_back(rec::to_json(agent));
    }
    return out;
  });
  r.post("/{agent_id}/use", http::RouteOptions().query("tenant_id", rec::required), [](http::RequestContext& ctx) {
    return rec::to_json(
        agents::mark_agent_used(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id")));
  });
  router.include(r);
}

}  // namespace quorvia::api
