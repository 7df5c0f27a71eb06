/*
 * Serves and stores one configuration row per tenant. The workbench and chat GET routes share one
 * read path, which checks the caller, looks up the row and creates it when missing. The PUT route
 * goes through the write path, which updates or inserts the row and answers with the values just
 * stored.
 */
#include "app/api/ui_config.h"

#include <optional>

#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/session.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

// Shared by both GET routes, whose handlers take the tenant from the query.
http::RouteOptions tenant_query() { return http::RouteOptions().auth().query("tenant_id", rec::required); }

}  // namespace

UIConfigRead ui_config_read(const db::UIConfig& row) {
  UIConfigRead out;
  out.tenant_id = row.tenant_id;
  out.show_thinking_trace = row.show_thinking_trace;
  out.show_skill_trace = row.show_skill_trace;
  out.show_tool_trace = row.show_tool_trace;
  out.reflection_max_rounds = row.reflection_max_rounds;
  out.agent_loop_max_actions = row.agent_loop_max_actions;
  out.updated_at = timefmt::to_iso(row.updated_at);
  return out;
}

UIConfigRead read_ui_config(db::Session& session, const db::User& caller, std::string_view tenant_id) {
  // The caller's tenant is checked before the database is asked whether the tenant exists.
  security::ensure_current_user_tenant(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  if (std::optional<db::UIConfig> row = session.find<db::UIConfig>(tenant_id)) return ui_config_read(*row);

  // Only the key is set; the other values are the model's defaults.
  db::UIConfig row;
  row.tenant_id = std::string(tenant_id);
  // The answer comes from the row this call returns, since the local one has been moved from.
  return ui_config_read(session.commit_new_or_existing(std::move(row)));
}

UIConfigRead write_ui_config(db::Session& session, const db::User& caller, const UIConfigUpdateRequest& request) {
  security::ensure_tenant_admin(request.tenant_id, caller);
  security::ensure_tenant(session, request.tenant_id);
  // A first write that meets another first write updates the row that one made.
  std::optional<db::UIConfig> existing =
      session.find_or_lock([&] { return session.find<db::UIConfig>(request.tenant_id); });
  db::UIConfig row;
  // Moving the value out leaves the optional engaged, so the later test of existing still chooses
  // between update and insert.
  if (existing) row = *std::move(existing);
  row.tenant_id = request.tenant_id;
  row.show_thinking_trace = request.show_thinking_trace;
  row.show_skill_trace = request.show_skill_trace;
  row.show_tool_trace = request.show_tool_trace;
  row.reflection_max_rounds = request.reflection_max_rounds;
  row.agent_loop_max_actions = request.agent_loop_max_actions;
  // Set on every write, even when no value changed.
  row.updated_at = utc_now();
  if (existing) {
    session.update(row);
  } else {
    session.insert(row);
  }
  session.commit();
  return ui_config_read(row);
}

void register_ui_config_routes(http::Router& router) {
  http::Router r("/api/enterprise/ui-config");
  r.get("", tenant_query(), [](http::RequestContext& ctx) {
    return rec::to_json(read_ui_config(ctx.session(), ctx.user(), ctx.query_or("tenant_id")));
  });
  // No tenant query here: the tenant comes from the body.
  r.put<UIConfigUpdateRequest>("", http::RouteOptions().auth(),
                               [](http::RequestContext& ctx, UIConfigUpdateRequest& body) {
                                 return rec::to_json(write_ui_config(ctx.session(), ctx.user(), body));
                               });
  router.include(r);
}

// Has no PUT, yet its GET can still create the missing row.
void register_chat_ui_config_routes(http::Router& router) {
  http::Router r("/api/chat/ui-config");
  r.get("", tenant_query(), [](http::RequestContext& ctx) {
    return rec::to_json(read_ui_config(ctx.session(), ctx.user(), ctx.query_or("tenant_id")));
  });
  router.include(r);
}

}  // namespace quorvia::api
