/*
 * Turns the stored events and messages of chat sessions into JSON views and registers the routes
 * that serve them. Single-session views first confirm that the caller may read the session, then
 * query by tenant and session and shape the rows. The list view instead checks the tenant and
 * selects only the caller's own sessions. Handlers take the user and database session from the
 * request context, and nothing is written or cached.
 */
#include "app/api/traces.h"

#include <string>
#include <utility>
#include <vector>

#include "app/api/chat.h"
#include "app/api/chat_stream.h"
#include "app/api/sessions.h"
#include "app/common/time.h"
#include "app/core/trace_lines.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

// Copies the event type constants into owned strings, the parameter form that where_in takes.
std::vector<db::Param> span_types() {
  std::vector<db::Param> out;
  for (std::string_view type : kSpanEventTypes) out.emplace_back(std::string(type));
  return out;
}

// Returns one flat object per span event, oldest first.
Json session_spans(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view session_id) {
  // Called only for its access check; the returned session is not needed. It has to stay ahead of
  // the query, which filters by tenant and session but not by user.
  get_readable_chat_session(db, tenant_id, user, session_id);
  Json out = Json::array();
  // The id settles the order of events with the same created_at, so repeated requests return them
  // in the same sequence.
  for (const db::AgentEvent& row : db.query<db::AgentEvent>()
                                       .where("tenant_id", tenant_id)
                                       .where("session_id", session_id)
                                       .where_in("event_type", span_types())
                                       .order_by("created_at")
                                       .order_by("id")
                                       .all()) {
    Json item{{"event_id", row.id}, {"event_type", row.event_type}, {"created_at", timefmt::to_iso(row.created_at)}};
    if (row.payload_json.is_object()) {
      // Payload fields are lifted to the top level beside the three fixed ones. They are assigned
      // last, so a payload key named "event_type" replaces the column's value. A payload that is
      // not an object adds nothing.
      for (const auto& [key, value] : row.payload_json.items()) item[key] = value;
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Json session_trace(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view session_id) {
  get_readable_chat_session(db, tenant_id, user, session_id);
  // Messages and events are both read in time order, with rowid as the tie-breaker, so rows
  // written in the same instant keep their insertion order when the turns are built.
  const std::vector<db::Message> messages = db.query<db::Message>()
                                                .where("tenant_id", tenant_id)
                                                .where("session_id", session_id)
                                                .order_by("created_at")
                                                .order_by_rowid()
                                                .all();
  const std::vector<db::AgentEvent> rows = db.query<db::AgentEvent>()
                                               .where("tenant_id", tenant_id)
                                               .where("session_id", session_id)
                                               .order_by("created_at")
                                               .order_by_rowid()
                                               .all();
  // Without events there are no turns to build, even if messages exist, and the skill query is
  // skipped.
  if (rows.empty()) return Json::array();
  // Lets the traces show skill names where events carry skill ids. All skills of the tenant are
  // loaded, whichever ones this session used.
  core::SkillNames names;
  for (const db::Skill& skill : db.query<db::Skill>().where("tenant_id", tenant_id).all()) {
    names.emplace(skill.skill_id, skill.name);
  }
  return core::build_turn_traces(rows, messages, names);
}

// Makes its own tenant checks, so its route handler can pass the query value straight in.
Json list_traces(db::Session& db, std::string_view tenant_id, const db::User& user) {
  security::ensure_current_user_tenant(tenant_id, user);
  security::ensure_tenant(db, tenant_id);
  Json out = Json::array();
  // Filtering by user_id limits the list to the caller's own sessions, whatever role the caller
  // has.
  for (const db::ChatSession& chat : db.query<db::ChatSession>()
                                         .where("tenant_id", tenant_id)
                                         .where("user_id", user.id)
                                         .order_by_desc("updated_at")
                                         .all()) {
    // Three indexed look-ups per session instead of reading its whole record.
    const std::optional<db::AgentEvent> decision = db.query<db::AgentEvent>()
                                                       .where("session_id", chat.id)
                                                       .where("event_type", "router_decision_created")
                                                       .where("tenant_id", tenant_id)
                                                       .order_by_desc("created_at")
                                                       .order_by_rowid(true)
                                                       .first();
    const std::optional<db::Message> message = db.query<db::Message>()
                                                   .where("session_id", chat.id)
                                                   .where("tenant_id", tenant_id)
                                                   .order_by_desc("created_at")
                                                   .order_by_rowid(true)
                                                   .first();
    // Counts finished calls only, so a tool call still in progress is not included.
    const std::int64_t tool_calls = db.query<db::AgentEvent>()
                                        .where("session_id", chat.id)
                                        .where("event_type", "tool_call_finished")
                                        .where("tenant_id", tenant_id)
                                        .count();
    // A session with no decision or no message yet is still listed, with null in those fields and
    // a tool_call_count of 0 if no call has finished.
    out.push_back(Json{{"session_id", chat.id},
                       {"user_id", json::text_or_null(chat.user_id)},
                       {"active_skill_id", json::text_or_null(chat.active_skill_id)},
                       {"active_step_id", json::text_or_null(chat.active_step_id)},
                       {"last_decision", decision ? decision->payload_json : Json(nullptr)},
                       {"last_message", message ? Json(message->content) : Json(nullptr)},
                       {"last_message_time", message ? Json(timefmt::to_iso(message->created_at)) : Json(nullptr)},
                       {"tool_call_count", tool_calls},
                       {"status", chat.status},
                       {"updated_at", timefmt::to_iso(chat.updated_at)}});
  }
  return out;
}

// Builds two routers, one per path prefix, and includes both in the given one. Both require a
// signed-in user, which the handlers rely on when they call ctx.user().
void register_trace_routes(http::Router& router) {
  // Makes fresh options for each route, with tenant_id as a required query parameter, so query_or
  // needs no fallback in the handlers.
  const auto tenant = [] { return http::RouteOptions().query("tenant_id", rec::required); };

  http::Router chat("/api/chat/sessions", http::RouteOptions().auth());
  chat.get("/{session_id}/trace", tenant(), [](http::RequestContext& ctx) {
    const std::string tenant_id = ctx.query_or("tenant_id");
    // Compares the requested tenant with the user's before any session data is read.
    ensure_request_tenant(tenant_id, ctx.user());
    return http::Response(session_trace(ctx.session(), tenant_id, ctx.user(), ctx.path_param("session_id")));
  });
  chat.get("/{session_id}/spans", tenant(), [](http::RequestContext& ctx) {
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, ctx.user());
    return http::Response(session_spans(ctx.session(), tenant_id, ctx.user(), ctx.path_param("session_id")));
  });
  router.include(chat);

  http::Router bench("/api/enterprise/traces", http::RouteOptions().auth());
  // The empty path serves the prefix itself, /api/enterprise/traces, while the route below adds a
  // session id to it.
  bench.get("", tenant(), [](http::RequestContext& ctx) {
    return http::Response(list_traces(ctx.session(), ctx.query_or("tenant_id"), ctx.user()));
  });
  bench.get("/{session_id}", tenant(), [](http::RequestContext& ctx) {
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, ctx.user());
    return http::Response(session_detail(ctx.session(), tenant_id, ctx.user(), ctx.path_param("session_id")));
  });
  router.include(bench);
}

}  // namespace quorvia::api
