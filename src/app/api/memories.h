// The workbench's memories routes under /api/enterprise/memories: list and search, edit and pin, delete one, and
// delete the caller's own. A user manages their own memories; a tenant administrator, and the owner of a staff
// member for that staff member's memories, manage everyone's. Rows of kind "conversation" are never seen here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/record.h"
#include "app/db/models/accounts.h"
#include "app/db/session.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

inline constexpr std::size_t kMemoryContentLimit = 1200;

struct MemoryUpdateRequest {
  std::optional<std::string> content;
  std::optional<bool> pinned;

  template <class V>
  void fields(V& v) {
    v("content", content);
    v("pinned", pinned);
  }
};

void register_memory_routes(http::Router& router);

// Whether the caller sees every user's memories (of the staff member, when one is named): administrators always;
// without a staff member nobody else; otherwise the staff member's owner. A named staff member that is missing or
// of another tenant is 404 "Agent not found" (for anyone but an administrator).
bool can_view_all_memories(db::Session& session, std::string_view tenant_id, const std::optional<std::string>& agent_id,
                           const db::User& user);

}  // namespace quorvia::api
