// Resources of one agent given to another: the import route (with copies of the source's branches, or, into the
// overall agent, promotion of the source's branches to the open gallery) and the copy of a whole scope when a staff
// member is created from another agent.
#pragma once

#include <chrono>
#include <string_view>

#include "app/agents/agent_records.h"
#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

inline constexpr int kImportLockRetryAttempts = 2;  // attempts in all, not retries
inline constexpr double kImportLockRetryDelaySeconds = 0.5;

struct ImportRetryPolicy {
  int attempts = kImportLockRetryAttempts;
  // Multiplied by the number of the attempt that failed.
  std::chrono::milliseconds delay{static_cast<int>(kImportLockRetryDelaySeconds * 1000)};
};

// POST /api/enterprise/agents/{agent_id}/resources/import. Each attempt is one transaction of `session`; an
// attempt that meets a busy database (SQLite's busy or locked code) is rolled back and, while attempts remain,
// started again after the pause. Busy on the last attempt: 503 "Resource import is temporarily busy". Other
// database errors pass to the caller; HTTP refusals pass at once, without a retry.
Json import_agent_resources(db::Session& session, const db::User& user, std::string_view agent_id,
                            const AgentResourceImportRequest& request, const ImportRetryPolicy& policy = {});

// Creation in "copy" mode: the source's active bindings with their branches (or, from the overall agent, the open
// gallery's starting set) and its model bindings. Rows are added to the session; the caller commits.
void copy_agent_scope_from_source(db::Session& session, std::string_view tenant_id, const db::AgentProfile& source,
                                  const db::AgentProfile& target);
// One model binding of the target per model binding of the source (same role and configuration).
void copy_agent_models_from_source(db::Session& session, std::string_view tenant_id, const db::AgentProfile& source,
                                   const db::AgentProfile& target);

}  // namespace quorvia::agents
