/*
 * Serves stored memories over HTTP and decides for each request whose rows the caller may touch.
 * Each handler first holds the tenant_id of the query against the caller's tenant, and reads or
 * changes rows only after that. Listing narrows to the caller's own rows unless
 * can_view_all_memories allows more; editing and deleting by id go through memory_for_write, which
 * asks the same question about the staff member behind the row. Refusals are thrown as HttpError
 * before the commit that ends each write.
 */
#include "app/api/memories.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/query.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/memory/service.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

// Listing leaves this kind out in its query and memory_for_write answers 404 for it, so both
// places must agree.
constexpr std::string_view kConversationKind = "conversation";

struct MemoryListQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> q;
  int limit = 100;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("user_id", user_id);
    v("username", username);
    v("q", q);
    // The lower bound keeps the casts to size_t in list_memories valid, and the upper one caps a
    // read with a staff-member filter at 500 * 5 = 2500 rows.
    v("limit", limit, rec::range(1, 500));
  }
};

struct MemoryTenantQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
  }
};

// A blank filter is no filter.
std::optional<std::string> given(const std::optional<std::string>& value) {
  // " a1 " becomes "a1", while "" and "   " become no value, so callers can test the optional
  // alone.
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The staff member a memory is checked against: its own, else its session's (in the memory's tenant).
std::optional<std::string> record_agent_id(db::Session& session, const db::MemoryRecord& row) {
  // The row's own staff member wins, and a session of another tenant is ignored. With no result,
  // only an administrator passes the check in can_view_all_memories for a row that is not their
  // own.
  if (std::optional<std::string> own = memory::memory_agent_id(row)) return own;
  if (!row.session_id) return std::nullopt;
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(*row.session_id);
  if (!chat || chat->tenant_id != row.tenant_id) return std::nullopt;
  return given(chat->agent_id);
}

// The list read form: with a staff-member filter, a kept row without its own staff member was kept for its
// session's, which the answer names.
Json listed_read(const db::MemoryRecord& row, const std::optional<std::string>& agent_filter) {
  Json read = memory::memory_read(row);
  // This holds only for rows that have passed the staff-member filter: one without its own staff
  // member can have got through only by its session.
  if (agent_filter && !memory::memory_agent_id(row)) {
    read["metadata"]["agent_id"] = *agent_filter;
    read["metadata"]["agent_id_source"] = "session";
  }
  return read;
}

// The needle must already be lower case, as only the row's side is lowered here.
bool matches_search(const db::MemoryRecord& row, const std::string& needle) {
  if (text::to_lower(row.content).find(needle) != std::string::npos) return true;
  return row.username && text::to_lower(*row.username).find(needle) != std::string::npos;
}

Json list_memories(http::RequestContext& ctx) {
  const MemoryListQuery& query = ctx.query_record<MemoryListQuery>();
  const db::User& user = ctx.user();
  security::require_current_tenant(query.tenant_id, user);
  db::Session& session = ctx.session();
  security::ensure_tenant(session, query.tenant_id);

  const std::optional<std::string> agent_filter = given(query.agent_id);
  const std::optional<std::string> user_filter = given(query.user_id);
  const std::optional<std::string> username_filter = given(query.username);
  // Throws 404 for a caller who is no administrator and names an unknown staff member, so that
  // case never reaches the empty list below.
  const bool see_all = can_view_all_memories(session, query.tenant_id, agent_filter, user);
  // Asking for somebody else's memories without the right to them gives an empty list, not an
  // error.
  if (!see_all &&
      ((user_filter && *user_filter != user.id) || (username_filter && *username_filter != user.username))) {
    return Json::array();
  }

  auto rows_query =
      session.query<db::MemoryRecord>().where("tenant_id", query.tenant_id).where_op("kind", "!=", kConversationKind);
  if (!see_all) {
    // The user filters can be left out here: after the check above they are either absent or name
    // the caller.
    rows_query.where("user_id", user.id);
  } else {
    if (user_filter) rows_query.where("user_id", *user_filter);
    if (username_filter) rows_query.where("username", *username_filter);
  }
  // The staff-member filter runs in memory after the read, so more rows are fetched to make up for
  // those it drops: a limit of 100 reads 500. If fewer than one in five belong, the answer can be
  // shorter than the limit.
  const std::int64_t read_limit = agent_filter ? std::int64_t{query.limit} * 5 : std::int64_t{query.limit};
  // Pinned rows come first and then the latest, so the limit cuts off the oldest unpinned ones.
  std::vector<db::MemoryRecord> rows =
      rows_query.order_by_desc("pinned").order_by_desc("updated_at").limit(read_limit).all();

  if (agent_filter) {
    memory::MemoryAgentFilter belongs(session, *agent_filter);
    std::erase_if(rows, [&](const db::MemoryRecord& row) { return !belongs(row); });
  }
  // Undoes the larger read: if 180 of 500 rows belong to the staff member, the first 100 stay,
  // still in order.
  if (rows.size() > static_cast<std::size_t>(query.limit)) rows.resize(static_cast<std::size_t>(query.limit));
  rows = memory::memory_rows_for_read(rows);

  // The search looks only through the rows left after the limit, so it narrows that page and does
  // not reach further back.
  const std::string needle = query.q ? text::to_lower(text::trim(*query.q)) : std::string();
  Json out = Json::array();
  for (const db::MemoryRecord& row : rows) {
    if (!needle.empty() && !matches_search(row, needle)) continue;
    out.push_back(listed_read(row, agent_filter));
  }
  return out;
}

// The caller's own id is passed on, so even an administrator clears only their own rows here. One
// commit covers all removals, and with nothing to remove the answer is 0.
Json clear_my_memories(http::RequestContext& ctx) {
  const MemoryTenantQuery& query = ctx.query_record<MemoryTenantQuery>();
  const db::User& user = ctx.user();
  if (query.tenant_id != user.tenant_id) throw http::HttpError(403, "Tenant mismatch");
  db::Session& session = ctx.session();
  security::ensure_tenant(session, query.tenant_id);
  memory::MemoryService service(session);
  const std::vector<db::MemoryRecord> rows =
      service.list_memories(query.tenant_id, user.id, given(query.agent_id), std::nullopt, false);
  for (const db::MemoryRecord& row : rows) session.remove(row);
  session.commit();
  return Json{{"deleted", rows.size()}};
}

// The memory a write names, if the caller may write it.
db::MemoryRecord memory_for_write(db::Session& session, std::string_view tenant_id, const std::string& memory_id,
                                  const db::User& user) {
  std::optional<db::MemoryRecord> row = session.find<db::MemoryRecord>(memory_id);
  // A missing row, another tenant's row and a conversation row get the same answer, so the caller
  // cannot learn that such an id exists.
  if (!row || row->tenant_id != tenant_id || row->kind == kConversationKind) {
    throw http::HttpError(404, "Memory not found");
  }
  if (row->user_id == user.id) return *std::move(row);
  // For a caller who is no administrator this can itself throw 404 "Agent not found", when the
  // row's staff member no longer exists.
  if (!can_view_all_memories(session, tenant_id, record_agent_id(session, *row), user)) {
    throw http::HttpError(403, "Cannot manage this memory");
  }
  return *std::move(row);
}

Json update_memory(http::RequestContext& ctx, MemoryUpdateRequest& body) {
  const MemoryTenantQuery& query = ctx.query_record<MemoryTenantQuery>();
  const db::User& user = ctx.user();
  security::require_current_tenant(query.tenant_id, user);
  db::Session& session = ctx.session();
  security::ensure_tenant(session, query.tenant_id);
  db::MemoryRecord row = memory_for_write(session, query.tenant_id, ctx.path_param("memory_id"), user);
  if (body.content) {
    const std::string content = text::trim(*body.content);
    // Thrown before anything is stored, so a pin sent along with blank content is not applied
    // either.
    if (content.empty()) throw http::HttpError(400, "Memory content cannot be empty");
    // Content that is too long is cut, not refused, and trimming comes first so outer blanks do
    // not use up the limit.
    row.content = text::head(content, kMemoryContentLimit);
    // A string key cannot be set on an array or a plain value, so metadata of another shape is
    // replaced by an empty object.
    if (!row.metadata_json.is_object()) row.metadata_json = Json::object();
    row.metadata_json["user_edited"] = true;
    row.updated_at = utc_now();
  }
  // A pin is no edit of the memory: updated_at stays.
  if (body.pinned) row.pinned = *body.pinned;
  session.update(row);
  session.commit();
  return memory::memory_read(row);
}

Json delete_memory(http::RequestContext& ctx) {
  const MemoryTenantQuery& query = ctx.query_record<MemoryTenantQuery>();
  const db::User& user = ctx.user();
  security::require_current_tenant(query.tenant_id, user);
  db::Session& session = ctx.session();
  security::ensure_tenant(session, query.tenant_id);
  // Throws when the row is missing or not the caller's to delete, so the count of 1 below holds.
  const db::MemoryRecord row = memory_for_write(session, query.tenant_id, ctx.path_param("memory_id"), user);
  session.remove(row);
  session.commit();
  return Json{{"deleted", 1}};
}

}  // namespace

bool can_view_all_memories(db::Session& session, std::string_view tenant_id, const std::optional<std::string>& agent_id,
                           const db::User& user) {
  // Tested before the lookup, so an administrator gets true even for a staff member that does not
  // exist.
  if (security::is_admin_user(user)) return true;
  const std::optional<std::string> id = given(agent_id);
  if (!id) return false;
  std::optional<db::AgentProfile> agent = session.find<db::AgentProfile>(*id);
  if (!agent || agent->tenant_id != tenant_id) throw http::HttpError(404, "Agent not found");
  return security::agent_owned_by_user(*agent, user);
}

void register_memory_routes(http::Router& router) {
  // The auth option stands on the group, so the routes below need not repeat it, and their
  // handlers rely on it when they call ctx.user().
  http::Router r("/api/enterprise/memories", http::RouteOptions().auth());
  r.get("", http::RouteOptions().query_as<MemoryListQuery>(), list_memories);
  // Before /{memory_id}, which would take "me" for an id.
  r.del("/me", http::RouteOptions().query_as<MemoryTenantQuery>(), clear_my_memories);
  r.patch<MemoryUpdateRequest>("/{memory_id}", http::RouteOptions().query_as<MemoryTenantQuery>(), update_memory);
  r.del("/{memory_id}", http::RouteOptions().query_as<MemoryTenantQuery>(), delete_memory);
  router.include(r);
}

}  // namespace quorvia::api
