/*
 * Serves and replaces a tenant's persona prompt, which is one row found by the tenant's id. Both
 * operations check the caller first, then that the tenant exists, and only then touch the row. The
 * handlers only unpack the request and turn the resulting record into JSON, so the access rules
 * live in the two functions and hold for other callers too.
 */
#include "app/api/persona.h"

#include <optional>

#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/session.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"
#include "app/seed/seed.h"

namespace quorvia::api {

PersonaRead persona_read(const db::PersonaConfig& row) {
  return PersonaRead{
      .tenant_id = row.tenant_id, .system_prompt = row.system_prompt, .updated_at = timefmt::to_iso(row.updated_at)};
}

PersonaRead read_persona(db::Session& session, const db::User& caller, std::string_view tenant_id) {
  security::ensure_current_user_tenant(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  if (std::optional<db::PersonaConfig> row = session.find<db::PersonaConfig>(tenant_id)) return persona_read(*row);

  db::PersonaConfig row;
  row.tenant_id = std::string(tenant_id);
  row.system_prompt = seed::kDefaultPersonaPrompt;
  // Two first reads can both find no row, so the answer is built from what this call returns and
  // not from the row prepared above.
  return persona_read(session.commit_new_or_existing(std::move(row)));
}

PersonaRead write_persona(db::Session& session, const db::User& caller, const PersonaUpdateRequest& request) {
  security::ensure_tenant_admin(request.tenant_id, caller);
  security::ensure_tenant(session, request.tenant_id);
  // A first write that meets another first write updates the row that one made.
  std::optional<db::PersonaConfig> existing =
      session.find_or_lock([&] { return session.find<db::PersonaConfig>(request.tenant_id); });
  db::PersonaConfig row;
  if (existing) {
    row = *std::move(existing);
    row.system_prompt = request.system_prompt;
    row.updated_at = utc_now();
    // Names just the two changed columns, so the update writes nothing else of the row.
    session.update(row, {"system_prompt", "updated_at"});
  } else {
    row.tenant_id = request.tenant_id;
    row.system_prompt = request.system_prompt;
    session.insert(row);
  }
  session.commit();
  return persona_read(row);
}

void register_persona_routes(http::Router& router) {
  http::Router r("/api/enterprise/persona", http::RouteOptions().auth());
  // The auth option covers both routes, which need ctx.user() for their checks.
  r.get("", http::RouteOptions().query("tenant_id", rec::required), [](http::RequestContext& ctx) {
    return rec::to_json(read_persona(ctx.session(), ctx.user(), ctx.query_or("tenant_id")));
  });
  r.put<PersonaUpdateRequest>("", {}, [](http::RequestContext& ctx, PersonaUpdateRequest& body) {
    return rec::to_json(write_persona(ctx.session(), ctx.user(), body));
  });
  router.include(r);
}

}  // namespace quorvia::api
