/*
 * Answers chat turns in a blocking and a streamed form, and stops them. Both forms move the body
 * into a request carrying the caller's id, take the guard that keeps a session to one turn at a
 * time and apply the access rules. Then they part: chat_turn runs the engine inside the handler,
 * while chat_stream hands request and guard to a worker and only relays. The cancel route takes no
 * guard, since it has to get through while a turn holds it. The rules refuse by throwing, so a
 * handler that goes on has passed them. register_chat_routes completes the options once, and the
 * handlers share them read-only.
 */
#include "app/api/chat.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/agents/agent_access.h"
#include "app/api/chat_scheduled_draft.h"
#include "app/application_config.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/cancellation.h"
#include "app/core/turn_guard.h"
#include "app/db/query.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/paths/paths.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kAgentNotAvailable = "Agent not available";

// The request as the turn sees it: the caller as its user, a blank session id read as none.
session::ChatTurnRequest normalised_request(session::ChatTurnRequest request, const db::User& user) {
  // Whatever user id the body carried is overwritten, so the session and agent rules and the turn
  // itself work for the authenticated caller.
  request.user_id = user.id;
  // " s1 " becomes "s1" and "   " becomes no id. The steps below tell a named session from a new
  // one by this optional alone, so it has to be settled before the guard is taken.
  request.session_id = text::trimmed_or_none(request.session_id);
  return request;
}

void ensure_message_given(const session::ChatTurnRequest& request) {
  // Attachments count as a message: blank text with one attachment passes, blank text with none is
  // refused.
  if (text::is_blank(request.message) && request.attachments.empty()) {
    throw http::HttpError(400, "Message cannot be empty");
  }
}

// The guard of a request naming a session: 409 with the in-flight text while that session's turn runs.
core::TurnGuardLease take_turn_guard(const session::ChatTurnRequest& request) {
  // An empty lease here means there is nothing to guard yet, not that the guard was refused; the
  // 409 below can only follow a failed try_acquire.
  if (!request.session_id) return {};
  core::TurnGuardLease lease = core::TurnGuardLease::try_acquire(request.tenant_id, *request.session_id);
  if (!lease) throw http::HttpError(409, std::string(core::kTurnInFlightMessage));
  return lease;
}

// Rules 3 and 6 for a named session, rule 5 for a new one.
session::ChatTurnRequest check_session_and_agent(db::Session& session, session::ChatTurnRequest request,
                                                 const db::User& user) {
  if (request.session_id) {
    // Kept as a named local because the binding step takes the row by reference and writes the
    // agent id and update time into it.
    db::ChatSession chat = get_user_chat_session(session, request.tenant_id, user.id, *request.session_id);
    return bind_request_to_session_agent(session, std::move(request), chat, user);
  }
  // The agent row is dropped: for a new session only the refusals matter, and the request already
  // carries the agent id.
  ensure_chat_agent_available(session, request.tenant_id, request.agent_id, user);
  return request;
}

struct ChatRoutes {
  ChatApiOptions options;
  ChatStreamContext stream_context;

  http::Response chat_turn(http::RequestContext& ctx, session::ChatTurnRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    // The body is moved from here on, so its tenant has to be checked before this line and later
    // steps read the request instead.
    session::ChatTurnRequest request = normalised_request(std::move(body), user);
    // A local lease: it frees the guard on every way out of the handler, be it an answer, the
    // short cut or a thrown refusal.
    core::TurnGuardLease guard = take_turn_guard(request);
    db::Session& session = ctx.session();
    request = check_session_and_agent(session, std::move(request), user);
    security::ensure_tenant(session, request.tenant_id);
    ensure_message_given(request);
    if (options.engine.scheduled_drafts) {
      // When the short cut answers, the engine is not run at all and no late draft is looked for.
      // It declines requests without a session, which then get their draft after the turn.
      if (std::optional<session::ChatTurnResponse> cut =
              blocking_scheduled_task_short_cut(session, *options.engine.scheduled_drafts, request)) {
        return rec::to_json(*cut);
      }
    }
    session::ChatTurnResponse response;
    {
      // The inner block ends the new-session scope as soon as the turn is over, while the lease
      // itself stays held through the late draft below. With a named session the scope stays
      // empty, because take_turn_guard already holds that session.
      std::optional<core::NewSessionGuardScope> opened;
      if (!request.session_id) opened.emplace(guard);  // the session the turn opens is guarded from its first row
      response = options.engine.run_turn(session, request);
    }
    if (options.engine.scheduled_drafts) {
      // Uses the response's session id, since a request that opened a session has none of its own.
      // The last argument is false because no stream is there to relay a row to.
      attach_late_scheduled_task_draft(session, *options.engine.scheduled_drafts, request, response.session_id, false);
    }
    return rec::to_json(response);
  }

  http::Response chat_stream(http::RequestContext& ctx, session::ChatTurnRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    session::ChatTurnRequest request = normalised_request(std::move(body), user);
    // Every refusal from here on leaves through the lease's destructor, which frees the guard.
    core::TurnGuardLease guard = take_turn_guard(request);
    db::Session& session = ctx.session();
    security::ensure_tenant(session, request.tenant_id);
    request = check_session_and_agent(session, std::move(request), user);
    ensure_message_given(request);

    // Read before the worker starts; taken later, it could already lie past rows the worker had
    // written, and the relay would miss them. A new session has no earlier rows to skip, so it
    // starts at 0.
    const std::int64_t cursor =
        request.session_id ? session_cursor_start(session, request.tenant_id, *request.session_id) : 0;
    // Copied out first, because the next line moves the request into the shared state.
    const std::optional<std::string> named_session = request.session_id;
    auto state = std::make_shared<StreamTurnState>(std::move(request), cursor);
    if (named_session) state->set_known_session(*named_session);
    // The guard goes with the worker, which outlasts this handler. Kept here, it would be freed as
    // soon as the response object was returned, with the turn still running.
    start_stream_worker(state, stream_context, std::move(guard));

    // The stream callback can run after this handler has returned, so it captures its own copy of
    // the context and a share of the state instead of `this`.
    ChatStreamContext relay_context = stream_context;
    return http::sse::stream([state, relay_context](http::StreamWriter& writer) {
             relay_stream_events(state, relay_context, writer);
           })
        .with_header("Cache-Control", "no-cache")
        .with_header("X-Accel-Buffering", "no");
  }

  Json cancel(http::RequestContext& ctx, ChatTurnCancelRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    const std::string& session_id = ctx.path_param("session_id");
    db::Session& session = ctx.session();
    // Ownership is settled before anything is stopped, so a session of another user gives 404 and
    // its turn runs on.
    ensure_chat_session_available(session, body.tenant_id, user.id, session_id);
    const std::string turn_id = text::trim(body.turn_id);
    // The running turn is told to stop first and the stop is stored second. Both calls get the
    // same trimmed id, so " t1 " and "t1" mean the same turn.
    core::cancel_chat_turn(session_id, turn_id);
    persist_chat_turn_cancelled(session, body.tenant_id, session_id, turn_id, user.id);
    return Json{{"ok", true}};
  }
};

}  // namespace

ChatApiOptions ChatApiOptions::from_application(const ApplicationConfig& app) {
  // By name: every member not named here keeps its default (the relay timings, the stream's pacing).
  return ChatApiOptions{.database = app.database,
                        .settings = app.settings,
                        .secrets = app.secrets,
                        .resource_dir = paths::resource_dir(),
                        .general_skill_runner = app.general_skill_runner_or_new()};
}

core::AgentLoopContext ChatApiOptions::loop_context() const {
  return core::share_memory_jobs(core::AgentLoopContext{.settings = settings,
                                                        .secrets = secrets,
                                                        .database = database,
                                                        .resource_dir = resource_dir,
                                                        .general_skill_runner = general_skill_runner});
}

void register_chat_routes(http::Router& router, ChatApiOptions options) {
  // Each missing function is filled in on its own: options that bring only run_turn keep it and
  // take run_stream from the agent loop. The loop is built once, so when both are missing they
  // come from the same context.
  if (!options.engine.run_turn || !options.engine.run_stream) {
    ChatTurnEngine loop = agent_loop_engine(options.loop_context(), options.stream_pacing);
    if (!options.engine.run_turn) options.engine.run_turn = loop.run_turn;
    if (!options.engine.run_stream) options.engine.run_stream = loop.run_stream;
  }
  if (!options.engine.scheduled_drafts) {
    // A context of its own for the draft steps, with neither the general skill runner nor the
    // shared memory jobs that loop_context adds.
    options.engine.scheduled_drafts = core::AgentLoopContext{.settings = options.settings,
                                                             .secrets = options.secrets,
                                                             .database = options.database,
                                                             .resource_dir = options.resource_dir};
  }
  // Copies the engine, so it has to come after the defaults above, or the stream would get empty
  // functions; it also has to come before the options are moved away on the next line.
  ChatStreamContext stream_context{options.database, options.engine, options.timings};
  // Shared by the three route lambdas, which live on in the router after this function returns.
  // Being const, it can serve requests at the same time without a handler changing it for another.
  auto routes = std::make_shared<const ChatRoutes>(ChatRoutes{std::move(options), std::move(stream_context)});

  http::Router r("/api/chat", http::RouteOptions().auth());
  r.post<session::ChatTurnRequest>("/turn", {}, [routes](http::RequestContext& ctx, session::ChatTurnRequest& body) {
    return routes->chat_turn(ctx, body);
  });
  r.post<session::ChatTurnRequest>("/stream", {}, [routes](http::RequestContext& ctx, session::ChatTurnRequest& body) {
    return routes->chat_stream(ctx, body);
  });
  r.post<ChatTurnCancelRequest>("/sessions/{session_id}/cancel", {},
                                [routes](http::RequestContext& ctx, ChatTurnCancelRequest& body) {
                                  return http::Response(routes->cancel(ctx, body));
                                });
  router.include(r);
}

// ---- access rules ----

void ensure_request_tenant(std::string_view tenant_id, const db::User& user) {
  agents::ensure_request_tenant(tenant_id, user);
}

db::ChatSession get_user_chat_session(db::Session& session, std::string_view tenant_id, std::string_view user_id,
                                      std::string_view session_id) {
  security::ensure_tenant(session, tenant_id);
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  // A missing row, another tenant's and another user's all end in the same 404. The owner is
  // compared as a filled optional, so a session row without a user matches nobody, not even an
  // empty user id.
  if (!chat || chat->tenant_id != tenant_id || chat->user_id != std::optional<std::string>(std::string(user_id))) {
    throw http::HttpError(404, std::string(kSessionNotFound));
  }
  return *std::move(chat);
}

// Runs the same rule for callers that need only the refusal and drops the row.
void ensure_chat_session_available(db::Session& session, std::string_view tenant_id, std::string_view user_id,
                                   std::string_view session_id) {
  get_user_chat_session(session, tenant_id, user_id, session_id);
}

// One fitting request is enough: with one assigned to u2 and another without an assignee, u3 may
// read the session through the second. Without requests the answer is false for administrators as
// well, so being one does not open a session by itself.
bool user_can_read_handoff_session(db::Session& session, std::string_view tenant_id, const db::User& user,
                                   std::string_view session_id) {
  std::vector<db::HumanHandoffRequest> requests =
      session.query<db::HumanHandoffRequest>().where("tenant_id", tenant_id).where("session_id", session_id).all();
  if (security::is_admin_user(user)) return !requests.empty();
  return std::any_of(requests.begin(), requests.end(), [&](const db::HumanHandoffRequest& r) {
    return !r.assignee_user_id || r.assignee_user_id->empty() || *r.assignee_user_id == user.id ||
           r.requester_user_id == std::optional<std::string>(user.id);
  });
}

db::ChatSession get_readable_chat_session(db::Session& session, std::string_view tenant_id, const db::User& user,
                                          std::string_view session_id) {
  security::ensure_tenant(session, tenant_id);
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id) throw http::HttpError(404, std::string(kSessionNotFound));
  // The owner is let through before the handoff requests are queried; only for other users does
  // the answer depend on them.
  if (chat->user_id == std::optional<std::string>(user.id)) return *std::move(chat);
  if (user_can_read_handoff_session(session, tenant_id, user, session_id)) return *std::move(chat);
  throw http::HttpError(404, std::string(kSessionNotFound));
}

bool chat_agent_visible_to_user(const db::AgentProfile& agent, const db::User& user) {
  if (security::is_admin_user(user)) return true;
  if (security::agent_owned_by_user(agent, user)) return true;
  // The lookup runs only on an object, and the return checks the type again before it touches the
  // iterator. The value has to be a JSON boolean: true publishes the agent, while "true" or 1 does
  // not.
  auto it =
      agent.metadata_json.is_object() ? agent.metadata_json.find("published_to_gallery") : agent.metadata_json.end();
  return agent.metadata_json.is_object() && it != agent.metadata_json.end() && it->is_boolean() && it->get<bool>();
}

// The refusals come in a fixed order: 400 before any query, 404 for an agent that cannot be used
// in chat, and 403 only for one that exists and is active but hidden from the caller.
db::AgentProfile ensure_chat_agent_available(db::Session& session, std::string_view tenant_id,
                                             const std::optional<std::string>& agent_id, const db::User& user) {
  const std::optional<std::string> id = text::trimmed_or_none(agent_id);
  if (!id) throw http::HttpError(400, "Agent is required");
  security::ensure_tenant(session, tenant_id);
  std::optional<db::AgentProfile> agent = session.find<db::AgentProfile>(*id);
  if (!agent || agent->tenant_id != tenant_id || agent->status != "active" || agent->is_overall) {
    throw http::HttpError(404, std::string(kAgentNotAvailable));
  }
  if (!chat_agent_visible_to_user(*agent, user)) throw http::HttpError(403, std::string(kAgentNotAvailable));
  return *std::move(agent);
}

session::ChatTurnRequest bind_request_to_session_agent(db::Session& session, session::ChatTurnRequest request,
                                                       db::ChatSession& chat_session, const db::User& user) {
  const std::optional<std::string> bound = text::trimmed_or_none(chat_session.agent_id);
  const std::optional<std::string> asked = text::trimmed_or_none(request.agent_id);
  // For a session bound to "a1", a request naming "a1", " a1 " or nothing goes on with "a1", and
  // one naming "a2" gets 409. Rule 5 is not run on this path; it was the condition for binding
  // here in the first place.
  if (bound) {
    if (asked && *asked != *bound) throw http::HttpError(409, "Session is already bound to another agent");
    request.agent_id = *bound;
    return request;
  }
  db::AgentProfile agent = ensure_chat_agent_available(session, request.tenant_id, request.agent_id, user);
  // The stored id is the one found in the agent's row, not the request's text, which may carry
  // spaces around it.
  chat_session.agent_id = agent.id;
  chat_session.updated_at = utc_now();
  // Writes just the two named columns. The commit matters for the streamed turn, whose worker
  // opens its own database session and could not see an uncommitted binding.
  session.update(chat_session, {"agent_id", "updated_at"});
  session.commit();
  request.agent_id = agent.id;
  return request;
}

}  // namespace quorvia::api
