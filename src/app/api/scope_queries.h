// Query records that the resource routes share: the tenant with an optional staff member (the scope of most reads
// and writes), the staff member alone, and the tenant alone.
#pragma once

#include <optional>
#include <string>

#include "app/common/record.h"

namespace quorvia::api {

struct ScopeQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
  }
};

struct AgentOnlyQuery {
  std::optional<std::string> agent_id;
  template <class V>
  void fields(V& v) {
    v("agent_id", agent_id);
  }
};

struct TenantOnlyQuery {
  std::string tenant_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
  }
};

}  // namespace quorvia::api
