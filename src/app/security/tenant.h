// The tenant a route addresses must exist.
#pragma once

#include <string_view>

#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::security {

// The tenants row, or HttpError 404 "Tenant not found: {tenant_id}".
db::Tenant ensure_tenant(db::Session& session, std::string_view tenant_id);

}  // namespace quorvia::security
