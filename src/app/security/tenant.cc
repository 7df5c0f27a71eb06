/*
 * Loads a tenant by id and moves the row out to the caller, turning an absent row into a 404 that
 * names the requested id.
 */
#include "app/security/tenant.h"

#include <optional>
#include <string>

#include "app/db/session.h"
#include "app/http/errors.h"

namespace quorvia::security {

db::Tenant ensure_tenant(db::Session& session, std::string_view tenant_id) {
  std::optional<db::Tenant> tenant = session.find<db::Tenant>(std::string(tenant_id));
  if (!tenant) throw http::HttpError(404, "Tenant not found: " + std::string(tenant_id));
  return *std::move(tenant);
}

}  // namespace quorvia::security
