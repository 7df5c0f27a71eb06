// The tenant's persona prompt under /api/enterprise/persona: any user of the tenant reads it (the row is made with
// the default prompt on first read), an administrator replaces it.
#pragma once

#include <string>
#include <string_view>

#include "app/common/record.h"
#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct PersonaRead {
  std::string tenant_id;
  std::string system_prompt;
  std::string updated_at;  // ISO 8601

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("system_prompt", system_prompt, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

struct PersonaUpdateRequest {
  std::string tenant_id;
  std::string system_prompt;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("system_prompt", system_prompt, rec::required);
  }
};

PersonaRead persona_read(const db::PersonaConfig& row);

// Tenant check, tenant exists, then the row (created with kDefaultPersonaPrompt and committed when missing).
PersonaRead read_persona(db::Session& session, const db::User& caller, std::string_view tenant_id);
// Administrator of the tenant, tenant exists; the prompt is stored exactly as given (empty allowed).
PersonaRead write_persona(db::Session& session, const db::User& caller, const PersonaUpdateRequest& request);

// GET and PUT /api/enterprise/persona.
void register_persona_routes(http::Router& router);

}  // namespace quorvia::api
