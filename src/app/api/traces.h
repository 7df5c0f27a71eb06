// Trace views of a session: the per-turn trace and the span rows for the chat view (/api/chat/sessions/...), and
// the workbench's per-session summaries and detail (/api/enterprise/traces). Read-only, computed on each request.
#pragma once

#include <string_view>

#include "app/common/json.h"
#include "app/db/models/accounts.h"
#include "app/db/session.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

void register_trace_routes(http::Router& router);

// One summary per session of the caller in the tenant, newest update first.
Json list_traces(db::Session& db, std::string_view tenant_id, const db::User& user);
// The session's turn traces (the caller may read it; 404 "Session not found" otherwise).
Json session_trace(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view session_id);

}  // namespace quorvia::api
