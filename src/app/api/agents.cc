/*
 * Maps the staff routes onto functions of the agents namespace: a handler takes the session, the
 * user and the path parts from the request, calls one function and returns its result as JSON.
 * Access and the rules about agents are left to those functions. Reads and actions without a typed
 * body take the tenant from a required query parameter, while routes with a typed body hand that
 * body on whole. The routes are collected on a router of their own, which joins the caller's
 * router at the end.
 */
#include "app/api/agents.h"

#include "app/agents/agent_records.h"
#include "app/agents/agent_service.h"
#include "app/agents/model_roles.h"
#include "app/agents/work_record.h"
#include "app/api/agent_scope.h"
#include "app/common/record.h"
#include "app/common/time.h"
#include "app/http/router.h"

namespace quorvia::api {

namespace {

// An empty vector gives [] and not null, because the result starts as an array.
template <class R>
Json list_json(const std::vector<R>& items) {
  Json out = Json::array();
  for (const R& item : items) out.push_back(rec::to_json(item));
  return out;
}

// For the routes without a typed body. The parameter is marked required, which is why their
// handlers read it with query_or and no fallback.
http::RouteOptions with_tenant() { return http::RouteOptions().query("tenant_id", rec::required); }

}  // namespace

void register_agent_routes(http::Router& router) {
  http::Router r("/api/enterprise/agents", http::RouteOptions().auth());
  r.get("", with_tenant(), [](http::RequestContext& ctx) {
    return list_json(agents::list_agents(ctx.session(), ctx.user(), ctx.query_or("tenant_id")));
  });
  r.post<agents::AgentProfileCreateRequest>(
      "", {}, [](http::RequestContext& ctx, agents::AgentProfileCreateRequest& body) {
        return rec::to_json(agents::create_agent(ctx.session(), ctx.user(), body));
      });
  r.get("/{agent_id}", with_tenant(), [](http::RequestContext& ctx) {
    return rec::to_json(
        agents::read_agent(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id")));
  });
  r.put<agents::AgentProfileUpdateRequest>(
      "/{agent_id}", {}, [](http::RequestContext& ctx, agents::AgentProfileUpdateRequest& body) {
        return rec::to_json(agents::update_agent(ctx.session(), ctx.user(), ctx.path_param("agent_id"), body));
      });
  r.del("/{agent_id}", with_tenant(), [](http::RequestContext& ctx) {
    agents::delete_agent(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id"));
    // delete_agent yields nothing to send, so the answer is fixed; it is reached only when the
    // call did not throw.
    return Json{{"status", "deleted"}};
  });
  r.get("/{agent_id}/resources", with_tenant(), [](http::RequestContext& ctx) {
    return list_json(
        agents::agent_resources(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id")));
  });
  r.put<agents::AgentResourcesUpdateRequest>(
      "/{agent_id}/resources", {}, [](http::RequestContext& ctx, agents::AgentResourcesUpdateRequest& body) {
        // Answers with the list that the replacement returns, in the same form as the GET on this
        // path.
        return list_json(agents::replace_agent_resources(ctx.session(), ctx.user(), ctx.path_param("agent_id"), body));
      });
  // Goes on r and not on router, because the import path starts at /{agent_id} and needs the
  // prefix of r. The default retry policy applies.
  register_agent_import_route(r);
  r.get("/{agent_id}/skills", with_tenant(), [](http::RequestContext& ctx) {
    // The skill branch functions return what is sent to the client, so their results are passed on
    // without rec::to_json.
    return agents::agent_skill_branches(ctx.session(), ctx.user(), ctx.query_or("tenant_id"),
                                        ctx.path_param("agent_id"));
  });
  r.post("/{agent_id}/skills/{skill_id}/sync-from-overall", with_tenant(), [](http::RequestContext& ctx) {
    return agents::sync_agent_skill_from_overall(ctx.session(), ctx.user(), ctx.query_or("tenant_id"),
                                                 ctx.path_param("agent_id"), ctx.path_param("skill_id"));
  });
  r.post("/{agent_id}/skills/{skill_id}/promote-to-overall", with_tenant(), [](http::RequestContext& ctx) {
    return agents::promote_agent_skill_to_overall(ctx.session(), ctx.user(), ctx.query_or("tenant_id"),
                                                  ctx.path_param("agent_id"), ctx.path_param("skill_id"));
  });
  r.post<agents::AgentSkillRollbackRequest>("/{agent_id}/skills/{skill_id}/rollback", {},
                                            [](http::RequestContext& ctx, agents::AgentSkillRollbackRequest& body) {
                                              return agents::rollback_agent_skill(ctx.session(), ctx.user(),
                                                                                  ctx.path_param("agent_id"),
                                                                                  ctx.path_param("skill_id"), body);
                                            });
  r.get("/{agent_id}/skills/{skill_id}/versions", with_tenant(), [](http::RequestContext& ctx) {
    return agents::agent_skill_versions(ctx.session(), ctx.user(), ctx.query_or("tenant_id"),
                                        ctx.path_param("agent_id"), ctx.path_param("skill_id"));
  });
  r.get("/{agent_id}/work-record", with_tenant(), [](http::RequestContext& ctx) {
    // utc_now is read once, so generated_at and the count for today refer to the same instant. The
    // default zone applies only when the parameter is absent; an empty value is passed on and
    // refused as an unknown zone.
    return rec::to_json(agents::agent_work_record(ctx.session(), ctx.user(), ctx.query_or("tenant_id"),
                                                  ctx.path_param("agent_id"), ctx.query_or("timezone", "Asia/Shanghai"),
                                                  utc_now()));
  });
  r.get("/{agent_id}/models", with_tenant(), [](http::RequestContext& ctx) {
    return rec::to_json(
        agents::agent_models(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id")));
  });
  r.put<agents::AgentModelsUpdateRequest>(
      "/{agent_id}/models", {}, [](http::RequestContext& ctx, agents::AgentModelsUpdateRequest& body) {
        return agents::set_agent_models(ctx.session(), ctx.user(), ctx.path_param("agent_id"), body);
      });
  r.del("/{agent_id}/models/{role}", with_tenant(), [](http::RequestContext& ctx) {
    return agents::clear_agent_model(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), ctx.path_param("agent_id"),
                                     ctx.path_param("role"));
  });
  // The caller's router gets the routes only here, so this call follows the last registration on
  // r, the import route included.
  router.include(r);
}

}  // namespace quorvia::api
